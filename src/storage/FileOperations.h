// File operations on paths of any form PathForms.h knows: existence,
// attributes, the directory chain of a target path, deletion. Every path is
// converted to its NT form first (ToNtPath), so a path with an embedded NUL
// is refused with STATUS_OBJECT_NAME_INVALID before anything is touched.
#pragma once

#include <string>

#include "core/Platform.h"

// The Win32 macro of the same name would rename DeleteFile.
#undef DeleteFile

namespace KVLO::Storage {

// True when the file or directory exists; a path that exists but cannot be
// queried (access denied, sharing violation) gives `deniedCounts`. False for
// a path that cannot be converted.
bool PathExists(std::wstring path, bool deniedCounts);
// The attributes of a file or directory (of the target of a link).
NTSTATUS GetAttributes(std::wstring path, ULONG* attributes);
// Creates every missing directory of `target`, a directory path ending in a
// backslash or a file path whose directories are wanted (then the result
// stays STATUS_OBJECT_PATH_INVALID, "not finished"). `base` is a leading part
// of `target` known to exist, in any form (both are converted); `source` is
// the source file whose directory chain `target` mirrors (the times and
// attributes of its directories are carried over to the ones created);
// `subFolder` is the part between `base` and the mirrored path. Without a
// base the scan starts behind the volume part of `target`.
// A target that names no volume or is relative to a current directory (x, \x,
// C:x) is refused with STATUS_OBJECT_PATH_INVALID; an empty one with
// STATUS_INVALID_PARAMETER.
NTSTATUS CreateCompletePath(const std::wstring& target, const std::wstring* base,
                            const std::wstring* source, std::wstring subFolder);
// Deletes a file or an empty directory whatever its attributes, through one
// handle, and never changes the attributes the file's other names share
// (they belong to the file): hidden and system stay; a read-only one goes
// through the disposition that ignores the bit where the system offers it,
// else the bit is cleared and put back through the handle when the delete
// is refused or the file has further names. A link (symbolic link, junction) is deleted
// itself, never what it points to; where the platform opens the link's
// target even when asked for the link itself, nothing is touched and the
// result is STATUS_REPARSE_POINT_NOT_RESOLVED. A path already gone or
// delete-pending counts as deleted. Failures are logged.
NTSTATUS DeleteFile(std::wstring path);
// Deletes the entry `name` of the open folder `folder`: a file, or with
// `directory` an empty directory. The name is opened relative to the folder
// and never followed: an entry that is a link now, or is no longer the file
// the caller listed under that name (`expectedId`, its file id), is left
// alone with STATUS_REPARSE_POINT_NOT_RESOLVED; the id, and for file links
// that the platform lists and opens as their targets (Wine: the target's
// id) the name read back from the handle, tell where the platform opened a
// link's target. Attributes as DeleteFile: a file's further names keep
// them; a refused delete (a directory that is not empty:
// STATUS_DIRECTORY_NOT_EMPTY) leaves them as they were. An entry already gone
// counts as deleted. Nothing is logged: the caller knows what the entry was.
NTSTATUS DeleteEntry(HANDLE folder, const std::wstring& name, bool directory,
                     const LARGE_INTEGER* expectedId);
// Deletes the link `name` of the open folder `folder` (a symbolic link or
// junction, to a file or a folder, as the caller listed it with
// `expectedId`): the link itself, never what it points to. Only a handle
// that is the link itself is deleted through: where the platform opens the
// link's target even when asked for the link (Wine), or the entry is no
// longer the listed link, nothing is touched and the result is
// STATUS_REPARSE_POINT_NOT_RESOLVED. An entry already gone counts as
// deleted. Nothing is logged.
NTSTATUS DeleteLinkEntry(HANDLE folder, const std::wstring& name, const LARGE_INTEGER* expectedId);

}  // namespace KVLO::Storage
