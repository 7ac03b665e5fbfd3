// The program's command line: /S (silent), /L (log) and /R (both, the
// scheduled task's), each also written with "-" and in either case.
#pragma once

#include <cstdint>
#include <string>

namespace KVLO {

// Bits of the flag word.
constexpr uint16_t kFlagSilent =
    0x0001;  // no splash, window starts hidden, a second start asks for a pass
constexpr uint16_t kFlagLog = 0x0002;  // open the diagnostic log

// The flag word of `commandLine` (the arguments without the program's name;
// quoted arguments count as one). An argument of one or two characters
// after "/" or "-" is a switch named by its first character: S, L or R
// set their bits, any other letter is ignored. Longer switches and plain
// arguments set nothing.
uint16_t ParseCommandLine(const std::wstring& commandLine);

// The arguments of the process's command line, without the program's name.
std::wstring ProcessArguments();

}  // namespace KVLO
