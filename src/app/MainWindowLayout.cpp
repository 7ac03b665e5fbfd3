// The main window's layout around the settings sheet and its buttons'
// tooltips.
#include "app/MainWindow.h"

#include <algorithm>

#include "core/LogFile.h"
#include "core/ResourceStrings.h"
#include "resource.h"
#include "ui/DialogFont.h"
#include "ui/Dpi.h"

// Lays out the main window around its settings sheet and gives its three buttons tooltips whose
// texts are asked for when needed. OnDpiChanged renews the font, icons and header for the new DPI,
// then reruns LayoutAroundSheet, which puts the frame under the header, moves the buttons one
// margin below it and sizes the window from that. CreateTooltips registers the buttons with
// LPSTR_TEXTCALLBACKW, so each text comes back through OnNotify, which asks TooltipText and keeps
// the string in m_tooltipText for the control to read.
KVLO_LOG_MODULE("KVLODlg");

namespace KVLO {

void CKVLODlg::OnDpiChanged(UINT dpi, const RECT* suggested) {
  // The dialog manager has scaled the template's controls and fonts; the
  // message font, the header and the layout around the sheet follow here.
  SetDialogFont(Handle(), dpi);
  SetWindowIcons(dpi);
  if (m_header) m_header->SetDpi(dpi);
  LayoutAroundSheet(suggested);
  ::InvalidateRect(Handle(), nullptr, TRUE);
}

// The frame takes the sheet's size, or its own when the sheet has none; the buttons and the
// window's outer size follow from it. With at given, the window keeps that rectangle's top-left
// corner; without it, the window is centred on the work area.
void CKVLODlg::LayoutAroundSheet(const RECT* at) {
  HWND frame = Item(kFrame);
  // Seven dialog units, turned into pixels by MapDialogRect, serve as the margin both across and
  // down; only left and top are read.
  RECT margin{7, 7, 0, 0};
  ::MapDialogRect(Handle(), &margin);
  RECT client{};
  ::GetClientRect(Handle(), &client);
  const int headerHeight = m_header ? m_header->Height() : 0;
  // The frame holds the sheet exactly; the sheet sits at its corner.
  RECT sheet{0, 0, 0, 0};
  // Without a sheet window the rectangle stays all zero, so the size check below falls back to the
  // frame's current size.
  if (m_sheet && m_sheet->Handle() != nullptr) ::GetWindowRect(m_sheet->Handle(), &sheet);
  int frameWidth = sheet.right - sheet.left;
  int frameHeight = sheet.bottom - sheet.top;
  if (frame != nullptr && (frameWidth <= 0 || frameHeight <= 0)) {
    RECT rect{};
    ::GetWindowRect(frame, &rect);
    frameWidth = rect.right - rect.left;
    frameHeight = rect.bottom - rect.top;
  }
  const int frameTop = headerHeight + margin.top;
  if (frame != nullptr) {
    ::SetWindowPos(frame, nullptr, margin.left, frameTop, frameWidth, frameHeight,
                   SWP_NOZORDER | SWP_NOACTIVATE);
  }
  // The window never gets narrower than its client area already is: a 400 px frame with an 11 px
  // margin needs at least 422.
  const int width = std::max<int>(client.right, frameWidth + 2 * margin.left);
  // The buttons keep their sizes: start at the left, save and close at the
  // right, one margin below the frame.
  int buttonsBottom = frameTop + frameHeight;
  const int buttonTop = frameTop + frameHeight + margin.top;
  RECT closeRect{};
  ::GetWindowRect(Item(kCloseOrCancel), &closeRect);
  ::MapWindowPoints(nullptr, Handle(), reinterpret_cast<POINT*>(&closeRect), 2);
  // The shift brings the close button's right edge to one margin inside the right edge, and save
  // moves by the same amount, so their gap stays: width 500, margin 11, close right edge at 450
  // gives a shift of 39.
  const int closeShift = (width - margin.left) - closeRect.right;
  for (int id : {kStart, kSave, kCloseOrCancel}) {
    HWND button = Item(id);
    if (button == nullptr) continue;
    RECT rect{};
    ::GetWindowRect(button, &rect);
    ::MapWindowPoints(nullptr, Handle(), reinterpret_cast<POINT*>(&rect), 2);
    // Start is pinned at the left margin; the other two keep their places relative to close.
    const int x = id == kStart ? margin.left : rect.left + closeShift;
    ::SetWindowPos(button, nullptr, x, buttonTop, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    // The window's bottom follows the tallest button, and the frame's bottom when no button is
    // found.
    buttonsBottom = std::max<int>(buttonsBottom, buttonTop + rect.bottom - rect.top);
  }
  // The client rectangle plus a bottom margin is widened to the outer size for the window's styles
  // at its own DPI.
  RECT window{0, 0, width, buttonsBottom + margin.top};
  AdjustWindowRectForDpi(window, static_cast<DWORD>(::GetWindowLongPtrW(Handle(), GWL_STYLE)),
                         static_cast<DWORD>(::GetWindowLongPtrW(Handle(), GWL_EXSTYLE)),
                         WindowDpi(Handle()));
  const int outerWidth = window.right - window.left;
  const int outerHeight = window.bottom - window.top;
  if (at != nullptr) {
    ::SetWindowPos(Handle(), nullptr, at->left, at->top, outerWidth, outerHeight,
                   SWP_NOZORDER | SWP_NOACTIVATE);
    return;
  }
  // Centred on the work area.
  RECT work{};
  ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  // A window larger than the work area is clamped to its top-left corner instead of starting off
  // screen.
  const int x = work.left + std::max<int>(0, (work.right - work.left - outerWidth) / 2);
  const int y = work.top + std::max<int>(0, (work.bottom - work.top - outerHeight) / 2);
  ::SetWindowPos(Handle(), nullptr, x, y, outerWidth, outerHeight, SWP_NOZORDER | SWP_NOACTIVATE);
}

void CKVLODlg::CreateTooltips() {
  m_tooltips = ::CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP,
                                 CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                 Handle(), nullptr, ::GetModuleHandleW(nullptr), nullptr);
  // Without the tooltip control the buttons simply get no tooltips.
  if (m_tooltips == nullptr) return;
  for (int id : {kStart, kCloseOrCancel, kSave}) {
    TTTOOLINFOW tool{};
    tool.cbSize = sizeof(tool);
    // TTF_IDISHWND makes uId the button's handle, and TTF_SUBCLASS lets the control watch the
    // button's mouse messages itself.
    tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    tool.hwnd = Handle();
    tool.uId = reinterpret_cast<UINT_PTR>(Item(id));
    tool.lpszText = LPSTR_TEXTCALLBACKW;
    ::SendMessageW(m_tooltips, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
  }
}

std::wstring CKVLODlg::TooltipText(int id) const {
  switch (id) {
    // GetDlgCtrlID returns 0 for a handle it cannot resolve, which gives no text.
    case 0:
      return {};
    case kStart:
      // Asked each time the tip appears, so it tells why start is off while it is disabled.
      return Text(::IsWindowEnabled(Item(kStart)) ? IDS_TIP_START : IDS_TIP_START_DISABLED);
    case kCloseOrCancel:
      return Text(IDS_TIP_CLOSE);
    case kSave:
      return Text(IDS_TIP_SAVE);
    default:
      // Any other id is taken as a string resource id as it stands.
      return Text(static_cast<UINT>(id));
  }
}

INT_PTR CKVLODlg::OnNotify(NMHDR* header) {
  // Other notifications return FALSE and are left to the dialog's default handling.
  if (header == nullptr || header->code != TTN_NEEDTEXTW) return FALSE;
  auto* info = reinterpret_cast<NMTTDISPINFOW*>(header);
  const int id = (info->uFlags & TTF_IDISHWND)
                     ? ::GetDlgCtrlID(reinterpret_cast<HWND>(header->idFrom))
                     : static_cast<int>(header->idFrom);
  // The text lives in a member because the control reads the pointer after this returns; a local
  // string would already be gone.
  m_tooltipText = TooltipText(id);
  info->lpszText = m_tooltipText.data();
  // A null hinst makes the control read lpszText as a string, not as a resource id.
  info->hinst = nullptr;
  return TRUE;
}

}  // namespace KVLO
