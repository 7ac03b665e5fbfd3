#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/Handles.h"
#include "core/ProcessToken.h"
#include "core/Status.h"
#include "devices/TaskMgmt.h"
#include "devices/TaskService.h"
#include "engine/Configuration.h"
#include "engine/TaskProcessing.h"
#include "history/EventMedium.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "support/TestTasks.h"

#include <map>

using KVLO::CConfiguration;
using KVLO::CEventMedium;
using KVLO::CTaskItem;
using KVLO::CTaskMgmt;
using KVLO::CTaskService;
using KVLO::TaskRunLevel;
using KVLO::TimedTaskXml;
using KVLO::XmlElement;
using KVLO::JobConfiguration;
using KVLO::kTaskMarker;
using KVLO::TaskItemFromJob;
using KVLO::TaskProcessing;
using KVLOTest::CLogCapture;
using KVLOTest::CScratchDir;

namespace {

// Never started by these tests: the tasks are deleted long before they could run.
constexpr wchar_t kProgram[] = L"C:\\kvlo-task-test\\kvlo.exe";

// A runnable job that starts at `startEvent`.
JobConfiguration Job(int32_t startEvent, int32_t recur = 0, uint16_t weekday = 0,
                     const std::wstring& date = L"", const std::wstring& time = L"") {
  JobConfiguration job;
  job.instruction = KVLO::InstructionAdd;
  job.device_path = L"\\\\?\\Volume{00000000-0000-0000-0000-000000000001}\\";
  job.criteria = {L"C:\\Data\\*"};
  job.start_event = startEvent;
  job.recur = recur;
  job.weekday = weekday;
  job.date = date;
  job.time = time;
  return job;
}

struct Begin {
  WORD year, month, day, hour, minute;
};

void ExpectBegin(const SYSTEMTIME& begin, Begin expected) {
  EXPECT_EQ(begin.wYear, expected.year);
  EXPECT_EQ(begin.wMonth, expected.month);
  EXPECT_EQ(begin.wDay, expected.day);
  EXPECT_EQ(begin.wHour, expected.hour);
  EXPECT_EQ(begin.wMinute, expected.minute);
  EXPECT_EQ(begin.wSecond, 0);
  EXPECT_EQ(begin.wDayOfWeek, 0);
  EXPECT_EQ(begin.wMilliseconds, 0);
}

// ---------------------------------------------------------------------------
// The task a job asks for.

TEST(TaskItemFromJob, TriggerFollowsTheStartEvent) {
  struct Case {
    const char* what;
    JobConfiguration job;
    TASK_TRIGGER_TYPE type;
    WORD interval;  // days or weeks
    WORD days;
    bool enabled;
  };
  const Case cases[] = {
      {"once", Job(KVLO::StartEventOnce, 5, 0x7F), TASK_TIME_TRIGGER_ONCE, 0, 0, true},
      {"daily, recur 0", Job(KVLO::StartEventDaily, 0), TASK_TIME_TRIGGER_DAILY, 1, 0, true},
      {"daily, recur -3", Job(KVLO::StartEventDaily, -3), TASK_TIME_TRIGGER_DAILY, 1, 0, true},
      {"daily, recur 4", Job(KVLO::StartEventDaily, 4), TASK_TIME_TRIGGER_DAILY, 4, 0, true},
      {"daily, recur 400: the scheduler's most", Job(KVLO::StartEventDaily, 400),
       TASK_TIME_TRIGGER_DAILY, 365, 0, true},
      {"weekly, recur 60: the scheduler's most", Job(KVLO::StartEventWeekly, 60, 0x01),
       TASK_TIME_TRIGGER_WEEKLY, 52, TASK_SUNDAY, true},
      {"weekly, monday and friday", Job(KVLO::StartEventWeekly, 2, 0x22), TASK_TIME_TRIGGER_WEEKLY,
       2, TASK_MONDAY | TASK_FRIDAY, true},
      {"weekly, bits above saturday", Job(KVLO::StartEventWeekly, 0, 0xFFC1),
       TASK_TIME_TRIGGER_WEEKLY, 1, TASK_SUNDAY | TASK_SATURDAY, true},
      {"device connected", Job(KVLO::StartEventDeviceConnected, 3, 0x22), TASK_TIME_TRIGGER_ONCE, 0,
       0, false},
      {"files changed", Job(KVLO::StartEventFilesChanged, 3), TASK_TIME_TRIGGER_ONCE, 0, 0, false},
      {"none", Job(KVLO::StartEventNone), TASK_TIME_TRIGGER_ONCE, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CTaskItem item = TaskItemFromJob(c.job);
    EXPECT_EQ(item.triggerType, c.type);
    EXPECT_EQ(item.enabled, c.enabled);
    if (c.type == TASK_TIME_TRIGGER_DAILY) {
      EXPECT_EQ(item.details.Daily.DaysInterval, c.interval);
      EXPECT_EQ(item.details.Weekly.rgfDaysOfTheWeek, 0);
    } else if (c.type == TASK_TIME_TRIGGER_WEEKLY) {
      EXPECT_EQ(item.details.Weekly.WeeksInterval, c.interval);
      EXPECT_EQ(item.details.Weekly.rgfDaysOfTheWeek, c.days);
    } else {
      EXPECT_EQ(item.details.MonthlyDate.rgfDays, 0u);
      EXPECT_EQ(item.details.MonthlyDate.rgfMonths, 0);
    }
    EXPECT_TRUE(item.name.empty() && item.parameters.empty() && item.comment.empty());
  }
}

TEST(TaskItemFromJob, BeginComesFromDateAndTimeTexts) {
  struct Case {
    const char* what;
    const wchar_t* date;
    const wchar_t* time;
    Begin begin;
  };
  const Case cases[] = {
      {"both given", L"12/24/2026", L"14:30:00", {2026, 12, 24, 14, 30}},
      {"seconds dropped", L"3/1/2027", L"6:05:59 PM", {2027, 3, 1, 18, 5}},
      {"empty date: the zero date", L"", L"14:30:00", {1899, 12, 30, 14, 30}},
      {"both empty: zero", L"", L"", {1899, 12, 30, 0, 0}},
      {"date text with a time: the date only", L"7/4/2026 10:11:12", L"", {2026, 7, 4, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectBegin(TaskItemFromJob(Job(KVLO::StartEventOnce, 0, 0, c.date, c.time)).begin, c.begin);
  }
}

TEST(TaskItemFromJob, UnreadableTextsGiveTheCurrentDateAndTime) {
  SYSTEMTIME before{};
  ::GetLocalTime(&before);
  const CTaskItem item = TaskItemFromJob(Job(KVLO::StartEventOnce, 0, 0, L"no date", L"no time"));
  SYSTEMTIME after{};
  ::GetLocalTime(&after);
  // Taken between the two readings of the clock (which agree unless a
  // minute turned in between).
  const bool atBefore = item.begin.wYear == before.wYear && item.begin.wMonth == before.wMonth &&
                        item.begin.wDay == before.wDay && item.begin.wHour == before.wHour &&
                        item.begin.wMinute == before.wMinute;
  const bool atAfter = item.begin.wYear == after.wYear && item.begin.wMonth == after.wMonth &&
                       item.begin.wDay == after.wDay && item.begin.wHour == after.wHour &&
                       item.begin.wMinute == after.wMinute;
  EXPECT_TRUE(atBefore || atAfter)
      << item.begin.wYear << "-" << item.begin.wMonth << "-" << item.begin.wDay << " "
      << item.begin.wHour << ":" << item.begin.wMinute;
}

// ---------------------------------------------------------------------------
// The Task Scheduler 2.0 task a job asks for, as XML.

constexpr wchar_t kAccount[] = L"S-1-5-21-1111-2222-3333-1001";

// The desired task of `job`, as TaskProcessing makes it.
CTaskItem Desired(const JobConfiguration& job, const std::wstring& name = L"Zorvik Kavlo") {
  CTaskItem item = TaskItemFromJob(job);
  item.name = name;
  item.parameters = KVLO::kTaskParameters;
  item.comment = kTaskMarker;
  return item;
}

TEST(TimedTaskXml, TheTriggerComesFromTheJobAndTheTaskRunsWithTheHighestRights) {
  struct Case {
    const char* what;
    JobConfiguration job;
    const wchar_t* trigger;  // the path of the trigger below Task/Triggers
    TASK_TRIGGER_TYPE2 type;
    const wchar_t* interval;  // the path of the interval below the trigger
    const wchar_t* intervalText;
    const wchar_t* days;  // the days listed, in the schema's order
    const wchar_t* start;
  };
  const Case cases[] = {
      {"once", Job(KVLO::StartEventOnce, 3, 0x7F, L"12/24/2026", L"18:05:00"), L"TimeTrigger",
       TASK_TRIGGER_TIME, nullptr, nullptr, nullptr, L"2026-12-24T18:05:00"},
      {"daily every 4 days", Job(KVLO::StartEventDaily, 4, 0, L"3/1/2027", L"6:05:59 PM"),
       L"CalendarTrigger", TASK_TRIGGER_DAILY, L"ScheduleByDay/DaysInterval", L"4", nullptr,
       L"2027-03-01T18:05:00"},
      {"weekly every 2 weeks on monday and friday",
       Job(KVLO::StartEventWeekly, 2, KVLO::WeekdayMonday | KVLO::WeekdayFriday, L"1/5/2026",
           L"7:45:00"),
       L"CalendarTrigger", TASK_TRIGGER_WEEKLY, L"ScheduleByWeek/WeeksInterval", L"2",
       L"Monday Friday", L"2026-01-05T07:45:00"},
      {"weekly on every day", Job(KVLO::StartEventWeekly, 1, 0x7F, L"1/4/2026", L"0:00:00"),
       L"CalendarTrigger", TASK_TRIGGER_WEEKLY, L"ScheduleByWeek/WeeksInterval", L"1",
       L"Sunday Monday Tuesday Wednesday Thursday Friday Saturday", L"2026-01-04T00:00:00"},
  };
  KVLO::CComScope com;
  const std::wstring program = L"C:\\Program Files\\A&B <Kavlo>\\kvlo.exe";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::wstring xml = TimedTaskXml(Desired(c.job), kAccount, program, TaskRunLevel::Highest);
    const std::wstring trigger = XmlElement(xml, L"Task/Triggers/" + std::wstring(c.trigger));
    ASSERT_FALSE(trigger.empty()) << KVLOTest::Narrow(xml);
    EXPECT_EQ(XmlElement(trigger, L"StartBoundary"), c.start);
    EXPECT_EQ(XmlElement(trigger, L"Enabled"), L"true");
    if (c.interval) {
      EXPECT_EQ(XmlElement(trigger, c.interval), c.intervalText);
    }
    std::wstring days;
    for (const wchar_t* day :
         {L"Sunday", L"Monday", L"Tuesday", L"Wednesday", L"Thursday", L"Friday", L"Saturday"}) {
      if (KVLO::HasXmlElement(XmlElement(trigger, L"ScheduleByWeek/DaysOfWeek"), day)) {
        days += days.empty() ? day : L" " + std::wstring(day);
      }
    }
    EXPECT_EQ(days, c.days ? c.days : L"");

    EXPECT_EQ(XmlElement(xml, L"Task/RegistrationInfo/Description"), kTaskMarker);
    EXPECT_EQ(XmlElement(xml, L"Task/Principals/Principal/UserId"), kAccount)
        << "the user's own account, never SYSTEM";
    EXPECT_EQ(XmlElement(xml, L"Task/Principals/Principal/LogonType"), L"InteractiveToken")
        << "in the user's session, no password stored";
    EXPECT_EQ(XmlElement(xml, L"Task/Principals/Principal/RunLevel"), L"HighestAvailable");
    EXPECT_EQ(XmlElement(xml, L"Task/Actions/Exec/Command"),
              L"C:\\Program Files\\A&amp;B &lt;Kavlo&gt;\\kvlo.exe");
    EXPECT_EQ(XmlElement(xml, L"Task/Actions/Exec/Arguments"), L"/R");

    // The scheduler's own parser takes it. Wine's reads no triggers (and
    // refuses no misnamed or cut-off text, measured), so there only the
    // element checks above speak; where the parser reads the triggers, as
    // on Windows, it finds the one of the right kind.
    LONG triggers = 0;
    TASK_TRIGGER_TYPE2 type = TASK_TRIGGER_EVENT;
    ASSERT_EQ(KVLOTest::ParseTaskXml(xml, triggers, type), S_OK);
    if (triggers != 0) {
      EXPECT_EQ(triggers, 1);
      EXPECT_EQ(type, c.type);
    }
  }
  // The least run level, for a program that may not ask for more.
  EXPECT_EQ(XmlElement(TimedTaskXml(Desired(Job(KVLO::StartEventOnce)), kAccount, program,
                                    TaskRunLevel::Least),
                       L"Task/Principals/Principal/RunLevel"),
            L"LeastPrivilege");
}


// What TaskProcessing reads back from a registered task: the trigger as
// written, in the form the scheduler gives it back (other spacing, empty
// elements closed at once, Enabled left out), and nothing from a task
// whose triggers are gone (as Wine keeps them).
TEST(TaskItemFromXml, ReadsTheTriggerBackAsWritten) {
  const JobConfiguration jobs[] = {
      Job(KVLO::StartEventOnce, 0, 0, L"12/24/2026", L"18:05:00"),
      Job(KVLO::StartEventDaily, 365, 0, L"", L"14:30:00"),
      Job(KVLO::StartEventWeekly, 52, KVLO::WeekdaySunday | KVLO::WeekdaySaturday, L"1/5/2026",
          L"7:45:00"),
  };
  for (const JobConfiguration& job : jobs) {
    SCOPED_TRACE(job.start_event);
    const CTaskItem desired = Desired(job);
    CTaskItem found;
    ASSERT_TRUE(KVLO::TaskItemFromXml(
        TimedTaskXml(desired, kAccount, kProgram, TaskRunLevel::Highest), found));
    EXPECT_TRUE(KVLO::IsTaskUnchanged(found, desired));
  }

  const std::wstring given =
      L"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<Task version=\"1.2\" "
      L"xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\"><RegistrationInfo>"
      L"<Author>Zorvik Kavlo</Author><Description>" + std::wstring(kTaskMarker) +
      L"</Description></RegistrationInfo><Triggers><CalendarTrigger>"
      L"<StartBoundary>2026-01-05T07:45:00</StartBoundary><ScheduleByWeek><DaysOfWeek>"
      L"<Monday/><Friday/></DaysOfWeek><WeeksInterval>2</WeeksInterval></ScheduleByWeek>"
      L"</CalendarTrigger></Triggers><Actions Context=\"Author\"><Exec><Command>x</Command>"
      L"<Arguments>/R</Arguments></Exec></Actions></Task>";
  CTaskItem found;
  ASSERT_TRUE(KVLO::TaskItemFromXml(given, found));
  EXPECT_TRUE(KVLO::IsTaskUnchanged(
      found, Desired(Job(KVLO::StartEventWeekly, 2, KVLO::WeekdayMonday | KVLO::WeekdayFriday,
                         L"1/5/2026", L"7:45:00"))));

  std::wstring disabled = given;
  disabled.replace(disabled.find(L"<StartBoundary>"), 0, L"<Enabled>false</Enabled>");
  ASSERT_TRUE(KVLO::TaskItemFromXml(disabled, found));
  EXPECT_FALSE(found.enabled);

  std::wstring noTriggers = given;
  noTriggers.replace(noTriggers.find(L"<Triggers>"),
                     noTriggers.find(L"</Triggers>") + 11 - noTriggers.find(L"<Triggers>"),
                     L"<Triggers />");
  EXPECT_FALSE(KVLO::TaskItemFromXml(noTriggers, found));
  EXPECT_EQ(found.comment, kTaskMarker);
}

TEST(IsTaskUnchanged, AnyDifferenceOfTheTriggerRenewsTheTask) {
  const CTaskItem weekly = Desired(Job(KVLO::StartEventWeekly, 2, KVLO::WeekdayMonday,
                                       L"1/5/2026", L"7:45:00"));
  const CTaskItem daily = Desired(Job(KVLO::StartEventDaily, 2, 0, L"1/5/2026", L"7:45:00"));
  const CTaskItem once = Desired(Job(KVLO::StartEventOnce, 0, 0, L"1/5/2026", L"7:45:00"));
  EXPECT_TRUE(KVLO::IsTaskUnchanged(weekly, weekly));
  EXPECT_TRUE(KVLO::IsTaskUnchanged(daily, daily));
  EXPECT_TRUE(KVLO::IsTaskUnchanged(once, once));

  struct Change {
    const char* what;
    CTaskItem found;
    const CTaskItem& desired;
  };
  std::vector<Change> changes;
  auto change = [&](const char* what, const CTaskItem& desired, auto edit) {
    CTaskItem found = desired;
    edit(found);
    changes.push_back({what, found, desired});
  };
  change("other days", weekly, [](CTaskItem& t) { t.details.Weekly.rgfDaysOfTheWeek = 4; });
  change("other weeks", weekly, [](CTaskItem& t) { t.details.Weekly.WeeksInterval = 3; });
  change("other days interval", daily, [](CTaskItem& t) { t.details.Daily.DaysInterval = 3; });
  change("other minute", once, [](CTaskItem& t) { t.begin.wMinute = 46; });
  change("other day", once, [](CTaskItem& t) { t.begin.wDay = 6; });
  change("other kind", daily, [](CTaskItem& t) { t.triggerType = TASK_TIME_TRIGGER_ONCE; });
  change("disabled", once, [](CTaskItem& t) { t.enabled = false; });
  change("not the marker", once, [](CTaskItem& t) { t.comment = L"x"; });
  change("other parameters", once, [](CTaskItem& t) { t.parameters = L"/S"; });
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(KVLO::IsTaskUnchanged(c.found, c.desired));
  }
}

// ---------------------------------------------------------------------------
// Reconciling against a scheduler that keeps what it is given, as Windows
// does (Wine's drops the triggers, so there a task never reads back
// unchanged).

class CKeepingService : public CTaskService {
 public:
  CKeepingService() : CTaskService(nullptr) {}

  NTSTATUS Register(const std::wstring& folder, const std::wstring& name,
                    const std::wstring& xml) override {
    ++registered;
    if (refuseHighest && xml.find(L"HighestAvailable") != std::wstring::npos) {
      return KVLO::StatusFromHResult(E_ACCESSDENIED);
    }
    tasks[{folder, name}] = xml;
    return STATUS_SUCCESS;
  }
  NTSTATUS Remove(const std::wstring& folder, const std::wstring& name) override {
    ++removed;
    tasks.erase({folder, name});
    return STATUS_SUCCESS;
  }
  NTSTATUS ReadXml(const std::wstring& folder, const std::wstring& name,
                   std::wstring& xml) override {
    const auto found = tasks.find({folder, name});
    if (found == tasks.end()) return KVLO::StatusFromHResult(CTaskService::kNotFound);
    xml = found->second;
    return STATUS_SUCCESS;
  }

  std::map<std::pair<std::wstring, std::wstring>, std::wstring> tasks;
  bool refuseHighest = false;
  int registered = 0;
  int removed = 0;
};

class TaskProcessingKept : public ::testing::Test {
 protected:
  void Save(const JobConfiguration& job) {
    ASSERT_EQ(m_config.SetCurrentConfiguration(job), STATUS_SUCCESS);
  }
  NTSTATUS Process(bool atExit, const std::wstring& program = kProgram) {
    m_service.registered = 0;
    m_service.removed = 0;
    return TaskProcessing(atExit, m_config, L"Zorvik Kavlo", program, m_service, m_earlier,
                          L"\\Zorvik Kavlo");
  }
  // The XML of the program's task, empty when there is none.
  std::wstring Task() {
    const auto found = m_service.tasks.find({L"\\Zorvik Kavlo", L"Zorvik Kavlo"});
    return found == m_service.tasks.end() ? std::wstring() : found->second;
  }

  KVLO::CComScope m_com;
  CScratchDir m_dir;
  CEventMedium m_history{m_dir.Path()};
  CConfiguration m_config{m_dir.Path(), m_history};
  CKeepingService m_service;
  // No Task Scheduler 1.0: nothing of an earlier build to look for.
  CTaskMgmt m_earlier{[](KVLO::CComPtr<ITaskScheduler>&) { return REGDB_E_CLASSNOTREG; }};
};

TEST_F(TaskProcessingKept, AMatchingTaskStaysAndAnyChangeRenewsIt) {
  const JobConfiguration jobs[] = {
      Job(KVLO::StartEventOnce, 0, 0, L"12/24/2026", L"18:05:00"),
      Job(KVLO::StartEventDaily, 2, 0, L"12/24/2026", L"18:05:00"),
      Job(KVLO::StartEventWeekly, 2, KVLO::WeekdayMonday, L"12/24/2026", L"18:05:00"),
      Job(KVLO::StartEventWeekly, 2, KVLO::WeekdayTuesday, L"12/24/2026", L"18:05:00"),
      Job(KVLO::StartEventWeekly, 3, KVLO::WeekdayTuesday, L"12/24/2026", L"18:05:00"),
      Job(KVLO::StartEventWeekly, 3, KVLO::WeekdayTuesday, L"12/24/2026", L"18:06:00"),
      Job(KVLO::StartEventWeekly, 3, KVLO::WeekdayTuesday, L"12/25/2026", L"18:06:00"),
  };
  for (const JobConfiguration& job : jobs) {
    SCOPED_TRACE(KVLOTest::Narrow(job.date + L" " + job.time + L" " +
                                  std::to_wstring(job.start_event) + L"/" +
                                  std::to_wstring(job.recur) + L"/" + std::to_wstring(job.weekday)));
    Save(job);
    EXPECT_EQ(Process(false), STATUS_SUCCESS);
    EXPECT_EQ(m_service.registered, 1) << "a changed job renews the task";
    EXPECT_EQ(Task(), TimedTaskXml(Desired(job), KVLO::SidText(KVLO::ProcessAccountSid()),
                                   kProgram, TaskRunLevel::Highest));
    EXPECT_EQ(Process(false), STATUS_SUCCESS);
    EXPECT_EQ(m_service.registered, 0) << "the same job keeps it";
    EXPECT_EQ(m_service.removed, 0);
  }
  // Another place of the program (an update into another folder) renews it.
  EXPECT_EQ(Process(false, L"D:\\Kavlo\\kvlo.exe"), STATUS_SUCCESS);
  EXPECT_EQ(m_service.registered, 1);
  EXPECT_EQ(XmlElement(Task(), L"Task/Actions/Exec/Command"), L"D:\\Kavlo\\kvlo.exe");

  EXPECT_EQ(Process(true), STATUS_SUCCESS);
  EXPECT_TRUE(m_service.tasks.empty());
  EXPECT_EQ(m_service.registered, 0);
}

// A program without an administrator's rights may not make a task with the
// highest: its timed task runs with the user's own, and the next program
// that may gives it the highest.
TEST_F(TaskProcessingKept, ARefusedRunLevelFallsBackToTheLeastAndIsRaisedLater) {
  Save(Job(KVLO::StartEventDaily, 1, 0, L"", L"6:00:00"));
  m_service.refuseHighest = true;
  CLogCapture log;
  EXPECT_EQ(Process(false), STATUS_SUCCESS);
  EXPECT_TRUE(log.Contains("TaskProcessing", L"the timed task runs without the highest rights"));
  EXPECT_EQ(m_service.registered, 2);
  EXPECT_EQ(XmlElement(Task(), L"Task/Principals/Principal/RunLevel"), L"LeastPrivilege");

  m_service.refuseHighest = false;
  EXPECT_EQ(Process(false), STATUS_SUCCESS);
  EXPECT_EQ(m_service.registered, 1);
  EXPECT_EQ(XmlElement(Task(), L"Task/Principals/Principal/RunLevel"), L"HighestAvailable");
}

// ---------------------------------------------------------------------------
// Reconciling with the real Task Scheduler. Every test uses a folder and
// names of its own, in brackets, so that no test's name is part of
// another's and parallel tests never see each other's tasks. Wine's
// Task Scheduler 2.0 keeps a registered task's name and description but
// drops its triggers, principal and actions: what the program hands over is
// recorded on its way to the scheduler and checked there.

// The real scheduler, with every registered XML recorded.
class CRecordingService : public CTaskService {
 public:
  NTSTATUS Register(const std::wstring& folder, const std::wstring& name,
                    const std::wstring& xml) override {
    given.push_back(xml);
    return CTaskService::Register(folder, name, xml);
  }
  std::vector<std::wstring> given;
};

// Another task in the program's folder (the logon task's name and marker).
constexpr wchar_t kOther[] = L"Start at logon";
constexpr wchar_t kOtherMarker[] = L"5E1C9A37-0B6D-4F28-A3E4-91D7C2B05F68";

class TaskProcessingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_com.Usable());
    m_name = KVLOTest::TestTaskName(L"KvloTaskProcessing");
    m_folder = L"\\" + m_name;
    TearDown();
  }
  void TearDown() override {
    KVLOTest::RemoveTasksNamed(m_name);
    CTaskService cleaner;
    cleaner.Remove(m_folder, m_name);
    cleaner.Remove(m_folder, kOther);
  }

  void Save(const JobConfiguration& job) {
    ASSERT_EQ(m_config.SetCurrentConfiguration(job), STATUS_SUCCESS);
  }
  NTSTATUS Process(bool atExit) {
    return TaskProcessing(atExit, m_config, m_name, kProgram, m_tasks, m_earlier, m_folder);
  }

  // The XML of the task `name` in the test's folder as the scheduler gives
  // it back; empty when there is none.
  std::wstring Task(const std::wstring& name) {
    std::wstring xml;
    const NTSTATUS status = CTaskService().ReadXml(m_folder, name, xml);
    EXPECT_TRUE(NT_SUCCESS(status) ||
                status == KVLO::StatusFromHResult(CTaskService::kNotFound) ||
                status == KVLO::StatusFromHResult(CTaskService::kPathNotFound))
        << std::hex << status;
    return xml;
  }
  std::wstring Task() { return Task(m_name); }
  static std::wstring Marker(const std::wstring& xml) {
    return XmlElement(xml, L"Task/RegistrationInfo/Description");
  }
  // The Task Scheduler 1.0 tasks named like the test.
  std::vector<CTaskItem> EarlierTasks() {
    std::vector<CTaskItem> list;
    EXPECT_EQ(CTaskMgmt().EnumerateTaks(m_name, list), STATUS_SUCCESS);
    return list;
  }
  // A Task Scheduler 2.0 task made past the reconciliation, as another
  // program or an earlier run would have left it.
  void Plant(const std::wstring& name, const std::wstring& marker, const JobConfiguration& job) {
    CTaskItem item = Desired(job, name);
    item.comment = marker;
    ASSERT_EQ(CTaskService().Register(m_folder, name,
                                      TimedTaskXml(item, KVLO::SidText(KVLO::ProcessAccountSid()),
                                                   kProgram, TaskRunLevel::Highest)),
              STATUS_SUCCESS);
  }
  // A Task Scheduler 1.0 task, as an earlier build (with the marker) or
  // another program left it.
  void PlantEarlier(const std::wstring& name, const std::wstring& comment,
                    const JobConfiguration& job) {
    CTaskItem item = TaskItemFromJob(job);
    item.comment = comment;
    item.parameters = L"/R";
    ASSERT_EQ(CTaskMgmt().AddTask(item, name, kProgram), STATUS_SUCCESS);
  }

  KVLO::CComScope m_com;
  CScratchDir m_dir;
  CEventMedium m_history{m_dir.Path()};
  CConfiguration m_config{m_dir.Path(), m_history};
  CRecordingService m_tasks;
  CTaskMgmt m_earlier;
  std::wstring m_name;
  std::wstring m_folder;
};

TEST_F(TaskProcessingTest, ATimedJobGetsItsTaskWhichGoesAtExit) {
  const JobConfiguration jobs[] = {
      Job(KVLO::StartEventOnce, 0, 0, L"12/24/2026", L"18:05:00"),
      Job(KVLO::StartEventDaily, 0, 0, L"", L"14:30:00"),
      Job(KVLO::StartEventWeekly, 2, KVLO::WeekdayMonday | KVLO::WeekdayFriday, L"1/5/2026",
          L"7:45:00"),
  };
  const std::wstring account = KVLO::SidText(KVLO::ProcessAccountSid());
  ASSERT_FALSE(account.empty());
  for (const JobConfiguration& job : jobs) {
    SCOPED_TRACE(job.start_event);
    Save(job);
    m_tasks.given.clear();
    CLogCapture log;
    EXPECT_EQ(Process(false), STATUS_SUCCESS);
    EXPECT_TRUE(log.Contains("TaskProcessing", L"TaskProcessing( FALSE )"));
    EXPECT_TRUE(log.Contains("TaskProcessing", L"TaskProcessing() end 0"));

    // Handed over: the job's trigger, the user's account with the highest
    // run level, the program with /R.
    ASSERT_EQ(m_tasks.given.size(), 1u);
    const CTaskItem desired = Desired(job, m_name);
    EXPECT_EQ(m_tasks.given[0], TimedTaskXml(desired, account, kProgram, TaskRunLevel::Highest));

    // Registered in the folder under its name with the marker; where the
    // scheduler keeps the triggers (not Wine) they read back unchanged.
    const std::wstring xml = Task();
    EXPECT_EQ(Marker(xml), kTaskMarker);
    CTaskItem found;
    if (KVLO::TaskItemFromXml(xml, found)) {
      EXPECT_TRUE(KVLO::IsTaskUnchanged(found, desired));
    }

    CLogCapture exitLog;
    EXPECT_EQ(Process(true), STATUS_SUCCESS);
    EXPECT_TRUE(Task().empty());
    EXPECT_TRUE(exitLog.Contains("TaskService", L"remove task " + m_folder + L"\\" + m_name));
  }
}

TEST_F(TaskProcessingTest, TheTaskGoesWhenTheJobNoLongerAsksForIt) {
  JobConfiguration notRunnable = Job(KVLO::StartEventWeekly, 1, KVLO::WeekdaySunday);
  notRunnable.criteria.clear();
  struct Case {
    const char* what;
    JobConfiguration job;
  };
  const Case cases[] = {
      {"started when the device is connected", Job(KVLO::StartEventDeviceConnected)},
      {"started after file changes", Job(KVLO::StartEventFilesChanged)},
      {"not runnable", notRunnable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Save(Job(KVLO::StartEventWeekly, 1, KVLO::WeekdaySunday, L"", L"8:00:00"));
    ASSERT_EQ(Process(false), STATUS_SUCCESS);
    ASSERT_EQ(Marker(Task()), kTaskMarker);

    Save(c.job);
    EXPECT_EQ(Process(false), STATUS_SUCCESS);
    EXPECT_TRUE(Task().empty());
    // And nothing comes back at the next start-up.
    EXPECT_EQ(Process(false), STATUS_SUCCESS);
    EXPECT_TRUE(Task().empty());
  }
}

TEST_F(TaskProcessingTest, AJobThatCannotBeReadLeavesNoTask) {
  Plant(m_name, kTaskMarker, Job(KVLO::StartEventDaily, 1));
  ASSERT_EQ(Marker(Task()), kTaskMarker);
  // No job file in the directory: the job counts as not runnable.
  EXPECT_EQ(Process(false), STATUS_SUCCESS);
  EXPECT_TRUE(Task().empty());
}

// A task without the marker under the very name (another program's) is
// never touched and keeps the program's from being made; one under another
// name in the folder (the logon task, say) stays as it is while the
// program's task comes and goes beside it.
TEST_F(TaskProcessingTest, ATaskWithoutTheMarkerIsNeverTouched) {
  Save(Job(KVLO::StartEventWeekly, 1, KVLO::WeekdayMonday, L"", L"9:00:00"));
  Plant(kOther, kOtherMarker, Job(KVLO::StartEventOnce));
  EXPECT_EQ(Process(false), STATUS_SUCCESS);
  EXPECT_EQ(Marker(Task()), kTaskMarker);
  EXPECT_EQ(Process(true), STATUS_SUCCESS);
  EXPECT_TRUE(Task().empty());
  EXPECT_EQ(Marker(Task(kOther)), kOtherMarker);

  Plant(m_name, L"", Job(KVLO::StartEventOnce, 0, 0, L"2/2/2030", L"2:02:00"));
  for (bool atExit : {false, true}) {
    SCOPED_TRACE(atExit ? "exit" : "start-up");
    m_tasks.given.clear();
    CLogCapture log;
    EXPECT_EQ(Process(atExit), STATUS_SUCCESS);
    EXPECT_FALSE(log.Contains("TaskService", L"remove task"));
    EXPECT_TRUE(m_tasks.given.empty());
    const std::wstring xml = Task();
    EXPECT_FALSE(xml.empty());
    EXPECT_EQ(Marker(xml), L"");
    EXPECT_EQ(Marker(Task(kOther)), kOtherMarker);
  }
}

// The timed task of an earlier build, a Task Scheduler 1.0 task with the
// marker, goes at the first start-up (the new task takes its place) or at
// the uninstaller's removal; 1.0 tasks of others stay.
TEST_F(TaskProcessingTest, TheEarlierBuildsTaskIsReplaced) {
  const std::wstring foreign = L"A " + m_name;
  Save(Job(KVLO::StartEventDaily, 3, 0, L"", L"3:00:00"));
  for (bool atExit : {false, true}) {
    SCOPED_TRACE(atExit ? "exit" : "start-up");
    PlantEarlier(m_name, kTaskMarker, Job(KVLO::StartEventDaily, 3, 0, L"", L"3:00:00"));
    if (!atExit) PlantEarlier(foreign, L"", Job(KVLO::StartEventDaily, 3, 0, L"", L"3:00:00"));
    ASSERT_EQ(EarlierTasks().size(), 2u);
    CLogCapture log;
    EXPECT_EQ(Process(atExit), STATUS_SUCCESS);
    EXPECT_TRUE(
        log.Contains("TaskProcessing", L"remove the earlier build's task " + m_name));
    const std::vector<CTaskItem> earlier = EarlierTasks();
    ASSERT_EQ(earlier.size(), 1u);
    EXPECT_EQ(earlier[0].name, foreign);
    EXPECT_EQ(Marker(Task()), atExit ? L"" : kTaskMarker);
  }
}

TEST_F(TaskProcessingTest, TheSchedulerFailureIsTheResult) {
  Save(Job(KVLO::StartEventDaily, 1));
  const auto absent2 = [](KVLO::CComPtr<ITaskService>&) { return REGDB_E_CLASSNOTREG; };
  const auto absent1 = [](KVLO::CComPtr<ITaskScheduler>&) { return REGDB_E_CLASSNOTREG; };
  const auto refused1 = [](KVLO::CComPtr<ITaskScheduler>&) { return E_ACCESSDENIED; };

  CTaskService broken(absent2);
  CLogCapture log;
  EXPECT_EQ(TaskProcessing(false, m_config, m_name, kProgram, broken, m_earlier, m_folder),
            KVLO::StatusFromHResult(REGDB_E_CLASSNOTREG));
  EXPECT_TRUE(log.Contains("TaskService", L"GetTask() 80040154"));
  EXPECT_TRUE(log.Contains(
      "TaskProcessing",
      L"TaskProcessing() end " + std::to_wstring(static_cast<int>(REGDB_E_CLASSNOTREG))));

  // No Task Scheduler 1.0 means no earlier task, no failure; another failure
  // of it is the result, and the task is made all the same.
  CTaskMgmt noEarlier(absent1);
  EXPECT_EQ(TaskProcessing(false, m_config, m_name, kProgram, m_tasks, noEarlier, m_folder),
            STATUS_SUCCESS);
  EXPECT_EQ(Marker(Task()), kTaskMarker);
  CTaskMgmt refusedEarlier(refused1);
  EXPECT_EQ(TaskProcessing(false, m_config, m_name, kProgram, m_tasks, refusedEarlier, m_folder),
            KVLO::StatusFromHResult(E_ACCESSDENIED));
  EXPECT_EQ(Marker(Task()), kTaskMarker);
}

}  // namespace
