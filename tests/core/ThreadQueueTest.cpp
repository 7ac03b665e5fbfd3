#include <gtest/gtest.h>

#include <atomic>
#include <cwchar>
#include <string>
#include <thread>

#include "Watchdog.h"
#include "core/Handles.h"
#include "core/NativeEvent.h"
#include "core/Status.h"
#include "core/ThreadObject.h"
#include "core/ThreadQueue.h"

using KVLO::CThreadQueue;
using KVLO::QueueEntry;

namespace {

bool Signalled(HANDLE event) { return ::WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

void Produce(CThreadQueue& queue, int value) {
  QueueEntry* entry = queue.GetWriteEntry();
  ASSERT_NE(entry, nullptr);
  entry->record.value = static_cast<uint64_t>(value);
  entry->strings[1].Assign(std::to_wstring(value).c_str());
  queue.CommitWrite();
}

int Consume(CThreadQueue& queue) {
  QueueEntry* entry = queue.GetReadEntry();
  if (entry == nullptr) return -1;
  int value = static_cast<int>(entry->record.value);
  EXPECT_EQ(std::wstring(entry->strings[1].CStr()), std::to_wstring(value));
  queue.CommitRead();
  return value;
}

}  // namespace

TEST(ThreadQueue, MarksFollowCapacity) {
  struct Case {
    uint64_t capacity, low, high;
  };
  // Below capacity 4 the low mark stays at 1, so the high mark is at most
  // capacity - 1: each side can always wait and is always woken.
  for (Case c : {Case{1, 1, 0}, Case{2, 1, 1}, Case{3, 1, 2}, Case{4, 1, 3}, Case{5, 2, 3},
                 Case{6, 2, 4}, Case{7, 2, 5}, Case{8, 2, 6}, Case{16, 4, 12}, Case{100, 25, 75}}) {
    CThreadQueue queue(c.capacity);
    ASSERT_EQ(queue.InitStatus(), STATUS_SUCCESS);
    EXPECT_EQ(queue.LowMark(), c.low) << "capacity " << c.capacity;
    EXPECT_EQ(queue.HighMark(), c.high) << "capacity " << c.capacity;
  }
}

// For every capacity: an empty queue lets the consumer wait and wakes it
// exactly when the low mark is reached; a full queue lets the producer wait
// and wakes it exactly when filled drops to the high mark.
TEST(ThreadQueue, EveryCapacityWaitsAndWakesAtItsMarks) {
  for (uint64_t capacity : {1, 2, 3, 4, 5, 6, 7, 8, 16}) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    CThreadQueue queue(capacity);
    ASSERT_EQ(queue.InitStatus(), STATUS_SUCCESS);
    HANDLE data = queue.GetReadEvent();
    EXPECT_FALSE(Signalled(data)) << "an empty queue must let the consumer wait";
    for (uint64_t i = 0; i < capacity; ++i) {
      Produce(queue, static_cast<int>(i));
      EXPECT_EQ(Signalled(data), i + 1 == queue.LowMark()) << "filled " << i + 1;
    }
    ASSERT_TRUE(queue.IsFull());
    HANDLE space = queue.GetWriteEvent();
    EXPECT_FALSE(Signalled(space)) << "a full queue must let the producer wait";
    for (uint64_t i = 0; i < capacity; ++i) {
      EXPECT_EQ(Consume(queue), static_cast<int>(i));
      EXPECT_EQ(Signalled(space), queue.Filled() == queue.HighMark())
          << "filled " << queue.Filled();
    }
  }
}

TEST(ThreadQueue, FifoAcrossWrapAround) {
  CThreadQueue queue(4);
  ASSERT_EQ(queue.InitStatus(), STATUS_SUCCESS);
  EXPECT_TRUE(queue.IsEmpty());
  EXPECT_EQ(queue.GetReadEntry(), nullptr);
  int next = 0, expected = 0;
  for (int round = 0; round < 5; ++round) {
    while (!queue.IsFull()) Produce(queue, next++);
    EXPECT_EQ(queue.GetWriteEntry(), nullptr);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Consume(queue), expected++);
  }
  while (!queue.IsEmpty()) EXPECT_EQ(Consume(queue), expected++);
  EXPECT_EQ(expected, next);
}

TEST(ThreadQueue, ConsumerWokenAtLowMarkNotFirstEntry) {
  CThreadQueue queue(16);
  HANDLE data = queue.GetReadEvent();  // empty: the consumer is now waiting
  EXPECT_FALSE(Signalled(data));
  for (int i = 0; i < 3; ++i) {
    Produce(queue, i);
    EXPECT_FALSE(Signalled(data)) << "woken after entry " << i + 1;
  }
  Produce(queue, 3);
  EXPECT_TRUE(Signalled(data));  // auto-reset: consumed by this wait
  EXPECT_FALSE(Signalled(data));
  // Asking for the event with enough entries present hands it out signalled.
  EXPECT_TRUE(Signalled(queue.GetReadEvent()));
}

// The data event set late, for entries a wait took already (a producer that
// clears the waiting flag after the consumer has begun its next wait does
// that), wakes no wait while the low mark of entries is not there.
TEST(ThreadQueue, ALateDataEventWithoutEntriesWakesNoWait) {
  CThreadQueue queue(16);
  KVLO::CHandle cancel(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  KVLO::CHandle producerEnd(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  const HANDLE data = queue.GetReadEvent();
  std::atomic<NTSTATUS> result{STATUS_PENDING};
  std::thread consumer([&] { result = queue.WaitForData(producerEnd.Get(), cancel.Get()); });
  ::Sleep(150);
  ::SetEvent(data);
  ::Sleep(250);
  EXPECT_EQ(result.load(), STATUS_PENDING);
  EXPECT_TRUE(queue.IsEmpty());
  ::SetEvent(producerEnd.Get());
  consumer.join();
  EXPECT_EQ(result.load(), STATUS_NO_MORE_ENTRIES);
}

TEST(ThreadQueue, ProducerWokenWhenFilledDropsToHighMark) {
  CThreadQueue queue(16);
  for (int i = 0; i < 16; ++i) Produce(queue, i);
  ASSERT_TRUE(queue.IsFull());
  HANDLE space = queue.GetWriteEvent();
  EXPECT_FALSE(Signalled(space));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Consume(queue), i);
    EXPECT_FALSE(Signalled(space)) << "woken at filled " << 16 - (i + 1);
  }
  EXPECT_EQ(Consume(queue), 3);  // filled is now 12
  EXPECT_EQ(queue.Filled(), 12u);
  EXPECT_TRUE(Signalled(space));
  // Below the high mark the event is handed out signalled.
  EXPECT_TRUE(Signalled(queue.GetWriteEvent()));
}

// A path that does not fit leaves an empty string, never the text of the
// file the entry carried before.
TEST(ThreadQueue, StringsTooLongAreEmptied) {
  CThreadQueue queue(1);
  QueueEntry* entry = queue.GetWriteEntry();
  ASSERT_NE(entry, nullptr);
  KVLO::CQueueString& text = entry->strings[0];
  const std::wstring tooLong(KVLO::CQueueString::kCapacity, L'x');
  ASSERT_TRUE(text.Assign(L"earlier file"));
  EXPECT_FALSE(text.Assign(tooLong.c_str()));
  EXPECT_STREQ(text.CStr(), L"");
  EXPECT_EQ(text.Length(), 0u);

  ASSERT_TRUE(text.Assign(L"earlier file"));
  EXPECT_FALSE(text.SetLength(KVLO::CQueueString::kCapacity));
  EXPECT_STREQ(text.CStr(), L"");
  EXPECT_EQ(text.Length(), 0u);

  const std::wstring longest(KVLO::CQueueString::kCapacity - 1, L'y');
  EXPECT_TRUE(text.Assign(longest.c_str()));
  EXPECT_EQ(text.Length(), longest.size());
  EXPECT_TRUE(text.SetLength(3));
  EXPECT_STREQ(text.CStr(), L"yyy");
}

TEST(ThreadQueue, ZeroCapacityIsUnusable) {
  CThreadQueue queue(0);
  EXPECT_NE(queue.InitStatus(), STATUS_SUCCESS);
  EXPECT_EQ(queue.GetWriteEntry(), nullptr);
  EXPECT_EQ(queue.GetReadEntry(), nullptr);
}

// The protocol the pass threads use, with real threads on both sides.
namespace {
struct Producer {
  CThreadQueue* queue;
  int count;
  NTSTATUS Body() {
    for (int i = 0; i < count; ++i) {
      if (queue->IsFull()) {
        HANDLE space = queue->GetWriteEvent();
        if (::WaitForSingleObjectEx(space, 30000, TRUE) != WAIT_OBJECT_0 && queue->IsFull()) {
          return STATUS_REQUEST_ABORTED;
        }
      }
      QueueEntry* entry = queue->GetWriteEntry();
      if (entry == nullptr) return STATUS_UNSUCCESSFUL;
      entry->record.value = static_cast<uint64_t>(i);
      queue->CommitWrite();
    }
    return STATUS_SUCCESS;
  }
};
}  // namespace

TEST(ThreadQueue, ProducerAndConsumerThreadsMoveEveryEntryInOrder) {
  constexpr int kCount = 20000;
  CThreadQueue queue(16);
  Producer body{&queue, kCount};
  KVLO::CThreadObject producer;
  ASSERT_EQ(
      producer.CreateUserThread(1, 0, 0, KVLO::ThreadRoutine<Producer, &Producer::Body>, &body),
      0u);
  ASSERT_EQ(producer.Resume(), 0u);

  int expected = 0;
  bool producerDone = false;
  for (;;) {
    while (QueueEntry* entry = queue.GetReadEntry()) {
      ASSERT_EQ(entry->record.value, static_cast<uint64_t>(expected));
      ++expected;
      queue.CommitRead();
    }
    if (producerDone) break;
    HANDLE handles[2] = {queue.GetReadEvent(), producer.GetHandle()};
    DWORD wait = ::WaitForMultipleObjectsEx(2, handles, FALSE, 30000, TRUE);
    ASSERT_TRUE(wait == WAIT_OBJECT_0 || wait == WAIT_OBJECT_0 + 1) << wait;
    if (wait == WAIT_OBJECT_0 + 1) producerDone = true;
  }
  EXPECT_EQ(producer.GetExitCode(), 0u);
  producer.Close(0);
  EXPECT_EQ(expected, kCount);
}

// The waits of the pass threads: the producer waits for space, the consumer
// for data or the producer's end, and both for the cancel event. Every
// capacity moves every entry in order.
namespace {
struct WaitingProducer {
  CThreadQueue* queue;
  HANDLE cancel;
  int count;
  NTSTATUS Body() {
    for (int i = 0; i < count; ++i) {
      NTSTATUS status = queue->WaitForSpace(cancel);
      if (status != STATUS_SUCCESS) return status;
      QueueEntry* entry = queue->GetWriteEntry();
      if (entry == nullptr) return STATUS_UNSUCCESSFUL;
      entry->record.value = static_cast<uint64_t>(i);
      entry->strings[2].Assign(std::to_wstring(i).c_str());
      queue->CommitWrite();
    }
    return STATUS_SUCCESS;
  }
};

// Sets `cancel` unless `done` is set within the time: a hang ends as a
// failed test instead of a stuck one.
class CCancelAfter {
 public:
  CCancelAfter(HANDLE cancel, DWORD milliseconds)
      : m_done(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        m_thread([this, cancel, milliseconds] {
          if (::WaitForSingleObject(m_done.Get(), milliseconds) == WAIT_TIMEOUT) {
            ::SetEvent(cancel);
          }
        }) {}
  ~CCancelAfter() {
    ::SetEvent(m_done.Get());
    m_thread.join();
  }

 private:
  KVLO::CHandle m_done;
  std::thread m_thread;
};
}  // namespace

TEST(ThreadQueue, WaitsOfBothSidesMoveEveryEntryForEveryCapacity) {
  for (uint64_t capacity : {1, 2, 3, 4, 5, 16}) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    constexpr int kCount = 1000;
    CThreadQueue queue(capacity);
    KVLO::CHandle cancel(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    CCancelAfter watchdog(cancel.Get(), 20000);
    WaitingProducer body{&queue, cancel.Get(), kCount};
    KVLO::CThreadObject producer;
    ASSERT_EQ(producer.CreateUserThread(
                  1, 0, 0, KVLO::ThreadRoutine<WaitingProducer, &WaitingProducer::Body>, &body),
              0u);
    ASSERT_EQ(producer.Resume(), 0u);

    int expected = 0;
    NTSTATUS status = STATUS_SUCCESS;
    while (status == STATUS_SUCCESS) {
      while (QueueEntry* entry = queue.GetReadEntry()) {
        ASSERT_EQ(entry->record.value, static_cast<uint64_t>(expected));
        ASSERT_EQ(std::wstring(entry->strings[2].CStr()), std::to_wstring(expected));
        ++expected;
        queue.CommitRead();
      }
      status = queue.WaitForData(producer.GetHandle(), cancel.Get());
    }
    EXPECT_EQ(status, STATUS_NO_MORE_ENTRIES);
    while (queue.GetReadEntry()) {
      ++expected;
      queue.CommitRead();
    }
    EXPECT_EQ(expected, kCount);
    producer.Close(5000);
  }
}

TEST(ThreadQueue, WaitsEndOnCancel) {
  KVLO::CHandle cancel(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  CThreadQueue queue(4);
  EXPECT_EQ(queue.WaitForData(nullptr, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(queue.WaitForSpace(nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(queue.WaitForSpace(cancel.Get()), STATUS_SUCCESS);  // not full: no wait
  for (int i = 0; i < 4; ++i) Produce(queue, i);
  ::SetEvent(cancel.Get());
  EXPECT_EQ(queue.WaitForSpace(cancel.Get()), STATUS_REQUEST_ABORTED);
  // The cancel event wins over waiting data.
  EXPECT_EQ(queue.WaitForData(nullptr, cancel.Get()), STATUS_REQUEST_ABORTED);
  ::ResetEvent(cancel.Get());
  EXPECT_EQ(queue.WaitForData(nullptr, cancel.Get()), STATUS_SUCCESS);

  CThreadQueue unusable(0);
  EXPECT_EQ(unusable.WaitForSpace(cancel.Get()), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(unusable.WaitForData(nullptr, cancel.Get()), STATUS_INVALID_PARAMETER);
}

// A producer terminated in the middle of queue calls (as Close does after
// the grace time) leaves the consumer free: it ends through the producer's
// handle when it waits on it, and through the cancel event when it does not.
// Whatever it took before came in order, without a loss or a repeat.
namespace {
struct BusyProducer {
  CThreadQueue* queue;
  HANDLE cancel;
  NTSTATUS Body() {
    for (uint64_t i = 0;; ++i) {
      while (queue->IsFull()) {
        HANDLE handles[2] = {cancel, queue->GetWriteEvent()};
        if (::WaitForMultipleObjectsEx(2, handles, FALSE, INFINITE, TRUE) == WAIT_OBJECT_0) {
          return STATUS_REQUEST_ABORTED;
        }
      }
      QueueEntry* entry = queue->GetWriteEntry();
      if (entry == nullptr) return STATUS_UNSUCCESSFUL;
      entry->record.value = i;
      queue->CommitWrite();
    }
  }
};

struct Consumer {
  CThreadQueue* queue;
  HANDLE producer;  // null: wait on data and cancel only
  HANDLE cancel;
  std::atomic<uint64_t> taken{0};
  std::atomic<bool> inOrder{true};
  NTSTATUS Body() {
    for (;;) {
      while (QueueEntry* entry = queue->GetReadEntry()) {
        if (entry->record.value != taken.load()) inOrder = false;
        ++taken;
        queue->CommitRead();
      }
      HANDLE handles[3] = {cancel, queue->GetReadEvent(), producer};
      DWORD wait = ::WaitForMultipleObjectsEx(producer ? 3 : 2, handles, FALSE, INFINITE, TRUE);
      if (wait == WAIT_OBJECT_0) return STATUS_REQUEST_ABORTED;
      if (wait == WAIT_OBJECT_0 + 2) return STATUS_SUCCESS;
    }
  }
};
}  // namespace

TEST(ThreadQueue, ProducerTerminatedMidQueueLeavesConsumerFree) {
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Abandoned, not destroyed, when the consumer hangs.
    auto* queue = new CThreadQueue(16);
    KVLO::CHandle cancel(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    BusyProducer producerBody{queue, cancel.Get()};
    KVLO::CThreadObject producer;
    ASSERT_EQ(producer.CreateUserThread(
                  1, 0, 0, KVLO::ThreadRoutine<BusyProducer, &BusyProducer::Body>, &producerBody),
              0u);
    const bool waitsOnProducer = round % 2 == 0;
    // The consumer's own handle of the producer: Close gives up the owner's.
    HANDLE copy = nullptr;
    ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), producer.GetHandle(),
                                  ::GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS));
    KVLO::CHandle producerHandle(copy);
    auto* consumerBody =
        new Consumer{queue, waitsOnProducer ? producerHandle.Get() : nullptr, cancel.Get()};
    KVLO::CThreadObject consumer;
    ASSERT_EQ(consumer.CreateUserThread(0, 0, 0, KVLO::ThreadRoutine<Consumer, &Consumer::Body>,
                                        consumerBody),
              0u);
    ASSERT_EQ(producer.Resume(), 0u);
    const uint64_t enough = 50 + 37 * static_cast<uint64_t>(round);
    for (int wait = 0; wait < 5000 && consumerBody->taken.load() < enough; ++wait) ::Sleep(1);
    producer.Close(0);
    if (!waitsOnProducer) ::SetEvent(cancel.Get());
    if (::WaitForSingleObject(consumer.GetHandle(), 5000) != WAIT_OBJECT_0) {
      ADD_FAILURE() << "the consumer did not end after its producer was terminated";
      cancel.Release();
      producerHandle.Release();
      return;  // queue and consumer abandoned
    }
    EXPECT_EQ(consumer.GetExitCode(),
              static_cast<DWORD>(waitsOnProducer ? STATUS_SUCCESS : STATUS_REQUEST_ABORTED));
    EXPECT_TRUE(consumerBody->inOrder.load());
    EXPECT_GE(consumerBody->taken.load(), enough);
    consumer.Close(0);
    delete consumerBody;
    delete queue;
  }
}
