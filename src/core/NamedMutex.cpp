#include "core/NamedMutex.h"

#include <cstdint>
#include <cwchar>
#include <cwctype>
#include <string>
#include <vector>

namespace KVLO {

namespace {

uint64_t KeyHash(std::wstring_view key) {
  uint64_t hash = 14695981039346656037ull;
  for (wchar_t c : key) {
    hash ^= static_cast<uint16_t>(::towupper(c));
    hash *= 1099511628211ull;
  }
  return hash;
}

// "S-1-5-21-..." of `sid`.
std::wstring SidText(PSID sid) {
  const SID_IDENTIFIER_AUTHORITY* authority = ::GetSidIdentifierAuthority(sid);
  uint64_t value = 0;
  for (BYTE part : authority->Value) value = (value << 8) | part;
  std::wstring text = L"S-1-" + std::to_wstring(value);
  const UCHAR count = *::GetSidSubAuthorityCount(sid);
  for (UCHAR i = 0; i < count; ++i) text += L"-" + std::to_wstring(*::GetSidSubAuthority(sid, i));
  return text;
}

}  // namespace

HANDLE CreateKeyedMutex(const wchar_t* prefix, std::wstring_view key) {
  wchar_t name[96];
  ::_snwprintf(name, 96, L"Local\\%s-%016I64x", prefix, KeyHash(key));
  name[95] = L'\0';
  return ::CreateMutexW(nullptr, FALSE, name);
}

HANDLE CreateAccountMutex(const wchar_t* prefix, std::wstring_view key) {
  HANDLE raw = nullptr;
  if (!::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &raw) &&
      !::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return nullptr;
  }
  CHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.Get(), TokenUser, nullptr, 0, &size);
  std::vector<BYTE> user(size != 0 ? size : sizeof(TOKEN_USER));
  if (!::GetTokenInformation(token.Get(), TokenUser, user.data(), static_cast<DWORD>(user.size()),
                             &size)) {
    return nullptr;
  }
  PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  // One entry: the account itself; no one else may open, wait on or hold it.
  std::vector<BYTE> acl(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid));
  SECURITY_DESCRIPTOR descriptor;
  if (!::InitializeAcl(reinterpret_cast<ACL*>(acl.data()), static_cast<DWORD>(acl.size()),
                       ACL_REVISION) ||
      !::AddAccessAllowedAce(reinterpret_cast<ACL*>(acl.data()), ACL_REVISION, MUTEX_ALL_ACCESS,
                             sid) ||
      !::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&descriptor, TRUE, reinterpret_cast<ACL*>(acl.data()), FALSE)) {
    return nullptr;
  }
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), &descriptor, FALSE};
  wchar_t name[256];
  ::_snwprintf(name, 256, L"Global\\%s-%s-%016I64x", prefix, SidText(sid).c_str(), KeyHash(key));
  name[255] = L'\0';
  return ::CreateMutexW(&attributes, FALSE, name);
}

}  // namespace KVLO
