/*
 * Draws the device combo box as an owner-drawn control. Attach must come first, because every
 * other member sends messages to the combo box it stores. Attach also builds the image list and an
 * italic copy of the control's font for the control's DPI. AddItem keeps each item's look in
 * m_looks at the same index the combo box gives the item's text and data. DrawItem reads both when
 * it paints an item, and Clear empties both together so the indices stay in step.
 */
#include "ui/ComboBoxExtended.h"

#include <algorithm>

#include "core/LogFile.h"
#include "ui/Dpi.h"
#include "ui/ImageScaling.h"

KVLO_LOG_MODULE("ComboBoxExtended");

namespace KVLO {

namespace {

// At 96 DPI: the images' size, where the mark and the text begin.
constexpr int kImageSize = 16;
// Image list indices: the device bitmap is added first in Attach, the attachable mark second.
constexpr int kDeviceImage = 0;
constexpr int kAttachableImage = 1;
// Scaled with ScaleForDpi at draw time; at 144 DPI the text starts at MulDiv(39, 144, 96) = 59
// pixels, rounded up from 58.5.
constexpr int kMarkLeft = 19;
constexpr int kTextLeft = 39;

// The height of a text line in the font `window` draws with.
int LineHeight(HWND window) {
  HDC dc = ::GetDC(window);
  // Without a device context the height of an image stands in for the line height.
  if (dc == nullptr) return kImageSize;
  HGDIOBJ font = reinterpret_cast<HGDIOBJ>(::SendMessageW(window, WM_GETFONT, 0, 0));
  HGDIOBJ old = font ? ::SelectObject(dc, font) : nullptr;
  SIZE size{};
  ::GetTextExtentPoint32W(dc, L"Ag", 2, &size);
  if (old != nullptr) ::SelectObject(dc, old);
  ::ReleaseDC(window, dc);
  // A zero height from a failed measurement also falls back to the image size.
  return size.cy > 0 ? size.cy : kImageSize;
}

}  // namespace

void CComboBoxExtended::Attach(HWND combo, HMODULE resources) {
  m_combo = combo;
  m_dpi = WindowDpi(combo);
  const int size = ScaleForDpi(kImageSize, m_dpi);
  // Reset releases the list of an earlier Attach, so calling this again after a DPI change
  // rebuilds the images at the new size.
  m_images.Reset(::ImageList_Create(size, size, ILC_COLOR32, 0, 2));
  for (UINT id : {kDeviceBitmap, kAttachableBitmap}) {
    CGdiObject bitmap = LoadBitmapForDpi(resources, id, m_dpi);
    if (!bitmap || !m_images ||
        ::ImageList_Add(m_images.Get(), static_cast<HBITMAP>(bitmap.Get()), nullptr) < 0) {
      KVLO_LOG(L"bitmap %u not added to the device images", id);
    }
  }
  LOGFONTW font{};
  HGDIOBJ current = reinterpret_cast<HGDIOBJ>(::SendMessageW(combo, WM_GETFONT, 0, 0));
  // A combo box that was never given a font draws with the stock GUI font, so the italic copy is
  // based on the same face.
  if (current == nullptr) current = ::GetStockObject(DEFAULT_GUI_FONT);
  if (::GetObjectW(current, sizeof(font), &font) != 0) {
    font.lfItalic = TRUE;
    // The italic font is only made when the font's LOGFONT can be read; without it, absent items
    // are drawn in the normal font.
    m_italic.Reset(::CreateFontIndirectW(&font));
  }
}

SIZE CComboBoxExtended::ImageSize() const {
  int width = 0;
  int height = 0;
  // Without an image list the size stays 0 by 0.
  if (m_images) ::ImageList_GetIconSize(m_images.Get(), &width, &height);
  return {width, height};
}

int CComboBoxExtended::AddItem(const std::wstring& text, ComboItemLook look, const void* data) {
  const auto index = static_cast<int>(
      ::SendMessageW(m_combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str())));
  // CB_ADDSTRING returns CB_ERR or CB_ERRSPACE on failure, both negative, so only a real index
  // stores the data and the look.
  if (index >= 0) {
    ::SendMessageW(m_combo, CB_SETITEMDATA, index, reinterpret_cast<LPARAM>(data));
    // m_looks grows to index + 1, so an item at index 3 in a vector of size 2 makes the size 4;
    // any gap is filled with the enum's first value, Absent.
    if (static_cast<size_t>(index) >= m_looks.size()) m_looks.resize(index + 1);
    m_looks[index] = look;
  }
  return index;
}

void CComboBoxExtended::Clear() {
  ::SendMessageW(m_combo, CB_RESETCONTENT, 0, 0);
  m_looks.clear();
}

void CComboBoxExtended::FitDroppedWidth() const {
  HDC dc = ::GetDC(m_combo);
  if (dc == nullptr) return;
  HGDIOBJ old =
      ::SelectObject(dc, reinterpret_cast<HGDIOBJ>(::SendMessageW(m_combo, WM_GETFONT, 0, 0)));
  LONG widest = 0;
  for (int index = 0; index < Count(); ++index) {
    const std::wstring text = ItemText(index);
    SIZE size{};
    ::GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
    widest = std::max(widest, size.cx);
  }
  ::SelectObject(dc, old);
  ::ReleaseDC(m_combo, dc);
  // The images, the gap before the text and a scroll bar.
  const LONG width = widest + ScaleForDpi(kTextLeft + 8, m_dpi) + MetricForDpi(SM_CXVSCROLL, m_dpi);
  RECT combo{};
  ::GetWindowRect(m_combo, &combo);
  ::SendMessageW(m_combo, CB_SETDROPPEDWIDTH, std::max(width, combo.right - combo.left), 0);
}

int CComboBoxExtended::Count() const {
  return static_cast<int>(::SendMessageW(m_combo, CB_GETCOUNT, 0, 0));
}

int CComboBoxExtended::Selected() const {
  return static_cast<int>(::SendMessageW(m_combo, CB_GETCURSEL, 0, 0));
}

void CComboBoxExtended::Select(int index) { ::SendMessageW(m_combo, CB_SETCURSEL, index, 0); }

const void* CComboBoxExtended::ItemData(int index) const {
  // Out-of-range indices and CB_ERR both give null, so callers cannot tell a missing item from one
  // added with null data.
  if (index < 0 || index >= Count()) return nullptr;
  const LRESULT data = ::SendMessageW(m_combo, CB_GETITEMDATA, index, 0);
  return data == CB_ERR ? nullptr : reinterpret_cast<const void*>(data);
}

std::wstring CComboBoxExtended::ItemText(int index) const {
  const LRESULT length = ::SendMessageW(m_combo, CB_GETLBTEXTLEN, index, 0);
  if (length == CB_ERR) return std::wstring();
  // CB_GETLBTEXTLEN does not count the terminator, so one extra character is allocated; the string
  // is then cut to the count CB_GETLBTEXT reports.
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  const LRESULT copied =
      ::SendMessageW(m_combo, CB_GETLBTEXT, index, reinterpret_cast<LPARAM>(text.data()));
  text.resize(copied == CB_ERR ? 0 : static_cast<size_t>(copied));
  return text;
}

void CComboBoxExtended::MeasureItem(HWND window, MEASUREITEMSTRUCT* item) {
  // With a 16-pixel line the item is 2 × 16 + 4 = 36 pixels high.
  item->itemHeight = static_cast<UINT>(2 * LineHeight(window) + 4);
}

void CComboBoxExtended::DrawItem(const DRAWITEMSTRUCT* item) const {
  // An itemID of -1 means there is no item to draw, as for an empty list, so nothing is painted.
  if (item->itemID == static_cast<UINT>(-1)) return;
  HDC dc = item->hDC;
  const RECT& rect = item->rcItem;
  const COLORREF oldText = ::GetTextColor(dc);
  const COLORREF oldBack = ::GetBkColor(dc);
  const int oldMode = ::SetBkMode(dc, TRANSPARENT);
  const bool selected = (item->itemState & ODS_SELECTED) != 0;
  ::SetTextColor(dc, ::GetSysColor(selected ? COLOR_HIGHLIGHTTEXT : COLOR_WINDOWTEXT));
  ::FillRect(dc, &rect, ::GetSysColorBrush(selected ? COLOR_HIGHLIGHT : COLOR_WINDOW));

  const size_t index = item->itemID;
  // An item with no stored look is drawn as Absent, in italics.
  const ComboItemLook look = index < m_looks.size() ? m_looks[index] : ComboItemLook::Absent;
  // The image is centred vertically in the item rectangle.
  const int imageTop = (rect.top + rect.bottom - ScaleForDpi(kImageSize, m_dpi)) / 2;
  if (m_images) {
    ::ImageList_Draw(m_images.Get(), kDeviceImage, dc, rect.left + 1, imageTop, ILD_TRANSPARENT);
    if (look == ComboItemLook::Attachable) {
      ::ImageList_Draw(m_images.Get(), kAttachableImage, dc,
                       rect.left + ScaleForDpi(kMarkLeft, m_dpi), imageTop, ILD_TRANSPARENT);
    }
  }
  const std::wstring text = ItemText(static_cast<int>(item->itemID));
  HGDIOBJ oldFont =
      look == ComboItemLook::Absent && m_italic ? ::SelectObject(dc, m_italic.Get()) : nullptr;
  TEXTMETRICW metrics{};
  ::GetTextMetricsW(dc, &metrics);
  // The text is centred using the height of whichever font is now selected.
  const int textTop = (rect.top + rect.bottom - metrics.tmHeight) / 2;
  ::ExtTextOutW(dc, rect.left + ScaleForDpi(kTextLeft, m_dpi), textTop, ETO_CLIPPED, &rect,
                text.c_str(), static_cast<UINT>(text.size()), nullptr);
  if (oldFont != nullptr) ::SelectObject(dc, oldFont);
  ::SetBkMode(dc, oldMode);
  ::SetBkColor(dc, oldBack);
  ::SetTextColor(dc, oldText);
}

}  // namespace KVLO
