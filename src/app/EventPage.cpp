/*
 * Implements the history page as an owner-data list view. FillHistory copies each event whose code
 * is not EventNone from the shared history into m_events, newest first, and sets the list's row
 * count. The list then asks for each visible cell with LVN_GETDISPINFOW, and CellText answers from
 * the copy. The copy is made on activation and on each change of running state while the page is
 * active, and it is dropped when the page is left. Column widths are set once, in OnInitDialog,
 * from the list's client width.
 */
#include "app/EventPage.h"

#include <algorithm>
#include <cstdio>
#include <cwchar>

#include "core/ResourceStrings.h"
#include "core/StatusText.h"
#include "history/EventText.h"
#include "resource.h"
#include "ui/Dpi.h"
#include "ui/UiTexts.h"

namespace KVLO {

namespace {

// Time, event kind and detail, in that order.
constexpr int kColumns = 3;
// Room a list view cell keeps beside its text, in pixels.
// The cell's margins at 96 DPI.
constexpr int kCellMargins = 16;

}  // namespace

CEventPage::CEventPage(HMODULE resources, const PageServices& services)
    : CPropertyPageBase(resources, kTemplateId, kTitleId), m_services(services) {}

std::wstring CEventPage::TimeText(const SYSTEMTIME& time) {
  wchar_t text[32] = {};
  // Day first, then month, then a four-digit year, each field zero-padded.
  std::swprintf(text, 32, L"%02d.%02d.%04d %02d:%02d:%02d", time.wDay, time.wMonth, time.wYear,
                time.wHour, time.wMinute, time.wSecond);
  return text;
}

std::wstring CEventPage::EventKindText(int32_t code) const {
  // EventTextId gives 0 for a code without a text, and that code shows an empty kind.
  const UINT id = EventTextId(code);
  return id != 0 ? LoadText(id) : std::wstring();
}

std::wstring CEventPage::EventDetailText(const CEvent& event) const {
  switch (event.DetailKind()) {
    case DetailStatus: {
      // A status detail is stored as decimal text. Text that is not a number parses to 0 and shows
      // nothing, and -1 shows as 0xFFFFFFFF.
      const auto status = static_cast<NTSTATUS>(std::wcstol(event.Detail().c_str(), nullptr, 10));
      if (status == 0) return std::wstring();
      wchar_t code[16] = {};
      std::swprintf(code, 16, L"0x%08X", static_cast<unsigned>(status));
      return FormatResourceText(LoadText(IDS_DETAIL_STATUS), {code, StatusDescription(status)});
    }
    case DetailText:
      return FormatResourceText(LoadText(IDS_DETAIL_TEXT), {event.Detail()});
    default:
      return std::wstring();
  }
}

BOOL CEventPage::OnInitDialog() {
  HWND list = Item(kList);
  ::SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, LVS_EX_LABELTIP | LVS_EX_FULLROWSELECT);
  RECT client{};
  ::GetClientRect(list, &client);
  const UINT headers[kColumns] = {IDS_COLUMN_TIME, IDS_COLUMN_EVENT, IDS_COLUMN_DETAIL};
  // Time and kind are short; the kind's column holds the longest event name
  // of the library's language (up to half the list); the detail takes the rest.
  int kind = client.right / 4;
  auto fit = [&](const std::wstring& text) {
    const int width = static_cast<int>(
        ::SendMessageW(list, LVM_GETSTRINGWIDTHW, 0, reinterpret_cast<LPARAM>(text.c_str())));
    // The margins are scaled to the list's DPI so the measured text never gets clipped.
    const int margins = ScaleForDpi(kCellMargins, WindowDpi(list));
    if (width + margins > kind) kind = width + margins;
  };
  fit(LoadText(IDS_COLUMN_EVENT));
  // Every event code is measured, so the widest name in the library's language sets the width.
  for (int32_t code = EventProgramStarted; code <= EventLast; ++code) fit(EventKindText(code));
  if (kind > client.right / 2) kind = client.right / 2;
  const int time = client.right * 3 / 10;
  // Example: a client width of 400 gives time 120 and a kind of 100 to 200. A kind of 150 leaves
  // 130 for the detail.
  const int widths[kColumns] = {time, kind, client.right - time - kind};
  for (int column = 0; column < kColumns; ++column) {
    const std::wstring header = LoadText(headers[column]);
    LVCOLUMNW entry{};
    entry.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT;
    entry.fmt = LVCFMT_LEFT;
    entry.cx = widths[column];
    entry.pszText = const_cast<wchar_t*>(header.c_str());
    ::SendMessageW(list, LVM_INSERTCOLUMNW, column, reinterpret_cast<LPARAM>(&entry));
  }
  ::SendMessageW(list, LVM_DELETEALLITEMS, 0, 0);
  EnableToolTips();
  return TRUE;
}

void CEventPage::FillHistory() {
  HWND list = Item(kList);
  if (list == nullptr) return;
  // The list holds no rows of its own: it asks for the cells it shows
  // (LVN_GETDISPINFOW), so a history of any length opens at once.
  m_events.clear();
  m_services.History().ForEachNewestFirst([this](const CEvent& event) {
    if (event.Code() != EventNone) m_events.push_back(event);
  });
  ::SendMessageW(list, LVM_SETITEMCOUNT, static_cast<WPARAM>(m_events.size()), 0);
  ::InvalidateRect(list, nullptr, TRUE);
}

std::wstring CEventPage::CellText(size_t row, int column) const {
  if (row >= m_events.size()) return std::wstring();
  const CEvent& event = m_events[row];
  switch (column) {
    case 0:
      return TimeText(event.Time());
    case 1:
      return EventKindText(event.Code());
    case 2:
      return EventDetailText(event);
    default:
      return std::wstring();
  }
}

bool CEventPage::OnNotify(NMHDR* header) {
  if (header->idFrom == kList && header->code == LVN_GETDISPINFOW) {
    auto* request = reinterpret_cast<NMLVDISPINFOW*>(header);
    LVITEMW& item = request->item;
    // Text is written only when the list asked for it and gave a buffer.
    if ((item.mask & LVIF_TEXT) != 0 && item.pszText != nullptr && item.cchTextMax > 0) {
      const std::wstring text =
          item.iItem >= 0 ? CellText(static_cast<size_t>(item.iItem), item.iSubItem) : L"";
      // The text is cut to leave room for the terminator. Example: a 300-character text and a
      // buffer of 260 give 259 characters.
      const size_t length = std::min(text.size(), static_cast<size_t>(item.cchTextMax - 1));
      std::copy_n(text.c_str(), length, item.pszText);
      item.pszText[length] = L'\0';
    }
    // The notification counts as handled even when no text was asked for.
    return true;
  }
  return CPropertyPageBase::OnNotify(header);
}

bool CEventPage::OnSetActive() {
  FillHistory();
  m_active = true;
  SetEnabledStates();
  return CPropertyPageBase::OnSetActive();
}

bool CEventPage::OnKillActive() {
  ::SendMessageW(Item(kList), LVM_SETITEMCOUNT, 0, 0);
  m_events.clear();
  return CPropertyPageBase::OnKillActive();
}

void CEventPage::EnableControls(bool running) {
  m_running = running;
  // While the page is inactive, only the state is kept; OnSetActive refills the list. A change
  // while active refills it to show what a pass recorded.
  if (!m_active) return;
  FillHistory();
  SetEnabledStates();
}

void CEventPage::SetEnabledStates() {
  ::EnableWindow(Item(kList), !m_running);
  ::EnableWindow(Item(kClear), !m_running);
}

void CEventPage::Clear() {
  // The history is cleared only when the user answers yes.
  if (!AskYesNo(m_hwnd, Resources(), IDS_QUESTION_CLEAR_HISTORY)) return;
  m_services.History().ClearEvents();
  FillHistory();
}

bool CEventPage::OnCommand(WORD id, WORD code, HWND) {
  if (id != kClear || code != BN_CLICKED) return false;
  Clear();
  return true;
}

}  // namespace KVLO
