// The configuration watcher and its watch threads on scratch folders, with
// a minute of a few milliseconds. The start event stands for the worker's.
#include "engine/WatcherThread.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "core/CommunicationObject.h"
#include "core/Handles.h"
#include "core/Status.h"
#include "engine/Configuration.h"
#include "history/EventMedium.h"
#include "support/TestSupport.h"

namespace {

using KVLO::CCommunicationObject;
using KVLO::CWatcherThread;
using KVLO::JobConfiguration;
using KVLOTest::CTestMainWindow;
using KVLOTest::EventsWithCode;
using KVLOTest::PumpUntil;

constexpr DWORD kMinuteMs = 40;
// Long enough for a change that would count to have started a pass.
constexpr DWORD kQuietMs = 600;

bool Signalled(HANDLE handle) { return ::WaitForSingleObject(handle, 0) == WAIT_OBJECT_0; }

// A handle of its own on the thread `id`, to see it end.
KVLO::CHandle OpenThreadById(DWORD id) {
  return KVLO::CHandle(::OpenThread(SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, id));
}

DWORD ExitCodeOf(HANDLE thread) {
  DWORD code = 0;
  ::GetExitCodeThread(thread, &code);
  return code;
}

class WatcherThreadTest : public ::testing::Test {
 protected:
  WatcherThreadTest()
      : m_history(KVLOTest::MakeTickingHistory(m_dir.Path())),
        m_configuration(m_dir.Path(), *m_history),
        m_start(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

  void SetUp() override {
    CCommunicationObject::Instance().ResetCancel();
    for (const wchar_t* folder : {L"a", L"a\\deeper", L"b", L"c", L"d"}) {
      ASSERT_TRUE(::CreateDirectoryW((m_dir / folder).c_str(), nullptr));
    }
  }
  void TearDown() override {
    m_watcher.reset();
    CCommunicationObject::Instance().ResetCancel();
  }

  // Starts on file changes below a (a directory named with its backslash),
  // b (a directory named without it), c\file.txt (one file) and d\*.doc (a
  // pattern).
  JobConfiguration Job(int32_t delay = 1) const {
    JobConfiguration job;
    job.instruction = KVLO::InstructionAdd;
    job.criteria = {A(), B(), CFile(), m_dir / L"d\\*.doc"};
    job.start_event = KVLO::StartEventFilesChanged;
    job.delay = delay;
    return job;
  }
  std::wstring A() const { return m_dir / L"a\\"; }
  std::wstring B() const { return m_dir / L"b"; }
  std::wstring CFile() const { return m_dir / L"c\\file.txt"; }

  void Save(const JobConfiguration& job) {
    ASSERT_EQ(m_configuration.SetCurrentConfiguration(job), STATUS_SUCCESS);
  }

  void StartWatcher(DWORD minuteMs = kMinuteMs) {
    CWatcherThread::Setup setup;
    setup.configuration = &m_configuration;
    setup.minuteMs = minuteMs;
    m_watcher = std::make_unique<CWatcherThread>(setup);
    ASSERT_EQ(m_watcher->InitializeThread(m_start.Get()), STATUS_SUCCESS);
    ASSERT_EQ(m_watcher->CreateWatcherThread(true), 0u);
    ASSERT_EQ(m_watcher->Resume(), 0u);
  }

  // The watcher runs `count` watch threads; a new thread misses changes
  // made before it began to read, so give it a moment to get there.
  bool Watching(size_t count) {
    const bool watching =
        PumpUntil([&] { return m_watcher->WatchedCriteria().size() == count; }, 3000);
    PumpUntil([] { return false; }, 300);
    return watching;
  }

  void Touch(const std::wstring& path) {
    ASSERT_TRUE(KVLOTest::WriteBytes(path, "changed")) << KVLOTest::Narrow(path);
  }

  // Whether the start event is set within `milliseconds` (and consumes it);
  // the messages posted before it are dispatched.
  bool PassRequested(DWORD milliseconds) {
    const bool requested = KVLOTest::PumpUntilSignalled(m_start.Get(), milliseconds);
    PumpUntil([] { return true; }, 0);
    return requested;
  }
  // Changes `path` until a pass is requested (a slow watch thread may not
  // read yet when the first change comes); false after three tries.
  bool ChangeStartsAPass(const std::wstring& path) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      Touch(path);
      if (PassRequested(1500)) return true;
    }
    return false;
  }

  KVLOTest::CScratchDir m_dir;
  std::unique_ptr<KVLO::CEventMedium> m_history;
  KVLO::CConfiguration m_configuration;
  KVLO::CHandle m_start;
  std::unique_ptr<CWatcherThread> m_watcher;
};

// Which changes start a pass: anything directly in a watched directory, the
// one file of a file criterion; not a subdirectory, another file beside the
// watched one, or a file matching a pattern.
TEST_F(WatcherThreadTest, ChangesBelowACriterionStartAPassAfterTheDelay) {
  Save(Job());
  CTestMainWindow window;
  StartWatcher();
  ASSERT_TRUE(Watching(4));

  struct Case {
    const char* what;
    std::wstring path;
    bool starts;
  };
  const Case cases[] = {
      {"file in a directory criterion", m_dir / L"a\\new.txt", true},
      {"file in a directory named without backslash", m_dir / L"b\\new.txt", true},
      {"file below a subdirectory", m_dir / L"a\\deeper\\new.txt", false},
      {"file beside a file criterion", m_dir / L"c\\other.txt", false},
      {"the file of a file criterion", CFile(), true},
      {"file matching a pattern", m_dir / L"d\\letter.doc", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.starts) {
      Touch(c.path);
      EXPECT_FALSE(PassRequested(kQuietMs));
      continue;
    }
    ASSERT_TRUE(ChangeStartsAPass(c.path));
    // Only the worker announces a pass: the watcher asks for one.
    EXPECT_EQ(window.Count(KVLO::WM_KVLO_PASS_BEGIN), 0u);
    EXPECT_TRUE(EventsWithCode(*m_history, KVLO::EventPassStarted).empty());
  }

  m_watcher->SignalStop();
  ASSERT_TRUE(KVLOTest::PumpUntilSignalled(m_watcher->GetHandle(), 3000));
  EXPECT_EQ(m_watcher->GetExitCode(), KVLO::StatusBits(STATUS_REQUEST_ABORTED));
}

// Changes during the delay belong to the pass that starts after it.
TEST_F(WatcherThreadTest, ChangesDuringTheDelayStartNoSecondPass) {
  Save(Job(5));  // 5 x 40 ms
  StartWatcher();
  ASSERT_TRUE(Watching(4));
  Touch(m_dir / L"a\\1.txt");
  ::Sleep(60);
  Touch(m_dir / L"a\\2.txt");
  Touch(m_dir / L"a\\3.txt");
  ASSERT_TRUE(PassRequested(3000));
  EXPECT_FALSE(PassRequested(kQuietMs));
  // Changes after the pass started count again.
  EXPECT_TRUE(ChangeStartsAPass(m_dir / L"a\\4.txt"));
}

// A save that drops one criterion stops exactly its watch thread; another
// start event stops them all; the watch threads end, their objects go.
TEST_F(WatcherThreadTest, ReloadKeepsStopsAndStartsWatchThreads) {
  Save(Job());
  StartWatcher();
  ASSERT_TRUE(Watching(4));
  const std::vector<DWORD> ids = m_watcher->WatchThreadIds();
  std::vector<KVLO::CHandle> threads;
  for (DWORD id : ids) {
    threads.push_back(OpenThreadById(id));
    ASSERT_TRUE(threads.back().IsValid());
  }

  JobConfiguration job = Job();
  job.criteria = {A(), CFile(), m_dir / L"d\\*.doc", m_dir / L"c\\"};
  Save(job);
  ::SetEvent(m_watcher->ConfigChangedEvent());
  ASSERT_TRUE(KVLOTest::PumpUntilSignalled(threads[1].Get(), 3000));
  EXPECT_EQ(ExitCodeOf(threads[1].Get()), KVLO::StatusBits(STATUS_REQUEST_ABORTED));
  ASSERT_TRUE(Watching(4));
  const std::vector<std::wstring> expected = {A(), CFile(), m_dir / L"d\\*.doc", m_dir / L"c\\"};
  EXPECT_EQ(m_watcher->WatchedCriteria(), expected);
  const std::vector<DWORD> kept = m_watcher->WatchThreadIds();
  EXPECT_EQ(kept[0], ids[0]);
  EXPECT_EQ(kept[1], ids[2]);
  EXPECT_EQ(kept[2], ids[3]);
  for (size_t i : {0u, 2u, 3u}) EXPECT_FALSE(Signalled(threads[i].Get())) << i;
  // The dropped one no longer reacts; the new one does.
  Touch(m_dir / L"b\\new.txt");
  EXPECT_FALSE(PassRequested(kQuietMs));
  EXPECT_TRUE(ChangeStartsAPass(m_dir / L"c\\other.txt"));

  job.start_event = KVLO::StartEventDeviceConnected;
  Save(job);
  ::SetEvent(m_watcher->ConfigChangedEvent());
  ASSERT_TRUE(Watching(0));
  for (size_t i : {0u, 2u, 3u}) {
    EXPECT_TRUE(KVLOTest::PumpUntilSignalled(threads[i].Get(), 3000)) << i;
    EXPECT_EQ(ExitCodeOf(threads[i].Get()), KVLO::StatusBits(STATUS_REQUEST_ABORTED)) << i;
  }
  Touch(m_dir / L"a\\new.txt");
  EXPECT_FALSE(PassRequested(kQuietMs));
  EXPECT_TRUE(m_watcher->IsRunning());
}

// A watch thread in its delay ends at once when told to stop, and nothing
// starts. The cancel state (a cancelled pass) leaves the watcher running;
// its stop event ends it and all of its watch threads.
TEST_F(WatcherThreadTest, StopDuringTheDelayEndsEverythingAndCancelNothing) {
  Save(Job(10));  // ten real minutes
  StartWatcher(60000);
  ASSERT_TRUE(Watching(4));
  std::vector<KVLO::CHandle> threads;
  for (DWORD id : m_watcher->WatchThreadIds()) threads.push_back(OpenThreadById(id));
  Touch(m_dir / L"a\\new.txt");
  ::Sleep(200);  // the first watch thread is in its delay now

  CCommunicationObject::Instance().SetCancel();
  EXPECT_FALSE(KVLOTest::PumpUntilSignalled(m_watcher->GetHandle(), 500));
  CCommunicationObject::Instance().ResetCancel();
  m_watcher->SignalStop();
  ASSERT_TRUE(KVLOTest::PumpUntilSignalled(m_watcher->GetHandle(), 3000));
  EXPECT_EQ(m_watcher->GetExitCode(), KVLO::StatusBits(STATUS_REQUEST_ABORTED));
  for (const KVLO::CHandle& thread : threads) {
    EXPECT_TRUE(Signalled(thread.Get()));
    EXPECT_EQ(ExitCodeOf(thread.Get()), KVLO::StatusBits(STATUS_REQUEST_ABORTED));
  }
  EXPECT_FALSE(Signalled(m_start.Get()));
}

TEST_F(WatcherThreadTest, WatchThreadSetUp) {
  CWatcherThread::Setup setup;
  struct Case {
    const char* what;
    std::wstring criterion;
    HANDLE start;
    NTSTATUS status;
    std::wstring path;
    std::wstring directory;
  };
  const Case cases[] = {
      {"directory with backslash", A(), m_start.Get(), STATUS_SUCCESS, A(), A()},
      {"directory without backslash", B(), m_start.Get(), STATUS_SUCCESS, B() + L"\\", B() + L"\\"},
      {"file", CFile(), m_start.Get(), STATUS_SUCCESS, CFile(), m_dir / L"c"},
      {"pattern", m_dir / L"d\\*.doc", m_start.Get(), STATUS_SUCCESS, m_dir / L"d\\*.doc",
       m_dir / L"d"},
      {"no backslash", L"name", m_start.Get(), STATUS_SUCCESS, L"name", L""},
      {"empty", L"", m_start.Get(), STATUS_UNSUCCESSFUL, L"", L""},
      {"no start event", A(), nullptr, STATUS_UNSUCCESSFUL, A(), A()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CWatcherThread::CWatchThread watch(setup);
    EXPECT_EQ(watch.InitializeThread(c.start, c.criterion, 3), c.status);
    EXPECT_EQ(watch.WatchedPath(), c.path);
    EXPECT_EQ(watch.WatchedDirectory(), c.directory);
    EXPECT_EQ(watch.Criterion(), c.criterion);
    EXPECT_EQ(watch.Delay(), 3u);
    if (c.status != STATUS_SUCCESS) {
      EXPECT_EQ(CWatcherThread::CWatchThread::Routine(&watch),
                KVLO::StatusBits(STATUS_INVALID_PARAMETER));
    }
  }
  // A directory that cannot be opened is tried again until it can be
  // watched: a change made once it is there starts a pass.
  setup.minuteMs = 10;
  setup.reopenPauseMs = 50;
  CWatcherThread::CWatchThread missing(setup);
  ASSERT_EQ(missing.InitializeThread(m_start.Get(), m_dir / L"gone\\", 1), STATUS_SUCCESS);
  ASSERT_EQ(missing.CreateWatchThread(false), 0u);
  EXPECT_EQ(::WaitForSingleObject(missing.GetHandle(), 300), static_cast<DWORD>(WAIT_TIMEOUT));
  KVLOTest::MakeDirs(m_dir / L"gone");
  ::Sleep(300);  // watched again
  Touch(m_dir / L"gone\\new.txt");
  EXPECT_TRUE(KVLOTest::PumpUntilSignalled(m_start.Get(), 3000));
  missing.SignalStop();
  ASSERT_EQ(::WaitForSingleObject(missing.GetHandle(), 3000), WAIT_OBJECT_0);
  EXPECT_EQ(missing.GetExitCode(), KVLO::StatusBits(STATUS_REQUEST_ABORTED));
  EXPECT_EQ(CWatcherThread::Routine(nullptr), KVLO::StatusBits(STATUS_INVALID_PARAMETER));

  CWatcherThread watcher(setup);
  EXPECT_EQ(watcher.InitializeThread(nullptr), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(watcher.InitializeThread(m_start.Get()), STATUS_SUCCESS);
}

}  // namespace
