// What the worker and watcher tests share: a main window that records what
// the engine posts to it, a message pump, and a history whose clock moves on
// a second per record (so its list keeps every record).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Platform.h"
#include "history/EventMedium.h"

namespace KVLOTest {

struct PostedMessage {
  UINT message;
  WPARAM wParam;
};

// A message-only window of the calling thread, set as the main window of
// the shared state while it lives. It records the engine's messages
// (32871 to 32873 and 32924); `onPassBegin` runs when 32872 is handled.
class CTestMainWindow {
 public:
  explicit CTestMainWindow(std::function<void()> onPassBegin = {});
  ~CTestMainWindow();
  CTestMainWindow(const CTestMainWindow&) = delete;
  CTestMainWindow& operator=(const CTestMainWindow&) = delete;

  HWND Handle() const { return m_window; }
  const std::vector<PostedMessage>& Messages() const { return m_messages; }
  size_t Count(UINT message) const;

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

  HWND m_window = nullptr;
  std::function<void()> m_onPassBegin;
  std::vector<PostedMessage> m_messages;
};

// Dispatches the calling thread's messages until `done` is true (true) or
// `milliseconds` have passed (false).
bool PumpUntil(const std::function<bool()>& done, DWORD milliseconds);
// Dispatches messages until `handle` is signalled (true) or time is up.
bool PumpUntilSignalled(HANDLE handle, DWORD milliseconds);

// A history in `directory` whose clock gives 2024-03-11 10:00:00 and one
// second more for each record.
std::unique_ptr<KVLO::CEventMedium> MakeTickingHistory(const std::wstring& directory);
// The events with `code`, oldest first.
std::vector<KVLO::CEvent> EventsWithCode(const KVLO::CEventMedium& history, int32_t code);

}  // namespace KVLOTest
