/*
 * Implements the extended page, which shows and edits the job that m_job points to: subfolder,
 * path bits, commands, version keeping and overdue days. OnSetActive fills the controls from the
 * job with m_filling set, so the notifications this causes are ignored. OnCommand turns a user
 * edit into StoreToJob, which writes every control back into the job, and calls PostJobEdited when
 * something really changed. Commands are compared as sorted upper-case lines, so a change of order
 * or case is no edit. The controls are disabled while a pass runs.
 */
#include "app/ExtendedPage.h"

#include <algorithm>
#include <cwctype>

#include <commctrl.h>

#include "core/LogFile.h"
#include "core/TextCase.h"
#include "resource.h"

KVLO_LOG_MODULE("ExtendedPage");

namespace KVLO {

namespace {

// StoreToJob clears only these bits before setting them from the check boxes; the job's other
// parameter bits are kept.
constexpr uint16_t kPathBits = ParameterComputerName | ParameterSubfolder | ParameterVolumePrefix;

bool IsTicked(HWND page, int id) { return ::IsDlgButtonChecked(page, id) == BST_CHECKED; }

// Case and order are ignored, but duplicates still count.
std::vector<std::wstring> SortedUpperCase(const std::vector<std::wstring>& lines) {
  std::vector<std::wstring> sorted;
  sorted.reserve(lines.size());
  for (const std::wstring& line : lines) sorted.push_back(UpperCase(line));
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

}  // namespace

CExtendedPage::CExtendedPage(HMODULE resources)
    : CPropertyPageBase(resources, kTemplateId, kTitleId) {}

std::vector<std::wstring> CExtendedPage::SplitCommands(const std::wstring& text) {
  constexpr const wchar_t* kBlanks = L" \t\v\f";
  std::vector<std::wstring> lines;
  size_t begin = 0;
  // "<=" lets a last line without a line break be read. Example: "a\r\nb" gives "a" and "b", since
  // the empty piece between \r and \n is dropped. An empty text gives no lines.
  while (begin <= text.size()) {
    size_t end = text.find_first_of(L"\r\n", begin);
    if (end == std::wstring::npos) end = text.size();
    const size_t first = text.find_first_not_of(kBlanks, begin);
    // A blank-only line is dropped. first < end guarantees end >= 1, so end - 1 cannot wrap
    // around.
    if (first != std::wstring::npos && first < end) {
      const size_t last = text.find_last_not_of(kBlanks, end - 1);
      lines.push_back(text.substr(first, last - first + 1));
    }
    begin = end + 1;
  }
  return lines;
}

bool CExtendedPage::CommandsChanged(const std::vector<std::wstring>& stored,
                                    const std::wstring& text) {
  return SortedUpperCase(stored) != SortedUpperCase(SplitCommands(text));
}

int32_t CExtendedPage::ParseOverdueDays(const std::wstring& text) {
  int32_t days = 0;
  bool digits = false;
  for (wchar_t c : text) {
    if (std::iswspace(c)) continue;
    if (c < L'0' || c > L'9') return 0;
    digits = true;
    // The running value is capped one above the maximum, so a long run of digits cannot overflow,
    // yet a value too large still shows through.
    days = std::min<int32_t>(days * 10 + (c - L'0'), kMaximumOverdueDays + 1);
  }
  // Blanks anywhere are skipped, and any other non-digit makes the whole text invalid. Example: "1
  // 2" gives 12, while "12a", "" and "0" give 0, which means no number.
  if (!digits || days == 0) return 0;
  return std::min(days, kMaximumOverdueDays);
}

BOOL CExtendedPage::OnInitDialog() {
  // The limits are set under m_filling so their notifications are no edit. The spin box runs from
  // 1 to the maximum, and the edit box takes three characters.
  m_filling = true;
  ::SendMessageW(Item(kCommands), EM_LIMITTEXT, kCommandLimit, 0);
  ::SendMessageW(Item(kOverdueDays), EM_LIMITTEXT, 3, 0);
  ::SendMessageW(Item(kOverdueSpin), UDM_SETRANGE32, 1, kMaximumOverdueDays);
  m_filling = false;
  EnableToolTips();
  ::SetWindowTextW(Item(kNote), LoadText(IDS_NOTE_COMMANDS).c_str());
  return TRUE;
}

bool CExtendedPage::OnSetActive() {
  if (m_job != nullptr) {
    m_filling = true;
    // Commands taken over from a per-user install wait for a save.
    ::SetWindowTextW(
        Item(kNote),
        LoadText(m_job->commands_held != 0 ? IDS_COMMANDS_TAKEN_OVER : IDS_NOTE_COMMANDS).c_str());
    ::CheckDlgButton(m_hwnd, kUseSubfolder,
                     (m_job->parameter & ParameterSubfolder) ? BST_CHECKED : BST_UNCHECKED);
    ::SetWindowTextW(Item(kSubfolder), m_job->subfolder.c_str());
    ::CheckDlgButton(m_hwnd, kComputerName,
                     (m_job->parameter & ParameterComputerName) ? BST_CHECKED : BST_UNCHECKED);
    ::CheckDlgButton(m_hwnd, kVolumePrefix,
                     (m_job->parameter & ParameterVolumePrefix) ? BST_CHECKED : BST_UNCHECKED);
    std::wstring commands;
    for (const std::wstring& command : m_job->command) commands += command + L"\r\n";
    // An empty command list shows a separator line from the resources.
    if (m_job->command.empty()) commands = LoadText(IDS_COMMAND_SEPARATOR) + L"\r\n";
    ::SetWindowTextW(Item(kCommands), commands.c_str());
    ::CheckRadioButton(m_hwnd, kKeepThinned, kKeepAll,
                       m_job->keep_versions == KeepVersionsAll ? kKeepAll : kKeepThinned);
    ShowOverdueDays();
    m_filling = false;
  } else {
    KVLO_LOG(L"Configuration missing");
  }
  m_active = true;
  SetEnabledStates();
  return CPropertyPageBase::OnSetActive();
}

void CExtendedPage::EnableControls(bool running) {
  m_running = running;
  if (m_active) SetEnabledStates();
}

void CExtendedPage::SetEnabledStates() {
  for (int id : {kUseSubfolder, kCommands, kComputerName, kVolumePrefix, kOverdueDays,
                 kOverdueSpin}) {
    ::EnableWindow(Item(id), !m_running);
  }
  ::EnableWindow(Item(kSubfolder), !m_running && IsTicked(m_hwnd, kUseSubfolder));
  // Versions are kept only by a job that makes a new folder for each pass.
  const bool dated = m_job != nullptr && m_job->instruction == InstructionCopy;
  for (int id : {kKeepThinned, kKeepAll}) ::EnableWindow(Item(id), !m_running && dated);
}

void CExtendedPage::ShowOverdueDays() {
  if (m_job == nullptr) return;
  // The flag is saved and restored because this runs both during filling and from EN_KILLFOCUS.
  // Setting the text sends EN_CHANGE, which must not store.
  const bool filling = m_filling;
  m_filling = true;
  ::SendMessageW(Item(kOverdueSpin), UDM_SETPOS32, 0, m_job->OverdueDays());
  ::SetWindowTextW(Item(kOverdueDays), std::to_wstring(m_job->OverdueDays()).c_str());
  m_filling = filling;
}

void CExtendedPage::StoreToJob() {
  // Nothing is stored before the page's window exists.
  if (m_hwnd == nullptr) return;
  if (m_job == nullptr) {
    KVLO_LOG(L"Configuration missing");
    return;
  }
  uint16_t parameter = m_job->parameter & static_cast<uint16_t>(~kPathBits);
  if (IsTicked(m_hwnd, kUseSubfolder)) {
    // The subfolder text is kept only while its box is ticked; otherwise it is cleared.
    m_job->subfolder = ItemText(kSubfolder);
    parameter |= ParameterSubfolder;
  } else {
    m_job->subfolder.clear();
  }
  if (IsTicked(m_hwnd, kComputerName)) parameter |= ParameterComputerName;
  if (IsTicked(m_hwnd, kVolumePrefix)) parameter |= ParameterVolumePrefix;
  m_job->parameter = parameter;
  m_job->command = SplitCommands(ItemText(kCommands));
  m_job->keep_versions = IsTicked(m_hwnd, kKeepAll) ? KeepVersionsAll : KeepVersionsThinned;
  // A text that is no number of days leaves the job's days as they were;
  // the default is stored as "not set".
  const int32_t days = ParseOverdueDays(ItemText(kOverdueDays));
  // Example: an invalid text gives 0 and leaves the days as they were, while a text equal to
  // kDefaultOverdueDays is stored as 0.
  if (days != 0) m_job->overdue_days = days == kDefaultOverdueDays ? 0 : days;
}

bool CExtendedPage::OnCommand(WORD id, WORD code, HWND) {
  // Notifications during filling, or with no job, are not handled.
  if (m_filling || m_job == nullptr) return false;
  if (id == kCommands && code == EN_CHANGE) {
    // Only a change of the commands themselves is an edit; the job takes
    // them when the page is stored.
    if (CommandsChanged(m_job->command, ItemText(kCommands))) PostJobEdited();
    return true;
  }
  if ((id == kKeepThinned || id == kKeepAll) && code == BN_CLICKED) {
    const int32_t before = m_job->keep_versions;
    StoreToJob();
    // Comparing before and after means a click on the radio button already chosen is no edit.
    if (m_job->keep_versions != before) PostJobEdited();
    return true;
  }
  if (id == kOverdueDays && code == EN_CHANGE) {
    // OverdueDays() is compared rather than the stored field, because the default and "not set"
    // are the same days in effect.
    const int32_t before = m_job->OverdueDays();
    StoreToJob();
    if (m_job->OverdueDays() != before) PostJobEdited();
    return true;
  }
  if (id == kOverdueDays && code == EN_KILLFOCUS) {
    // An empty or 0 text is put back to the days in effect.
    ShowOverdueDays();
    return true;
  }
  const bool clicked =
      code == BN_CLICKED && (id == kUseSubfolder || id == kComputerName || id == kVolumePrefix);
  const bool typed = code == EN_CHANGE && id == kSubfolder;
  if (!clicked && !typed) return false;
  // Ticking or unticking the subfolder box enables or disables its text; these clicks and typing
  // in the subfolder always count as edits.
  if (id == kUseSubfolder) SetEnabledStates();
  StoreToJob();
  PostJobEdited();
  return true;
}

}  // namespace KVLO
