#include <atomic>
#include <cwchar>

#include "cli/Commands.h"
#include "cli/Console.h"
#include "cli/PassRunner.h"
#include "core/StatusText.h"
#include "core/CommunicationObject.h"
#include "core/Handles.h"
#include "core/LogFile.h"
#include "core/Status.h"
#include "devices/DiskMgmt.h"
#include "devices/EventMedium.h"
#include "engine/Configuration.h"
#include "engine/Worker.h"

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
  if (job.start_event == StartEventNone) return L"it has no start event";
  if (job.device_path.empty()) return L"it names no target device";
  return L"it has neither an instruction with criteria nor commands";
}

const wchar_t* InstructionName(int32_t instruction) {
  switch (instruction) {
    case InstructionCopy:
      return L"copy into a dated folder";
    case InstructionAdd:
      return L"add";
    case InstructionSynchron:
      return L"mirror";
    default:
      return L"commands only";
  }
}

// A drive-letter device path ("Z:"): a network drive, which the search
// looks at only while the device list includes everything.
bool IsDriveDevicePath(const std::wstring& path) {
  return path.size() == 2 && path[1] == L':' &&
         ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z'));
}

int Finish(NTSTATUS status) {
  WriteConsoleLine(ConsoleStream::kOut, L"result " + StatusLine(status));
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
    PrintError(L"'" + arguments.jobFile + L"' is no usable file name for a job");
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
        PrintError(L"no job file " + path);
      } else {
        PrintError(L"the job file " + path + L" cannot be read: " +
                   StatusLine(StatusFromWin32Error(error)));
      }
      return kExitBadInput;
    }
  }
  JobConfiguration job;
  NTSTATUS status = configuration.IntializeFromFile(&job);
  if (status == STATUS_NO_SUCH_FILE) {
    PrintError(L"no job file " + path);
    return kExitBadInput;
  }
  if (!NT_SUCCESS(status)) {
    PrintError(L"the job file " + path + L" cannot be read: " + StatusLine(status));
    return kExitBadInput;
  }
  const std::wstring reason = NotRunnableReason(job);
  if (!reason.empty()) {
    PrintError(L"the job in " + path + L" cannot run: " + reason);
    return kExitBadInput;
  }
  // The pass splits its commands at a text of the resource library.
  if (!LoadResourceLibrary()) return kExitFailed;

  CComScope com;
  CCommunicationObject& shared = CCommunicationObject::Instance();
  shared.ResetCancel();
  ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);

  CDiskMgmt disks;
  if (IsDriveDevicePath(job.device_path)) {
    DeviceInformationList unused;
    disks.GetDeviceList(unused, true, 1);
  }
  WriteConsoleLine(ConsoleStream::kOut,
                   std::wstring(arguments.wait ? L"waiting for" : L"looking for") +
                       L" the target " + job.device_path +
                       (arguments.wait ? L" (Ctrl+C ends the wait)" : L""));
  std::wstring target;
  const HANDLE handles[] = {shared.CancelEvent()};
  const NTSTATUS codes[] = {STATUS_REQUEST_ABORTED};
  const uint64_t offset = job.device_offset;
  status = disks.FindTargetDevice(job.device_path, &offset, target, arguments.wait ? 0 : 1, handles,
                                  codes, 1);
  CEventMedium& history = CEventMedium::Instance();
  if (g_interrupted) {
    history.AddEvent(EventPassEnded, DetailStatus, STATUS_REQUEST_ABORTED);
    WriteConsoleLine(ConsoleStream::kOut, L"Ctrl+C: cancelled while looking for the target");
    return Finish(STATUS_REQUEST_ABORTED);
  }
  if (target.empty()) {
    // As for a start request without the device: the history says so.
    history.AddEvent(EventPassEnded, DetailStatus, STATUS_NO_SUCH_DEVICE);
    WriteConsoleLine(ConsoleStream::kOut,
                     L"the target is not present (search result " + StatusLine(status) + L")");
    return Finish(STATUS_NO_SUCH_DEVICE);
  }

  history.AddEvent(EventPassStarted, DetailText, job.device_path);
  WriteConsoleLine(ConsoleStream::kOut,
                   std::wstring(L"pass (") + InstructionName(job.instruction) + L") to " + target);
  CMainWorker worker;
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
        WriteConsoleLine(ConsoleStream::kOut, L"Ctrl+C: cancelling the pass");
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
  wchar_t figures[160];
  std::swprintf(figures, 160, L"files %llu, bytes %llu, failed %llu",
                static_cast<unsigned long long>(progress.files),
                static_cast<unsigned long long>(progress.bytesDone),
                static_cast<unsigned long long>(progress.failedFiles));
  WriteConsoleLine(ConsoleStream::kOut, figures);
  return Finish(status);
}

}  // namespace KVLO
