/*
 * Gives an open file a further name (a hard link) through NtSetInformationFile with the link
 * information class, sorts out the statuses that mean the target's file system takes no links at
 * all, and tells ahead of time from the volume's file-system name whether links can work there.
 * Link and MostNames are virtual so another linker can stand in, while System hands out one shared
 * default instance.
 */
#include "files/HardLinker.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/Handles.h"
#include "core/NtApi.h"
#include "core/TextCase.h"
#include "storage/NtPath.h"

namespace KVLO {

namespace {

// The class of FILE_LINK_INFORMATION, which has the layout of
// FILE_RENAME_INFORMATION (winternl.h lacks both the class and the type).
constexpr auto kFileLinkInformation = static_cast<FILE_INFORMATION_CLASS>(11);

}  // namespace

NTSTATUS CHardLinker::Link(HANDLE existing, HANDLE folder, const std::wstring& name) {
  const size_t nameBytes = name.size() * sizeof(wchar_t);
  // An empty name, or one longer than 0xFFFE bytes, is refused before any buffer is built.
  if (nameBytes == 0 || nameBytes > 0xFFFE) return STATUS_OBJECT_NAME_INVALID;
  // The structure's size is the floor: even a one-character name passes a buffer as large as the
  // whole structure.
  const size_t bytes = std::max(offsetof(FILE_RENAME_INFORMATION, FileName) + nameBytes,
                                sizeof(FILE_RENAME_INFORMATION));
  // One wchar_t of room past the name, zero-filled like the rest of the vector.
  std::vector<BYTE> buffer(bytes + sizeof(wchar_t));
  auto* link = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
  link->ReplaceIfExists = FALSE;
  link->RootDirectory = folder;
  link->FileNameLength = static_cast<ULONG>(nameBytes);
  std::memcpy(link->FileName, name.data(), nameBytes);
  IO_STATUS_BLOCK io{};
  return AwaitIo(::NtSetInformationFile(existing, &io, link, static_cast<ULONG>(bytes),
                                        kFileLinkInformation),
                 existing, io);
}

bool CHardLinker::Refuses(NTSTATUS status) {
  switch (status) {
    case STATUS_NOT_SUPPORTED:
    case STATUS_NOT_IMPLEMENTED:
    case STATUS_INVALID_DEVICE_REQUEST:
    case STATUS_INVALID_INFO_CLASS:
    case STATUS_INVALID_PARAMETER:
    case STATUS_NOT_SAME_DEVICE:
      return true;
    default:
      return false;
  }
}

bool CHardLinker::FileSystemHoldsLinks(const std::wstring& ntFolder) {
  CHandle folder;
  wchar_t name[MAX_PATH + 1] = {};
  // An open or query that fails answers true, so the question is settled later by the Refuses
  // status of a real link attempt.
  if (OpenNtFile(ntFolder, FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                 FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT,
                 folder) != STATUS_SUCCESS ||
      !::GetVolumeInformationByHandleW(folder.Get(), nullptr, 0, nullptr, nullptr, nullptr, name,
                                       MAX_PATH + 1)) {
    return true;
  }
  const std::wstring system = UpperCase(std::wstring_view(name));
  // Any name that starts with FAT, such as FAT or FAT32, gives false, and so does EXFAT (a
  // volume's exFAT upper-cased); NTFS gives true.
  return system.rfind(L"FAT", 0) != 0 && system != L"EXFAT";
}

CHardLinker& CHardLinker::System() {
  // Built on the first call and shared by every later caller.
  static CHardLinker system;
  return system;
}

}  // namespace KVLO
