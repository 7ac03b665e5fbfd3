/*
 * Wraps comctl32 property pages and a modeless property sheet that is turned into a borderless
 * child control of an owner window. Pages can be added before or after CreateChild, and m_pages
 * mirrors the sheet's page order, so an index into it is also a sheet index. While PropertySheetW
 * runs, the sheet callback rewrites the dialog template to a child style and picks up the window
 * through a thread-local pointer; each page finds its object through the lParam of its
 * PROPSHEETPAGEW.
 */
#include "app/PropertySheet.h"

#include <algorithm>

#include "core/LogFile.h"

KVLO_LOG_MODULE("PropertySheet");

namespace KVLO {

namespace {

// Set only while PropertySheetW runs on this thread, so the callback, which gets no user data,
// knows which sheet it is creating.
thread_local CPropertySheet* t_creatingSheet = nullptr;
constexpr int kApplyButton = 0x3021;

// The sheet as a control: a child without caption or frame that takes part
// in its parent's keyboard navigation.
void MakeChildTemplate(void* dialogTemplate) {
  auto* words = static_cast<WORD*>(dialogTemplate);
  DWORD* style = nullptr;
  DWORD* exStyle = nullptr;
  // 0xFFFF in the second word marks the extended template. The plain template starts with its
  // style, followed by its extended style. The extended layout has two WORDs and a DWORD help id
  // before the extended style, hence the offsets of 4 and 6 words.
  if (words[1] == 0xFFFF) {  // DLGTEMPLATEEX: version, signature, help id, ex style, style
    exStyle = reinterpret_cast<DWORD*>(words + 4);
    style = reinterpret_cast<DWORD*>(words + 6);
  } else {
    style = reinterpret_cast<DWORD*>(words);
    exStyle = reinterpret_cast<DWORD*>(words + 2);
  }
  *style &= ~static_cast<DWORD>(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME |
                                WS_THICKFRAME | WS_VISIBLE);
  *style |= WS_CHILD | DS_CONTROL | WS_TABSTOP;
  *exStyle &= ~static_cast<DWORD>(WS_EX_DLGMODALFRAME | WS_EX_WINDOWEDGE);
  *exStyle |= WS_EX_CONTROLPARENT;
}

}  // namespace

CPropertyPage::CPropertyPage(HMODULE module, UINT templateId)
    : m_module(module), m_templateId(templateId) {}

HPROPSHEETPAGE CPropertyPage::CreatePageHandle() {
  PROPSHEETPAGEW page{};
  page.dwSize = sizeof(page);
  page.dwFlags = PSP_USECALLBACK | (m_title.empty() ? 0 : PSP_USETITLE);
  page.hInstance = m_module;
  page.pszTemplate = MAKEINTRESOURCEW(m_templateId);
  page.pfnDlgProc = PageProc;
  page.pszTitle = m_title.c_str();
  // The page object travels in lParam; the PROPSHEETPAGEW handed to the callback and to
  // WM_INITDIALOG brings it back.
  page.lParam = reinterpret_cast<LPARAM>(this);
  page.pfnCallback = PageCallback;
  HPROPSHEETPAGE handle = ::CreatePropertySheetPageW(&page);
  if (handle == nullptr) KVLO_LOG(L"CreatePropertySheetPageW() %u", m_templateId);
  return handle;
}

UINT CALLBACK CPropertyPage::PageCallback(HWND, UINT message, PROPSHEETPAGEW* page) {
  // The page's dialog is made right after this call: it belongs to this page.
  if (message == PSPCB_CREATE && page != nullptr) {
    ExpectWindow(reinterpret_cast<CPropertyPage*>(page->lParam));
  }
  return 1;
}

INT_PTR CALLBACK CPropertyPage::PageProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // Where the page callback did not come first, WM_INITDIALOG names the page.
  if (message == WM_INITDIALOG && lParam != 0 && ::GetPropW(hwnd, L"KVLO.Object") == nullptr) {
    ExpectWindow(reinterpret_cast<CPropertyPage*>(reinterpret_cast<PROPSHEETPAGEW*>(lParam)->lParam));
  }
  return StaticProc(hwnd, message, wParam, lParam);
}

bool CPropertyPage::OnNotify(NMHDR*) { return false; }

INT_PTR CPropertyPage::DialogProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NOTIFY) {
    auto* header = reinterpret_cast<NMHDR*>(lParam);
    switch (header->code) {
      case PSN_SETACTIVE:
        // For PSN_SETACTIVE, 0 accepts the activation and -1 refuses it; for PSN_KILLACTIVE, FALSE
        // lets the page be left and TRUE keeps it on show.
        return SetMessageResult(OnSetActive() ? 0 : -1);
      case PSN_KILLACTIVE:
        return SetMessageResult(OnKillActive() ? FALSE : TRUE);
      default:
        return OnNotify(header) ? TRUE : FALSE;
    }
  }
  return CDialog::DialogProc(message, wParam, lParam);
}

CPropertySheet::~CPropertySheet() { Destroy(); }

bool CPropertySheet::AddPage(CPropertyPage& page) {
  if (PageIndex(page) >= 0) return false;
  // Before CreateChild the page is only recorded; its handle is made when the sheet is created.
  if (m_hwnd != nullptr) {
    HPROPSHEETPAGE handle = page.CreatePageHandle();
    if (handle == nullptr) return false;
    // The sheet did not take this handle, so it is destroyed here.
    if (!::SendMessageW(m_hwnd, PSM_ADDPAGE, 0, reinterpret_cast<LPARAM>(handle))) {
      ::DestroyPropertySheetPage(handle);
      KVLO_LOG(L"PSM_ADDPAGE %u failed", page.TemplateId());
      return false;
    }
  }
  m_pages.push_back(&page);
  return true;
}

bool CPropertySheet::RemovePage(CPropertyPage& page) {
  int index = PageIndex(page);
  if (index < 0) return false;
  if (m_hwnd != nullptr) ::SendMessageW(m_hwnd, PSM_REMOVEPAGE, index, 0);
  // Erasing at the same index keeps m_pages in the sheet's order.
  m_pages.erase(m_pages.begin() + index);
  return true;
}

int CPropertySheet::PageIndex(const CPropertyPage& page) const {
  auto found = std::find(m_pages.begin(), m_pages.end(), &page);
  return found == m_pages.end() ? -1 : static_cast<int>(found - m_pages.begin());
}

CPropertyPage* CPropertySheet::Page(int index) const {
  return index >= 0 && index < PageCount() ? m_pages[index] : nullptr;
}

bool CPropertySheet::CreateChild(HWND parent, POINT origin, int controlId) {
  if (m_hwnd != nullptr || m_pages.empty()) return false;
  std::vector<HPROPSHEETPAGE> handles;
  for (CPropertyPage* page : m_pages) {
    HPROPSHEETPAGE handle = page->CreatePageHandle();
    if (handle == nullptr) {
      // If one page fails, the handles made so far are destroyed and no sheet is created.
      for (HPROPSHEETPAGE made : handles) ::DestroyPropertySheetPage(made);
      return false;
    }
    handles.push_back(handle);
  }
  PROPSHEETHEADERW header{};
  header.dwSize = sizeof(header);
  // Modeless: PropertySheetW returns the sheet's window handle instead of running its own loop.
  header.dwFlags = PSH_MODELESS | PSH_NOAPPLYNOW | PSH_USECALLBACK | PSH_NOCONTEXTHELP;
  header.hwndParent = parent;
  header.hInstance = ::GetModuleHandleW(nullptr);
  header.pszCaption = L"";
  header.nPages = static_cast<UINT>(handles.size());
  header.phpage = handles.data();
  header.pfnCallback = SheetCallback;
  t_creatingSheet = this;
  auto result = ::PropertySheetW(&header);
  t_creatingSheet = nullptr;
  if (result == 0 || result == -1) {
    KVLO_LOG(L"PropertySheetW() %d %u", static_cast<int>(result), ::GetLastError());
    m_hwnd = nullptr;
    return false;
  }
  // The returned handle replaces the one the callback stored; the control id set next identifies
  // the sheet to its owner.
  m_hwnd = reinterpret_cast<HWND>(result);
  ::SetWindowLongPtrW(m_hwnd, GWLP_ID, controlId);
  // No buttons of its own: the owner saves and closes.
  for (int button : {IDOK, IDCANCEL, IDHELP, kApplyButton}) {
    if (HWND item = ::GetDlgItem(m_hwnd, button)) {
      ::ShowWindow(item, SW_HIDE);
      ::EnableWindow(item, FALSE);
    }
  }
  // As high as the tab control reaches.
  RECT tab{};
  HWND tabControl = reinterpret_cast<HWND>(::SendMessageW(m_hwnd, PSM_GETTABCONTROL, 0, 0));
  RECT sheet{};
  ::GetWindowRect(m_hwnd, &sheet);
  int height = sheet.bottom - sheet.top;
  if (tabControl != nullptr && ::GetWindowRect(tabControl, &tab)) {
    // The height ends 2 pixels below the tab control, which cuts off the button area: with the
    // sheet's top at 100 and the tab's bottom at 420, the sheet is 322 high.
    height = tab.bottom - sheet.top + 2;
  }
  ::SetWindowPos(m_hwnd, nullptr, origin.x, origin.y, sheet.right - sheet.left, height,
                 SWP_NOZORDER | SWP_NOACTIVATE);
  ::ShowWindow(m_hwnd, SW_SHOW);
  OnInitDialog();
  return true;
}

void CPropertySheet::Destroy() {
  if (m_hwnd != nullptr) {
    HWND hwnd = m_hwnd;
    // The member is cleared before DestroyWindow, so code reached during destruction sees no
    // window and a second Destroy does nothing.
    m_hwnd = nullptr;
    ::DestroyWindow(hwnd);
  }
}

bool CPropertySheet::SetActivePage(int index) {
  return m_hwnd != nullptr && ::SendMessageW(m_hwnd, PSM_SETCURSEL, index, 0) != 0;
}

int CPropertySheet::ActivePageIndex() const {
  if (m_hwnd == nullptr) return -1;
  HWND tabControl = reinterpret_cast<HWND>(::SendMessageW(m_hwnd, PSM_GETTABCONTROL, 0, 0));
  // -1 when there is no window or no tab control; otherwise the tab control's selection, which is
  // itself -1 when no tab is selected.
  return tabControl ? static_cast<int>(::SendMessageW(tabControl, TCM_GETCURSEL, 0, 0)) : -1;
}

int CALLBACK CPropertySheet::SheetCallback(HWND hwnd, UINT message, LPARAM lParam) {
  // For PSCB_PRECREATE, lParam points to the sheet's dialog template, which can still be changed
  // at this point.
  if (message == PSCB_PRECREATE && lParam != 0) {
    MakeChildTemplate(reinterpret_cast<void*>(lParam));
  } else if (message == PSCB_INITIALIZED && t_creatingSheet != nullptr) {
    t_creatingSheet->m_hwnd = hwnd;
  }
  return 0;
}

}  // namespace KVLO
