/*
 * Wraps the common-controls property sheet as a modeless child control inside another window.
 * CPropertySheet holds pointers to CPropertyPage objects it does not own, in the same order as the
 * sheet's pages. CreateChild makes one page handle per page and creates the sheet; the sheet's
 * callback rewrites its dialog template into a child control and records its window. Each page
 * handle carries its CPropertyPage pointer, which PageCallback or WM_INITDIALOG hands to
 * ExpectWindow before messages go through StaticProc. FitToPage grows the current page, the tab
 * control and the sheet so the whole page shows, both after creation and after SetActivePage.
 */
#include "ui/PropertySheet.h"

#include <algorithm>

#include "core/LogFile.h"

KVLO_LOG_MODULE("PropertySheet");

namespace KVLO {

namespace {

// SheetCallback receives no user data, so the sheet being created is passed through this
// per-thread pointer, set only for the duration of PropertySheetW.
thread_local CPropertySheet* t_creatingSheet = nullptr;
constexpr int kApplyButton = 0x3021;

// The sheet as a control: a child without caption or frame that takes part
// in its parent's keyboard navigation.
void MakeChildTemplate(void* dialogTemplate) {
  // Patches the style words in place in the template the sheet is about to be created from; the
  // two template formats are told apart by the signature word.
  auto* words = static_cast<WORD*>(dialogTemplate);
  DWORD* style = nullptr;
  DWORD* exStyle = nullptr;
  if (words[1] == 0xFFFF) {  // DLGTEMPLATEEX: version, signature, help id, ex style, style
    exStyle = reinterpret_cast<DWORD*>(words + 4);
    style = reinterpret_cast<DWORD*>(words + 6);
  } else {
    // DLGTEMPLATE starts with the style, followed by the extended style.
    style = reinterpret_cast<DWORD*>(words);
    exStyle = reinterpret_cast<DWORD*>(words + 2);
  }
  *style &= ~static_cast<DWORD>(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | WS_THICKFRAME |
                                WS_VISIBLE);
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
  // The title is used only when one is set. lParam carries this page, so the page object must
  // outlive its handle and window.
  page.dwFlags = PSP_USECALLBACK | (m_title.empty() ? 0 : PSP_USETITLE);
  page.hInstance = m_module;
  page.pszTemplate = MAKEINTRESOURCEW(m_templateId);
  page.pfnDlgProc = PageProc;
  page.pszTitle = m_title.c_str();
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
  // Nonzero lets the page be created.
  return 1;
}

INT_PTR CALLBACK CPropertyPage::PageProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // Where the page callback did not come first, WM_INITDIALOG names the page.
  if (message == WM_INITDIALOG && lParam != 0 && ::GetPropW(hwnd, L"KVLO.Object") == nullptr) {
    ExpectWindow(
        reinterpret_cast<CPropertyPage*>(reinterpret_cast<PROPSHEETPAGEW*>(lParam)->lParam));
  }
  return StaticProc(hwnd, message, wParam, lParam);
}

SIZE CPropertyPage::TemplateSize() const {
  HRSRC found = ::FindResourceW(m_module, MAKEINTRESOURCEW(m_templateId), RT_DIALOG);
  HGLOBAL loaded = found ? ::LoadResource(m_module, found) : nullptr;
  const auto* words = loaded ? static_cast<const WORD*>(::LockResource(loaded)) : nullptr;
  // 26 bytes are 13 WORDs, enough to reach cy of the extended template at index 12; a missing or
  // shorter resource gives {0, 0}.
  if (words == nullptr || ::SizeofResource(m_module, found) < 26) return SIZE{0, 0};
  // DLGTEMPLATEEX: version, signature, help id, ex style, style, count, x, y,
  // cx, cy; DLGTEMPLATE: style, ex style, count, x, y, cx, cy.
  const WORD* size = words[1] == 0xFFFF ? words + 11 : words + 7;
  // Size in dialog units, read as signed 16-bit values.
  return SIZE{static_cast<short>(size[0]), static_cast<short>(size[1])};
}

bool CPropertyPage::OnNotify(NMHDR*) { return false; }

INT_PTR CPropertyPage::DialogProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NOTIFY) {
    auto* header = reinterpret_cast<NMHDR*>(lParam);
    switch (header->code) {
      case PSN_SETACTIVE:
        // 0 accepts activation; -1 refuses it.
        return SetMessageResult(OnSetActive() ? 0 : -1);
      case PSN_KILLACTIVE:
        // FALSE lets the page be left; TRUE keeps it active.
        return SetMessageResult(OnKillActive() ? FALSE : TRUE);
      default:
        // Other notifications are answered through the dialog procedure's own return value.
        return OnNotify(header) ? TRUE : FALSE;
    }
  }
  return CDialog::DialogProc(message, wParam, lParam);
}

CPropertySheet::~CPropertySheet() { Destroy(); }

bool CPropertySheet::AddPage(CPropertyPage& page) {
  // A page can be added only once.
  if (PageIndex(page) >= 0) return false;
  if (m_hwnd != nullptr) {
    HPROPSHEETPAGE handle = page.CreatePageHandle();
    if (handle == nullptr) return false;
    // The sheet did not take the handle, so it is destroyed here.
    if (!::SendMessageW(m_hwnd, PSM_ADDPAGE, 0, reinterpret_cast<LPARAM>(handle))) {
      ::DestroyPropertySheetPage(handle);
      KVLO_LOG(L"PSM_ADDPAGE %u failed", page.TemplateId());
      return false;
    }
  }
  // Without a sheet window, the page only waits in m_pages for CreateChild.
  m_pages.push_back(&page);
  return true;
}

bool CPropertySheet::RemovePage(CPropertyPage& page) {
  int index = PageIndex(page);
  if (index < 0) return false;
  // m_pages mirrors the sheet's page order, so the same index removes the matching page.
  if (m_hwnd != nullptr) ::SendMessageW(m_hwnd, PSM_REMOVEPAGE, index, 0);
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
  // Only one sheet window at a time, and the sheet needs at least one page.
  if (m_hwnd != nullptr || m_pages.empty()) return false;
  std::vector<HPROPSHEETPAGE> handles;
  for (CPropertyPage* page : m_pages) {
    HPROPSHEETPAGE handle = page->CreatePageHandle();
    if (handle == nullptr) {
      // All page handles or none: those already made are destroyed when one fails.
      for (HPROPSHEETPAGE made : handles) ::DestroyPropertySheetPage(made);
      return false;
    }
    handles.push_back(handle);
  }
  PROPSHEETHEADERW header{};
  header.dwSize = sizeof(header);
  header.dwFlags = PSH_MODELESS | PSH_NOAPPLYNOW | PSH_USECALLBACK | PSH_NOCONTEXTHELP;
  header.hwndParent = parent;
  header.hInstance = ::GetModuleHandleW(nullptr);
  header.pszCaption = L"";
  header.nPages = static_cast<UINT>(handles.size());
  header.phpage = handles.data();
  header.pfnCallback = SheetCallback;
  t_creatingSheet = this;
  // Being modeless, PropertySheetW returns the sheet window; 0 and -1 mean it failed.
  auto result = ::PropertySheetW(&header);
  t_creatingSheet = nullptr;
  if (result == 0 || result == -1) {
    KVLO_LOG(L"PropertySheetW() %d %u", static_cast<int>(result), ::GetLastError());
    m_hwnd = nullptr;
    return false;
  }
  // SheetCallback already set this during creation; it is set again from the returned window.
  m_hwnd = reinterpret_cast<HWND>(result);
  ::SetWindowLongPtrW(m_hwnd, GWLP_ID, controlId);
  // No buttons of its own: the owner saves and closes.
  for (int button : {IDOK, IDCANCEL, IDHELP, kApplyButton}) {
    if (HWND item = ::GetDlgItem(m_hwnd, button)) {
      ::ShowWindow(item, SW_HIDE);
      ::EnableWindow(item, FALSE);
    }
  }
  // Sized to the first shown page before it is moved to origin and shown.
  FitToPage(reinterpret_cast<HWND>(::SendMessageW(m_hwnd, PSM_GETCURRENTPAGEHWND, 0, 0)));
  ::SetWindowPos(m_hwnd, nullptr, origin.x, origin.y, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  ::ShowWindow(m_hwnd, SW_SHOW);
  OnInitDialog();
  return true;
}

void CPropertySheet::Destroy() {
  if (m_hwnd != nullptr) {
    HWND hwnd = m_hwnd;
    // Cleared before DestroyWindow, so calls made while the window is being destroyed see no
    // sheet.
    m_hwnd = nullptr;
    ::DestroyWindow(hwnd);
  }
}

bool CPropertySheet::SetActivePage(int index) {
  if (m_hwnd == nullptr || !::SendMessageW(m_hwnd, PSM_SETCURSEL, index, 0)) return false;
  // Pages can differ in size, so the sheet is refitted after each switch.
  FitToPage(reinterpret_cast<HWND>(::SendMessageW(m_hwnd, PSM_GETCURRENTPAGEHWND, 0, 0)));
  return true;
}

void CPropertySheet::FitToPage(HWND pageWindow) {
  // The rectangles below are in the sheet's client coordinates.
  HWND tabControl = reinterpret_cast<HWND>(::SendMessageW(m_hwnd, PSM_GETTABCONTROL, 0, 0));
  if (tabControl == nullptr) return;
  RECT tab{};
  ::GetWindowRect(tabControl, &tab);
  ::MapWindowPoints(nullptr, m_hwnd, reinterpret_cast<POINT*>(&tab), 2);

  if (pageWindow != nullptr) {
    // The page as large as its template in its own font: the sheet measures
    // pages in its font, which can be smaller than a page's.
    RECT page{};
    ::GetWindowRect(pageWindow, &page);
    ::MapWindowPoints(nullptr, m_hwnd, reinterpret_cast<POINT*>(&page), 2);
    SIZE full{page.right - page.left, page.bottom - page.top};
    auto owner = std::find_if(m_pages.begin(), m_pages.end(),
                              [&](CPropertyPage* p) { return p->Handle() == pageWindow; });
    if (owner != m_pages.end()) {
      SIZE units = (*owner)->TemplateSize();
      RECT mapped{0, 0, units.cx, units.cy};
      // MapDialogRect on the page window converts the template's dialog units with the page's own
      // font; the page only grows, never shrinks.
      if (units.cx > 0 && units.cy > 0 && ::MapDialogRect(pageWindow, &mapped)) {
        full.cx = std::max<LONG>(full.cx, mapped.right);
        full.cy = std::max<LONG>(full.cy, mapped.bottom);
      }
    }
    if (full.cx != page.right - page.left || full.cy != page.bottom - page.top) {
      ::SetWindowPos(pageWindow, nullptr, 0, 0, full.cx, full.cy,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    page.right = page.left + full.cx;
    page.bottom = page.top + full.cy;

    // The tab control's display area must hold the whole page.
    RECT display = tab;
    ::SendMessageW(tabControl, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&display));
    RECT needed{};
    ::UnionRect(&needed, &display, &page);
    if (!::EqualRect(&needed, &display)) {
      ::SendMessageW(tabControl, TCM_ADJUSTRECT, TRUE, reinterpret_cast<LPARAM>(&needed));
      ::UnionRect(&tab, &tab, &needed);
      ::SetWindowPos(tabControl, nullptr, tab.left, tab.top, tab.right - tab.left,
                     tab.bottom - tab.top, SWP_NOZORDER | SWP_NOACTIVATE);
    }
  }

  // The sheet reaches as far as the tab control, with its margin to the right
  // and two pixels below; it is never narrower than it was made.
  RECT sheet{};
  ::GetClientRect(m_hwnd, &sheet);
  // The tab's left offset is reused as the right margin: a tab running from x 7 to 300 gives a
  // sheet width of at least 307.
  const int width = std::max<LONG>(sheet.right, tab.right + tab.left);
  const int height = tab.bottom + 2;
  ::SetWindowPos(m_hwnd, nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

int CPropertySheet::ActivePageIndex() const {
  if (m_hwnd == nullptr) return -1;
  HWND tabControl = reinterpret_cast<HWND>(::SendMessageW(m_hwnd, PSM_GETTABCONTROL, 0, 0));
  // The active page is the tab control's selection; -1 without a sheet or tab control.
  return tabControl ? static_cast<int>(::SendMessageW(tabControl, TCM_GETCURSEL, 0, 0)) : -1;
}

int CALLBACK CPropertySheet::SheetCallback(HWND hwnd, UINT message, LPARAM lParam) {
  if (message == PSCB_PRECREATE && lParam != 0) {
    // PSCB_PRECREATE passes the dialog template in lParam before the sheet window is created.
    MakeChildTemplate(reinterpret_cast<void*>(lParam));
  } else if (message == PSCB_INITIALIZED && t_creatingSheet != nullptr) {
    // Gives the sheet its window handle before PropertySheetW returns.
    t_creatingSheet->m_hwnd = hwnd;
  }
  return 0;
}

}  // namespace KVLO
