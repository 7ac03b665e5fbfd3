// The program's tasks in the Task Scheduler 2.0 (ITaskService): each is
// registered from its XML into the program's task folder, and read back as
// the scheduler gives it, run and deleted by its name. The task that starts
// the program at logon (LogonTask) and the program's timed task
// (TaskProcessing in the engine) live side by side in that folder and are
// told apart by the marker in their description.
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

// The folder of the program's tasks.
inline constexpr wchar_t kTaskFolder[] = L"\\Zorvik Kavlo";

// `text` with &, <, > and the double quote written as XML entities.
std::wstring XmlEscaped(const std::wstring& text);
// The text of the element at `path` ("Task/Triggers/LogonTrigger/UserId"),
// each name found by its opening tag after the previous one's, up to the
// last name's closing tag; empty when an element is missing or written
// empty ("<Name/>"). Entities are left as written. Enough for the XML the
// scheduler gives back; no general parser.
std::wstring XmlElement(const std::wstring& xml, const std::wstring& path);
// Whether the element at `path` is there, with content or empty.
bool HasXmlElement(const std::wstring& xml, const std::wstring& path);

// The highest rights the account has (an administrator's elevated token,
// without a prompt), or its ordinary ones.
enum class TaskRunLevel { Highest, Least };

// What a task of the program is made of.
struct TaskXmlParts {
  // The marker that tells the program's tasks apart: the task's description.
  std::wstring marker;
  // The XML of the triggers (the children of <Triggers>), written by the
  // caller.
  std::wstring triggers;
  // The SID ("S-1-5-...") of the account the task runs as, with its
  // interactive token: in the account's session, no password stored.
  std::wstring account;
  TaskRunLevel runLevel = TaskRunLevel::Highest;
  // The program started and its command-line arguments.
  std::wstring program;
  std::wstring arguments;
};

// The task in the scheduler's XML form: `parts`' triggers, principal and
// action; no time limit, on batteries too, a second instance not started
// while one runs; the marker as its description.
std::wstring TaskXml(const TaskXmlParts& parts);

class CTaskService {
 public:
  // Makes a connected scheduler service: S_OK with `service` filled, or the
  // failure.
  using ServiceFactory = std::function<HRESULT(CComPtr<ITaskService>& service)>;
  // HRESULT_FROM_WIN32 of ERROR_FILE_NOT_FOUND and ERROR_PATH_NOT_FOUND: no
  // such task or folder.
  static constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070002);
  static constexpr HRESULT kPathNotFound = static_cast<HRESULT>(0x80070003);
  // The system's Task Scheduler on this machine. COM must be joined.
  static HRESULT ConnectSystemService(CComPtr<ITaskService>& service);

  // The service is made on the first operation that needs it and kept until
  // the object goes away. Every operation runs on one thread at a time.
  explicit CTaskService(ServiceFactory factory = ConnectSystemService);
  virtual ~CTaskService() = default;
  CTaskService(const CTaskService&) = delete;
  CTaskService& operator=(const CTaskService&) = delete;

  // Registers `xml` as the task `name` in `folder`, replacing a task of that
  // name, creating the folder when it is not there. The service's failure,
  // CreateFolder's or RegisterTask's.
  virtual NTSTATUS Register(const std::wstring& folder, const std::wstring& name,
                            const std::wstring& xml);
  // Deletes the task, then the folder when nothing is left in it; success
  // also when there was no such task or folder.
  virtual NTSTATUS Remove(const std::wstring& folder, const std::wstring& name);
  // The task's XML as the scheduler gives it back; kNotFound or
  // kPathNotFound when there is no such task or folder. (Wine's scheduler
  // cannot list a folder's tasks: its task collection answers E_NOTIMPL, so
  // the program finds its tasks by name.)
  virtual NTSTATUS ReadXml(const std::wstring& folder, const std::wstring& name,
                           std::wstring& xml);
  // Asks the scheduler to start the task now.
  virtual NTSTATUS Run(const std::wstring& folder, const std::wstring& name);

 private:
  HRESULT Folder(const std::wstring& path, CComPtr<ITaskFolder>& folder);
  HRESULT Task(const std::wstring& folder, const std::wstring& name,
               CComPtr<IRegisteredTask>& task);

  ServiceFactory m_factory;
  CComPtr<ITaskService> m_service;
};

}  // namespace KVLO
