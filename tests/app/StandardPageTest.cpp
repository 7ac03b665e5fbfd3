#include <gtest/gtest.h>

#include "SheetHarness.h"
#include "UiTestSupport.h"
#include "app/CriteriaDialog.h"
#include "core/Platform.h"
#include "core/TextCase.h"
#include "devices/VolumeTarget.h"
#include "engine/Configuration.h"
#include "storage/Storage.h"
#include "support/TestSupport.h"
#include "resource.h"
#include "ui/UiTexts.h"

#include <atomic>

#include <shlobj.h>

namespace KVLO::Test {
namespace {

constexpr int kOk = IDOK;

class StandardPageTest : public ::testing::Test {
 protected:
  explicit StandardPageTest(bool diskService = true) : harness(diskService) {}
  void Open() {
    ASSERT_TRUE(harness.Open());
    page = &harness.sheet->StandardPage();
    ASSERT_NE(page->Handle(), nullptr);
    Pump();  // the device list is filled after the activation
  }
  HWND Item(int id) { return harness.Item(*page, id); }
  HWND Combo() { return Item(CStandardPage::kDevice); }
  int ComboCount() { return static_cast<int>(::SendMessageW(Combo(), CB_GETCOUNT, 0, 0)); }
  int ComboSelected() { return static_cast<int>(::SendMessageW(Combo(), CB_GETCURSEL, 0, 0)); }
  std::wstring ComboText(int index) {
    wchar_t text[512] = {};
    ::SendMessageW(Combo(), CB_GETLBTEXT, index, reinterpret_cast<LPARAM>(text));
    return text;
  }
  LRESULT ComboData(int index) { return ::SendMessageW(Combo(), CB_GETITEMDATA, index, 0); }
  // Picks item `index` of the combo box as the user does.
  void PickDevice(int index) {
    ::SendMessageW(Combo(), CB_SETCURSEL, index, 0);
    ::SendMessageW(page->Handle(), WM_COMMAND, MAKEWPARAM(CStandardPage::kDevice, CBN_SELCHANGE),
                   reinterpret_cast<LPARAM>(Combo()));
    Pump();
  }
  int ListCount() {
    return static_cast<int>(::SendMessageW(Item(CStandardPage::kCriteria), LVM_GETITEMCOUNT, 0, 0));
  }
  // Selects row `index` of the criteria list as a click does.
  void SelectRow(int index) {
    LVITEMW item{};
    item.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    item.state = LVIS_SELECTED | LVIS_FOCUSED;
    ::SendMessageW(Item(CStandardPage::kCriteria), LVM_SETITEMSTATE, index,
                   reinterpret_cast<LPARAM>(&item));
    Pump();
  }
  // Opens the criteria dialog with the Add button, types `text` into it and
  // presses OK; the questions that follow are answered with `answers`.
  void AddByDialog(const std::wstring& text, std::initializer_list<int> answers = {}) {
    driver.Then([text](HWND dialog) {
      TypeCriterion(dialog, text);
      Press(dialog, kOk);
    });
    for (int answer : answers) driver.Then(driver.Answer(answer));
    harness.Click(*page, CStandardPage::kAdd);
  }

  CDialogDriver driver;
  CSheetHarness harness;
  JobConfiguration& job = harness.job;
  CStandardPage* page = nullptr;
};

// The mount manager's volumes, as without the disk service.
class StandardPageVolumeTest : public StandardPageTest {
 protected:
  StandardPageVolumeTest() : StandardPageTest(false) {}
};

TEST_F(StandardPageTest, TheCriteriaDialogAcceptsOnlyAFolderThatExists) {
  Open();
  const std::wstring scratch = harness.Scratch().Path();
  ::CreateDirectoryW((scratch + L"Data").c_str(), nullptr);
  // The folder "Data" below the current directory counts for nothing.
  wchar_t before[MAX_PATH] = {};
  ::GetCurrentDirectoryW(MAX_PATH, before);
  ::SetCurrentDirectoryW(scratch.c_str());
  struct Case {
    std::wstring text;
    bool accepted;
  };
  const Case cases[] = {
      {scratch + L"Data\\*.doc", true},
      {scratch + L"Data", true},
      {scratch + L"Missing\\*.doc", false},
      {L"*.doc", false},
      {L"", false},
      {L"   ", false},
      // A folder name with a wildcard: its parent folder is what counts.
      {scratch + L"Missing\\Da?a\\*.doc", false},
      {scratch + L"Da?a\\*.doc", true},
      {L"?:\\Data\\*", false},
      // Never looked for below the program's current directory.
      {L"Data\\*.doc", false},
      {L"Data", false},
      {L"  " + scratch + L"Data\\*.doc  ", true},
  };
  driver.Then([&](HWND dialog) {
    EXPECT_TRUE(SaveScreenshot(dialog, L"criteria-dialog-empty"));
    EXPECT_FALSE(::IsWindowEnabled(::GetDlgItem(dialog, kOk)));
    for (const Case& c : cases) {
      EXPECT_EQ(TypeCriterion(dialog, c.text), c.accepted) << KVLOTest::Narrow(c.text);
    }
    // Enter with OK disabled keeps the dialog, also before the folder was
    // looked for.
    TypeCriterion(dialog, L"*.doc");
    ::SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    EXPECT_TRUE(::IsWindowVisible(dialog));
    ::SetWindowTextW(::GetDlgItem(dialog, CCriteriaDlg::kText), L"Data\\*");
    ::SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    EXPECT_TRUE(::IsWindowVisible(dialog));
    TypeCriterion(dialog, cases[11].text);
    EXPECT_TRUE(SaveScreenshot(dialog, L"criteria-dialog"));
    Press(dialog, kOk);
  });
  harness.Click(*page, CStandardPage::kAdd);
  ::SetCurrentDirectoryW(before);
  EXPECT_EQ(driver.Pending(), 0);
  // The text as typed, blanks included, is the criterion.
  ASSERT_EQ(job.criteria.size(), 1u);
  EXPECT_EQ(job.criteria[0], cases[11].text);
  EXPECT_EQ(harness.Edits(), 1);

  // Cancel adds nothing.
  driver.Then([](HWND dialog) {
    ::SetWindowTextW(::GetDlgItem(dialog, CCriteriaDlg::kText), L"C:\\");
    Press(dialog, IDCANCEL);
  });
  harness.Click(*page, CStandardPage::kAdd);
  EXPECT_EQ(job.criteria.size(), 1u);
  EXPECT_EQ(driver.Unexpected(), 0);
}

TEST_F(StandardPageTest, ACriterionIsRemovedOnlyWhenSelected) {
  job.criteria = {L"C:\\Data\\*", L"C:\\Mail\\*.pst", L"C:\\Photos\\"};
  Open();
  EXPECT_EQ(ListCount(), 3);
  EXPECT_FALSE(::IsWindowEnabled(Item(CStandardPage::kRemove)));
  SelectRow(1);
  EXPECT_TRUE(::IsWindowEnabled(Item(CStandardPage::kRemove)));
  harness.Click(*page, CStandardPage::kRemove);
  EXPECT_EQ(job.criteria, (std::vector<std::wstring>{L"C:\\Data\\*", L"C:\\Photos\\"}));
  EXPECT_FALSE(::IsWindowEnabled(Item(CStandardPage::kRemove)));
  EXPECT_EQ(harness.Edits(), 1);
  harness.Click(*page, CStandardPage::kRemove);
  EXPECT_EQ(job.criteria.size(), 2u);
}

TEST_F(StandardPageTest, FoldersOfOneNameOnTwoVolumesAskForTheVolumePrefix) {
  // Z: is the build machine's root, where /tmp exists.
  job.criteria = {L"C:\\tmp\\*"};
  Open();
  EXPECT_TRUE(driver.Questions().empty());

  AddByDialog(L"z:\\TMP\\*", {IDNO});
  ASSERT_EQ(driver.Questions().size(), 1u);
  EXPECT_EQ(driver.Questions()[0], LoadResourceText(Resources(), 178));
  EXPECT_EQ(job.parameter & ParameterVolumePrefix, 0);
  EXPECT_EQ(job.criteria.size(), 2u);  // added whatever the answer

  // Every activation asks again until the answer is Yes.
  driver.ThenYes();
  ASSERT_TRUE(harness.Activate(harness.sheet->StartPage()));
  ASSERT_TRUE(harness.Activate(*page));
  EXPECT_EQ(driver.Questions().size(), 2u);
  EXPECT_NE(job.parameter & ParameterVolumePrefix, 0);

  // With the prefix set nothing is asked any more, a third volume included.
  page->AddCriterion(L"E:\\tmp\\*");
  AddByDialog(L"Z:\\tmp\\");
  ASSERT_TRUE(harness.Activate(harness.sheet->StartPage()));
  ASSERT_TRUE(harness.Activate(*page));
  EXPECT_EQ(driver.Questions().size(), 2u);
  EXPECT_EQ(driver.Unexpected(), 0);
  harness.sheet->CollectData();
  EXPECT_EQ(job.criteria.size(), 4u);
}

TEST_F(StandardPageTest, TheSameVolumeInAnotherCaseAsksNothing) {
  job.criteria = {L"C:\\Data\\*", L"c:\\DATA\\old\\*", L"C:\\Mail\\*", L"D:\\Photos\\*"};
  Open();
  EXPECT_TRUE(driver.Questions().empty());
  EXPECT_EQ(driver.Unexpected(), 0);
  EXPECT_EQ(job.parameter, 0);
}

TEST_F(StandardPageTest, AnAbsentDeviceIsShownInItalicsAndKeptOnStore) {
  job.instruction = InstructionAdd;
  job.criteria = {L"C:\\Users\\Documents\\", L"C:\\Users\\Pictures\\*.jpg", L"D:\\Projects\\*"};
  job.device_path = L"\\\\?\\usbstor#disk&ven_old#0007#{53f56307}";
  job.device_desc = L"Old disk";
  job.device_offset = 32256;
  job.device_flags = 1;
  Open();
  // The present disk with its attachable mark, then the configured one.
  ASSERT_EQ(ComboCount(), 2);
  EXPECT_EQ(ComboText(0), L"Backup - (E:) - USB Disk - 3 GB free");
  EXPECT_NE(ComboData(0), 0);
  EXPECT_EQ(ComboText(1), L"Old disk");
  EXPECT_EQ(ComboData(1), 0);
  EXPECT_EQ(ComboSelected(), 1);
  EXPECT_TRUE(page->SelectedDevice().devicePath.empty());
  const JobConfiguration before = job;
  harness.sheet->CollectData();
  EXPECT_EQ(job, before);
  ::SendMessageW(Combo(), CB_SHOWDROPDOWN, TRUE, 0);
  EXPECT_TRUE(harness.Screenshot(L"standard-page"));
  ::SendMessageW(Combo(), CB_SHOWDROPDOWN, FALSE, 0);

  // Picking the present disk stores it.
  PickDevice(0);
  EXPECT_EQ(job.device_path, CSheetHarness::kDiskPath);
  EXPECT_EQ(job.device_desc, L"Backup - USB Disk");
  EXPECT_EQ(job.device_offset, CSheetHarness::kDiskOffset);
  EXPECT_EQ(job.device_flags, 1);
  EXPECT_EQ(harness.Edits(), 1);

  // Searching again finds it selected; while a pass runs the page is locked.
  harness.Click(*page, CStandardPage::kSearch);
  EXPECT_EQ(ComboCount(), 1);
  EXPECT_EQ(ComboSelected(), 0);
  harness.sheet->EnablePages(true);
  for (int id : {1000, 1001, 1002, 1003, 1005, 1006, 1007, 1011, 1012}) {
    EXPECT_FALSE(::IsWindowEnabled(Item(id))) << id;
  }
  harness.sheet->EnablePages(false);
  EXPECT_TRUE(::IsWindowEnabled(Item(CStandardPage::kDevice)));
}

TEST_F(StandardPageTest, InstructionAndDisplayOptionsReachTheJobFile) {
  job.instruction = InstructionCopy;
  job.criteria = {L"C:\\Data\\*"};
  Open();
  EXPECT_TRUE(harness.Ticked(*page, CStandardPage::kCopy));
  harness.Click(*page, CStandardPage::kAddInstruction);
  EXPECT_EQ(job.instruction, InstructionAdd);
  harness.Click(*page, CStandardPage::kOwnDisplaySettings);
  EXPECT_EQ(job.display_settings, 1);
  EXPECT_EQ(harness.Edits(), 2);

  harness.sheet->CollectData();
  CConfiguration configuration(harness.Scratch().Path(), harness.History());
  ASSERT_EQ(configuration.SetCurrentConfiguration(job), STATUS_SUCCESS);
  CConfiguration reader(harness.Scratch().Path(), harness.History());
  JobConfiguration saved;
  ASSERT_EQ(reader.IntializeFromFile(&saved), STATUS_SUCCESS);
  EXPECT_EQ(saved.instruction, InstructionAdd);
  EXPECT_EQ(saved.display_settings, 1);
  EXPECT_EQ(saved.criteria, job.criteria);
}

TEST_F(StandardPageVolumeTest, AJobOnAVolumeShowsThatVolume) {
  // Without the display option fixed volumes are not listed; the job's own
  // volume is shown all the same, as present.
  job.device_path = KVLOTest::VolumeOfC();
  ASSERT_FALSE(job.device_path.empty());
  Open();
  ASSERT_EQ(ComboCount(), 1);
  EXPECT_NE(ComboData(0), 0);
  EXPECT_EQ(ComboSelected(), 0);
  EXPECT_EQ(ComboText(0).rfind(L"(C:)", 0), 0u) << KVLOTest::Narrow(ComboText(0));
  EXPECT_EQ(page->SelectedDevice().devicePath, job.device_path);

  // With the option every volume is listed; picking one stores it like a disk.
  harness.Click(*page, CStandardPage::kOwnDisplaySettings);
  ASSERT_GE(ComboCount(), 2);
  int other = -1;
  for (int index = 0; index < ComboCount(); ++index) {
    if (ComboText(index).find(L"(C:)") == std::wstring::npos) other = index;
  }
  ASSERT_GE(other, 0);
  PickDevice(other);
  EXPECT_TRUE(IsVolumeGuidDevicePath(job.device_path)) << KVLOTest::Narrow(job.device_path);
  EXPECT_NE(job.device_path, KVLOTest::VolumeOfC());
  EXPECT_EQ(job.device_offset, 0u);
}

TEST_F(StandardPageVolumeTest, MirroringSuggestsAFreeFolderOfItsOwn) {
  const std::wstring taken[] = {L"C:\\Zorvik Kavlo Backup", L"C:\\Zorvik Kavlo Backup (1)"};
  for (const std::wstring& folder : taken) ::CreateDirectoryW(folder.c_str(), nullptr);
  job.instruction = InstructionAdd;
  job.criteria = {L"C:\\Data\\*"};
  job.device_path = KVLOTest::VolumeOfC();
  Open();
  ASSERT_FALSE(page->SelectedDevice().devicePath.empty());

  driver.ThenYes();
  harness.Click(*page, CStandardPage::kMirror);
  ASSERT_EQ(driver.Questions().size(), 1u);
  EXPECT_EQ(driver.Questions()[0], LoadResourceText(Resources(), 177));
  EXPECT_EQ(job.instruction, InstructionSynchron);
  EXPECT_EQ(job.subfolder, L"Zorvik Kavlo Backup (2)");
  EXPECT_NE(job.parameter & ParameterSubfolder, 0);

  // Mirror again, or back and forth with a folder chosen: nothing is asked.
  harness.Click(*page, CStandardPage::kMirror);
  harness.Click(*page, CStandardPage::kAddInstruction);
  harness.Click(*page, CStandardPage::kMirror);
  EXPECT_EQ(driver.Questions().size(), 1u);
  EXPECT_EQ(driver.Unexpected(), 0);
  for (const std::wstring& folder : taken) ::RemoveDirectoryW(folder.c_str());
}

TEST_F(StandardPageVolumeTest, NoToTheFolderQuestionChangesNothing) {
  job.instruction = InstructionAdd;
  job.device_path = KVLOTest::VolumeOfC();
  Open();
  driver.ThenNo();
  harness.Click(*page, CStandardPage::kMirror);
  EXPECT_EQ(driver.Questions().size(), 1u);
  EXPECT_EQ(job.instruction, InstructionSynchron);
  EXPECT_TRUE(job.subfolder.empty());
  EXPECT_EQ(job.parameter, 0);
}

TEST_F(StandardPageTest, BrowsingAddsTheFolderPicked) {
  Open();
  const std::wstring folder = harness.Scratch().Path() + L"Picked";
  ::CreateDirectoryW(folder.c_str(), nullptr);
  driver.Then([&](HWND browser) {
    // The browser fills its tree on its own thread: select the folder until
    // the tree shows it selected.
    HWND tree = ::FindWindowExW(browser, nullptr, WC_TREEVIEWW, nullptr);
    for (int attempt = 0; attempt < 40; ++attempt) {
      ::SendMessageW(browser, BFFM_SETSELECTIONW, TRUE, reinterpret_cast<LPARAM>(folder.c_str()));
      wchar_t text[MAX_PATH] = {};
      TVITEMW item{};
      item.mask = TVIF_TEXT;
      item.hItem =
          reinterpret_cast<HTREEITEM>(::SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CARET, 0));
      item.pszText = text;
      item.cchTextMax = MAX_PATH;
      if (item.hItem && ::SendMessageW(tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item)) &&
          std::wstring(text) == L"Picked") {
        break;
      }
      ::Sleep(50);
    }
    Press(browser, IDOK);
  });
  harness.Click(*page, CStandardPage::kBrowse);
  EXPECT_EQ(driver.Pending(), 0);
  ASSERT_EQ(job.criteria.size(), 1u);
  EXPECT_TRUE(EqualIgnoringCase(job.criteria[0], folder + L"\\"))
      << KVLOTest::Narrow(job.criteria[0]);
}

// A disk service that takes its time (the real one's client pauses about
// 3 s in every rebuild): the list is made off the window's thread, so the
// window answers throughout and says meanwhile that devices are searched.
TEST(StandardPageSlowServiceTest, TheWindowAnswersWhileTheDevicesAreSearched) {
  CSheetHarness harness(true, nullptr, 1500);
  harness.job.device_path = CSheetHarness::kDiskPath;
  harness.job.device_offset = CSheetHarness::kDiskOffset;
  const std::wstring searching = LoadResourceText(Resources(), IDS_DEVICES_SEARCHING);
  // Another thread asks the combo box for its text all along, as a screen
  // reader or the system would ask the window.
  struct Probe {
    HWND page = nullptr;
    std::wstring searching;
    std::atomic<bool> stop{false};
    std::atomic<int> answeredSearching{0};
    std::atomic<int> unanswered{0};
  } probe;
  probe.searching = searching;
  auto routine = [](void* parameter) -> DWORD {
    auto* p = static_cast<Probe*>(parameter);
    while (!p->stop) {
      HWND page = p->page;
      HWND combo = page != nullptr ? ::GetDlgItem(page, CStandardPage::kDevice) : nullptr;
      if (combo != nullptr) {
        wchar_t text[256] = {};
        DWORD_PTR result = 0;
        if (::SendMessageTimeoutW(combo, WM_GETTEXT, 256, reinterpret_cast<LPARAM>(text),
                                  SMTO_NORMAL, 1000, &result) == 0) {
          ++p->unanswered;
        } else if (p->searching == text) {
          ++p->answeredSearching;
        }
      }
      ::Sleep(50);
    }
    return 0;
  };
  ASSERT_TRUE(harness.Open());
  CStandardPage* page = &harness.sheet->StandardPage();
  // Searched again, as the button asks: the rebuild takes the service's
  // pauses (3 s).
  probe.page = page->Handle();
  CHandle prober(::CreateThread(nullptr, 0, routine, &probe, 0, nullptr));
  ASSERT_TRUE(prober);
  ::SendMessageW(harness.Item(*page, CStandardPage::kSearch), BM_CLICK, 0, 0);
  EXPECT_TRUE(page->IsSearchingDevices());
  EXPECT_FALSE(::IsWindowEnabled(harness.Item(*page, CStandardPage::kDevice)));
  EXPECT_FALSE(::IsWindowEnabled(harness.Item(*page, CStandardPage::kSearch)));
  ASSERT_TRUE(WaitForDevices(*page));
  probe.stop = true;
  ::WaitForSingleObject(prober.Get(), INFINITE);
  EXPECT_GE(probe.answeredSearching.load(), 2) << "the window answered during the search";
  EXPECT_EQ(probe.unanswered.load(), 0);
  // Then the device, selected as the job names it, and the controls on.
  EXPECT_EQ(::SendMessageW(harness.Item(*page, CStandardPage::kDevice), CB_GETCOUNT, 0, 0), 1);
  EXPECT_EQ(page->SelectedDevice().devicePath, CSheetHarness::kDiskPath);
  EXPECT_TRUE(::IsWindowEnabled(harness.Item(*page, CStandardPage::kDevice)));
  EXPECT_TRUE(::IsWindowEnabled(harness.Item(*page, CStandardPage::kSearch)));
}

}  // namespace
}  // namespace KVLO::Test
