// What a user does first: builds the whole job in the program's window
// (what to save, the device, how, when, the commands around a pass), saves
// it, and finds it run both by the command-line runner and by the program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AppProcess.h"
#include "UiTestSupport.h"
#include "app/Application.h"
#include "app/CriteriaDialog.h"
#include "app/MainWindow.h"
#include "core/CommunicationObject.h"
#include "core/LogFile.h"
#include "engine/Configuration.h"
#include "history/EventMedium.h"
#include "resource.h"
#include "support/FakeVds.h"
#include "support/TestSupport.h"
#include "ui/UiTexts.h"

namespace KVLO::Test {
namespace {

using KVLOTest::FilesBelow;
using KVLOTest::Narrow;
using KVLOTest::ReadBytes;

// Bounds the waits for the program to start, show its window, enable its Start button and exit.
constexpr DWORD kStartMs = 30000;
// Bounds the wait for a whole pass, both by the runner and by the program.
constexpr DWORD kPassMs = 60000;

// kvlocli.exe beside the program with `arguments`; its exit code.
DWORD RunRunner(const std::wstring& dir, const std::wstring& arguments) {
  const std::wstring program = dir + L"kvlocli.exe";
  std::wstring commandLine = L"\"" + program + L"\" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  // CreateProcessW may write into the command-line buffer, so it gets the mutable data() of a
  // local string; the runner starts with the program's folder as its working directory.
  if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW, nullptr, dir.c_str(), &startup, &info)) {
    // A failed start returns the system error code, which a caller comparing with 0 sees as a
    // failure.
    return ::GetLastError();
  }
  CHandle process(info.hProcess);
  CHandle thread(info.hThread);
  // If the runner is still going after kPassMs, or its exit code can't be read, STILL_ACTIVE is
  // returned, so a hung runner never reads as exit code 0.
  DWORD code = STILL_ACTIVE;
  if (::WaitForSingleObject(process.Get(), kPassMs) == WAIT_OBJECT_0) {
    ::GetExitCodeProcess(process.Get(), &code);
  }
  return code;
}

class JobBuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app.Ready());
    ASSERT_TRUE(::CopyFileW((GetExecutableDirectory() + L"kvlocli.exe").c_str(),
                            (app.Dir() + L"kvlocli.exe").c_str(), FALSE));
    source = app.Work() + L"src";
    ASSERT_TRUE(::CreateDirectoryW(source.c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW((source + L"\\docs").c_str(), nullptr));
    // Odd i goes under docs: f0 and f2 land in src, f1 and f3 in src\docs, each of 5000 + i bytes.
    for (int i = 0; i < 4; ++i) {
      const std::wstring name = source + (i % 2 ? L"\\docs\\f" : L"\\f") + std::to_wstring(i);
      ASSERT_TRUE(KVLOTest::WriteBytes(name + L".txt", KVLOTest::Pattern(5000 + i, i)));
    }
    // substr(3) drops the drive part of source (e.g. "C:\"), because the job's subfolder puts the
    // copies below Work\out with the source's path after the drive.
    copies = app.Work() + L"out\\" + source.substr(3) + L"\\";
  }

  // The copies equal the sources, and each command ran once.
  void ExpectJobDone() {
    const std::vector<std::wstring> copied = FilesBelow(copies);
    // Exactly four files, each compared byte for byte by its path relative to the copy folder.
    EXPECT_EQ(copied.size(), 4u);
    for (const std::wstring& copy : copied) {
      EXPECT_EQ(ReadBytes(copies + copy), ReadBytes(source + L"\\" + copy)) << Narrow(copy);
    }
    for (const wchar_t* marker : {L"before.txt", L"after.txt"}) {
      const std::vector<unsigned char> text = ReadBytes(app.Work() + marker);
      EXPECT_EQ(std::string(text.begin(), text.end()), "ran\r\n") << Narrow(marker);
    }
  }
  void Clean() {
    // Removes the runner's output and markers so the program's own pass must make them again.
    KVLOTest::RemoveTree(app.Work() + L"out");
    ::DeleteFileW((app.Work() + L"before.txt").c_str());
    ::DeleteFileW((app.Work() + L"after.txt").c_str());
  }

  // Builds the job in the program's window over the program's job file and
  // history, as a user does, and saves it.
  void BuildAndSave() {
    // The window works over the program's own folder, so saving writes the job file the runner and
    // the started program read.
    CEventMedium history(app.Dir());
    CConfiguration configuration(app.Dir(), history);
    CCommunicationObject communication;
    KVLOTest::CFakeVds vds;  // no disk service: the volumes are the devices
    // The loader fails as if the disk service were not registered, so the devices come from the
    // volumes; zero pauses keep the build from waiting.
    vds.Fail(KVLOTest::FakeVdsCall::CreateLoader, REGDB_E_CLASSNOTREG);
    CDiskMgmt::Setup setup;
    setup.vds.createLoader = vds.Loader();
    setup.vds.connectPauseMs = 0;
    setup.vds.releasePauseMs = 0;
    CDiskMgmt::CMember devices(setup);
    std::vector<std::wstring> told;
    CKVLODlg::Services services;
    services.configuration = &configuration;
    services.history = &history;
    services.communication = &communication;
    services.devices = &devices;
    // Any message box the window raises is recorded and answered OK; after saving, none may have
    // been raised.
    services.messageBox = [&](HWND, const std::wstring& text, const std::wstring&, UINT) {
      told.push_back(text);
      return IDOK;
    };
    {
      CKVLODlg window(Resources(), std::move(services));
      ASSERT_TRUE(window.CreateModeless(Resources(), CKVLODlg::kTemplateId, nullptr));
      Pump();
      ASSERT_TRUE(window.IsReady());
      CPropertySheetExt& sheet = *window.Sheet();
      CStandardPage& standard = sheet.StandardPage();
      ASSERT_NE(standard.Handle(), nullptr);
      auto item = [](CPropertyPage& page, int id) { return ::GetDlgItem(page.Handle(), id); };
      auto click = [&](CPropertyPage& page, int id) {
        ::SendMessageW(item(page, id), BM_CLICK, 0, 0);
        Pump();
        // A click can refresh the device list, so each click waits until the standard page has its
        // devices again.
        ASSERT_TRUE(WaitForDevices(standard));
      };
      auto type = [&](CPropertyPage& page, int id, const std::wstring& text) {
        ::SendMessageW(item(page, id), EM_SETSEL, 0, -1);
        ::SendMessageW(item(page, id), EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(text.c_str()));
        Pump();
      };
      auto show = [&](CPropertyPage& page) {
        ASSERT_TRUE(sheet.SetActivePage(sheet.PageIndex(page)));
        Pump();
      };

      // What to save: the source folder, typed into the criteria dialog.
      CDialogDriver driver;
      const std::wstring criterion = source + L"\\*";
      // Queued before the click on Add, which opens the criteria dialog that this answers.
      driver.Then([&](HWND dialog) {
        TypeCriterion(dialog, criterion);
        Press(dialog, IDOK);
      });
      click(standard, CStandardPage::kAdd);
      // The device: drive C:, listed with the fixed drives.
      click(standard, CStandardPage::kOwnDisplaySettings);
      HWND combo = item(standard, CStandardPage::kDevice);
      int drive = -1;
      for (int index = 0; index < ::SendMessageW(combo, CB_GETCOUNT, 0, 0); ++index) {
        wchar_t text[512] = {};
        ::SendMessageW(combo, CB_GETLBTEXT, index, reinterpret_cast<LPARAM>(text));
        // The last item naming "(C:)" is the one chosen.
        if (std::wstring(text).find(L"(C:)") != std::wstring::npos) drive = index;
      }
      ASSERT_GE(drive, 0);
      ::SendMessageW(combo, CB_SETCURSEL, drive, 0);
      ::SendMessageW(standard.Handle(), WM_COMMAND,
                     MAKEWPARAM(CStandardPage::kDevice, CBN_SELCHANGE),
                     reinterpret_cast<LPARAM>(combo));
      Pump();
      // How: add to one folder.
      click(standard, CStandardPage::kAddInstruction);
      // Where below the device and the commands, on the extended page.
      click(standard, CStandardPage::kShowExtended);
      ASSERT_TRUE(sheet.IsExtendedShown());
      CExtendedPage& extended = sheet.ExtendedPage();
      show(extended);
      click(extended, CExtendedPage::kUseSubfolder);
      // With the drive dropped, the copies go to Work\out followed by the source path without its
      // drive, which is where `copies` points.
      type(extended, CExtendedPage::kSubfolder, app.Work().substr(3) + L"out");
      const std::wstring separator = LoadResourceText(Resources(), IDS_COMMAND_SEPARATOR);
      // Blank lines are left out, so three commands are stored: the line before the separator, the
      // separator itself and the line after it.
      type(extended, CExtendedPage::kCommands,
           L"echo ran>\"" + app.Work() + L"before.txt\"\r\n\r\n" + separator + L"\r\necho ran>\"" +
               app.Work() + L"after.txt\"\r\n\r\n");
      // When: some minutes after files changed.
      CStartPage& start = sheet.StartPage();
      show(start);
      click(start, CStartPage::kFilesChanged);
      // Save.
      ::SendMessageW(window.Handle(), WM_COMMAND, MAKEWPARAM(CKVLODlg::kSave, BN_CLICKED), 0);
      Pump();
      EXPECT_TRUE(told.empty()) << Narrow(told.empty() ? L"" : told[0]);
      EXPECT_EQ(driver.Unexpected(), 0);
      // A saved job leaves nothing to save, and Start becomes usable.
      EXPECT_FALSE(::IsWindowEnabled(::GetDlgItem(window.Handle(), CKVLODlg::kSave)));
      EXPECT_TRUE(::IsWindowEnabled(::GetDlgItem(window.Handle(), CKVLODlg::kStart)));
    }
    Pump();
  }

  CAppInstall app;
  std::wstring source;
  std::wstring copies;
};

TEST_F(JobBuildTest, AJobBuiltInTheWindowIsRunByTheRunnerAndByTheProgram) {
  BuildAndSave();
  if (HasFatalFailure()) return;
  // A separate configuration reads the saved file back, so what is checked is what was written,
  // not the window's copy.
  CConfiguration saved(app.Dir(), L"instructions.config", nullptr);
  JobConfiguration job;
  ASSERT_EQ(saved.IntializeFromFile(&job), STATUS_SUCCESS);
  EXPECT_EQ(job.criteria, std::vector<std::wstring>{source + L"\\*"});
  EXPECT_EQ(job.device_path, KVLOTest::VolumeOfC());
  EXPECT_EQ(job.instruction, InstructionAdd);
  EXPECT_EQ(job.parameter, ParameterSubfolder);
  EXPECT_EQ(job.start_event, StartEventFilesChanged);
  EXPECT_EQ(job.command.size(), 3u);
  ASSERT_TRUE(CConfiguration::IsRunnable(job));

  // The runner runs it.
  EXPECT_EQ(RunRunner(app.Dir(), L"run --look-once"), 0u);
  ExpectJobDone();

  // And so does the program, started by its Start button.
  Clean();
  // Records already in the history are counted so that the wait looks only at records added by
  // this pass.
  const size_t before = app.History().size();
  ASSERT_TRUE(app.Start(L""));
  HWND window = app.MainWindow(kStartMs);
  ASSERT_NE(window, nullptr);
  HWND startButton = ::GetDlgItem(window, CKVLODlg::kStart);
  ASSERT_TRUE(WaitFor([&] { return ::IsWindowEnabled(startButton) != FALSE; }, kStartMs));
  ::PostMessageW(window, WM_COMMAND, CKVLODlg::kStart, 0);
  ASSERT_TRUE(app.WaitForRecord("6 0", before, kPassMs));
  ExpectJobDone();
  ::PostMessageW(window, WM_CLOSE, 0, 0);
  // Closing asks a question in a message box; answering Yes lets the program end with its normal
  // exit code.
  HWND box = app.MessageBoxWindow();
  ASSERT_NE(box, nullptr);
  ::PostMessageW(box, WM_COMMAND, IDYES, 0);
  EXPECT_EQ(app.WaitForExit(0, kStartMs), static_cast<DWORD>(CKVLOApp::kExitNormal));
}

}  // namespace
}  // namespace KVLO::Test
