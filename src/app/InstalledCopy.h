// Which copy of the program may ask for an administrator's rights: only the
// one the setup program installed. An elevated program obeys the job, the
// libraries and the programs beside it, so a copy in a folder a user's
// unelevated process can change would run what that process put there.
#pragma once

#include <string>

namespace KVLO {

// Whether the program in `directory` (ending in a backslash) is the
// installed one: `directory` is the folder the machine's App Paths entry
// names (`registered`, compared ignoring case), and nobody but
// Administrators and the system can change that folder or the program in it
// (OnlyAdministratorsChange).
bool IsInstalledCopy(const std::wstring& directory, const std::wstring& registered);

}  // namespace KVLO
