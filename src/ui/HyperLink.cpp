/*
 * Turns a static control into a hyperlink by subclassing it. The CHyperLink object is handed to
 * SubclassProc as the subclass data, so the object must outlive the subclass: the destructor and
 * WM_NCDESTROY each remove the subclass. The object's underlined font is rebuilt by TakeFont
 * whenever the control gets a different font.
 */
#include "ui/HyperLink.h"

#include "core/Platform.h"

#include <commctrl.h>
#include <oleauto.h>
#include <shellapi.h>
#include <wincodec.h>

#include "core/LogFile.h"
#include "ui/Drawing.h"

KVLO_LOG_MODULE("HyperLink");

namespace KVLO {

namespace {
// SubclassProc and this ID together name the subclass for SetWindowSubclass and
// RemoveWindowSubclass.
constexpr UINT_PTR kSubclassId = 0x4B4C;  // one subclass per control
constexpr COLORREF kLinkColour = RGB(0x08, 0x12, 0xA0);
}  // namespace

CHyperLink::~CHyperLink() {
  // m_hwnd is null once WM_NCDESTROY has run, so a destroyed window is never touched here.
  if (m_hwnd != nullptr) ::RemoveWindowSubclass(m_hwnd, SubclassProc, kSubclassId);
}

bool CHyperLink::Create(HWND parent, int id, const RECT& rect, const wchar_t* text) {
  HWND control = ::CreateWindowExW(
      0, L"STATIC", text, WS_CHILD | WS_VISIBLE | WS_TABSTOP | SS_NOTIFY | SS_RIGHT, rect.left,
      rect.top, rect.right - rect.left, rect.bottom - rect.top, parent,
      reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), ::GetModuleHandleW(nullptr), nullptr);
  if (control == nullptr) {
    KVLO_LOG(L"CreateWindowExW() STATIC %u", ::GetLastError());
    return false;
  }
  ::SendMessageW(control, WM_SETFONT, ::SendMessageW(parent, WM_GETFONT, 0, 0), FALSE);
  return Attach(control);
}

bool CHyperLink::Attach(HWND control) {
  // One object links only one control; a second Attach is refused.
  if (control == nullptr || m_hwnd != nullptr) return false;
  ::SetWindowLongPtrW(control, GWL_STYLE, ::GetWindowLongPtrW(control, GWL_STYLE) | SS_NOTIFY);
  if (!::SetWindowSubclass(control, SubclassProc, kSubclassId, reinterpret_cast<DWORD_PTR>(this))) {
    return false;
  }
  // m_hwnd is set only once the subclass exists, so a failed Attach leaves the object free for
  // another try.
  m_hwnd = control;
  HFONT font = reinterpret_cast<HFONT>(::SendMessageW(control, WM_GETFONT, 0, 0));
  TakeFont(font != nullptr ? font : static_cast<HFONT>(::GetStockObject(DEFAULT_GUI_FONT)));
  // The subclass sees its own font here and passes it on unchanged.
  if (m_font) ::SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(m_font.Get()), TRUE);
  return true;
}

void CHyperLink::TakeFont(HFONT font) {
  // The font given, underlined.
  LOGFONTW logFont{};
  // If the font cannot be read, the previous underlined font, if any, is kept.
  if (font != nullptr && ::GetObjectW(font, sizeof(logFont), &logFont) != 0) {
    logFont.lfUnderline = TRUE;
    m_font.Reset(::CreateFontIndirectW(&logFont));
  }
}

bool CHyperLink::Open() {
  if (m_address.empty()) return false;
  auto result = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", m_address.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW returns a value of 32 or less on failure.
  if (result <= 32) {
    KVLO_LOG(L"ShellExecuteW() '%s' %d", m_address.c_str(), static_cast<int>(result));
    return false;
  }
  return true;
}

LRESULT CALLBACK CHyperLink::SubclassProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                                          UINT_PTR, DWORD_PTR data) {
  auto* link = reinterpret_cast<CHyperLink*>(data);
  switch (message) {
    case WM_SETCURSOR:
      ::SetCursor(::LoadCursorW(nullptr, IDC_HAND));
      return TRUE;
    case WM_PAINT: {
      PAINTSTRUCT paint{};
      HDC dc = ::BeginPaint(hwnd, &paint);
      RECT client{};
      ::GetClientRect(hwnd, &client);
      // The parent's background, then the text in the link colour.
      auto brush = reinterpret_cast<HBRUSH>(::SendMessageW(::GetParent(hwnd), WM_CTLCOLORSTATIC,
                                                           reinterpret_cast<WPARAM>(dc),
                                                           reinterpret_cast<LPARAM>(hwnd)));
      ::FillRect(dc, &client, brush ? brush : ::GetSysColorBrush(COLOR_BTNFACE));
      // Text longer than 255 characters is cut off in the drawing.
      wchar_t text[256] = {};
      ::GetWindowTextW(hwnd, text, 256);
      HGDIOBJ old = ::SelectObject(
          dc, link->m_font ? link->m_font.Get() : ::GetStockObject(DEFAULT_GUI_FONT));
      ::SetBkMode(dc, TRANSPARENT);
      // In high contrast the theme's colour of links.
      ::SetTextColor(dc, HighContrastOn() ? ::GetSysColor(COLOR_HOTLIGHT) : kLinkColour);
      const UINT align = (::GetWindowLongPtrW(hwnd, GWL_STYLE) & SS_RIGHT) ? DT_RIGHT : DT_LEFT;
      ::DrawTextW(dc, text, -1, &client, align | DT_SINGLELINE | DT_NOPREFIX);
      if (::GetFocus() == hwnd) {
        // The focus around the text itself.
        RECT around = client;
        ::DrawTextW(dc, text, -1, &around, align | DT_SINGLELINE | DT_NOPREFIX | DT_CALCRECT);
        const LONG width = around.right - around.left;
        // DT_CALCRECT measures from the left edge, so for right-aligned text the rectangle is
        // moved to the right edge. For example, with a client area from 0 to 200 and text 80 wide,
        // it spans 120 to 200, is widened to 119 to 201, and is clipped to 119 to 200.
        if (align == DT_RIGHT) {
          around.right = client.right;
          around.left = client.right - width;
        }
        ::InflateRect(&around, 1, 1);
        ::IntersectRect(&around, &around, &client);
        ::DrawFocusRect(dc, &around);
      }
      ::SelectObject(dc, old);
      ::EndPaint(hwnd, &paint);
      return 0;
    }
    case WM_LBUTTONUP:
      link->Open();
      return 0;
    case WM_GETDLGCODE:
      return DLGC_WANTCHARS;
    case WM_KEYDOWN:
      if (wParam == VK_SPACE || wParam == VK_RETURN) {
        link->Open();
        return 0;
      }
      break;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
      ::InvalidateRect(hwnd, nullptr, TRUE);
      break;
    case WM_SETFONT:
      // A new font (another DPI): underlined as well.
      if (reinterpret_cast<HFONT>(wParam) != link->m_font.Get()) {
        link->TakeFont(reinterpret_cast<HFONT>(wParam));
        if (link->m_font) wParam = reinterpret_cast<WPARAM>(link->m_font.Get());
      }
      break;
    case WM_NCDESTROY:
      ::RemoveWindowSubclass(hwnd, SubclassProc, kSubclassId);
      // Clearing m_hwnd keeps the destructor from removing a subclass that is already gone; the
      // message still goes on to DefSubclassProc.
      link->m_hwnd = nullptr;
      break;
    default:
      break;
  }
  return ::DefSubclassProc(hwnd, message, wParam, lParam);
}

}  // namespace KVLO
