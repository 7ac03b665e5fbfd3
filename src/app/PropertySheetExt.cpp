#include "app/PropertySheetExt.h"

namespace KVLO {

CPropertySheetExt::CPropertySheetExt(HMODULE resources) : m_startPage(resources) {}

void CPropertySheetExt::InitPages(JobConfiguration* job) {
  // The standard and extended pages come first once they exist, the history
  // page last; the extended page counts as shown from here on.
  AddPage(m_startPage);
  m_extendedShown = true;
  m_startPage.SetJob(job);
}

void CPropertySheetExt::EnablePages(bool running) {
  m_startPage.SetRunning(running);
  m_startPage.EnableControls(running);
}

void CPropertySheetExt::CollectData() { m_startPage.StoreToJob(); }

void CPropertySheetExt::ShowExtendedPage() {
  if (m_extendedShown) return;
  // With the extended page, start and history leave and come back behind it
  // so the order stays standard, extended, start, history.
  m_extendedShown = true;
}

void CPropertySheetExt::HideExtendedPage() {
  if (!m_extendedShown) return;
  m_extendedShown = false;
}

BOOL CPropertySheetExt::OnInitDialog() {
  CPropertySheet::OnInitDialog();
  return TRUE;
}

}  // namespace KVLO
