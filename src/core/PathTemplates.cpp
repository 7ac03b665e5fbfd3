/*
 * Expands $TEMPL:( templates in a path. ExpandTemplates loops while the prefix remains; each round
 * asks the CTemplateSource for a fresh local time and replaces the first occurrence of each date
 * and time template, then of the computer-name template. The default source is a static System
 * instance that reads the clock and GetCurrentComputerName; tests substitute their own by
 * overriding the virtual queries.
 */
#include "core/PathTemplates.h"

#include <cwchar>
#include <iterator>
#include <string_view>
#include <utility>

#include "core/LogFile.h"

KVLO_LOG_MODULE("PathTemplates");

namespace KVLO {

namespace {

// The order matches the fields array in TemplateValue: index 0 is the year, 5 the second.
constexpr const wchar_t* kDateTimeTemplates[] = {kTemplateYear, kTemplateMonth,  kTemplateDay,
                                                 kTemplateHour, kTemplateMinute, kTemplateSecond};

bool Contains(const std::wstring& text, const wchar_t* what) {
  return text.find(what) != std::wstring::npos;
}

// Replaces the first occurrence of `what`; false when there is none.
bool ReplaceFirst(std::wstring& text, std::wstring_view what, const std::wstring& with) {
  size_t at = text.find(what);
  if (at == std::wstring::npos) return false;
  text.replace(at, what.size(), with);
  return true;
}

std::wstring Decimal(unsigned value, bool twoDigits) {
  wchar_t buffer[16];
  std::swprintf(buffer, 16, twoDigits ? L"%02u" : L"%u", value);
  return buffer;
}

// The value of a date or time template for the given local time.
std::wstring TemplateValue(size_t index, const KVLO_TIME_FIELDS& time) {
  const SHORT fields[] = {time.Year, time.Month, time.Day, time.Hour, time.Minute, time.Second};
  // Only the year is unpadded; month 3 gives "03". The cast through USHORT keeps the SHORT from
  // sign-extending.
  return Decimal(static_cast<unsigned>(static_cast<USHORT>(fields[index])), index != 0);
}

}  // namespace

DWORD GetCurrentComputerName(std::wstring& name) {
  wchar_t buffer[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (::GetComputerNameW(buffer, &size)) {
    // On success, size is the length without the terminator, so assign copies only the name.
    name.assign(buffer, size);
    return 0;
  }
  DWORD error = ::GetLastError();
  if (error == ERROR_BUFFER_OVERFLOW && size > MAX_COMPUTERNAME_LENGTH + 1) {
    // A longer name than the classic limit: size now holds what is needed.
    std::wstring longer(size, L'\0');
    if (::GetComputerNameW(longer.data(), &size)) {
      longer.resize(size);
      name = std::move(longer);
      return 0;
    }
    error = ::GetLastError();
  }
  // Never returns 0 after a failure, so callers cannot mistake a failed call for success.
  if (error == 0) error = ERROR_GEN_FAILURE;
  KVLO_LOG(L"GetCurrentComputerName() %08x", error);
  return error;
}

NTSTATUS CTemplateSource::QueryLocalTime(KVLO_TIME_FIELDS& fields) {
  LARGE_INTEGER system{};
  NTSTATUS status = ::NtQuerySystemTime(&system);
  if (status != STATUS_SUCCESS) {
    KVLO_LOG(L"NtQuerySystemTime() %08x", StatusBits(status));
    return status;
  }
  LARGE_INTEGER local{};
  status = ::RtlSystemTimeToLocalTime(&system, &local);
  if (status != STATUS_SUCCESS) {
    KVLO_LOG(L"RtlSystemTimeToLocalTime() %08x", StatusBits(status));
    return status;
  }
  ::RtlTimeToTimeFields(&local, &fields);
  return STATUS_SUCCESS;
}

DWORD CTemplateSource::QueryComputerName(std::wstring& name) {
  return GetCurrentComputerName(name);
}

CTemplateSource& CTemplateSource::System() {
  // One shared instance, created on first use.
  static CTemplateSource source;
  return source;
}

NTSTATUS ExpandTemplates(std::wstring& text, CTemplateSource& source) {
  if (text.empty()) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = STATUS_SUCCESS;
  // Example: "$TEMPL:(Day)_$TEMPL:(Day)" fills the first Day in round one and the second in round
  // two, from a new clock reading; "$TEMPL:(Foo)" changes nothing and leaves the loop at the
  // break.
  while (Contains(text, kTemplatePrefix)) {
    bool changed = false;
    bool hasDateTime = false;
    for (const wchar_t* name : kDateTimeTemplates)
      hasDateTime = hasDateTime || Contains(text, name);
    if (hasDateTime) {
      // Read anew on every round, so repeated date templates are filled one
      // per round.
      KVLO_TIME_FIELDS time{};
      // A clock failure ends the expansion with the text partly replaced.
      status = source.QueryLocalTime(time);
      if (status != STATUS_SUCCESS) return status;
      for (size_t i = 0; i < std::size(kDateTimeTemplates); ++i) {
        if (ReplaceFirst(text, kDateTimeTemplates[i], TemplateValue(i, time))) changed = true;
      }
    }
    if (Contains(text, kTemplateComputerName)) {
      std::wstring name;
      DWORD error = source.QueryComputerName(name);
      if (error != 0) return StatusFromWin32Error(error);
      if (ReplaceFirst(text, kTemplateComputerName, name)) changed = true;
    }
    // Only text that starts like a template but is none is left.
    if (!changed) break;
  }
  return status;
}

}  // namespace KVLO
