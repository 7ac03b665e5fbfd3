/*
 * Drives the settings sheet's start page as a user would, on a harness without the disk service.
 * The fixture opens the sheet, switches to the start page by its tab and clears the owner's
 * messages, so Edits counts only what the tests do. The tests cover the start event a new job
 * picks from its device flags and which controls each start event shows. They also cover how a
 * running pass disables those controls, how interval and delay are held to 1–999, the up-down
 * steps, and how weekdays, dates and times reach the job. The last checks the page layout and
 * takes a screenshot.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "SheetHarness.h"
#include "UiTestSupport.h"
#include "core/Platform.h"

#include <commctrl.h>
#include <oleauto.h>

#include "app/PropertySheetExt.h"
#include "core/CommunicationObject.h"

namespace KVLO::Test {
namespace {

// The sheet with its start page on a top-level owner, driven like a user.
class StartPageTest : public ::testing::Test {
 protected:
  void Open() {
    ASSERT_TRUE(harness.Open());
    // Switching by the tab runs the page's activation.
    ASSERT_TRUE(harness.Activate(sheet->StartPage()));
    page = sheet->StartPage().Handle();
    ASSERT_NE(page, nullptr);
    // This clears again after activation, which can itself change the job; for instance, a new job
    // picks its start event there.
    owner.received.clear();
  }
  HWND Item(int id) const { return ::GetDlgItem(page, id); }
  void Click(int id) {
    ::SendMessageW(Item(id), BM_CLICK, 0, 0);
    Pump();
  }
  // Types `text` into an edit and leaves it.
  void Type(int id, const wchar_t* text) {
    ::SetFocus(Item(id));
    ::SetWindowTextW(Item(id), text);
    ::SetFocus(Item(CStartPage::kOnce));
    Pump();
  }
  bool Shown(int id) const { return ::IsWindowVisible(Item(id)) != FALSE; }
  bool Enabled(int id) const { return ::IsWindowEnabled(Item(id)) != FALSE; }
  std::wstring Text(int id) const {
    wchar_t text[256] = {};
    ::GetWindowTextW(Item(id), text, 256);
    return text;
  }
  int Edits() const { return owner.Count(WM_KVLO_JOB_EDITED); }

  // false: no disk service, so the device list shows the mount manager's volumes.
  CSheetHarness harness{false};
  // These references into `harness` are valid because `harness` is declared, and so built, before
  // them.
  JobConfiguration& job = harness.job;
  COwnerWindow& owner = harness.owner;
  std::unique_ptr<CPropertySheetExt>& sheet = harness.sheet;
  HWND page = nullptr;
};

TEST_F(StartPageTest, ANewJobStartsOnDeviceArrivalOnlyForAnAttachableDevice) {
  job.device_desc = L"Backup disk";
  job.device_flags = DeviceFlagAttachable;
  Open();
  EXPECT_EQ(job.start_event, StartEventDeviceConnected);
  EXPECT_EQ(::IsDlgButtonChecked(page, 1029), BST_CHECKED);
  EXPECT_TRUE(Enabled(1029));
  EXPECT_TRUE(Shown(CStartPage::kDevice));
  EXPECT_EQ(Text(CStartPage::kDevice), L"Backup disk");
  EXPECT_FALSE(Shown(CStartPage::kDate));
}

TEST_F(StartPageTest, ANewJobWithoutAttachableDeviceStartsOnFileChanges) {
  job.device_desc = L"Network drive";
  job.device_flags = 0;
  Open();
  EXPECT_EQ(job.start_event, StartEventFilesChanged);
  EXPECT_EQ(::IsDlgButtonChecked(page, CStartPage::kFilesChanged), BST_CHECKED);
  // The device-connected radio is disabled for a job without an attachable device.
  EXPECT_FALSE(Enabled(1029));
  EXPECT_EQ(Text(CStartPage::kDelay), L"1");
  for (int id : {1054, 1053, 1055, 1058}) EXPECT_TRUE(Shown(id)) << id;
}

TEST_F(StartPageTest, EachStartEventShowsItsControlsAndARunningPassDisablesThem) {
  Open();
  struct Case {
    int radio;
    bool date, interval, weekdays, device, delay;
  };
  const Case cases[] = {{1026, true, false, false, false, false},
                        {1027, true, true, false, false, false},
                        {1028, true, true, true, false, false},
                        {1029, false, false, false, true, false},
                        {1030, false, false, false, false, true}};
  for (const Case& c : cases) {
    ::EnableWindow(Item(c.radio), TRUE);
    Click(c.radio);
    // Each radio maps to the start event its ID minus 1025: 1026 gives 1 and 1030 gives 5.
    EXPECT_EQ(job.start_event, c.radio - 1025);
    EXPECT_EQ(Shown(CStartPage::kDate), c.date) << c.radio;
    EXPECT_EQ(Shown(CStartPage::kTime), c.date) << c.radio;
    EXPECT_EQ(Shown(CStartPage::kInterval), c.interval) << c.radio;
    EXPECT_EQ(Shown(CStartPage::kSunday), c.weekdays) << c.radio;
    EXPECT_EQ(Shown(CStartPage::kSaturday), c.weekdays) << c.radio;
    EXPECT_EQ(Shown(CStartPage::kDevice), c.device) << c.radio;
    EXPECT_EQ(Shown(CStartPage::kDelay), c.delay) << c.radio;
  }
  // Each click changes the start event from the one before, so each of the five posts an edit.
  EXPECT_EQ(Edits(), 5);
  // One "Every <n> <unit>" line; the note below it says something else.
  for (int radio : {1027, 1028}) {
    Click(radio);
    EXPECT_EQ(Text(1032), L"&Every") << radio;
    EXPECT_EQ(Text(CStartPage::kIntervalUnit), radio == 1027 ? L"days" : L"weeks");
    EXPECT_FALSE(Text(1045).empty()) << radio;
    EXPECT_EQ(Text(1045).find(L"Every"), std::wstring::npos) << radio;
  }

  sheet->EnablePages(true);
  // IDs with no control on the page are skipped.
  for (int id = 1026; id <= 1043; ++id) {
    if (Item(id)) {
      EXPECT_FALSE(Enabled(id)) << id;
    }
  }
  EXPECT_FALSE(Enabled(1053));
  EXPECT_FALSE(Enabled(1058));
  sheet->EnablePages(false);
  EXPECT_TRUE(Enabled(1026));
  EXPECT_TRUE(Enabled(1030));
}

TEST_F(StartPageTest, IntervalAndDelayTextsAreHeldBetween1And999) {
  job.start_event = StartEventDaily;
  Open();
  struct Case {
    const wchar_t* typed;
    int value;
  };
  // Values below 1 and empty or non-numeric text become 1, and values above 999 become 999, an
  // overlong number included. Only the leading digits count, so "12abc" gives 12.
  const Case cases[] = {{L"0", 1}, {L"-5", 1},  {L"1000", 999}, {L"999", 999},
                        {L"", 1},  {L"abc", 1}, {L"12abc", 12}, {L"99999999999999999999", 999},
                        {L"7", 7}};
  for (const Case& c : cases) {
    Type(CStartPage::kInterval, c.typed);
    EXPECT_EQ(job.recur, c.value) << c.typed;
    EXPECT_EQ(Text(CStartPage::kInterval), std::to_wstring(c.value)) << c.typed;
  }
  // At least nine, because typing the same value twice, as 999 follows 1000, may post no edit.
  EXPECT_GE(Edits(), 9);

  // The delay edit is shown only for the files-changed start event.
  Click(CStartPage::kFilesChanged);
  for (const Case& c : cases) {
    Type(CStartPage::kDelay, c.typed);
    EXPECT_EQ(job.delay, c.value) << c.typed;
  }
  // A value typed but never left is held to the limits when stored as well.
  ::SetWindowTextW(Item(CStartPage::kDelay), L"abc");
  sheet->CollectData();
  EXPECT_EQ(job.delay, 1);
  // With files changed as the start event, collecting stores recur as 0, although 7 was typed
  // last.
  EXPECT_EQ(job.recur, 0);
}

TEST_F(StartPageTest, TheUpDownControlStepsTheDelayWithinItsLimits) {
  job.start_event = StartEventFilesChanged;
  job.delay = 998;
  Open();
  HWND edit = Item(CStartPage::kDelay);
  // The WM_KEYUP lParam has a repeat count of 1 and the previous-state and transition bits set, as
  // a real key release has.
  auto press = [&](WPARAM key) {
    ::SetFocus(edit);
    ::SendMessageW(edit, WM_KEYDOWN, key, 0);
    ::SendMessageW(edit, WM_KEYUP, key, 0xC0000001);
    Pump();
  };
  press(VK_UP);
  EXPECT_EQ(job.delay, 999);
  press(VK_UP);
  EXPECT_EQ(job.delay, 999);
  EXPECT_EQ(Text(CStartPage::kDelay), L"999");
  ::SetWindowTextW(edit, L"2");
  press(VK_DOWN);
  EXPECT_EQ(job.delay, 1);
  press(VK_DOWN);
  EXPECT_EQ(job.delay, 1);
  EXPECT_GE(Edits(), 4);
}

TEST_F(StartPageTest, WeekdaysDatesAndTimesReachTheJob) {
  job.start_event = StartEventWeekly;
  job.recur = 2;
  job.weekday = WeekdayMonday | WeekdayFriday;
  job.date = L"3/14/2031";
  job.time = L"6:30:00 PM";
  Open();
  EXPECT_EQ(::IsDlgButtonChecked(page, 1036), BST_CHECKED);
  EXPECT_EQ(::IsDlgButtonChecked(page, 1040), BST_CHECKED);
  EXPECT_EQ(::IsDlgButtonChecked(page, 1035), BST_UNCHECKED);
  SYSTEMTIME date{};
  ::SendMessageW(Item(CStartPage::kDate), DTM_GETSYSTEMTIME, 0, reinterpret_cast<LPARAM>(&date));
  EXPECT_EQ(date.wYear, 2031);
  EXPECT_EQ(date.wMonth, 3);
  EXPECT_EQ(date.wDay, 14);

  Click(1035);
  EXPECT_EQ(job.weekday, WeekdaySunday | WeekdayMonday | WeekdayFriday);
  sheet->CollectData();
  EXPECT_EQ(job.start_event, StartEventWeekly);
  EXPECT_EQ(job.weekday, WeekdaySunday | WeekdayMonday | WeekdayFriday);
  EXPECT_EQ(job.recur, 2);
  EXPECT_EQ(job.date, L"3/14/2031");
  EXPECT_EQ(job.time, L"6:30:00 PM");

  // Daily keeps the boxes ticked but stores no weekdays.
  Click(1027);
  sheet->CollectData();
  EXPECT_EQ(job.weekday, 0);
  EXPECT_EQ(::IsDlgButtonChecked(page, 1036), BST_CHECKED);

  // A new date picked by the user reaches the job at once.
  SYSTEMTIME picked = date;
  picked.wYear = 2032;
  ::SendMessageW(Item(CStartPage::kDate), DTM_SETSYSTEMTIME, GDT_VALID,
                 reinterpret_cast<LPARAM>(&picked));
  NMDATETIMECHANGE change{};
  change.nmhdr = {Item(CStartPage::kDate), CStartPage::kDate, DTN_DATETIMECHANGE};
  change.st = picked;
  ::SendMessageW(page, WM_NOTIFY, CStartPage::kDate, reinterpret_cast<LPARAM>(&change));
  EXPECT_EQ(job.date, L"3/14/2032");

  Click(1029 + 0);  // disabled without an attachable device: nothing changes
  Click(CStartPage::kFilesChanged);
  sheet->CollectData();
  // The files-changed start event stores no date and no time.
  EXPECT_EQ(job.date, L"");
  EXPECT_EQ(job.time, L"");
}

TEST_F(StartPageTest, WithoutAStoredTimeThePickerShowsFiveMinutesFromNow) {
  job.start_event = StartEventOnce;
  Open();
  SYSTEMTIME shown{};
  ::SendMessageW(Item(CStartPage::kTime), DTM_GETSYSTEMTIME, 0, reinterpret_cast<LPARAM>(&shown));
  SYSTEMTIME local{};
  ::GetLocalTime(&local);
  DATE now = 0;
  DATE value = 0;
  ::SystemTimeToVariantTime(&local, &now);
  // Zeroed so that milliseconds do not shift the value compared.
  shown.wMilliseconds = 0;
  ::SystemTimeToVariantTime(&shown, &value);
  // DATE counts days, so the difference times 24 × 60 gives minutes. The tolerance allows for
  // rounding to whole minutes and for the test's own run time; for example, 12:00:40 against a
  // shown 12:05:00 gives 4.33.
  EXPECT_NEAR((value - now) * 24 * 60, 5.0, 1.1);
  sheet->CollectData();
  EXPECT_FALSE(job.date.empty());
  EXPECT_FALSE(job.time.empty());
}

TEST_F(StartPageTest, ScreenshotOfTheStartPage) {
  job.start_event = StartEventWeekly;
  job.recur = 1;
  job.weekday = WeekdayMonday | WeekdayThursday;
  Open();
  RECT sheetRect{};
  ::GetWindowRect(sheet->Handle(), &sheetRect);
  // The whole page, its template's size in its own font, lies inside the
  // tab control's display area, and the tab control inside the sheet.
  HWND tabControl =
      reinterpret_cast<HWND>(::SendMessageW(sheet->Handle(), PSM_GETTABCONTROL, 0, 0));
  ASSERT_NE(tabControl, nullptr);
  RECT tab{};
  ::GetWindowRect(tabControl, &tab);
  RECT display = tab;
  ::SendMessageW(tabControl, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&display));
  RECT pageRect{};
  ::GetWindowRect(page, &pageRect);
  // 320 × 176 dialog units, converted to pixels in the page's own font.
  RECT full{0, 0, 320, 176};  // template 207
  ::MapDialogRect(page, &full);
  EXPECT_GE(pageRect.bottom - pageRect.top, full.bottom);
  EXPECT_GE(pageRect.right - pageRect.left, full.right);
  RECT both{};
  ::UnionRect(&both, &display, &pageRect);
  // The union equals the display area only when the page lies wholly inside it.
  EXPECT_TRUE(::EqualRect(&both, &display));
  EXPECT_LE(tab.bottom, sheetRect.bottom);
  EXPECT_LE(tab.right, sheetRect.right);
  // Only the vertical edge is used: 172 dialog units down from the page's top.
  RECT groupBox{7, 4 + 168, 8, 4 + 168};  // bottom edge of the details frame
  ::MapDialogRect(page, &groupBox);
  EXPECT_LT(pageRect.top + groupBox.bottom, sheetRect.bottom);

  // The owner's client area holds the sheet with its margin on every side.
  RECT frame{0, 0, sheetRect.right - sheetRect.left + 14, sheetRect.bottom - sheetRect.top + 14};
  ::AdjustWindowRectEx(&frame, static_cast<DWORD>(::GetWindowLongPtrW(owner.Handle(), GWL_STYLE)),
                       FALSE, static_cast<DWORD>(::GetWindowLongPtrW(owner.Handle(), GWL_EXSTYLE)));
  ::SetWindowPos(owner.Handle(), nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                 SWP_NOMOVE | SWP_NOZORDER);
  EXPECT_TRUE(SaveScreenshot(owner.Handle(), L"start-page"));
}

}  // namespace
}  // namespace KVLO::Test
