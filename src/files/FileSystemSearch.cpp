#include "files/FileSystemSearch.h"

#include <cstring>
#include <cwchar>
#include <iterator>
#include <new>

#include "core/LogFile.h"
#include "core/Status.h"
#include "files/NameMatch.h"
#include "storage/Storage.h"

KVLO_LOG_MODULE("FileSystemSearch");

namespace KVLO {

namespace {

// A counted copy of `text` with a terminating zero in a buffer of its own.
NTSTATUS AllocateCounted(std::wstring_view text, UNICODE_STRING& out) {
  if (text.size() > 0x7FFE) return STATUS_NAME_TOO_LONG;
  auto* buffer = new (std::nothrow) wchar_t[text.size() + 1];
  if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  if (!text.empty()) std::memcpy(buffer, text.data(), text.size() * sizeof(wchar_t));
  buffer[text.size()] = L'\0';
  out.Buffer = buffer;
  out.Length = static_cast<USHORT>(text.size() * sizeof(wchar_t));
  out.MaximumLength = static_cast<USHORT>((text.size() + 1) * sizeof(wchar_t));
  return STATUS_SUCCESS;
}

void FreeCounted(UNICODE_STRING& text) {
  delete[] text.Buffer;
  text = UNICODE_STRING{};
}

// The options of a criterion's option block.
struct CriterionOptions {
  ULONG attributeMask = 0;
  bool noSubdirectories = false;
};

// Reads and removes the option block "<...>" of `pattern`: the text from the
// first "<" to the first ">" behind it. Text standing behind the block (it
// should stand at the end) stays part of the pattern.
CriterionOptions TakeOptionBlock(std::wstring& pattern) {
  CriterionOptions options;
  size_t open = pattern.find(L'<');
  if (open == std::wstring::npos) return options;
  size_t close = pattern.find(L'>', open + 1);
  if (close == std::wstring::npos) return options;
  const std::wstring block = pattern.substr(open + 1, close - open - 1);
  options.noSubdirectories = block.find(L"no_subdir") != std::wstring::npos;
  static constexpr std::wstring_view kAttribute = L"attribute:";
  for (size_t at = block.find(kAttribute); at != std::wstring::npos;
       at = block.find(kAttribute, at + kAttribute.size())) {
    size_t start = at + kAttribute.size();
    size_t end = block.find(L';', start);
    std::wstring number = block.substr(start, end == std::wstring::npos ? end : end - start);
    options.attributeMask += static_cast<ULONG>(std::wcstoul(number.c_str(), nullptr, 10));
  }
  pattern.erase(open, close - open + 1);
  return options;
}

// Text for the log: at most 260 characters, "-" when empty.
std::wstring LogText(std::wstring_view text) {
  if (text.empty()) return L"-";
  return std::wstring(text.substr(0, 260));
}

}  // namespace

// ---------------------------------------------------------------------------
// CInternalSearchEntry

CInternalSearchEntry::~CInternalSearchEntry() {
  FreeCounted(m_namePattern);
  FreeCounted(m_searchPath);
}

NTSTATUS CInternalSearchEntry::Initialize(std::wstring_view searchPath,
                                          std::wstring_view namePattern, ULONG attributeMask,
                                          bool noSubdirectories) {
  FreeCounted(m_namePattern);
  FreeCounted(m_searchPath);
  m_namePatternLength = 0;
  m_searchPathLength = 0;
  NTSTATUS status = AllocateCounted(searchPath, m_searchPath);
  if (status != STATUS_SUCCESS) return status;
  status = AllocateCounted(namePattern, m_namePattern);
  if (status != STATUS_SUCCESS) {
    FreeCounted(m_searchPath);
    return status;
  }
  m_searchPathLength = static_cast<USHORT>(searchPath.size());
  m_namePatternLength = static_cast<USHORT>(namePattern.size());
  m_attributeMask = attributeMask;
  m_noSubdirectories = noSubdirectories ? 1 : 0;
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// HList

HList::~HList() { Clear(); }

NTSTATUS HList::Insert(std::unique_ptr<CInternalSearchEntry> entry, EqualPaths where) {
  if (!entry) return STATUS_INVALID_PARAMETER;
  const std::wstring_view key = entry->SearchPath();
  auto place =
      where == EqualPaths::InsertAfter ? m_index.upper_bound(key) : m_index.lower_bound(key);
  try {
    // Placed directly in front of `place`, so index order and list order agree.
    m_index.emplace_hint(place, key, entry.get());
  } catch (const std::bad_alloc&) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  CInternalSearchEntry* node = entry.release();
  CInternalSearchEntry* next = place == m_index.end() ? nullptr : place->second;
  CInternalSearchEntry* previous = next ? next->m_previous : m_last;
  node->m_previous = previous;
  node->m_next = next;
  (previous ? previous->m_next : m_first) = node;
  (next ? next->m_previous : m_last) = node;
  return STATUS_SUCCESS;
}

CInternalSearchEntry* HList::Find(std::wstring_view searchPath) const {
  // The first of several equal paths in list order is the lower bound.
  auto it = m_index.lower_bound(searchPath);
  return it != m_index.end() && it->first == searchPath ? it->second : nullptr;
}

void HList::Clear() {
  m_index.clear();
  CInternalSearchEntry* node = m_first;
  while (node) {
    CInternalSearchEntry* next = node->m_next;
    delete node;
    node = next;
  }
  m_first = nullptr;
  m_last = nullptr;
}

// ---------------------------------------------------------------------------
// Criteria

// A pattern with an embedded NUL is refused: it is skipped, and the result is
// STATUS_OBJECT_NAME_INVALID whatever the volume-name queries answer.
NTSTATUS ConvertSearchCriteriaList(const std::wstring& volumeKey, const wchar_t* alternativeRoot,
                                   const std::vector<std::wstring>& patterns, HList& entries) {
  NTSTATUS result = STATUS_SUCCESS;
  NTSTATUS refused = STATUS_SUCCESS;
  try {
    for (const std::wstring& original : patterns) {
      if (original.empty()) continue;
      // A NUL would cut the path wherever it is handed to the system.
      if (original.find(L'\0') != std::wstring::npos) {
        refused = STATUS_OBJECT_NAME_INVALID;
        KVLO_LOG(L"ConvertSearchCriteriaList() invalid pattern %s", LogText(original).c_str());
        continue;
      }
      std::wstring pattern = original;
      const CriterionOptions options = TakeOptionBlock(pattern);

      // A pattern with a volume part of its own must name this volume.
      std::wstring root;
      Storage::GetVolumeRoot(pattern, root, &Storage::EnumNetworkConnections);
      if (!root.empty() && !EqualIgnoringCase(root, pattern)) {
        wchar_t volumeName[261] = {};
        result = Storage::GetVolumeNameForVolumeMountPoint(root.c_str(), std::size(volumeName),
                                                           volumeName);
        if (result == STATUS_SUCCESS && !EqualIgnoringCase(volumeName, volumeKey)) {
          KVLO_LOG(L"ConvertSearchCriteriaList() ignore search path %s device %s", volumeName,
                   volumeKey.c_str());
          continue;
        }
      }

      // Name part: behind the last backslash. Folder part: the pattern
      // without its volume part, starting with a backslash.
      std::wstring name;
      Storage::SplitVolumePath(pattern, true, name);
      std::wstring folder;
      Storage::SplitVolumePath(pattern, false, folder);
      if (folder.empty() || folder.front() != L'\\') folder.insert(folder.begin(), L'\\');
      const std::wstring typedName = name;
      if ((name.empty() || name == L"\\") && !options.noSubdirectories) name = L"*";

      std::wstring searchPath;
      if (pattern.find(L'\\') == std::wstring::npos) {
        searchPath = L"\\";
      } else {
        // The directory is the folder part without the name at its end.
        std::wstring directory = folder;
        if (!typedName.empty() && directory.size() >= typedName.size() &&
            directory.compare(directory.size() - typedName.size(), typedName.size(), typedName) ==
                0) {
          directory.erase(directory.size() - typedName.size());
        }
        std::wstring prefix = (alternativeRoot && *alternativeRoot) ? alternativeRoot : volumeKey;
        while (!prefix.empty() && prefix.back() == L'\\') prefix.pop_back();
        searchPath = prefix + directory;  // the directory starts with the one joining backslash
      }
      searchPath = UpperCase(searchPath);
      name = UpperCase(name);
      ConvertToNativeWildcards(name);

      auto entry = std::unique_ptr<CInternalSearchEntry>(new (std::nothrow) CInternalSearchEntry);
      NTSTATUS status = entry ? entry->Initialize(searchPath, name, options.attributeMask,
                                                  options.noSubdirectories)
                              : STATUS_INSUFFICIENT_RESOURCES;
      if (status == STATUS_NAME_TOO_LONG) {
        KVLO_LOG(L"ConvertSearchCriteriaList() too long %s", LogText(searchPath).c_str());
        return status;
      }
      if (status != STATUS_SUCCESS) {
        KVLO_LOG(L"ConvertSearchCriteriaList() insufficient resources");
        return STATUS_INSUFFICIENT_RESOURCES;
      }
      if (CLogFile::Instance().IsOpen()) {
        KVLO_LOG(L"criteria path %s", LogText(searchPath).c_str());
        KVLO_LOG(L"criteria text %s", LogText(name).c_str());
      }
      if (entries.Insert(std::move(entry)) != STATUS_SUCCESS) {
        KVLO_LOG(L"ConvertSearchCriteriaList() insufficient resources");
        return STATUS_INSUFFICIENT_RESOURCES;
      }
    }
  } catch (const std::bad_alloc&) {
    KVLO_LOG(L"ConvertSearchCriteriaList() insufficient resources");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return refused != STATUS_SUCCESS ? refused : result;
}

}  // namespace KVLO
