/*
 * Runs a thread that waits on a stop event and up to two request events, and turns each request
 * into a message to the main window. InitializeThread must run before CreateWaitThread, because
 * the loop waits on the events it stores; Stop and the destructor end the thread through the stop
 * event.
 */
#include "app/RequestWaitThread.h"

#include <vector>

#include "core/LogFile.h"
#include "core/Status.h"

KVLO_LOG_MODULE("KVLO");

namespace KVLO {

namespace {
constexpr DWORD kEndWaitMs = 2000;
}  // namespace

CAppWaitThread::CAppWaitThread(CCommunicationObject& communication)
    : m_communication(communication) {}

CAppWaitThread::~CAppWaitThread() {
  if (GetHandle() != nullptr) {
    Stop(kEndWaitMs);
    Close(0);
  }
}

NTSTATUS CAppWaitThread::InitializeThread(HANDLE startEvent, HANDLE restoreEvent) {
  m_startEvent = startEvent;
  m_restoreEvent = restoreEvent;
  // Manual reset: once set, the event stays signalled, so the loop ends even if it was not waiting
  // at that moment.
  m_stopEvent.Reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!m_stopEvent) {
    KVLO_LOG(L"CAppWaitThread::InitializeThread %d", static_cast<int>(::GetLastError()));
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

DWORD CAppWaitThread::CreateWaitThread(bool suspended) {
  return CreateUserThread(suspended ? 1 : 0, 0, 0,
                          &ThreadRoutine<CAppWaitThread, &CAppWaitThread::WaitForRequests>, this);
}

void CAppWaitThread::SignalStop() {
  if (m_stopEvent) ::SetEvent(m_stopEvent.Get());
}

bool CAppWaitThread::Stop(DWORD milliseconds) {
  SignalStop();
  if (GetHandle() == nullptr) return true;
  return ::WaitForSingleObject(GetHandle(), milliseconds) == WAIT_OBJECT_0;
}

NTSTATUS CAppWaitThread::WaitForRequests() {
  std::vector<HANDLE> handles{m_stopEvent.Get()};
  // The stop event is always slot 0; SIZE_MAX marks an absent event so that no wait index matches
  // it. With only a restore event, restore is slot 1.
  const size_t start = m_startEvent ? handles.size() : SIZE_MAX;
  if (m_startEvent) handles.push_back(m_startEvent);
  const size_t restore = m_restoreEvent ? handles.size() : SIZE_MAX;
  if (m_restoreEvent) handles.push_back(m_restoreEvent);
  // A request that came while there was no main window yet (start-up, or
  // between two openings of the window) waits for the window.
  bool startPending = false;
  bool restorePending = false;
  for (;;) {
    // Posting fails while there is no main window, so the request stays pending and is tried again
    // every kPendingRetryMs.
    if (startPending) startPending = !m_communication.PostToMainWindow(WM_KVLO_START_REQUEST, 0, 0);
    if (restorePending) {
      restorePending = !m_communication.PostToMainWindow(WM_SYSCOMMAND, SC_RESTORE, 0);
    }
    const DWORD timeout = startPending || restorePending ? kPendingRetryMs : INFINITE;
    const DWORD result = ::WaitForMultipleObjectsEx(static_cast<DWORD>(handles.size()),
                                                    handles.data(), FALSE, timeout, TRUE);
    if (result == WAIT_IO_COMPLETION || result == WAIT_TIMEOUT) continue;
    const size_t index = result - WAIT_OBJECT_0;
    if (index == 0) return STATUS_REQUEST_ABORTED;
    if (index == start) {
      startPending = true;
    } else if (index == restore) {
      restorePending = true;
    } else {
      // Any other result ends the loop; WAIT_FAILED takes its status from the last error, and any
      // other value is passed on as it is.
      const NTSTATUS status =
          result == WAIT_FAILED ? StatusFromLastError() : static_cast<NTSTATUS>(result);
      KVLO_LOG(L"CAppWaitThread wait %08x", StatusBits(status));
      return status;
    }
  }
}

}  // namespace KVLO
