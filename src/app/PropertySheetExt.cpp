/*
 * Builds the four settings pages over one job record and moves the extended page in and out of the
 * sheet, keeping the page order and saving the edits of the page on show.
 */
#include "app/PropertySheetExt.h"

namespace KVLO {

// m_services is declared before the pages, so it is built first and the pages get the member
// rather than the moved-from argument.
CPropertySheetExt::CPropertySheetExt(HMODULE resources, PageServices services)
    : m_services(std::move(services)),
      m_standardPage(resources, m_services),
      m_extendedPage(resources),
      m_startPage(resources),
      m_eventPage(resources, m_services) {}

void CPropertySheetExt::InitPages(JobConfiguration* job) {
  m_standardPage.SetJob(job);
  m_extendedPage.SetJob(job);
  m_startPage.SetJob(job);
  // Commands taken over from a per-user install are shown with their notice.
  m_extendedShown = job != nullptr && ((job->display_settings & 2) != 0 || job->commands_held != 0);
  AddPage(m_standardPage);
  if (m_extendedShown) AddPage(m_extendedPage);
  AddPage(m_startPage);
  AddPage(m_eventPage);
}

void CPropertySheetExt::EnablePages(bool running) {
  for (CPropertyPageBase* page : Pages()) {
    page->SetRunning(running);
    page->EnableControls(running);
  }
}

void CPropertySheetExt::StoreActivePage() {
  // With no window or no selected tab, Page returns null and no page stores.
  const CPropertyPage* active = Page(ActivePageIndex());
  for (CPropertyPageBase* page : Pages()) {
    if (page == active) page->StoreToJob();
  }
}

void CPropertySheetExt::CollectData() { StoreActivePage(); }

void CPropertySheetExt::ShowExtendedPage() {
  if (m_extendedShown) return;
  StoreActivePage();
  CPropertyPage* active = Page(ActivePageIndex());
  // Start and history leave and come back behind the extended page, so the
  // order stays standard, extended, start, history.
  RemovePage(m_eventPage);
  RemovePage(m_startPage);
  AddPage(m_extendedPage);
  AddPage(m_startPage);
  AddPage(m_eventPage);
  m_extendedShown = true;
  // Removing and adding pages can move the selection, so the page that was on show is selected
  // again.
  if (active != nullptr && active != Page(ActivePageIndex())) SetActivePage(PageIndex(*active));
}

void CPropertySheetExt::HideExtendedPage() {
  if (!m_extendedShown) return;
  if (Page(ActivePageIndex()) == &m_extendedPage) {
    m_extendedPage.StoreToJob();
    SetActivePage(PageIndex(m_standardPage));
  }
  RemovePage(m_extendedPage);
  m_extendedShown = false;
}

BOOL CPropertySheetExt::OnInitDialog() {
  CPropertySheet::OnInitDialog();
  return TRUE;
}

}  // namespace KVLO
