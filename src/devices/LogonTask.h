// The task that starts the program at its user's logon with the highest
// rights the user has, through the Task Scheduler 2.0 interface
// (ITaskService). The setup program registers it for the user who installs
// the program, runs it to start the program again after an update, and
// removes it with the program. It lives in a folder of its own, apart from
// the program's timed task.
//
// Results are the scheduler's HRESULTs in the NTSTATUS slot
// (StatusFromHResult).
#pragma once

#include <functional>
#include <string>

#include "core/Handles.h"
#include "core/Platform.h"

// After Platform.h, which decides how the Windows headers come in.
#include <taskschd.h>

namespace KVLO {

// Where the task lives and what it is called.
inline constexpr wchar_t kLogonTaskFolder[] = L"\\Zorvik Kavlo";
inline constexpr wchar_t kLogonTaskName[] = L"Start at logon";
inline constexpr wchar_t kLogonTaskPath[] = L"\\Zorvik Kavlo\\Start at logon";
// The description of the task, by which it is recognised as the program's.
inline constexpr wchar_t kLogonTaskMarker[] = L"5E1C9A37-0B6D-4F28-A3E4-91D7C2B05F68";
// What the task starts the program with: silent, into the notification area.
inline constexpr wchar_t kLogonTaskArguments[] = L"/S";

// `text` with &, <, > and the double quote written as XML entities.
std::wstring XmlEscaped(const std::wstring& text);

// The task in the scheduler's XML form: a logon trigger for the account
// whose SID reads `account`; run as that account with its interactive token
// (no password stored) at the highest level the account has; one action that
// starts `program` with kLogonTaskArguments; no time limit, on batteries too,
// a second instance not started; kLogonTaskMarker as its description.
std::wstring LogonTaskXml(const std::wstring& account, const std::wstring& program);

class CLogonTask {
 public:
  // Makes a connected scheduler service: S_OK with `service` filled, or the
  // failure.
  using ServiceFactory = std::function<HRESULT(CComPtr<ITaskService>& service)>;
  // The system's Task Scheduler on this machine. COM must be joined.
  static HRESULT ConnectSystemService(CComPtr<ITaskService>& service);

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

 private:
  HRESULT Folder(const wchar_t* path, CComPtr<ITaskFolder>& folder);
  HRESULT Task(CComPtr<IRegisteredTask>& task);

  ServiceFactory m_factory;
  CComPtr<ITaskService> m_service;
};

}  // namespace KVLO
