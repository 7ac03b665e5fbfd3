// The bounded queue between the enumeration thread of a pass (producer) and
// its writing thread (consumer). All entries and their strings are allocated
// once; filling and taking entries reuses them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/Handles.h"
#include "core/Platform.h"

namespace KVLO {

// The file data an entry carries besides its strings.
struct FileRecord {
  uint64_t value = 0;
  LARGE_INTEGER creationTime{};
  LARGE_INTEGER lastAccessTime{};
  LARGE_INTEGER lastWriteTime{};
  LARGE_INTEGER changeTime{};
  LARGE_INTEGER endOfFile{};
  LARGE_INTEGER allocationSize{};
  ULONG attributes = 0;
  ULONG extra = 0;
};

// A fixed-capacity wide string owned by a queue entry.
class CQueueString {
 public:
  // Longest native path plus terminator.
  static constexpr size_t kCapacity = 32768;

  bool Allocate();
  // Copies `length` characters. When they do not fit (or nothing was
  // allocated) the string is emptied and the answer is false: the producer
  // then reports the file as failed (ProgressFileFailed) and does not commit
  // the entry, so no earlier text is ever taken for it.
  bool Assign(const wchar_t* text, size_t length);
  bool Assign(const wchar_t* text);
  void Clear();
  const wchar_t* CStr() const { return m_buffer ? m_buffer.get() : L""; }
  // kCapacity characters to write into directly; SetLength ends the text.
  wchar_t* Data() { return m_buffer.get(); }
  size_t Length() const { return m_length; }
  // Ends the text written through Data() after `length` characters; a
  // length of kCapacity or more empties the string and gives false.
  bool SetLength(size_t length);

 private:
  std::unique_ptr<wchar_t[]> m_buffer;
  size_t m_length = 0;
};

struct QueueEntry {
  QueueEntry* next = nullptr;
  CQueueString strings[3];
  FileRecord record;
};

// Shared by exactly one producer and one consumer thread. The count of
// filled entries and the two waiting flags are atomic and each position
// belongs to one side, so the queue has no lock: a thread terminated in the
// middle of a queue call leaves nothing held, and the other side still ends
// through the producer's handle or the cancel event. The contents of an
// entry belong to the producer between GetWriteEntry and CommitWrite and to
// the consumer between GetReadEntry and CommitRead.
class CThreadQueue {
 public:
  // Creates both events (auto-reset, not signalled) and `capacity` entries.
  // When any part cannot be allocated, or the capacity is 0, the queue is
  // left unusable and InitStatus() tells why; a producer must not use it then.
  explicit CThreadQueue(uint64_t capacity);
  virtual ~CThreadQueue();
  CThreadQueue(const CThreadQueue&) = delete;
  CThreadQueue& operator=(const CThreadQueue&) = delete;

  NTSTATUS InitStatus() const { return m_initStatus; }

  // Producer: the entry at the write position, null when the queue is full.
  QueueEntry* GetWriteEntry();
  // Producer: hands the entry over; wakes a waiting consumer once filled
  // reaches the low mark.
  void CommitWrite();
  // Consumer: the entry at the read position, null when the queue is empty.
  QueueEntry* GetReadEntry();
  // Consumer: gives the entry back; wakes a waiting producer once filled
  // drops to the high mark.
  void CommitRead();
  // Consumer: the data event, armed when filled is below the low mark, else
  // signalled.
  HANDLE GetReadEvent();
  // Producer: the space event, armed when filled is above the high mark,
  // else signalled.
  HANDLE GetWriteEvent();
  bool IsEmpty() const { return m_filled.load() == 0; }
  bool IsFull() const { return m_filled.load() >= m_capacity; }

  // Producer: returns once an entry can be written. STATUS_SUCCESS, or
  // STATUS_REQUEST_ABORTED when `cancel` is signalled, or the status of a
  // failed wait. STATUS_INVALID_PARAMETER without a cancel event.
  NTSTATUS WaitForSpace(HANDLE cancel);
  // Consumer, when the queue is empty: waits for entries, the end of the
  // producer and `cancel` at once. STATUS_SUCCESS only when the low mark of
  // entries is there (a data event set for entries taken meanwhile is
  // waited past), STATUS_NO_MORE_ENTRIES when `producer` (a thread
  // handle, may be null) has ended (take what is left, then finish),
  // STATUS_REQUEST_ABORTED when `cancel` is signalled (it wins over the
  // others), or the status of a failed wait. STATUS_INVALID_PARAMETER
  // without a cancel event.
  NTSTATUS WaitForData(HANDLE producer, HANDLE cancel);

  uint64_t Capacity() const { return m_capacity; }
  uint64_t LowMark() const { return m_lowMark; }
  uint64_t HighMark() const { return m_highMark; }
  uint64_t Filled() const { return m_filled.load(); }

  // A quarter of the capacity, 2 for capacities 5 to 7, and at least 1, so
  // that a waiting consumer is woken at the latest by the first entry.
  static uint64_t LowMarkFor(uint64_t capacity);
  // Capacity minus the low mark: at most capacity - 1, so that a waiting
  // producer is woken at the latest when one entry was taken.
  static uint64_t HighMarkFor(uint64_t capacity) { return capacity - LowMarkFor(capacity); }

 private:
  QueueEntry* Next(QueueEntry* entry) const { return entry->next ? entry->next : m_first; }
  void FreeEntries();

  CHandle m_dataEvent;
  CHandle m_spaceEvent;
  QueueEntry* m_first = nullptr;
  QueueEntry* m_write = nullptr;  // producer's
  QueueEntry* m_read = nullptr;   // consumer's
  std::atomic<uint64_t> m_filled{0};
  uint64_t m_capacity = 0;
  uint64_t m_lowMark = 0;
  uint64_t m_highMark = 0;
  std::atomic<bool> m_consumerWaiting{false};
  std::atomic<bool> m_producerWaiting{false};
  NTSTATUS m_initStatus = 0;
};

}  // namespace KVLO
