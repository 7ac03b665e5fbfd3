/*
 * Checks and opens web addresses. IsWebAddress gates every path, so both WebAddressCommandLine and
 * OpenWebAddress refuse what it rejects. OpenWebAddress chooses by elevation. Elevated, it calls
 * OpenThroughDesktopShell, which walks from the shell's window list to the desktop view's
 * automation object and calls its ShellExecute. Unelevated, it starts rundll32.exe from the system
 * folder with the command line that WebAddressCommandLine builds. Each failure is logged and
 * returns false.
 */
#include "app/WebAddress.h"

#include "core/Platform.h"

#include <exdisp.h>
#include <servprov.h>
#include <shldisp.h>
#include <shlguid.h>
#include <shobjidl.h>

#include "core/Handles.h"
#include "core/LogFile.h"
#include "core/ProcessToken.h"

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
  // With system folder S the result is "S\rundll32.exe" in quotes, then
  // url.dll,FileProtocolHandler, then the address unquoted; the checks above keep that address a
  // single argument.
  return L"\"" + program + L"\" url.dll,FileProtocolHandler " + address;
}

bool OpenThroughDesktopShell(const std::wstring& address) {
  // The desktop's window, its view, and the shell object behind that view,
  // which belongs to the user's unelevated Explorer.
  const auto failed = [](const wchar_t* step, HRESULT result) {
    KVLO_LOG(L"OpenThroughDesktopShell() %s %08x", step, static_cast<unsigned>(result));
    return false;
  };
  CComScope com(COINIT_APARTMENTTHREADED);
  CComPtr<IShellWindows> windows;
  // CLSCTX_LOCAL_SERVER reaches the window list of the running shell process, so the objects
  // obtained below live there.
  HRESULT result = ::CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER,
                                      IID_IShellWindows, windows.PutVoid());
  if (FAILED(result)) return failed(L"ShellWindows", result);
  VARIANT location{};
  VARIANT root{};
  ::VariantInit(&location);
  ::VariantInit(&root);
  long window = 0;
  CComPtr<IDispatch> desktop;
  result = windows->FindWindowSW(&location, &root, SWC_DESKTOP, &window, SWFO_NEEDDISPATCH,
                                 desktop.Put());
  // FindWindowSW returns S_FALSE when no desktop window is found, so anything but S_OK counts as
  // failure.
  if (result != S_OK || !desktop) return failed(L"FindWindowSW", result);
  CComPtr<IServiceProvider> provider;
  result = desktop.As(IID_IServiceProvider, provider);
  if (FAILED(result)) return failed(L"IServiceProvider", result);
  CComPtr<IShellBrowser> browser;
  result = provider->QueryService(SID_STopLevelBrowser, IID_IShellBrowser, browser.PutVoid());
  if (FAILED(result)) return failed(L"QueryService", result);
  CComPtr<IShellView> view;
  result = browser->QueryActiveShellView(view.Put());
  if (FAILED(result) || !view) return failed(L"QueryActiveShellView", result);
  CComPtr<IDispatch> background;
  result = view->GetItemObject(SVGIO_BACKGROUND, IID_IDispatch, background.PutVoid());
  if (FAILED(result)) return failed(L"GetItemObject", result);
  CComPtr<IShellFolderViewDual> folderView;
  result = background.As(IID_IShellFolderViewDual, folderView);
  if (FAILED(result)) return failed(L"IShellFolderViewDual", result);
  CComPtr<IDispatch> application;
  result = folderView->get_Application(application.Put());
  if (FAILED(result) || !application) return failed(L"get_Application", result);
  CComPtr<IShellDispatch2> shell;
  result = application.As(IID_IShellDispatch2, shell);
  if (FAILED(result)) return failed(L"IShellDispatch2", result);
  CBstr file(::SysAllocStringLen(address.data(), static_cast<UINT>(address.size())));
  if (!file) return failed(L"SysAllocString", E_OUTOFMEMORY);
  VARIANT none{};
  ::VariantInit(&none);
  VARIANT show{};
  show.vt = VT_I4;
  show.lVal = SW_SHOWNORMAL;
  // The empty operation and directory VARIANTs leave the verb to the shell's default, and the
  // launch happens in the shell's process, not this one.
  result = shell->ShellExecute(file.Get(), none, none, none, show);
  if (FAILED(result)) return failed(L"ShellExecute", result);
  return true;
}

bool OpenWebAddress(const std::wstring& address) {
  if (!IsWebAddress(address)) {
    KVLO_LOG(L"OpenWebAddress() refused '%s'", address.c_str());
    return false;
  }
  if (IsElevated()) return OpenThroughDesktopShell(address);
  wchar_t system[MAX_PATH] = {};
  const UINT length = ::GetSystemDirectoryW(system, MAX_PATH);
  // GetSystemDirectoryW returns the needed size when the buffer is too small, so a length of
  // MAX_PATH or more fails just as zero does.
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
  // The full program path keeps the search path out of the lookup. CreateProcessW may write into
  // its command-line argument, hence the writable string.
  if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &info)) {
    KVLO_LOG(L"CreateProcessW() '%s' %d", program.c_str(), static_cast<int>(::GetLastError()));
    return false;
  }
  // The new process is not waited for: true means rundll32.exe started, not that the page opened.
  CHandle process(info.hProcess);
  CHandle thread(info.hThread);
  return true;
}

}  // namespace KVLO
