/*
 * Loads PNG resources into 32-bit DIB sections and adds strip images to image lists. LoadPngBitmap
 * finds and locks the resource and hands its bytes to Decode. Decode runs them through a WIC
 * decoder and a converter to 32-bit BGRA, then copies the first frame into a new top-down DIB
 * section. AddPngStrip loads a strip that way and reads its pixels back. It then cuts the strip
 * into 16-pixel frames, scales each to the list's icon size with ScalePixels and appends it,
 * creating the list first when there is none.
 */
#include "ui/ImageStrip.h"

#include "core/Platform.h"

#include <commctrl.h>
#include <oleauto.h>
#include <shellapi.h>
#include <wincodec.h>

#include <vector>

#include "core/LogFile.h"
#include "core/Status.h"
#include "ui/ImageScaling.h"

KVLO_LOG_MODULE("ImageStrip");

namespace KVLO {

namespace {

// The strips hold images of 16 x 16 pixels.
constexpr int kStripImage = 16;

// Header for an uncompressed top-down DIB of width x height pixels, 4 bytes each.
BITMAPINFO TopDown32(int width, int height) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  info.bmiHeader.biSizeImage = static_cast<DWORD>(width) * height * 4;
  return info;
}

// bitmap is assigned only after every step has succeeded, so on failure it keeps what the caller
// passed in.
NTSTATUS Decode(const void* data, DWORD size, CGdiObject& bitmap) {
  // COM as the caller's thread has it; joined here only when it is not yet.
  CComScope com(COINIT_MULTITHREADED);
  if (!com.Usable()) return StatusFromHResult(com.Result());
  CComPtr<IWICImagingFactory> factory;
  KVLO_RETURN_IF_FAILED(
      StatusFromHResult(::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                           IID_IWICImagingFactory, factory.PutVoid())));
  CComPtr<IWICStream> stream;
  KVLO_RETURN_IF_FAILED(StatusFromHResult(factory->CreateStream(stream.Put())));
  KVLO_RETURN_IF_FAILED(StatusFromHResult(
      stream->InitializeFromMemory(static_cast<BYTE*>(const_cast<void*>(data)), size)));
  CComPtr<IWICBitmapDecoder> decoder;
  KVLO_RETURN_IF_FAILED(StatusFromHResult(factory->CreateDecoderFromStream(
      stream.Get(), nullptr, WICDecodeMetadataCacheOnDemand, decoder.Put())));
  CComPtr<IWICBitmapFrameDecode> frame;
  // Only the first frame of a multi-frame image is decoded.
  KVLO_RETURN_IF_FAILED(StatusFromHResult(decoder->GetFrame(0, frame.Put())));
  CComPtr<IWICFormatConverter> converter;
  KVLO_RETURN_IF_FAILED(StatusFromHResult(factory->CreateFormatConverter(converter.Put())));
  KVLO_RETURN_IF_FAILED(StatusFromHResult(
      converter->Initialize(frame.Get(), GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone,
                            nullptr, 0.0, WICBitmapPaletteTypeCustom)));
  UINT width = 0;
  UINT height = 0;
  KVLO_RETURN_IF_FAILED(StatusFromHResult(converter->GetSize(&width, &height)));
  // Capping each side at 0x4000 keeps width * height * 4 within a UINT: 16384 * 16384 * 4 is
  // 1073741824, below 2^32.
  if (width == 0 || height == 0 || width > 0x4000 || height > 0x4000)
    return STATUS_INVALID_PARAMETER;
  BITMAPINFO info = TopDown32(static_cast<int>(width), static_cast<int>(height));
  void* bits = nullptr;
  CGdiObject section(::CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0));
  if (!section) return STATUS_INSUFFICIENT_RESOURCES;
  KVLO_RETURN_IF_FAILED(StatusFromHResult(
      converter->CopyPixels(nullptr, width * 4, width * height * 4, static_cast<BYTE*>(bits))));
  bitmap = std::move(section);
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS LoadPngBitmap(HMODULE module, UINT id, CGdiObject& bitmap) {
  // Emptied first, so every failure return leaves bitmap empty.
  bitmap.Reset();
  HRSRC resource = ::FindResourceW(module, MAKEINTRESOURCEW(id), L"PNG");
  if (resource == nullptr) {
    KVLO_LOG(L"FindResourceW() PNG %u %u", id, ::GetLastError());
    return STATUS_NOT_FOUND;
  }
  HGLOBAL loaded = ::LoadResource(module, resource);
  const void* data = loaded ? ::LockResource(loaded) : nullptr;
  DWORD size = ::SizeofResource(module, resource);
  if (data == nullptr || size == 0) return STATUS_NOT_FOUND;
  NTSTATUS status = Decode(data, size, bitmap);
  if (!NT_SUCCESS(status)) KVLO_LOG(L"LoadPngBitmap() %u %08x", id, StatusBits(status));
  return status;
}

bool AddPngStrip(CImageList& list, HMODULE module, UINT id, int size) {
  CGdiObject strip;
  if (!NT_SUCCESS(LoadPngBitmap(module, id, strip))) return false;
  BITMAP header{};
  if (::GetObjectW(strip.Get(), sizeof(header), &header) == 0) return false;
  // The frame count is the number of whole 16-pixel columns, and frameWidth divides the width
  // among them. For example, width 50 gives 3 frames of 16 with 2 columns unused.
  const int frames = header.bmWidth / kStripImage;
  if (frames <= 0 || header.bmHeight <= 0) return false;
  const int frameWidth = header.bmWidth / frames;
  const int height = header.bmHeight;

  bool created = false;
  if (!list) {
    // A new list is size x size, with room for the strip's frames and a grow amount of 0.
    list.Reset(::ImageList_Create(size, size, ILC_COLOR32, frames, 0));
    if (!list) {
      KVLO_LOG(L"ImageList_Create() %u", ::GetLastError());
      return false;
    }
    created = true;
  }
  // Counted before adding so the return value can tell whether anything was appended.
  const int before = ::ImageList_GetImageCount(list.Get());

  // The strip's pixels, read back through a memory device context.
  std::vector<DWORD> pixels;
  std::vector<DWORD> framePixels;
  try {
    pixels.resize(static_cast<size_t>(header.bmWidth) * height);
  } catch (const std::bad_alloc&) {
    if (created) list.Reset();
    return false;
  }
  BITMAPINFO info = TopDown32(header.bmWidth, height);
  HDC screen = ::GetDC(nullptr);
  HDC memory = ::CreateCompatibleDC(screen);
  // Without a memory DC, lines stays 0 and the loop below adds nothing.
  int lines = memory ? ::GetDIBits(memory, static_cast<HBITMAP>(strip.Get()), 0, height,
                                   pixels.data(), &info, DIB_RGB_COLORS)
                     : 0;
  // Each frame at the list's size: resized smoothly where it differs.
  int listWidth = size;
  int listHeight = size;
  ::ImageList_GetIconSize(list.Get(), &listWidth, &listHeight);
  BITMAPINFO frameInfo = TopDown32(listWidth, listHeight);
  // The loop stops at the first frame whose section or ImageList_Add fails; frames added before it
  // stay in the list.
  for (int frame = 0; lines == height && frame < frames; ++frame) {
    void* bits = nullptr;
    CGdiObject frameBitmap(
        ::CreateDIBSection(memory, &frameInfo, DIB_RGB_COLORS, &bits, nullptr, 0));
    if (!frameBitmap) break;
    framePixels.resize(static_cast<size_t>(frameWidth) * height);
    for (int row = 0; row < height; ++row) {
      const DWORD* source = pixels.data() + static_cast<size_t>(row) * header.bmWidth +
                            static_cast<size_t>(frame) * frameWidth;
      std::copy(source, source + frameWidth,
                framePixels.data() + static_cast<size_t>(row) * frameWidth);
    }
    ScalePixels(reinterpret_cast<const uint32_t*>(framePixels.data()), {frameWidth, height},
                static_cast<uint32_t*>(bits), {listWidth, listHeight});
    // No mask bitmap is passed; the frame's own 32-bit pixels are all the list receives.
    if (::ImageList_Add(list.Get(), static_cast<HBITMAP>(frameBitmap.Get()), nullptr) < 0) break;
  }
  if (memory) ::DeleteDC(memory);
  ::ReleaseDC(nullptr, screen);

  const int after = ::ImageList_GetImageCount(list.Get());
  // A list made here that received no images is destroyed, so the caller sees it empty.
  if (created && after == 0) list.Reset();
  return after > before;
}

}  // namespace KVLO
