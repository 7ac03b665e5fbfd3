/*
 * Walks the directory trees of each source volume and hands every file that a search criterion
 * selects to OnFileSelected. It uses the snapshot device when a shadow index names one, and the
 * live volume otherwise. WalkVolumes converts each volume's criteria, picks the device and runs
 * IterateFilesAndFolders, then AfterVolume. The iteration keeps a sorted set of pending
 * directories: ListDirectory reads or takes each listing, and HandleEntry queues the
 * subdirectories that lead toward a criterion's path. SetInputs must succeed before WalkVolumes,
 * and progress, cancellation and failed items go through Poll and ItemFailed.
 */
#include "files/SourceWalk.h"

#include <new>

#include "core/CommunicationObject.h"
#include "core/LogFile.h"
#include "core/NtApi.h"
#include "core/TextCase.h"
#include "files/NameMatch.h"
#include "storage/NtPath.h"
#include "storage/Storage.h"

KVLO_LOG_MODULE("SourceWalk");

namespace KVLO {

namespace {

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr ULONG kDirectoryOptions =
    FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT | FILE_DIRECTORY_FILE;

bool StartsWith(std::wstring_view text, std::wstring_view start) {
  return text.size() >= start.size() && text.compare(0, start.size(), start) == 0;
}

// A criterion reaches below its own search path only when its name pattern holds *, < or >; a
// pattern of ? and plain characters selects in its own folder alone.
bool HasWildcardReach(const CInternalSearchEntry& criterion) {
  return criterion.NamePattern().find_first_of(L"*<>") != std::wstring_view::npos;
}

void AddBackslash(std::wstring& path) {
  if (path.empty() || path.back() != L'\\') path += L'\\';
}

}  // namespace

CSourceWalkThread::CSourceWalkThread(const wchar_t* className, int directoryProgress,
                                     bool reportsFailures)
    : m_className(className),
      m_directoryProgress(directoryProgress),
      m_reportsFailures(reportsFailures),
      m_letters(className) {}

// Keeps the left-out folder in upper case in the forms the walk compares: the volume with a
// trailing backslash, and the relative part with its leading backslashes stripped and one
// trailing, so \Backup becomes BACKUP\.
void CSourceWalkThread::SkipFolder(const std::wstring& volume, const std::wstring& relative) {
  m_skipVolume = UpperCase(volume);
  AddBackslash(m_skipVolume);
  m_skipRelative = UpperCase(relative);
  while (!m_skipRelative.empty() && m_skipRelative.front() == L'\\') m_skipRelative.erase(0, 1);
  AddBackslash(m_skipRelative);
}

// With reporting off, a failed item is neither counted nor reported and the walk goes on.
// Otherwise it is counted here and in the shared counter when one is set. A zero answer to the
// report becomes STATUS_REQUEST_ABORTED, which callers take as the end of the walk.
NTSTATUS CSourceWalkThread::ItemFailed(NTSTATUS status, const std::wstring& path) {
  if (!m_reportsFailures) return STATUS_SUCCESS;
  ++m_failedItems;
  if (m_failedCounter) m_failedCounter->fetch_add(1, std::memory_order_relaxed);
  return ReportPassProgress(m_stop, ProgressFileFailed, static_cast<WPARAM>(status),
                            reinterpret_cast<LPARAM>(path.c_str())) != 0
             ? STATUS_SUCCESS
             : STATUS_REQUEST_ABORTED;
}

CSourceWalkThread::~CSourceWalkThread() { ReleaseWalkResources(); }

// The stored inputs are cleared first, so a call with a null or empty argument leaves the thread
// with no inputs rather than the previous ones.
NTSTATUS CSourceWalkThread::SetInputs(const SourceMap* sources, CVSSProtectionContainer* container,
                                      const ShadowIndexMap* shadowIndexes) {
  m_sources = nullptr;
  m_container = nullptr;
  m_shadowIndexes = nullptr;
  m_letters.Clear();
  m_failedItems = 0;
  if (sources == nullptr || sources->empty() || container == nullptr || shadowIndexes == nullptr) {
    KVLO_LOG(L"%s::InitializeThread() invalid parameter %08x", m_className,
             STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  m_sources = sources;
  m_container = container;
  m_shadowIndexes = shadowIndexes;
  return STATUS_SUCCESS;
}

void CSourceWalkThread::ReleaseWalkResources() {
  m_criteria.Clear();
  m_buffer.reset();
  m_shared.clear();
}

bool CSourceWalkThread::Poll(int type, const std::wstring* path) {
  LPARAM text = path ? reinterpret_cast<LPARAM>(path->c_str()) : 0;
  return ReportPassProgress(m_stop, type, 0, text) != 0;
}

std::wstring CSourceWalkThread::GetVolumeId(const std::wstring& volume) {
  return m_letters.Get(volume);
}

// Volumes go in map order until one yields a status other than success; the criteria list is
// rebuilt for each, so one volume's criteria never select files on another.
NTSTATUS CSourceWalkThread::WalkVolumes() {
  NTSTATUS result = STATUS_SUCCESS;
  for (auto it = m_sources->begin(); it != m_sources->end() && result == STATUS_SUCCESS; ++it) {
    const std::wstring& volume = it->first;
    m_criteria.Clear();
    result = ConvertSearchCriteriaList(volume, nullptr, it->second, m_criteria);
    KVLO_LOG(L"ConvertSearchCriteriaList() %s result: %08x",
             m_criteria.IsEmpty() ? L"no criterias found" : L"on or more criterias", result);
    if (result != STATUS_SUCCESS) break;
    if (m_criteria.IsEmpty()) {
      result = STATUS_DEVICE_DATA_ERROR;
      KVLO_LOG(L"%s::StartUp() no criteria %08x", m_className, result);
      break;
    }

    auto index = m_shadowIndexes->find(volume);
    // With no shadow index the volume is walked live; an index the container no longer holds also
    // falls back to the live volume.
    m_shadowIndex =
        index != m_shadowIndexes->end() ? index->second : CVSSProtectionContainer::kNoIndex;
    std::wstring device;
    if (m_shadowIndex != CVSSProtectionContainer::kNoIndex) {
      // The container's entry may end once the use is given back: the name is
      // copied right away.
      if (CVSSProtection* protection = m_container->GetItem(m_shadowIndex)) {
        device = protection->SnapshotDeviceObject();
      } else {
        KVLO_LOG(L"non protected device for %s %08x", volume.c_str(), m_shadowIndex);
        m_shadowIndex = CVSSProtectionContainer::kNoIndex;
      }
    }
    if (device.empty()) {
      // The live volume, through its drive letter when it has one: the same
      // tree, and the form every platform lists (under Wine a volume GUID
      // path opens the volume device, not its root directory).
      const std::wstring letter = GetVolumeId(volume);
      device = letter.empty() ? volume : L"\\??\\" + letter + L":\\";
    }
    KVLO_LOG(L"source device name %s", device.c_str());
    m_volumeLetter = WantsVolumeLetter() ? GetVolumeId(volume) : std::wstring();

    // Cleared for each volume, so a device that cannot be turned into an NT path gives
    // STATUS_INVALID_PARAMETER rather than reusing the previous volume's root.
    m_deviceRoot.clear();
    std::wstring ntDevice;
    if (Storage::ToNtPath(device, ntDevice) == STATUS_SUCCESS) {
      AddBackslash(ntDevice);
      m_deviceRoot = UpperCase(ntDevice);
    }
    std::wstring sourceRoot = volume;
    AddBackslash(sourceRoot);
    if (!m_deviceRoot.empty()) {
      KVLO_LOG(L"StartUp %s %s", m_deviceRoot.c_str(), sourceRoot.c_str());
      result = IterateFilesAndFolders(m_deviceRoot, sourceRoot);
      // A volume where nothing matched is not a failure; the walk moves on to the next volume.
      if (result == STATUS_NOT_FOUND) result = STATUS_SUCCESS;
    } else {
      result = STATUS_INVALID_PARAMETER;
      KVLO_LOG(L"%s::StartUp() no source device %08x", m_className, result);
    }
    // AfterVolume sees the volume's result even when it failed and may replace it; its answer
    // decides whether the next volume is walked.
    result = AfterVolume(result);
    if (m_shadowIndex != CVSSProtectionContainer::kNoIndex) {
      NTSTATUS removed = m_container->RemoveItem(m_shadowIndex);
      if (removed != STATUS_SUCCESS) {
        KVLO_LOG(L"%s::StartUp() vss container RemoveItem() %08x", m_className, removed);
      }
    }
  }
  m_criteria.Clear();
  return result;
}

// Takes the smallest path from a sorted set each time, so directories are listed in the order of
// their source paths, not depth- or breadth-first, and a path queued twice is listed once.
NTSTATUS CSourceWalkThread::IterateFilesAndFolders(const std::wstring& deviceRoot,
                                                   const std::wstring& sourceRoot) {
  KVLO_LOG(L"%s::IterateFilesAndFolders( %s, %s )", m_className, deviceRoot.c_str(),
           sourceRoot.c_str());
  if (!m_buffer) m_buffer.reset(new (std::nothrow) BYTE[kListingBufferBytes]);
  if (!m_buffer) {
    KVLO_LOG(L"IterateFilesAndFolders() insufficient resources");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Listing root: NT form of the device (or of the source root).
  std::wstring listingRoot = deviceRoot;
  // With no device root, the source root's NT form is listed; if that conversion fails too, the
  // listing root is a bare backslash.
  if (listingRoot.empty() && Storage::ToNtPath(sourceRoot, listingRoot) != STATUS_SUCCESS) {
    listingRoot.clear();
  }
  AddBackslash(listingRoot);

  m_bytesPerSector = 512;
  {
    CHandle root;
    if (OpenNtFile(listingRoot, FILE_LIST_DIRECTORY | SYNCHRONIZE, kShareAll, kDirectoryOptions,
                   root) == STATUS_SUCCESS) {
      FILE_FS_SIZE_INFORMATION size{};
      IO_STATUS_BLOCK io{};
      if (::NtQueryVolumeInformationFile(root.Get(), &io, &size, sizeof(size),
                                         FileFsSizeInformation) == STATUS_SUCCESS &&
          size.BytesPerSector != 0) {
        m_bytesPerSector = size.BytesPerSector;
      }
    }
  }

  std::wstring upperRoot = UpperCase(sourceRoot);
  AddBackslash(upperRoot);
  // The left-out folder counts only on its own volume, and only when it is more than a bare
  // backslash, so the volume root itself is never left out.
  const bool skipHere =
      !m_skipVolume.empty() && m_skipRelative.size() > 1 && upperRoot == m_skipVolume;
  std::set<std::wstring> pending{sourceRoot};
  bool found = false;
  NTSTATUS status = STATUS_SUCCESS;
  m_lastPoll = ::GetTickCount();
  while (!pending.empty()) {
    std::wstring source = *pending.begin();
    pending.erase(pending.begin());
    AddBackslash(source);
    // Progress is polled at most once per kPollMilliseconds between directories; the unsigned tick
    // difference survives the counter's wrap.
    if (::GetTickCount() - m_lastPoll > kPollMilliseconds) {
      m_lastPoll = ::GetTickCount();
      if (!Poll(m_directoryProgress, &source)) {
        status = STATUS_REQUEST_ABORTED;
        // Cancelled under a progress type other than ProgressStep, the walk returns at once; under
        // ProgressStep it leaves the loop, so the found check below still applies.
        if (m_directoryProgress != ProgressStep) return status;
        break;
      }
    }
    if (skipHere && source.size() > sourceRoot.size() &&
        UpperCase(std::wstring_view(source).substr(sourceRoot.size())) == m_skipRelative) {
      KVLO_LOG(L"%s target folder %s inside the source, left out", m_className, source.c_str());
      continue;
    }
    const std::wstring listing = listingRoot + source.substr(sourceRoot.size());
    if (listing != listingRoot) {
      CNtObjectName name(listing);
      FILE_BASIC_INFORMATION basic{};
      // A failed attribute query is only logged and the directory is still listed; the listing
      // root itself is never checked here.
      NTSTATUS queried =
          name.IsValid() ? ::NtQueryAttributesFile(name.Get(), &basic) : STATUS_NAME_TOO_LONG;
      if (queried != STATUS_SUCCESS) {
        KVLO_LOG(L"NtQueryAttributesFile %s %08x", listing.c_str(), queried);
      } else if (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        KVLO_LOG(L"REPARSE_POINT or SYMLINK %s", listing.c_str());
        continue;
      }
    }
    bool stop = false;
    status = ListDirectory(listing, source, sourceRoot, pending, found, stop);
    // A refusal inside a directory ends the walk (the cancel request stays
    // pending, so the next poll would refuse as well); so does a failure to
    // hand a file over.
    if (stop) {
      if (status == STATUS_REQUEST_ABORTED && m_directoryProgress != ProgressStep) return status;
      if (status != STATUS_REQUEST_ABORTED) return status;
      break;
    }
    // A directory that could not be opened or listed was reported as a
    // failed item; the walk goes on, whatever the order of the directories.
    status = STATUS_SUCCESS;
  }
  // Only a file name that matched some criterion sets found; WalkVolumes turns this status into
  // success.
  if (!found) {
    KVLO_LOG(L"IterateFilesAndFolders() no data found");
    return STATUS_NOT_FOUND;
  }
  return status;
}

// Takes the other walk's listing of this directory when a fresh one waits. Otherwise it lists the
// directory in chunks through the shared buffer, copying each chunk into m_shared, and leaves the
// whole set for the other walk only when the listing reaches its end.
NTSTATUS CSourceWalkThread::ListDirectory(const std::wstring& listing, const std::wstring& source,
                                          const std::wstring& sourceRoot,
                                          std::set<std::wstring>& pending, bool& found,
                                          bool& stop) {
  const std::wstring upperSource = UpperCase(source);
  // Tried before any open, so a shared listing costs no handle; a stale one is dropped by Take and
  // the directory is listed afresh.
  if (m_share != nullptr && m_share->Take(listing, m_shared)) {
    // The other walk listed this directory already.
    for (const std::vector<BYTE>& part : m_shared) {
      const NTSTATUS handled = HandleEntries(part.data(), part.size(), listing, source, upperSource,
                                             sourceRoot, pending, found);
      if (handled != STATUS_SUCCESS) {
        stop = true;
        return handled;
      }
    }
    if (!Poll(ProgressStep, nullptr)) {
      stop = true;
      return STATUS_REQUEST_ABORTED;
    }
    return STATUS_SUCCESS;
  }
  m_shared.clear();
  CHandle directory;
  NTSTATUS status = OpenNtFile(listing, FILE_LIST_DIRECTORY | SYNCHRONIZE, kShareAll,
                               kDirectoryOptions, directory);
  if (status != STATUS_SUCCESS) {
    KVLO_LOG(L"NtOpenFile %s %08x", listing.c_str(), status);
    if (ItemFailed(status, listing) != STATUS_SUCCESS) {
      stop = true;
      return STATUS_REQUEST_ABORTED;
    }
    return status;
  }
  wchar_t star[] = L"*";
  // The one-character "*" mask goes only with the first query, which also restarts the scan; later
  // queries carry on from where the handle stands.
  UNICODE_STRING mask{sizeof(wchar_t), sizeof(star), star};
  bool first = true;
  for (;;) {
    IO_STATUS_BLOCK io{};
    status = ::NtQueryDirectoryFile(directory.Get(), nullptr, nullptr, nullptr, &io, m_buffer.get(),
                                    kListingBufferBytes, FileBothDirectoryInformation, FALSE,
                                    first ? &mask : nullptr, first ? TRUE : FALSE);
    status = AwaitIo(status, directory.Get(), io);
    first = false;
    if (status == STATUS_SUCCESS || status == STATUS_BUFFER_OVERFLOW) {
      // Information is clamped to the buffer size, so HandleEntries is never given a range past
      // the buffer.
      const size_t bytes =
          io.Information <= kListingBufferBytes ? io.Information : kListingBufferBytes;
      if (m_share != nullptr) m_shared.emplace_back(m_buffer.get(), m_buffer.get() + bytes);
      const NTSTATUS handled = HandleEntries(m_buffer.get(), bytes, listing, source, upperSource,
                                             sourceRoot, pending, found);
      if (handled != STATUS_SUCCESS) {
        stop = true;
        return handled;
      }
      status = STATUS_SUCCESS;
    }
    if (!Poll(ProgressStep, nullptr)) {
      stop = true;
      return STATUS_REQUEST_ABORTED;
    }
    // Both statuses mean the directory was read to its end; STATUS_NO_SUCH_FILE comes when even
    // the first query finds nothing.
    if (status == STATUS_NO_MORE_FILES || status == STATUS_NO_SUCH_FILE) {
      // Whole: the other walk need not list it again.
      if (m_share != nullptr) m_share->Leave(listing, std::move(m_shared));
      // A moved-from vector is valid but unspecified; clearing it leaves it empty for the next
      // directory.
      m_shared.clear();
      return STATUS_SUCCESS;
    }
    // A listing that fails partway is never left for sharing; entries already handled stay
    // handled, and the directory counts as a failed item.
    if (status != STATUS_SUCCESS) {
      KVLO_LOG(L"NtQueryDirectoryFile %s %08x", listing.c_str(), status);
      if (ItemFailed(status, listing) != STATUS_SUCCESS) {
        stop = true;
        return STATUS_REQUEST_ABORTED;
      }
      return status;
    }
  }
}

// Follows entries chained by NextEntryOffset, stopping at an offset of zero or at the first entry
// whose fixed part or name would run past the given bytes.
NTSTATUS CSourceWalkThread::HandleEntries(const BYTE* entries, size_t bytes,
                                          const std::wstring& listing, const std::wstring& source,
                                          const std::wstring& upperSource,
                                          const std::wstring& sourceRoot,
                                          std::set<std::wstring>& pending, bool& found) {
  const BYTE* position = entries;
  const BYTE* end = entries + bytes;
  std::wstring name;
  for (;;) {
    const auto* entry = reinterpret_cast<const FILE_BOTH_DIR_INFORMATION*>(position);
    if (position + offsetof(FILE_BOTH_DIR_INFORMATION, FileName) > end ||
        position + offsetof(FILE_BOTH_DIR_INFORMATION, FileName) + entry->FileNameLength > end) {
      return STATUS_SUCCESS;  // cut after the last complete entry
    }
    name.assign(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
    if (name != L"." && name != L"..") {
      const NTSTATUS handled =
          HandleEntry(*entry, name, listing, source, upperSource, sourceRoot, pending, found);
      if (handled != STATUS_SUCCESS) return handled;
    }
    if (entry->NextEntryOffset == 0) return STATUS_SUCCESS;
    position += entry->NextEntryOffset;
  }
}

bool CSourceWalkThread::IsNameSurrogate(const FILE_BOTH_DIR_INFORMATION& entry) {
  // A listed reparse point carries its tag where the extended attributes'
  // size would be; the name-surrogate bit marks links (symbolic links,
  // junctions, and the like), not placeholders of files that are there.
  constexpr ULONG kNameSurrogate = 0x20000000;
  return (entry.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
         (entry.EaSize & kNameSurrogate) != 0;
}

// Directories are queued, not selected. Files are handed over once for each criterion that selects
// their folder and matches their name, unless a hand-over fails or the file is a link.
NTSTATUS CSourceWalkThread::HandleEntry(const FILE_BOTH_DIR_INFORMATION& entry,
                                        const std::wstring& name, const std::wstring& listing,
                                        const std::wstring& source, const std::wstring& upperSource,
                                        const std::wstring& sourceRoot,
                                        std::set<std::wstring>& pending, bool& found) {
  const std::wstring upperName = UpperCase(name);
  if (entry.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    if (entry.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      KVLO_LOG(L"REPARSE_POINT or SYMLINK %s%s", listing.c_str(), name.c_str());
      return STATUS_SUCCESS;
    }
    const std::wstring d = upperSource + upperName + L"\\";
    if (d.size() <= sourceRoot.size()) return STATUS_SUCCESS;
    for (const CInternalSearchEntry* c = m_criteria.GetFirst(); c; c = c->GetNext()) {
      const std::wstring_view f = c->SearchPath();
      if ((d.size() <= f.size() && StartsWith(f, d)) ||
          (d.size() > f.size() && StartsWith(d, f) && HasWildcardReach(*c))) {
        pending.insert(source + name);
        break;
      }
    }
    return STATUS_SUCCESS;
  }
  for (const CInternalSearchEntry* c = m_criteria.GetFirst(); c; c = c->GetNext()) {
    if (!Poll(ProgressStep, nullptr)) return STATUS_REQUEST_ABORTED;
    const std::wstring_view f = c->SearchPath();
    const bool selects =
        upperSource == f || (f.size() < upperSource.size() && StartsWith(upperSource, f) &&
                             !c->GetNoSubdirectories() && HasWildcardReach(*c));
    if (!selects) continue;
    if (!Poll(ProgressStep, nullptr)) return STATUS_REQUEST_ABORTED;
    // The name is already upper case, so no case folding is asked for; a pattern with lower-case
    // letters cannot match.
    if (!IsNameInExpression(c->NamePattern(), upperName, false, true)) continue;
    // Set before the link check, so a skipped file link still counts as found for the volume.
    found = true;
    const std::wstring devicePath = listing + name;
    const std::wstring sourcePath = source + name;
    if (IsNameSurrogate(entry)) {
      // A file symbolic link (or another link to a name): what it points to
      // is not this file and is not saved through it; a copy would be an
      // empty file. Skipped and reported, once.
      KVLO_LOG(L"REPARSE_POINT or SYMLINK %s%s (file, not saved)", listing.c_str(), name.c_str());
      // Returning here ends the criteria loop, so a link is reported once however many criteria
      // match it.
      return ItemFailed(STATUS_REPARSE_POINT_NOT_RESOLVED, sourcePath);
    }
    NTSTATUS status = OnFileSelected(SelectedFile{&entry, &devicePath, &sourcePath});
    if (status != STATUS_SUCCESS) return status;
  }
  return STATUS_SUCCESS;
}

}  // namespace KVLO
