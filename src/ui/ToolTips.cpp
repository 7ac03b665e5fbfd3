/*
 * Gives every child control of a dialog its own tooltip. One tooltip window, owned by the dialog,
 * gets a tool for each child, identified by the child's handle, and the dialog supplies each text
 * when asked. ToolTipControlId turns such a request back into a control identifier.
 */
#include "ui/ToolTips.h"

#include "core/LogFile.h"

KVLO_LOG_MODULE("ToolTips");

namespace KVLO {

namespace {

BOOL CALLBACK AddTool(HWND child, LPARAM data) {
  HWND tooltips = reinterpret_cast<HWND>(data);
  TTTOOLINFOW tool{};
  tool.cbSize = sizeof(tool);
  // TTF_IDISHWND makes uId the control's handle, which ToolTipControlId reads back from idFrom;
  // TTF_SUBCLASS lets the tooltip watch the control's own mouse messages.
  tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
  tool.hwnd = ::GetWindow(tooltips, GW_OWNER);  // the dialog answers TTN_NEEDTEXTW
  tool.uId = reinterpret_cast<UINT_PTR>(child);
  tool.lpszText = LPSTR_TEXTCALLBACKW;
  ::SendMessageW(tooltips, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
  return TRUE;
}

}  // namespace

HWND CreateControlToolTips(HWND dialog) {
  HWND tooltips =
      ::CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP,
                        CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, dialog, nullptr,
                        ::GetModuleHandleW(nullptr), nullptr);
  if (tooltips == nullptr) {
    KVLO_LOG(L"CreateWindowExW() tooltips %u", ::GetLastError());
    return nullptr;
  }
  ::SendMessageW(tooltips, TTM_SETMAXTIPWIDTH, 0, 400);
  ::EnumChildWindows(dialog, AddTool, reinterpret_cast<LPARAM>(tooltips));
  return tooltips;
}

int ToolTipControlId(const NMHDR* header) {
  if (header->code != TTN_NEEDTEXTW) return 0;
  const auto* request = reinterpret_cast<const NMTTDISPINFOW*>(header);
  if ((request->uFlags & TTF_IDISHWND) == 0) return 0;
  return ::GetDlgCtrlID(reinterpret_cast<HWND>(header->idFrom));
}

}  // namespace KVLO
