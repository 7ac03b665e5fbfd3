#include "ui/DialogFont.h"

#include <cstddef>

#include "core/Handles.h"

namespace KVLO {

namespace {

BOOL CALLBACK SetChildFont(HWND child, LPARAM font) {
  ::SendMessageW(child, WM_SETFONT, static_cast<WPARAM>(font), TRUE);
  return TRUE;
}

}  // namespace

bool SetDialogFont(HWND dialog) {
  if (dialog == nullptr || !::IsWindow(dialog)) return false;
  // Made once for the whole process and given back when it ends.
  static CGdiObject messageFont;
  if (!messageFont) {
    // The structure as it was before the padded-border field: 500 bytes,
    // which every Windows version accepts.
    NONCLIENTMETRICSW metrics{};
    constexpr UINT kMetricsBytes = 500;
    static_assert(offsetof(NONCLIENTMETRICSW, lfMessageFont) + sizeof(LOGFONTW) == kMetricsBytes);
    metrics.cbSize = kMetricsBytes;
    if (::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, kMetricsBytes, &metrics, 0)) {
      messageFont.Reset(::CreateFontIndirectW(&metrics.lfMessageFont));
    }
  }
  if (!messageFont) return false;
  LPARAM font = reinterpret_cast<LPARAM>(messageFont.Get());
  ::SendMessageW(dialog, WM_SETFONT, static_cast<WPARAM>(font), TRUE);
  ::EnumChildWindows(dialog, SetChildFont, font);
  return true;
}

}  // namespace KVLO
