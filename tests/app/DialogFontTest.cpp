/*
 * Checks that SetDialogFont rejects a null window, and gives one font to a window, its children
 * and its grandchildren alike. It also checks that the same font is reused for a second window and
 * that the font matches the system message font's face and height.
 */
#include <gtest/gtest.h>

#include "ui/DialogFont.h"

TEST(SetDialogFont, AppliesTheMessageFontToTheWindowAndAllDescendants) {
  EXPECT_FALSE(KVLO::SetDialogFont(nullptr));
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  HWND dialog = ::CreateWindowExW(0, L"STATIC", L"dialog", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                                  nullptr, nullptr, instance, nullptr);
  ASSERT_NE(dialog, nullptr);
  HWND group = ::CreateWindowExW(0, L"BUTTON", L"group", WS_CHILD | BS_GROUPBOX, 0, 0, 100, 50,
                                 dialog, nullptr, instance, nullptr);
  // inner is a child of group, not of dialog, so the font must reach grandchildren too.
  HWND inner = ::CreateWindowExW(0, L"BUTTON", L"inner", WS_CHILD, 5, 5, 50, 20, group, nullptr,
                                 instance, nullptr);
  ASSERT_NE(group, nullptr);
  ASSERT_NE(inner, nullptr);

  ASSERT_TRUE(KVLO::SetDialogFont(dialog));
  HFONT font = reinterpret_cast<HFONT>(::SendMessageW(dialog, WM_GETFONT, 0, 0));
  EXPECT_NE(font, nullptr);
  EXPECT_EQ(reinterpret_cast<HFONT>(::SendMessageW(group, WM_GETFONT, 0, 0)), font);
  EXPECT_EQ(reinterpret_cast<HFONT>(::SendMessageW(inner, WM_GETFONT, 0, 0)), font);

  // The font is made once: a second dialog gets the same one.
  HWND second = ::CreateWindowExW(0, L"STATIC", L"second", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                                  nullptr, nullptr, instance, nullptr);
  ASSERT_TRUE(KVLO::SetDialogFont(second));
  EXPECT_EQ(reinterpret_cast<HFONT>(::SendMessageW(second, WM_GETFONT, 0, 0)), font);
  LOGFONTW logFont{};
  // GetObjectW reads back the font's LOGFONTW so its face and height can be compared with
  // lfMessageFont from SPI_GETNONCLIENTMETRICS.
  ASSERT_NE(::GetObjectW(font, sizeof(logFont), &logFont), 0);
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof(metrics);
  ASSERT_TRUE(::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0));
  EXPECT_STREQ(logFont.lfFaceName, metrics.lfMessageFont.lfFaceName);
  EXPECT_EQ(logFont.lfHeight, metrics.lfMessageFont.lfHeight);

  ::DestroyWindow(second);
  ::DestroyWindow(dialog);
}
