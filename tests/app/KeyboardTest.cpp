// The windows by keyboard alone, in every language: every button and every
// label has an access key, no two in one window alike (the main window and
// the page it shows are one window); every control without a name of its
// own has a label ahead of it; Tab reaches every control of every dialog
// once, in the template's order, and of the main window with its sheet.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "UiTestSupport.h"
#include "app/MainWindow.h"
#include "core/CommunicationObject.h"
#include "core/LogFile.h"
#include "core/Handles.h"
#include "core/ResourceStrings.h"
#include "engine/Configuration.h"
#include "history/EventMedium.h"
#include "resource.h"
#include "support/TestSupport.h"
#include "ui/Accessibility.h"

#include <commctrl.h>

namespace KVLO::Test {
namespace {

using KVLOTest::Narrow;

const wchar_t* const kLibraries[] = {L"kvlors.dll", L"de-DE\\kvlors.dll"};
constexpr UINT kCriteriaDialog = 202;
constexpr UINT kMainWindow = 206;
constexpr UINT kPages[] = {203, 204, 205, 207};
constexpr UINT kTrayMenu = 201;

struct WindowPolicy {
  using Type = HWND;
  static HWND Empty() { return nullptr; }
  static bool IsValid(HWND window) { return window != nullptr; }
  static void Close(HWND window) { ::DestroyWindow(window); }
};
using CWindowHandle = CUnique<WindowPolicy>;

INT_PTR CALLBACK QuietProc(HWND, UINT message, WPARAM, LPARAM) {
  return message == WM_INITDIALOG ? TRUE : FALSE;
}

std::wstring ClassOf(HWND window) {
  wchar_t name[64] = {};
  ::GetClassNameW(window, name, 64);
  return name;
}

std::wstring WindowText(HWND window) {
  const int length = ::GetWindowTextLengthW(window);
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  text.resize(static_cast<size_t>(::GetWindowTextW(window, text.data(), length + 1)));
  return text;
}

std::vector<HWND> Children(HWND dialog) {
  std::vector<HWND> children;
  for (HWND child = ::GetWindow(dialog, GW_CHILD); child != nullptr;
       child = ::GetWindow(child, GW_HWNDNEXT)) {
    children.push_back(child);
  }
  return children;
}

bool IsButtonWithText(HWND control) {
  if (_wcsicmp(ClassOf(control).c_str(), L"Button") != 0) return false;
  const LONG type = ::GetWindowLongW(control, GWL_STYLE) & BS_TYPEMASK;
  return type != BS_GROUPBOX;
}

bool IsReadOnlyEdit(HWND control) {
  return _wcsicmp(ClassOf(control).c_str(), L"Edit") == 0 &&
         (::GetWindowLongW(control, GWL_STYLE) & ES_READONLY) != 0;
}

// The access keys of one window: each key names one control.
class CKeys {
 public:
  explicit CKeys(std::string where) : m_where(std::move(where)) {}
  // `text` of control `id` must have a key that no other control has.
  void Add(int id, const std::wstring& text) {
    const wchar_t key = AccessKeyOf(text);
    EXPECT_NE(key, 0) << m_where << ": no access key in '" << Narrow(text) << "'";
    if (key == 0) return;
    const auto [entry, added] = m_keys.emplace(key, Entry{id, text});
    EXPECT_TRUE(added || entry->second.id == id)
        << m_where << ": '" << Narrow(text) << "' and '" << Narrow(entry->second.text)
        << "' share their access key";
  }

 private:
  struct Entry {
    int id;
    std::wstring text;
  };
  std::string m_where;
  std::map<wchar_t, Entry> m_keys;
};

// Adds the buttons and labels of `dialog` to `keys`; labels are the texts
// ahead of a control without a name of its own. Such a control without a
// label fails.
void AddDialogKeys(HWND dialog, UINT id, CKeys& keys) {
  const std::vector<HWND> children = Children(dialog);
  std::set<HWND> labels;
  for (HWND child : children) {
    // A read-only edit shows what the page says elsewhere: no input.
    if (!NeedsLabel(child) || IsReadOnlyEdit(child)) continue;
    HWND label = LabelOf(child);
    EXPECT_NE(label, nullptr) << "dialog " << id << ": control " << ::GetDlgCtrlID(child)
                              << " has no label ahead of it";
    if (label != nullptr) labels.insert(label);
  }
  for (HWND child : children) {
    const int control = ::GetDlgCtrlID(child);
    // OK and Cancel answer Enter and Escape.
    if (control == IDOK || control == IDCANCEL) continue;
    const bool needsKey =
        (IsButtonWithText(child) && ::GetWindowTextLengthW(child) > 0) || labels.count(child) != 0;
    if (needsKey) keys.Add(control, WindowText(child));
  }
}

// The library `name` beside the test program, loaded as data (its dialogs).
CModule LoadLibraryData(const wchar_t* name) {
  const std::wstring path = PathInDirectory(GetExecutableDirectory(), name);
  return CModule(::LoadLibraryExW(path.c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
}

CWindowHandle MakeDialog(HMODULE library, UINT id, HWND parent) {
  return CWindowHandle(::CreateDialogParamW(library, MAKEINTRESOURCEW(id), parent, QuietProc, 0));
}

TEST(KeyboardTest, EveryButtonAndLabelHasAnAccessKeyOfItsOwnInItsWindow) {
  CWindowHandle parent(::CreateWindowExW(0, L"STATIC", L"pages", WS_OVERLAPPEDWINDOW, 0, 0, 800,
                                         600, nullptr, nullptr, ::GetModuleHandleW(nullptr),
                                         nullptr));
  ASSERT_TRUE(parent);
  for (const wchar_t* name : kLibraries) {
    SCOPED_TRACE(Narrow(name));
    CModule library = LoadLibraryData(name);
    ASSERT_TRUE(library.IsValid());
    CResourceLibrary texts;
    ASSERT_EQ(texts.Load(PathInDirectory(GetExecutableDirectory(), name)), STATUS_SUCCESS);

    {
      CWindowHandle criteria = MakeDialog(library.Get(), kCriteriaDialog, parent.Get());
      ASSERT_TRUE(criteria);
      CKeys keys("criteria dialog");
      AddDialogKeys(criteria.Get(), kCriteriaDialog, keys);
    }
    // The main window with each page it shows; its close button says
    // "cancel" during a pass.
    CWindowHandle main = MakeDialog(library.Get(), kMainWindow, parent.Get());
    ASSERT_TRUE(main);
    for (UINT page : kPages) {
      CWindowHandle dialog = MakeDialog(library.Get(), page, parent.Get());
      ASSERT_TRUE(dialog) << page;
      CKeys keys("main window with page " + std::to_string(page));
      AddDialogKeys(main.Get(), kMainWindow, keys);
      keys.Add(CKVLODlg::kCloseOrCancel, texts.String(IDS_BUTTON_CLOSE));
      keys.Add(CKVLODlg::kCloseOrCancel, texts.String(IDS_BUTTON_CANCEL));
      AddDialogKeys(dialog.Get(), page, keys);
    }

    CMenu menu(::LoadMenuW(library.Get(), MAKEINTRESOURCEW(kTrayMenu)));
    HMENU popup = menu ? ::GetSubMenu(menu.Get(), 0) : nullptr;
    ASSERT_NE(popup, nullptr);
    CKeys keys("tray menu");
    for (int item = 0; item < ::GetMenuItemCount(popup); ++item) {
      wchar_t text[128] = {};
      if (::GetMenuStringW(popup, static_cast<UINT>(item), text, 128, MF_BYPOSITION) > 0) {
        keys.Add(static_cast<int>(::GetMenuItemID(popup, item)), text);
      }
    }
  }
}

// Presses Tab in `dialog` as the dialog manager takes it, from the focused
// control; the controls that had the focus, in order, until it comes back
// to the first (at most 200 presses).
std::vector<HWND> WalkWithTab(HWND dialog, HWND first) {
  std::vector<HWND> visited;
  ::SetFocus(first);
  for (int press = 0; press < 200; ++press) {
    HWND focus = ::GetFocus();
    if (focus == nullptr) break;
    if (!visited.empty() && focus == visited.front()) break;
    visited.push_back(focus);
    MSG message{focus, WM_KEYDOWN, VK_TAB, 0, 0, {}};
    if (!::IsDialogMessageW(dialog, &message)) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
    Pump();
  }
  return visited;
}

// The control `focus` belongs to (a combo box's edit, the sheet's page
// controls are themselves).
HWND ControlOf(HWND focus, const std::set<HWND>& expected) {
  for (HWND window = focus; window != nullptr; window = ::GetParent(window)) {
    if (expected.count(window) != 0) return window;
  }
  return focus;
}

// Every visible, enabled control with a tab stop in `dialog` and in the
// dialogs within it (WS_EX_CONTROLPARENT), in their order.
void TabStops(HWND dialog, std::vector<HWND>& stops) {
  for (HWND child : Children(dialog)) {
    const LONG style = ::GetWindowLongW(child, GWL_STYLE);
    if (!::IsWindowVisible(child) || !::IsWindowEnabled(child)) continue;
    if (::GetWindowLongW(child, GWL_EXSTYLE) & WS_EX_CONTROLPARENT) {
      TabStops(child, stops);
    } else if (style & WS_TABSTOP) {
      stops.push_back(child);
    }
  }
}

void ExpectEachOnceInOrder(const std::vector<HWND>& stops, const std::vector<HWND>& visited,
                           const std::string& where) {
  const std::set<HWND> expected(stops.begin(), stops.end());
  std::vector<HWND> order;
  for (HWND focus : visited) order.push_back(ControlOf(focus, expected));
  std::map<HWND, int> seen;
  for (HWND control : order) ++seen[control];
  for (HWND stop : stops) {
    EXPECT_EQ(seen[stop], 1) << where << ": control " << ::GetDlgCtrlID(stop) << " ("
                             << Narrow(WindowText(stop)) << ") had the focus " << seen[stop]
                             << " times";
  }
  EXPECT_EQ(order.size(), stops.size()) << where;
  // The order of the template: as the dialog is laid out, labels ahead.
  std::vector<HWND> reached;
  for (HWND control : order) {
    if (expected.count(control) != 0) reached.push_back(control);
  }
  EXPECT_EQ(reached, std::vector<HWND>(stops.begin(), stops.begin() + reached.size()))
      << where << ": not in the template's order";
}

TEST(KeyboardTest, TabReachesEveryControlOfEveryDialogOnceInItsOrder) {
  CWindowHandle parent(::CreateWindowExW(WS_EX_CONTROLPARENT, L"STATIC", L"pages",
                                         WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 800, 600, nullptr,
                                         nullptr, ::GetModuleHandleW(nullptr), nullptr));
  ASSERT_TRUE(parent);
  for (const wchar_t* name : kLibraries) {
    SCOPED_TRACE(Narrow(name));
    CModule library = LoadLibraryData(name);
    ASSERT_TRUE(library.IsValid());
    for (UINT id : {kCriteriaDialog, kPages[0], kPages[1], kPages[2], kPages[3]}) {
      CWindowHandle dialog = MakeDialog(library.Get(), id, parent.Get());
      ASSERT_TRUE(dialog) << id;
      ::ShowWindow(dialog.Get(), SW_SHOW);
      std::vector<HWND> stops;
      TabStops(dialog.Get(), stops);
      ASSERT_FALSE(stops.empty()) << id;
      const std::vector<HWND> visited = WalkWithTab(dialog.Get(), stops.front());
      ExpectEachOnceInOrder(stops, visited, "dialog " + std::to_string(id));
    }
  }
}

// The main window as the user meets it: the header's link, the sheet's
// tabs, the page's controls and the window's buttons, each once.
TEST(KeyboardTest, TabWalksTheMainWindowWithItsSheetAndHeader) {
  CTestMainWindow main;
  ASSERT_TRUE(main.Open());
  CKVLODlg& window = *main.window;
  std::vector<HWND> stops;
  TabStops(window.Handle(), stops);
  // The link, the tabs, the standard page's controls, the buttons.
  ASSERT_NE(window.Header(), nullptr);
  EXPECT_NE(std::find(stops.begin(), stops.end(), window.Header()->LinkHandle()), stops.end());
  EXPECT_NE(std::find(stops.begin(), stops.end(), window.Item(CKVLODlg::kSave)), stops.end());
  const std::vector<HWND> visited = WalkWithTab(window.Handle(), stops.front());
  ExpectEachOnceInOrder(stops, visited, "main window");
}

}  // namespace
}  // namespace KVLO::Test
