// Small services shared by the pass and the user interface: path templates
// and their expansion, the computer name, running the job's commands as a
// batch file, reading a 32-bit registry value and giving dialogs the
// system's message font.
#pragma once

#include <string>
#include <vector>

#include "core/Platform.h"
#include "core/Status.h"

namespace KVLO {

// Bits of the job's `parameter` (target-path options).
constexpr USHORT ParameterComputerName = 0x0001;  // a folder named after the computer
constexpr USHORT ParameterSubfolder = 0x0002;     // the job's subfolder
constexpr USHORT ParameterVolumePrefix = 0x0004;  // drive letter and "_" before the paths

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

// Writes `commands` into "kvlolo.bat" in the temporary directory, one line
// each, and "kvlohi.bat" beside it that calls the first and passes its exit
// code on, runs "cmd.exe /c" on the second without a window and waits for it.
// `exitCode` receives the batch's exit code; the result is 0 whatever that
// code is. Failures: STATUS_INVALID_PARAMETER (empty list, no output),
// STATUS_INSUFFICIENT_RESOURCES, STATUS_OBJECT_PATH_SYNTAX_BAD (no temporary
// directory), STATUS_INVALID_HANDLE (a file cannot be created),
// STATUS_UNSUCCESSFUL (a write failed), STATUS_UNMAPPABLE_CHARACTER (a command
// holds a character above 255: nothing is written or run), or
// StatusFromWin32Error of the error of CreateProcessA (the raw error is then
// the exit code).
NTSTATUS CreateBatchFileAndRun(const std::vector<std::wstring>& commands, DWORD* exitCode);

// True when the key opens and the value exists with type REG_DWORD.
bool ReadRegistryDword(HKEY root, const wchar_t* subKey, const wchar_t* valueName, DWORD* value);

// Gives `dialog` and all its descendants the system's message font (created
// once per process, destroyed at exit). True when a font was applied.
bool SetDialogFont(HWND dialog);

}  // namespace KVLO
