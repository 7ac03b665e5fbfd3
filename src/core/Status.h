// Result codes. Every engine operation returns a 32-bit value in the NT status
// layout: 0 is success, the two top bits 11 mark an error, 10 a warning, and
// the program's own codes carry the customer bit (0x20000000).
#pragma once

#include "core/Platform.h"

namespace KVLO {

// The status values the program produces or looks at. The STATUS_* names are
// the platform's own (ntstatus.h); listed here so the set in use is visible.
static_assert(STATUS_SUCCESS == 0x00000000);
static_assert(STATUS_TIMEOUT == 0x00000102);
static_assert(STATUS_BUFFER_OVERFLOW == static_cast<NTSTATUS>(0x80000005));
static_assert(STATUS_NO_MORE_FILES == static_cast<NTSTATUS>(0x80000006));
static_assert(STATUS_UNSUCCESSFUL == static_cast<NTSTATUS>(0xC0000001));
static_assert(STATUS_INVALID_PARAMETER == static_cast<NTSTATUS>(0xC000000D));
static_assert(STATUS_NO_SUCH_DEVICE == static_cast<NTSTATUS>(0xC000000E));
static_assert(STATUS_NO_SUCH_FILE == static_cast<NTSTATUS>(0xC000000F));
static_assert(STATUS_DISK_FULL == static_cast<NTSTATUS>(0xC000007F));
static_assert(STATUS_INSUFFICIENT_RESOURCES == static_cast<NTSTATUS>(0xC000009A));
static_assert(STATUS_DEVICE_DATA_ERROR == static_cast<NTSTATUS>(0xC000009C));
static_assert(STATUS_NOT_FOUND == static_cast<NTSTATUS>(0xC0000225));
static_assert(STATUS_REQUEST_ABORTED == static_cast<NTSTATUS>(0xC0000240));

// While the worker waits for the target device, its ConfigChangedEvent was set.
constexpr NTSTATUS KVLO_STATUS_CONFIG_CHANGED = static_cast<NTSTATUS>(0xE0040701);
// While the worker waits for the target device, its StartNowEvent was set.
constexpr NTSTATUS KVLO_STATUS_START_NOW = static_cast<NTSTATUS>(0xE0040702);
// A pass ran to its end, but some selected files could not be saved (a
// warning: not a success, and not a failure of the pass as a whole).
constexpr NTSTATUS KVLO_STATUS_FILES_FAILED = static_cast<NTSTATUS>(0xA0040703);
// A start of the program found its single-instance names held by something
// that is not the program, and ended.
constexpr NTSTATUS KVLO_STATUS_INSTANCE_NAME_HELD = static_cast<NTSTATUS>(0xE0040710);
// A start of the program found the program of its account running in
// another session, and ended without handing anything over (information).
constexpr NTSTATUS KVLO_STATUS_RUNS_IN_OTHER_SESSION = static_cast<NTSTATUS>(0x60040711);
// A pass whose start is in the history without its end: the process was
// ended or failed while the pass ran. Recorded at the next start.
constexpr NTSTATUS KVLO_STATUS_PASS_CUT_OFF = static_cast<NTSTATUS>(0xE0040704);
// A cancelled pass whose commands after it did not end in their time and
// were ended.
constexpr NTSTATUS KVLO_STATUS_COMMANDS_CUT_OFF = static_cast<NTSTATUS>(0xE0040705);

// The value as the log and the history print it ("%08x").
constexpr unsigned long StatusBits(NTSTATUS status) { return static_cast<unsigned long>(status); }

// Conversions at the edge, where a Win32 error, an HRESULT or a BOOL enters
// the program. Everything past the edge is an NTSTATUS.

// A Win32 error in the status layout (error severity, facility NTWIN32), so
// that it is never mistaken for a success or warning value; 0 stays 0.
constexpr NTSTATUS StatusFromWin32Error(DWORD error) {
  return error == 0 ? 0
                    : static_cast<NTSTATUS>(0xC0070000u | (static_cast<unsigned>(error) & 0xFFFFu));
}

// The calling thread's last Win32 error in the status layout; STATUS_UNSUCCESSFUL
// when a call failed without setting one.
inline NTSTATUS StatusFromLastError() {
  const DWORD error = ::GetLastError();
  return error == 0 ? STATUS_UNSUCCESSFUL : StatusFromWin32Error(error);
}

// An HRESULT keeps its 32 bits (the layouts agree on the severity bit), so a
// COM failure reads as an error status and S_OK as success. S_FALSE (1) is a
// success value in both layouts and stays 1.
constexpr NTSTATUS StatusFromHResult(HRESULT result) { return static_cast<NTSTATUS>(result); }

// A BOOL result of a Win32 call: success, or the thread's last error.
inline NTSTATUS StatusFromBool(BOOL succeeded) {
  return succeeded ? STATUS_SUCCESS : StatusFromLastError();
}

}  // namespace KVLO
