// The program's scheduled task kept in line with the job. A job that starts at
// timed events (once, daily, weekly) is carried out by one task that starts
// the program with /R (silent, with the log); the task exists while the
// program runs and is removed when it exits. The program's own tasks are
// recognised by a fixed marker in their comment; a task without it is never
// touched, whatever its name.
#pragma once

#include <cstdint>
#include <string>

#include "core/Platform.h"
#include "devices/TaskMgmt.h"

namespace KVLO {

class CConfiguration;
struct JobConfiguration;

// The marker in the comment of the program's tasks. Fixed for the product:
// every run recognises the tasks of earlier runs by it.
inline constexpr wchar_t kTaskMarker[] = L"4D73F2C1-F096-43E9-B031-EA324544C43B";
// The parameters the task starts the program with.
inline constexpr wchar_t kTaskParameters[] = L"/R";

// Whether `startEvent` is carried out by a scheduled task (once, daily,
// weekly).
bool IsTimedStartEvent(int32_t startEvent);

// The trigger of the task `job` asks for; name, parameters and comment are
// left empty. Once, daily (every `recur` days, at least 1) and weekly (every
// `recur` weeks, at least 1, on the `weekday` bits) are enabled; any other
// start event gives a disabled once trigger. The begin is `date` read as a
// date and `time` read as a time of day in the user's locale: an empty text
// counts as 0 (30 December 1899, midnight), a text that cannot be read as
// the current local date and time; a part that cannot be converted is
// 0xFFFF. Seconds are dropped, as the scheduler keeps none.
CTaskItem TaskItemFromJob(const JobConfiguration& job);

// Whether the found task can stay for the desired one: same comment, trigger
// type, enabled state, begin and end, and a weekly trigger with the same
// weeks interval and days. A once or daily task is always renewed.
bool IsTaskUnchanged(const CTaskItem& found, const CTaskItem& desired);

// Brings the tasks named like `displayName` in line with the job of
// `configuration`: with `atExit` false, the program's task (the first listed
// that carries the marker) is kept when unchanged, else deleted and, when the
// job is runnable and timed, created anew as `displayName` running `program`
// /R; without any task of that name one is created for a runnable timed job.
// With `atExit` true the program's task is deleted and nothing is created.
// The result is that of the last scheduler operation (listing, deletion or
// creation).
NTSTATUS TaskProcessing(bool atExit, CConfiguration& configuration, const std::wstring& displayName,
                        const std::wstring& program, CTaskMgmt& tasks);

}  // namespace KVLO
