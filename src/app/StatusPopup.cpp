/*
 * Shows a borderless, topmost popup that never takes activation. It has a bold status line, a
 * wrapped detail text and a close button with one image per state, all built for the window's DPI.
 * Build loads the bitmaps and fonts for m_dpi and runs again when the DPI changes. SetStatus and
 * SetDetail repaint only on a real change and keep the window text in step for screen readers.
 * Mouse messages move the close button through its states, and a press and release both inside it
 * post kItemClick to the owner. With high contrast on, system colours and a drawn cross replace
 * the bitmaps.
 */
#include "app/StatusPopup.h"

#include <windowsx.h>

#include <algorithm>

#include "core/LogFile.h"
#include "ui/Dpi.h"
#include "ui/Drawing.h"
#include "ui/ImageScaling.h"

KVLO_LOG_MODULE("KVLODlg");

namespace KVLO {

namespace {

constexpr UINT kBackgroundBitmap = 132;
constexpr UINT kCloseBitmap = 134;
// The close bitmap is a strip of equal-width state images. State n starts at n state widths, with
// n the ButtonState value.
constexpr int kCloseStates = 3;
// Distance of the first placement from the work area's corner (96 DPI).
constexpr int kMargin = 8;
// The status line's font is this much larger than the message font (96 DPI).
constexpr int kStatusLarger = 3;

}  // namespace

CStatusPopup::CStatusPopup(HMODULE resources) : m_resources(resources) {}

// A second call returns true and keeps the first owner.
bool CStatusPopup::Create(HWND owner) {
  if (IsCreated()) return true;
  m_owner = owner;
  // Until it is on a monitor of its own: the system's DPI.
  m_dpi = SystemDpi();
  // Build runs before the window exists because the window's size comes from the background
  // bitmap.
  Build();
  return CWindow::Create(WS_EX_TOOLWINDOW | WS_EX_TOPMOST, L"", WS_POPUP, 0, 0, m_size.cx,
                         m_size.cy, owner, nullptr);
}

int CStatusPopup::S(int value) const { return ScaleForDpi(value, m_dpi); }

void CStatusPopup::Build() {
  m_background = LoadBitmapForDpi(m_resources, kBackgroundBitmap, m_dpi);
  const SIZE background = BitmapSize(m_background.Get());
  // Without a usable background bitmap, the default size scaled to the DPI is used.
  m_size = background.cx > 0 && background.cy > 0 ? background
                                                  : SIZE{S(kDefaultSize.cx), S(kDefaultSize.cy)};
  // Each state of the close button resized on its own, so no state bleeds
  // into the next.
  m_closeImages.Reset();
  m_closeImageSize = {0, 0};
  CGdiObject close(::LoadImageW(m_resources, MAKEINTRESOURCEW(kCloseBitmap), IMAGE_BITMAP, 0, 0,
                                LR_CREATEDIBSECTION));
  const SIZE strip = BitmapSize(close.Get());
  // A strip that failed to load, or is narrower than kCloseStates pixels, leaves m_closeImageSize
  // at zero, and Paint then draws no close image.
  if (strip.cx >= kCloseStates && strip.cy > 0) {
    // One state's size: the strip's width divided by kCloseStates, then scaled. A 60-pixel strip
    // gives 20 before scaling.
    const SIZE state{S(strip.cx / kCloseStates), S(strip.cy)};
    // At the design DPI the loaded strip is used as it is. If scaling fails, m_closeImages is
    // empty and the size stays zero.
    m_closeImages =
        m_dpi == kDesignDpi ? std::move(close) : ScaleBitmap(close.Get(), state, kCloseStates);
    if (m_closeImages) m_closeImageSize = state;
  }

  LOGFONTW font{};
  if (!MessageFontForDpi(m_dpi, font)) {
    ::GetObjectW(::GetStockObject(DEFAULT_GUI_FONT), sizeof(font), &font);
  }
  m_detailFont.Reset(::CreateFontIndirectW(&font));
  // Larger than the message font: heights are negative.
  const int larger = S(kStatusLarger);
  // With lfHeight -12 and larger 3 the result is -15. A positive height grows by adding.
  font.lfHeight = font.lfHeight < 0 ? font.lfHeight - larger : font.lfHeight + larger;
  font.lfWeight = FW_BOLD;
  m_statusFont.Reset(::CreateFontIndirectW(&font));
}

// The stock GUI font is used if creating the status font failed.
HFONT CStatusPopup::StatusFont() const {
  return static_cast<HFONT>(m_statusFont ? m_statusFont.Get() : ::GetStockObject(DEFAULT_GUI_FONT));
}

HFONT CStatusPopup::DetailFont() const {
  return static_cast<HFONT>(m_detailFont ? m_detailFont.Get() : ::GetStockObject(DEFAULT_GUI_FONT));
}

// The same text is ignored, so repeated updates neither repaint nor re-announce.
void CStatusPopup::SetStatus(const std::wstring& text) {
  if (text == m_status) return;
  m_status = text;
  TextChanged();
}

void CStatusPopup::SetDetail(const std::wstring& text) {
  if (text == m_detail) return;
  m_detail = text;
  TextChanged();
}

void CStatusPopup::TextChanged() {
  // Before the window exists, only the stored strings change.
  if (!IsCreated()) return;
  // The window's name: what a screen reader says of it (the system tells
  // them that the name changed).
  const std::wstring name = m_detail.empty() ? m_status : m_status + L"\r\n" + m_detail;
  ::SetWindowTextW(Handle(), name.c_str());
  ::InvalidateRect(Handle(), nullptr, FALSE);
}

// corner is the bottom-right point; the window's top-left is that point minus m_size.
void CStatusPopup::Show(const POINT* corner) {
  if (!IsCreated()) return;
  POINT at{};
  if (corner != nullptr) {
    at = *corner;
  } else {
    at = Corner();
    // Where it was, unless that is on no monitor (never placed, or a
    // monitor that went away): then near the notification area.
    RECT rect{at.x - m_size.cx, at.y - m_size.cy, at.x, at.y};
    // The rect the popup would cover at its last corner.
    if (!m_placed || ::MonitorFromRect(&rect, MONITOR_DEFAULTTONULL) == nullptr) {
      RECT work{};
      ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
      // With a work area ending at x 1920 and a margin of 8 at the design DPI, the corner's x is
      // 1912.
      at = {work.right - S(kMargin), work.bottom - S(kMargin)};
    }
  }
  m_placed = true;
  ::SetWindowPos(Handle(), HWND_TOPMOST, at.x - m_size.cx, at.y - m_size.cy, m_size.cx, m_size.cy,
                 SWP_NOACTIVATE | SWP_SHOWWINDOW);
}

void CStatusPopup::Hide() {
  if (IsCreated()) ::ShowWindow(Handle(), SW_HIDE);
  // The button is reset even without a window, so it never reappears hot or pressed.
  SetButtonState(ButtonState::kNormal);
}

bool CStatusPopup::IsShown() const { return IsCreated() && ::IsWindowVisible(Handle()); }

POINT CStatusPopup::Corner() const {
  RECT rect{};
  if (IsCreated()) ::GetWindowRect(Handle(), &rect);
  // Before creation the corner is (0, 0).
  return {rect.right, rect.bottom};
}

void CStatusPopup::SetButtonState(ButtonState state) {
  if (state == m_button) return;
  m_button = state;
  if (IsCreated()) {
    const RECT close = CloseRect();
    ::InvalidateRect(Handle(), &close, FALSE);
  }
}

bool CStatusPopup::InClose(LPARAM lParam) const {
  const POINT point{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
  const RECT close = CloseRect();
  return ::PtInRect(&close, point) != FALSE;
}

void CStatusPopup::PaintHighContrast(HDC canvas) {
  // The theme's colours, no images: the window, its text and a frame; the
  // close button a cross, on the highlight while hot or pressed.
  RECT all{0, 0, m_size.cx, m_size.cy};
  ::FillRect(canvas, &all, ::GetSysColorBrush(COLOR_WINDOW));
  ::FrameRect(canvas, &all, ::GetSysColorBrush(COLOR_WINDOWTEXT));
  ::SetBkMode(canvas, TRANSPARENT);
  ::SetTextColor(canvas, ::GetSysColor(COLOR_WINDOWTEXT));
  HGDIOBJ oldFont = ::SelectObject(canvas, StatusFont());
  RECT status = StatusRect();
  ::DrawTextW(canvas, m_status.c_str(), static_cast<int>(m_status.size()), &status,
              DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);
  ::SelectObject(canvas, DetailFont());
  RECT detail = DetailRect();
  ::DrawTextW(canvas, m_detail.c_str(), static_cast<int>(m_detail.size()), &detail,
              DT_WORDBREAK | DT_EDITCONTROL | DT_NOPREFIX);
  ::SelectObject(canvas, oldFont);
  RECT close = CloseRect();
  const bool lit = m_button != ButtonState::kNormal;
  if (lit) ::FillRect(canvas, &close, ::GetSysColorBrush(COLOR_HIGHLIGHT));
  // The pen is at least one pixel wide. If creating it fails, the black stock pen draws the cross.
  CGdiObject pen(::CreatePen(PS_SOLID, std::max(1, S(2)),
                             ::GetSysColor(lit ? COLOR_HIGHLIGHTTEXT : COLOR_WINDOWTEXT)));
  HGDIOBJ oldPen = ::SelectObject(canvas, pen ? pen.Get() : ::GetStockObject(BLACK_PEN));
  // A centred square: for a 20×16 close rect where S(4) is 4, side 12 starts 4 right and 2 down.
  const int side = std::min(close.right - close.left, close.bottom - close.top) - S(4);
  const int left = (close.left + close.right - side) / 2;
  const int top = (close.top + close.bottom - side) / 2;
  ::MoveToEx(canvas, left, top, nullptr);
  ::LineTo(canvas, left + side, top + side);
  ::MoveToEx(canvas, left + side, top, nullptr);
  ::LineTo(canvas, left, top + side);
  ::SelectObject(canvas, oldPen);
}

void CStatusPopup::Paint(HDC target) {
  // Both paths draw onto the canvas PaintBuffered gives for the full m_size, which is why
  // WM_ERASEBKGND erases nothing.
  PaintBuffered(target, m_size, [&](HDC canvas) {
    if (HighContrastOn()) {
      PaintHighContrast(canvas);
      return;
    }
    RECT all{0, 0, m_size.cx, m_size.cy};
    if (m_background) {
      DrawBitmap(canvas, m_background.Get(), {0, 0}, m_size);
    } else {
      ::FillRect(canvas, &all, ::GetSysColorBrush(COLOR_INFOBK));
      ::FrameRect(canvas, &all, ::GetSysColorBrush(COLOR_WINDOWFRAME));
    }
    ::SetBkMode(canvas, TRANSPARENT);
    HGDIOBJ oldFont = ::SelectObject(canvas, StatusFont());
    RECT status = StatusRect();
    ::SetTextColor(canvas, kStatusColour);
    ::DrawTextW(canvas, m_status.c_str(), static_cast<int>(m_status.size()), &status,
                DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);
    ::SelectObject(canvas, DetailFont());
    RECT detail = DetailRect();
    ::SetTextColor(canvas, kDetailColour);
    ::DrawTextW(canvas, m_detail.c_str(), static_cast<int>(m_detail.size()), &detail,
                DT_WORDBREAK | DT_EDITCONTROL | DT_NOPREFIX);
    ::SelectObject(canvas, oldFont);
    if (m_closeImageSize.cx > 0) {
      const RECT close = CloseRect();
      const POINT at{close.left + (close.right - close.left - m_closeImageSize.cx) / 2,
                     close.top + (close.bottom - close.top - m_closeImageSize.cy) / 2};
      // The source x offset picks the state's image from the strip.
      DrawBitmap(canvas, m_closeImages.Get(), at, m_closeImageSize,
                 {static_cast<int>(m_button) * m_closeImageSize.cx, 0});
    }
  });
}

LRESULT CStatusPopup::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_PAINT:
      PaintWindow(Handle(), [this](HDC dc) { Paint(dc); });
      return 0;
    case WM_ERASEBKGND:
      return 1;
    // Clicking leaves the focus with the window that had it.
    case WM_MOUSEACTIVATE:
      return MA_NOACTIVATE;
    case kDpiChangedMessage: {
      // Moved to a monitor of another scaling: built again for it, at the
      // place the system suggests.
      m_dpi = DpiOfChange(wParam);
      Build();
      // The suggested rect is optional; only its top-left is used, with the size Build just
      // computed.
      const auto* suggested = reinterpret_cast<const RECT*>(lParam);
      if (suggested != nullptr) {
        ::SetWindowPos(Handle(), nullptr, suggested->left, suggested->top, m_size.cx, m_size.cy,
                       SWP_NOZORDER | SWP_NOACTIVATE);
      }
      ::InvalidateRect(Handle(), nullptr, FALSE);
      return 0;
    }
    case WM_THEMECHANGED:
    case WM_SYSCOLORCHANGE:
    case WM_SETTINGCHANGE:
      // A high-contrast theme switched on or off.
      ::InvalidateRect(Handle(), nullptr, FALSE);
      return 0;
    // Leave tracking is requested once per entry, and WM_MOUSELEAVE clears m_tracking so the next
    // move asks again. While captured after a press, moving out shows hot and moving back in shows
    // pressed.
    case WM_MOUSEMOVE: {
      if (!m_tracking) {
        TRACKMOUSEEVENT track{sizeof(track), TME_LEAVE, Handle(), 0};
        m_tracking = ::TrackMouseEvent(&track) != FALSE;
      }
      const bool inside = InClose(lParam);
      if (::GetCapture() == Handle()) {
        SetButtonState(inside ? ButtonState::kPressed : ButtonState::kHot);
      } else {
        SetButtonState(inside ? ButtonState::kHot : ButtonState::kNormal);
      }
      return 0;
    }
    case WM_MOUSELEAVE:
      m_tracking = false;
      // A leave during capture keeps the state, because the release decides.
      if (::GetCapture() != Handle()) SetButtonState(ButtonState::kNormal);
      return 0;
    case WM_LBUTTONDOWN:
      if (InClose(lParam)) {
        ::SetCapture(Handle());
        SetButtonState(ButtonState::kPressed);
      }
      return 0;
    case WM_LBUTTONUP: {
      // A click counts only if a press inside captured the mouse and the release is inside too.
      const bool captured = ::GetCapture() == Handle();
      if (captured) ::ReleaseCapture();
      const bool inside = InClose(lParam);
      SetButtonState(inside ? ButtonState::kHot : ButtonState::kNormal);
      if (captured && inside && m_owner != nullptr) {
        ::PostMessageW(m_owner, kItemMessage, kItemClick, kCloseItem);
      }
      return 0;
    }
    default:
      return CWindow::WindowProc(message, wParam, lParam);
  }
}

}  // namespace KVLO
