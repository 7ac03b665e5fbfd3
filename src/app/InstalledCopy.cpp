#include "app/InstalledCopy.h"

#include "core/Handles.h"
#include "core/LogFile.h"
#include "core/ObjectSecurity.h"
#include "core/TextCase.h"

KVLO_LOG_MODULE("KVLO");

namespace KVLO {

namespace {

// Whether the file or folder `path` itself (never what a link points to)
// can be changed by administrators and the system alone.
bool OnlyAdministratorsChangePath(const std::wstring& path) {
  CFileHandle object(::CreateFileW(
      path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!object) {
    KVLO_LOG(L"IsInstalledCopy() open '%s' %d", path.c_str(), static_cast<int>(::GetLastError()));
    return false;
  }
  return OnlyAdministratorsChange(object.Get());
}

}  // namespace

bool IsInstalledCopy(const std::wstring& directory, const std::wstring& registered) {
  if (directory.empty() || registered.empty() || !EqualIgnoringCase(directory, registered)) {
    KVLO_LOG(L"IsInstalledCopy() '%s' is not the installed folder '%s'", directory.c_str(),
             registered.c_str());
    return false;
  }
  if (!OnlyAdministratorsChangePath(directory) ||
      !OnlyAdministratorsChangePath(directory + L"kvlo.exe")) {
    KVLO_LOG(L"IsInstalledCopy() '%s' can be changed by others", directory.c_str());
    return false;
  }
  return true;
}

}  // namespace KVLO
