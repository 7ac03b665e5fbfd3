// The versions a dated pass builds on: the newest complete version of the
// job (the base) and, newer than it, the unfinished version of a pass that
// did not complete (so that a first backup cut off every day still makes
// progress). A file whose copy there has the same size, last-write time (as
// finely as the target keeps it) and attributes is unchanged since that pass
// and is shared with it (a hard link) instead of being copied again; the
// space calculation asks the same question to know what a pass needs.
#pragma once

#include <string>

#include "core/Handles.h"
#include "core/Platform.h"
#include "files/TargetChain.h"
#include "files/TargetListing.h"
#include "files/VersionStore.h"

namespace KVLO {

// The versions a new version builds on, as ListVersions gave them; an empty
// name: none of that kind.
struct BaseVersions {
  VersionFolder base;     // the newest complete version
  VersionFolder partial;  // an unfinished version of a pass that did not complete
  bool Any() const { return !base.name.empty() || !partial.name.empty(); }
};

class CVersionBase {
 public:
  // The attributes a shared copy must have as its source has them.
  static constexpr ULONG kComparedAttributes =
      FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

  // `ntVersionsFolder`: the versions folder (NT form, final backslash);
  // `versions`: what to build on. Each version is opened relative to the
  // versions folder by its listed name and held from now on only while it
  // has its listed id (a folder renamed or swapped since it was listed is
  // not built on). `timeGrain` as CWriterThread::TimeGrainOf. 0 when one of
  // them could be opened; else the failure (every file counts as changed).
  NTSTATUS Open(const std::wstring& ntVersionsFolder, const BaseVersions& versions,
                LONGLONG timeGrain);
  bool IsOpen() const { return m_sources[0].IsOpen() || m_sources[1].IsOpen(); }

  // Whether the base, else the partial version, holds a plain file at
  // `relative` (below the version folder, no leading backslash) with that
  // size, time and attributes. On true, *folder is its held folder and
  // *name its name there, and LastPassStart() the start of the pass that
  // made that version. Never through a link: a link on the way or in the
  // name's place is "not held".
  bool Holds(const std::wstring& relative, LARGE_INTEGER lastWrite, LONGLONG size,
             ULONG attributes, HANDLE* folder, std::wstring* name);
  // The pass start (VersionFolder::passStart) of the version the last Holds
  // that answered true found the file in.
  LONGLONG LastPassStart() const { return m_lastPassStart; }
  // Opens the copy `name` in the held `folder` for a further name, and checks
  // once more through the handle that it is a plain file with that size,
  // time and attributes. 0; STATUS_OBJECT_TYPE_MISMATCH when it changed or
  // is not a plain file; or the open's failure.
  NTSTATUS OpenCopy(HANDLE folder, const std::wstring& name, LARGE_INTEGER lastWrite,
                    LONGLONG size, ULONG attributes, CHandle& file) const;
  void Reset();

 private:
  // One version built on.
  struct Source {
    std::wstring folder;  // NT form, final backslash
    LONGLONG passStart = 0;
    CTargetChain chain;
    CTargetListing listing;
    bool IsOpen() const { return chain.Root() != nullptr; }
    void Reset();
  };
  NTSTATUS OpenSource(HANDLE versionsFolder, const std::wstring& ntVersionsFolder,
                      const VersionFolder& version, Source& source);
  bool SourceHolds(Source& source, const std::wstring& relative, LARGE_INTEGER lastWrite,
                   LONGLONG size, ULONG attributes, HANDLE* folder, std::wstring* name);
  bool Same(LARGE_INTEGER lastWrite, LONGLONG size, ULONG attributes, LARGE_INTEGER copyWrite,
            LONGLONG copySize, ULONG copyAttributes) const;

  LONGLONG m_grain = 0;
  LONGLONG m_lastPassStart = 0;
  Source m_sources[2];  // the base, then the partial version
};

}  // namespace KVLO
