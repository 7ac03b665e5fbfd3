/*
 * Copies a source record's four times and its attributes onto a handle just opened on the target,
 * for the writing threads that share this base.
 */
#include "core/ThreadBase.h"

#include "core/LogFile.h"
#include "core/Status.h"

KVLO_LOG_MODULE("ThreadBase");

namespace KVLO {

NTSTATUS CThreadBase::SetFileBasicInformation(HANDLE file, const FileRecord* record,
                                              const wchar_t* path) {
  if (file == nullptr || file == INVALID_HANDLE_VALUE || record == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  // A null path becomes an empty name, so the log lines below always have a string for %s.
  const wchar_t* name = path ? path : L"";
  IO_STATUS_BLOCK io{};
  FILE_BASIC_INFORMATION basic{};
  static_assert(sizeof(FILE_BASIC_INFORMATION) == 40);
  NTSTATUS status = ::NtQueryInformationFile(file, &io, &basic, sizeof(basic), FileBasicInformation);
  if (status != STATUS_SUCCESS) {
    KVLO_LOG(L"NtQueryInformationFile() '%s' %08x", name, status);
    return status;
  }
  basic.CreationTime = record->creationTime;
  basic.LastAccessTime = record->lastAccessTime;
  basic.LastWriteTime = record->lastWriteTime;
  basic.ChangeTime = record->changeTime;
  basic.FileAttributes = record->attributes;
  // The set uses the same 40-byte FileBasicInformation class; its status, success or failure, is
  // what the caller gets.
  status = ::NtSetInformationFile(file, &io, &basic, sizeof(basic), FileBasicInformation);
  if (status != STATUS_SUCCESS) KVLO_LOG(L"NtSetInformationFile() '%s' %08x", name, status);
  return status;
}

}  // namespace KVLO
