#include "app/MainWindow.h"

#include <cwchar>

#include "app/DialogFont.h"
#include "app/ProgressMessages.h"
#include "app/WebAddress.h"
#include "core/LogFile.h"
#include "core/ResourceStrings.h"
#include "core/Status.h"
#include "core/StatusText.h"
#include "devices/EventMedium.h"
#include "resource.h"

KVLO_LOG_MODULE("KVLODlg");

namespace KVLO {

namespace {

constexpr UINT kIconId = 200;
constexpr UINT kMenuId = 201;
constexpr UINT kAnimationStrip = 133;
constexpr UINT kStateStrip = 155;
// Right click on the taskbar button.
constexpr UINT kTaskbarButtonMenu = 0x313;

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
  if (detail.size() > limit) detail = L"..." + detail.substr(detail.size() - limit);
  return detail;
}

}  // namespace

CKVLODlg::CKVLODlg(HMODULE resources, Services services)
    : m_resources(resources),
      m_services(std::move(services)),
      m_configuration(m_services.configuration ? *m_services.configuration
                                               : CConfiguration::Instance()),
      m_history(m_services.history),
      m_communication(m_services.communication ? *m_services.communication
                                               : CCommunicationObject::Instance()) {}

CKVLODlg::~CKVLODlg() {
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
  if (m_services.messageBox) return m_services.messageBox(Handle(), text, m_title, type);
  return ::MessageBoxW(Handle(), text.c_str(), m_title.c_str(), type);
}

void CKVLODlg::EnableItem(int id, bool enabled) const {
  if (HWND item = Item(id)) ::EnableWindow(item, enabled ? TRUE : FALSE);
}

void CKVLODlg::SetTrayImage(int image) {
  if (!m_tray) return;
  m_tray->SetIcon(image);
  m_trayImage = image;
}

// ---------------------------------------------------------------------------
// Opening

BOOL CKVLODlg::OnInitDialog() {
  m_ready = false;
  SetDialogFont(Handle());
  m_job = JobConfiguration{};
  m_title = Text(IDS_APP_NAME);
  m_icon = static_cast<HICON>(::LoadImageW(m_resources, MAKEINTRESOURCEW(kIconId), IMAGE_ICON, 0, 0,
                                           LR_DEFAULTSIZE | LR_SHARED));
  if (m_icon != nullptr) {
    ::SendMessageW(Handle(), WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_icon));
    ::SendMessageW(Handle(), WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_icon));
  }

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
      tray->SetTooltipText(m_title.c_str());
      m_tray = std::move(tray);
      if (m_lastResult == 0) SetTrayImage(kImageIdle);
    } else {
      KVLO_LOG(L"Create tray failed %d", static_cast<int>(::GetLastError()));
    }
  } else {
    m_tray->SetOwner(Handle());
  }

  m_popup = std::make_unique<CStatusPopup>(m_resources);
  if (!m_popup->Create(Handle())) {
    KVLO_LOG(L"AddItem failed %d", static_cast<int>(::GetLastError()));
    m_popup.reset();
    return -1;
  }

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
  if (frame == nullptr || !m_sheet->CreateChild(frame, POINT{0, 0}, kSheetId)) {
    KVLO_LOG(L"settings sheet failed %d", static_cast<int>(::GetLastError()));
  }
  m_header = std::make_unique<CHeaderWnd>(m_resources);
  LayoutAroundSheet();
  if (!m_header->Create(Handle())) KVLO_LOG(L"header bar failed %d", ::GetLastError());

  const bool runnable = CConfiguration::IsRunnable(m_job);
  EnableItem(kStart, runnable && !m_running);
  EnableItem(kSave, !runnable);
  // Until the worker reports, the popup names the program.
  m_popup->SetStatus(m_title);
  if (!runnable) {
    m_popup->SetDetail(Text(IDS_DETAIL_NOT_RUNNABLE));
    SetTrayImage(kImageNotRunnable);
  }

  CreateTooltips();
  m_communication.SetMainWindow(Handle());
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
  return TRUE;
}

void CKVLODlg::LayoutAroundSheet() {
  HWND frame = Item(kFrame);
  RECT margin{7, 7, 0, 0};
  ::MapDialogRect(Handle(), &margin);
  RECT client{};
  ::GetClientRect(Handle(), &client);
  const int headerHeight = m_header ? m_header->Height() : 0;
  // The frame holds the sheet exactly; the sheet sits at its corner.
  RECT sheet{0, 0, 0, 0};
  if (m_sheet && m_sheet->Handle() != nullptr) ::GetWindowRect(m_sheet->Handle(), &sheet);
  int frameWidth = sheet.right - sheet.left;
  int frameHeight = sheet.bottom - sheet.top;
  if (frame != nullptr && (frameWidth <= 0 || frameHeight <= 0)) {
    RECT rect{};
    ::GetWindowRect(frame, &rect);
    frameWidth = rect.right - rect.left;
    frameHeight = rect.bottom - rect.top;
  }
  const int frameTop = headerHeight + margin.top;
  if (frame != nullptr) {
    ::SetWindowPos(frame, nullptr, margin.left, frameTop, frameWidth, frameHeight,
                   SWP_NOZORDER | SWP_NOACTIVATE);
  }
  const int width = std::max<int>(client.right, frameWidth + 2 * margin.left);
  // The buttons keep their sizes: start at the left, save and close at the
  // right, one margin below the frame.
  int buttonsBottom = frameTop + frameHeight;
  const int buttonTop = frameTop + frameHeight + margin.top;
  RECT closeRect{};
  ::GetWindowRect(Item(kCloseOrCancel), &closeRect);
  ::MapWindowPoints(nullptr, Handle(), reinterpret_cast<POINT*>(&closeRect), 2);
  const int closeShift = (width - margin.left) - closeRect.right;
  for (int id : {kStart, kSave, kCloseOrCancel}) {
    HWND button = Item(id);
    if (button == nullptr) continue;
    RECT rect{};
    ::GetWindowRect(button, &rect);
    ::MapWindowPoints(nullptr, Handle(), reinterpret_cast<POINT*>(&rect), 2);
    const int x = id == kStart ? margin.left : rect.left + closeShift;
    ::SetWindowPos(button, nullptr, x, buttonTop, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    buttonsBottom = std::max<int>(buttonsBottom, buttonTop + rect.bottom - rect.top);
  }
  RECT window{0, 0, width, buttonsBottom + margin.top};
  ::AdjustWindowRectEx(&window, static_cast<DWORD>(::GetWindowLongPtrW(Handle(), GWL_STYLE)), FALSE,
                       static_cast<DWORD>(::GetWindowLongPtrW(Handle(), GWL_EXSTYLE)));
  const int outerWidth = window.right - window.left;
  const int outerHeight = window.bottom - window.top;
  // Centred on the work area.
  RECT work{};
  ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  const int x = work.left + std::max<int>(0, (work.right - work.left - outerWidth) / 2);
  const int y = work.top + std::max<int>(0, (work.bottom - work.top - outerHeight) / 2);
  ::SetWindowPos(Handle(), nullptr, x, y, outerWidth, outerHeight, SWP_NOZORDER | SWP_NOACTIVATE);
}

void CKVLODlg::CreateTooltips() {
  m_tooltips = ::CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP,
                                 CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                 Handle(), nullptr, ::GetModuleHandleW(nullptr), nullptr);
  if (m_tooltips == nullptr) return;
  for (int id : {kStart, kCloseOrCancel, kSave}) {
    TTTOOLINFOW tool{};
    tool.cbSize = sizeof(tool);
    tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    tool.hwnd = Handle();
    tool.uId = reinterpret_cast<UINT_PTR>(Item(id));
    tool.lpszText = LPSTR_TEXTCALLBACKW;
    ::SendMessageW(m_tooltips, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
  }
}

std::wstring CKVLODlg::TooltipText(int id) const {
  switch (id) {
    case 0:
      return {};
    case kStart:
      return Text(::IsWindowEnabled(Item(kStart)) ? IDS_TIP_START : IDS_TIP_START_DISABLED);
    case kCloseOrCancel:
      return Text(IDS_TIP_CLOSE);
    case kSave:
      return Text(IDS_TIP_SAVE);
    default:
      return Text(static_cast<UINT>(id));
  }
}

INT_PTR CKVLODlg::OnNotify(NMHDR* header) {
  if (header == nullptr || header->code != TTN_NEEDTEXTW) return FALSE;
  auto* info = reinterpret_cast<NMTTDISPINFOW*>(header);
  const int id = (info->uFlags & TTF_IDISHWND)
                     ? ::GetDlgCtrlID(reinterpret_cast<HWND>(header->idFrom))
                     : static_cast<int>(header->idFrom);
  m_tooltipText = TooltipText(id);
  info->lpszText = m_tooltipText.data();
  info->hinst = nullptr;
  return TRUE;
}

// ---------------------------------------------------------------------------
// State

std::wstring CKVLODlg::FormatResultText(int kind, NTSTATUS status) const {
  if (status == 0) return {};
  const UINT id = kind == kSearching ? IDS_RESULT_LAST_PASS : IDS_RESULT_PASS_ENDED;
  std::wstring text = CResourceLibrary::Instance().Format(id, {Hex(StatusBits(status))});
  const std::wstring description = StatusDescription(status);
  return description.empty() ? text : text + L"\r\n" + description;
}

std::wstring CKVLODlg::ResultDetail(int kind) const {
  if (m_lastResult == 0 || m_lastResult == KVLO_STATUS_FILES_FAILED) {
    if (m_lastResult == 0 && m_errorCount == 0) return Text(IDS_DETAIL_SUCCEEDED);
    return CResourceLibrary::Instance().Format(IDS_DETAIL_ERRORS, {std::to_wstring(m_errorCount)});
  }
  return FormatResultText(kind, m_lastResult);
}

void CKVLODlg::UpdateStatus(int code, uint32_t value, const wchar_t* text) {
  std::wstring detail = LimitDetail(text, kDetailLimit);
  if (!m_popup || !m_tray || !m_ready) {
    if (code == kPassBegins) {
      m_running = true;
      if (m_sheet) m_sheet->EnablePages(true);
      m_lastResult = 0;
      m_errorCount = 0;
    } else if (code == kPassEnded) {
      m_lastResult = static_cast<NTSTATUS>(value);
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
      if (m_resultAvailable) {
        detail = ResultDetail(kSearching);
        SetTrayImage(m_lastResult == 0 && m_errorCount == 0 ? kImageSucceeded : kImageFailed);
      } else {
        SetTrayImage(kImageIdle);
      }
      tooltip = m_title;
      balloon = true;
      break;
    case kPassBegins:
      title = Text(IDS_STATUS_PASS_STARTED);
      m_running = true;
      SetRunning(true);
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
      SetRunning(false);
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
      tooltip = m_title;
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
      m_errorCount = value;
      tooltip = title;
      break;
    default:
      break;
  }
  if (!tooltip.empty()) m_tray->SetTooltipText(tooltip.c_str());
  m_popup->SetStatus(title.empty() ? m_title : title);
  m_popup->SetDetail(detail);
  if (balloon && !m_popupShown && !title.empty()) {
    m_tray->ShowBalloonTip(title.c_str(), m_title.c_str(), balloonKind, kBalloonSeconds);
  }
}

void CKVLODlg::SetRunning(bool running) {
  if (Handle() == nullptr || !::IsWindowVisible(Handle())) return;
  if (m_sheet) m_sheet->EnablePages(running);
  if (running) {
    EnableItem(kStart, false);
    EnableItem(kSave, false);
    EnableItem(kCloseOrCancel, true);
    ::SetDlgItemTextW(Handle(), kCloseOrCancel, Text(IDS_BUTTON_CANCEL).c_str());
    if (!m_waitCursor) m_waitCursor = std::make_unique<CWaitCursor>();
  } else {
    EnableItem(kCloseOrCancel, true);
    ::SetDlgItemTextW(Handle(), kCloseOrCancel, Text(IDS_BUTTON_CLOSE).c_str());
    const bool runnable = m_configuration.IsRunnable();
    EnableItem(kStart, runnable);
    EnableItem(kSave, !runnable);
    if (!runnable) SetTrayImage(kImageNotRunnable);
    m_waitCursor.reset();
  }
}

// ---------------------------------------------------------------------------
// Commands

void CKVLODlg::OnStartNow() {
  if (m_startEvent == nullptr) return;
  ::PostMessageW(Handle(), WM_KVLO_PASS_BEGIN, 0, 0);
  (m_history ? *m_history : CEventMedium::Instance()).AddEvent(EventPassStarted);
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

void CKVLODlg::OnSaveJob() {
  if (m_sheet) m_sheet->CollectData();
  const std::wstring missing = IncompleteJobText(m_job);
  if (!missing.empty()) {
    Ask(missing, MB_OK);
    return;
  }
  const NTSTATUS written = m_configuration.SetCurrentConfiguration(m_job);
  const bool runnable =
      NT_SUCCESS(written) ? CConfiguration::IsRunnable(m_job) : m_configuration.IsRunnable();
  if (NT_SUCCESS(written) && runnable) {
    EnableItem(kStart, true);
    EnableItem(kSave, false);
    SetTrayImage(kImageIdle);
    if (m_workerChanged != nullptr) ::SetEvent(m_workerChanged);
    if (m_watcherChanged != nullptr) ::SetEvent(m_watcherChanged);
    if (m_services.jobSaved) m_services.jobSaved();
  } else if (!runnable) {
    EnableItem(kStart, false);
    EnableItem(kSave, true);
    SetTrayImage(kImageNotRunnable);
  }
}

void CKVLODlg::OnCloseOrCancel() {
  if (m_running) {
    m_communication.SetCancel();
    return;
  }
  if (m_sheet) m_sheet->CollectData();
  const bool complete = IncompleteJobText(m_job).empty();
  OnSaveJob();
  if (complete) ::PostMessageW(Handle(), WM_SYSCOMMAND, SC_MINIMIZE, 0);
}

void CKVLODlg::OnClose() {
  if (m_popup && m_popup->IsCreated()) {
    const POINT corner = m_popup->Corner();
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
  switch (Ask(Text(IDS_QUESTION_CLOSE), MB_YESNOCANCEL | MB_ICONQUESTION)) {
    case IDYES:
      EndDialog(IDCANCEL);
      break;
    case IDNO:
      ::PostMessageW(Handle(), WM_SYSCOMMAND, SC_MINIMIZE, 0);
      break;
    default:
      break;
  }
}

UINT CKVLODlg::EndRequestMessage() {
  static const UINT message = ::RegisterWindowMessageW(kEndRequestName);
  return message;
}

void CKVLODlg::OnEndRequest() {
  if (m_running) {
    m_endRequested = true;
    return;
  }
  EndDialog(IDCANCEL);
}

bool CKVLODlg::OnSysCommand(WPARAM command) {
  const bool visible = ::IsWindowVisible(Handle()) != FALSE;
  switch (command & 0xFFF0) {
    case SC_MINIMIZE:
      if (!visible) return false;
      m_hiddenInTray = true;
      ::EnableMenuItem(::GetSystemMenu(Handle(), FALSE), SC_CLOSE, MF_BYCOMMAND | MF_GRAYED);
      if (m_tray) {
        ::SetFocus(Handle());
        m_tray->MinimizeToTray(Handle());
      }
      return true;
    case SC_RESTORE:
      if (visible) return false;
      m_hiddenInTray = false;
      ::EnableMenuItem(::GetSystemMenu(Handle(), FALSE), SC_CLOSE, MF_BYCOMMAND | MF_ENABLED);
      RestoreFromTray();
      return true;
    default:
      return false;
  }
}

void CKVLODlg::RestoreFromTray() {
  m_keepHidden = false;
  if (m_tray) {
    m_tray->MaximizeFromTray(Handle());
  } else {
    ::ShowWindow(Handle(), SW_SHOW);
  }
  ::SetForegroundWindow(Handle());
  if (!m_running && !m_configuration.IsRunnable()) {
    EnableItem(kStart, false);
    SetTrayImage(kImageNotRunnable);
  }
  SetRunning(m_running);
}

void CKVLODlg::OnTogglePopup() {
  if (!m_popup) return;
  m_popupShown = !m_popupShown;
  if (m_popupShown) {
    POINT corner{};
    const POINT* at = nullptr;
    if (m_savedPopupPosition != 0) {
      corner = {static_cast<SHORT>(LOWORD(m_savedPopupPosition)),
                static_cast<SHORT>(HIWORD(m_savedPopupPosition))};
      const SIZE size = m_popup->Size();
      RECT rect{corner.x - size.cx, corner.y - size.cy, corner.x, corner.y};
      if (!::IsRectEmpty(&rect) && ::MonitorFromRect(&rect, MONITOR_DEFAULTTONULL) != nullptr) {
        at = &corner;
      }
    }
    m_popup->Show(at);
  } else {
    const POINT corner = m_popup->Corner();
    m_savedPopupPosition = static_cast<uint32_t>(MAKELONG(corner.x, corner.y));
    m_popup->Hide();
    if (m_tray) m_tray->SetTooltipText(m_title.c_str());
  }
}

void CKVLODlg::ShowTrayMenu() {
  CMenu menu(::LoadMenuW(m_resources, MAKEINTRESOURCEW(kMenuId)));
  HMENU popup = menu ? ::GetSubMenu(menu.Get(), 0) : nullptr;
  if (popup == nullptr) return;
  ::SetMenuDefaultItem(popup, SC_RESTORE, FALSE);
  ::CheckMenuItem(popup, kTogglePopup, MF_BYCOMMAND | (m_popupShown ? MF_CHECKED : MF_UNCHECKED));
  for (int id : {kStart, kSave}) {
    const bool enabled = ::IsWindowEnabled(Item(id)) != FALSE;
    ::EnableMenuItem(popup, id, MF_BYCOMMAND | (enabled ? MF_ENABLED : MF_GRAYED));
  }
  POINT at{};
  ::GetCursorPos(&at);
  ::SetForegroundWindow(Handle());
  const UINT command = static_cast<UINT>(
      ::TrackPopupMenu(popup, TPM_RETURNCMD | TPM_RIGHTBUTTON, at.x, at.y, 0, Handle(), nullptr));
  if (command != 0) ::PostMessageW(Handle(), WM_COMMAND, command, 0);
  ::PostMessageW(Handle(), WM_NULL, 0, 0);
}

LRESULT CKVLODlg::OnTrayNotification(LPARAM event) {
  switch (LOWORD(event)) {
    case WM_RBUTTONUP:
      ShowTrayMenu();
      return 1;
    case NIN_BALLOONUSERCLICK:
      ::SendMessageW(Handle(), WM_SYSCOMMAND, SC_RESTORE, 0);
      return 1;
    default:
      return 0;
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

void CKVLODlg::OnDestroy() {
  m_ready = false;
  if (m_communication.MainWindow() == Handle()) m_communication.SetMainWindow(nullptr);
  DiscardProgressMessages(Handle());
  if (m_splashTimer != 0) {
    ::KillTimer(Handle(), m_splashTimer);
    m_splashTimer = 0;
  }
  m_waitCursor.reset();
  m_tooltips = nullptr;
  if (m_popup) m_popupShown = false;
  if (m_sheet) m_sheet->Destroy();
}

INT_PTR CKVLODlg::DialogProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message != 0 && message == EndRequestMessage()) {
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
      if (m_endRequested) OnEndRequest();
      return TRUE;
    case WM_KVLO_CURRENT_ITEM:
    case WM_KVLO_COPY_PROGRESS: {
      const std::wstring text = TakeProgressText(lParam);
      UpdateStatus(message == WM_KVLO_CURRENT_ITEM ? kCurrentItem : kCopyProgress,
                   message == WM_KVLO_CURRENT_ITEM ? 0 : static_cast<uint32_t>(wParam),
                   text.c_str());
      return TRUE;
    }
    case WM_KVLO_STATE_TEXT:
      UpdateStatus(kStateText, static_cast<uint32_t>(wParam), nullptr);
      return TRUE;
    case WM_KVLO_STATE_FILE_ERROR:
      UpdateStatus(kFileErrors, static_cast<uint32_t>(wParam), nullptr);
      return TRUE;
    case WM_KVLO_JOB_EDITED:
      EnableItem(kStart, false);
      EnableItem(kSave, true);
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
      if (wParam == CStatusPopup::kItemClick && lParam == CStatusPopup::kCloseItem) {
        OnTogglePopup();
      }
      return SetMessageResult(1);
    case kTaskbarButtonMenu:
      if (!m_hiddenInTray) {
        const UINT command = static_cast<UINT>(::TrackPopupMenu(
            ::GetSystemMenu(Handle(), FALSE), TPM_RETURNCMD, static_cast<short>(LOWORD(lParam)),
            static_cast<short>(HIWORD(lParam)), 0, Handle(), nullptr));
        if (command != 0) ::SendMessageW(Handle(), WM_SYSCOMMAND, command, lParam);
      }
      return TRUE;
    case WM_SYSCOMMAND:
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
      return FALSE;
    case WM_HELP:
      OnHelp();
      return TRUE;
    case WM_NOTIFY:
      return OnNotify(reinterpret_cast<NMHDR*>(lParam));
    case WM_QUERYENDSESSION:
      return SetMessageResult(TRUE);
    case WM_ENDSESSION:
      // The system ends the process soon after this returns: shut down here.
      if (wParam != FALSE) {
        if (m_services.sessionEnding) m_services.sessionEnding();
        EndDialog(IDCANCEL);
      }
      return SetMessageResult(0);
    case WM_DESTROY:
      OnDestroy();
      return FALSE;
    default:
      return CDialog::DialogProc(message, wParam, lParam);
  }
}

}  // namespace KVLO
