/*
 * Builds and paints the bar across the top of the main window, with the link in its top right
 * corner. Create makes the background brush, reads the parent's DPI and loads the image, which
 * sets the bar's height. It then creates the child window and the link at LinkRect. SetDpi loads
 * the image again and calls FitToParent, which fits the bar and the link to the parent's width and
 * font. WindowProc sends painting to Paint, which draws through a buffer, and colours the link's
 * background to match the bar.
 */
#include "app/HeaderBar.h"

#include "app/WebAddress.h"
#include "core/ResourceStrings.h"
#include "resource.h"
#include "ui/Dpi.h"
#include "ui/Drawing.h"
#include "ui/ImageScaling.h"

namespace KVLO {

namespace {
constexpr UINT kHeaderBitmap = 145;
// Used when the library names no address.
constexpr wchar_t kBuiltInAddress[] = L"https://www.zorvik.example/";
}  // namespace

bool CWebLink::Open() { return OpenWebAddress(Address()); }

CHeaderWnd::CHeaderWnd(HMODULE resources) : m_resources(resources) {}

bool CHeaderWnd::Create(HWND parent) {
  // Background hands out this brush whenever high contrast is off, so it must exist before the
  // first paint or WM_CTLCOLORSTATIC.
  m_brush.Reset(::CreateSolidBrush(kBackground));
  m_dpi = WindowDpi(parent);
  // The image sets m_height, which the window is created with, so the image must be loaded before
  // CWindow::Create.
  LoadImageForDpi();
  RECT client{};
  ::GetClientRect(parent, &client);
  // A container of controls: Tab reaches its link.
  if (!CWindow::Create(WS_EX_CONTROLPARENT, L"", WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, 0, 0,
                       client.right, m_height, parent,
                       reinterpret_cast<HMENU>(static_cast<INT_PTR>(kControlId)))) {
    return false;
  }
  // At the top, so first in the tab order.
  ::SetWindowPos(Handle(), HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  ::SendMessageW(Handle(), WM_SETFONT, ::SendMessageW(parent, WM_GETFONT, 0, 0), FALSE);
  const CResourceLibrary& library = CResourceLibrary::Instance();
  // The address is set only on a link that was created; an empty library string falls back to the
  // built-in address.
  if (m_link.Create(Handle(), kLinkId, LinkRect(client.right),
                    library.String(IDS_HEADER_LINK).c_str())) {
    std::wstring address = library.String(IDS_WEB_ADDRESS);
    m_link.SetAddress(address.empty() ? kBuiltInAddress : address);
  }
  return true;
}

void CHeaderWnd::LoadImageForDpi() {
  m_image = LoadBitmapForDpi(m_resources, kHeaderBitmap, m_dpi);
  m_imageSize = BitmapSize(m_image.Get());
  // The image's height plus two rows for the bottom border; for example, an image 60 pixels tall
  // gives 62. Without an image, kDefaultHeight is scaled: 45 at 96 DPI, 90 at 192 DPI.
  m_height = m_imageSize.cy > 0 ? m_imageSize.cy + 2 : ScaleForDpi(kDefaultHeight, m_dpi);
}

RECT CHeaderWnd::LinkRect(int width) const {
  // Measured from the bar's right edge. For example, at 96 DPI in an 800-pixel bar: right is 770
  // and top is 10, which gives {570, 10, 770, 35}.
  const int right = width - ScaleForDpi(kLinkRight, m_dpi);
  const int top = ScaleForDpi(kLinkTop, m_dpi);
  return {right - ScaleForDpi(kLinkSize.cx, m_dpi), top, right,
          top + ScaleForDpi(kLinkSize.cy, m_dpi)};
}

void CHeaderWnd::SetDpi(UINT dpi) {
  m_dpi = dpi;
  // The image is loaded first because FitToParent sizes the bar with the new m_height.
  LoadImageForDpi();
  FitToParent();
}

void CHeaderWnd::FitToParent() {
  // Before Create there is no window to move, so this does nothing.
  if (!IsCreated()) return;
  HWND parent = ::GetParent(Handle());
  RECT client{};
  ::GetClientRect(parent, &client);
  ::SetWindowPos(Handle(), nullptr, 0, 0, client.right, m_height, SWP_NOZORDER | SWP_NOACTIVATE);
  const WPARAM font = static_cast<WPARAM>(::SendMessageW(parent, WM_GETFONT, 0, 0));
  ::SendMessageW(Handle(), WM_SETFONT, font, FALSE);
  // The link's creation in Create may have failed; the bar then fits without it.
  if (m_link.Handle() != nullptr) {
    ::SendMessageW(m_link.Handle(), WM_SETFONT, font, FALSE);
    const RECT link = LinkRect(client.right);
    ::SetWindowPos(m_link.Handle(), nullptr, link.left, link.top, link.right - link.left,
                   link.bottom - link.top, SWP_NOZORDER | SWP_NOACTIVATE);
  }
  ::InvalidateRect(Handle(), nullptr, TRUE);
}

void CHeaderWnd::Paint(HDC target) {
  RECT client{};
  ::GetClientRect(Handle(), &client);
  const bool contrast = HighContrastOn();
  PaintBuffered(target, {client.right, client.bottom}, [&](HDC canvas) {
    // In high contrast the theme's window colour and no picture: the
    // image is decoration, the link the bar's one working part.
    ::FillRect(canvas, &client, Background());
    if (!contrast) DrawBitmap(canvas, m_image.Get(), {0, 0}, m_imageSize);
    // A shadow row above a highlight row gives the bar's two-line bottom edge.
    RECT line{0, client.bottom - 2, client.right, client.bottom - 1};
    ::FillRect(canvas, &line, ::GetSysColorBrush(COLOR_BTNSHADOW));
    line = {0, client.bottom - 1, client.right, client.bottom};
    ::FillRect(canvas, &line, ::GetSysColorBrush(COLOR_BTNHIGHLIGHT));
  });
}

HBRUSH CHeaderWnd::Background() const {
  return HighContrastOn() ? ::GetSysColorBrush(COLOR_WINDOW) : static_cast<HBRUSH>(m_brush.Get());
}

LRESULT CHeaderWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_PAINT:
      PaintWindow(Handle(), [this](HDC dc) { Paint(dc); });
      return 0;
    case WM_ERASEBKGND:
      // Claims the background is erased; Paint fills every pixel itself, so skipping the erase
      // avoids a flash.
      return 1;
    case WM_CTLCOLORSTATIC: {
      // The link on the bar.
      ::SetBkColor(reinterpret_cast<HDC>(wParam),
                   HighContrastOn() ? ::GetSysColor(COLOR_WINDOW) : kBackground);
      // The brush paints the rest of the link's area, so it matches the bar in both colour modes.
      return reinterpret_cast<LRESULT>(Background());
    }
    default:
      return CWindow::WindowProc(message, wParam, lParam);
  }
}

}  // namespace KVLO
