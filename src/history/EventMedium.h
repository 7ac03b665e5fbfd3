// The history: what the program did (started, ended, job saved, disk looked
// at, pass started, pass ended), kept as an in-memory list ordered by time
// and as the file "history.event" beside the executable, to which every
// event is appended the moment it is recorded.
//
// The file is 8-bit text (core/ByteText.h): one byte per character while
// every record fits, UTF-8 behind the byte-order mark once one does not.
// The first record that needs UTF-8 in a one-byte file turns the whole file
// into the marked form (replaced in one step) before it is appended.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/ByteText.h"
#include "core/Handles.h"
#include "core/Platform.h"

namespace KVLO {

// Event codes. 0 means "no event" and is never recorded; the history page
// skips such entries (a file may still hold one).
constexpr int32_t EventNone = 0;
constexpr int32_t EventProgramStarted = 1;
constexpr int32_t EventProgramEnded = 2;
constexpr int32_t EventJobSaved = 3;        // DetailStatus: result of writing the job file
constexpr int32_t EventDeviceAttached = 4;  // DetailText: the disk's name
constexpr int32_t EventPassStarted = 5;     // none, or DetailText: the target device path
constexpr int32_t EventPassEnded = 6;       // DetailStatus: the pass's result
// DetailText: a criterion whose drive or folder was not there; the pass
// saved the others.
constexpr int32_t EventSourceMissing = 7;
// DetailText: the folder name of a version of a dated job that was deleted
// (thinned out, to make room, or left unfinished by an earlier pass).
constexpr int32_t EventVersionDeleted = 8;
// DetailText: the bytes (decimal) a dated pass lacked on the target after
// every version it may delete was gone; the pass wrote nothing.
constexpr int32_t EventVersionNoRoom = 9;
// DetailText: the version (its stamp) whose deletion freed less than half
// of what it was to free (the target keeps deleted files: a recycle bin,
// snapshots, deduplication); no further version was deleted for room.
constexpr int32_t EventVersionNoGain = 10;
// DetailText: the target folder whose lock file another pass held for some
// minutes; the pass waits for it.
constexpr int32_t EventPassWaits = 11;
// The highest code the program records.
constexpr int32_t EventLast = EventPassWaits;

// Detail kinds.
constexpr int32_t DetailNone = 0;
constexpr int32_t DetailStatus = 1;  // the detail text is a status in signed decimal
constexpr int32_t DetailText = 2;

// One event.
class CEvent {
 public:
  CEvent() = default;
  CEvent(int32_t code, const SYSTEMTIME& time, int32_t detailKind, std::wstring detail)
      : m_code(code), m_time(time), m_detailKind(detailKind), m_detail(std::move(detail)) {}
  virtual ~CEvent() = default;
  CEvent(const CEvent&) = default;
  CEvent& operator=(const CEvent&) = default;

  int32_t Code() const { return m_code; }
  // Local time. Events recorded in this run carry what the clock gave;
  // events read from the file carry year to second, day of week and
  // milliseconds 0.
  const SYSTEMTIME& Time() const { return m_time; }
  int32_t DetailKind() const { return m_detailKind; }
  // Empty for DetailNone; the status in signed decimal for DetailStatus
  // ("-1073741810" for 0xC000000E); the text for DetailText.
  const std::wstring& Detail() const { return m_detail; }

 private:
  int32_t m_code = EventNone;
  SYSTEMTIME m_time{};
  int32_t m_detailKind = DetailNone;
  std::wstring m_detail;
};

// The local time as GetLocalTime gives it.
SYSTEMTIME SystemLocalTime();

// The store. Every operation, the walks of the list included, holds the
// store's lock; inside it the store only does its own work and writes log
// lines.
//
// The list holds every record, as the file does: ordered by time, and
// events of the same second (a pass that starts and ends at once) in the
// order in which they were stored. An event whose time stamp has no valid
// date key (a damaged record such as month 13) is kept apart from the dated
// ones, ordered among such events by the order in which they were stored
// and placed before every dated event. A newest-first walk therefore lists
// them last.
class CEventMedium {
 public:
  static constexpr const wchar_t* kFileName = L"history.event";
  using LocalTimeSource = std::function<SYSTEMTIME()>;

  // The file is "history.event" in `directory` (a trailing backslash is
  // added when missing). Loads the file into the list, then keeps the file
  // open for appending until destruction. `localTime` is the clock of the
  // events recorded.
  explicit CEventMedium(std::wstring directory, LocalTimeSource localTime = SystemLocalTime);
  virtual ~CEventMedium();
  CEventMedium(const CEventMedium&) = delete;
  CEventMedium& operator=(const CEventMedium&) = delete;

  // The process-wide store, beside the executable.
  static CEventMedium& Instance();

  // Record an event without detail, with a text detail (callers pass
  // DetailText) or with a number written in signed decimal (callers pass
  // DetailStatus and a status). Failures are only logged.
  void AddEvent(int32_t code);
  void AddEvent(int32_t code, int32_t detailKind, const std::wstring& text);
  void AddEvent(int32_t code, int32_t detailKind, int32_t number);

  // Empties the list and the file; later records start the file anew. The
  // file is replaced by an empty one in one step; when that fails it keeps
  // its records (logged), the list is emptied all the same, and later
  // records are appended behind the old ones.
  void ClearEvents();

  // Walks the list newest first, holding the store's lock for the whole
  // walk. The callback must not record or clear events (it would change the
  // list under the walk).
  void ForEachNewestFirst(const std::function<void(const CEvent&)>& visit) const;
  // A copy of the list, newest first, taken under the lock.
  std::vector<CEvent> EventsNewestFirst() const;

  // True while the file is open for writing.
  bool IsFileOpen() const;
  std::wstring FilePath() const;

  // The date key of a local time: SystemTimeToVariantTime of year to second
  // (milliseconds and day of week are not part of it). False when the
  // conversion fails or does not convert back to the same year, month, day,
  // hour, minute and second.
  static bool ComputeDateKey(const SYSTEMTIME& time, double& key);

 private:
  struct DateKey {
    bool valid = false;
    double value = 0.0;     // valid keys: the OLE automation date
    uint64_t sequence = 0;  // order of storage
  };
  struct DateKeyLess {
    bool operator()(const DateKey& a, const DateKey& b) const {
      if (a.valid != b.valid) return !a.valid;
      if (a.valid && a.value != b.value) return a.value < b.value;
      return a.sequence < b.sequence;
    }
  };

  NTSTATUS InitializeEvents();
  void OpenLocked();
  bool PrepareAppendLocked();
  void RewriteAsUtf8Locked();
  bool WriteBytesLocked(const std::string& bytes);
  void WriteRecordLocked(const std::vector<std::wstring>& lines);
  void StoreLocked(CEvent&& event);
  void AddEventLocked(int32_t code, int32_t detailKind, const std::wstring* text,
                      const int32_t* number);

  std::wstring m_directory;
  LocalTimeSource m_localTime;
  mutable CCriticalSection m_lock;
  // Open for appending and for reading the file's first and last bytes.
  CFileHandle m_file;
  // Whether the form below is known and the file ends with a line end; set
  // before the first record after each open.
  bool m_appendReady = false;
  TextForm m_form = TextForm::kOneByte;
  std::map<DateKey, CEvent, DateKeyLess> m_events;
  uint64_t m_stored = 0;
};

}  // namespace KVLO
