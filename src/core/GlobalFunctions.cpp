#include "core/GlobalFunctions.h"

#include <algorithm>
#include <cstddef>
#include <cwchar>
#include <iterator>
#include <new>
#include <string_view>

#include "core/Handles.h"
#include "core/LogFile.h"
#include "core/Status.h"

KVLO_LOG_MODULE("GlobalFunctions");

namespace KVLO {

namespace {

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
  return Decimal(static_cast<unsigned>(static_cast<USHORT>(fields[index])), index != 0);
}

constexpr const char* kLowBatch = "kvlolo.bat";
constexpr const char* kHighBatch = "kvlohi.bat";
constexpr DWORD kTempPathBytes = 260;

// Narrow form of a command for the 8-bit batch file: every character 0 to 255
// is one byte. False for a character above 255, which the file cannot hold.
bool ToBatchText(const std::wstring& command, std::string& out) {
  out.clear();
  out.reserve(command.size() + 2);
  for (wchar_t c : command) {
    if (static_cast<unsigned>(c) > 0xFF) return false;
    out.push_back(static_cast<char>(static_cast<unsigned char>(c)));
  }
  return true;
}

NTSTATUS Fail(NTSTATUS status) {
  KVLO_LOG(L"CreateBatchFileAndRun() %08x", StatusBits(status));
  return status;
}

// Creates `path` anew (read and write, others may read) and writes `text`.
NTSTATUS WriteBatchFile(const std::string& path, const std::string& text) {
  CFileHandle file(::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                 nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return Fail(STATUS_INVALID_HANDLE);
  size_t offset = 0;
  while (offset < text.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size() - offset, 1u << 20));
    DWORD written = 0;
    if (!::WriteFile(file.Get(), text.data() + offset, chunk, &written, nullptr) || written == 0) {
      return Fail(STATUS_UNSUCCESSFUL);  // the handle closes on the way out
    }
    offset += written;
  }
  ::FlushFileBuffers(file.Get());
  return STATUS_SUCCESS;
}

// The process-wide message font, destroyed when the process ends.
struct CMessageFont {
  HFONT font = nullptr;
  ~CMessageFont() {
    if (font) ::DeleteObject(font);
  }
};

CMessageFont& MessageFont() {
  static CMessageFont holder;
  return holder;
}

BOOL CALLBACK SetChildFont(HWND child, LPARAM font) {
  ::SendMessageW(child, WM_SETFONT, static_cast<WPARAM>(font), TRUE);
  return TRUE;
}

}  // namespace

DWORD GetCurrentComputerName(std::wstring& name) {
  wchar_t buffer[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (::GetComputerNameW(buffer, &size)) {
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
  static CTemplateSource source;
  return source;
}

NTSTATUS ExpandTemplates(std::wstring& text, CTemplateSource& source) {
  if (text.empty()) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = STATUS_SUCCESS;
  while (Contains(text, kTemplatePrefix)) {
    bool changed = false;
    bool hasDateTime = false;
    for (const wchar_t* name : kDateTimeTemplates)
      hasDateTime = hasDateTime || Contains(text, name);
    if (hasDateTime) {
      // Read anew on every round, so repeated date templates are filled one
      // per round.
      KVLO_TIME_FIELDS time{};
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

NTSTATUS CreateBatchFileAndRun(const std::vector<std::wstring>& commands, DWORD* exitCode) {
  if (commands.empty() || exitCode == nullptr) return Fail(STATUS_INVALID_PARAMETER);
  *exitCode = 0;
  try {
    // Every command must fit the 8-bit file. A command that does not would
    // otherwise be dropped together with everything after it while the rest
    // still runs, so such a batch is refused as a whole before anything is
    // written or started; the log names the command by its position (from 1).
    std::string batch;
    std::string line;
    for (size_t i = 0; i < commands.size(); ++i) {
      if (!ToBatchText(commands[i], line)) {
        KVLO_LOG(L"CreateBatchFileAndRun() command %u has a character above 255 %08x",
                 static_cast<unsigned>(i + 1), StatusBits(STATUS_UNMAPPABLE_CHARACTER));
        return STATUS_UNMAPPABLE_CHARACTER;
      }
      batch += line;
      batch += "\r\n";
    }

    char temp[kTempPathBytes] = {};
    DWORD length = ::GetTempPathA(kTempPathBytes, temp);
    if (length == 0 || length >= kTempPathBytes) return Fail(STATUS_OBJECT_PATH_SYNTAX_BAD);
    std::string directory(temp, length);
    if (directory.back() != '\\') directory += '\\';
    const std::string lowPath = directory + kLowBatch;
    const std::string highPath = directory + kHighBatch;

    NTSTATUS status = WriteBatchFile(lowPath, batch);
    if (status != STATUS_SUCCESS) return status;
    status = WriteBatchFile(highPath, "call \"" + lowPath + "\"\r\nexit %ERRORLEVEL%\r\n");
    if (status != STATUS_SUCCESS) return status;

    std::string commandLine = "cmd.exe /c \"" + highPath + "\"";
    KVLO_LOG(L"CreateBatchFileAndRun() %S", commandLine.c_str());
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!::CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                          nullptr, nullptr, &startup, &process)) {
      DWORD error = ::GetLastError();
      *exitCode = error;
      KVLO_LOG(L"CreateBatchFileAndRun() %08x", error);
      return error == 0 ? STATUS_UNSUCCESSFUL : StatusFromWin32Error(error);
    }
    CHandle processHandle(process.hProcess);
    CHandle threadHandle(process.hThread);
    ::WaitForSingleObject(processHandle.Get(), INFINITE);
    DWORD code = 0;
    if (::GetExitCodeProcess(processHandle.Get(), &code)) *exitCode = code;
    return STATUS_SUCCESS;
  } catch (const std::bad_alloc&) {
    return Fail(STATUS_INSUFFICIENT_RESOURCES);
  }
}

bool ReadRegistryDword(HKEY root, const wchar_t* subKey, const wchar_t* valueName, DWORD* value) {
  if (value == nullptr) return false;
  HKEY key = nullptr;
  if (::RegOpenKeyExW(root, subKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  DWORD type = REG_NONE;
  DWORD data = 0;
  DWORD size = sizeof(data);
  LONG result =
      ::RegQueryValueExW(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
  ::RegCloseKey(key);
  if (result != ERROR_SUCCESS || type != REG_DWORD || size != sizeof(data)) return false;
  *value = data;
  return true;
}

bool SetDialogFont(HWND dialog) {
  if (dialog == nullptr || !::IsWindow(dialog)) return false;
  CMessageFont& holder = MessageFont();
  if (holder.font == nullptr) {
    // The structure as it was before the padded-border field: 500 bytes,
    // which every Windows version accepts.
    NONCLIENTMETRICSW metrics{};
    constexpr UINT kMetricsBytes = 500;
    static_assert(offsetof(NONCLIENTMETRICSW, lfMessageFont) + sizeof(LOGFONTW) == kMetricsBytes);
    metrics.cbSize = kMetricsBytes;
    if (::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, kMetricsBytes, &metrics, 0)) {
      holder.font = ::CreateFontIndirectW(&metrics.lfMessageFont);
    }
  }
  if (holder.font == nullptr) return false;
  LPARAM font = reinterpret_cast<LPARAM>(holder.font);
  ::SendMessageW(dialog, WM_SETFONT, static_cast<WPARAM>(font), TRUE);
  ::EnumChildWindows(dialog, SetChildFont, font);
  return true;
}

}  // namespace KVLO
