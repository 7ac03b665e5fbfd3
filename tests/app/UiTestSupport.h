// Helpers of the user-interface tests: the resource library, a top-level
// owner window that records what it receives, message pumping and
// screenshots of real windows.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/MainWindow.h"
#include "app/StandardPage.h"
#include "core/CommunicationObject.h"
#include "engine/Configuration.h"
#include "history/EventMedium.h"
#include "support/TestSupport.h"
#include "core/Platform.h"
#include "ui/Window.h"

namespace KVLO::Test {

// The resource library beside the test program, loaded once.
HMODULE Resources();
// Handles the window messages that are waiting (and those posted meanwhile).
void Pump();
// Handles messages until `control` is enabled (or not, as `enabled` says);
// false when it did not come to that within `milliseconds`.
bool PumpUntilEnabled(HWND control, bool enabled, DWORD milliseconds = 5000);
// Handles messages until `done` says so; false when it did not within
// `milliseconds`.
bool PumpUntil(const std::function<bool()>& done, DWORD milliseconds = 10000);
// Handles messages until the standard page's device search has ended (the
// device combo box is filled); false when it did not within 10 s.
bool WaitForDevices(const CStandardPage& page);
// The main window over a job and a history of its own in a scratch folder
// (no job yet), shown, with its devices listed; questions are answered
// Cancel. Destroyed with the object.
struct CTestMainWindow {
  bool Open();
  ~CTestMainWindow();
  KVLOTest::CScratchDir dir;
  std::unique_ptr<CEventMedium> history;
  std::unique_ptr<CConfiguration> configuration;
  CCommunicationObject communication;
  std::unique_ptr<CKVLODlg> window;
};

// Types `text` into the criteria dialog `dialog` and waits until its OK
// button says whether the folder exists; true when OK is enabled.
bool TypeCriterion(HWND dialog, const std::wstring& text);

// A top-level window that records the messages the program sends it.
class COwnerWindow : public CWindow {
 public:
  struct Received {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
  };
  bool Create(int width, int height);
  std::vector<Received> received;
  int Count(UINT message) const;
  // Answer given to the tray callback message (10045).
  LRESULT trayAnswer = 0;
  // Called for every message recorded, after recording it.
  std::function<void(UINT, WPARAM, LPARAM)> onMessage;

 protected:
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
};

// Answers the dialogs and message boxes that the test's actions open, as a
// user would, from a thread timer that runs inside their modal loops: each
// dialog of the process that shows up (dialogs already open when the driver
// is made, such as a main window, do not count) is handed to the next step queued
// (which ends it). A dialog that shows with no step left is answered No or
// Cancel and counted as unexpected, so a fault cannot hang the test.
class CDialogDriver {
 public:
  using Step = std::function<void(HWND dialog)>;
  CDialogDriver();
  ~CDialogDriver();
  CDialogDriver(const CDialogDriver&) = delete;
  CDialogDriver& operator=(const CDialogDriver&) = delete;

  void Then(Step step);
  // Steps answer a message box with Yes or No and note its text.
  void ThenYes() { Then(Answer(IDYES)); }
  void ThenNo() { Then(Answer(IDNO)); }
  Step Answer(int button);
  int Pending() const;
  int Unexpected() const;
  // Texts of the message boxes answered, in order.
  const std::vector<std::wstring>& Questions() const;
  void ClearQuestions();
};

// The text of a message box.
std::wstring MessageText(HWND box);
// Clicks button `id` of `dialog`.
void Press(HWND dialog, int id);

// Writes `window` as it is on the screen into "<build>/screenshots/<name>.png".
bool SaveScreenshot(HWND window, const std::wstring& name);

// Works a context menu while it is tracked: a thread timer
// finds the menu window, hands it to `look`, then posts `key` as a typed
// character (a mnemonic, or Escape to close). A menu that never shows is
// ended after two seconds so a fault cannot hang the test.
struct MenuDriver {
  static inline std::function<void(HWND)> look;
  static inline WPARAM key = VK_ESCAPE;
  static inline bool seen = false;
  static inline int ticks = 0;

  static void Arm(WPARAM typed, std::function<void(HWND)> onMenu) {
    key = typed;
    look = std::move(onMenu);
    seen = false;
    ticks = 0;
    ::SetTimer(nullptr, 0, 50, Tick);
  }
  static void CALLBACK Tick(HWND, UINT, UINT_PTR id, DWORD) {
    HWND menu = ::FindWindowW(L"#32768", nullptr);
    if (menu == nullptr || !::IsWindowVisible(menu)) {
      if (++ticks == 40) {
        ::KillTimer(nullptr, id);
        ::EndMenu();
      }
      return;
    }
    ::KillTimer(nullptr, id);
    seen = true;
    if (look) look(menu);
    if (key == VK_ESCAPE) {
      ::PostMessageW(menu, WM_KEYDOWN, VK_ESCAPE, 0);
    } else {
      ::PostMessageW(menu, WM_CHAR, key, 0);
    }
  }
};

}  // namespace KVLO::Test
