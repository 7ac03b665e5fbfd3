/*
 * Binds the start page's controls to the job record it was given. RefreshControls fills the
 * radios, weekday boxes, pickers and bound texts from the record and shows only the groups that
 * belong to the chosen start event. StoreToJob and the command and notify handlers write the
 * controls back into the record. Edit texts pass through UpdateData, which copies between five
 * bound strings and their controls in either direction. Typed numbers go through LeadingNumber and
 * Clamp, and StoreToJob keeps the interval and delay only for the events that use them, storing 0
 * otherwise.
 */
#include "app/StartPage.h"

#include "core/Platform.h"

#include <commctrl.h>
#include <oleauto.h>
#include <shellapi.h>
#include <wincodec.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cwchar>

#include "core/LogFile.h"

KVLO_LOG_MODULE("StartPage");

namespace KVLO {

namespace {

// The last start-event radio. A radio id maps to event id - kOnce + 1, so 1028 gives event 3.
constexpr int kRadioLast = CStartPage::kFilesChanged;
// Radio 1029 (event 4), enabled together with the device text only while the job's device is
// attachable.
constexpr int kRadioDevice = 1029;
constexpr UINT kUnitDays = 173;
constexpr UINT kUnitWeeks = 172;
constexpr UINT kNoteDaily = 185;
constexpr UINT kNoteWeekly = 186;
// String resource id for the text stored when a picker's value cannot be read. StoreDateAndTime
// falls back to a fixed text if it loads empty.
constexpr UINT kInvalidDateText = 0xD800;
constexpr double kFiveMinutes = 0.003472222;  // of a day
// The up-down control runs from high to low, so its up arrow reports a
// negative step and the delay (text minus step) grows.
constexpr int kSpinLow = 10000;
// The position the spin is put back to after each click.
constexpr int kSpinMiddle = 5000;

// Controls enabled while no pass runs (1029, 1030, 1053, 1056 and 1058 have
// rules of their own).
constexpr int kEditing[] = {1026, 1027, 1028, 1042, 1031, 1043, 1032, 1045, 1033,
                            1034, 1035, 1036, 1037, 1038, 1039, 1040, 1041};
// One group per kind of event. RefreshControls shows or hides each whole group from the current
// start event.
constexpr int kDateGroup[] = {1042, 1031, 1043};
constexpr int kIntervalGroup[] = {1032, 1045, 1033, 1034};
constexpr int kWeekdayGroup[] = {1035, 1036, 1037, 1038, 1039, 1040, 1041};
constexpr int kDeviceGroup[] = {1056};
constexpr int kDelayGroup[] = {1054, 1053, 1055, 1058};

// wcstoll skips leading white space and stops at the first non-digit, so "12 min" gives 12. Text
// with no number, such as "abc", gives 0.
long long LeadingNumber(const std::wstring& text) {
  errno = 0;
  wchar_t* end = nullptr;
  long long value = std::wcstoll(text.c_str(), &end, 10);
  return end == text.c_str() ? 0 : value;  // out of range comes back as the limit
}

// Clamps before narrowing to int, so a huge parsed value cannot overflow. -5 becomes 1 and 5000
// becomes 999.
int Clamp(long long value) {
  if (value < CStartPage::kMinimum) return CStartPage::kMinimum;
  if (value > CStartPage::kMaximum) return CStartPage::kMaximum;
  return static_cast<int>(value);
}

// Display text for a stored count: 0 or less shows as "1", 1000 or more as "999". A job with recur
// 0 therefore shows 1 in the edit.
std::wstring CountText(int value) {
  if (value <= 0) return L"1";
  if (value >= 1000) return L"999";
  return std::to_wstring(value);
}

// Parses stored text in the user's locale; the flags take only the date or only the time. Empty
// text fails at once, and value is meaningful only when the call returns true.
bool ParseVariantDate(const std::wstring& text, ULONG flags, DATE& value) {
  if (text.empty()) return false;
  return SUCCEEDED(
      ::VarDateFromStr(const_cast<OLECHAR*>(text.c_str()), LOCALE_USER_DEFAULT, flags, &value));
}

DATE Now() {
  SYSTEMTIME local{};
  ::GetLocalTime(&local);
  DATE now = 0;
  ::SystemTimeToVariantTime(&local, &now);
  return now;
}

// The picker keeps its old value if the DATE cannot be converted.
void SetPicker(HWND picker, DATE value) {
  SYSTEMTIME time{};
  if (::VariantTimeToSystemTime(value, &time)) {
    ::SendMessageW(picker, DTM_SETSYSTEMTIME, GDT_VALID, reinterpret_cast<LPARAM>(&time));
  }
}

}  // namespace

CStartPage::CStartPage(HMODULE resources) : CPropertyPageBase(resources, kTemplateId, kTitleId) {}

int CStartPage::ClampedNumber(const std::wstring& text) { return Clamp(LeadingNumber(text)); }

BOOL CStartPage::OnInitDialog() {
  ::SendMessageW(Item(kTime), DTM_SETFORMATW, 0, reinterpret_cast<LPARAM>(L"HH:mm"));
  ::SendMessageW(Item(kDelaySpin), UDM_SETRANGE32, kSpinLow, 0);
  ::SendMessageW(Item(kDelaySpin), UDM_SETPOS32, 0, kSpinMiddle);
  EnableToolTips();
  return TRUE;
}

// Fills the controls before the base activates the page. m_active, set afterwards, lets
// EnableControls refresh only a page that has been shown.
bool CStartPage::OnSetActive() {
  RefreshControls(m_running);
  m_active = true;
  return CPropertyPageBase::OnSetActive();
}

void CStartPage::EnableControls(bool running) {
  if (m_active) RefreshControls(running);
}

void CStartPage::Enable(int id, bool enable) const { ::EnableWindow(Item(id), enable); }

void CStartPage::Show(int id, bool show) const {
  ::ShowWindow(Item(id), show ? SW_SHOWNA : SW_HIDE);
}

void CStartPage::UpdateData(bool save) {
  struct Binding {
    int id;
    std::wstring* text;
  };
  const Binding bindings[] = {{kInterval, &m_intervalText},
                              {kIntervalUnit, &m_intervalUnitText},
                              {kIntervalNote, &m_intervalNoteText},
                              {kDelay, &m_delayText},
                              {kDevice, &m_deviceText}};
  for (const Binding& binding : bindings) {
    HWND control = Item(binding.id);
    // A bound control missing from the template is skipped.
    if (control == nullptr) continue;
    if (save) {
      int length = ::GetWindowTextLengthW(control);
      // One wider for the terminator. The string is then cut to the count GetWindowTextW actually
      // copied.
      std::wstring text(static_cast<size_t>(length) + 1, L'\0');
      text.resize(static_cast<size_t>(::GetWindowTextW(control, text.data(), length + 1)));
      *binding.text = std::move(text);
    } else {
      ::SetWindowTextW(control, binding.text->c_str());
    }
  }
}

void CStartPage::RefreshControls(bool running) {
  if (m_hwnd == nullptr) return;
  if (running) {
    for (int id : kEditing) Enable(id, false);
    // While a pass runs, the controls with rules of their own are switched off as well.
    for (int id : {kRadioDevice, kDevice, kRadioLast, kDelay, kDelaySpin}) Enable(id, false);
    UpdateData(false);
    return;
  }
  for (int id : kEditing) Enable(id, true);
  const bool attachable = m_job != nullptr && !m_job->device_desc.empty() &&
                          (m_job->device_flags & DeviceFlagAttachable);
  Enable(kRadioDevice, attachable);
  Enable(kDevice, attachable);
  Enable(kDelaySpin, !attachable);
  Enable(kRadioLast, true);
  Enable(kDelay, true);
  if (m_job == nullptr) {
    UpdateData(false);
    return;
  }

  // A job without a start event gets a default written into the record itself: device attached
  // when attachable, otherwise files changed.
  if (m_job->start_event == StartEventNone) {
    m_job->start_event = attachable ? StartEventDeviceConnected : StartEventFilesChanged;
  }
  const int event = m_job->start_event;
  // An event outside 1..5 checks no radio. Event 2 checks radio 1027.
  if (event >= StartEventOnce && event <= StartEventFilesChanged) {
    ::CheckRadioButton(m_hwnd, kOnce, kRadioLast, kOnce + event - 1);
  }
  // Bit n of weekday is check box kSunday + n, so 0x41 ticks Sunday and Saturday.
  for (int day = 0; day < 7; ++day) {
    ::CheckDlgButton(m_hwnd, kSunday + day,
                     (m_job->weekday & (1u << day)) ? BST_CHECKED : BST_UNCHECKED);
  }
  m_intervalText = CountText(m_job->recur);

  DATE value = 0;
  SetPicker(Item(kDate), ParseVariantDate(m_job->date, VAR_DATEVALUEONLY, value) ? value : Now());
  // The time on today's date: a picker cannot show the day before its range.
  const DATE now = Now();
  // Only the fraction of the stored time is kept: 0.75 on today's whole date gives today at 18:00.
  // Without a stored time, the picker shows now plus five minutes.
  if (ParseVariantDate(m_job->time, VAR_TIMEVALUEONLY, value)) {
    SetPicker(Item(kTime), std::floor(now) + std::fabs(value - std::trunc(value)));
  } else {
    SetPicker(Item(kTime), now + kFiveMinutes);
  }

  m_delayText = CountText(m_job->delay);
  // An empty description leaves the previous device text in place.
  if (!m_job->device_desc.empty()) m_deviceText = m_job->device_desc;

  const bool dated = event >= StartEventOnce && event <= StartEventWeekly;
  for (int id : kDateGroup) Show(id, dated);
  for (int id : kIntervalGroup) Show(id, event == StartEventDaily || event == StartEventWeekly);
  for (int id : kWeekdayGroup) Show(id, event == StartEventWeekly);
  for (int id : kDeviceGroup) Show(id, event == StartEventDeviceConnected);
  for (int id : kDelayGroup) Show(id, event == StartEventFilesChanged);
  // Unit and note texts are loaded only for daily and weekly. Every other event hides their group.
  if (event == StartEventDaily) {
    m_intervalUnitText = LoadText(kUnitDays);
    m_intervalNoteText = LoadText(kNoteDaily);
  } else if (event == StartEventWeekly) {
    m_intervalUnitText = LoadText(kUnitWeeks);
    m_intervalNoteText = LoadText(kNoteWeekly);
  }
  UpdateData(false);
}

// The first checked radio gives event 1..5; with none checked, StartEventNone.
int CStartPage::SelectedStartEvent() const {
  for (int id = kOnce; id <= kRadioLast; ++id) {
    if (::IsDlgButtonChecked(m_hwnd, id) == BST_CHECKED) return id - kOnce + 1;
  }
  return StartEventNone;
}

uint16_t CStartPage::TickedWeekdays() const {
  uint16_t bits = 0;
  for (int day = 0; day < 7; ++day) {
    if (::IsDlgButtonChecked(m_hwnd, kSunday + day) == BST_CHECKED) bits |= 1u << day;
  }
  return bits;
}

namespace {

// The picker's value as the system's short date (or time) text.
std::wstring PickerText(HWND picker, ULONG flags, const std::wstring& invalid) {
  SYSTEMTIME time{};
  DATE value = 0;
  BSTR text = nullptr;
  // Any failing step yields the invalid text: no valid picker value, a failed conversion, or
  // failed formatting.
  if (::SendMessageW(picker, DTM_GETSYSTEMTIME, 0, reinterpret_cast<LPARAM>(&time)) != GDT_VALID ||
      !::SystemTimeToVariantTime(&time, &value) ||
      FAILED(::VarBstrFromDate(value, LOCALE_USER_DEFAULT, flags, &text))) {
    return invalid;
  }
  // Copied by the BSTR's stored length, then freed here.
  std::wstring result(text, ::SysStringLen(text));
  ::SysFreeString(text);
  return result;
}

}  // namespace

void CStartPage::StoreDateAndTime() {
  if (m_job == nullptr) return;
  std::wstring invalid = LoadText(kInvalidDateText);
  if (invalid.empty()) invalid = L"Invalid DateTime";
  m_job->date = PickerText(Item(kDate), VAR_DATEVALUEONLY, invalid);
  m_job->time = PickerText(Item(kTime), VAR_TIMEVALUEONLY, invalid);
}

// Bound strings are read from the controls before the job check.
void CStartPage::StoreToJob() {
  if (m_hwnd == nullptr) return;
  UpdateData(true);
  if (m_job == nullptr) {
    KVLO_LOG(L"Configuration missing");
    return;
  }
  const int event = SelectedStartEvent();
  m_job->start_event = event;
  // Weekdays are kept only for a weekly start, and date and time only for events once to weekly;
  // otherwise they are cleared.
  m_job->weekday = event == StartEventWeekly ? TickedWeekdays() : 0;
  if (event >= StartEventOnce && event <= StartEventWeekly) {
    StoreDateAndTime();
  } else {
    m_job->date.clear();
    m_job->time.clear();
  }
  // Held to 1..999 here as well, so a value typed without leaving the edit
  // never reaches the job as 0 or beyond the limit.
  const bool repeats = event == StartEventDaily || event == StartEventWeekly;
  m_job->recur = repeats ? ClampedNumber(m_intervalText) : 0;
  m_job->delay = event == StartEventFilesChanged ? ClampedNumber(m_delayText) : 0;
}

// Nothing is handled without a job. When the interval or delay edit loses focus, its clamped
// number is stored and RefreshControls writes it back, so a typed "0" then shows as 1.
bool CStartPage::OnCommand(WORD id, WORD code, HWND) {
  if (m_job == nullptr) return false;
  if (code == BN_CLICKED && id >= kOnce && id <= kRadioLast) {
    m_job->start_event = id - kOnce + 1;
    RefreshControls(false);
  } else if (code == BN_CLICKED && id >= kSunday && id <= kSaturday) {
    m_job->weekday = TickedWeekdays();
  } else if (code == EN_KILLFOCUS && (id == kInterval || id == kDelay)) {
    UpdateData(true);
    if (id == kInterval) {
      m_job->recur = ClampedNumber(m_intervalText);
    } else {
      m_job->delay = ClampedNumber(m_delayText);
    }
    RefreshControls(false);
  } else {
    return false;
  }
  Edited();
  return true;
}

bool CStartPage::OnNotify(NMHDR* header) {
  if (header->idFrom == kDelaySpin && header->code == UDN_DELTAPOS && m_job != nullptr) {
    const auto* step = reinterpret_cast<NMUPDOWN*>(header);
    UpdateData(true);
    // The spin's step is subtracted from the typed delay: "10" with a step of -1 gives 11, and 999
    // stays 999.
    m_job->delay = Clamp(LeadingNumber(m_delayText) - step->iDelta);
    RefreshControls(false);
    // Kept in the middle of its range, so every click reports a step.
    ::SendMessageW(Item(kDelaySpin), UDM_SETPOS32, 0, kSpinMiddle);
    Edited();
    SetMessageResult(0);
    return true;
  }
  // A change in either picker stores both the date and the time texts.
  if ((header->idFrom == kDate || header->idFrom == kTime) && header->code == DTN_DATETIMECHANGE &&
      m_job != nullptr) {
    StoreDateAndTime();
    Edited();
    SetMessageResult(0);
    return true;
  }
  return CPropertyPageBase::OnNotify(header);
}

}  // namespace KVLO
