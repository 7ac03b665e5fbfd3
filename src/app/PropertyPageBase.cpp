/*
 * Base of the settings pages: it loads texts from the resource module, gives every child control a
 * tooltip whose text is loaded when asked for, tells the top-level window of edits, and removes
 * its tooltip and wait cursor when the dialog goes. EnableToolTips needs the page's window;
 * OnNotify then answers each tooltip's text request from the control's id.
 */
#include "app/PropertyPageBase.h"

#include "core/CommunicationObject.h"
#include "core/LogFile.h"

KVLO_LOG_MODULE("PropertyPageBase");

namespace KVLO {

namespace {

struct TooltipEntry {
  int control;
  UINT string;
};
// Maps control ids to string ids; a control that is not listed uses its own id as the string id,
// so control 1004 asks for string 1004.
constexpr TooltipEntry kTooltips[] = {
    {1000, 111}, {1001, 112}, {1002, 113}, {1003, 141}, {1005, 114}, {1006, 115},
    {1007, 116}, {1011, 120}, {1012, 121}, {1017, 132}, {1019, 155}, {1021, 133},
    {1022, 134}, {1023, 122}, {1024, 145}, {1049, 117}, {1050, 176},
};

BOOL CALLBACK AddTool(HWND child, LPARAM data) {
  HWND tooltips = reinterpret_cast<HWND>(data);
  TTTOOLINFOW tool{};
  tool.cbSize = sizeof(tool);
  tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
  // The tooltip window was created with the page as its parent, which makes the page its owner.
  tool.hwnd = ::GetWindow(tooltips, GW_OWNER);  // the page answers TTN_NEEDTEXTW
  tool.uId = reinterpret_cast<UINT_PTR>(child);
  tool.lpszText = LPSTR_TEXTCALLBACKW;
  ::SendMessageW(tooltips, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
  return TRUE;
}

}  // namespace

CPropertyPageBase::CPropertyPageBase(HMODULE resources, UINT templateId, UINT titleId)
    : CPropertyPage(resources, templateId), m_resources(resources) {
  SetTitle(LoadText(titleId));
}

std::wstring CPropertyPageBase::LoadText(UINT id) const {
  const wchar_t* text = nullptr;
  // With a buffer length of 0, LoadStringW stores a pointer into the read-only resource and
  // returns the length; that text has no terminator, so the copy takes exactly length characters.
  int length = m_resources ? ::LoadStringW(m_resources, id, reinterpret_cast<LPWSTR>(&text), 0) : 0;
  return length > 0 && text != nullptr ? std::wstring(text, length) : std::wstring();
}

UINT CPropertyPageBase::TooltipStringId(int controlId) {
  for (const TooltipEntry& entry : kTooltips) {
    if (entry.control == controlId) return entry.string;
  }
  return static_cast<UINT>(controlId);
}

void CPropertyPageBase::EnableToolTips() {
  // Runs at most once for each window, and only after the page has one.
  if (m_tooltips != nullptr || m_hwnd == nullptr) return;
  m_tooltips = ::CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP,
                                 CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, m_hwnd,
                                 nullptr, ::GetModuleHandleW(nullptr), nullptr);
  if (m_tooltips == nullptr) {
    KVLO_LOG(L"CreateWindowExW() tooltips %u", ::GetLastError());
    return;
  }
  ::SendMessageW(m_tooltips, TTM_SETMAXTIPWIDTH, 0, 400);
  ::EnumChildWindows(m_hwnd, AddTool, reinterpret_cast<LPARAM>(m_tooltips));
}

void CPropertyPageBase::PostJobEdited() const {
  HWND main = m_hwnd ? ::GetAncestor(m_hwnd, GA_ROOT) : nullptr;
  // Posts only when the page sits inside another top-level window, so a page shown on its own
  // sends nothing.
  if (main != nullptr && main != m_hwnd && ::IsWindow(main)) {
    ::PostMessageW(main, WM_KVLO_JOB_EDITED, 0, 0);
  }
}

bool CPropertyPageBase::OnNotify(NMHDR* header) {
  if (header->code != TTN_NEEDTEXTW) return false;
  auto* request = reinterpret_cast<NMTTDISPINFOW*>(header);
  int controlId = 0;
  if (request->uFlags & TTF_IDISHWND) {
    controlId = ::GetDlgCtrlID(reinterpret_cast<HWND>(header->idFrom));
  }
  if (controlId == 0) return false;
  // The text is kept in a member because the tooltip reads lpszText after this handler returns.
  m_tooltipText = LoadText(TooltipStringId(controlId));
  request->lpszText = m_tooltipText.data();
  request->hinst = nullptr;
  return true;
}

INT_PTR CPropertyPageBase::DialogProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_SETCURSOR && m_waitCursor) {
    m_waitCursor->Restore();
    return SetMessageResult(TRUE);
  }
  if (message == WM_DESTROY) {
    m_waitCursor.reset();
    if (m_tooltips != nullptr) ::DestroyWindow(m_tooltips);
    m_tooltips = nullptr;
    m_active = false;
  }
  return CPropertyPage::DialogProc(message, wParam, lParam);
}

}  // namespace KVLO
