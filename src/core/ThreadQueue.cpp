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
  if (!m_buffer || length >= kCapacity) return false;
  if (length) std::wmemmove(m_buffer.get(), text, length);
  m_buffer[length] = L'\0';
  m_length = length;
  return true;
}

bool CQueueString::Assign(const wchar_t* text) { return Assign(text, text ? std::wcslen(text) : 0); }

void CQueueString::Clear() {
  if (m_buffer) m_buffer[0] = L'\0';
  m_length = 0;
}

void CQueueString::SetLength(size_t length) {
  if (!m_buffer) return;
  if (length >= kCapacity) length = kCapacity - 1;
  m_buffer[length] = L'\0';
  m_length = length;
}

uint64_t CThreadQueue::LowMarkFor(uint64_t capacity) {
  uint64_t low = capacity / 4;
  if (low == 1 && capacity > 4) low = 2;
  return low;
}

CThreadQueue::CThreadQueue(uint64_t capacity)
    : m_capacity(capacity), m_lowMark(LowMarkFor(capacity)), m_highMark(capacity - m_lowMark) {
  NTSTATUS status = CreateNativeEvent(m_dataEvent, false, false);
  if (status == STATUS_SUCCESS) status = CreateNativeEvent(m_spaceEvent, false, false);
  if (status != STATUS_SUCCESS) {
    KVLO_LOG(L"CThreadQueue::CThreadQueue() events %08x", status);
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
               STATUS_INSUFFICIENT_RESOURCES);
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
  {
    CLock lock(m_lock);
    m_dataEvent.Reset();
    m_spaceEvent.Reset();
    FreeEntries();
  }
}

void CThreadQueue::FreeEntries() {
  QueueEntry* entry = m_first;
  while (entry) {
    QueueEntry* next = entry->next;
    delete entry;
    entry = next;
  }
  m_first = m_write = m_read = nullptr;
  m_filled = 0;
}

QueueEntry* CThreadQueue::GetWriteEntry() {
  CLock lock(m_lock);
  if (m_write == nullptr || m_filled >= m_capacity) return nullptr;
  return m_write;
}

void CThreadQueue::CommitWrite() {
  CLock lock(m_lock);
  if (m_write == nullptr || m_filled >= m_capacity) return;
  m_write = Next(m_write);
  ++m_filled;
  if (m_consumerWaiting && m_filled >= m_lowMark) {
    m_consumerWaiting = false;
    ::NtSetEvent(m_dataEvent.Get(), nullptr);
  }
}

QueueEntry* CThreadQueue::GetReadEntry() {
  CLock lock(m_lock);
  if (m_read == nullptr || m_filled == 0) return nullptr;
  return m_read;
}

void CThreadQueue::CommitRead() {
  CLock lock(m_lock);
  if (m_read == nullptr || m_filled == 0) return;
  m_read = Next(m_read);
  --m_filled;
  if (m_producerWaiting && m_filled <= m_highMark) {
    m_producerWaiting = false;
    ::NtSetEvent(m_spaceEvent.Get(), nullptr);
  }
}

HANDLE CThreadQueue::GetReadEvent() {
  CLock lock(m_lock);
  if (m_filled < m_lowMark) {
    m_consumerWaiting = true;
    ::NtResetEvent(m_dataEvent.Get(), nullptr);
  } else {
    m_consumerWaiting = false;
    ::NtSetEvent(m_dataEvent.Get(), nullptr);
  }
  return m_dataEvent.Get();
}

HANDLE CThreadQueue::GetWriteEvent() {
  CLock lock(m_lock);
  if (m_filled > m_highMark) {
    m_producerWaiting = true;
    ::NtResetEvent(m_spaceEvent.Get(), nullptr);
  } else {
    m_producerWaiting = false;
    ::NtSetEvent(m_spaceEvent.Get(), nullptr);
  }
  return m_spaceEvent.Get();
}

bool CThreadQueue::IsEmpty() {
  CLock lock(m_lock);
  return m_filled == 0;
}

bool CThreadQueue::IsFull() {
  CLock lock(m_lock);
  return m_filled == m_capacity;
}

uint64_t CThreadQueue::Filled() {
  CLock lock(m_lock);
  return m_filled;
}

}  // namespace KVLO
