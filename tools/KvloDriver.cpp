// kvlo_driver: does what a user does with the running kvlo.exe, for the run
// command (scripts/run.sh), which has no hands: waits for the program's main
// window, for a pass to run or end, opens the status popup, and closes the
// program answering its question with Yes. It finds the program by its
// window (a dialog holding the settings frame 1020) and only sends it the
// messages a mouse click would: "save" is the tray menu's Save settings,
// "page N" a click on the N-th tab of the settings (0 the first). "text N"
// prints the text of the window's control N, "rect" the window's place on
// the screen as WIDTHxHEIGHT+X+Y (for a screenshot of it). "click N" clicks
// button N of the settings page shown; "dialog-rect", "dialog-set N TEXT" and
// "dialog-cancel" work the dialog the program shows over its window (its
// place, the text of its control N, its Cancel button). "wait-desktop" waits
// until the virtual desktop shows its taskbar, whose notification area the
// programs' icons need. "logon-task" and "timed-task" print the program's
// logon task and its timed task as the Task Scheduler 2.0 gives them back
// (their XML), for the setup test.
//   kvlo_driver logon-task | timed-task | wait-desktop | wait-window | wait-running | wait-idle | show-popup
//               | close-yes | save | page N | text N | rect | click N | dialog-rect
//               | dialog-set N TEXT | dialog-cancel
// Exit status: 0 done, 1 not done within the time limit, 2 bad usage.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/MainWindow.h"
#include "core/Platform.h"

#include <oleauto.h>
#include <taskschd.h>

#include <commctrl.h>

namespace {

using KVLO::CKVLODlg;

constexpr DWORD kLimitMs = 120000;

struct Found {
  HWND window = nullptr;
  DWORD processId = 0;
  bool wantMain = true;
};

bool IsDialog(HWND window) {
  wchar_t name[32] = {};
  ::GetClassNameW(window, name, 32);
  return std::wstring(name) == L"#32770";
}

BOOL CALLBACK FindWindowOf(HWND window, LPARAM data) {
  auto* found = reinterpret_cast<Found*>(data);
  if (!IsDialog(window)) return TRUE;
  DWORD process = 0;
  ::GetWindowThreadProcessId(window, &process);
  const bool main = ::GetDlgItem(window, CKVLODlg::kFrame) != nullptr;
  if (found->wantMain && main) {
    found->window = window;
    found->processId = process;
    return FALSE;
  }
  if (!found->wantMain && !main && process == found->processId && ::IsWindowVisible(window)) {
    found->window = window;
    return FALSE;
  }
  return TRUE;
}

HWND MainWindow() {
  Found found;
  ::EnumWindows(FindWindowOf, reinterpret_cast<LPARAM>(&found));
  return found.window;
}

template <class Condition>
bool WaitFor(Condition condition) {
  const ULONGLONG deadline = ::GetTickCount64() + kLimitMs;
  while (!condition()) {
    if (::GetTickCount64() >= deadline) return false;
    ::Sleep(50);
  }
  return true;
}

// A pass runs while neither start nor save can be pressed.
bool IsRunning(HWND window) {
  return !::IsWindowEnabled(::GetDlgItem(window, CKVLODlg::kStart)) &&
         !::IsWindowEnabled(::GetDlgItem(window, CKVLODlg::kSave));
}

// The dialog the program shows besides its main window (a question, the
// criteria dialog), once it shows.
HWND OtherDialog(DWORD processId) {
  Found other;
  other.wantMain = false;
  other.processId = processId;
  WaitFor([&] {
    ::EnumWindows(FindWindowOf, reinterpret_cast<LPARAM>(&other));
    return other.window != nullptr;
  });
  return other.window;
}

int PrintRect(HWND window) {
  RECT rect{};
  if (!::GetWindowRect(window, &rect)) return 1;
  std::printf("%ldx%ld+%ld+%ld\n", rect.right - rect.left, rect.bottom - rect.top, rect.left,
              rect.top);
  return 0;
}

struct VisibleControl {
  int id;
  HWND found;
};

BOOL CALLBACK FindVisibleControl(HWND window, LPARAM data) {
  auto* control = reinterpret_cast<VisibleControl*>(data);
  if (::GetDlgCtrlID(window) != control->id || !::IsWindowVisible(window)) return TRUE;
  control->found = window;
  return FALSE;
}

BOOL CALLBACK FindSheet(HWND window, LPARAM found) {
  if (::GetDlgCtrlID(window) != CKVLODlg::kSheetId) return TRUE;
  *reinterpret_cast<HWND*>(found) = window;
  return FALSE;
}

// The XML of the task \Zorvik Kavlo\`name`, printed; 1 when there is none
// or the scheduler cannot be reached.
int PrintTask(const wchar_t* name) {
  // {0F87369F-A4E5-4CFC-BD3E-73E6154572DD}, the scheduler's class.
  constexpr CLSID kScheduler = {
      0x0f87369f, 0xa4e5, 0x4cfc, {0xbd, 0x3e, 0x73, 0xe6, 0x15, 0x45, 0x72, 0xdd}};
  if (FAILED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
  int result = 1;
  ITaskService* service = nullptr;
  ITaskFolder* folder = nullptr;
  IRegisteredTask* task = nullptr;
  BSTR folderName = ::SysAllocString(L"\\Zorvik Kavlo");
  BSTR taskName = ::SysAllocString(name);
  VARIANT none;
  ::VariantInit(&none);
  BSTR xml = nullptr;
  if (SUCCEEDED(::CoCreateInstance(kScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                                   reinterpret_cast<void**>(&service))) &&
      SUCCEEDED(service->Connect(none, none, none, none)) &&
      SUCCEEDED(service->GetFolder(folderName, &folder)) &&
      SUCCEEDED(folder->GetTask(taskName, &task)) && SUCCEEDED(task->get_Xml(&xml)) && xml) {
    std::fputws(xml, stdout);
    result = 0;
  }
  ::SysFreeString(xml);
  ::SysFreeString(folderName);
  ::SysFreeString(taskName);
  if (task) task->Release();
  if (folder) folder->Release();
  if (service) service->Release();
  ::CoUninitialize();
  return result;
}

int Run(const std::wstring& command, const std::wstring& argument, const std::wstring& text) {
  if (command == L"logon-task") return PrintTask(L"Start at logon");
  // The timed task carries the program's name.
  if (command == L"timed-task") return PrintTask(L"Zorvik Kavlo");
  if (command == L"wait-desktop") {
    return WaitFor([] { return ::FindWindowW(L"Shell_TrayWnd", nullptr) != nullptr; }) ? 0 : 1;
  }
  if (command == L"wait-window") return WaitFor([] { return MainWindow() != nullptr; }) ? 0 : 1;
  HWND window = MainWindow();
  if (window == nullptr) return 1;
  if (command == L"wait-running") return WaitFor([&] { return IsRunning(window); }) ? 0 : 1;
  if (command == L"wait-idle") return WaitFor([&] { return !IsRunning(window); }) ? 0 : 1;
  if (command == L"show-popup") {
    ::PostMessageW(window, WM_COMMAND, CKVLODlg::kTogglePopup, 0);
    return 0;
  }
  if (command == L"save") {
    ::PostMessageW(window, WM_COMMAND, CKVLODlg::kSave, 0);
    return 0;
  }
  if (command == L"text") {
    wchar_t text[256] = {};
    ::SendMessageTimeoutW(::GetDlgItem(window, _wtoi(argument.c_str())), WM_GETTEXT, 256,
                          reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 5000, nullptr);
    char utf8[1024] = {};
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof(utf8), nullptr, nullptr);
    std::printf("%s\n", utf8);
    return 0;
  }
  if (command == L"rect") return PrintRect(window);
  if (command == L"click") {
    VisibleControl control{_wtoi(argument.c_str()), nullptr};
    ::EnumChildWindows(window, FindVisibleControl, reinterpret_cast<LPARAM>(&control));
    if (control.found == nullptr) return 1;
    // What a click makes the button send its page.
    ::PostMessageW(::GetParent(control.found), WM_COMMAND, MAKEWPARAM(control.id, BN_CLICKED),
                   reinterpret_cast<LPARAM>(control.found));
    return 0;
  }
  if (command == L"dialog-rect" || command == L"dialog-set" || command == L"dialog-cancel") {
    DWORD processId = 0;
    ::GetWindowThreadProcessId(window, &processId);
    HWND dialog = OtherDialog(processId);
    if (dialog == nullptr) return 1;
    if (command == L"dialog-rect") return PrintRect(dialog);
    if (command == L"dialog-cancel") {
      ::PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
      return 0;
    }
    HWND control = ::GetDlgItem(dialog, _wtoi(argument.c_str()));
    if (control == nullptr) return 1;
    ::SendMessageTimeoutW(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()),
                          SMTO_ABORTIFHUNG, 5000, nullptr);
    return 0;
  }
  if (command == L"page") {
    HWND sheet = nullptr;
    ::EnumChildWindows(window, FindSheet, reinterpret_cast<LPARAM>(&sheet));
    if (sheet == nullptr || argument.empty()) return 1;
    // A page the sheet does not have.
    HWND tabs = PropSheet_GetTabControl(sheet);
    if (tabs == nullptr || _wtoi(argument.c_str()) >= TabCtrl_GetItemCount(tabs)) return 1;
    ::PostMessageW(sheet, PSM_SETCURSEL, static_cast<WPARAM>(_wtoi(argument.c_str())), 0);
    return 0;
  }
  if (command == L"close-yes") {
    DWORD processId = 0;
    ::GetWindowThreadProcessId(window, &processId);
    ::PostMessageW(window, WM_CLOSE, 0, 0);
    HWND box = OtherDialog(processId);
    if (box == nullptr) return 1;
    ::PostMessageW(box, WM_COMMAND, IDYES, 0);
    return 0;
  }
  return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2 || argc > 4) return 2;
  return Run(argv[1], argc >= 3 ? argv[2] : L"", argc == 4 ? argv[3] : L"");
}
