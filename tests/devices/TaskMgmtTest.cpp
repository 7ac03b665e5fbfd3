/*
 * Tests CTaskMgmt against the real task scheduler and against scheduler factories passed to its
 * constructor. The fixture tests store tasks with AddTask, read them back through EnumerateTaks
 * and directly through ITask from OpenTask, and remove them with DeleteTask. Every task name
 * carries a per-test tag that SetUp and TearDown clear away. The TaskMgmtScheduler tests count
 * factory calls to check that a failed creation is retried at each operation and that a made
 * scheduler is kept. CScriptedScheduler answers Delete from a list to check the busy retry.
 * CLogCapture checks the "Failed @<method> with <hex>" log lines.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <string>
#include <utility>
#include <vector>

#include "core/Handles.h"
#include "core/Status.h"
#include "devices/TaskMgmt.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "support/TestTasks.h"

using KVLO::CComPtr;
using KVLO::CTaskItem;
using KVLO::CTaskMgmt;
using KVLOTest::CLogCapture;
using KVLOTest::Narrow;

namespace {

// Never started by these tests: the tasks are deleted long before they could run.
constexpr wchar_t kProgram[] = L"C:\\kvlo-task-test\\kvlo.exe";
// Stored as the comment of the tasks; the read-back checks that it comes back unchanged, and one
// test clears it to check that an empty comment lists as empty.
constexpr wchar_t kMarker[] = L"0B1E5E57-7A5C-4F00-9E11-7E57000000AA";

// Eight lower-case hex digits without a prefix, e.g. REGDB_E_CLASSNOTREG gives "80040154", the
// form the log lines are matched in; 16 characters hold the eight digits and the terminator.
std::wstring Hex(NTSTATUS status) {
  wchar_t text[16];
  std::swprintf(text, 16, L"%08x", static_cast<unsigned>(status));
  return text;
}

// Seconds, milliseconds and day of week stay zero, and SameTime compares those too, so the
// scheduler must give them back as zero.
SYSTEMTIME Date(WORD year, WORD month, WORD day, WORD hour, WORD minute) {
  SYSTEMTIME time{};
  time.wYear = year;
  time.wMonth = month;
  time.wDay = day;
  time.wHour = hour;
  time.wMinute = minute;
  return time;
}

// Every field counts, wDayOfWeek and wMilliseconds included, not only the date and the minute.
bool SameTime(const SYSTEMTIME& a, const SYSTEMTIME& b) {
  return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDay == b.wDay && a.wHour == b.wHour &&
         a.wMinute == b.wMinute && a.wSecond == b.wSecond && a.wDayOfWeek == b.wDayOfWeek &&
         a.wMilliseconds == b.wMilliseconds;
}

// The name is left empty, because AddTask takes it separately. Daily and weekly callers fill the
// trigger details themselves.
CTaskItem Item(TASK_TRIGGER_TYPE type, const SYSTEMTIME& begin, bool enabled = true) {
  CTaskItem item;
  item.parameters = L"/R";
  item.comment = kMarker;
  item.triggerType = type;
  item.begin = begin;
  item.enabled = enabled;
  return item;
}

// The scheduler as the tests see it, apart from the code under test.
CComPtr<ITask> OpenTask(const std::wstring& name) {
  // Made independently of the CTaskMgmt under test. Either failure returns an empty pointer, which
  // callers reject with ASSERT_TRUE.
  CComPtr<ITaskScheduler> scheduler;
  CComPtr<ITask> task;
  if (FAILED(CTaskMgmt::CreateSystemScheduler(scheduler))) return task;
  CComPtr<IUnknown> unknown;
  if (FAILED(scheduler->Activate(name.c_str(), IID_ITask, unknown.Put()))) return task;
  unknown.As(IID_ITask, task);
  return task;
}

// Every test names its tasks after itself, in brackets, so that no test's
// name is part of another's and parallel tests never see each other's tasks.
class TaskMgmtTest : public ::testing::Test {
 protected:
  // Tasks left under the same tag by an earlier run are removed before the test starts, and again
  // in TearDown, so a failed assertion leaves nothing behind.
  void SetUp() override {
    ASSERT_TRUE(m_com.Usable());
    m_tag = KVLOTest::TestTaskName(L"KvloTaskMgmt");
    KVLOTest::RemoveTasksNamed(m_tag);
  }
  void TearDown() override { KVLOTest::RemoveTasksNamed(m_tag); }

  // EXPECT rather than ASSERT: a failed enumeration is recorded and the list, possibly empty, is
  // still returned. The name works as a substring filter, as the second test shows.
  std::vector<CTaskItem> List(const std::wstring& name) {
    std::vector<CTaskItem> list;
    EXPECT_EQ(m_tasks.EnumerateTaks(name, list), STATUS_SUCCESS);
    return list;
  }

  // Declared before m_tasks, so COM is set up before CTaskMgmt is built and torn down only after
  // it is destroyed.
  KVLO::CComScope m_com;
  CTaskMgmt m_tasks;
  std::wstring m_tag;
};

TEST_F(TaskMgmtTest, TasksReadBackAsCreated) {
  struct Case {
    const char* what;
    CTaskItem item;
    // Expected DaysInterval or WeeksInterval; only the daily and weekly cases check it.
    WORD interval;
    WORD days;
  };
  std::vector<Case> cases;
  cases.push_back({"once", Item(TASK_TIME_TRIGGER_ONCE, Date(2026, 12, 24, 18, 5)), 0, 0});
  {
    // A begin on the date the case calls the zero date must still come back unchanged, not be
    // taken as unset.
    CTaskItem daily = Item(TASK_TIME_TRIGGER_DAILY, Date(1899, 12, 30, 14, 30));
    daily.details.Daily.DaysInterval = 1;
    cases.push_back({"daily from the zero date", daily, 1, 0});
  }
  {
    CTaskItem weekly = Item(TASK_TIME_TRIGGER_WEEKLY, Date(2025, 1, 6, 7, 45));
    weekly.details.Weekly.WeeksInterval = 2;
    weekly.details.Weekly.rgfDaysOfTheWeek = TASK_MONDAY | TASK_FRIDAY;
    cases.push_back({"weekly on monday and friday", weekly, 2, TASK_MONDAY | TASK_FRIDAY});
  }
  cases.push_back({"disabled", Item(TASK_TIME_TRIGGER_ONCE, Date(2026, 1, 2, 3, 4), false), 0, 0});

  int number = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // "tag 1" to "tag 4": each case gets its own task, and every name contains the tag, so
    // TearDown removes them all.
    const std::wstring name = m_tag + L" " + std::to_wstring(++number);
    c.item.name = name;
    CLogCapture log;
    ASSERT_EQ(m_tasks.AddTask(c.item, name, kProgram), STATUS_SUCCESS);
    EXPECT_EQ(c.item.name, name);
    if (c.item.triggerType == TASK_TIME_TRIGGER_WEEKLY) {
      const std::vector<std::wstring> lines = log.Lines();
      std::vector<std::wstring> messages;
      for (const std::wstring& line : lines) {
        // Keeps lines that start with "TaskMgmt(" and cuts everything up to the first ") ", so
        // "TaskMgmt(…) monday" gives "monday".
        if (line.rfind(L"TaskMgmt(", 0) == 0) messages.push_back(line.substr(line.find(L") ") + 2));
      }
      // In order: the add line, the start without zero padding, the week interval, then one line
      // per day set in rgfDaysOfTheWeek.
      const std::vector<std::wstring> expected = {L"add scheduled task " + name,
                                                  L"start 2025-1-6 7:45", L"weekly - recur 2",
                                                  L"monday", L"friday"};
      EXPECT_EQ(messages, expected);
    }

    std::vector<CTaskItem> list = List(name);
    ASSERT_EQ(list.size(), 1u);
    const CTaskItem& found = list[0];
    EXPECT_EQ(found.name, name) << "listed without the file suffix";
    EXPECT_EQ(found.comment, kMarker);
    EXPECT_EQ(found.triggerType, c.item.triggerType);
    EXPECT_EQ(found.enabled, c.item.enabled);
    EXPECT_TRUE(SameTime(found.begin, c.item.begin))
        << found.begin.wYear << "-" << found.begin.wMonth << "-" << found.begin.wDay << " "
        << found.begin.wHour << ":" << found.begin.wMinute;
    // No end was set, so the read-back end must be all zero.
    EXPECT_TRUE(SameTime(found.end, SYSTEMTIME{}));
    if (c.item.triggerType == TASK_TIME_TRIGGER_DAILY) {
      EXPECT_EQ(found.details.Daily.DaysInterval, c.interval);
    } else if (c.item.triggerType == TASK_TIME_TRIGGER_WEEKLY) {
      EXPECT_EQ(found.details.Weekly.WeeksInterval, c.interval);
      EXPECT_EQ(found.details.Weekly.rgfDaysOfTheWeek, c.days);
    }

    // What the scheduler starts, and as whom: the program with /R, for the
    // logged-on user who made the task, without a stored password.
    CComPtr<ITask> task = OpenTask(name);
    ASSERT_TRUE(task);
    KVLO::CCoTaskMemString parameters;
    ASSERT_EQ(task->GetParameters(parameters.Put()), S_OK);
    EXPECT_STREQ(parameters.CStr(), L"/R");
    KVLO::CCoTaskMemString application;
    ASSERT_EQ(task->GetApplicationName(application.Put()), S_OK);
    EXPECT_STREQ(application.CStr(), kProgram);
    DWORD flags = 0;
    ASSERT_EQ(task->GetFlags(&flags), S_OK);
    EXPECT_TRUE(flags & TASK_FLAG_RUN_ONLY_IF_LOGGED_ON);
    // The disabled flag must be set exactly when the item was not enabled.
    EXPECT_EQ((flags & TASK_FLAG_DISABLED) != 0, !c.item.enabled);
    // Wine keeps no account with a stored task (reading it gives
    // ERROR_FILE_NOT_FOUND); Windows gives the account back.
    KVLO::CCoTaskMemString account;
    const HRESULT accountRead = task->GetAccountInformation(account.Put());
    if (accountRead != HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
      ASSERT_EQ(accountRead, S_OK);
      wchar_t user[256] = {};
      DWORD userChars = 256;
      ASSERT_TRUE(::GetUserNameW(user, &userChars));
      const std::wstring owner = account.CStr();
      EXPECT_FALSE(owner.empty()) << "never the local system account";
      EXPECT_EQ(owner.substr(owner.find_last_of(L'\\') + 1), user) << Narrow(owner);
    }
  }
}

// One name starts with the tag and one ends with it, so a listing by the tag must match inside
// names, not only at the start.
TEST_F(TaskMgmtTest, ListsTasksWhoseNameContainsTheTextCaseSensitively) {
  CTaskItem first = Item(TASK_TIME_TRIGGER_ONCE, Date(2026, 5, 1, 9, 0));
  CTaskItem second = first;
  second.comment.clear();
  ASSERT_EQ(m_tasks.AddTask(first, L"A " + m_tag, kProgram), STATUS_SUCCESS);
  ASSERT_EQ(m_tasks.AddTask(second, m_tag + L" B", kProgram), STATUS_SUCCESS);

  std::vector<CTaskItem> list = List(m_tag);
  ASSERT_EQ(list.size(), 2u);
  std::vector<std::wstring> names = {list[0].name, list[1].name};
  // Sorted because the order of the listing is not part of what is checked.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::wstring>{L"A " + m_tag, m_tag + L" B"}));
  for (const CTaskItem& item : list) {
    EXPECT_EQ(item.comment, item.name == m_tag + L" B" ? L"" : kMarker);
  }

  std::wstring lower = m_tag;
  // Lower-cases the whole tag; a search that ignored case would then still find both tasks.
  for (wchar_t& c : lower) c = static_cast<wchar_t>(::towlower(c));
  EXPECT_TRUE(List(lower).empty());
  // The full name of the first task matches only that task.
  EXPECT_EQ(List(L"A " + m_tag).size(), 1u);
}

// A second AddTask under a name already in use must fail with kNameTaken and leave the first
// task's comment and trigger in place.
TEST_F(TaskMgmtTest, ATakenNameIsNotOverwritten) {
  CTaskItem foreign = Item(TASK_TIME_TRIGGER_ONCE, Date(2026, 5, 1, 9, 0));
  foreign.comment = L"someone else's";
  ASSERT_EQ(m_tasks.AddTask(foreign, m_tag, kProgram), STATUS_SUCCESS);

  CLogCapture log;
  CTaskItem mine = Item(TASK_TIME_TRIGGER_WEEKLY, Date(2026, 6, 1, 10, 0));
  mine.details.Weekly.WeeksInterval = 1;
  const NTSTATUS added = m_tasks.AddTask(mine, m_tag, kProgram);
  EXPECT_EQ(added, CTaskMgmt::kNameTaken) << Narrow(Hex(added));
  EXPECT_TRUE(log.Contains("TaskMgmt", L"Failed @AddTask with " + Hex(added)));

  std::vector<CTaskItem> list = List(m_tag);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].comment, L"someone else's");
  EXPECT_EQ(list[0].triggerType, TASK_TIME_TRIGGER_ONCE);
}

// Every part of the begin is set to 0xFFFF. Whichever step refuses it, no task may remain listed
// under the name afterwards.
TEST_F(TaskMgmtTest, ATaskTheSchedulerRefusesIsNotLeftBehind) {
  // A begin whose parts could not be converted: the trigger is refused.
  CTaskItem item = Item(TASK_TIME_TRIGGER_ONCE, Date(0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF));
  CLogCapture log;
  const NTSTATUS added = m_tasks.AddTask(item, m_tag, kProgram);
  EXPECT_FALSE(NT_SUCCESS(added));
  EXPECT_TRUE(log.Contains("TaskMgmt", L"Failed @AddTask with " + Hex(added)));
  EXPECT_TRUE(List(m_tag).empty());
}

TEST_F(TaskMgmtTest, DeleteRemovesTheTaskAndReportsAMissingOne) {
  CTaskItem item = Item(TASK_TIME_TRIGGER_ONCE, Date(2026, 5, 1, 9, 0));
  // The item never gets a name from the test, yet DeleteTask logs the tag, so AddTask must store
  // the name in item.name.
  ASSERT_EQ(m_tasks.AddTask(item, m_tag, kProgram), STATUS_SUCCESS);
  // Right after it was stored, as the program does at a renewal.
  EXPECT_EQ(m_tasks.DeleteTask(item), STATUS_SUCCESS);
  EXPECT_TRUE(List(m_tag).empty());

  CLogCapture log;
  // Deleting the same item a second time must fail and log both the delete and the failure.
  const NTSTATUS again = m_tasks.DeleteTask(item);
  EXPECT_FALSE(NT_SUCCESS(again));
  EXPECT_TRUE(log.Contains("TaskMgmt", L"delete scheduled task " + m_tag));
  EXPECT_TRUE(log.Contains("TaskMgmt", L"Failed @DeleteTask with " + Hex(again)));
}

// The factory either fails or returns S_OK without setting the interface, and every operation must
// then report the code listed for the case.
TEST(TaskMgmtScheduler, EveryOperationReportsASchedulerThatCannotBeMade) {
  struct Case {
    const char* what;
    HRESULT made;
    HRESULT expected;
  };
  const Case cases[] = {{"creation fails", REGDB_E_CLASSNOTREG, REGDB_E_CLASSNOTREG},
                        {"creation gives no interface", S_OK, CO_E_ERRORINAPP}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int calls = 0;
    CTaskMgmt tasks([&](CComPtr<ITaskScheduler>&) {
      ++calls;
      return c.made;
    });
    const std::wstring code = Hex(c.expected);
    CLogCapture log;
    // Starts with one element, so an empty list afterwards shows that a failed enumeration clears
    // it.
    std::vector<CTaskItem> list(1);
    EXPECT_EQ(tasks.EnumerateTaks(L"x", list), c.expected);
    EXPECT_TRUE(list.empty());
    CTaskItem item;
    EXPECT_EQ(tasks.AddTask(item, L"x", kProgram), c.expected);
    EXPECT_EQ(tasks.DeleteTask(item), c.expected);
    // Three calls for three operations: a failed creation is not remembered, each operation tries
    // again.
    EXPECT_EQ(calls, 3) << "tried again at every operation";
    EXPECT_TRUE(log.Contains("TaskMgmt", L"Failed @EnumerateTaks with " + code));
    EXPECT_TRUE(log.Contains("TaskMgmt", L"Failed @AddTask with " + code));
    EXPECT_TRUE(log.Contains("TaskMgmt", L"Failed @DeleteTask with " + code));
  }
}

// A scheduler whose Delete answers from a script; nothing else is used.
class CScriptedScheduler final : public ITaskScheduler {
 public:
  // The object lives on the stack with its count starting at 1. Release never deletes it, so
  // References() can show that every reference taken was given back.
  explicit CScriptedScheduler(std::vector<HRESULT> answers) : m_answers(std::move(answers)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_ITaskScheduler) {
      *out = this;
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++m_references; }
  ULONG STDMETHODCALLTYPE Release() override { return --m_references; }
  HRESULT STDMETHODCALLTYPE SetTargetComputer(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTargetComputer(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Enum(IEnumWorkItems**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Activate(LPCWSTR, REFIID, IUnknown**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Delete(LPCWSTR) override {
    // Answers with the entry at the call's index, then repeats the last one, so {busy} answers
    // busy to every call; answers must not be empty.
    const size_t call = m_deletes++;
    return call < m_answers.size() ? m_answers[call] : m_answers.back();
  }
  HRESULT STDMETHODCALLTYPE NewWorkItem(LPCWSTR, REFCLSID, REFIID, IUnknown**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE AddWorkItem(LPCWSTR, IScheduledWorkItem*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE IsOfType(LPCWSTR, REFIID) override { return E_NOTIMPL; }

  size_t Deletes() const { return m_deletes; }
  ULONG References() const { return m_references; }

 private:
  std::vector<HRESULT> m_answers;
  size_t m_deletes = 0;
  ULONG m_references = 1;
};

TEST(TaskMgmtScheduler, ADeleteIsTriedAgainWhileTheTaskFileIsBusy) {
  constexpr HRESULT kBusy = CTaskMgmt::kTaskFileBusy;
  struct Case {
    const char* what;
    std::vector<HRESULT> answers;
    HRESULT expected;
    size_t deletes;
  };
  // "busy twice" stops at the third call's S_OK. "busy for good" gives up after kBusyAttempts
  // calls. Any other failure ends at the first call.
  const Case cases[] = {
      {"busy twice", {kBusy, kBusy, S_OK}, S_OK, 3},
      {"busy for good", {kBusy}, kBusy, CTaskMgmt::kBusyAttempts},
      {"another failure is final", {E_ACCESSDENIED, S_OK}, E_ACCESSDENIED, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CScriptedScheduler scheduler(c.answers);
    {
      CTaskMgmt tasks([&](CComPtr<ITaskScheduler>& out) {
        out = CComPtr<ITaskScheduler>::Copy(&scheduler);
        return S_OK;
      });
      CTaskItem item;
      item.name = L"busy";
      EXPECT_EQ(tasks.DeleteTask(item), c.expected);
    }
    EXPECT_EQ(scheduler.Deletes(), c.deletes);
    EXPECT_EQ(scheduler.References(), 1u);
  }
}

// Two enumerations with one factory call: once the scheduler is made, CTaskMgmt keeps it for later
// operations.
TEST(TaskMgmtScheduler, TheSchedulerIsMadeOnceAndKept) {
  KVLO::CComScope com;
  int calls = 0;
  CTaskMgmt tasks([&](CComPtr<ITaskScheduler>& scheduler) {
    ++calls;
    return CTaskMgmt::CreateSystemScheduler(scheduler);
  });
  std::vector<CTaskItem> list;
  EXPECT_EQ(tasks.EnumerateTaks(L"KvloTaskMgmt[none]", list), STATUS_SUCCESS);
  EXPECT_EQ(tasks.EnumerateTaks(L"KvloTaskMgmt[none]", list), STATUS_SUCCESS);
  EXPECT_EQ(calls, 1);
}

}  // namespace
