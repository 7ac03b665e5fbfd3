/*
 * Keeps one icon in the shell's notification area through a hidden window whose procedure routes
 * the shell's callback, the animation timer and Explorer's TaskbarCreated message. Create must run
 * first: it makes the window, adds the icon and builds the state image list, which SetIcon,
 * AddIcons and StartAnimation need. m_data is the single NOTIFYICONDATAW every shell call reuses,
 * so each call changes only the fields its flags name. An animation cycles m_frames on a timer,
 * and StopAnimation puts back the default icon and tooltip, then the selected state image.
 */
#include "ui/TrayIcon.h"

#include <algorithm>

#include "core/LogFile.h"

KVLO_LOG_MODULE("TrayIcon");

namespace KVLO {

namespace {

constexpr int kCreateAttempts = 10;
constexpr DWORD kCreateRetryMs = 500;
constexpr UINT kShellVersion = 3;

// The notification area shows icons at the small icon size of the system's
// DPI (16 pixels at 100 %, 24 at 150 %, 32 at 200 %).
int SmallIconSize() { return ::GetSystemMetrics(SM_CXSMICON); }

HICON LoadSmallIcon(HMODULE module, UINT id) {
  return static_cast<HICON>(::LoadImageW(module, MAKEINTRESOURCEW(id), IMAGE_ICON,
                                         ::GetSystemMetrics(SM_CXSMICON),
                                         ::GetSystemMetrics(SM_CYSMICON), LR_SHARED));
}

template <size_t N>
void CopyCut(wchar_t (&target)[N], const wchar_t* text, size_t limit) {
  // The cut is the smallest of the text's length, `limit` and N - 1, so the terminator always
  // fits, and a null text gives an empty string. Example: 200 characters copied into the
  // 128-character szTip with limit 127 keep the first 127.
  size_t length = text ? std::min(std::wcslen(text), std::min(limit, N - 1)) : 0;
  std::copy(text, text + length, target);
  target[length] = L'\0';
}

BOOL CALLBACK FindTrayChild(HWND child, LPARAM data) {
  auto* result = reinterpret_cast<RECT*>(data);
  wchar_t name[64] = {};
  ::GetClassNameW(child, name, 64);
  // The rectangle starts as the taskbar's; the notification child replaces it, then the clock
  // trims it.
  if (std::wcscmp(name, L"TrayNotifyWnd") == 0) {
    ::GetWindowRect(child, result);
  } else if (std::wcscmp(name, L"TrayClockWClass") == 0) {
    RECT clock{};
    ::GetWindowRect(child, &clock);
    // A clock ending more than 5 pixels above the area's bottom sits above the icons, so the area
    // starts below it; otherwise it sits to their right and the area ends at its left. Example:
    // with an area bottom of 1080 and a clock bottom of 1080, the clock is not below 1075, so
    // right becomes the clock's left.
    if (clock.bottom < result->bottom - 5) {
      result->top = clock.bottom;
    } else {
      result->right = clock.left;
    }
    // FALSE ends the enumeration once the clock has trimmed the rectangle.
    return FALSE;
  }
  return TRUE;
}

}  // namespace

CTrayIcon::CTrayIcon(HMODULE resources) : m_resources(resources) {}

CTrayIcon::~CTrayIcon() {
  // The timer belongs to the window, so it is killed while the window still exists; the icon is
  // deleted under the same hWnd and uID it was added with.
  if (m_animationTimer != 0 && Handle() != nullptr) ::KillTimer(Handle(), m_animationTimer);
  m_stateImages.Reset();
  if (m_added) ::Shell_NotifyIconW(NIM_DELETE, &m_data);
  m_added = false;
}

bool CTrayIcon::Create(const wchar_t* caption, HWND owner, UINT iconId, UINT menuId,
                       UINT defaultItem, bool defaultByPosition) {
  m_owner = owner;
  m_defaultItem = defaultItem;
  m_defaultByPosition = defaultByPosition;
  m_defaultIcon = LoadSmallIcon(m_resources, iconId);
  m_defaultTooltip = caption ? caption : L"";
  m_data = {};
  m_data.cbSize = sizeof(m_data);
  m_data.uID = menuId;
  m_data.uCallbackMessage = kCallbackMessage;
  // The window is made once; later attempts only retry adding the icon. After the tenth failure it
  // gives up without a last sleep, so there are at most nine 500 ms waits.
  for (int attempt = 0;; ++attempt) {
    if ((Handle() != nullptr ||
         CWindow::Create(0, L"KVLO.TrayIcon", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr)) &&
        AddToShell()) {
      // Explorer's TaskbarCreated after a restart reaches an elevated
      // program's icon window too.
      AllowMessageFromLowerLevels(Handle(), ::RegisterWindowMessageW(L"TaskbarCreated"));
      break;
    }
    KVLO_LOG(L"CXTTrayIcon::Create failed %d", static_cast<int>(::GetLastError()));
    if (attempt + 1 == kCreateAttempts) return false;
    ::Sleep(kCreateRetryMs);
  }
  m_stateImages.Reset(::ImageList_Create(SmallIconSize(), SmallIconSize(), ILC_COLOR32, 20, 0));
  // A missing list is only logged; SetIcon, AddIcons' selection and StartAnimation then return
  // false.
  if (!m_stateImages) KVLO_LOG(L"ImageList_Create failed %d", static_cast<int>(::GetLastError()));
  m_data.uVersion = kShellVersion;
  // NIM_SETVERSION goes on a copy whose flags are cleared, leaving m_data's own flags as
  // AddToShell set them.
  NOTIFYICONDATAW version = m_data;
  version.uFlags = 0;
  ::Shell_NotifyIconW(NIM_SETVERSION, &version);
  return true;
}

bool CTrayIcon::AddToShell() {
  // Also runs on TaskbarCreated, so a re-added icon comes back with the default icon and tooltip,
  // not the last state image or frame.
  m_data.hWnd = Handle();
  m_data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  m_data.hIcon = m_defaultIcon;
  CopyCut(m_data.szTip, m_defaultTooltip.c_str(), 127);
  m_added = ::Shell_NotifyIconW(NIM_ADD, &m_data) != FALSE;
  return m_added;
}

bool CTrayIcon::Modify(UINT flags) {
  // Before the icon is added, or after a failed add, nothing is sent and the result is false.
  if (!m_added) return false;
  m_data.uFlags = flags;
  return ::Shell_NotifyIconW(NIM_MODIFY, &m_data) != FALSE;
}

void CTrayIcon::ShowShellIcon(HICON icon) {
  m_data.hIcon = icon;
  Modify(NIF_ICON);
}

int CTrayIcon::ImageSize() const {
  int width = 0;
  int height = 0;
  if (m_stateImages) ::ImageList_GetIconSize(m_stateImages.Get(), &width, &height);
  return width;
}

int CTrayIcon::StateImageCount() const {
  return m_stateImages ? ::ImageList_GetImageCount(m_stateImages.Get()) : 0;
}

bool CTrayIcon::AddIcons(UINT pngId, int select) {
  if (!AddPngStrip(m_stateImages, m_resources, pngId, SmallIconSize())) return false;
  if (select != -1 && select != m_currentImage) {
    m_currentImage = select;
    SetIcon(select);
  }
  return true;
}

bool CTrayIcon::SetIcon(int index) {
  if (!m_stateImages) return false;
  // Indexes from kImageLimit up are resource identifiers; that icon is loaded shared and not kept
  // in m_heldIcon.
  if (index >= kImageLimit) {
    HICON icon = LoadSmallIcon(m_resources, static_cast<UINT>(index));
    if (icon == nullptr) return false;
    ShowShellIcon(icon);
    return true;
  }
  // A negative index or a failed extraction falls back to the default icon and reports false.
  CIcon icon(index >= 0 ? ::ImageList_GetIcon(m_stateImages.Get(), index, ILD_NORMAL) : nullptr);
  if (!icon) {
    ShowShellIcon(m_defaultIcon);
    return false;
  }
  ShowShellIcon(icon.Get());
  // The extracted icon is kept alive while shown; the previous one is freed only after the shell
  // has been given the new one.
  m_heldIcon = std::move(icon);
  return true;
}

bool CTrayIcon::SetAnimationIcons(const UINT* ids, int count) {
  if (!m_stateImages || ids == nullptr) return false;
  // Every icon is loaded before the frames change, so a missing resource returns false and leaves
  // the current frames as they were; these icons are not shared, so each CIcon owns its own.
  if (count > 0) {
    std::vector<Frame> frames;
    for (int i = 0; i < count; ++i) {
      HICON icon = static_cast<HICON>(::LoadImageW(m_resources, MAKEINTRESOURCEW(ids[i]),
                                                   IMAGE_ICON, ::GetSystemMetrics(SM_CXSMICON),
                                                   ::GetSystemMetrics(SM_CYSMICON), 0));
      if (icon == nullptr) return false;
      frames.push_back(Frame{CIcon(icon), {}});
    }
    m_frames = std::move(frames);
    return true;
  }
  // The strip path drops the old frames first, and it reports true only when every image of the
  // strip became a frame.
  m_frames.clear();
  m_frame = -1;
  CImageList strip;
  if (!AddPngStrip(strip, m_resources, ids[0], SmallIconSize())) return false;
  const int images = ::ImageList_GetImageCount(strip.Get());
  for (int i = 0; i < images; ++i) {
    CIcon icon(::ImageList_GetIcon(strip.Get(), i, ILD_NORMAL));
    if (!icon) break;
    m_frames.push_back(Frame{std::move(icon), {}});
  }
  return FrameCount() == images;
}

bool CTrayIcon::StartAnimation(UINT milliseconds) {
  if (!m_stateImages || Handle() == nullptr || m_frames.empty()) return false;
  // Starting from -1 makes the immediate ShowFrame show frame 0; the timer then advances one frame
  // per tick.
  m_frame = -1;
  m_animationTimer = ::SetTimer(Handle(), kAnimationTimerId, milliseconds, nullptr);
  if (m_animationTimer == 0) return false;
  ShowFrame();
  return true;
}

void CTrayIcon::StopAnimation() {
  if (m_animationTimer == 0) return;
  ::KillTimer(Handle(), m_animationTimer);
  m_animationTimer = 0;
  m_frame = -1;
  // The default tooltip and icon come back, then the selected state image.
  CopyCut(m_data.szTip, m_defaultTooltip.c_str(), 127);
  m_data.hIcon = m_defaultIcon;
  Modify(NIF_ICON | NIF_TIP);
  if (m_currentImage != -1) SetIcon(m_currentImage);
}

void CTrayIcon::ShowFrame() {
  if (m_frames.empty()) return;
  // Frames wrap around: with 4 frames the index goes -1, 0, 1, 2, 3, 0.
  m_frame = (m_frame + 1) % FrameCount();
  const Frame& frame = m_frames[m_frame];
  UINT flags = NIF_ICON;
  m_data.hIcon = frame.icon.Get();
  // A frame without a tooltip leaves the current tip as it is.
  if (!frame.tooltip.empty()) {
    CopyCut(m_data.szTip, frame.tooltip.c_str(), 127);
    flags |= NIF_TIP;
  }
  Modify(flags);
}

bool CTrayIcon::SetTooltipText(const wchar_t* text) {
  std::wstring tip = text ? text : L"";
  // Doubled ampersands become single ones until none is left...
  for (size_t at; (at = tip.find(L"&&")) != std::wstring::npos;) tip.erase(at, 1);
  // ...then each one is written three times.
  for (size_t at = 0; (at = tip.find(L'&', at)) != std::wstring::npos; at += 3) {
    // Stepping 3 past each found ampersand skips the two just inserted. Example: "a&&&&b" shrinks
    // to "a&b", then becomes "a&&&b".
    tip.insert(at + 1, L"&&");
  }
  // The new text is also the default that StopAnimation and a re-add restore.
  m_defaultTooltip = tip;
  CopyCut(m_data.szTip, tip.c_str(), 127);
  return Modify(NIF_TIP);
}

bool CTrayIcon::ShowBalloonTip(const wchar_t* text, const wchar_t* title, DWORD kind,
                               UINT seconds) {
  CopyCut(m_data.szInfo, text, 255);
  CopyCut(m_data.szInfoTitle, title, 63);
  m_data.dwInfoFlags = kind;
  // The shell takes milliseconds: 5 seconds become 5000.
  m_data.uTimeout = seconds * 1000;
  return Modify(NIF_INFO);
}

LRESULT CTrayIcon::OnTrayNotification(WPARAM id, LPARAM event) {
  // The owner gets each notification first through kCallbackMessage; a nonzero answer means it
  // handled the event, and nothing below runs.
  if (id != m_data.uID || m_owner == nullptr) return 0;
  if (::SendMessageW(m_owner, kCallbackMessage, id, event) != 0) return 1;
  // With shell version 3 the low word of `event` carries the mouse or keyboard event.
  switch (LOWORD(event)) {
    case WM_CONTEXTMENU:
    case WM_RBUTTONUP:
    case NIN_KEYSELECT: {
      // TrackPopupMenu runs its own message loop, in which further notifications arrive; this flag
      // keeps a second menu from opening inside it.
      if (m_menuOpen) return 1;
      CMenu menu(::LoadMenuW(m_resources, MAKEINTRESOURCEW(m_data.uID)));
      HMENU popup = menu ? ::GetSubMenu(menu.Get(), 0) : nullptr;
      if (popup == nullptr) return 0;
      ::SetMenuDefaultItem(popup, m_defaultItem, m_defaultByPosition);
      // A point saved at WM_RBUTTONDOWN is used once and cleared; (0, 0) means none, so the cursor
      // position is taken instead.
      POINT at = m_savedPoint;
      if (at.x != 0 || at.y != 0) {
        m_savedPoint = {0, 0};
      } else {
        ::GetCursorPos(&at);
      }
      ::SetForegroundWindow(m_owner);
      m_menuOpen = true;
      // The owner is made foreground before the menu and sent WM_NULL after it, so the menu closes
      // when the user clicks elsewhere. TPM_RETURNCMD returns the chosen item instead of sending
      // it, giving 0 when the menu is dismissed, and the command is posted in either case.
      UINT command = static_cast<UINT>(
          ::TrackPopupMenu(popup, TPM_RETURNCMD | TPM_RIGHTALIGN, at.x, at.y, 0, m_owner, nullptr));
      m_menuOpen = false;
      menu.Reset();
      ::PostMessageW(m_owner, WM_NULL, 0, 0);
      ReturnFocus();
      ::PostMessageW(m_owner, WM_COMMAND, command, 0);
      return 1;
    }
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case NIN_SELECT:
      return 1;
    case WM_RBUTTONDOWN:
      // A failed GetCursorPos leaves (0, 0), so the menu then opens at the cursor.
      if (!::GetCursorPos(&m_savedPoint)) m_savedPoint = {0, 0};
      return 1;
    case WM_LBUTTONDBLCLK:
      ::SendMessageW(m_owner, WM_COMMAND, m_defaultItem, 0);
      return 1;
    default:
      return 0;
  }
}

LRESULT CTrayIcon::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kCallbackMessage) return OnTrayNotification(wParam, lParam);
  if (message == WM_TIMER && wParam == kAnimationTimerId) {
    ShowFrame();
    return 0;
  }
  // Explorer started again: the icon is added anew.
  static const UINT taskbarCreated = ::RegisterWindowMessageW(L"TaskbarCreated");
  // The message number is registered once per process; a zero result from RegisterWindowMessageW
  // must not match, since 0 is WM_NULL.
  if (message == taskbarCreated && taskbarCreated != 0) {
    AddToShell();
    return 0;
  }
  return CWindow::WindowProc(message, wParam, lParam);
}

void CTrayIcon::ReturnFocus() {
  NOTIFYICONDATAW focus = m_data;
  focus.uFlags = 0;
  // NIM_SETFOCUS goes on a copy with no flags, and only for an icon the shell has.
  if (m_added) ::Shell_NotifyIconW(NIM_SETFOCUS, &focus);
}

bool CTrayIcon::IconRect(RECT& rect) const {
  using GetRect = HRESULT(WINAPI*)(const NOTIFYICONIDENTIFIER*, RECT*);
  // Looked up once per process; where shell32 lacks the function, the rectangle is never
  // available.
  static const auto getRect = reinterpret_cast<GetRect>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"shell32.dll"), "Shell_NotifyIconGetRect")));
  if (getRect == nullptr || !m_added) return false;
  NOTIFYICONIDENTIFIER icon{};
  icon.cbSize = sizeof(icon);
  icon.hWnd = m_data.hWnd;
  icon.uID = m_data.uID;
  // An empty rectangle counts as a failure too.
  return SUCCEEDED(getRect(&icon, &rect)) && !::IsRectEmpty(&rect);
}

RECT CTrayIcon::NotificationAreaRect() {
  RECT result{};
  // First choice: the taskbar window, narrowed by FindTrayChild to the icons' area.
  if (HWND taskbar = ::FindWindowW(L"Shell_TrayWnd", nullptr)) {
    ::GetWindowRect(taskbar, &result);
    ::EnumChildWindows(taskbar, FindTrayChild, reinterpret_cast<LPARAM>(&result));
    return result;
  }
  APPBARDATA bar{};
  bar.cbSize = sizeof(bar);
  if (::SHAppBarMessage(ABM_GETTASKBARPOS, &bar)) {
    const RECT& r = bar.rc;
    // Without that window, a guess from the taskbar's edge: on a vertical bar, a strip 100 to 16
    // pixels above its bottom; otherwise, 100 to 16 pixels left of its right edge.
    if (bar.uEdge == ABE_LEFT || bar.uEdge == ABE_RIGHT) {
      return RECT{r.left, r.bottom - 100, r.right, r.bottom - 16};
    }
    return RECT{r.right - 100, r.top, r.right - 16, r.bottom};
  }
  RECT work{};
  ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  // Last resort: a 150 by 30 pixel corner at the bottom right of the work area.
  return RECT{work.right - 150, work.bottom - 30, work.right, work.bottom};
}

void CTrayIcon::MinimizeToTray(HWND window) {
  ANIMATIONINFO animation{sizeof(animation), 0};
  ::SystemParametersInfoW(SPI_GETANIMATION, sizeof(animation), &animation, 0);
  // The caption animates toward the notification area only when the system's minimize animation
  // setting is on.
  if (animation.iMinAnimate) {
    RECT from{};
    ::GetWindowRect(window, &from);
    RECT to = NotificationAreaRect();
    ::DrawAnimatedRects(window, IDANI_CAPTION, &from, &to);
  }
  ::ShowWindow(window, SW_HIDE);
  // Resends the current icon and tooltip after the window is hidden.
  Modify(NIF_ICON | NIF_TIP);
}

void CTrayIcon::MaximizeFromTray(HWND window) {
  ANIMATIONINFO animation{sizeof(animation), 0};
  ::SystemParametersInfoW(SPI_GETANIMATION, sizeof(animation), &animation, 0);
  if (animation.iMinAnimate) {
    RECT from = NotificationAreaRect();
    RECT to{};
    ::GetWindowRect(window, &to);
    ::DrawAnimatedRects(window, IDANI_CAPTION, &from, &to);
  }
  ::ShowWindow(window, SW_SHOW);
}

}  // namespace KVLO
