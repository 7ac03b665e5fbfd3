// The history page of the settings sheet (template 205): the events of the
// history, newest first, with their time, kind and detail, and the button
// that clears the history after asking. Its rows exist only while the page
// is active; it does not edit the job.
#pragma once

#include <string>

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

 private:
  void SetEnabledStates();
  void Clear();

  const PageServices& m_services;
};

}  // namespace KVLO
