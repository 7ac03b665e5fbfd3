#include "files/SynchronThread.h"

#include <algorithm>
#include <new>

#include "core/CommunicationObject.h"
#include "core/LogFile.h"
#include "core/NtApi.h"
#include "core/TextCase.h"
#include "files/NameMatch.h"
#include "storage/NtPath.h"
#include "storage/Storage.h"

KVLO_LOG_MODULE("SynchronThread");

namespace KVLO {

namespace {

constexpr ULONG kListingBufferBytes = 1024 * 1024;

bool StartsWith(std::wstring_view text, std::wstring_view start) {
  return text.size() >= start.size() && text.compare(0, start.size(), start) == 0;
}

bool HasWildcardReach(const CInternalSearchEntry& criterion) {
  return criterion.NamePattern().find_first_of(L"*<>") != std::wstring_view::npos;
}

bool Report(const CPassStop* stop, int type, const std::wstring* path) {
  return ReportPassProgress(stop, type, 0, path ? reinterpret_cast<LPARAM>(path->c_str()) : 0) != 0;
}

// What the source holds at a path: nothing, a file, a directory, or
// something that cannot be asked (denied: it counts as there).
enum class SourceKind { kMissing, kFile, kDirectory, kPresent };

SourceKind KindOfSource(const std::wstring& path) {
  std::wstring ntPath;
  if (Storage::ToNtPath(path, ntPath) != STATUS_SUCCESS) return SourceKind::kMissing;
  CNtObjectName name(ntPath);
  FILE_BASIC_INFORMATION basic{};
  const NTSTATUS status =
      name.IsValid() ? ::NtQueryAttributesFile(name.Get(), &basic) : STATUS_NAME_TOO_LONG;
  if (status == STATUS_SUCCESS) {
    return (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? SourceKind::kDirectory
                                                             : SourceKind::kFile;
  }
  if (status == STATUS_ACCESS_DENIED || status == STATUS_SHARING_VIOLATION) {
    return SourceKind::kPresent;
  }
  return SourceKind::kMissing;
}

}  // namespace

CSynchronThread::CSynchronThread(CTemplateSource& templates, ULONG bufferBytes)
    : CWriterThread(L"CSynchronThread", templates, bufferBytes) {
  m_logReadFailure = false;
}

CSynchronThread::~CSynchronThread() = default;

NTSTATUS CSynchronThread::InitializeThread(CThreadQueue* queue, HANDLE producer,
                                           std::atomic<uint64_t>* total,
                                           CVSSProtectionContainer* container,
                                           const SourceMap* sources, const std::wstring& targetPath,
                                           const std::wstring& subFolder, ULONG flags) {
  m_sources = nullptr;
  m_cachedTotal = 0;
  m_criteria.Clear();
  m_buffer.reset();
  m_letters.Clear();
  NTSTATUS status = CWriterThread::InitializeThread(queue, producer, total, container, targetPath,
                                                    subFolder, flags);
  if (status != STATUS_SUCCESS) return status;
  if (sources == nullptr) {
    KVLO_LOG(L"CSynchronThread::InitializeThread() invalid parameter %08x",
             STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  m_sources = sources;
  return STATUS_SUCCESS;
}

uint64_t CSynchronThread::TotalForPercent() {
  if (m_cachedTotal == 0 && m_total) m_cachedTotal = m_total->load();
  return m_cachedTotal;
}

std::wstring CSynchronThread::GetVolumeId(const std::wstring& volume) {
  return m_letters.Get(volume);
}

NTSTATUS CSynchronThread::Run() {
  if (m_queue == nullptr || m_sources == nullptr) return STATUS_INVALID_PARAMETER;
  std::wstring relative = GetTargetSubFolder(m_flags);
  NTSTATUS status = STATUS_SUCCESS;
  if (!relative.empty()) status = ExpandTemplates(relative, m_templates);
  if (status == STATUS_SUCCESS) status = SetUpTargetFolder(relative, false);
  if (status == STATUS_SUCCESS) {
    DeletionPhase();
  } else {
    KVLO_LOG(L"CSynchronThread::Run() no deletion, target folder %08x", status);
  }
  m_criteria.Clear();
  m_buffer.reset();
  return ConsumeQueue(true, STATUS_SUCCESS);
}

NTSTATUS CSynchronThread::ConvertReachableCriteria(const std::wstring& volume,
                                                   const std::vector<std::wstring>& patterns,
                                                   const std::wstring& sourceRoot) {
  NTSTATUS result = STATUS_SUCCESS;
  for (const std::wstring& pattern : patterns) {
    HList source;
    NTSTATUS status = ConvertSearchCriteriaList(volume, sourceRoot.c_str(), {pattern}, source);
    if (status != STATUS_SUCCESS) return status;
    if (source.IsEmpty()) continue;
    const std::wstring folder(source.GetFirst()->SearchPath());
    std::wstring ntFolder;
    if (folder.size() <= 1 || Storage::ToNtPath(folder, ntFolder) != STATUS_SUCCESS ||
        !Storage::PathExists(ntFolder, true)) {
      // Without its source the criterion proves nothing missing: its copies
      // stay, and the user learns that the source was not there.
      KVLO_LOG(L"CSynchronThread::DeletionPhase() source folder missing, no deletion below %s",
               folder.c_str());
      if (FileFailed(STATUS_OBJECT_PATH_NOT_FOUND, folder) != STATUS_SUCCESS) {
        return STATUS_REQUEST_ABORTED;
      }
      continue;
    }
    result = ConvertSearchCriteriaList(volume, m_ntTargetFolder.c_str(), {pattern}, m_criteria);
    if (result != STATUS_SUCCESS) return result;
  }
  return result;
}

NTSTATUS CSynchronThread::DeletionPhase() {
  // Each volume's live root (through its drive letter when it has one, as
  // the enumeration reads it) and the prefix its copies carry: the copy's
  // rule, so a volume without a letter has none.
  struct Volume {
    std::wstring ntRoot;
    std::wstring prefix;
  };
  std::map<std::wstring, Volume> volumes;
  for (const auto& [key, patterns] : *m_sources) {
    const std::wstring letter = GetVolumeId(key);
    std::wstring sourceRoot = letter.empty() ? key : L"\\??\\" + letter + L":\\";
    if (sourceRoot.empty() || sourceRoot.back() != L'\\') sourceRoot += L'\\';
    Volume volume;
    const NTSTATUS status = Storage::ToNtPath(sourceRoot, volume.ntRoot);
    if (status != STATUS_SUCCESS) return status;
    if (volume.ntRoot.back() != L'\\') volume.ntRoot += L'\\';
    volume.prefix = VolumePrefix(letter);
    volumes.emplace(key, std::move(volume));
  }

  NTSTATUS status = STATUS_SUCCESS;
  for (auto it = m_sources->begin(); it != m_sources->end() && status == STATUS_SUCCESS; ++it) {
    m_criteria.Clear();
    const Volume& volume = volumes[it->first];
    status = ConvertReachableCriteria(it->first, it->second, volume.ntRoot);
    KVLO_LOG(L"ConvertSearchCriteriaList() %s result: %08x",
             m_criteria.IsEmpty() ? L"no criterias found" : L"on or more criterias", status);
    if (status != STATUS_SUCCESS) break;
    if (m_criteria.IsEmpty()) continue;
    // The other volumes whose copies land in the same folders: an entry
    // goes only when none of them has it. Without a prefix of its own, the
    // folders of the volumes that have one are theirs.
    m_sharedRoots.clear();
    m_foreignPrefixes.clear();
    for (const auto& [key, other] : volumes) {
      if (key == it->first) continue;
      if (other.prefix == volume.prefix) {
        m_sharedRoots.push_back(other.ntRoot);
      } else if (!other.prefix.empty()) {
        m_foreignPrefixes.push_back(UpperCase(other.prefix));
      }
    }
    status = IterateFilesAndFoldersToDelete(m_ntTargetFolder, volume.ntRoot, volume.prefix);
  }
  m_sharedRoots.clear();
  m_foreignPrefixes.clear();
  m_criteria.Clear();
  return status;
}

bool CSynchronThread::AnySourceHas(const std::wstring& sourceRoot, const std::wstring& relative,
                                   bool directory) const {
  auto has = [&](const std::wstring& root) {
    const SourceKind kind = KindOfSource(root + relative);
    return kind == SourceKind::kPresent ||
           kind == (directory ? SourceKind::kDirectory : SourceKind::kFile);
  };
  if (has(sourceRoot)) return true;
  return std::any_of(m_sharedRoots.begin(), m_sharedRoots.end(), has);
}

NTSTATUS CSynchronThread::IterateFilesAndFoldersToDelete(const std::wstring& targetRoot,
                                                         const std::wstring& sourceRoot,
                                                         const std::wstring& prefix) {
  if (!m_buffer) m_buffer.reset(new (std::nothrow) BYTE[kListingBufferBytes]);
  if (!m_buffer) {
    KVLO_LOG(L"IterateFilesAndFoldersToDelete() insufficient resources");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  const std::wstring upperRoot = UpperCase(targetRoot);
  const std::wstring upperPrefix = UpperCase(prefix);
  // Real path on the target -> the same path without the volume prefix (the
  // form the criteria and the source are compared with).
  std::map<std::wstring, std::wstring> pending{{targetRoot, targetRoot}};
  std::vector<std::wstring> removals;
  NTSTATUS status = STATUS_SUCCESS;
  std::wstring name;
  while (!pending.empty()) {
    std::wstring real = pending.begin()->first;
    std::wstring logical = pending.begin()->second;
    pending.erase(pending.begin());
    if (real.back() != L'\\') real += L'\\';
    if (logical.back() != L'\\') logical += L'\\';
    const DWORD now = ::GetTickCount();
    if (now - m_lastProgress > kProgressMilliseconds) {
      m_lastProgress = now;
      if (!Report(m_stop, ProgressComparing, &real)) return STATUS_REQUEST_ABORTED;
    }
    // Nothing outside the target folder, whatever a name holds.
    if (!StartsWith(UpperCase(real), upperRoot)) continue;
    CHandle directory;
    status =
        OpenNtFile(real, FILE_LIST_DIRECTORY | SYNCHRONIZE,
                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                   FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT | FILE_DIRECTORY_FILE,
                   directory);
    if (status != STATUS_SUCCESS) continue;
    const bool top = real.size() == targetRoot.size();
    const std::wstring upperLogical = UpperCase(logical);
    wchar_t star[] = L"*";
    UNICODE_STRING mask{sizeof(wchar_t), sizeof(star), star};
    bool first = true;
    for (;;) {
      IO_STATUS_BLOCK io{};
      status = AwaitIo(
          ::NtQueryDirectoryFile(directory.Get(), nullptr, nullptr, nullptr, &io, m_buffer.get(),
                                 kListingBufferBytes, FileBothDirectoryInformation, FALSE,
                                 first ? &mask : nullptr, first ? TRUE : FALSE),
          directory.Get(), io);
      first = false;
      if (status == STATUS_SUCCESS || status == STATUS_BUFFER_OVERFLOW) {
        const BYTE* position = m_buffer.get();
        const BYTE* end = position + (io.Information <= kListingBufferBytes ? io.Information
                                                                            : kListingBufferBytes);
        for (;;) {
          const auto* entry = reinterpret_cast<const FILE_BOTH_DIR_INFORMATION*>(position);
          if (position + offsetof(FILE_BOTH_DIR_INFORMATION, FileName) + entry->FileNameLength >
              end) {
            break;
          }
          name.assign(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
          if (name != L"." && name != L".." &&
              !(entry->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            std::wstring logicalName = name;
            bool belongs = true;
            if (top && !upperPrefix.empty()) {
              // With a prefix, the folders of this volume are the ones that
              // carry its letter; the others belong to other volumes.
              belongs = StartsWith(UpperCase(name), upperPrefix) && name.size() > prefix.size();
              if (belongs) logicalName.erase(0, prefix.size());
            } else if (top) {
              const std::wstring upperName = UpperCase(name);
              for (const std::wstring& foreign : m_foreignPrefixes) {
                if (StartsWith(upperName, foreign)) belongs = false;
              }
            }
            if (belongs) {
              const std::wstring real2 = real + name;
              const std::wstring logical2 = logical + logicalName;
              const std::wstring relative = logical2.substr(targetRoot.size());
              if (entry->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                const std::wstring h = upperLogical + UpperCase(logicalName) + L"\\";
                bool related = false;
                for (const CInternalSearchEntry* c = m_criteria.GetFirst(); c && !related;
                     c = c->GetNext()) {
                  const std::wstring_view f = c->SearchPath();
                  related =
                      h.size() > upperRoot.size() && ((h.size() <= f.size() && StartsWith(f, h)) ||
                                                      (h.size() > f.size() && StartsWith(h, f)));
                }
                if (related) {
                  // A folder whose source is gone or is a file now goes,
                  // once its covered files have gone.
                  if (!AnySourceHas(sourceRoot, relative, true)) removals.push_back(real2);
                  pending.emplace(real2, logical2);
                }
              } else {
                const std::wstring upperName = UpperCase(logicalName);
                for (const CInternalSearchEntry* c = m_criteria.GetFirst(); c; c = c->GetNext()) {
                  if (!Report(m_stop, KVLO::ProgressStep, nullptr)) return STATUS_REQUEST_ABORTED;
                  const std::wstring_view f = c->SearchPath();
                  const bool covers =
                      upperLogical == f ||
                      (f.size() < upperLogical.size() && StartsWith(upperLogical, f) &&
                       !c->GetNoSubdirectories() && HasWildcardReach(*c));
                  if (!covers) continue;
                  if (!IsNameInExpression(c->NamePattern(), upperName, false, true)) continue;
                  // A file whose source is gone or is a folder now goes.
                  if (!AnySourceHas(sourceRoot, relative, false)) {
                    NTSTATUS deleted = Storage::DeleteFile(real2);
                    KVLO_LOG(L"DeleteFile() '%s' %08x", real2.c_str(), deleted);
                  }
                  break;
                }
              }
            }
          }
          if (entry->NextEntryOffset == 0) break;
          position += entry->NextEntryOffset;
        }
        status = STATUS_SUCCESS;
      }
      if (!Report(m_stop, KVLO::ProgressStep, nullptr)) return STATUS_REQUEST_ABORTED;
      if (status == STATUS_NO_MORE_FILES || status == STATUS_NO_SUCH_FILE) {
        status = STATUS_SUCCESS;
        break;
      }
      if (status != STATUS_SUCCESS) break;
    }
  }
  m_buffer.reset();
  // Deeper directories before their parents.
  std::sort(removals.begin(), removals.end());
  for (auto it = removals.rbegin(); it != removals.rend(); ++it) {
    Storage::DeleteFile(*it + L"\\");
  }
  return status;
}

}  // namespace KVLO
