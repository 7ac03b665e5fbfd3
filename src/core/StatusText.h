// Result codes as the program shows them: the code in hexadecimal and a text
// for it. The runner, the main window and the history page share these.
#pragma once

#include <string>

#include "core/Platform.h"

namespace KVLO {

// The system's message for `status` (through its Win32 error, as the
// system's message table holds those), without the final line end; empty
// when the system has none.
std::wstring SystemStatusText(NTSTATUS status);

// What `status` means for a user: the system's text, or, where the system
// has none (the program's own codes; 0xC000000E under Wine), the program's
// own text from the process's resource library. Empty when neither has one
// (or the library is not loaded).
std::wstring StatusDescription(NTSTATUS status);

// "0xC0000240 The request was aborted." (the code alone when there is no
// text): the code with StatusDescription.
std::wstring StatusLine(NTSTATUS status);

}  // namespace KVLO
