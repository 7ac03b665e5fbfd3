#include "ui/Drawing.h"

#include "core/Handles.h"

namespace KVLO {

// Selects the bitmap into a temporary memory DC and copies it with SRCCOPY. It puts the old object
// back before DeleteDC, so the bitmap is not left selected into a deleted context.
void DrawBitmap(HDC target, HGDIOBJ bitmap, POINT at, SIZE size, POINT source) {
  if (bitmap == nullptr) return;
  HDC image = ::CreateCompatibleDC(target);
  if (image == nullptr) return;
  HGDIOBJ old = ::SelectObject(image, bitmap);
  ::BitBlt(target, at.x, at.y, size.cx, size.cy, image, source.x, source.y, SRCCOPY);
  ::SelectObject(image, old);
  ::DeleteDC(image);
}

void PaintBuffered(HDC target, SIZE size, const std::function<void(HDC canvas)>& paint) {
  HDC memory = ::CreateCompatibleDC(target);
  if (memory == nullptr) return;
  CGdiObject canvas(::CreateCompatibleBitmap(target, size.cx, size.cy));
  if (canvas) {
    HGDIOBJ old = ::SelectObject(memory, canvas.Get());
    // `paint` draws into the memory DC, not into the target; the canvas bitmap is only deselected
    // after the copy, and CGdiObject then frees it.
    paint(memory);
    ::BitBlt(target, 0, 0, size.cx, size.cy, memory, 0, 0, SRCCOPY);
    ::SelectObject(memory, old);
  }
  ::DeleteDC(memory);
}

void PaintWindow(HWND window, const std::function<void(HDC target)>& paint) {
  PAINTSTRUCT painting;
  HDC dc = ::BeginPaint(window, &painting);
  // EndPaint runs even when BeginPaint gave no context, so the paint request is still ended.
  if (dc != nullptr) paint(dc);
  ::EndPaint(window, &painting);
}

bool HighContrastOn() {
  HIGHCONTRASTW contrast{};
  contrast.cbSize = sizeof(contrast);
  // False also when SystemParametersInfoW itself fails.
  return ::SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof(contrast), &contrast, 0) &&
         (contrast.dwFlags & HCF_HIGHCONTRASTON) != 0;
}

}  // namespace KVLO
