// The task that starts the program at its user's logon with the highest
// rights the user has, through the Task Scheduler 2.0 (CTaskService). The
// setup program registers it for the user who installs the program, runs it
// to start the program again after an update, and removes it with the
// program. It lives in the program's task folder beside the timed task.
//
// Results are the scheduler's HRESULTs in the NTSTATUS slot
// (StatusFromHResult).
#pragma once

#include <string>

#include "core/Platform.h"
#include "devices/TaskService.h"

namespace KVLO {

// Where the task lives and what it is called.
inline constexpr const wchar_t* kLogonTaskFolder = kTaskFolder;
inline constexpr wchar_t kLogonTaskName[] = L"Start at logon";
inline constexpr wchar_t kLogonTaskPath[] = L"\\Zorvik Kavlo\\Start at logon";
// The description of the task, by which it is recognised as the program's.
inline constexpr wchar_t kLogonTaskMarker[] = L"5E1C9A37-0B6D-4F28-A3E4-91D7C2B05F68";
// What the task starts the program with: silent, into the notification area.
inline constexpr wchar_t kLogonTaskArguments[] = L"/S";

// The task in the scheduler's XML form: a logon trigger for the account
// whose SID reads `account`; run as that account with its interactive token
// (no password stored) at the highest level the account has; one action that
// starts `program` with kLogonTaskArguments; no time limit, on batteries too,
// a second instance not started; kLogonTaskMarker as its description.
std::wstring LogonTaskXml(const std::wstring& account, const std::wstring& program);

// The account the program's logon task in `xml` (as the scheduler gives it
// back) runs for: its principal's user; empty when the task is not the
// program's (no kLogonTaskMarker) or names none.
std::wstring LogonTaskAccount(const std::wstring& xml);

class CLogonTask {
 public:
  using ServiceFactory = CTaskService::ServiceFactory;
  // The system's Task Scheduler on this machine. COM must be joined.
  static HRESULT ConnectSystemService(CComPtr<ITaskService>& service) {
    return CTaskService::ConnectSystemService(service);
  }

  explicit CLogonTask(ServiceFactory factory = ConnectSystemService);

  // Registers the task for `account` and `program`, replacing an earlier one
  // of the program (and creating its folder). The service's failure or
  // RegisterTask's.
  NTSTATUS Register(const std::wstring& account, const std::wstring& program);
  // Deletes the task and then its folder when empty; success also when there
  // was none.
  NTSTATUS Remove();
  // Asks the scheduler to start the task now.
  NTSTATUS Run();
  // The task's XML as the scheduler gives it back.
  NTSTATUS ReadXml(std::wstring& xml);
  // LogonTaskAccount of the registered task; empty when there is none.
  std::wstring RegisteredAccount();

 private:
  CTaskService m_service;
};

}  // namespace KVLO
