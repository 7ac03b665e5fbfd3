// Whole-file replacement of the files the program owns (the job file, the
// history when it is cleared or rewritten, and later its other files): the
// new contents go into a temporary file beside the target, every write is
// checked, the temporary file is flushed to the disk and then takes the
// target's place in one step. A crash or a full disk at any moment leaves
// either the old file or the new one, whole, never a mixture.
#pragma once

#include <string>
#include <string_view>

#include "core/Platform.h"

namespace KVLO::Storage {

// The platform's WriteFile, or a stand-in with the same contract.
using WriteFileFunction = BOOL(WINAPI*)(HANDLE file, LPCVOID data, DWORD bytes, LPDWORD written,
                                        LPOVERLAPPED overlapped);

// Replaces the file `path` (a Win32 path) by one holding exactly `content`;
// a missing file is created. The temporary file is `path` with
// ".<process id>-<n>.tmp" appended, in the same directory, so that the
// final step is a rename on one volume (MoveFileExW with
// MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH).
//
// 0 on success. On failure the target is as it was (or still missing), no
// temporary file is left behind, the failure is logged, and the status is
// that of the step that failed, in the status layout of its Win32 error
// (StatusFromLastError): creating the temporary file (a missing directory
// gives 0xC0070003), writing it (a full disk gives 0xC0070070), flushing or
// closing it, or putting it in place (a directory at `path`, or a file that
// another handle holds open without delete sharing, gives 0xC0070005 or
// 0xC0070020). A write that reports success without writing gives
// STATUS_UNEXPECTED_IO_ERROR. STATUS_OBJECT_NAME_INVALID for an empty path
// or one holding a NUL.
//
// The new file has the attributes of a file newly created in the directory,
// not those of the file it replaced, and the security `security` gives it
// (null: the directory's inherited one). `write` is the platform's
// WriteFile unless the caller gives another.
NTSTATUS ReplaceFileWhole(const std::wstring& path, std::string_view content,
                          WriteFileFunction write = ::WriteFile,
                          const SECURITY_ATTRIBUTES* security = nullptr);

// Reads the whole file `path` into `content`, sharing read and write with
// other handles. 0, the open or read failure as StatusFromLastError (a
// missing file gives 0xC0070002), or STATUS_INSUFFICIENT_RESOURCES; on
// failure `content` is empty.
NTSTATUS ReadFileWhole(const std::wstring& path, std::string& content);

}  // namespace KVLO::Storage
