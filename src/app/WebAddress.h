// Opening a web address in the user's browser through the system's own
// rundll32.exe (started by its full path in the system folder, never found
// through the search path) and url.dll's protocol handler.
#pragma once

#include <string>

namespace KVLO {

// Whether `address` may be handed on: "http://" or "https://" followed by
// printable characters without blanks, quotes or control characters, so
// it stays one argument and names nothing but a web page.
bool IsWebAddress(const std::wstring& address);

// The command line for `address`: "<system>\rundll32.exe"
// url.dll,FileProtocolHandler <address>; empty when the address is refused.
std::wstring WebAddressCommandLine(const std::wstring& systemDirectory,
                                   const std::wstring& address);

// Starts the handler for `address`; false when the address is refused or
// the program cannot be started (logged).
bool OpenWebAddress(const std::wstring& address);

}  // namespace KVLO
