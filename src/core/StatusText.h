// Result codes as the program shows them: the code in hexadecimal and the
// system's text for it. The runner and the user interface share these.
#pragma once

#include <string>

#include "core/Platform.h"

namespace KVLO {

// The system's message for `status` (through its Win32 error, as the
// system's message table holds those), without the final line end; empty
// when the system has none.
std::wstring SystemStatusText(NTSTATUS status);

// "0xC0000240 The request was aborted." (the code alone when there is no text).
std::wstring StatusLine(NTSTATUS status);

}  // namespace KVLO
