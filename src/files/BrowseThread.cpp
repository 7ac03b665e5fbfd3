/*
 * Fills the pass's queue from the source walk. InitializeThread drops the previous walk's
 * resources, returns a queue build failure unchanged, and only then stores the inputs. The thread
 * body walks the volumes and releases the walk's resources whatever the result. Each selected file
 * takes one queue entry, gets its device root, path, volume letter and directory times, sizes and
 * attributes, and is then committed. A full queue blocks the walk until space frees or the stop
 * event ends the wait.
 */
#include "files/BrowseThread.h"

#include "core/CommunicationObject.h"
#include "core/LogFile.h"

KVLO_LOG_MODULE("BrowseThread");

namespace KVLO {

CBrowseThread::CBrowseThread(uint64_t queueCapacity)
    : CSourceWalkThread(L"CBrowseThread", ProgressStep, true), m_queue(queueCapacity) {}

CBrowseThread::~CBrowseThread() = default;

NTSTATUS CBrowseThread::InitializeThread(const SourceMap* sources,
                                         CVSSProtectionContainer* container,
                                         const ShadowIndexMap* shadowIndexes) {
  ReleaseWalkResources();
  if (m_queue.InitStatus() != STATUS_SUCCESS) {
    KVLO_LOG(L"CBrowseThread::InitializeThread() queue %08x", m_queue.InitStatus());
    return m_queue.InitStatus();
  }
  return SetInputs(sources, container, shadowIndexes);
}

NTSTATUS CBrowseThread::StartUpBrowseMethod() {
  if (m_sources == nullptr) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = WalkVolumes();
  ReleaseWalkResources();
  return status;
}

NTSTATUS CBrowseThread::GetInsertElement(QueueEntry** element) {
  *element = nullptr;
  // Only a full queue waits; a stop or failed wait returns that status with *element still null.
  if (m_queue.IsFull()) {
    NTSTATUS status = m_queue.WaitForSpace(StopEventOf(m_stop));
    if (status != STATUS_SUCCESS) return status;
  }
  *element = m_queue.GetWriteEntry();
  return *element ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS CBrowseThread::OnFileSelected(const SelectedFile& file) {
  QueueEntry* element = nullptr;
  NTSTATUS status = GetInsertElement(&element);
  if (status != STATUS_SUCCESS) {
    KVLO_LOG(L"GetInsertElement %08x", status);
    return status;
  }
  const FILE_BOTH_DIR_INFORMATION& entry = *file.entry;
  if (!element->strings[kElementRoot].Assign(m_deviceRoot.c_str(), m_deviceRoot.size()) ||
      !element->strings[kElementPath].Assign(file.devicePath->c_str(), file.devicePath->size()) ||
      !element->strings[kElementVolumeLetter].Assign(m_volumeLetter.c_str(),
                                                     m_volumeLetter.size())) {
    // Not committed: the entry is filled again for the next file.
    KVLO_LOG(L"CBrowseThread::OnFileSelected() name too long %s", file.devicePath->c_str());
    return ItemFailed(STATUS_NAME_TOO_LONG, *file.devicePath);
  }
  FileRecord& record = element->record;
  record.value = m_shadowIndex;
  record.creationTime = entry.CreationTime;
  record.lastAccessTime = entry.LastAccessTime;
  record.lastWriteTime = entry.LastWriteTime;
  record.changeTime = entry.ChangeTime;
  record.endOfFile = entry.EndOfFile;
  record.allocationSize = entry.AllocationSize;
  // An allocation smaller than the data is replaced by the size rounded past its last sector: 1000
  // bytes with 512-byte sectors gives (1000/512+1)*512 = 1024, while an exact 1024 still gains a
  // sector and gives 1536.
  if (record.allocationSize.QuadPart < record.endOfFile.QuadPart) {
    record.allocationSize.QuadPart =
        (record.endOfFile.QuadPart / m_bytesPerSector + 1) * m_bytesPerSector;
  }
  record.attributes = entry.FileAttributes;
  record.extra = 0;
  m_queue.CommitWrite();
  return STATUS_SUCCESS;
}

}  // namespace KVLO
