/*
 * Wraps one Win32 thread handle and its id. CreateUserThread fills them, Resume, Suspend and
 * Terminate act on the handle, and Close waits, terminates if needed and drops both. GetExitCode
 * and IsRunning only query the handle. The member calls report Win32 errors as a DWORD, while
 * ThreadExceptionStatus gives an NT status for the routine template.
 */
#include "core/ThreadObject.h"

#include "core/LogFile.h"
#include "core/Status.h"

KVLO_LOG_MODULE("ThreadObject");

namespace KVLO {

// The handle is released without touching the thread.
CThreadObject::~CThreadObject() = default;

DWORD CThreadObject::GetExitCode() {
  DWORD code = 0;
  // With no handle, or when the query fails, the result is 0, the same value as STATUS_SUCCESS.
  if (!m_thread || !::GetExitCodeThread(m_thread.Get(), &code)) return 0;
  return code;
}

bool CThreadObject::IsRunning() {
  return m_thread && ::WaitForSingleObject(m_thread.Get(), 0) == WAIT_TIMEOUT;
}

DWORD CThreadObject::CreateUserThread(DWORD suspended, SIZE_T stackReserve, SIZE_T stackCommit,
                                      LPTHREAD_START_ROUTINE routine, void* parameter) {
  SIZE_T stackSize = 0;
  DWORD flags = suspended ? CREATE_SUSPENDED : 0;
  // A reserve alone is passed as a reservation, and a commit larger than the reserve is passed as
  // the committed size instead. With a reserve of 1 MiB and a commit of 2 MiB, stackSize is 2 MiB
  // without the flag. With neither given it is 0, the executable's default.
  if (stackReserve != 0) {
    stackSize = stackReserve;
    flags |= STACK_SIZE_PARAM_IS_A_RESERVATION;
    if (stackCommit > stackReserve) {
      stackSize = stackCommit;
      flags &= ~static_cast<DWORD>(STACK_SIZE_PARAM_IS_A_RESERVATION);
    }
  } else if (stackCommit != 0) {
    stackSize = stackCommit;
  }
  DWORD id = 0;
  HANDLE thread = ::CreateThread(nullptr, stackSize, routine, parameter, flags, &id);
  if (thread == nullptr) {
    DWORD error = ::GetLastError();
    KVLO_LOG(L"CreateUserThread %08x", error);
    return error;
  }
  m_thread.Reset(thread);
  m_threadId = id;
  return 0;
}

DWORD CThreadObject::Resume(DWORD* previousCount) {
  DWORD count = ::ResumeThread(m_thread.Get());
  // ResumeThread returns the previous suspend count, or (DWORD)-1 on failure; a count of 1 means
  // this call let the thread run.
  if (count == static_cast<DWORD>(-1)) return ::GetLastError();
  if (previousCount) *previousCount = count;
  return 0;
}

DWORD CThreadObject::Suspend(DWORD* previousCount) {
  DWORD count = ::SuspendThread(m_thread.Get());
  if (count == static_cast<DWORD>(-1)) return ::GetLastError();
  if (previousCount) *previousCount = count;
  return 0;
}

DWORD CThreadObject::Close(DWORD milliseconds) {
  if (!m_thread) return 0;
  // The wait's result is ignored; IsRunning asks the handle again right after.
  if (milliseconds != 0) ::WaitForSingleObject(m_thread.Get(), milliseconds);
  if (IsRunning()) {
    KVLO_LOG(L"CThreadObject::Close() terminating thread %04x after %u ms", m_threadId,
             milliseconds);
    ::TerminateThread(m_thread.Get(), static_cast<DWORD>(STATUS_UNSUCCESSFUL));
    // Termination is asynchronous; let it take effect before the handle goes.
    ::WaitForSingleObject(m_thread.Get(), 1000);
  }
  m_thread.Reset();
  m_threadId = 0;
  return 0;
}

DWORD CThreadObject::Terminate(DWORD exitCode) {
  if (!::TerminateThread(m_thread.Get(), exitCode)) return ::GetLastError();
  return 0;
}

void CThreadObject::Exit(DWORD exitCode) { ::ExitThread(exitCode); }

NTSTATUS ThreadExceptionStatus(const char* what, bool allocation) {
  NTSTATUS status = allocation ? STATUS_INSUFFICIENT_RESOURCES : STATUS_UNSUCCESSFUL;
  KVLO_LOG(L"ThreadRoutine() exception '%S' %08x", what ? what : "(not a std::exception)",
           StatusBits(status));
  return status;
}

}  // namespace KVLO
