// The dots per inch a window is drawn for, and the system's metrics and
// fonts for them. The program declares itself aware of each monitor's
// scaling, so nothing is scaled for it: every size in pixels it draws with
// comes through here. The functions of later Windows versions are looked up
// at run time; where a system lacks them, the system's one DPI counts.
#pragma once

#include "core/Platform.h"

namespace KVLO {

// The messages of a DPI change (Windows 8.1 and 10; the program is built
// for Windows 7's headers): to a top-level window (wParam the new DPI,
// lParam the suggested window rectangle), and to its children afterwards.
constexpr UINT kDpiChangedMessage = 0x02E0;
constexpr UINT kDpiChangedAfterParentMessage = 0x02E3;

// The DPI that designs are made for (100 %).
constexpr UINT kDesignDpi = 96;

// The DPI of the system (all monitors at start-up, or the one monitor).
UINT SystemDpi();
// The DPI of `window`'s monitor as the window knows it (the system's where
// the system has no per-window DPI, or for no window).
UINT WindowDpi(HWND window);
// `value` in pixels at 96 DPI, in pixels at `dpi` (rounded).
int ScaleForDpi(int value, UINT dpi);
// GetSystemMetrics for `dpi`.
int MetricForDpi(int index, UINT dpi);
// The system's message font for `dpi`; false when the system gives none.
bool MessageFontForDpi(UINT dpi, LOGFONTW& font);
// AdjustWindowRectEx for `dpi`.
bool AdjustWindowRectForDpi(RECT& rect, DWORD style, DWORD exStyle, UINT dpi);
// The DPI a WM_DPICHANGED message names (its wParam's low word).
inline UINT DpiOfChange(WPARAM wParam) { return LOWORD(wParam); }
// Takes the rectangle a WM_DPICHANGED message suggests (its lParam).
void TakeSuggestedRect(HWND window, LPARAM suggested);

}  // namespace KVLO
