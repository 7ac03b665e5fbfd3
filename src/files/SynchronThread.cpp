#include "files/SynchronThread.h"

#include <algorithm>
#include <cstddef>
#include <new>
#include <unordered_map>

#include "core/CommunicationObject.h"
#include "core/LogFile.h"
#include "core/NtApi.h"
#include "core/TextCase.h"
#include "files/NameMatch.h"
#include "files/TargetLock.h"
#include "files/TargetRecord.h"
#include "files/VersionStore.h"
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

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// A folder the walk is below: not shared for delete, so it cannot be
// renamed, replaced or removed meanwhile.
constexpr ULONG kHeldShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr ACCESS_MASK kFolderAccess =
    FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr ULONG kFolderOptions =
    FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT;
// EnterFolder: the subfolder is not walked (reported or left as it is).
constexpr NTSTATUS kSkipFolder = 1;

bool IsMissing(NTSTATUS status) {
  return status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_OBJECT_PATH_NOT_FOUND;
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

// What one source root holds in the folder a target folder mirrors.
struct CSynchronThread::SourceFolder {
  enum class State {
    kListed,  // listed in this pass: `names` holds every entry
    kAbsent,  // not there: its parent's listing lacks it (or has a file)
    kFailed,  // could not be listed: nothing is decided here
  };
  State state = State::kFailed;
  // Upper-case names -> whether the entry is a directory.
  std::unordered_map<std::wstring, bool> names;

  // Whether the source has no file of that name here (a directory of that
  // name does not count): only then may its copy go.
  bool LacksFile(const std::wstring& upperName) const {
    if (state == State::kAbsent) return true;
    if (state != State::kListed) return false;
    auto it = names.find(upperName);
    return it == names.end() || it->second;
  }
  // Whether the listing proves that no directory of that name is here.
  bool LacksDirectory(const std::wstring& upperName) const {
    if (state == State::kAbsent) return true;
    if (state != State::kListed) return false;
    auto it = names.find(upperName);
    return it == names.end() || !it->second;
  }
};

// One target folder of the walk, held while the walk is below it.
struct CSynchronThread::Folder {
  struct Entry {
    std::wstring name;
    ULONG attributes;
    LARGE_INTEGER id;
  };
  struct Child {
    size_t entry;             // in `entries`
    std::wstring logicalName; // without the volume prefix
    bool onTheWay;            // leads to a criterion's folder, or is it
  };
  CHandle handle;
  std::wstring name;     // in its parent
  LARGE_INTEGER id{};    // as its parent's listing gave it
  std::wstring real;     // NT path, final backslash
  std::wstring logical;  // the same without the volume prefix
  bool onTheWay = true;
  bool remove = false;   // its source is gone: it goes once empty
  bool visited = false;
  std::vector<SourceFolder> sources;  // one per root
  std::vector<Entry> entries;
  std::vector<Child> children;
  size_t next = 0;
};

NTSTATUS CSynchronThread::CountFailure(NTSTATUS status, const std::wstring& path) {
  ++m_failedFiles;
  if (m_counters) m_counters->failed.fetch_add(1, std::memory_order_relaxed);
  KVLO_LOG(L"CSynchronThread file failed '%s' %08x", path.c_str(), status);
  return ReportPassProgress(m_stop, ProgressFileFailed, static_cast<WPARAM>(status),
                            reinterpret_cast<LPARAM>(path.c_str())) != 0
             ? STATUS_SUCCESS
             : STATUS_REQUEST_ABORTED;
}

NTSTATUS CSynchronThread::SourceFailed(NTSTATUS status, const std::wstring& root,
                                       const std::wstring& path) {
  // The source as a whole: a failing device or connection, or a root that
  // no longer opens (a removed drive letter answers "name not found" below it).
  bool whole = EndsThePass(status);
  if (!whole) {
    CHandle probe;
    whole = OpenNtFile(root, FILE_LIST_DIRECTORY | SYNCHRONIZE, kShareAll, kFolderOptions,
                       probe) != STATUS_SUCCESS;
  }
  KVLO_LOG(L"CSynchronThread source folder '%s' not listed %08x, nothing deleted there%s",
           path.c_str(), status, whole ? L"; the source is gone, deletion ends" : L"");
  const NTSTATUS reported = CountFailure(status, path);
  if (reported != STATUS_SUCCESS) return reported;
  return whole ? status : STATUS_SUCCESS;
}

NTSTATUS CSynchronThread::ListTarget(HANDLE folder, Folder& into) {
  into.entries.clear();
  wchar_t star[] = L"*";
  UNICODE_STRING mask{sizeof(wchar_t), sizeof(star), star};
  for (bool first = true;; first = false) {
    IO_STATUS_BLOCK io{};
    NTSTATUS status = AwaitIo(
        ::NtQueryDirectoryFile(folder, nullptr, nullptr, nullptr, &io, m_buffer.get(),
                               kListingBufferBytes, FileIdBothDirectoryInformation, FALSE,
                               first ? &mask : nullptr, first ? TRUE : FALSE),
        folder, io);
    if (status == STATUS_NO_MORE_FILES || status == STATUS_NO_SUCH_FILE) return STATUS_SUCCESS;
    if (status != STATUS_SUCCESS && status != STATUS_BUFFER_OVERFLOW) return status;
    const BYTE* position = m_buffer.get();
    const BYTE* end = position + (io.Information <= kListingBufferBytes ? io.Information
                                                                        : kListingBufferBytes);
    for (;;) {
      const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFORMATION*>(position);
      if (position + offsetof(FILE_ID_BOTH_DIR_INFORMATION, FileName) + entry->FileNameLength >
          end) {
        break;
      }
      std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") {
        into.entries.push_back(Folder::Entry{std::move(name), entry->FileAttributes,
                                             entry->FileId});
      }
      if (entry->NextEntryOffset == 0) break;
      position += entry->NextEntryOffset;
    }
    if (!Report(m_stop, KVLO::ProgressStep, nullptr)) return STATUS_REQUEST_ABORTED;
  }
}

NTSTATUS CSynchronThread::ListSource(const std::wstring& ntFolder, SourceFolder& into) {
  into.state = SourceFolder::State::kFailed;
  into.names.clear();
  CHandle directory;
  NTSTATUS status =
      OpenNtFile(ntFolder, FILE_LIST_DIRECTORY | SYNCHRONIZE, kShareAll, kFolderOptions, directory);
  if (status != STATUS_SUCCESS) return status;
  wchar_t star[] = L"*";
  UNICODE_STRING mask{sizeof(wchar_t), sizeof(star), star};
  for (bool first = true;; first = false) {
    IO_STATUS_BLOCK io{};
    status = AwaitIo(
        ::NtQueryDirectoryFile(directory.Get(), nullptr, nullptr, nullptr, &io, m_buffer.get(),
                               kListingBufferBytes, FileBothDirectoryInformation, FALSE,
                               first ? &mask : nullptr, first ? TRUE : FALSE),
        directory.Get(), io);
    if (status == STATUS_NO_MORE_FILES || status == STATUS_NO_SUCH_FILE) break;
    if (status != STATUS_SUCCESS && status != STATUS_BUFFER_OVERFLOW) {
      into.names.clear();
      return status;
    }
    const BYTE* position = m_buffer.get();
    const BYTE* end = position + (io.Information <= kListingBufferBytes ? io.Information
                                                                        : kListingBufferBytes);
    for (;;) {
      const auto* entry = reinterpret_cast<const FILE_BOTH_DIR_INFORMATION*>(position);
      if (position + offsetof(FILE_BOTH_DIR_INFORMATION, FileName) + entry->FileNameLength > end) {
        break;
      }
      const std::wstring_view name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") {
        into.names[UpperCase(name)] = (entry->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      }
      if (entry->NextEntryOffset == 0) break;
      position += entry->NextEntryOffset;
    }
  }
  into.state = SourceFolder::State::kListed;
  return STATUS_SUCCESS;
}

NTSTATUS CSynchronThread::SourceBelow(const SourceFolder& parent, const std::wstring& root,
                                      const std::wstring& relative,
                                      const std::wstring& upperName, SourceFolder& into) {
  into.names.clear();
  if (parent.LacksDirectory(upperName)) {
    into.state = SourceFolder::State::kAbsent;
    return STATUS_SUCCESS;
  }
  const NTSTATUS status = ListSource(root + relative, into);
  if (!IsMissing(status) || parent.state != SourceFolder::State::kListed) return status;
  // Listed a moment ago and gone now? Only a new listing of the parent that
  // lacks it says so: a source that dropped out answers "not found" as well.
  std::wstring above = relative.substr(0, relative.size() - 1);
  const size_t slash = above.rfind(L'\\');
  above = slash == std::wstring::npos ? std::wstring() : above.substr(0, slash + 1);
  SourceFolder again;
  if (ListSource(root + above, again) != STATUS_SUCCESS || !again.LacksDirectory(upperName)) {
    return status;
  }
  into.state = SourceFolder::State::kAbsent;
  return STATUS_SUCCESS;
}

NTSTATUS CSynchronThread::EnterFolder(Folder& parent, size_t child,
                                      const std::wstring& targetRoot,
                                      const std::vector<std::wstring>& roots, Folder& into) {
  const Folder::Child& which = parent.children[child];
  const Folder::Entry& entry = parent.entries[which.entry];
  into.name = entry.name;
  into.id = entry.id;
  into.real = parent.real + entry.name + L"\\";
  into.logical = parent.logical + which.logicalName + L"\\";
  into.onTheWay = which.onTheWay;
  // Relative to the held parent, the name itself: a link put in its place
  // shows in the handle (Windows) or as another file than the one listed.
  NTSTATUS status = OpenNtFile(entry.name, kFolderAccess, kHeldShare,
                               kFolderOptions | FILE_OPEN_REPARSE_POINT, into.handle,
                               parent.handle.Get());
  if (status == STATUS_SUCCESS) {
    FILE_ATTRIBUTE_TAG_INFORMATION tag{};
    KVLO_FILE_INTERNAL_INFORMATION internal{};
    IO_STATUS_BLOCK io{};
    status = AwaitIo(::NtQueryInformationFile(into.handle.Get(), &io, &tag, sizeof(tag),
                                              FileAttributeTagInformation),
                     into.handle.Get(), io);
    if (status == STATUS_SUCCESS) {
      status = AwaitIo(::NtQueryInformationFile(into.handle.Get(), &io, &internal,
                                                sizeof(internal), FileInternalInformation),
                       into.handle.Get(), io);
    }
    if (status == STATUS_SUCCESS && ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
                                     internal.IndexNumber.QuadPart != entry.id.QuadPart)) {
      KVLO_LOG(L"CSynchronThread folder '%s' replaced during the pass, not walked",
               into.real.c_str());
      status = STATUS_REPARSE_POINT_NOT_RESOLVED;
    }
  }
  if (status == STATUS_SUCCESS) {
    // A folder with the version mark is a version of a dated job (its
    // versions folder lies below the mirror): nothing in it is compared.
    ULONG attributes = 0;
    if (QueryAttributesIn(into.handle.Get(), kVersionMarkName, &attributes) == STATUS_SUCCESS) {
      KVLO_LOG(L"CSynchronThread folder '%s' is a version, not walked", into.real.c_str());
      into.handle.Reset();
      return kSkipFolder;
    }
  }
  if (status != STATUS_SUCCESS) {
    into.handle.Reset();
    KVLO_LOG(L"CSynchronThread NtOpenFile() '%s' %08x", into.real.c_str(), status);
    const NTSTATUS reported = FileFailed(status, into.real);
    return reported != STATUS_SUCCESS ? reported : kSkipFolder;
  }

  const std::wstring relative = into.logical.substr(targetRoot.size());
  const std::wstring upperName = UpperCase(which.logicalName);
  into.sources.resize(roots.size());
  bool allAbsent = true;
  for (size_t i = 0; i < roots.size(); ++i) {
    SourceFolder& source = into.sources[i];
    status = SourceBelow(parent.sources[i], roots[i], relative, upperName, source);
    if (status != STATUS_SUCCESS) {
      source.state = SourceFolder::State::kFailed;
      const NTSTATUS failed = SourceFailed(status, roots[i], roots[i] + relative);
      if (failed != STATUS_SUCCESS) return failed;
    }
    if (source.state != SourceFolder::State::kAbsent) allAbsent = false;
  }
  if (into.onTheWay && into.sources[0].state == SourceFolder::State::kAbsent) {
    // A criterion's folder or a folder on the way to it is gone from the
    // source: it proves nothing missing below; its copies stay.
    KVLO_LOG(L"CSynchronThread source folder '%s' gone, no deletion below it",
             (roots[0] + relative).c_str());
    const NTSTATUS reported = CountFailure(STATUS_OBJECT_PATH_NOT_FOUND, roots[0] + relative);
    return reported != STATUS_SUCCESS ? reported : kSkipFolder;
  }
  // A folder whose source is gone or is a file now goes, once its covered
  // files have gone.
  into.remove = !into.onTheWay && allAbsent;
  return STATUS_SUCCESS;
}

NTSTATUS CSynchronThread::VisitFolder(Folder& folder, const std::wstring& targetRoot,
                                      const std::wstring& upperPrefix, size_t prefixLength) {
  const DWORD now = ::GetTickCount();
  if (now - m_lastProgress > kProgressMilliseconds) {
    m_lastProgress = now;
    if (!Report(m_stop, ProgressComparing, &folder.real)) return STATUS_REQUEST_ABORTED;
  }
  NTSTATUS status = ListTarget(folder.handle.Get(), folder);
  if (status == STATUS_REQUEST_ABORTED) return status;
  if (status != STATUS_SUCCESS) {
    // Nothing of it is compared: what it holds stays, and the user learns so.
    KVLO_LOG(L"CSynchronThread NtQueryDirectoryFile() '%s' %08x", folder.real.c_str(), status);
    folder.entries.clear();
    folder.remove = false;
    return FileFailed(status, folder.real);
  }
  const bool top = folder.real.size() == targetRoot.size();
  const std::wstring upperRoot = UpperCase(targetRoot);
  const std::wstring upperTemporary = UpperCase(TemporaryFolderName());
  const std::wstring upperLogical = UpperCase(folder.logical);
  for (size_t index = 0; index < folder.entries.size(); ++index) {
    const Folder::Entry& entry = folder.entries[index];
    if (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
    // The folder the copies are written in is the writer's.
    if (top && UpperCase(entry.name) == upperTemporary) continue;
    // So are its lock file and its record.
    if (top && (IsLockFileName(entry.name) || IsTargetRecordName(entry.name))) continue;
    std::wstring logicalName = entry.name;
    bool belongs = true;
    if (top && !upperPrefix.empty()) {
      // With a prefix, the folders of this volume are the ones that carry
      // its letter; the others belong to other volumes.
      belongs =
          StartsWith(UpperCase(entry.name), upperPrefix) && entry.name.size() > prefixLength;
      if (belongs) logicalName.erase(0, prefixLength);
    } else if (top) {
      const std::wstring upperName = UpperCase(entry.name);
      for (const std::wstring& foreign : m_foreignPrefixes) {
        if (StartsWith(upperName, foreign)) belongs = false;
      }
    }
    if (!belongs) continue;
    if (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) {
      const std::wstring h = upperLogical + UpperCase(logicalName) + L"\\";
      bool onTheWay = false;
      bool inside = false;
      for (const CInternalSearchEntry* c = m_criteria.GetFirst(); c; c = c->GetNext()) {
        const std::wstring_view f = c->SearchPath();
        if (h.size() <= upperRoot.size()) continue;
        onTheWay |= h.size() <= f.size() && StartsWith(f, h);
        inside |= h.size() > f.size() && StartsWith(h, f);
      }
      if (onTheWay || inside) {
        folder.children.push_back(Folder::Child{index, std::move(logicalName), onTheWay});
      }
      continue;
    }
    const std::wstring upperName = UpperCase(logicalName);
    for (const CInternalSearchEntry* c = m_criteria.GetFirst(); c; c = c->GetNext()) {
      if (!Report(m_stop, KVLO::ProgressStep, nullptr)) return STATUS_REQUEST_ABORTED;
      const std::wstring_view f = c->SearchPath();
      const bool covers = upperLogical == f ||
                          (f.size() < upperLogical.size() && StartsWith(upperLogical, f) &&
                           !c->GetNoSubdirectories() && HasWildcardReach(*c));
      if (!covers) continue;
      if (!IsNameInExpression(c->NamePattern(), upperName, false, true)) continue;
      // A file goes when no source holds a file of its name here: every
      // source folder listed (or known absent) in this pass.
      const bool gone =
          std::all_of(folder.sources.begin(), folder.sources.end(),
                      [&](const SourceFolder& source) { return source.LacksFile(upperName); });
      if (gone) {
        const NTSTATUS deleted =
            Storage::DeleteEntry(folder.handle.Get(), entry.name, false, &entry.id);
        KVLO_LOG(L"DeleteFile() '%s%s' %08x", folder.real.c_str(), entry.name.c_str(), deleted);
        if (deleted != STATUS_SUCCESS) {
          status = FileFailed(deleted, folder.real + entry.name);
          if (status != STATUS_SUCCESS) return status;
        }
      }
      break;
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS CSynchronThread::IterateFilesAndFoldersToDelete(const std::wstring& targetRoot,
                                                         const std::wstring& sourceRoot,
                                                         const std::wstring& prefix) {
  if (!m_buffer) m_buffer.reset(new (std::nothrow) BYTE[kListingBufferBytes]);
  if (!m_buffer) {
    KVLO_LOG(L"IterateFilesAndFoldersToDelete() insufficient resources");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  std::vector<std::wstring> roots{sourceRoot};
  roots.insert(roots.end(), m_sharedRoots.begin(), m_sharedRoots.end());
  for (std::wstring& root : roots) {
    if (root.empty() || root.back() != L'\\') root += L'\\';
  }
  const std::wstring upperPrefix = UpperCase(prefix);

  std::vector<Folder> stack(1);
  {
    Folder& top = stack.back();
    top.real = targetRoot;
    if (top.real.empty() || top.real.back() != L'\\') top.real += L'\\';
    top.logical = top.real;
    // The target folder as the job names it; everything below it relative
    // to it.
    NTSTATUS status = OpenNtFile(top.real, kFolderAccess, kHeldShare, kFolderOptions, top.handle);
    if (status != STATUS_SUCCESS) {
      KVLO_LOG(L"CSynchronThread NtOpenFile() '%s' %08x", top.real.c_str(), status);
      m_buffer.reset();
      return FileFailed(status, top.real);
    }
    top.sources.resize(roots.size());
    for (size_t i = 0; i < roots.size(); ++i) {
      status = ListSource(roots[i], top.sources[i]);
      if (status != STATUS_SUCCESS) {
        top.sources[i].state = SourceFolder::State::kFailed;
        const NTSTATUS failed = SourceFailed(status, roots[i], roots[i]);
        if (failed != STATUS_SUCCESS) {
          m_buffer.reset();
          return failed;
        }
      }
    }
  }
  const std::wstring realRoot = stack.front().real;

  NTSTATUS status = STATUS_SUCCESS;
  while (!stack.empty() && status == STATUS_SUCCESS) {
    Folder& folder = stack.back();
    if (!folder.visited) {
      folder.visited = true;
      status = VisitFolder(folder, realRoot, upperPrefix, prefix.size());
      continue;
    }
    if (folder.next < folder.children.size()) {
      Folder inner;
      const NTSTATUS entered = EnterFolder(folder, folder.next++, realRoot, roots, inner);
      if (entered == STATUS_SUCCESS) {
        stack.push_back(std::move(inner));
      } else if (entered != kSkipFolder) {
        status = entered;
      }
      continue;
    }
    // Deeper directories go before their parents: a folder is done once
    // everything below it is.
    Folder done = std::move(folder);
    stack.pop_back();
    if (done.remove && !stack.empty()) {
      done.handle.Reset();
      const NTSTATUS removed =
          Storage::DeleteEntry(stack.back().handle.Get(), done.name, true, &done.id);
      KVLO_LOG(L"DeleteFile() '%s' %08x", done.real.c_str(), removed);
      // A folder that still holds what no criterion covers stays.
      if (removed != STATUS_SUCCESS && removed != STATUS_DIRECTORY_NOT_EMPTY) {
        status = FileFailed(removed, done.real);
      }
    }
  }
  m_buffer.reset();
  return status;
}

}  // namespace KVLO
