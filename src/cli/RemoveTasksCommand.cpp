#include "cli/Commands.h"
#include "cli/Console.h"
#include "core/Handles.h"
#include "core/LogFile.h"
#include "core/StatusText.h"
#include "devices/TaskMgmt.h"
#include "engine/Configuration.h"
#include "engine/TaskProcessing.h"
#include "resource.h"

namespace KVLO {

int RunRemoveTasksCommand() {
  CResourceLibrary& strings = CResourceLibrary::Instance();
  if (!LoadResourceLibrary()) return kExitFailed;
  CComScope com;
  CTaskMgmt tasks;
  // The program's task carries its name (string 102) and starts kvlo.exe
  // beside the runner; at exit nothing is created, only its task deleted.
  const NTSTATUS status =
      TaskProcessing(true, CConfiguration::Instance(), strings.String(IDS_APP_NAME),
                     PathInDirectory(GetExecutableDirectory(), L"kvlo.exe"), tasks);
  if (!NT_SUCCESS(status)) {
    PrintError(L"the scheduled tasks could not be cleaned up: " + StatusLine(status));
    return kExitFailed;
  }
  return kExitSuccess;
}

}  // namespace KVLO
