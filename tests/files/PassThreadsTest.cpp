// The threads of a backup pass driven directly: enumeration, space
// calculation and the three writing threads on real folders of drive C:.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/CommunicationObject.h"
#include "core/PathTemplates.h"
#include "devices/VSSWorker.h"
#include "files/AddThread.h"
#include "files/BrowseThread.h"
#include "files/CalculateThread.h"
#include "files/CopyHelper.h"
#include "files/CopyThread.h"
#include "files/FileCopy.h"
#include "files/SynchronThread.h"
#include "files/TargetChain.h"
#include "files/TargetListing.h"
#include "storage/NtPath.h"
#include "support/FakeVss.h"
#include "support/LogCapture.h"
#include "support/FixedClock.h"
#include "support/TestSupport.h"

namespace {

using KVLO::CAddThread;
using KVLO::CBrowseThread;
using KVLO::CCalculateThread;
using KVLO::CCommunicationObject;
using KVLO::CVSSProtectionContainer;
using KVLO::CWriterThread;
using KVLOTest::CScratchDir;
using KVLOTest::Long;
using KVLOTest::MakeDirs;
using KVLOTest::Pattern;
using KVLOTest::VolumeOfC;

// Small buffer: files of a few hundred KiB take several chunks.
constexpr ULONG kTestBuffer = 64 * 1024;

std::wstring DeviceOfC() {
  wchar_t device[MAX_PATH] = {};
  if (!::QueryDosDeviceW(L"C:", device, MAX_PATH)) return {};
  return device;
}

void Write(const std::wstring& path, const std::string& bytes) {
  size_t slash = path.rfind(L'\\');
  MakeDirs(path.substr(0, slash));
  ::SetFileAttributesW(Long(path).c_str(), FILE_ATTRIBUTE_NORMAL);
  ASSERT_TRUE(KVLOTest::WriteBytes(Long(path), bytes)) << KVLOTest::Narrow(path);
}

std::string Read(const std::wstring& path) {
  std::vector<unsigned char> bytes = KVLOTest::ReadBytes(Long(path));
  return std::string(bytes.begin(), bytes.end());
}

bool Exists(const std::wstring& path) {
  return ::GetFileAttributesW(Long(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

FILETIME WriteTime(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  ::GetFileAttributesExW(Long(path).c_str(), GetFileExInfoStandard, &data);
  return data.ftLastWriteTime;
}

void SetWriteTime(const std::wstring& path, int64_t ticks) {
  HANDLE file = ::CreateFileW(Long(path).c_str(), FILE_WRITE_ATTRIBUTES, 7, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  ::SetFileTime(file, nullptr, nullptr, &time);
  ::CloseHandle(file);
}

int64_t Ticks(FILETIME time) {
  return (static_cast<int64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// What the progress callback saw, and when it refuses.
struct Progress {
  std::mutex lock;
  std::vector<std::pair<NTSTATUS, std::wstring>> failed;
  std::function<bool(int, WPARAM, const wchar_t*)> refuse;
};
Progress* g_progress = nullptr;

int Callback(int type, WPARAM wParam, LPARAM lParam) {
  if (g_progress == nullptr) return 1;
  const wchar_t* text = reinterpret_cast<const wchar_t*>(lParam);
  std::lock_guard<std::mutex> hold(g_progress->lock);
  if (type == KVLO::ProgressFileFailed) {
    g_progress->failed.emplace_back(static_cast<NTSTATUS>(wParam), text ? text : L"");
  }
  if (g_progress->refuse && g_progress->refuse(type, wParam, text)) return 0;
  return 1;
}

// The three writing threads.
enum class Kind { kAdd, kDated, kMirror };

const char* KindName(Kind kind) {
  return kind == Kind::kAdd ? "add" : kind == Kind::kDated ? "dated" : "mirror";
}

// Whether a name below `directory` looks like a temporary copy, or the
// folder of the copies being written is still there.
bool HasTemporaryCopies(const std::wstring& directory) {
  if (Exists(directory + L"\\~kvlo.tmp")) return true;
  for (const std::wstring& file : KVLOTest::FilesBelow(directory)) {
    const std::wstring name = file.substr(file.rfind(L'\\') + 1);
    if (KVLO::IsTemporaryCopyName(name)) return true;
  }
  return false;
}

struct PassResult {
  NTSTATUS browse = -1;
  NTSTATUS calculate = -1;
  NTSTATUS writer = -1;
  uint64_t total = 0;
};

class PassThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_volume = VolumeOfC();
    ASSERT_FALSE(m_volume.empty());
    m_source = m_scratch / L"source";
    m_target = m_scratch / L"target";
    MakeDirs(m_source);
    CCommunicationObject::Instance().ResetCancel();
    g_progress = &m_progress;
    CCommunicationObject::Instance().SetProgressCallback(Callback);
  }
  void TearDown() override {
    CCommunicationObject::Instance().SetProgressCallback(nullptr);
    CCommunicationObject::Instance().ResetCancel();
    g_progress = nullptr;
  }

  // A criterion for `relative` below the source folder, relative to C:'s volume.
  std::wstring Criterion(const std::wstring& relative) const {
    return m_source.substr(3) + relative;
  }

  // Runs enumeration, calculation and `writer` (initialised by `init` with
  // the queue and the producer's handle) to their ends.
  PassResult Run(CWriterThread& writer,
                 const std::function<NTSTATUS(KVLO::CThreadQueue*, HANDLE)>& init,
                 const KVLO::SourceMap& sources, CVSSProtectionContainer& container,
                 const KVLO::ShadowIndexMap& shadows = {}, uint64_t available = 0,
                 bool calculate = true) {
    PassResult result;
    std::atomic<uint64_t> total{0};
    // The two walks share their listings, as in a pass.
    KVLO::CListingShare listings;
    CBrowseThread browse;
    CCalculateThread calc;
    browse.ShareListings(&listings);
    calc.ShareListings(&listings);
    EXPECT_EQ(browse.InitializeThread(&sources, &container, &shadows), STATUS_SUCCESS);
    EXPECT_EQ(calc.InitializeThread(&sources, &container, &shadows, available, &total),
              STATUS_SUCCESS);
    EXPECT_EQ(browse.CreateUserThread(1, 0, 0, CBrowseThread::ThreadProc, &browse), 0u);
    m_writerTotal = &total;
    EXPECT_EQ(init(&browse.Queue(), browse.GetHandle()), STATUS_SUCCESS);
    if (calculate) {
      EXPECT_EQ(calc.CreateUserThread(1, 0, 0, CCalculateThread::ThreadProc, &calc), 0u);
      calc.Resume();
    }
    EXPECT_EQ(writer.CreateUserThread(1, 0, 0, WriterProc, &writer), 0u);
    m_writerThread = ::GetThreadId(writer.GetHandle());
    browse.Resume();
    writer.Resume();
    EXPECT_EQ(::WaitForSingleObject(writer.GetHandle(), 20000), WAIT_OBJECT_0);
    if (!calculate || ::WaitForSingleObject(calc.GetHandle(), 20000) == WAIT_OBJECT_0) {
    }
    // A writer that ended early leaves the producer waiting for space: the
    // pass cancels then.
    if (::WaitForSingleObject(browse.GetHandle(), 2000) != WAIT_OBJECT_0) {
      CCommunicationObject::Instance().SetCancel();
    }
    EXPECT_EQ(::WaitForSingleObject(browse.GetHandle(), 5000), WAIT_OBJECT_0);
    result.browse = browse.GetExitCode();
    result.calculate = calculate ? static_cast<NTSTATUS>(calc.GetExitCode()) : 0;
    result.writer = writer.GetExitCode();
    result.total = total.load();
    browse.Close(0);
    calc.Close(0);
    writer.Close(0);
    // A completed dated pass gives its version its own name, as the pass does.
    auto* copy = dynamic_cast<KVLO::CCopyThread*>(&writer);
    if (copy != nullptr && result.writer == STATUS_SUCCESS && result.browse == STATUS_SUCCESS) {
      EXPECT_EQ(copy->FinishVersion(), STATUS_SUCCESS);
    }
    return result;
  }

  static DWORD WINAPI WriterProc(void* parameter) {
    auto* writer = static_cast<CWriterThread*>(parameter);
    if (auto* add = dynamic_cast<CAddThread*>(writer)) return add->Run();
    if (auto* copy = dynamic_cast<KVLO::CCopyThread*>(writer)) return copy->Run();
    if (auto* sync = dynamic_cast<KVLO::CSynchronThread*>(writer)) return sync->Run();
    return STATUS_INVALID_PARAMETER;
  }

  PassResult Add(CAddThread& add, const KVLO::SourceMap& sources,
                 CVSSProtectionContainer& container, const KVLO::ShadowIndexMap& shadows = {},
                 ULONG flags = 0) {
    return Run(
        add,
        [&](KVLO::CThreadQueue* queue, HANDLE producer) {
          return add.InitializeThread(queue, producer, m_writerTotal, &container,
                                      m_target.substr(0, m_target.size() - 0), L"", flags);
        },
        sources, container, shadows);
  }

  PassResult AddAll(ULONG flags = 0) {
    CVSSProtectionContainer container;
    CAddThread add(KVLO::CTemplateSource::System(), kTestBuffer);
    return Add(add, {{m_volume, {Criterion(L"\\*")}}}, container, {}, flags);
  }

  // Empty source and target folders, no failure seen.
  void StartAfresh() {
    KVLOTest::RemoveTree(m_source);
    KVLOTest::RemoveTree(m_target);
    m_progress.failed.clear();
  }

  // One pass of the writing thread `kind` over everything below the source
  // (or what `only` selects).
  PassResult PassOf(Kind kind, ULONG flags = 0, const KVLO::SourceMap* only = nullptr) {
    CVSSProtectionContainer container;
    const KVLO::SourceMap sources =
        only ? *only : KVLO::SourceMap{{m_volume, {Criterion(L"\\*")}}};
    std::unique_ptr<CWriterThread> writer;
    KVLO::CSynchronThread* sync = nullptr;
    switch (kind) {
      case Kind::kAdd:
        writer = std::make_unique<CAddThread>(m_clock, kTestBuffer);
        break;
      case Kind::kDated:
        writer = std::make_unique<KVLO::CCopyThread>(m_clock, kTestBuffer);
        break;
      case Kind::kMirror:
        sync = new KVLO::CSynchronThread(m_clock, kTestBuffer);
        writer.reset(sync);
        break;
    }
    return Run(
        *writer,
        [&](KVLO::CThreadQueue* queue, HANDLE producer) {
          return sync ? sync->InitializeThread(queue, producer, m_writerTotal, &container, &sources,
                                               m_target, L"", flags)
                      : writer->InitializeThread(queue, producer, m_writerTotal, &container,
                                                 m_target, L"", flags);
        },
        sources, container);
  }

  CScratchDir m_scratch;
  std::wstring m_volume;
  std::wstring m_source;  // with a final backslash
  std::wstring m_target;
  Progress m_progress;
  std::atomic<uint64_t>* m_writerTotal = nullptr;
  // The writing thread of the pass running (for changes made from the
  // progress callback at a chosen moment of that thread).
  std::atomic<DWORD> m_writerThread{0};
  KVLOTest::CFixedClock m_clock;
};

bool OnWriterThread(const std::atomic<DWORD>& writer) {
  return ::GetCurrentThreadId() == writer.load();
}

// The identity of a file (a copy made anew has another).
uint64_t FileIndex(const std::wstring& path) {
  KVLO::CFileHandle file(::CreateFileW(Long(path).c_str(), FILE_READ_ATTRIBUTES, 7, nullptr,
                                       OPEN_EXISTING, 0, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!file || !::GetFileInformationByHandle(file.Get(), &info)) return 0;
  return (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

TEST_F(PassThreadsTest, AddPassCopiesTheTreeAndLeavesUpToDateFilesAlone) {
  m_source += L"\\";
  m_target += L"\\";
  const std::wstring longDir = std::wstring(L"deep\\") + std::wstring(120, L'a') + L"\\" +
                               std::wstring(120, L'b') + L"\\" + std::wstring(120, L'c');
  struct File {
    std::wstring name;
    size_t size;
    DWORD attributes;
  };
  const std::vector<File> files = {
      {L"empty.txt", 0, FILE_ATTRIBUTE_ARCHIVE},
      {L"small.doc", 700, FILE_ATTRIBUTE_ARCHIVE},
      {L"several chunks.bin", 3 * kTestBuffer + 17, FILE_ATTRIBUTE_ARCHIVE},
      {L"ro\\readonly.txt", 10, FILE_ATTRIBUTE_READONLY},
      {L"hs\\hidden.txt", 11, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM},
      {L"astral \xD83D\xDE00 \xD801\xDC37.txt", 12, FILE_ATTRIBUTE_ARCHIVE},
      {longDir + L"\\long.txt", 13, FILE_ATTRIBUTE_ARCHIVE},
  };
  ASSERT_GT((m_source + longDir).size(), 400u);
  for (size_t i = 0; i < files.size(); ++i) {
    Write(m_source + files[i].name, Pattern(files[i].size, static_cast<unsigned>(i)));
    SetWriteTime(m_source + files[i].name, 132000000000000000LL + i * 10000000LL);
    ::SetFileAttributesW(Long(m_source + files[i].name).c_str(), files[i].attributes);
  }
  ::SetFileAttributesW(Long(m_source + L"hs").c_str(), FILE_ATTRIBUTE_HIDDEN);
  m_source.pop_back();
  m_target.pop_back();

  PassResult first = AddAll();
  EXPECT_EQ(first.browse, STATUS_SUCCESS);
  EXPECT_EQ(first.calculate, STATUS_SUCCESS);
  EXPECT_EQ(first.writer, STATUS_SUCCESS);
  uint64_t bytes = 0;
  for (const File& f : files) bytes += f.size;
  EXPECT_EQ(first.total, bytes);
  // The target mirrors the path below the volume root.
  const std::wstring copy = m_target + L"\\" + m_source.substr(3) + L"\\";
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(KVLOTest::Narrow(files[i].name));
    EXPECT_EQ(Read(copy + files[i].name), Pattern(files[i].size, static_cast<unsigned>(i)));
    EXPECT_EQ(Ticks(WriteTime(copy + files[i].name)),
              Ticks(WriteTime(m_source + L"\\" + files[i].name)));
    EXPECT_EQ(::GetFileAttributesW(Long(copy + files[i].name).c_str()) &
                  (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
              files[i].attributes &
                  (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  }
  EXPECT_TRUE(m_progress.failed.empty());

  // A copy is kept only with its source's time and size; any other is
  // replaced, a newer one (a source put back with an older date) and a
  // read-only one included.
  struct Change {
    size_t file;         // index into `files`
    std::string copy;    // what the copy holds now
    int64_t shift;       // its time against the source's (100 ns)
    bool kept;
  };
  const std::vector<Change> changes = {
      {1, Pattern(700, 99), 0, true},                    // same time and size
      {0, "newer", 50000000000LL, false},                // newer and larger
      {4, Pattern(11, 98), 50000000000LL, false},        // newer, same size
      {5, Pattern(13, 97), 0, false},                    // same time, other size
      {3, "older", -10000000000000LL, false},            // older, read-only
  };
  for (const Change& change : changes) {
    const std::wstring path = copy + files[change.file].name;
    Write(path, change.copy);
    SetWriteTime(path, Ticks(WriteTime(m_source + L"\\" + files[change.file].name)) + change.shift);
    ::SetFileAttributesW(Long(path).c_str(), files[change.file].attributes);
  }

  PassResult second = AddAll();
  EXPECT_EQ(second.writer, STATUS_SUCCESS);
  for (const Change& change : changes) {
    SCOPED_TRACE(KVLOTest::Narrow(files[change.file].name));
    const std::string source = Pattern(files[change.file].size, static_cast<unsigned>(change.file));
    EXPECT_EQ(Read(copy + files[change.file].name), change.kept ? change.copy : source);
  }
  EXPECT_TRUE(m_progress.failed.empty());
}

// Small files go to the second copying thread once their folder exists,
// larger ones stay with the writing thread: every file arrives whole with its
// time, in new folders and old ones, for each writing thread.
TEST_F(PassThreadsTest, ManyFilesInManyFoldersArriveWholeFromBothCopyingThreads) {
  std::vector<std::pair<std::wstring, size_t>> files;
  for (unsigned i = 0; i < 240; ++i) {
    const std::wstring folder = L"g" + std::to_wstring(i % 3) + L"\\f" + std::to_wstring(i % 8);
    const size_t size = i % 40 == 7 ? 3 * kTestBuffer + i : (i * 97) % 3000;
    files.emplace_back(folder + L"\\file" + std::to_wstring(i) + L".dat", size);
    Write(m_source + L"\\" + files.back().first, Pattern(size, i));
    SetWriteTime(m_source + L"\\" + files.back().first, 132000000000000000LL + i * 10000000LL);
  }
  for (Kind kind : {Kind::kAdd, Kind::kDated, Kind::kMirror}) {
    SCOPED_TRACE(KindName(kind));
    KVLOTest::RemoveTree(m_target);
    for (int pass = 0; pass < 2; ++pass) {
      PassResult result = PassOf(kind);
      EXPECT_EQ(result.writer, STATUS_SUCCESS);
    }
    std::wstring copy = m_target + L"\\" + m_source.substr(3) + L"\\";
    if (kind == Kind::kDated) {
      // The second pass made a second dated folder; the first one is checked.
      std::vector<std::wstring> dated = KVLOTest::ListNames(m_target);
      ASSERT_FALSE(dated.empty());
      std::sort(dated.begin(), dated.end());
      copy = m_target + L"\\" + dated.front() + L"\\" + m_source.substr(3) + L"\\";
    }
    for (unsigned i = 0; i < files.size(); ++i) {
      SCOPED_TRACE(KVLOTest::Narrow(files[i].first));
      ASSERT_EQ(Read(copy + files[i].first), Pattern(files[i].second, i));
      EXPECT_EQ(Ticks(WriteTime(copy + files[i].first)), 132000000000000000LL + i * 10000000LL);
    }
    EXPECT_FALSE(HasTemporaryCopies(m_target));
    EXPECT_TRUE(m_progress.failed.empty());
  }
}

TEST_F(PassThreadsTest, CalculationCountsEverySelectionAndRefusesASmallTarget) {
  Write(m_source + L"\\a.doc", std::string(1000, 'a'));
  Write(m_source + L"\\sub\\b.doc", std::string(500, 'b'));
  Write(m_source + L"\\sub\\c.txt", std::string(7, 'c'));
  KVLOTest::CLogCapture log;
  CVSSProtectionContainer container;
  KVLO::ShadowIndexMap shadows;
  struct Case {
    std::vector<std::wstring> criteria;
    uint64_t available;
    NTSTATUS status;
    uint64_t total;
  };
  const std::vector<Case> cases = {
      {{Criterion(L"\\*.doc")}, 0, STATUS_SUCCESS, 1500},
      // Selected twice: counted twice.
      {{Criterion(L"\\*.doc"), Criterion(L"\\a.doc")}, 0, STATUS_SUCCESS, 2500},
      {{Criterion(L"\\*.doc<no_subdir>")}, 0, STATUS_SUCCESS, 1000},
      {{Criterion(L"\\*")}, 1506, STATUS_DISK_FULL, 1507},
      {{Criterion(L"\\*")}, 1507, STATUS_SUCCESS, 1507},
      {{Criterion(L"\\nothing.here")}, 0, STATUS_SUCCESS, 0},
  };
  for (const Case& c : cases) {
    KVLO::SourceMap sources{{m_volume, c.criteria}};
    std::atomic<uint64_t> total{0};
    CCalculateThread calc;
    ASSERT_EQ(calc.InitializeThread(&sources, &container, &shadows, c.available, &total),
              STATUS_SUCCESS);
    EXPECT_EQ(calc.StartUpCalculateMethod(), c.status);
    EXPECT_EQ(total.load(), c.total);
  }
  if (HasFailure()) {
    for (auto& line : log.Lines()) ADD_FAILURE() << KVLOTest::Narrow(line);
  }
  std::atomic<uint64_t> total{0};
  KVLO::SourceMap empty;
  CCalculateThread calc;
  EXPECT_EQ(calc.InitializeThread(&empty, &container, &shadows, 0, &total),
            STATUS_INVALID_PARAMETER);
  KVLO::SourceMap sources{{m_volume, {Criterion(L"\\*")}}};
  EXPECT_EQ(calc.InitializeThread(&sources, &container, &shadows, 0, nullptr),
            STATUS_INVALID_PARAMETER);
}

TEST_F(PassThreadsTest, ASourceHeldOpenIsReportedAndThePassGoesOn) {
  Write(m_source + L"\\locked.txt", "locked");
  Write(m_source + L"\\free.txt", "free");
  HANDLE held = ::CreateFileW(Long(m_source + L"\\locked.txt").c_str(), GENERIC_READ, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  PassResult result = AddAll();
  ::CloseHandle(held);
  EXPECT_EQ(result.writer, STATUS_SUCCESS);
  const std::wstring copy = m_target + L"\\" + m_source.substr(3) + L"\\";
  EXPECT_EQ(Read(copy + L"free.txt"), "free");
  // No empty stand-in that a later pass would keep.
  EXPECT_FALSE(Exists(copy + L"locked.txt"));
  ASSERT_EQ(m_progress.failed.size(), 1u);
  EXPECT_EQ(m_progress.failed[0].first, STATUS_SHARING_VIOLATION);
  EXPECT_NE(m_progress.failed[0].second.find(L"locked.txt"), std::wstring::npos);
  // The next pass copies it.
  EXPECT_EQ(AddAll().writer, STATUS_SUCCESS);
  EXPECT_EQ(Read(copy + L"locked.txt"), "locked");
}

TEST_F(PassThreadsTest, CancelInsideALargeFileLeavesNoPartialTarget) {
  Write(m_source + L"\\big.bin", Pattern(4 * 1024 * 1024, 9));
  // The copy being written is in the writer's folder, which carries the
  // program's mark besides its name.
  const std::wstring folder = m_target + L"\\~kvlo.tmp";
  std::vector<std::wstring> temporaries;
  DWORD folderAttributes = 0;
  m_progress.refuse = [&](int type, WPARAM, const wchar_t* path) {
    const bool refuse = (type == KVLO::ProgressCopying || type == KVLO::ProgressStep) &&
                        path != nullptr && std::wstring(path).find(L"big.bin") != std::wstring::npos;
    if (refuse && temporaries.empty()) {
      temporaries = KVLOTest::ListNames(folder);
      folderAttributes = ::GetFileAttributesW(Long(folder).c_str());
    }
    return refuse;
  };
  // Without a total the copy polls with ProgressStep and no path: refuse on
  // the copy's percentage only, so give the writer a total.
  CVSSProtectionContainer container;
  CAddThread add(KVLO::CTemplateSource::System(), kTestBuffer);
  KVLO::SourceMap sources{{m_volume, {Criterion(L"\\*")}}};
  PassResult result = Run(
      add,
      [&](KVLO::CThreadQueue* queue, HANDLE producer) {
        m_writerTotal->store(4 * 1024 * 1024);
        return add.InitializeThread(queue, producer, m_writerTotal, &container, m_target, L"", 0);
      },
      sources, container, {}, 0, false);
  EXPECT_EQ(result.writer, STATUS_REQUEST_ABORTED);
  EXPECT_GT(add.DoneBytes(), 0u);
  EXPECT_LT(add.DoneBytes(), 4u * 1024 * 1024);
  EXPECT_FALSE(Exists(m_target + L"\\" + m_source.substr(3) + L"\\big.bin"));
  EXPECT_FALSE(HasTemporaryCopies(m_target));
  ASSERT_EQ(temporaries.size(), 1u);
  EXPECT_TRUE(KVLO::IsTemporaryCopyName(temporaries[0]));
  EXPECT_EQ(folderAttributes & KVLO::kTemporaryCopyMark, KVLO::kTemporaryCopyMark);
}

TEST(FileCopier, ShrinkingGrowingAndFailingSources) {
  CScratchDir scratch;
  const std::wstring source = scratch / L"source.bin";
  const std::wstring target = scratch / L"target.bin";
  auto copy = [&](uint64_t size, ACCESS_MASK sourceAccess, uint64_t* copied) {
    HANDLE in = ::CreateFileW(source.c_str(), sourceAccess, 7, nullptr, OPEN_EXISTING, 0, nullptr);
    ::DeleteFileW(target.c_str());
    HANDLE out = ::CreateFileW(target.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               0, nullptr);
    KVLO::CFileCopier copier(4096);
    NTSTATUS status = copier.Copy(in, out, size, nullptr, copied);
    ::CloseHandle(in);
    ::CloseHandle(out);
    return status;
  };
  const std::string data = Pattern(10000, 4);
  ASSERT_TRUE(KVLOTest::WriteBytes(source, data));
  uint64_t copied = 0;
  // Listed larger than it is now (it shrank): the target is what was read.
  EXPECT_EQ(copy(12288 + 5, GENERIC_READ, &copied), STATUS_SUCCESS);
  EXPECT_EQ(copied, 10000u);
  EXPECT_EQ(Read(target), data);
  // Listed smaller (it grew): the listed size, no more.
  EXPECT_EQ(copy(5000, GENERIC_READ, &copied), STATUS_SUCCESS);
  EXPECT_EQ(Read(target), data.substr(0, 5000));
  // A source that cannot be read fails with the read's status.
  EXPECT_EQ(copy(5000, FILE_READ_ATTRIBUTES, &copied), STATUS_ACCESS_DENIED);
}

// A folder that is not there (no handle) holds no name; one the thread made
// is listed and empty until the thread adds to it; a folder that exists is
// listed through its handle.
TEST(TargetListing, MissingMadeAndExistingFolders) {
  CScratchDir scratch;
  const std::wstring nt = L"\\??\\" + (scratch / L"x");
  Write(scratch / L"x\\old.txt", "old");
  KVLO::CTargetListing listing;
  LARGE_INTEGER time{};
  EXPECT_EQ(listing.Find(nt + L"\\new\\a.txt", nullptr, &time),
            KVLO::CTargetListing::Answer::kMissing);
  EXPECT_TRUE(listing.DirectoryMissing());
  EXPECT_FALSE(listing.DirectoryListed());
  listing.Created(nt + L"\\new\\a.txt");
  EXPECT_TRUE(listing.DirectoryListed());
  EXPECT_EQ(listing.Find(nt + L"\\NEW\\b.txt", nullptr, &time),
            KVLO::CTargetListing::Answer::kMissing);
  time.QuadPart = 5;
  LARGE_INTEGER size{};
  size.QuadPart = 9;
  listing.Added(nt + L"\\new\\b.txt", time, size);
  time.QuadPart = 0;
  EXPECT_EQ(listing.Find(nt + L"\\new\\B.TXT", nullptr, &time),
            KVLO::CTargetListing::Answer::kFile);
  EXPECT_EQ(time.QuadPart, 5);
  EXPECT_EQ(listing.LastSize(), 9);
  KVLO::CHandle folder;
  ASSERT_EQ(KVLO::OpenNtFile(nt + L"\\", FILE_LIST_DIRECTORY | SYNCHRONIZE, 7,
                             FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, folder),
            STATUS_SUCCESS);
  EXPECT_EQ(listing.Find(nt + L"\\OLD.txt", folder.Get(), &time),
            KVLO::CTargetListing::Answer::kFile);
  EXPECT_EQ(listing.LastSize(), 3);
  EXPECT_FALSE(listing.DirectoryMissing());
}

// The writing threads' folders: each reached relative to the one above it,
// only plain directories held, made when asked for; a held folder cannot be
// renamed; a copy renamed relative to its folder lands there under its
// final name.
TEST(TargetChain, HoldsPlainFoldersOnlyAndRenamesIntoThem) {
  CScratchDir scratch;
  const std::wstring nt = L"\\??\\" + scratch.Path();
  Write(scratch / L"dir\\old.txt", "old");
  Write(scratch / L"file.txt", "file");
  KVLO::CTargetChain chain;
  ASSERT_EQ(chain.OpenRoot(nt), STATUS_SUCCESS);
  struct Case {
    std::wstring target;
    NTSTATUS expected;
  };
  const std::vector<Case> cases = {
      {nt + L"dir\\x.txt", STATUS_SUCCESS},
      {nt + L"x.txt", STATUS_SUCCESS},
      {nt + L"file.txt\\x.txt", STATUS_NOT_A_DIRECTORY},
      {nt + L"missing\\x.txt", STATUS_OBJECT_NAME_NOT_FOUND},
      {nt + L"missing\\deeper\\x.txt", STATUS_OBJECT_NAME_NOT_FOUND},
      {L"\\??\\C:\\elsewhere\\x.txt", STATUS_OBJECT_PATH_INVALID},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(KVLOTest::Narrow(test.target));
    HANDLE handle = nullptr;
    EXPECT_EQ(chain.Reach(test.target, false, nullptr, 0, &handle, nullptr), test.expected);
    EXPECT_EQ(handle != nullptr, test.expected == STATUS_SUCCESS);
  }
  // A link on the way (made by Fixture.cmake) is never entered.
  const std::wstring links = L"\\??\\C:\\kvlo-fixtures\\files\\target-links\\target\\";
  const std::wstring copies = links + L"kvlo-fixtures\\files\\target-links\\source\\";
  const DWORD link = ::GetFileAttributesW((copies.substr(4) + L"sub").c_str());
  if (link != INVALID_FILE_ATTRIBUTES && (link & FILE_ATTRIBUTE_REPARSE_POINT)) {
    KVLO::CTargetChain linked;
    ASSERT_EQ(linked.OpenRoot(links), STATUS_SUCCESS);
    HANDLE handle = nullptr;
    EXPECT_EQ(linked.Reach(copies + L"sub\\x.txt", true, nullptr, 0, &handle, nullptr),
              STATUS_REPARSE_POINT_NOT_RESOLVED);
    EXPECT_EQ(handle, nullptr);
  }

  // Made when missing, and held: no one renames it away meanwhile.
  HANDLE made = nullptr;
  bool created = false;
  ASSERT_EQ(chain.Reach(nt + L"new\\deeper\\x.txt", true, nullptr, 0, &made, &created),
            STATUS_SUCCESS);
  EXPECT_TRUE(created);
  EXPECT_TRUE(Exists(scratch / L"new\\deeper"));
  EXPECT_FALSE(::MoveFileW(Long(scratch / L"new").c_str(), Long(scratch / L"moved").c_str()));
  EXPECT_FALSE(
      ::MoveFileW(Long(scratch / L"new\\deeper").c_str(), Long(scratch / L"moved").c_str()));
  ASSERT_EQ(chain.Reach(nt + L"new\\deeper\\y.txt", true, nullptr, 0, &made, &created),
            STATUS_SUCCESS);
  EXPECT_FALSE(created);

  HANDLE root = nullptr;
  ASSERT_EQ(chain.Reach(nt + L"dir\\x.txt", false, nullptr, 0, &root, nullptr), STATUS_SUCCESS);
  // Each copy: a new file beside its final name, renamed relative to the
  // folder; over an existing name only when replacing.
  struct Rename {
    const wchar_t* name;
    bool replace;
    NTSTATUS expected;
    const char* content;  // of dir\\<name> afterwards
  };
  const Rename renames[] = {
      {L"new.txt", false, STATUS_SUCCESS, "copy 0"},
      {L"b", false, STATUS_SUCCESS, "copy 1"},  // shorter than the rename structure
      {L"old.txt", false, STATUS_OBJECT_NAME_COLLISION, "old"},
      {L"OLD.TXT", true, STATUS_SUCCESS, "copy 3"},
  };
  for (size_t i = 0; i < std::size(renames); ++i) {
    SCOPED_TRACE(i);
    const std::wstring temporary = scratch / (L"dir\\" + KVLO::TemporaryCopyName(0x100 + i));
    Write(temporary, "copy " + std::to_string(i));
    KVLO::CHandle file;
    ASSERT_EQ(KVLO::OpenNtFile(L"\\??\\" + temporary, DELETE | SYNCHRONIZE, 0,
                               FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, file),
              STATUS_SUCCESS);
    EXPECT_EQ(KVLO::RenameOpenFile(file.Get(), renames[i].name, renames[i].replace, root),
              renames[i].expected);
    file.Reset();
    EXPECT_EQ(Read(scratch / (std::wstring(L"dir\\") + renames[i].name)), renames[i].content);
    EXPECT_EQ(Exists(temporary), renames[i].expected != STATUS_SUCCESS);
    ::DeleteFileW(Long(temporary).c_str());
  }
  EXPECT_EQ(KVLOTest::ListNames(scratch / L"dir").size(), 3u);
  chain.Reset();
  EXPECT_TRUE(::MoveFileW(Long(scratch / L"new").c_str(), Long(scratch / L"moved").c_str()));
}

TEST_F(PassThreadsTest, CopyThreadWritesDatedFoldersAndAVolumePrefix) {
  KVLOTest::CFixedClock clock;
  Write(m_source + L"\\one.txt", "one");
  KVLO::SourceMap sources{{m_volume, {Criterion(L"\\*"), Criterion(L"\\one.txt")}}};
  // Four passes within one second: each gets a folder of its own.
  for (int pass = 0; pass < 4; ++pass) {
    if (pass == 3) Write(m_source + L"\\one.txt", "changed");
    CVSSProtectionContainer container;
    KVLO::CCopyThread copy(clock, kTestBuffer);
    PassResult result = Run(
        copy,
        [&](KVLO::CThreadQueue* queue, HANDLE producer) {
          return copy.InitializeThread(queue, producer, m_writerTotal, &container, m_target, L"",
                                       KVLO::ParameterVolumePrefix);
        },
        sources, container);
    // The file comes twice (two criteria): copied once, no failure.
    EXPECT_EQ(result.writer, STATUS_SUCCESS);
  }
  EXPECT_EQ(Read(m_target + L"\\20240311\\C_" + m_source.substr(3) + L"\\one.txt"), "one");
  EXPECT_EQ(Read(m_target + L"\\20240311143005\\C_" + m_source.substr(3) + L"\\one.txt"), "one");
  EXPECT_EQ(Read(m_target + L"\\20240311143005-2\\C_" + m_source.substr(3) + L"\\one.txt"), "one");
  EXPECT_EQ(Read(m_target + L"\\20240311143005-3\\C_" + m_source.substr(3) + L"\\one.txt"),
            "changed");
}

TEST_F(PassThreadsTest, FilesAreReadFromTheShadowCopyAndEverySnapshotIsGivenBack) {
  Write(m_source + L"\\frozen.txt", "before");
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "complete");
    KVLOTest::RemoveTree(m_target);
    MakeDirs(m_scratch / (cancel ? L"snapshots2" : L"snapshots"));
    KVLOTest::CFakeVss fake(m_scratch / (cancel ? L"snapshots2" : L"snapshots"));
    {
      CVSSProtectionContainer container(fake);
      fake.Freeze(m_source);
      KVLO::CVSSProtection* protection = nullptr;
      USHORT index = CVSSProtectionContainer::kNoIndex;
      ASSERT_EQ(container.AddVolume(DeviceOfC().c_str(), &protection, &index), STATUS_SUCCESS);
      Write(m_source + L"\\frozen.txt", "after");
      if (cancel) CCommunicationObject::Instance().SetCancel();
      CAddThread add(KVLO::CTemplateSource::System(), kTestBuffer);
      PassResult result =
          Add(add, {{m_volume, {Criterion(L"\\*")}}}, container, {{m_volume, index}});
      const std::wstring copy = m_target + L"\\" + m_source.substr(3) + L"\\frozen.txt";
      if (cancel) {
        EXPECT_EQ(result.writer, STATUS_REQUEST_ABORTED);
      } else {
        EXPECT_EQ(result.browse, STATUS_SUCCESS);
        EXPECT_EQ(result.writer, STATUS_SUCCESS);
        EXPECT_EQ(Read(copy), "before");
      }
      // The pass ends the shadow copies once its readers have ended.
      container.Clear();
      m_progress.refuse = nullptr;
      CCommunicationObject::Instance().ResetCancel();
    }
    EXPECT_EQ(fake.References(), 0);
    EXPECT_EQ(fake.SnapshotsAlive(), 0u);
    EXPECT_EQ(fake.PropertiesOutstanding(), 0u);
    Write(m_source + L"\\frozen.txt", "before");
  }
}

TEST_F(PassThreadsTest, MirroringDeletesOnlyCoveredFilesWhoseSourceIsGone) {
  std::mt19937 random(20240311);
  const std::wstring copy = m_target + L"\\C_" + m_source.substr(3) + L"\\";
  std::vector<std::wstring> kept, removed;
  for (int i = 0; i < 60; ++i) {
    std::wstring dir =
        L"d" + std::to_wstring(random() % 4) + L"\\e" + std::to_wstring(random() % 3);
    if (i % 7 == 0) dir += L"\\" + std::wstring(150, L'x') + L"\\" + std::wstring(150, L'y');
    const bool doc = random() % 3 != 0;
    const std::wstring name = dir + L"\\f" + std::to_wstring(i) + (doc ? L".doc" : L".txt");
    const bool inSource = random() % 2 == 0;
    if (inSource) Write(m_source + L"\\" + name, "s");
    Write(copy + name, "t");
    (doc && !inSource ? removed : kept).push_back(copy + name);
  }
  // A folder whose source is gone as a whole, with only covered files.
  Write(copy + L"gone\\only.doc", "t");
  removed.push_back(copy + L"gone\\only.doc");
  // Outside the target folder and in another volume's prefix folder: never touched.
  Write(m_scratch / L"outside.doc", "o");
  Write(m_target + L"\\D_x\\f.doc", "o");
  kept.push_back(m_scratch / L"outside.doc");
  kept.push_back(m_target + L"\\D_x\\f.doc");
  // A criterion whose source folder is missing (a removed stick): its copies stay.
  const std::wstring stick = m_scratch / L"stick";
  const std::wstring stickCopy = m_target + L"\\C_" + stick.substr(3) + L"\\keep.doc";
  Write(stickCopy, "t");
  kept.push_back(stickCopy);

  CVSSProtectionContainer container;
  KVLO::CSynchronThread sync(KVLO::CTemplateSource::System(), kTestBuffer);
  KVLO::SourceMap sources{{m_volume, {Criterion(L"\\*.doc"), stick.substr(3) + L"\\*.doc"}}};
  PassResult result = Run(
      sync,
      [&](KVLO::CThreadQueue* queue, HANDLE producer) {
        return sync.InitializeThread(queue, producer, m_writerTotal, &container, &sources, m_target,
                                     L"", KVLO::ParameterVolumePrefix);
      },
      sources, container);
  EXPECT_EQ(result.writer, STATUS_SUCCESS);
  for (const std::wstring& path : kept) EXPECT_TRUE(Exists(path)) << KVLOTest::Narrow(path);
  for (const std::wstring& path : removed) EXPECT_FALSE(Exists(path)) << KVLOTest::Narrow(path);
  EXPECT_FALSE(Exists(copy + L"gone"));
  bool reported = false;
  for (const auto& failed : m_progress.failed) {
    reported |= failed.first == STATUS_OBJECT_PATH_NOT_FOUND &&
                failed.second.find(L"STICK") != std::wstring::npos;
  }
  EXPECT_TRUE(reported);
}

// An update that cannot be made (the new source cannot be read, the old copy
// is held open) leaves the old copy whole; the pass reports the file and
// goes on with the others.
TEST_F(PassThreadsTest, AnUpdateThatCannotBeMadeKeepsTheOldCopyAndThePassGoesOn) {
  const std::wstring copy = m_target + L"\\" + m_source.substr(3) + L"\\";
  for (const wchar_t* name : {L"a.txt", L"b.txt", L"z.txt"}) {
    Write(m_source + L"\\" + name, "old");
    SetWriteTime(m_source + L"\\" + name, 132000000000000000LL);
  }
  ASSERT_EQ(AddAll().writer, STATUS_SUCCESS);
  for (const wchar_t* name : {L"a.txt", L"b.txt", L"z.txt"}) {
    Write(m_source + L"\\" + name, std::string("new ") + KVLOTest::Narrow(name));
  }
  KVLO::CFileHandle source(::CreateFileW(Long(m_source + L"\\a.txt").c_str(), GENERIC_READ, 0,
                                         nullptr, OPEN_EXISTING, 0, nullptr));
  KVLO::CFileHandle target(::CreateFileW(Long(copy + L"b.txt").c_str(), GENERIC_READ, 0, nullptr,
                                         OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(source && target);

  PassResult held = AddAll();
  EXPECT_EQ(held.writer, STATUS_SUCCESS);
  source.Reset();
  target.Reset();
  EXPECT_EQ(Read(copy + L"a.txt"), "old");
  EXPECT_EQ(Read(copy + L"b.txt"), "old");
  EXPECT_EQ(Read(copy + L"z.txt"), "new z.txt");
  ASSERT_EQ(m_progress.failed.size(), 2u);
  EXPECT_EQ(m_progress.failed[0].first, STATUS_SHARING_VIOLATION);
  EXPECT_NE(m_progress.failed[0].second.find(L"a.txt"), std::wstring::npos);
  EXPECT_NE(m_progress.failed[1].second.find(L"b.txt"), std::wstring::npos);
  EXPECT_FALSE(HasTemporaryCopies(m_target));

  EXPECT_EQ(AddAll().writer, STATUS_SUCCESS);
  EXPECT_EQ(Read(copy + L"a.txt"), "new a.txt");
  EXPECT_EQ(Read(copy + L"b.txt"), "new b.txt");
}

// What a killed pass left behind (its temporary copies, in the writer's
// folder, which carries the mark) goes with the next pass, and the folder
// with it; files of such names anywhere else are the user's and stay, and a
// user's folder of that name without the mark is left alone.
TEST_F(PassThreadsTest, LeftoverTemporaryCopiesAreRemovedByTheNextPass) {
  const std::wstring copy = m_target + L"\\" + m_source.substr(3) + L"\\";
  Write(m_source + L"\\sub\\a.txt", "a");
  Write(m_target + L"\\~kvlo.tmp\\~kvlo0000ABCD.tmp", "partial");
  Write(m_target + L"\\~kvlo.tmp\\~KVLO12345678.TMP", "partial");
  ::SetFileAttributesW(Long(m_target + L"\\~kvlo.tmp\\~KVLO12345678.TMP").c_str(),
                       FILE_ATTRIBUTE_READONLY);
  ::SetFileAttributesW(Long(m_target + L"\\~kvlo.tmp").c_str(), KVLO::kTemporaryCopyMark);
  Write(copy + L"sub\\~kvlo0000BEEF.tmp", "the user's");
  ::SetFileAttributesW(Long(copy + L"sub\\~kvlo0000BEEF.tmp").c_str(), KVLO::kTemporaryCopyMark);
  EXPECT_TRUE(KVLO::IsTemporaryCopyName(KVLO::TemporaryCopyName(0xFEDC0123)));
  EXPECT_EQ(AddAll().writer, STATUS_SUCCESS);
  EXPECT_EQ(KVLOTest::FilesBelow(copy),
            (std::vector<std::wstring>{L"sub\\a.txt", L"sub\\~kvlo0000BEEF.tmp"}));
  EXPECT_FALSE(Exists(m_target + L"\\~kvlo.tmp"));

  // A folder of that name that is not the program's.
  Write(m_source + L"\\sub\\b.txt", "b");
  Write(m_target + L"\\~kvlo.tmp\\mine.txt", "the user's");
  EXPECT_EQ(AddAll().writer, STATUS_SUCCESS);
  EXPECT_EQ(Read(m_target + L"\\~kvlo.tmp\\mine.txt"), "the user's");
  EXPECT_EQ(Read(copy + L"sub\\b.txt"), "b");
  EXPECT_FALSE(Exists(m_target + L"\\~kvlo1.tmp"));
}

// Source files whose names look like temporary copies are saved like any
// other: the next pass keeps their copies (copies nothing again), and an
// add pass keeps them once their source is gone.
TEST_F(PassThreadsTest, SourceFilesNamedLikeTemporaryCopiesAreSavedLikeAnyOther) {
  const std::vector<std::wstring> names = {L"~kvlo0000ABCD.tmp", L"sub\\~KVLO12345678.TMP"};
  for (Kind kind : {Kind::kAdd, Kind::kMirror}) {
    SCOPED_TRACE(KindName(kind));
    StartAfresh();
    for (const std::wstring& name : names) {
      Write(m_source + L"\\" + name, "user's " + KVLOTest::Narrow(name));
    }
    // Files the passes copy into the same folders, so that they list them.
    Write(m_source + L"\\plain.txt", "p");
    Write(m_source + L"\\sub\\plain.txt", "p");
    const std::wstring copy = m_target + L"\\" + m_source.substr(3) + L"\\";
    std::vector<uint64_t> first;
    for (int pass = 0; pass < 2; ++pass) {
      ASSERT_EQ(PassOf(kind).writer, STATUS_SUCCESS);
      std::vector<uint64_t> now;
      for (const std::wstring& name : names) {
        EXPECT_EQ(Read(copy + name), "user's " + KVLOTest::Narrow(name));
        now.push_back(FileIndex(copy + name));
      }
      if (pass == 1) {
        EXPECT_EQ(now, first);
      }
      first = now;
    }
    EXPECT_TRUE(m_progress.failed.empty());
    if (kind == Kind::kAdd) {
      for (const std::wstring& name : names) {
        ASSERT_TRUE(::DeleteFileW(Long(m_source + L"\\" + name).c_str()));
      }
      EXPECT_EQ(PassOf(kind).writer, STATUS_SUCCESS);
      for (const std::wstring& name : names) {
        EXPECT_EQ(Read(copy + name), "user's " + KVLOTest::Narrow(name));
      }
    }
  }
}

// A link inside the target folder (made by Fixture.cmake): nothing is written
// or deleted through it, the file behind it is reported, the others are
// saved.
TEST_F(PassThreadsTest, LinksInTheTargetAreNeverWrittenOrDeletedThrough) {
  const std::wstring base = L"C:\\kvlo-fixtures\\files\\target-links";
  m_source = base + L"\\source";
  m_target = base + L"\\target";
  const std::wstring copy = m_target + L"\\" + m_source.substr(3) + L"\\";
  const DWORD link = ::GetFileAttributesW(Long(copy + L"sub").c_str());
  if (link == INVALID_FILE_ATTRIBUTES || !(link & FILE_ATTRIBUTE_REPARSE_POINT)) {
    GTEST_SKIP() << "no directory link (made by tests/files/Fixture.cmake)";
  }
  const std::wstring outside = base + L"\\outside\\";
  for (Kind kind : {Kind::kAdd, Kind::kMirror}) {
    SCOPED_TRACE(KindName(kind));
    m_progress.failed.clear();
    // Older than their sources, and not in the source at all.
    for (const wchar_t* name : {L"a.txt", L"c.txt", L"gone.txt"}) {
      Write(outside + name, "outside");
      SetWriteTime(outside + name, 120000000000000000LL);
    }
    Write(m_source + L"\\sub\\a.txt", "new a");
    Write(m_source + L"\\b.txt", "b");
    Write(m_source + L"\\c.txt", "new c");

    PassResult result = PassOf(kind);
    EXPECT_EQ(result.writer, STATUS_SUCCESS);
    for (const wchar_t* name : {L"a.txt", L"c.txt", L"gone.txt"}) {
      EXPECT_EQ(Read(outside + name), "outside") << KVLOTest::Narrow(name);
    }
    EXPECT_EQ(Read(copy + L"b.txt"), "b");
    bool reported = false;
    for (const auto& failed : m_progress.failed) {
      reported |= failed.first == STATUS_REPARSE_POINT_NOT_RESOLVED &&
                  failed.second.find(L"a.txt") != std::wstring::npos;
    }
    EXPECT_TRUE(reported);
  }
}

// Changes to the source while a mirror pass compares (made from the progress
// callback, when the writing thread reports its first folder): no copy goes
// whose source is still there, and what could not be compared is reported.
TEST_F(PassThreadsTest, AMirrorDeletesOnlyWhatAListingOfItsSourceLacks) {
  // A drive letter whose folder is renamed away (Fixture.cmake): below its
  // root the drive answers "not found", as a removed device does.
  const std::wstring device = L"C:\\kvlo-fixtures\\files\\device\\vol";
  const bool haveDevice = ::GetFileAttributesW(L"M:\\") != INVALID_FILE_ATTRIBUTES &&
                          Exists(device) && ::GetFileAttributesW(L"M:\\data") ==
                                                INVALID_FILE_ATTRIBUTES;
  struct Case {
    const char* label;
    std::wstring folder;  // the source folder of the criterion
    KVLO::SourceMap sources;
    std::wstring copy;  // where its copies go
    std::wstring away;  // renamed to this (and back afterwards)
    std::wstring renamed;
  };
  std::vector<Case> cases = {
      {"the criterion's folder renamed away", m_source + L"\\crit",
       {{m_volume, {Criterion(L"\\crit\\*")}}},
       m_target + L"\\" + m_source.substr(3) + L"\\crit\\", m_source + L"\\crit",
       m_source + L"\\crit-away"},
  };
  if (haveDevice) {
    cases.push_back({"the source's drive letter gone", L"M:\\data", {{L"\\??\\M:\\", {L"data\\*"}}},
                     m_target + L"\\data\\", device, device + L"-away"});
  }
  const std::vector<std::wstring> files = {L"a.txt", L"b.doc", L"sub\\c.txt", L"sub\\deeper\\d"};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.label);
    StartAfresh();
    for (const std::wstring& name : files) Write(test.folder + L"\\" + name, "s");
    ASSERT_EQ(PassOf(Kind::kMirror, 0, &test.sources).writer, STATUS_SUCCESS);
    for (const std::wstring& name : files) ASSERT_EQ(Read(test.copy + name), "s");

    bool changed = false;
    m_progress.refuse = [&](int type, WPARAM, const wchar_t*) {
      if (!changed && type == KVLO::ProgressComparing && OnWriterThread(m_writerThread)) {
        changed = true;
        EXPECT_TRUE(::MoveFileW(test.away.c_str(), test.renamed.c_str()));
      }
      return false;
    };
    PassOf(Kind::kMirror, 0, &test.sources);
    m_progress.refuse = nullptr;
    EXPECT_TRUE(changed);
    if (changed) ::MoveFileW(test.renamed.c_str(), test.away.c_str());
    for (const std::wstring& name : files) {
      EXPECT_EQ(Read(test.copy + name), "s") << KVLOTest::Narrow(name);
    }
    EXPECT_FALSE(m_progress.failed.empty());
    if (test.folder.rfind(L"M:", 0) == 0) KVLOTest::RemoveTree(test.folder);
  }
  if (!haveDevice) GTEST_SKIP() << "no drive M: (made by tests/files/Fixture.cmake)";
}

// A target folder swapped, while the pass works below it, for one that
// holds a link leading outside (made by Fixture.cmake): nothing outside the
// target is written or deleted. An add pass swaps it between two files of
// one folder, a mirror pass while it compares that folder's files.
TEST_F(PassThreadsTest, AFolderSwappedDuringThePassLeadsNowhereOutside) {
  const std::wstring fixtures = L"C:\\kvlo-fixtures\\files\\target-swap\\";
  for (const wchar_t* name : {L"add", L"mirror"}) {
    const DWORD link = ::GetFileAttributesW((fixtures + name + L"\\spare\\G").c_str());
    if (link == INVALID_FILE_ATTRIBUTES || !(link & FILE_ATTRIBUTE_REPARSE_POINT)) {
      GTEST_SKIP() << "no folder to swap in (made by tests/files/Fixture.cmake)";
    }
  }
  for (Kind kind : {Kind::kAdd, Kind::kMirror}) {
    SCOPED_TRACE(KindName(kind));
    m_progress.failed.clear();
    const std::wstring base = fixtures + (kind == Kind::kAdd ? L"add" : L"mirror");
    const std::wstring outside = base + L"\\outside\\";
    m_source = base + L"\\source";
    m_target = base + L"\\target";
    const std::wstring copy = m_target + L"\\" + m_source.substr(3) + L"\\";
    // No link in either tree (a swap is undone below), so they go whole.
    KVLOTest::RemoveTree(m_source);
    KVLOTest::RemoveTree(m_target);
    std::vector<std::wstring> files = {L"H\\G\\a.txt", L"H\\G\\z\\f1.txt", L"H\\G\\z\\f2.txt",
                                       L"H\\G\\z\\f3.txt"};
    if (kind == Kind::kMirror) {
      for (int i = 0; i < 60; ++i) files.push_back(L"H\\h" + std::to_wstring(100 + i) + L".txt");
      for (const std::wstring& file : files) Write(m_source + L"\\" + file, "s");
      ASSERT_EQ(PassOf(kind).writer, STATUS_SUCCESS);
    } else {
      for (const std::wstring& file : files) Write(m_source + L"\\" + file, "s");
    }

    // The writing thread's steps: before each element of an add pass, for
    // each file a mirror pass compares (the 40th is among the 60 of H).
    int steps = 0;
    bool swapped = false;
    m_progress.refuse = [&](int type, WPARAM, const wchar_t*) {
      if (type == KVLO::ProgressStep && OnWriterThread(m_writerThread) &&
          ++steps == (kind == Kind::kAdd ? 2 : 40)) {
        swapped = ::MoveFileW((copy + L"H").c_str(), (copy + L"H-old").c_str()) &&
                  ::MoveFileW((base + L"\\spare").c_str(), (copy + L"H").c_str());
      }
      return false;
    };
    PassOf(kind);
    m_progress.refuse = nullptr;
    EXPECT_EQ(KVLOTest::ListNames(outside),
              (std::vector<std::wstring>{L"g-victim.txt", L"z"}));
    EXPECT_EQ(KVLOTest::ListNames(outside + L"z"),
              (std::vector<std::wstring>{L"f1.txt", L"victim.txt"}));
    for (const wchar_t* file : {L"g-victim.txt", L"z\\f1.txt", L"z\\victim.txt"}) {
      EXPECT_EQ(Read(outside + file), "outside") << KVLOTest::Narrow(file);
    }
    if (swapped) {
      ASSERT_TRUE(::MoveFileW((copy + L"H").c_str(), (base + L"\\spare").c_str()));
    } else {
      // The folder was held: every copy is where it belongs.
      for (const std::wstring& file : files) {
        EXPECT_EQ(Read(copy + file), "s") << KVLOTest::Narrow(file);
      }
    }
  }
}

// What a mirror pass cannot do is reported and counted: a target folder it
// cannot list, a copy it cannot delete. The rest is mirrored.
TEST_F(PassThreadsTest, AMirrorReportsWhatItCannotListOrDelete) {
  const std::wstring copy = m_target + L"\\" + m_source.substr(3) + L"\\";
  Write(m_source + L"\\keep.txt", "k");
  Write(m_source + L"\\locked\\here.txt", "h");
  ASSERT_EQ(PassOf(Kind::kMirror).writer, STATUS_SUCCESS);
  Write(copy + L"locked\\gone.txt", "t");
  Write(copy + L"held.txt", "t");
  Write(copy + L"gone.txt", "t");
  // Listing needs the folder opened, deleting the file opened for delete:
  // handles that do not share that refuse both.
  KVLO::CFileHandle folder(::CreateFileW(Long(copy + L"locked").c_str(), GENERIC_READ, 0, nullptr,
                                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  KVLO::CFileHandle file(::CreateFileW(Long(copy + L"held.txt").c_str(), GENERIC_READ,
                                       FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(folder && file);
  CVSSProtectionContainer container;
  KVLO::CSynchronThread sync(KVLO::CTemplateSource::System(), kTestBuffer);
  const KVLO::SourceMap sources{{m_volume, {Criterion(L"\\*")}}};
  PassResult result = Run(
      sync,
      [&](KVLO::CThreadQueue* queue, HANDLE producer) {
        return sync.InitializeThread(queue, producer, m_writerTotal, &container, &sources,
                                     m_target, L"", 0);
      },
      sources, container);
  folder.Reset();
  file.Reset();
  EXPECT_EQ(result.writer, STATUS_SUCCESS);
  EXPECT_FALSE(Exists(copy + L"gone.txt"));
  EXPECT_TRUE(Exists(copy + L"held.txt"));
  EXPECT_TRUE(Exists(copy + L"locked\\gone.txt"));
  EXPECT_EQ(Read(copy + L"keep.txt"), "k");
  EXPECT_EQ(sync.FailedFiles(), m_progress.failed.size());
  bool listing = false, deleting = false;
  for (const auto& [status, path] : m_progress.failed) {
    listing |= status == STATUS_SHARING_VIOLATION && path.find(L"locked") != std::wstring::npos &&
               path.find(L"here.txt") == std::wstring::npos;
    deleting |= status == STATUS_SHARING_VIOLATION && path.find(L"held.txt") != std::wstring::npos;
  }
  EXPECT_TRUE(listing);
  EXPECT_TRUE(deleting);
}

// Names Windows allows but rarely sees, through each kind of pass, with a
// second pass after changes: the copies follow their sources.
TEST_F(PassThreadsTest, OddNamesAreCopiedUpdatedAndMirrored) {
  const std::wstring deep =
      std::wstring(L"deep\\") + std::wstring(150, L'd') + L"\\" + std::wstring(150, L'e') + L"\\";
  const std::vector<std::wstring> names = {
      L"dot.",      L"space ",       L"dir.\\inner.", L"dir \\inner ", L"astral \xD83D\xDE00.txt",
      L"plain.txt", deep + L"long.", L"gone.",        L"gone ",
  };
  for (Kind kind : {Kind::kAdd, Kind::kDated, Kind::kMirror}) {
    SCOPED_TRACE(KindName(kind));
    StartAfresh();
    for (size_t i = 0; i < names.size(); ++i) {
      Write(m_source + L"\\" + names[i], "first " + std::to_string(i));
      SetWriteTime(m_source + L"\\" + names[i], 132000000000000000LL);
    }
    ASSERT_EQ(PassOf(kind).writer, STATUS_SUCCESS);
    // Changes: every other file newer, two gone.
    std::vector<std::wstring> now;
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i].rfind(L"gone", 0) == 0) {
        ASSERT_TRUE(::DeleteFileW(Long(m_source + L"\\" + names[i]).c_str()));
        continue;
      }
      if (i % 2 == 0) Write(m_source + L"\\" + names[i], "second " + std::to_string(i));
      now.push_back(names[i]);
    }
    std::sort(now.begin(), now.end());
    EXPECT_EQ(PassOf(kind).writer, STATUS_SUCCESS);
    EXPECT_TRUE(m_progress.failed.empty());
    EXPECT_FALSE(HasTemporaryCopies(m_target));
    const std::wstring copy = kind == Kind::kDated
                                  ? m_target + L"\\20240311143005\\" + m_source.substr(3) + L"\\"
                                  : m_target + L"\\" + m_source.substr(3) + L"\\";
    std::vector<std::wstring> copies = KVLOTest::FilesBelow(copy);
    if (kind == Kind::kAdd) {
      // An add pass keeps what the source no longer has.
      EXPECT_EQ(copies.size(), names.size());
    } else {
      EXPECT_EQ(copies, now);
    }
    for (const std::wstring& name : now) {
      EXPECT_EQ(Read(copy + name), Read(m_source + L"\\" + name)) << KVLOTest::Narrow(name);
    }
  }
}

// A file replaced by a folder of the same name, a folder by a file, and a
// folder deleted: an add pass reports the first two and goes on, a mirror
// pass replaces the target of the other kind and removes the deleted folder;
// no pass fails at those names. Names ending in a space are names like any
// other.
TEST_F(PassThreadsTest, AFileReplacedByAFolderAndTheReverse) {
  for (const std::wstring end : {L"", L" "}) {
    for (Kind kind : {Kind::kAdd, Kind::kMirror}) {
      SCOPED_TRACE(KindName(kind) + std::string(end.empty() ? "" : ", names ending in a space"));
      StartAfresh();
      const std::wstring a = L"a.txt" + end, b = L"b" + end, d = L"d" + end;
      Write(m_source + L"\\" + a, "file a");
      Write(m_source + L"\\" + b + L"\\inner.txt", "inner b");
      Write(m_source + L"\\c.txt", "c");
      Write(m_source + L"\\" + d + L"\\deeper\\inner.txt", "inner d");
      ASSERT_EQ(PassOf(kind).writer, STATUS_SUCCESS);
      ASSERT_TRUE(::DeleteFileW(Long(m_source + L"\\" + a).c_str()));
      Write(m_source + L"\\" + a + L"\\inner.txt", "inner a");
      KVLOTest::RemoveTree(m_source + L"\\" + b);
      Write(m_source + L"\\" + b, "file b");
      Write(m_source + L"\\c.txt", "c changed");
      KVLOTest::RemoveTree(m_source + L"\\" + d);
      ASSERT_FALSE(Exists(m_source + L"\\" + d));

      for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(PassOf(kind).writer, STATUS_SUCCESS);
        const std::wstring copy = m_target + L"\\" + m_source.substr(3) + L"\\";
        EXPECT_EQ(Read(copy + L"c.txt"), "c changed");
        if (kind == Kind::kMirror) {
          EXPECT_EQ(KVLOTest::FilesBelow(copy), KVLOTest::FilesBelow(m_source));
          EXPECT_EQ(Read(copy + a + L"\\inner.txt"), "inner a");
          EXPECT_EQ(Read(copy + b), "file b");
          EXPECT_FALSE(Exists(copy + d));
          EXPECT_TRUE(m_progress.failed.empty());
        } else {
          EXPECT_EQ(Read(copy + a), "file a");
          EXPECT_EQ(Read(copy + b + L"\\inner.txt"), "inner b");
          EXPECT_EQ(Read(copy + d + L"\\deeper\\inner.txt"), "inner d");
          ASSERT_EQ(m_progress.failed.size(), 2u);
          m_progress.failed.clear();
        }
      }
    }
  }
}

// A folder that cannot be listed is reported and skipped, wherever it sorts:
// the others are copied and the pass ends as it would without it.
TEST_F(PassThreadsTest, AFolderThatCannotBeListedIsReportedWhereverItSorts) {
  for (const wchar_t* locked : {L"a-first", L"z-last"}) {
    SCOPED_TRACE(KVLOTest::Narrow(locked));
    StartAfresh();
    Write(m_source + L"\\a-first\\one.txt", "one");
    Write(m_source + L"\\m-middle\\two.txt", "two");
    Write(m_source + L"\\z-last\\three.txt", "three");
    // Listing a folder needs it opened; a handle without sharing refuses that.
    KVLO::CFileHandle held(::CreateFileW(Long(m_source + L"\\" + locked).c_str(), GENERIC_READ, 0,
                                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                         nullptr));
    ASSERT_TRUE(held);
    PassResult result = AddAll();
    held.Reset();
    EXPECT_EQ(result.browse, STATUS_SUCCESS);
    EXPECT_EQ(result.writer, STATUS_SUCCESS);
    const std::wstring copy = m_target + L"\\" + m_source.substr(3) + L"\\";
    EXPECT_EQ(Read(copy + L"m-middle\\two.txt"), "two");
    ASSERT_EQ(m_progress.failed.size(), 1u);
    EXPECT_NE(m_progress.failed[0].second.find(locked), std::wstring::npos);
  }
}

// An add pass replaces only the copy it compared: a file that appears under
// a new name while the pass copies its source stays as it is, and the
// source is reported.
TEST_F(PassThreadsTest, AFileThatAppearsMeanwhileIsNotReplacedUnseen) {
  const std::wstring copy = m_target + L"\\" + m_source.substr(3) + L"\\";
  constexpr size_t kSize = 8 * kTestBuffer;
  Write(m_source + L"\\big.bin", Pattern(kSize, 5));
  bool appeared = false;
  m_progress.refuse = [&](int type, WPARAM, const wchar_t* path) {
    if (!appeared && type == KVLO::ProgressCopying && path != nullptr &&
        std::wstring(path).find(L"big.bin") != std::wstring::npos) {
      appeared = true;
      Write(copy + L"big.bin", "the user's own");
    }
    return false;
  };
  CVSSProtectionContainer container;
  CAddThread add(KVLO::CTemplateSource::System(), kTestBuffer);
  KVLO::SourceMap sources{{m_volume, {Criterion(L"\\*")}}};
  PassResult result = Run(
      add,
      [&](KVLO::CThreadQueue* queue, HANDLE producer) {
        m_writerTotal->store(kSize);
        return add.InitializeThread(queue, producer, m_writerTotal, &container, m_target, L"", 0);
      },
      sources, container, {}, 0, false);
  m_progress.refuse = nullptr;
  ASSERT_TRUE(appeared);
  EXPECT_EQ(result.writer, STATUS_SUCCESS);
  EXPECT_EQ(Read(copy + L"big.bin"), "the user's own");
  ASSERT_EQ(m_progress.failed.size(), 1u);
  EXPECT_EQ(m_progress.failed[0].first, STATUS_OBJECT_NAME_COLLISION);
  EXPECT_FALSE(HasTemporaryCopies(m_target));
}

// The second copying thread that fails in a job leaves that job and those
// it had not taken to the writing thread: nothing handed over is lost, and
// nothing more is handed to it.
TEST(CopyHelper, AThreadThatFailsLeavesItsJobsToTheWriter) {
  KVLO::CHandle gate(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::atomic<int> calls{0};
  KVLO::CCopyHelper helper;
  ASSERT_EQ(helper.Start([&](const KVLO::CCopyHelper::Job& job, KVLO::CFileCopier&,
                             HANDLE, std::wstring*) -> NTSTATUS {
              ++calls;
              ::WaitForSingleObject(gate.Get(), 10000);
              if (job.target == L"1") return STATUS_ACCESS_DENIED;
              if (job.target == L"2") throw std::runtime_error("copy failed");
              return STATUS_SUCCESS;
            }),
            STATUS_SUCCESS);
  auto job = [](int i) {
    return KVLO::CCopyHelper::Job{L"source", std::to_wstring(i), KVLO::FileRecord{}, false,
                                  KVLO::CHandle()};
  };
  KVLO::CCopyHelper::Job first = job(0);
  ASSERT_TRUE(helper.HandOver(first));
  for (int i = 0; i < 1000 && calls == 0; ++i) ::Sleep(5);
  ASSERT_EQ(calls.load(), 1);
  // Four wait beside the one being copied; a fifth is refused.
  for (int i = 1; i <= 4; ++i) {
    KVLO::CCopyHelper::Job next = job(i);
    EXPECT_TRUE(helper.HandOver(next)) << i;
  }
  KVLO::CCopyHelper::Job refused = job(5);
  EXPECT_FALSE(helper.HandOver(refused));
  ::SetEvent(gate.Get());
  for (int i = 0; i < 1000 && calls < 3; ++i) ::Sleep(5);
  ::Sleep(50);
  KVLO::CCopyHelper::Job late = job(6);
  EXPECT_FALSE(helper.HandOver(late));
  helper.Finish();
  const std::vector<KVLO::CCopyHelper::Failure> failures = helper.TakeFailures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].status, STATUS_ACCESS_DENIED);
  EXPECT_EQ(failures[0].path, L"1");
  std::vector<std::wstring> unfinished;
  for (const KVLO::CCopyHelper::Job& left : helper.TakeUnfinished()) {
    unfinished.push_back(left.target);
  }
  EXPECT_EQ(unfinished, (std::vector<std::wstring>{L"2", L"3", L"4"}));
}

}  // namespace
