// The producer of a backup pass: walks every source volume (or its shadow
// copy) and queues one element per file a criterion selects.
#pragma once

#include "files/SourceWalk.h"

namespace KVLO {

class CBrowseThread : public CSourceWalkThread {
 public:
  // The pass creates its queue with 16 entries.
  static constexpr uint64_t kQueueCapacity = 16;

  explicit CBrowseThread(uint64_t queueCapacity = kQueueCapacity);
  ~CBrowseThread() override;

  // Stores the inputs (not owned; they must outlive the thread).
  // STATUS_INVALID_PARAMETER when one is missing or the source map is
  // empty; the queue's failure when it could not be built.
  NTSTATUS InitializeThread(const SourceMap* sources, CVSSProtectionContainer* container,
                            const ShadowIndexMap* shadowIndexes);
  // Thread body: 0, STATUS_DEVICE_DATA_ERROR (a volume without criteria),
  // STATUS_INVALID_PARAMETER (no device), STATUS_INSUFFICIENT_RESOURCES,
  // STATUS_REQUEST_ABORTED, or a conversion failure.
  NTSTATUS StartUpBrowseMethod();
  static DWORD WINAPI ThreadProc(void* parameter) {
    return ThreadRoutine<CBrowseThread, &CBrowseThread::StartUpBrowseMethod>(parameter);
  }

  CThreadQueue& Queue() { return m_queue; }

 protected:
  NTSTATUS OnFileSelected(const SelectedFile& file) override;

 private:
  // The next free entry; waits while the queue is full (or until cancelled).
  NTSTATUS GetInsertElement(QueueEntry** element);

  CThreadQueue m_queue;
};

}  // namespace KVLO
