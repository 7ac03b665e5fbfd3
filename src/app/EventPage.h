// The history page of the settings sheet (template 205): the events of the
// history, newest first, with their time, kind and detail, and the button
// that clears the history after asking. The list (an owner-data list view)
// holds a copy of the events while the page is active and makes the text of
// a cell only when the list shows it, so a history of any length opens at
// once; the page does not edit the job.
#pragma once

#include <string>
#include <vector>

#include "app/PageServices.h"
#include "history/EventMedium.h"
#include "ui/PropertyPageBase.h"

namespace KVLO {

class CEventPage : public CPropertyPageBase {
 public:
  static constexpr UINT kTemplateId = 205;
  static constexpr UINT kTitleId = 163;
  static constexpr int kList = 1019;
  static constexpr int kClear = 1050;

  CEventPage(HMODULE resources, const PageServices& services);

  void EnableControls(bool running) override;
  // Lists the events of the history, newest first.
  void FillHistory();

  // "dd.mm.yyyy hh:mm:ss" of a local time.
  static std::wstring TimeText(const SYSTEMTIME& time);
  // The kind of an event (empty for an unknown code) and its detail: a
  // status as its code and text, a text as it is, nothing for none or a
  // status of 0.
  std::wstring EventKindText(int32_t code) const;
  std::wstring EventDetailText(const CEvent& event) const;

 protected:
  BOOL OnInitDialog() override;
  bool OnSetActive() override;
  bool OnKillActive() override;
  bool OnCommand(WORD id, WORD code, HWND control) override;
  bool OnNotify(NMHDR* header) override;

 private:
  // The text of a cell of the list (empty past its end).
  std::wstring CellText(size_t row, int column) const;
  void SetEnabledStates();
  void Clear();

  const PageServices& m_services;
  std::vector<CEvent> m_events;
};

}  // namespace KVLO
