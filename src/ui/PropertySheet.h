// A property sheet embedded as a child window and its pages, on the common
// controls' PropertySheetW. A page is a CDialog bound to its window from the
// first message on (the page callback announces it); the sheet creates a
// page's window when the page is first shown.
#pragma once

#include <string>
#include <vector>

#include "core/Platform.h"
#include "ui/Window.h"

#include <commctrl.h>
#include <shellapi.h>

namespace KVLO {

class CPropertyPage : public CDialog {
 public:
  CPropertyPage(HMODULE module, UINT templateId);

  // The tab title (PSP_USETITLE); set before the page is added.
  void SetTitle(std::wstring title) { m_title = std::move(title); }
  const std::wstring& Title() const { return m_title; }
  UINT TemplateId() const { return m_templateId; }
  // The template's width and height in dialog units; zero when the template
  // cannot be read.
  SIZE TemplateSize() const;

  // A new page handle describing this page, for the sheet's creation or
  // PSM_ADDPAGE (the sheet owns and destroys it). Null on failure.
  HPROPSHEETPAGE CreatePageHandle();

 protected:
  // PSN_SETACTIVE: false refuses the activation.
  virtual bool OnSetActive() { return true; }
  // PSN_KILLACTIVE: false keeps the page active.
  virtual bool OnKillActive() { return true; }
  // Other notifications from children; true when handled (the result in
  // DWLP_MSGRESULT through SetMessageResult).
  virtual bool OnNotify(NMHDR* header);

  INT_PTR DialogProc(UINT message, WPARAM wParam, LPARAM lParam) override;

 private:
  static UINT CALLBACK PageCallback(HWND hwnd, UINT message, PROPSHEETPAGEW* page);
  static INT_PTR CALLBACK PageProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

  HMODULE m_module;
  UINT m_templateId;
  std::wstring m_title;
};

// A modeless property sheet as a child control of another window, without
// its own buttons.
class CPropertySheet {
 public:
  CPropertySheet() = default;
  virtual ~CPropertySheet();
  CPropertySheet(const CPropertySheet&) = delete;
  CPropertySheet& operator=(const CPropertySheet&) = delete;

  // Before creation the page joins the list; afterwards it is added to the
  // sheet (PSM_ADDPAGE) as its last page. False when the page is already in.
  bool AddPage(CPropertyPage& page);
  // Takes the page out (PSM_REMOVEPAGE once created); its window goes with it.
  bool RemovePage(CPropertyPage& page);
  int PageCount() const { return static_cast<int>(m_pages.size()); }
  int PageIndex(const CPropertyPage& page) const;
  CPropertyPage* Page(int index) const;

  // Creates the sheet as a visible child of `parent` at `origin` (client
  // coordinates of the parent), large enough for its first page. False when the sheet cannot be
  // made or has no pages.
  bool CreateChild(HWND parent, POINT origin, int controlId);
  void Destroy();
  HWND Handle() const { return m_hwnd; }
  bool SetActivePage(int index);
  int ActivePageIndex() const;

 protected:
  // After the sheet's window exists.
  virtual BOOL OnInitDialog() { return TRUE; }

 private:
  static int CALLBACK SheetCallback(HWND hwnd, UINT message, LPARAM lParam);
  // Grows the page to its template's size in its own font, the tab control
  // to hold the page, and sizes the sheet to the tab control.
  void FitToPage(HWND pageWindow);

  std::vector<CPropertyPage*> m_pages;
  HWND m_hwnd = nullptr;
};

}  // namespace KVLO
