// The main window's commands: start a pass, save the job, the buttons' and
// menus' command dispatch, the help page.
#include "app/MainWindow.h"

#include "app/WebAddress.h"
#include "core/LogFile.h"
#include "core/Status.h"
#include "core/StatusText.h"
#include "core/ResourceStrings.h"
#include "resource.h"

KVLO_LOG_MODULE("KVLODlg");

namespace KVLO {

// ---------------------------------------------------------------------------
// Commands

void CKVLODlg::OnStartNow() {
  // Only a request goes to the worker: it announces the pass it begins. A
  // job that cannot run gets no request at all.
  if (m_startEvent == nullptr || !StoredJobRunnable()) return;
  KVLO_LOG(L"start ausfuehren");
  ::SetEvent(m_startEvent);
}

std::wstring CKVLODlg::IncompleteJobText(const JobConfiguration& job) const {
  const bool hasCommands = !job.command.empty();
  const bool complete =
      !job.device_path.empty() && ((job.instruction != 0 && !job.criteria.empty()) || hasCommands);
  if (complete) return {};
  std::vector<UINT> parts;
  if (job.criteria.empty() && !hasCommands) parts.push_back(IDS_INCOMPLETE_CRITERIA);
  if (job.device_path.empty()) parts.push_back(IDS_INCOMPLETE_DEVICE);
  if (job.instruction == 0 && !hasCommands) parts.push_back(IDS_INCOMPLETE_INSTRUCTION);
  std::wstring text = Text(IDS_INCOMPLETE_INTRO);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += Text(i + 1 == parts.size() ? IDS_INCOMPLETE_AND : IDS_INCOMPLETE_COMMA);
    text += Text(parts[i]);
  }
  return text + Text(IDS_INCOMPLETE_END);
}

bool CKVLODlg::OnSaveJob() {
  // The job is not rewritten under a running pass (its controls are off).
  if (m_running) return false;
  if (m_sheet) m_sheet->CollectData();
  const std::wstring missing = IncompleteJobText(m_job);
  if (!missing.empty()) {
    Ask(missing, MB_OK);
    return false;
  }
  // Saved here, in the program's own window, the job's commands are an
  // administrator's: commands taken over from a per-user install run from
  // now on.
  JobConfiguration saved = m_job;
  saved.commands_held = 0;
  const NTSTATUS written = m_configuration.SetCurrentConfiguration(saved);
  if (!NT_SUCCESS(written)) {
    // The edit stays unsaved and says why; the history has the failure.
    KVLO_LOG(L"OnSaveJob() %08x", StatusBits(written));
    UpdateButtons();
    Ask(CResourceLibrary::Instance().Format(IDS_SAVE_FAILED, {StatusLine(written)}),
        MB_OK | MB_ICONERROR);
    return false;
  }
  m_job.commands_held = 0;
  m_edited = false;
  m_overdue.JobSaved();
  if (CConfiguration::IsRunnable(m_job)) {
    SetTrayImage(kImageIdle);
    if (m_workerChanged != nullptr) ::SetEvent(m_workerChanged);
    if (m_watcherChanged != nullptr) ::SetEvent(m_watcherChanged);
    if (m_services.jobSaved) m_services.jobSaved();
  }
  UpdateButtons();
  // The days may have changed, or the job came to be.
  UpdateOverdue();
  return true;
}

bool CKVLODlg::SaveBeforeQuitting() {
  if (!m_edited) return true;
  switch (Ask(Text(IDS_QUESTION_SAVE_CHANGES), MB_YESNOCANCEL | MB_ICONQUESTION)) {
    case IDYES:
      return OnSaveJob();
    case IDNO:
      return true;
    default:
      return false;
  }
}

bool CKVLODlg::OnCommand(WORD id, WORD, HWND) {
  switch (id) {
    case kStart:
      OnStartNow();
      return true;
    case kCloseOrCancel:
      OnCloseOrCancel();
      return true;
    case kSave:
      OnSaveJob();
      return true;
    case kShowWindow:
      if (!::IsWindowVisible(Handle())) OnSysCommand(SC_RESTORE);
      return true;
    case kTogglePopup:
      OnTogglePopup();
      return true;
    case kPopupLink:
    case IDOK:
      return true;
    case kHelpCommand:
      OnHelp();
      return true;
    case IDCANCEL:
      // Escape: as closing the window.
      OnClose();
      return true;
    case SC_RESTORE:
      ::SendMessageW(Handle(), WM_SYSCOMMAND, SC_RESTORE, 0);
      return true;
    default:
      return false;
  }
}

void CKVLODlg::OnHelp() const { OpenWebAddress(Text(IDS_WEB_ADDRESS)); }

}  // namespace KVLO
