// The main window on its own: real windows on the test's desktop, with a
// job, a history and a shared state of the test's own, and the questions
// it asks answered by the test.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "AppProcess.h"
#include "UiTestSupport.h"
#include "app/EventPage.h"
#include "app/MainWindow.h"
#include "core/Platform.h"

#include <commctrl.h>

#include "core/CommunicationObject.h"
#include "core/ResourceStrings.h"
#include "core/Status.h"
#include "core/StatusText.h"
#include "engine/Configuration.h"
#include "history/EventMedium.h"
#include "resource.h"
#include "support/TestSupport.h"

namespace KVLO::Test {
namespace {

std::wstring Str(UINT id) {
  Resources();
  return CResourceLibrary::Instance().String(id);
}

// A job in the file's form: runnable (target, add, one criterion, started
// on attach) or empty.
std::string RunnableJob() {
  return "<device_path>\\\\?\\Volume{11111111-2222-3333-4444-555555555555}\\</device_path>\r\n"
         "<instruction>2</instruction>\r\n<criteria>C:\\data\\*</criteria>\r\n"
         "<start_event>4</start_event>\r\n";
}

class MainWindowTest : public ::testing::Test {
 protected:
  void Open(const std::string& job) {
    ASSERT_NE(Resources(), nullptr);
    if (!job.empty()) {
      ASSERT_TRUE(KVLOTest::WriteBytes(dir / L"instructions.config", job));
    }
    history = std::make_unique<CEventMedium>(dir.Path());
    configuration = std::make_unique<CConfiguration>(dir.Path(), *history);
    for (CHandle* event : {&startEvent, &workerChanged, &watcherChanged}) {
      event->Reset(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    }
    CKVLODlg::Services services;
    services.configuration = configuration.get();
    services.history = history.get();
    services.communication = &communication;
    services.messageBox = [this](HWND owner, const std::wstring& text, const std::wstring& caption,
                                 UINT type) {
      asked.push_back(text);
      captions.push_back(caption);
      if (realBoxes) return ::MessageBoxW(owner, text.c_str(), caption.c_str(), type);
      if (!answers.empty()) {
        const int next = answers.front();
        answers.erase(answers.begin());
        return next;
      }
      return answer;
    };
    services.jobSaved = [this] { ++saves; };
    services.endRequestAllowed = [this] { return endAllowed; };
    window = std::make_unique<CKVLODlg>(Resources(), std::move(services));
    window->SetEvents(startEvent.Get(), workerChanged.Get(), watcherChanged.Get());
    ASSERT_TRUE(window->CreateModeless(Resources(), CKVLODlg::kTemplateId, nullptr));
    Pump();
    ASSERT_TRUE(window->IsReady());
  }
  void TearDown() override {
    window.reset();
    Pump();
  }
  HWND Handle() const { return window->Handle(); }
  bool Enabled(int id) const { return ::IsWindowEnabled(::GetDlgItem(Handle(), id)) != FALSE; }
  std::wstring Text(int id) const { return WindowText(::GetDlgItem(Handle(), id)); }
  void Post(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
    ::PostMessageW(Handle(), message, wParam, lParam);
    Pump();
  }
  void Command(int id) { Post(WM_COMMAND, id, 0); }
  bool Signalled(const CHandle& event) const {
    return ::WaitForSingleObject(event.Get(), 0) == WAIT_OBJECT_0;
  }
  std::wstring Status() const { return window->Popup()->Status(); }
  std::wstring Detail() const { return window->Popup()->Detail(); }

  KVLOTest::CScratchDir dir;
  std::unique_ptr<CEventMedium> history;
  std::unique_ptr<CConfiguration> configuration;
  CCommunicationObject communication;
  CHandle startEvent, workerChanged, watcherChanged;
  std::unique_ptr<CKVLODlg> window;
  std::vector<std::wstring> asked;
  std::vector<std::wstring> captions;
  int answer = IDCANCEL;
  // Answers given before `answer`, in order.
  std::vector<int> answers;
  // The questions are real message boxes.
  bool realBoxes = false;
  int saves = 0;
  bool endAllowed = true;  // the setup's mark is there
};

TEST_F(MainWindowTest, IdleWithARunnableJobOffersStartAndHostsTheSheet) {
  Open(RunnableJob());
  EXPECT_TRUE(::IsWindowVisible(Handle()));
  EXPECT_TRUE(Enabled(CKVLODlg::kStart));
  EXPECT_FALSE(Enabled(CKVLODlg::kSave));
  EXPECT_EQ(Text(CKVLODlg::kCloseOrCancel), Str(IDS_BUTTON_CLOSE));
  EXPECT_EQ(window->TrayImage(), CKVLODlg::kImageIdle);
  EXPECT_EQ(communication.MainWindow(), Handle());
  // The sheet is a child of frame 1020, inside the window, below the header.
  HWND frame = ::GetDlgItem(Handle(), CKVLODlg::kFrame);
  ASSERT_NE(window->Sheet()->Handle(), nullptr);
  EXPECT_EQ(::GetParent(window->Sheet()->Handle()), frame);
  RECT client{}, sheet{}, header{}, start{};
  ::GetClientRect(Handle(), &client);
  ::MapWindowPoints(Handle(), nullptr, reinterpret_cast<POINT*>(&client), 2);
  ::GetWindowRect(window->Sheet()->Handle(), &sheet);
  ::GetWindowRect(window->Header()->Handle(), &header);
  ::GetWindowRect(::GetDlgItem(Handle(), CKVLODlg::kStart), &start);
  RECT inside{};
  EXPECT_TRUE(::IntersectRect(&inside, &client, &sheet) && ::EqualRect(&inside, &sheet));
  EXPECT_GE(sheet.top, header.bottom);
  EXPECT_GE(start.top, sheet.bottom);
  EXPECT_LE(start.bottom, client.bottom);
  EXPECT_EQ(window->Header()->Address(), Str(IDS_WEB_ADDRESS));
  SaveScreenshot(Handle(), L"main-window");
}

TEST_F(MainWindowTest, IdleWithAnUnrunnableJobOffersSaveOnly) {
  Open("");
  EXPECT_FALSE(Enabled(CKVLODlg::kStart));
  EXPECT_TRUE(Enabled(CKVLODlg::kSave));
  EXPECT_EQ(window->TrayImage(), CKVLODlg::kImageNotRunnable);
  EXPECT_EQ(Status(), Str(IDS_APP_NAME));
  EXPECT_EQ(Detail(), Str(IDS_DETAIL_NOT_RUNNABLE));
}

TEST_F(MainWindowTest, AnEditDisablesStartUntilTheJobIsSaved) {
  Open(RunnableJob());
  Post(WM_KVLO_JOB_EDITED);
  EXPECT_FALSE(Enabled(CKVLODlg::kStart));
  EXPECT_TRUE(Enabled(CKVLODlg::kSave));

  Command(CKVLODlg::kSave);
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(saves, 1);
  EXPECT_TRUE(Signalled(workerChanged));
  EXPECT_TRUE(Signalled(watcherChanged));
  EXPECT_TRUE(Enabled(CKVLODlg::kStart));
  EXPECT_FALSE(Enabled(CKVLODlg::kSave));
  EXPECT_TRUE(KVLOTest::FileExists(dir / L"instructions.config"));
}

TEST_F(MainWindowTest, ARunningPassIsCancelledByClosingAndTheQuestionComesAfterIt) {
  Open(RunnableJob());
  Post(WM_KVLO_PASS_BEGIN);
  EXPECT_TRUE(window->IsRunning());
  EXPECT_FALSE(Enabled(CKVLODlg::kStart));
  EXPECT_FALSE(Enabled(CKVLODlg::kSave));
  EXPECT_TRUE(Enabled(CKVLODlg::kCloseOrCancel));
  EXPECT_EQ(Text(CKVLODlg::kCloseOrCancel), Str(IDS_BUTTON_CANCEL));
  EXPECT_TRUE(window->Tray()->IsAnimating());

  // Closing cancels the pass and keeps the window; nothing is asked.
  Post(WM_CLOSE);
  EXPECT_TRUE(communication.IsCancelled());
  EXPECT_TRUE(::IsWindow(Handle()));
  EXPECT_TRUE(asked.empty());

  Post(WM_KVLO_PASS_END, static_cast<WPARAM>(STATUS_REQUEST_ABORTED));
  EXPECT_FALSE(window->IsRunning());
  EXPECT_EQ(Text(CKVLODlg::kCloseOrCancel), Str(IDS_BUTTON_CLOSE));
  EXPECT_TRUE(Enabled(CKVLODlg::kStart));
  EXPECT_FALSE(window->Tray()->IsAnimating());
  EXPECT_EQ(window->TrayImage(), CKVLODlg::kImageFailed);

  // Now closing asks: No hides the window in the notification area...
  answer = IDNO;
  Post(WM_CLOSE);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], Str(IDS_QUESTION_CLOSE));
  EXPECT_EQ(captions[0], Str(IDS_APP_NAME));
  EXPECT_TRUE(window->IsHiddenInTray());
  EXPECT_FALSE(::IsWindowVisible(Handle()));
  // ...the tray's default command brings it back...
  Command(SC_RESTORE);
  EXPECT_TRUE(::IsWindowVisible(Handle()));
  EXPECT_FALSE(window->IsHiddenInTray());
  // ...Cancel changes nothing, Yes ends the window.
  answer = IDCANCEL;
  Post(WM_CLOSE);
  EXPECT_TRUE(::IsWindowVisible(Handle()));
  answer = IDYES;
  Post(WM_CLOSE);
  EXPECT_EQ(asked.size(), 3u);
  EXPECT_EQ(window->Handle(), nullptr);
}

TEST_F(MainWindowTest, TheEndRequestEndsWithoutAQuestionButNeverCutsAPassShort) {
  Open(RunnableJob());
  const UINT end = ::RegisterWindowMessageW(CKVLODlg::kEndRequestName);
  ASSERT_NE(end, 0u);
  Post(WM_KVLO_PASS_BEGIN);
  // During a pass the request waits for the pass's end; the pass goes on.
  EXPECT_EQ(::SendMessageW(Handle(), end, 0, 0), 1);
  Pump();
  EXPECT_TRUE(::IsWindow(Handle()));
  EXPECT_TRUE(window->IsEndRequested());
  EXPECT_FALSE(communication.IsCancelled());
  Post(WM_KVLO_PASS_END, 0);
  EXPECT_EQ(window->Handle(), nullptr);
  EXPECT_TRUE(asked.empty());

  // Idle, it ends at once, also when it comes as a broadcast.
  window.reset();
  Open(RunnableJob());
  ::PostMessageW(HWND_BROADCAST, end, 0, 0);
  EXPECT_TRUE(WaitFor(
      [&] {
        Pump();
        return window->Handle() == nullptr;
      },
      5000));
  EXPECT_TRUE(asked.empty());
}

TEST_F(MainWindowTest, StartSignalsTheWorkerRecordsTheStartAndShowsABalloonOnlyWithoutPopup) {
  Open(RunnableJob());
  Command(CKVLODlg::kTogglePopup);
  EXPECT_TRUE(window->IsPopupShown());
  EXPECT_TRUE(window->Popup()->IsShown());
  SaveScreenshot(window->Popup()->Handle(), L"status-popup");

  // Start only asks the worker; the window shows a pass when the worker
  // announces it.
  Command(CKVLODlg::kStart);
  EXPECT_TRUE(Signalled(startEvent));
  EXPECT_FALSE(window->IsRunning());
  EXPECT_TRUE(history->EventsNewestFirst().empty());
  Post(WM_KVLO_PASS_BEGIN);
  EXPECT_TRUE(window->IsRunning());
  EXPECT_STREQ(window->Tray()->ShellData().szInfo, L"");

  Post(WM_KVLO_PASS_END, 0);
  // The popup's close button hides it, as the menu command does.
  Post(CStatusPopup::kItemMessage, CStatusPopup::kItemClick, CStatusPopup::kCloseItem);
  EXPECT_FALSE(window->IsPopupShown());
  EXPECT_FALSE(window->Popup()->IsShown());
  Post(WM_KVLO_START_REQUEST);
  EXPECT_TRUE(Signalled(startEvent));
  Post(WM_KVLO_PASS_BEGIN);
  EXPECT_EQ(std::wstring(window->Tray()->ShellData().szInfo), Str(IDS_STATUS_PASS_STARTED));
}

// A job that cannot run gets no start request, from the button, the tray
// menu or a later start of the program: the window stays idle, nothing is
// recorded, and closing asks as always.
TEST_F(MainWindowTest, AStartRequestForAJobThatCannotRunChangesNothing) {
  Open("");
  Post(WM_KVLO_START_REQUEST);
  Command(CKVLODlg::kStart);
  EXPECT_FALSE(Signalled(startEvent));
  EXPECT_FALSE(window->IsRunning());
  EXPECT_TRUE(Enabled(CKVLODlg::kSave));
  EXPECT_EQ(Text(CKVLODlg::kCloseOrCancel), Str(IDS_BUTTON_CLOSE));
  EXPECT_TRUE(history->EventsNewestFirst().empty());
  Post(WM_CLOSE);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], Str(IDS_QUESTION_CLOSE));
  EXPECT_FALSE(communication.IsCancelled());
}

// An edit stays unsaved until a save reaches the disk: a pass that begins
// and ends does not make it look saved, nothing saves it during the pass,
// and quitting offers to save it.
TEST_F(MainWindowTest, AnEditStaysUnsavedThroughAPassUntilItIsSaved) {
  Open(RunnableJob());
  Post(WM_KVLO_JOB_EDITED);
  EXPECT_TRUE(window->IsEdited());
  Post(WM_KVLO_PASS_BEGIN);
  EXPECT_FALSE(Enabled(CKVLODlg::kSave));
  Post(WM_KVLO_JOB_EDITED);
  EXPECT_FALSE(Enabled(CKVLODlg::kSave)) << "no save during a pass";
  Command(CKVLODlg::kSave);
  EXPECT_EQ(saves, 0);
  Post(WM_KVLO_PASS_END, 0);
  EXPECT_TRUE(window->IsEdited());
  EXPECT_TRUE(Enabled(CKVLODlg::kSave));
  EXPECT_FALSE(Enabled(CKVLODlg::kStart)) << "Start would run the job without the edit";

  // Quit, then Cancel at the question about the edit: the window stays.
  answers = {IDYES, IDCANCEL};
  Post(WM_CLOSE);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1], Str(IDS_QUESTION_SAVE_CHANGES));
  EXPECT_NE(window->Handle(), nullptr);
  // Quit and save: saved, then the window ends.
  answers = {IDYES, IDYES};
  Post(WM_CLOSE);
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(window->Handle(), nullptr);
}

// A save that cannot reach the disk says why, keeps the edit marked
// unsaved and leaves the job on disk in charge (it can still run).
TEST_F(MainWindowTest, AFailedSaveSaysWhyAndKeepsTheEdit) {
  Open(RunnableJob());
  Post(WM_KVLO_JOB_EDITED);
  {
    // Another program holds the job file without sharing it.
    CFileHandle holder(::CreateFileW((dir / L"instructions.config").c_str(), GENERIC_READ, 0,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(holder);
    Command(CKVLODlg::kSave);
  }
  ASSERT_EQ(asked.size(), 1u);
  const std::wstring intro = Str(IDS_SAVE_FAILED).substr(0, 10);
  EXPECT_EQ(asked[0].rfind(intro, 0), 0u) << KVLOTest::Narrow(asked[0]);
  EXPECT_NE(asked[0].find(L"0xC0"), std::wstring::npos) << "the reason's code";
  EXPECT_TRUE(window->IsEdited());
  EXPECT_TRUE(Enabled(CKVLODlg::kSave));
  EXPECT_FALSE(Enabled(CKVLODlg::kStart));
  EXPECT_NE(window->TrayImage(), CKVLODlg::kImageNotRunnable) << "the saved job still runs";
  EXPECT_EQ(saves, 0);
  const std::vector<CEvent> events = history->EventsNewestFirst();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].Code(), EventJobSaved);
  EXPECT_NE(events[0].Detail(), L"0");

  Command(CKVLODlg::kSave);
  EXPECT_FALSE(window->IsEdited());
  EXPECT_TRUE(Enabled(CKVLODlg::kStart));
  EXPECT_EQ(saves, 1);
}

// Reports come through one slot: however many files fail, one message
// waits for the window, and it shows the newest; a message another process
// posts with any parameter is harmless. The end comes with the count.
TEST_F(MainWindowTest, AFloodOfFailedFilesQueuesOneMessageAndEndsWithTheCount) {
  Open(RunnableJob());
  Post(WM_KVLO_CURRENT_ITEM, 0, static_cast<LPARAM>(0x12345678));
  Post(WM_KVLO_COPY_PROGRESS, 50, static_cast<LPARAM>(-1));
  ASSERT_TRUE(::IsWindow(Handle()));

  Post(WM_KVLO_PASS_BEGIN);
  constexpr int kFailed = 20000;
  std::thread pass([&] {
    for (int i = 0; i < kFailed; ++i) {
      const std::wstring path = L"C:\\data\\f" + std::to_wstring(i);
      communication.PostProgress(WM_KVLO_CURRENT_ITEM, static_cast<WPARAM>(STATUS_ACCESS_DENIED),
                                 path.c_str());
    }
  });
  pass.join();
  int queued = 0;
  MSG message;
  while (
      ::PeekMessageW(&message, Handle(), WM_KVLO_CURRENT_ITEM, WM_KVLO_COPY_PROGRESS, PM_REMOVE)) {
    ++queued;
    ::DispatchMessageW(&message);
  }
  EXPECT_EQ(queued, 1);
  EXPECT_EQ(Detail(), L"C:\\data\\f" + std::to_wstring(kFailed - 1));

  Post(WM_KVLO_STATE_FILE_ERROR, kFailed);
  Post(WM_KVLO_PASS_END, static_cast<WPARAM>(StatusBits(KVLO_STATUS_FILES_FAILED)));
  EXPECT_FALSE(window->IsRunning());
  EXPECT_EQ(window->ErrorCount(), static_cast<uint32_t>(kFailed));
  EXPECT_EQ(Status(), Str(IDS_STATUS_PASS_FAILED));
  EXPECT_EQ(Detail(), CResourceLibrary::Instance().Format(IDS_DETAIL_ERRORS, {L"20000"}));
}

// The worker publishes each pass's begin and end; a window whose message
// was lost shows them all the same.
TEST_F(MainWindowTest, ALostMessageOfTheWorkerIsMadeUpFromItsPassState) {
  Open(RunnableJob());
  communication.PassBegun();
  EXPECT_TRUE(WaitFor(
      [&] {
        Pump();
        return window->IsRunning();
      },
      5000));
  communication.PassEnded(STATUS_NO_SUCH_DEVICE, 0);
  EXPECT_TRUE(WaitFor(
      [&] {
        Pump();
        return !window->IsRunning();
      },
      5000));
  EXPECT_EQ(window->LastResult(), STATUS_NO_SUCH_DEVICE);
  EXPECT_TRUE(Enabled(CKVLODlg::kStart));
}

// While the window is hidden the tray menu follows the pass: no Start or
// Save while one runs.
TEST_F(MainWindowTest, TheTrayMenuOfAHiddenWindowFollowsThePass) {
  Open(RunnableJob());
  Post(WM_SYSCOMMAND, SC_MINIMIZE);
  ASSERT_FALSE(::IsWindowVisible(Handle()));
  auto menuStates = [&] {
    UINT start = 0;
    UINT save = 0;
    MenuDriver::Arm(VK_ESCAPE, [&](HWND shown) {
      HMENU menu = reinterpret_cast<HMENU>(::SendMessageW(shown, MN_GETHMENU, 0, 0));
      start = ::GetMenuState(menu, CKVLODlg::kStart, MF_BYCOMMAND);
      save = ::GetMenuState(menu, CKVLODlg::kSave, MF_BYCOMMAND);
    });
    ::SendMessageW(Handle(), CTrayIcon::kCallbackMessage, 201, WM_RBUTTONUP);
    Pump();
    EXPECT_TRUE(MenuDriver::seen);
    return std::make_pair(start, save);
  };
  EXPECT_EQ(menuStates().first & MF_GRAYED, 0u);
  Post(WM_KVLO_PASS_BEGIN);
  const auto running = menuStates();
  EXPECT_NE(running.first & MF_GRAYED, 0u);
  EXPECT_NE(running.second & MF_GRAYED, 0u);
  // Every editing control of the pages is off as well.
  HWND page = window->Sheet()->StandardPage().Handle();
  for (int id : {CStandardPage::kOwnDisplaySettings, CStandardPage::kShowExtended}) {
    EXPECT_FALSE(::IsWindowEnabled(::GetDlgItem(page, id))) << id;
  }
  Post(WM_KVLO_PASS_END, 0);
  EXPECT_EQ(menuStates().first & MF_GRAYED, 0u);
}

// Without the setup program's mark the end request is anyone's and changes
// nothing.
TEST_F(MainWindowTest, TheEndRequestWithoutTheSetupsMarkIsIgnored) {
  Open(RunnableJob());
  endAllowed = false;
  const UINT end = ::RegisterWindowMessageW(CKVLODlg::kEndRequestName);
  EXPECT_EQ(::SendMessageW(Handle(), end, 0, 0), 0);
  Pump();
  EXPECT_TRUE(::IsWindow(Handle()));
  EXPECT_FALSE(window->IsEndRequested());
  endAllowed = true;
  ::SendMessageW(Handle(), end, 0, 0);
  Pump();
  EXPECT_EQ(window->Handle(), nullptr);
}

// The setup's end request does not wait for an open question: it is
// answered as Cancel, and the program ends.
TEST_F(MainWindowTest, TheEndRequestClosesAnOpenQuestionFirst) {
  Open(RunnableJob());
  realBoxes = true;
  // The request comes while the closing question is open. Should the box
  // stay open, it is closed after a while so the test ends.
  std::atomic<bool> rescued{false};
  const DWORD thread = ::GetCurrentThreadId();
  const HWND main = Handle();
  const UINT end = ::RegisterWindowMessageW(CKVLODlg::kEndRequestName);
  std::thread guard([&] {
    ::Sleep(1000);
    ::PostMessageW(main, end, 0, 0);
    for (int i = 0; i < 100 && ::IsWindow(main); ++i) ::Sleep(100);
    ::EnumThreadWindows(
        thread,
        [](HWND shown, LPARAM flag) -> BOOL {
          wchar_t name[16] = {};
          ::GetClassNameW(shown, name, 16);
          if (std::wstring(name) == L"#32770" && ::GetWindow(shown, GW_OWNER) != nullptr) {
            reinterpret_cast<std::atomic<bool>*>(flag)->store(true);
            ::PostMessageW(shown, WM_COMMAND, IDCANCEL, 0);
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&rescued));
  });
  Post(WM_CLOSE);
  guard.join();
  Pump();
  EXPECT_FALSE(rescued.load());
  EXPECT_EQ(window->Handle(), nullptr);
  ASSERT_EQ(asked.size(), 1u);
}

TEST_F(MainWindowTest, StatusCodesBecomePopupTextsAndTrayImages) {
  Open(RunnableJob());
  const std::wstring forty(40, L'x');
  const std::wstring fortyOne = L"y" + forty;
  const NTSTATUS noDevice = STATUS_NO_SUCH_DEVICE;
  const std::wstring noDeviceText = L"0xC000000E.\r\n" + StatusDescription(noDevice);
  ASSERT_NE(StatusDescription(noDevice), L"") << "the program's own text where the system has none";
  const std::wstring errors = CResourceLibrary::Instance().Format(IDS_DETAIL_ERRORS, {L"3"});
  struct Case {
    int code;
    uint32_t value;
    const wchar_t* text;
    std::wstring status;
    std::wstring detail;
    int image;
  };
  const Case cases[] = {
      {3, 0, nullptr, Str(IDS_STATUS_PASS_STARTED), L"", 0},
      {6, 42, L"C:\\data\\file.txt", L"Saving files: 42% done", L"C:\\data\\file.txt", 0},
      {5, 0, fortyOne.c_str(), Str(IDS_STATUS_WAITING), L"..." + forty, 0},
      {5, 0, forty.c_str(), Str(IDS_STATUS_WAITING), forty, 0},
      {5, 0, L"\\??\\C:\\data\\a.txt", Str(IDS_STATUS_WAITING), L"C:\\data\\a.txt", 0},
      {5, 0, L"\\??\\UNC\\nas\\share\\a.txt", Str(IDS_STATUS_WAITING), L"\\\\nas\\share\\a.txt", 0},
      {8, 3, nullptr, CResourceLibrary::Instance().Format(IDS_STATUS_ERRORS, {L"3"}), L"", 0},
      {4, static_cast<uint32_t>(KVLO_STATUS_FILES_FAILED), nullptr, Str(IDS_STATUS_PASS_FAILED),
       errors, 2},
      {2, 0, nullptr, Str(IDS_STATUS_IDLE), errors, 2},
      {3, 0, nullptr, Str(IDS_STATUS_PASS_STARTED), L"", 0},
      {4, 0, nullptr, Str(IDS_STATUS_PASS_SUCCEEDED), L"", 1},
      {2, 0, nullptr, Str(IDS_STATUS_IDLE), Str(IDS_DETAIL_SUCCEEDED), 1},
      {4, static_cast<uint32_t>(noDevice), nullptr, Str(IDS_STATUS_PASS_FAILED),
       CResourceLibrary::Instance().Format(IDS_RESULT_PASS_ENDED, {L"0xC000000E"}) + L"\r\n" +
           StatusDescription(noDevice),
       2},
      {2, 0, nullptr, Str(IDS_STATUS_IDLE),
       CResourceLibrary::Instance().Format(IDS_RESULT_LAST_PASS, {L"0xC000000E"}) + L"\r\n" +
           StatusDescription(noDevice),
       2},
      {99, 0, nullptr, Str(IDS_APP_NAME), L"", 2},
  };
  int step = 0;
  for (const Case& c : cases) {
    window->UpdateStatus(c.code, c.value, c.text);
    EXPECT_EQ(Status(), c.status) << "step " << step;
    EXPECT_EQ(Detail(), c.detail) << "step " << step;
    EXPECT_EQ(window->TrayImage(), c.image) << "step " << step;
    ++step;
  }
  EXPECT_EQ(window->LastResult(), noDevice);
  EXPECT_EQ(window->FormatResultText(4, 0), L"");
}

// The local time `days` before now.
SYSTEMTIME DaysAgo(int days) {
  SYSTEMTIME now = SystemLocalTime();
  FILETIME file{};
  ::SystemTimeToFileTime(&now, &file);
  const uint64_t ticks = ((static_cast<uint64_t>(file.dwHighDateTime) << 32) | file.dwLowDateTime) -
                         static_cast<uint64_t>(days) * 24 * 3600 * 10000000ull;
  file.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  file.dwLowDateTime = static_cast<DWORD>(ticks);
  SYSTEMTIME time{};
  ::FileTimeToSystemTime(&file, &time);
  time.wMilliseconds = 0;
  return time;
}

TEST_F(MainWindowTest, AnOverdueJobWarnsInTheTrayUntilAPassCompletes) {
  // The history: the last completed pass ten days ago, failed ones since.
  const SYSTEMTIME completed = DaysAgo(10);
  {
    SYSTEMTIME at = DaysAgo(40);
    CEventMedium earlier(dir.Path(), [&at] { return at; });
    earlier.AddEvent(EventProgramStarted);
    at = completed;
    earlier.AddEvent(EventPassEnded, DetailStatus, 0);
    at = DaysAgo(4);
    earlier.AddEvent(EventPassEnded, DetailStatus, static_cast<int32_t>(STATUS_NO_SUCH_DEVICE));
  }
  // Warned only after 30 days: nothing yet.
  Open(RunnableJob() + "<overdue_days>30</overdue_days>\r\n");
  EXPECT_FALSE(window->IsOverdueShown());
  EXPECT_EQ(window->TrayImage(), CKVLODlg::kImageIdle);
  EXPECT_EQ(window->TrayTooltip(), Str(IDS_APP_NAME));

  // After 5 days, as saved now: the warning image, the tooltip and the
  // popup say since when, and a balloon says it once.
  JobConfiguration job = window->Job();
  job.overdue_days = 5;
  ASSERT_EQ(configuration->SetCurrentConfiguration(job), STATUS_SUCCESS);
  Post(WM_TIMER, CKVLODlg::kOverdueTimer);
  const std::wstring since = CEventPage::TimeText(completed);
  const std::wstring sinceText = CResourceLibrary::Instance().Format(IDS_OVERDUE_SINCE, {since});
  EXPECT_TRUE(window->IsOverdueShown());
  EXPECT_EQ(window->TrayImage(), CKVLODlg::kImageOverdue);
  EXPECT_EQ(std::wstring(window->Tray()->ShellData().szTip),
            CResourceLibrary::Instance().Format(IDS_OVERDUE_TOOLTIP, {Str(IDS_APP_NAME), since}));
  EXPECT_NE(window->TrayTooltip().find(since), std::wstring::npos);
  EXPECT_EQ(Status(), Str(IDS_STATUS_OVERDUE));
  EXPECT_EQ(Detail(), sinceText);
  EXPECT_EQ(std::wstring(window->Tray()->ShellData().szInfo), sinceText);
  EXPECT_EQ(std::wstring(window->Tray()->ShellData().szInfoTitle), Str(IDS_STATUS_OVERDUE));
  EXPECT_EQ(window->Tray()->ShellData().dwInfoFlags & NIIF_ICON_MASK,
            static_cast<DWORD>(NIIF_WARNING));
  Command(CKVLODlg::kTogglePopup);
  ASSERT_TRUE(window->IsPopupShown());
  SaveScreenshot(window->Popup()->Handle(), L"overdue-popup");
  Command(CKVLODlg::kTogglePopup);
  // Hiding the popup puts the warning back as the tooltip.
  EXPECT_EQ(std::wstring(window->Tray()->ShellData().szTip), window->TrayTooltip());
  EXPECT_NE(window->TrayTooltip().find(since), std::wstring::npos);

  // A pass that does not complete (cancelled) leaves the warning.
  Post(WM_KVLO_PASS_BEGIN);
  EXPECT_TRUE(window->Tray()->IsAnimating());
  Post(WM_KVLO_PASS_END, static_cast<WPARAM>(STATUS_REQUEST_ABORTED));
  EXPECT_TRUE(window->IsOverdueShown());
  EXPECT_EQ(window->TrayImage(), CKVLODlg::kImageOverdue);
  EXPECT_EQ(Status(), Str(IDS_STATUS_OVERDUE));
  Post(WM_KVLO_SEARCH_BEGIN);
  EXPECT_EQ(window->TrayImage(), CKVLODlg::kImageOverdue);
  EXPECT_EQ(std::wstring(window->Tray()->ShellData().szTip), window->TrayTooltip());
  EXPECT_NE(window->TrayTooltip().find(since), std::wstring::npos);

  // One that completes (with failed files, too) clears it, and it stays
  // cleared.
  Post(WM_KVLO_PASS_BEGIN);
  Post(WM_KVLO_STATE_FILE_ERROR, 2);
  Post(WM_KVLO_PASS_END, static_cast<WPARAM>(KVLO_STATUS_FILES_FAILED));
  EXPECT_FALSE(window->IsOverdueShown());
  EXPECT_EQ(window->TrayImage(), CKVLODlg::kImageFailed);
  EXPECT_EQ(std::wstring(window->Tray()->ShellData().szTip), Str(IDS_APP_NAME));
  EXPECT_EQ(Status(), Str(IDS_STATUS_PASS_FAILED));
  Post(WM_TIMER, CKVLODlg::kOverdueTimer);
  Post(WM_KVLO_SEARCH_BEGIN);
  EXPECT_FALSE(window->IsOverdueShown());
  EXPECT_EQ(window->TrayImage(), CKVLODlg::kImageFailed);
  EXPECT_EQ(Status(), Str(IDS_STATUS_IDLE));
}

TEST_F(MainWindowTest, AnIncompleteJobIsNotSavedAndTheMessageSaysWhatIsMissing) {
  const std::wstring intro = Str(IDS_INCOMPLETE_INTRO);
  const std::wstring end = Str(IDS_INCOMPLETE_END);
  const std::wstring what = Str(IDS_INCOMPLETE_CRITERIA);
  const std::wstring device = Str(IDS_INCOMPLETE_DEVICE);
  const std::wstring how = Str(IDS_INCOMPLETE_INSTRUCTION);
  const std::wstring comma = Str(IDS_INCOMPLETE_COMMA);
  const std::wstring also = Str(IDS_INCOMPLETE_AND);
  Open("");
  struct Case {
    std::wstring device;
    int instruction;
    bool criteria, commands;
    std::wstring text;
  };
  const Case cases[] = {
      {L"", 0, false, false, intro + what + comma + device + also + how + end},
      {L"", 2, true, false, intro + device + end},
      {L"X:", 0, false, false, intro + what + also + how + end},
      {L"X:", 2, false, false, intro + what + end},
      {L"X:", 0, true, false, intro + how + end},
      {L"X:", 0, false, true, L""},
      {L"X:", 2, true, false, L""},
  };
  for (const Case& c : cases) {
    JobConfiguration job;
    job.device_path = c.device;
    job.instruction = c.instruction;
    if (c.criteria) job.criteria.push_back(L"C:\\data\\*");
    if (c.commands) job.command.push_back(L"echo");
    EXPECT_EQ(window->IncompleteJobText(job), c.text)
        << KVLOTest::Narrow(c.device) << " " << c.instruction << c.criteria << c.commands;
  }

  Command(CKVLODlg::kSave);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], cases[0].text);
  EXPECT_FALSE(KVLOTest::FileExists(dir / L"instructions.config"));
  EXPECT_EQ(saves, 0);
  EXPECT_FALSE(Enabled(CKVLODlg::kStart));
}

TEST_F(MainWindowTest, TheTrayMenuShowsThePopupStateAndItsCommandsWork) {
  Open("");
  UINT popupState = 0;
  UINT startState = 0;
  MenuDriver::Arm('s', [&](HWND shown) {
    HMENU menu = reinterpret_cast<HMENU>(::SendMessageW(shown, MN_GETHMENU, 0, 0));
    popupState = ::GetMenuState(menu, CKVLODlg::kTogglePopup, MF_BYCOMMAND);
    startState = ::GetMenuState(menu, CKVLODlg::kStart, MF_BYCOMMAND);
  });
  EXPECT_EQ(::SendMessageW(Handle(), CTrayIcon::kCallbackMessage, 201, WM_RBUTTONUP), 1);
  Pump();
  EXPECT_TRUE(MenuDriver::seen);
  EXPECT_EQ(popupState & MF_CHECKED, 0u);
  EXPECT_NE(startState & MF_GRAYED, 0u) << "the job cannot run";
  EXPECT_TRUE(window->IsPopupShown());

  MenuDriver::Arm(VK_ESCAPE, [&](HWND shown) {
    HMENU menu = reinterpret_cast<HMENU>(::SendMessageW(shown, MN_GETHMENU, 0, 0));
    popupState = ::GetMenuState(menu, CKVLODlg::kTogglePopup, MF_BYCOMMAND);
  });
  ::SendMessageW(Handle(), CTrayIcon::kCallbackMessage, 201, WM_RBUTTONUP);
  Pump();
  EXPECT_NE(popupState & MF_CHECKED, 0u);
}

TEST_F(MainWindowTest, MinimisingHidesInTheTrayAndTheBalloonOrTheMenuBringsItBack) {
  Open(RunnableJob());
  HMENU system = ::GetSystemMenu(Handle(), FALSE);
  Post(WM_SYSCOMMAND, SC_MINIMIZE);
  EXPECT_TRUE(window->IsHiddenInTray());
  EXPECT_FALSE(::IsWindowVisible(Handle()));
  EXPECT_NE(::GetMenuState(system, SC_CLOSE, MF_BYCOMMAND) & MF_GRAYED, 0u);

  EXPECT_EQ(::SendMessageW(Handle(), CTrayIcon::kCallbackMessage, 201, NIN_BALLOONUSERCLICK), 1);
  Pump();
  EXPECT_TRUE(::IsWindowVisible(Handle()));
  EXPECT_FALSE(window->IsHiddenInTray());
  EXPECT_EQ(::GetMenuState(system, SC_CLOSE, MF_BYCOMMAND) & MF_GRAYED, 0u);

  Post(WM_SYSCOMMAND, SC_MINIMIZE);
  Command(CKVLODlg::kShowWindow);
  EXPECT_TRUE(::IsWindowVisible(Handle()));
  EXPECT_TRUE(Enabled(CKVLODlg::kStart));
}

TEST_F(MainWindowTest, ThePopupComesBackWhereItWasUnlessThatIsOnNoMonitor) {
  Open(RunnableJob());
  Command(CKVLODlg::kTogglePopup);
  HWND popup = window->Popup()->Handle();
  ::SetWindowPos(popup, nullptr, 300, 200, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  const POINT moved = window->Popup()->Corner();
  Command(CKVLODlg::kTogglePopup);
  EXPECT_FALSE(window->Popup()->IsShown());
  Command(CKVLODlg::kTogglePopup);
  EXPECT_EQ(window->Popup()->Corner().x, moved.x);
  EXPECT_EQ(window->Popup()->Corner().y, moved.y);

  // Saved on a monitor that is gone: shown on the screen all the same.
  ::SetWindowPos(popup, nullptr, -8000, -8000, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  Command(CKVLODlg::kTogglePopup);
  Command(CKVLODlg::kTogglePopup);
  RECT rect{};
  ::GetWindowRect(popup, &rect);
  EXPECT_NE(::MonitorFromRect(&rect, MONITOR_DEFAULTTONULL), nullptr);
  EXPECT_TRUE(window->Popup()->IsShown());
}

TEST_F(MainWindowTest, ButtonsExplainThemselves) {
  Open("");
  EXPECT_EQ(window->TooltipText(CKVLODlg::kStart), Str(IDS_TIP_START_DISABLED));
  EXPECT_EQ(window->TooltipText(CKVLODlg::kCloseOrCancel), Str(IDS_TIP_CLOSE));
  EXPECT_EQ(window->TooltipText(CKVLODlg::kSave), Str(IDS_TIP_SAVE));
  EXPECT_EQ(window->TooltipText(0), L"");
  // As the tooltip control asks for it.
  NMTTDISPINFOW info{};
  info.hdr.code = TTN_NEEDTEXTW;
  info.hdr.idFrom = reinterpret_cast<UINT_PTR>(::GetDlgItem(Handle(), CKVLODlg::kSave));
  info.uFlags = TTF_IDISHWND;
  ::SendMessageW(Handle(), WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&info));
  ASSERT_NE(info.lpszText, nullptr);
  EXPECT_EQ(std::wstring(info.lpszText), Str(IDS_TIP_SAVE));
}

}  // namespace
}  // namespace KVLO::Test
