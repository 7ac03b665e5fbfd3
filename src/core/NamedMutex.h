// Mutexes shared by the processes of one session under a name made from a
// key (upper case, hashed: FNV-1a, 64 bits), and the owner of a held mutex.
#pragma once

#include <string_view>

#include "core/Handles.h"
#include "core/Platform.h"

namespace KVLO {

// Creates or opens "Local\<prefix>-<hash of key>". Null on failure (the
// error stays in GetLastError).
HANDLE CreateKeyedMutex(const wchar_t* prefix, std::wstring_view key);
// Creates or opens "Global\<prefix>-<account SID>-<hash of key>": one mutex
// for the calling account in every session, which that account alone may
// use (its descriptor allows it and no one else). Null on failure (the
// error stays in GetLastError).
HANDLE CreateAccountMutex(const wchar_t* prefix, std::wstring_view key);

// A mutex the calling thread holds: released (never closed) when given back.
struct HeldMutexPolicy {
  using Type = HANDLE;
  static HANDLE Empty() { return nullptr; }
  static bool IsValid(HANDLE h) { return h != nullptr; }
  static void Close(HANDLE h) { ::ReleaseMutex(h); }
};
using CHeldMutex = CUnique<HeldMutexPolicy>;

}  // namespace KVLO
