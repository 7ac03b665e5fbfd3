#include <gtest/gtest.h>

#include "core/CommunicationObject.h"

using KVLO::CCommunicationObject;

namespace {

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
  g_seen = {};
  CCommunicationObject shared;
  ASSERT_NE(shared.CancelEvent(), nullptr);
  EXPECT_FALSE(Signalled(shared.CancelEvent()));

  // No callback yet: go on, nothing called.
  EXPECT_EQ(shared.ReportProgress(KVLO::ProgressCalculating, 0, 0), 1);
  shared.SetCancel();
  EXPECT_EQ(shared.ReportProgress(KVLO::ProgressStep, 0, 0), 0);
  EXPECT_TRUE(shared.IsCancelled());
  // Manual reset: stays signalled for every waiter.
  EXPECT_TRUE(Signalled(shared.CancelEvent()));
  EXPECT_TRUE(Signalled(shared.CancelEvent()));

  shared.SetProgressCallback(Callback);
  // Cancel pending: the callback is not asked.
  EXPECT_EQ(shared.ReportProgress(KVLO::ProgressCopying, 50, 0), 0);
  EXPECT_EQ(g_seen.calls, 0);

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
