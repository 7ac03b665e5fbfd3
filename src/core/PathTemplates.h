// Path templates ("$TEMPL:(Year)" and the like) and their expansion, and the
// computer name that one of them stands for.
#pragma once

#include <string>

#include "core/Platform.h"
#include "core/Status.h"

namespace KVLO {

// The path templates. Each starts with kTemplatePrefix and ends with ")".
constexpr const wchar_t* kTemplatePrefix = L"$TEMPL:(";
constexpr const wchar_t* kTemplateYear = L"$TEMPL:(Year)";
constexpr const wchar_t* kTemplateMonth = L"$TEMPL:(Month)";
constexpr const wchar_t* kTemplateDay = L"$TEMPL:(Day)";
constexpr const wchar_t* kTemplateHour = L"$TEMPL:(Hour)";
constexpr const wchar_t* kTemplateMinute = L"$TEMPL:(Minute)";
constexpr const wchar_t* kTemplateSecond = L"$TEMPL:(Second)";
constexpr const wchar_t* kTemplateComputerName = L"$TEMPL:(ComputerName)";

// The computer's name as GetComputerNameW gives it. 0 or the Win32 error
// (logged as "GetCurrentComputerName() %08x"); `name` is unchanged on failure.
DWORD GetCurrentComputerName(std::wstring& name);

// Where template expansion takes the local time and the computer name from.
// The system's source reads the clock (NtQuerySystemTime,
// RtlSystemTimeToLocalTime, RtlTimeToTimeFields) and GetCurrentComputerName;
// tests derive their own.
class CTemplateSource {
 public:
  virtual ~CTemplateSource() = default;
  virtual NTSTATUS QueryLocalTime(KVLO_TIME_FIELDS& fields);
  // 0 or a Win32 error.
  virtual DWORD QueryComputerName(std::wstring& name);

  static CTemplateSource& System();
};

// Replaces the templates in `text`. Every repetition reads the clock again
// and replaces the first occurrence of each date and time template and of
// the computer-name template; a text starting with "$TEMPL:(" that is no known
// template stays and ends the expansion. STATUS_INVALID_PARAMETER for an empty
// text; a clock failure is returned as it is, a computer-name failure as
// StatusFromWin32Error of its error; the text then keeps what is not yet
// replaced.
NTSTATUS ExpandTemplates(std::wstring& text, CTemplateSource& source = CTemplateSource::System());

}  // namespace KVLO
