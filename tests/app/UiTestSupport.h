// Helpers of the user-interface tests: the resource library, a top-level
// owner window that records what it receives, message pumping and
// screenshots of real windows.
#pragma once

#include <string>
#include <vector>

#include "app/Window.h"
#include "core/Platform.h"

namespace KVLO::Test {

// The resource library beside the test program, loaded once.
HMODULE Resources();
// Handles the window messages that are waiting (and those posted meanwhile).
void Pump();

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

 protected:
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
};

// Writes `window` as it is on the screen into "<build>/screenshots/<name>.png".
bool SaveScreenshot(HWND window, const std::wstring& name);

}  // namespace KVLO::Test
