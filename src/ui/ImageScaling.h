// Images drawn for a window's DPI: the resource library holds each bitmap in
// its 96-DPI size, and a window at another scaling gets it resized with a
// smooth filter (bilinear when enlarging, a tent filter as wide as the
// reduction when reducing), never by doubling pixels.
#pragma once

#include <cstdint>

#include "core/Handles.h"
#include "core/Platform.h"

namespace KVLO {

// Resizes `from.cx` x `from.cy` pixels of 32 bits (blue, green, red, alpha;
// alpha not premultiplied; rows top-down without gaps) into `to` pixels at
// `target`. Colours are weighted by their alpha, so a transparent pixel
// leaves no dark fringe. Sizes below 1 pixel do nothing.
void ScalePixels(const uint32_t* source, SIZE from, uint32_t* target, SIZE to);

// The size of `bitmap` in pixels ({0, 0} for none).
SIZE BitmapSize(HGDIOBJ bitmap);

// `bitmap` resized as a top-down 32-bit DIB section: each of its `frames`
// images side by side (equal widths) resized on its own to `frame`, and
// side by side again. A bitmap without alpha (24 bits) comes out opaque.
// Empty when it cannot be made.
CGdiObject ScaleBitmap(HGDIOBJ bitmap, SIZE frame, int frames = 1);

// Bitmap `id` of `module` for `dpi`: as it is at 96 DPI, else resized by
// dpi / 96. Empty (logged) when the library has no such bitmap.
CGdiObject LoadBitmapForDpi(HMODULE module, UINT id, UINT dpi);

}  // namespace KVLO
