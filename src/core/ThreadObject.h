// One operating-system thread. Subclasses add InitializeThread with their own
// arguments and a static routine that runs the object's body; the owner
// creates the thread suspended, resumes it, waits on its handle and reads the
// exit code as the thread's status.
#pragma once

#include <exception>
#include <new>

#include "core/Handles.h"
#include "core/Platform.h"

namespace KVLO {

class CThreadObject {
 public:
  CThreadObject() = default;
  CThreadObject(const CThreadObject&) = delete;
  CThreadObject& operator=(const CThreadObject&) = delete;
  // Never waits for or terminates the thread; owners call Close first.
  virtual ~CThreadObject();

  // The thread's exit code; 0 when it cannot be read.
  virtual DWORD GetExitCode();
  // Whether the thread has not ended yet (also true while suspended). Asks
  // the handle, so a thread that returned STILL_ACTIVE (259) as its status
  // counts as ended.
  virtual bool IsRunning();
  // Creates the thread (suspended when `suspended` is not 0). 0 or the Win32 error.
  virtual DWORD CreateUserThread(DWORD suspended, SIZE_T stackReserve, SIZE_T stackCommit,
                                 LPTHREAD_START_ROUTINE routine, void* parameter);
  virtual DWORD Resume(DWORD* previousCount = nullptr);
  virtual DWORD Suspend(DWORD* previousCount = nullptr);
  // Waits up to `milliseconds` (not at all for 0), terminates a thread that
  // still runs with STATUS_UNSUCCESSFUL and closes the handle; returns 0.
  // Termination is the last resort: every wait of a pass thread includes the
  // cancel event, so a cancelled thread ends within the grace time.
  virtual DWORD Close(DWORD milliseconds);
  virtual DWORD Terminate(DWORD exitCode);
  // Ends the calling thread; only the thread itself calls it.
  virtual void Exit(DWORD exitCode);

  HANDLE GetHandle() const { return m_thread.Get(); }
  DWORD GetThreadId() const { return m_threadId; }

 protected:
  CHandle m_thread;
  DWORD m_threadId = 0;
};

// Logs an exception that reached the edge of a thread routine and gives the
// thread's status for it: STATUS_INSUFFICIENT_RESOURCES for a failed
// allocation, STATUS_UNSUCCESSFUL for anything else. `what` may be null.
NTSTATUS ThreadExceptionStatus(const char* what, bool allocation);

// Shape of every thread routine: null parameter → STATUS_INVALID_PARAMETER,
// otherwise the body's status is the exit code. No exception leaves it: one
// that reaches it is logged and becomes the status.
template <class T, NTSTATUS (T::*Body)()>
DWORD WINAPI ThreadRoutine(void* parameter) {
  if (parameter == nullptr) return static_cast<DWORD>(STATUS_INVALID_PARAMETER);
  NTSTATUS status;
  try {
    status = (static_cast<T*>(parameter)->*Body)();
  } catch (const std::bad_alloc& e) {
    status = ThreadExceptionStatus(e.what(), true);
  } catch (const std::exception& e) {
    status = ThreadExceptionStatus(e.what(), false);
  } catch (...) {
    status = ThreadExceptionStatus(nullptr, false);
  }
  return static_cast<DWORD>(status);
}

}  // namespace KVLO
