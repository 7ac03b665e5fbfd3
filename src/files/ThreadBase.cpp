#include "files/ThreadBase.h"

#include "core/LogFile.h"
#include "core/PathTemplates.h"
#include "core/Status.h"

KVLO_LOG_MODULE("ThreadBase");

namespace KVLO {

bool IsPlainFileAttributes(ULONG attributes) {
  return (attributes & ~(FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL)) == 0 &&
         (attributes & FILE_ATTRIBUTE_ARCHIVE) != 0;
}

NTSTATUS CThreadBase::SetFileBasicInformation(HANDLE file, const FileRecord* record,
                                              const wchar_t* path, bool writeAttributes) {
  if (file == nullptr || file == INVALID_HANDLE_VALUE || record == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  const wchar_t* name = path ? path : L"";
  IO_STATUS_BLOCK io{};
  FILE_BASIC_INFORMATION basic{};
  static_assert(sizeof(FILE_BASIC_INFORMATION) == 40);
  basic.CreationTime = record->creationTime;
  basic.LastAccessTime = record->lastAccessTime;
  basic.LastWriteTime = record->lastWriteTime;
  basic.ChangeTime = record->changeTime;
  // 0 leaves the attributes as they are: a new file is plain already.
  basic.FileAttributes = IsPlainFileAttributes(record->attributes) ? 0 : record->attributes;
  if (writeAttributes && basic.FileAttributes == 0) {
    basic.FileAttributes = record->attributes ? record->attributes : FILE_ATTRIBUTE_NORMAL;
  }
  const NTSTATUS status =
      ::NtSetInformationFile(file, &io, &basic, sizeof(basic), FileBasicInformation);
  if (status != STATUS_SUCCESS) KVLO_LOG(L"NtSetInformationFile() '%s' %08x", name, status);
  return status;
}

std::wstring CThreadBase::GetTargetSubFolder(ULONG parameter) const {
  std::wstring result;
  // Whether target path + result so far ends in a backslash. The pass hands
  // over target roots without one; a root that has one already supplies the
  // joint, so the result then neither starts with a backslash nor adds a
  // lone one.
  auto endsInBackslash = [&] {
    if (!result.empty()) return result.back() == L'\\';
    return !m_targetPath.empty() && m_targetPath.back() == L'\\';
  };
  if (!endsInBackslash()) result = L"\\";
  if (parameter & ParameterComputerName) result += kTemplateComputerName;
  if ((parameter & ParameterSubfolder) && !m_subFolder.empty()) {
    size_t skip = 0;
    if (endsInBackslash()) {
      // "\Backup" after a backslash: one joint backslash, not two.
      while (skip < m_subFolder.size() && m_subFolder[skip] == L'\\') ++skip;
    } else if (m_subFolder.front() != L'\\') {
      result += L'\\';
    }
    result.append(m_subFolder, skip, std::wstring::npos);
  }
  if (!endsInBackslash()) result += L'\\';
  return result;
}

}  // namespace KVLO
