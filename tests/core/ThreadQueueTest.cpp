#include <gtest/gtest.h>

#include <cwchar>
#include <string>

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
  for (Case c : {Case{3, 0, 3}, Case{4, 1, 3}, Case{5, 2, 3}, Case{6, 2, 4}, Case{7, 2, 5},
                 Case{8, 2, 6}, Case{16, 4, 12}, Case{100, 25, 75}}) {
    CThreadQueue queue(c.capacity);
    ASSERT_EQ(queue.InitStatus(), STATUS_SUCCESS);
    EXPECT_EQ(queue.LowMark(), c.low) << "capacity " << c.capacity;
    EXPECT_EQ(queue.HighMark(), c.high) << "capacity " << c.capacity;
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

TEST(ThreadQueue, StringsRejectTextLongerThanCapacity) {
  CThreadQueue queue(1);
  QueueEntry* entry = queue.GetWriteEntry();
  ASSERT_NE(entry, nullptr);
  ASSERT_TRUE(entry->strings[0].Assign(L"kept"));
  std::wstring tooLong(KVLO::CQueueString::kCapacity, L'x');
  EXPECT_FALSE(entry->strings[0].Assign(tooLong.c_str()));
  EXPECT_STREQ(entry->strings[0].CStr(), L"kept");
  std::wstring longest(KVLO::CQueueString::kCapacity - 1, L'y');
  EXPECT_TRUE(entry->strings[0].Assign(longest.c_str()));
  EXPECT_EQ(entry->strings[0].Length(), longest.size());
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
  ASSERT_EQ(producer.CreateUserThread(1, 0, 0, KVLO::ThreadRoutine<Producer, &Producer::Body>, &body), 0u);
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
