// A hyperlink on a static control: underlined text in the link colour (the
// theme's link colour in high contrast), a focus rectangle while focused,
// the hand cursor, and a click (or Space/Enter while focused) that opens its
// address with the shell. A font given later (WM_SETFONT, as for another
// DPI) is underlined as well. The static control is subclassed, so the link
// works on a control of a dialog template as well as on one created here.
#pragma once

#include <string>

#include "core/Handles.h"
#include "core/Platform.h"

namespace KVLO {

class CHyperLink {
 public:
  CHyperLink() = default;
  ~CHyperLink();
  CHyperLink(const CHyperLink&) = delete;
  CHyperLink& operator=(const CHyperLink&) = delete;

  // Creates a "STATIC" child with SS_NOTIFY and takes it over.
  bool Create(HWND parent, int id, const RECT& rect, const wchar_t* text);
  // Takes over an existing static control.
  bool Attach(HWND control);
  void SetAddress(std::wstring address) { m_address = std::move(address); }
  const std::wstring& Address() const { return m_address; }
  HWND Handle() const { return m_hwnd; }
  // Opens the address (ShellExecuteW "open"); false when there is none or
  // the shell refused it.
  virtual bool Open();

 private:
  void TakeFont(HFONT font);
  static LRESULT CALLBACK SubclassProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                                       UINT_PTR id, DWORD_PTR data);
  HWND m_hwnd = nullptr;
  std::wstring m_address;
  CGdiObject m_font;
};

}  // namespace KVLO
