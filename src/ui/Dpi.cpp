/*
 * Gets the DPI of the system and of a window, and the system metrics, message font and window
 * rectangle for any DPI. Each newer user32 function is looked up once per process through a
 * function-local static. When a function is missing, the code falls back to the older call and
 * scales its result from the system DPI.
 */
#include "ui/Dpi.h"

#include <cstddef>

namespace KVLO {

namespace {

// Looked up once in user32, which every process of the program has loaded.
template <typename Function>
Function User32(const char* name) {
  // Gives null when the function is missing; every caller checks for that before calling.
  return reinterpret_cast<Function>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"user32.dll"), name)));
}

using GetDpiForSystemFunction = UINT(WINAPI*)();
using GetDpiForWindowFunction = UINT(WINAPI*)(HWND);
using GetSystemMetricsForDpiFunction = int(WINAPI*)(int, UINT);
using SystemParametersInfoForDpiFunction = BOOL(WINAPI*)(UINT, UINT, PVOID, UINT, UINT);
using AdjustWindowRectExForDpiFunction = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);

// The structure as it was before the padded-border field: 500 bytes, which
// every Windows version accepts.
constexpr UINT kMetricsBytes = 500;
// The message font must end exactly at byte 500, so a buffer this size still holds lfMessageFont.
static_assert(offsetof(NONCLIENTMETRICSW, lfMessageFont) + sizeof(LOGFONTW) == kMetricsBytes);

}  // namespace

UINT SystemDpi() {
  static const auto forSystem = User32<GetDpiForSystemFunction>("GetDpiForSystem");
  if (forSystem != nullptr) {
    const UINT dpi = forSystem();
    if (dpi != 0) return dpi;
  }
  HDC screen = ::GetDC(nullptr);
  // LOGPIXELSX of the screen; 96 is the last resort when neither source gives a positive value.
  const int dpi = screen != nullptr ? ::GetDeviceCaps(screen, LOGPIXELSX) : 0;
  if (screen != nullptr) ::ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : kDesignDpi;
}

UINT WindowDpi(HWND window) {
  static const auto forWindow = User32<GetDpiForWindowFunction>("GetDpiForWindow");
  if (window != nullptr && forWindow != nullptr) {
    const UINT dpi = forWindow(window);
    // GetDpiForWindow gives 0 for an invalid window, which then falls back to the system DPI.
    if (dpi != 0) return dpi;
  }
  return SystemDpi();
}

int ScaleForDpi(int value, UINT dpi) {
  // For example, 16 at 144 DPI gives 16 × 144 / 96 = 24.
  return ::MulDiv(value, static_cast<int>(dpi), static_cast<int>(kDesignDpi));
}

int MetricForDpi(int index, UINT dpi) {
  static const auto forDpi = User32<GetSystemMetricsForDpiFunction>("GetSystemMetricsForDpi");
  if (forDpi != nullptr) return forDpi(index, dpi);
  // Scales the metric from the system DPI: a 17-pixel scroll bar at a system DPI of 96 becomes 17
  // × 144 / 96 = 25.5, rounded to 26, at 144 DPI.
  return ::MulDiv(::GetSystemMetrics(index), static_cast<int>(dpi), static_cast<int>(SystemDpi()));
}

bool MessageFontForDpi(UINT dpi, LOGFONTW& font) {
  static const auto forDpi =
      User32<SystemParametersInfoForDpiFunction>("SystemParametersInfoForDpi");
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = kMetricsBytes;
  if (forDpi != nullptr &&
      forDpi(SPI_GETNONCLIENTMETRICS, kMetricsBytes, &metrics, 0, dpi) != FALSE) {
    font = metrics.lfMessageFont;
    return true;
  }
  // Without the function the system's metrics are for the system's DPI.
  if (!::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, kMetricsBytes, &metrics, 0)) return false;
  font = metrics.lfMessageFont;
  // The height is scaled from the system DPI to the requested one: -12 at 96 becomes -18 at 144.
  font.lfHeight = ::MulDiv(font.lfHeight, static_cast<int>(dpi), static_cast<int>(SystemDpi()));
  return true;
}

bool AdjustWindowRectForDpi(RECT& rect, DWORD style, DWORD exStyle, UINT dpi) {
  static const auto forDpi = User32<AdjustWindowRectExForDpiFunction>("AdjustWindowRectExForDpi");
  if (forDpi != nullptr) return forDpi(&rect, style, FALSE, exStyle, dpi) != FALSE;
  // The fallback ignores `dpi` and uses the system's metrics.
  return ::AdjustWindowRectEx(&rect, style, FALSE, exStyle) != FALSE;
}

void TakeSuggestedRect(HWND window, LPARAM suggested) {
  const auto* rect = reinterpret_cast<const RECT*>(suggested);
  if (window == nullptr || rect == nullptr) return;
  ::SetWindowPos(window, nullptr, rect->left, rect->top, rect->right - rect->left,
                 rect->bottom - rect->top, SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace KVLO
