// What every page of the settings sheet shares: the tab title from the
// resource library, the running flag set by the sheet while a pass runs,
// the active flag between activation and deactivation, the tooltips of its
// controls, and the message that tells the main window the job was edited.
#pragma once

#include <memory>
#include <string>

#include "core/Platform.h"
#include "ui/PropertySheet.h"
#include "ui/WaitCursor.h"

namespace KVLO {

class CPropertyPageBase : public CPropertyPage {
 public:
  // The tab title is string `titleId` of `resources`.
  CPropertyPageBase(HMODULE resources, UINT templateId, UINT titleId);

  // Editing controls disabled while `running`, enabled (by the page's own
  // rules) otherwise; only while the page is active.
  virtual void EnableControls(bool running) = 0;
  // Copies the page's controls into the job record when the page window
  // exists; a page that edits nothing keeps this empty one.
  virtual void StoreToJob() {}
  void SetRunning(bool running) { m_running = running; }
  bool IsRunning() const { return m_running; }
  bool IsActive() const { return m_active; }

  // The string shown as tooltip for control `controlId` (0: none).
  static UINT TooltipStringId(int controlId);

 protected:
  // Tooltips for every child control, texts asked for when shown; and the
  // controls without a name of their own named after their labels.
  void EnableToolTips();
  // Posts "job edited" to the main window (the sheet's top-level window).
  void PostJobEdited() const;
  // Posts `message` to the main window.
  void PostToMainWindow(UINT message, WPARAM wParam, LPARAM lParam) const;
  HMODULE Resources() const { return m_resources; }
  std::wstring LoadText(UINT id) const;

  // Leaving the page stores it.
  bool OnKillActive() override;
  bool OnNotify(NMHDR* header) override;
  INT_PTR DialogProc(UINT message, WPARAM wParam, LPARAM lParam) override;

  bool m_running = false;
  bool m_active = false;
  std::unique_ptr<CWaitCursor> m_waitCursor;

 private:
  HMODULE m_resources;
  HWND m_tooltips = nullptr;
  std::wstring m_tooltipText;
};

}  // namespace KVLO
