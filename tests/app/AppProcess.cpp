/*
 * Runs copies of kvlo.exe from a scratch directory and inspects them from the test. The
 * constructor copies the program (and optionally its library), and Start launches one process per
 * call, keeping its handle and id in m_started. The index-based queries look entries up there.
 * Window lookups enumerate top-level windows owned by that process id and poll through WaitFor
 * until a match appears or the timeout passes.
 */
#include "AppProcess.h"

#include "core/LogFile.h"

namespace KVLO::Test {

namespace {

// Shared between Windows and CollectWindow through the LPARAM of EnumWindows.
struct Search {
  DWORD processId;
  std::vector<HWND> windows;
};

BOOL CALLBACK CollectWindow(HWND window, LPARAM data) {
  auto* search = reinterpret_cast<Search*>(data);
  DWORD owner = 0;
  ::GetWindowThreadProcessId(window, &owner);
  // Windows of other processes are skipped; returning TRUE keeps the enumeration going over every
  // top-level window.
  if (owner == search->processId) search->windows.push_back(window);
  return TRUE;
}

bool IsDialog(HWND window) {
  wchar_t name[32] = {};
  ::GetClassNameW(window, name, 32);
  return std::wstring(name) == L"#32770";
}

}  // namespace

std::wstring WindowText(HWND window) {
  // SMTO_BLOCK with a 5-second limit means a hung target yields an empty string instead of
  // stalling the test; texts longer than 1023 characters come back cut.
  wchar_t text[1024] = {};
  ::SendMessageTimeoutW(window, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(text), SMTO_BLOCK, 5000,
                        nullptr);
  return text;
}

CAppInstall::CAppInstall(bool withLibrary) {
  const std::wstring from = GetExecutableDirectory();
  // Both scratch directories must exist; CopyFileW with TRUE fails when the file is already there,
  // so Ready() stays false instead of overwriting.
  m_ready = !Dir().empty() && !Work().empty() &&
            ::CopyFileW((from + L"kvlo.exe").c_str(), (Dir() + L"kvlo.exe").c_str(), TRUE) &&
            (!withLibrary ||
             ::CopyFileW((from + L"kvlors.dll").c_str(), (Dir() + L"kvlors.dll").c_str(), TRUE));
}

CAppInstall::~CAppInstall() {
  for (Started& started : m_started) {
    // A zero-timeout wait tells whether the process still runs; only those are terminated and
    // given up to 5 seconds to end.
    if (started.process && ::WaitForSingleObject(started.process.Get(), 0) == WAIT_TIMEOUT) {
      ::TerminateProcess(started.process.Get(), 99);
      ::WaitForSingleObject(started.process.Get(), 5000);
    }
  }
}

bool CAppInstall::Start(const std::wstring& arguments) {
  const std::wstring program = Dir() + L"kvlo.exe";
  std::wstring commandLine = L"\"" + program + L"\"";
  if (!arguments.empty()) commandLine += L" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  // The working directory is the copy's directory, so relative paths the program uses resolve
  // beside it.
  if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        Dir().c_str(), &startup, &info)) {
    return false;
  }
  ::CloseHandle(info.hThread);
  m_started.push_back(Started{CHandle(info.hProcess), info.dwProcessId});
  return true;
}

HANDLE CAppInstall::Process(size_t index) const {
  return index < m_started.size() ? m_started[index].process.Get() : nullptr;
}

DWORD CAppInstall::ProcessId(size_t index) const {
  return index < m_started.size() ? m_started[index].id : 0;
}

DWORD CAppInstall::WaitForExit(size_t index, DWORD timeoutMs) {
  HANDLE process = Process(index);
  // An unknown index and a timed-out wait both report STILL_ACTIVE, as does a process whose exit
  // code is that value.
  if (process == nullptr) return STILL_ACTIVE;
  if (::WaitForSingleObject(process, timeoutMs) != WAIT_OBJECT_0) return STILL_ACTIVE;
  DWORD code = STILL_ACTIVE;
  ::GetExitCodeProcess(process, &code);
  return code;
}

bool CAppInstall::HasEnded(size_t index) const {
  HANDLE process = Process(index);
  return process != nullptr && ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
}

std::vector<HWND> CAppInstall::Windows(size_t index) const {
  Search search{ProcessId(index), {}};
  if (search.processId != 0) ::EnumWindows(CollectWindow, reinterpret_cast<LPARAM>(&search));
  return search.windows;
}

HWND CAppInstall::MainWindow(DWORD timeoutMs, size_t index) const {
  HWND found = nullptr;
  WaitFor(
      [&] {
        for (HWND window : Windows(index)) {
          // The main window is told apart from a message box by holding control 1020;
          // MessageBoxWindow requires its absence plus visibility.
          if (IsDialog(window) && ::GetDlgItem(window, 1020) != nullptr) {
            found = window;
            return true;
          }
        }
        return false;
      },
      timeoutMs);
  return found;
}

HWND CAppInstall::MessageBoxWindow(DWORD timeoutMs, size_t index) const {
  HWND found = nullptr;
  WaitFor(
      [&] {
        for (HWND window : Windows(index)) {
          if (IsDialog(window) && ::GetDlgItem(window, 1020) == nullptr &&
              ::IsWindowVisible(window)) {
            found = window;
            return true;
          }
        }
        return false;
      },
      timeoutMs);
  return found;
}

std::wstring CAppInstall::MessageText(HWND box) {
  // The message is the static control 0xFFFF of the box.
  HWND text = ::GetDlgItem(box, 0xFFFF);
  return text != nullptr ? WindowText(text) : std::wstring();
}

std::vector<std::string> CAppInstall::History() const {
  return KVLOTest::HistoryRecords(Dir() + L"history.event");
}

bool CAppInstall::WaitForRecord(const std::string& prefix, size_t skip, DWORD timeoutMs) const {
  return WaitFor(
      [&] {
        const std::vector<std::string> records = History();
        for (size_t i = skip; i < records.size(); ++i) {
          // rfind at position 0 only tests whether the record starts with prefix; records before
          // skip are ignored, so earlier matches don't count.
          if (records[i].rfind(prefix, 0) == 0) return true;
        }
        return false;
      },
      timeoutMs);
}

}  // namespace KVLO::Test
