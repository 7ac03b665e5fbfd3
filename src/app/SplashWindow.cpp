#include "app/SplashWindow.h"

#include "ui/Drawing.h"

namespace KVLO {

namespace {
constexpr COLORREF kNameColour = RGB(0x1D, 0x5F, 0xA8);
}  // namespace

CSplashWindow::CSplashWindow(HMODULE resources) : m_resources(resources) {}

bool CSplashWindow::IsWanted(bool silent) {
  return !silent && ::GetSystemMetrics(SM_REMOTESESSION) == 0;
}

bool CSplashWindow::Show(const std::wstring& name) {
  if (IsCreated()) return true;
  m_name = name;
  m_image.Reset(::LoadImageW(m_resources, MAKEINTRESOURCEW(kBitmapId), IMAGE_BITMAP, 0, 0,
                             LR_CREATEDIBSECTION));
  BITMAP info{};
  if (!m_image || ::GetObjectW(m_image.Get(), sizeof(info), &info) == 0) return false;
  m_size = {info.bmWidth, info.bmHeight};
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof(metrics);
  if (::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0)) {
    LOGFONTW font = metrics.lfMessageFont;
    font.lfHeight = -24;
    font.lfWeight = FW_SEMIBOLD;
    m_font.Reset(::CreateFontIndirectW(&font));
  }
  RECT work{};
  ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  const int x = work.left + (work.right - work.left - m_size.cx) / 2;
  const int y = work.top + (work.bottom - work.top - m_size.cy) / 2;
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
    RECT band{0, m_size.cy - kNameBand, m_size.cx, m_size.cy};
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
