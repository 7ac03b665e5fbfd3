// The program's timed task kept in line with the job. A job that starts at
// timed events (once, daily, weekly) is carried out by one Task Scheduler 2.0
// task in the program's task folder that starts the program with /R (silent,
// with the log) as the user, with the highest rights the user has (an
// administrator's elevated token, which shadow copies need); the task exists
// while the program runs and is removed when it exits. The program's own
// tasks are recognised by a fixed marker in their description; a task
// without it is never touched, whatever its name. Earlier builds made the
// task through Task Scheduler 1.0 (no run level), with the marker in its
// comment: such a task is removed whenever it is found.
#pragma once

#include <cstdint>
#include <string>

#include "core/Platform.h"
#include "devices/TaskMgmt.h"
#include "devices/TaskService.h"

namespace KVLO {

class CConfiguration;
struct JobConfiguration;

// The marker in the description (1.0: the comment) of the program's timed
// task. Fixed for the product: every run recognises the tasks of earlier runs
// by it.
inline constexpr wchar_t kTaskMarker[] = L"4D73F2C1-F096-43E9-B031-EA324544C43B";
// The parameters the task starts the program with.
inline constexpr wchar_t kTaskParameters[] = L"/R";
// The largest intervals the scheduler takes: every 365 days, every 52 weeks.
inline constexpr int32_t kMaxDaysInterval = 365;
inline constexpr int32_t kMaxWeeksInterval = 52;

// Whether `startEvent` is carried out by a scheduled task (once, daily,
// weekly).
bool IsTimedStartEvent(int32_t startEvent);

// The trigger of the task `job` asks for; name, parameters and comment are
// left empty. Once, daily (every `recur` days, 1 to kMaxDaysInterval) and
// weekly (every `recur` weeks, 1 to kMaxWeeksInterval, on the `weekday` bits)
// are enabled; any other start event gives a disabled once trigger. The
// begin is `date` read as a date and `time` read as a time of day in the
// user's locale: an empty text counts as 0 (30 December 1899, midnight), a
// text that cannot be read as the current local date and time; a part that
// cannot be converted is 0xFFFF. Seconds are dropped.
CTaskItem TaskItemFromJob(const JobConfiguration& job);

// The Task Scheduler 2.0 XML of the timed task `item` describes: its comment
// as the description; one trigger from its begin (StartBoundary, local time)
// and type: once a TimeTrigger, daily a CalendarTrigger ScheduleByDay with
// DaysInterval, weekly a CalendarTrigger ScheduleByWeek with WeeksInterval
// and DaysOfWeek; run as the account whose SID reads `account` with its
// interactive token at `level`; the action `program` with the item's
// parameters.
std::wstring TimedTaskXml(const CTaskItem& item, const std::wstring& account,
                          const std::wstring& program, TaskRunLevel level);

// The timed task the XML (as the scheduler gives it back) describes:
// description, arguments, and its one trigger as TimedTaskXml writes it
// (absent Enabled counts as true). False when it holds no such trigger (the
// item then carries the description and arguments only).
bool TaskItemFromXml(const std::wstring& xml, CTaskItem& item);

// Whether the found task can stay for the desired one: same comment,
// parameters, trigger type, enabled state, begin and end, the same days
// interval when daily and the same weeks interval and days when weekly.
bool IsTaskUnchanged(const CTaskItem& found, const CTaskItem& desired);

// Brings the program's timed task in line with the job of `configuration`.
// Task Scheduler 1.0 tasks named like `displayName` that carry the marker
// (made by earlier builds) are deleted first. The task `displayName` in
// `folder` is the program's when it carries the marker. With `atExit` false
// it is kept when the job is runnable and timed and the task reads back
// unchanged (command `program`, highest run level, same trigger); otherwise
// it is removed and, for a runnable timed job, registered anew running
// `program` /R with the highest run level (with the least when the scheduler
// refuses that with E_ACCESSDENIED, as for an unelevated program). A task of
// that name without the marker, or one that cannot be read, is never touched
// and keeps the program's from being made. With `atExit` true the program's
// task is removed and nothing is made. The result is the first failure of
// the scheduler operations (the earlier build's listing, unless no Task
// Scheduler 1.0 is registered, and deletion; reading the task, unless there
// is none; removal; registration), else success.
NTSTATUS TaskProcessing(bool atExit, CConfiguration& configuration, const std::wstring& displayName,
                        const std::wstring& program, CTaskService& tasks, CTaskMgmt& earlierTasks,
                        const std::wstring& folder = kTaskFolder);

}  // namespace KVLO
