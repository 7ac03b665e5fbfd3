// The program's splash window: bitmap 301 of the resource library with the
// program's name, centred on the screen while the program starts. The main
// window hides it some time after it opened.
#pragma once

#include <string>

#include "core/Handles.h"
#include "core/Platform.h"
#include "resource.h"
#include "ui/Window.h"

namespace KVLO {

class CSplashWindow : private CWindow {
 public:
  static constexpr UINT kBitmapId = IDB_SPLASH;
  // The band of the name at the bottom and the name's height (96 DPI).
  static constexpr int kNameBand = 50;
  static constexpr int kNameHeight = 24;

  // The image and the name come from `resources`.
  explicit CSplashWindow(HMODULE resources);
  ~CSplashWindow() override = default;

  // Whether a splash window is wanted: not for a silent start, and not in a
  // remote session.
  static bool IsWanted(bool silent);

  // Shows the window and paints it at once. False without the image or
  // when the window cannot be made.
  bool Show(const std::wstring& name);
  void Hide();
  using CWindow::Handle;
  using CWindow::IsCreated;

 protected:
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

 private:
  HMODULE m_resources;
  CGdiObject m_image;
  CGdiObject m_font;
  SIZE m_size{0, 0};
  UINT m_dpi = 96;
  std::wstring m_name;
};

}  // namespace KVLO
