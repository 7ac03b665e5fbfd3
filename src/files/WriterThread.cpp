#include "files/WriterThread.h"

#include "core/CommunicationObject.h"
#include "core/LogFile.h"
#include "core/NtApi.h"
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
  CCommunicationObject& shared = CCommunicationObject::Instance();
  if (shared.IsCancelled()) return false;
  const DWORD now = ::GetTickCount();
  if (!force && now - m_lastProgress <= kProgressMilliseconds) return true;
  m_lastProgress = now;
  const uint64_t total = TotalForPercent();
  if (total != 0) {
    return shared.ReportProgress(ProgressCopying, static_cast<WPARAM>(m_done * 100 / total),
                                 reinterpret_cast<LPARAM>(path)) != 0;
  }
  return shared.ReportProgress(ProgressStep, 0, 0) != 0;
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

NTSTATUS CWriterThread::ConsumeQueue(bool add, NTSTATUS status) {
  bool producerDone = false;
  CCommunicationObject& shared = CCommunicationObject::Instance();
  for (;;) {
    // The shadow copies are ended by the pass once every reader has ended;
    // the calculation may still be listing one when the queue runs dry.
    if (m_queue->IsEmpty() && producerDone) return status;
    while (!m_queue->IsEmpty() && status == STATUS_SUCCESS) {
      if (shared.ReportProgress(ProgressStep, 0, 0) == 0) return STATUS_REQUEST_ABORTED;
      QueueEntry* element = m_queue->GetReadEntry();
      if (element == nullptr) break;
      if (add) {
        status = ProcessAdd(*element);
      } else {
        std::wstring target, subFolder;
        if (TargetPathOf(*element, target, subFolder)) {
          status = CreateAndCopy(*element, target, subFolder, false);
          // The folder of this pass is new: a name already there is a file
          // that two criteria selected and that is copied already.
          if (status == STATUS_OBJECT_NAME_COLLISION) {
            AddDone(static_cast<uint64_t>(element->record.endOfFile.QuadPart));
            FileDone();
            status = STATUS_SUCCESS;
          }
        }
      }
      m_queue->CommitRead();
      if (status != STATUS_SUCCESS) return status;
      if (add && !StepProgress(element->strings[kElementPath].CStr(), false)) {
        return STATUS_REQUEST_ABORTED;
      }
    }
    if (status != STATUS_SUCCESS) return status;
    if (!producerDone && m_queue->IsEmpty()) {
      NTSTATUS waited = m_queue->WaitForData(m_producer, shared.CancelEvent());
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
  const FileRecord& record = element.record;
  LARGE_INTEGER lastWrite{};
  bool exists = false;
  switch (m_listing.Find(target, &lastWrite)) {
    case CTargetListing::Answer::kMissing:
      break;
    case CTargetListing::Answer::kFile:
      exists = true;
      break;
    case CTargetListing::Answer::kUnknown: {
      if (!Storage::PathExists(target, true)) break;
      exists = true;
      CHandle file;
      NTSTATUS status =
          OpenNtFile(target, GENERIC_READ | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, file);
      if (status != STATUS_SUCCESS) {
        KVLO_LOG(L"NtOpenFile() '%s' %08x", target.c_str(), status);
        return status;
      }
      FILE_BASIC_INFORMATION basic{};
      IO_STATUS_BLOCK io{};
      status =
          ::NtQueryInformationFile(file.Get(), &io, &basic, sizeof(basic), FileBasicInformation);
      if (status != STATUS_SUCCESS) {
        KVLO_LOG(L"NtQueryInformationFile( FileBasicInformation ) '%s' %08x", target.c_str(),
                 status);
        return status;
      }
      FILE_STANDARD_INFORMATION standard{};
      status = ::NtQueryInformationFile(file.Get(), &io, &standard, sizeof(standard),
                                        FileStandardInformation);
      if (status != STATUS_SUCCESS) {
        KVLO_LOG(L"NtQueryInformationFile( FileStandardInformation ) '%s' %08x", target.c_str(),
                 status);
        return status;
      }
      lastWrite = basic.LastWriteTime;
      break;
    }
  }
  if (exists && lastWrite.QuadPart < record.lastWriteTime.QuadPart) {
    KVLO_LOG(L"File attributes %s '%I64d' '%I64d'", target.c_str(), lastWrite.QuadPart,
             record.lastWriteTime.QuadPart);
    NTSTATUS status = Storage::DeleteFile(target);
    KVLO_LOG(L"DeleteFile() '%s' %08x", target.c_str(), status);
    if (status != STATUS_SUCCESS) return status;
    m_listing.Removed(target);
    exists = false;
  }
  if (exists) {
    AddDone(static_cast<uint64_t>(record.endOfFile.QuadPart));
    FileDone();
    return STATUS_SUCCESS;
  }
  return CreateAndCopy(element, target, subFolder, true);
}

NTSTATUS CWriterThread::CreateAndCopy(const QueueEntry& element, const std::wstring& target,
                                      const std::wstring& subFolder, bool logCreate) {
  const FileRecord& record = element.record;
  const std::wstring sourcePath = element.strings[kElementPath].CStr();
  LARGE_INTEGER unused{};
  m_listing.Find(target, &unused);
  if (!m_listing.DirectoryListed()) {
    // The directory chain, with the source directories' times; its result
    // does not count (the create below tells).
    Storage::CreateCompletePath(target, &m_targetPath, &sourcePath, subFolder);
  }
  CHandle file;
  {
    CNtObjectName name(target);
    if (!name.IsValid()) return STATUS_NAME_TOO_LONG;
    IO_STATUS_BLOCK io{};
    HANDLE created = nullptr;
    NTSTATUS status =
        ::NtCreateFile(&created, GENERIC_READ | GENERIC_WRITE | DELETE | SYNCHRONIZE, name.Get(),
                       &io, nullptr, FILE_ATTRIBUTE_NORMAL, kShareAll, FILE_CREATE,
                       FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (status != STATUS_SUCCESS) {
      KVLO_LOG(L"NtCreateFile() '%s' %08x", target.c_str(), status);
      return status;
    }
    file.Reset(created);
    if (logCreate) KVLO_LOG(L"NtCreateFile() '%s' %08x", target.c_str(), status);
  }

  // From here on, a target that does not receive its source's contents is
  // removed, so that no later pass takes it for an up-to-date copy.
  auto removePartial = [&](NTSTATUS why) {
    NTSTATUS removed = DeleteOnClose(file.Get());
    KVLO_LOG(L"%s incomplete target removed '%s' %08x (%08x)", m_className, target.c_str(), removed,
             why);
    file.Reset();
  };

  std::wstring ntSource;
  if (IsNtForm(sourcePath)) {
    ntSource = sourcePath;
  } else if (Storage::ToNtPath(sourcePath, ntSource) != STATUS_SUCCESS) {
    ntSource = sourcePath;
  }
  CHandle source;
  NTSTATUS status = OpenNtFile(
      ntSource, GENERIC_READ | SYNCHRONIZE, kShareAll,
      FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_SEQUENTIAL_ONLY, source);
  if (status != STATUS_SUCCESS) {
    KVLO_LOG(L"NtOpenFile() '%s' %08x", ntSource.c_str(), status);
    removePartial(status);
    if (CCommunicationObject::Instance().ReportProgress(
            ProgressFileFailed, static_cast<WPARAM>(status),
            reinterpret_cast<LPARAM>(ntSource.c_str())) == 0) {
      return STATUS_REQUEST_ABORTED;
    }
    return STATUS_SUCCESS;
  }

  uint64_t copied = 0;
  uint64_t counted = 0;
  const uint64_t size = static_cast<uint64_t>(record.endOfFile.QuadPart);
  status = m_copier.Copy(
      source.Get(), file.Get(), size,
      [&](uint64_t bytes) {
        AddDone(bytes);
        counted += bytes;
        return StepProgress(ntSource.c_str(), false);
      },
      &copied);
  if (status != STATUS_SUCCESS) {
    if (status != STATUS_REQUEST_ABORTED &&
        (m_logReadFailure || m_copier.FailedStep() != CFileCopier::Step::kRead)) {
      KVLO_LOG(
          L"%s '%s' %08x", CFileCopier::StepName(m_copier.FailedStep()),
          m_copier.FailedStep() == CFileCopier::Step::kRead ? ntSource.c_str() : target.c_str(),
          status);
    }
    removePartial(status);
    return status;
  }
  // A short last chunk (a source that shrank) is not seen by the callback.
  AddDone(copied - counted);
  SetFileBasicInformation(file.Get(), &record, target.c_str());
  m_listing.Added(target, record.lastWriteTime);
  FileDone();
  return STATUS_SUCCESS;
}

}  // namespace KVLO
