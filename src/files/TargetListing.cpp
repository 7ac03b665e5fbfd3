/*
 * Caches the listing of one target directory, so a copy pass can learn per file whether its copy
 * exists and when it was last written without querying each file. Find lists a directory through
 * its open handle the first time a path in it is asked for, keyed by upper-case name. Created,
 * Added and Removed keep that cached listing in step with what the pass writes later. Listing also
 * deletes leftover temporary copies, whose names TemporaryCopyName makes and IsTemporaryCopyName
 * recognises.
 */
#include "files/TargetListing.h"

#include <iterator>
#include <new>
#include <vector>

#include "core/Handles.h"
#include "core/LogFile.h"
#include "core/NtApi.h"
#include "core/TextCase.h"
#include "storage/NtPath.h"
#include "storage/Storage.h"

KVLO_LOG_MODULE("TargetListing");

namespace KVLO {

namespace {

constexpr ULONG kBufferBytes = 256 * 1024;

// Splits an NT file path into its upper-case directory (with the final
// backslash) and upper-case name.
bool Split(const std::wstring& path, std::wstring& directory, std::wstring& name) {
  size_t slash = path.rfind(L'\\');
  // Fails for a path without a backslash or ending in one, such as \X\, so no empty name is ever
  // split off.
  if (slash == std::wstring::npos || slash + 1 >= path.size()) return false;
  directory = UpperCase(std::wstring_view(path).substr(0, slash + 1));
  name = UpperCase(std::wstring_view(path).substr(slash + 1));
  return true;
}

constexpr wchar_t kTemporaryPrefix[] = L"~KVLO";
constexpr wchar_t kTemporarySuffix[] = L".TMP";
constexpr size_t kTemporaryDigits = 8;

}  // namespace

std::wstring TemporaryCopyName(ULONG serial) {
  wchar_t digits[kTemporaryDigits + 1];
  for (size_t i = 0; i < kTemporaryDigits; ++i) {
    // Eight upper-case hex digits, most significant first: serial 0x1A gives ~kvlo0000001A.tmp,
    // because i = 0 writes the low nibble A into the last place.
    digits[kTemporaryDigits - 1 - i] = L"0123456789ABCDEF"[(serial >> (4 * i)) & 0xF];
  }
  digits[kTemporaryDigits] = 0;
  return std::wstring(L"~kvlo") + digits + L".tmp";
}

bool IsTemporaryCopyName(std::wstring_view name) {
  const size_t prefix = std::size(kTemporaryPrefix) - 1;
  const size_t suffix = std::size(kTemporarySuffix) - 1;
  // Exactly 5 + 8 + 4 = 17 characters; comparing after UpperCase accepts the lower-case prefix and
  // suffix that TemporaryCopyName writes.
  if (name.size() != prefix + kTemporaryDigits + suffix) return false;
  const std::wstring upper = UpperCase(name);
  if (upper.compare(0, prefix, kTemporaryPrefix) != 0 ||
      upper.compare(prefix + kTemporaryDigits, suffix, kTemporarySuffix) != 0) {
    return false;
  }
  for (size_t i = prefix; i < prefix + kTemporaryDigits; ++i) {
    const wchar_t c = upper[i];
    if (!((c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'F'))) return false;
  }
  return true;
}

void CTargetListing::Reset() {
  m_directory.clear();
  m_listed = false;
  m_missing = false;
  m_items.clear();
}

NTSTATUS CTargetListing::List(HANDLE folder, const std::wstring& directory) {
  m_items.clear();
  if (!m_buffer) m_buffer.reset(new (std::nothrow) BYTE[kBufferBytes]);
  if (!m_buffer) return STATUS_INSUFFICIENT_RESOURCES;
  wchar_t star[] = L"*";
  // Length is one character (2 bytes), MaximumLength the whole array; the mask and a restarted
  // scan go only with the first query, later ones continue.
  UNICODE_STRING mask{sizeof(wchar_t), sizeof(star), star};
  struct Leftover {
    std::wstring name;
    LARGE_INTEGER id;
  };
  std::vector<Leftover> leftovers;
  for (bool first = true;; first = false) {
    IO_STATUS_BLOCK io{};
    NTSTATUS status =
        AwaitIo(::NtQueryDirectoryFile(folder, nullptr, nullptr, nullptr, &io, m_buffer.get(),
                                       kBufferBytes, FileIdBothDirectoryInformation, FALSE,
                                       first ? &mask : nullptr, first ? TRUE : FALSE),
                folder, io);
    // Both mean nothing more to return; any other failure empties the map and returns before any
    // leftover collected so far is deleted.
    if (status == STATUS_NO_MORE_FILES || status == STATUS_NO_SUCH_FILE) break;
    if (status != STATUS_SUCCESS) {
      m_items.clear();
      return status;
    }
    const BYTE* position = m_buffer.get();
    for (;;) {
      const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFORMATION*>(position);
      const std::wstring_view listed(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      const bool plain =
          (entry->FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
      // Only a plain file carrying every bit of the mark and named like a temporary copy counts as
      // a leftover, and it is kept out of the map.
      if (plain && (entry->FileAttributes & kTemporaryCopyMark) == kTemporaryCopyMark &&
          IsTemporaryCopyName(listed)) {
        leftovers.push_back(Leftover{std::wstring(listed), entry->FileId});
      } else if (listed != L"." && listed != L"..") {
        // Directories and links are stored too, with plainFile false, so Find answers kUnknown
        // rather than kMissing for them.
        m_items[UpperCase(listed)] = Item{entry->LastWriteTime, entry->FileAttributes, plain};
      }
      if (entry->NextEntryOffset == 0) break;
      position += entry->NextEntryOffset;
    }
  }
  // A killed pass leaves its temporary copies: they go once the listing is
  // done, each only while it is still the file listed and still marked.
  for (const Leftover& leftover : leftovers) {
    const NTSTATUS status =
        Storage::DeleteEntry(folder, leftover.name, false, &leftover.id, kTemporaryCopyMark);
    KVLO_LOG(L"leftover temporary copy %s%s removed %08x", directory.c_str(),
             leftover.name.c_str(), status);
    if (status != STATUS_SUCCESS) {
      // A leftover that stays is entered as a non-plain item, so that name answers kUnknown, not
      // kMissing.
      m_items[UpperCase(leftover.name)] = Item{LARGE_INTEGER{}, 0, false};
    }
  }
  return STATUS_SUCCESS;
}

CTargetListing::Answer CTargetListing::Find(const std::wstring& path, HANDLE folder,
                                            LARGE_INTEGER* lastWrite) {
  std::wstring directory, name;
  if (!Split(path, directory, name)) return Answer::kUnknown;
  // Each new directory is listed once and later names in it are answered from the map; a null
  // handle means a missing directory and lists nothing.
  if (directory != m_directory) {
    m_directory = directory;
    const NTSTATUS status = folder ? List(folder, path.substr(0, path.rfind(L'\\') + 1))
                                   : STATUS_OBJECT_PATH_NOT_FOUND;
    m_listed = status == STATUS_SUCCESS;
    // Only a missing directory holds nothing; any other failure leaves the
    // file itself to be asked.
    m_missing = folder == nullptr;
  }
  if (m_missing) return Answer::kMissing;
  if (!m_listed) return Answer::kUnknown;
  auto it = m_items.find(name);
  if (it == m_items.end()) return Answer::kMissing;
  if (!it->second.plainFile) return Answer::kUnknown;
  *lastWrite = it->second.lastWrite;
  m_lastAttributes = it->second.attributes;
  return Answer::kFile;
}

// A directory just made is empty: it becomes the cached directory with no entries, so its files
// answer kMissing without a listing.
void CTargetListing::Created(const std::wstring& path) {
  std::wstring directory, name;
  if (!Split(path, directory, name)) return;
  m_directory = std::move(directory);
  m_listed = true;
  m_missing = false;
  m_items.clear();
}

void CTargetListing::Added(const std::wstring& path, LARGE_INTEGER lastWrite) {
  std::wstring directory, name;
  // Ignored unless the cached listing covers that directory; the entry is recorded as a plain file
  // with attributes 0.
  if (!m_listed || !Split(path, directory, name) || directory != m_directory) return;
  m_items[name] = Item{lastWrite, 0, true};
}

void CTargetListing::Removed(const std::wstring& path) {
  std::wstring directory, name;
  if (!m_listed || !Split(path, directory, name) || directory != m_directory) return;
  m_items.erase(name);
}

}  // namespace KVLO
