// The program's icon in the notification area: a hidden window of its own
// receives the shell's callback message and hands it to OnTrayNotification;
// the icon shows a state image or the frames of an animation, both cut from
// PNG strips of the resource library; a context menu opens where the right
// button went down. Used on the user-interface thread only.
#pragma once

#include <string>
#include <vector>

#include "core/Platform.h"
#include "ui/ImageStrip.h"
#include "ui/Window.h"

#include <commctrl.h>
#include <shellapi.h>

namespace KVLO {

class CTrayIcon : private CWindow {
 public:
  static constexpr UINT kCallbackMessage = 10045;
  static constexpr UINT_PTR kAnimationTimerId = 1001;
  static constexpr int kImageLimit = 20;  // below: a state image; from here: an icon resource

  // Icons, menus and strips come from `resources`.
  explicit CTrayIcon(HMODULE resources);
  ~CTrayIcon() override;

  // Makes the hidden window and adds the icon (up to 10 attempts, 500 ms
  // apart, each failure logged), then the state image list (a failure is
  // logged and the icon works without it) and shell notification version 3.
  // `menuId` is also the icon's identifier.
  virtual bool Create(const wchar_t* caption, HWND owner, UINT iconId, UINT menuId,
                      UINT defaultItem, bool defaultByPosition);
  virtual void StopAnimation();
  virtual bool StartAnimation(UINT milliseconds);
  // count 0: ids[0] names a PNG strip whose images become the frames;
  // otherwise each id names an icon resource.
  virtual bool SetAnimationIcons(const UINT* ids, int count);
  // Appends strip `pngId` to the state images and selects `select` (-1: none).
  bool AddIcons(UINT pngId, int select);
  // Shows the text with every ampersand tripled (the shell shows one of three).
  virtual bool SetTooltipText(const wchar_t* text);
  // Below kImageLimit a state image (the default icon when it cannot be
  // made), otherwise an icon resource.
  virtual bool SetIcon(int index);
  // The shell's callback; 1 when handled.
  virtual LRESULT OnTrayNotification(WPARAM id, LPARAM event);
  virtual bool IsAnimating() const { return m_animationTimer != 0; }
  // The window that receives the notifications and menu commands from now on.
  void SetOwner(HWND owner) { m_owner = owner; }

  // `kind` NIIF_INFO (1) or NIIF_WARNING (2); the text is cut to 255 and the
  // title to 63 characters.
  bool ShowBalloonTip(const wchar_t* text, const wchar_t* title, DWORD kind, UINT seconds);
  void MinimizeToTray(HWND window);
  void MaximizeFromTray(HWND window);
  // Where the notification area is (screen coordinates).
  static RECT NotificationAreaRect();
  // The icon's rectangle on the screen, where the shell can tell it
  // (Shell_NotifyIconGetRect, looked up at run time); false otherwise.
  bool IconRect(RECT& rect) const;
  // Gives the keyboard focus back to the icon in the notification area
  // (after a menu opened from the keyboard).
  void ReturnFocus();

  // What the shell was last given and the icon's state, for the owner.
  HWND NotifyWindow() const { return Handle(); }
  UINT Id() const { return m_data.uID; }
  const NOTIFYICONDATAW& ShellData() const { return m_data; }
  int CurrentImage() const { return m_currentImage; }
  // The size of the state images (the small icon size of the system's DPI).
  int ImageSize() const;
  int StateImageCount() const;
  int FrameCount() const { return static_cast<int>(m_frames.size()); }
  int CurrentFrame() const { return m_frame; }
  bool IsMenuOpen() const { return m_menuOpen; }
  POINT SavedPoint() const { return m_savedPoint; }
  bool IsVisible() const { return m_added; }

 protected:
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

 private:
  struct Frame {
    CIcon icon;
    std::wstring tooltip;
  };
  bool AddToShell();
  bool Modify(UINT flags);
  void ShowFrame();
  void ShowShellIcon(HICON icon);

  HMODULE m_resources;
  HWND m_owner = nullptr;
  NOTIFYICONDATAW m_data{};
  bool m_added = false;
  UINT m_defaultItem = 0;
  bool m_defaultByPosition = false;
  HICON m_defaultIcon = nullptr;  // shared resource icon, not destroyed
  std::wstring m_defaultTooltip;
  CIcon m_heldIcon;  // the state image shown last
  std::vector<Frame> m_frames;
  int m_frame = -1;

  // The members the program adds to the notification layer.
  CImageList m_stateImages;
  UINT_PTR m_animationTimer = 0;
  int m_currentImage = -1;
  POINT m_savedPoint{0, 0};
  bool m_menuOpen = false;
};

}  // namespace KVLO
