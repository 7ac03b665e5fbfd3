// kvlo.exe as a user runs it: a process of its own started from a scratch
// copy with its job and history beside it, its windows driven from here.
// Passes run on drive C:, the target named by the volume GUID path of C:.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "AppProcess.h"
#include "UiTestSupport.h"
#include "app/Application.h"
#include "app/MainWindow.h"
#include "app/SingleInstance.h"
#include "core/ObjectSecurity.h"
#include "core/ProcessToken.h"
#include "core/Status.h"
#include "core/LogFile.h"
#include "core/ResourceStrings.h"
#include "devices/TaskService.h"
#include "engine/PassLock.h"
#include "engine/Worker.h"
#include "resource.h"
#include "support/TestSupport.h"

namespace KVLO::Test {
namespace {

using KVLOTest::FilesBelow;
using KVLOTest::Narrow;
using KVLOTest::ReadBytes;
using KVLOTest::WriteBytes;

constexpr DWORD kStartMs = 30000;
constexpr DWORD kPassMs = 60000;
// Passes that are cancelled copy this many small files: enough that the pass
// is still running, even on a busy machine, when the cancel reaches it.
constexpr int kCancelledFiles = 5000;
// The end of a cancelled pass in the history (STATUS_REQUEST_ABORTED).
constexpr const char* kCancelled = "6 -1073741248";

std::wstring Str(UINT id) {
  Resources();
  return CResourceLibrary::Instance().String(id);
}

// Whether the program's timed task `name` is in the program's task folder.
bool HasTask(const std::wstring& name) {
  CComScope com;
  std::wstring xml;
  if (!NT_SUCCESS(CTaskService().ReadXml(KVLO::kTaskFolder, name, xml))) return false;
  return XmlElement(xml, L"Task/RegistrationInfo/Description").find(L"4D73F2C1") == 0;
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app.Ready());
    volume = KVLOTest::VolumeOfC();
    ASSERT_FALSE(volume.empty());
    source = app.Work() + L"src";
    ASSERT_TRUE(::CreateDirectoryW(source.c_str(), nullptr));
    copies = app.Work() + L"out\\" + source.substr(3) + L"\\";
  }
  // The job beside the program: add the sources into "<work>\out", started
  // by `startEvent` (4: on attach, 2: daily).
  void WriteJob(int startEvent) {
    std::wstring text = L"<device_path>" + volume + L"</device_path>\r\n" +
                        L"<instruction>2</instruction>\r\n<parameter>2</parameter>\r\n" +
                        L"<criteria>" + source + L"\\*</criteria>\r\n" + L"<subfolder>" +
                        app.Work().substr(3) + L"out</subfolder>\r\n" + L"<start_event>" +
                        std::to_wstring(startEvent) + L"</start_event>\r\n";
    if (startEvent == 2) text += L"<recur>1</recur>\r\n<time>03:00:00</time>\r\n";
    ASSERT_TRUE(WriteBytes(app.Dir() + L"instructions.config", Narrow(text)));
  }
  void WriteSources(int count, size_t size) {
    std::string block(size, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + 7) % 251);
    for (int i = 0; i < count; ++i) {
      const std::wstring folder = source + L"\\d" + std::to_wstring(i % 3);
      ::CreateDirectoryW(folder.c_str(), nullptr);
      ASSERT_TRUE(
          WriteBytes(folder + L"\\f" + std::to_wstring(i) + L".dat", std::to_string(i) + block));
    }
  }
  // Every copy is whole.
  void ExpectWholeCopies() {
    for (const std::wstring& copy : FilesBelow(copies)) {
      ASSERT_EQ(ReadBytes(copies + copy), ReadBytes(source + L"\\" + copy)) << Narrow(copy);
    }
  }
  // Presses start once the window offers it and waits for the first copies.
  void StartPassAndWaitForCopies(HWND window) {
    HWND start = ::GetDlgItem(window, CKVLODlg::kStart);
    ASSERT_TRUE(WaitFor([&] { return ::IsWindowEnabled(start) != FALSE; }, 10000));
    ::PostMessageW(window, WM_COMMAND, CKVLODlg::kStart, 0);
    ASSERT_TRUE(WaitFor([&] { return !FilesBelow(copies).empty(); }, kPassMs));
  }
  // Holds the job's target folder as a pass of another program would: the
  // program's passes wait for it until they are cancelled.
  void HoldTargetFolder(CPassLock& lock) {
    const CMainWorker worker;
    const std::wstring folder =
        worker.WriterFolder(volume, app.Work().substr(3) + L"out", ParameterSubfolder);
    ASSERT_EQ(lock.Take(folder, nullptr), STATUS_SUCCESS);
    ASSERT_TRUE(lock.Held());
  }
  // Presses start once the window offers it and waits until the pass is
  // recorded and the window shows it running.
  void StartPassAndWaitUntilShown(HWND window) {
    HWND start = ::GetDlgItem(window, CKVLODlg::kStart);
    ASSERT_TRUE(WaitFor([&] { return ::IsWindowEnabled(start) != FALSE; }, 10000));
    ::PostMessageW(window, WM_COMMAND, CKVLODlg::kStart, 0);
    ASSERT_TRUE(app.WaitForRecord("5 ", 0, kPassMs));
    HWND close = ::GetDlgItem(window, CKVLODlg::kCloseOrCancel);
    ASSERT_TRUE(WaitFor([&] { return WindowText(close) == Str(IDS_BUTTON_CANCEL); }, kPassMs));
  }
  // Quits as a user does: Close, which cancels a running pass first, until
  // the question comes, then Yes. True when the program ended in order
  // within its time.
  bool Quit(HWND window) {
    const ULONGLONG deadline = ::GetTickCount64() + 60000;
    while (::GetTickCount64() < deadline) {
      ::PostMessageW(window, WM_CLOSE, 0, 0);
      HWND box = app.MessageBoxWindow(3000);
      if (box == nullptr) continue;
      if (CAppInstall::MessageText(box) != Str(IDS_QUESTION_CLOSE)) return false;
      ::PostMessageW(box, WM_COMMAND, IDYES, 0);
      return app.WaitForExit(0, kStartMs) == static_cast<DWORD>(CKVLOApp::kExitNormal);
    }
    return false;
  }
  // Every pass start in the history has its end after it.
  void ExpectPassesInPairs() {
    std::vector<char> kinds;
    for (const std::string& record : app.History()) {
      if (record == "5" || record.rfind("5 ", 0) == 0) kinds.push_back('5');
      if (record.rfind("6 ", 0) == 0) kinds.push_back('6');
    }
    ASSERT_EQ(kinds.size() % 2, 0u);
    for (size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(kinds[i], i % 2 == 0 ? '5' : '6') << i;
  }
  // Answers the question the program asks when it is closed.
  void CloseAndAnswer(HWND window, int answer) {
    ::PostMessageW(window, WM_CLOSE, 0, 0);
    HWND box = app.MessageBoxWindow();
    ASSERT_NE(box, nullptr);
    ::PostMessageW(box, WM_COMMAND, answer, 0);
  }

  CAppInstall app;
  std::wstring volume;
  std::wstring source;
  std::wstring copies;
};

TEST_F(ProgramTest, ASecondStartHandsOverItsRequestAndEnds) {
  WriteJob(4);
  WriteSources(5, 1000);
  ASSERT_TRUE(app.Start(L"/S"));
  HWND window = app.MainWindow(kStartMs);
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(::IsWindowVisible(window)) << "a silent start keeps the window in the tray";
  ASSERT_TRUE(app.WaitForRecord("1", 0, 5000));

  // With /S the running program starts a pass...
  ASSERT_TRUE(app.Start(L"/S"));
  EXPECT_EQ(app.WaitForExit(1, kStartMs), 0u);
  ASSERT_TRUE(app.WaitForRecord("6 0", 0, kPassMs));
  EXPECT_EQ(FilesBelow(copies).size(), 5u);
  ExpectWholeCopies();
  // ...without a switch it brings the window back.
  EXPECT_FALSE(::IsWindowVisible(window));
  ASSERT_TRUE(app.Start(L""));
  EXPECT_EQ(app.WaitForExit(2, kStartMs), 0u);
  EXPECT_TRUE(WaitFor([&] { return ::IsWindowVisible(window) != FALSE; }, 10000));
  for (size_t start : {size_t{1}, size_t{2}}) {
    for (HWND other : app.Windows(start)) EXPECT_FALSE(::IsWindowVisible(other));
  }

  CloseAndAnswer(window, IDYES);
  EXPECT_EQ(app.WaitForExit(0, kStartMs), static_cast<DWORD>(CKVLOApp::kExitNormal));
  const std::vector<std::string> history = app.History();
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.front(), "1");
  EXPECT_EQ(history.back(), "2");
}

TEST_F(ProgramTest, AStartThatFindsItsNamesHeldSaysWhyAndAKeptHandleKeepsNoStartOut) {
  WriteJob(4);
  const InstanceNames names = ProgramInstanceNames(SidText(ProcessAccountSid()));
  const std::string held =
      "2 " + std::to_string(static_cast<int32_t>(KVLO_STATUS_INSTANCE_NAME_HELD));

  // Something that is not the program owns the mutex: the start ends, and
  // the history says why.
  CHandle foreign(::CreateMutexW(nullptr, TRUE, names.mutex.c_str()));
  ASSERT_TRUE(foreign);
  ASSERT_TRUE(app.Start(L"/S"));
  EXPECT_EQ(app.WaitForExit(0, kStartMs), static_cast<DWORD>(CKVLOApp::kExitNameHeld));
  EXPECT_TRUE(app.WaitForRecord(held, 0, 5000));
  ::ReleaseMutex(foreign.Get());
  foreign.Reset();

  // A handle kept to the mutex of a program that has ended keeps the next
  // start from nothing: it runs as the program.
  ASSERT_TRUE(app.Start(L"/S"));
  HWND window = app.MainWindow(kStartMs, 1);
  ASSERT_NE(window, nullptr);
  CHandle kept(::OpenMutexW(SYNCHRONIZE, FALSE, names.mutex.c_str()));
  ASSERT_TRUE(kept);
  // The end request of another process is obeyed only while the setup's
  // mark is there, owned by the administrators as only an elevated process
  // can make it; one of the account's own is not the mark.
  ::PostMessageW(window, CKVLODlg::EndRequestMessage(), 0, 0);
  EXPECT_EQ(app.WaitForExit(1, 1500), static_cast<DWORD>(STILL_ACTIVE));
  {
    CHandle own(::CreateEventW(nullptr, TRUE, FALSE, CKVLODlg::kEndRequestMark));
    ASSERT_TRUE(own);
    ::PostMessageW(window, CKVLODlg::EndRequestMessage(), 0, 0);
    EXPECT_EQ(app.WaitForExit(1, 1500), static_cast<DWORD>(STILL_ACTIVE));
  }
  const std::vector<BYTE> administrators = SecurityFromText(L"O:BAD:(A;;GA;;;BA)");
  ASSERT_FALSE(administrators.empty());
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), const_cast<BYTE*>(administrators.data()),
                                 FALSE};
  CHandle mark(::CreateEventW(&attributes, TRUE, FALSE, CKVLODlg::kEndRequestMark));
  ASSERT_TRUE(mark);
  ::PostMessageW(window, CKVLODlg::EndRequestMessage(), 0, 0);
  EXPECT_EQ(app.WaitForExit(1, kStartMs), static_cast<DWORD>(CKVLOApp::kExitNormal));
  const size_t records = app.History().size();
  ASSERT_TRUE(app.Start(L"/S"));
  window = app.MainWindow(kStartMs, 2);
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(app.WaitForRecord("1", records, 5000));
  ::PostMessageW(window, CKVLODlg::EndRequestMessage(), 0, 0);
  EXPECT_EQ(app.WaitForExit(2, kStartMs), static_cast<DWORD>(CKVLOApp::kExitNormal));
}

TEST_F(ProgramTest, AMissingOrForeignResourceLibraryIsToldAndNoWindowOpens) {
  struct Case {
    std::wstring copied;  // the library put beside the program (none: empty)
    std::wstring text;
  };
  const Case cases[] = {
      {L"", L"Resource DLL kvlors.dll could not be loaded."},
      {L"kvlors-2.1.1.0",
       L"The version of resource DLL is not compatible (2.1.1.0, required is 1.1.1.0).\n\n"},
      {L"kvlors-older",
       L"The resource DLL is older than the program and lacks texts it needs.\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(KVLOTest::Narrow(c.copied));
    const bool copyForeign = !c.copied.empty();
    CAppInstall bare(false);
    ASSERT_TRUE(bare.Ready());
    if (copyForeign) {
      const std::wstring foreign = GetExecutableDirectory() + c.copied + L"\\kvlors.dll";
      ASSERT_TRUE(::CopyFileW(foreign.c_str(), (bare.Dir() + L"kvlors.dll").c_str(), FALSE));
    }
    ASSERT_TRUE(bare.Start(L""));
    HWND box = bare.MessageBoxWindow(kStartMs);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(WindowText(box), L"Zorvik Kavlo");
    std::wstring expected = c.text;
    if (copyForeign) expected += bare.Dir() + L"kvlors.dll";
    EXPECT_EQ(CAppInstall::MessageText(box), expected);
    int visible = 0;
    for (HWND window : bare.Windows()) visible += ::IsWindowVisible(window) ? 1 : 0;
    EXPECT_EQ(visible, 1) << "the message box only";
    ::PostMessageW(box, WM_COMMAND, IDOK, 0);
    EXPECT_EQ(bare.WaitForExit(0, kStartMs), static_cast<DWORD>(CKVLOApp::kExitNoResources));
    EXPECT_TRUE(bare.History().empty());
  }
}

TEST_F(ProgramTest, ClosingCancelsARunningPassAndEndingTheProgramStopsEverything) {
  WriteJob(2);
  WriteSources(kCancelledFiles, 8192);
  ASSERT_TRUE(app.Start(L""));
  HWND window = app.MainWindow(kStartMs);
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(WaitFor([&] { return ::IsWindowVisible(window) != FALSE; }, 10000));
  EXPECT_TRUE(HasTask(L"Zorvik Kavlo")) << "a daily job has its scheduled task";

  // Start, then close while the pass writes: the pass ends cancelled, the
  // window stays.
  ASSERT_NO_FATAL_FAILURE(StartPassAndWaitForCopies(window));
  EXPECT_FALSE(::IsWindowEnabled(::GetDlgItem(window, CKVLODlg::kStart)));
  EXPECT_FALSE(::IsWindowEnabled(::GetDlgItem(window, CKVLODlg::kSave)));
  ::PostMessageW(window, WM_CLOSE, 0, 0);
  ASSERT_TRUE(app.WaitForRecord(kCancelled, 0, kPassMs));
  EXPECT_TRUE(::IsWindow(window));
  EXPECT_LT(FilesBelow(copies).size(), static_cast<size_t>(kCancelledFiles));
  ExpectWholeCopies();
  const size_t before = app.History().size();

  // The question is open when a pass starts (a second start asks for one);
  // Yes then ends the program while the pass runs.
  ::PostMessageW(window, WM_CLOSE, 0, 0);
  HWND box = app.MessageBoxWindow();
  ASSERT_NE(box, nullptr);
  const size_t copied = FilesBelow(copies).size();
  ASSERT_TRUE(app.Start(L"/S"));
  ASSERT_TRUE(WaitFor([&] { return FilesBelow(copies).size() > copied + 20; }, kPassMs));
  ::PostMessageW(box, WM_COMMAND, IDYES, 0);
  EXPECT_EQ(app.WaitForExit(0, kStartMs), static_cast<DWORD>(CKVLOApp::kExitNormal))
      << "every thread ended in time";

  const std::vector<std::string> history = app.History();
  ASSERT_GT(history.size(), before);
  EXPECT_EQ(history.back(), "2");
  bool cancelled = false;
  for (size_t i = before; i < history.size(); ++i) cancelled |= history[i] == kCancelled;
  EXPECT_TRUE(cancelled);
  EXPECT_LT(FilesBelow(copies).size(), static_cast<size_t>(kCancelledFiles));
  ExpectWholeCopies();
  EXPECT_FALSE(HasTask(L"Zorvik Kavlo")) << "the program's task goes with it";
}

// A fresh install asked for a pass by a second start: nothing can run, so
// nothing shows as running; Close asks and Yes ends the program.
TEST_F(ProgramTest, AStartRequestWithoutAJobLeavesTheProgramIdle) {
  ASSERT_TRUE(app.Start(L""));
  HWND window = app.MainWindow(kStartMs);
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(WaitFor([&] { return ::IsWindowVisible(window) != FALSE; }, 10000));
  for (const wchar_t* second : {L"/S", L"/R", L"/L"}) {
    ASSERT_TRUE(app.Start(second));
  }
  for (size_t start = 1; start <= 3; ++start) EXPECT_EQ(app.WaitForExit(start, kStartMs), 0u);
  WaitFor([] { return false; }, 2000);
  HWND close = ::GetDlgItem(window, CKVLODlg::kCloseOrCancel);
  EXPECT_EQ(WindowText(close), Str(IDS_BUTTON_CLOSE));
  EXPECT_TRUE(::IsWindowEnabled(::GetDlgItem(window, CKVLODlg::kSave)));
  EXPECT_TRUE(Quit(window));
  ExpectPassesInPairs();
}

// Start, then at once the close-or-cancel button, while the target is
// absent: the start ends as a pass without the device, and the worker is
// still there for the next start.
TEST_F(ProgramTest, AStartAndACancelWithTheTargetAbsentLeaveTheWorkerRunning) {
  volume = L"\\\\?\\Volume{0badf00d-1111-2222-3333-444444444444}\\";
  WriteJob(4);
  ASSERT_TRUE(app.Start(L""));
  HWND window = app.MainWindow(kStartMs);
  ASSERT_NE(window, nullptr);
  HWND start = ::GetDlgItem(window, CKVLODlg::kStart);
  ASSERT_TRUE(WaitFor([&] { return ::IsWindowEnabled(start) != FALSE; }, 10000));
  ::PostMessageW(window, WM_COMMAND, CKVLODlg::kStart, 0);
  ::PostMessageW(window, WM_COMMAND, CKVLODlg::kCloseOrCancel, 0);
  ASSERT_TRUE(app.WaitForRecord("6 -1073741810", 0, kPassMs));
  const size_t before = app.History().size();
  ASSERT_TRUE(app.Start(L"/S"));
  EXPECT_EQ(app.WaitForExit(1, kStartMs), 0u);
  EXPECT_TRUE(app.WaitForRecord("6 -1073741810", before, kPassMs)) << "the worker ended";
  EXPECT_TRUE(Quit(window));
  ExpectPassesInPairs();
}

// A start request during a pass gives one more pass, announced like the
// first: Close cancels whichever runs, and Yes ends the program. The target
// folder is held here as another program's pass holds it, so each pass
// waits for it until it is cancelled, however fast the machine would copy
// (a small pass ends within the few seconds a just-opened window may take to
// answer). Cancelling a pass between its files is covered by
// ClosingCancelsARunningPassAndEndingTheProgramStopsEverything.
TEST_F(ProgramTest, AStartDuringAPassIsAnnouncedAndQuittingEndsBoth) {
  WriteJob(2);
  WriteSources(5, 1000);
  CPassLock held;
  ASSERT_NO_FATAL_FAILURE(HoldTargetFolder(held));
  ASSERT_TRUE(app.Start(L""));
  HWND window = app.MainWindow(kStartMs);
  ASSERT_NE(window, nullptr);
  ASSERT_NO_FATAL_FAILURE(StartPassAndWaitUntilShown(window));
  ASSERT_TRUE(app.Start(L"/S"));
  EXPECT_EQ(app.WaitForExit(1, kStartMs), 0u);
  // The first pass is cancelled; the second is shown running as it begins.
  ::PostMessageW(window, WM_CLOSE, 0, 0);
  ASSERT_TRUE(app.WaitForRecord(kCancelled, 0, kPassMs));
  const size_t firstEnded = app.History().size();
  ASSERT_TRUE(app.WaitForRecord("5 ", firstEnded, kPassMs)) << "the second pass begins";
  HWND close = ::GetDlgItem(window, CKVLODlg::kCloseOrCancel);
  EXPECT_TRUE(WaitFor([&] { return WindowText(close) == Str(IDS_BUTTON_CANCEL); }, kPassMs));
  EXPECT_TRUE(Quit(window));
  ExpectPassesInPairs();
  const std::vector<std::string> history = app.History();
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.back(), "2");
  EXPECT_EQ(std::count(history.begin(), history.end(), kCancelled), 2) << "both passes cancelled";
  EXPECT_TRUE(FilesBelow(copies).empty()) << "a pass waiting for its folder writes nothing";
}

TEST_F(ProgramTest, TheEndOfTheSessionEndsAPassAndTheProgramInOrder) {
  WriteJob(4);
  WriteSources(5, 1000);
  CPassLock held;
  ASSERT_NO_FATAL_FAILURE(HoldTargetFolder(held));
  ASSERT_TRUE(app.Start(L""));
  HWND window = app.MainWindow(kStartMs);
  ASSERT_NE(window, nullptr);
  ASSERT_NO_FATAL_FAILURE(StartPassAndWaitUntilShown(window));

  // The system asks, then tells: the program shuts down before it answers.
  DWORD_PTR answer = 0;
  ASSERT_TRUE(::SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_BLOCK,
                                    10000, &answer));
  EXPECT_EQ(answer, static_cast<DWORD_PTR>(TRUE));
  ASSERT_TRUE(::SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_BLOCK,
                                    30000, &answer));
  const std::vector<std::string> history = app.History();
  ASSERT_GE(history.size(), 2u);
  EXPECT_EQ(history.back(), "2") << "the end is recorded before the session ends";
  EXPECT_EQ(history[history.size() - 2], kCancelled) << "the pass ends first";
  EXPECT_EQ(app.WaitForExit(0, kStartMs), static_cast<DWORD>(CKVLOApp::kExitNormal));
  ExpectPassesInPairs();
  EXPECT_TRUE(FilesBelow(copies).empty());
}

}  // namespace
}  // namespace KVLO::Test
