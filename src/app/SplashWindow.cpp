/*
 * Shows a borderless, topmost tool window with the library's splash bitmap, centred on the primary
 * monitor's work area, and paints the program's name in a band along its bottom. Show loads the
 * bitmap and a font for the system DPI before it creates the window. WM_PAINT draws from those,
 * and Hide destroys the window.
 */
#include "app/SplashWindow.h"

#include "ui/Dpi.h"
#include "ui/Drawing.h"
#include "ui/ImageScaling.h"

namespace KVLO {

namespace {
constexpr COLORREF kNameColour = RGB(0x1D, 0x5F, 0xA8);
}  // namespace

CSplashWindow::CSplashWindow(HMODULE resources) : m_resources(resources) {}

bool CSplashWindow::IsWanted(bool silent) {
  // SM_REMOTESESSION is nonzero in a remote desktop session.
  return !silent && ::GetSystemMetrics(SM_REMOTESESSION) == 0;
}

bool CSplashWindow::Show(const std::wstring& name) {
  // A window already open is left as it is, and the new name is not taken.
  if (IsCreated()) return true;
  m_name = name;
  // Shown before any other window, in the middle of the primary monitor:
  // drawn for the system's DPI.
  m_dpi = SystemDpi();
  m_image = LoadBitmapForDpi(m_resources, kBitmapId, m_dpi);
  m_size = BitmapSize(m_image.Get());
  if (m_size.cx <= 0 || m_size.cy <= 0) return false;
  LOGFONTW font{};
  // Without the message font, painting falls back to DEFAULT_GUI_FONT.
  if (MessageFontForDpi(m_dpi, font)) {
    font.lfHeight = -ScaleForDpi(kNameHeight, m_dpi);
    font.lfWeight = FW_SEMIBOLD;
    m_font.Reset(::CreateFontIndirectW(&font));
  }
  RECT work{};
  ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  // E.g. a work area of 1920 x 1040 and a bitmap of 480 x 300 put the window at 720, 370.
  const int x = work.left + (work.right - work.left - m_size.cx) / 2;
  const int y = work.top + (work.bottom - work.top - m_size.cy) / 2;
  // Two pixels more each way leave room for the one-pixel border around the bitmap.
  if (!CWindow::Create(WS_EX_TOOLWINDOW | WS_EX_TOPMOST, name.c_str(), WS_POPUP | WS_BORDER, x, y,
                       m_size.cx + 2, m_size.cy + 2, nullptr, nullptr)) {
    return false;
  }
  ::ShowWindow(Handle(), SW_SHOWNOACTIVATE);
  ::UpdateWindow(Handle());
  return true;
}

void CSplashWindow::Hide() { Destroy(); }

LRESULT CSplashWindow::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message != WM_PAINT) return CWindow::WindowProc(message, wParam, lParam);
  PaintWindow(Handle(), [this](HDC dc) {
    if (!m_image) return;
    DrawBitmap(dc, m_image.Get(), {0, 0}, m_size);
    // The name is centred in the bottom kNameBand pixels, scaled for the DPI the bitmap was loaded
    // for.
    RECT band{0, m_size.cy - ScaleForDpi(kNameBand, m_dpi), m_size.cx, m_size.cy};
    ::SetBkMode(dc, TRANSPARENT);
    ::SetTextColor(dc, kNameColour);
    HGDIOBJ oldFont =
        ::SelectObject(dc, m_font ? m_font.Get() : ::GetStockObject(DEFAULT_GUI_FONT));
    ::DrawTextW(dc, m_name.c_str(), static_cast<int>(m_name.size()), &band,
                DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    ::SelectObject(dc, oldFont);
  });
  return 0;
}

}  // namespace KVLO
