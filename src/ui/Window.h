// Thin owners of a window procedure on plain Win32: CWindow for windows of
// the program's own class, CDialog for dialogs from a template. Each object
// is bound to its window from the first message the window receives (the
// creating thread hands the object over through a thread-local slot), so its
// virtual procedure sees every message, the creation messages included, and
// unbound until the last (WM_NCDESTROY). Only the user-interface thread uses
// them.
#pragma once

#include <string>

#include "core/Handles.h"
#include "core/Platform.h"

namespace KVLO {

// Menus loaded or created by the program (LoadMenuW, CreatePopupMenu).
struct MenuPolicy {
  using Type = HMENU;
  static HMENU Empty() { return nullptr; }
  static bool IsValid(HMENU menu) { return menu != nullptr; }
  static void Close(HMENU menu) { ::DestroyMenu(menu); }
};
using CMenu = CUnique<MenuPolicy>;

class CWindowBase {
 public:
  CWindowBase() = default;
  virtual ~CWindowBase() = default;
  CWindowBase(const CWindowBase&) = delete;
  CWindowBase& operator=(const CWindowBase&) = delete;

  HWND Handle() const { return m_hwnd; }
  bool IsCreated() const { return m_hwnd != nullptr; }
  HWND Item(int id) const { return ::GetDlgItem(m_hwnd, id); }
  // The text of control `id` (empty when there is none).
  std::wstring ItemText(int id) const;

 protected:
  // The creating thread names the object that the next window created on it
  // belongs to; the window procedure takes it with its first message.
  static void ExpectWindow(CWindowBase* object);
  // The object bound to `hwnd`, binding the expected one on the first message.
  static CWindowBase* FromHandle(HWND hwnd);
  // Called after WM_NCDESTROY was handled; the object is unbound then.
  virtual void OnFinalMessage() {}
  void Unbind(HWND hwnd);

  HWND m_hwnd = nullptr;
};

// A window of the program's class "KVLO.Window" (registered once per process).
class CWindow : public CWindowBase {
 public:
  static constexpr const wchar_t* kClassName = L"KVLO.Window";
  // Destroys the window when it still exists.
  ~CWindow() override;

  // CreateWindowExW with this object as the window's owner object. False
  // (the thread's last error set) when the window cannot be made.
  bool Create(DWORD exStyle, const wchar_t* title, DWORD style, int x, int y, int width, int height,
              HWND parent, HMENU menuOrId);
  void Destroy();

 protected:
  // The window's messages; the default hands them to DefWindowProcW.
  virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);

 private:
  static LRESULT CALLBACK StaticProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
};

// A dialog from a template of a resource module, modal or modeless.
class CDialog : public CWindowBase {
 public:
  // Destroys a modeless dialog that still exists.
  ~CDialog() override;

  // DialogBoxParamW: the result given to EndDialog, -1 when the dialog
  // cannot be made.
  INT_PTR DoModal(HMODULE module, UINT templateId, HWND parent);
  // CreateDialogParamW: false when the dialog cannot be made.
  bool CreateModeless(HMODULE module, UINT templateId, HWND parent);
  void EndDialog(INT_PTR result);
  void Destroy();

 protected:
  // The dialog's messages, as for a DLGPROC: TRUE when handled. The default
  // calls OnInitDialog and OnCommand and otherwise returns FALSE.
  virtual INT_PTR DialogProc(UINT message, WPARAM wParam, LPARAM lParam);
  virtual BOOL OnInitDialog() { return TRUE; }
  // WM_COMMAND: true when handled.
  virtual bool OnCommand(WORD id, WORD code, HWND control);
  // Sets the result of a message whose answer travels in DWLP_MSGRESULT.
  INT_PTR SetMessageResult(LRESULT result);

  static INT_PTR CALLBACK StaticProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

 private:
  bool m_modal = false;
};

// Lets `message` reach `window` from processes of a lower integrity level
// (an elevated program's window gets no message from an unelevated process
// otherwise): for this window alone, never for the whole process. False
// where the system has no per-window filter (logged).
bool AllowMessageFromLowerLevels(HWND window, UINT message);

}  // namespace KVLO
