/*
 * Turns a status into text for the user. The system's message comes by way of the status's Win32
 * error, and the program's own resource text is used for the codes the system cannot describe.
 * StatusLine puts the hexadecimal code before either text.
 */
#include "core/StatusText.h"

#include <cwchar>
#include <iterator>

#include "core/ResourceStrings.h"
#include "core/Status.h"
#include "resource.h"

namespace KVLO {

std::wstring SystemStatusText(NTSTATUS status) {
  // The system's message module for status values is not usable everywhere
  // (Wine has none); the Win32 error of the status has a message on every
  // system. Codes with the customer bit are the program's own and have none.
  if ((static_cast<ULONG>(status) & 0x20000000u) != 0) return {};
  const ULONG error = ::RtlNtStatusToDosError(status);
  // RtlNtStatusToDosError answers ERROR_MR_MID_NOT_FOUND for a status it cannot map; only a status
  // that really wraps that error goes on.
  if (error == ERROR_MR_MID_NOT_FOUND && status != StatusFromWin32Error(ERROR_MR_MID_NOT_FOUND)) {
    return {};
  }
  wchar_t buffer[2048];
  const DWORD length =
      ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                       0, buffer, static_cast<DWORD>(std::size(buffer)), nullptr);
  if (length == 0) return {};
  std::wstring text(buffer, length);
  // Trailing line ends and spaces are cut, so the text fits on one line after the code.
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
    text.pop_back();
  }
  return text;
}

std::wstring StatusDescription(NTSTATUS status) {
  std::wstring text = SystemStatusText(status);
  if (!text.empty()) return text;
  UINT id = 0;
  // Each of these codes has a program text; any other code without a system text gets none.
  if (status == STATUS_NO_SUCH_DEVICE) {
    id = IDS_STATUS_TEXT_NO_DEVICE;
  } else if (status == KVLO_STATUS_FILES_FAILED) {
    id = IDS_STATUS_TEXT_FILES_FAILED;
  } else if (status == KVLO_STATUS_CONFIG_CHANGED) {
    id = IDS_STATUS_TEXT_CONFIG_CHANGED;
  } else if (status == KVLO_STATUS_START_NOW) {
    id = IDS_STATUS_TEXT_START_NOW;
  } else if (status == KVLO_STATUS_INSTANCE_NAME_HELD) {
    id = IDS_STATUS_TEXT_NAME_HELD;
  } else if (status == KVLO_STATUS_RUNS_IN_OTHER_SESSION) {
    id = IDS_STATUS_TEXT_OTHER_SESSION;
  } else if (status == KVLO_STATUS_PASS_CUT_OFF) {
    id = IDS_STATUS_TEXT_PASS_CUT_OFF;
  } else if (status == KVLO_STATUS_COMMANDS_CUT_OFF) {
    id = IDS_STATUS_TEXT_COMMANDS_CUT_OFF;
  }
  return id != 0 ? CResourceLibrary::Instance().String(id) : std::wstring();
}

std::wstring StatusLine(NTSTATUS status) {
  wchar_t code[16];
  // %08lX pads to eight upper-case digits: STATUS_REQUEST_ABORTED prints as 0xC0000240, ten
  // characters plus the terminator, within 16.
  std::swprintf(code, 16, L"0x%08lX", StatusBits(status));
  std::wstring text = StatusDescription(status);
  return text.empty() ? std::wstring(code) : std::wstring(code) + L" " + text;
}

}  // namespace KVLO
