#include "core/ThreadObject.h"

#include "core/LogFile.h"
#include "core/Status.h"

KVLO_LOG_MODULE("ThreadObject");

namespace KVLO {

CThreadObject::~CThreadObject() {
  // The handle is released without touching the thread.
  if (m_thread) ::CloseHandle(m_thread);
}

DWORD CThreadObject::GetExitCode() {
  DWORD code = 0;
  if (m_thread == nullptr || !::GetExitCodeThread(m_thread, &code)) return 0;
  return code;
}

bool CThreadObject::IsRunning() { return GetExitCode() == STILL_ACTIVE; }

DWORD CThreadObject::CreateUserThread(DWORD suspended, SIZE_T stackReserve, SIZE_T stackCommit,
                                      LPTHREAD_START_ROUTINE routine, void* parameter) {
  SIZE_T stackSize = 0;
  DWORD flags = suspended ? CREATE_SUSPENDED : 0;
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
  if (m_thread) ::CloseHandle(m_thread);
  m_thread = thread;
  m_threadId = id;
  return 0;
}

DWORD CThreadObject::Resume(DWORD* previousCount) {
  DWORD count = ::ResumeThread(m_thread);
  if (count == static_cast<DWORD>(-1)) return ::GetLastError();
  if (previousCount) *previousCount = count;
  return 0;
}

DWORD CThreadObject::Suspend(DWORD* previousCount) {
  DWORD count = ::SuspendThread(m_thread);
  if (count == static_cast<DWORD>(-1)) return ::GetLastError();
  if (previousCount) *previousCount = count;
  return 0;
}

DWORD CThreadObject::Close(DWORD milliseconds) {
  if (m_thread == nullptr) return 0;
  if (milliseconds != 0) ::WaitForSingleObject(m_thread, milliseconds);
  if (IsRunning()) {
    ::TerminateThread(m_thread, static_cast<DWORD>(STATUS_UNSUCCESSFUL));
    // Termination is asynchronous; let it take effect before the handle goes.
    ::WaitForSingleObject(m_thread, 1000);
  }
  if (!::CloseHandle(m_thread)) return GetExitCode();
  m_thread = nullptr;
  m_threadId = 0;
  return 0;
}

DWORD CThreadObject::Terminate(DWORD exitCode) {
  if (!::TerminateThread(m_thread, exitCode)) return ::GetLastError();
  return 0;
}

void CThreadObject::Exit(DWORD exitCode) { ::ExitThread(exitCode); }

}  // namespace KVLO
