#include "engine/TaskProcessing.h"

#include <oleauto.h>

#include <algorithm>
#include <new>
#include <vector>

#include "core/LogFile.h"
#include "core/Status.h"
#include "engine/Configuration.h"

KVLO_LOG_MODULE("TaskProcessing");

namespace KVLO {

namespace {

constexpr WORD kUnconvertible = 0xFFFF;
// The days of the week the scheduler knows: bit 0 Sunday to bit 6 Saturday,
// the layout of the job's `weekday`.
constexpr WORD kAllDays = TASK_SUNDAY | TASK_MONDAY | TASK_TUESDAY | TASK_WEDNESDAY |
                          TASK_THURSDAY | TASK_FRIDAY | TASK_SATURDAY;
static_assert(TASK_SUNDAY == WeekdaySunday && TASK_MONDAY == WeekdayMonday &&
              TASK_FRIDAY == WeekdayFriday && TASK_SATURDAY == WeekdaySaturday);

// `text` read with VarDateFromStr and `flags`: 0 for an empty text, the
// current local date and time for a text that cannot be read.
DATE ReadDateText(const std::wstring& text, ULONG flags) {
  if (text.empty()) return 0;
  DATE value = 0;
  // The toolchain declares the text parameter without const.
  std::wstring input = text;
  const HRESULT result = ::VarDateFromStr(input.data(), LOCALE_USER_DEFAULT, flags, &value);
  if (SUCCEEDED(result)) return value;
  KVLO_LOG(L"VarDateFromStr() '%s' %08x", text.c_str(), static_cast<unsigned>(result));
  SYSTEMTIME now{};
  ::GetLocalTime(&now);
  if (!::SystemTimeToVariantTime(&now, &value)) value = 0;
  return value;
}

// A positive interval in the scheduler's 16 bits.
WORD Interval(int32_t recur) { return static_cast<WORD>(std::clamp<int32_t>(recur, 1, 0xFFFF)); }

bool SameTime(const SYSTEMTIME& a, const SYSTEMTIME& b) {
  return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDayOfWeek == b.wDayOfWeek &&
         a.wDay == b.wDay && a.wHour == b.wHour && a.wMinute == b.wMinute &&
         a.wSecond == b.wSecond && a.wMilliseconds == b.wMilliseconds;
}

}  // namespace

bool IsTimedStartEvent(int32_t startEvent) {
  return startEvent == StartEventOnce || startEvent == StartEventDaily ||
         startEvent == StartEventWeekly;
}

CTaskItem TaskItemFromJob(const JobConfiguration& job) {
  CTaskItem item;
  item.enabled = IsTimedStartEvent(job.start_event);
  switch (job.start_event) {
    case StartEventDaily:
      item.triggerType = TASK_TIME_TRIGGER_DAILY;
      item.details.Daily.DaysInterval = Interval(job.recur);
      break;
    case StartEventWeekly:
      item.triggerType = TASK_TIME_TRIGGER_WEEKLY;
      item.details.Weekly.WeeksInterval = Interval(job.recur);
      item.details.Weekly.rgfDaysOfTheWeek = job.weekday & kAllDays;
      break;
    default:
      item.triggerType = TASK_TIME_TRIGGER_ONCE;
      break;
  }

  SYSTEMTIME date{};
  const bool haveDate =
      ::VariantTimeToSystemTime(ReadDateText(job.date, VAR_DATEVALUEONLY), &date) != FALSE;
  SYSTEMTIME time{};
  const bool haveTime =
      ::VariantTimeToSystemTime(ReadDateText(job.time, VAR_TIMEVALUEONLY), &time) != FALSE;
  item.begin.wYear = haveDate ? date.wYear : kUnconvertible;
  item.begin.wMonth = haveDate ? date.wMonth : kUnconvertible;
  item.begin.wDay = haveDate ? date.wDay : kUnconvertible;
  item.begin.wHour = haveTime ? time.wHour : kUnconvertible;
  item.begin.wMinute = haveTime ? time.wMinute : kUnconvertible;
  return item;
}

bool IsTaskUnchanged(const CTaskItem& found, const CTaskItem& desired) {
  return found.comment == desired.comment && found.triggerType == desired.triggerType &&
         found.enabled == desired.enabled && SameTime(found.begin, desired.begin) &&
         SameTime(found.end, desired.end) && desired.triggerType == TASK_TIME_TRIGGER_WEEKLY &&
         found.details.Weekly.WeeksInterval == desired.details.Weekly.WeeksInterval &&
         found.details.Weekly.rgfDaysOfTheWeek == desired.details.Weekly.rgfDaysOfTheWeek;
}

NTSTATUS TaskProcessing(bool atExit, CConfiguration& configuration, const std::wstring& displayName,
                        const std::wstring& program, CTaskMgmt& tasks) {
  KVLO_LOG(L"TaskProcessing( %s )", atExit ? L"TRUE" : L"FALSE");
  NTSTATUS result = STATUS_SUCCESS;
  try {
    JobConfiguration job;
    const bool runnable =
        NT_SUCCESS(configuration.GetCurrentConfiguration(&job)) && CConfiguration::IsRunnable(job);
    CTaskItem desired;
    if (runnable) {
      desired = TaskItemFromJob(job);
      desired.name = displayName;
      desired.parameters = kTaskParameters;
      desired.comment = kTaskMarker;
    }
    const bool wanted = !atExit && runnable && IsTimedStartEvent(job.start_event);

    // The listing holds every task whose name contains the display name;
    // only the one with the program's marker is the program's own. A task
    // of another program under the very name keeps it.
    std::vector<CTaskItem> found;
    result = tasks.EnumerateTaks(displayName, found);
    const auto own = std::find_if(found.begin(), found.end(), [](const CTaskItem& item) {
      return item.comment == kTaskMarker;
    });
    const bool nameTaken = std::any_of(found.begin(), found.end(), [&](const CTaskItem& item) {
      return item.name == displayName;
    });
    if (own == found.end()) {
      if (wanted && !nameTaken) result = tasks.AddTask(desired, displayName, program);
    } else if (atExit) {
      result = tasks.DeleteTask(*own);
    } else if (!runnable || !IsTaskUnchanged(*own, desired)) {
      result = tasks.DeleteTask(*own);
      if (wanted) result = tasks.AddTask(desired, displayName, program);
    }
  } catch (const std::bad_alloc&) {
    result = STATUS_INSUFFICIENT_RESOURCES;
  }
  KVLO_LOG(L"TaskProcessing() end %d", static_cast<int>(result));
  return result;
}

}  // namespace KVLO
