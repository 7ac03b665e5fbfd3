#include "app/HeaderBar.h"

#include "app/WebAddress.h"
#include "core/ResourceStrings.h"
#include "resource.h"
#include "ui/Drawing.h"

namespace KVLO {

namespace {
constexpr UINT kHeaderBitmap = 145;
// Used when the library names no address.
constexpr wchar_t kBuiltInAddress[] = L"https://www.zorvik.example/";
}  // namespace

bool CWebLink::Open() { return OpenWebAddress(Address()); }

CHeaderWnd::CHeaderWnd(HMODULE resources) : m_resources(resources) {}

bool CHeaderWnd::Create(HWND parent) {
  m_brush.Reset(::CreateSolidBrush(kBackground));
  m_image.Reset(::LoadImageW(m_resources, MAKEINTRESOURCEW(kHeaderBitmap), IMAGE_BITMAP, 0, 0,
                             LR_CREATEDIBSECTION));
  BITMAP info{};
  if (m_image && ::GetObjectW(m_image.Get(), sizeof(info), &info) != 0) {
    m_imageSize = {info.bmWidth, info.bmHeight};
    m_height = info.bmHeight + 2;
  }
  RECT client{};
  ::GetClientRect(parent, &client);
  if (!CWindow::Create(0, L"", WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, 0, 0, client.right,
                       m_height, parent,
                       reinterpret_cast<HMENU>(static_cast<INT_PTR>(kControlId)))) {
    return false;
  }
  ::SendMessageW(Handle(), WM_SETFONT, ::SendMessageW(parent, WM_GETFONT, 0, 0), FALSE);
  const RECT link{client.right - kLinkRight - kLinkSize.cx, kLinkTop, client.right - kLinkRight,
                  kLinkTop + kLinkSize.cy};
  const CResourceLibrary& library = CResourceLibrary::Instance();
  if (m_link.Create(Handle(), kLinkId, link, library.String(IDS_HEADER_LINK).c_str())) {
    std::wstring address = library.String(IDS_WEB_ADDRESS);
    m_link.SetAddress(address.empty() ? kBuiltInAddress : address);
  }
  return true;
}

void CHeaderWnd::Paint(HDC target) {
  RECT client{};
  ::GetClientRect(Handle(), &client);
  PaintBuffered(target, {client.right, client.bottom}, [&](HDC canvas) {
    ::FillRect(canvas, &client, static_cast<HBRUSH>(m_brush.Get()));
    DrawBitmap(canvas, m_image.Get(), {0, 0}, m_imageSize);
    RECT line{0, client.bottom - 2, client.right, client.bottom - 1};
    ::FillRect(canvas, &line, ::GetSysColorBrush(COLOR_BTNSHADOW));
    line = {0, client.bottom - 1, client.right, client.bottom};
    ::FillRect(canvas, &line, ::GetSysColorBrush(COLOR_BTNHIGHLIGHT));
  });
}

LRESULT CHeaderWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_PAINT:
      PaintWindow(Handle(), [this](HDC dc) { Paint(dc); });
      return 0;
    case WM_ERASEBKGND:
      return 1;
    case WM_CTLCOLORSTATIC: {
      // The link on the white bar.
      ::SetBkColor(reinterpret_cast<HDC>(wParam), kBackground);
      return reinterpret_cast<LRESULT>(m_brush.Get());
    }
    default:
      return CWindow::WindowProc(message, wParam, lParam);
  }
}

}  // namespace KVLO
