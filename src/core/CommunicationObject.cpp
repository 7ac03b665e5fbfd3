#include "core/CommunicationObject.h"

#include "core/LogFile.h"
#include "core/Status.h"
#include "core/NativeEvent.h"

KVLO_LOG_MODULE("CommunicationObject");

namespace KVLO {

CCommunicationObject::CCommunicationObject() {
  NTSTATUS status = CreateNativeEvent(m_cancelEvent, true, false);
  if (status != STATUS_SUCCESS) KVLO_LOG(L"CCommunicationObject cancel event %08x", status);
}

CCommunicationObject& CCommunicationObject::Instance() {
  static CCommunicationObject instance;
  return instance;
}

int CCommunicationObject::ReportProgress(int type, WPARAM wParam, LPARAM lParam) {
  bool cancelled = m_cancelFlag != 0;
  ProgressCallback callback = m_callback;
  if (callback == nullptr || cancelled) return cancelled ? 0 : 1;
  return callback(type, wParam, lParam);
}

void CCommunicationObject::SetCancel() {
  CLock lock(m_lock);
  ::NtSetEvent(m_cancelEvent.Get(), nullptr);
  ::InterlockedExchange(&m_cancelFlag, 1);
}

void CCommunicationObject::ResetCancel() {
  CLock lock(m_lock);
  ::NtResetEvent(m_cancelEvent.Get(), nullptr);
  ::InterlockedExchange(&m_cancelFlag, 0);
}

}  // namespace KVLO
