/*
 * Keeps one directory watch per criterion on its own thread and has a supervising thread rebuild
 * that set from the job. WatchConfiguration calls Reload once at start and again on each
 * config-changed event. Reload keeps watches whose criterion is still listed, stops the rest, and
 * starts new CWatchThread objects suspended, then resumed. Each CWatchThread chooses a directory
 * in InitializeThread. WatchDirectory then loops over overlapped ReadDirectoryChangesW reads,
 * filters them with Counts, waits the delay with Pause and sets the shared start event. m_listLock
 * guards every change to m_watches so that other threads can list the watches.
 */
#include "engine/WatcherThread.h"

#include <algorithm>
#include <new>
#include <utility>

#include "core/CommunicationObject.h"
#include "core/LogFile.h"
#include "core/NativeEvent.h"
#include "core/Status.h"
#include "engine/Configuration.h"
#include "storage/Storage.h"

KVLO_LOG_MODULE("WatcherThread");

namespace KVLO {

namespace {

// File-name changes cover creation, deletion and renaming; last-write covers content writes.
// Attribute, size and security changes are not requested.
constexpr DWORD kChangeFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE;

}  // namespace

// ---------------------------------------------------------------------------
// CWatchThread

CWatcherThread::CWatchThread::CWatchThread(const Setup& setup) : m_setup(setup) {}

// The stop is signalled before Close so that WatchDirectory's waits and Pause return at once.
// Uninitialize then cancels any read still pending before the buffer is freed.
CWatcherThread::CWatchThread::~CWatchThread() {
  if (m_thread.IsValid() && IsRunning()) {
    SignalStop();
    Close(kEndWaitMs);
  }
  Uninitialize();
}

// Traced cases: "C:\Data\" keeps path and directory equal. A directory "C:\Data" becomes
// "C:\Data\" for both. "C:\Data\a.txt" gets the directory "C:\Data", so the whole tree is watched.
// "a.txt" gets an empty directory, which OpenDirectory keeps retrying.
NTSTATUS CWatcherThread::CWatchThread::InitializeThread(HANDLE startEvent,
                                                        const std::wstring& criterion,
                                                        uint32_t delayMinutes) {
  // Uninitialize cancels a read left by an earlier run before the buffer and events are replaced.
  Uninitialize();
  KVLO_RETURN_IF_FAILED(Initialize());
  m_criterion = criterion;
  m_watchedPath = criterion;
  m_startEvent = startEvent;
  ULONG attributes = 0;
  if (!m_watchedPath.empty() && m_watchedPath.back() == L'\\') {
    m_watchedDirectory = m_watchedPath;
  } else if (!m_watchedPath.empty() &&
             Storage::GetAttributes(m_watchedPath, &attributes) == STATUS_SUCCESS &&
             (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    m_watchedPath += L'\\';
    m_watchedDirectory = m_watchedPath;
  } else {
    // A file, a pattern, or something that cannot be read: its folder.
    const size_t slash = m_watchedPath.rfind(L'\\');
    m_watchedDirectory =
        slash == std::wstring::npos ? std::wstring() : m_watchedPath.substr(0, slash);
  }
  SetDelay(delayMinutes);
  // The checks come after every field is stored, so a failed call still leaves the events and
  // buffer allocated; the destructor frees them.
  if (m_watchedPath.empty() || m_startEvent == nullptr) return STATUS_UNSUCCESSFUL;
  return STATUS_SUCCESS;
}

// Interlocked because Reload calls this on the watcher thread while WatchDirectory reads m_delay
// on the watch thread.
void CWatcherThread::CWatchThread::SetDelay(uint32_t delayMinutes) {
  ::InterlockedExchange(&m_delay, static_cast<LONG>(delayMinutes));
}

void CWatcherThread::CWatchThread::SignalStop() {
  if (m_stopEvent.IsValid()) ::NtSetEvent(m_stopEvent.Get(), nullptr);
}

NTSTATUS CWatcherThread::CWatchThread::Initialize() {
  Uninitialize();
  KVLO_RETURN_IF_FAILED(CreateEvents());
  // nothrow turns a failed allocation into a status instead of an exception.
  m_buffer.reset(new (std::nothrow) unsigned char[kBufferSize]);
  if (!m_buffer) return StatusFromWin32Error(ERROR_NOT_ENOUGH_MEMORY);
  m_bufferSize = kBufferSize;
  return STATUS_SUCCESS;
}

void CWatcherThread::CWatchThread::Uninitialize() {
  // The directory goes first: no read may still write into the buffer.
  CancelPendingRead();
  CloseEvents();
  m_buffer.reset();
  m_bufferSize = 0;
}

NTSTATUS CWatcherThread::CWatchThread::CreateEvents() {
  CloseEvents();
  KVLO_RETURN_IF_FAILED(CreateNativeEvent(m_stopEvent, false, false));
  KVLO_RETURN_IF_FAILED(CreateNativeEvent(m_overlappedEvent, true, false));
  return STATUS_SUCCESS;
}

void CWatcherThread::CWatchThread::CloseEvents() {
  // The read references m_overlapped and its event, so it is cancelled before the directory handle
  // and that event are closed.
  CancelPendingRead();
  m_directory.Reset();
  m_overlappedEvent.Reset();
  m_stopEvent.Reset();
}

DWORD CWatcherThread::CWatchThread::CreateWatchThread(bool suspended) {
  return CreateUserThread(suspended ? 1 : 0, 0, 0, Routine, this);
}

// Checks the object before delegating; a thread started without a criterion or start event exits
// with STATUS_INVALID_PARAMETER.
DWORD WINAPI CWatcherThread::CWatchThread::Routine(void* parameter) {
  auto* watch = static_cast<CWatchThread*>(parameter);
  if (watch == nullptr || watch->m_watchedPath.empty() || watch->m_startEvent == nullptr) {
    return static_cast<DWORD>(STATUS_INVALID_PARAMETER);
  }
  return ThreadRoutine<CWatchThread, &CWatchThread::WatchDirectory>(parameter);
}

// The flag is cleared first, so a second call does nothing. ERROR_NOT_FOUND means the read had
// already completed, so no wait is needed. Otherwise GetOverlappedResult with TRUE blocks until
// the system no longer writes into m_buffer or m_overlapped.
void CWatcherThread::CWatchThread::CancelPendingRead() {
  if (!m_readPending) return;
  m_readPending = false;
  if (!m_directory.IsValid()) return;
  DWORD bytes = 0;
  if (::CancelIoEx(m_directory.Get(), &m_overlapped) || ::GetLastError() != ERROR_NOT_FOUND) {
    ::GetOverlappedResult(m_directory.Get(), &m_overlapped, &bytes, TRUE);
  }
}

NTSTATUS CWatcherThread::CWatchThread::OpenDirectory() {
  m_directory.Reset();
  // A bare drive ("C:") names the drive's current directory: open its root.
  std::wstring path = m_watchedDirectory;
  if (!path.empty() && path.back() == L':') path += L'\\';
  // BACKUP_SEMANTICS is needed to open a directory. OVERLAPPED lets the read be waited on together
  // with the stop event. The share modes let other processes keep renaming and deleting inside the
  // folder.
  m_directory.Reset(::CreateFileW(
      path.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
  if (!m_directory.IsValid()) {
    const NTSTATUS status = StatusFromLastError();
    KVLO_LOG(L"CreateFileW() '%s' %08x", path.c_str(), StatusBits(status));
    return status;
  }
  return STATUS_SUCCESS;
}

NTSTATUS CWatcherThread::CWatchThread::OpenDirectoryRetrying() {
  for (;;) {
    const NTSTATUS status = OpenDirectory();
    if (status == STATUS_SUCCESS) return status;
    KVLO_LOG(L"CWatchThread '%s' cannot be watched %08x, tried again in %lu ms",
             m_watchedDirectory.c_str(), StatusBits(status), m_setup.reopenPauseMs);
    if (!Pause(m_setup.reopenPauseMs)) return STATUS_REQUEST_ABORTED;
  }
}

// The delay can reach 2^32 minutes times minuteMs, so it is waited in parts. Example:
// 5,000,000,000 ms waits 2,147,483,647, then 2,147,483,647, then 705,032,706, and returns true. A
// zero delay makes a single zero-length wait, so a stop already set still returns false.
bool CWatcherThread::CWatchThread::Pause(uint64_t milliseconds) {
  HANDLE stop = m_stopEvent.Get();
  for (;;) {
    // One wait holds less than INFINITE milliseconds.
    const DWORD part = static_cast<DWORD>(milliseconds < 0x7FFFFFFF ? milliseconds : 0x7FFFFFFF);
    const NTSTATUS waited = WaitForAny(&stop, 1, part);
    if (waited != STATUS_TIMEOUT) {
      // A failed wait also returns false, like a stop; only the failure is logged.
      if (waited != STATUS_WAIT_0) KVLO_LOG(L"CWatchThread pause %08x", StatusBits(waited));
      return false;
    }
    milliseconds -= part;
    if (milliseconds == 0) return true;
  }
}

// Walks the records by NextEntryOffset and checks each header and name against `bytes` before
// reading it. Names are relative to the watched directory: "sub\a.txt" under "C:\Data" is compared
// as "C:\Data\sub\a.txt", exactly and case-sensitively. Zero bytes means the 1024-byte buffer
// overflowed; that case counts with action 0.
bool CWatcherThread::CWatchThread::Counts(bool wholeTree, DWORD bytes, DWORD* action) const {
  constexpr DWORD kHeader = offsetof(FILE_NOTIFY_INFORMATION, FileName);
  *action = 0;
  // An overflow (no records) may hide any change: it counts for every
  // criterion.
  if (bytes < kHeader) return true;
  if (!wholeTree) {
    // Every change of the directory counts.
    *action = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(m_buffer.get())->Action;
    return true;
  }
  DWORD offset = 0;
  while (offset + kHeader <= bytes) {
    const auto* record = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(m_buffer.get() + offset);
    if (offset + kHeader + record->FileNameLength > bytes) break;
    const std::wstring name(record->FileName, record->FileNameLength / sizeof(wchar_t));
    if (m_watchedDirectory + L'\\' + name == m_watchedPath) {
      *action = record->Action;
      return true;
    }
    if (record->NextEntryOffset == 0) break;
    offset += record->NextEntryOffset;
  }
  return false;
}

NTSTATUS CWatcherThread::CWatchThread::WatchDirectory() {
  // Criteria that are not directories are watched through their folder
  // and its subdirectories.
  const bool wholeTree = m_watchedDirectory != m_watchedPath;
  KVLO_RETURN_IF_FAILED(OpenDirectoryRetrying());
  for (;;) {
    ::NtResetEvent(m_overlappedEvent.Get(), nullptr);
    m_overlapped = OVERLAPPED{};
    m_overlapped.hEvent = m_overlappedEvent.Get();
    if (!::ReadDirectoryChangesW(m_directory.Get(), m_buffer.get(), kBufferSize,
                                 wholeTree ? TRUE : FALSE, kChangeFilter, nullptr, &m_overlapped,
                                 nullptr)) {
      const NTSTATUS status = StatusFromLastError();
      KVLO_LOG(L"ReadDirectoryChangesW() '%s' %08x", m_watchedDirectory.c_str(),
               StatusBits(status));
      // The folder went away or cannot be watched any more: watch it anew.
      m_directory.Reset();
      if (!Pause(m_setup.reopenPauseMs)) return STATUS_REQUEST_ABORTED;
      KVLO_RETURN_IF_FAILED(OpenDirectoryRetrying());
      continue;
    }
    // Set once the read is queued, so that CancelPendingRead waits it out if the thread leaves or
    // is torn down.
    m_readPending = true;
    HANDLE handles[] = {m_overlappedEvent.Get(), m_stopEvent.Get()};
    const NTSTATUS wait = WaitForAny(handles, 2);
    // Any result other than the read's event, including a failed wait, cancels the read before the
    // buffer can be reused or freed.
    if (wait != STATUS_WAIT_0) {
      CancelPendingRead();
      if (wait == STATUS_WAIT_1) return STATUS_REQUEST_ABORTED;
      KVLO_LOG(L"CWatchThread wait %08x", StatusBits(wait));
      return wait;
    }
    DWORD bytes = 0;
    // The read's event is signalled, so it has completed and needs no cancelling.
    m_readPending = false;
    if (!::GetOverlappedResult(m_directory.Get(), &m_overlapped, &bytes, TRUE)) {
      // A watched folder that was removed ends its read: watch it anew.
      KVLO_LOG(L"GetOverlappedResult() '%s' %08x", m_watchedDirectory.c_str(),
               StatusBits(StatusFromLastError()));
      m_directory.Reset();
      if (!Pause(m_setup.reopenPauseMs)) return STATUS_REQUEST_ABORTED;
      KVLO_RETURN_IF_FAILED(OpenDirectoryRetrying());
      continue;
    }
    DWORD action = 0;
    // A change that does not count just queues another read on the same handle.
    if (!Counts(wholeTree, bytes, &action)) continue;

    KVLO_LOG(L"modification detected %s %d", m_watchedPath.c_str(), static_cast<int>(action));
    // Example: a delay of 5 with minuteMs 60000 waits 300,000 ms.
    const uint64_t delayMs =
        static_cast<uint64_t>(static_cast<uint32_t>(::InterlockedCompareExchange(&m_delay, 0, 0))) *
        m_setup.minuteMs;
    if (!Pause(delayMs)) return STATUS_REQUEST_ABORTED;
    // The change is signalled first (the worker announces the pass it
    // begins); then the folder is watched anew, and a fresh handle forgets
    // the changes queued during the delay.
    ::NtSetEvent(m_startEvent, nullptr);
    // OpenDirectory resets the old handle itself; no read is pending on it at this point.
    KVLO_RETURN_IF_FAILED(OpenDirectoryRetrying());
  }
}

// ---------------------------------------------------------------------------
// CWatcherThread

CWatcherThread::CWatcherThread() : CWatcherThread(Setup{}) {}

CWatcherThread::CWatcherThread(Setup setup) : m_setup(setup) {}

// The wait grows with the watch count: three watches give 2000 × 4 = 8000 ms. The lock is held
// only while the size is read.
CWatcherThread::~CWatcherThread() {
  if (m_thread.IsValid() && IsRunning()) {
    SignalStop();
    // The watcher ends once each of its watch threads has.
    CLock lock(m_listLock);
    const DWORD wait = kEndWaitMs * static_cast<DWORD>(m_watches.size() + 1);
    lock.Unlock();
    Close(wait);
  }
  StopAllWatches();
  CloseEvents();
}

// When both events exist and a start event was given, the status of Initialize is returned.
// Otherwise the result is STATUS_UNSUCCESSFUL.
NTSTATUS CWatcherThread::InitializeThread(HANDLE startEvent) {
  Uninitialize();
  OnInitialize();
  const NTSTATUS status = Initialize();
  m_startEvent = startEvent;
  if (m_startEvent != nullptr && m_configChangedEvent.IsValid() && m_stopEvent.IsValid()) {
    return status;
  }
  KVLO_LOG(L"CWatcherThread::InitializeThread %08x", StatusBits(STATUS_UNSUCCESSFUL));
  return STATUS_UNSUCCESSFUL;
}

void CWatcherThread::SignalStop() {
  if (m_stopEvent.IsValid()) ::NtSetEvent(m_stopEvent.Get(), nullptr);
}

NTSTATUS CWatcherThread::Initialize() {
  Uninitialize();
  return CreateEvents();
}

void CWatcherThread::Uninitialize() { CloseEvents(); }

void CWatcherThread::OnInitialize() {}

NTSTATUS CWatcherThread::CreateEvents() {
  CloseEvents();
  KVLO_RETURN_IF_FAILED(CreateNativeEvent(m_configChangedEvent, false, false));
  KVLO_RETURN_IF_FAILED(CreateNativeEvent(m_stopEvent, false, false));
  return STATUS_SUCCESS;
}

// The start event belongs to the worker, so it is only forgotten, not closed.
void CWatcherThread::CloseEvents() {
  m_configChangedEvent.Reset();
  m_stopEvent.Reset();
  m_startEvent = nullptr;
}

DWORD CWatcherThread::CreateWatcherThread(bool suspended) {
  return CreateUserThread(suspended ? 1 : 0, 0, 0, Routine, this);
}

DWORD WINAPI CWatcherThread::Routine(void* parameter) {
  return ThreadRoutine<CWatcherThread, &CWatcherThread::WatchConfiguration>(parameter);
}

// Taken under m_listLock because Reload changes m_watches on the watcher thread.
std::vector<std::wstring> CWatcherThread::WatchedCriteria() {
  CLock lock(m_listLock);
  std::vector<std::wstring> criteria;
  for (const auto& watch : m_watches) criteria.push_back(watch->Criterion());
  return criteria;
}

std::vector<DWORD> CWatcherThread::WatchThreadIds() {
  CLock lock(m_listLock);
  std::vector<DWORD> ids;
  for (const auto& watch : m_watches) ids.push_back(watch->GetThreadId());
  return ids;
}

void CWatcherThread::StopWatch(std::unique_ptr<CWatchThread>& watch) {
  watch->SignalStop();
  // Its delay ends on the stop event: the thread ends at once.
  watch->Close(kEndWaitMs);
  watch.reset();
}

// The list is swapped out under the lock, but the threads are stopped outside it. Each stop may
// wait kEndWaitMs, and listing the watches is not blocked meanwhile.
void CWatcherThread::StopAllWatches() {
  std::vector<std::unique_ptr<CWatchThread>> watches;
  {
    CLock lock(m_listLock);
    watches.swap(m_watches);
  }
  for (auto& watch : watches) StopWatch(watch);
}

// A configuration that cannot be read stops every watch. A non-positive delay becomes 0.
void CWatcherThread::Reload() {
  JobConfiguration job;
  const NTSTATUS status =
      (m_setup.configuration ? *m_setup.configuration : CConfiguration::Instance())
          .GetCurrentConfiguration(&job);
  if (status != STATUS_SUCCESS) {
    KVLO_LOG(L"Intialize from config file failed with %08x", StatusBits(status));
    StopAllWatches();
    return;
  }
  std::vector<std::wstring> pending = std::move(job.criteria);
  const uint32_t delay = job.delay > 0 ? static_cast<uint32_t>(job.delay) : 0;
  KVLO_LOG(L"Intialize from config file");
  if (job.start_event != StartEventFilesChanged) {
    StopAllWatches();
    return;
  }

  // Keep the watches whose criterion is still there, with the new delay.
  for (size_t i = 0; i < m_watches.size();) {
    // Each match consumes one pending entry. A criterion listed twice gets two watches, and the
    // next reload keeps both.
    auto match = std::find(pending.begin(), pending.end(), m_watches[i]->Criterion());
    if (match != pending.end()) {
      m_watches[i]->SetDelay(delay);
      pending.erase(match);
      ++i;
      continue;
    }
    std::unique_ptr<CWatchThread> gone;
    {
      CLock lock(m_listLock);
      // Removed under the lock; the stop and its wait happen after the lock is released.
      gone = std::move(m_watches[i]);
      m_watches.erase(m_watches.begin() + static_cast<ptrdiff_t>(i));
    }
    StopWatch(gone);
  }

  for (const std::wstring& criterion : pending) {
    // Created suspended and added to m_watches only once it runs. A failed watch is destroyed at
    // the end of the iteration.
    auto watch = std::make_unique<CWatchThread>(m_setup);
    NTSTATUS started = watch->InitializeThread(m_startEvent, criterion, delay);
    if (started == STATUS_SUCCESS) {
      started = StatusFromWin32Error(watch->CreateWatchThread(true));
    }
    if (started == STATUS_SUCCESS) {
      started = StatusFromWin32Error(watch->Resume());
      // A thread that never ran can be ended at once.
      if (started != STATUS_SUCCESS) watch->Close(0);
    }
    if (started != STATUS_SUCCESS) {
      KVLO_LOG(L"CWatchThread '%s' %08x", criterion.c_str(), StatusBits(started));
      continue;
    }
    CLock lock(m_listLock);
    m_watches.push_back(std::move(watch));
  }
}

// The first pause is a plain Sleep, so a stop set during it takes effect only after the first
// Reload.
NTSTATUS CWatcherThread::WatchConfiguration() {
  ::Sleep(kStartPauseMs);
  NTSTATUS result;
  for (;;) {
    Reload();
    // Only the stop event ends the watcher: a cancelled or failed pass
    // leaves it watching for the next start.
    HANDLE handles[] = {m_configChangedEvent.Get(), m_stopEvent.Get()};
    const NTSTATUS wait = WaitForAny(handles, 2);
    if (wait == STATUS_WAIT_0) continue;
    if (wait == STATUS_WAIT_1) {
      result = STATUS_REQUEST_ABORTED;
    } else {
      KVLO_LOG(L"CWatcherThread wait %08x", StatusBits(wait));
      result = wait;
    }
    break;
  }
  // Stops every watch thread before returning, so none outlives the watcher loop.
  StopAllWatches();
  return result;
}

}  // namespace KVLO
