// Whether the job's backups are overdue: no pass has completed (ended with
// success, or with failed files only) for the job's number of days. The
// count starts at the newest completed pass in the history. Without one it
// starts when the job came to be: its first successful save in the history;
// without that (the history was cleared, or the job file was put there by
// hand) at the oldest record of the history; and with an empty history at
// the moment the watch starts (the program's first start).
//
// Times are local times, as the history records them, compared as
// FILETIME ticks: across a change of daylight saving time a day may count
// one hour more or less. User-interface thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "core/Platform.h"
#include "history/EventMedium.h"

namespace KVLO {

class COverdueWatch {
 public:
  // The local time now.
  using Clock = std::function<SYSTEMTIME()>;

  struct Verdict {
    bool overdue = false;
    // Where the count starts: the newest completed pass, or (when
    // `completedBefore` is false) the start described above.
    SYSTEMTIME since{};
    bool completedBefore = false;
  };

  explicit COverdueWatch(Clock clock = SystemLocalTime);

  // Whether a pass that ended with `status` completed.
  static bool IsCompleted(NTSTATUS status);

  // Starts the count from `history` (see above); forgets an earlier start.
  void Start(const CEventMedium& history);
  // A pass completed now.
  void PassCompleted();
  // The job was saved now: without a completed pass, and when the count
  // does not start at an earlier save already, it starts now (the job came
  // to be), as the next start will read it from the history.
  void JobSaved();
  // Overdue when at least `days` whole days (of 24 hours) have passed since
  // the count's start; a start in the future (the clock was set back) is
  // not overdue.
  Verdict Check(int days) const;
  // Whether the balloon that tells of the overdue backups is due now: true
  // while overdue, at most once in 24 hours; a true answer starts the next
  // 24 hours.
  bool TakeBalloonTurn(int days);

 private:
  Clock m_clock;
  SYSTEMTIME m_since{};
  uint64_t m_sinceTicks = 0;
  bool m_completed = false;
  bool m_fromSave = false;
  std::optional<uint64_t> m_lastBalloon;
};

}  // namespace KVLO
