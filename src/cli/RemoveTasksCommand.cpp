#include "cli/Commands.h"
#include "cli/Console.h"
#include "cli/Texts.h"
#include "core/Handles.h"
#include "core/LogFile.h"
#include "core/StatusText.h"
#include "devices/LogonTask.h"
#include "devices/TaskMgmt.h"
#include "devices/TaskService.h"
#include "engine/Configuration.h"
#include "engine/TaskProcessing.h"

namespace KVLO {

int RunRemoveTasksCommand() {
  CResourceLibrary& strings = CResourceLibrary::Instance();
  CComScope com;
  CTaskService tasks;
  CTaskMgmt earlierTasks;
  // The program's timed task carries its name (string 102) and starts
  // kvlo.exe beside the runner; at exit nothing is created, only the
  // program's tasks deleted (the one of an earlier build too).
  NTSTATUS status =
      TaskProcessing(true, CConfiguration::Instance(), strings.String(IDS_APP_NAME),
                     PathInDirectory(GetExecutableDirectory(), L"kvlo.exe"), tasks, earlierTasks);
  // The task that starts the program at logon goes too, and with it the
  // folder of the program's tasks; the first failure is the one reported.
  const NTSTATUS logon = CLogonTask().Remove();
  if (NT_SUCCESS(status)) status = logon;
  if (!NT_SUCCESS(status)) {
    PrintError(CliText(IDS_CLI_TASKS_NOT_REMOVED, {StatusLine(status)}));
    return kExitFailed;
  }
  return kExitSuccess;
}

}  // namespace KVLO
