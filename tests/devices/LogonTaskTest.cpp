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

// After Platform.h, which decides how the Windows headers come in.
#include <oleauto.h>

namespace KVLO::Test {
namespace {

constexpr CLSID kScheduler = {
    0x0f87369f, 0xa4e5, 0x4cfc, {0xbd, 0x3e, 0x73, 0xe6, 0x15, 0x45, 0x72, 0xdd}};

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

  // The scheduler's own parser takes it.
  CComScope com;
  CComPtr<ITaskService> service;
  ASSERT_EQ(::CoCreateInstance(kScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                               service.PutVoid()),
            S_OK);
  CComPtr<ITaskDefinition> definition;
  ASSERT_EQ(service->NewTask(0, definition.Put()), S_OK);
  BSTR text = ::SysAllocString(xml.c_str());
  EXPECT_EQ(definition->put_XmlText(text), S_OK);
  ::SysFreeString(text);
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
