// How the threads of one pass are told to stop: an event they wait on and a
// flag they poll, both set by Stop. The process-wide cancel state (the
// user's cancel and shutdown) stops them as well, but a pass never sets it:
// a failing pass stops itself only, and whatever waits for the next start
// goes on.
#pragma once

#include <atomic>

#include "core/Handles.h"
#include "core/Platform.h"

namespace KVLO {

class CPassStop {
 public:
  CPassStop();
  CPassStop(const CPassStop&) = delete;
  CPassStop& operator=(const CPassStop&) = delete;

  // Sets the flag, then the event.
  void Stop();
  // Clears both, for the next pass.
  void Reset();
  // The pass's own stop or the process-wide cancel state.
  bool IsStopped() const;
  // Manual-reset, signalled once Stop was called.
  HANDLE Event() const { return m_event.Get(); }

 private:
  CHandle m_event;
  std::atomic<bool> m_stopped{false};
};

// For the threads of a pass, which may run without a pass stop (then the
// process-wide cancel state alone counts):
// the event their waits end on,
HANDLE StopEventOf(const CPassStop* stop);
// and ReportProgress through the shared state, 0 (stop) once the pass stops.
int ReportPassProgress(const CPassStop* stop, int type, WPARAM wParam, LPARAM lParam);

}  // namespace KVLO
