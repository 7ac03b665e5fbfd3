// The lock file that keeps a second pass out of a target folder, whoever
// starts it: a file of the program's directly in the folder, created and held
// without sharing for the whole pass and deleted when its handle closes (also
// when the process is killed). The file system decides, so the lock holds
// across sessions, accounts and computers and for every spelling of the path
// (another drive letter, a share reached by address, a volume GUID path).
//
// A dated pass holds one in the versions folder and one in the version it
// writes: a version whose lock is held is being written and is busy.
#pragma once

#include <string>

#include "core/Handles.h"
#include "core/Platform.h"
#include "files/VersionStore.h"

namespace KVLO {

// The lock file's name; "~kvlo1.lock" ... "~kvlo7.lock" where a user's file
// has the name before it.
constexpr const wchar_t* kLockFileName = L"~kvlo.lock";
// The mark of the program's lock files: hidden and system, set by the create.
constexpr ULONG kLockFileMark = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

// Whether `name` (directly in a target folder) is one of the program's lock
// file names (any case).
bool IsLockFileName(const std::wstring& name);

// Tries once to take the lock file in the held folder `folder`: 0 and `lock`
// holds it (no sharing, deleted on close); STATUS_SHARING_VIOLATION while
// another handle holds it (another pass); STATUS_OBJECT_NAME_COLLISION when
// every lock file name is a user's file; or the failure of the create. A
// lock file a pass left (a power cut, a computer that went away) is taken
// over; a user's file of the name (without the mark, a folder or a link) is
// never opened for writing, held or deleted.
NTSTATUS TryLockFolder(HANDLE folder, CHandle& lock);

// Whether the listed `version` of the held versions folder is being written:
// its folder (still the listed one, by its id) holds a lock file that a pass
// holds. A version that cannot be asked (gone, renamed, no longer the listed
// folder) is not busy: the deleting code checks the id itself.
bool IsVersionBusy(HANDLE versionsFolder, const VersionFolder& version);

}  // namespace KVLO
