#include "app/WebAddress.h"

#include "core/Handles.h"
#include "core/LogFile.h"
#include "core/Platform.h"

KVLO_LOG_MODULE("KVLO");

namespace KVLO {

bool IsWebAddress(const std::wstring& address) {
  size_t start = 0;
  if (address.rfind(L"https://", 0) == 0) {
    start = 8;
  } else if (address.rfind(L"http://", 0) == 0) {
    start = 7;
  } else {
    return false;
  }
  if (address.size() == start) return false;
  for (wchar_t c : address) {
    if (c <= L' ' || c == L'"' || c == 0x7F) return false;
  }
  return true;
}

std::wstring WebAddressCommandLine(const std::wstring& systemDirectory,
                                   const std::wstring& address) {
  if (!IsWebAddress(address) || systemDirectory.empty()) return {};
  std::wstring program = systemDirectory;
  if (program.back() != L'\\') program += L'\\';
  program += L"rundll32.exe";
  return L"\"" + program + L"\" url.dll,FileProtocolHandler " + address;
}

bool OpenWebAddress(const std::wstring& address) {
  wchar_t system[MAX_PATH] = {};
  const UINT length = ::GetSystemDirectoryW(system, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return false;
  std::wstring commandLine = WebAddressCommandLine(system, address);
  if (commandLine.empty()) {
    KVLO_LOG(L"OpenWebAddress() refused '%s'", address.c_str());
    return false;
  }
  const std::wstring program = std::wstring(system) + L"\\rundll32.exe";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &info)) {
    KVLO_LOG(L"CreateProcessW() '%s' %d", program.c_str(), static_cast<int>(::GetLastError()));
    return false;
  }
  CHandle process(info.hProcess);
  CHandle thread(info.hThread);
  return true;
}

}  // namespace KVLO
