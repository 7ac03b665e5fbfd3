// What the main window shows of the worker: the status codes turned into
// buttons, tray image, animation, tooltip, balloons and popup texts, and the
// result texts of a pass.
#include "app/MainWindow.h"

#include <cwchar>

#include "app/EventPage.h"
#include "core/LogFile.h"
#include "core/ResourceStrings.h"
#include "core/Status.h"
#include "core/StatusText.h"
#include "resource.h"

// Turns the worker's status codes into what the window shows: button states, tray image, tooltip
// and animation, balloons and the popup's status and detail lines. UpdateStatus is the hub: before
// the popup, the tray and m_ready exist it only keeps the running flag and the result; afterwards
// each code sets a title, tooltip and detail and may raise a balloon. UpdateOverdue lays an
// overdue warning over the idle display, judged on the stored job, not the edit. CheckPassState
// replays a pass begin or end whose message did not arrive, and ShowProgress feeds the latest
// progress into UpdateStatus.
KVLO_LOG_MODULE("KVLODlg");

namespace KVLO {

namespace {

// Always ten characters, 0x and eight upper-case digits, e.g. 0x0000001A; the 16-wide buffer holds
// them with the terminator.
std::wstring Hex(uint32_t value) {
  wchar_t text[16];
  std::swprintf(text, 16, L"0x%08lX", static_cast<unsigned long>(value));
  return text;
}

// The detail as shown: a native path as the user knows it ("\??\C:\x" as
// "C:\x", "\??\UNC\server\x" as "\\server\x"), then at most the limit, a
// longer one as "..." and its end.
std::wstring LimitDetail(const wchar_t* text, size_t limit) {
  std::wstring detail = text != nullptr ? text : L"";
  if (detail.rfind(L"\\??\\UNC\\", 0) == 0) {
    detail = L"\\\\" + detail.substr(8);
  } else if (detail.rfind(L"\\??\\", 0) == 0) {
    detail = detail.substr(4);
  }
  // Only the end survives: with limit 5, "C:\abc\defgh" becomes "...defgh".
  if (detail.size() > limit) detail = L"..." + detail.substr(detail.size() - limit);
  return detail;
}

}  // namespace

// ---------------------------------------------------------------------------
// State

std::wstring CKVLODlg::FormatResultText(int kind, NTSTATUS status) const {
  // A zero status has no result text.
  if (status == 0) return {};
  const UINT id = kind == kSearching ? IDS_RESULT_LAST_PASS : IDS_RESULT_PASS_ENDED;
  std::wstring text = CResourceLibrary::Instance().Format(id, {Hex(StatusBits(status))});
  const std::wstring description = StatusDescription(status);
  // The description, if the status has one, follows on its own line.
  return description.empty() ? text : text + L"\r\n" + description;
}

std::wstring CKVLODlg::ResultDetail(int kind) const {
  // Both a zero result and the files-failed status report the error count instead of a status
  // code; only zero with no errors counts as succeeded.
  if (m_lastResult == 0 || m_lastResult == KVLO_STATUS_FILES_FAILED) {
    if (m_lastResult == 0 && m_errorCount == 0) return Text(IDS_DETAIL_SUCCEEDED);
    return CResourceLibrary::Instance().Format(IDS_DETAIL_ERRORS, {std::to_wstring(m_errorCount)});
  }
  return FormatResultText(kind, m_lastResult);
}

void CKVLODlg::UpdateStatus(int code, uint32_t value, const wchar_t* text) {
  std::wstring detail = LimitDetail(text, kDetailLimit);
  // Until the popup, the tray and m_ready are there, only the running flag, the pages and the
  // result are kept, so the display can show them later.
  if (!m_popup || !m_tray || !m_ready) {
    if (code == kPassBegins) {
      m_running = true;
      if (m_sheet) m_sheet->EnablePages(true);
      m_lastResult = 0;
      m_errorCount = 0;
    } else if (code == kPassEnded) {
      m_lastResult = static_cast<NTSTATUS>(value);
      if (COverdueWatch::IsCompleted(m_lastResult)) m_overdue.PassCompleted();
      m_running = false;
      m_resultAvailable = true;
      if (m_sheet) m_sheet->EnablePages(false);
    }
    return;
  }
  const CResourceLibrary& library = CResourceLibrary::Instance();
  std::wstring title;
  std::wstring tooltip;  // empty: unchanged
  bool balloon = false;
  DWORD balloonKind = NIIF_INFO;
  switch (code) {
    case kSearching:
      title = Text(IDS_STATUS_IDLE);
      // Once a pass has ended, the idle state shows its outcome; the tray shows success only for a
      // zero result with no file errors.
      if (m_resultAvailable) {
        detail = ResultDetail(kSearching);
        SetTrayImage(m_lastResult == 0 && m_errorCount == 0 ? kImageSucceeded : kImageFailed);
      } else {
        SetTrayImage(kImageIdle);
      }
      tooltip = IdleTooltip();
      balloon = true;
      break;
    case kPassBegins:
      title = Text(IDS_STATUS_PASS_STARTED);
      m_running = true;
      // m_running is set first because SetRunning's UpdateButtons reads it.
      SetRunning(true);
      // Cleared so a previous pass's result and errors do not colour this one.
      m_lastResult = 0;
      m_errorCount = 0;
      m_tray->StartAnimation(kAnimationMs);
      SetTrayImage(kImageIdle);
      tooltip = title;
      balloon = true;
      break;
    case kPassEnded: {
      m_lastResult = static_cast<NTSTATUS>(value);
      m_running = false;
      m_resultAvailable = true;
      if (COverdueWatch::IsCompleted(m_lastResult)) {
        // The warning clears with the pass that completed.
        m_overdue.PassCompleted();
        m_overdueShown = false;
      }
      SetRunning(false);
      // Both counts matter: value 0 with 3 file errors reported by kFileErrors still ends as
      // failed, with the detail and a warning balloon.
      const bool succeeded = value == 0 && m_errorCount == 0;
      title = Text(succeeded ? IDS_STATUS_PASS_SUCCEEDED : IDS_STATUS_PASS_FAILED);
      if (succeeded) {
        m_tray->StopAnimation();
        SetTrayImage(kImageSucceeded);
      } else {
        detail = ResultDetail(kPassEnded);
        balloonKind = NIIF_WARNING;
        m_tray->StopAnimation();
        SetTrayImage(kImageFailed);
      }
      tooltip = IdleTooltip();
      balloon = true;
      break;
    }
    case kCurrentItem:
      title = Text(IDS_STATUS_WAITING);
      if (!m_tray->IsAnimating()) m_tray->StartAnimation(kAnimationMs);
      tooltip = m_title;
      break;
    case kCopyProgress:
      title = library.Format(IDS_STATUS_PROGRESS, {std::to_wstring(value)});
      if (!m_tray->IsAnimating()) m_tray->StartAnimation(kAnimationMs);
      tooltip = title;
      break;
    case kStateText:
      title = Text(IDS_STATUS_FINISHING);
      if (!m_tray->IsAnimating()) m_tray->StartAnimation(kAnimationMs);
      tooltip = title;
      break;
    case kFileErrors:
      title = library.Format(IDS_STATUS_ERRORS, {std::to_wstring(value)});
      // Kept for the pass end, whose success check needs no errors.
      m_errorCount = value;
      tooltip = title;
      break;
    default:
      break;
  }
  if (!tooltip.empty()) SetTrayTooltip(tooltip);
  // Codes without a title of their own (the default case) show the window title.
  m_popup->SetStatus(title.empty() ? m_title : title);
  m_popup->SetDetail(detail);
  // Balloons come only for idle, pass begins and pass ended, and never while the popup is open.
  if (balloon && !m_popupShown && !title.empty()) {
    KVLO_LOG(L"balloon '%s' (state %d)", title.c_str(), code);
    m_tray->ShowBalloonTip(title.c_str(), m_title.c_str(), balloonKind, kBalloonSeconds);
  }
  // Only the idle state and a pass end judge the overdue warning again.
  if (code == kSearching || code == kPassEnded) UpdateOverdue();
}

std::wstring CKVLODlg::IdleTooltip() const {
  // The overdue tooltip stands only while the warning is shown, no pass runs and its text exists.
  return m_overdueShown && !m_running && !m_overdueTooltip.empty() ? m_overdueTooltip : m_title;
}

void CKVLODlg::UpdateOverdue() {
  if (!m_ready || !m_tray || !m_popup) return;
  // The job in effect is the stored one, not the edit on the pages.
  JobConfiguration stored;
  // A stored job that cannot be read counts as not runnable.
  const bool runnable = NT_SUCCESS(m_configuration.GetCurrentConfiguration(&stored)) &&
                        CConfiguration::IsRunnable(stored);
  const COverdueWatch::Verdict verdict = m_overdue.Check(stored.OverdueDays());
  const bool overdue = runnable && verdict.overdue;
  const bool wasShown = m_overdueShown;
  m_overdueShown = overdue;
  // A running pass shows itself; its end decides again.
  if (m_running || (!overdue && !wasShown)) return;
  const CResourceLibrary& library = CResourceLibrary::Instance();
  // Reapplies the last state image so SetTrayImage puts in or drops the overdue image for the new
  // m_overdueShown.
  SetTrayImage(m_stateImage >= 0 ? m_stateImage : kImageIdle);
  if (!overdue) {
    // Cleared without a pass (more days, or a job that cannot run).
    KVLO_LOG(L"overdue warning cleared");
    SetTrayTooltip(m_title);
    m_popup->SetStatus(Text(IDS_STATUS_IDLE));
    m_popup->SetDetail(!runnable            ? Text(IDS_DETAIL_NOT_RUNNABLE)
                       : m_resultAvailable ? ResultDetail(kSearching)
                                           : std::wstring());
    return;
  }
  const std::wstring since = CEventPage::TimeText(verdict.since);
  // Logged only when the warning first appears.
  if (!wasShown) {
    KVLO_LOG(L"overdue: no pass completed since %s (completed one before: %d)", since.c_str(),
             verdict.completedBefore ? 1 : 0);
  }
  m_overdueTooltip = library.Format(IDS_OVERDUE_TOOLTIP, {m_title, since});
  const std::wstring title = Text(IDS_STATUS_OVERDUE);
  const std::wstring detail = library.Format(IDS_OVERDUE_SINCE, {since});
  SetTrayTooltip(m_overdueTooltip);
  m_popup->SetStatus(title);
  m_popup->SetDetail(detail);
  // A balloon needs a hidden popup and a turn granted by m_overdue for the current number of days.
  if (!m_popupShown && m_overdue.TakeBalloonTurn(stored.OverdueDays())) {
    m_tray->ShowBalloonTip(detail.c_str(), title.c_str(), NIIF_WARNING, kBalloonSeconds);
  }
}

void CKVLODlg::SetRunning(bool running) {
  // Before the window exists there are no pages or buttons to follow.
  if (Handle() == nullptr) return;
  // Pages and buttons follow the worker while the window is hidden as well:
  // the tray menu offers what the buttons offer.
  if (m_sheet) m_sheet->EnablePages(running);
  UpdateButtons();
  // The wait cursor is made only while the window is visible; a hidden running window keeps an
  // existing one, and any stop drops it.
  if (running && ::IsWindowVisible(Handle())) {
    if (!m_waitCursor) m_waitCursor = std::make_unique<CWaitCursor>();
  } else if (!running) {
    m_waitCursor.reset();
  }
}

bool CKVLODlg::StoredJobRunnable() const {
  // The cached check answers first; the stored file is read only when it says no.
  if (m_configuration.IsRunnable()) return true;
  // A failed save empties the cache; the file still holds the previous job.
  JobConfiguration stored;
  return NT_SUCCESS(m_configuration.GetCurrentConfiguration(&stored)) &&
         CConfiguration::IsRunnable(stored);
}

void CKVLODlg::UpdateButtons() {
  if (Handle() == nullptr) return;
  const bool runnable = StoredJobRunnable();
  // Start runs the stored job, so unsaved edits keep it off until they are saved.
  EnableItem(kStart, !m_running && runnable && !m_edited);
  // Commands taken over wait for a save, edited or not.
  EnableItem(kSave, !m_running && (m_edited || !runnable || m_job.commands_held != 0));
  EnableItem(kCloseOrCancel, true);
  ::SetDlgItemTextW(Handle(), kCloseOrCancel,
                    Text(m_running ? IDS_BUTTON_CANCEL : IDS_BUTTON_CLOSE).c_str());
  // The not-runnable image is set only between passes; a running pass keeps its own.
  if (!m_running && !runnable) SetTrayImage(kImageNotRunnable);
}

void CKVLODlg::CheckPassState() {
  const CCommunicationObject::PassState state = m_communication.GetPassState();
  // Changed counters mean the worker moved on; this look only records them.
  if (state.begun != m_passSeen.begun || state.ended != m_passSeen.ended) {
    // The worker moved on: its message may still be on the way.
    m_passSeen = state;
    m_passMismatches = 0;
    return;
  }
  // No pass seen yet (begun 0), or the shown running state already matches: nothing to replay.
  if (state.begun == 0 || state.Running() == m_running) {
    m_passMismatches = 0;
    return;
  }
  // The same state at the second look and still not shown: its message was
  // lost.
  if (++m_passMismatches < 2) return;
  m_passMismatches = 0;
  KVLO_LOG(L"the worker's pass state is shown without its message: running %d",
           state.Running() ? 1 : 0);
  if (state.Running()) {
    UpdateStatus(kPassBegins, 0, nullptr);
    return;
  }
  // Errors go first so the replayed end's success check sees them.
  if (state.failedFiles != 0) UpdateStatus(kFileErrors, state.failedFiles, nullptr);
  UpdateStatus(kPassEnded, static_cast<uint32_t>(StatusBits(state.lastResult)), nullptr);
  // A pending end request is acted on after the replayed end, as the lost message would have
  // allowed.
  if (m_endRequested) OnEndRequest();
}

void CKVLODlg::ShowProgress() {
  // Only the progress taken now is shown; other message kinds are ignored.
  const CCommunicationObject::Progress progress = m_communication.TakeProgress();
  if (progress.message == WM_KVLO_CURRENT_ITEM) {
    UpdateStatus(kCurrentItem, 0, progress.text.c_str());
  } else if (progress.message == WM_KVLO_COPY_PROGRESS) {
    UpdateStatus(kCopyProgress, static_cast<uint32_t>(progress.wParam), progress.text.c_str());
  }
}

}  // namespace KVLO
