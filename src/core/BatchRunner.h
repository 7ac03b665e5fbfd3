// Running the job's pre- and post-commands as a batch file.
#pragma once

#include <string>
#include <vector>

#include "core/Platform.h"

namespace KVLO {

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

}  // namespace KVLO
