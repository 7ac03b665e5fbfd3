// The settings sheet in the middle of the main window: its pages edit the
// window's working copy of the job, report every edit to the window and are
// disabled while a pass runs. The page order is standard, extended, start,
// history; the extended page is in the sheet only while the user has it
// shown.
//
// Every page copies its controls into the job record when it is left, and
// fills them from the record when it is shown again; a page that is not on
// show never stores, since its controls may be older than the record (the
// standard page sets path options the extended page shows, for one).
#pragma once

#include <array>

#include "app/EventPage.h"
#include "app/ExtendedPage.h"
#include "app/PageServices.h"
#include "app/StandardPage.h"
#include "app/StartPage.h"
#include "engine/Configuration.h"
#include "ui/PropertySheet.h"

namespace KVLO {

class CPropertySheetExt : public CPropertySheet {
 public:
  explicit CPropertySheetExt(HMODULE resources, PageServices services = {});

  // Adds the pages in their order (the extended page when the job's display
  // settings show it) and hands them the job record (not owned).
  void InitPages(JobConfiguration* job);
  // Stores `running` in every page and lets each enable its controls.
  void EnablePages(bool running);
  // The page on show copies its controls into the job record (the others
  // did so when they were left).
  void CollectData();
  // The extended page joins (before start and history) or leaves the sheet;
  // a page on show that leaves stores its edits first.
  void ShowExtendedPage();
  void HideExtendedPage();
  bool IsExtendedShown() const { return m_extendedShown; }

  CStandardPage& StandardPage() { return m_standardPage; }
  CExtendedPage& ExtendedPage() { return m_extendedPage; }
  CStartPage& StartPage() { return m_startPage; }
  CEventPage& EventPage() { return m_eventPage; }

 protected:
  BOOL OnInitDialog() override;

 private:
  // The page on show stores its controls.
  void StoreActivePage();
  std::array<CPropertyPageBase*, 4> Pages() {
    return {&m_standardPage, &m_extendedPage, &m_startPage, &m_eventPage};
  }

  PageServices m_services;
  CStandardPage m_standardPage;
  CExtendedPage m_extendedPage;
  CStartPage m_startPage;
  CEventPage m_eventPage;
  bool m_extendedShown = false;
};

}  // namespace KVLO
