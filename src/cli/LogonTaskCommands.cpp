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
  CLogonTask task;
  // An update keeps the account an earlier install registered the task for:
  // a setup run by the system (a silent update) or by another administrator
  // must not hand the program to itself.
  std::wstring account = task.RegisteredAccount();
  if (account.empty()) account = SidText(ProcessAccountSid());
  NTSTATUS status = account.empty() ? STATUS_INVALID_SID : STATUS_SUCCESS;
  if (NT_SUCCESS(status)) status = task.Register(account, ProgramPath());
  if (!NT_SUCCESS(status)) {
    PrintError(CliText(IDS_CLI_LOGON_TASK_NOT_ADDED, {StatusLine(status)}));
    return kExitFailed;
  }
  return kExitSuccess;
}

int RunStartProgramCommand() {
  CComScope com;
  // Only as the logon task starts it: with the token of the account the
  // program is installed for, in that account's session. Never with this
  // process's own token, which is the setup program's: an administrator's
  // typed in over a standard user's shoulder, or the system's.
  const NTSTATUS status = CLogonTask().Run();
  if (NT_SUCCESS(status)) return kExitSuccess;
  PrintError(CliText(IDS_CLI_PROGRAM_NOT_STARTED, {StatusLine(status)}));
  return kExitFailed;
}

}  // namespace KVLO
