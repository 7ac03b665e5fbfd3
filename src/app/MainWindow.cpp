// The main window's life: creation, closing and the end request, the end of
// the session and the message dispatch.
#include "app/MainWindow.h"

#include <aclapi.h>

#include <string>
#include <tuple>
#include <vector>

#include "core/Handles.h"
#include "core/LogFile.h"
#include "core/ResourceStrings.h"
#include "history/EventMedium.h"
#include "resource.h"
#include "ui/DialogFont.h"
#include "ui/Dpi.h"

KVLO_LOG_MODULE("KVLODlg");

namespace KVLO {

namespace {

constexpr UINT kAnimationStrip = 133;
constexpr UINT kStateStrip = 155;
// Right click on the taskbar button.
constexpr UINT kTaskbarButtonMenu = 0x313;

}  // namespace

// Each service left null falls back to the process-wide instance. m_history may stay null and is
// resolved where it is used. This relies on m_services being declared, and so initialised, before
// the members that read it.
CKVLODlg::CKVLODlg(HMODULE resources, Services services)
    : m_resources(resources),
      m_services(std::move(services)),
      m_configuration(m_services.configuration ? *m_services.configuration
                                               : CConfiguration::Instance()),
      m_history(m_services.history),
      m_communication(m_services.communication ? *m_services.communication
                                               : CCommunicationObject::Instance()),
      m_overdue(m_services.localTime ? m_services.localTime
                                     : COverdueWatch::Clock(SystemLocalTime)) {}

CKVLODlg::~CKVLODlg() {
  // The communication object is cleared only while it still names this window, so a window
  // registered later is not cleared.
  if (m_communication.MainWindow() == Handle() && Handle() != nullptr) {
    m_communication.SetMainWindow(nullptr);
  }
  Destroy();
}

void CKVLODlg::SetEvents(HANDLE startEvent, HANDLE workerChanged, HANDLE watcherChanged) {
  m_startEvent = startEvent;
  m_workerChanged = workerChanged;
  m_watcherChanged = watcherChanged;
}

std::wstring CKVLODlg::Text(UINT id) const { return CResourceLibrary::Instance().String(id); }

int CKVLODlg::Ask(const std::wstring& text, UINT type) const {
  // An injected messageBox replaces MessageBoxW, and it gets the same owner, caption and type.
  if (m_services.messageBox) return m_services.messageBox(Handle(), text, m_title, type);
  return ::MessageBoxW(Handle(), text.c_str(), m_title.c_str(), type);
}

void CKVLODlg::EnableItem(int id, bool enabled) const {
  if (HWND item = Item(id)) ::EnableWindow(item, enabled ? TRUE : FALSE);
}

// ---------------------------------------------------------------------------
// Opening

void CKVLODlg::SetWindowIcons(UINT dpi) {
  // The title bar's small icon and the big one of Alt+Tab, each at its size
  // for the window's DPI.
  for (const auto& [kind, metric, icon] : {std::tuple{ICON_BIG, SM_CXICON, &m_bigIcon},
                                           std::tuple{ICON_SMALL, SM_CXSMICON, &m_smallIcon}}) {
    const int size = MetricForDpi(metric, dpi);
    CIcon loaded(static_cast<HICON>(
        ::LoadImageW(m_resources, MAKEINTRESOURCEW(kIconId), IMAGE_ICON, size, size, 0)));
    // If the icon fails to load, the window keeps its previous icon of that kind. A loaded icon is
    // stored only after the window has been given it.
    if (!loaded) continue;
    ::SendMessageW(Handle(), WM_SETICON, kind, reinterpret_cast<LPARAM>(loaded.Get()));
    *icon = std::move(loaded);
  }
}

BOOL CKVLODlg::OnInitDialog() {
  m_ready = false;
  SetDialogFont(Handle());
  m_job = JobConfiguration{};
  m_title = Text(IDS_APP_NAME);
  SetWindowIcons(WindowDpi(Handle()));

  // The tray icon outlives the window: a window created again only hands the existing icon its new
  // owner.
  if (!m_tray) {
    auto tray = std::make_unique<CTrayIcon>(m_resources);
    if (tray->Create(nullptr, Handle(), kIconId, kMenuId, SC_RESTORE, false)) {
      const UINT strip[] = {kAnimationStrip};
      if (!tray->SetAnimationIcons(strip, 0)) {
        KVLO_LOG(L"SetAnimationIcons failed %d", static_cast<int>(::GetLastError()));
      }
      if (!tray->AddIcons(kStateStrip, kImageIdle)) {
        KVLO_LOG(L"AddIcons failed %d", static_cast<int>(::GetLastError()));
      }
      m_tray = std::move(tray);
      SetTrayTooltip(m_title);
      // The idle image is set only when no result is recorded, so a result already shown keeps its
      // image.
      if (m_lastResult == 0) SetTrayImage(kImageIdle);
    } else {
      KVLO_LOG(L"Create tray failed %d", static_cast<int>(::GetLastError()));
    }
  } else {
    m_tray->SetOwner(Handle());
  }

  m_popup = std::make_unique<CStatusPopup>(m_resources);
  // Without the popup the dialog cannot start, so -1 ends the initialisation.
  if (!m_popup->Create(Handle())) {
    KVLO_LOG(L"AddItem failed %d", static_cast<int>(::GetLastError()));
    m_popup.reset();
    return -1;
  }

  // The job is read from the file before the sheet's pages are bound to m_job.
  m_configuration.IntializeFromFile(&m_job);

  PageServices pages;
  pages.history = m_history;
  pages.devices = m_services.devices;
  pages.displaySettings = m_services.displaySettings;
  m_sheet = std::make_unique<CPropertySheetExt>(m_resources, pages);
  m_sheet->InitPages(&m_job);
  HWND frame = Item(kFrame);
  if (frame != nullptr) {
    ::SetWindowLongPtrW(frame, GWL_STYLE, ::GetWindowLongPtrW(frame, GWL_STYLE) | WS_CLIPCHILDREN);
    ::SetWindowLongPtrW(frame, GWL_EXSTYLE,
                        ::GetWindowLongPtrW(frame, GWL_EXSTYLE) | WS_EX_CONTROLPARENT);
  }
  // A failed sheet is only logged; the window still opens, without the settings.
  if (frame == nullptr || !m_sheet->CreateChild(frame, POINT{0, 0}, kSheetId)) {
    KVLO_LOG(L"settings sheet failed %d", static_cast<int>(::GetLastError()));
  }
  // The header first: the layout leaves its height free above the sheet.
  m_header = std::make_unique<CHeaderWnd>(m_resources);
  if (!m_header->Create(Handle())) KVLO_LOG(L"header bar failed %d", ::GetLastError());
  // The layout sets the final client width first, then the header stretches to it.
  LayoutAroundSheet();
  m_header->FitToParent();

  m_edited = false;
  const bool runnable = CConfiguration::IsRunnable(m_job);
  // Until the worker reports, the popup names the program.
  m_popup->SetStatus(m_title);
  if (!runnable) {
    m_popup->SetDetail(Text(IDS_DETAIL_NOT_RUNNABLE));
    SetTrayImage(kImageNotRunnable);
  }

  CreateTooltips();
  m_communication.SetMainWindow(Handle());
  // m_keepHidden makes WM_WINDOWPOSCHANGING strip SWP_SHOWWINDOW. Close is greyed because there is
  // no window to close.
  if (m_startMinimized) {
    // Hidden in the notification area from the start: the window is never
    // shown until the user brings it back.
    m_hiddenInTray = true;
    m_keepHidden = true;
    ::EnableMenuItem(::GetSystemMenu(Handle(), FALSE), SC_CLOSE, MF_BYCOMMAND | MF_GRAYED);
  } else {
    ::ShowWindow(Handle(), SW_SHOW);
    ::SetForegroundWindow(Handle());
    m_splashTimer = ::SetTimer(Handle(), kSplashTimer, kSplashMs, nullptr);
    if (m_splashTimer == 0) KVLO_LOG(L"SetTimer failed %d", static_cast<int>(::GetLastError()));
  }
  m_ready = true;
  SetRunning(m_running);
  // This is the baseline CheckPassState compares the published pass state against.
  m_passSeen = m_communication.GetPassState();
  m_passMismatches = 0;
  if (::SetTimer(Handle(), kStateTimer, kStateCheckMs, nullptr) == 0) {
    KVLO_LOG(L"SetTimer failed %d", static_cast<int>(::GetLastError()));
  }
  // The overdue watch reads the injected history or, when there is none, the process's.
  m_overdue.Start(m_history != nullptr ? *m_history : CEventMedium::Instance());
  UpdateOverdue();
  if (::SetTimer(Handle(), kOverdueTimer, kOverdueCheckMs, nullptr) == 0) {
    KVLO_LOG(L"SetTimer failed %d", static_cast<int>(::GetLastError()));
  }
  return TRUE;
}

void CKVLODlg::OnCloseOrCancel() {
  // While a pass runs, the button only asks for a cancel. Otherwise it saves, and minimises only
  // when the save succeeded.
  if (m_running) {
    m_communication.SetCancel();
    return;
  }
  if (OnSaveJob()) ::PostMessageW(Handle(), WM_SYSCOMMAND, SC_MINIMIZE, 0);
}

void CKVLODlg::OnClose() {
  if (m_popup && m_popup->IsCreated()) {
    const POINT corner = m_popup->Corner();
    // The popup's corner is remembered only while the popup is shown.
    if (m_popupShown) {
      m_savedPopupPosition = static_cast<uint32_t>(MAKELONG(corner.x, corner.y));
    }
  }
  if (m_splashTimer != 0) {
    ::KillTimer(Handle(), m_splashTimer);
    m_splashTimer = 0;
  }
  if (m_running) {
    m_communication.SetCancel();
    return;
  }
  // Yes saves and ends if the save allows it, No minimises, and Cancel or a dismissed box changes
  // nothing.
  switch (Ask(Text(IDS_QUESTION_CLOSE), MB_YESNOCANCEL | MB_ICONQUESTION)) {
    case IDYES:
      if (SaveBeforeQuitting()) EndDialog(IDCANCEL);
      break;
    case IDNO:
      ::PostMessageW(Handle(), WM_SYSCOMMAND, SC_MINIMIZE, 0);
      break;
    default:
      break;
  }
}

UINT CKVLODlg::EndRequestMessage() {
  // Registered once per process. A failure gives 0, which DialogProc never treats as the request.
  static const UINT message = ::RegisterWindowMessageW(kEndRequestName);
  return message;
}

bool CKVLODlg::IsEndRequestAllowed() const {
  if (m_services.endRequestAllowed) return m_services.endRequestAllowed();
  CHandle mark(::OpenEventW(READ_CONTROL | SYNCHRONIZE, FALSE, kEndRequestMark));
  // With no event, the request is never allowed.
  if (!mark) return false;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error = ::GetSecurityInfo(mark.Get(), SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION,
                                        &owner, nullptr, nullptr, nullptr, &descriptor);
  CLocalMemory held(descriptor);
  // The owner points into the descriptor, which `held` frees only when the function returns, so
  // the check reads valid memory.
  return error == ERROR_SUCCESS && owner != nullptr &&
         (::IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
          ::IsWellKnownSid(owner, WinLocalSystemSid));
}

void CKVLODlg::OnEndRequest() {
  // The flag stays set, so WM_KVLO_PASS_END calls this again and ends the program once the running
  // pass is over.
  m_endRequested = true;
  // A question or a dialog left open would hold the end until someone
  // answers it: each ends as its Cancel would.
  CloseOpenDialogs();
  if (m_running) return;
  EndDialog(IDCANCEL);
}

void CKVLODlg::CloseOpenDialogs() {
  // The dialogs owned by this window: message boxes, the criteria dialog,
  // and the folder browser, which runs on a thread of its own.
  struct Search {
    HWND main;
    DWORD process;
    std::vector<HWND> dialogs;
  } search{Handle(), ::GetCurrentProcessId(), {}};
  ::EnumWindows(
      [](HWND window, LPARAM parameter) -> BOOL {
        auto* found = reinterpret_cast<Search*>(parameter);
        DWORD process = 0;
        ::GetWindowThreadProcessId(window, &process);
        // The dialog class name, "#32770", fits in 16 characters. A longer name that gets cut off
        // can never equal it.
        wchar_t name[16] = {};
        ::GetClassNameW(window, name, 16);
        if (window != found->main && process == found->process && std::wstring(name) == L"#32770" &&
            ::GetAncestor(window, GA_ROOTOWNER) == found->main) {
          found->dialogs.push_back(window);
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  for (HWND dialog : search.dialogs) {
    KVLO_LOG(L"end request: an open dialog is ended");
    // A dialog on this thread ends directly. A dialog on another thread, such as the folder
    // browser, gets a posted Cancel that its own thread handles.
    if (::GetWindowThreadProcessId(dialog, nullptr) == ::GetCurrentThreadId()) {
      ::EndDialog(dialog, IDCANCEL);
    } else {
      ::PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    }
  }
}

void CKVLODlg::OnDestroy() {
  m_ready = false;
  if (m_communication.MainWindow() == Handle()) m_communication.SetMainWindow(nullptr);
  // A report posted to this window is lost with it: the slot starts anew.
  m_communication.TakeProgress();
  ::KillTimer(Handle(), kStateTimer);
  ::KillTimer(Handle(), kOverdueTimer);
  if (m_splashTimer != 0) {
    ::KillTimer(Handle(), m_splashTimer);
    m_splashTimer = 0;
  }
  m_waitCursor.reset();
  m_tooltips = nullptr;
  // The popup counts as hidden from here on, so a window created again starts with it closed.
  if (m_popup) m_popupShown = false;
  if (m_sheet) m_sheet->Destroy();
}

INT_PTR CKVLODlg::DialogProc(UINT message, WPARAM wParam, LPARAM lParam) {
  // The `message != 0` test keeps a failed registration from matching message 0.
  if (message != 0 && message == EndRequestMessage()) {
    if (!IsEndRequestAllowed()) {
      KVLO_LOG(L"end request without the setup's mark: ignored");
      // The setup program reads 1 as obeyed and 0 as ignored.
      return SetMessageResult(0);
    }
    OnEndRequest();
    return SetMessageResult(1);
  }
  switch (message) {
    case WM_KVLO_SEARCH_BEGIN:
      UpdateStatus(kSearching, 0, nullptr);
      return TRUE;
    case WM_KVLO_PASS_BEGIN:
      UpdateStatus(kPassBegins, 0, nullptr);
      return TRUE;
    case WM_KVLO_PASS_END:
      UpdateStatus(kPassEnded, static_cast<uint32_t>(wParam), nullptr);
      // An end request that waited for the pass is completed now.
      if (m_endRequested) OnEndRequest();
      return TRUE;
    case WM_KVLO_CURRENT_ITEM:
    case WM_KVLO_COPY_PROGRESS:
      // Anyone may post these: their parameters are never read.
      ShowProgress();
      return TRUE;
    case WM_KVLO_STATE_TEXT:
      UpdateStatus(kStateText, static_cast<uint32_t>(wParam), nullptr);
      return TRUE;
    case WM_KVLO_STATE_FILE_ERROR:
      UpdateStatus(kFileErrors, static_cast<uint32_t>(wParam), nullptr);
      return TRUE;
    case WM_KVLO_JOB_EDITED:
      m_edited = true;
      UpdateButtons();
      return TRUE;
    case WM_KVLO_SHOW_EXTENDED:
      if (m_sheet) {
        if (lParam != 0) {
          m_sheet->ShowExtendedPage();
        } else {
          m_sheet->HideExtendedPage();
        }
      }
      return TRUE;
    case WM_KVLO_START_REQUEST:
      OnStartNow();
      return TRUE;
    case CTrayIcon::kCallbackMessage:
      return SetMessageResult(OnTrayNotification(lParam));
    case CStatusPopup::kItemMessage:
      // Only a click on the popup's close item does something; every item message is answered with
      // 1.
      if (wParam == CStatusPopup::kItemClick && lParam == CStatusPopup::kCloseItem) {
        OnTogglePopup();
      }
      return SetMessageResult(1);
    case kTaskbarButtonMenu:
      if (!m_hiddenInTray) {
        // The menu opens at the cursor point in lParam, read as signed shorts so negative monitor
        // coordinates survive. TPM_RETURNCMD gives 0 when the menu is dismissed, and then nothing
        // is sent.
        const UINT command = static_cast<UINT>(::TrackPopupMenu(
            ::GetSystemMenu(Handle(), FALSE), TPM_RETURNCMD, static_cast<short>(LOWORD(lParam)),
            static_cast<short>(HIWORD(lParam)), 0, Handle(), nullptr));
        if (command != 0) ::SendMessageW(Handle(), WM_SYSCOMMAND, command, lParam);
      }
      return TRUE;
    case WM_SYSCOMMAND:
      // OnSysCommand returns true when it handled the command; false leaves it to the default
      // handling.
      return OnSysCommand(wParam) ? SetMessageResult(0) : FALSE;
    case WM_CLOSE:
      OnClose();
      return TRUE;
    case WM_WINDOWPOSCHANGING:
      if (m_keepHidden) reinterpret_cast<WINDOWPOS*>(lParam)->flags &= ~SWP_SHOWWINDOW;
      return FALSE;
    case WM_SETCURSOR:
      if (m_waitCursor) {
        m_waitCursor->Restore();
        return SetMessageResult(TRUE);
      }
      return FALSE;
    case WM_TIMER:
      if (wParam == kSplashTimer) {
        ::KillTimer(Handle(), kSplashTimer);
        m_splashTimer = 0;
        if (m_services.hideSplash) m_services.hideSplash();
        return TRUE;
      }
      if (wParam == kStateTimer) {
        CheckPassState();
        return TRUE;
      }
      if (wParam == kOverdueTimer) {
        UpdateOverdue();
        return TRUE;
      }
      return FALSE;
    case WM_HELP:
      OnHelp();
      return TRUE;
    case WM_NOTIFY:
      return OnNotify(reinterpret_cast<NMHDR*>(lParam));
    case WM_QUERYENDSESSION:
      // The program never holds up the end of the session.
      return SetMessageResult(TRUE);
    case WM_ENDSESSION:
      // The system ends the process soon after this returns: shut down here.
      if (wParam != FALSE) {
        if (m_services.sessionEnding) m_services.sessionEnding();
        EndDialog(IDCANCEL);
      }
      return SetMessageResult(0);
    case kDpiChangedMessage:
      OnDpiChanged(DpiOfChange(wParam), reinterpret_cast<const RECT*>(lParam));
      return TRUE;
    case WM_DESTROY:
      OnDestroy();
      // FALSE lets the default handling go on after the cleanup.
      return FALSE;
    default:
      return CDialog::DialogProc(message, wParam, lParam);
  }
}

}  // namespace KVLO
