/*
 * Keeps one open handle on the target directory that writes currently go into, and reuses it while
 * the same path string is asked for again. Open first closes the previous handle. It then opens
 * the directory by its own name without following a link, and holds the handle only after checking
 * two things: neither the handle nor the name carries the reparse attribute, and the handle is a
 * directory. Reset drops it.
 */
#include "files/TargetFolder.h"

#include "core/LogFile.h"
#include "core/NtApi.h"
#include "storage/NtPath.h"

KVLO_LOG_MODULE("TargetFolder");

namespace KVLO {

NTSTATUS CTargetFolder::Open(const std::wstring& directory, HANDLE* folder) {
  // The comparison is exact, so the same folder named in a different case is opened again.
  if (m_handle && directory == m_directory) {
    *folder = m_handle.Get();
    return STATUS_SUCCESS;
  }
  // Resetting first means a failed open leaves nothing held, and the next call opens again.
  Reset();
  // The folder's own name, without the final backslash (a volume's root
  // keeps it).
  std::wstring name = directory;
  if (name.size() > 1 && name.back() == L'\\' && name[name.size() - 2] != L':') name.pop_back();
  CHandle opened;
  NTSTATUS status = OpenNtFile(name, FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT |
                                   FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT,
                               opened);
  if (status == STATUS_SUCCESS) {
    // The handle's own attributes tell a link on Windows; where the platform
    // opened the link's target anyway (Wine), the name's attributes do.
    FILE_ATTRIBUTE_TAG_INFORMATION tag{};
    IO_STATUS_BLOCK io{};
    status = AwaitIo(
        ::NtQueryInformationFile(opened.Get(), &io, &tag, sizeof(tag), FileAttributeTagInformation),
        opened.Get(), io);
    FILE_BASIC_INFORMATION basic{};
    if (status == STATUS_SUCCESS) {
      CNtObjectName object(name);
      status =
          object.IsValid() ? ::NtQueryAttributesFile(object.Get(), &basic) : STATUS_NAME_TOO_LONG;
    }
    if (status == STATUS_SUCCESS &&
        ((tag.FileAttributes | basic.FileAttributes) & FILE_ATTRIBUTE_REPARSE_POINT)) {
      status = STATUS_REPARSE_POINT_NOT_RESOLVED;
    } else if (status == STATUS_SUCCESS && !(tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      status = STATUS_NOT_A_DIRECTORY;
    }
  }
  if (status != STATUS_SUCCESS) {
    KVLO_LOG(L"target folder '%s' %08x, nothing written there", directory.c_str(), status);
    return status;
  }
  m_directory = directory;
  m_handle = std::move(opened);
  *folder = m_handle.Get();
  return STATUS_SUCCESS;
}

void CTargetFolder::Reset() {
  m_handle.Reset();
  m_directory.clear();
}

}  // namespace KVLO
