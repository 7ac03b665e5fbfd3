#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "UiTestSupport.h"
#include "app/TrayIcon.h"

namespace KVLO::Test {
namespace {

class TrayIconTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(Resources(), nullptr);
    ASSERT_TRUE(owner.Create(200, 100));
    tray = std::make_unique<CTrayIcon>(Resources());
    ASSERT_TRUE(tray->Create(nullptr, owner.Handle(), 200, 201, SC_RESTORE, false));
  }
  void TearDown() override {
    tray.reset();
    owner.Destroy();
    Pump();
  }
  COwnerWindow owner;
  std::unique_ptr<CTrayIcon> tray;
};

TEST_F(TrayIconTest, TooltipsShowEveryAmpersandThreeTimes) {
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"Save & go", L"Save &&& go"}, {L"Save && go", L"Save &&& go"}, {L"plain", L"plain"}};
  for (const auto& [given, shown] : cases) {
    EXPECT_TRUE(tray->SetTooltipText(given));
    EXPECT_STREQ(tray->ShellData().szTip, shown) << given;
  }
}

TEST_F(TrayIconTest, StateImagesAndAnimationComeFromTheStrips) {
  ASSERT_TRUE(tray->AddIcons(155, 0));
  EXPECT_EQ(tray->StateImageCount(), 4);
  EXPECT_EQ(tray->CurrentImage(), 0);
  const UINT strip = 133;
  ASSERT_TRUE(tray->SetAnimationIcons(&strip, 0));
  EXPECT_EQ(tray->FrameCount(), 8);
  EXPECT_TRUE(tray->SetIcon(2));
  HICON stateIcon = tray->ShellData().hIcon;

  ASSERT_TRUE(tray->StartAnimation(40));
  EXPECT_TRUE(tray->IsAnimating());
  int first = tray->CurrentFrame();
  ::SendMessageW(tray->NotifyWindow(), WM_TIMER, CTrayIcon::kAnimationTimerId, 0);
  EXPECT_EQ(tray->CurrentFrame(), (first + 1) % 8);
  EXPECT_NE(tray->ShellData().hIcon, stateIcon);
  tray->StopAnimation();
  EXPECT_FALSE(tray->IsAnimating());

  // Icon resources from index 20 on.
  EXPECT_TRUE(tray->SetIcon(200));
  EXPECT_NE(tray->ShellData().hIcon, nullptr);
  EXPECT_FALSE(tray->SetIcon(25));  // no icon resource 25: nothing shown
}

TEST_F(TrayIconTest, CallbacksReachTheOwnerFirstAndADoubleClickRestores) {
  HWND notify = tray->NotifyWindow();
  owner.trayAnswer = 1;
  EXPECT_EQ(::SendMessageW(notify, CTrayIcon::kCallbackMessage, 201, WM_RBUTTONUP), 1);
  EXPECT_FALSE(tray->IsMenuOpen());
  owner.trayAnswer = 0;
  owner.received.clear();
  ::SendMessageW(notify, CTrayIcon::kCallbackMessage, 201, WM_LBUTTONDBLCLK);
  ASSERT_EQ(owner.Count(WM_COMMAND), 1);
  EXPECT_EQ(owner.received.back().wParam, static_cast<WPARAM>(SC_RESTORE));
  // Another icon's identifier is not handled.
  EXPECT_EQ(::SendMessageW(notify, CTrayIcon::kCallbackMessage, 7, WM_RBUTTONUP), 0);
  ::SetCursorPos(300, 200);
  ::SendMessageW(notify, CTrayIcon::kCallbackMessage, 201, WM_RBUTTONDOWN);
  EXPECT_EQ(tray->SavedPoint().x, 300);
  EXPECT_EQ(tray->SavedPoint().y, 200);
  EXPECT_TRUE(tray->ShowBalloonTip(std::wstring(300, L'x').c_str(), L"Title", NIIF_INFO, 10));
  EXPECT_EQ(std::wstring(tray->ShellData().szInfo).size(), 255u);
  EXPECT_EQ(tray->ShellData().uTimeout, 10000u);
}

}  // namespace
}  // namespace KVLO::Test
