// PNG images of a resource module (resource type "PNG") decoded through the
// Windows Imaging Component, and strips of 16 x 16 images cut into image lists.
#pragma once

#include "core/Handles.h"
#include "core/Platform.h"

#include <commctrl.h>
#include <shellapi.h>

namespace KVLO {

// Image lists (ImageList_Create).
struct ImageListPolicy {
  using Type = HIMAGELIST;
  static HIMAGELIST Empty() { return nullptr; }
  static bool IsValid(HIMAGELIST list) { return list != nullptr; }
  static void Close(HIMAGELIST list) { ::ImageList_Destroy(list); }
};
using CImageList = CUnique<ImageListPolicy>;

// Icons made by the program (ImageList_GetIcon, CreateIconIndirect).
struct IconPolicy {
  using Type = HICON;
  static HICON Empty() { return nullptr; }
  static bool IsValid(HICON icon) { return icon != nullptr; }
  static void Close(HICON icon) { ::DestroyIcon(icon); }
};
using CIcon = CUnique<IconPolicy>;

// Decodes PNG resource `id` of `module` into a top-down 32-bit DIB section
// (blue, green, red, alpha; alpha not premultiplied). 0, STATUS_NOT_FOUND
// for no such resource, or the decoder's failure; `bitmap` is empty then.
NTSTATUS LoadPngBitmap(HMODULE module, UINT id, CGdiObject& bitmap);

// Appends the images of PNG strip `id` (16 pixels high, a whole multiple of
// 16 wide; frame count = width / 16, left to right) to `list`, creating the
// list (`size` x `size`, ILC_COLOR32) when it is empty; frames of another
// size than the list's are resized smoothly. True when the list holds more
// images than before; on failure the list is unchanged and a list made here
// that stayed empty is destroyed again.
bool AddPngStrip(CImageList& list, HMODULE module, UINT id, int size = 16);

}  // namespace KVLO
