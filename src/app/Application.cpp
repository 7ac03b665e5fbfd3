/*
 * Starts the program and later ends it. Run loads the resources, settles the single-instance check
 * and a possible elevated restart, and records the start and any unended pass. It then makes the
 * main window and the worker and watcher threads, and keeps the window's modal loop open until it
 * is cancelled. Shutdown stops those threads, runs the task processing for the exit and records
 * the end; it is reached from the loop or from the window's session-ending service, and only its
 * first call does the work.
 */
#include "app/Application.h"

#include <vector>

#include "app/CommandLine.h"
#include "app/InstalledCopy.h"
#include "app/MainWindow.h"
#include "app/ProgressMessages.h"
#include "app/ResourceLoader.h"
#include "app/SplashWindow.h"
#include "app/WebAddress.h"
#include "core/CommunicationObject.h"
#include "core/LogFile.h"
#include "core/ProcessToken.h"
#include "core/Registry.h"
#include "core/ResourceStrings.h"
#include "core/Status.h"
#include "core/StatusText.h"
#include "devices/DiskMgmt.h"
#include "devices/TaskMgmt.h"
#include "devices/TaskService.h"
#include "engine/Configuration.h"
#include "engine/TaskProcessing.h"
#include "engine/WatcherThread.h"
#include "engine/WorkerThread.h"
#include "history/EventMedium.h"
#include "history/UnendedPass.h"
#include "resource.h"

#include <commctrl.h>
#include <shellapi.h>

KVLO_LOG_MODULE("KVLO");

namespace KVLO {

namespace {

// Doubles the buffer while the path fills it completely (260, then 520, ...), since a full buffer
// means the name may be cut off; returns empty if the call fails.
std::wstring ExecutablePath() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    if (length < buffer.size()) return std::wstring(buffer.data(), length);
    buffer.resize(buffer.size() * 2);
  }
}

bool IsFile(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

CKVLOApp::CKVLOApp() : m_com(COINIT_MULTITHREADED), m_appName(kFixedProgramName) {}

CKVLOApp::~CKVLOApp() = default;

// On failure it shows the loader's message and returns false, and Run then ends with
// kExitNoResources.
bool CKVLOApp::InitResources() {
  std::wstring message;
  // Beside the program, else in the folder of the machine's App Paths entry
  // (the setup program's): never one a user's own key names, which any of
  // the user's processes could point at a library of its choosing.
  const NTSTATUS status = LoadProgramResources(CResourceLibrary::Instance(), m_directory,
                                               {HKEY_LOCAL_MACHINE},
                                               ::GetUserDefaultUILanguage(), message);
  if (NT_SUCCESS(status)) return true;
  ::MessageBoxW(nullptr, message.c_str(), kFixedProgramName, MB_ICONERROR);
  KVLO_LOG(L"InitResources() %08x", StatusBits(status));
  return false;
}

bool CKVLOApp::RestartElevated(const std::wstring& arguments) {
  // The elevated start must find the names free.
  m_instance.Release();
  const std::wstring path = ExecutablePath();
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  // SEE_MASK_NOASYNC makes the call finish starting the process before it returns, so this process
  // can end right after it.
  info.fMask = SEE_MASK_NOASYNC;
  info.lpVerb = L"runas";
  info.lpFile = path.c_str();
  info.lpParameters = arguments.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (::ShellExecuteExW(&info)) return true;
  // Declined (ERROR_CANCELLED) or impossible: this start runs as it is.
  KVLO_LOG(L"ShellExecuteEx(runas) %d", static_cast<int>(::GetLastError()));
  return false;
}

// The event is added with the reason as its status detail; NT_ERROR picks an error icon for
// failures and an information icon for other statuses.
void CKVLOApp::EndRefusedStart(NTSTATUS reason) const {
  // Said where the running program's records are, in the log when asked
  // for, and to the user who started it by hand.
  if (m_flags & kFlagLog) CLogFile::Instance().Open();
  KVLO_LOG(L"this start ends: %08x", StatusBits(reason));
  CEventMedium::Instance().AddEvent(EventProgramEnded, DetailStatus, reason);
  if ((m_flags & kFlagSilent) == 0) {
    ::MessageBoxW(nullptr, StatusDescription(reason).c_str(), m_appName.c_str(),
                  NT_ERROR(reason) ? MB_ICONERROR : MB_ICONINFORMATION);
  }
}

NTSTATUS CKVLOApp::TaskProcessing(bool atExit) {
  // Both task objects are made anew for each call, whether at start, after a job is saved, or at
  // exit.
  CTaskService tasks;
  CTaskMgmt earlierTasks;
  return KVLO::TaskProcessing(atExit, CConfiguration::Instance(), m_appName, ExecutablePath(),
                              tasks, earlierTasks);
}

void CKVLOApp::StartUpdateTool() const {
  const std::wstring path = m_directory + kUpdateTool;
  // Nothing runs when the program's folder is unknown or the tool is not a file there.
  if (m_directory.empty() || !IsFile(path)) return;
  std::wstring commandLine = L"\"" + path + L"\" " + kUpdateArguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  // CreateProcessW may write into its command line, hence the writable string; both handles are
  // closed at once and the tool is not waited for.
  if (::CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                       nullptr, &startup, &info)) {
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
  }
}

void CKVLOApp::ReadDisplaySettings() {
  DWORD value = 0;
  // If the value cannot be read, m_displaySettings keeps what it held.
  if (ReadRegistryDword(HKEY_LOCAL_MACHINE, kSettingsKey, L"DisplaySettings", &value)) {
    m_displaySettings = value;
  }
}

int CKVLOApp::Run(const std::wstring& arguments) {
  CDiskMgmt disks;
  INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_WIN95_CLASSES};
  ::InitCommonControlsEx(&controls);
  m_directory = GetExecutableDirectory();

  if (!InitResources()) {
    KVLO_LOG(L"InitResources() failed");
    return kExitNoResources;
  }
  CResourceLibrary& library = CResourceLibrary::Instance();
  const std::wstring name = library.String(IDS_APP_NAME);
  // An empty string from the library leaves kFixedProgramName as the name.
  if (!name.empty()) m_appName = name;
  m_flags = ParseCommandLine(arguments);

  const bool request = (m_flags & (kFlagSilent | kFlagLog)) != 0;
  CSingleInstance::Result instance = m_instance.Check(request);
  // An elevated restart is tried only by the first instance, only when not silent, and only when
  // CanBeElevated allows it.
  if (instance == CSingleInstance::Result::kFirst && (m_flags & kFlagSilent) == 0 &&
      CanBeElevated()) {
    // Only the installed copy: an elevated copy elsewhere would obey what
    // any process of the user could put beside it.
    if (IsInstalledCopy(m_directory, AppPathsDirectory(HKEY_LOCAL_MACHINE))) {
      if (RestartElevated(arguments)) return kExitNormal;
      // RestartElevated gave up the instance names before its attempt, so the check is made again;
      // this second result is the one acted on below.
      instance = m_instance.Check(request);
    } else {
      KVLO_LOG(L"not the installed copy: runs without an administrator's rights");
      ::MessageBoxW(nullptr, library.String(IDS_NOT_INSTALLED_COPY).c_str(), m_appName.c_str(),
                    MB_ICONINFORMATION);
    }
  }
  switch (instance) {
    case CSingleInstance::Result::kHandedOver:
      return kExitNormal;
    case CSingleInstance::Result::kOtherSession:
      EndRefusedStart(KVLO_STATUS_RUNS_IN_OTHER_SESSION);
      return kExitNormal;
    case CSingleInstance::Result::kNameHeld:
      EndRefusedStart(KVLO_STATUS_INSTANCE_NAME_HELD);
      return kExitNameHeld;
    default:
      break;
  }
  // The wait thread gets the instance's start and restore events; it is resumed only when both
  // initializing and creating it succeed.
  if (NT_SUCCESS(
          m_waitThread.InitializeThread(m_instance.StartEvent(), m_instance.RestoreEvent())) &&
      m_waitThread.CreateWaitThread(true) == 0) {
    m_waitThread.Resume();
  }
  // A pass this program was running when it was ended gets its end first.
  EndUnendedPass(CEventMedium::Instance());
  CEventMedium::Instance().AddEvent(EventProgramStarted);
  TaskProcessing(false);
  disks.StartDeviceListRefresh(false);
  ::Sleep(kUpdateCheckDelayMs);
  StartUpdateTool();
  if (CSplashWindow::IsWanted((m_flags & kFlagSilent) != 0)) {
    m_splash = std::make_unique<CSplashWindow>(library.Module());
    if (!m_splash->Show(m_appName)) m_splash.reset();
  }
  ReadDisplaySettings();

  CKVLODlg::Services services;
  services.jobSaved = [this] { TaskProcessing(false); };
  services.hideSplash = [this] { m_splash.reset(); };
  services.sessionEnding = [this] {
    // The worker's and the watcher's events go with them.
    m_window->SetEvents(nullptr, nullptr, nullptr);
    Shutdown();
  };
  services.displaySettings = m_displaySettings;
  m_window = std::make_unique<CKVLODlg>(library.Module(), std::move(services));
  m_worker = std::make_unique<CWorkerThread>();
  m_watcher = std::make_unique<CWatcherThread>();
  CCommunicationObject::Instance().SetProgressCallback(ForwardProgressToMainWindow);
  if (m_flags & kFlagLog) CLogFile::Instance().Open();

  const bool workerReady =
      NT_SUCCESS(m_worker->InitializeThread()) && m_worker->CreateLoopThread(true) == 0;
  // The watcher is given the worker's start-now event, so the worker must be initialized first.
  const bool watcherReady = NT_SUCCESS(m_watcher->InitializeThread(m_worker->StartNowEvent())) &&
                            m_watcher->CreateWatcherThread(true) == 0;
  // Each thread is resumed only after both have been made, and only if its own setup succeeded.
  if (workerReady) m_worker->Resume();
  if (watcherReady) m_watcher->Resume();
  m_window->SetEvents(m_worker->StartNowEvent(), m_worker->ConfigChangedEvent(),
                      m_watcher->ConfigChangedEvent());

  // The dialog opens again after each close that is not IDCANCEL or a failure (-1); for a silent
  // start every opening begins minimized.
  for (;;) {
    m_window->SetStartMinimized((m_flags & kFlagSilent) != 0);
    const INT_PTR result = m_window->DoModal(library.Module(), CKVLODlg::kTemplateId, nullptr);
    if (result == IDCANCEL || result == -1) break;
  }

  // The window is destroyed only after Shutdown has stopped the threads; a thread that missed the
  // deadline gives kExitThreadCutOff.
  const bool orderly = Shutdown();
  m_window.reset();
  return orderly ? kExitNormal : kExitThreadCutOff;
}

bool CKVLOApp::Shutdown() {
  // A second call, such as one after the session-ending service has already run, returns the first
  // call's result.
  if (m_shutDown) return m_orderly;
  m_shutDown = true;
  m_splash.reset();
  m_orderly = StopThreads();
  m_watcher.reset();
  m_worker.reset();
  TaskProcessing(true);
  CEventMedium::Instance().AddEvent(EventProgramEnded);
  if (!m_orderly) KVLO_LOG(L"shutdown: a thread did not end in time");
  return m_orderly;
}

bool CKVLOApp::StopThreads() {
  // The worker's stop, then the cancel: a worker about to begin a pass sees
  // the stop, or its pass sees the cancel; the pass's threads end at the
  // cancel, the worker then records the pass and ends.
  m_worker->SignalStop();
  CCommunicationObject::Instance().SetCancel();
  m_watcher->SignalStop();
  m_waitThread.SignalStop();

  std::vector<HANDLE> threads;
  // Handles that are null are left out, so only threads that exist are waited for.
  for (HANDLE thread : {m_worker->GetHandle(), m_watcher->GetHandle(), m_waitThread.GetHandle()}) {
    if (thread != nullptr) threads.push_back(thread);
  }
  // Each wait gets only the time left: with a deadline 500 ms away, 200 ms spent handling messages
  // leaves 300 ms for the next wait.
  const ULONGLONG deadline = ::GetTickCount64() + kShutdownWaitMs;
  while (!threads.empty()) {
    const ULONGLONG now = ::GetTickCount64();
    if (now >= deadline) return false;
    // Waiting on input as well keeps this thread handling messages, so the window goes on
    // answering while the threads end.
    const DWORD result =
        ::MsgWaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), FALSE,
                                    static_cast<DWORD>(deadline - now), QS_ALLINPUT);
    if (result < WAIT_OBJECT_0 + threads.size()) {
      // The handle that was signalled is removed, so the next wait covers only the threads still
      // running; with three handles, WAIT_OBJECT_0 + 1 removes the second one.
      threads.erase(threads.begin() + (result - WAIT_OBJECT_0));
    } else if (result == WAIT_OBJECT_0 + threads.size()) {
      MSG message;
      while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
      }
    } else if (result == WAIT_TIMEOUT) {
      return false;
    } else {
      // Any other result, such as a failed wait, ends the wait as not orderly.
      KVLO_LOG(L"MsgWaitForMultipleObjects() %d", static_cast<int>(::GetLastError()));
      return false;
    }
  }
  return true;
}

}  // namespace KVLO
