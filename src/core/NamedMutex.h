// Mutexes of the calling account, shared by its processes in every session
// under a name made from a key (upper case, hashed: FNV-1a, 64 bits), and
// the owner of a held mutex.
#pragma once

#include <string>
#include <string_view>

#include "core/Handles.h"
#include "core/Platform.h"

namespace KVLO {

// Creates or opens "Global\<prefix>-<account SID>-<hash of key>": one mutex
// for the calling account in every session, which that account alone may
// use (its descriptor allows it and no one else, and names it the owner).
// An existing mutex of that name whose owner is not the account (made first
// by another account, which could hold it for ever) is not taken: null with
// ERROR_ACCESS_DENIED. Null on failure (the error stays in GetLastError).
HANDLE CreateAccountMutex(const wchar_t* prefix, std::wstring_view key);
// The name CreateAccountMutex gives the mutex of `key` for `account`.
std::wstring AccountMutexName(PSID account, const wchar_t* prefix, std::wstring_view key);

// A mutex the calling thread holds: released (never closed) when given back.
struct HeldMutexPolicy {
  using Type = HANDLE;
  static HANDLE Empty() { return nullptr; }
  static bool IsValid(HANDLE h) { return h != nullptr; }
  static void Close(HANDLE h) { ::ReleaseMutex(h); }
};
using CHeldMutex = CUnique<HeldMutexPolicy>;

}  // namespace KVLO
