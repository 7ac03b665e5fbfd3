#include "files/TargetLock.h"

#include "core/LogFile.h"
#include "core/TextCase.h"
#include "storage/NtPath.h"

KVLO_LOG_MODULE("TargetLock");

namespace KVLO {

namespace {

constexpr int kLockNames = 8;
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::wstring LockName(int n) {
  return n == 0 ? std::wstring(kLockFileName) : L"~kvlo" + std::to_wstring(n) + L".lock";
}

// Creates or opens the lock file `name` in `folder` for the lock: no
// sharing, deleted when the handle closes.
NTSTATUS OpenLock(HANDLE folder, const std::wstring& name, ULONG disposition, CHandle& lock) {
  CNtObjectName object(name, folder);
  if (!object.IsValid()) return STATUS_NAME_TOO_LONG;
  IO_STATUS_BLOCK io{};
  HANDLE opened = nullptr;
  const NTSTATUS status = ::NtCreateFile(
      &opened, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, object.Get(), &io, nullptr,
      kLockFileMark, 0, disposition,
      FILE_NON_DIRECTORY_FILE | FILE_DELETE_ON_CLOSE | FILE_OPEN_REPARSE_POINT |
          FILE_SYNCHRONOUS_IO_NONALERT,
      nullptr, 0);
  if (status == STATUS_SUCCESS) lock.Reset(opened);
  return status;
}

// Whether the entry `name` of `folder` is a lock file of the program's: a
// plain file with the mark (asked by name, which a holder without sharing
// does not refuse).
bool IsOurs(HANDLE folder, const std::wstring& name, NTSTATUS* status) {
  ULONG attributes = 0;
  *status = QueryAttributesIn(folder, name, &attributes);
  return *status == STATUS_SUCCESS &&
         (attributes & (kLockFileMark | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ==
             kLockFileMark;
}

}  // namespace

bool IsLockFileName(const std::wstring& name) {
  const std::wstring upper = UpperCase(std::wstring_view(name));
  for (int n = 0; n < kLockNames; ++n) {
    if (upper == UpperCase(LockName(n))) return true;
  }
  return false;
}

NTSTATUS TryLockFolder(HANDLE folder, CHandle& lock) {
  for (int n = 0; n < kLockNames; ++n) {
    const std::wstring name = LockName(n);
    NTSTATUS status = OpenLock(folder, name, FILE_CREATE, lock);
    if (status != STATUS_OBJECT_NAME_COLLISION) return status;
    NTSTATUS asked = STATUS_SUCCESS;
    if (!IsOurs(folder, name, &asked)) {
      // Gone meanwhile (its pass ended): tried again with the same name.
      if (asked == STATUS_OBJECT_NAME_NOT_FOUND) return STATUS_SHARING_VIOLATION;
      if (asked != STATUS_SUCCESS) return asked;
      KVLO_LOG(L"'%s' is not the program's lock file: the next name is taken", name.c_str());
      continue;
    }
    // The program's: held by a pass (the sharing refuses), or left behind.
    status = OpenLock(folder, name, FILE_OPEN, lock);
    if (status == STATUS_DELETE_PENDING || status == STATUS_OBJECT_NAME_NOT_FOUND) {
      return STATUS_SHARING_VIOLATION;  // its pass is ending
    }
    if (status == STATUS_SUCCESS) KVLO_LOG(L"lock file '%s' left by a pass taken over", name.c_str());
    return status;
  }
  return STATUS_OBJECT_NAME_COLLISION;
}

bool IsVersionBusy(HANDLE versionsFolder, const VersionFolder& version) {
  CHandle folder;
  if (OpenNtFile(version.name, FILE_LIST_DIRECTORY | FILE_TRAVERSE | SYNCHRONIZE, kShareAll,
                 FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT |
                     FILE_SYNCHRONOUS_IO_NONALERT,
                 folder, versionsFolder) != STATUS_SUCCESS) {
    return false;
  }
  KVLO_FILE_INTERNAL_INFORMATION internal{};
  IO_STATUS_BLOCK io{};
  if (AwaitIo(::NtQueryInformationFile(folder.Get(), &io, &internal, sizeof(internal),
                                       FileInternalInformation),
              folder.Get(), io) != STATUS_SUCCESS ||
      internal.IndexNumber.QuadPart != version.id.QuadPart) {
    return false;
  }
  for (int n = 0; n < kLockNames; ++n) {
    NTSTATUS asked = STATUS_SUCCESS;
    if (!IsOurs(folder.Get(), LockName(n), &asked)) continue;
    // Asked for delete access with every sharing: only a holder that shares
    // nothing refuses. Nothing is deleted through this handle.
    CHandle probe;
    const NTSTATUS status =
        OpenNtFile(LockName(n), DELETE | SYNCHRONIZE, kShareAll,
                   FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT,
                   probe, folder.Get());
    if (status == STATUS_SHARING_VIOLATION || status == STATUS_DELETE_PENDING) return true;
  }
  return false;
}

}  // namespace KVLO
