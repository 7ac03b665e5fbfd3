#include "ui/DialogFont.h"

#include <map>

#include "core/Handles.h"
#include "ui/Dpi.h"

namespace KVLO {

namespace {

BOOL CALLBACK SetChildFont(HWND child, LPARAM font) {
  ::SendMessageW(child, WM_SETFONT, static_cast<WPARAM>(font), TRUE);
  return TRUE;
}

}  // namespace

bool SetDialogFont(HWND dialog) { return SetDialogFont(dialog, WindowDpi(dialog)); }

bool SetDialogFont(HWND dialog, UINT dpi) {
  if (dialog == nullptr || !::IsWindow(dialog)) return false;
  // One font per DPI for the whole process, made on first use and given
  // back when it ends.
  static std::map<UINT, CGdiObject> fonts;
  CGdiObject& messageFont = fonts[dpi];
  if (!messageFont) {
    LOGFONTW font{};
    if (MessageFontForDpi(dpi, font)) messageFont.Reset(::CreateFontIndirectW(&font));
  }
  if (!messageFont) return false;
  LPARAM font = reinterpret_cast<LPARAM>(messageFont.Get());
  ::SendMessageW(dialog, WM_SETFONT, static_cast<WPARAM>(font), TRUE);
  ::EnumChildWindows(dialog, SetChildFont, font);
  return true;
}

}  // namespace KVLO
