/*
 * Builds and inspects security descriptors through their SDDL text. SecurityFromText and
 * SecurityTextOf convert between SDDL and descriptors, copying results out of the LocalAlloc
 * buffers the conversion calls return. OwnFileSecurityText and OwnFileSecurity give the program's
 * own files a protected DACL: full control for SYSTEM and Administrators, and read access for the
 * process's account; ProtectOwnFile applies it. OnlyAdministratorsChange walks a DACL entry by
 * entry to judge whether only Administrators or SYSTEM can change an object.
 */
#include "core/ObjectSecurity.h"

#include <aclapi.h>
#include <sddl.h>

#include "core/Handles.h"
#include "core/LogFile.h"
#include "core/ProcessToken.h"
#include "core/Status.h"

KVLO_LOG_MODULE("ObjectSecurity");

namespace KVLO {

namespace {

// Every right that changes a file, a folder or a kernel object, its
// attributes, its security or its owner.
constexpr ACCESS_MASK kChangingRights =
    FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES | FILE_DELETE_CHILD |
    DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED;

// A null SID counts as neither, so a descriptor with no owner fails the checks that call this.
bool IsAdministratorsOrSystem(PSID sid) {
  return sid != nullptr && (::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
                            ::IsWellKnownSid(sid, WinLocalSystemSid));
}

}  // namespace

std::vector<BYTE> SecurityFromText(const std::wstring& text) {
  PSECURITY_DESCRIPTOR raw = nullptr;
  ULONG size = 0;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &raw,
                                                              &size)) {
    KVLO_LOG(L"ConvertStringSecurityDescriptorToSecurityDescriptorW() '%s' %d", text.c_str(),
             static_cast<int>(::GetLastError()));
    return {};
  }
  CLocalMemory held(raw);
  const BYTE* first = static_cast<const BYTE*>(raw);
  // Copied out so CLocalMemory can free the buffer the conversion allocated; size is the
  // self-relative length it reported.
  return std::vector<BYTE>(first, first + size);
}

std::wstring SecurityTextOf(HANDLE object, SE_OBJECT_TYPE type, SECURITY_INFORMATION parts) {
  PSECURITY_DESCRIPTOR raw = nullptr;
  const DWORD error =
      ::GetSecurityInfo(object, type, parts, nullptr, nullptr, nullptr, nullptr, &raw);
  // Freed on both paths, failure included.
  CLocalMemory held(raw);
  if (error != ERROR_SUCCESS) {
    KVLO_LOG(L"GetSecurityInfo() %d", static_cast<int>(error));
    return {};
  }
  LPWSTR text = nullptr;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(raw, SDDL_REVISION_1, parts, &text,
                                                              nullptr)) {
    KVLO_LOG(L"ConvertSecurityDescriptorToStringSecurityDescriptorW() %d",
             static_cast<int>(::GetLastError()));
    return {};
  }
  CLocalMemory heldText(text);
  // The text is copied into the returned string before heldText frees it at scope end.
  return text;
}

std::wstring OwnFileSecurityText(const std::wstring& account) {
  std::wstring text = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";
  // With account S-1-5-21-1-2-3-1001 the text ends "(A;;FR;;;S-1-5-21-1-2-3-1001)"; with an empty
  // account, only SYSTEM and Administrators have any right.
  if (!account.empty()) text += L"(A;;FR;;;" + account + L")";
  return text;
}

std::vector<BYTE> OwnFileSecurity() {
  // When ProcessAccountSid fails it returns an empty vector and SidText gives empty text, so the
  // read entry is left out and the call does not fail.
  return SecurityFromText(OwnFileSecurityText(SidText(ProcessAccountSid())));
}

NTSTATUS ProtectOwnFile(const std::wstring& path) {
  std::vector<BYTE> descriptor = OwnFileSecurity();
  if (descriptor.empty()) return STATUS_INVALID_SECURITY_DESCR;
  // The DACL as given, protected (the text's "P"): nothing inherited stays.
  if (!::SetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, descriptor.data())) {
    const DWORD error = ::GetLastError();
    KVLO_LOG(L"SetFileSecurityW() '%s' %d", path.c_str(), static_cast<int>(error));
    return StatusFromWin32Error(error);
  }
  return STATUS_SUCCESS;
}

bool OnlyAdministratorsChange(HANDLE object) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  const DWORD error = ::GetSecurityInfo(object, SE_FILE_OBJECT,
                                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                        &owner, nullptr, &dacl, nullptr, &raw);
  CLocalMemory held(raw);
  if (error != ERROR_SUCCESS) {
    KVLO_LOG(L"GetSecurityInfo() %d", static_cast<int>(error));
    return false;
  }
  // A null DACL grants everyone everything, so it fails just as a foreign owner does.
  if (!IsAdministratorsOrSystem(owner) || dacl == nullptr) return false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(dacl, i, &entry)) return false;
    const auto* header = static_cast<ACE_HEADER*>(entry);
    // A deny entry only takes rights away, so it cannot let anyone else change the object.
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;  // callback, object: not ours
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) {
      // Applies to what is made inside, where it is checked in its turn;
      // but CREATOR OWNER entries would hand rights to whoever makes a file.
      if (!IsAdministratorsOrSystem(const_cast<DWORD*>(&allowed->SidStart)) &&
          (allowed->Mask & kChangingRights) != 0) {
        return false;
      }
      continue;
    }
    // An entry that applies to the object itself may grant changing rights only to Administrators
    // or SYSTEM; a single changing right for anyone else fails the check.
    if ((allowed->Mask & kChangingRights) != 0 &&
        !IsAdministratorsOrSystem(const_cast<DWORD*>(&allowed->SidStart))) {
      return false;
    }
  }
  return true;
}

}  // namespace KVLO
