// The application object: the whole life of kvlo.exe. Start-up on the
// user-interface thread (the resource library, the command line, the single
// instance, the wait thread for later starts, the history, the scheduled
// task, the device list, the update tool, the splash window, the main
// window, the worker and the watcher), the main window in a loop until the
// user ends the program, then an orderly shutdown: a running pass is
// cancelled, the worker, the watcher and the wait thread are told to stop
// and waited for (the window's messages still handled), the scheduled task
// is removed and the end is recorded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/RequestWaitThread.h"
#include "app/SingleInstance.h"
#include "core/Handles.h"
#include "core/Platform.h"

namespace KVLO {

class CKVLODlg;
class CSplashWindow;
class CWatcherThread;
class CWorkerThread;

class CKVLOApp {
 public:
  // Exit codes of the process.
  static constexpr int kExitNormal = 0;        // ended by the user, or a request handed over
  static constexpr int kExitNoResources = 1;   // the resource library cannot be used
  static constexpr int kExitThreadCutOff = 2;  // a thread had to be cut off at shutdown
  static constexpr int kExitUnexpected = 3;    // an exception reached the program's edge
  static constexpr int kExitNameHeld = 4;      // the single-instance names are held by another program
  static constexpr DWORD kUpdateCheckDelayMs = 666;
  // How long shutdown waits for the threads (a cancelled pass settles and
  // closes its threads within this).
  static constexpr DWORD kShutdownWaitMs = 15000;

  // The registry key of the program's read-only settings (HKLM).
  static constexpr wchar_t kSettingsKey[] = L"SOFTWARE\\Zorvik\\Zorvik Kavlo\\3.0";
  // The maker's update tool beside the program and its arguments.
  static constexpr wchar_t kUpdateTool[] = L"Pelltune.exe";
  static constexpr wchar_t kUpdateArguments[] = L"UpdateCheckSilent UpdateIntervalInHours 24";

  CKVLOApp();
  ~CKVLOApp();
  CKVLOApp(const CKVLOApp&) = delete;
  CKVLOApp& operator=(const CKVLOApp&) = delete;

  // Start-up, the window loop and shutdown; the process's exit code.
  int Run(const std::wstring& arguments);

  // Brings the scheduled task in line with the job (atExit: removes it).
  NTSTATUS TaskProcessing(bool atExit);

  uint32_t DisplaySettings() const { return m_displaySettings; }

 private:
  bool InitResources();
  // A start that does not run (the names held by another program, the
  // program running in another session): the reason recorded as the end
  // of this start in the history and the log, and shown unless silent.
  void EndRefusedStart(NTSTATUS reason) const;
  // A start by hand with the limited token of an administrator asks once
  // to run elevated (its passes need it for shadow copies): true when the
  // elevated start was made and takes over; false (declined) and this start
  // runs as it is.
  bool RestartElevated(const std::wstring& arguments);
  void StartUpdateTool() const;
  void ReadDisplaySettings();
  // Stops the threads and waits for them while handling messages; false
  // when one did not end in time.
  bool StopThreads();
  // Everything after the window: the threads stopped, the scheduled task
  // removed, the end recorded. Runs once; the later calls give the first
  // one's answer (false: a thread had to be cut off).
  bool Shutdown();

  CComScope m_com;
  uint16_t m_flags = 0;
  std::wstring m_directory;
  std::wstring m_appName;
  uint32_t m_displaySettings = 0;
  CSingleInstance m_instance;
  CAppWaitThread m_waitThread;
  std::unique_ptr<CSplashWindow> m_splash;
  std::unique_ptr<CKVLODlg> m_window;
  std::unique_ptr<CWorkerThread> m_worker;
  std::unique_ptr<CWatcherThread> m_watcher;
  bool m_shutDown = false;
  bool m_orderly = true;
};

}  // namespace KVLO
