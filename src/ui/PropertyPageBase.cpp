/*
 * Holds behaviour shared by the pages. The title is loaded from the resource module at
 * construction, and tooltip texts are looked up per control when asked for. Leaving a page stores
 * its controls to the job. Destroying the page window drops the wait cursor and the tooltip
 * window.
 */
#include "ui/PropertyPageBase.h"

#include "core/CommunicationObject.h"
#include "core/LogFile.h"
#include "ui/Accessibility.h"
#include "ui/ToolTips.h"
#include "ui/UiTexts.h"

KVLO_LOG_MODULE("PropertyPageBase");

namespace KVLO {

namespace {

struct TooltipEntry {
  int control;
  UINT string;
};
constexpr TooltipEntry kTooltips[] = {
    {1000, 111}, {1001, 112}, {1002, 113}, {1003, 141}, {1005, 114}, {1006, 115},
    {1007, 116}, {1011, 120}, {1012, 121}, {1017, 132}, {1019, 155}, {1021, 133},
    {1022, 134}, {1023, 122}, {1024, 145}, {1049, 117}, {1050, 176}, {1061, 203},
    {1062, 204}, {1063, 205},
};

}  // namespace

CPropertyPageBase::CPropertyPageBase(HMODULE resources, UINT templateId, UINT titleId)
    : CPropertyPage(resources, templateId), m_resources(resources) {
  SetTitle(LoadText(titleId));
}

std::wstring CPropertyPageBase::LoadText(UINT id) const {
  return LoadResourceText(m_resources, id);
}

// Controls listed in kTooltips map to their string; any other control id is used as the string id
// itself.
UINT CPropertyPageBase::TooltipStringId(int controlId) {
  for (const TooltipEntry& entry : kTooltips) {
    if (entry.control == controlId) return entry.string;
  }
  return static_cast<UINT>(controlId);
}

void CPropertyPageBase::EnableToolTips() {
  // Runs once per page window, and only once that window exists.
  if (m_tooltips != nullptr || m_hwnd == nullptr) return;
  m_tooltips = CreateControlToolTips(m_hwnd);
  // What the controls tell a screen reader: their labels' names.
  NameControlsAfterLabels(m_hwnd);
}

void CPropertyPageBase::PostJobEdited() const { PostToMainWindow(WM_KVLO_JOB_EDITED, 0, 0); }

void CPropertyPageBase::PostToMainWindow(UINT message, WPARAM wParam, LPARAM lParam) const {
  HWND main = m_hwnd ? ::GetAncestor(m_hwnd, GA_ROOT) : nullptr;
  // Nothing is posted when the page has no window or is itself the top-level window.
  if (main != nullptr && main != m_hwnd && ::IsWindow(main)) {
    ::PostMessageW(main, message, wParam, lParam);
  }
}

bool CPropertyPageBase::OnKillActive() {
  // The page is stored before it is marked inactive and before the base class decides whether it
  // may be left.
  StoreToJob();
  m_active = false;
  return CPropertyPage::OnKillActive();
}

bool CPropertyPageBase::OnNotify(NMHDR* header) {
  const int controlId = ToolTipControlId(header);
  if (controlId == 0) return false;
  auto* request = reinterpret_cast<NMTTDISPINFOW*>(header);
  // The text is kept in a member so the pointer given to the tooltip stays valid after this
  // returns; a null hinst makes lpszText the text itself.
  m_tooltipText = LoadText(TooltipStringId(controlId));
  request->lpszText = m_tooltipText.data();
  request->hinst = nullptr;
  return true;
}

INT_PTR CPropertyPageBase::DialogProc(UINT message, WPARAM wParam, LPARAM lParam) {
  // While a wait cursor is set, returning TRUE keeps the default handling from replacing it.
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
