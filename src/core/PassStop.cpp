/*
 * A per-pass stop signal that combines its own manual-reset event and atomic flag with the
 * process-wide cancel state of CCommunicationObject.
 */
#include "core/PassStop.h"

#include "core/CommunicationObject.h"
#include "core/LogFile.h"
#include "core/NativeEvent.h"
#include "core/Status.h"

KVLO_LOG_MODULE("PassStop");

namespace KVLO {

CPassStop::CPassStop() {
  const NTSTATUS status = CreateNativeEvent(m_event, true, false);
  if (status != STATUS_SUCCESS) KVLO_LOG(L"CPassStop event %08x", StatusBits(status));
}

void CPassStop::Stop() {
  // The flag is set before the event, so a thread woken by the event already finds IsStopped true.
  m_stopped.store(true);
  ::NtSetEvent(m_event.Get(), nullptr);
}

void CPassStop::Reset() {
  m_stopped.store(false);
  ::NtResetEvent(m_event.Get(), nullptr);
}

bool CPassStop::IsStopped() const {
  return m_stopped.load() || CCommunicationObject::Instance().IsCancelled();
}

HANDLE StopEventOf(const CPassStop* stop) {
  return stop != nullptr ? stop->Event() : CCommunicationObject::Instance().CancelEvent();
}

int ReportPassProgress(const CPassStop* stop, int type, WPARAM wParam, LPARAM lParam) {
  // A stopped pass reports nothing and returns 0.
  if (stop != nullptr && stop->IsStopped()) return 0;
  return CCommunicationObject::Instance().ReportProgress(type, wParam, lParam);
}

}  // namespace KVLO
