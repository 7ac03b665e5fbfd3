// The start page of the settings sheet (template 207): when a pass starts —
// once, daily, weekly (at a date and time, every n days or weeks, on chosen
// weekdays), when the target device is attached, or some minutes after files
// changed. It edits the main window's working copy of the job.
#pragma once

#include <string>

#include "engine/Configuration.h"
#include "ui/PropertyPageBase.h"

namespace KVLO {

class CStartPage : public CPropertyPageBase {
 public:
  static constexpr UINT kTemplateId = 207;
  static constexpr UINT kTitleId = 174;
  // Controls.
  static constexpr int kOnce = 1026;  // radios 1026 to 1030: start events 1 to 5
  static constexpr int kFilesChanged = 1030;
  static constexpr int kDate = 1031;
  static constexpr int kIntervalLabel = 1032;
  static constexpr int kInterval = 1033;
  static constexpr int kIntervalUnit = 1034;
  static constexpr int kSunday = 1035;  // check boxes 1035 to 1041: Sunday to Saturday
  static constexpr int kSaturday = 1041;
  static constexpr int kDateLabel = 1042;
  static constexpr int kTime = 1043;
  static constexpr int kIntervalNote = 1045;
  static constexpr int kDelay = 1053;
  static constexpr int kDelayLabel = 1054;
  static constexpr int kDelayUnit = 1055;
  static constexpr int kDevice = 1056;
  static constexpr int kDelaySpin = 1058;
  // Limits of the interval and the delay.
  static constexpr int kMinimum = 1;
  static constexpr int kMaximum = 999;

  explicit CStartPage(HMODULE resources);

  // The job record edited; the page never owns it.
  void SetJob(JobConfiguration* job) { m_job = job; }
  void EnableControls(bool running) override;
  void StoreToJob() override;
  // Fills the controls from the job record and sets enabled and shown states.
  void RefreshControls(bool running);

  // A number typed into the interval or delay edit: its leading decimal
  // digits (0 for none), then held to 1..999.
  static int ClampedNumber(const std::wstring& text);

 protected:
  BOOL OnInitDialog() override;
  bool OnSetActive() override;
  bool OnCommand(WORD id, WORD code, HWND control) override;
  bool OnNotify(NMHDR* header) override;

 private:
  // Members to controls (false) or controls to members (true).
  void UpdateData(bool save);
  void StoreDateAndTime();
  int SelectedStartEvent() const;
  uint16_t TickedWeekdays() const;
  void Enable(int id, bool enable) const;
  void Show(int id, bool show) const;
  void Edited() const { PostJobEdited(); }

  JobConfiguration* m_job = nullptr;
  // Texts bound to controls.
  std::wstring m_intervalText;      // 1033
  std::wstring m_intervalUnitText;  // 1034
  std::wstring m_intervalNoteText;  // 1045
  std::wstring m_delayText;         // 1053
  std::wstring m_deviceText;        // 1056
};

}  // namespace KVLO
