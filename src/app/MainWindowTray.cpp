// The main window in the notification area: the tray image, hiding and
// restoring the window, the status popup, the tray menu and the icon's
// notifications.
#include "app/MainWindow.h"

#include "core/LogFile.h"
#include "resource.h"

KVLO_LOG_MODULE("KVLODlg");

namespace KVLO {

void CKVLODlg::SetTrayImage(int image) {
  m_stateImage = image;
  if (!m_tray) return;
  const int shown = m_overdueShown && image != kImageNotRunnable ? kImageOverdue : image;
  m_tray->SetIcon(shown);
  m_trayImage = shown;
}

void CKVLODlg::SetTrayTooltip(const std::wstring& text) {
  if (!m_tray) return;
  m_tray->SetTooltipText(text.c_str());
  m_trayTooltip = text;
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
  SetRunning(m_running);
}

void CKVLODlg::OnTogglePopup() {
  if (!m_popup) return;
  m_popupShown = !m_popupShown;
  KVLO_LOG(L"status popup %s", m_popupShown ? L"shown" : L"hidden");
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
    SetTrayTooltip(IdleTooltip());
  }
}

void CKVLODlg::ShowTrayMenu(bool atIcon) {
  if (m_trayMenuOpen) return;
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
  RECT icon{};
  if (atIcon && m_tray && m_tray->IconRect(icon)) {
    at = {(icon.left + icon.right) / 2, (icon.top + icon.bottom) / 2};
  } else {
    ::GetCursorPos(&at);
  }
  ::SetForegroundWindow(Handle());
  m_trayMenuOpen = true;
  const UINT command = static_cast<UINT>(
      ::TrackPopupMenu(popup, TPM_RETURNCMD | TPM_RIGHTBUTTON, at.x, at.y, 0, Handle(), nullptr));
  m_trayMenuOpen = false;
  if (!atIcon) m_buttonMenuClosed = ::GetTickCount();
  if (command != 0) ::PostMessageW(Handle(), WM_COMMAND, command, 0);
  ::PostMessageW(Handle(), WM_NULL, 0, 0);
  // The notification area gets the keyboard focus back (the user may go on
  // with the arrow keys there).
  if (atIcon && m_tray) m_tray->ReturnFocus();
}

LRESULT CKVLODlg::OnTrayNotification(LPARAM event) {
  switch (LOWORD(event)) {
    case WM_RBUTTONUP:
      ShowTrayMenu();
      return 1;
    case WM_CONTEXTMENU:
      // The context-menu key or Shift+F10 on the focused icon; after a
      // right click the shell sends it as well, for the menu just shown.
      if (!m_trayMenuOpen && (m_buttonMenuClosed == 0 ||
                              ::GetTickCount() - m_buttonMenuClosed > ::GetDoubleClickTime())) {
        ShowTrayMenu(true);
      }
      return 1;
    case NIN_KEYSELECT:
      // Enter or Space on the focused icon: the same menu, its default
      // item (open the window) ready for the next Enter.
      ShowTrayMenu(true);
      return 1;
    case NIN_BALLOONUSERCLICK:
      ::SendMessageW(Handle(), WM_SYSCOMMAND, SC_RESTORE, 0);
      return 1;
    default:
      return 0;
  }
}

}  // namespace KVLO
