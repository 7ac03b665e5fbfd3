// The open handle of the target folder a copying thread writes into. The
// files of one folder arrive one after the other, so the handle is kept while
// they do: each copy is then created and renamed relative to it, and the
// platform resolves the short name in that folder instead of walking the
// whole path again for every file.
#pragma once

#include <string>

#include "core/Handles.h"
#include "core/Platform.h"

namespace KVLO {

class CTargetFolder {
 public:
  // The handle of `directory` (an NT path ending in a backslash), opened
  // when it is not the one held already. It is the name itself, never what
  // a link there points to, and a plain directory: 0 and *folder set, else
  // STATUS_REPARSE_POINT_NOT_RESOLVED for a link, STATUS_NOT_A_DIRECTORY for
  // a file, or the failure of the open (nothing held then).
  NTSTATUS Open(const std::wstring& directory, HANDLE* folder);
  // Closes the handle held (the folder may go or change from now on).
  void Reset();

 private:
  std::wstring m_directory;  // as opened
  CHandle m_handle;
};

}  // namespace KVLO
