// An owner-drawn combo box of devices: each item shows the device image, the
// attachable mark for a device whose arrival is reported, and its text, in
// italics for a device that is not present. Each item carries the caller's
// data, which this class never reads. The owner hands the owner-draw messages
// of its combo box to this object. Items keep the order they were added in.
#pragma once

#include <string>
#include <vector>

#include "core/Handles.h"
#include "core/Platform.h"
#include "ui/ImageStrip.h"

namespace KVLO {

// How an item is drawn.
enum class ComboItemLook {
  Absent,      // in italics: configured, not present
  Present,     // the device image
  Attachable,  // the device image and the attachable mark
};

class CComboBoxExtended {
 public:
  static constexpr UINT kDeviceBitmap = 181;
  static constexpr UINT kAttachableBitmap = 179;

  CComboBoxExtended() = default;
  CComboBoxExtended(const CComboBoxExtended&) = delete;
  CComboBoxExtended& operator=(const CComboBoxExtended&) = delete;

  // Takes `combo` over with the device images of `resources` for the combo
  // box's DPI; called again after a DPI change, it builds them anew.
  void Attach(HWND combo, HMODULE resources);
  // The size of the device images in pixels.
  SIZE ImageSize() const;
  HWND Handle() const { return m_combo; }

  // Adds an item at the end; its index, or CB_ERR.
  int AddItem(const std::wstring& text, ComboItemLook look, const void* data);
  void Clear();
  // Makes the drop-down list wide enough for the longest item.
  void FitDroppedWidth() const;
  int Count() const;
  int Selected() const;
  void Select(int index);
  // The data item `index` was added with; null for no such item.
  const void* ItemData(int index) const;
  std::wstring ItemText(int index) const;

  // WM_MEASUREITEM: twice the height of a text line plus 4 pixels. `window`
  // is the combo box, or its parent while the combo box is being made.
  static void MeasureItem(HWND window, MEASUREITEMSTRUCT* item);
  // WM_DRAWITEM.
  void DrawItem(const DRAWITEMSTRUCT* item) const;

 private:
  // The look of each item, by index (the data is the combo box's item data).
  std::vector<ComboItemLook> m_looks;
  HWND m_combo = nullptr;
  CImageList m_images;
  UINT m_dpi = 96;
  CGdiObject m_italic;
};

}  // namespace KVLO
