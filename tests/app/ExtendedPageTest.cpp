#include <gtest/gtest.h>

#include "AppProcess.h"
#include "SheetHarness.h"
#include "UiTestSupport.h"
#include "core/CommunicationObject.h"
#include "resource.h"
#include "ui/UiTexts.h"

// After the system headers the support headers bring.
#include <commctrl.h>

namespace KVLO::Test {
namespace {

class ExtendedPageTest : public ::testing::Test {
 protected:
  ExtendedPageTest() : harness(true) {}
  // Opens the sheet with the extended page shown and shows that page.
  void Open() {
    job.display_settings |= 2;
    ASSERT_TRUE(harness.Open());
    ASSERT_TRUE(harness.Activate(Extended()));
    harness.owner.received.clear();
  }
  CExtendedPage& Extended() { return harness.sheet->ExtendedPage(); }
  HWND Item(int id) { return harness.Item(Extended(), id); }
  std::wstring Commands() { return WindowText(Item(CExtendedPage::kCommands)); }
  std::vector<CPropertyPage*> Pages() {
    std::vector<CPropertyPage*> pages;
    for (int index = 0; index < harness.sheet->PageCount(); ++index) {
      pages.push_back(harness.sheet->Page(index));
    }
    return pages;
  }

  CDialogDriver driver;
  CSheetHarness harness;
  JobConfiguration& job = harness.job;
};

TEST(CommandLinesTest, EveryLineBreakSplitsAndBlankLinesAreLeftOut) {
  using Lines = std::vector<std::wstring>;
  const struct {
    const wchar_t* text;
    Lines lines;
  } cases[] = {
      {L"net use\r\necho done\r\n", {L"net use", L"echo done"}},
      {L"a\r\n\r\nb", {L"a", L"b"}},
      {L"  a  \r\n\t\r\n  b\t\r\n\r\n\r\n   ", {L"a", L"b"}},
      {L"a\nb\rc", {L"a", L"b", L"c"}},
      {L"\r\n\r\n", {}},
      {L"", {}},
      {L"one line", {L"one line"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CExtendedPage::SplitCommands(c.text), c.lines) << KVLOTest::Narrow(c.text);
  }
  const Lines stored = {L"net use", L"echo done"};
  EXPECT_FALSE(CExtendedPage::CommandsChanged(stored, L"ECHO DONE\r\n\r\nNet Use  \r\n"));
  EXPECT_TRUE(CExtendedPage::CommandsChanged(stored, L"net use\r\n"));
  EXPECT_TRUE(CExtendedPage::CommandsChanged(stored, L"net use\r\nnet use\r\n"));
  EXPECT_TRUE(CExtendedPage::CommandsChanged({}, L"x"));
  EXPECT_FALSE(CExtendedPage::CommandsChanged({}, L"\r\n  "));
}

TEST_F(ExtendedPageTest, CommandsOneLineEachAndOnlyRealChangesAreEdits) {
  job.command = {L"net use", L"echo done"};
  Open();
  EXPECT_EQ(Commands(), L"net use\r\necho done\r\n");
  EXPECT_EQ(::SendMessageW(Item(CExtendedPage::kCommands), EM_GETLIMITTEXT, 0, 0), 1000);

  // The same commands in other case and order, with blank lines: no edit.
  harness.Type(Extended(), CExtendedPage::kCommands, L"ECHO DONE\r\n\r\nNet Use\r\n\r\n  \r\n");
  EXPECT_EQ(harness.Edits(), 0);
  // A blank line in the middle still gives two commands; trailing blank
  // lines are not stored.
  harness.Type(Extended(), CExtendedPage::kCommands, L"net use x:\r\n\r\necho done\r\n\r\n\r\n");
  EXPECT_EQ(harness.Edits(), 1);
  harness.sheet->CollectData();
  EXPECT_EQ(job.command, (std::vector<std::wstring>{L"net use x:", L"echo done"}));
}

TEST_F(ExtendedPageTest, WithoutCommandsTheSeparatorIsTheStartingText) {
  Open();
  const std::wstring separator = LoadResourceText(Resources(), IDS_COMMAND_SEPARATOR);
  ASSERT_FALSE(separator.empty());
  EXPECT_EQ(Commands(), separator + L"\r\n");
  harness.Type(Extended(), CExtendedPage::kCommands, L"net use\r\n" + separator + L"\r\necho\r\n");
  EXPECT_EQ(harness.Edits(), 1);
  ASSERT_TRUE(harness.Activate(harness.sheet->StartPage()));
  EXPECT_EQ(job.command, (std::vector<std::wstring>{L"net use", separator, L"echo"}));
}

TEST_F(ExtendedPageTest, PathOptionsFollowTheBoxes) {
  // A dated job: the screenshot shows its versions setting in use.
  job.instruction = InstructionCopy;
  job.parameter = 7;
  job.subfolder = L"Backups";
  job.command = {L"net use X: \\\\server\\backup",
                 LoadResourceText(Resources(), IDS_COMMAND_SEPARATOR), L"net use X: /delete"};
  Open();
  EXPECT_TRUE(harness.Screenshot(L"extended-page"));
  for (int id :
       {CExtendedPage::kUseSubfolder, CExtendedPage::kComputerName, CExtendedPage::kVolumePrefix}) {
    EXPECT_TRUE(harness.Ticked(Extended(), id)) << id;
  }
  EXPECT_TRUE(::IsWindowEnabled(Item(CExtendedPage::kSubfolder)));
  EXPECT_EQ(WindowText(Item(CExtendedPage::kSubfolder)), L"Backups");

  harness.Click(Extended(), CExtendedPage::kUseSubfolder);
  EXPECT_FALSE(::IsWindowEnabled(Item(CExtendedPage::kSubfolder)));
  harness.sheet->CollectData();
  EXPECT_EQ(job.parameter, ParameterComputerName | ParameterVolumePrefix);
  EXPECT_TRUE(job.subfolder.empty());
  harness.Click(Extended(), CExtendedPage::kComputerName);
  EXPECT_EQ(job.parameter, ParameterVolumePrefix);
  EXPECT_EQ(harness.Edits(), 2);

  harness.sheet->EnablePages(true);
  for (int id : {1017, 1021, 1022, 1023, 1024}) EXPECT_FALSE(::IsWindowEnabled(Item(id))) << id;
  harness.sheet->EnablePages(false);
  EXPECT_TRUE(::IsWindowEnabled(Item(CExtendedPage::kCommands)));
}

TEST_F(ExtendedPageTest, VersionsAndOverdueDaysFollowTheJobAndOnlyChangesAreEdits) {
  // A job without either setting shows the defaults.
  job.instruction = InstructionCopy;
  Open();
  EXPECT_TRUE(harness.Ticked(Extended(), CExtendedPage::kKeepThinned));
  EXPECT_FALSE(harness.Ticked(Extended(), CExtendedPage::kKeepAll));
  EXPECT_EQ(WindowText(Item(CExtendedPage::kOverdueDays)), L"7");
  int low = 0, high = 0;
  ::SendMessageW(Item(CExtendedPage::kOverdueSpin), UDM_GETRANGE32, reinterpret_cast<WPARAM>(&low),
                 reinterpret_cast<LPARAM>(&high));
  EXPECT_EQ(low, 1);
  EXPECT_EQ(high, 365);

  harness.Click(Extended(), CExtendedPage::kKeepAll);
  EXPECT_EQ(job.keep_versions, KeepVersionsAll);
  EXPECT_EQ(harness.Edits(), 1);
  harness.Click(Extended(), CExtendedPage::kKeepAll);  // already chosen: no edit
  EXPECT_EQ(harness.Edits(), 1);

  // Typed days: a larger number is the maximum; a text that is no number
  // of days changes nothing and is put back when the edit is left; the
  // default is stored as "not set".
  const struct {
    const wchar_t* typed;
    int32_t stored;
    int edits;
    const wchar_t* shownAfterLeaving;
  } days[] = {
      {L"30", 30, 2, L"30"},  {L"400", 365, 3, L"365"}, {L"0", 365, 3, L"365"},
      {L"", 365, 3, L"365"}, {L"365", 365, 3, L"365"},  {L"7", 0, 4, L"7"},
  };
  for (const auto& d : days) {
    harness.Type(Extended(), CExtendedPage::kOverdueDays, d.typed);
    EXPECT_EQ(job.overdue_days, d.stored) << KVLOTest::Narrow(d.typed);
    EXPECT_EQ(harness.Edits(), d.edits) << KVLOTest::Narrow(d.typed);
    ::SetFocus(Item(CExtendedPage::kCommands));
    Pump();
    EXPECT_EQ(WindowText(Item(CExtendedPage::kOverdueDays)), d.shownAfterLeaving)
        << KVLOTest::Narrow(d.typed);
  }
  // The arrow key steps the days through the up-down control.
  ::SetFocus(Item(CExtendedPage::kOverdueDays));
  ::SendMessageW(Item(CExtendedPage::kOverdueDays), WM_KEYDOWN, VK_UP, 0);
  Pump();
  EXPECT_EQ(WindowText(Item(CExtendedPage::kOverdueDays)), L"8");
  EXPECT_EQ(job.overdue_days, 8);
  EXPECT_EQ(harness.Edits(), 5);

  // Disabled while a pass runs, like every editing control.
  const int controls[] = {CExtendedPage::kKeepThinned, CExtendedPage::kKeepAll,
                          CExtendedPage::kOverdueDays, CExtendedPage::kOverdueSpin};
  harness.sheet->EnablePages(true);
  for (int id : controls) EXPECT_FALSE(::IsWindowEnabled(Item(id))) << id;
  harness.sheet->EnablePages(false);
  for (int id : controls) EXPECT_TRUE(::IsWindowEnabled(Item(id))) << id;

  // Versions are kept only by a dated job: for another the choice is off,
  // the days stay on. The choice is kept in the job all the same.
  ASSERT_TRUE(harness.Activate(harness.sheet->StartPage()));
  job.instruction = InstructionAdd;
  ASSERT_TRUE(harness.Activate(Extended()));
  EXPECT_FALSE(::IsWindowEnabled(Item(CExtendedPage::kKeepThinned)));
  EXPECT_FALSE(::IsWindowEnabled(Item(CExtendedPage::kKeepAll)));
  EXPECT_TRUE(::IsWindowEnabled(Item(CExtendedPage::kOverdueDays)));
  EXPECT_TRUE(harness.Ticked(Extended(), CExtendedPage::kKeepAll));
  harness.sheet->CollectData();
  EXPECT_EQ(job.keep_versions, KeepVersionsAll);
  EXPECT_EQ(job.overdue_days, 8);
}

TEST_F(ExtendedPageTest, TheBoxOnTheStandardPageAddsAndRemovesThePage) {
  ASSERT_TRUE(harness.Open());
  CStandardPage& standard = harness.sheet->StandardPage();
  ASSERT_EQ(Pages(), (std::vector<CPropertyPage*>{&standard, &harness.sheet->StartPage(),
                                                  &harness.sheet->EventPage()}));
  harness.Click(standard, CStandardPage::kShowExtended);
  Pump();
  EXPECT_TRUE(harness.sheet->IsExtendedShown());
  EXPECT_EQ(Pages(),
            (std::vector<CPropertyPage*>{&standard, &Extended(), &harness.sheet->StartPage(),
                                         &harness.sheet->EventPage()}));
  EXPECT_EQ(job.display_settings, 2);
  ASSERT_TRUE(harness.Activate(Extended()));
  ASSERT_TRUE(harness.Activate(harness.sheet->StartPage()));
  ASSERT_TRUE(harness.Activate(standard));
  harness.Click(standard, CStandardPage::kShowExtended);
  Pump();
  EXPECT_FALSE(harness.sheet->IsExtendedShown());
  EXPECT_EQ(harness.sheet->PageCount(), 3);
  EXPECT_EQ(Extended().Handle(), nullptr);
  EXPECT_EQ(job.display_settings, 0);
}

TEST_F(ExtendedPageTest, NoPageStoresAnOlderCopyOverNewerEdits) {
  job.criteria = {L"C:\\tmp\\*"};
  job.parameter = ParameterSubfolder | ParameterVolumePrefix;
  job.subfolder = L"Old";
  Open();
  // The standard page changes the path options the extended page showed.
  CStandardPage& standard = harness.sheet->StandardPage();
  ASSERT_TRUE(harness.Activate(standard));
  job.parameter = ParameterSubfolder;
  driver.ThenYes();
  standard.AddCriterion(L"Z:\\tmp\\*");
  ASSERT_EQ(driver.Questions().size(), 1u);
  EXPECT_EQ(job.parameter, ParameterSubfolder | ParameterVolumePrefix);
  job.parameter |= ParameterComputerName;
  job.subfolder = L"New";
  // Saving while the standard page is on show keeps what it set.
  harness.sheet->CollectData();
  EXPECT_EQ(job.parameter, ParameterSubfolder | ParameterVolumePrefix | ParameterComputerName);
  EXPECT_EQ(job.subfolder, L"New");
  // Showing the extended page again shows the newer values and stores them.
  ASSERT_TRUE(harness.Activate(Extended()));
  EXPECT_TRUE(harness.Ticked(Extended(), CExtendedPage::kComputerName));
  EXPECT_TRUE(harness.Ticked(Extended(), CExtendedPage::kVolumePrefix));
  EXPECT_EQ(WindowText(Item(CExtendedPage::kSubfolder)), L"New");
  EXPECT_EQ(job.parameter, ParameterSubfolder | ParameterVolumePrefix | ParameterComputerName);
  EXPECT_EQ(harness.Edits(), 0);

  // Edits on the extended page survive its being switched off.
  harness.Type(Extended(), CExtendedPage::kSubfolder, L"Newest");
  harness.sheet->HideExtendedPage();
  EXPECT_EQ(job.subfolder, L"Newest");
  harness.sheet->CollectData();
  EXPECT_EQ(job.subfolder, L"Newest");
}

}  // namespace
}  // namespace KVLO::Test
