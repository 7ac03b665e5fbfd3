// Running the job's pre- and post-commands as a batch file.
#pragma once

#include <string>
#include <vector>

#include "core/CommunicationObject.h"
#include "core/Platform.h"

namespace KVLO {

// Writes `commands` into "kvlolo.bat" in the temporary directory, one line
// each, and "kvlohi.bat" beside it that calls the first and passes its exit
// code on ("exit %ERRORLEVEL%"), runs the second through the system
// directory's cmd.exe without a window and waits until it ends,
// `cancelEvent` (may be null) is signalled or `timeoutMs` have passed.
//
// The temporary directory is the user's: any process of the user can write
// there. Each file is therefore created new (a name left there is deleted
// first, never written through), then held open so that no one can write,
// rename or delete it, its text checked against what was written, and held
// so until cmd has ended. What cmd runs is what the job's commands say.
//
// How the text reaches cmd unchanged:
// - Both files are written in the OEM code page, the one a new console starts
//   in and cmd reads batch files in. No path is written into them or onto
//   cmd's command line, where cmd would expand "%name%" in it: cmd starts in
//   the temporary directory, reaches "kvlohi.bat" and "kvlolo.bat" as
//   ".\kvlohi.bat" and ".\kvlolo.bat", and the first line of "kvlolo.bat"
//   changes to the caller's current directory ("%" doubled, its short form
//   when the long one cannot be written; the Windows directory for a UNC
//   directory, as cmd itself would), so the commands run there.
// - Every command is checked before anything is written: a character below
//   0x20 (CR, LF, NUL, tab and the like, which would end the line or confuse
//   cmd) gives STATUS_ILLEGAL_CHARACTER, a character the code page cannot
//   hold as it is gives STATUS_UNMAPPABLE_CHARACTER; the log names the command
//   by its position (from 1), and nothing is written or run.
//
// Result: 0 when the batch ran to its end, whatever its exit code;
// `exitCode` then holds that code. Otherwise `exitCode` stays 0 unless said:
//   STATUS_INVALID_PARAMETER       empty list or no `exitCode`;
//   STATUS_ILLEGAL_CHARACTER,
//   STATUS_UNMAPPABLE_CHARACTER    see above (also for a current directory
//                                  that cannot be written);
//   STATUS_REQUEST_ABORTED         `cancelEvent` was signalled: before the
//                                  start (nothing is written or run) or while
//                                  the batch ran (the batch's process and every
//                                  process it started are terminated);
//   STATUS_IO_TIMEOUT              the batch ran longer than `timeoutMs`: it
//                                  and every process it started are
//                                  terminated;
//   STATUS_OBJECT_PATH_SYNTAX_BAD  no temporary, current or system directory,
//                                  or a temporary directory on a UNC path (cmd
//                                  cannot start in one);
//   STATUS_INVALID_HANDLE          a batch file cannot be created new (a name
//                                  left there that cannot be deleted);
//   STATUS_UNSUCCESSFUL            a write failed;
//   STATUS_FILE_LOCK_CONFLICT      a written file cannot be held (another
//                                  process has it open for writing);
//   STATUS_DATA_ERROR              a written file no longer holds what was
//                                  written (changed or swapped since);
//   STATUS_INSUFFICIENT_RESOURCES  out of memory;
//   StatusFromWin32Error(error)    CreateProcessW failed (`exitCode` holds the
//                                  raw error) or the wait failed.
// Every failure is logged. One batch at a time: the two file names are fixed.
NTSTATUS CreateBatchFileAndRun(const std::vector<std::wstring>& commands, DWORD* exitCode,
                               HANDLE cancelEvent = CCommunicationObject::Instance().CancelEvent(),
                               DWORD timeoutMs = INFINITE);

}  // namespace KVLO
