#include "core/CommunicationObject.h"

#include "core/LogFile.h"
#include "core/Status.h"
#include "core/NativeEvent.h"

KVLO_LOG_MODULE("CommunicationObject");

namespace KVLO {

CCommunicationObject::CCommunicationObject() {
  NTSTATUS status = CreateNativeEvent(m_cancelEvent, true, false);
  if (status != STATUS_SUCCESS) {
    KVLO_LOG(L"CCommunicationObject cancel event %08x", StatusBits(status));
  }
}

CCommunicationObject& CCommunicationObject::Instance() {
  static CCommunicationObject instance;
  return instance;
}

int CCommunicationObject::ReportProgress(int type, WPARAM wParam, LPARAM lParam) {
  const bool cancelled = IsCancelled();
  const ProgressCallback callback = m_callback.load();
  if (callback == nullptr || cancelled) return cancelled ? 0 : 1;
  return callback(type, wParam, lParam);
}

bool CCommunicationObject::PostToMainWindow(UINT message, WPARAM wParam, LPARAM lParam) {
  const HWND window = m_mainWindow.load();
  if (window == nullptr) return false;
  if (!::PostMessageW(window, message, wParam, lParam)) {
    KVLO_LOG(L"PostToMainWindow() %u %08x", message, StatusBits(StatusFromLastError()));
    return false;
  }
  return true;
}

void CCommunicationObject::SetCancel() {
  m_cancelFlag.store(1);
  ApplyCancelFlag();
}

void CCommunicationObject::ResetCancel() {
  m_cancelFlag.store(0);
  ApplyCancelFlag();
}

void CCommunicationObject::ApplyCancelFlag() {
  for (;;) {
    const LONG wanted = m_cancelFlag.load();
    if (wanted) {
      ::NtSetEvent(m_cancelEvent.Get(), nullptr);
    } else {
      ::NtResetEvent(m_cancelEvent.Get(), nullptr);
    }
    if (m_cancelFlag.load() == wanted) return;
  }
}

}  // namespace KVLO
