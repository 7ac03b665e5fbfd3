// How a dated pass shares an unchanged file with the version before it: a
// second name (a hard link) for the earlier version's copy. A seam: tests
// give a target that refuses links.
#pragma once

#include <string>

#include "core/Platform.h"

namespace KVLO {

class CHardLinker {
 public:
  virtual ~CHardLinker() = default;
  // Gives the open file `existing` the further name `name` in the held
  // folder `folder` (a name that exists is never replaced). 0;
  // STATUS_OBJECT_NAME_COLLISION when the name exists; STATUS_TOO_MANY_LINKS
  // when the file has as many names as its file system allows; a status of
  // Refuses() when the file system holds no links; or the failure.
  virtual NTSTATUS Link(HANDLE existing, HANDLE folder, const std::wstring& name);
  // Whether `status` says the target's file system cannot hold hard links at
  // all (FAT32, exFAT, a share that refuses them), so no further link is tried.
  static bool Refuses(NTSTATUS status);
  // Whether the file system of the folder `ntFolder` can hold hard links at
  // all: not FAT, FAT32 or exFAT (by the name the volume gives its file
  // system). True when it cannot be asked: a refusal is found out then.
  static bool FileSystemHoldsLinks(const std::wstring& ntFolder);

  // The most names a file may have on the target's file system (NTFS takes
  // 1,023): a base copy that has them is copied, not linked, and the space
  // calculation counts it so.
  virtual ULONG MostNames() const { return 1023; }
  // How many names of a file may lie outside the versions (made by a user).
  static constexpr size_t kNamesBesideVersions = 8;

  static CHardLinker& System();
};

}  // namespace KVLO
