/*
 * Test helpers for the engine: a message-only window that makes itself the engine's main window
 * and records the messages the engine posts to it, a pump that dispatches the calling thread's
 * messages until a condition holds or time runs out, a history whose clock advances per record,
 * and a filter that returns events oldest first. The window receives messages only while its
 * creating thread runs PumpUntil, so tests create and pump it on one thread.
 */
#include "EngineTestSupport.h"

#include <atomic>

#include "core/CommunicationObject.h"

namespace KVLOTest {

namespace {

constexpr wchar_t kClassName[] = L"KvloTestMainWindow";

void DispatchPending() {
  MSG msg{};
  while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
}

}  // namespace

CTestMainWindow::CTestMainWindow(std::function<void()> onPassBegin)
    : m_onPassBegin(std::move(onPassBegin)) {
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof(windowClass);
  windowClass.lpfnWndProc = WindowProc;
  windowClass.hInstance = ::GetModuleHandleW(nullptr);
  windowClass.lpszClassName = kClassName;
  ::RegisterClassExW(&windowClass);  // fails harmlessly when already registered
  // The window is passed `this` as its creation parameter, which WindowProc stores at WM_NCCREATE
  // so every later message can find its object.
  m_window = ::CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               ::GetModuleHandleW(nullptr), this);
  KVLO::CCommunicationObject::Instance().SetMainWindow(m_window);
}

CTestMainWindow::~CTestMainWindow() {
  // The engine's main window is cleared before the window is destroyed, so nothing is posted to a
  // handle that is going away.
  KVLO::CCommunicationObject::Instance().SetMainWindow(nullptr);
  if (m_window) ::DestroyWindow(m_window);
}

size_t CTestMainWindow::Count(UINT message) const {
  size_t count = 0;
  for (const PostedMessage& posted : m_messages) count += posted.message == message ? 1 : 0;
  return count;
}

LRESULT CALLBACK CTestMainWindow::WindowProc(HWND window, UINT message, WPARAM wParam,
                                             LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<CTestMainWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  // Only the engine's search-to-pass-end range and the state-file error are recorded and answered
  // with 0; every other message goes to DefWindowProcW.
  if (self && ((message >= KVLO::WM_KVLO_SEARCH_BEGIN && message <= KVLO::WM_KVLO_PASS_END) ||
               message == KVLO::WM_KVLO_STATE_FILE_ERROR)) {
    self->m_messages.push_back({message, wParam});
    if (message == KVLO::WM_KVLO_PASS_BEGIN && self->m_onPassBegin) self->m_onPassBegin();
    return 0;
  }
  return ::DefWindowProcW(window, message, wParam, lParam);
}

bool PumpUntil(const std::function<bool()>& done, DWORD milliseconds) {
  const DWORD start = ::GetTickCount();
  for (;;) {
    DispatchPending();
    if (done()) return true;
    // DWORD subtraction stays correct across a GetTickCount wrap; between checks the loop sleeps
    // at most 10 ms or until input arrives.
    if (::GetTickCount() - start > milliseconds) return false;
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
}

bool PumpUntilSignalled(HANDLE handle, DWORD milliseconds) {
  return PumpUntil([handle] { return ::WaitForSingleObject(handle, 0) == WAIT_OBJECT_0; },
                   milliseconds);
}

std::unique_ptr<KVLO::CEventMedium> MakeTickingHistory(const std::wstring& directory) {
  // The counter is shared, so each record the history takes reads one tick later than the last.
  auto tick = std::make_shared<std::atomic<int>>(0);
  return std::make_unique<KVLO::CEventMedium>(directory, [tick] {
    const int now = (*tick)++;
    SYSTEMTIME time{};
    time.wYear = 2024;
    time.wMonth = 3;
    time.wDay = 11;
    // For tick 3725 the time is 11:02:05: 10+3725/3600 = 11 hours, 3725/60%60 = 2 minutes, 3725%60
    // = 5 seconds.
    time.wHour = static_cast<WORD>(10 + now / 3600);
    time.wMinute = static_cast<WORD>(now / 60 % 60);
    time.wSecond = static_cast<WORD>(now % 60);
    return time;
  });
}

std::vector<KVLO::CEvent> EventsWithCode(const KVLO::CEventMedium& history, int32_t code) {
  std::vector<KVLO::CEvent> events;
  for (const KVLO::CEvent& event : history.EventsNewestFirst()) {
    // The history lists newest first, so inserting each match at the front leaves the result
    // oldest first.
    if (event.Code() == code) events.insert(events.begin(), event);
  }
  return events;
}

}  // namespace KVLOTest
