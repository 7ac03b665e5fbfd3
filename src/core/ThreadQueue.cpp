#include "core/ThreadQueue.h"

#include <cwchar>
#include <new>

#include "core/LogFile.h"
#include "core/NativeEvent.h"
#include "core/Status.h"

KVLO_LOG_MODULE("ThreadQueue");

namespace KVLO {

bool CQueueString::Allocate() {
  m_buffer.reset(new (std::nothrow) wchar_t[kCapacity]);
  if (!m_buffer) return false;
  m_buffer[0] = L'\0';
  m_length = 0;
  return true;
}

bool CQueueString::Assign(const wchar_t* text, size_t length) {
  if (!m_buffer || length >= kCapacity) {
    Clear();
    return false;
  }
  if (length) std::wmemmove(m_buffer.get(), text, length);
  m_buffer[length] = L'\0';
  m_length = length;
  return true;
}

bool CQueueString::Assign(const wchar_t* text) {
  return Assign(text, text ? std::wcslen(text) : 0);
}

void CQueueString::Clear() {
  if (m_buffer) m_buffer[0] = L'\0';
  m_length = 0;
}

bool CQueueString::SetLength(size_t length) {
  if (!m_buffer || length >= kCapacity) {
    Clear();
    return false;
  }
  m_buffer[length] = L'\0';
  m_length = length;
  return true;
}

uint64_t CThreadQueue::LowMarkFor(uint64_t capacity) {
  if (capacity == 0) return 0;
  uint64_t low = capacity / 4;
  if (low == 1 && capacity > 4) low = 2;
  // Below capacity 4 a quarter is 0, and a mark of 0 would let neither side
  // ever wait: the consumer would spin and the producer would find the
  // queue still full after its wait.
  return low < 1 ? 1 : low;
}

CThreadQueue::CThreadQueue(uint64_t capacity)
    : m_capacity(capacity), m_lowMark(LowMarkFor(capacity)), m_highMark(HighMarkFor(capacity)) {
  NTSTATUS status = CreateNativeEvent(m_dataEvent, false, false);
  if (status == STATUS_SUCCESS) status = CreateNativeEvent(m_spaceEvent, false, false);
  if (status != STATUS_SUCCESS) {
    KVLO_LOG(L"CThreadQueue::CThreadQueue() events %08x", StatusBits(status));
    m_initStatus = status;
    return;
  }
  if (capacity == 0) {
    m_initStatus = STATUS_INVALID_PARAMETER;
    return;
  }

  QueueEntry* last = nullptr;
  for (uint64_t i = 0; i < capacity; ++i) {
    QueueEntry* entry = new (std::nothrow) QueueEntry;
    bool complete = entry != nullptr;
    if (entry) {
      for (CQueueString& text : entry->strings) {
        if (!text.Allocate()) complete = false;
      }
    }
    if (!complete) {
      // A short chain would let the producer overtake the consumer: the
      // queue is unusable instead.
      delete entry;
      KVLO_LOG(L"CThreadQueue::CThreadQueue() entry %I64u of %I64u %08x", i, capacity,
               StatusBits(STATUS_INSUFFICIENT_RESOURCES));
      FreeEntries();
      m_initStatus = STATUS_INSUFFICIENT_RESOURCES;
      return;
    }
    if (last) {
      last->next = entry;
    } else {
      m_first = entry;
    }
    last = entry;
  }
  m_write = m_read = m_first;
}

CThreadQueue::~CThreadQueue() {
  // Both threads have ended when the owner destroys the queue.
  m_dataEvent.Reset();
  m_spaceEvent.Reset();
  FreeEntries();
}

void CThreadQueue::FreeEntries() {
  QueueEntry* entry = m_first;
  while (entry) {
    QueueEntry* next = entry->next;
    delete entry;
    entry = next;
  }
  m_first = m_write = m_read = nullptr;
  m_filled.store(0);
}

// The waiting flags follow one pattern on both sides. The waiting side
// disarms its event, raises its flag and then reads the count; the other
// side changes the count and then takes the flag. Whichever order the two
// run in, either the waiting side sees the new count or the other side sees
// the flag, and exactly one of them takes the flag back down and signals.
// The events are only touched with no lock held.

QueueEntry* CThreadQueue::GetWriteEntry() {
  if (m_write == nullptr || IsFull()) return nullptr;
  return m_write;
}

void CThreadQueue::CommitWrite() {
  if (m_write == nullptr || IsFull()) return;
  m_write = Next(m_write);
  const uint64_t filled = m_filled.fetch_add(1) + 1;
  if (filled >= m_lowMark && m_consumerWaiting.load() && m_consumerWaiting.exchange(false)) {
    ::NtSetEvent(m_dataEvent.Get(), nullptr);
  }
}

QueueEntry* CThreadQueue::GetReadEntry() {
  if (m_read == nullptr || IsEmpty()) return nullptr;
  return m_read;
}

void CThreadQueue::CommitRead() {
  if (m_read == nullptr || IsEmpty()) return;
  m_read = Next(m_read);
  const uint64_t filled = m_filled.fetch_sub(1) - 1;
  if (filled <= m_highMark && m_producerWaiting.load() && m_producerWaiting.exchange(false)) {
    ::NtSetEvent(m_spaceEvent.Get(), nullptr);
  }
}

HANDLE CThreadQueue::GetReadEvent() {
  ::NtResetEvent(m_dataEvent.Get(), nullptr);
  m_consumerWaiting.store(true);
  if (m_filled.load() >= m_lowMark && m_consumerWaiting.exchange(false)) {
    ::NtSetEvent(m_dataEvent.Get(), nullptr);
  }
  return m_dataEvent.Get();
}

HANDLE CThreadQueue::GetWriteEvent() {
  ::NtResetEvent(m_spaceEvent.Get(), nullptr);
  m_producerWaiting.store(true);
  if (m_filled.load() <= m_highMark && m_producerWaiting.exchange(false)) {
    ::NtSetEvent(m_spaceEvent.Get(), nullptr);
  }
  return m_spaceEvent.Get();
}

namespace {

// A wait status that is neither one of the handles nor an interruption:
// failures pass through, anything else ends the wait as aborted.
NTSTATUS UnexpectedWait(NTSTATUS wait) { return NT_SUCCESS(wait) ? STATUS_REQUEST_ABORTED : wait; }

bool Interrupted(NTSTATUS wait) { return wait == STATUS_USER_APC || wait == STATUS_ALERTED; }

}  // namespace

NTSTATUS CThreadQueue::WaitForSpace(HANDLE cancel) {
  if (cancel == nullptr) return STATUS_INVALID_PARAMETER;
  if (m_write == nullptr) return NT_SUCCESS(m_initStatus) ? STATUS_UNSUCCESSFUL : m_initStatus;
  while (IsFull()) {
    HANDLE handles[2] = {cancel, GetWriteEvent()};
    NTSTATUS wait = WaitForAny(handles, 2);
    if (wait == STATUS_WAIT_0) return STATUS_REQUEST_ABORTED;
    if (wait == STATUS_WAIT_0 + 1 || Interrupted(wait)) continue;
    KVLO_LOG(L"CThreadQueue::WaitForSpace() %08x", StatusBits(wait));
    return UnexpectedWait(wait);
  }
  return STATUS_SUCCESS;
}

NTSTATUS CThreadQueue::WaitForData(HANDLE producer, HANDLE cancel) {
  if (cancel == nullptr) return STATUS_INVALID_PARAMETER;
  if (m_read == nullptr) return NT_SUCCESS(m_initStatus) ? STATUS_UNSUCCESSFUL : m_initStatus;
  for (;;) {
    HANDLE handles[3] = {cancel, GetReadEvent(), producer};
    NTSTATUS wait = WaitForAny(handles, producer ? 3 : 2);
    if (wait == STATUS_WAIT_0) return STATUS_REQUEST_ABORTED;
    // The event can be set late, for entries taken since (the producer
    // clears the waiting flag of a later wait): only the entries count.
    if (wait == STATUS_WAIT_0 + 1) {
      if (m_filled.load() >= m_lowMark) return STATUS_SUCCESS;
      continue;
    }
    if (producer && wait == STATUS_WAIT_0 + 2) return STATUS_NO_MORE_ENTRIES;
    if (Interrupted(wait)) continue;
    KVLO_LOG(L"CThreadQueue::WaitForData() %08x", StatusBits(wait));
    return UnexpectedWait(wait);
  }
}

}  // namespace KVLO
