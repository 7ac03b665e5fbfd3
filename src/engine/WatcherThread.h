// Starts a pass some minutes after something changed below the job's
// criteria. While the job starts on file changes, the watcher keeps one
// watch thread per criterion and none otherwise, and rebuilds that set each
// time it is told the job was saved. A watch thread waits for changes of its
// directory; after one it waits the job's delay and sets the worker's
// start-now event. Whether a pass runs (job runnable, target present) is the
// worker's decision, and the worker announces the pass it begins.
//
// A criterion ending in a backslash, or naming a directory, is watched in
// that directory only (its subdirectories do not count). Anything else (a
// file, a pattern) is watched through its folder and its subdirectories,
// and only a change whose full path equals the criterion text counts, so a
// pattern never starts a pass.
//
// A watch thread's delay ends at once when it is told to stop, and the
// watcher waits for a told thread to end before it destroys its object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/Handles.h"
#include "core/Platform.h"
#include "core/ThreadObject.h"

namespace KVLO {

class CConfiguration;

class CWatcherThread : public CThreadObject {
 public:
  // Pause once at the start of the watcher.
  static constexpr DWORD kStartPauseMs = 150;
  // How long a told watch thread (or the watcher, at destruction) may take
  // to end before it is cut off; each ends at once on its stop event.
  static constexpr DWORD kEndWaitMs = 2000;

  // The services the watcher uses; tests replace them.
  struct Setup {
    // The job; null: the process's.
    CConfiguration* configuration = nullptr;
    // The length of a minute of the job's delay.
    DWORD minuteMs = 60000;
    // The pause between two tries to watch a folder that cannot be opened.
    DWORD reopenPauseMs = 30000;
  };

  // One criterion's watch.
  class CWatchThread : public CThreadObject {
   public:
    static constexpr DWORD kBufferSize = 1024;

    explicit CWatchThread(const Setup& setup);
    // Stops and waits for a thread that still runs (kEndWaitMs), then closes
    // everything.
    ~CWatchThread() override;

    // Stores the start event and the criterion and decides the directory.
    // 0, the failure of Initialize, or STATUS_UNSUCCESSFUL when the
    // criterion is empty or no start event is given.
    virtual NTSTATUS InitializeThread(HANDLE startEvent, const std::wstring& criterion,
                                      uint32_t delayMinutes);
    // Minutes; takes effect for the next change.
    virtual void SetDelay(uint32_t delayMinutes);
    virtual void SignalStop();
    // Creates the events and the change buffer (a failed allocation gives
    // the Win32 error as a status).
    virtual NTSTATUS Initialize();
    virtual void Uninitialize();
    virtual NTSTATUS CreateEvents();
    // Closes the directory, the overlapped event and the stop event.
    virtual void CloseEvents();

    DWORD CreateWatchThread(bool suspended);
    static DWORD WINAPI Routine(void* parameter);
    // The watch; its status is the thread's exit code: STATUS_REQUEST_ABORTED
    // when stopped, STATUS_INVALID_PARAMETER without a criterion or start
    // event. A directory that cannot be opened or watched (gone, not there
    // yet) is tried again every Setup::reopenPauseMs until it can, each
    // failure logged. After a change that counts (in the watched directory
    // any change and an overflow; through a folder, changes of the watched
    // path and an overflow, which may hide one) the thread waits the delay,
    // then starts the pass, then watches anew: changes during the delay
    // start no second pass.
    NTSTATUS WatchDirectory();

    // The criterion as the job holds it (the watched path may have gained a
    // backslash).
    const std::wstring& Criterion() const { return m_criterion; }
    const std::wstring& WatchedPath() const { return m_watchedPath; }
    const std::wstring& WatchedDirectory() const { return m_watchedDirectory; }
    uint32_t Delay() const { return m_delay; }

   private:
    // Whether the notification in the buffer counts; `action` receives the
    // action of the record that does.
    bool Counts(bool wholeTree, DWORD bytes, DWORD* action) const;
    // Opens the watched directory into m_directory; 0 or the failure.
    NTSTATUS OpenDirectory();
    // OpenDirectory until it succeeds (0) or the stop event is set
    // (STATUS_REQUEST_ABORTED), with Setup::reopenPauseMs between tries.
    NTSTATUS OpenDirectoryRetrying();
    // Waits `milliseconds` (any length); false when the stop event ended it.
    bool Pause(uint64_t milliseconds);
    // Cancels a pending read and waits until the system is done with the
    // buffer.
    void CancelPendingRead();

    const Setup m_setup;
    std::wstring m_criterion;
    std::wstring m_watchedPath;
    std::wstring m_watchedDirectory;
    volatile LONG m_delay = 0;
    HANDLE m_startEvent = nullptr;
    CFileHandle m_directory;
    CHandle m_overlappedEvent;
    OVERLAPPED m_overlapped{};
    bool m_readPending = false;
    std::unique_ptr<unsigned char[]> m_buffer;
    uint64_t m_bufferSize = 0;
    CHandle m_stopEvent;
  };

  CWatcherThread();
  explicit CWatcherThread(Setup setup);
  // Stops and waits for a thread that still runs (kEndWaitMs plus the time
  // its watch threads take), then closes the events.
  ~CWatcherThread() override;

  // Stores the worker's start-now event (not owned) and creates the
  // watcher's events. 0, or STATUS_UNSUCCESSFUL (logged) when the start
  // event is missing or an event could not be created.
  virtual NTSTATUS InitializeThread(HANDLE startEvent);
  // Sets the stop event.
  virtual void SignalStop();
  virtual NTSTATUS Initialize();
  virtual void Uninitialize();
  virtual void OnInitialize();
  virtual NTSTATUS CreateEvents();
  // Closes both events and forgets the start event.
  virtual void CloseEvents();

  DWORD CreateWatcherThread(bool suspended);
  static DWORD WINAPI Routine(void* parameter);
  // The watcher loop; STATUS_REQUEST_ABORTED when stopped (a cancelled or
  // failed pass leaves it running), or the failed wait's status. Its watch threads have ended when
  // it returns.
  NTSTATUS WatchConfiguration();

  HANDLE ConfigChangedEvent() const { return m_configChangedEvent.Get(); }
  HANDLE StopEvent() const { return m_stopEvent.Get(); }

  // The criteria of the watch threads, in creation order.
  std::vector<std::wstring> WatchedCriteria();
  // The watch thread ids, in creation order (as above).
  std::vector<DWORD> WatchThreadIds();

 private:
  void Reload();
  void StopWatch(std::unique_ptr<CWatchThread>& watch);
  void StopAllWatches();

  const Setup m_setup;
  CHandle m_configChangedEvent;
  CHandle m_stopEvent;
  HANDLE m_startEvent = nullptr;
  CCriticalSection m_listLock;
  std::vector<std::unique_ptr<CWatchThread>> m_watches;
};

}  // namespace KVLO
