// Every dialog of every language's library holds its texts at the system's
// DPI (the suite runs this at 100, 150 and 200 %): each dialog is
// made for real from its template (with the font the program shows it in)
// and every static text, push button, check box, radio button and group box
// caption is measured with DrawTextW against its control's rectangle, single
// line or word-wrapped as the control's style says. Controls that get their
// text only at run time are measured with the texts the program puts there,
// and so are the status popup's status line and detail, which only the
// program fills.
#include <gtest/gtest.h>

#include <cwchar>
#include <string>
#include <vector>

#include "app/StatusPopup.h"
#include "core/Handles.h"
#include "core/LogFile.h"
#include "core/ResourceStrings.h"
#include "core/Status.h"
#include "resource.h"
#include "support/TestSupport.h"
#include "ui/DialogFont.h"
#include "ui/Dpi.h"

// After the system headers core/Platform.h brings.
#include <commctrl.h>

namespace {

using KVLO::CModule;
using KVLO::CResourceLibrary;
using KVLOTest::Narrow;

struct WindowPolicy {
  using Type = HWND;
  static HWND Empty() { return nullptr; }
  static bool IsValid(HWND window) { return window != nullptr; }
  static void Close(HWND window) { ::DestroyWindow(window); }
};
using CWindowHandle = KVLO::CUnique<WindowPolicy>;

// A memory device context like the screen's, to measure in.
struct MemoryDcPolicy {
  using Type = HDC;
  static HDC Empty() { return nullptr; }
  static bool IsValid(HDC dc) { return dc != nullptr; }
  static void Close(HDC dc) { ::DeleteDC(dc); }
};
using CMemoryDc = KVLO::CUnique<MemoryDcPolicy>;

// The libraries: beside the program (English) and in the language folders.
const wchar_t* const kLibraries[] = {L"kvlors.dll", L"de-DE\\kvlors.dll"};

// The main window takes the system's message font (as the program gives it
// when it opens); every other dialog shows in its template's font.
constexpr UINT kMainWindow = 206;

// Texts the program puts into controls at run time (their templates hold
// none or another one).
struct RuntimeText {
  UINT dialog;
  int control;
  UINT text;
};
const RuntimeText kRuntimeTexts[] = {
    {204, 1051, IDS_NOTE_COMMANDS},        // the extended page's note
    {204, 1051, IDS_COMMANDS_TAKEN_OVER},  // or its commands wait
    {206, 1014, IDS_BUTTON_CLOSE},         // close, or cancel during a pass
    {206, 1014, IDS_BUTTON_CANCEL},       {207, 1034, IDS_UNIT_DAYS},   // the interval's unit
    {207, 1034, IDS_UNIT_WEEKS},          {207, 1045, IDS_NOTE_DAILY},  // the interval's note
    {207, 1045, IDS_NOTE_WEEKLY},
};

INT_PTR CALLBACK QuietProc(HWND, UINT message, WPARAM, LPARAM) {
  return message == WM_INITDIALOG ? TRUE : FALSE;
}

BOOL CALLBACK AddDialogId(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR ids) {
  if (IS_INTRESOURCE(name)) {
    reinterpret_cast<std::vector<UINT>*>(ids)->push_back(
        static_cast<UINT>(reinterpret_cast<ULONG_PTR>(name)));
  }
  return TRUE;
}

std::wstring WindowText(HWND window) {
  const int length = ::GetWindowTextLengthW(window);
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  text.resize(static_cast<size_t>(::GetWindowTextW(window, text.data(), length + 1)));
  return text;
}

std::wstring ClassOf(HWND window) {
  wchar_t name[64] = {};
  ::GetClassNameW(window, name, 64);
  return name;
}

// How a control lays out its text: the space the text has (client pixels),
// the DrawTextW flags; false for a control without a text of its own.
struct TextBox {
  RECT room{};
  UINT flags = 0;
};

bool TextBoxOf(HWND control, HDC dc, TextBox& box) {
  const LONG style = ::GetWindowLongW(control, GWL_STYLE);
  RECT client{};
  ::GetClientRect(control, &client);
  box.room = client;
  TEXTMETRICW metrics{};
  ::GetTextMetricsW(dc, &metrics);
  const std::wstring name = ClassOf(control);
  if (_wcsicmp(name.c_str(), L"Static") == 0) {
    const LONG type = style & SS_TYPEMASK;
    if (type == SS_LEFTNOWORDWRAP || type == SS_SIMPLE) {
      box.flags = DT_SINGLELINE;
    } else if (type == SS_LEFT || type == SS_CENTER || type == SS_RIGHT) {
      box.flags = DT_WORDBREAK;
    } else {
      return false;  // images, frames
    }
    if (style & SS_NOPREFIX) box.flags |= DT_NOPREFIX;
    return true;
  }
  if (_wcsicmp(name.c_str(), L"Button") != 0) return false;
  box.flags = (style & BS_MULTILINE) ? DT_WORDBREAK : DT_SINGLELINE;
  switch (style & BS_TYPEMASK) {
    case BS_PUSHBUTTON:
    case BS_DEFPUSHBUTTON:
      // Inside the raised edge and the focus rectangle.
      ::InflateRect(&box.room, -(2 * ::GetSystemMetrics(SM_CXEDGE) + 1),
                    -(2 * ::GetSystemMetrics(SM_CYEDGE) + 1));
      return true;
    case BS_CHECKBOX:
    case BS_AUTOCHECKBOX:
    case BS_3STATE:
    case BS_AUTO3STATE:
    case BS_RADIOBUTTON:
    case BS_AUTORADIOBUTTON:
      // Right of the box and the gap of half a character.
      box.room.left += ::GetSystemMetrics(SM_CXMENUCHECK) + metrics.tmAveCharWidth / 2;
      return true;
    case BS_GROUPBOX:
      // The caption sits in the frame's top line, indented from both corners.
      box.flags = DT_SINGLELINE;
      ::InflateRect(&box.room, -metrics.tmAveCharWidth, 0);
      return true;
    default:
      return false;
  }
}

// Empty when `control` shows `text` whole; else what is cut.
std::string Cut(HWND control, const std::wstring& text) {
  CMemoryDc dc(::CreateCompatibleDC(nullptr));
  if (!dc) return "no device context";
  HGDIOBJ font = reinterpret_cast<HGDIOBJ>(::SendMessageW(control, WM_GETFONT, 0, 0));
  HGDIOBJ old = ::SelectObject(dc.Get(), font != nullptr ? font : ::GetStockObject(SYSTEM_FONT));
  std::string problem;
  TextBox box;
  if (TextBoxOf(control, dc.Get(), box)) {
    RECT needed = box.room;
    needed.bottom = needed.top;
    ::DrawTextW(dc.Get(), text.c_str(), static_cast<int>(text.size()), &needed,
                box.flags | DT_CALCRECT | DT_EXPANDTABS);
    const LONG width = needed.right - needed.left;
    const LONG height = needed.bottom - needed.top;
    const LONG roomWidth = box.room.right - box.room.left;
    const LONG roomHeight = box.room.bottom - box.room.top;
    if (width > roomWidth || height > roomHeight) {
      problem = "needs " + std::to_string(width) + "x" + std::to_string(height) + " px, has " +
                std::to_string(roomWidth) + "x" + std::to_string(roomHeight);
    }
  }
  ::SelectObject(dc.Get(), old);
  return problem;
}

TEST(DialogTextFitTest, EveryTextFitsItsControlInEveryLanguage) {
  INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_WIN95_CLASSES | ICC_DATE_CLASSES};
  ::InitCommonControlsEx(&controls);
  // The pages are child dialogs: they need a parent.
  CWindowHandle parent(::CreateWindowExW(0, L"STATIC", L"pages", WS_OVERLAPPEDWINDOW, 0, 0, 800,
                                         600, nullptr, nullptr, ::GetModuleHandleW(nullptr),
                                         nullptr));
  ASSERT_TRUE(parent);
  for (const wchar_t* name : kLibraries) {
    const std::wstring path = KVLO::PathInDirectory(KVLO::GetExecutableDirectory(), name);
    SCOPED_TRACE(Narrow(name));
    CModule library(::LoadLibraryExW(path.c_str(), nullptr,
                                     LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
    ASSERT_TRUE(library.IsValid());
    CResourceLibrary texts;
    ASSERT_EQ(texts.Load(path), STATUS_SUCCESS);
    std::vector<UINT> dialogs;
    ::EnumResourceNamesW(library.Get(), RT_DIALOG, AddDialogId,
                         reinterpret_cast<LONG_PTR>(&dialogs));
    ASSERT_FALSE(dialogs.empty());
    for (UINT id : dialogs) {
      CWindowHandle dialog(
          ::CreateDialogParamW(library.Get(), MAKEINTRESOURCEW(id), parent.Get(), QuietProc, 0));
      ASSERT_TRUE(dialog) << "dialog " << id;
      if (id == kMainWindow) {
        ASSERT_TRUE(KVLO::SetDialogFont(dialog.Get()));
      }
      int measured = 0;
      RECT inside{};
      ::GetClientRect(dialog.Get(), &inside);
      for (HWND control = ::GetWindow(dialog.Get(), GW_CHILD); control != nullptr;
           control = ::GetWindow(control, GW_HWNDNEXT)) {
        const int controlId = ::GetDlgCtrlID(control);
        // No control reaches out of its dialog.
        RECT rect{};
        ::GetWindowRect(control, &rect);
        ::MapWindowPoints(nullptr, dialog.Get(), reinterpret_cast<POINT*>(&rect), 2);
        EXPECT_TRUE(rect.left >= 0 && rect.top >= 0 && rect.right <= inside.right &&
                    rect.bottom <= inside.bottom)
            << "dialog " << id << ", control " << controlId << " outside the dialog";
        std::vector<std::wstring> shown;
        const std::wstring text = WindowText(control);
        if (!text.empty()) shown.push_back(text);
        for (const RuntimeText& runtime : kRuntimeTexts) {
          if (runtime.dialog == id && runtime.control == controlId) {
            shown.push_back(texts.String(runtime.text));
          }
        }
        for (const std::wstring& each : shown) {
          ++measured;
          const std::string problem = Cut(control, each);
          EXPECT_EQ(problem, "") << "dialog " << id << ", control " << controlId << " '"
                                 << Narrow(each) << "'";
        }
      }
      EXPECT_GT(measured, 0) << "dialog " << id;
    }
  }
}

// The status popup's texts as the main window makes them. The counts are
// the largest the test vouches for: a pass with up to a million failed
// files. A result's description is measured where it is the program's own
// text; the system's texts for other codes are the system's.
std::vector<std::wstring> PopupStatusTexts(const CResourceLibrary& texts) {
  std::vector<std::wstring> shown = {
      texts.String(IDS_APP_NAME),
      texts.String(IDS_STATUS_IDLE),
      texts.String(IDS_STATUS_PASS_STARTED),
      texts.String(IDS_STATUS_PASS_SUCCEEDED),
      texts.String(IDS_STATUS_PASS_FAILED),
      texts.String(IDS_STATUS_WAITING),
      texts.String(IDS_STATUS_FINISHING),
      texts.Format(IDS_STATUS_ERRORS, {L"1000000"}),
  };
  for (int percent = 0; percent <= 100; ++percent) {
    shown.push_back(texts.Format(IDS_STATUS_PROGRESS, {std::to_wstring(percent)}));
  }
  return shown;
}

std::vector<std::wstring> PopupDetails(const CResourceLibrary& texts) {
  std::vector<std::wstring> shown = {
      texts.String(IDS_DETAIL_NOT_RUNNABLE),
      texts.String(IDS_DETAIL_SUCCEEDED),
      texts.Format(IDS_DETAIL_ERRORS, {L"1000000"}),
  };
  // The results a pass ends with that have texts of the program's own.
  const struct {
    NTSTATUS code;
    UINT text;
  } results[] = {
      {STATUS_NO_SUCH_DEVICE, IDS_STATUS_TEXT_NO_DEVICE},
      {KVLO::KVLO_STATUS_COMMANDS_CUT_OFF, IDS_STATUS_TEXT_COMMANDS_CUT_OFF},
  };
  for (UINT kind : {IDS_RESULT_PASS_ENDED, IDS_RESULT_LAST_PASS}) {
    for (const auto& result : results) {
      wchar_t code[16];
      std::swprintf(code, 16, L"0x%08lX", KVLO::StatusBits(result.code));
      shown.push_back(texts.Format(kind, {code}) + L"\r\n" + texts.String(result.text));
    }
  }
  return shown;
}

// Empty when `text` drawn with `font` and `flags` fits `room`; else what
// it needs.
std::string PopupCut(HFONT font, const RECT& room, UINT flags, const std::wstring& text) {
  CMemoryDc dc(::CreateCompatibleDC(nullptr));
  if (!dc) return "no device context";
  HGDIOBJ old = ::SelectObject(dc.Get(), font);
  RECT needed{room.left, room.top, room.right, room.top};
  ::DrawTextW(dc.Get(), text.c_str(), static_cast<int>(text.size()), &needed, flags | DT_CALCRECT);
  ::SelectObject(dc.Get(), old);
  const LONG width = needed.right - needed.left;
  const LONG height = needed.bottom - needed.top;
  if (width <= room.right - room.left && height <= room.bottom - room.top) return {};
  return "needs " + std::to_string(width) + "x" + std::to_string(height) + " px, has " +
         std::to_string(room.right - room.left) + "x" + std::to_string(room.bottom - room.top);
}

TEST(DialogTextFitTest, EveryTextOfTheStatusPopupFitsInEveryLanguageAtEveryScaling) {
  for (const wchar_t* name : kLibraries) {
    const std::wstring path = KVLO::PathInDirectory(KVLO::GetExecutableDirectory(), name);
    SCOPED_TRACE(Narrow(name));
    CResourceLibrary texts;
    ASSERT_EQ(texts.Load(path), STATUS_SUCCESS);
    // 100, 150 and 200 %: the popup made for real at the system's DPI, then
    // moved (as the system tells it) to a monitor of each scaling.
    for (const UINT dpi : {96u, 144u, 192u}) {
      SCOPED_TRACE(dpi);
      KVLO::CStatusPopup popup(texts.Module());
      ASSERT_TRUE(popup.Create(nullptr));
      if (popup.Dpi() != dpi) {
        RECT suggested{100, 100, 100 + KVLO::ScaleForDpi(384, dpi),
                       100 + KVLO::ScaleForDpi(80, dpi)};
        ::SendMessageW(popup.Handle(), KVLO::kDpiChangedMessage, MAKEWPARAM(dpi, dpi),
                       reinterpret_cast<LPARAM>(&suggested));
      }
      ASSERT_EQ(popup.Dpi(), dpi);
      // Its size is its background image's, resized for the scaling; so
      // is the close button's image.
      const SIZE size = popup.Size();
      EXPECT_EQ(size.cx, KVLO::ScaleForDpi(384, dpi));
      EXPECT_EQ(size.cy, KVLO::ScaleForDpi(80, dpi));
      EXPECT_EQ(popup.CloseImageSize().cx, KVLO::ScaleForDpi(13, dpi));
      EXPECT_EQ(popup.CloseImageSize().cy, KVLO::ScaleForDpi(13, dpi));
      RECT client{};
      ::GetClientRect(popup.Handle(), &client);
      EXPECT_EQ(client.right, size.cx);
      EXPECT_EQ(client.bottom, size.cy);
      // The fonts are the message font for that DPI.
      LOGFONTW message{};
      ASSERT_TRUE(KVLO::MessageFontForDpi(dpi, message));
      LOGFONTW detail{};
      ::GetObjectW(popup.DetailFont(), sizeof(detail), &detail);
      EXPECT_EQ(detail.lfHeight, message.lfHeight);
      // The status line is cut with an ellipsis, the detail wraps at words.
      for (const std::wstring& text : PopupStatusTexts(texts)) {
        EXPECT_EQ(
            PopupCut(popup.StatusFont(), popup.StatusRect(), DT_SINGLELINE | DT_NOPREFIX, text), "")
            << "status '" << Narrow(text) << "'";
      }
      for (const std::wstring& text : PopupDetails(texts)) {
        EXPECT_EQ(PopupCut(popup.DetailFont(), popup.DetailRect(),
                           DT_WORDBREAK | DT_EDITCONTROL | DT_NOPREFIX, text),
                  "")
            << "detail '" << Narrow(text) << "'";
      }
    }
  }
}

}  // namespace
