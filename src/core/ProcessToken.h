// What the token of this process says about it: the account it runs as,
// and whether it may make shadow copies. The Volume Shadow Copy Service
// takes requests only from members of Administrators or Backup Operators
// whose membership is in force: an elevated token (in the unelevated token
// of an administrator the group is for denying only).
#pragma once

#include <string>
#include <vector>

#include "core/Platform.h"

namespace KVLO {

// The SID of the account this process runs as, in a buffer of its own;
// empty when it cannot be read (logged).
std::vector<BYTE> ProcessAccountSid();
// "S-1-5-..." of `sid`; empty when it cannot be written (logged).
std::wstring SidText(const std::vector<BYTE>& sid);

// For the impersonation token `token`, or the calling thread's (or
// process's) own when it is null. False also when membership cannot be
// checked (logged).
bool HasShadowCopyRights(HANDLE token = nullptr);

// Whether this process runs with an elevated token (the full half of an
// administrator's split token, or an account whose token is never split).
// False also when it cannot be read (logged).
bool IsElevated();

// The integrity level of this process (its mandatory label's RID, such as
// SECURITY_MANDATORY_HIGH_RID when elevated); SECURITY_MANDATORY_MEDIUM_RID
// when it cannot be read (logged).
DWORD ProcessIntegrityLevel();

// Whether this process runs with the limited half of an administrator's
// split token: asking for elevation would give it the full one.
bool CanBeElevated();

}  // namespace KVLO
