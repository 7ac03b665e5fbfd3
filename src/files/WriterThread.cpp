#include "files/WriterThread.h"

#include <algorithm>

#include "core/CommunicationObject.h"
#include "core/LogFile.h"
#include "core/NtApi.h"
#include "core/TextCase.h"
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

NTSTATUS CWriterThread::SetUpTargetFolder(const std::wstring& relative, bool alwaysCreate) {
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
  if (alwaysCreate || !Storage::PathExists(m_ntTargetFolder, true)) {
    status = Storage::CreateCompletePath(m_ntTargetFolder, &m_targetPath, nullptr, L"");
    if (status != STATUS_SUCCESS) {
      KVLO_LOG(L"CreateCompletePath() '%s' %08x", m_ntTargetFolder.c_str(), status);
    }
  }
  // Held from here on: everything below it is reached relative to it.
  if (status == STATUS_SUCCESS) status = m_chain.OpenRoot(m_ntTargetFolder);
  return status;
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
    case STATUS_DISK_FULL:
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
      return true;
    default:
      return false;
  }
}

NTSTATUS CWriterThread::FileFailed(NTSTATUS status, const std::wstring& path) {
  if (status == STATUS_SUCCESS || EndsThePass(status)) return status;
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
  m_chain.Reset();
  const NTSTATUS reported = ReportHelperFailures();
  return status == STATUS_SUCCESS ? reported : status;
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
        std::wstring target, subFolder;
        if (TargetPathOf(*element, target, subFolder)) {
          // The folder of this pass is new: a name already there is a file
          // that two criteria selected and that is copied already.
          LARGE_INTEGER unused{};
          HANDLE folder = nullptr;
          status = ReachFolder(target, &folder);
          if (status == STATUS_SUCCESS) {
            status = m_listing.Find(target, folder, &unused) == CTargetListing::Answer::kFile
                         ? STATUS_OBJECT_NAME_COLLISION
                         : CopyWhole(*element, target, subFolder, false, folder);
          }
          if (status == STATUS_OBJECT_NAME_COLLISION) {
            AddDone(static_cast<uint64_t>(element->record.endOfFile.QuadPart));
            FileDone();
            status = STATUS_SUCCESS;
          }
          status = FileFailed(status, target);
        }
      }
      m_queue->CommitRead();
      if (status == STATUS_SUCCESS) status = ReportHelperFailures();
      if (status != STATUS_SUCCESS) return status;
      if (add && !StepProgress(element->strings[kElementPath].CStr(), false)) {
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

NTSTATUS CWriterThread::ProcessAdd(const QueueEntry& element) {
  std::wstring target, subFolder;
  if (!TargetPathOf(element, target, subFolder)) return STATUS_SUCCESS;
  HANDLE folder = nullptr;
  NTSTATUS status = ReachFolder(target, &folder);
  if (status != STATUS_SUCCESS) return FileFailed(status, target);
  const FileRecord& record = element.record;
  LARGE_INTEGER lastWrite{};
  bool exists = false;
  switch (m_listing.Find(target, folder, &lastWrite)) {
    case CTargetListing::Answer::kMissing:
      break;
    case CTargetListing::Answer::kFile:
      exists = true;
      break;
    case CTargetListing::Answer::kUnknown: {
      // Not listed as a plain file: a link, a folder, or a folder that could
      // not be listed. Nothing is decided through a link. (The folders on
      // the way are held: the path names the name in the held folder.)
      CNtObjectName name(target);
      FILE_BASIC_INFORMATION basic{};
      status = name.IsValid() ? ::NtQueryAttributesFile(name.Get(), &basic) : STATUS_NAME_TOO_LONG;
      if (status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_OBJECT_PATH_NOT_FOUND) break;
      if (status == STATUS_SUCCESS && (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        status = STATUS_REPARSE_POINT_NOT_RESOLVED;
      } else if (status == STATUS_SUCCESS && (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        status = STATUS_FILE_IS_A_DIRECTORY;
      }
      if (status != STATUS_SUCCESS) {
        KVLO_LOG(L"NtQueryAttributesFile() '%s' %08x", target.c_str(), status);
        return FileFailed(status, target);
      }
      exists = true;
      lastWrite = basic.LastWriteTime;
      break;
    }
  }
  if (exists && lastWrite.QuadPart >= record.lastWriteTime.QuadPart) {
    AddDone(static_cast<uint64_t>(record.endOfFile.QuadPart));
    FileDone();
    return STATUS_SUCCESS;
  }
  if (exists) {
    KVLO_LOG(L"File attributes %s '%I64d' '%I64d'", target.c_str(), lastWrite.QuadPart,
             record.lastWriteTime.QuadPart);
  }
  return FileFailed(CopyWhole(element, target, subFolder, true, folder), target);
}

NTSTATUS CWriterThread::CopyWhole(const QueueEntry& element, const std::wstring& target,
                                  const std::wstring& subFolder, bool replace, HANDLE folder) {
  CCopyHelper::Job job{SourceNtPath(element), target, element.record, replace, CHandle()};
  const uint64_t oneBuffer = std::min<uint64_t>(CCopyHelper::kBufferBytes, m_copier.BufferBytes());
  if (folder != nullptr && m_listing.DirectoryListed() &&
      static_cast<uint64_t>(job.record.endOfFile.QuadPart) <= oneBuffer) {
    // A small file into a folder that exists: the second thread may take it,
    // with a handle of its own to the held folder when it is another one
    // than the last. The listing counts it as there from now on; should it
    // fail, it is reported all the same.
    const LARGE_INTEGER lastWrite = job.record.lastWriteTime;
    const std::wstring directory = UpperCase(std::wstring_view(target).substr(0, target.rfind(L'\\') + 1));
    HANDLE own = nullptr;
    if (directory != m_helperFolder &&
        ::DuplicateHandle(::GetCurrentProcess(), folder, ::GetCurrentProcess(), &own, 0, FALSE,
                          DUPLICATE_SAME_ACCESS)) {
      job.folder.Reset(own);
    }
    if ((directory == m_helperFolder || job.folder) && m_helper.HandOver(job)) {
      m_helperFolder = directory;
      m_listing.Added(target, lastWrite);
      return STATUS_SUCCESS;
    }
  }
  // The source first: one that cannot be read leaves the target as it is,
  // and no folder is made for it.
  CHandle source;
  NTSTATUS status = OpenSource(job.source, source);
  if (status != STATUS_SUCCESS) return FileFailed(status, job.source);
  if (folder == nullptr) {
    // The folders on the way, each made relative to the one above, with the
    // source folders' times. Made once per folder: the listing knows it
    // from then on.
    std::wstring sourceRoot = element.strings[kElementRoot].CStr();
    if (!IsNtForm(sourceRoot)) {
      std::wstring ntRoot;
      if (Storage::ToNtPath(sourceRoot, ntRoot) == STATUS_SUCCESS) sourceRoot = ntRoot;
    }
    if (!sourceRoot.empty() && sourceRoot.back() != L'\\') sourceRoot += L'\\';
    const size_t prefixLength =
        subFolder.size() > m_relativeFolder.size() ? subFolder.size() - m_relativeFolder.size() : 0;
    bool created = false;
    status = m_chain.Reach(target, true, &sourceRoot, prefixLength, &folder, &created);
    if (status != STATUS_SUCCESS) return status;
    if (created) m_listing.Created(target);
  }
  std::wstring failedPath;
  status = Transfer(job, source, m_copier, folder, &failedPath);
  if (status == STATUS_SUCCESS) m_listing.Added(target, job.record.lastWriteTime);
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
  status = Transfer(job, source, copier, folder, failedPath);
  if (status == STATUS_OBJECT_NAME_COLLISION && !job.replace) {
    // As in the writing thread: the name is there, the file is copied already.
    AddDone(static_cast<uint64_t>(job.record.endOfFile.QuadPart));
    FileDone();
    status = STATUS_SUCCESS;
  }
  return status;
}

NTSTATUS CWriterThread::Transfer(const CCopyHelper::Job& job, CHandle& source, CFileCopier& copier,
                                 HANDLE folder, std::wstring* failedPath) {
  const bool ownThread = &copier == &m_copier;
  const std::wstring& target = job.target;
  const std::wstring& ntSource = job.source;
  const FileRecord& record = job.record;
  const size_t slash = target.rfind(L'\\');
  const std::wstring directory = target.substr(0, slash + 1);
  const std::wstring finalName = target.substr(slash + 1);
  // Both names are made relative to the held folder: the copy lands in that
  // folder and nowhere a link there would lead.
  HANDLE root = folder;
  if (root == nullptr) return STATUS_INVALID_HANDLE;
  NTSTATUS status = STATUS_SUCCESS;
  CHandle file;
  std::wstring temporary;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::wstring temporaryName =
        TemporaryCopyName(::GetCurrentProcessId() * 0x10000u + (m_temporarySerial++ & 0xFFFFu));
    temporary = directory + temporaryName;
    CNtObjectName name(temporaryName, root);
    if (!name.IsValid()) return STATUS_NAME_TOO_LONG;
    IO_STATUS_BLOCK io{};
    HANDLE created = nullptr;
    status =
        ::NtCreateFile(&created, GENERIC_READ | GENERIC_WRITE | DELETE | SYNCHRONIZE, name.Get(),
                       &io, nullptr, kTemporaryCopyMark, FILE_SHARE_READ, FILE_CREATE,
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
  // The final attributes replace the mark, plain ones included.
  SetFileBasicInformation(file.Get(), &record, temporary.c_str(), true);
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
