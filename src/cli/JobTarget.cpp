#include "cli/JobTarget.h"

#include <atomic>

#include "cli/Commands.h"
#include "cli/Console.h"
#include "cli/Texts.h"
#include "core/CommunicationObject.h"
#include "core/Handles.h"
#include "core/LogFile.h"
#include "core/Status.h"
#include "core/StatusText.h"
#include "devices/DiskMgmt.h"
#include "engine/Configuration.h"

namespace KVLO {

namespace {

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

// A drive-letter device path ("Z:"): a network drive, which the search
// looks at only while the device list includes everything.
bool IsDriveDevicePath(const std::wstring& path) {
  return path.size() == 2 && path[1] == L':' &&
         ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z'));
}

}  // namespace

int ReadRunnerJob(const CliArguments& arguments, JobConfiguration& job, std::wstring& path) {
  std::wstring directory;
  std::wstring name;
  if (!JobFileParts(arguments.jobFile, directory, name)) {
    PrintError(CliText(IDS_CLI_JOB_NAME_UNUSABLE, {arguments.jobFile}));
    return kExitBadInput;
  }
  CConfiguration configuration(directory, name, nullptr);
  path = configuration.FilePath();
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
  const NTSTATUS status = configuration.IntializeFromFile(&job);
  if (status == STATUS_NO_SUCH_FILE) {
    PrintError(CliText(IDS_CLI_NO_JOB_FILE, {path}));
    return kExitBadInput;
  }
  if (!NT_SUCCESS(status)) {
    PrintError(CliText(IDS_CLI_JOB_UNREADABLE, {path, StatusLine(status)}));
    return kExitBadInput;
  }
  return kExitSuccess;
}

void BeginTargetSearch(CDiskMgmt& disks, const JobConfiguration& job) {
  CCommunicationObject::Instance().ResetCancel();
  ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  if (IsDriveDevicePath(job.device_path)) {
    DeviceInformationList unused;
    disks.GetDeviceList(unused, true, 1);
  }
}

NTSTATUS LookForTarget(CDiskMgmt& disks, const JobConfiguration& job, bool wait,
                       std::wstring& target) {
  WriteConsoleLine(ConsoleStream::kOut,
                   CliText(wait ? IDS_CLI_WAITING : IDS_CLI_LOOKING, {job.device_path}));
  target.clear();
  const HANDLE handles[] = {CCommunicationObject::Instance().CancelEvent()};
  const NTSTATUS codes[] = {STATUS_REQUEST_ABORTED};
  const uint64_t offset = job.device_offset;
  return disks.FindTargetDevice(job.device_path, &offset, target, wait ? 0 : 1, handles, codes, 1);
}

bool RunnerInterrupted() { return g_interrupted; }

int FinishWithStatus(NTSTATUS status) {
  WriteConsoleLine(ConsoleStream::kOut, CliText(IDS_CLI_RESULT, {StatusLine(status)}));
  if (status == KVLO_STATUS_FILES_FAILED) return kExitFilesFailed;
  return status == STATUS_SUCCESS ? kExitSuccess : kExitFailed;
}

}  // namespace KVLO
