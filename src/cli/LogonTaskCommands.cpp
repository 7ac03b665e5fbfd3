// kvlocli add-logon-task and kvlocli start-program: the setup program's
// steps that need the Task Scheduler, run from the installed folder.
#include "cli/Commands.h"
#include "cli/Console.h"
#include "cli/Texts.h"
#include "core/Handles.h"
#include "core/ProcessToken.h"
#include "core/LogFile.h"
#include "core/Status.h"
#include "core/StatusText.h"
#include "devices/LogonTask.h"

namespace KVLO {

namespace {

// kvlo.exe beside the runner.
std::wstring ProgramPath() { return PathInDirectory(GetExecutableDirectory(), L"kvlo.exe"); }

}  // namespace

int RunAddLogonTaskCommand() {
  CComScope com;
  const std::wstring account = SidText(ProcessAccountSid());
  NTSTATUS status = account.empty() ? STATUS_INVALID_SID : STATUS_SUCCESS;
  if (NT_SUCCESS(status)) status = CLogonTask().Register(account, ProgramPath());
  if (!NT_SUCCESS(status)) {
    PrintError(CliText(IDS_CLI_LOGON_TASK_NOT_ADDED, {StatusLine(status)}));
    return kExitFailed;
  }
  return kExitSuccess;
}

int RunStartProgramCommand() {
  CComScope com;
  NTSTATUS status = CLogonTask().Run();
  if (NT_SUCCESS(status)) return kExitSuccess;
  // Where the scheduler cannot run the task (none registered, or a
  // scheduler without it), the program is started here, silently, but only
  // in a user's session: in the services' session no one would see it, and
  // it would run as the service's account.
  DWORD session = 0;
  if (::ProcessIdToSessionId(::GetCurrentProcessId(), &session) && session != 0) {
    const std::wstring program = ProgramPath();
    std::wstring commandLine = L"\"" + program + L"\" /S";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                         GetExecutableDirectory().c_str(), &startup, &info)) {
      ::CloseHandle(info.hThread);
      ::CloseHandle(info.hProcess);
      return kExitSuccess;
    }
    status = StatusFromLastError();
  }
  PrintError(CliText(IDS_CLI_PROGRAM_NOT_STARTED, {StatusLine(status)}));
  return kExitFailed;
}

}  // namespace KVLO
