// The program's only top-level window (template 206): the header bar, the
// settings sheet on frame 1020, and the buttons start (1009), close or
// cancel (1014) and save (1048). It owns the notification-area icon and the
// status popup, turns the worker's messages into visible state (buttons,
// tray image, animation, tooltip, balloons and popup texts), saves the job,
// starts a pass on request, cancels a running one and hides in the
// notification area instead of the taskbar. User-interface thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/HeaderBar.h"
#include "app/OverdueWatch.h"
#include "app/PropertySheetExt.h"
#include "app/StatusPopup.h"
#include "core/CommunicationObject.h"
#include "engine/Configuration.h"
#include "ui/TrayIcon.h"
#include "ui/WaitCursor.h"
#include "ui/Window.h"

namespace KVLO {

class CEventMedium;

class CKVLODlg : public CDialog {
 public:
  static constexpr UINT kTemplateId = 206;
  static constexpr int kStart = 1009;
  static constexpr int kCloseOrCancel = 1014;
  static constexpr int kFrame = 1020;
  static constexpr int kSave = 1048;
  static constexpr int kShowWindow = 1044;
  static constexpr int kTogglePopup = 1046;
  static constexpr int kPopupLink = 1047;
  static constexpr int kSheetId = 300;
  static constexpr int kHelpCommand = 57670;  // ID_HELP: the maker's web page
  static constexpr UINT_PTR kSplashTimer = 2;
  // Now and then the window compares what it shows with the pass state the
  // worker publishes, so a lost message cannot leave it running or idle.
  static constexpr UINT_PTR kStateTimer = 3;
  static constexpr UINT kStateCheckMs = 1000;
  // Now and then the window looks whether the job's backups became overdue.
  static constexpr UINT_PTR kOverdueTimer = 4;
  static constexpr UINT kOverdueCheckMs = 60000;
  static constexpr UINT kSplashMs = 2500;
  static constexpr size_t kDetailLimit = 40;
  // Tray images.
  static constexpr int kImageIdle = 0;
  static constexpr int kImageSucceeded = 1;
  static constexpr int kImageFailed = 2;
  static constexpr int kImageNotRunnable = 3;
  // No pass has completed for the job's overdue days (shown while idle).
  static constexpr int kImageOverdue = 4;
  static constexpr UINT kAnimationMs = 40;
  static constexpr UINT kBalloonSeconds = 10;

  // Status codes of UpdateStatus.
  enum StatusCode : int {
    kSearching = 2,
    kPassBegins = 3,
    kPassEnded = 4,
    kCurrentItem = 5,
    kCopyProgress = 6,
    kStateText = 7,
    kFileErrors = 8,
  };

  // What the window works with; tests hand in their own.
  struct Services {
    CConfiguration* configuration = nullptr;        // null: the process's job
    CEventMedium* history = nullptr;                // null: the process's history
    CCommunicationObject* communication = nullptr;  // null: the process's
    // Asks the user (MessageBoxW's arguments and answer); null: MessageBoxW.
    std::function<int(HWND owner, const std::wstring& text, const std::wstring& caption, UINT type)>
        messageBox;
    // Called after a runnable job was saved (the scheduled task follows it).
    std::function<void()> jobSaved;
    // Called when the window has shown for the splash time.
    std::function<void()> hideSplash;
    // Called when the user's session ends (the program ends with it): the
    // program's shutdown, before the window closes.
    std::function<void()> sessionEnding;
    // The settings pages' device list (null: the process's) and the
    // registry's display setting read at start-up (none: the job decides).
    CDiskMgmt::CMember* devices = nullptr;
    std::optional<ULONG> displaySettings;
    // The local time now, for the overdue warning (null: the system's).
    COverdueWatch::Clock localTime;
    // Whether an end request is the setup program's (null: the end mark
    // kEndRequestMark is there, made by an administrator).
    std::function<bool()> endRequestAllowed;
  };

  // The name of the registered window message that ends the program
  // without its closing question, as the setup program does before it
  // replaces or removes the program's files (it broadcasts the message to
  // every top-level window). The window ends the program at once when no
  // pass runs, else as soon as the running pass has ended: a pass is never
  // cut short by it. The window answers 1.
  //
  // Any process of the desktop can send the message, and the window never
  // lets it through the message filter of an elevated program (the setup
  // program and the uninstaller run elevated themselves). It is obeyed only
  // while the event kEndRequestMark exists with Administrators or the
  // system as its owner, which only an elevated process can make: the setup
  // program makes it before it sends the request and closes it once the
  // program has ended. Otherwise the request is logged and changes nothing.
  static constexpr wchar_t kEndRequestName[] = L"ZorvikKavlo.EndProgram";
  static constexpr wchar_t kEndRequestMark[] = L"Global\\ZorvikKavlo.EndRequest";
  static UINT EndRequestMessage();

  CKVLODlg(HMODULE resources, Services services);
  ~CKVLODlg() override;

  void SetStartMinimized(bool minimized) { m_startMinimized = minimized; }
  // The worker's start-now and configuration-changed events and the
  // watcher's configuration-changed event (borrowed).
  void SetEvents(HANDLE startEvent, HANDLE workerChanged, HANDLE watcherChanged);

  // Applies a status of the worker side (the codes above); `text` may be null.
  virtual void UpdateStatus(int code, uint32_t value, const wchar_t* text);
  // The result text of a pass: empty for 0; else string 136 (kind 2) or 135
  // (kind 4) with the code, a line break and the status's description.
  std::wstring FormatResultText(int kind, NTSTATUS status) const;
  // The tooltip of control `id`: start 118 (enabled) or 140, close 123,
  // save 124, any other control the string of its own number.
  std::wstring TooltipText(int id) const;
  // The incomplete-save message for `job`; empty when the job is complete.
  std::wstring IncompleteJobText(const JobConfiguration& job) const;

  // State, for the owner and the tests.
  bool IsRunning() const { return m_running; }
  // An edit of the job that is not saved yet: set by every edit of a page,
  // cleared only by a save that reached the disk.
  bool IsEdited() const { return m_edited; }
  bool IsEndRequested() const { return m_endRequested; }
  bool IsHiddenInTray() const { return m_hiddenInTray; }
  bool IsReady() const { return m_ready; }
  bool IsPopupShown() const { return m_popupShown; }
  NTSTATUS LastResult() const { return m_lastResult; }
  uint32_t ErrorCount() const { return m_errorCount; }
  CTrayIcon* Tray() const { return m_tray.get(); }
  // The state image the tray icon was last given (-1: none).
  int TrayImage() const { return m_trayImage; }
  // Whether the overdue warning is shown (image, tooltip, popup).
  bool IsOverdueShown() const { return m_overdueShown; }
  // The tray icon's tooltip as last set.
  const std::wstring& TrayTooltip() const { return m_trayTooltip; }
  CStatusPopup* Popup() const { return m_popup.get(); }
  CPropertySheetExt* Sheet() const { return m_sheet.get(); }
  CHeaderWnd* Header() const { return m_header.get(); }
  const JobConfiguration& Job() const { return m_job; }

 protected:
  INT_PTR DialogProc(UINT message, WPARAM wParam, LPARAM lParam) override;
  BOOL OnInitDialog() override;
  bool OnCommand(WORD id, WORD code, HWND control) override;

 private:
  // The program's icon and the notification-area menu in the resource library.
  static constexpr UINT kIconId = 200;
  static constexpr UINT kMenuId = 201;

  std::wstring Text(UINT id) const;
  int Ask(const std::wstring& text, UINT type) const;
  void EnableItem(int id, bool enabled) const;
  // Sets the state image; while the overdue warning is shown it stands in
  // for every image but the one of a job that cannot run.
  void SetTrayImage(int image);
  void SetTrayTooltip(const std::wstring& text);
  // The tooltip of the idle icon: the program's name, or the overdue
  // warning while it is shown and no pass runs.
  std::wstring IdleTooltip() const;
  // Looks whether the stored job's backups are overdue and shows or clears
  // the warning (image, tooltip, popup texts, the balloon once a day);
  // while a pass runs only the flag follows.
  void UpdateOverdue();
  // Sizes the window around the sheet, the header and the buttons: centred
  // on the work area, or with its top left corner at `at`'s.
  void LayoutAroundSheet(const RECT* at = nullptr);
  void SetRunning(bool running);
  // Start, save and close-or-cancel as the running state, the edited flag
  // and the job on disk say.
  void UpdateButtons();
  // Whether the job on disk can run (read again after a failed save).
  bool StoredJobRunnable() const;
  // Applies a pass begin or end the worker published but whose message has
  // not come (it was lost) by the second look.
  void CheckPassState();
  // Takes the newest progress report from the shared slot and shows it.
  void ShowProgress();
  // Ends the program's open dialogs and message boxes (the end request's
  // first step): none of them can hold the end.
  void CloseOpenDialogs();
  // Before quitting with unsaved edits: asks whether to save them. True
  // when the program may end (saved, or the user lets them go).
  bool SaveBeforeQuitting();
  void OnStartNow();
  // True when the job was saved.
  bool OnSaveJob();
  void OnCloseOrCancel();
  void OnClose();
  void OnEndRequest();
  bool IsEndRequestAllowed() const;
  bool OnSysCommand(WPARAM command);
  void RestoreFromTray();
  void OnTogglePopup();
  LRESULT OnTrayNotification(LPARAM event);
  // The tray menu at the cursor (the right button), or for the keyboard at
  // the icon (`atIcon`).
  void ShowTrayMenu(bool atIcon = false);
  // Built again for `dpi` (WM_DPICHANGED): fonts, header, layout, at the
  // rectangle the system suggests.
  void OnDpiChanged(UINT dpi, const RECT* suggested);
  // The window's icons for `dpi`.
  void SetWindowIcons(UINT dpi);
  void OnDestroy();
  void OnHelp() const;
  void CreateTooltips();
  INT_PTR OnNotify(NMHDR* header);
  // The detail shown for the last result (codes 2 and 4).
  std::wstring ResultDetail(int kind) const;

  HMODULE m_resources;
  Services m_services;
  CConfiguration& m_configuration;
  CEventMedium* m_history;
  CCommunicationObject& m_communication;

  bool m_startMinimized = false;
  bool m_hiddenInTray = false;
  bool m_keepHidden = false;
  bool m_running = false;
  bool m_edited = false;
  bool m_endRequested = false;
  bool m_popupShown = false;
  // The tray menu is open; when the right button's menu closed (the shell's
  // WM_CONTEXTMENU after the button's own message is the same request).
  bool m_trayMenuOpen = false;
  DWORD m_buttonMenuClosed = 0;
  bool m_resultAvailable = false;
  bool m_ready = false;
  std::unique_ptr<CTrayIcon> m_tray;
  std::unique_ptr<CStatusPopup> m_popup;
  std::unique_ptr<CHeaderWnd> m_header;
  std::unique_ptr<CPropertySheetExt> m_sheet;
  std::unique_ptr<CWaitCursor> m_waitCursor;
  std::wstring m_title;
  HANDLE m_startEvent = nullptr;
  HANDLE m_workerChanged = nullptr;
  HANDLE m_watcherChanged = nullptr;
  UINT_PTR m_splashTimer = 0;
  CCommunicationObject::PassState m_passSeen;
  int m_passMismatches = 0;
  uint32_t m_savedPopupPosition = 0;
  NTSTATUS m_lastResult = 0;
  uint32_t m_errorCount = 0;
  JobConfiguration m_job;
  CIcon m_bigIcon;
  CIcon m_smallIcon;
  int m_trayImage = -1;
  // The image the state asks for, before the overdue warning stands in.
  int m_stateImage = -1;
  std::wstring m_trayTooltip;
  std::wstring m_overdueTooltip;
  COverdueWatch m_overdue;
  bool m_overdueShown = false;
  HWND m_tooltips = nullptr;
  std::wstring m_tooltipText;
};

}  // namespace KVLO
