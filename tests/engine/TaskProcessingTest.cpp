#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/Handles.h"
#include "core/Status.h"
#include "devices/TaskMgmt.h"
#include "engine/Configuration.h"
#include "engine/TaskProcessing.h"
#include "history/EventMedium.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "support/TestTasks.h"

using KVLO::CConfiguration;
using KVLO::CEventMedium;
using KVLO::CTaskItem;
using KVLO::CTaskMgmt;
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
// Reconciling with the real Task Scheduler. Every test uses a display name of
// its own, in brackets, so that no test's name is part of another's and
// parallel tests never see each other's tasks.

class TaskProcessingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_com.Usable());
    m_name = KVLOTest::TestTaskName(L"KvloTaskProcessing");
    KVLOTest::RemoveTasksNamed(m_name);
  }
  void TearDown() override { KVLOTest::RemoveTasksNamed(m_name); }

  void Save(const JobConfiguration& job) {
    ASSERT_EQ(m_config.SetCurrentConfiguration(job), STATUS_SUCCESS);
  }
  NTSTATUS Process(bool atExit) {
    return TaskProcessing(atExit, m_config, m_name, kProgram, m_tasks);
  }

  std::vector<CTaskItem> Tasks() {
    std::vector<CTaskItem> list;
    EXPECT_EQ(CTaskMgmt().EnumerateTaks(m_name, list), STATUS_SUCCESS);
    return list;
  }
  // The one task there is, or a failure.
  CTaskItem OnlyTask() {
    std::vector<CTaskItem> list = Tasks();
    EXPECT_EQ(list.size(), 1u);
    return list.empty() ? CTaskItem{} : list[0];
  }

  // A task made past the reconciliation, as another program or an earlier
  // version of the job would have left it.
  void Plant(const std::wstring& name, const std::wstring& comment, const JobConfiguration& job) {
    CTaskItem item = TaskItemFromJob(job);
    item.comment = comment;
    item.parameters = L"/R";
    ASSERT_EQ(CTaskMgmt().AddTask(item, name, kProgram), STATUS_SUCCESS);
  }

  KVLO::CComScope m_com;
  CScratchDir m_dir;
  CEventMedium m_history{m_dir.Path()};
  CConfiguration m_config{m_dir.Path(), m_history};
  CTaskMgmt m_tasks;
  std::wstring m_name;
};

TEST_F(TaskProcessingTest, ATimedJobGetsItsTaskWhichGoesAtExit) {
  struct Case {
    const char* what;
    JobConfiguration job;
    TASK_TRIGGER_TYPE type;
    WORD interval;
    WORD days;
    Begin begin;
  };
  const Case cases[] = {
      {"once",
       Job(KVLO::StartEventOnce, 0, 0, L"12/24/2026", L"18:05:00"),
       TASK_TIME_TRIGGER_ONCE,
       0,
       0,
       {2026, 12, 24, 18, 5}},
      {"daily, recur 0, no date",
       Job(KVLO::StartEventDaily, 0, 0, L"", L"14:30:00"),
       TASK_TIME_TRIGGER_DAILY,
       1,
       0,
       {1899, 12, 30, 14, 30}},
      {"weekly, recur 2, monday and friday",
       Job(KVLO::StartEventWeekly, 2, KVLO::WeekdayMonday | KVLO::WeekdayFriday, L"1/5/2026",
           L"7:45:00"),
       TASK_TIME_TRIGGER_WEEKLY,
       2,
       TASK_MONDAY | TASK_FRIDAY,
       {2026, 1, 5, 7, 45}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Save(c.job);
    CLogCapture log;
    EXPECT_EQ(Process(false), STATUS_SUCCESS);
    EXPECT_TRUE(log.Contains("TaskProcessing", L"TaskProcessing( FALSE )"));
    EXPECT_TRUE(log.Contains("TaskProcessing", L"TaskProcessing() end 0"));

    const CTaskItem task = OnlyTask();
    EXPECT_EQ(task.name, m_name);
    EXPECT_EQ(task.comment, kTaskMarker);
    EXPECT_TRUE(task.enabled);
    EXPECT_EQ(task.triggerType, c.type);
    ExpectBegin(task.begin, c.begin);
    if (c.type == TASK_TIME_TRIGGER_DAILY) {
      EXPECT_EQ(task.details.Daily.DaysInterval, c.interval);
    }
    if (c.type == TASK_TIME_TRIGGER_WEEKLY) {
      EXPECT_EQ(task.details.Weekly.WeeksInterval, c.interval);
      EXPECT_EQ(task.details.Weekly.rgfDaysOfTheWeek, c.days);
    }

    CLogCapture exitLog;
    EXPECT_EQ(Process(true), STATUS_SUCCESS);
    EXPECT_TRUE(Tasks().empty());
    EXPECT_TRUE(exitLog.Contains("TaskProcessing", L"TaskProcessing( TRUE )"));
    EXPECT_TRUE(exitLog.Contains("TaskMgmt", L"delete scheduled task " + m_name));
    EXPECT_TRUE(exitLog.Contains("TaskProcessing", L"TaskProcessing() end 0"));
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
    ASSERT_EQ(Tasks().size(), 1u);

    Save(c.job);
    EXPECT_EQ(Process(false), STATUS_SUCCESS);
    EXPECT_TRUE(Tasks().empty());
    // And nothing comes back at the next start-up.
    EXPECT_EQ(Process(false), STATUS_SUCCESS);
    EXPECT_TRUE(Tasks().empty());
  }
}

TEST_F(TaskProcessingTest, AJobThatCannotBeReadLeavesNoTask) {
  Plant(m_name, kTaskMarker, Job(KVLO::StartEventDaily, 1));
  // No job file in the directory: the job counts as not runnable.
  EXPECT_EQ(Process(false), STATUS_SUCCESS);
  EXPECT_TRUE(Tasks().empty());
}

TEST_F(TaskProcessingTest, ATaskWithoutTheMarkerIsNeverTouched) {
  Plant(m_name, L"", Job(KVLO::StartEventOnce, 0, 0, L"2/2/2030", L"2:02:00"));
  Save(Job(KVLO::StartEventWeekly, 1, KVLO::WeekdayMonday, L"", L"9:00:00"));

  for (bool atExit : {false, true}) {
    SCOPED_TRACE(atExit ? "exit" : "start-up");
    CLogCapture log;
    EXPECT_EQ(Process(atExit), STATUS_SUCCESS);
    EXPECT_FALSE(log.Contains("TaskMgmt", L"delete scheduled task " + m_name));
    EXPECT_FALSE(log.Contains("TaskMgmt", L"add scheduled task " + m_name));
    const CTaskItem task = OnlyTask();
    EXPECT_EQ(task.comment, L"");
    EXPECT_EQ(task.triggerType, TASK_TIME_TRIGGER_ONCE);
    ExpectBegin(task.begin, {2030, 2, 2, 2, 2});
  }
}

// A task of another program whose name merely contains the program's does
// not keep the program's own task from being made, and stays as it is.
TEST_F(TaskProcessingTest, AForeignTaskWithALongerNameDoesNotStandInTheWay) {
  const std::wstring foreign = L"Helper of " + m_name;
  Plant(foreign, L"", Job(KVLO::StartEventDaily, 3, 0, L"", L"3:00:00"));
  Save(Job(KVLO::StartEventWeekly, 1, KVLO::WeekdayMonday, L"", L"9:00:00"));

  EXPECT_EQ(Process(false), STATUS_SUCCESS);
  std::vector<CTaskItem> tasks = Tasks();
  ASSERT_EQ(tasks.size(), 2u);
  const auto own = std::find_if(tasks.begin(), tasks.end(),
                                [&](const CTaskItem& task) { return task.name == m_name; });
  ASSERT_NE(own, tasks.end());
  EXPECT_EQ(own->comment, kTaskMarker);
  EXPECT_EQ(own->triggerType, TASK_TIME_TRIGGER_WEEKLY);
  const auto other = std::find_if(tasks.begin(), tasks.end(),
                                  [&](const CTaskItem& task) { return task.name == foreign; });
  ASSERT_NE(other, tasks.end());
  EXPECT_EQ(other->comment, L"");
}

TEST_F(TaskProcessingTest, OnlyTheMarkedOfTwoTasksIsReconciled) {
  const std::wstring foreign = L"A " + m_name;
  const std::wstring marked = L"B " + m_name;
  Plant(foreign, L"", Job(KVLO::StartEventDaily, 3, 0, L"", L"3:00:00"));
  Plant(marked, kTaskMarker, Job(KVLO::StartEventDaily, 3, 0, L"", L"3:00:00"));
  Save(Job(KVLO::StartEventWeekly, 2, KVLO::WeekdayMonday | KVLO::WeekdayFriday, L"", L"7:45:00"));

  EXPECT_EQ(Process(false), STATUS_SUCCESS);
  std::vector<CTaskItem> tasks = Tasks();
  ASSERT_EQ(tasks.size(), 2u);
  for (const CTaskItem& task : tasks) {
    SCOPED_TRACE(KVLOTest::Narrow(task.name));
    if (task.name == foreign) {
      EXPECT_EQ(task.comment, L"");
      EXPECT_EQ(task.triggerType, TASK_TIME_TRIGGER_DAILY);
      EXPECT_EQ(task.details.Daily.DaysInterval, 3);
    } else {
      // The marked task was replaced by the program's own, under its name.
      EXPECT_EQ(task.name, m_name);
      EXPECT_EQ(task.comment, kTaskMarker);
      EXPECT_EQ(task.triggerType, TASK_TIME_TRIGGER_WEEKLY);
      EXPECT_EQ(task.details.Weekly.WeeksInterval, 2);
      EXPECT_EQ(task.details.Weekly.rgfDaysOfTheWeek, TASK_MONDAY | TASK_FRIDAY);
    }
  }

  // At exit only the program's task goes.
  EXPECT_EQ(Process(true), STATUS_SUCCESS);
  tasks = Tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].name, foreign);
}

TEST_F(TaskProcessingTest, AnUnchangedWeeklyTaskStaysAndAChangedOneIsRenewed) {
  Save(Job(KVLO::StartEventWeekly, 2, KVLO::WeekdayMonday | KVLO::WeekdayFriday, L"1/5/2026",
           L"7:45:00"));
  ASSERT_EQ(Process(false), STATUS_SUCCESS);

  {
    SCOPED_TRACE("same job");
    CLogCapture log;
    EXPECT_EQ(Process(false), STATUS_SUCCESS);
    EXPECT_FALSE(log.Contains("TaskMgmt", L"delete scheduled task " + m_name));
    EXPECT_FALSE(log.Contains("TaskMgmt", L"add scheduled task " + m_name));
    EXPECT_EQ(OnlyTask().details.Weekly.WeeksInterval, 2);
  }
  struct Change {
    const char* what;
    JobConfiguration job;
  };
  const Change changes[] = {
      {"other days", Job(KVLO::StartEventWeekly, 2, KVLO::WeekdayTuesday, L"1/5/2026", L"7:45:00")},
      {"other interval",
       Job(KVLO::StartEventWeekly, 3, KVLO::WeekdayTuesday, L"1/5/2026", L"7:45:00")},
      {"other time", Job(KVLO::StartEventWeekly, 3, KVLO::WeekdayTuesday, L"1/5/2026", L"7:46:00")},
      {"other date", Job(KVLO::StartEventWeekly, 3, KVLO::WeekdayTuesday, L"1/6/2026", L"7:46:00")},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    Save(change.job);
    CLogCapture log;
    EXPECT_EQ(Process(false), STATUS_SUCCESS);
    EXPECT_TRUE(log.Contains("TaskMgmt", L"delete scheduled task " + m_name));
    EXPECT_TRUE(log.Contains("TaskMgmt", L"add scheduled task " + m_name));
    const CTaskItem task = OnlyTask();
    const CTaskItem desired = TaskItemFromJob(change.job);
    EXPECT_EQ(task.details.Weekly.WeeksInterval, desired.details.Weekly.WeeksInterval);
    EXPECT_EQ(task.details.Weekly.rgfDaysOfTheWeek, desired.details.Weekly.rgfDaysOfTheWeek);
    ExpectBegin(task.begin, {desired.begin.wYear, desired.begin.wMonth, desired.begin.wDay,
                             desired.begin.wHour, desired.begin.wMinute});
  }
}

TEST_F(TaskProcessingTest, ADailyTaskIsRenewedAtEveryCall) {
  Save(Job(KVLO::StartEventDaily, 1, 0, L"", L"6:00:00"));
  ASSERT_EQ(Process(false), STATUS_SUCCESS);
  CLogCapture log;
  EXPECT_EQ(Process(false), STATUS_SUCCESS);
  EXPECT_TRUE(log.Contains("TaskMgmt", L"delete scheduled task " + m_name));
  EXPECT_TRUE(log.Contains("TaskMgmt", L"add scheduled task " + m_name));
  EXPECT_EQ(OnlyTask().triggerType, TASK_TIME_TRIGGER_DAILY);
}

TEST_F(TaskProcessingTest, TheSchedulerFailureIsTheResult) {
  Save(Job(KVLO::StartEventDaily, 1));
  CTaskMgmt broken([](KVLO::CComPtr<ITaskScheduler>&) { return REGDB_E_CLASSNOTREG; });
  CLogCapture log;
  EXPECT_EQ(TaskProcessing(false, m_config, m_name, kProgram, broken),
            static_cast<NTSTATUS>(REGDB_E_CLASSNOTREG));
  EXPECT_TRUE(log.Contains("TaskMgmt", L"Failed @AddTask with 80040154"));
  EXPECT_TRUE(log.Contains(
      "TaskProcessing",
      L"TaskProcessing() end " + std::to_wstring(static_cast<int>(REGDB_E_CLASSNOTREG))));
  EXPECT_TRUE(Tasks().empty());
}

}  // namespace
