/*
 * Implements the process-wide shared state as a singleton. It holds a manual-reset cancel event
 * mirrored from an atomic flag, the progress callback, the main window handle, a one-message
 * progress slot and the pass counters. Pass threads call ReportProgress, PostProgress, PassBegun
 * and PassEnded. The window calls TakeProgress for each slot message and GetPassState where a
 * message may have been lost.
 */
#include "core/CommunicationObject.h"

#include "core/LogFile.h"
#include "core/Status.h"
#include "core/NativeEvent.h"

#include <new>

KVLO_LOG_MODULE("CommunicationObject");

namespace KVLO {

CCommunicationObject::CCommunicationObject() {
  NTSTATUS status = CreateNativeEvent(m_cancelEvent, true, false);
  // A failure here is only logged; the object exists regardless.
  if (status != STATUS_SUCCESS) {
    KVLO_LOG(L"CCommunicationObject cancel event %08x", StatusBits(status));
  }
}

CCommunicationObject& CCommunicationObject::Instance() {
  static CCommunicationObject instance;
  return instance;
}

int CCommunicationObject::ReportProgress(int type, WPARAM wParam, LPARAM lParam) {
  // The flag is read before the callback, so a pending cancel answers 0 without calling the
  // callback, and a missing callback answers 1.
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

bool CCommunicationObject::PostProgress(UINT message, WPARAM wParam, const wchar_t* text) {
  const HWND window = m_mainWindow.load();
  if (window == nullptr) return false;
  CLock lock(m_lock);
  try {
    m_progress.text.assign(text != nullptr ? text : L"");
  } catch (const std::bad_alloc&) {
    m_progress.text.clear();
    return false;
  }
  m_progress.message = message;
  m_progress.wParam = wParam;
  if (m_progressPosted) return true;
  // Posted under the lock: the window cannot take the slot between the post
  // and the mark, so a failed post is undone before anyone relies on it.
  m_progressPosted = ::PostMessageW(window, message, 0, 0) != FALSE;
  if (!m_progressPosted) {
    KVLO_LOG(L"PostProgress() %u %08x", message, StatusBits(StatusFromLastError()));
  }
  return m_progressPosted;
}

CCommunicationObject::Progress CCommunicationObject::TakeProgress() {
  CLock lock(m_lock);
  // The moved-from string has no guaranteed contents, so the slot is reset explicitly. Clearing
  // the mark lets the next PostProgress post again.
  Progress taken = std::move(m_progress);
  m_progress = Progress{};
  m_progressPosted = false;
  return taken;
}

void CCommunicationObject::PassBegun() {
  CLock lock(m_lock);
  ++m_passState.begun;
}

void CCommunicationObject::PassEnded(NTSTATUS result, uint32_t failedFiles) {
  CLock lock(m_lock);
  m_passState.lastResult = result;
  m_passState.failedFiles = failedFiles;
  ++m_passState.ended;
}

CCommunicationObject::PassState CCommunicationObject::GetPassState() const {
  CLock lock(m_lock);
  return m_passState;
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
    // Suppose ResetCancel clears the flag while SetCancel is between its own set and reset: this
    // check sees the change and applies the event again, so the event always ends in the flag's
    // final state.
    if (m_cancelFlag.load() == wanted) return;
  }
}

}  // namespace KVLO
