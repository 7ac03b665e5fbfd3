// The criteria dialog (template 202): the user types one search criterion,
// a folder optionally followed by a file name pattern. OK is enabled exactly
// while the folder the text names exists; the text comes back as typed.
#pragma once

#include <string>

#include "core/Platform.h"
#include "ui/Window.h"

namespace KVLO {

class CCriteriaDlg : public CDialog {
 public:
  static constexpr UINT kTemplateId = 202;
  static constexpr int kText = 1010;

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
  // access or a sharing conflict counts); an empty folder part does not.
  static bool FolderExists(const std::wstring& text);

 protected:
  BOOL OnInitDialog() override;
  bool OnCommand(WORD id, WORD code, HWND control) override;
  INT_PTR DialogProc(UINT message, WPARAM wParam, LPARAM lParam) override;

 private:
  HMODULE m_resources;
  std::wstring m_criterion;
  std::wstring m_tooltipText;
};

}  // namespace KVLO
