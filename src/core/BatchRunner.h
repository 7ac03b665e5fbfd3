// Running the job's pre- and post-commands as a batch file.
#pragma once

#include <string>
#include <vector>

#include "core/CommunicationObject.h"
#include "core/Handles.h"
#include "core/Platform.h"

namespace KVLO {

// Where a batch is written and run, and by what.
struct BatchPlace {
  // The folder the batch files are written to and the commands run in;
  // empty: DefaultCommandFolder().
  std::wstring folder;
  // The command interpreter, by its full path; empty: cmd.exe of the system
  // directory.
  std::wstring interpreter;
};

// "commands" beside the executable: in the installed program's folder, which
// only administrators and the system can change.
std::wstring DefaultCommandFolder();

// Makes `folder` (when missing) with kAdministratorsFolderSecurity and opens
// it in `held` so that it cannot be renamed, removed or swapped for a link
// while it is held. Its owner and DACL must read back as those of a folder
// made with that descriptor now (a probe folder beside it, made and
// removed): on NTFS exactly kAdministratorsFolderSecurity. 0, or (logged):
//   STATUS_OBJECT_PATH_SYNTAX_BAD  a UNC path (cmd cannot start in one);
//   STATUS_INVALID_SECURITY_DESCR  the folder is a link, not a folder, or
//                                  has another owner or DACL (a folder of
//                                  that name made by someone else is
//                                  refused, never used or repaired);
//   StatusFromWin32Error(error)    it cannot be made or opened.
NTSTATUS PrepareCommandFolder(const std::wstring& folder, CFileHandle& held);

// Writes `commands` into "kvlolo.bat" in the command folder, one line each,
// and "kvlohi.bat" beside it that calls the first and passes its exit code
// on ("exit %ERRORLEVEL%"), runs the second through the interpreter without
// a window and waits until it ends, `cancelEvent` (may be null) is
// signalled or `timeoutMs` have passed.
//
// The program runs elevated, so nothing a user's unelevated process can
// write may steer what runs:
// - The command folder is the program's (PrepareCommandFolder), held from
//   before the files are written until cmd has ended. Each file is created
//   new there (a name left there is deleted first, never written through),
//   then held open so that no one can write, rename or delete it, and its
//   text checked against what was written.
// - cmd runs as "cmd.exe /d /e:on /v:off /s /c ...": without the AutoRun
//   commands of the registry (/d; the user's own key can hold one), with the
//   command extensions on and delayed expansion off whatever the registry
//   says, in the command folder (never the caller's current directory), and
//   with the environment of MachineCommandVariables (never the user's).
//
// How the text reaches cmd unchanged:
// - Both files are written in the OEM code page, the one a new console starts
//   in and cmd reads batch files in. No path is written into them or onto
//   cmd's command line, where cmd would expand "%name%" in it: cmd starts in
//   the command folder and reaches the files as ".\kvlohi.bat" and
//   ".\kvlolo.bat".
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
//   STATUS_UNMAPPABLE_CHARACTER    see above;
//   STATUS_REQUEST_ABORTED         `cancelEvent` was signalled: before the
//                                  start (nothing is written or run) or while
//                                  the batch ran (the batch's process and every
//                                  process it started are terminated);
//   STATUS_IO_TIMEOUT              the batch ran longer than `timeoutMs`: it
//                                  and every process it started are
//                                  terminated;
//   PrepareCommandFolder's         the command folder cannot be had;
//   STATUS_OBJECT_PATH_SYNTAX_BAD  no system directory;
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
// Every failure is logged. One batch of a folder at a time in all the
// account's processes (an account mutex keyed on the folder, waited for
// with `cancelEvent` and `timeoutMs`): the two file names are fixed.
NTSTATUS CreateBatchFileAndRun(const std::vector<std::wstring>& commands, DWORD* exitCode,
                               HANDLE cancelEvent = CCommunicationObject::Instance().CancelEvent(),
                               DWORD timeoutMs = INFINITE, const BatchPlace& place = {});

}  // namespace KVLO
