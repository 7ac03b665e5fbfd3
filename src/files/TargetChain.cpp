#include "files/TargetChain.h"

#include <algorithm>

#include "core/LogFile.h"
#include "core/NtApi.h"
#include "core/TextCase.h"
#include "storage/NtPath.h"

KVLO_LOG_MODULE("TargetChain");

namespace KVLO {

namespace {

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Held folders do not share delete.
constexpr ULONG kHeldShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr ACCESS_MASK kFolderAccess =
    FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr ULONG kFolderOptions = FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT |
                                 FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT;

bool IsMissing(NTSTATUS status) {
  return status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_OBJECT_PATH_NOT_FOUND;
}

// Opens (or with `create` makes) the folder `name` in `parent`, whose full
// path is `path` (the folders above are held, so the path names it).
NTSTATUS OpenLevel(HANDLE parent, const std::wstring& name, const std::wstring& path, bool create,
                   CHandle& handle, bool* created) {
  *created = false;
  NTSTATUS status = OpenNtFile(name, kFolderAccess, kHeldShare, kFolderOptions, handle, parent);
  if (IsMissing(status) && create) {
    CNtObjectName object(name, parent);
    if (!object.IsValid()) return STATUS_NAME_TOO_LONG;
    IO_STATUS_BLOCK io{};
    HANDLE made = nullptr;
    status = ::NtCreateFile(&made, kFolderAccess | FILE_WRITE_ATTRIBUTES, object.Get(), &io,
                            nullptr, FILE_ATTRIBUTE_NORMAL, kHeldShare, FILE_CREATE,
                            kFolderOptions, nullptr, 0);
    if (status == STATUS_SUCCESS) {
      handle.Reset(made);
      *created = true;
      return STATUS_SUCCESS;
    }
    // Made by someone else meanwhile: open what is there.
    if (status == STATUS_OBJECT_NAME_COLLISION) {
      status = OpenNtFile(name, kFolderAccess, kHeldShare, kFolderOptions, handle, parent);
    }
  }
  if (status != STATUS_SUCCESS) return status;
  // The handle's own attributes tell a link on Windows; where the platform
  // opened the link's target anyway (Wine), the name's attributes do (asked
  // by the full path: the platform does not answer that query relative to a
  // folder handle).
  FILE_ATTRIBUTE_TAG_INFORMATION tag{};
  IO_STATUS_BLOCK io{};
  status = AwaitIo(
      ::NtQueryInformationFile(handle.Get(), &io, &tag, sizeof(tag), FileAttributeTagInformation),
      handle.Get(), io);
  FILE_BASIC_INFORMATION basic{};
  if (status == STATUS_SUCCESS) {
    CNtObjectName object(path);
    status =
        object.IsValid() ? ::NtQueryAttributesFile(object.Get(), &basic) : STATUS_NAME_TOO_LONG;
  }
  if (status == STATUS_SUCCESS &&
      ((tag.FileAttributes | basic.FileAttributes) & FILE_ATTRIBUTE_REPARSE_POINT)) {
    status = STATUS_REPARSE_POINT_NOT_RESOLVED;
  } else if (status == STATUS_SUCCESS && !(tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    status = STATUS_NOT_A_DIRECTORY;
  }
  if (status != STATUS_SUCCESS) handle.Reset();
  return status;
}

// Gives a folder just made the times and attributes of its source folder;
// a source folder that cannot be read leaves it as made.
void CarrySourceTimes(HANDLE folder, const std::wstring& source) {
  CHandle directory;
  if (OpenNtFile(source, FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll,
                 FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT,
                 directory) != STATUS_SUCCESS) {
    return;
  }
  FILE_BASIC_INFORMATION basic{};
  IO_STATUS_BLOCK io{};
  if (AwaitIo(::NtQueryInformationFile(directory.Get(), &io, &basic, sizeof(basic),
                                       FileBasicInformation),
              directory.Get(), io) != STATUS_SUCCESS) {
    return;
  }
  const NTSTATUS status = AwaitIo(
      ::NtSetInformationFile(folder, &io, &basic, sizeof(basic), FileBasicInformation), folder, io);
  if (status != STATUS_SUCCESS) {
    KVLO_LOG(L"NtSetInformationFile() '%s' %08x", source.c_str(), status);
  }
}

}  // namespace

NTSTATUS CTargetChain::OpenRoot(const std::wstring& ntFolder) {
  Reset();
  m_rootPath = UpperCase(ntFolder);
  if (m_rootPath.empty() || m_rootPath.back() != L'\\') m_rootPath += L'\\';
  const NTSTATUS status =
      OpenNtFile(ntFolder, kFolderAccess, kHeldShare,
                 FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT,
                 m_root);
  if (status != STATUS_SUCCESS) {
    KVLO_LOG(L"target folder '%s' %08x", ntFolder.c_str(), status);
    m_rootPath.clear();
  }
  return status;
}

void CTargetChain::AdoptRoot(const std::wstring& ntFolder, CHandle folder) {
  Reset();
  m_rootPath = UpperCase(ntFolder);
  if (m_rootPath.empty() || m_rootPath.back() != L'\\') m_rootPath += L'\\';
  m_root = std::move(folder);
}

NTSTATUS CTargetChain::Reach(const std::wstring& target, bool create,
                             const std::wstring* sourceRoot, size_t prefixLength, HANDLE* folder,
                             bool* created) {
  *folder = nullptr;
  if (created) *created = false;
  if (!m_root || target.size() <= m_rootPath.size() ||
      UpperCase(std::wstring_view(target).substr(0, m_rootPath.size())) != m_rootPath) {
    return STATUS_OBJECT_PATH_INVALID;
  }
  // The folder names between the root and the file.
  std::vector<std::wstring> names;
  for (size_t start = m_rootPath.size();;) {
    const size_t slash = target.find(L'\\', start);
    if (slash == std::wstring::npos) break;
    if (slash == start) return STATUS_OBJECT_NAME_INVALID;
    names.push_back(target.substr(start, slash - start));
    start = slash + 1;
  }
  size_t kept = 0;
  while (kept < m_levels.size() && kept < names.size() &&
         m_levels[kept].upper == UpperCase(names[kept])) {
    ++kept;
  }
  while (m_levels.size() > kept) m_levels.pop_back();

  std::vector<size_t> made;
  NTSTATUS status = STATUS_SUCCESS;
  std::wstring path = m_rootPath;
  for (size_t i = 0; i < kept; ++i) path += names[i] + L"\\";
  for (size_t i = kept; i < names.size(); ++i) {
    Level level{UpperCase(names[i]), CHandle()};
    bool isNew = false;
    path += names[i];
    status = OpenLevel(m_levels.empty() ? m_root.Get() : m_levels.back().handle.Get(), names[i],
                       path, create, level.handle, &isNew);
    path += L'\\';
    if (status != STATUS_SUCCESS) {
      if (IsMissing(status)) {
        status = STATUS_OBJECT_NAME_NOT_FOUND;
      } else {
        KVLO_LOG(L"target folder '%s' of '%s' %08x, nothing written there", names[i].c_str(),
                 target.c_str(), status);
      }
      break;
    }
    if (isNew) made.push_back(i);
    m_levels.push_back(std::move(level));
  }
  // The source's times once the whole chain exists: making a folder changes
  // the last-write time of the one that holds it.
  if (sourceRoot != nullptr) {
    for (size_t i : made) {
      if (i >= m_levels.size()) break;
      std::wstring source = *sourceRoot;
      for (size_t j = 0; j <= i; ++j) {
        source += j == 0 ? names[0].substr(std::min(prefixLength, names[0].size())) : names[j];
        source += L'\\';
      }
      CarrySourceTimes(m_levels[i].handle.Get(), source);
    }
  }
  if (status != STATUS_SUCCESS) return status;
  if (created) *created = !made.empty() && made.back() + 1 == names.size();
  *folder = m_levels.empty() ? m_root.Get() : m_levels.back().handle.Get();
  return STATUS_SUCCESS;
}

void CTargetChain::Reset() {
  while (!m_levels.empty()) m_levels.pop_back();
  m_root.Reset();
  m_rootPath.clear();
}

}  // namespace KVLO
