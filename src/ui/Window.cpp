/*
 * Binds C++ objects to Win32 windows and dialogs. The creating call names the object in a
 * thread-local slot, the first message the window gets on that thread moves it into a window
 * property, and every later message looks it up there. The static procedures hand each message to
 * the object's virtual WindowProc or DialogProc and log any exception instead of letting it reach
 * the system. After WM_NCDESTROY they unbind the object and call OnFinalMessage, the only path by
 * which m_hwnd becomes null again.
 */
#include "ui/Window.h"

#include <utility>

#include "core/LogFile.h"

KVLO_LOG_MODULE("Window");

namespace KVLO {

namespace {

thread_local CWindowBase* t_expected = nullptr;
constexpr const wchar_t* kObjectProperty = L"KVLO.Object";

ATOM RegisterWindowClass(WNDPROC procedure) {
  // The class is registered once per process, and the procedure given on the first successful call
  // stays. A failed registration is tried again on the next Create.
  static ATOM atom = 0;
  if (atom == 0) {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.style = CS_DBLCLKS;
    windowClass.lpfnWndProc = procedure;
    windowClass.hInstance = ::GetModuleHandleW(nullptr);
    windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    windowClass.lpszClassName = CWindow::kClassName;
    atom = ::RegisterClassExW(&windowClass);
    if (atom == 0) KVLO_LOG(L"RegisterClassExW() %u", ::GetLastError());
  }
  return atom;
}

}  // namespace

void CWindowBase::ExpectWindow(CWindowBase* object) { t_expected = object; }

CWindowBase* CWindowBase::FromHandle(HWND hwnd) {
  auto* object = static_cast<CWindowBase*>(::GetPropW(hwnd, kObjectProperty));
  // A window without the property takes the expected object; std::exchange empties the slot, so
  // only the first window that receives a message after ExpectWindow gets it.
  if (object == nullptr && t_expected != nullptr) {
    object = std::exchange(t_expected, nullptr);
    object->m_hwnd = hwnd;
    ::SetPropW(hwnd, kObjectProperty, object);
  }
  return object;
}

void CWindowBase::Unbind(HWND hwnd) {
  ::RemovePropW(hwnd, kObjectProperty);
  m_hwnd = nullptr;
}

std::wstring CWindowBase::ItemText(int id) const {
  HWND control = Item(id);
  const int length = control ? ::GetWindowTextLengthW(control) : 0;
  // One extra character holds the terminator GetWindowTextW writes; the string is then cut to the
  // count it copied, or 0 without a control.
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  text.resize(control ? static_cast<size_t>(::GetWindowTextW(control, text.data(), length + 1))
                      : 0);
  return text;
}

CWindow::~CWindow() { Destroy(); }

bool CWindow::Create(DWORD exStyle, const wchar_t* title, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menuOrId) {
  if (m_hwnd != nullptr || RegisterWindowClass(StaticProc) == 0) return false;
  // The slot is cleared after the call too, so an object that was never taken because creation
  // failed early cannot bind to a later window; m_hwnd is set by FromHandle during creation, not
  // here.
  ExpectWindow(this);
  HWND hwnd = ::CreateWindowExW(exStyle, kClassName, title, style, x, y, width, height, parent,
                                menuOrId, ::GetModuleHandleW(nullptr), nullptr);
  ExpectWindow(nullptr);
  if (hwnd == nullptr) {
    KVLO_LOG(L"CreateWindowExW() %u", ::GetLastError());
    return false;
  }
  return true;
}

void CWindow::Destroy() {
  // m_hwnd stays set until WM_NCDESTROY reaches StaticProc and unbinds it.
  if (m_hwnd != nullptr) ::DestroyWindow(m_hwnd);
}

LRESULT CWindow::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  return ::DefWindowProcW(m_hwnd, message, wParam, lParam);
}

LRESULT CALLBACK CWindow::StaticProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* window = static_cast<CWindow*>(FromHandle(hwnd));
  // Messages for a window with no bound object go to the default procedure.
  if (window == nullptr) return ::DefWindowProcW(hwnd, message, wParam, lParam);
  LRESULT result = 0;
  try {
    result = window->WindowProc(message, wParam, lParam);
  } catch (...) {
    KVLO_LOG(L"WindowProc() message %04x: exception", message);
  }
  // Unbinding comes after the virtual procedure, so it still sees WM_NCDESTROY while bound;
  // OnFinalMessage runs last, with m_hwnd already null.
  if (message == WM_NCDESTROY) {
    window->Unbind(hwnd);
    window->OnFinalMessage();
  }
  return result;
}

CDialog::~CDialog() { Destroy(); }

INT_PTR CDialog::DoModal(HMODULE module, UINT templateId, HWND parent) {
  if (m_hwnd != nullptr) return -1;
  // m_modal stays true while the modal loop runs, so Destroy and EndDialog know to use EndDialog
  // rather than DestroyWindow.
  m_modal = true;
  ExpectWindow(this);
  INT_PTR result = ::DialogBoxParamW(module, MAKEINTRESOURCEW(templateId), parent, StaticProc,
                                     reinterpret_cast<LPARAM>(this));
  ExpectWindow(nullptr);
  m_modal = false;
  if (result == -1) KVLO_LOG(L"DialogBoxParamW() %u %u", templateId, ::GetLastError());
  return result;
}

bool CDialog::CreateModeless(HMODULE module, UINT templateId, HWND parent) {
  if (m_hwnd != nullptr) return false;
  m_modal = false;
  ExpectWindow(this);
  HWND hwnd = ::CreateDialogParamW(module, MAKEINTRESOURCEW(templateId), parent, StaticProc,
                                   reinterpret_cast<LPARAM>(this));
  ExpectWindow(nullptr);
  if (hwnd == nullptr) {
    KVLO_LOG(L"CreateDialogParamW() %u %u", templateId, ::GetLastError());
    return false;
  }
  return true;
}

void CDialog::EndDialog(INT_PTR result) {
  if (m_hwnd == nullptr) return;
  if (m_modal) {
    ::EndDialog(m_hwnd, result);
  } else {
    Destroy();
  }
}

void CDialog::Destroy() {
  // A modal dialog is left alone here, because only EndDialog may close it.
  if (m_hwnd != nullptr && !m_modal) ::DestroyWindow(m_hwnd);
}

bool CDialog::OnCommand(WORD, WORD, HWND) { return false; }

INT_PTR CDialog::SetMessageResult(LRESULT result) {
  ::SetWindowLongPtrW(m_hwnd, DWLP_MSGRESULT, result);
  return TRUE;
}

INT_PTR CDialog::DialogProc(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG:
      return OnInitDialog();
    case WM_COMMAND:
      return OnCommand(LOWORD(wParam), HIWORD(wParam), reinterpret_cast<HWND>(lParam)) ? TRUE
                                                                                       : FALSE;
    default:
      return FALSE;
  }
}

INT_PTR CALLBACK CDialog::StaticProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* dialog = static_cast<CDialog*>(FromHandle(hwnd));
  // An unbound dialog gets FALSE, which leaves the message to the default dialog handling.
  if (dialog == nullptr) return FALSE;
  INT_PTR result = FALSE;
  try {
    result = dialog->DialogProc(message, wParam, lParam);
  } catch (...) {
    KVLO_LOG(L"DialogProc() message %04x: exception", message);
  }
  if (message == WM_NCDESTROY) {
    dialog->Unbind(hwnd);
    dialog->OnFinalMessage();
  }
  return result;
}

bool AllowMessageFromLowerLevels(HWND window, UINT message) {
  // Looked up when needed: not every system the program meets has it.
  using Filter = BOOL(WINAPI*)(HWND, UINT, DWORD, PCHANGEFILTERSTRUCT);
  // Looked up once per process; the result is kept even when it is null.
  static const auto filter = reinterpret_cast<Filter>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "ChangeWindowMessageFilterEx")));
  if (filter == nullptr) {
    KVLO_LOG(L"ChangeWindowMessageFilterEx() not available");
    return false;
  }
  if (!filter(window, message, MSGFLT_ALLOW, nullptr)) {
    KVLO_LOG(L"ChangeWindowMessageFilterEx() %u %d", message, static_cast<int>(::GetLastError()));
    return false;
  }
  return true;
}

}  // namespace KVLO
