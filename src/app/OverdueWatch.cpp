/*
 * Decides whether a job's backups are overdue by keeping one start time, both as local time and as
 * FILETIME ticks, and comparing the clock against it. Start walks the history newest first to pick
 * that time, PassCompleted and JobSaved move it while the program runs, and Check and
 * TakeBalloonTurn read it. Every reading of now goes through m_clock, so a test can hand in its
 * own clock.
 */
#include "app/OverdueWatch.h"

#include <cwchar>
#include <utility>

#include "core/Status.h"

namespace KVLO {

namespace {

// FILETIME counts 100-nanosecond ticks, 10,000,000 a second, which gives 864,000,000,000 a day; 7
// days are 6,048,000,000,000 ticks.
constexpr uint64_t kTicksPerDay = 24ull * 60 * 60 * 10000000;

// The ticks of a local time; nothing for a time that is no date.
std::optional<uint64_t> Ticks(const SYSTEMTIME& time) {
  FILETIME file{};
  // Fails for fields outside the calendar, such as a month of 13, and callers treat that as no
  // time.
  if (!::SystemTimeToFileTime(&time, &file)) return std::nullopt;
  return (static_cast<uint64_t>(file.dwHighDateTime) << 32) | file.dwLowDateTime;
}

// The status of an end record; nothing when the detail holds none.
std::optional<NTSTATUS> RecordedStatus(const CEvent& event) {
  if (event.DetailKind() != DetailStatus || event.Detail().empty()) return std::nullopt;
  wchar_t* end = nullptr;
  // Base 10 with a full parse required: "3221225473" and "-1073741823" both become 0xC0000001
  // through the 32-bit cast, while "12x" gives nothing.
  const long long value = std::wcstoll(event.Detail().c_str(), &end, 10);
  if (end == nullptr || *end != L'\0') return std::nullopt;
  return static_cast<NTSTATUS>(static_cast<uint32_t>(value));
}

}  // namespace

COverdueWatch::COverdueWatch(Clock clock) : m_clock(std::move(clock)) {}

bool COverdueWatch::IsCompleted(NTSTATUS status) {
  return status == STATUS_SUCCESS || status == KVLO_STATUS_FILES_FAILED;
}

void COverdueWatch::Start(const CEventMedium& history) {
  std::optional<SYSTEMTIME> newestCompleted;
  std::optional<SYSTEMTIME> firstSave;
  std::optional<SYSTEMTIME> oldest;
  history.ForEachNewestFirst([&](const CEvent& event) {
    if (!Ticks(event.Time())) return;  // a damaged record's time counts for nothing
    if (!newestCompleted && event.Code() == EventPassEnded) {
      const std::optional<NTSTATUS> status = RecordedStatus(event);
      // Only the first completed pass met on the walk is kept, and that is the newest.
      if (status && IsCompleted(*status)) newestCompleted = event.Time();
    }
    if (event.Code() == EventJobSaved && RecordedStatus(event) == STATUS_SUCCESS) {
      firstSave = event.Time();  // the walk ends at the oldest
    }
    oldest = event.Time();
  });
  m_completed = newestCompleted.has_value();
  m_fromSave = !m_completed && firstSave.has_value();
  m_since = newestCompleted ? *newestCompleted
            : firstSave     ? *firstSave
            : oldest        ? *oldest
                            : m_clock();
  m_sinceTicks = Ticks(m_since).value_or(0);
}

void COverdueWatch::PassCompleted() {
  m_since = m_clock();
  m_sinceTicks = Ticks(m_since).value_or(0);
  m_completed = true;
}

void COverdueWatch::JobSaved() {
  if (m_completed || m_fromSave) return;
  m_since = m_clock();
  m_sinceTicks = Ticks(m_since).value_or(0);
  m_fromSave = true;
}

COverdueWatch::Verdict COverdueWatch::Check(int days) const {
  Verdict verdict;
  verdict.since = m_since;
  verdict.completedBefore = m_completed;
  const std::optional<uint64_t> now = Ticks(m_clock());
  // A clock behind the start, or a day count of zero or less, returns the verdict with overdue
  // left false.
  if (!now || days <= 0 || *now < m_sinceTicks) return verdict;
  verdict.overdue = *now - m_sinceTicks >= static_cast<uint64_t>(days) * kTicksPerDay;
  return verdict;
}

bool COverdueWatch::TakeBalloonTurn(int days) {
  if (!Check(days).overdue) return false;
  const std::optional<uint64_t> now = Ticks(m_clock());
  if (!now) return false;
  // A clock set back before the last balloon does not block the turn; only a gap shorter than one
  // day does.
  if (m_lastBalloon && *now >= *m_lastBalloon && *now - *m_lastBalloon < kTicksPerDay) {
    return false;
  }
  m_lastBalloon = *now;
  return true;
}

}  // namespace KVLO
