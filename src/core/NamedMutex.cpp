/*
 * Gives the calling account one named mutex per key, reachable from every session through the
 * Global namespace. CreateAccountMutex takes the user SID from the thread's impersonation token,
 * or else from the process token. It builds a descriptor whose DACL and owner both name only that
 * SID, and creates or opens the mutex under the name AccountMutexName builds from the prefix,
 * SidText of the SID and KeyHash of the key. When the name already exists, IsOwnedBy compares the
 * mutex's owner with the SID, and a mutex owned by anyone else is refused.
 */
#include "core/NamedMutex.h"

#include <aclapi.h>

#include <cstdint>
#include <cwchar>
#include <cwctype>
#include <string>
#include <vector>

namespace KVLO {

namespace {

uint64_t KeyHash(std::wstring_view key) {
  // FNV-1a over the upper-cased key, so keys that differ only in case hash alike and share a
  // mutex; each character folds in its 16 bits.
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
  // The six authority bytes are big-endian: bytes 0,0,0,0,0,5 give 5, so the text starts "S-1-5".
  for (BYTE part : authority->Value) value = (value << 8) | part;
  std::wstring text = L"S-1-" + std::to_wstring(value);
  const UCHAR count = *::GetSidSubAuthorityCount(sid);
  for (UCHAR i = 0; i < count; ++i) text += L"-" + std::to_wstring(*::GetSidSubAuthority(sid, i));
  return text;
}

bool IsOwnedBy(HANDLE object, PSID sid) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error = ::GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION,
                                        &owner, nullptr, nullptr, nullptr, &descriptor);
  // Frees the descriptor on every path; owner points into it, so it is read only before the
  // return.
  CLocalMemory held(descriptor);
  return error == ERROR_SUCCESS && owner != nullptr && ::EqualSid(owner, sid);
}

}  // namespace

std::wstring AccountMutexName(PSID account, const wchar_t* prefix, std::wstring_view key) {
  wchar_t name[256];
  ::_snwprintf(name, 256, L"Global\\%s-%s-%016I64x", prefix, SidText(account).c_str(),
               KeyHash(key));
  // _snwprintf leaves no terminator when the text fills the buffer; longer names are cut at 255
  // characters.
  name[255] = L'\0';
  return name;
}

HANDLE CreateAccountMutex(const wchar_t* prefix, std::wstring_view key) {
  HANDLE raw = nullptr;
  // An impersonating thread's token comes first, so the mutex is the impersonated account's;
  // without one, the process's token is used.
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
  // The owner is the account, so that one made first by someone else is
  // told apart.
  if (!::SetSecurityDescriptorOwner(&descriptor, sid, FALSE)) return nullptr;
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), &descriptor, FALSE};
  CHandle mutex(::CreateMutexW(&attributes, FALSE, AccountMutexName(sid, prefix, key).c_str()));
  // Read at once so ERROR_ALREADY_EXISTS is not lost to IsOwnedBy's calls; it is set again before
  // the return so the caller can tell created from opened.
  const DWORD created = ::GetLastError();
  if (mutex && created == ERROR_ALREADY_EXISTS && !IsOwnedBy(mutex.Get(), sid)) {
    // Made first by another account, which may hold it for ever or let
    // others in: not this account's lock.
    ::SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  ::SetLastError(created);
  return mutex.Release();
}

}  // namespace KVLO
