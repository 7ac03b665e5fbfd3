/*
 * Tests CTrayIcon against a COwnerWindow that records what it receives. Each test makes an owner
 * window and an icon bound to it. It then drives the icon by sending the icon's notify window the
 * callback message directly, and by arming MenuDriver to act inside the context menu's modal loop.
 * Results are read from the icon's shell data, its image and frame counters, and the owner's
 * recorded messages. TearDown removes the icon before its owner and pumps, so that nothing left
 * queued reaches the next test.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <utility>

#include "UiTestSupport.h"
#include "ui/TrayIcon.h"

namespace KVLO::Test {
namespace {

class TrayIconTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The icon loads its images and menu from the resource library, so nothing below can work
    // without it.
    ASSERT_NE(Resources(), nullptr);
    ASSERT_TRUE(owner.Create(200, 100));
    tray = std::make_unique<CTrayIcon>(Resources());
    // The callback tests send 201 as the icon identifier and expect SC_RESTORE on a double click,
    // matching the values passed here.
    ASSERT_TRUE(tray->Create(nullptr, owner.Handle(), 200, 201, SC_RESTORE, false));
  }
  void TearDown() override {
    // The icon goes while its owner window still exists; Pump then dispatches whatever the
    // destruction posted.
    tray.reset();
    owner.Destroy();
    Pump();
  }
  COwnerWindow owner;
  std::unique_ptr<CTrayIcon> tray;
};

TEST_F(TrayIconTest, TooltipsShowEveryAmpersandThreeTimes) {
  // Each pair is input and expected szTip: a single and a doubled ampersand both end up as three,
  // and text without one is kept as given.
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"Save & go", L"Save &&& go"}, {L"Save && go", L"Save &&& go"}, {L"plain", L"plain"}};
  for (const auto& [given, shown] : cases) {
    EXPECT_TRUE(tray->SetTooltipText(given));
    // Streaming `given` names the case that failed.
    EXPECT_STREQ(tray->ShellData().szTip, shown) << given;
  }
}

TEST_F(TrayIconTest, StateImagesAndAnimationComeFromTheStrips) {
  ASSERT_TRUE(tray->AddIcons(155, 0));
  // The expected counts of 5 state images and 8 animation frames are those of the strips loaded
  // from the resource library.
  EXPECT_EQ(tray->StateImageCount(), 5);
  EXPECT_EQ(tray->CurrentImage(), 0);
  const UINT strip = 133;
  ASSERT_TRUE(tray->SetAnimationIcons(&strip, 0));
  EXPECT_EQ(tray->FrameCount(), 8);
  EXPECT_TRUE(tray->SetIcon(2));
  // Kept so the animation step can be seen to replace the state icon.
  HICON stateIcon = tray->ShellData().hIcon;

  ASSERT_TRUE(tray->StartAnimation(40));
  EXPECT_TRUE(tray->IsAnimating());
  int first = tray->CurrentFrame();
  ::SendMessageW(tray->NotifyWindow(), WM_TIMER, CTrayIcon::kAnimationTimerId, 0);
  // A WM_TIMER with the animation's timer identifier advances one frame, wrapping modulo the 8
  // frames, so frame 7 would go to 0.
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
  // With trayAnswer 1 the owner claims the callback first: the call returns 1 and no menu opens.
  owner.trayAnswer = 1;
  EXPECT_EQ(::SendMessageW(notify, CTrayIcon::kCallbackMessage, 201, WM_RBUTTONUP), 1);
  EXPECT_FALSE(tray->IsMenuOpen());
  owner.trayAnswer = 0;
  owner.received.clear();
  ::SendMessageW(notify, CTrayIcon::kCallbackMessage, 201, WM_LBUTTONDBLCLK);
  ASSERT_EQ(owner.Count(WM_COMMAND), 1);
  // With the owner answering 0, the double click reaches the owner as a WM_COMMAND carrying
  // SC_RESTORE.
  EXPECT_EQ(owner.received.back().wParam, static_cast<WPARAM>(SC_RESTORE));
  // Another icon's identifier is not handled.
  EXPECT_EQ(::SendMessageW(notify, CTrayIcon::kCallbackMessage, 7, WM_RBUTTONUP), 0);
  ::SetCursorPos(300, 200);
  ::SendMessageW(notify, CTrayIcon::kCallbackMessage, 201, WM_RBUTTONDOWN);
  // WM_RBUTTONDOWN stores the cursor position at that moment, to be used later where the menu is
  // placed.
  EXPECT_EQ(tray->SavedPoint().x, 300);
  EXPECT_EQ(tray->SavedPoint().y, 200);
  // A 300-character text is cut to 255 characters in szInfo, and the timeout of 10 is stored as
  // 10000.
  EXPECT_TRUE(tray->ShowBalloonTip(std::wstring(300, L'x').c_str(), L"Title", NIIF_INFO, 10));
  EXPECT_EQ(std::wstring(tray->ShellData().szInfo).size(), 255u);
  EXPECT_EQ(tray->ShellData().uTimeout, 10000u);
}

TEST_F(TrayIconTest, TheMenuOpensWhereTheRightButtonWentDownAndOnlyOnce) {
  HWND notify = tray->NotifyWindow();
  ::SetCursorPos(400, 300);
  ::SendMessageW(notify, CTrayIcon::kCallbackMessage, 201, WM_RBUTTONDOWN);
  ::SetCursorPos(600, 500);
  RECT shown{};
  LRESULT second = 0;
  // The callback runs inside the menu's modal loop. The nested WM_RBUTTONUP still returns 1, but
  // it opens no second menu.
  MenuDriver::Arm(VK_ESCAPE, [&](HWND menu) {
    ::GetWindowRect(menu, &shown);
    EXPECT_TRUE(tray->IsMenuOpen());
    // A second right click while the menu is open opens no second menu.
    second = ::SendMessageW(notify, CTrayIcon::kCallbackMessage, 201, WM_RBUTTONUP);
  });
  owner.received.clear();
  // The outer call returns only once the menu has closed, which is why the driver must be armed
  // first.
  EXPECT_EQ(::SendMessageW(notify, CTrayIcon::kCallbackMessage, 201, WM_RBUTTONUP), 1);
  ASSERT_TRUE(MenuDriver::seen);
  EXPECT_EQ(second, 1);
  // Right-aligned at the point where the button went down.
  EXPECT_EQ(shown.right, 400);
  EXPECT_EQ(shown.top, 300);
  EXPECT_FALSE(tray->IsMenuOpen());
  // The saved point is cleared after use, so the next menu falls back to the cursor.
  EXPECT_EQ(tray->SavedPoint().x, 0);
  EXPECT_EQ(tray->SavedPoint().y, 0);
  // The command reaches the owner as a posted message, so it is counted only after pumping.
  Pump();
  // Closed without a choice: command 0 reaches the owner.
  ASSERT_EQ(owner.Count(WM_COMMAND), 1);
  EXPECT_EQ(owner.received.back().wParam, 0u);

  // Without a saved point the menu opens at the cursor.
  MenuDriver::Arm(VK_ESCAPE, [&](HWND menu) { ::GetWindowRect(menu, &shown); });
  ::SendMessageW(notify, CTrayIcon::kCallbackMessage, 201, WM_CONTEXTMENU);
  ASSERT_TRUE(MenuDriver::seen);
  EXPECT_EQ(shown.right, 600);
  EXPECT_EQ(shown.top, 500);
}

TEST_F(TrayIconTest, TheChosenMenuCommandReachesTheOwner) {
  const std::pair<WPARAM, WPARAM> cases[] = {
      {L'b', 1009}, {L'v', 1048}, {L's', 1046}, {L'o', SC_RESTORE}};
  for (const auto& [typed, command] : cases) {
    owner.received.clear();
    MenuDriver::Arm(typed, [&](HWND menu) {
      if (typed == L'b') {
        ::SetWindowPos(menu, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
        EXPECT_TRUE(SaveScreenshot(menu, L"tray-menu"));
      }
    });
    ::SendMessageW(tray->NotifyWindow(), CTrayIcon::kCallbackMessage, 201, NIN_KEYSELECT);
    ASSERT_TRUE(MenuDriver::seen);
    // The chosen command arrives posted after the menu ends; Pump delivers it before counting.
    Pump();
    ASSERT_EQ(owner.Count(WM_COMMAND), 1) << typed;
    EXPECT_EQ(owner.received.back().wParam, command) << typed;
  }
}

}  // namespace
}  // namespace KVLO::Test
