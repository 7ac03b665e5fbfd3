// The overdue decision on histories of the test's own, recorded with a
// clock the test sets, and checked against a clock the test sets.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/OverdueWatch.h"
#include "core/Status.h"
#include "history/EventMedium.h"
#include "support/TestSupport.h"

namespace KVLO::Test {
namespace {

// The tests measure time in seconds from the base time, so a day is 86400; for example, -2 * kDay
// is two days before the base.
constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 24 * kHour;

// 14.12.2026 12:00:00 local time, moved by `seconds`.
SYSTEMTIME At(int64_t seconds) {
  SYSTEMTIME base{};
  base.wYear = 2026;
  base.wMonth = 12;
  base.wDay = 14;
  base.wHour = 12;
  FILETIME file{};
  ::SystemTimeToFileTime(&base, &file);
  // FILETIME counts 100-nanosecond ticks, hence the factor of 10,000,000. A negative `seconds`
  // becomes a large unsigned number whose addition wraps modulo 2^64, which moves the time back:
  // -2 * kDay is -1,728,000,000,000 ticks.
  const uint64_t ticks = ((static_cast<uint64_t>(file.dwHighDateTime) << 32) | file.dwLowDateTime) +
                         static_cast<uint64_t>(seconds * 10000000);
  file.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  file.dwLowDateTime = static_cast<DWORD>(ticks);
  SYSTEMTIME time{};
  ::FileTimeToSystemTime(&file, &time);
  return time;
}

// Fields below the second (milliseconds) and the day of the week are not compared, so two times
// match when they fall within the same second.
bool SameSecond(const SYSTEMTIME& a, const SYSTEMTIME& b) {
  return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDay == b.wDay && a.wHour == b.wHour &&
         a.wMinute == b.wMinute && a.wSecond == b.wSecond;
}

struct Record {
  int64_t at;  // seconds from the base time (negative: before it)
  int32_t code;
  NTSTATUS status;
};

// This differs from 0, which the cases use as the status of a pass that ended well.
constexpr NTSTATUS kNone = 1;  // a record without detail

// A history file holding `records`, read back by a new store.
class HistoryFile {
 public:
  // The writer's clock returns `now`, and `now` is set to each record's time before that record's
  // AddEvent, so every record is stamped with its own time. The writer's scope ends before a
  // second store is made to read the same directory.
  explicit HistoryFile(const std::vector<Record>& records) {
    SYSTEMTIME now{};
    {
      CEventMedium writer(dir.Path(), [&now] { return now; });
      for (const Record& record : records) {
        now = At(record.at);
        if (record.status == kNone) {
          writer.AddEvent(record.code);
        } else {
          writer.AddEvent(record.code, DetailStatus, static_cast<int32_t>(record.status));
        }
      }
    }
    history = std::make_unique<CEventMedium>(dir.Path());
  }
  KVLOTest::CScratchDir dir;
  std::unique_ptr<CEventMedium> history;
};

// Each case checks a new history against a limit of 7 days with the clock at `now`. It counts as
// overdue once `since` is at least 7 days back: -7 * kDay is overdue, -7 * kDay + 1 is not. A pass
// ending in KVLO_STATUS_FILES_FAILED counts as completed; an abort, a cut-off or a device error
// does not.
TEST(OverdueWatchTest, TheCountStartsAtTheNewestCompletedPassOrWhenTheJobCameToBe) {
  const struct {
    const char* name;
    std::vector<Record> records;
    int64_t now;
    bool overdue;
    int64_t since;
    bool completedBefore;
  } cases[] = {
      {"empty history: counted from the start of the watch", {}, 0, false, 0, false},
      {"recent completed pass",
       {{-20 * kDay, EventProgramStarted, kNone}, {-2 * kDay, EventPassEnded, 0}},
       0, false, -2 * kDay, true},
      {"old completed pass, later failed and cancelled ones do not count",
       {{-10 * kDay, EventPassStarted, kNone},
        {-10 * kDay, EventPassEnded, 0},
        {-5 * kDay, EventPassEnded, STATUS_DISK_FULL},
        {-3 * kDay, EventPassEnded, STATUS_REQUEST_ABORTED},
        {-1 * kDay, EventPassEnded, KVLO_STATUS_PASS_CUT_OFF}},
       0, true, -10 * kDay, true},
      {"failed files only: completed, and old",
       {{-8 * kDay, EventPassEnded, KVLO_STATUS_FILES_FAILED},
        {-4 * kDay, EventPassEnded, STATUS_NO_SUCH_DEVICE}},
       0, true, -8 * kDay, true},
      {"failed files only: completed, and recent",
       {{-9 * kDay, EventPassEnded, 0}, {-1 * kDay, EventPassEnded, KVLO_STATUS_FILES_FAILED}},
       0, false, -1 * kDay, true},
      {"exactly the days since the pass: overdue",
       {{-7 * kDay, EventPassEnded, 0}}, 0, true, -7 * kDay, true},
      {"one second short of the days: not yet",
       {{-7 * kDay + 1, EventPassEnded, 0}}, 0, false, -7 * kDay + 1, true},
      {"never completed: counted from the first successful save",
       {{-20 * kDay, EventProgramStarted, kNone},
        {-12 * kDay, EventJobSaved, STATUS_ACCESS_DENIED},
        {-9 * kDay, EventJobSaved, 0},
        {-2 * kDay, EventJobSaved, 0},
        {-1 * kDay, EventPassEnded, STATUS_DISK_FULL}},
       0, true, -9 * kDay, false},
      {"never completed, never saved: counted from the oldest record",
       {{-8 * kDay, EventProgramStarted, kNone}, {-8 * kDay + kHour, EventProgramEnded, kNone}},
       0, true, -8 * kDay, false},
      {"a completed pass in the future (the clock was set back): not overdue",
       {{-30 * kDay, EventProgramStarted, kNone}, {3 * kDay, EventPassEnded, 0}},
       0, false, 3 * kDay, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HistoryFile file(c.records);
    // The clock captures `c` and is asked for the time whenever the watch needs it.
    COverdueWatch watch([&] { return At(c.now); });
    watch.Start(*file.history);
    const COverdueWatch::Verdict verdict = watch.Check(7);
    EXPECT_EQ(verdict.overdue, c.overdue);
    EXPECT_TRUE(SameSecond(verdict.since, At(c.since)));
    EXPECT_EQ(verdict.completedBefore, c.completedBefore);
  }
}

TEST(OverdueWatchTest, APassOrTheFirstSaveRestartsTheCountAndTheBalloonComesOnceADay) {
  HistoryFile file({{-30 * kDay, EventProgramStarted, kNone}});
  int64_t now = 0;
  COverdueWatch watch([&] { return At(now); });
  watch.Start(*file.history);
  // The only record is 30 days old and there is neither a save nor a pass, so the count runs from
  // it: overdue at a limit of 7 days, not at 31.
  EXPECT_TRUE(watch.Check(7).overdue);
  EXPECT_FALSE(watch.Check(31).overdue);

  // The job comes to be now: the count starts again, once.
  watch.JobSaved();
  EXPECT_FALSE(watch.Check(7).overdue);
  // Only the first save restarts the count. The second save, 8 days later, leaves `since` at the
  // base, so the job is overdue again.
  now = 8 * kDay;
  watch.JobSaved();
  EXPECT_TRUE(watch.Check(7).overdue);
  EXPECT_TRUE(SameSecond(watch.Check(7).since, At(0)));

  // One balloon in 24 hours while overdue.
  EXPECT_TRUE(watch.TakeBalloonTurn(7));
  EXPECT_FALSE(watch.TakeBalloonTurn(7));
  // After a balloon turn, none comes for 86399 seconds; the next comes exactly one day later.
  now += kDay - 1;
  EXPECT_FALSE(watch.TakeBalloonTurn(7));
  now += 1;
  EXPECT_TRUE(watch.TakeBalloonTurn(7));

  // A completed pass clears it; saves after it change nothing.
  watch.PassCompleted();
  const SYSTEMTIME completed = At(now);
  EXPECT_FALSE(watch.Check(1).overdue);
  EXPECT_FALSE(watch.TakeBalloonTurn(1));
  EXPECT_TRUE(watch.Check(1).completedBefore);
  // One day after the completed pass, with a limit of 1 day, the save does not move `since` off
  // the pass's time.
  now += kDay;
  watch.JobSaved();
  EXPECT_TRUE(watch.Check(1).overdue);
  EXPECT_TRUE(SameSecond(watch.Check(1).since, completed));
}

}  // namespace
}  // namespace KVLO::Test
