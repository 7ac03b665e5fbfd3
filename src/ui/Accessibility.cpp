/*
 * Gives a dialog's controls accessible names taken from the label placed before them.
 * NameControlsAfterLabels creates the accessibility property service and walks the dialog's child
 * windows. For each reachable control that NeedsLabel accepts, LabelOf finds the nearest earlier
 * sibling whose text names it. NameFromLabel strips the access-key markers and trailing colons
 * from that text, and the result is set as the control's name. AccessKeyOf reads the access key
 * from the same kind of label text.
 */
#include "ui/Accessibility.h"

#include <cwchar>
#include <cwctype>

#include "core/Handles.h"
#include "core/LogFile.h"
#include "core/Status.h"

#include <oleacc.h>

KVLO_LOG_MODULE("Accessibility");

namespace KVLO {

namespace {

std::wstring ClassOf(HWND window) {
  // GetClassNameW writes at most 63 characters plus the terminator; if it fails, the zeroed buffer
  // yields an empty name.
  wchar_t name[64] = {};
  ::GetClassNameW(window, name, 64);
  return name;
}

std::wstring TextOf(HWND window) {
  const int length = ::GetWindowTextLengthW(window);
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  // The extra character holds the terminator; resizing to the count actually copied drops it, and
  // cuts the text short if it shrank between the two calls.
  text.resize(static_cast<size_t>(::GetWindowTextW(window, text.data(), length + 1)));
  return text;
}

// A static text (not an image or a frame) or a button of any kind: its
// text is its name.
bool NamesItself(HWND control) {
  const std::wstring name = ClassOf(control);
  if (_wcsicmp(name.c_str(), L"Button") == 0) return true;
  if (_wcsicmp(name.c_str(), L"Static") != 0) return false;
  const LONG type = ::GetWindowLongW(control, GWL_STYLE) & SS_TYPEMASK;
  return type == SS_LEFT || type == SS_CENTER || type == SS_RIGHT || type == SS_SIMPLE ||
         type == SS_LEFTNOWORDWRAP;
}

BOOL CALLBACK NameChild(HWND child, LPARAM data) {
  auto* services = reinterpret_cast<IAccPropServices*>(data);
  // Every path returns TRUE, so one unlabeled or failing control never stops the enumeration of
  // the rest.
  if (::GetParent(child) == nullptr || !NeedsLabel(child)) return TRUE;
  HWND label = LabelOf(child);
  if (label == nullptr) return TRUE;
  const std::wstring name = NameFromLabel(TextOf(label));
  if (name.empty()) return TRUE;
  const HRESULT result = services->SetHwndPropStr(child, static_cast<DWORD>(OBJID_CLIENT),
                                                  CHILDID_SELF, PROPID_ACC_NAME, name.c_str());
  if (FAILED(result)) KVLO_LOG(L"SetHwndPropStr() %08x", static_cast<unsigned>(result));
  return TRUE;
}

}  // namespace

bool NeedsLabel(HWND control) {
  if (control == nullptr) return false;
  const std::wstring name = ClassOf(control);
  // Up-down controls belong to their edit; the tooltips and the sheet's
  // parts are no controls of the dialog's own.
  for (const wchar_t* part : {L"msctls_updown32", L"tooltips_class32", L"SysTabControl32"}) {
    if (_wcsicmp(name.c_str(), part) == 0) return false;
  }
  if (NamesItself(control) || _wcsicmp(name.c_str(), L"Static") == 0) return false;
  // Only what the user can reach.
  return (::GetWindowLongW(control, GWL_STYLE) & WS_TABSTOP) != 0;
}

HWND LabelOf(HWND control) {
  // The nearest earlier sibling in z-order that names itself and has text wins, so a label must
  // come before its control.
  for (HWND before = ::GetWindow(control, GW_HWNDPREV); before != nullptr;
       before = ::GetWindow(before, GW_HWNDPREV)) {
    if (NamesItself(before) && ::GetWindowTextLengthW(before) > 0) return before;
  }
  return nullptr;
}

std::wstring NameFromLabel(const std::wstring& text) {
  std::wstring name;
  for (size_t i = 0; i < text.size(); ++i) {
    // A '&' is dropped and the next character is kept: "&Name:" gives "Name", "A&&B" gives "A&B",
    // and a lone trailing '&' stays.
    if (text[i] == L'&' && i + 1 < text.size()) ++i;
    name += text[i];
  }
  while (!name.empty() && (name.back() == L':' || std::iswspace(name.back()))) name.pop_back();
  return name;
}

wchar_t AccessKeyOf(const std::wstring& text) {
  // In "Save &&&As" the doubled pair is skipped and 'A' is returned; a '&' in last place yields 0.
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != L'&') continue;
    if (text[i + 1] == L'&') {
      ++i;
      continue;
    }
    return static_cast<wchar_t>(std::towupper(text[i + 1]));
  }
  return 0;
}

bool NameControlsAfterLabels(HWND dialog) {
  if (dialog == nullptr) return false;
  // COM as the caller's thread has it; joined here only when it is not yet.
  CComScope com(COINIT_MULTITHREADED);
  if (!com.Usable()) return false;
  CComPtr<IAccPropServices> services;
  const HRESULT made = ::CoCreateInstance(CLSID_AccPropServices, nullptr, CLSCTX_INPROC_SERVER,
                                          IID_IAccPropServices, services.PutVoid());
  if (FAILED(made)) {
    // The failure is logged only once per process, so dialogs opened again do not repeat it.
    static bool logged = false;
    if (!logged) KVLO_LOG(L"CoCreateInstance(AccPropServices) %08x", static_cast<unsigned>(made));
    logged = true;
    return false;
  }
  ::EnumChildWindows(dialog, NameChild, reinterpret_cast<LPARAM>(services.Get()));
  return true;
}

}  // namespace KVLO
