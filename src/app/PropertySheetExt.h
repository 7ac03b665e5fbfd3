// The settings sheet in the middle of the main window: its pages edit the
// window's working copy of the job, report every edit to the window and are
// disabled while a pass runs. The page order is standard, extended, start,
// history; until the other pages exist the sheet holds the start page.
#pragma once

#include "app/PropertySheet.h"
#include "app/StartPage.h"
#include "engine/Configuration.h"

namespace KVLO {

class CPropertySheetExt : public CPropertySheet {
 public:
  explicit CPropertySheetExt(HMODULE resources);

  // Adds the pages in their order and hands them the job record (not owned).
  void InitPages(JobConfiguration* job);
  // Stores `running` in every page and lets each enable its controls.
  void EnablePages(bool running);
  // The pages copy their controls into the job record.
  void CollectData();
  // The extended page joins (before start and history) or leaves the sheet.
  void ShowExtendedPage();
  void HideExtendedPage();
  bool IsExtendedShown() const { return m_extendedShown; }

  CStartPage& StartPage() { return m_startPage; }

 protected:
  BOOL OnInitDialog() override;

 private:
  CStartPage m_startPage;
  bool m_extendedShown = false;
};

}  // namespace KVLO
