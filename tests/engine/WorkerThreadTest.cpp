// The worker loop on its own thread: the job from a scratch job file, the
// target disk from the fake disk service, passes through the real pass with
// the fake shadow-copy service, and a test main window that records what the
// loop posts.
#include "engine/WorkerThread.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <memory>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "core/CommunicationObject.h"
#include "core/Status.h"
#include "engine/Configuration.h"
#include "engine/WatcherThread.h"
#include "files/TargetRecord.h"
#include "history/EventMedium.h"
#include "support/FakeVds.h"
#include "support/FakeVss.h"
#include "support/TestSupport.h"

namespace {

using KVLO::CCommunicationObject;
using KVLO::CEventMedium;
using KVLO::CWorkerThread;
using KVLO::JobConfiguration;
using KVLOTest::CTestMainWindow;
using KVLOTest::EventsWithCode;
using KVLOTest::MakeDirs;
using KVLOTest::Narrow;
using KVLOTest::PumpUntil;

constexpr ULONGLONG kOffset = 1048576;
const std::wstring kDiskA = L"\\\\?\\usbstor#disk&ven_kvlo&prod_a#0001#{53f56307}";
const std::wstring kDiskB = L"\\\\?\\usbstor#disk&ven_kvlo&prod_b#0002#{53f56307}";

DWORD NoVolumeInterfaces(std::vector<std::wstring>& paths) {
  paths.clear();
  return 0;
}

// The names of every file below `root`, relative to it, sorted.
void ListFiles(const std::wstring& root, const std::wstring& relative,
               std::vector<std::wstring>& files) {
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileW((root + relative + L"*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      ListFiles(root, relative + name + L"\\", files);
    } else {
      files.push_back(relative + name);
    }
  } while (::FindNextFileW(find, &data));
  ::FindClose(find);
}

class WorkerThreadTest : public ::testing::Test {
 protected:
  WorkerThreadTest()
      : m_history(KVLOTest::MakeTickingHistory(m_dir.Path())),
        m_configuration(m_dir.Path(), *m_history) {}

  void SetUp() override {
    CCommunicationObject::Instance().ResetCancel();
    m_source = m_dir / L"source";
    m_target = m_dir / L"target";
    MakeDirs(m_source + L"\\sub");
    MakeDirs(m_target);
    MakeDirs(m_dir / L"snapshots");
    ASSERT_TRUE(KVLOTest::WriteBytes(m_source + L"\\one.txt", "one"));
    ASSERT_TRUE(KVLOTest::WriteBytes(m_source + L"\\sub\\two.txt", "two"));
    // The shadow copies of C: hold the source as it is now.
    m_vss.Freeze(m_source);
    m_member = std::make_unique<KVLO::CDiskMgmt::CMember>(DiskSetup());
  }

  void TearDown() override {
    m_watcher.reset();
    m_worker.reset();
    CCommunicationObject::Instance().ResetCancel();
    m_member.reset();
    m_fake.Shutdown();
    EXPECT_EQ(m_fake.LiveObjects(), 0);
  }

  KVLO::CDiskMgmt::Setup DiskSetup() {
    KVLO::CDiskMgmt::Setup setup;
    setup.vds.createLoader = m_fake.Loader();
    setup.vds.connectPauseMs = 0;
    setup.vds.releasePauseMs = 0;
    setup.vds.unadvisePauseMs = 0;
    setup.vds.history = m_history.get();
    setup.vds.probe = &m_probe;
    setup.probe = &m_probe;
    setup.volumeInterfaces = NoVolumeInterfaces;
    setup.osMajor = 6;
    setup.osMinor = 1;
    return setup;
  }

  // A disk with one volume at kOffset whose name is the scratch target
  // folder, so a pass on it writes there. Returns the disk's id.
  GUID AddDisk(const std::wstring& devicePath, const std::wstring& diskName) {
    const GUID pack = m_fake.AddPack();
    const GUID volume = m_fake.AddVolume(pack, m_target);
    const GUID disk = m_fake.AddDisk(pack, KVLOTest::FakeDisk()
                                               .Name(diskName)
                                               .Friendly(L"USB " + diskName.substr(4))
                                               .Path(devicePath)
                                               .Extent(kOffset, 1 << 30, volume));
    m_probe.SetDisk(diskName, {STATUS_SUCCESS, true});
    m_probe.SetVolume(m_target, {STATUS_SUCCESS, {L'E', L"Backup", 1 << 30}});
    return disk;
  }

  JobConfiguration Job(const std::wstring& devicePath,
                       std::vector<std::wstring> commands = {}) const {
    JobConfiguration job;
    job.instruction = KVLO::InstructionAdd;
    job.device_path = devicePath;
    job.device_offset = kOffset;
    job.device_flags = KVLO::DeviceFlagAttachable;
    job.criteria = {m_source + L"\\*"};
    job.command = std::move(commands);
    job.start_event = KVLO::StartEventDeviceConnected;
    return job;
  }

  void Save(const JobConfiguration& job) {
    ASSERT_EQ(m_configuration.SetCurrentConfiguration(job), STATUS_SUCCESS);
  }

  CWorkerThread::Setup WorkerSetup() {
    CWorkerThread::Setup setup;
    setup.configuration = &m_configuration;
    setup.history = m_history.get();
    setup.disks = m_member.get();
    setup.pass.shadowCopies = &m_vss;
    setup.pass.separator = L"--after--";
    return setup;
  }

  void StartWorker() {
    m_worker = std::make_unique<CWorkerThread>(WorkerSetup());
    ASSERT_EQ(m_worker->InitializeThread(), STATUS_SUCCESS);
    ASSERT_EQ(m_worker->CreateLoopThread(true), 0u);
    ASSERT_EQ(m_worker->Resume(), 0u);
  }

  // A job on disk A that starts a pass two minutes after a change in the
  // source folder.
  JobConfiguration JobOnChanges() const {
    JobConfiguration job = Job(kDiskA);
    job.criteria = {m_source + L"\\"};
    job.start_event = KVLO::StartEventFilesChanged;
    job.delay = 2;
    return job;
  }

  // The watcher beside the running worker (a minute lasts 50 ms), once the
  // worker searches and the watch thread reads.
  KVLO::CWatcherThread& StartWatcher(CTestMainWindow& window) {
    KVLO::CWatcherThread::Setup setup;
    setup.configuration = &m_configuration;
    setup.minuteMs = 50;
    m_watcher = std::make_unique<KVLO::CWatcherThread>(setup);
    EXPECT_EQ(m_watcher->InitializeThread(m_worker->StartNowEvent()), STATUS_SUCCESS);
    EXPECT_EQ(m_watcher->CreateWatcherThread(false), 0u);
    EXPECT_TRUE(Searching(window, 1));
    EXPECT_TRUE(PumpUntil([&] { return m_watcher->WatchedCriteria().size() == 1; }, 3000));
    PumpUntil([] { return false; }, 300);  // the watch thread begins to read
    return *m_watcher;
  }

  // Ends the loop and gives its exit code.
  DWORD StopWorker() {
    m_worker->SignalStop();
    EXPECT_TRUE(KVLOTest::PumpUntilSignalled(m_worker->GetHandle(), 8000));
    return m_worker->GetExitCode();
  }

  // The loop has begun its n-th device search and registered with the service.
  bool Searching(CTestMainWindow& window, size_t searches) {
    const bool searching = PumpUntil(
        [&] {
          return window.Count(KVLO::WM_KVLO_SEARCH_BEGIN) >= searches &&
                 m_fake.AdviseCount() >= static_cast<long>(searches);
        },
        5000);
    if (!searching) {
      ADD_FAILURE() << "searches begun " << window.Count(KVLO::WM_KVLO_SEARCH_BEGIN)
                    << ", sink registered " << m_fake.AdviseCount() << " times, waiting for "
                    << searches;
    }
    return searching;
  }

  // `passes` passes were announced, each begin followed by its end, in the
  // window's messages and in the history alike.
  void ExpectPairs(const CTestMainWindow& window, size_t passes) const {
    std::vector<UINT> posted;
    for (const auto& message : window.Messages()) {
      if (message.message == KVLO::WM_KVLO_PASS_BEGIN ||
          message.message == KVLO::WM_KVLO_PASS_END) {
        posted.push_back(message.message);
      }
    }
    std::vector<int32_t> recorded;
    const std::vector<KVLO::CEvent> events = m_history->EventsNewestFirst();
    for (auto event = events.rbegin(); event != events.rend(); ++event) {
      if (event->Code() == KVLO::EventPassStarted || event->Code() == KVLO::EventPassEnded) {
        recorded.push_back(event->Code());
      }
    }
    ASSERT_EQ(posted.size(), 2 * passes);
    ASSERT_EQ(recorded.size(), 2 * passes);
    for (size_t i = 0; i < posted.size(); ++i) {
      EXPECT_EQ(posted[i], i % 2 == 0 ? KVLO::WM_KVLO_PASS_BEGIN : KVLO::WM_KVLO_PASS_END) << i;
      EXPECT_EQ(recorded[i], i % 2 == 0 ? KVLO::EventPassStarted : KVLO::EventPassEnded) << i;
    }
  }

  // Commands before the pass that hold it until `release` exists; the
  // batch writes `running` first. The batch files go to a folder of the
  // test's own.
  std::vector<std::wstring> HoldingCommands(const std::wstring& running,
                                            const std::wstring& release) {
    const std::wstring temp = m_dir / L"temp\\";
    MakeDirs(m_dir / L"temp");
    ::SetEnvironmentVariableW(L"TMP", temp.c_str());
    ::SetEnvironmentVariableW(L"TEMP", temp.c_str());
    return {L"echo x>\"" + running + L"\"", L":wait",
            L"if not exist \"" + release + L"\" goto wait", L"--after--"};
  }

  // The copies at the target (the program's record of the job in its
  // target folder left out).
  std::vector<std::wstring> TargetFiles() const {
    std::vector<std::wstring> files;
    ListFiles(m_target + L"\\", L"", files);
    files.erase(std::remove_if(files.begin(), files.end(),
                               [](const std::wstring& path) {
                                 return KVLO::IsTargetRecordName(path.substr(path.rfind(L'\\') + 1));
                               }),
                files.end());
    return files;
  }

  KVLOTest::CScratchDir m_dir;
  std::unique_ptr<CEventMedium> m_history;
  KVLO::CConfiguration m_configuration;
  std::wstring m_source;
  std::wstring m_target;
  KVLOTest::CFakeVds m_fake;
  KVLOTest::CFakeStorageProbe m_probe;
  std::unique_ptr<KVLO::CDiskMgmt::CMember> m_member;
  KVLOTest::CFakeVss m_vss{m_dir / L"snapshots"};
  std::unique_ptr<CWorkerThread> m_worker;
  std::unique_ptr<KVLO::CWatcherThread> m_watcher;
};

// Attaching the disk: the loop finds it, runs the pass, records start and
// end, and tells the main window; then it waits for the next arrival.
TEST_F(WorkerThreadTest, AttachedDiskRunsOnePass) {
  Save(Job(kDiskA));
  CTestMainWindow window;
  StartWorker();
  ASSERT_TRUE(Searching(window, 1));

  const GUID disk = AddDisk(kDiskA, L"\\\\?\\PhysicalDrive4");
  m_fake.Notify(KVLO::VDS_NTT_DISK, KVLO::VDS_NF_DISK_ARRIVE, disk);
  ASSERT_TRUE(PumpUntil([&] { return window.Count(KVLO::WM_KVLO_PASS_END) == 1; }, 15000));
  // Back to waiting for the next arrival.
  ASSERT_TRUE(Searching(window, 2));
  EXPECT_EQ(StopWorker(), KVLO::StatusBits(STATUS_REQUEST_ABORTED));

  const std::vector<KVLOTest::PostedMessage>& posted = window.Messages();
  ASSERT_GE(posted.size(), 4u);
  EXPECT_EQ(posted[0].message, KVLO::WM_KVLO_SEARCH_BEGIN);
  EXPECT_EQ(posted[1].message, KVLO::WM_KVLO_PASS_BEGIN);
  EXPECT_EQ(posted[2].message, KVLO::WM_KVLO_PASS_END);
  EXPECT_EQ(posted[2].wParam, 0u);
  EXPECT_EQ(posted[3].message, KVLO::WM_KVLO_SEARCH_BEGIN);

  const auto attached = EventsWithCode(*m_history, KVLO::EventDeviceAttached);
  ASSERT_EQ(attached.size(), 1u);
  EXPECT_EQ(Narrow(attached[0].Detail()), "USB PhysicalDrive4");
  const auto started = EventsWithCode(*m_history, KVLO::EventPassStarted);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].DetailKind(), KVLO::DetailText);
  EXPECT_EQ(Narrow(started[0].Detail()), Narrow(kDiskA));
  const auto ended = EventsWithCode(*m_history, KVLO::EventPassEnded);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].DetailKind(), KVLO::DetailStatus);
  EXPECT_EQ(Narrow(ended[0].Detail()), "0");

  // The add pass mirrors the source's path below the target.
  const std::wstring below = m_source.substr(3) + L"\\";
  const std::vector<std::wstring> expected = {below + L"one.txt", below + L"sub\\two.txt"};
  EXPECT_EQ(TargetFiles(), expected);
  EXPECT_EQ(m_vss.References(), 0);
}

// A start request while the disk is absent is a pass that ended with
// STATUS_NO_SUCH_DEVICE; the loop goes on searching.
TEST_F(WorkerThreadTest, StartWithoutTheDeviceReportsNoSuchDevice) {
  Save(Job(kDiskA));
  CTestMainWindow window;
  StartWorker();
  ASSERT_TRUE(Searching(window, 1));

  ::SetEvent(m_worker->StartNowEvent());
  ASSERT_TRUE(PumpUntil([&] { return window.Count(KVLO::WM_KVLO_PASS_END) == 1; }, 5000));
  ASSERT_TRUE(Searching(window, 2));
  EXPECT_EQ(StopWorker(), KVLO::StatusBits(STATUS_REQUEST_ABORTED));

  // Announced as a pass that ended at once.
  ExpectPairs(window, 1);
  for (const auto& posted : window.Messages()) {
    if (posted.message == KVLO::WM_KVLO_PASS_END) {
      EXPECT_EQ(posted.wParam, 0xC000000Eu);
    }
  }
  const auto ended = EventsWithCode(*m_history, KVLO::EventPassEnded);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(Narrow(ended[0].Detail()), "-1073741810");
  EXPECT_TRUE(TargetFiles().empty());
}

// The wait reports arrivals only; a disk that is already attached gets its
// pass on a start request, which the loop announces like any other.
TEST_F(WorkerThreadTest, StartWithTheDevicePresentRunsThePass) {
  AddDisk(kDiskA, L"\\\\?\\PhysicalDrive4");
  Save(Job(kDiskA));
  CTestMainWindow window;
  StartWorker();
  ASSERT_TRUE(Searching(window, 1));

  ::SetEvent(m_worker->StartNowEvent());
  ASSERT_TRUE(PumpUntil([&] { return window.Count(KVLO::WM_KVLO_PASS_END) == 1; }, 15000));
  EXPECT_EQ(StopWorker(), KVLO::StatusBits(STATUS_REQUEST_ABORTED));

  ExpectPairs(window, 1);
  const auto started = EventsWithCode(*m_history, KVLO::EventPassStarted);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(Narrow(started[0].Detail()), Narrow(kDiskA));
  const auto ended = EventsWithCode(*m_history, KVLO::EventPassEnded);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(Narrow(ended[0].Detail()), "0");
  EXPECT_EQ(TargetFiles().size(), 2u);
}

// Saving a job for another disk ends the wait for the old one; the next
// search waits for the new disk.
TEST_F(WorkerThreadTest, SavedJobWithAnotherDeviceEndsTheWait) {
  Save(Job(kDiskA));
  CTestMainWindow window;
  StartWorker();
  ASSERT_TRUE(Searching(window, 1));

  Save(Job(kDiskB));
  ::SetEvent(m_worker->ConfigChangedEvent());
  ASSERT_TRUE(Searching(window, 2));
  EXPECT_EQ(window.Count(KVLO::WM_KVLO_PASS_END), 0u);

  // Disk A arriving now starts nothing; disk B does.
  const GUID diskA = AddDisk(kDiskA, L"\\\\?\\PhysicalDrive4");
  m_fake.Notify(KVLO::VDS_NTT_DISK, KVLO::VDS_NF_DISK_ARRIVE, diskA);
  const GUID diskB = AddDisk(kDiskB, L"\\\\?\\PhysicalDrive5");
  m_fake.Notify(KVLO::VDS_NTT_DISK, KVLO::VDS_NF_DISK_ARRIVE, diskB);
  ASSERT_TRUE(PumpUntil([&] { return window.Count(KVLO::WM_KVLO_PASS_END) == 1; }, 15000));
  EXPECT_EQ(StopWorker(), KVLO::StatusBits(STATUS_REQUEST_ABORTED));

  const auto started = EventsWithCode(*m_history, KVLO::EventPassStarted);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(Narrow(started[0].Detail()), Narrow(kDiskB));
}

// A job saved without telling the loop is read again when the wait ends: a
// start request then looks for the new disk at once.
TEST_F(WorkerThreadTest, JobChangedDuringTheWaitIsLookedForAtOnce) {
  AddDisk(kDiskB, L"\\\\?\\PhysicalDrive5");
  Save(Job(kDiskA));
  CTestMainWindow window;
  StartWorker();
  ASSERT_TRUE(Searching(window, 1));

  Save(Job(kDiskB));
  ::SetEvent(m_worker->StartNowEvent());
  ASSERT_TRUE(PumpUntil([&] { return window.Count(KVLO::WM_KVLO_PASS_END) == 1; }, 15000));
  EXPECT_EQ(StopWorker(), KVLO::StatusBits(STATUS_REQUEST_ABORTED));

  // Found by the look at once: announced like an arrival.
  EXPECT_EQ(window.Count(KVLO::WM_KVLO_PASS_BEGIN), 1u);
  const auto started = EventsWithCode(*m_history, KVLO::EventPassStarted);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(Narrow(started[0].Detail()), Narrow(kDiskB));
  const auto ended = EventsWithCode(*m_history, KVLO::EventPassEnded);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(Narrow(ended[0].Detail()), "0");
}

// Stopping while the disk is attached: the start request that comes with
// the stop finds the disk, but no pass begins.
TEST_F(WorkerThreadTest, NoPassBeginsAfterTheStop) {
  AddDisk(kDiskA, L"\\\\?\\PhysicalDrive4");
  Save(Job(kDiskA));
  CTestMainWindow window;
  StartWorker();
  ASSERT_TRUE(Searching(window, 1));

  EXPECT_EQ(StopWorker(), KVLO::StatusBits(STATUS_REQUEST_ABORTED));
  KVLOTest::PumpUntil([] { return false; }, 100);
  EXPECT_EQ(window.Count(KVLO::WM_KVLO_PASS_BEGIN), 0u);
  EXPECT_EQ(window.Count(KVLO::WM_KVLO_PASS_END), 0u);
  EXPECT_TRUE(EventsWithCode(*m_history, KVLO::EventPassEnded).empty());
  EXPECT_TRUE(TargetFiles().empty());
}

// Without a runnable job the loop waits for a save. Only the stop ends it
// there: a start request finds nothing to run and is dropped (the first
// save starts no pass for it), a cancel finds no pass and changes nothing
// (the next pass runs to its end).
TEST_F(WorkerThreadTest, WithoutARunnableJobOnlyTheStopEndsTheLoop) {
  AddDisk(kDiskA, L"\\\\?\\PhysicalDrive4");
  CTestMainWindow window;
  StartWorker();
  KVLOTest::PumpUntil([] { return false; }, 300);
  ::SetEvent(m_worker->StartNowEvent());
  CCommunicationObject::Instance().SetCancel();
  KVLOTest::PumpUntil([] { return false; }, 1500);
  ASSERT_TRUE(m_worker->IsRunning());
  EXPECT_TRUE(window.Messages().empty());

  Save(Job(kDiskA));
  ::SetEvent(m_worker->ConfigChangedEvent());
  ASSERT_TRUE(Searching(window, 1));
  KVLOTest::PumpUntil([] { return false; }, 2000);
  EXPECT_EQ(window.Count(KVLO::WM_KVLO_PASS_BEGIN), 0u) << "the old request started a pass";

  ::SetEvent(m_worker->StartNowEvent());
  ASSERT_TRUE(PumpUntil([&] { return window.Count(KVLO::WM_KVLO_PASS_END) == 1; }, 15000));
  EXPECT_EQ(StopWorker(), KVLO::StatusBits(STATUS_REQUEST_ABORTED));
  ExpectPairs(window, 1);
  const auto ended = EventsWithCode(*m_history, KVLO::EventPassEnded);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(Narrow(ended[0].Detail()), "0") << "the old cancel reached the pass";
  EXPECT_EQ(TargetFiles().size(), 2u);
}

// A cancel right after a start request, while the loop looks for an absent
// target: the request ends as a pass without the device, the loop goes on,
// and the disk's arrival runs a whole pass.
TEST_F(WorkerThreadTest, ACancelDuringTheSearchLeavesTheLoopRunning) {
  Save(Job(kDiskA));
  CTestMainWindow window;
  StartWorker();
  ASSERT_TRUE(Searching(window, 1));
  ::SetEvent(m_worker->StartNowEvent());
  CCommunicationObject::Instance().SetCancel();
  ASSERT_TRUE(PumpUntil([&] { return window.Count(KVLO::WM_KVLO_PASS_END) == 1; }, 5000));
  ASSERT_TRUE(Searching(window, 2));
  ASSERT_TRUE(m_worker->IsRunning());

  const GUID disk = AddDisk(kDiskA, L"\\\\?\\PhysicalDrive4");
  m_fake.Notify(KVLO::VDS_NTT_DISK, KVLO::VDS_NF_DISK_ARRIVE, disk);
  ASSERT_TRUE(PumpUntil([&] { return window.Count(KVLO::WM_KVLO_PASS_END) == 2; }, 15000));
  EXPECT_EQ(StopWorker(), KVLO::StatusBits(STATUS_REQUEST_ABORTED));
  ExpectPairs(window, 2);
  const auto ended = EventsWithCode(*m_history, KVLO::EventPassEnded);
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(Narrow(ended[0].Detail()), "-1073741810");
  EXPECT_EQ(Narrow(ended[1].Detail()), "0");
  EXPECT_EQ(TargetFiles().size(), 2u);
}

// Start requests during a pass (a file change, the tray menu, a burst of
// signals from the scheduled task) fold into one more pass, which the loop
// announces like the first.
TEST_F(WorkerThreadTest, StartRequestsDuringAPassFoldIntoOneMorePass) {
  const std::wstring running = m_dir / L"running";
  const std::wstring release = m_dir / L"release";
  AddDisk(kDiskA, L"\\\\?\\PhysicalDrive4");
  Save(Job(kDiskA, HoldingCommands(running, release)));
  CTestMainWindow window;
  StartWorker();
  ASSERT_TRUE(Searching(window, 1));

  ::SetEvent(m_worker->StartNowEvent());
  ASSERT_TRUE(PumpUntil([&] { return KVLOTest::FileExists(running); }, 15000));
  for (int i = 0; i < 100; ++i) ::SetEvent(m_worker->StartNowEvent());
  ASSERT_TRUE(KVLOTest::WriteBytes(release, "go"));
  ASSERT_TRUE(PumpUntil([&] { return window.Count(KVLO::WM_KVLO_PASS_END) == 2; }, 20000));
  KVLOTest::PumpUntil([] { return false; }, 3000);
  EXPECT_EQ(StopWorker(), KVLO::StatusBits(STATUS_REQUEST_ABORTED));
  ExpectPairs(window, 2);
  for (const auto& ended : EventsWithCode(*m_history, KVLO::EventPassEnded)) {
    EXPECT_EQ(Narrow(ended.Detail()), "0");
  }
}

// Cancelling from the main window while the pass runs: the pass ends with
// STATUS_REQUEST_ABORTED, which the history and the window receive, and the
// loop clears the cancel state and waits again.
TEST_F(WorkerThreadTest, CancelFromTheMainWindowEndsThePass) {
  // The commands before the pass mark that they run, then hold the pass
  // until the cancellation ends the batch. The window cancels on 32872 once
  // the batch runs, as the user would while the pass is shown running.
  const std::wstring running = m_dir / L"running";
  const std::wstring never = m_dir / L"never";
  Save(Job(kDiskA, {L"echo x>\"" + running + L"\"", L":wait",
                    L"if not exist \"" + never + L"\" goto wait", L"--after--"}));
  // The batch files of this process go to a folder of its own.
  const std::wstring temp = m_dir / L"temp\\";
  MakeDirs(m_dir / L"temp");
  ::SetEnvironmentVariableW(L"TMP", temp.c_str());
  ::SetEnvironmentVariableW(L"TEMP", temp.c_str());
  bool batchRan = false;
  CTestMainWindow window([&] {
    for (int i = 0; i < 500 && !batchRan; ++i) {
      batchRan = KVLOTest::FileExists(running);
      if (!batchRan) ::Sleep(10);
    }
    CCommunicationObject::Instance().SetCancel();
  });
  StartWorker();
  // The watcher runs beside it (with no watch: the job starts on arrival).
  KVLO::CWatcherThread::Setup watcherSetup;
  watcherSetup.configuration = &m_configuration;
  KVLO::CWatcherThread watcher(watcherSetup);
  ASSERT_EQ(watcher.InitializeThread(m_worker->StartNowEvent()), STATUS_SUCCESS);
  ASSERT_EQ(watcher.CreateWatcherThread(false), 0u);
  ASSERT_TRUE(Searching(window, 1));

  const GUID disk = AddDisk(kDiskA, L"\\\\?\\PhysicalDrive4");
  m_fake.Notify(KVLO::VDS_NTT_DISK, KVLO::VDS_NF_DISK_ARRIVE, disk);
  ASSERT_TRUE(PumpUntil([&] { return window.Count(KVLO::WM_KVLO_PASS_END) == 1; }, 15000));
  EXPECT_TRUE(batchRan);
  ASSERT_TRUE(Searching(window, 2));
  // The watcher and the worker go on after the cancellation.
  EXPECT_TRUE(watcher.IsRunning());
  EXPECT_TRUE(m_worker->IsRunning());
  EXPECT_FALSE(CCommunicationObject::Instance().IsCancelled());
  EXPECT_EQ(::WaitForSingleObject(CCommunicationObject::Instance().CancelEvent(), 0),
            static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(StopWorker(), KVLO::StatusBits(STATUS_REQUEST_ABORTED));

  for (const auto& posted : window.Messages()) {
    if (posted.message == KVLO::WM_KVLO_PASS_END) {
      EXPECT_EQ(posted.wParam, KVLO::StatusBits(STATUS_REQUEST_ABORTED));
    }
  }
  const auto ended = EventsWithCode(*m_history, KVLO::EventPassEnded);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(Narrow(ended[0].Detail()),
            std::to_string(static_cast<int32_t>(STATUS_REQUEST_ABORTED)));
  EXPECT_TRUE(TargetFiles().empty());
  EXPECT_EQ(m_vss.References(), 0);
}

// A change below a criterion of a job that starts on file changes: after
// the delay the watcher announces the pass and asks the worker, which runs
// it on the attached disk.
TEST_F(WorkerThreadTest, FileChangeStartsAPassThroughTheWatcher) {
  AddDisk(kDiskA, L"\\\\?\\PhysicalDrive4");
  JobConfiguration job = JobOnChanges();
  Save(job);
  CTestMainWindow window;
  StartWorker();
  KVLO::CWatcherThread& watcher = StartWatcher(window);

  ASSERT_TRUE(KVLOTest::WriteBytes(m_source + L"\\three.txt", "three"));
  ASSERT_TRUE(PumpUntil([&] { return window.Count(KVLO::WM_KVLO_PASS_END) == 1; }, 15000));
  EXPECT_EQ(StopWorker(), KVLO::StatusBits(STATUS_REQUEST_ABORTED));
  watcher.SignalStop();
  ASSERT_TRUE(KVLOTest::PumpUntilSignalled(watcher.GetHandle(), 3000));

  // The worker announces the pass the watcher asked for.
  ExpectPairs(window, 1);
  const auto started = EventsWithCode(*m_history, KVLO::EventPassStarted);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(Narrow(started[0].Detail()), Narrow(kDiskA));
  const auto ended = EventsWithCode(*m_history, KVLO::EventPassEnded);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(Narrow(ended[0].Detail()), "0");
  EXPECT_EQ(TargetFiles().size(), 3u);
}

// A pass that fails stops itself only: the watcher and the worker go on, and
// the next file change starts a pass. A pass that ran to its end with a file
// it could not save says so: 32924 with the count before 32873, and the
// history's end record carries the status.
TEST_F(WorkerThreadTest, AfterAFailedPassAFileChangeStartsTheNext) {
  AddDisk(kDiskA, L"\\\\?\\PhysicalDrive4");
  JobConfiguration job = JobOnChanges();
  // The target folder is a file: the writing thread fails at once.
  job.parameter = KVLO::ParameterSubfolder;
  job.subfolder = L"blocker";
  ASSERT_TRUE(KVLOTest::WriteBytes(m_target + L"\\blocker", "x"));
  Save(job);
  CTestMainWindow window;
  StartWorker();
  KVLO::CWatcherThread& watcher = StartWatcher(window);

  ASSERT_TRUE(KVLOTest::WriteBytes(m_source + L"\\three.txt", "three"));
  ASSERT_TRUE(PumpUntil([&] { return window.Count(KVLO::WM_KVLO_PASS_END) == 1; }, 15000));
  EXPECT_TRUE(watcher.IsRunning());
  EXPECT_FALSE(CCommunicationObject::Instance().IsCancelled());

  // The next change, with the target usable but for one file, whose name
  // a folder holds there.
  ASSERT_TRUE(::DeleteFileW((m_target + L"\\blocker").c_str()));
  MakeDirs(m_target + L"\\blocker\\" + m_source.substr(3) + L"\\one.txt");
  ASSERT_TRUE(KVLOTest::WriteBytes(m_source + L"\\four.txt", "four"));
  ASSERT_TRUE(PumpUntil([&] { return window.Count(KVLO::WM_KVLO_PASS_END) == 2; }, 15000));
  EXPECT_EQ(StopWorker(), KVLO::StatusBits(STATUS_REQUEST_ABORTED));
  watcher.SignalStop();
  ASSERT_TRUE(KVLOTest::PumpUntilSignalled(watcher.GetHandle(), 3000));

  const auto ended = EventsWithCode(*m_history, KVLO::EventPassEnded);
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_NE(Narrow(ended[0].Detail()), "0");
  EXPECT_EQ(Narrow(ended[1].Detail()), std::to_string(KVLO::KVLO_STATUS_FILES_FAILED));
  std::vector<KVLOTest::PostedMessage> last;
  for (const auto& posted : window.Messages()) {
    if (posted.message == KVLO::WM_KVLO_STATE_FILE_ERROR ||
        posted.message == KVLO::WM_KVLO_PASS_END) {
      last.push_back(posted);
    }
  }
  ASSERT_EQ(last.size(), 3u);
  EXPECT_EQ(last[1].message, KVLO::WM_KVLO_STATE_FILE_ERROR);
  EXPECT_EQ(last[1].wParam, 1u);
  EXPECT_EQ(last[2].wParam, static_cast<WPARAM>(KVLO::StatusBits(KVLO::KVLO_STATUS_FILES_FAILED)));
  EXPECT_EQ(TargetFiles().size(), 3u);
}

TEST_F(WorkerThreadTest, EventsAndRoutine) {
  CWorkerThread worker(WorkerSetup());
  EXPECT_EQ(worker.StartNowEvent(), nullptr);
  ASSERT_EQ(worker.InitializeThread(), STATUS_SUCCESS);
  const HANDLE events[] = {worker.StartNowEvent(), worker.ConfigChangedEvent(), worker.StopEvent()};
  for (HANDLE event : events) {
    ASSERT_NE(event, nullptr);
    // Auto-reset: a set event wakes one wait.
    ::SetEvent(event);
    EXPECT_EQ(::WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(::WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  }
  worker.SignalStop();
  EXPECT_EQ(::WaitForSingleObject(worker.StopEvent(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(::WaitForSingleObject(worker.StartNowEvent(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(CWorkerThread::Routine(nullptr), KVLO::StatusBits(STATUS_INVALID_PARAMETER));
  worker.CloseEvents();
  EXPECT_EQ(worker.StopEvent(), nullptr);
  worker.SignalStop();  // nothing to set
}

}  // namespace
