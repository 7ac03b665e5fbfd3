/*
 * Implements the criteria dialog's folder check and its OK handling. Each edit of the text raises
 * a text number, disables OK and restarts a one-shot timer. When the timer fires, StartCheck gives
 * a copy of the text and its number to a new thread, which runs FolderExists and posts
 * kCheckedMessage back. DialogProc takes an answer only when its number is still the newest, so a
 * slow answer for an older text cannot enable OK. OnOk refuses an over-long text and looks for the
 * folder itself when no answer has come yet.
 */
#include "app/CriteriaDialog.h"

#include <memory>

#include "core/Handles.h"
#include "resource.h"
#include "storage/FileOperations.h"
#include "ui/Accessibility.h"
#include "ui/ToolTips.h"
#include "ui/UiTexts.h"

namespace KVLO {

namespace {

constexpr const wchar_t* kBlanks = L" \t\r\n\v\f";

// What stands before the first `mark`, then before the last backslash of
// that (nothing without one); the text itself when it holds no `mark`.
std::wstring CutBefore(const std::wstring& text, wchar_t mark) {
  // Example: "C:\data\*.txt" with mark '*' finds it at 8; the backslash before it is at 7, giving
  // "C:\data". "*.txt" has no backslash before the mark and gives an empty text.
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
  // Blanks are trimmed first, then both cuts are made. Example: "  D:\a?b\x*  " becomes "D:\a?b"
  // after '*' and "D:" after '?'; FolderExists then looks for "D:\".
  return CutBefore(CutBefore(text.substr(first, last - first + 1), L'*'), L'?');
}

bool CCriteriaDlg::FolderExists(const std::wstring& text) {
  std::wstring folder = FolderPart(text);
  if (folder.size() == 2 && folder[1] == L':') folder += L'\\';
  // OR-ing 0x20 lower-cases an ASCII letter, so "c:\" and "C:\" both pass the a..z test.
  const wchar_t letter = folder.empty() ? L'\0' : static_cast<wchar_t>(folder[0] | 0x20);
  const bool drive = folder.size() >= 3 && letter >= L'a' && letter <= L'z' && folder[1] == L':' &&
                     folder[2] == L'\\';
  const bool network = folder.rfind(L"\\\\", 0) == 0;
  // A relative or empty text fails the shape test before any lookup, so nothing is resolved
  // against the current directory.
  return (drive || network) && folder.size() <= kMaxLength && Storage::PathExists(folder, true);
}

BOOL CCriteriaDlg::OnInitDialog() {
  ::EnableWindow(Item(IDOK), FALSE);
  CreateControlToolTips(m_hwnd);
  NameControlsAfterLabels(m_hwnd);
  return TRUE;
}

void CCriteriaDlg::StartCheck() {
  struct Check {
    HWND dialog;
    WPARAM number;
    std::wstring text;
  };
  // The thread gets its own copy of the text, so it never reads the dialog's controls; the number
  // ties its answer to this text.
  auto check = std::make_unique<Check>(Check{m_hwnd, m_textNumber, ItemText(kText)});
  auto routine = [](void* parameter) -> DWORD {
    // The thread owns the copy and frees it when it returns.
    std::unique_ptr<Check> owned(static_cast<Check*>(parameter));
    bool exists = false;
    // An exception is not let out of the thread routine; it counts as "not found".
    try {
      exists = FolderExists(owned->text);
    } catch (...) {
    }
    // A dialog that has gone meanwhile gets nothing.
    ::PostMessageW(owned->dialog, kCheckedMessage, owned->number, exists ? 1 : 0);
    return 0;
  };
  CHandle thread(::CreateThread(nullptr, 0, routine, check.get(), 0, nullptr));
  // Ownership passes to the thread only when the thread was made. Otherwise the copy is freed and
  // no answer comes, so OnOk looks for the folder itself.
  if (thread) check.release();
}

void CCriteriaDlg::OnOk() {
  const std::wstring text = ItemText(kText);
  // An over-long text is refused before any lookup.
  if (text.size() > kMaxLength) {
    const std::wstring message = LoadResourceText(m_resources, IDS_CRITERION_TOO_LONG);
    const std::wstring caption = LoadResourceText(m_resources, IDS_APP_NAME);
    ::MessageBoxW(m_hwnd, message.c_str(), caption.c_str(), MB_OK | MB_ICONWARNING);
    return;
  }
  // Pressed before the answer for this text came: it is looked for now,
  // once, as the user asked for it.
  if (!m_checked && !FolderExists(text)) return;
  // Once an answer has come, the button's state is the verdict: a disabled OK means the folder was
  // not found.
  if (m_checked && !::IsWindowEnabled(Item(IDOK))) return;
  m_criterion = text;
  EndDialog(IDOK);
}

bool CCriteriaDlg::OnCommand(WORD id, WORD code, HWND) {
  if (id == kText && code == EN_CHANGE) {
    ++m_textNumber;
    m_checked = false;
    ::EnableWindow(Item(IDOK), FALSE);
    ::SetTimer(m_hwnd, kCheckTimer, kCheckPauseMs, nullptr);
    return true;
  }
  if (id == IDOK && code == BN_CLICKED) {
    // Enter reaches the default button even while it is disabled.
    OnOk();
    return true;
  }
  // Any command with IDCANCEL ends the dialog and leaves no criterion.
  if (id == IDCANCEL) {
    m_criterion.clear();
    EndDialog(IDCANCEL);
    return true;
  }
  return false;
}

INT_PTR CCriteriaDlg::DialogProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_TIMER && wParam == kCheckTimer) {
    ::KillTimer(m_hwnd, kCheckTimer);
    StartCheck();
    return TRUE;
  }
  if (message == kCheckedMessage) {
    // A stale answer is dropped. Example: the text changes from number 1 to 2, and an answer
    // tagged 1 that arrives later changes nothing.
    if (wParam == m_textNumber) {
      m_checked = true;
      ::EnableWindow(Item(IDOK), lParam != 0 ? TRUE : FALSE);
    }
    return TRUE;
  }
  if (message == WM_NOTIFY) {
    const int control = ToolTipControlId(reinterpret_cast<NMHDR*>(lParam));
    if (control != 0) {
      auto* request = reinterpret_cast<NMTTDISPINFOW*>(lParam);
      // The text is kept in a member so the pointer handed back stays valid after return. Controls
      // other than the text use their id as the string id.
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
