// The extended page of the settings sheet (template 204), in the sheet only
// while the user has it shown: the target folder options (subfolder,
// computer name, volume-letter prefix), how a dated job keeps its versions
// (thinned or all; only for "new folder for each backup"), the days without
// a completed pass before the program warns, and the commands run before
// and after a pass, one per line around the separator line.
#pragma once

#include <string>
#include <vector>

#include "engine/Configuration.h"
#include "ui/PropertyPageBase.h"

namespace KVLO {

class CExtendedPage : public CPropertyPageBase {
 public:
  static constexpr UINT kTemplateId = 204;
  static constexpr UINT kTitleId = 162;
  // Controls.
  static constexpr int kCommands = 1017;
  static constexpr int kUseSubfolder = 1021;
  static constexpr int kSubfolder = 1022;
  static constexpr int kComputerName = 1023;
  static constexpr int kVolumePrefix = 1024;
  static constexpr int kNote = 1051;
  static constexpr int kKeepThinned = 1061;
  static constexpr int kKeepAll = 1062;
  static constexpr int kOverdueDays = 1063;
  static constexpr int kOverdueSpin = 1064;
  // Characters the commands edit takes.
  static constexpr int kCommandLimit = 1000;

  explicit CExtendedPage(HMODULE resources);

  void SetJob(JobConfiguration* job) { m_job = job; }
  void EnableControls(bool running) override;
  void StoreToJob() override;

  // The commands of an edit's text: one per line (any line break), without
  // the blanks around them; blank lines are left out.
  static std::vector<std::wstring> SplitCommands(const std::wstring& text);
  // Whether `text` holds other commands than `stored`: another number of
  // lines, or a line no stored command equals in any case (the order does
  // not count).
  static bool CommandsChanged(const std::vector<std::wstring>& stored, const std::wstring& text);
  // The days of the overdue edit's text: 1 to kMaximumOverdueDays, a larger
  // number as the maximum; 0 for a text that is no such number (empty, 0).
  static int32_t ParseOverdueDays(const std::wstring& text);

 protected:
  BOOL OnInitDialog() override;
  bool OnSetActive() override;
  bool OnCommand(WORD id, WORD code, HWND control) override;

 private:
  void SetEnabledStates();
  // Shows the job's effective overdue days in the edit.
  void ShowOverdueDays();

  JobConfiguration* m_job = nullptr;
  // Set while the controls are filled from the job: their change
  // notifications are not edits of the user.
  bool m_filling = false;
};

}  // namespace KVLO
