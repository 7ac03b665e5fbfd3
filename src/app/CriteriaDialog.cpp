#include "app/CriteriaDialog.h"

#include "resource.h"
#include "storage/FileOperations.h"
#include "ui/ToolTips.h"
#include "ui/UiTexts.h"

namespace KVLO {

namespace {

constexpr const wchar_t* kBlanks = L" \t\r\n\v\f";

// What stands before the first `mark`, then before the last backslash of
// that (nothing without one); the text itself when it holds no `mark`.
std::wstring CutBefore(const std::wstring& text, wchar_t mark) {
  const size_t found = text.find(mark);
  if (found == std::wstring::npos) return text;
  const size_t slash = text.rfind(L'\\', found);
  return slash == std::wstring::npos ? std::wstring() : text.substr(0, slash);
}

}  // namespace

std::wstring CCriteriaDlg::FolderPart(const std::wstring& text) {
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::wstring::npos) return std::wstring();
  const size_t last = text.find_last_not_of(kBlanks);
  return CutBefore(CutBefore(text.substr(first, last - first + 1), L'*'), L'?');
}

bool CCriteriaDlg::FolderExists(const std::wstring& text) {
  const std::wstring folder = FolderPart(text);
  return !folder.empty() && Storage::PathExists(folder, true);
}

BOOL CCriteriaDlg::OnInitDialog() {
  ::EnableWindow(Item(IDOK), FALSE);
  CreateControlToolTips(m_hwnd);
  return TRUE;
}

bool CCriteriaDlg::OnCommand(WORD id, WORD code, HWND) {
  if (id == kText && code == EN_CHANGE) {
    ::EnableWindow(Item(IDOK), FolderExists(ItemText(kText)) ? TRUE : FALSE);
    return true;
  }
  if (id == IDOK && code == BN_CLICKED) {
    // Enter reaches the default button even while it is disabled.
    if (!::IsWindowEnabled(Item(IDOK))) return true;
    m_criterion = ItemText(kText);
    EndDialog(IDOK);
    return true;
  }
  if (id == IDCANCEL) {
    m_criterion.clear();
    EndDialog(IDCANCEL);
    return true;
  }
  return false;
}

INT_PTR CCriteriaDlg::DialogProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NOTIFY) {
    const int control = ToolTipControlId(reinterpret_cast<NMHDR*>(lParam));
    if (control != 0) {
      auto* request = reinterpret_cast<NMTTDISPINFOW*>(lParam);
      m_tooltipText = LoadResourceText(
          m_resources, control == kText ? IDS_TIP_CRITERION_TEXT : static_cast<UINT>(control));
      request->lpszText = m_tooltipText.data();
      request->hinst = nullptr;
      return TRUE;
    }
  }
  return CDialog::DialogProc(message, wParam, lParam);
}

}  // namespace KVLO
