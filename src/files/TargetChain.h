// The folders a writing thread works in below its target folder, each opened
// relative to the one above it and held while the files of that folder
// arrive. A held folder is the name itself, never what a link there points
// to, and is not shared for delete: while it is held it cannot be renamed,
// removed or swapped for a link, so every copy made and renamed relative to
// it lands in the target and nowhere else.
#pragma once

#include <string>
#include <vector>

#include "core/Handles.h"
#include "core/Platform.h"

namespace KVLO {

class CTargetChain {
 public:
  // Holds the target folder itself, opened by its NT path `ntFolder` (final
  // backslash) as the job names it. 0, or the failure of the open.
  NTSTATUS OpenRoot(const std::wstring& ntFolder);
  // Holds the open folder `folder` (a folder the caller made or checked
  // through its handle, opened without delete sharing) as the root, which
  // `ntFolder` (final backslash) names: it is never opened again by path.
  void AdoptRoot(const std::wstring& ntFolder, CHandle folder);
  // Makes the chain hold the folder of `target`, an NT file path below the
  // root: folders already held stay, the others are opened relative to the
  // one above. 0 and *folder set; STATUS_OBJECT_NAME_NOT_FOUND when a folder
  // on the way is missing (the chain then holds those above it);
  // STATUS_REPARSE_POINT_NOT_RESOLVED for a link and STATUS_NOT_A_DIRECTORY
  // for a file where a folder belongs (nothing is written through either);
  // STATUS_OBJECT_PATH_INVALID for a path outside the root; or the failure.
  // With `create` the missing folders are made; they get the times and
  // attributes of the source folders they mirror when `sourceRoot` is given:
  // the source folder of a folder is `sourceRoot` (NT, final backslash)
  // followed by the target's path below the root, without the first
  // `prefixLength` characters (the volume-letter prefix). *created (may be
  // null) tells whether the folder of `target` was made just now.
  NTSTATUS Reach(const std::wstring& target, bool create, const std::wstring* sourceRoot,
                 size_t prefixLength, HANDLE* folder, bool* created);
  // The root's handle (null before OpenRoot).
  HANDLE Root() const { return m_root.Get(); }
  // Closes every handle (the folders may change from now on).
  void Reset();

 private:
  struct Level {
    std::wstring upper;  // the folder's name, upper case
    CHandle handle;
  };
  std::wstring m_rootPath;  // upper case, final backslash
  CHandle m_root;
  std::vector<Level> m_levels;
};

}  // namespace KVLO
