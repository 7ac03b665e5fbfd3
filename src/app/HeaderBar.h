// The white bar across the top of the main window: the header image (bitmap
// 145) at its left, a two-line border at its bottom, and in its top right
// corner a link to the maker's web page. Sizes are for 96 DPI and scaled to
// the main window's DPI; in high contrast the bar takes the theme's window
// colour and leaves out its image.
#pragma once

#include <string>

#include "core/Handles.h"
#include "core/Platform.h"
#include "ui/HyperLink.h"
#include "ui/Window.h"

namespace KVLO {

// The header's link opens its address through OpenWebAddress.
class CWebLink : public CHyperLink {
 public:
  bool Open() override;
};

class CHeaderWnd : public CWindow {
 public:
  static constexpr int kControlId = 1206;
  static constexpr int kLinkId = 1207;
  static constexpr COLORREF kBackground = RGB(255, 255, 255);
  // Without an image (96 DPI).
  static constexpr int kDefaultHeight = 45;
  static constexpr SIZE kLinkSize{200, 25};
  static constexpr int kLinkRight = 30;
  static constexpr int kLinkTop = 10;

  explicit CHeaderWnd(HMODULE resources);

  // Makes the bar as wide as `parent`'s client area and as high as the image
  // plus 2 pixels, with its link (text string 187, address string 139).
  bool Create(HWND parent);
  int Height() const { return m_height; }
  SIZE ImageSize() const { return m_imageSize; }
  // Built again for `dpi` (the main window moved to another monitor).
  void SetDpi(UINT dpi);
  // As wide as the parent's client area again, the link at its right.
  void FitToParent();
  HWND LinkHandle() const { return m_link.Handle(); }
  const std::wstring& Address() const { return m_link.Address(); }

 protected:
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

 private:
  void Paint(HDC target);
  void LoadImageForDpi();
  // The link's place in a bar `width` pixels wide.
  RECT LinkRect(int width) const;
  HBRUSH Background() const;

  HMODULE m_resources;
  CGdiObject m_image;
  CGdiObject m_brush;
  SIZE m_imageSize{0, 0};
  UINT m_dpi = 96;
  int m_height = kDefaultHeight;
  CWebLink m_link;
};

}  // namespace KVLO
