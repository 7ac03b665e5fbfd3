#include "files/WriterThread.h"

#include <algorithm>
#include <memory>
#include <new>

#include "core/CommunicationObject.h"
#include "core/LogFile.h"
#include "core/NtApi.h"
#include "core/TextCase.h"
#include "files/CopyProtection.h"
#include "storage/NtPath.h"
#include "storage/Storage.h"

KVLO_LOG_MODULE("WriterThread");

namespace KVLO {

namespace {

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool IsNtForm(const std::wstring& path) {
  return path.rfind(L"\\??\\", 0) == 0 || path.rfind(L"\\Device\\", 0) == 0 ||
         path.rfind(L"\\DEVICE\\", 0) == 0;
}

}  // namespace

CWriterThread::CWriterThread(const wchar_t* className, CTemplateSource& templates,
                             ULONG bufferBytes)
    : m_className(className), m_templates(templates), m_copier(bufferBytes) {}

CWriterThread::~CWriterThread() = default;

NTSTATUS CWriterThread::InitializeThread(CThreadQueue* queue, HANDLE producer,
                                         std::atomic<uint64_t>* total,
                                         CVSSProtectionContainer* container,
                                         const std::wstring& targetPath,
                                         const std::wstring& subFolder, ULONG flags) {
  m_queue = nullptr;
  m_producer = nullptr;
  m_total = nullptr;
  m_container = nullptr;
  m_targetPath.clear();
  m_subFolder.clear();
  m_flags = 0;
  m_done = 0;
  m_relativeFolder.clear();
  m_targetFolder.clear();
  m_ntTargetFolder.clear();
  m_failedFiles = 0;
  m_diskFull = false;
  m_timeGrain = 0;
  m_lastDated.clear();
  m_caseFolder.clear();
  m_caseNames.clear();
  m_unprotectedLogged = false;
  m_base.Reset();
  m_linksRefused = false;
  m_tooManyLinksLogged = false;
  CloseTemporaryFolder();
  m_chain.Reset();
  m_helperFolder.clear();
  m_listing.Reset();
  if (queue == nullptr || total == nullptr || container == nullptr) {
    KVLO_LOG(L"%s::InitializeThread() invalid parameter %08x", m_className,
             STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  m_queue = queue;
  m_producer = producer;
  m_total = total;
  m_container = container;
  m_targetPath = targetPath;
  m_subFolder = subFolder;
  m_flags = flags;
  return STATUS_SUCCESS;
}

NTSTATUS CWriterThread::SetUpTargetFolder(const std::wstring& relative, bool alwaysCreate,
                                          CHandle* held) {
  m_relativeFolder = relative;
  std::wstring folder = m_targetPath + relative;
  if (folder.empty() || folder.back() != L'\\') folder += L'\\';
  m_targetFolder = folder;
  NTSTATUS status = Storage::ToNtPath(folder, m_ntTargetFolder);
  if (status != STATUS_SUCCESS) {
    KVLO_LOG(L"%s target folder '%s' %08x", m_className, folder.c_str(), status);
    return status;
  }
  if (m_ntTargetFolder.back() != L'\\') m_ntTargetFolder += L'\\';
  if (held != nullptr) {
    m_timeGrain = TimeGrainOf(m_ntTargetFolder);
    m_chain.AdoptRoot(m_ntTargetFolder, std::move(*held));
    return OpenTemporaryFolder();
  }
  if (alwaysCreate || !Storage::PathExists(m_ntTargetFolder, true)) {
    status = Storage::CreateCompletePath(m_ntTargetFolder, &m_targetPath, nullptr, L"");
    if (status != STATUS_SUCCESS) {
      KVLO_LOG(L"CreateCompletePath() '%s' %08x", m_ntTargetFolder.c_str(), status);
    }
  }
  if (status == STATUS_SUCCESS) m_timeGrain = TimeGrainOf(m_ntTargetFolder);
  // Held from here on: everything below it is reached relative to it.
  if (status == STATUS_SUCCESS) status = m_chain.OpenRoot(m_ntTargetFolder);
  if (status == STATUS_SUCCESS) status = OpenTemporaryFolder();
  return status;
}

LONGLONG CWriterThread::TimeGrainOf(const std::wstring& ntFolder) {
  CHandle folder;
  wchar_t name[MAX_PATH + 1] = {};
  if (OpenNtFile(ntFolder, FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll,
                 FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT,
                 folder) != STATUS_SUCCESS ||
      !::GetVolumeInformationByHandleW(folder.Get(), nullptr, 0, nullptr, nullptr, nullptr, name,
                                       MAX_PATH + 1)) {
    return 0;
  }
  // FAT keeps last-write times to two seconds, exFAT to ten milliseconds:
  // a copy there never carries its source's time exactly.
  const std::wstring system = UpperCase(std::wstring_view(name));
  if (system == L"EXFAT") return 100000;
  if (system.rfind(L"FAT", 0) == 0) return 20000000;
  return 0;
}

NTSTATUS CWriterThread::OpenTemporaryFolder() {
  CloseTemporaryFolder();
  NTSTATUS status = STATUS_OBJECT_NAME_COLLISION;
  for (int n = 0; n < 8; ++n) {
    const std::wstring name =
        n == 0 ? std::wstring(L"~kvlo.tmp") : L"~kvlo" + std::to_wstring(n) + L".tmp";
    CNtObjectName object(name, m_chain.Root());
    IO_STATUS_BLOCK io{};
    HANDLE opened = nullptr;
    // Not shared for delete: it stays where it is while copies are in it.
    status = ::NtCreateFile(
        &opened, FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
        object.Get(), &io, nullptr, kTemporaryCopyMark, FILE_SHARE_READ | FILE_SHARE_WRITE,
        FILE_OPEN_IF,
        FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT |
            FILE_SYNCHRONOUS_IO_NONALERT,
        nullptr, 0);
    if (status == STATUS_NOT_A_DIRECTORY || status == STATUS_OBJECT_NAME_COLLISION) continue;
    if (status != STATUS_SUCCESS) break;
    CHandle folder(opened);
    const bool created = io.Information == FILE_CREATED;
    // Ours: a plain folder (not a link: the handle tells on Windows, the
    // name under Wine) with the mark.
    FILE_ATTRIBUTE_TAG_INFORMATION tag{};
    FILE_BASIC_INFORMATION basic{};
    FILE_BASIC_INFORMATION named{};
    KVLO_FILE_INTERNAL_INFORMATION internal{};
    CNtObjectName path(m_ntTargetFolder + name);
    status = AwaitIo(::NtQueryInformationFile(folder.Get(), &io, &tag, sizeof(tag),
                                              FileAttributeTagInformation),
                     folder.Get(), io);
    if (status == STATUS_SUCCESS) {
      status = AwaitIo(::NtQueryInformationFile(folder.Get(), &io, &basic, sizeof(basic),
                                                FileBasicInformation),
                       folder.Get(), io);
    }
    if (status == STATUS_SUCCESS) {
      status = AwaitIo(::NtQueryInformationFile(folder.Get(), &io, &internal, sizeof(internal),
                                                FileInternalInformation),
                       folder.Get(), io);
    }
    if (status == STATUS_SUCCESS) status = ::NtQueryAttributesFile(path.Get(), &named);
    if (status != STATUS_SUCCESS) break;
    if (((tag.FileAttributes | named.FileAttributes) & FILE_ATTRIBUTE_REPARSE_POINT) ||
        (basic.FileAttributes & kTemporaryCopyMark) != kTemporaryCopyMark) {
      KVLO_LOG(L"%s folder '%s%s' is not the program's, not used", m_className,
               m_ntTargetFolder.c_str(), name.c_str());
      status = STATUS_OBJECT_NAME_COLLISION;
      continue;
    }
    if (!created) {
      // A pass that was killed left its unfinished copies here.
      std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[64 * 1024]);
      if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
      wchar_t star[] = L"*";
      UNICODE_STRING mask{sizeof(wchar_t), sizeof(star), star};
      for (bool first = true;; first = false) {
        status = AwaitIo(
            ::NtQueryDirectoryFile(folder.Get(), nullptr, nullptr, nullptr, &io, buffer.get(),
                                   64 * 1024, FileIdBothDirectoryInformation, FALSE,
                                   first ? &mask : nullptr, first ? TRUE : FALSE),
            folder.Get(), io);
        if (status != STATUS_SUCCESS) break;
        for (const BYTE* position = buffer.get();;) {
          const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFORMATION*>(position);
          const std::wstring left(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
          if (!(entry->FileAttributes &
                (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
            const NTSTATUS removed =
                Storage::DeleteEntry(folder.Get(), left, false, &entry->FileId);
            KVLO_LOG(L"leftover temporary copy %s%s\\%s removed %08x", m_ntTargetFolder.c_str(),
                     name.c_str(), left.c_str(), removed);
          }
          if (entry->NextEntryOffset == 0) break;
          position += entry->NextEntryOffset;
        }
      }
    }
    m_temporaryFolder = std::move(folder);
    m_temporaryFolderName = name;
    m_temporaryFolderId = internal.IndexNumber;
    return STATUS_SUCCESS;
  }
  KVLO_LOG(L"%s temporary folder in '%s' %08x", m_className, m_ntTargetFolder.c_str(), status);
  return status;
}

void CWriterThread::CloseTemporaryFolder() {
  if (!m_temporaryFolder) return;
  m_temporaryFolder.Reset();
  // Gone once empty; what a failed delete left in it goes with the next pass.
  if (m_chain.Root() != nullptr) {
    Storage::DeleteEntry(m_chain.Root(), m_temporaryFolderName, true, &m_temporaryFolderId);
  }
}

void CWriterThread::AddDone(uint64_t bytes) {
  m_done += bytes;
  if (m_counters) m_counters->bytes.fetch_add(bytes, std::memory_order_relaxed);
}

void CWriterThread::FileDone() {
  if (m_counters) m_counters->files.fetch_add(1, std::memory_order_relaxed);
}

uint64_t CWriterThread::TotalForPercent() { return m_total ? m_total->load() : 0; }

bool CWriterThread::StepProgress(const wchar_t* path, bool force) {
  if (Stopped()) return false;
  const DWORD now = ::GetTickCount();
  if (!force && now - m_lastProgress <= kProgressMilliseconds) return true;
  m_lastProgress = now;
  const uint64_t total = TotalForPercent();
  if (total != 0) {
    return ReportPassProgress(m_stop, ProgressCopying,
                              static_cast<WPARAM>(m_done.load() * 100 / total),
                              reinterpret_cast<LPARAM>(path)) != 0;
  }
  return ReportPassProgress(m_stop, ProgressStep, 0, 0) != 0;
}

std::wstring CWriterThread::VolumePrefix(const std::wstring& letter) const {
  if (!(m_flags & ParameterVolumePrefix) || letter.empty()) return {};
  return letter + L"_";
}

bool CWriterThread::TargetPathOf(const QueueEntry& element, std::wstring& target,
                                 std::wstring& subFolder) {
  const CQueueString& root = element.strings[kElementRoot];
  const CQueueString& path = element.strings[kElementPath];
  size_t skip = root.Length();
  if (skip > 0 && root.CStr()[skip - 1] != L'\\') ++skip;
  if (skip >= path.Length()) return false;
  const std::wstring prefix = VolumePrefix(element.strings[kElementVolumeLetter].CStr());
  target.assign(m_ntTargetFolder);
  target += prefix;
  target.append(path.CStr() + skip, path.Length() - skip);
  subFolder = m_relativeFolder + prefix;
  return true;
}

bool CWriterThread::EndsThePass(NTSTATUS status) {
  switch (status) {
    case STATUS_REQUEST_ABORTED:
    case STATUS_INSUFFICIENT_RESOURCES:
    case STATUS_MEDIA_WRITE_PROTECTED:
    case STATUS_IO_DEVICE_ERROR:
    case STATUS_DEVICE_NOT_CONNECTED:
    case STATUS_DEVICE_NOT_READY:
    case STATUS_DEVICE_DOES_NOT_EXIST:
    case STATUS_DEVICE_REMOVED:
    case STATUS_NO_MEDIA_IN_DEVICE:
    case STATUS_NO_SUCH_DEVICE:
    case STATUS_VOLUME_DISMOUNTED:
    case STATUS_FILE_INVALID:
    case STATUS_NETWORK_NAME_DELETED:
    case STATUS_UNEXPECTED_NETWORK_ERROR:
    case STATUS_CONNECTION_DISCONNECTED:
    case STATUS_BAD_NETWORK_PATH:
    case STATUS_BAD_NETWORK_NAME:
    case STATUS_NETWORK_UNREACHABLE:
    case STATUS_IO_TIMEOUT:
      return true;
    default:
      return false;
  }
}

NTSTATUS CWriterThread::TargetFolderGone() {
  if (m_ntTargetFolder.empty()) return STATUS_SUCCESS;
  // The folder's own name (a volume's root keeps its backslash).
  std::wstring folder = m_ntTargetFolder;
  if (folder.size() > 1 && folder.back() == L'\\' && folder[folder.size() - 2] != L':') {
    folder.pop_back();
  }
  auto query = [](const std::wstring& path, FILE_BASIC_INFORMATION& basic) {
    CNtObjectName name(path);
    return name.IsValid() ? ::NtQueryAttributesFile(name.Get(), &basic) : STATUS_NAME_TOO_LONG;
  };
  FILE_BASIC_INFORMATION basic{};
  const NTSTATUS status = query(folder, basic);
  if (status == STATUS_SUCCESS || EndsThePass(status)) return status;
  if (status != STATUS_OBJECT_NAME_NOT_FOUND && status != STATUS_OBJECT_PATH_NOT_FOUND) {
    return STATUS_SUCCESS;  // there, though it cannot be asked
  }
  // Gone: with its device (a removed drive), or the folder alone.
  std::wstring root;
  if (Storage::GetVolumeRoot(folder, root, nullptr) && !root.empty() &&
      root.size() < folder.size()) {
    if (root.back() != L'\\') root += L'\\';
    const NTSTATUS device = query(root, basic);
    if (device != STATUS_SUCCESS) return EndsThePass(device) ? device : STATUS_NO_SUCH_DEVICE;
  }
  return status;
}

NTSTATUS CWriterThread::FileFailed(NTSTATUS status, const std::wstring& path) {
  if (status == STATUS_SUCCESS || EndsThePass(status)) return status;
  // One file's failure, unless the target is gone as a whole: then the
  // pass ends at once with the target's status.
  const NTSTATUS target = TargetFolderGone();
  if (target != STATUS_SUCCESS) {
    KVLO_LOG(L"%s target folder '%s' gone %08x ('%s' %08x)", m_className, m_ntTargetFolder.c_str(),
             target, path.c_str(), status);
    return target;
  }
  if (status == STATUS_DISK_FULL) {
    // The copy did not fit and is gone; smaller ones may still fit.
    m_diskFull = true;
  }
  ++m_failedFiles;
  if (m_counters) m_counters->failed.fetch_add(1, std::memory_order_relaxed);
  KVLO_LOG(L"%s file failed '%s' %08x", m_className, path.c_str(), status);
  return ReportPassProgress(m_stop, ProgressFileFailed, static_cast<WPARAM>(status),
                            reinterpret_cast<LPARAM>(path.c_str())) != 0
             ? STATUS_SUCCESS
             : STATUS_REQUEST_ABORTED;
}

NTSTATUS CWriterThread::ReachFolder(const std::wstring& target, HANDLE* folder) {
  const NTSTATUS status = m_chain.Reach(target, false, nullptr, 0, folder, nullptr);
  // What is missing is made new when the file is copied.
  if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
    *folder = nullptr;
    return STATUS_SUCCESS;
  }
  return status;
}

NTSTATUS CWriterThread::ReportHelperFailures() {
  NTSTATUS result = STATUS_SUCCESS;
  for (const CCopyHelper::Failure& failure : m_helper.TakeFailures()) {
    const NTSTATUS status = FileFailed(failure.status, failure.path);
    if (result == STATUS_SUCCESS) result = status;
  }
  return result;
}

NTSTATUS CWriterThread::ConsumeQueue(bool add, NTSTATUS status) {
  // Two copying threads for small files: this one decides, makes the folders
  // in the queue's order and copies what the other cannot take.
  m_helperFolder.clear();
  m_helper.Start([this](const CCopyHelper::Job& job, CFileCopier& copier, HANDLE folder,
                        std::wstring* path) { return HelperCopy(job, copier, folder, path); });
  status = ConsumeElements(add, status);
  m_helper.Finish();
  NTSTATUS reported = ReportHelperFailures();
  // What the second thread was given and never copied (it failed): copied
  // here, or reported.
  for (const CCopyHelper::Job& job : m_helper.TakeUnfinished()) {
    if (status != STATUS_SUCCESS || reported != STATUS_SUCCESS) break;
    std::wstring failedPath;
    HANDLE folder = nullptr;
    NTSTATUS copied = ReachFolder(job.target, &folder);
    if (copied == STATUS_SUCCESS && folder == nullptr) copied = STATUS_OBJECT_PATH_NOT_FOUND;
    if (copied == STATUS_SUCCESS) copied = HelperCopy(job, m_copier, folder, &failedPath);
    reported = FileFailed(copied, failedPath.empty() ? job.target : failedPath);
  }
  CloseTemporaryFolder();
  m_chain.Reset();
  m_base.Reset();
  if (status == STATUS_SUCCESS) status = reported;
  if (status == STATUS_SUCCESS && m_diskFull) {
    // Every file that fitted is saved; the result says the disk is full.
    KVLO_LOG(L"%s files did not fit on the target %08x", m_className, STATUS_DISK_FULL);
    status = STATUS_DISK_FULL;
  }
  return status;
}

NTSTATUS CWriterThread::ConsumeElements(bool add, NTSTATUS status) {
  bool producerDone = false;
  for (;;) {
    // The shadow copies are ended by the pass once every reader has ended;
    // the calculation may still be listing one when the queue runs dry.
    if (m_queue->IsEmpty() && producerDone) return status;
    while (!m_queue->IsEmpty() && status == STATUS_SUCCESS) {
      if (ReportPassProgress(m_stop, ProgressStep, 0, 0) == 0) return STATUS_REQUEST_ABORTED;
      QueueEntry* element = m_queue->GetReadEntry();
      if (element == nullptr) break;
      if (add) {
        status = ProcessAdd(*element);
      } else {
        status = ProcessDated(*element);
      }
      m_queue->CommitRead();
      if (status == STATUS_SUCCESS) status = ReportHelperFailures();
      if (status != STATUS_SUCCESS) return status;
      // A dated pass that links its files copies few: it reports here too.
      if ((add || m_base.IsOpen()) &&
          !StepProgress(element->strings[kElementPath].CStr(), false)) {
        return STATUS_REQUEST_ABORTED;
      }
    }
    if (status != STATUS_SUCCESS) return status;
    if (!producerDone && m_queue->IsEmpty()) {
      NTSTATUS waited = m_queue->WaitForData(m_producer, StopEventOf(m_stop));
      if (waited == STATUS_NO_MORE_ENTRIES) {
        producerDone = true;
      } else if (waited != STATUS_SUCCESS) {
        if (waited != STATUS_REQUEST_ABORTED) {
          KVLO_LOG(L"%s::ConsumeQueue() wait %08x", m_className, waited);
        }
        return waited;
      }
    }
  }
}

NTSTATUS CWriterThread::ProcessDated(const QueueEntry& element) {
  std::wstring target, subFolder;
  if (!TargetPathOf(element, target, subFolder)) return STATUS_SUCCESS;
  // A file two criteria select comes twice in a row (the walk tests every
  // criterion on a file before it goes on): the second time it is done.
  const CQueueString& path = element.strings[kElementPath];
  if (m_lastDated.size() == path.Length() &&
      m_lastDated.compare(0, std::wstring::npos, path.CStr(), path.Length()) == 0) {
    return STATUS_SUCCESS;
  }
  m_lastDated.assign(path.CStr(), path.Length());
  // The folder of this pass is new: a name already there is the copy of
  // another source (another volume's file of that name, or a name that
  // differs only in case), which this one must not be taken for.
  HANDLE folder = nullptr;
  NTSTATUS status = ReachFolder(target, &folder);
  if (status != STATUS_SUCCESS) return FileFailed(status, target);
  LARGE_INTEGER unused{};
  if (m_listing.Find(target, folder, &unused) == CTargetListing::Answer::kFile) {
    KVLO_LOG(L"%s '%s' not saved, its name is taken by another source's copy", m_className,
             m_lastDated.c_str());
    return FileFailed(STATUS_OBJECT_NAME_COLLISION, SourceNtPath(element));
  }
  // The file itself is asked: its listing can be stale.
  FileRecord fresh;
  status = AskSource(element, fresh);
  if (status != STATUS_SUCCESS) return FileFailed(status, SourceNtPath(element));
  if (m_base.IsOpen() && !m_linksRefused) {
    status = LinkUnchanged(element, fresh, target, subFolder, &folder);
    if (status != kCopyInstead) return FileFailed(status, target);
  }
  return FileFailed(CopyWhole(element, fresh, target, subFolder, false, folder), target);
}

NTSTATUS CWriterThread::AskSource(const QueueEntry& element, FileRecord& fresh) const {
  fresh = element.record;
  const std::wstring source = SourceNtPath(element);
  CNtObjectName name(source);
  FILE_NETWORK_OPEN_INFORMATION info{};
  const NTSTATUS status =
      name.IsValid() ? ::NtQueryFullAttributesFile(name.Get(), &info) : STATUS_NAME_TOO_LONG;
  if (status != STATUS_SUCCESS) {
    KVLO_LOG(L"%s source '%s' %08x", m_className, source.c_str(), status);
    return status;
  }
  if (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) return STATUS_FILE_IS_A_DIRECTORY;
  fresh.creationTime = info.CreationTime;
  fresh.lastAccessTime = info.LastAccessTime;
  fresh.lastWriteTime = info.LastWriteTime;
  fresh.changeTime = info.ChangeTime;
  fresh.endOfFile = info.EndOfFile;
  fresh.allocationSize = info.AllocationSize;
  fresh.attributes = info.FileAttributes;
  return STATUS_SUCCESS;
}

bool CWriterThread::CaseTwin(const std::wstring& target) {
  const size_t slash = target.rfind(L'\\') + 1;
  const std::wstring folder = UpperCase(std::wstring_view(target).substr(0, slash));
  if (folder != m_caseFolder) {
    m_caseFolder = folder;
    m_caseNames.clear();
  }
  const std::wstring name = target.substr(slash);
  const auto [seen, added] = m_caseNames.emplace(UpperCase(std::wstring_view(name)), name);
  return !added && seen->second != name;
}

NTSTATUS CWriterThread::LinkUnchanged(const QueueEntry& element, const FileRecord& record,
                                      const std::wstring& target, const std::wstring& subFolder,
                                      HANDLE* folder) {
  if (target.size() <= m_ntTargetFolder.size()) return kCopyInstead;
  HANDLE baseFolder = nullptr;
  std::wstring baseName;
  if (!m_base.Holds(target.substr(m_ntTargetFolder.size()), record.lastWriteTime,
                    record.endOfFile.QuadPart, record.attributes, &baseFolder, &baseName)) {
    return kCopyInstead;
  }
  // Changed after the pass that made that copy read it (its last-write time
  // put back): copied again.
  const LONGLONG madeAt = m_base.LastPassStart();
  if (madeAt != 0 && record.changeTime.QuadPart > madeAt) return kCopyInstead;
  CHandle copy;
  NTSTATUS status = m_base.OpenCopy(baseFolder, baseName, record.lastWriteTime,
                                    record.endOfFile.QuadPart, record.attributes, copy);
  if (status != STATUS_SUCCESS) {
    KVLO_LOG(L"%s base copy of '%s' not linked %08x", m_className, target.c_str(), status);
    return kCopyInstead;
  }
  if (*folder == nullptr) KVLO_RETURN_IF_FAILED(MakeFolderOf(element, target, subFolder, folder));
  status = m_linker->Link(copy.Get(), *folder, target.substr(target.rfind(L'\\') + 1));
  if (status == STATUS_SUCCESS) {
    m_listing.Added(target, record.lastWriteTime, record.endOfFile);
    AddDone(static_cast<uint64_t>(record.endOfFile.QuadPart));
    FileDone();
    return STATUS_SUCCESS;
  }
  if (CHardLinker::Refuses(status)) {
    // Said once: every file of this pass is copied from now on.
    m_linksRefused = true;
    KVLO_LOG(L"%s the target holds no hard links (%08x): unchanged files are copied", m_className,
             status);
    return kCopyInstead;
  }
  if (status == STATUS_TOO_MANY_LINKS) {
    if (!m_tooManyLinksLogged) {
      KVLO_LOG(L"%s '%s' has as many names as its file system allows: copied", m_className,
               target.c_str());
      m_tooManyLinksLogged = true;
    }
    return kCopyInstead;
  }
  if (status == STATUS_OBJECT_NAME_COLLISION || EndsThePass(status)) return status;
  KVLO_LOG(L"%s link '%s' %08x: copied", m_className, target.c_str(), status);
  return kCopyInstead;
}

NTSTATUS CWriterThread::MakeFolderOf(const QueueEntry& element, const std::wstring& target,
                                     const std::wstring& subFolder, HANDLE* folder) {
  std::wstring sourceRoot = element.strings[kElementRoot].CStr();
  if (!IsNtForm(sourceRoot)) {
    std::wstring ntRoot;
    if (Storage::ToNtPath(sourceRoot, ntRoot) == STATUS_SUCCESS) sourceRoot = ntRoot;
  }
  if (!sourceRoot.empty() && sourceRoot.back() != L'\\') sourceRoot += L'\\';
  const size_t prefixLength =
      subFolder.size() > m_relativeFolder.size() ? subFolder.size() - m_relativeFolder.size() : 0;
  bool created = false;
  const NTSTATUS status = m_chain.Reach(target, true, &sourceRoot, prefixLength, folder, &created);
  if (status == STATUS_SUCCESS && created) m_listing.Created(target);
  return status;
}

NTSTATUS CWriterThread::ProcessAdd(const QueueEntry& element) {
  std::wstring target, subFolder;
  if (!TargetPathOf(element, target, subFolder)) return STATUS_SUCCESS;
  // Names that differ only in case share one copy (the target does not
  // tell them apart): the second one is not saved over the first.
  if (CaseTwin(target)) {
    KVLO_LOG(L"%s '%s' not saved, its name differs from another source's only in case",
             m_className, SourceNtPath(element).c_str());
    return FileFailed(STATUS_OBJECT_NAME_COLLISION, SourceNtPath(element));
  }
  HANDLE folder = nullptr;
  NTSTATUS status = ReachFolder(target, &folder);
  if (status != STATUS_SUCCESS) return FileFailed(status, target);
  // The file itself is asked: its listing can be stale.
  FileRecord record;
  status = AskSource(element, record);
  if (status != STATUS_SUCCESS) return FileFailed(status, SourceNtPath(element));
  LARGE_INTEGER lastWrite{};
  LONGLONG size = 0;
  bool exists = false;
  switch (m_listing.Find(target, folder, &lastWrite)) {
    case CTargetListing::Answer::kMissing:
      break;
    case CTargetListing::Answer::kFile:
      exists = true;
      size = m_listing.LastSize();
      break;
    case CTargetListing::Answer::kUnknown: {
      // Not listed as a plain file: a link, a folder, or a folder that could
      // not be listed. Nothing is decided through a link. (The folders on
      // the way are held: the path names the name in the held folder.)
      CNtObjectName name(target);
      FILE_NETWORK_OPEN_INFORMATION full{};
      status =
          name.IsValid() ? ::NtQueryFullAttributesFile(name.Get(), &full) : STATUS_NAME_TOO_LONG;
      if (status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_OBJECT_PATH_NOT_FOUND) break;
      if (status == STATUS_SUCCESS && (full.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        status = STATUS_REPARSE_POINT_NOT_RESOLVED;
      } else if (status == STATUS_SUCCESS && (full.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        status = STATUS_FILE_IS_A_DIRECTORY;
      }
      if (status != STATUS_SUCCESS) {
        KVLO_LOG(L"NtQueryFullAttributesFile() '%s' %08x", target.c_str(), status);
        return FileFailed(status, target);
      }
      exists = true;
      lastWrite = full.LastWriteTime;
      size = full.EndOfFile.QuadPart;
      break;
    }
  }
  // A copy is kept only while it has its source's time and size: a source
  // put back with an older date is saved as well as a newer one.
  const LONGLONG apart = lastWrite.QuadPart > record.lastWriteTime.QuadPart
                             ? lastWrite.QuadPart - record.lastWriteTime.QuadPart
                             : record.lastWriteTime.QuadPart - lastWrite.QuadPart;
  // A source changed after the pass that compared it last is copied even
  // when its time was put back.
  if (exists && apart <= m_timeGrain && size == record.endOfFile.QuadPart &&
      !ChangedSincePass(record)) {
    AddDone(static_cast<uint64_t>(record.endOfFile.QuadPart));
    FileDone();
    return STATUS_SUCCESS;
  }
  if (exists) {
    KVLO_LOG(L"File attributes %s '%I64d' '%I64d' size '%I64d' '%I64d'", target.c_str(),
             lastWrite.QuadPart, record.lastWriteTime.QuadPart, size, record.endOfFile.QuadPart);
  }
  // Only the copy compared above is replaced: a name that appears meanwhile
  // is not overwritten unseen (the copy fails with a name collision).
  return FileFailed(CopyWhole(element, record, target, subFolder, exists, folder), target);
}

NTSTATUS CWriterThread::CopyWhole(const QueueEntry& element, const FileRecord& record,
                                  const std::wstring& target, const std::wstring& subFolder,
                                  bool replace, HANDLE folder) {
  CCopyHelper::Job job{SourceNtPath(element), target, record, replace, CHandle()};
  const uint64_t oneBuffer = std::min<uint64_t>(CCopyHelper::kBufferBytes, m_copier.BufferBytes());
  if (folder != nullptr && m_listing.DirectoryListed() &&
      static_cast<uint64_t>(job.record.endOfFile.QuadPart) <= oneBuffer) {
    // A small file into a folder that exists: the second thread may take it,
    // with a handle of its own to the held folder when it is another one
    // than the last. The listing counts it as there from now on; should it
    // fail, it is reported all the same.
    const LARGE_INTEGER lastWrite = job.record.lastWriteTime;
    const LARGE_INTEGER size = job.record.endOfFile;
    const std::wstring directory = UpperCase(std::wstring_view(target).substr(0, target.rfind(L'\\') + 1));
    HANDLE own = nullptr;
    if (directory != m_helperFolder &&
        ::DuplicateHandle(::GetCurrentProcess(), folder, ::GetCurrentProcess(), &own, 0, FALSE,
                          DUPLICATE_SAME_ACCESS)) {
      job.folder.Reset(own);
    }
    if ((directory == m_helperFolder || job.folder) && m_helper.HandOver(job)) {
      m_helperFolder = directory;
      m_listing.Added(target, lastWrite, size);
      return STATUS_SUCCESS;
    }
  }
  // The source first: one that cannot be read leaves the target as it is,
  // and no folder is made for it.
  CHandle source;
  NTSTATUS status = OpenSource(job.source, source);
  if (status != STATUS_SUCCESS) return FileFailed(status, job.source);
  if (folder == nullptr) {
    // The folders on the way, made once per folder: the listing knows it
    // from then on.
    KVLO_RETURN_IF_FAILED(MakeFolderOf(element, target, subFolder, &folder));
  }
  std::wstring failedPath;
  status = Transfer(job, source, m_copier, folder, &failedPath);
  if (status == STATUS_SUCCESS) {
    m_listing.Added(target, job.record.lastWriteTime, job.record.endOfFile);
  }
  if (failedPath == job.source) return FileFailed(status, failedPath);
  return status;
}

std::wstring CWriterThread::SourceNtPath(const QueueEntry& element) {
  const std::wstring sourcePath = element.strings[kElementPath].CStr();
  std::wstring ntSource;
  if (IsNtForm(sourcePath)) return sourcePath;
  if (Storage::ToNtPath(sourcePath, ntSource) != STATUS_SUCCESS) return sourcePath;
  return ntSource;
}

NTSTATUS CWriterThread::OpenSource(const std::wstring& ntSource, CHandle& source) {
  const NTSTATUS status = OpenNtFile(
      ntSource, GENERIC_READ | SYNCHRONIZE, kShareAll,
      FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_SEQUENTIAL_ONLY, source);
  if (status != STATUS_SUCCESS) KVLO_LOG(L"NtOpenFile() '%s' %08x", ntSource.c_str(), status);
  return status;
}

NTSTATUS CWriterThread::HelperCopy(const CCopyHelper::Job& job, CFileCopier& copier,
                                   HANDLE folder, std::wstring* failedPath) {
  if (Stopped()) return STATUS_REQUEST_ABORTED;
  CHandle source;
  NTSTATUS status = OpenSource(job.source, source);
  if (status != STATUS_SUCCESS) {
    *failedPath = job.source;
    return status;
  }
  // A name that is there already was not written by this copy: the writing
  // thread hands over no file twice, so it is a failure like any other.
  return Transfer(job, source, copier, folder, failedPath);
}

NTSTATUS CWriterThread::Transfer(const CCopyHelper::Job& job, CHandle& source, CFileCopier& copier,
                                 HANDLE folder, std::wstring* failedPath) {
  const bool ownThread = &copier == &m_copier;
  const std::wstring& target = job.target;
  const std::wstring& ntSource = job.source;
  const FileRecord& record = job.record;
  const size_t slash = target.rfind(L'\\');
  const std::wstring directory = m_ntTargetFolder + m_temporaryFolderName + L"\\";
  const std::wstring finalName = target.substr(slash + 1);
  // The copy is made in the temporary folder and moved relative to the held
  // folder of its target: it lands in that folder and nowhere a link there
  // would lead, and a copy of the program's is never found beside the
  // user's files.
  HANDLE root = folder;
  if (root == nullptr || !m_temporaryFolder) return STATUS_INVALID_HANDLE;
  NTSTATUS status = STATUS_SUCCESS;
  CHandle file;
  std::wstring temporary;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::wstring temporaryName =
        TemporaryCopyName(::GetCurrentProcessId() * 0x10000u + (m_temporarySerial++ & 0xFFFFu));
    temporary = directory + temporaryName;
    CNtObjectName name(temporaryName, m_temporaryFolder.Get());
    if (!name.IsValid()) return STATUS_NAME_TOO_LONG;
    IO_STATUS_BLOCK io{};
    HANDLE created = nullptr;
    status =
        ::NtCreateFile(&created,
                       GENERIC_READ | GENERIC_WRITE | DELETE | SYNCHRONIZE |
                           (m_protectCopies ? READ_CONTROL | WRITE_DAC : 0),
                       name.Get(),
                       &io, nullptr, FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, FILE_CREATE,
                       FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (status == STATUS_SUCCESS) file.Reset(created);
    if (status != STATUS_OBJECT_NAME_COLLISION) break;
  }
  if (status != STATUS_SUCCESS) {
    KVLO_LOG(L"NtCreateFile() '%s' %08x", temporary.c_str(), status);
    return status;
  }

  // From here on the temporary copy goes unless it becomes the target.
  auto discard = [&](NTSTATUS why) {
    NTSTATUS removed = DeleteOnClose(file.Get());
    KVLO_LOG(L"%s incomplete copy of '%s' removed %08x (%08x)", m_className, target.c_str(),
             removed, why);
    file.Reset();
  };

  uint64_t copied = 0;
  uint64_t counted = 0;
  const uint64_t size = static_cast<uint64_t>(record.endOfFile.QuadPart);
  status = copier.Copy(
      source.Get(), file.Get(), size,
      [&](uint64_t bytes) {
        AddDone(bytes);
        counted += bytes;
        // Progress belongs to the writing thread; the second one only looks
        // for a cancellation.
        return ownThread ? StepProgress(ntSource.c_str(), false) : !Stopped();
      },
      &copied);
  source.Reset();
  if (status != STATUS_SUCCESS) {
    const bool reading = copier.FailedStep() == CFileCopier::Step::kRead;
    if (status != STATUS_REQUEST_ABORTED && (m_logReadFailure || !reading)) {
      KVLO_LOG(L"%s '%s' %08x", CFileCopier::StepName(copier.FailedStep()),
               reading ? ntSource.c_str() : temporary.c_str(), status);
    }
    discard(status);
    // A source that fails to read is that file's failure, whatever its status.
    if (reading && status != STATUS_REQUEST_ABORTED) *failedPath = ntSource;
    return status;
  }
  // A short last chunk (a source that shrank) is not seen by the callback.
  AddDone(copied - counted);
  // Without its source's times and attributes the copy would look up to date
  // to a later pass: it does not take the final name.
  status = SetFileBasicInformation(file.Get(), &record, temporary.c_str());
  // A copy of a version is shared by the later versions: nobody writes its
  // data through any of its names.
  // A copy that cannot be protected (a file system that keeps no security
  // descriptors, one with no room for it) is kept all the same: the entry
  // guards the versions, it is no part of the backup.
  if (status == STATUS_SUCCESS && m_protectCopies && DenyDataWrites(file.Get()) != STATUS_SUCCESS &&
      !m_unprotectedLogged) {
    KVLO_LOG(L"%s copies in this version are not protected from writes ('%s')", m_className,
             target.c_str());
    m_unprotectedLogged = true;
  }
  // On the disk before it is trusted: a copy that replaces an earlier one,
  // and each copy of a version whose volume cannot be flushed as a whole.
  if (status == STATUS_SUCCESS && ((job.replace && m_flush) || m_flushEach)) {
    IO_STATUS_BLOCK flushIo{};
    status = ::NtFlushBuffersFile(file.Get(), &flushIo);
    if (status != STATUS_SUCCESS) KVLO_LOG(L"flush of '%s' %08x", temporary.c_str(), status);
  }
  if (status != STATUS_SUCCESS) {
    discard(status);
    return status;
  }
  status = RenameOpenFile(file.Get(), finalName, job.replace, root);
  if (status == STATUS_ACCESS_DENIED && job.replace) {
    // A read-only old copy refuses to be replaced: its bit goes first (on
    // the name itself in the held folder, never through a link: the handle
    // tells one on Windows, the name's attributes where the platform opened
    // the link's target).
    CHandle old;
    FILE_BASIC_INFORMATION basic{};
    FILE_BASIC_INFORMATION named{};
    IO_STATUS_BLOCK io{};
    CNtObjectName oldName(target);
    if (OpenNtFile(finalName, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
                   kShareAll,
                   FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT,
                   old, root) == STATUS_SUCCESS &&
        ::NtQueryInformationFile(old.Get(), &io, &basic, sizeof(basic), FileBasicInformation) ==
            STATUS_SUCCESS &&
        ::NtQueryAttributesFile(oldName.Get(), &named) == STATUS_SUCCESS &&
        ((basic.FileAttributes | named.FileAttributes) &
         (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_REPARSE_POINT)) == FILE_ATTRIBUTE_READONLY) {
      FILE_BASIC_INFORMATION plain{};
      plain.FileAttributes = basic.FileAttributes & ~FILE_ATTRIBUTE_READONLY;
      if (plain.FileAttributes == 0) plain.FileAttributes = FILE_ATTRIBUTE_NORMAL;
      ::NtSetInformationFile(old.Get(), &io, &plain, sizeof(plain), FileBasicInformation);
      old.Reset();
      status = RenameOpenFile(file.Get(), finalName, job.replace, root);
    }
  }
  if (status != STATUS_SUCCESS) {
    if (status != STATUS_OBJECT_NAME_COLLISION) {
      KVLO_LOG(L"NtSetInformationFile( FileRenameInformation ) '%s' '%s' %08x", temporary.c_str(),
               target.c_str(), status);
    }
    discard(status);
    return status;
  }
  FileDone();
  return STATUS_SUCCESS;
}

}  // namespace KVLO
