// Drawing helpers of the program's own windows.
#pragma once

#include <functional>

#include "core/Platform.h"

namespace KVLO {

// Copies `size` pixels of `bitmap`, starting at `source`, to `at` in
// `target`. Nothing happens without a bitmap.
void DrawBitmap(HDC target, HGDIOBJ bitmap, POINT at, SIZE size, POINT source = {0, 0});

// Has `paint` draw `size` pixels into a memory canvas, then copies the
// canvas to `target` in one step, so the window never shows half a drawing.
// Without a canvas (out of resources) nothing is drawn.
void PaintBuffered(HDC target, SIZE size, const std::function<void(HDC canvas)>& paint);

// Answers WM_PAINT of `window`: has `paint` draw into the window's device
// context between BeginPaint and EndPaint (not at all without a context).
void PaintWindow(HWND window, const std::function<void(HDC target)>& paint);

// True while a high-contrast theme is on: owner-drawn parts then draw in
// the system's colours (GetSysColor) and leave out decorative images.
bool HighContrastOn();

}  // namespace KVLO
