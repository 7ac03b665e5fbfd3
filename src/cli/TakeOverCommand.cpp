// kvlocli take-over: the setup program's step that takes the job of an
// earlier per-user install over into the installed program's folder.
//
// The per-user install's folder is the user's: any process of the user can
// have written its job and history. The elevated program must not obey
// them as an administrator's, so:
// - only the running account's own per-user folder is read, found from
//   the machine's profile list (never from a path the user's registry or
//   environment gives), and only while it is a folder (not a link) owned by
//   the account, an administrator or the system;
// - the job's settings come along, its commands are held (commands_held):
//   they run only once an administrator has saved the job in the window;
// - the history is not taken over: no record of it can tell the overdue
//   warning that a pass completed. The count starts at the move (the job's
//   save is the new history's first record).
#include "cli/Commands.h"
#include "cli/Console.h"
#include "cli/Texts.h"
#include "core/CommandEnvironment.h"
#include "core/Handles.h"
#include "core/LogFile.h"
#include "core/ObjectSecurity.h"
#include "core/ProcessToken.h"
#include "core/Status.h"
#include "core/StatusText.h"
#include "engine/Configuration.h"
#include "history/EventMedium.h"
#include "storage/Storage.h"

#include <aclapi.h>

KVLO_LOG_MODULE("TakeOver");

namespace KVLO {

namespace {

bool IsAccountOrAdministrators(PSID owner, const std::vector<BYTE>& account) {
  return owner != nullptr &&
         ((!account.empty() && ::EqualSid(owner, const_cast<BYTE*>(account.data()))) ||
          ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
          ::IsWellKnownSid(owner, WinLocalSystemSid));
}

}  // namespace

std::wstring PerUserInstallFolder() {
  const CommandVariables variables = MachineCommandVariables();
  const auto local = variables.find(L"LOCALAPPDATA");
  if (local == variables.end()) return {};
  return local->second + L"\\Programs\\Zorvik Kavlo";
}

NTSTATUS TakeOverPerUserJob(const std::wstring& from, const std::wstring& to, bool& taken) {
  taken = false;
  const std::wstring job = PathInDirectory(from, CConfiguration::kFileName);
  if (from.empty() || !Storage::PathExists(job, true)) return STATUS_SUCCESS;  // nothing to take
  if (Storage::PathExists(PathInDirectory(to, CConfiguration::kFileName), true)) {
    KVLO_LOG(L"TakeOverPerUserJob() '%s' has a job of its own: nothing taken over", to.c_str());
    return STATUS_SUCCESS;
  }
  // The folder itself, never a link's target, owned by the account.
  CFileHandle folder(::CreateFileW(
      from.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!folder || !::GetFileInformationByHandle(folder.Get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    KVLO_LOG(L"TakeOverPerUserJob() '%s' is no folder %08x", from.c_str(),
             StatusBits(STATUS_NOT_A_DIRECTORY));
    return STATUS_NOT_A_DIRECTORY;
  }
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error = ::GetSecurityInfo(folder.Get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                        &owner, nullptr, nullptr, nullptr, &descriptor);
  CLocalMemory held(descriptor);
  if (error != ERROR_SUCCESS || !IsAccountOrAdministrators(owner, ProcessAccountSid())) {
    KVLO_LOG(L"TakeOverPerUserJob() '%s' is not the account's %d %08x", from.c_str(),
             static_cast<int>(error), StatusBits(STATUS_INVALID_OWNER));
    return STATUS_INVALID_OWNER;
  }

  JobConfiguration settings;
  NTSTATUS status =
      CConfiguration(from, CConfiguration::kFileName, nullptr).IntializeFromFile(&settings);
  if (!NT_SUCCESS(status)) return status;
  settings.commands_held = settings.command.empty() ? 0 : 1;
  CEventMedium history(to);
  status = CConfiguration(to, history).SetCurrentConfiguration(settings);
  if (!NT_SUCCESS(status)) return status;
  taken = true;
  // Gone from the old folder only once it is here.
  if (!::DeleteFileW(job.c_str())) {
    KVLO_LOG(L"TakeOverPerUserJob() delete '%s' %d", job.c_str(),
             static_cast<int>(::GetLastError()));
  }
  KVLO_LOG(L"TakeOverPerUserJob() '%s' taken over, %u commands held", from.c_str(),
           static_cast<unsigned>(settings.command.size()));
  return STATUS_SUCCESS;
}

int RunTakeOverCommand() {
  bool taken = false;
  const NTSTATUS status =
      TakeOverPerUserJob(PerUserInstallFolder(), GetExecutableDirectory(), taken);
  if (!NT_SUCCESS(status)) {
    PrintError(CliText(IDS_CLI_NOT_TAKEN_OVER, {StatusLine(status)}));
    return kExitFailed;
  }
  return kExitSuccess;
}

}  // namespace KVLO
