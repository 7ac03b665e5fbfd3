// What the threads of the process share: the user's cancel request and the
// progress callback from the pass threads to the main window, plus the
// numbers of the window messages the main window receives.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/Handles.h"
#include "core/Platform.h"

namespace KVLO {

// Progress types handed to ReportProgress.
enum ProgressType : int {
  ProgressStep = 1,         // once per loop step: only the cancel test
  ProgressCalculating = 5,  // folder being totalled (lParam: path)
  ProgressCopying = 6,      // copy progress (wParam: percent, lParam: path)
  ProgressComparing = 7,    // folder being compared (lParam: path)
  ProgressFileFailed = 8,   // an operation on one file failed (wParam: status, lParam: path)
};

// Window messages to the main window.
constexpr UINT WM_KVLO_SEARCH_BEGIN = 32871;  // posted: a device search begins
constexpr UINT WM_KVLO_PASS_BEGIN = 32872;    // posted: a pass begins
constexpr UINT WM_KVLO_PASS_END = 32873;      // posted: wParam = result of the pass
// Posted when a progress report waits in the shared state's slot; the
// parameters mean nothing (TakeProgress gives the report).
constexpr UINT WM_KVLO_CURRENT_ITEM = 32875;      // a path to show as the current item
constexpr UINT WM_KVLO_COPY_PROGRESS = 32876;     // a copy's percentage and path
constexpr UINT WM_KVLO_STATE_TEXT = 32910;        // accepted by the main window, never sent
constexpr UINT WM_KVLO_STATE_FILE_ERROR = 32924;  // posted before 32873: wParam = failed files
constexpr UINT WM_KVLO_JOB_EDITED = 33768;        // posted by settings pages
constexpr UINT WM_KVLO_SHOW_EXTENDED = 33770;     // posted: wParam 1, lParam 1 show / 0 hide
constexpr UINT WM_KVLO_START_REQUEST = 33771;     // posted: a later instance asks for a pass

using ProgressCallback = int (*)(int type, WPARAM wParam, LPARAM lParam);

// The pass threads read the callback and the cancel flag while the user
// interface and the pass change them; both are atomic, and nothing here holds
// a lock across a kernel call.
class CCommunicationObject {
 public:
  CCommunicationObject();
  ~CCommunicationObject() = default;
  CCommunicationObject(const CCommunicationObject&) = delete;
  CCommunicationObject& operator=(const CCommunicationObject&) = delete;

  static CCommunicationObject& Instance();

  void SetProgressCallback(ProgressCallback callback) { m_callback.store(callback); }
  // 1: go on, 0: stop. Without a callback, or while a cancel is pending, the
  // callback is not called and the answer follows the cancel flag alone.
  int ReportProgress(int type, WPARAM wParam, LPARAM lParam);
  // Sets the flag, then the event: a thread woken by the event always finds
  // the flag set.
  void SetCancel();
  // Resets the event and clears the flag.
  void ResetCancel();

  // The main window the engine's threads post to; null (the start) while
  // there is none. The user interface sets it once its window exists and
  // clears it before the window goes away.
  void SetMainWindow(HWND window) { m_mainWindow.store(window); }
  HWND MainWindow() const { return m_mainWindow.load(); }
  // Posts `message` to the main window when one is set; nothing is queued
  // for a window that does not exist yet. True when it was posted.
  bool PostToMainWindow(UINT message, WPARAM wParam, LPARAM lParam);

  // The newest progress report for the main window: the message it asks
  // for (WM_KVLO_CURRENT_ITEM or WM_KVLO_COPY_PROGRESS; 0: none), its wParam
  // and its path.
  struct Progress {
    UINT message = 0;
    WPARAM wParam = 0;
    std::wstring text;
  };
  // Keeps `text` (null: none) as the newest report, replacing one the
  // window has not taken yet, and posts `message` to the main window unless
  // a message for the slot is still waiting: however fast a pass reports,
  // at most one progress message is queued. False when the report could
  // not be kept or no message could be posted for it.
  bool PostProgress(UINT message, WPARAM wParam, const wchar_t* text);
  // Takes the newest report (empty: none) and lets the next one post.
  Progress TakeProgress();

  // What the worker does, published by the worker itself: the number of
  // passes it began and ended, and the result of the last one (with its
  // count of failed files). A pass runs while the two numbers differ. The
  // window asks for it where a message may have been lost.
  struct PassState {
    uint32_t begun = 0;
    uint32_t ended = 0;
    NTSTATUS lastResult = 0;
    uint32_t failedFiles = 0;
    bool Running() const { return begun != ended; }
  };
  void PassBegun();
  void PassEnded(NTSTATUS result, uint32_t failedFiles);
  PassState GetPassState() const;

  // Manual-reset; signalled while a cancel request is pending.
  HANDLE CancelEvent() const { return m_cancelEvent.Get(); }
  bool IsCancelled() const { return m_cancelFlag.load() != 0; }

 private:
  // Brings the event to the state of the flag. Run after every change of
  // the flag; it repeats until the flag did not change meanwhile, so after
  // racing SetCancel and ResetCancel calls the event ends as the flag ends.
  void ApplyCancelFlag();

  std::atomic<ProgressCallback> m_callback{nullptr};
  // Guards the progress slot and the pass state; never held across a call
  // to the system but the post of the slot's message.
  mutable CCriticalSection m_lock;
  Progress m_progress;
  bool m_progressPosted = false;
  PassState m_passState;
  std::atomic<HWND> m_mainWindow{nullptr};
  CHandle m_cancelEvent;
  std::atomic<LONG> m_cancelFlag{0};
};

}  // namespace KVLO
