// Lines to the console or to whatever the standard streams were redirected
// to. A console gets UTF-16 through WriteConsoleW, so every character shows
// as the console's font can; a file or pipe gets UTF-8 without byte-order
// mark, so names beyond the 8-bit range survive redirection, each line ending
// in CR LF. Lines of several threads never mix: one lock orders them.
#pragma once

#include <string>
#include <string_view>

#include "core/Platform.h"

namespace KVLO {

enum class ConsoleStream { kOut, kError };

// Writes `text` and a line end. Failures to write are ignored: there is no
// other place to report them.
void WriteConsoleLine(ConsoleStream stream, std::wstring_view text);

// One error line "kvlocli: <text>" on the error stream.
void PrintError(std::wstring_view text);

// The UTF-8 form of `text`; unpaired surrogates become U+FFFD.
std::string ToUtf8(std::wstring_view text);

}  // namespace KVLO
