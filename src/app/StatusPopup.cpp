#include "app/StatusPopup.h"

#include <windowsx.h>

#include "core/LogFile.h"
#include "ui/Drawing.h"

KVLO_LOG_MODULE("KVLODlg");

namespace KVLO {

namespace {

constexpr UINT kBackgroundBitmap = 132;
constexpr UINT kCloseBitmap = 134;
constexpr int kCloseStates = 3;
// Distance of the first placement from the work area's corner.
constexpr int kMargin = 8;

SIZE BitmapSize(HGDIOBJ bitmap) {
  BITMAP info{};
  if (bitmap == nullptr || ::GetObjectW(bitmap, sizeof(info), &info) == 0) return {0, 0};
  return {info.bmWidth, info.bmHeight};
}

}  // namespace

CStatusPopup::CStatusPopup(HMODULE resources) : m_resources(resources) {}

bool CStatusPopup::Create(HWND owner) {
  if (IsCreated()) return true;
  m_owner = owner;
  m_background.Reset(::LoadImageW(m_resources, MAKEINTRESOURCEW(kBackgroundBitmap), IMAGE_BITMAP, 0,
                                  0, LR_CREATEDIBSECTION));
  const SIZE background = BitmapSize(m_background.Get());
  m_size = background.cx > 0 && background.cy > 0 ? background : kDefaultSize;
  m_closeImages.Reset(::LoadImageW(m_resources, MAKEINTRESOURCEW(kCloseBitmap), IMAGE_BITMAP, 0, 0,
                                   LR_CREATEDIBSECTION));
  const SIZE close = BitmapSize(m_closeImages.Get());
  m_closeImageSize = {close.cx / kCloseStates, close.cy};

  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof(metrics);
  LOGFONTW font{};
  if (::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0)) {
    font = metrics.lfMessageFont;
  } else {
    ::GetObjectW(::GetStockObject(DEFAULT_GUI_FONT), sizeof(font), &font);
  }
  // Three units larger than the default: heights are negative.
  font.lfHeight = font.lfHeight < 0 ? font.lfHeight - 3 : font.lfHeight + 3;
  font.lfWeight = FW_BOLD;
  m_statusFont.Reset(::CreateFontIndirectW(&font));

  return CWindow::Create(WS_EX_TOOLWINDOW | WS_EX_TOPMOST, L"", WS_POPUP, 0, 0, m_size.cx,
                         m_size.cy, owner, nullptr);
}

HFONT CStatusPopup::StatusFont() const {
  return static_cast<HFONT>(m_statusFont ? m_statusFont.Get() : ::GetStockObject(DEFAULT_GUI_FONT));
}

HFONT CStatusPopup::DetailFont() { return static_cast<HFONT>(::GetStockObject(DEFAULT_GUI_FONT)); }

void CStatusPopup::SetStatus(const std::wstring& text) {
  if (text == m_status) return;
  m_status = text;
  if (IsCreated()) ::InvalidateRect(Handle(), nullptr, FALSE);
}

void CStatusPopup::SetDetail(const std::wstring& text) {
  if (text == m_detail) return;
  m_detail = text;
  if (IsCreated()) ::InvalidateRect(Handle(), nullptr, FALSE);
}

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
    if (!m_placed || ::MonitorFromRect(&rect, MONITOR_DEFAULTTONULL) == nullptr) {
      RECT work{};
      ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
      at = {work.right - kMargin, work.bottom - kMargin};
    }
  }
  m_placed = true;
  ::SetWindowPos(Handle(), HWND_TOPMOST, at.x - m_size.cx, at.y - m_size.cy, m_size.cx, m_size.cy,
                 SWP_NOACTIVATE | SWP_SHOWWINDOW);
}

void CStatusPopup::Hide() {
  if (IsCreated()) ::ShowWindow(Handle(), SW_HIDE);
  SetButtonState(ButtonState::kNormal);
}

bool CStatusPopup::IsShown() const { return IsCreated() && ::IsWindowVisible(Handle()); }

POINT CStatusPopup::Corner() const {
  RECT rect{};
  if (IsCreated()) ::GetWindowRect(Handle(), &rect);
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

void CStatusPopup::Paint(HDC target) {
  PaintBuffered(target, m_size, [&](HDC canvas) {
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
    case WM_MOUSEACTIVATE:
      return MA_NOACTIVATE;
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
      if (::GetCapture() != Handle()) SetButtonState(ButtonState::kNormal);
      return 0;
    case WM_LBUTTONDOWN:
      if (InClose(lParam)) {
        ::SetCapture(Handle());
        SetButtonState(ButtonState::kPressed);
      }
      return 0;
    case WM_LBUTTONUP: {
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
