// The task that starts the program at logon: what the setup program hands
// the Task Scheduler (its XML, read back through the scheduler's own parser)
// and its life in the scheduler (registered, read back, removed); and the
// reader of the scheduler's XML.
#include <gtest/gtest.h>

#include <string>

#include "core/Handles.h"
#include "core/ProcessToken.h"
#include "core/Status.h"
#include "devices/LogonTask.h"
#include "support/TestSupport.h"
#include "support/TestTasks.h"

namespace KVLO::Test {
namespace {

// The reader the tests and the timed task's upkeep read the scheduler's XML
// with: a name is never found as the start of a longer one, an empty element
// reads empty but is there, and a missing one is not.
TEST(XmlElementTest, FindsElementsByTheirPath) {
  const std::wstring xml =
      L"<?xml version=\"1.0\"?><Tasks><X>no</X></Tasks><Task a=\"1\"><Triggers>"
      L"<TimeTriggerX>no</TimeTriggerX><TimeTrigger><Enabled>true</Enabled></TimeTrigger>"
      L"</Triggers><DaysOfWeek><Monday/><Friday /></DaysOfWeek></Task>";
  struct Case {
    const wchar_t* path;
    const wchar_t* text;
    bool there;
  };
  const Case cases[] = {
      {L"Task/Triggers/TimeTrigger/Enabled", L"true", true},
      {L"Task/X", L"", false},
      {L"Task/DaysOfWeek/Monday", L"", true},
      {L"Task/DaysOfWeek/Friday", L"", true},
      {L"Task/DaysOfWeek/Sunday", L"", false},
      {L"Task/Triggers/CalendarTrigger", L"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(KVLOTest::Narrow(c.path));
    EXPECT_EQ(XmlElement(xml, c.path), c.text);
    EXPECT_EQ(HasXmlElement(xml, c.path), c.there);
  }
  EXPECT_EQ(XmlEscaped(L"a&b<c>\"d\""), L"a&amp;b&lt;c&gt;&quot;d&quot;");
}

TEST(LogonTaskTest, TheTaskStartsTheProgramAtTheUsersLogonWithTheHighestRights) {
  const std::wstring program = L"C:\\Program Files\\A&B <Kavlo>\\kvlo.exe";
  const std::wstring account = L"S-1-5-21-1111-2222-3333-1001";
  const std::wstring xml = LogonTaskXml(account, program);

  EXPECT_EQ(XmlElement(xml, L"Task/Triggers/LogonTrigger/UserId"), account)
      << "the installing user's logon, no one else's";
  EXPECT_EQ(XmlElement(xml, L"Task/Triggers/LogonTrigger/Enabled"), L"true");
  EXPECT_EQ(XmlElement(xml, L"Task/Principals/Principal/UserId"), account);
  EXPECT_EQ(XmlElement(xml, L"Task/Principals/Principal/LogonType"), L"InteractiveToken")
      << "in the user's session, no password stored";
  EXPECT_EQ(XmlElement(xml, L"Task/Principals/Principal/RunLevel"), L"HighestAvailable");
  EXPECT_EQ(XmlElement(xml, L"Task/Actions/Exec/Command"),
            L"C:\\Program Files\\A&amp;B &lt;Kavlo&gt;\\kvlo.exe");
  EXPECT_EQ(XmlElement(xml, L"Task/Actions/Exec/Arguments"), L"/S");
  EXPECT_EQ(XmlElement(xml, L"Task/Settings/ExecutionTimeLimit"), L"PT0S")
      << "the program runs for the whole session";
  EXPECT_EQ(XmlElement(xml, L"Task/Settings/DisallowStartIfOnBatteries"), L"false");
  EXPECT_EQ(XmlElement(xml, L"Task/RegistrationInfo/Description"), kLogonTaskMarker);

  // The scheduler's own parser takes it (Wine's reads no triggers; where
  // it does, it finds the logon trigger).
  CComScope com;
  LONG triggers = 0;
  TASK_TRIGGER_TYPE2 type = TASK_TRIGGER_EVENT;
  ASSERT_EQ(KVLOTest::ParseTaskXml(xml, triggers, type), S_OK);
  if (triggers != 0) {
    EXPECT_EQ(triggers, 1);
    EXPECT_EQ(type, TASK_TRIGGER_LOGON);
  }
}

// An update keeps the account the program's task runs for: the setup of
// another administrator or of the system registers it for that account
// again, never for itself. A task that is not the program's names none.
TEST(LogonTaskTest, TheAccountOfAnEarlierTaskIsKept) {
  const std::wstring program = L"C:\\Program Files\\Zorvik Kavlo\\kvlo.exe";
  const std::wstring user = L"S-1-5-21-1111-2222-3333-1001";
  EXPECT_EQ(LogonTaskAccount(LogonTaskXml(user, program)), user);
  std::wstring foreign = LogonTaskXml(user, program);
  const size_t marker = foreign.find(kLogonTaskMarker);
  ASSERT_NE(marker, std::wstring::npos);
  foreign.replace(marker, 1, L"0");
  EXPECT_EQ(LogonTaskAccount(foreign), L"");
  EXPECT_EQ(LogonTaskAccount(L""), L"");
}

TEST(LogonTaskTest, IsRegisteredReadBackAndRemovedInItsOwnFolder) {
  CComScope com;
  CLogonTask task;
  const std::wstring account = SidText(ProcessAccountSid());
  ASSERT_FALSE(account.empty());
  ASSERT_EQ(task.Register(account, L"C:\\Program Files\\Zorvik Kavlo\\kvlo.exe"),
            STATUS_SUCCESS);
  // Again, over the first: an update registers it anew.
  ASSERT_EQ(task.Register(account, L"C:\\Program Files\\Zorvik Kavlo\\kvlo.exe"),
            STATUS_SUCCESS);
  std::wstring xml;
  ASSERT_EQ(task.ReadXml(xml), STATUS_SUCCESS);
  EXPECT_EQ(XmlElement(xml, L"Task/RegistrationInfo/Description"), kLogonTaskMarker);

  EXPECT_EQ(task.Remove(), STATUS_SUCCESS);
  EXPECT_FALSE(NT_SUCCESS(task.ReadXml(xml)));
  EXPECT_EQ(task.Remove(), STATUS_SUCCESS) << "nothing to remove is no failure";

  // Without a scheduler every operation says so.
  CLogonTask absent([](CComPtr<ITaskService>&) { return REGDB_E_CLASSNOTREG; });
  EXPECT_EQ(absent.Register(account, L"C:\\kvlo.exe"), StatusFromHResult(REGDB_E_CLASSNOTREG));
  EXPECT_EQ(absent.Run(), StatusFromHResult(REGDB_E_CLASSNOTREG));
  EXPECT_EQ(absent.Remove(), StatusFromHResult(REGDB_E_CLASSNOTREG));
}

}  // namespace
}  // namespace KVLO::Test
