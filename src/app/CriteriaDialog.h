// The criteria dialog (template 202): the user types one search criterion,
// a folder optionally followed by a file name pattern. OK is enabled while
// the folder the text names exists; the text comes back as typed. The folder
// is looked for a short pause after the last keystroke, on a thread of its
// own (a network path may take the network's time-outs to answer), so
// typing never waits for it. A text longer than a path can be is refused
// with a message.
#pragma once

#include <string>

#include "core/Platform.h"
#include "ui/Window.h"

namespace KVLO {

class CCriteriaDlg : public CDialog {
 public:
  static constexpr UINT kTemplateId = 202;
  static constexpr int kText = 1010;
  // The pause after the last keystroke before the folder is looked for.
  static constexpr UINT kCheckPauseMs = 300;
  // The longest criterion: the longest path the system accepts.
  static constexpr size_t kMaxLength = 32766;

  explicit CCriteriaDlg(HMODULE resources) : m_resources(resources) {}

  // IDOK or IDCANCEL (-1 when the dialog cannot be made).
  INT_PTR DoModal(HWND parent) { return CDialog::DoModal(m_resources, kTemplateId, parent); }
  // The text as it was when OK was pressed, blanks included.
  const std::wstring& GetCriterion() const { return m_criterion; }

  // The folder a criterion names: the text without surrounding white space,
  // cut before its first "*" and then before the last backslash of what is
  // left; then the same for "?".
  static std::wstring FolderPart(const std::wstring& text);
  // Whether that folder exists (a folder that cannot be opened for lack of
  // access or a sharing conflict counts); an empty folder part does not, nor
  // one that is not a full path ("X:\..." or "\\server\..."; "X:" is the
  // root of X:): nothing is looked for below the program's current
  // directory.
  static bool FolderExists(const std::wstring& text);

 protected:
  BOOL OnInitDialog() override;
  bool OnCommand(WORD id, WORD code, HWND control) override;
  INT_PTR DialogProc(UINT message, WPARAM wParam, LPARAM lParam) override;

 private:
  static constexpr UINT_PTR kCheckTimer = 1;
  static constexpr UINT kCheckedMessage = WM_APP + 1;  // wParam: check number, lParam: exists
  // Looks for the folder of the text on a thread of its own; the answer
  // comes back as kCheckedMessage.
  void StartCheck();
  void OnOk();

  HMODULE m_resources;
  // The number of the newest text; an answer for an older one is dropped.
  WPARAM m_textNumber = 0;
  bool m_checked = false;
  std::wstring m_criterion;
  std::wstring m_tooltipText;
};

}  // namespace KVLO
