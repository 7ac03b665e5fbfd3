#include <atomic>

#include "cli/Commands.h"
#include "cli/Console.h"
#include "cli/PassRunner.h"
#include "cli/Texts.h"
#include "core/CommunicationObject.h"
#include "core/Handles.h"
#include "core/LogFile.h"
#include "core/ProcessToken.h"
#include "core/Status.h"
#include "core/StatusText.h"
#include "devices/DiskMgmt.h"
#include "engine/Configuration.h"
#include "engine/Worker.h"
#include "history/EventMedium.h"

namespace KVLO {

namespace {

// Between two progress lines.
constexpr DWORD kProgressIntervalMs = 1000;

// Whether the user pressed Ctrl+C.
std::atomic<bool> g_interrupted{false};

// Ctrl+C and Ctrl+Break set the shared cancel state, which ends the wait for
// the target or the pass the way the main window's cancel does; the process
// is never ended from here (a second press does the same again).
BOOL WINAPI OnConsoleControl(DWORD type) {
  if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) {
    g_interrupted = true;
    CCommunicationObject::Instance().SetCancel();
    return TRUE;
  }
  return FALSE;
}

// The job file named on the command line, or the one beside the executable,
// split into its directory and its name.
bool JobFileParts(const std::wstring& argument, std::wstring& directory, std::wstring& name) {
  if (argument.empty()) {
    directory = GetExecutableDirectory();
    name = CConfiguration::kFileName;
    return !directory.empty();
  }
  const DWORD size = ::GetFullPathNameW(argument.c_str(), 0, nullptr, nullptr);
  if (size == 0) return false;
  std::wstring full(size, L'\0');
  const DWORD length = ::GetFullPathNameW(argument.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) return false;
  full.resize(length);
  const size_t slash = full.find_last_of(L"\\/");
  if (slash == std::wstring::npos || slash + 1 >= full.size()) return false;
  directory = full.substr(0, slash + 1);
  name = full.substr(slash + 1);
  return true;
}

// Why the job cannot run, or empty when it can. The runner needs a target
// even where the worker would not ask for one.
std::wstring NotRunnableReason(const JobConfiguration& job) {
  if (CConfiguration::IsRunnable(job) && !job.device_path.empty()) return {};
  if (job.start_event == StartEventNone) return CliText(IDS_CLI_REASON_NO_START);
  if (job.device_path.empty()) return CliText(IDS_CLI_REASON_NO_TARGET);
  return CliText(IDS_CLI_REASON_NOTHING_TO_DO);
}

UINT InstructionNameId(int32_t instruction) {
  switch (instruction) {
    case InstructionCopy:
      return IDS_CLI_INSTRUCTION_COPY;
    case InstructionAdd:
      return IDS_CLI_INSTRUCTION_ADD;
    case InstructionSynchron:
      return IDS_CLI_INSTRUCTION_SYNCHRON;
    default:
      return IDS_CLI_INSTRUCTION_COMMANDS;
  }
}

// A drive-letter device path ("Z:"): a network drive, which the search
// looks at only while the device list includes everything.
bool IsDriveDevicePath(const std::wstring& path) {
  return path.size() == 2 && path[1] == L':' &&
         ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z'));
}

int Finish(NTSTATUS status) {
  WriteConsoleLine(ConsoleStream::kOut, CliText(IDS_CLI_RESULT, {StatusLine(status)}));
  if (status == KVLO_STATUS_FILES_FAILED) return kExitFilesFailed;
  return status == STATUS_SUCCESS ? kExitSuccess : kExitFailed;
}

}  // namespace

int RunPassCommand(const CliArguments& arguments) {
  // Everything that can be wrong with the input is found before anything is
  // written: the history file is opened only once the job can run.
  std::wstring directory;
  std::wstring name;
  if (!JobFileParts(arguments.jobFile, directory, name)) {
    PrintError(CliText(IDS_CLI_JOB_NAME_UNUSABLE, {arguments.jobFile}));
    return kExitBadInput;
  }
  CConfiguration configuration(directory, name, nullptr);
  const std::wstring path = configuration.FilePath();
  {
    // The job reader treats a file it cannot open like an empty job; the
    // runner says which it was.
    CFileHandle probe(::CreateFileW(path.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!probe) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
        PrintError(CliText(IDS_CLI_NO_JOB_FILE, {path}));
      } else {
        PrintError(
            CliText(IDS_CLI_JOB_UNREADABLE, {path, StatusLine(StatusFromWin32Error(error))}));
      }
      return kExitBadInput;
    }
  }
  JobConfiguration job;
  NTSTATUS status = configuration.IntializeFromFile(&job);
  if (status == STATUS_NO_SUCH_FILE) {
    PrintError(CliText(IDS_CLI_NO_JOB_FILE, {path}));
    return kExitBadInput;
  }
  if (!NT_SUCCESS(status)) {
    PrintError(CliText(IDS_CLI_JOB_UNREADABLE, {path, StatusLine(status)}));
    return kExitBadInput;
  }
  const std::wstring reason = NotRunnableReason(job);
  if (!reason.empty()) {
    PrintError(CliText(IDS_CLI_JOB_NOT_RUNNABLE, {path, reason}));
    return kExitBadInput;
  }
  CComScope com;
  CCommunicationObject& shared = CCommunicationObject::Instance();
  shared.ResetCancel();
  ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);

  CDiskMgmt disks;
  if (IsDriveDevicePath(job.device_path)) {
    DeviceInformationList unused;
    disks.GetDeviceList(unused, true, 1);
  }
  // Without the rights the pass reads the live volumes: said before it
  // starts, as it changes what the pass can save.
  if (!HasShadowCopyRights()) PrintError(CliText(IDS_CLI_NO_SHADOW_RIGHTS));
  WriteConsoleLine(ConsoleStream::kOut,
                   CliText(arguments.wait ? IDS_CLI_WAITING : IDS_CLI_LOOKING, {job.device_path}));
  std::wstring target;
  const HANDLE handles[] = {shared.CancelEvent()};
  const NTSTATUS codes[] = {STATUS_REQUEST_ABORTED};
  const uint64_t offset = job.device_offset;
  status = disks.FindTargetDevice(job.device_path, &offset, target, arguments.wait ? 0 : 1, handles,
                                  codes, 1);
  CEventMedium& history = CEventMedium::Instance();
  if (g_interrupted) {
    history.AddEvent(EventPassEnded, DetailStatus, STATUS_REQUEST_ABORTED);
    WriteConsoleLine(ConsoleStream::kOut, CliText(IDS_CLI_CANCELLED_LOOKING));
    return Finish(STATUS_REQUEST_ABORTED);
  }
  if (target.empty()) {
    // As for a start request without the device: the history says so.
    history.AddEvent(EventPassEnded, DetailStatus, STATUS_NO_SUCH_DEVICE);
    WriteConsoleLine(ConsoleStream::kOut, CliText(IDS_CLI_TARGET_ABSENT, {StatusLine(status)}));
    return Finish(STATUS_NO_SUCH_DEVICE);
  }

  history.AddEvent(EventPassStarted, DetailText, job.device_path);
  WriteConsoleLine(ConsoleStream::kOut,
                   CliText(IDS_CLI_PASS, {CliText(InstructionNameId(job.instruction)), target}));
  CMainWorker::Setup setup;
  setup.history = &history;
  CMainWorker worker(setup);
  CProgressBoard board;
  CPassThread thread(worker, job, target);
  status = thread.Start();
  if (NT_SUCCESS(status)) {
    bool cancelShown = false;
    for (;;) {
      const DWORD wait = ::WaitForSingleObject(thread.GetHandle(), kProgressIntervalMs);
      if (wait == WAIT_OBJECT_0) break;
      // The thread is never given up: without a working wait, the next
      // progress line comes after a sleep.
      if (wait != WAIT_TIMEOUT) ::Sleep(kProgressIntervalMs);
      if (g_interrupted && !cancelShown) {
        cancelShown = true;
        WriteConsoleLine(ConsoleStream::kOut, CliText(IDS_CLI_CANCELLING));
      }
      WriteConsoleLine(ConsoleStream::kOut, board.Line(worker.GetProgress()));
    }
    status = static_cast<NTSTATUS>(thread.GetExitCode());
    thread.Close(0);
  }
  // A cancelled pass leaves the cancel state set.
  shared.ResetCancel();
  history.AddEvent(EventPassEnded, DetailStatus, status);
  const CMainWorker::Progress progress = worker.GetProgress();
  WriteConsoleLine(ConsoleStream::kOut,
                   CliText(IDS_CLI_FIGURES,
                           {std::to_wstring(progress.files), std::to_wstring(progress.bytesDone),
                            std::to_wstring(progress.failedFiles)}));
  return Finish(status);
}

}  // namespace KVLO
