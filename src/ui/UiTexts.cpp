/*
 * Loads resource strings and asks Yes/No questions captioned with the program's name.
 */
#include "ui/UiTexts.h"

#include "resource.h"

namespace KVLO {

std::wstring LoadResourceText(HMODULE resources, UINT id) {
  const wchar_t* text = nullptr;
  const int length =
      resources ? ::LoadStringW(resources, id, reinterpret_cast<LPWSTR>(&text), 0) : 0;
  return length > 0 && text != nullptr ? std::wstring(text, length) : std::wstring();
}

bool AskYesNo(HWND owner, HMODULE resources, UINT textId) {
  const std::wstring text = LoadResourceText(resources, textId);
  const std::wstring caption = LoadResourceText(resources, IDS_APP_NAME);
  return ::MessageBoxW(owner, text.c_str(), caption.c_str(), MB_YESNO | MB_ICONQUESTION) == IDYES;
}

}  // namespace KVLO
