/*
 * Tests for CCommunicationObject. They check that progress reports go through the installed
 * callback unless a cancel is pending, and that the cancel flag and its manual-reset event stay in
 * step even when threads race. They also pin the shared instance and the message numbers, and
 * check that posting happens only while a live main window is set. The progress callback is a
 * plain function pointer, so the checks record what it saw in globals.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/CommunicationObject.h"
#include "core/Handles.h"

using KVLO::CCommunicationObject;

namespace {

// Records the latest callback call; answer is what Callback returns, and its default of 1 means go
// on.
struct Seen {
  int calls = 0;
  int type = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  int answer = 1;
} g_seen;

int Callback(int type, WPARAM wParam, LPARAM lParam) {
  ++g_seen.calls;
  g_seen.type = type;
  g_seen.wParam = wParam;
  g_seen.lParam = lParam;
  return g_seen.answer;
}

bool Signalled(HANDLE event) { return ::WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

}  // namespace

TEST(CommunicationObject, ReportProgressFollowsCallbackAndCancel) {
  // g_seen is global and outlives each test, so it starts cleared.
  g_seen = {};
  CCommunicationObject shared;
  ASSERT_NE(shared.CancelEvent(), nullptr);
  EXPECT_FALSE(Signalled(shared.CancelEvent()));

  // No callback yet: go on, nothing called.
  EXPECT_EQ(shared.ReportProgress(KVLO::ProgressCalculating, 0, 0), 1);
  // Once cancelled, ReportProgress answers 0 even with no callback installed.
  shared.SetCancel();
  EXPECT_EQ(shared.ReportProgress(KVLO::ProgressStep, 0, 0), 0);
  EXPECT_TRUE(shared.IsCancelled());
  // Manual reset: stays signalled for every waiter.
  EXPECT_TRUE(Signalled(shared.CancelEvent()));
  EXPECT_TRUE(Signalled(shared.CancelEvent()));

  // From here on reports reach Callback, unless a cancel is pending.
  shared.SetProgressCallback(Callback);
  // Cancel pending: the callback is not asked.
  EXPECT_EQ(shared.ReportProgress(KVLO::ProgressCopying, 50, 0), 0);
  EXPECT_EQ(g_seen.calls, 0);

  // ResetCancel clears both the flag and the event.
  shared.ResetCancel();
  EXPECT_FALSE(Signalled(shared.CancelEvent()));
  EXPECT_FALSE(shared.IsCancelled());
  const wchar_t* path = L"\\Device\\HarddiskVolume1\\x";
  EXPECT_EQ(shared.ReportProgress(KVLO::ProgressCopying, 42, reinterpret_cast<LPARAM>(path)), 1);
  EXPECT_EQ(g_seen.calls, 1);
  EXPECT_EQ(g_seen.type, 6);
  EXPECT_EQ(g_seen.wParam, 42u);
  EXPECT_EQ(g_seen.lParam, reinterpret_cast<LPARAM>(path));

  // The callback's answer is passed on.
  g_seen.answer = 0;
  EXPECT_EQ(shared.ReportProgress(KVLO::ProgressFileFailed, 0, 0), 0);
}

TEST(CommunicationObject, MessageNumbers) {
  // Pinned values: changing any message number fails this test.
  EXPECT_EQ(KVLO::WM_KVLO_SEARCH_BEGIN, 0x8067u);
  EXPECT_EQ(KVLO::WM_KVLO_PASS_BEGIN, 0x8068u);
  EXPECT_EQ(KVLO::WM_KVLO_PASS_END, 0x8069u);
  EXPECT_EQ(KVLO::WM_KVLO_CURRENT_ITEM, 0x806Bu);
  EXPECT_EQ(KVLO::WM_KVLO_COPY_PROGRESS, 0x806Cu);
  EXPECT_EQ(KVLO::WM_KVLO_STATE_TEXT, 0x808Eu);
  EXPECT_EQ(KVLO::WM_KVLO_STATE_FILE_ERROR, 0x809Cu);
  EXPECT_EQ(KVLO::WM_KVLO_JOB_EDITED, 0x83E8u);
  EXPECT_EQ(KVLO::WM_KVLO_SHOW_EXTENDED, 0x83EAu);
  EXPECT_EQ(KVLO::WM_KVLO_START_REQUEST, 0x83EBu);
}

TEST(CommunicationObject, InstanceIsSingle) {
  EXPECT_EQ(&CCommunicationObject::Instance(), &CCommunicationObject::Instance());
  EXPECT_NE(CCommunicationObject::Instance().CancelEvent(), nullptr);
}

// A thread woken by the cancel event finds the cancel flag already set.
TEST(CommunicationObject, ThreadWokenByCancelSeesTheFlag) {
  CCommunicationObject shared;
  // Auto-reset events give a lockstep handshake, so each round starts only after the previous one
  // has finished on both threads.
  KVLO::CHandle woken(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  KVLO::CHandle again(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  constexpr int kRounds = 1000;
  std::atomic<int> goOn{0};
  // Each round the waiter wakes on the cancel event and reports once; the report must answer 0,
  // because the flag has to be set before the event is signalled.
  std::thread waiter([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (::WaitForSingleObject(shared.CancelEvent(), 5000) != WAIT_OBJECT_0) return;
      if (shared.ReportProgress(KVLO::ProgressStep, 0, 0) != 0) ++goOn;
      ::SetEvent(woken.Get());
      if (::WaitForSingleObject(again.Get(), 5000) != WAIT_OBJECT_0) return;
    }
  });
  int rounds = 0;
  for (; rounds < kRounds; ++rounds) {
    shared.SetCancel();
    if (::WaitForSingleObject(woken.Get(), 5000) != WAIT_OBJECT_0) break;
    // The reset happens only after the waiter has reported, so the waiter never sees a half-reset
    // state.
    shared.ResetCancel();
    ::SetEvent(again.Get());
  }
  waiter.join();
  // A 5-second timeout on either side breaks the loop early, and this check then fails.
  EXPECT_EQ(rounds, kRounds);
  EXPECT_EQ(goOn.load(), 0) << "woken threads read \"go on\"";
}

// SetCancel and ResetCancel racing each other leave the event as the flag.
TEST(CommunicationObject, RacingSetAndResetEndConsistent) {
  // Each of the ten rounds uses a fresh object, with 200 sets racing 200 resets.
  for (int round = 0; round < 10; ++round) {
    CCommunicationObject shared;
    std::thread set([&] {
      for (int i = 0; i < 200; ++i) shared.SetCancel();
    });
    std::thread reset([&] {
      for (int i = 0; i < 200; ++i) shared.ResetCancel();
    });
    set.join();
    reset.join();
    // Whichever call runs last, the event's state has to match IsCancelled.
    EXPECT_EQ(Signalled(shared.CancelEvent()), shared.IsCancelled()) << "round " << round;
  }
}

// A callback installed while pass threads report is seen by them.
namespace {
std::atomic<int> g_first{0};
std::atomic<int> g_second{0};
int First(int, WPARAM, LPARAM) {
  ++g_first;
  return 1;
}
int Second(int, WPARAM, LPARAM) {
  ++g_second;
  return 1;
}
}  // namespace

TEST(CommunicationObject, CallbackChangedWhileThreadsReportIsSeen) {
  CCommunicationObject shared;
  std::atomic<bool> stop{false};
  // The installer keeps swapping the two callbacks until stop is set.
  std::thread installer([&] {
    while (!stop.load()) {
      shared.SetProgressCallback(First);
      shared.SetProgressCallback(Second);
    }
  });
  const DWORD start = ::GetTickCount();
  // Reporting goes on until both callbacks have been called or 3 seconds pass; the unsigned
  // subtraction stays correct across a GetTickCount wrap.
  while ((g_first.load() == 0 || g_second.load() == 0) && ::GetTickCount() - start < 3000) {
    shared.ReportProgress(KVLO::ProgressStep, 0, 0);
  }
  stop = true;
  installer.join();
  EXPECT_GT(g_first.load(), 0);
  EXPECT_GT(g_second.load(), 0);
}

// Posting to the main window: nothing while there is none, then into the
// window's thread queue, and nothing again once it is cleared.
TEST(CommunicationObject, PostsOnlyWhileAMainWindowIsSet) {
  CCommunicationObject shared;
  // HWND_MESSAGE gives a message-only window, so nothing is shown and its messages queue on this
  // thread.
  HWND window =
      ::CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  MSG msg{};
  // Removes one pending message of the given number from the window's queue, and reports whether
  // one was there.
  auto take = [&](UINT message) {
    return ::PeekMessageW(&msg, window, message, message, PM_REMOVE) != FALSE;
  };

  // With no main window set, the post returns false.
  EXPECT_FALSE(shared.PostToMainWindow(KVLO::WM_KVLO_SEARCH_BEGIN, 0, 0));
  EXPECT_FALSE(take(KVLO::WM_KVLO_SEARCH_BEGIN));

  shared.SetMainWindow(window);
  EXPECT_EQ(shared.MainWindow(), window);
  EXPECT_TRUE(shared.PostToMainWindow(KVLO::WM_KVLO_PASS_END, 0xC000000E, 7));
  ASSERT_TRUE(take(KVLO::WM_KVLO_PASS_END));
  EXPECT_EQ(msg.wParam, 0xC000000Eu);
  EXPECT_EQ(msg.lParam, 7);

  // A window that is gone: the post fails, and says so.
  ::DestroyWindow(window);
  // The handle is still set but the window is destroyed, so the post reports failure.
  EXPECT_FALSE(shared.PostToMainWindow(KVLO::WM_KVLO_PASS_BEGIN, 0, 0));

  // Clearing the window stops all posting.
  shared.SetMainWindow(nullptr);
  EXPECT_FALSE(shared.PostToMainWindow(KVLO::WM_KVLO_PASS_BEGIN, 0, 0));
}
