/*
 * Queries the current process token: the account SID and its text form, membership in
 * Administrators or Backup Operators, elevation, integrity level, and whether a limited token
 * could be elevated. Each function opens its own token handle, which CHandle closes, and returns
 * an empty or default value on failure.
 */
#include "core/ProcessToken.h"

#include <sddl.h>

#include "core/Handles.h"
#include "core/LogFile.h"

KVLO_LOG_MODULE("ProcessToken");

namespace KVLO {

std::vector<BYTE> ProcessAccountSid() {
  CHandle token;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.Put())) {
    KVLO_LOG(L"OpenProcessToken() %d", static_cast<int>(::GetLastError()));
    return {};
  }
  DWORD size = 0;
  ::GetTokenInformation(token.Get(), TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size ? size : sizeof(TOKEN_USER));
  if (!::GetTokenInformation(token.Get(), TokenUser, buffer.data(),
                             static_cast<DWORD>(buffer.size()), &size)) {
    KVLO_LOG(L"GetTokenInformation() %d", static_cast<int>(::GetLastError()));
    return {};
  }
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  if (!::IsValidSid(sid)) return {};
  const BYTE* first = static_cast<const BYTE*>(sid);
  // The SID is copied out because it points into buffer, which goes away when the function
  // returns.
  return std::vector<BYTE>(first, first + ::GetLengthSid(sid));
}

std::wstring SidText(const std::vector<BYTE>& sid) {
  PSID value = const_cast<BYTE*>(sid.data());
  // An empty vector, which ProcessAccountSid returns on failure, gives empty text without calling
  // the API.
  if (sid.empty() || !::IsValidSid(value)) return {};
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(value, &text)) {
    KVLO_LOG(L"ConvertSidToStringSidW() %d", static_cast<int>(::GetLastError()));
    return {};
  }
  std::wstring result = text;
  ::LocalFree(text);
  return result;
}

bool HasShadowCopyRights(HANDLE token) {
  // Administrators are checked first; membership in either group is enough, and a failed check
  // returns false without trying the other group.
  for (WELL_KNOWN_SID_TYPE group : {WinBuiltinAdministratorsSid, WinBuiltinBackupOperatorsSid}) {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof(sid);
    BOOL member = FALSE;
    if (!::CreateWellKnownSid(group, nullptr, sid, &size) ||
        !::CheckTokenMembership(token, sid, &member)) {
      KVLO_LOG(L"CheckTokenMembership() %d", static_cast<int>(::GetLastError()));
      return false;
    }
    if (member) return true;
  }
  return false;
}

bool IsElevated() {
  CHandle token;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.Put())) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!::GetTokenInformation(token.Get(), TokenElevation, &elevation, sizeof(elevation), &size)) {
    KVLO_LOG(L"GetTokenInformation() %d", static_cast<int>(::GetLastError()));
    return false;
  }
  return elevation.TokenIsElevated != 0;
}

DWORD ProcessIntegrityLevel() {
  CHandle token;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.Put())) {
    // Medium is the answer whenever the level cannot be read.
    return SECURITY_MANDATORY_MEDIUM_RID;
  }
  DWORD size = 0;
  ::GetTokenInformation(token.Get(), TokenIntegrityLevel, nullptr, 0, &size);
  std::vector<BYTE> buffer(size != 0 ? size : sizeof(TOKEN_MANDATORY_LABEL));
  if (!::GetTokenInformation(token.Get(), TokenIntegrityLevel, buffer.data(),
                             static_cast<DWORD>(buffer.size()), &size)) {
    KVLO_LOG(L"GetTokenInformation() %d", static_cast<int>(::GetLastError()));
    return SECURITY_MANDATORY_MEDIUM_RID;
  }
  PSID label = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(buffer.data())->Label.Sid;
  if (label == nullptr || !::IsValidSid(label) || *::GetSidSubAuthorityCount(label) == 0) {
    return SECURITY_MANDATORY_MEDIUM_RID;
  }
  // The last sub-authority is the level's RID, for example SECURITY_MANDATORY_HIGH_RID (0x3000) in
  // an elevated process.
  return *::GetSidSubAuthority(label, *::GetSidSubAuthorityCount(label) - 1);
}

bool CanBeElevated() {
  CHandle token;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.Put())) return false;
  TOKEN_ELEVATION_TYPE type = TokenElevationTypeDefault;
  DWORD size = 0;
  if (!::GetTokenInformation(token.Get(), TokenElevationType, &type, sizeof(type), &size)) {
    KVLO_LOG(L"GetTokenInformation() %d", static_cast<int>(::GetLastError()));
    return false;
  }
  // Limited is the filtered token of an account that also has a full token; default and full
  // tokens give false.
  return type == TokenElevationTypeLimited;
}

}  // namespace KVLO
