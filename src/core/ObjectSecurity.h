// Security descriptors of what the elevated program makes and trusts: its
// own files (job, history, log), the folder its commands run in, and the
// check that a folder or file can be changed by administrators and the
// system alone.
#pragma once

#include <string>
#include <vector>

#include "core/Platform.h"

#include <accctrl.h>

namespace KVLO {

// The folder the program's batch files are written to and its commands run
// in: owner Administrators; Administrators and SYSTEM have full control,
// inherited by what is made inside; nothing is inherited from above.
constexpr const wchar_t* kAdministratorsFolderSecurity = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// A self-relative descriptor of the SDDL `text`; empty when it cannot be
// built (logged).
std::vector<BYTE> SecurityFromText(const std::wstring& text);

// The SDDL text of the parts `parts` (OWNER_SECURITY_INFORMATION,
// DACL_SECURITY_INFORMATION, ...) of the descriptor of `object` (a file,
// folder or kernel object of `type`); empty when it cannot be read (logged).
std::wstring SecurityTextOf(HANDLE object, SE_OBJECT_TYPE type, SECURITY_INFORMATION parts);

// The DACL of the program's own files: Administrators and SYSTEM have full
// control, the account the program runs for (`account`, "S-1-5-21-...") may
// read, no one else has any right, nothing is inherited. The pre- and
// post-commands in the job often hold a password.
std::wstring OwnFileSecurityText(const std::wstring& account);

// OwnFileSecurityText for this process's account as a descriptor, for a
// file the program makes; empty when it cannot be built (logged).
std::vector<BYTE> OwnFileSecurity();

// Gives the file `path` the DACL of OwnFileSecurityText for this process's
// account. 0, or the failure (logged) as StatusFromWin32Error: a program
// that runs without an administrator's rights cannot change the file's
// security, and the file then stays as it was.
NTSTATUS ProtectOwnFile(const std::wstring& path);

// Whether nobody but Administrators and SYSTEM can change `object` (a handle
// opened with READ_CONTROL): its owner is one of them, it has a DACL (a null
// DACL lets everyone in), and every entry of it that allows a right to
// write, append, delete, change attributes, the security or the owner names
// one of them. Entries that only allow reading and running may name anyone.
// False also when the descriptor cannot be read (logged).
bool OnlyAdministratorsChange(HANDLE object);

}  // namespace KVLO
