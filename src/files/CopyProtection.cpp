/*
 * Marks a copy against data writes with an access-denied entry for Everyone placed first in its
 * discretionary list, and detects that mark later. DenyDataWrites reads the basic information,
 * adds the entry through SetDenyEntry, then reads the attributes again and restores them if they
 * changed. SetDenyEntry rebuilds the list as the deny entry followed by the old entries. When the
 * file had no list, the deny entry is followed by an allow-all entry for Everyone instead.
 * DeniesDataWrites scans the list for a deny entry for Everyone whose mask covers
 * kDeniedCopyAccess.
 */
#include "files/CopyProtection.h"

#include <vector>

#include "core/LogFile.h"
#include "core/Status.h"
#include "storage/NtPath.h"

KVLO_LOG_MODULE("CopyProtection");

namespace KVLO {

namespace {

struct WorldSid {
  // Sized for the largest SID, so CreateWellKnownSid never needs a second buffer.
  BYTE bytes[SECURITY_MAX_SID_SIZE] = {};
  PSID Get() { return bytes; }
  bool Make() {
    DWORD size = sizeof(bytes);
    return ::CreateWellKnownSid(WinWorldSid, nullptr, bytes, &size) != FALSE;
  }
};

// The file's descriptor with its discretionary list; false when it cannot
// be read.
bool ReadDacl(HANDLE file, std::vector<BYTE>& descriptor, PACL* dacl, BOOL* present) {
  DWORD needed = 0;
  ::GetKernelObjectSecurity(file, DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
  if (needed == 0) return false;
  descriptor.resize(needed);
  BOOL defaulted = FALSE;
  return ::GetKernelObjectSecurity(file, DACL_SECURITY_INFORMATION, descriptor.data(), needed,
                                   &needed) &&
         ::GetSecurityDescriptorDacl(descriptor.data(), present, dacl, &defaulted);
}

NTSTATUS SetDenyEntry(HANDLE file);

bool IsOurEntry(const void* ace, PSID world) {
  const auto* header = static_cast<const ACE_HEADER*>(ace);
  if (header->AceType != ACCESS_DENIED_ACE_TYPE) return false;
  const auto* denied = static_cast<const ACCESS_DENIED_ACE*>(ace);
  // A deny entry for another account, or one with a narrower mask, is not taken for the mark.
  return (denied->Mask & kDeniedCopyAccess) == kDeniedCopyAccess &&
         ::EqualSid(const_cast<DWORD*>(&denied->SidStart), world);
}

}  // namespace

namespace {

NTSTATUS QueryBasic(HANDLE file, FILE_BASIC_INFORMATION& basic) {
  IO_STATUS_BLOCK io{};
  return AwaitIo(
      ::NtQueryInformationFile(file, &io, &basic, sizeof(basic), FileBasicInformation), file, io);
}

}  // namespace

NTSTATUS DenyDataWrites(HANDLE file) {
  FILE_BASIC_INFORMATION before{};
  NTSTATUS status = QueryBasic(file, before);
  if (status == STATUS_SUCCESS) status = SetDenyEntry(file);
  // The entry is no attribute: a platform that shows it as the read-only
  // bit (Wine, through the file's mode) gets the attributes put back, or
  // every later pass would take the copy for changed.
  FILE_BASIC_INFORMATION after{};
  if (status == STATUS_SUCCESS) status = QueryBasic(file, after);
  if (status == STATUS_SUCCESS && after.FileAttributes != before.FileAttributes) {
    FILE_BASIC_INFORMATION attributes{};
    // Zero in FileAttributes leaves the attributes unchanged, so FILE_ATTRIBUTE_NORMAL stands for
    // an original zero; the zero times leave the file's times as they are.
    attributes.FileAttributes =
        before.FileAttributes != 0 ? before.FileAttributes : FILE_ATTRIBUTE_NORMAL;
    IO_STATUS_BLOCK io{};
    status = AwaitIo(::NtSetInformationFile(file, &io, &attributes, sizeof(attributes),
                                            FileBasicInformation),
                     file, io);
  }
  if (status != STATUS_SUCCESS) KVLO_LOG(L"write protection of a copy %08x", StatusBits(status));
  return status;
}

namespace {

// Puts the entry first in the file's list (see DenyDataWrites).
NTSTATUS SetDenyEntry(HANDLE file) {
  WorldSid world;
  std::vector<BYTE> old;
  PACL dacl = nullptr;
  BOOL present = FALSE;
  if (!world.Make() || !ReadDacl(file, old, &dacl, &present)) {
    const NTSTATUS status = StatusFromLastError();
    KVLO_LOG(L"security of a copy not read %08x", StatusBits(status));
    return status;
  }
  const DWORD sidLength = ::GetLengthSid(world.Get());
  // Room for the header, the deny entry, and either the old list's full size or one allow entry.
  // The total is rounded up to a multiple of four, since ACL sizes must be DWORD-aligned: 93
  // becomes 96.
  DWORD size = sizeof(ACL) + sizeof(ACCESS_DENIED_ACE) + sidLength;
  if (present && dacl != nullptr) {
    size += dacl->AclSize;
  } else {
    size += sizeof(ACCESS_ALLOWED_ACE) + sidLength;
  }
  std::vector<BYTE> list((size + 3) & ~3u);
  auto* acl = reinterpret_cast<PACL>(list.data());
  bool built = ::InitializeAcl(acl, static_cast<DWORD>(list.size()), ACL_REVISION) &&
               ::AddAccessDeniedAce(acl, ACL_REVISION, kDeniedCopyAccess, world.Get());
  if (built && present && dacl != nullptr) {
    // The old entries follow the new one in their original order. Any failure stops the copy and
    // fails the whole change.
    for (DWORD i = 0; built && i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      built = ::GetAce(dacl, i, &ace) &&
              ::AddAce(acl, ACL_REVISION, MAXDWORD, ace,
                       static_cast<const ACE_HEADER*>(ace)->AceSize);
    }
  } else if (built) {
    // No list allowed everyone everything: it still does, but writing data.
    built = ::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, world.Get());
  }
  SECURITY_DESCRIPTOR descriptor;
  if (!built || !::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE) ||
      !::SetKernelObjectSecurity(file, DACL_SECURITY_INFORMATION, &descriptor)) {
    return StatusFromLastError();
  }
  return STATUS_SUCCESS;
}

}  // namespace

bool DeniesDataWrites(HANDLE file) {
  WorldSid world;
  std::vector<BYTE> descriptor;
  PACL dacl = nullptr;
  BOOL present = FALSE;
  // A file with no list, or with a null list, cannot carry the entry and counts as unmarked.
  if (!world.Make() || !ReadDacl(file, descriptor, &dacl, &present) || !present ||
      dacl == nullptr) {
    return false;
  }
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (::GetAce(dacl, i, &ace) && IsOurEntry(ace, world.Get())) return true;
  }
  return false;
}

}  // namespace KVLO
