// The owner-drawn device combo box of the standard page: each item shows the
// device image, the attachable mark for a disk whose arrival is reported,
// and its text, in italics for a configured device that is not present (an
// item without device data). The page hands the owner-draw messages of its
// combo box to this object. Items keep the order they were added in.
#pragma once

#include "app/ImageStrip.h"
#include "core/Handles.h"
#include "core/Platform.h"
#include "devices/DeviceInformation.h"

namespace KVLO {

class CComboBoxExtended {
 public:
  static constexpr UINT kDeviceBitmap = 181;
  static constexpr UINT kAttachableBitmap = 179;

  CComboBoxExtended() = default;
  CComboBoxExtended(const CComboBoxExtended&) = delete;
  CComboBoxExtended& operator=(const CComboBoxExtended&) = delete;

  // Takes the combo box `combo` and loads its images from `resources`.
  void Attach(HWND combo, HMODULE resources);
  HWND Handle() const { return m_combo; }

  // Items: the text and the device (null: configured but not present).
  int AddItem(const std::wstring& text, const CDeviceInformation* device);
  void Clear();
  // Makes the drop-down list wide enough for the longest item.
  void FitDroppedWidth() const;
  int Count() const;
  int Selected() const;
  void Select(int index);
  // The device of item `index`; null for none or an item without device.
  const CDeviceInformation* Device(int index) const;
  std::wstring ItemText(int index) const;

  // WM_MEASUREITEM: twice the height of a text line plus 4 pixels. `window`
  // is the combo box, or its parent while the combo box is being made.
  static void MeasureItem(HWND window, MEASUREITEMSTRUCT* item);
  // WM_DRAWITEM.
  void DrawItem(const DRAWITEMSTRUCT* item) const;

 private:
  HWND m_combo = nullptr;
  CImageList m_images;
  CGdiObject m_italic;
};

}  // namespace KVLO
