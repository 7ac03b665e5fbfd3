// Whole backup passes through CMainWorker: real threads on scratch trees of
// drive C:, the device catalogue of the mount manager, shadow copies from the
// fake service, and the job's commands run by the system's cmd.
#include "engine/Worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/CommunicationObject.h"
#include "core/ObjectSecurity.h"
#include "core/PathTemplates.h"
#include "core/ProcessToken.h"
#include "core/ResourceStrings.h"
#include "core/TextCase.h"
#include "core/ThreadObject.h"
#include "engine/Configuration.h"
#include "engine/EngineTestSupport.h"
#include "engine/PassLock.h"
#include "files/CopyProtection.h"
#include "files/TargetLock.h"
#include "files/TargetRecord.h"
#include "files/VersionStore.h"
#include "history/EventMedium.h"
#include "resource.h"
#include "support/FakeVss.h"
#include "support/LogCapture.h"
#include "support/FixedClock.h"
#include "support/TestSupport.h"

namespace {

using KVLO::CCommunicationObject;
using KVLO::CMainWorker;
using KVLOTest::CScratchDir;
using KVLOTest::Long;
using KVLOTest::MakeDirs;
using KVLOTest::Narrow;
using KVLOTest::Pattern;
using KVLOTest::VolumeOfC;

void Write(const std::wstring& path, const std::string& bytes) {
  MakeDirs(path.substr(0, path.rfind(L'\\')));
  ASSERT_TRUE(KVLOTest::WriteBytes(Long(path), bytes)) << Narrow(path);
}

std::string Read(const std::wstring& path) {
  std::vector<unsigned char> bytes = KVLOTest::ReadBytes(Long(path));
  return std::string(bytes.begin(), bytes.end());
}

bool Exists(const std::wstring& path) {
  return ::GetFileAttributesW(Long(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

KVLO::CHandle OpenFolder(const std::wstring& path) {
  return KVLO::CHandle(::CreateFileW(Long(path).c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

// Writes `bytes` over the file and puts its last-write time back, as a tool
// that hides its changes does.
void RewriteKeepingTime(const std::wstring& path, const std::string& bytes) {
  FILETIME written{};
  {
    KVLO::CFileHandle file(::CreateFileW(Long(path).c_str(), FILE_READ_ATTRIBUTES, 7, nullptr,
                                         OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(file && ::GetFileTime(file.Get(), nullptr, nullptr, &written));
  }
  Write(path, bytes);
  KVLO::CFileHandle file(::CreateFileW(Long(path).c_str(), FILE_WRITE_ATTRIBUTES, 7, nullptr,
                                       OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(file && ::SetFileTime(file.Get(), nullptr, nullptr, &written));
}

// A drive letter no volume has.
wchar_t UnusedLetter() {
  const DWORD used = ::GetLogicalDrives();
  for (wchar_t letter = L'Q'; letter <= L'Y'; ++letter) {
    if (!(used & (1u << (letter - L'A')))) return letter;
  }
  return 0;
}

// A drive letter of tests/engine/Fixture.cmake: "X:\\" when `letter` names
// the folder C:\kvlo-fixtures\engine\<folder> (asked by writing through it),
// else empty.
std::wstring FixtureDrive(wchar_t letter, const std::wstring& folder) {
  const std::wstring root = std::wstring(1, letter) + L":\\";
  const std::wstring real = L"C:\\kvlo-fixtures\\engine\\" + folder + L"\\";
  const std::string mark = std::to_string(::GetCurrentProcessId());
  if (!KVLOTest::WriteBytes(root + L"probe" + std::to_wstring(::GetCurrentProcessId()), mark)) {
    return {};
  }
  const std::wstring probe = real + L"probe" + std::to_wstring(::GetCurrentProcessId());
  const std::vector<unsigned char> read = KVLOTest::ReadBytes(probe);
  ::DeleteFileW(probe.c_str());
  return std::string(read.begin(), read.end()) == mark ? root : std::wstring();
}

// The failures the pass reported (ProgressFileFailed), while it lives.
// The small file system of Fixture.cmake, held by one test at a time
// (tests run side by side in processes of their own).
class CSmallFileSystem {
 public:
  CSmallFileSystem() : m_mutex(::CreateMutexW(nullptr, FALSE, L"kvlo-tests-small-file-system")) {
    if (m_mutex) {
      const DWORD waited = ::WaitForSingleObject(m_mutex.Get(), INFINITE);
      m_held = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
    }
  }
  ~CSmallFileSystem() {
    if (m_held) ::ReleaseMutex(m_mutex.Get());
  }
  CSmallFileSystem(const CSmallFileSystem&) = delete;
  CSmallFileSystem& operator=(const CSmallFileSystem&) = delete;

 private:
  KVLO::CHandle m_mutex;
  bool m_held = false;
};

class CFailureLog {
 public:
  CFailureLog() {
    s_log = this;
    CCommunicationObject::Instance().SetProgressCallback(Callback);
  }
  ~CFailureLog() {
    CCommunicationObject::Instance().SetProgressCallback(nullptr);
    s_log = nullptr;
  }
  std::vector<std::pair<NTSTATUS, std::wstring>> Failures() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_failures;
  }

 private:
  static int Callback(int type, WPARAM wParam, LPARAM lParam) {
    if (type == KVLO::ProgressFileFailed && s_log != nullptr) {
      std::lock_guard<std::mutex> hold(s_log->m_lock);
      s_log->m_failures.emplace_back(static_cast<NTSTATUS>(wParam),
                                     lParam ? reinterpret_cast<const wchar_t*>(lParam) : L"");
    }
    return 1;
  }
  static inline CFailureLog* s_log = nullptr;
  std::mutex m_lock;
  std::vector<std::pair<NTSTATUS, std::wstring>> m_failures;
};

// An environment variable of the process set for a test, put back after it.
class CEnvironmentOverride {
 public:
  CEnvironmentOverride(const wchar_t* name, const std::wstring& value) : m_name(name) {
    wchar_t old[4096];
    const DWORD length = ::GetEnvironmentVariableW(name, old, 4096);
    m_had = length > 0 && length < 4096;
    if (m_had) m_old.assign(old, length);
    ::SetEnvironmentVariableW(name, value.c_str());
  }
  ~CEnvironmentOverride() { ::SetEnvironmentVariableW(m_name, m_had ? m_old.c_str() : nullptr); }

 private:
  const wchar_t* m_name;
  std::wstring m_old;
  bool m_had = false;
};

DWORD NoVolumeInterfaces(std::vector<std::wstring>& paths) {
  paths.clear();
  return 0;
}

// The device catalogue comes from the mount manager (as under Wine and on
// systems that list no volume interfaces); no disk service or network.
KVLO::CDiskMgmt::Setup CatalogueSetup() {
  KVLO::CDiskMgmt::Setup setup;
  setup.volumeInterfaces = NoVolumeInterfaces;
  setup.osMajor = 6;
  setup.osMinor = 1;
  return setup;
}

class PassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_scratch.Path().empty());
    m_volume = VolumeOfC();
    ASSERT_FALSE(m_volume.empty());
    m_source = m_scratch / L"source";
    m_target = m_scratch / L"target";
    MakeDirs(m_source);
    MakeDirs(m_scratch / L"snapshots");
    // A shadow copy of C: holds the source folder as it is when it is made.
    m_vss.Freeze(m_source);
    // The batch files of this process go to a folder of its own.
    MakeDirs(m_scratch / L"temp");
    m_tmp = std::make_unique<CEnvironmentOverride>(L"TMP", m_scratch / L"temp\\");
    m_temp = std::make_unique<CEnvironmentOverride>(L"TEMP", m_scratch / L"temp\\");
    CCommunicationObject::Instance().ResetCancel();
  }
  void TearDown() override {
    CCommunicationObject::Instance().ResetCancel();
    EXPECT_EQ(m_vss.References(), 0);
    EXPECT_EQ(m_vss.SnapshotsAlive(), 0u);
    EXPECT_EQ(m_vss.PropertiesOutstanding(), 0u);
  }

  CMainWorker::Setup WorkerSetup() {
    CMainWorker::Setup setup;
    setup.disks = &m_disks;
    setup.shadowCopies = &m_vss;
    setup.clock = &m_clock;
    return setup;
  }

  // "everything below the source folder"
  std::wstring AllOfSource() const { return m_source + L"\\*"; }
  // Where the add and mirror passes put `relative` (below the source).
  std::wstring CopyOf(const std::wstring& relative) const {
    return m_target + L"\\" + m_source.substr(3) + L"\\" + relative;
  }
  // A command that creates the file `name` in the scratch directory.
  std::wstring Marker(const std::wstring& name) const {
    return L"echo ran>\"" + (m_scratch / name) + L"\"";
  }

  NTSTATUS Pass(int32_t instruction, const std::vector<std::wstring>& criteria,
                const std::wstring& target, const std::vector<std::wstring>& commands = {},
                uint16_t parameter = 0, const std::wstring& subfolder = L"") {
    CMainWorker worker(WorkerSetup());
    const NTSTATUS status =
        worker.StartUp(instruction, criteria, target, subfolder, commands, parameter);
    m_progress = worker.GetProgress();
    return status;
  }

  CScratchDir m_scratch;
  std::unique_ptr<CEnvironmentOverride> m_tmp;
  std::unique_ptr<CEnvironmentOverride> m_temp;
  std::wstring m_volume;
  std::wstring m_source;
  std::wstring m_target;
  KVLO::CDiskMgmt::CMember m_member{CatalogueSetup()};
  KVLO::CDiskMgmt m_disks{m_member};
  KVLOTest::CFakeVss m_vss{m_scratch / L"snapshots"};
  KVLOTest::CFixedClock m_clock;
  CMainWorker::Progress m_progress;
};

TEST_F(PassTest, CriteriaAreGroupedByVolumeInSortedOrder) {
  const std::wstring c = m_volume;
  const std::wstring cGuid = c.substr(0, c.size() - 1);  // \\?\Volume{...}
  const wchar_t unused = UnusedLetter();
  ASSERT_NE(unused, 0);
  const std::wstring q = std::wstring(1, unused) + L":\\Data\\*";
  struct Case {
    const char* label;
    std::vector<std::wstring> criteria;
    KVLO::SourceMap expected;
    std::vector<std::wstring> absent;  // on no volume that is there
  };
  const std::vector<Case> cases = {
      {"sorted into one entry",
       {L"C:\\Data\\Old", L"C:\\Data\\*.doc"},
       {{c, {L"Data\\*.doc", L"Data\\Old"}}},
       {}},
      {"the root", {L"C:\\"}, {{c, {L"*"}}}, {}},
      {"every form of the volume, empty criteria skipped",
       {L"c:\\low\\*.txt", L"\\??\\C:\\nt\\x", cGuid + L"\\guid\\*", L""},
       {{c, {L"nt\\x", L"guid\\*", L"low\\*.txt"}}},
       {}},
      {"no volume", {L"*.tmp"}, {}, {L"*.tmp"}},
      {"unknown drive letter", {q}, {}, {q}},
      {"unknown drive letter beside a known one", {q, L"C:\\Data\\*"}, {{c, {L"Data\\*"}}}, {q}},
      {"a volume name after an unknown letter", {cGuid + L"\\later", q}, {{c, {L"later"}}}, {q}},
  };
  CMainWorker worker(WorkerSetup());
  for (const Case& test : cases) {
    SCOPED_TRACE(test.label);
    KVLO::SourceMap instructions{{L"stale", {L"x"}}};
    std::vector<std::wstring> absent{L"stale"};
    EXPECT_EQ(worker.BuildOperatingInstructions(test.criteria, instructions, absent),
              STATUS_SUCCESS);
    EXPECT_EQ(instructions, test.expected);
    EXPECT_EQ(absent, test.absent);
  }
}

TEST_F(PassTest, AddMirrorAndCopyPassesWriteTheTargetTree) {
  const std::vector<std::pair<std::wstring, std::string>> files = {
      {L"a.txt", Pattern(100, 1)},
      {L"sub\\b.doc", Pattern(70000, 2)},
      {L"sub\\deeper\\c.bin", Pattern(3, 3)},
      {L"empty.txt", ""},
  };
  uint64_t bytes = 0;
  for (const auto& [name, content] : files) {
    Write(m_source + L"\\" + name, content);
    bytes += content.size();
  }
  ASSERT_EQ(Pass(KVLO::InstructionAdd, {AllOfSource()}, m_target), STATUS_SUCCESS);
  for (const auto& [name, content] : files) EXPECT_EQ(Read(CopyOf(name)), content) << Narrow(name);
  EXPECT_EQ(m_progress.files, files.size());
  EXPECT_EQ(m_progress.bytesDone, bytes);
  EXPECT_EQ(m_progress.bytesNeeded, bytes);
  // One shadow copy of C:, read and given back.
  EXPECT_EQ(m_vss.VolumesAdded().size(), 1u);
  EXPECT_EQ(m_vss.CallCount(L"DoSnapshotSet"), 1u);

  // Mirror: a file deleted at the source goes at the target as well.
  ASSERT_TRUE(::DeleteFileW(Long(m_source + L"\\sub\\b.doc").c_str()));
  ASSERT_EQ(Pass(KVLO::InstructionSynchron, {AllOfSource()}, m_target), STATUS_SUCCESS);
  EXPECT_FALSE(Exists(CopyOf(L"sub\\b.doc")));
  EXPECT_EQ(Read(CopyOf(L"sub\\deeper\\c.bin")), files[2].second);
  EXPECT_EQ(m_progress.files, files.size() - 1);  // all up to date

  // Copy: a folder named after the date, the drive letter before the paths.
  ASSERT_EQ(Pass(KVLO::InstructionCopy, {AllOfSource()}, m_target, {}, KVLO::ParameterVolumePrefix),
            STATUS_SUCCESS);
  const std::wstring dated = m_target + L"\\20240311\\C_" + m_source.substr(3) + L"\\";
  EXPECT_EQ(Read(dated + L"a.txt"), files[0].second);
  EXPECT_EQ(Read(dated + L"sub\\deeper\\c.bin"), files[2].second);
  EXPECT_FALSE(Exists(dated + L"sub\\b.doc"));
}

// The target folder inside a selected source: its tree is left out of the
// walk, so no pass copies the copies again (one level deeper each time).
TEST_F(PassTest, ATargetInsideTheSourceIsNotCopiedIntoItself) {
  Write(m_source + L"\\a.txt", "a");
  Write(m_source + L"\\sub\\b.txt", "b");
  const std::wstring inside = m_source + L"\\backup";
  const std::wstring copies = inside + L"\\" + m_source.substr(3) + L"\\";
  for (int32_t instruction :
       {KVLO::InstructionAdd, KVLO::InstructionAdd, KVLO::InstructionSynchron}) {
    ASSERT_EQ(Pass(instruction, {AllOfSource()}, inside), STATUS_SUCCESS);
  }
  EXPECT_EQ(Read(copies + L"a.txt"), "a");
  EXPECT_EQ(Read(copies + L"sub\\b.txt"), "b");
  EXPECT_FALSE(Exists(copies + L"backup"));
  EXPECT_EQ(m_progress.files, 2u);
}

TEST_F(PassTest, AVolumeGuidTargetIsWrittenLikeAnyOther) {
  Write(m_source + L"\\one.txt", "one");
  // A folder on the volume, named through the volume.
  ASSERT_EQ(Pass(KVLO::InstructionAdd, {AllOfSource()}, m_volume + m_target.substr(3)),
            STATUS_SUCCESS);
  EXPECT_EQ(Read(CopyOf(L"one.txt")), "one");
  // The volume itself, with the job's subfolder below it.
  const std::wstring subfolder = m_scratch.Path().substr(3) + L"rooted";
  ASSERT_EQ(Pass(KVLO::InstructionAdd, {AllOfSource()}, m_volume, {}, KVLO::ParameterSubfolder,
                 subfolder),
            STATUS_SUCCESS);
  EXPECT_EQ(Read(m_scratch / L"rooted\\" + m_source.substr(3) + L"\\one.txt"), "one");
}

TEST_F(PassTest, WithoutAShadowCopyTheLiveVolumeIsRead) {
  // As under Wine, whose service cannot make backup components.
  m_vss.FailAt(KVLOTest::VssStep::kCreate, E_NOTIMPL);
  Write(m_source + L"\\live.txt", "live");
  EXPECT_EQ(Pass(KVLO::InstructionAdd, {AllOfSource()}, m_target), STATUS_SUCCESS);
  EXPECT_EQ(Read(CopyOf(L"live.txt")), "live");
  EXPECT_TRUE(m_vss.VolumesAdded().empty());
}

// The identity of a file (a copy made anew has another).
uint64_t FileIndex(const std::wstring& path) {
  KVLO::CFileHandle file(::CreateFileW(Long(path).c_str(), FILE_READ_ATTRIBUTES, 7, nullptr,
                                       OPEN_EXISTING, 0, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!file || !::GetFileInformationByHandle(file.Get(), &info)) return 0;
  return (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

// Two source volumes whose copies land in one folder (no letter prefix): a
// mirror pass deletes neither volume's copies for the other, so none is
// deleted and copied again on the next pass.
TEST_F(PassTest, TwoVolumesIntoOneFolderKeepEachOthersCopies) {
  // Under Wine Z: is a second volume (the host's root).
  if (::GetDriveTypeW(L"Z:\\") == DRIVE_NO_ROOT_DIR) GTEST_SKIP() << "no second volume Z:";
  m_vss.FailAt(KVLOTest::VssStep::kCreate, E_NOTIMPL);
  const std::wstring folder = L"kvlo-two-volumes-" + std::to_wstring(::GetCurrentProcessId());
  const std::wstring onC = L"C:\\" + folder;
  const std::wstring onZ = L"Z:\\" + folder;
  Write(onC + L"\\data\\c.txt", "c");
  Write(onZ + L"\\data\\z.txt", "z");
  if (KVLOTest::FileExists(onC + L"\\data\\z.txt")) {
    KVLOTest::RemoveTree(onC);
    KVLOTest::RemoveTree(onZ);
    GTEST_SKIP() << "Z: shows drive C:";
  }
  const std::wstring copies = m_target + L"\\" + folder + L"\\data\\";
  std::vector<uint64_t> first;
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(Pass(KVLO::InstructionSynchron, {onC + L"\\data\\*", onZ + L"\\data\\*"}, m_target),
              STATUS_SUCCESS);
    EXPECT_EQ(Read(copies + L"c.txt"), "c");
    EXPECT_EQ(Read(copies + L"z.txt"), "z");
    const std::vector<uint64_t> now = {FileIndex(copies + L"c.txt"), FileIndex(copies + L"z.txt")};
    if (pass == 1) {
      EXPECT_EQ(now, first);
    }
    first = now;
  }
  KVLOTest::RemoveTree(onC);
  KVLOTest::RemoveTree(onZ);
}

TEST_F(PassTest, CommandsRunAroundThePassAndAloneWithoutSeparator) {
  KVLO::CResourceLibrary strings;
  ASSERT_EQ(strings.LoadBesideExecutable(), STATUS_SUCCESS);
  // The separator is recognised whatever its case.
  const std::wstring separator = KVLO::UpperCase(strings.String(IDS_COMMAND_SEPARATOR));
  ASSERT_FALSE(separator.empty());
  Write(m_source + L"\\one.txt", "one");

  // Commands only: they run, nothing is saved, no shadow copy is made.
  EXPECT_EQ(
      Pass(KVLO::InstructionAdd, {AllOfSource()}, m_target, {Marker(L"only1"), Marker(L"only2")}),
      STATUS_SUCCESS);
  EXPECT_TRUE(Exists(m_scratch / L"only1"));
  EXPECT_TRUE(Exists(m_scratch / L"only2"));
  EXPECT_FALSE(Exists(m_target));
  EXPECT_EQ(m_vss.ComponentsCreated(), 0u);

  // A pre-command that fails does not stop the pass; the post-command runs.
  EXPECT_EQ(Pass(KVLO::InstructionAdd, {AllOfSource()}, m_target,
                 {Marker(L"pre"), L"exit /b 7", separator, Marker(L"post")}),
            STATUS_SUCCESS);
  EXPECT_TRUE(Exists(m_scratch / L"pre"));
  EXPECT_TRUE(Exists(m_scratch / L"post"));
  EXPECT_EQ(Read(CopyOf(L"one.txt")), "one");

  // A pre-command batch that cannot be written: no backup, the post-commands
  // run, the batch's status is the result.
  KVLOTest::RemoveTree(m_target);
  EXPECT_EQ(Pass(KVLO::InstructionAdd, {AllOfSource()}, m_target,
                 {L"echo \x4E2D", separator, Marker(L"post2")}),
            STATUS_UNMAPPABLE_CHARACTER);
  EXPECT_TRUE(Exists(m_scratch / L"post2"));
  EXPECT_FALSE(Exists(m_target));

  // Without a target nothing runs.
  EXPECT_EQ(Pass(KVLO::InstructionAdd, {AllOfSource()}, L"", {Marker(L"never")}),
            STATUS_INVALID_PARAMETER);
  EXPECT_FALSE(Exists(m_scratch / L"never"));
}

// Commands taken over from a per-user install wait for an administrator's
// save: none of them runs, the backup of a job with a separator runs alone,
// and a commands-only job does nothing.
TEST_F(PassTest, HeldCommandsNeverRun) {
  KVLO::CResourceLibrary strings;
  ASSERT_EQ(strings.LoadBesideExecutable(), STATUS_SUCCESS);
  const std::wstring separator = strings.String(IDS_COMMAND_SEPARATOR);
  Write(m_source + L"\\one.txt", "one");
  CMainWorker worker(WorkerSetup());
  EXPECT_EQ(worker.StartUp(KVLO::InstructionAdd, {AllOfSource()}, m_target, L"",
                           {Marker(L"pre"), separator, Marker(L"post")}, 0, true),
            STATUS_SUCCESS);
  EXPECT_FALSE(Exists(m_scratch / L"pre"));
  EXPECT_FALSE(Exists(m_scratch / L"post"));
  EXPECT_EQ(Read(CopyOf(L"one.txt")), "one");
  KVLOTest::RemoveTree(m_target);
  EXPECT_EQ(worker.StartUp(KVLO::InstructionAdd, {AllOfSource()}, m_target, L"",
                           {Marker(L"only")}, 0, true),
            STATUS_SUCCESS);
  EXPECT_FALSE(Exists(m_scratch / L"only"));
  EXPECT_FALSE(Exists(m_target));
}

TEST_F(PassTest, PostCommandsRunAfterAFailedPass) {
  KVLO::CResourceLibrary strings;
  ASSERT_EQ(strings.LoadBesideExecutable(), STATUS_SUCCESS);
  const std::wstring separator = strings.String(IDS_COMMAND_SEPARATOR);
  // More files than the queue holds: the enumeration waits for room until
  // it is told to stop.
  for (int i = 0; i < 40; ++i) Write(m_source + L"\\f" + std::to_wstring(i), "x");

  // No such instruction: no thread starts.
  EXPECT_EQ(Pass(KVLO::InstructionNone, {AllOfSource()}, m_target, {separator, Marker(L"post1")}),
            STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(Exists(m_scratch / L"post1"));

  // The writing thread fails at once (its target folder is a file): the
  // others are stopped through the pass's own stop, the process-wide cancel
  // state (the user's) stays clear, and the post-commands still run.
  Write(m_scratch / L"blocker", "x");
  const NTSTATUS status = Pass(KVLO::InstructionAdd, {AllOfSource()}, m_scratch / L"blocker",
                               {separator, Marker(L"post2")});
  EXPECT_LT(status, 0);
  EXPECT_NE(status, STATUS_REQUEST_ABORTED);
  EXPECT_FALSE(CCommunicationObject::Instance().IsCancelled());
  EXPECT_TRUE(Exists(m_scratch / L"post2"));
}

// The space calculation of an add or mirror pass: the target may hold most
// of the files already, so the sources must fit the volume, not its free
// space. (A dated pass makes its room from its old versions: see the
// version tests.)
TEST_F(PassTest, AnAddPassMustFitTheTargetVolumeNotItsFreeSpace) {
  constexpr unsigned kFiles = 40;
  constexpr size_t kSize = 64 * 1024;
  for (unsigned i = 0; i < kFiles; ++i) {
    Write(m_source + L"\\f" + std::to_wstring(i) + L".bin", Pattern(kSize, i));
  }
  CMainWorker worker(WorkerSetup());
  KVLO::SourceMap instructions;
  std::vector<std::wstring> absent;
  ASSERT_EQ(worker.BuildOperatingInstructions({AllOfSource()}, instructions, absent),
            STATUS_SUCCESS);
  KVLO::CVSSProtectionContainer container(m_vss);
  KVLO::ShadowIndexMap snapshots{{m_volume, KVLO::CVSSProtectionContainer::kNoIndex}};
  // One free byte on a volume that holds much more: the add pass runs.
  CMainWorker::TargetSpace space;
  space.freeBytes = 1;
  space.usedBytes = 100 * kFiles * kSize;
  EXPECT_EQ(worker.CopyToTargetDevice(KVLO::InstructionAdd, m_target, L"", 0, space, instructions,
                                      container, snapshots),
            STATUS_SUCCESS);
  EXPECT_EQ(Read(CopyOf(L"f39.bin")), Pattern(kSize, 39));
  CCommunicationObject::Instance().ResetCancel();

  // A volume smaller than the sources: refused.
  space.usedBytes = kFiles * kSize / 2;
  EXPECT_EQ(worker.CopyToTargetDevice(KVLO::InstructionAdd, m_target, L"", 0, space, instructions,
                                      container, snapshots),
            STATUS_DISK_FULL);
  EXPECT_EQ(worker.GetProgress().bytesNeeded, kFiles * kSize);
}

TEST_F(PassTest, ACancelledPassStopsEveryThreadAndGivesEverythingBack) {
  KVLO::CResourceLibrary strings;
  ASSERT_EQ(strings.LoadBesideExecutable(), STATUS_SUCCESS);
  constexpr unsigned kFiles = 40;
  constexpr size_t kSize = 512 * 1024;
  auto name = [](unsigned i) {
    return L"d" + std::to_wstring(i % 4) + L"\\f" + std::to_wstring(i) + L".bin";
  };
  for (unsigned i = 0; i < kFiles; ++i) Write(m_source + L"\\" + name(i), Pattern(kSize, i));

  KVLOTest::CLogCapture log;
  CMainWorker worker(WorkerSetup());
  std::atomic<bool> done{false};
  std::thread user([&] {
    while (!done) {
      if (worker.GetProgress().files >= 3) {
        CCommunicationObject::Instance().SetCancel();
        return;
      }
      ::Sleep(1);
    }
  });
  const NTSTATUS status =
      worker.StartUp(KVLO::InstructionAdd, {AllOfSource()}, m_target, L"",
                     {strings.String(IDS_COMMAND_SEPARATOR), Marker(L"post")}, 0);
  done = true;
  user.join();

  EXPECT_EQ(status, STATUS_REQUEST_ABORTED);
  const CMainWorker::Progress progress = worker.GetProgress();
  EXPECT_GE(progress.files, 3u);
  EXPECT_LT(progress.files, kFiles);
  // No partial file: what is there is whole.
  unsigned copied = 0;
  for (unsigned i = 0; i < kFiles; ++i) {
    if (!Exists(CopyOf(name(i)))) continue;
    ++copied;
    EXPECT_EQ(Read(CopyOf(name(i))), Pattern(kSize, i)) << Narrow(name(i));
  }
  EXPECT_EQ(copied, progress.files);
  EXPECT_TRUE(Exists(m_scratch / L"post"));
  // Every thread ended by itself within its grace time.
  for (const std::wstring& line : log.Lines()) {
    EXPECT_EQ(line.find(L"terminating thread"), std::wstring::npos) << Narrow(line);
  }
  // The snapshot was given back (checked again when the fake goes).
  EXPECT_EQ(m_vss.SnapshotsAlive(), 0u);
}

// After a cancel the commands behind the pass get a bounded time: a batch
// that does not end by then is ended, and the result says so.
TEST_F(PassTest, CommandsAfterACancelledPassAreEndedAfterTheirTime) {
  KVLO::CResourceLibrary strings;
  ASSERT_EQ(strings.LoadBesideExecutable(), STATUS_SUCCESS);
  Write(m_source + L"\\one.txt", "one");
  CMainWorker::Setup setup = WorkerSetup();
  setup.cancelledCommandsMs = 1500;
  CMainWorker worker(setup);
  // The commands before the pass cancel it; those after it never end.
  const std::wstring cancelled = m_scratch / L"cancelled";
  std::thread user([&] {
    for (int i = 0; i < 3000 && !Exists(m_scratch / L"pre"); ++i) ::Sleep(5);
    CCommunicationObject::Instance().SetCancel();
  });
  const ULONGLONG begin = ::GetTickCount64();
  const NTSTATUS status =
      worker.StartUp(KVLO::InstructionAdd, {AllOfSource()}, m_target, L"",
                     {Marker(L"pre"), L":hold", L"if not exist \"" + cancelled + L"\" goto hold",
                      strings.String(IDS_COMMAND_SEPARATOR), Marker(L"post"), L":wait",
                      L"if not exist \"" + (m_scratch / L"never") + L"\" goto wait"},
                     0);
  const ULONGLONG took = ::GetTickCount64() - begin;
  user.join();
  EXPECT_EQ(status, KVLO::KVLO_STATUS_COMMANDS_CUT_OFF);
  EXPECT_TRUE(Exists(m_scratch / L"post"));
  EXPECT_LT(took, 20000u);
}

// A criterion longer than any path names nothing: it is reported as one
// failed entry and the other criteria are saved.
TEST_F(PassTest, ACriterionLongerThanAnyPathFailsAloneAndTheOthersAreSaved) {
  Write(m_source + L"\\one.txt", "one");
  const std::wstring tooLong =
      m_source + L"\\" + std::wstring(CMainWorker::kMaxCriterionLength, L'x') + L"\\*";
  EXPECT_EQ(Pass(KVLO::InstructionAdd, {tooLong, AllOfSource()}, m_target),
            KVLO::KVLO_STATUS_FILES_FAILED);
  EXPECT_EQ(m_progress.failedFiles, 1u);
  EXPECT_EQ(Read(CopyOf(L"one.txt")), "one");
  // Alone, it fails the pass with the reason.
  EXPECT_EQ(Pass(KVLO::InstructionAdd, {tooLong}, m_target), STATUS_NAME_TOO_LONG);
}

TEST_F(PassTest, WaitResultsThatEndNoThread) {
  CMainWorker worker(WorkerSetup());
  KVLO::CThreadObject first;
  KVLO::CThreadObject last;
  auto routine = [](void*) -> DWORD { return 0; };
  ASSERT_EQ(first.CreateUserThread(0, 0, 0, routine, nullptr), 0u);
  ASSERT_EQ(last.CreateUserThread(0, 0, 0, routine, nullptr), 0u);
  ::WaitForSingleObject(first.GetHandle(), 5000);
  ::WaitForSingleObject(last.GetHandle(), 5000);
  const std::vector<KVLO::CThreadObject*> threads{&first, &last};
  HANDLE other = CCommunicationObject::Instance().CancelEvent();
  HANDLE handles[] = {first.GetHandle(), last.GetHandle(), other};
  HANDLE stranger[] = {::GetCurrentProcess()};
  bool stop = true;
  // A thread before the last that succeeded: wait on.
  EXPECT_EQ(worker.AnalyzeWaitResult(0, threads, handles, 3, stop), STATUS_SUCCESS);
  EXPECT_FALSE(stop);
  // The writing thread succeeded: the pass ends well.
  EXPECT_EQ(worker.AnalyzeWaitResult(1, threads, handles, 3, stop), STATUS_SUCCESS);
  EXPECT_TRUE(stop);
  stop = false;
  EXPECT_EQ(worker.AnalyzeWaitResult(STATUS_USER_APC, threads, handles, 3, stop), STATUS_SUCCESS);
  EXPECT_FALSE(stop);
  EXPECT_EQ(worker.AnalyzeWaitResult(STATUS_INVALID_HANDLE, threads, handles, 3, stop),
            STATUS_INVALID_HANDLE);
  EXPECT_EQ(worker.AnalyzeWaitResult(3, threads, handles, 3, stop), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(worker.AnalyzeWaitResult(0, {}, handles, 3, stop), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(worker.AnalyzeWaitResult(0, threads, stranger, 1, stop), STATUS_UNSUCCESSFUL);
  EXPECT_FALSE(CCommunicationObject::Instance().IsCancelled());
  first.Close(0);
  last.Close(0);
}

// A criterion on a drive that is not there (an unplugged disk) and one whose
// folder is gone, beside one that is there: in every kind of pass the two
// are reported by name (to the progress callback and in the history) and
// left out, the third is saved, and the pass ends with failed files; a
// mirror deletes nothing of the missing folder's copies.
TEST_F(PassTest, CriteriaWhoseSourceIsNotThereAreReportedAndTheOthersSaved) {
  const wchar_t unused = UnusedLetter();
  ASSERT_NE(unused, 0);
  const std::wstring absentDrive = std::wstring(1, unused) + L":\\Photos\\*";
  const std::wstring gone = m_scratch / L"gone\\*";
  Write(m_source + L"\\a.txt", "a");
  const std::wstring goneCopy = m_target + L"\\" + (m_scratch / L"gone\\kept.txt").substr(3);
  for (int32_t instruction :
       {KVLO::InstructionAdd, KVLO::InstructionCopy, KVLO::InstructionSynchron}) {
    SCOPED_TRACE(instruction);
    KVLOTest::RemoveTree(m_target);
    Write(goneCopy, "copy of a file whose folder is gone");
    CScratchDir historyDir;
    std::unique_ptr<KVLO::CEventMedium> history = KVLOTest::MakeTickingHistory(historyDir.Path());
    CMainWorker::Setup setup = WorkerSetup();
    setup.history = history.get();
    CFailureLog failures;
    CMainWorker worker(setup);
    EXPECT_EQ(worker.StartUp(instruction, {AllOfSource(), absentDrive, gone}, m_target, L"", {}, 0),
              KVLO::KVLO_STATUS_FILES_FAILED);
    EXPECT_EQ(worker.GetProgress().failedFiles, 2u);
    const std::wstring saved = instruction == KVLO::InstructionCopy
                                   ? m_target + L"\\20240311\\" + m_source.substr(3) + L"\\a.txt"
                                   : CopyOf(L"a.txt");
    EXPECT_EQ(Read(saved), "a");
    EXPECT_EQ(Read(goneCopy), "copy of a file whose folder is gone");
    const std::vector<std::pair<NTSTATUS, std::wstring>> expected = {
        {STATUS_NO_SUCH_DEVICE, absentDrive}, {STATUS_OBJECT_PATH_NOT_FOUND, gone}};
    EXPECT_EQ(failures.Failures(), expected);
    std::vector<std::wstring> recorded;
    for (const KVLO::CEvent& event :
         KVLOTest::EventsWithCode(*history, KVLO::EventSourceMissing)) {
      recorded.push_back(event.Detail());
    }
    EXPECT_EQ(recorded, (std::vector<std::wstring>{absentDrive, gone}));
  }
}

// The target's drive removed while a pass writes to it: the pass ends at
// once with the device's status instead of failing every remaining file.
// (T: is made by Fixture.cmake; its folder is renamed away to remove it.)
TEST_F(PassTest, ATargetThatVanishesEndsThePassWithItsStatus) {
  const std::wstring drive = FixtureDrive(L'T', L"vanishing");
  if (drive.empty()) GTEST_SKIP() << "no drive T: (made by tests/engine/Fixture.cmake)";
  const std::wstring folder = L"C:\\kvlo-fixtures\\engine\\vanishing";
  m_vss.FailAt(KVLOTest::VssStep::kCreate, E_NOTIMPL);
  constexpr unsigned kFiles = 400;
  for (unsigned i = 0; i < kFiles; ++i) {
    Write(m_source + L"\\d" + std::to_wstring(i % 4) + L"\\f" + std::to_wstring(i), "x");
  }
  for (int32_t instruction : {KVLO::InstructionAdd, KVLO::InstructionCopy}) {
    SCOPED_TRACE(instruction);
    KVLOTest::RemoveTree(folder + L"\\target");
    CFailureLog failures;
    CMainWorker worker(WorkerSetup());
    std::atomic<bool> done{false};
    bool moved = false;
    std::thread user([&] {
      while (!done && worker.GetProgress().files < 1) ::Sleep(1);
      moved = ::MoveFileW(folder.c_str(), (folder + L"-away").c_str()) != FALSE;
    });
    const NTSTATUS status =
        worker.StartUp(instruction, {AllOfSource()}, drive + L"target", L"", {}, 0);
    done = true;
    user.join();
    if (moved) {
      ASSERT_TRUE(::MoveFileW((folder + L"-away").c_str(), folder.c_str()));
    }
    ASSERT_TRUE(moved);
    EXPECT_EQ(status, STATUS_NO_SUCH_DEVICE);
    EXPECT_LT(worker.GetProgress().files, kFiles);
    // At most the files in flight when it went.
    EXPECT_LE(failures.Failures().size(), 8u);
  }
  KVLOTest::RemoveTree(folder + L"\\target");
}

// An update too large for the room left on the target: its temporary copy
// goes, the old copy stays, the files after it are saved, and the pass says
// the disk is full. (The small file system is made by Fixture.cmake.)
TEST_F(PassTest, AnUpdateThatDoesNotFitLeavesTheOldCopyAndTheOthersAreSaved) {
  CSmallFileSystem hold;
  const std::wstring small = L"C:\\kvlo-fixtures\\engine\\small";
  ULARGE_INTEGER total{};
  if (!::GetDiskFreeSpaceExW((small + L"\\").c_str(), nullptr, &total, nullptr) ||
      total.QuadPart > 64ull * 1024 * 1024) {
    GTEST_SKIP() << "no small file system (made by tests/engine/Fixture.cmake as root)";
  }
  const std::wstring target = small + L"\\t" + std::to_wstring(::GetCurrentProcessId());
  const size_t big = static_cast<size_t>(total.QuadPart * 6 / 10);
  Write(m_source + L"\\big.bin", Pattern(big, 1));
  Write(m_source + L"\\z\\one.txt", "one");
  ASSERT_EQ(Pass(KVLO::InstructionAdd, {AllOfSource()}, target), STATUS_SUCCESS);
  const std::wstring copies = target + L"\\" + m_source.substr(3) + L"\\";

  Write(m_source + L"\\big.bin", Pattern(big + 1, 2));
  Write(m_source + L"\\z\\two.txt", "two");
  CFailureLog failures;
  EXPECT_EQ(Pass(KVLO::InstructionAdd, {AllOfSource()}, target), STATUS_DISK_FULL);
  EXPECT_EQ(Read(copies + L"big.bin"), Pattern(big, 1));
  EXPECT_EQ(Read(copies + L"z\\two.txt"), "two");
  // The copies, and the program's record of the job from the first pass.
  EXPECT_EQ(KVLOTest::FilesBelow(target + L"\\"),
            (std::vector<std::wstring>{m_source.substr(3) + L"\\big.bin",
                                       m_source.substr(3) + L"\\z\\one.txt",
                                       m_source.substr(3) + L"\\z\\two.txt",
                                       KVLO::kTargetRecordName}));
  ASSERT_EQ(failures.Failures().size(), 1u);
  EXPECT_EQ(failures.Failures()[0].first, STATUS_DISK_FULL);
  EXPECT_EQ(m_progress.failedFiles, 1u);
  KVLOTest::RemoveTree(target);
}

// Two volumes whose files of one name land in one dated folder (no letter
// prefix): the second is a failed file, never counted as copied.
TEST_F(PassTest, ADatedPassNeverTakesAnotherSourcesCopyForItsOwn) {
  if (::GetDriveTypeW(L"Z:\\") == DRIVE_NO_ROOT_DIR) GTEST_SKIP() << "no second volume Z:";
  m_vss.FailAt(KVLOTest::VssStep::kCreate, E_NOTIMPL);
  const std::wstring folder = L"kvlo-dated-" + std::to_wstring(::GetCurrentProcessId());
  const std::wstring onC = L"C:\\" + folder;
  const std::wstring onZ = L"Z:\\" + folder;
  Write(onC + L"\\same.txt", "c");
  Write(onZ + L"\\same.txt", "z");
  if (Read(onC + L"\\same.txt") != "c") {
    KVLOTest::RemoveTree(onC);
    GTEST_SKIP() << "Z: shows drive C:";
  }
  CFailureLog failures;
  EXPECT_EQ(Pass(KVLO::InstructionCopy, {onC + L"\\*", onZ + L"\\*"}, m_target),
            KVLO::KVLO_STATUS_FILES_FAILED);
  EXPECT_EQ(m_progress.files, 1u);
  EXPECT_EQ(m_progress.failedFiles, 1u);
  ASSERT_EQ(failures.Failures().size(), 1u);
  EXPECT_EQ(failures.Failures()[0].first, STATUS_OBJECT_NAME_COLLISION);
  const std::string copy = Read(m_target + L"\\20240311\\" + folder + L"\\same.txt");
  EXPECT_TRUE(copy == "c" || copy == "z") << copy;
  KVLOTest::RemoveTree(onC);
  KVLOTest::RemoveTree(onZ);
}

// The pass lock meets every spelling of one target folder: subfolders with
// and without their backslashes, a target root with one, another drive
// letter for the same folder, the volume's GUID path. A pass to any of them
// waits while another holds the lock; another folder has a lock of its own.
TEST_F(PassTest, OneTargetFolderSpeltAnyWayIsLockedAsOne) {
  // U: names the folder (made by Fixture.cmake); without it the other
  // spellings are still checked.
  const std::wstring base = L"C:\\kvlo-fixtures\\engine\\lock";
  const std::wstring drive = FixtureDrive(L'U', L"lock");
  MakeDirs(base);
  KVLOTest::RemoveTree(base + L"\\Backup");
  CMainWorker worker(WorkerSetup());
  auto key = [&](const std::wstring& root, const std::wstring& subfolder) {
    return KVLO::PassLockKey(worker.WriterFolder(root, subfolder, KVLO::ParameterSubfolder));
  };
  const std::wstring reference = key(base, L"Backup");
  struct Spelling {
    std::wstring root;
    std::wstring subfolder;
  };
  std::vector<Spelling> spellings = {
      {base, L"\\Backup"},
      {base, L"Backup\\"},
      {base + L"\\", L"\\Backup\\"},
      {L"c:\\KVLO-fixtures\\engine\\.\\lock", L"backup"},
      {m_volume + base.substr(3), L"Backup"},
  };
  if (!drive.empty()) spellings.push_back({drive, L"Backup"});
  for (const Spelling& spelling : spellings) {
    EXPECT_EQ(key(spelling.root, spelling.subfolder), reference)
        << KVLOTest::Narrow(spelling.root) << " | " << KVLOTest::Narrow(spelling.subfolder);
  }
  EXPECT_NE(key(base, L"Other"), reference);

  // Held here: a pass to another spelling waits until cancelled, and writes
  // nothing meanwhile.
  Write(m_source + L"\\a.txt", "a");
  KVLO::CPassLock lock;
  ASSERT_EQ(lock.Take(worker.WriterFolder(base, L"Backup", KVLO::ParameterSubfolder), nullptr),
            STATUS_SUCCESS);
  ASSERT_TRUE(lock.Held());
  NTSTATUS waited = STATUS_PENDING;
  std::thread pass([&] {
    waited = worker.StartUp(KVLO::InstructionAdd, {AllOfSource()}, spellings.back().root,
                            spellings.back().subfolder, {}, KVLO::ParameterSubfolder);
  });
  ::Sleep(500);
  EXPECT_EQ(waited, STATUS_PENDING);
  EXPECT_FALSE(Exists(base + L"\\Backup"));
  CCommunicationObject::Instance().SetCancel();
  pass.join();
  EXPECT_EQ(waited, STATUS_REQUEST_ABORTED);
  EXPECT_FALSE(Exists(base + L"\\Backup"));
}

// The lock's holders that are not a pass of the account: a mutex of its name
// made first by another owner is no lock at all (the pass runs, it is never
// made to wait for ever), and a holder that never lets go ends the waiting
// pass after the longest wait.
TEST_F(PassTest, APassLockHolderThatIsNotAPassNeverHoldsAPassForEver) {
  const std::wstring folder = m_scratch / L"locked";
  const std::wstring key = KVLO::PassLockKey(folder);
  const std::vector<BYTE> account = KVLO::ProcessAccountSid();
  ASSERT_FALSE(account.empty());
  struct Case {
    const char* holder;
    const wchar_t* security;  // of the squatting mutex; null: the account's own lock
    NTSTATUS expected;
    bool held;
  } cases[] = {
      {"another owner", L"O:SYD:(A;;GA;;;WD)", STATUS_SUCCESS, false},
      {"the account, never letting go", nullptr, STATUS_IO_TIMEOUT, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.holder);
    KVLO::CHandle squatter;
    KVLO::CPassLock own;
    KVLO::CHandle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::thread holder([&] {
      if (c.security != nullptr) {
        const std::vector<BYTE> descriptor = KVLO::SecurityFromText(c.security);
        SECURITY_ATTRIBUTES attributes{sizeof(attributes), const_cast<BYTE*>(descriptor.data()),
                                       FALSE};
        squatter.Reset(::CreateMutexW(
            &attributes, TRUE,
            KVLO::AccountMutexName(const_cast<BYTE*>(account.data()), L"KVLO-pass", key).c_str()));
      } else {
        own.Take(folder, nullptr);
      }
      ::SetEvent(squatter || own.Held() ? done.Get() : nullptr);
      ::WaitForSingleObject(done.Get(), INFINITE);
      ::Sleep(1000);
    });
    ASSERT_EQ(::WaitForSingleObject(done.Get(), 5000), WAIT_OBJECT_0);
    KVLO::CPassLock lock;
    const ULONGLONG start = ::GetTickCount64();
    EXPECT_EQ(lock.Take(folder, nullptr, 300), c.expected);
    EXPECT_EQ(lock.Held(), c.held);
    EXPECT_LT(::GetTickCount64() - start, 3000u);
    holder.join();
  }
}

}  // namespace

// -------------------------------------------------------------------------
// The versions of a dated job.

namespace {

// A target whose file system holds no hard links.
class CNoLinks : public KVLO::CHardLinker {
 public:
  NTSTATUS Link(HANDLE, HANDLE, const std::wstring&) override {
    ++asked;
    return STATUS_NOT_SUPPORTED;
  }
  int asked = 0;
};

struct FileIdentity {
  uint64_t index = 0;
  DWORD links = 0;
};

FileIdentity IdentityOf(const std::wstring& path) {
  KVLO::CFileHandle file(::CreateFileW(Long(path).c_str(), FILE_READ_ATTRIBUTES, 7, nullptr,
                                       OPEN_EXISTING, 0, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!file || !::GetFileInformationByHandle(file.Get(), &info)) return {};
  return {(static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
          info.nNumberOfLinks};
}

// The version's files below the source's path, by name, with their text.
std::map<std::wstring, std::string> VersionFiles(const std::wstring& version,
                                                 const std::wstring& below) {
  std::map<std::wstring, std::string> files;
  for (const std::wstring& name : KVLOTest::FilesBelow(version + L"\\" + below + L"\\")) {
    files[name] = Read(version + L"\\" + below + L"\\" + name);
  }
  return files;
}

}  // namespace

class VersionPassTest : public PassTest {
 protected:
  NTSTATUS DatedPass(KVLO::KeepVersions keep = KVLO::KeepVersions::kAll,
                     KVLO::CHardLinker* linker = nullptr, const std::wstring& target = L"") {
    CMainWorker::Setup setup = WorkerSetup();
    setup.clock = &m_days;
    setup.linker = linker;
    setup.history = &m_history;
    setup.lockNoteMs = m_lockNoteMs;
    CMainWorker worker(setup);
    worker.SetVersionKeeping(keep);
    const NTSTATUS status = worker.StartUp(KVLO::InstructionCopy, {AllOfSource()},
                                           target.empty() ? m_target : target, L"", {}, 0);
    m_progress = worker.GetProgress();
    return status;
  }
  std::wstring Version(int day) const {
    wchar_t name[16];
    swprintf(name, 16, L"202403%02d", day);
    return m_target + L"\\" + name;
  }
  std::vector<std::string> HistoryOf(int32_t code) {
    std::vector<std::string> details;
    for (const KVLO::CEvent& event : m_history.EventsNewestFirst()) {
      if (event.Code() == code) details.push_back(Narrow(event.Detail()));
    }
    return details;
  }

  KVLOTest::CDayClock m_days;
  KVLO::CEventMedium m_history{m_scratch / L"history\\"};
  DWORD m_lockNoteMs = KVLO::CPassLockFile::kNoteAfterMs;
};

// Ten passes with files added, changed, deleted and renamed between them:
// each version holds the source as it was at its pass, a file that did not
// change is one copy with a name in every version, and a change never
// touches an earlier version's copy.
TEST_F(VersionPassTest, TenPassesKeepEveryStateAndShareWhatDidNotChange) {
  m_vss.FailAt(KVLOTest::VssStep::kCreate, E_NOTIMPL);  // the live files, with their times
  std::map<std::wstring, std::string> source{
      {L"kept.txt", "never changes"}, {L"a.txt", "a0"}, {L"sub\\b.txt", "b0"},
      {L"sub\\deeper\\c.bin", std::string(70000, 'c')}};
  for (const auto& [name, text] : source) Write(m_source + L"\\" + name, text);
  std::vector<std::map<std::wstring, std::string>> states;
  for (int pass = 1; pass <= 10; ++pass) {
    if (pass > 1) {
      switch (pass % 4) {
        case 0:  // a new file
          source[L"new" + std::to_wstring(pass) + L".txt"] = "new " + std::to_string(pass);
          Write(m_source + L"\\new" + std::to_wstring(pass) + L".txt", "new " + std::to_string(pass));
          break;
        case 1:  // a changed file, of another size
          source[L"a.txt"] += "+";
          Write(m_source + L"\\a.txt", source[L"a.txt"]);
          break;
        case 2: {  // a renamed file
          const auto file = source.find(L"sub\\b.txt") != source.end() ? L"sub\\b.txt" : L"sub\\b2.txt";
          const std::wstring other = std::wstring(file) == L"sub\\b.txt" ? L"sub\\b2.txt" : L"sub\\b.txt";
          ASSERT_TRUE(::MoveFileW(Long(m_source + L"\\" + file).c_str(),
                                  Long(m_source + L"\\" + other).c_str()));
          source[other] = source[file];
          source.erase(file);
          break;
        }
        case 3:  // a deleted file (the newest new one, when there is one)
          for (auto it = source.rbegin(); it != source.rend(); ++it) {
            if (it->first.rfind(L"new", 0) == 0) {
              ASSERT_TRUE(::DeleteFileW(Long(m_source + L"\\" + it->first).c_str()));
              source.erase(std::next(it).base());
              break;
            }
          }
          break;
      }
    }
    m_days.day = pass;
    ASSERT_EQ(DatedPass(), STATUS_SUCCESS) << "pass " << pass;
    states.push_back(source);
  }
  const std::wstring below = m_source.substr(3);
  std::vector<std::wstring> names = KVLOTest::ListNames(m_target);
  ASSERT_EQ(names.size(), 10u);
  for (int pass = 1; pass <= 10; ++pass) {
    std::map<std::wstring, std::string> expected;
    for (const auto& [name, text] : states[pass - 1]) expected[name] = text;
    EXPECT_EQ(VersionFiles(Version(pass), below), expected) << "version " << pass;
  }
  // One copy of the unchanged files, with a name in each version.
  const FileIdentity kept = IdentityOf(Version(1) + L"\\" + below + L"\\kept.txt");
  EXPECT_EQ(kept.links, 10u);
  const FileIdentity big = IdentityOf(Version(10) + L"\\" + below + L"\\sub\\deeper\\c.bin");
  EXPECT_EQ(big.links, 10u);
  for (int pass = 2; pass <= 10; ++pass) {
    EXPECT_EQ(IdentityOf(Version(pass) + L"\\" + below + L"\\kept.txt").index, kept.index);
  }
  // The changed file is a copy of its own from its change on.
  EXPECT_NE(IdentityOf(Version(5) + L"\\" + below + L"\\a.txt").index,
            IdentityOf(Version(4) + L"\\" + below + L"\\a.txt").index);
  EXPECT_EQ(IdentityOf(Version(6) + L"\\" + below + L"\\a.txt").index,
            IdentityOf(Version(5) + L"\\" + below + L"\\a.txt").index);
}

// A target without hard links: every file is copied, the refusal is asked
// once, and nothing fails.
TEST_F(VersionPassTest, ATargetWithoutHardLinksGetsEveryFileCopied) {
  m_vss.FailAt(KVLOTest::VssStep::kCreate, E_NOTIMPL);
  for (int i = 0; i < 5; ++i) Write(m_source + L"\\f" + std::to_wstring(i) + L".txt", "same");
  CNoLinks noLinks;
  m_days.day = 1;
  ASSERT_EQ(DatedPass(KVLO::KeepVersions::kAll, &noLinks), STATUS_SUCCESS);
  m_days.day = 2;
  CFailureLog failures;
  ASSERT_EQ(DatedPass(KVLO::KeepVersions::kAll, &noLinks), STATUS_SUCCESS);
  EXPECT_TRUE(failures.Failures().empty());
  EXPECT_EQ(noLinks.asked, 1);
  EXPECT_EQ(m_progress.files, 5u);
  const std::wstring below = m_source.substr(3);
  for (int i = 0; i < 5; ++i) {
    const std::wstring name = L"\\" + below + L"\\f" + std::to_wstring(i) + L".txt";
    EXPECT_EQ(Read(Version(2) + name), "same");
    EXPECT_EQ(IdentityOf(Version(2) + name).links, 1u);
    EXPECT_NE(IdentityOf(Version(2) + name).index, IdentityOf(Version(1) + name).index);
  }
}

// A pass that was stopped half-way leaves its version unfinished under a
// name that says so; the next pass removes it and leaves one whole version.
TEST_F(VersionPassTest, AnUnfinishedVersionIsMarkedAndGoesWithTheNextPass) {
  m_vss.FailAt(KVLOTest::VssStep::kCreate, E_NOTIMPL);
  for (int i = 0; i < 40; ++i) {
    Write(m_source + L"\\f" + std::to_wstring(i) + L".bin", Pattern(20000, i));
  }
  m_days.day = 1;
  ASSERT_EQ(DatedPass(), STATUS_SUCCESS);
  Write(m_source + L"\\f0.bin", Pattern(30000, 99));
  // The second pass is stopped once its version holds some of the files.
  m_days.day = 2;
  static std::wstring written;
  written = m_target + L"\\20240302 (incomplete)\\" + m_source.substr(3) + L"\\f5.bin";
  CCommunicationObject::Instance().SetProgressCallback(
      [](int, WPARAM, LPARAM) { return Exists(written) ? 0 : 1; });
  EXPECT_EQ(DatedPass(), STATUS_REQUEST_ABORTED);
  CCommunicationObject::Instance().SetProgressCallback(nullptr);
  CCommunicationObject::Instance().ResetCancel();
  EXPECT_EQ(KVLOTest::ListNames(m_target),
            (std::vector<std::wstring>{L"20240301", L"20240302 (incomplete)"}));
  // The next pass builds on what the cut-off one copied: its changed file
  // gets a further name, not a new copy.
  const FileIdentity partial = IdentityOf(m_target + L"\\20240302 (incomplete)\\" +
                                          m_source.substr(3) + L"\\f0.bin");
  ASSERT_NE(partial.index, 0u);
  m_days.day = 3;
  ASSERT_EQ(DatedPass(), STATUS_SUCCESS);
  EXPECT_EQ(IdentityOf(Version(3) + L"\\" + m_source.substr(3) + L"\\f0.bin").index,
            partial.index);
  EXPECT_EQ(KVLOTest::ListNames(m_target), (std::vector<std::wstring>{L"20240301", L"20240303"}));
  EXPECT_EQ(HistoryOf(KVLO::EventVersionDeleted),
            (std::vector<std::string>{"20240302 (incomplete)"}));
  const std::wstring below = m_source.substr(3);
  EXPECT_EQ(Read(Version(3) + L"\\" + below + L"\\f0.bin"), Pattern(30000, 99));
  std::vector<std::wstring> expected{L"~kvlo.version"};
  for (int i = 0; i < 40; ++i) expected.push_back(below + L"\\f" + std::to_wstring(i) + L".bin");
  std::vector<std::wstring> found = KVLOTest::FilesBelow(Version(3) + L"\\");
  std::sort(found.begin(), found.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);
}

// A nearly full target: the oldest versions go until the new one fits
// (never the newest finished one); a pass that cannot fit even then fails
// before it writes anything and says how much is missing.
TEST_F(VersionPassTest, OldVersionsMakeRoomAndAPassThatCannotFitWritesNothing) {
  CSmallFileSystem hold;
  const std::wstring small = L"C:\\kvlo-fixtures\\engine\\small";
  ULARGE_INTEGER total{};
  if (!::GetDiskFreeSpaceExW((small + L"\\").c_str(), nullptr, &total, nullptr) ||
      total.QuadPart > 64ull * 1024 * 1024) {
    GTEST_SKIP() << "no small file system (made by tests/engine/Fixture.cmake as root)";
  }
  m_vss.FailAt(KVLOTest::VssStep::kCreate, E_NOTIMPL);
  m_target = small + L"\\v" + std::to_wstring(::GetCurrentProcessId());
  const size_t third = static_cast<size_t>(total.QuadPart * 35 / 100);
  Write(m_source + L"\\small.txt", "small");
  for (int pass = 1; pass <= 3; ++pass) {
    Write(m_source + L"\\big.bin", Pattern(third, pass));
    m_days.day = pass;
    ASSERT_EQ(DatedPass(), STATUS_SUCCESS) << "pass " << pass;
  }
  // Three versions of a third each do not fit: the first went.
  EXPECT_EQ(KVLOTest::ListNames(m_target), (std::vector<std::wstring>{L"20240302", L"20240303"}));
  EXPECT_EQ(HistoryOf(KVLO::EventVersionDeleted), (std::vector<std::string>{"20240301"}));
  const std::wstring below = m_source.substr(3);
  EXPECT_EQ(Read(Version(3) + L"\\" + below + L"\\big.bin"), Pattern(third, 3));

  // More than the whole volume: nothing deleted, nothing written.
  Write(m_source + L"\\huge.bin", Pattern(static_cast<size_t>(total.QuadPart * 11 / 10), 7));
  m_days.day = 4;
  EXPECT_EQ(DatedPass(), STATUS_DISK_FULL);
  EXPECT_EQ(KVLOTest::ListNames(m_target), (std::vector<std::wstring>{L"20240302", L"20240303"}));
  const std::vector<std::string> missing = HistoryOf(KVLO::EventVersionNoRoom);
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_GT(std::stoull(missing[0]), total.QuadPart / 10);
  KVLOTest::RemoveTree(m_target);
}

// A pass that completed but whose version did not get its name (on Windows
// a file open below it refuses the rename): the next pass finishes it and
// builds on it instead of deleting it.
TEST_F(VersionPassTest, ACompletedVersionThatLacksItsNameIsFinishedAndBuiltOn) {
  m_vss.FailAt(KVLOTest::VssStep::kCreate, E_NOTIMPL);
  Write(m_source + L"\\kept.txt", "kept");
  m_days.day = 1;
  ASSERT_EQ(DatedPass(), STATUS_SUCCESS);
  ASSERT_TRUE(::MoveFileW(Long(Version(1)).c_str(), Long(Version(1) + L" (incomplete)").c_str()));
  m_days.day = 2;
  ASSERT_EQ(DatedPass(), STATUS_SUCCESS);
  EXPECT_EQ(KVLOTest::ListNames(m_target), (std::vector<std::wstring>{L"20240301", L"20240302"}));
  EXPECT_TRUE(HistoryOf(KVLO::EventVersionDeleted).empty());
  const std::wstring kept = L"\\" + m_source.substr(3) + L"\\kept.txt";
  EXPECT_EQ(IdentityOf(Version(2) + kept).index, IdentityOf(Version(1) + kept).index);
  EXPECT_EQ(IdentityOf(Version(2) + kept).links, 2u);
}

namespace {

// A clock set to any local date and time of 2024.
class CSetClock : public KVLO::CTemplateSource {
 public:
  NTSTATUS QueryLocalTime(KVLO_TIME_FIELDS& fields) override {
    fields = m_now;
    return STATUS_SUCCESS;
  }
  void Set(int month, int day, int hour, int minute = 0) {
    m_now = {};
    m_now.Year = 2024;
    m_now.Month = static_cast<SHORT>(month);
    m_now.Day = static_cast<SHORT>(day);
    m_now.Hour = static_cast<SHORT>(hour);
    m_now.Minute = static_cast<SHORT>(minute);
  }

 private:
  KVLO_TIME_FIELDS m_now{};
};

// A target whose files take at most `most` names.
class CFewNames : public KVLO::CHardLinker {
 public:
  explicit CFewNames(ULONG most) : m_most(most) {}
  NTSTATUS Link(HANDLE existing, HANDLE folder, const std::wstring& name) override {
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(existing, &info) && info.nNumberOfLinks >= m_most) {
      return STATUS_TOO_MANY_LINKS;
    }
    return KVLO::CHardLinker::Link(existing, folder, name);
  }
  ULONG MostNames() const override { return m_most; }

 private:
  ULONG m_most;
};

}  // namespace

// Room-making on the small file system of Fixture.cmake (4 MiB). Sizes are
// in twentieths of it.
class VersionRoomTest : public VersionPassTest {
 protected:
  void SetUp() override {
    VersionPassTest::SetUp();
    m_hold = std::make_unique<CSmallFileSystem>();
    const std::wstring small = L"C:\\kvlo-fixtures\\engine\\small";
    ULARGE_INTEGER total{};
    if (!::GetDiskFreeSpaceExW((small + L"\\").c_str(), nullptr, &total, nullptr) ||
        total.QuadPart > 64ull * 1024 * 1024) {
      GTEST_SKIP() << "no small file system (made by tests/engine/Fixture.cmake as root)";
    }
    m_unit = static_cast<size_t>(total.QuadPart / 20);
    m_root = small + L"\\r" + std::to_wstring(::GetCurrentProcessId());
    m_vss.FailAt(KVLOTest::VssStep::kCreate, E_NOTIMPL);
  }
  void TearDown() override {
    if (!m_root.empty()) KVLOTest::RemoveTree(m_root);
    VersionPassTest::TearDown();
  }
  // A fresh versions folder for each case of a table (the small file system
  // holds one at a time).
  void NewTarget(const std::wstring& name) {
    KVLOTest::RemoveTree(m_root);
    m_target = m_root + L"\\" + name;
  }
  std::string Units(double units, unsigned seed) const {
    return Pattern(static_cast<size_t>(units * static_cast<double>(m_unit)), seed);
  }
  NTSTATUS Run(KVLO::CTemplateSource& clock, KVLO::CHardLinker* linker = nullptr,
               const std::vector<std::wstring>& criteria = {}) {
    CMainWorker::Setup setup = WorkerSetup();
    setup.clock = &clock;
    setup.linker = linker;
    setup.history = &m_history;
    CMainWorker worker(setup);
    worker.SetVersionKeeping(KVLO::KeepVersions::kAll);
    const NTSTATUS status =
        worker.StartUp(KVLO::InstructionCopy, criteria.empty() ? std::vector{AllOfSource()} : criteria,
                       m_target, L"", {}, 0);
    m_progress = worker.GetProgress();
    return status;
  }
  NTSTATUS RunOnDay(int day, KVLO::CHardLinker* linker = nullptr,
                    const std::vector<std::wstring>& criteria = {}) {
    m_days.day = day;
    return Run(m_days, linker, criteria);
  }

  std::unique_ptr<CSmallFileSystem> m_hold;
  size_t m_unit = 0;
  std::wstring m_root;
};

// Three versions that share most of their files (a large one never
// changes) and own one file each: only what they own can make room. The
// shortest oldest-first run that frees enough goes; when none does, or what
// they free cannot be measured, none goes and the pass writes nothing.
TEST_F(VersionRoomTest, OnlyWhatTheOldestVersionsOwnMakesRoom) {
  struct Case {
    const char* name;
    double newUnits;   // the new file of the fourth pass
    bool holdFolder;   // a folder of the oldest version cannot be listed
    NTSTATUS result;
    std::vector<std::wstring> versions;
  };
  const Case cases[] = {
      {"what they own is not enough", 10.5, false, STATUS_DISK_FULL,
       {L"20240301", L"20240302", L"20240303"}},
      {"the oldest one's own files are enough", 7, false, STATUS_SUCCESS,
       {L"20240302", L"20240303", L"20240304"}},
      {"what they free cannot be measured", 7, true, STATUS_DISK_FULL,
       {L"20240301", L"20240302", L"20240303"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewTarget(L"c" + std::to_wstring(n++));
    KVLOTest::RemoveTree(m_source);
    MakeDirs(m_source);
    Write(m_source + L"\\shared.bin", Units(6, 1));
    for (int day = 1; day <= 3; ++day) {
      Write(m_source + L"\\own.bin", Units(2, 10 + day));
      ASSERT_EQ(RunOnDay(day), STATUS_SUCCESS) << "day " << day;
    }
    HANDLE held = INVALID_HANDLE_VALUE;
    if (c.holdFolder) {
      const std::wstring folder = Version(1) + L"\\held";
      ASSERT_TRUE(::CreateDirectoryW(folder.c_str(), nullptr));
      held = ::CreateFileW(folder.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
      ASSERT_NE(held, INVALID_HANDLE_VALUE);
    }
    Write(m_source + L"\\own.bin", Units(2, 14));
    Write(m_source + L"\\new.bin", Units(c.newUnits, 15));
    EXPECT_EQ(RunOnDay(4), c.result);
    if (held != INVALID_HANDLE_VALUE) ::CloseHandle(held);
    EXPECT_EQ(KVLOTest::ListNames(m_target), c.versions);
  }
}

// Where the target takes no links every file is copied; the newest complete
// version is kept all the same, so a pass that the older ones cannot make
// room for fails and leaves it.
TEST_F(VersionRoomTest, TheNewestCompleteVersionStaysWithoutLinks) {
  CNoLinks noLinks;
  NewTarget(L"nolinks");
  for (int day = 1; day <= 2; ++day) {
    Write(m_source + L"\\big.bin", Units(7, day));
    ASSERT_EQ(RunOnDay(day, &noLinks), STATUS_SUCCESS) << "day " << day;
  }
  Write(m_source + L"\\big.bin", Units(14, 3));
  EXPECT_EQ(RunOnDay(3, &noLinks), STATUS_DISK_FULL);
  EXPECT_EQ(KVLOTest::ListNames(m_target), (std::vector<std::wstring>{L"20240301", L"20240302"}));
  EXPECT_EQ(Read(Version(2) + L"\\" + m_source.substr(3) + L"\\big.bin"), Units(7, 2));
}

// A file two criteria select is copied once, and counted once: no version
// goes for room the pass does not need.
TEST_F(VersionRoomTest, AFileTwoCriteriaSelectIsCountedOnce) {
  NewTarget(L"twice");
  const std::vector<std::wstring> criteria{AllOfSource(), m_source + L"\\f.bin"};
  for (int day = 1; day <= 2; ++day) {
    Write(m_source + L"\\f.bin", Units(4, day));
    ASSERT_EQ(RunOnDay(day, nullptr, criteria), STATUS_SUCCESS) << "day " << day;
  }
  Write(m_source + L"\\f.bin", Units(7, 3));
  EXPECT_EQ(RunOnDay(3, nullptr, criteria), STATUS_SUCCESS);
  EXPECT_EQ(KVLOTest::ListNames(m_target),
            (std::vector<std::wstring>{L"20240301", L"20240302", L"20240303"}));
  EXPECT_TRUE(HistoryOf(KVLO::EventVersionDeleted).empty());
}

// A base copy with as many names as a file may have is copied, and the
// space calculation counts it so: a pass that cannot fit then fails before
// it writes anything, instead of running out of room half-way.
TEST_F(VersionRoomTest, ABaseCopyWithEveryNameItMayHaveCountsAsACopy) {
  CFewNames twoNames(2);
  NewTarget(L"names");
  Write(m_source + L"\\f.bin", Units(6, 1));
  Write(m_source + L"\\g.bin", Units(1, 2));
  ASSERT_EQ(RunOnDay(1, &twoNames), STATUS_SUCCESS);
  ASSERT_TRUE(::DeleteFileW(Long(m_source + L"\\g.bin").c_str()));
  ASSERT_EQ(RunOnDay(2, &twoNames), STATUS_SUCCESS);
  ASSERT_EQ(IdentityOf(Version(2) + L"\\" + m_source.substr(3) + L"\\f.bin").links, 2u);
  Write(m_source + L"\\h.bin", Units(9, 3));
  EXPECT_EQ(RunOnDay(3, &twoNames), STATUS_DISK_FULL);
  EXPECT_EQ(KVLOTest::ListNames(m_target), (std::vector<std::wstring>{L"20240301", L"20240302"}));
  EXPECT_EQ(HistoryOf(KVLO::EventVersionNoRoom).size(), 1u);
}

// Clocks that go back: the versions are ordered by the order they were
// made. The base of a pass is the version made last, and room is made by
// deleting the one made first, whatever their stamps say.
TEST_F(VersionRoomTest, VersionsGoByTheOrderTheyWereMadeWhateverTheClockSaid) {
  struct Pass {
    int month, day, hour, minute;
  };
  struct Case {
    const char* name;
    Pass passes[4];
    std::vector<std::wstring> versions;  // after the fourth pass
  };
  const Case cases[] = {
      {"a version stamped in the future",
       {{3, 20, 12, 0}, {3, 10, 12, 0}, {3, 11, 12, 0}, {3, 12, 12, 0}},
       {L"20240310", L"20240311", L"20240312"}},
      // The first made goes, and the fourth takes its free name.
      {"the repeated hour",
       {{3, 10, 1, 0}, {3, 10, 2, 30}, {3, 10, 2, 10}, {3, 10, 2, 40}},
       {L"20240310", L"20240310021000", L"20240310023000"}},
      {"a date stamp reused",
       {{3, 10, 12, 0}, {3, 9, 12, 0}, {3, 10, 13, 0}, {3, 10, 14, 0}},
       {L"20240309", L"20240310", L"20240310130000"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewTarget(L"k" + std::to_wstring(n++));
    CSetClock clock;
    std::vector<std::wstring> made;
    for (int pass = 0; pass < 4; ++pass) {
      Write(m_source + L"\\own.bin", Units(5, 20 + pass));
      // Changed by the first three passes, then no more.
      if (pass < 3) Write(m_source + L"\\y.txt", std::string(static_cast<size_t>(pass + 1), 'y'));
      clock.Set(c.passes[pass].month, c.passes[pass].day, c.passes[pass].hour,
                c.passes[pass].minute);
      ASSERT_EQ(Run(clock), STATUS_SUCCESS) << "pass " << pass;
      // The version made last is listed last.
      KVLO::CHandle folder;
      std::vector<KVLO::VersionFolder> versions;
      ASSERT_EQ(KVLO::OpenVersionsFolder(L"\\??\\" + m_target, false, folder), STATUS_SUCCESS);
      ASSERT_EQ(KVLO::ListVersions(folder.Get(), versions), STATUS_SUCCESS);
      ASSERT_FALSE(versions.empty());
      made.push_back(versions.back().name);
    }
    ASSERT_EQ(made.size(), 4u);
    EXPECT_EQ(KVLOTest::ListNames(m_target), c.versions);
    // The fourth built on the third.
    const std::wstring y = L"\\" + m_source.substr(3) + L"\\y.txt";
    EXPECT_EQ(IdentityOf(m_target + L"\\" + made[3] + y).index,
              IdentityOf(m_target + L"\\" + made[2] + y).index);
  }
}

// -------------------------------------------------------------------------
// What a pass trusts of its source, and who may write to a target.

// A file rewritten at the same size with its last-write time put back: its
// change time is later than the start of the pass that saved it, so the next
// add, mirror and dated pass save it again.
TEST_F(VersionPassTest, ASourceRewrittenWithItsTimePutBackIsSavedAgain) {
  m_vss.FailAt(KVLOTest::VssStep::kCreate, E_NOTIMPL);
  const std::wstring file = m_source + L"\\same.txt";
  const struct {
    const char* name;
    int32_t instruction;
  } kCases[] = {{"add", KVLO::InstructionAdd},
                {"mirror", KVLO::InstructionSynchron},
                {"dated", KVLO::InstructionCopy}};
  for (const auto& pass : kCases) {
    SCOPED_TRACE(pass.name);
    KVLOTest::RemoveTree(m_target);
    Write(file, "before");
    const bool dated = pass.instruction == KVLO::InstructionCopy;
    m_days.day = 1;
    ASSERT_EQ(dated ? DatedPass() : Pass(pass.instruction, {AllOfSource()}, m_target),
              STATUS_SUCCESS);
    ::Sleep(100);
    RewriteKeepingTime(file, "after!");
    m_days.day = 2;
    ASSERT_EQ(dated ? DatedPass() : Pass(pass.instruction, {AllOfSource()}, m_target),
              STATUS_SUCCESS);
    if (dated) {
      // The time of a version's pass comes from its mark.
      KVLO::CHandle versions = OpenFolder(m_target);
      std::vector<KVLO::VersionFolder> listed;
      ASSERT_EQ(KVLO::ListVersions(versions.Get(), listed), STATUS_SUCCESS);
      ASSERT_EQ(listed.size(), 2u);
      if (listed[0].passStart == 0) GTEST_SKIP() << "the version mark holds no pass start yet";
    }
    EXPECT_EQ(Read(dated ? Version(2) + L"\\" + m_source.substr(3) + L"\\same.txt"
                         : CopyOf(L"same.txt")),
              "after!");
  }
}

// Two passes on one versions folder: the second waits while the first holds
// the lock file (here through another spelling of the folder), says so in
// the history once, and deletes nothing of the first's; the version the
// first writes stays while its own lock is held.
TEST_F(VersionPassTest, ASecondPassWaitsForTheLockFileAndDeletesNothingOfTheFirst) {
  m_vss.FailAt(KVLOTest::VssStep::kCreate, E_NOTIMPL);
  Write(m_source + L"\\a.txt", "a");
  const std::wstring name = L"versions" + std::to_wstring(::GetCurrentProcessId());
  m_target = L"C:\\kvlo-fixtures\\engine\\lock\\" + name;
  KVLOTest::RemoveTree(m_target);
  m_days.day = 1;
  ASSERT_EQ(DatedPass(), STATUS_SUCCESS);

  // The first pass, through U: (Fixture.cmake) or another spelling of C:.
  const std::wstring drive = FixtureDrive(L'U', L"lock");
  KVLO::CHandle folder = OpenFolder(drive.empty() ? L"c:\\KVLO-FIXTURES\\Engine\\.\\lock\\" + name
                                                  : drive + name);
  ASSERT_TRUE(folder);
  KVLO::CHandle folderLock, version, versionLock;
  ASSERT_EQ(KVLO::TryLockFolder(folder.Get(), folderLock), STATUS_SUCCESS);
  ASSERT_EQ(KVLO::CreateVersionFolder(folder.Get(), L"20240302", version), STATUS_SUCCESS);
  ASSERT_EQ(KVLO::TryLockFolder(version.Get(), versionLock), STATUS_SUCCESS);
  version.Reset();
  const std::wstring written = m_target + L"\\20240302 (incomplete)\\part.txt";
  Write(written, "being written");

  m_lockNoteMs = 200;
  m_days.day = 3;
  NTSTATUS second = STATUS_PENDING;
  std::thread pass([&] { second = DatedPass(); });
  ::Sleep(1500);
  EXPECT_EQ(second, STATUS_PENDING);
  EXPECT_EQ(HistoryOf(KVLO::EventPassWaits).size(), 1u);
  CCommunicationObject::Instance().SetCancel();
  pass.join();
  CCommunicationObject::Instance().ResetCancel();
  EXPECT_EQ(second, STATUS_REQUEST_ABORTED);
  EXPECT_EQ(Read(written), "being written");
  EXPECT_FALSE(Exists(Version(3)));

  // The folder free, its version still being written: the version stays.
  folderLock.Reset();
  ASSERT_EQ(DatedPass(), STATUS_SUCCESS);
  EXPECT_EQ(Read(written), "being written");
  EXPECT_TRUE(Exists(Version(3)));
  // Once no pass holds it, the next pass deletes it.
  versionLock.Reset();
  folder.Reset();
  m_days.day = 4;
  ASSERT_EQ(DatedPass(), STATUS_SUCCESS);
  EXPECT_FALSE(Exists(written));
  KVLOTest::RemoveTree(m_target);
}

// Each copy in a version denies writing its data to everyone: the entry is
// the file's, so it holds for every version's name of it; the copy can still
// be given attributes and deleted.
TEST_F(VersionPassTest, ACopyInAVersionRefusesWritesThroughEveryName) {
  m_vss.FailAt(KVLOTest::VssStep::kCreate, E_NOTIMPL);
  Write(m_source + L"\\kept.txt", "kept");
  for (int day = 1; day <= 2; ++day) {
    m_days.day = day;
    ASSERT_EQ(DatedPass(), STATUS_SUCCESS);
  }
  const std::wstring below = L"\\" + m_source.substr(3) + L"\\kept.txt";
  const std::wstring older = Version(1) + below;
  ASSERT_EQ(IdentityOf(older).index, IdentityOf(Version(2) + below).index);
  // The entry changes no attribute: the copy was linked, not copied again.
  EXPECT_EQ(::GetFileAttributesW(Long(older).c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  ASSERT_TRUE(::SetFileAttributesW(Long(older).c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(::SetFileAttributesW(Long(older).c_str(), FILE_ATTRIBUTE_NORMAL));
  {
    KVLO::CFileHandle file(::CreateFileW(Long(Version(2) + below).c_str(), READ_CONTROL, 7,
                                         nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(file);
    // Wine keeps a file's entries only while its mode bits stay as they
    // were set with them, and derives the read-only bit from them.
    if (!KVLO::DeniesDataWrites(file.Get())) {
      GTEST_SKIP() << "the platform does not keep the entry beside the file's attributes";
    }
  }
  KVLO::CFileHandle write(::CreateFileW(Long(older).c_str(), GENERIC_WRITE, 7, nullptr,
                                        OPEN_EXISTING, 0, nullptr));
  EXPECT_FALSE(write);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(Read(older), "kept");
}

// A mirror whose source letter names another volume than at its last pass
// (another stick at F:): the criterion is reported as not there and nothing
// of its copy is deleted. T: names a folder of C: (Fixture.cmake); another
// folder put in its place stands in for the other volume (under Wine only
// the root's file id tells them apart).
TEST_F(PassTest, AMirrorDeletesNothingWhenAnotherVolumeStandsAtItsSourceLetter) {
  const std::wstring drive = FixtureDrive(L'T', L"vanishing");
  if (drive.empty()) GTEST_SKIP() << "no T: (made by tests/engine/Fixture.cmake)";
  m_vss.FailAt(KVLOTest::VssStep::kCreate, E_NOTIMPL);
  const std::wstring real = L"C:\\kvlo-fixtures\\engine\\vanishing";
  const std::wstring name = L"mirror" + std::to_wstring(::GetCurrentProcessId());
  KVLOTest::RemoveTree(real + L"\\" + name);
  Write(real + L"\\" + name + L"\\a.txt", "a");
  const std::wstring criterion = drive + name + L"\\*";
  ASSERT_EQ(Pass(KVLO::InstructionSynchron, {criterion}, m_target), STATUS_SUCCESS);
  const std::wstring copy = m_target + L"\\" + name + L"\\a.txt";
  ASSERT_EQ(Read(copy), "a");

  ASSERT_TRUE(::MoveFileW(real.c_str(), (real + L"-away").c_str()));
  MakeDirs(real + L"\\" + name);
  NTSTATUS status;
  std::vector<std::pair<NTSTATUS, std::wstring>> failures;
  {
    CFailureLog log;
    status = Pass(KVLO::InstructionSynchron, {criterion}, m_target);
    failures = log.Failures();
  }
  KVLOTest::RemoveTree(real);
  ASSERT_TRUE(::MoveFileW((real + L"-away").c_str(), real.c_str()));
  KVLOTest::RemoveTree(real + L"\\" + name);
  EXPECT_EQ(status, KVLO::KVLO_STATUS_FILES_FAILED);
  EXPECT_EQ(Read(copy), "a");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].second, criterion);
}

// A mirror never walks into a version of a dated job that lies below its
// target: its files stay although the source has none of them.
TEST_F(PassTest, AMirrorLeavesAVersionBelowItsTargetAlone) {
  m_vss.FailAt(KVLOTest::VssStep::kCreate, E_NOTIMPL);
  MakeDirs(m_source + L"\\versions");
  Write(CopyOf(L"versions\\" + std::wstring(KVLO::kVersionMarkName)), KVLO::kVersionMarkText);
  Write(CopyOf(L"versions\\old.txt"), "old");
  Write(CopyOf(L"gone.txt"), "gone");
  ASSERT_EQ(Pass(KVLO::InstructionSynchron, {AllOfSource()}, m_target), STATUS_SUCCESS);
  EXPECT_EQ(Read(CopyOf(L"versions\\old.txt")), "old");
  EXPECT_FALSE(Exists(CopyOf(L"gone.txt")));
}

// Names that differ only in case (a case-sensitive source folder) share one
// name at the target: an add pass saves one and reports the other.
TEST_F(PassTest, AnAddPassReportsANameThatDiffersFromAnotherOnlyInCase) {
  const std::wstring folder = L"C:\\kvlo-fixtures\\engine\\case";
  if (KVLOTest::ListNames(folder).size() != 2) {
    GTEST_SKIP() << "no folder with names that differ only in case (tests/engine/Fixture.cmake)";
  }
  m_vss.FailAt(KVLOTest::VssStep::kCreate, E_NOTIMPL);
  CFailureLog failures;
  EXPECT_EQ(Pass(KVLO::InstructionAdd, {folder + L"\\*"}, m_target), KVLO::KVLO_STATUS_FILES_FAILED);
  const auto reported = failures.Failures();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].first, STATUS_OBJECT_NAME_COLLISION);
  // The other name's file is saved (Name.txt holds "first", NAME.txt "second").
  const std::wstring& failed = reported[0].second;
  const std::string saved =
      failed.size() >= 8 && failed.compare(failed.size() - 8, 8, L"NAME.txt") == 0 ? "first"
                                                                                   : "second";
  const std::wstring below = m_target + L"\\kvlo-fixtures\\engine\\case";
  ASSERT_EQ(KVLOTest::FilesBelow(below + L"\\").size(), 1u);
  EXPECT_EQ(Read(below + L"\\name.txt"), saved);
}
