/*
 * Turns the job's configuration into a timed task and keeps the registered task in step with it.
 * TaskItemFromJob builds a CTaskItem from the job, and TimedTaskXml writes that item as scheduler
 * XML. TaskItemFromXml and IsTaskUnchanged read a registered task back so it can be compared field
 * by field with the desired one. TaskProcessing drives them: it clears the Task Scheduler 1.0
 * tasks, reads the named task from the folder, keeps it only when it reads back the same, and
 * otherwise removes it and registers a new one, keeping the first failure along the way.
 */
#include "engine/TaskProcessing.h"

#include <oleauto.h>

#include <algorithm>
#include <cstdlib>
#include <cwchar>
#include <new>
#include <vector>

#include "core/LogFile.h"
#include "core/ProcessToken.h"
#include "core/Status.h"
#include "engine/Configuration.h"

KVLO_LOG_MODULE("TaskProcessing");

namespace KVLO {

namespace {

// Stands in each begin field that TaskItemFromJob cannot take from the job's date or time text.
constexpr WORD kUnconvertible = 0xFFFF;
// The days of the week the scheduler knows: bit 0 Sunday to bit 6 Saturday,
// the layout of the job's `weekday`.
constexpr WORD kAllDays = TASK_SUNDAY | TASK_MONDAY | TASK_TUESDAY | TASK_WEDNESDAY |
                          TASK_THURSDAY | TASK_FRIDAY | TASK_SATURDAY;
// The job's weekday bits go into the trigger only masked by kAllDays, with no translation, so
// these constants must agree bit for bit.
static_assert(TASK_SUNDAY == WeekdaySunday && TASK_MONDAY == WeekdayMonday &&
              TASK_FRIDAY == WeekdayFriday && TASK_SATURDAY == WeekdaySaturday);

// `text` read with VarDateFromStr and `flags`: 0 for an empty text, the
// current local date and time for a text that cannot be read.
DATE ReadDateText(const std::wstring& text, ULONG flags) {
  // An empty text gives 0 without calling VarDateFromStr, so a job with no date or time set logs
  // nothing here.
  if (text.empty()) return 0;
  DATE value = 0;
  // The toolchain declares the text parameter without const.
  std::wstring input = text;
  // `flags` is VAR_DATEVALUEONLY or VAR_TIMEVALUEONLY, so only the part of the text the caller
  // asks for counts.
  const HRESULT result = ::VarDateFromStr(input.data(), LOCALE_USER_DEFAULT, flags, &value);
  if (SUCCEEDED(result)) return value;
  KVLO_LOG(L"VarDateFromStr() '%s' %08x", text.c_str(), static_cast<unsigned>(result));
  // Falls back to the current local time; if even that conversion fails, the value is 0.
  SYSTEMTIME now{};
  ::GetLocalTime(&now);
  if (!::SystemTimeToVariantTime(&now, &value)) value = 0;
  return value;
}

// An interval of at least 1 and at most `most`.
WORD Interval(int32_t recur, int32_t most) {
  // Example: a recur of 0 or less becomes 1, and a daily recur of 400 with `most` 365 becomes 365,
  // so the value fits in a WORD.
  return static_cast<WORD>(std::clamp<int32_t>(recur, 1, most));
}

// The days of the week as the scheduler's XML names them, with their bits.
constexpr struct {
  WORD bit;
  const wchar_t* name;
} kDayNames[] = {{TASK_SUNDAY, L"Sunday"},     {TASK_MONDAY, L"Monday"},
                 {TASK_TUESDAY, L"Tuesday"},   {TASK_WEDNESDAY, L"Wednesday"},
                 {TASK_THURSDAY, L"Thursday"}, {TASK_FRIDAY, L"Friday"},
                 {TASK_SATURDAY, L"Saturday"}};

// "YYYY-MM-DDThh:mm:00": a local date and time for the scheduler.
std::wstring Boundary(const SYSTEMTIME& time) {
  // Each WORD prints at most five digits, so the longest text is 32 characters and fits in 40 with
  // its terminator.
  wchar_t text[40];
  std::swprintf(text, 40, L"%04u-%02u-%02uT%02u:%02u:00", time.wYear, time.wMonth, time.wDay,
                time.wHour, time.wMinute);
  return text;
}

// A boundary as Boundary writes it (seconds and a zone after the minutes are
// ignored); false when the text is not one.
bool ReadBoundary(const std::wstring& text, SYSTEMTIME& time) {
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0;
  // A text that does not give five numbers in this shape, for example one without the T, fails
  // here.
  if (std::swscanf(text.c_str(), L"%u-%u-%uT%u:%u", &year, &month, &day, &hour, &minute) != 5) {
    return false;
  }
  // Every field is cleared first, so the seconds, milliseconds and weekday that the text does not
  // carry compare as zero in SameTime.
  time = SYSTEMTIME{};
  time.wYear = static_cast<WORD>(year);
  time.wMonth = static_cast<WORD>(month);
  time.wDay = static_cast<WORD>(day);
  time.wHour = static_cast<WORD>(hour);
  time.wMinute = static_cast<WORD>(minute);
  return true;
}

// A whole number element; 0 when absent or not a number.
int32_t NumberElement(const std::wstring& xml, const std::wstring& path) {
  // wcstol gives 0 for an empty or non-numeric text.
  return static_cast<int32_t>(std::wcstol(XmlElement(xml, path).c_str(), nullptr, 10));
}

bool SameTime(const SYSTEMTIME& a, const SYSTEMTIME& b) {
  // Compares every field, so two times that differ only in weekday or seconds count as different.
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
  // Only the three timed events are enabled; any other start event still gets a once trigger, but
  // disabled.
  item.enabled = IsTimedStartEvent(job.start_event);
  switch (job.start_event) {
    case StartEventDaily:
      item.triggerType = TASK_TIME_TRIGGER_DAILY;
      item.details.Daily.DaysInterval = Interval(job.recur, kMaxDaysInterval);
      break;
    case StartEventWeekly:
      item.triggerType = TASK_TIME_TRIGGER_WEEKLY;
      item.details.Weekly.WeeksInterval = Interval(job.recur, kMaxWeeksInterval);
      // Example: weekday 0x22 keeps Monday (0x02) and Friday (0x20); any bit above Saturday is
      // dropped.
      item.details.Weekly.rgfDaysOfTheWeek = job.weekday & kAllDays;
      break;
    default:
      item.triggerType = TASK_TIME_TRIGGER_ONCE;
      break;
  }

  SYSTEMTIME date{};
  // Date and time are read separately: the date fields come only from the first read and the hour
  // and minute only from the second, and seconds are taken from neither.
  const bool haveDate =
      ::VariantTimeToSystemTime(ReadDateText(job.date, VAR_DATEVALUEONLY), &date) != FALSE;
  SYSTEMTIME time{};
  const bool haveTime =
      ::VariantTimeToSystemTime(ReadDateText(job.time, VAR_TIMEVALUEONLY), &time) != FALSE;
  // A part whose conversion fails is kept as kUnconvertible.
  item.begin.wYear = haveDate ? date.wYear : kUnconvertible;
  item.begin.wMonth = haveDate ? date.wMonth : kUnconvertible;
  item.begin.wDay = haveDate ? date.wDay : kUnconvertible;
  item.begin.wHour = haveTime ? time.wHour : kUnconvertible;
  item.begin.wMinute = haveTime ? time.wMinute : kUnconvertible;
  return item;
}

std::wstring TimedTaskXml(const CTaskItem& item, const std::wstring& account,
                          const std::wstring& program, TaskRunLevel level) {
  // The Enabled and StartBoundary elements that every trigger kind shares, indented to sit inside
  // the trigger element.
  const std::wstring common = std::wstring(L"      <Enabled>") +
                              (item.enabled ? L"true" : L"false") + L"</Enabled>\r\n" +
                              L"      <StartBoundary>" + Boundary(item.begin) +
                              L"</StartBoundary>\r\n";
  TaskXmlParts parts;
  parts.marker = item.comment;
  switch (item.triggerType) {
    case TASK_TIME_TRIGGER_DAILY:
      parts.triggers = L"    <CalendarTrigger>\r\n" + common +
                       L"      <ScheduleByDay>\r\n"
                       L"        <DaysInterval>" +
                       std::to_wstring(item.details.Daily.DaysInterval) +
                       L"</DaysInterval>\r\n"
                       L"      </ScheduleByDay>\r\n"
                       L"    </CalendarTrigger>\r\n";
      break;
    case TASK_TIME_TRIGGER_WEEKLY: {
      std::wstring days;
      // Days are written in Sunday-to-Saturday order; an item with no day bits writes an empty
      // DaysOfWeek.
      for (const auto& day : kDayNames) {
        if (item.details.Weekly.rgfDaysOfTheWeek & day.bit) {
          days += L"          <" + std::wstring(day.name) + L" />\r\n";
        }
      }
      parts.triggers = L"    <CalendarTrigger>\r\n" + common +
                       L"      <ScheduleByWeek>\r\n"
                       L"        <WeeksInterval>" +
                       std::to_wstring(item.details.Weekly.WeeksInterval) +
                       L"</WeeksInterval>\r\n"
                       L"        <DaysOfWeek>\r\n" +
                       days +
                       L"        </DaysOfWeek>\r\n"
                       L"      </ScheduleByWeek>\r\n"
                       L"    </CalendarTrigger>\r\n";
      break;
    }
    default:
      // Once, and any other trigger type, is written as a single TimeTrigger.
      parts.triggers = L"    <TimeTrigger>\r\n" + common + L"    </TimeTrigger>\r\n";
      break;
  }
  parts.account = account;
  parts.runLevel = level;
  parts.program = program;
  parts.arguments = item.parameters;
  return TaskXml(parts);
}

bool TaskItemFromXml(const std::wstring& xml, CTaskItem& item) {
  // The item is reset first, so anything the XML lacks keeps its default, and a false return still
  // leaves the description and arguments filled in.
  item = CTaskItem{};
  item.comment = XmlElement(xml, L"Task/RegistrationInfo/Description");
  item.parameters = XmlElement(xml, L"Task/Actions/Exec/Arguments");
  const std::wstring triggers = XmlElement(xml, L"Task/Triggers");
  std::wstring trigger;
  // A TimeTrigger is looked for before a CalendarTrigger, so when both are present the time
  // trigger is the one read.
  if (HasXmlElement(triggers, L"TimeTrigger")) {
    trigger = XmlElement(triggers, L"TimeTrigger");
    item.triggerType = TASK_TIME_TRIGGER_ONCE;
  } else if (HasXmlElement(triggers, L"CalendarTrigger")) {
    trigger = XmlElement(triggers, L"CalendarTrigger");
    if (HasXmlElement(trigger, L"ScheduleByDay")) {
      item.triggerType = TASK_TIME_TRIGGER_DAILY;
      // A missing or non-numeric interval reads as 0, never equal to the 1 or more that
      // TaskItemFromJob sets, so such a task is not kept.
      item.details.Daily.DaysInterval =
          static_cast<WORD>(NumberElement(trigger, L"ScheduleByDay/DaysInterval"));
    } else if (HasXmlElement(trigger, L"ScheduleByWeek")) {
      item.triggerType = TASK_TIME_TRIGGER_WEEKLY;
      item.details.Weekly.WeeksInterval =
          static_cast<WORD>(NumberElement(trigger, L"ScheduleByWeek/WeeksInterval"));
      const std::wstring days = XmlElement(trigger, L"ScheduleByWeek/DaysOfWeek");
      for (const auto& day : kDayNames) {
        if (HasXmlElement(days, day.name)) item.details.Weekly.rgfDaysOfTheWeek |= day.bit;
      }
    } else {
      return false;
    }
  } else {
    return false;
  }
  item.enabled = !HasXmlElement(trigger, L"Enabled") || XmlElement(trigger, L"Enabled") == L"true";
  // A trigger without a readable StartBoundary makes the whole read fail.
  return ReadBoundary(XmlElement(trigger, L"StartBoundary"), item.begin);
}

bool IsTaskUnchanged(const CTaskItem& found, const CTaskItem& desired) {
  // Names are not compared: an item read from XML carries none.
  if (found.comment != desired.comment || found.parameters != desired.parameters ||
      found.triggerType != desired.triggerType || found.enabled != desired.enabled ||
      !SameTime(found.begin, desired.begin) || !SameTime(found.end, desired.end)) {
    return false;
  }
  // A once trigger's details are not compared; only the daily and weekly details are.
  switch (desired.triggerType) {
    case TASK_TIME_TRIGGER_DAILY:
      return found.details.Daily.DaysInterval == desired.details.Daily.DaysInterval;
    case TASK_TIME_TRIGGER_WEEKLY:
      return found.details.Weekly.WeeksInterval == desired.details.Weekly.WeeksInterval &&
             found.details.Weekly.rgfDaysOfTheWeek == desired.details.Weekly.rgfDaysOfTheWeek;
    default:
      return true;
  }
}

namespace {

// Deletes the Task Scheduler 1.0 tasks named like `displayName` that carry
// the marker: the timed task of an earlier build. The first failure, where
// a missing Task Scheduler 1.0 is none.
NTSTATUS RemoveEarlierTasks(const std::wstring& displayName, CTaskMgmt& earlierTasks) {
  std::vector<CTaskItem> found;
  NTSTATUS result = earlierTasks.EnumerateTaks(displayName, found);
  // Class-not-registered means there is no Task Scheduler 1.0, which counts as success.
  if (result == StatusFromHResult(REGDB_E_CLASSNOTREG)) result = STATUS_SUCCESS;
  for (const CTaskItem& item : found) {
    // Only tasks with the marker in their comment are deleted; a same-named task of another
    // program stays.
    if (item.comment != kTaskMarker) continue;
    KVLO_LOG(L"remove the earlier build's task %s", item.name.c_str());
    const NTSTATUS deleted = earlierTasks.DeleteTask(item);
    // The first failing deletion is kept, but the remaining deletions are still tried.
    if (NT_SUCCESS(result)) result = deleted;
  }
  return result;
}

// Whether the registered task (its XML) can stay for `desired`, started as
// `program`.
bool CanStay(const std::wstring& xml, const CTaskItem& desired, const std::wstring& program) {
  CTaskItem found;
  // Only HighestAvailable can stay, so a task registered at the least run level after the
  // access-denied fallback is removed and registered again on every run.
  return TaskItemFromXml(xml, found) && IsTaskUnchanged(found, desired) &&
         XmlElement(xml, L"Task/Actions/Exec/Command") == XmlEscaped(program) &&
         XmlElement(xml, L"Task/Principals/Principal/RunLevel") == L"HighestAvailable";
}

bool IsAbsent(NTSTATUS status) {
  // Either not-found code means there is no task or no folder; TaskProcessing treats that as
  // nothing to read rather than as a failure.
  return status == StatusFromHResult(CTaskService::kNotFound) ||
         status == StatusFromHResult(CTaskService::kPathNotFound);
}

}  // namespace

NTSTATUS TaskProcessing(bool atExit, CConfiguration& configuration, const std::wstring& displayName,
                        const std::wstring& program, CTaskService& tasks, CTaskMgmt& earlierTasks,
                        const std::wstring& folder) {
  KVLO_LOG(L"TaskProcessing( %s )", atExit ? L"TRUE" : L"FALSE");
  NTSTATUS result = STATUS_SUCCESS;
  // Records only the first failure; any later status, failing or not, leaves it.
  const auto note = [&result](NTSTATUS status) {
    if (NT_SUCCESS(result)) result = status;
  };
  try {
    JobConfiguration job;
    // A configuration that cannot be read counts as not runnable: the program's own task is
    // removed and none is made, and the read failure itself is not noted.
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

    // The 1.0 tasks are cleared before the folder is looked at, whatever then happens to the
    // current task.
    note(RemoveEarlierTasks(displayName, earlierTasks));

    // The task of that name in the folder is the program's own when it
    // carries the marker; another program's task under the very name keeps
    // the program's from being made. One that cannot be read is left alone.
    std::wstring xml;
    const NTSTATUS read = tasks.ReadXml(folder, displayName, xml);
    const bool absent = IsAbsent(read);
    if (!absent) note(read);
    // Own requires a successful read; any failed read other than not-found sets nameTaken, so an
    // unreadable task is neither removed nor replaced.
    const bool own = NT_SUCCESS(read) &&
                     XmlElement(xml, L"Task/RegistrationInfo/Description") == kTaskMarker;
    const bool nameTaken = !absent && !own;
    bool kept = false;
    if (own) {
      // At exit, or for a job that is not timed, `wanted` is false, so an own task is always
      // removed.
      kept = wanted && CanStay(xml, desired, program);
      if (!kept) note(tasks.Remove(folder, displayName));
    }

    if (wanted && !kept && !nameTaken) {
      // The account is this process's own, so the task runs as whoever runs the program.
      const std::wstring account = SidText(ProcessAccountSid());
      NTSTATUS added = tasks.Register(
          folder, displayName, TimedTaskXml(desired, account, program, TaskRunLevel::Highest));
      if (added == StatusFromHResult(E_ACCESSDENIED)) {
        // A program without an administrator's rights may not make a task
        // with them: the timed start then runs with the user's own rights.
        KVLO_LOG(L"the timed task runs without the highest rights");
        added = tasks.Register(folder, displayName,
                               TimedTaskXml(desired, account, program, TaskRunLevel::Least));
      }
      // Only the status of the last registration attempt is noted, so a successful retry at the
      // least level counts as success.
      note(added);
    }
  } catch (const std::bad_alloc&) {
    // An allocation failure anywhere above replaces any failure noted before it.
    result = STATUS_INSUFFICIENT_RESOURCES;
  }
  KVLO_LOG(L"TaskProcessing() end %d", static_cast<int>(result));
  return result;
}

}  // namespace KVLO
