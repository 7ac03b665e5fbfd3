// Starts kvlo.exe as a user does, from a copy in a scratch directory (its
// job, history and log beside it are the test's), and finds and drives its
// windows from the test process.
#pragma once

#include <string>
#include <vector>

#include "core/Handles.h"
#include "core/Platform.h"
#include "support/TestSupport.h"

namespace KVLO::Test {

class CAppInstall {
 public:
  // Copies kvlo.exe and (unless `withLibrary` is false) kvlors.dll from
  // beside the test program.
  explicit CAppInstall(bool withLibrary = true);
  // Ends a program that still runs (the test failed).
  ~CAppInstall();

  const std::wstring& Dir() const { return m_program.Path(); }
  const std::wstring& Work() const { return m_work.Path(); }
  bool Ready() const { return m_ready; }

  // Starts kvlo.exe with `arguments`; each start is kept, the first is
  // Process(). False when it cannot start.
  bool Start(const std::wstring& arguments);
  HANDLE Process(size_t index = 0) const;
  DWORD ProcessId(size_t index = 0) const;
  // Waits for start `index` to end; its exit code, or STILL_ACTIVE after
  // `timeoutMs`.
  DWORD WaitForExit(size_t index, DWORD timeoutMs);
  bool HasEnded(size_t index = 0) const;

  // The top-level windows of start `index` (visible or not).
  std::vector<HWND> Windows(size_t index = 0) const;
  // The program's main window (dialog class, the program's caption), null
  // until it exists; waits up to `timeoutMs`.
  HWND MainWindow(DWORD timeoutMs = 20000, size_t index = 0) const;
  // A message box of start `index` (a dialog other than the main window),
  // waited for up to `timeoutMs`.
  HWND MessageBoxWindow(DWORD timeoutMs = 10000, size_t index = 0) const;
  // The text of a message box.
  static std::wstring MessageText(HWND box);

  // The records of the history file beside the program, "<code>" or
  // "<code> <detail>", in file order.
  std::vector<std::string> History() const;
  // Waits until the history holds a record starting with `prefix` after
  // `skip` records; true when it came within `timeoutMs`.
  bool WaitForRecord(const std::string& prefix, size_t skip, DWORD timeoutMs) const;

 private:
  struct Started {
    CHandle process;
    DWORD id = 0;
  };
  KVLOTest::CScratchDir m_program;
  KVLOTest::CScratchDir m_work;
  bool m_ready = false;
  std::vector<Started> m_started;
};

// Whether `condition` became true within `timeoutMs` (handling this
// thread's messages meanwhile).
template <class Condition>
bool WaitFor(Condition condition, DWORD timeoutMs) {
  const ULONGLONG deadline = ::GetTickCount64() + timeoutMs;
  for (;;) {
    if (condition()) return true;
    if (::GetTickCount64() >= deadline) return false;
    MSG message;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&message);
    ::Sleep(20);
  }
}

// The text of a window (another process's too).
std::wstring WindowText(HWND window);

}  // namespace KVLO::Test
