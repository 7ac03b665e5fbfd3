// One operating-system thread. Subclasses add InitializeThread with their own
// arguments and a static routine that runs the object's body; the owner
// creates the thread suspended, resumes it, waits on its handle and reads the
// exit code as the thread's status.
#pragma once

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
  // Whether the exit code is still STILL_ACTIVE (also true while suspended).
  virtual bool IsRunning();
  // Creates the thread (suspended when `suspended` is not 0). 0 or the Win32 error.
  virtual DWORD CreateUserThread(DWORD suspended, SIZE_T stackReserve, SIZE_T stackCommit,
                                 LPTHREAD_START_ROUTINE routine, void* parameter);
  virtual DWORD Resume(DWORD* previousCount = nullptr);
  virtual DWORD Suspend(DWORD* previousCount = nullptr);
  // Waits up to `milliseconds` (not at all for 0), terminates a thread that
  // still runs with STATUS_UNSUCCESSFUL and closes the handle.
  virtual DWORD Close(DWORD milliseconds);
  virtual DWORD Terminate(DWORD exitCode);
  // Ends the calling thread; only the thread itself calls it.
  virtual void Exit(DWORD exitCode);

  HANDLE GetHandle() const { return m_thread; }
  DWORD GetThreadId() const { return m_threadId; }

 protected:
  HANDLE m_thread = nullptr;
  DWORD m_threadId = 0;
};

// Shape of every thread routine: null parameter → STATUS_INVALID_PARAMETER,
// otherwise the body's status is the exit code. No exception leaves it.
template <class T, NTSTATUS (T::*Body)()>
DWORD WINAPI ThreadRoutine(void* parameter) {
  if (parameter == nullptr) return static_cast<DWORD>(STATUS_INVALID_PARAMETER);
  try {
    return static_cast<DWORD>((static_cast<T*>(parameter)->*Body)());
  } catch (...) {
    return static_cast<DWORD>(STATUS_UNSUCCESSFUL);
  }
}

}  // namespace KVLO
