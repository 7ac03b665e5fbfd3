/*
 * Tests a thread wrapper through its whole life: starting a thread suspended or running, suspend
 * and resume counts, exit codes, and Close, which waits for the thread and ends one that overruns
 * the wait. It also checks that the routine template turns a null parameter or an escaping
 * exception into the thread's status, and that a file-information setter on a thread base class
 * works. Bodies such as Worker and Thrower run through KVLO::ThreadRoutine, which receives the
 * object pointer as the thread parameter. Tests that read the exit code after Close first
 * duplicate the handle, because Close releases the wrapper's handle and clears its id.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <stdexcept>
#include <string>

#include "core/Handles.h"
#include "core/LogFile.h"
#include "core/Status.h"
#include "files/ThreadBase.h"
#include "core/ThreadObject.h"
#include "support/TestSupport.h"

using KVLO::CThreadObject;

namespace {

// Body run by ThreadRoutine: it counts its runs, can block on a manual-reset event so the test
// decides when the thread ends, and returns `result`, which becomes the thread's exit code.
struct Worker {
  std::atomic<int> runs{0};
  HANDLE release = nullptr;
  NTSTATUS result = STATUS_SUCCESS;
  NTSTATUS Body() {
    ++runs;
    // With release null the body returns at once. A test that sets release must signal the event,
    // or the thread stays in this wait and Close has to end it forcibly.
    if (release) ::WaitForSingleObject(release, INFINITE);
    return result;
  }
};

// Never returns, so only a forced end stops it; it gives Close a thread that cannot finish within
// any timeout.
DWORD WINAPI StuckRoutine(void*) {
  for (;;) ::Sleep(50);
}

}  // namespace

TEST(ThreadObject, CreateSuspendedResumeAndExitCode) {
  Worker worker;
  worker.result = STATUS_DISK_FULL;
  CThreadObject thread;
  EXPECT_EQ(thread.GetExitCode(), 0u);  // no thread yet
  // A first argument of 1 starts the thread suspended, as the checks below show: runs stays 0
  // after 50 ms and Resume reports a previous count of 1. The other tests pass 0 and the thread
  // runs at once.
  ASSERT_EQ(thread.CreateUserThread(1, 0, 0, KVLO::ThreadRoutine<Worker, &Worker::Body>, &worker),
            0u);
  ASSERT_NE(thread.GetHandle(), nullptr);
  EXPECT_NE(thread.GetThreadId(), 0u);
  // Created suspended: still active, the body has not run.
  ::Sleep(50);
  EXPECT_TRUE(thread.IsRunning());
  EXPECT_EQ(worker.runs.load(), 0);

  DWORD previous = 99;
  // Resume hands back the suspend count from before the call, so 1 means only the suspension from
  // creation was pending and the thread now runs.
  ASSERT_EQ(thread.Resume(&previous), 0u);
  EXPECT_EQ(previous, 1u);
  // Waiting on the handle proves the thread has ended before IsRunning and the exit code are read;
  // polling could catch it mid-run.
  ASSERT_EQ(::WaitForSingleObject(thread.GetHandle(), 10000), WAIT_OBJECT_0);
  EXPECT_FALSE(thread.IsRunning());
  // The NTSTATUS from the body reaches the exit code bit for bit through the DWORD cast.
  EXPECT_EQ(thread.GetExitCode(), static_cast<DWORD>(STATUS_DISK_FULL));
  EXPECT_EQ(worker.runs.load(), 1);
  // Closing an ended thread with a zero wait succeeds and empties the object, so both getters
  // below read zero.
  EXPECT_EQ(thread.Close(0), 0u);
  EXPECT_EQ(thread.GetHandle(), nullptr);
  EXPECT_EQ(thread.GetThreadId(), 0u);
}

TEST(ThreadObject, RoutineRejectsNullParameter) {
  CThreadObject thread;
  // With a null parameter Worker::Body is never entered; the routine ends the thread with
  // STATUS_INVALID_PARAMETER instead of dereferencing it.
  ASSERT_EQ(thread.CreateUserThread(0, 0, 0, KVLO::ThreadRoutine<Worker, &Worker::Body>, nullptr),
            0u);
  ASSERT_EQ(::WaitForSingleObject(thread.GetHandle(), 10000), WAIT_OBJECT_0);
  EXPECT_EQ(thread.GetExitCode(), static_cast<DWORD>(STATUS_INVALID_PARAMETER));
  thread.Close(0);
}

TEST(ThreadObject, CloseTerminatesStuckThreadWithUnsuccessful) {
  CThreadObject thread;
  ASSERT_EQ(thread.CreateUserThread(0, 64 * 1024, 0, StuckRoutine, nullptr), 0u);
  HANDLE copy = nullptr;
  // The duplicate keeps the thread object alive and queryable after Close has released the
  // wrapper's own handle.
  ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), thread.GetHandle(), ::GetCurrentProcess(),
                                &copy, 0, FALSE, DUPLICATE_SAME_ACCESS));
  KVLO::CHandle keep(copy);
  // StuckRoutine never returns, so the 2000 ms wait runs out and the thread is ended forcibly;
  // Close still returns 0 and clears the handle.
  EXPECT_EQ(thread.Close(2000), 0u);
  EXPECT_EQ(thread.GetHandle(), nullptr);
  ASSERT_EQ(::WaitForSingleObject(keep.Get(), 5000), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(::GetExitCodeThread(keep.Get(), &code));
  // The exception cases below pair STATUS_UNSUCCESSFUL with c0000001, and this is the same value:
  // a thread ended by Close gets that status.
  EXPECT_EQ(code, 0xC0000001u);
}

TEST(ThreadObject, CloseWaitsForThreadThatEndsInTime) {
  Worker worker;
  KVLO::CHandle release(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  worker.release = release.Get();
  CThreadObject thread;
  ASSERT_EQ(thread.CreateUserThread(0, 0, 0, KVLO::ThreadRoutine<Worker, &Worker::Body>, &worker),
            0u);
  HANDLE copy = nullptr;
  ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), thread.GetHandle(), ::GetCurrentProcess(),
                                &copy, 0, FALSE, DUPLICATE_SAME_ACCESS));
  KVLO::CHandle keep(copy);
  ::SetEvent(release.Get());
  EXPECT_EQ(thread.Close(10000), 0u);
  DWORD code = 1;
  ASSERT_TRUE(::GetExitCodeThread(keep.Get(), &code));
  EXPECT_EQ(code, 0u);
}

TEST(ThreadObject, SuspendAndResumeCounts) {
  Worker worker;
  KVLO::CHandle release(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  worker.release = release.Get();
  CThreadObject thread;
  ASSERT_EQ(thread.CreateUserThread(0, 0, 0, KVLO::ThreadRoutine<Worker, &Worker::Body>, &worker),
            0u);
  DWORD previous = 99;
  // The thread is running (blocked in its body), so Suspend reports 0. Resume then reports 1,
  // which shows each call returns the count from before it.
  ASSERT_EQ(thread.Suspend(&previous), 0u);
  EXPECT_EQ(previous, 0u);
  ASSERT_EQ(thread.Resume(&previous), 0u);
  EXPECT_EQ(previous, 1u);
  ::SetEvent(release.Get());
  EXPECT_EQ(thread.Close(10000), 0u);
}

// A thread whose status happens to be STILL_ACTIVE (259) has still ended.
TEST(ThreadObject, IsRunningAsksTheHandleNotTheExitCode) {
  Worker worker;
  // The body returns 259, the same value as STILL_ACTIVE, so an exit-code check would wrongly take
  // the ended thread for a running one.
  worker.result = static_cast<NTSTATUS>(STILL_ACTIVE);
  CThreadObject thread;
  EXPECT_FALSE(thread.IsRunning());  // no thread yet
  ASSERT_EQ(thread.CreateUserThread(0, 0, 0, KVLO::ThreadRoutine<Worker, &Worker::Body>, &worker),
            0u);
  HANDLE copy = nullptr;
  ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), thread.GetHandle(), ::GetCurrentProcess(),
                                &copy, 0, FALSE, DUPLICATE_SAME_ACCESS));
  KVLO::CHandle keep(copy);
  ASSERT_EQ(::WaitForSingleObject(thread.GetHandle(), 10000), WAIT_OBJECT_0);
  EXPECT_FALSE(thread.IsRunning());
  EXPECT_EQ(thread.GetExitCode(), static_cast<DWORD>(STILL_ACTIVE));
  // Close does not take the ended thread for a stuck one.
  EXPECT_EQ(thread.Close(0), 0u);
  DWORD code = 0;
  ASSERT_TRUE(::GetExitCodeThread(keep.Get(), &code));
  // The exit code is still 259 and not the forced-end status, so Close saw the thread as ended
  // even with a zero wait.
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
}

// An exception that reaches the thread routine becomes the thread's status
// and leaves a line in the log.
namespace {
// Kind 0 throws a std::runtime_error with `text`, kind 1 throws std::bad_alloc, and any other kind
// throws the int itself, which is not a std::exception.
struct Thrower {
  int kind;
  std::string text;
  NTSTATUS Body() {
    if (kind == 0) throw std::runtime_error(text);
    if (kind == 1) throw std::bad_alloc();
    throw kind;
  }
};
}  // namespace

TEST(ThreadObject, ExceptionAtTheRoutineEdgeIsLoggedAndBecomesTheStatus) {
  KVLO::CLogFile& log = KVLO::CLogFile::Instance();
  // The log singleton is opened only if no earlier test did; the search below reads its file.
  if (!log.IsOpen()) {
    ASSERT_EQ(log.Open(), STATUS_SUCCESS);
  }
  // The process id makes the message unique to this run, so a line left in the shared log by an
  // earlier run cannot satisfy the search.
  const std::string marker = "thrown by the body " + std::to_string(::GetCurrentProcessId());
  struct Case {
    int kind;
    NTSTATUS status;
    std::wstring logged;
  };
  // bad_alloc maps to STATUS_INSUFFICIENT_RESOURCES and every other exception to
  // STATUS_UNSUCCESSFUL. The log line carries what(), or a fixed placeholder for a non-std
  // exception, followed by the status in lower-case hex.
  const Case cases[] = {
      {0, STATUS_UNSUCCESSFUL,
       L"ThreadRoutine() exception '" + std::wstring(marker.begin(), marker.end()) + L"' c0000001"},
      {1, STATUS_INSUFFICIENT_RESOURCES, L"ThreadRoutine() exception 'std::bad_alloc' c000009a"},
      {2, STATUS_UNSUCCESSFUL, L"ThreadRoutine() exception '(not a std::exception)' c0000001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    Thrower body{c.kind, marker};
    CThreadObject thread;
    ASSERT_EQ(thread.CreateUserThread(0, 0, 0, KVLO::ThreadRoutine<Thrower, &Thrower::Body>, &body),
              0u);
    ASSERT_EQ(::WaitForSingleObject(thread.GetHandle(), 10000), WAIT_OBJECT_0);
    EXPECT_EQ(thread.GetExitCode(), static_cast<DWORD>(c.status));
    // One line from the thrower's thread carries the exception.
    wchar_t tid[16];
    swprintf(tid, 16, L"[%04x]ThreadObject(", static_cast<unsigned>(thread.GetThreadId()));
    std::wstring text = KVLOTest::ReadUtf16(log.FilePath());
    bool found = false;
    // Visits each occurrence of the thread's prefix; a candidate line runs to the next CRLF and
    // matches when it holds ") " followed by the expected text.
    for (size_t at = text.find(tid); at != std::wstring::npos && !found;
         at = text.find(tid, at + 1)) {
      // When no CRLF follows, npos minus at exceeds the remaining length, so substr takes the rest
      // of the text.
      std::wstring line = text.substr(at, text.find(L"\r\n", at) - at);
      found = line.find(L") " + c.logged) != std::wstring::npos;
    }
    EXPECT_TRUE(found) << KVLOTest::Narrow(c.logged);
    thread.Close(0);
  }
}

// An empty subclass gives the tests an object of the base type to call SetFileBasicInformation on.
class ThreadBaseProbe : public KVLO::CThreadBase {};

TEST(ThreadBase, SetFileBasicInformationCopiesTimesAndAttributes) {
  KVLOTest::CScratchDir dir;
  std::wstring path = dir / L"target.txt";
  // The handle is opened with write-attributes access and no sharing; CREATE_NEW makes the call
  // fail if the scratch file already exists.
  KVLO::CFileHandle file(::CreateFileW(path.c_str(),
                                       GENERIC_READ | GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, 0,
                                       nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(file.IsValid());

  KVLO::FileRecord record;
  record.lastAccessTime.QuadPart = 132000000000000000LL;  // 2019
  record.lastWriteTime.QuadPart = 131000000000000000LL;   // 2016
  record.creationTime.QuadPart = 130000000000000000LL;
  record.changeTime.QuadPart = 131000000000000000LL;
  record.attributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE;
  ThreadBaseProbe base;
  ASSERT_EQ(base.SetFileBasicInformation(file.Get(), &record, path.c_str()), STATUS_SUCCESS);
  // The handle is closed before the attributes and times are read back by path.
  file.Reset();

  WIN32_FILE_ATTRIBUTE_DATA data{};
  ASSERT_TRUE(::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data));
  // Only READONLY and HIDDEN are compared; ARCHIVE is masked out of the check.
  EXPECT_EQ(data.dwFileAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN),
            static_cast<DWORD>(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  ULARGE_INTEGER written{};
  written.LowPart = data.ftLastWriteTime.dwLowDateTime;
  written.HighPart = data.ftLastWriteTime.dwHighDateTime;
  // The last-write time must read back exactly as set in the record, to the 100 ns unit.
  EXPECT_EQ(written.QuadPart, 131000000000000000ULL);
  ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(ThreadBase, SetFileBasicInformationRejectsMissingArguments) {
  ThreadBaseProbe base;
  KVLO::FileRecord record;
  // Each missing argument alone gives STATUS_INVALID_PARAMETER; the current-process pseudo-handle
  // serves only as a non-null handle.
  EXPECT_EQ(base.SetFileBasicInformation(nullptr, &record, L"x"), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(base.SetFileBasicInformation(::GetCurrentProcess(), nullptr, L"x"),
            STATUS_INVALID_PARAMETER);
}
