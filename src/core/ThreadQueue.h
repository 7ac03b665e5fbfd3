// The bounded queue between the enumeration thread of a pass (producer) and
// its writing thread (consumer). All entries and their strings are allocated
// once; filling and taking entries reuses them.
#pragma once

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
  // Copies `length` characters; false (and the string unchanged) when they do not fit.
  bool Assign(const wchar_t* text, size_t length);
  bool Assign(const wchar_t* text);
  void Clear();
  const wchar_t* CStr() const { return m_buffer ? m_buffer.get() : L""; }
  wchar_t* Data() { return m_buffer.get(); }
  size_t Length() const { return m_length; }
  void SetLength(size_t length);

 private:
  std::unique_ptr<wchar_t[]> m_buffer;
  size_t m_length = 0;
};

struct QueueEntry {
  QueueEntry* next = nullptr;
  CQueueString strings[3];
  FileRecord record;
};

class CThreadQueue {
 public:
  // Creates the lock, both events (auto-reset, not signalled) and `capacity`
  // entries. When any part cannot be allocated the queue is left unusable
  // and InitStatus() tells why; a producer must not use it then.
  explicit CThreadQueue(uint64_t capacity);
  virtual ~CThreadQueue();
  CThreadQueue(const CThreadQueue&) = delete;
  CThreadQueue& operator=(const CThreadQueue&) = delete;

  NTSTATUS InitStatus() const { return m_initStatus; }

  // The entry at the write position, null when the queue is full.
  QueueEntry* GetWriteEntry();
  void CommitWrite();
  // The entry at the read position, null when the queue is empty.
  QueueEntry* GetReadEntry();
  void CommitRead();
  // The data event, armed when filled is below the low mark, else signalled.
  HANDLE GetReadEvent();
  // The space event, armed when filled is above the high mark, else signalled.
  HANDLE GetWriteEvent();
  bool IsEmpty();
  bool IsFull();

  uint64_t Capacity() const { return m_capacity; }
  uint64_t LowMark() const { return m_lowMark; }
  uint64_t HighMark() const { return m_highMark; }
  uint64_t Filled();

  static uint64_t LowMarkFor(uint64_t capacity);

 private:
  QueueEntry* Next(QueueEntry* entry) const { return entry->next ? entry->next : m_first; }
  void FreeEntries();

  CHandle m_dataEvent;
  CHandle m_spaceEvent;
  QueueEntry* m_first = nullptr;
  QueueEntry* m_write = nullptr;
  QueueEntry* m_read = nullptr;
  CCriticalSection m_lock;
  uint64_t m_filled = 0;
  uint64_t m_capacity = 0;
  uint64_t m_lowMark = 0;
  uint64_t m_highMark = 0;
  bool m_consumerWaiting = false;
  bool m_producerWaiting = false;
  NTSTATUS m_initStatus = 0;
};

}  // namespace KVLO
