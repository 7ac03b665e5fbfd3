// Opening a web address in the user's browser. The browser and the handler
// of "http" are the user's choice, looked up in the user's own registry
// (which every process of the user can change): an elevated program never
// looks them up itself. It hands the address to the desktop's shell, which
// runs unelevated as the user, through the shell's automation objects
// (IShellWindows, the desktop's view, IShellDispatch2::ShellExecute). A
// program that runs unelevated starts the system's own rundll32.exe (by its
// full path in the system folder, never found through the search path) with
// url.dll's protocol handler.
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

// Hands `address` to the desktop's shell; false when the shell or its
// desktop view cannot be reached (logged).
bool OpenThroughDesktopShell(const std::wstring& address);

// Opens `address` as said above; false when the address is refused, or the
// shell (elevated) or rundll32.exe (unelevated) cannot be reached (logged):
// an elevated program then opens nothing.
bool OpenWebAddress(const std::wstring& address);

}  // namespace KVLO
