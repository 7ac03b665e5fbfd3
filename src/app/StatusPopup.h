// The small status window near the notification area: the background image
// (bitmap 132, its size the window's), a status line, a detail text, an
// empty link item, an empty picture area and a close button drawn from
// bitmap 134 (normal, hot and pressed side by side). A click on the close
// button tells the owner with message 10061 (wParam 1, lParam 8). Used on
// the user-interface thread only.
//
// Everything is designed for 96 DPI and drawn for the window's DPI: the
// images resized smoothly, the items' rectangles scaled, the fonts the
// system's message font for that DPI; a move to a monitor of another
// scaling (WM_DPICHANGED) rebuilds them. With a high-contrast theme on, it
// draws in the system's colours without its images. Its window text is the
// status line and the detail, the name a screen reader gives it.
#pragma once

#include <string>

#include "core/Handles.h"
#include "core/Platform.h"
#include "ui/Window.h"

namespace KVLO {

class CStatusPopup : private CWindow {
 public:
  static constexpr UINT kItemMessage = 10061;  // wParam kItemClick, lParam the item's id
  static constexpr WPARAM kItemClick = 1;
  static constexpr int kCloseItem = 8;
  static constexpr int kLinkItem = 1047;
  // Without a background image (the image has this size as well), at 96 DPI.
  static constexpr SIZE kDefaultSize{384, 80};
  static constexpr COLORREF kStatusColour = 0xA63300;
  static constexpr COLORREF kDetailColour = 0x505050;

  // Images come from `resources`.
  explicit CStatusPopup(HMODULE resources);
  ~CStatusPopup() override = default;

  // Makes the (hidden) window, owned by `owner`. False when it cannot be made.
  bool Create(HWND owner);
  using CWindow::Handle;
  using CWindow::IsCreated;

  void SetStatus(const std::wstring& text);
  void SetDetail(const std::wstring& text);
  const std::wstring& Status() const { return m_status; }
  const std::wstring& Detail() const { return m_detail; }

  // Shows the window with its bottom right corner at `corner` (screen
  // coordinates), or, when `corner` is null, where it was; near the
  // notification area the first time and when where it was is on no
  // monitor.
  void Show(const POINT* corner);
  void Hide();
  bool IsShown() const;
  // The bottom right corner of the window (screen coordinates).
  POINT Corner() const;
  SIZE Size() const { return m_size; }
  // The DPI the window is drawn for.
  UINT Dpi() const { return m_dpi; }
  // The size the close button's images have (one state).
  SIZE CloseImageSize() const { return m_closeImageSize; }
  // The fonts the status line and the detail are drawn in (once the window
  // is made).
  HFONT StatusFont() const;
  HFONT DetailFont() const;

  // The items' rectangles in window pixels. The texts begin right of the
  // picture area, where the link item begins.
  RECT StatusRect() const { return {S(62), S(7), m_size.cx - S(26), S(27)}; }
  RECT DetailRect() const { return {S(62), S(30), m_size.cx - S(7), m_size.cy - S(7)}; }
  RECT LinkRect() const { return {S(62), m_size.cy - S(19), m_size.cx - S(7), m_size.cy}; }
  RECT PictureRect() const { return {S(7), S(10), S(55), S(58)}; }
  RECT CloseRect() const { return {m_size.cx - S(23), S(5), m_size.cx - S(5), S(18)}; }

 protected:
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

 private:
  enum class ButtonState { kNormal = 0, kHot = 1, kPressed = 2 };
  // `value` pixels at 96 DPI, at the window's DPI.
  int S(int value) const;
  // Images, fonts and size for m_dpi.
  void Build();
  void TextChanged();
  void Paint(HDC target);
  void PaintHighContrast(HDC canvas);
  void SetButtonState(ButtonState state);
  bool InClose(LPARAM lParam) const;

  HMODULE m_resources;
  HWND m_owner = nullptr;
  CGdiObject m_background;
  CGdiObject m_closeImages;
  SIZE m_closeImageSize{0, 0};
  CGdiObject m_statusFont;
  CGdiObject m_detailFont;
  UINT m_dpi = 96;
  SIZE m_size = kDefaultSize;
  std::wstring m_status;
  std::wstring m_detail;
  ButtonState m_button = ButtonState::kNormal;
  bool m_tracking = false;
  bool m_placed = false;
};

}  // namespace KVLO
