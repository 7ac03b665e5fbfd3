// Scheduled tasks through the Task Scheduler 1.0 interface (ITaskScheduler):
// CTaskItem is one task as the program sees it (name, command-line
// parameters, comment, one time trigger, enabled), CTaskMgmt lists the tasks
// of a name, creates one and deletes one.
//
// Results are the scheduler's HRESULTs, carried in the NTSTATUS slot with
// their 32 bits unchanged (StatusFromHResult): a failure of the scheduler
// reads as an error status, S_OK as success.
//
// Task names: the scheduler lists its work items by file name ("Name.job")
// but accepts only the bare name in Activate and Delete. CTaskItem::name is
// always the bare name.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/Handles.h"
#include "core/Platform.h"

// After Platform.h, which decides how the Windows headers come in.
#include <mstask.h>

namespace KVLO {

class CTaskItem {
 public:
  // The task's name (without ".job").
  std::wstring name;
  // Command-line parameters of the task's program.
  std::wstring parameters;
  // The task's comment; the program's own tasks carry its marker here.
  std::wstring comment;
  // The trigger: once, daily or weekly for the tasks the program makes.
  TASK_TRIGGER_TYPE triggerType = TASK_TIME_TRIGGER_ONCE;
  // Daily: Type.Daily.DaysInterval; weekly: Type.Weekly.WeeksInterval and
  // rgfDaysOfTheWeek (TASK_SUNDAY ... TASK_SATURDAY); zero otherwise.
  TRIGGER_TYPE_UNION details{};
  // First run: date and time of day (the scheduler keeps minutes, no seconds).
  SYSTEMTIME begin{};
  // All zero: no end date.
  SYSTEMTIME end{};
  // False: the task is created disabled.
  bool enabled = false;
};

class CTaskMgmt {
 public:
  // Makes the scheduler object: S_OK with `scheduler` filled, or the
  // failure. A success that leaves `scheduler` empty counts as
  // CO_E_ERRORINAPP.
  using SchedulerFactory = std::function<HRESULT(CComPtr<ITaskScheduler>& scheduler)>;
  // The system's Task Scheduler, in-process. COM must be joined on the
  // calling thread.
  static HRESULT CreateSystemScheduler(CComPtr<ITaskScheduler>& scheduler);

  // A failed Activate or Delete with this result is tried again: the
  // scheduler service holds a task file open for a moment after it was
  // written.
  // HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION)
  static constexpr HRESULT kTaskFileBusy = static_cast<HRESULT>(0x80070020);
  static constexpr int kBusyAttempts = 10;
  // HRESULT_FROM_WIN32(ERROR_FILE_EXISTS): AddTask found a task of the name.
  static constexpr HRESULT kNameTaken = static_cast<HRESULT>(0x80070050);
  static constexpr DWORD kBusyPauseMs = 20;

  // The scheduler is made on the first operation that needs it and kept
  // until the object goes away. Every operation runs on one thread at a time.
  explicit CTaskMgmt(SchedulerFactory factory = CreateSystemScheduler);
  virtual ~CTaskMgmt() = default;
  CTaskMgmt(const CTaskMgmt&) = delete;
  CTaskMgmt& operator=(const CTaskMgmt&) = delete;

  // Replaces the contents of `list` with the tasks whose bare name contains
  // `name` (case-sensitive), in the scheduler's order. A task with several
  // triggers is described by its last one. S_OK after a complete listing;
  // the failure of the scheduler's creation, of Enum or of fetching a name
  // (the list then holds what was read so far); or, when a matching task
  // could not be opened or read, that task's failure (it is left out, the
  // others are listed).
  NTSTATUS EnumerateTaks(const std::wstring& name, std::vector<CTaskItem>& list);

  // Creates the task `name` from `item` that runs `program` with the item's
  // parameters, and sets item.name to `name`. The task runs as the
  // interactive user (the one running this program), only while that user is
  // logged on, with no stored password. An existing task of that name is
  // never replaced (kNameTaken). The task is stored only when every setting
  // was accepted, so a failure leaves no task behind: the result is the
  // scheduler's creation failure, NewWorkItem's failure, kNameTaken or the
  // failure of the look for the name, the first failing setting, or the
  // result of storing the task.
  NTSTATUS AddTask(CTaskItem& item, const std::wstring& name, const std::wstring& program);

  // Deletes the task item.name. The scheduler's creation failure or the
  // result of Delete (tried again while the task file is busy).
  NTSTATUS DeleteTask(const CTaskItem& item);

  // The trigger the scheduler is given for `item`.
  static TASK_TRIGGER BuildTrigger(const CTaskItem& item);

 private:
  HRESULT GetScheduler();
  // Opens the task `name` and describes it in `item`.
  HRESULT ReadTask(const std::wstring& name, CTaskItem& item);
  // S_OK when no task is called `name`; kNameTaken when one is. The
  // scheduler does not refuse a taken name everywhere (Wine's overwrites).
  HRESULT CheckNameFree(const std::wstring& name);
  // Everything AddTask sets before the task is stored.
  HRESULT ConfigureTask(ITask* task, const CTaskItem& item, const std::wstring& program);

  SchedulerFactory m_factory;
  CComPtr<ITaskScheduler> m_scheduler;
};

// The account name "DOMAIN\user" of the user this process runs as.
NTSTATUS GetProcessUserAccount(std::wstring& account);

}  // namespace KVLO
