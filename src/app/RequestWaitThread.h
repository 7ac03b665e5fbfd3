// The thread that serves later starts of the program for the life of the
// process: a start request makes the main window start a pass (message
// 33771), a restore request brings the window back (WM_SYSCOMMAND,
// SC_RESTORE). A request that arrives while there is no main window (the
// program is still starting) is kept and handed over once the window is
// there. A cancelled or failed pass does not end it; only its own stop
// event does, at shutdown.
#pragma once

#include "core/CommunicationObject.h"
#include "core/Handles.h"
#include "core/Platform.h"
#include "core/ThreadObject.h"

namespace KVLO {

class CAppWaitThread : public CThreadObject {
 public:
  // How often a kept request looks for the main window.
  static constexpr DWORD kPendingRetryMs = 100;

  // Requests go to the main window of `communication` (dropped while there
  // is none).
  explicit CAppWaitThread(CCommunicationObject& communication = CCommunicationObject::Instance());
  // Stops a thread that still runs and waits for it (bounded).
  ~CAppWaitThread() override;

  // Borrows the two request events (either may be null: no such requests)
  // and creates the stop event. 0 or STATUS_UNSUCCESSFUL (logged).
  NTSTATUS InitializeThread(HANDLE startEvent, HANDLE restoreEvent);
  // Creates the thread, suspended when asked. 0 or the Win32 error.
  DWORD CreateWaitThread(bool suspended);
  void SignalStop();
  // Signals the stop event and waits up to `milliseconds` for the thread;
  // true when it ended by itself.
  bool Stop(DWORD milliseconds);

  // The loop; STATUS_REQUEST_ABORTED when told to stop, or the failed
  // wait's status.
  NTSTATUS WaitForRequests();

 private:
  CCommunicationObject& m_communication;
  HANDLE m_startEvent = nullptr;
  HANDLE m_restoreEvent = nullptr;
  CHandle m_stopEvent;
};

}  // namespace KVLO
