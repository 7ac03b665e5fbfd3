/*
 * Tests the history page of the settings sheet through CSheetHarness: each test fills the
 * harness's event medium, opens the sheet on the page and reads the list view back with list-view
 * messages. The fixture's CDialogDriver answers the question the clear button asks, recording each
 * one so tests can check its text and count. A separate test loads each language's resource
 * library and checks that the event column fits every event name.
 */
#include <gtest/gtest.h>

#include "SheetHarness.h"
#include "UiTestSupport.h"
#include "core/Handles.h"
#include "core/LogFile.h"
#include "resource.h"
#include "support/TestSupport.h"
#include "ui/UiTexts.h"

namespace KVLO::Test {
namespace {

class EventPageTest : public ::testing::Test {
 protected:
  EventPageTest() : harness(true) {}
  void Open() {
    ASSERT_TRUE(harness.Open());
    ASSERT_TRUE(harness.Activate(Events()));
  }
  CEventPage& Events() { return harness.sheet->EventPage(); }
  HWND List() { return harness.Item(Events(), CEventPage::kList); }
  int Rows() { return static_cast<int>(::SendMessageW(List(), LVM_GETITEMCOUNT, 0, 0)); }
  // LVM_GETITEMTEXTW fills a 512-character buffer, so longer cell texts come back cut.
  std::wstring Cell(int row, int column) {
    wchar_t text[512] = {};
    LVITEMW item{};
    item.iSubItem = column;
    item.pszText = text;
    item.cchTextMax = 512;
    ::SendMessageW(List(), LVM_GETITEMTEXTW, row, reinterpret_cast<LPARAM>(&item));
    return text;
  }
  std::wstring Text(UINT id) { return LoadResourceText(Resources(), id); }
  std::vector<unsigned char> HistoryFile() {
    return KVLOTest::ReadBytes(harness.History().FilePath());
  }

  // driver is declared before harness, so it is constructed before the sheet exists and destroyed
  // after the harness.
  CDialogDriver driver;
  CSheetHarness harness;
};

TEST_F(EventPageTest, EventsNewestFirstWithTheirKindAndDetail) {
  CEventMedium& history = harness.History();
  history.AddEvent(EventProgramStarted);
  history.AddEvent(EventDeviceAttached, DetailText, L"USB Disk");
  history.AddEvent(EventPassStarted);
  history.AddEvent(EventPassEnded, DetailStatus, static_cast<int32_t>(STATUS_NO_SUCH_DEVICE));
  history.AddEvent(EventJobSaved, DetailStatus, 0);
  Open();
  // Events show newest first: row 0 is the last one added (job saved), row 4 the first (program
  // started).
  ASSERT_EQ(Rows(), 5);
  // Time, event, detail.
  EXPECT_EQ(Cell(0, 0), L"04.05.2026 10:04:00");
  EXPECT_EQ(Cell(0, 1), Text(IDS_EVENT_JOB_SAVED));
  // A DetailStatus of 0 shows an empty detail, unlike the non-zero status in row 1.
  EXPECT_EQ(Cell(0, 2), L"");
  EXPECT_EQ(Cell(1, 1), Text(IDS_EVENT_PASS_ENDED));
  const std::wstring status = Cell(1, 2);
  // A status detail starts with its code in hex and goes on with a description, so only the prefix
  // is compared exactly.
  const std::wstring expected = L"Code 0xC000000E: ";
  EXPECT_EQ(status.rfind(expected, 0), 0u) << KVLOTest::Narrow(status);
  EXPECT_GT(status.size(), expected.size()) << "the status has a text";
  EXPECT_EQ(Cell(2, 1), Text(IDS_EVENT_PASS_STARTED));
  EXPECT_EQ(Cell(3, 2), L"USB Disk");
  EXPECT_EQ(Cell(4, 0), L"04.05.2026 10:00:00");
  EXPECT_EQ(Cell(4, 1), Text(IDS_EVENT_PROGRAM_STARTED));
  wchar_t header[64] = {};
  LVCOLUMNW column{};
  column.mask = LVCF_TEXT;
  column.pszText = header;
  column.cchTextMax = 64;
  const UINT headers[] = {IDS_COLUMN_TIME, IDS_COLUMN_EVENT, IDS_COLUMN_DETAIL};
  for (int index = 0; index < 3; ++index) {
    ::SendMessageW(List(), LVM_GETCOLUMNW, index, reinterpret_cast<LPARAM>(&column));
    EXPECT_EQ(std::wstring(header), Text(headers[index])) << index;
  }
  EXPECT_TRUE(harness.Screenshot(L"history-page"));

  // While a pass runs the list is read-only; afterwards it shows new events.
  harness.sheet->EnablePages(true);
  EXPECT_FALSE(::IsWindowEnabled(List()));
  EXPECT_FALSE(::IsWindowEnabled(harness.Item(Events(), CEventPage::kClear)));
  history.AddEvent(EventPassEnded, DetailStatus, 0);
  harness.sheet->EnablePages(false);
  EXPECT_EQ(Rows(), 6);
  EXPECT_TRUE(::IsWindowEnabled(List()));
}

TEST_F(EventPageTest, SwitchingPagesRebuildsTheList) {
  harness.History().AddEvent(EventProgramStarted);
  Open();
  EXPECT_EQ(Rows(), 1);
  // Leaving the page and coming back rebuilds it from the medium, picking up the event added while
  // it was hidden.
  ASSERT_TRUE(harness.Activate(harness.sheet->StartPage()));
  harness.History().AddEvent(EventPassStarted);
  ASSERT_TRUE(harness.Activate(Events()));
  EXPECT_EQ(Rows(), 2);
  EXPECT_EQ(Cell(0, 1), Text(IDS_EVENT_PASS_STARTED));
}

TEST_F(EventPageTest, ClearingAsksAndOnlyYesEmptiesListAndFile) {
  harness.History().AddEvent(EventProgramStarted);
  harness.History().AddEvent(EventPassStarted);
  Open();
  const std::vector<unsigned char> before = HistoryFile();
  ASSERT_FALSE(before.empty());

  // With a No answer the question is asked once, and the list, the file bytes and the medium's
  // events stay as they were.
  driver.ThenNo();
  harness.Click(Events(), CEventPage::kClear);
  ASSERT_EQ(driver.Questions().size(), 1u);
  EXPECT_EQ(driver.Questions()[0], Text(IDS_QUESTION_CLEAR_HISTORY));
  EXPECT_EQ(Rows(), 2);
  EXPECT_EQ(HistoryFile(), before);
  EXPECT_EQ(harness.History().EventsNewestFirst().size(), 2u);

  // A Yes answer empties the list, the file and the medium's events.
  driver.ThenYes();
  harness.Click(Events(), CEventPage::kClear);
  EXPECT_EQ(driver.Questions().size(), 2u);
  EXPECT_EQ(Rows(), 0);
  EXPECT_TRUE(HistoryFile().empty());
  EXPECT_TRUE(harness.History().EventsNewestFirst().empty());
  EXPECT_EQ(driver.Unexpected(), 0);
}

// The event column is as wide as the longest event name of the page's
// language (German ones are longer than the quarter of the list English
// needs); the detail keeps the rest.
TEST(EventPageColumnsTest, TheEventColumnHoldsEveryEventNameInEveryLanguage) {
  for (const wchar_t* name : {L"kvlors.dll", L"de-DE\\kvlors.dll"}) {
    SCOPED_TRACE(KVLOTest::Narrow(name));
    const std::wstring path = PathInDirectory(GetExecutableDirectory(), name);
    CModule library(::LoadLibraryExW(path.c_str(), nullptr,
                                     LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
    ASSERT_TRUE(library.IsValid());
    CSheetHarness harness(true, library.Get());
    ASSERT_TRUE(harness.Open());
    CEventPage& page = harness.sheet->EventPage();
    ASSERT_TRUE(harness.Activate(page));
    HWND list = harness.Item(page, CEventPage::kList);
    // Column 1 is the event column; a name 150 px wide, for example, needs a column of at least
    // 162 px.
    const int column = static_cast<int>(::SendMessageW(list, LVM_GETCOLUMNWIDTH, 1, 0));
    for (UINT id :
         {IDS_COLUMN_EVENT, IDS_EVENT_PROGRAM_STARTED, IDS_EVENT_PROGRAM_ENDED, IDS_EVENT_JOB_SAVED,
          IDS_EVENT_DEVICE_ATTACHED, IDS_EVENT_PASS_STARTED, IDS_EVENT_PASS_ENDED}) {
      const std::wstring text = LoadResourceText(library.Get(), id);
      const int width = static_cast<int>(
          ::SendMessageW(list, LVM_GETSTRINGWIDTHW, 0, reinterpret_cast<LPARAM>(text.c_str())));
      // A cell keeps some pixels beside its text on both sides.
      EXPECT_LE(width + 12, column) << KVLOTest::Narrow(text);
    }
    RECT client{};
    ::GetClientRect(list, &client);
    // The detail column must keep at least a fifth of the list's client width, e.g. 100 px of a
    // 500 px list.
    EXPECT_GE(::SendMessageW(list, LVM_GETCOLUMNWIDTH, 2, 0), client.right / 5);
  }
}

}  // namespace
}  // namespace KVLO::Test
