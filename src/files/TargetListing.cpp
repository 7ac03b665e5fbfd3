#include "files/TargetListing.h"

#include <new>

#include "core/Handles.h"
#include "core/NtApi.h"
#include "core/TextCase.h"
#include "storage/NtPath.h"

namespace KVLO {

namespace {

constexpr ULONG kBufferBytes = 256 * 1024;

// Splits an NT file path into its upper-case directory (with the final
// backslash) and upper-case name.
bool Split(const std::wstring& path, std::wstring& directory, std::wstring& name) {
  size_t slash = path.rfind(L'\\');
  if (slash == std::wstring::npos || slash + 1 >= path.size()) return false;
  directory = UpperCase(std::wstring_view(path).substr(0, slash + 1));
  name = UpperCase(std::wstring_view(path).substr(slash + 1));
  return true;
}

}  // namespace

void CTargetListing::Reset() {
  m_directory.clear();
  m_listed = false;
  m_items.clear();
}

bool CTargetListing::List(const std::wstring& directory) {
  m_items.clear();
  if (!m_buffer) m_buffer.reset(new (std::nothrow) BYTE[kBufferBytes]);
  if (!m_buffer) return false;
  CHandle handle;
  if (OpenNtFile(directory, FILE_LIST_DIRECTORY | SYNCHRONIZE,
                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                 FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT | FILE_DIRECTORY_FILE,
                 handle) != STATUS_SUCCESS) {
    return false;
  }
  wchar_t star[] = L"*";
  UNICODE_STRING mask{sizeof(wchar_t), sizeof(star), star};
  bool first = true;
  for (;;) {
    IO_STATUS_BLOCK io{};
    NTSTATUS status = AwaitIo(
        ::NtQueryDirectoryFile(handle.Get(), nullptr, nullptr, nullptr, &io, m_buffer.get(),
                               kBufferBytes, FileBothDirectoryInformation, FALSE,
                               first ? &mask : nullptr, first ? TRUE : FALSE),
        handle.Get(), io);
    first = false;
    if (status == STATUS_NO_MORE_FILES || status == STATUS_NO_SUCH_FILE) return true;
    if (status != STATUS_SUCCESS) {
      m_items.clear();
      return false;
    }
    const BYTE* position = m_buffer.get();
    for (;;) {
      const auto* entry = reinterpret_cast<const FILE_BOTH_DIR_INFORMATION*>(position);
      std::wstring name = UpperCase(
          std::wstring_view(entry->FileName, entry->FileNameLength / sizeof(wchar_t)));
      const bool plain =
          (entry->FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
      m_items[std::move(name)] = Item{entry->LastWriteTime, plain};
      if (entry->NextEntryOffset == 0) break;
      position += entry->NextEntryOffset;
    }
  }
}

CTargetListing::Answer CTargetListing::Find(const std::wstring& path, LARGE_INTEGER* lastWrite) {
  std::wstring directory, name;
  if (!Split(path, directory, name)) return Answer::kUnknown;
  if (directory != m_directory) {
    m_directory = directory;
    m_listed = List(path.substr(0, path.rfind(L'\\') + 1));
  }
  if (!m_listed) return Answer::kUnknown;
  auto it = m_items.find(name);
  if (it == m_items.end()) return Answer::kMissing;
  if (!it->second.plainFile) return Answer::kUnknown;
  *lastWrite = it->second.lastWrite;
  return Answer::kFile;
}

void CTargetListing::Added(const std::wstring& path, LARGE_INTEGER lastWrite) {
  std::wstring directory, name;
  if (!m_listed || !Split(path, directory, name) || directory != m_directory) return;
  m_items[name] = Item{lastWrite, true};
}

void CTargetListing::Removed(const std::wstring& path) {
  std::wstring directory, name;
  if (!m_listed || !Split(path, directory, name) || directory != m_directory) return;
  m_items.erase(name);
}

}  // namespace KVLO
