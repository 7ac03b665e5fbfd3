/*
 * Resizes 32-bit pixel blocks and GDI bitmaps with a separable filter. AxisTaps works out, once
 * per axis, which source pixels feed each target pixel and with what weights. ScalePixels applies
 * the column taps to every source row into a float buffer, then applies the row taps down that
 * buffer, working in premultiplied alpha through Unpack and Pack. ScaleBitmap reads a bitmap back
 * as top-down 32-bit pixels, scales each side-by-side frame on its own through ScalePixels and
 * writes the results into a new DIB section. LoadBitmapForDpi loads a resource bitmap and passes
 * it to ScaleBitmap unless the DPI is the design DPI; if scaling fails it keeps the unscaled
 * bitmap.
 */
#include "ui/ImageScaling.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/LogFile.h"
#include "ui/Dpi.h"

KVLO_LOG_MODULE("ImageScaling");

namespace KVLO {

namespace {

// The source pixels one target pixel of an axis is made of, with weights
// that add up to 1.
struct Tap {
  // Index of the first weighted source pixel; weights[k] belongs to source pixel first + k,
  // already clamped into the axis.
  int first = 0;
  std::vector<float> weights;
};

// Builds one Tap per target pixel: a tent of half-width radius around the target pixel's centre in
// source coordinates. Example with from = 4 and to = 2: scale and radius are 2. For i = 0 the
// centre is 0.5 and j runs from -1 to 2 with weights 0.25, 0.75, 0.75, 0.25. The -1 tap folds onto
// pixel 0, and dividing by the total of 2 leaves 0.5, 0.375, 0.125 from first = 0.
std::vector<Tap> AxisTaps(int from, int to) {
  std::vector<Tap> taps(static_cast<size_t>(to));
  const double scale = static_cast<double>(from) / to;
  // Enlarging interpolates between neighbours; reducing averages every
  // source pixel under the target pixel, the nearer ones more.
  const double radius = std::max(1.0, scale);
  for (int i = 0; i < to; ++i) {
    // Pixel centres sit at half-integers, so target pixel i's centre is (i + 0.5) * scale in
    // source space, less 0.5 to turn it into a source index.
    const double centre = (i + 0.5) * scale - 0.5;
    // first and last are the outermost integers strictly inside the tent, where the weight is
    // still above zero; they may lie outside 0..from-1.
    const int first = static_cast<int>(std::floor(centre - radius)) + 1;
    const int last = static_cast<int>(std::ceil(centre + radius)) - 1;
    Tap& tap = taps[static_cast<size_t>(i)];
    tap.first = std::clamp(first, 0, from - 1);
    // One slot for each source pixel from the clamped first up to last clamped to the edge.
    std::vector<float> weights(static_cast<size_t>(std::min(last, from - 1) - tap.first + 1), 0.0f);
    double total = 0;
    for (int j = first; j <= last; ++j) {
      const double weight = 1.0 - std::abs(j - centre) / radius;
      if (weight <= 0) continue;
      // Beyond the edge the edge pixel stands in.
      const int at = std::clamp(j, 0, from - 1);
      weights[static_cast<size_t>(at - tap.first)] += static_cast<float>(weight);
      total += weight;
    }
    // Normalising makes the weights sum to 1, so a flat area keeps its value even where edge
    // folding changed the tent's shape.
    for (float& weight : weights) weight = static_cast<float>(weight / total);
    tap.weights = std::move(weights);
  }
  return taps;
}

// Premultiplied colour channels and alpha, as floats.
struct Pixel {
  float b = 0, g = 0, r = 0, a = 0;
};

// Blue is in the low byte and alpha in the high byte; each colour is multiplied by alpha scaled to
// 0..1.
Pixel Unpack(uint32_t value) {
  const float a = static_cast<float>(value >> 24) / 255.0f;
  return {static_cast<float>(value & 0xFF) * a, static_cast<float>((value >> 8) & 0xFF) * a,
          static_cast<float>((value >> 16) & 0xFF) * a, a};
}

uint32_t Pack(const Pixel& pixel) {
  // An alpha that would round to 0 gives a fully transparent pixel, so colours are never divided
  // by a near-zero alpha.
  if (pixel.a <= 0.5f / 255.0f) return 0;
  auto channel = [&](float premultiplied) {
    // Undoes the premultiplication and rounds into 0..255.
    return static_cast<uint32_t>(std::clamp(std::lround(premultiplied / pixel.a), 0L, 255L));
  };
  const auto alpha = static_cast<uint32_t>(std::clamp(std::lround(pixel.a * 255.0f), 0L, 255L));
  return channel(pixel.b) | (channel(pixel.g) << 8) | (channel(pixel.r) << 16) | (alpha << 24);
}

}  // namespace

void ScalePixels(const uint32_t* source, SIZE from, uint32_t* target, SIZE to) {
  if (source == nullptr || target == nullptr || from.cx < 1 || from.cy < 1 || to.cx < 1 ||
      to.cy < 1) {
    return;
  }
  const std::vector<Tap> columns = AxisTaps(from.cx, to.cx);
  const std::vector<Tap> rows = AxisTaps(from.cy, to.cy);
  // Across first (every source row to the target's width), then down.
  std::vector<Pixel> across(static_cast<size_t>(to.cx) * from.cy);
  for (int y = 0; y < from.cy; ++y) {
    const uint32_t* line = source + static_cast<size_t>(y) * from.cx;
    for (int x = 0; x < to.cx; ++x) {
      const Tap& tap = columns[static_cast<size_t>(x)];
      Pixel sum;
      for (size_t k = 0; k < tap.weights.size(); ++k) {
        const Pixel p = Unpack(line[tap.first + static_cast<int>(k)]);
        const float w = tap.weights[k];
        sum.b += p.b * w;
        sum.g += p.g * w;
        sum.r += p.r * w;
        sum.a += p.a * w;
      }
      across[static_cast<size_t>(y) * to.cx + x] = sum;
    }
  }
  // Second pass: each target row mixes the intermediate rows named by its tap, column by column.
  for (int y = 0; y < to.cy; ++y) {
    const Tap& tap = rows[static_cast<size_t>(y)];
    for (int x = 0; x < to.cx; ++x) {
      Pixel sum;
      for (size_t k = 0; k < tap.weights.size(); ++k) {
        const Pixel& p = across[static_cast<size_t>(tap.first + static_cast<int>(k)) * to.cx + x];
        const float w = tap.weights[k];
        sum.b += p.b * w;
        sum.g += p.g * w;
        sum.r += p.r * w;
        sum.a += p.a * w;
      }
      // Pixels are rounded back to 8 bits and un-premultiplied only here.
      target[static_cast<size_t>(y) * to.cx + x] = Pack(sum);
    }
  }
}

SIZE BitmapSize(HGDIOBJ bitmap) {
  BITMAP info{};
  // {0, 0} for a null handle or when GetObjectW cannot describe it.
  if (bitmap == nullptr || ::GetObjectW(bitmap, sizeof(info), &info) == 0) return {0, 0};
  return {info.bmWidth, info.bmHeight};
}

CGdiObject ScaleBitmap(HGDIOBJ bitmap, SIZE frame, int frames) {
  BITMAP header{};
  // Rejects null or unreadable bitmaps, empty target frames, and bitmaps narrower than one pixel
  // per frame.
  if (bitmap == nullptr || ::GetObjectW(bitmap, sizeof(header), &header) == 0 || frame.cx < 1 ||
      frame.cy < 1 || frames < 1 || header.bmWidth < frames || header.bmHeight < 1) {
    return CGdiObject();
  }
  const SIZE from{header.bmWidth, header.bmHeight};
  // Integer division: columns past frames * fromFrame.cx are never read. For example, width 50
  // with 3 frames gives frames 16 wide and leaves out 2 columns.
  const SIZE fromFrame{from.cx / frames, from.cy};
  const SIZE to{frame.cx * frames, frame.cy};
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = from.cx;
  // A negative height asks for top-down rows, the row order ScalePixels expects.
  info.bmiHeader.biHeight = -from.cy;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  std::vector<uint32_t> pixels;
  std::vector<uint32_t> part;
  std::vector<uint32_t> scaledPart;
  try {
    pixels.resize(static_cast<size_t>(from.cx) * from.cy);
    part.resize(static_cast<size_t>(fromFrame.cx) * fromFrame.cy);
    scaledPart.resize(static_cast<size_t>(frame.cx) * frame.cy);
  } catch (const std::bad_alloc&) {
    return CGdiObject();
  }
  HDC screen = ::GetDC(nullptr);
  // Reads the whole bitmap converted to 32 bits per pixel; receiving fewer than every row counts
  // as failure.
  const int lines = ::GetDIBits(screen, static_cast<HBITMAP>(bitmap), 0, static_cast<UINT>(from.cy),
                                pixels.data(), &info, DIB_RGB_COLORS);
  if (lines != from.cy) {
    ::ReleaseDC(nullptr, screen);
    return CGdiObject();
  }
  // A bitmap without alpha reads back with alpha 0 everywhere: opaque.
  if (header.bmBitsPixel < 32 ||
      std::all_of(pixels.begin(), pixels.end(), [](uint32_t p) { return (p >> 24) == 0; })) {
    for (uint32_t& p : pixels) p |= 0xFF000000u;
  }
  info.bmiHeader.biWidth = to.cx;
  info.bmiHeader.biHeight = -to.cy;
  void* bits = nullptr;
  // The section's pixels are written directly through bits; the screen DC is released right after
  // the section is made.
  CGdiObject scaled(::CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0));
  ::ReleaseDC(nullptr, screen);
  if (!scaled) return CGdiObject();
  auto* target = static_cast<uint32_t*>(bits);
  // For each frame, its columns are copied into part and scaled to frame, then copied into the
  // target starting at column f * frame.cx.
  for (int f = 0; f < frames; ++f) {
    for (int y = 0; y < fromFrame.cy; ++y) {
      const uint32_t* row =
          pixels.data() + static_cast<size_t>(y) * from.cx + static_cast<size_t>(f) * fromFrame.cx;
      std::copy(row, row + fromFrame.cx, part.data() + static_cast<size_t>(y) * fromFrame.cx);
    }
    ScalePixels(part.data(), fromFrame, scaledPart.data(), frame);
    for (int y = 0; y < frame.cy; ++y) {
      const uint32_t* row = scaledPart.data() + static_cast<size_t>(y) * frame.cx;
      std::copy(row, row + frame.cx,
                target + static_cast<size_t>(y) * to.cx + static_cast<size_t>(f) * frame.cx);
    }
  }
  ::GdiFlush();
  return scaled;
}

CGdiObject LoadBitmapForDpi(HMODULE module, UINT id, UINT dpi) {
  CGdiObject bitmap(
      ::LoadImageW(module, MAKEINTRESOURCEW(id), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
  if (!bitmap) {
    KVLO_LOG(L"LoadImageW() bitmap %u %u", id, ::GetLastError());
    return bitmap;
  }
  // At the design DPI the loaded bitmap is used as it is.
  if (dpi == kDesignDpi) return bitmap;
  const SIZE size = BitmapSize(bitmap.Get());
  CGdiObject scaled =
      ScaleBitmap(bitmap.Get(), {ScaleForDpi(size.cx, dpi), ScaleForDpi(size.cy, dpi)});
  if (!scaled) {
    KVLO_LOG(L"bitmap %u not scaled for %u DPI: drawn at its own size", id, dpi);
    return bitmap;
  }
  return scaled;
}

}  // namespace KVLO
