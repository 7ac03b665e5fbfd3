// The backup job and its file "instructions.config" beside the executable.
// CConfiguration keeps the job in memory (the cached job) and reads the file
// only while the cached job is empty. One table of field descriptors in
// Configuration.cpp drives reading, writing, resetting and logging the
// fields: a new field is one line there (and its member here).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/Handles.h"
#include "core/Platform.h"
#include "files/ThreadBase.h"  // the bits of `parameter`

namespace KVLO {

class CEventMedium;

// What a pass does with the files it finds.
constexpr int32_t InstructionNone = 0;      // no backup, only the commands
constexpr int32_t InstructionCopy = 1;      // copy into a new folder named after date and time
constexpr int32_t InstructionAdd = 2;       // copy into the target folder
constexpr int32_t InstructionSynchron = 3;  // copy and mirror deletions

// When a pass starts.
constexpr int32_t StartEventNone = 0;
constexpr int32_t StartEventOnce = 1;             // at date and time
constexpr int32_t StartEventDaily = 2;            // every recur days at time
constexpr int32_t StartEventWeekly = 3;           // every recur weeks on the weekday bits, at time
constexpr int32_t StartEventDeviceConnected = 4;  // when the target device is attached
constexpr int32_t StartEventFilesChanged = 5;     // delay minutes after a change below a criterion

// The bits of `parameter` (ParameterComputerName, ParameterSubfolder,
// ParameterVolumePrefix) live with the target-path code in files/ThreadBase.h.

// Bits of `device_flags`.
constexpr int32_t DeviceFlagAttachable = 0x0001;  // an attachable disk whose arrival is reported

// `keep_versions`: how a dated job keeps its old versions.
constexpr int32_t KeepVersionsThinned = 0;  // all of 24 hours, one a day for 30 days, then weekly
constexpr int32_t KeepVersionsAll = 1;

// `overdue_days`: days without a completed pass before the program warns;
// 0 (not set) stands for the default.
constexpr int32_t kDefaultOverdueDays = 7;
constexpr int32_t kMaximumOverdueDays = 365;

// Bits of `weekday`: bit 0 Sunday to bit 6 Saturday.
constexpr uint16_t WeekdaySunday = 0x0001;
constexpr uint16_t WeekdayMonday = 0x0002;
constexpr uint16_t WeekdayTuesday = 0x0004;
constexpr uint16_t WeekdayWednesday = 0x0008;
constexpr uint16_t WeekdayThursday = 0x0010;
constexpr uint16_t WeekdayFriday = 0x0020;
constexpr uint16_t WeekdaySaturday = 0x0040;

// The backup job. A value-initialised record is the empty job: every number
// 0, every string and list empty.
struct JobConfiguration {
  int32_t instruction = InstructionNone;
  std::wstring device_path{};
  std::wstring device_desc{};
  uint64_t device_offset = 0;
  int32_t device_flags = 0;
  std::vector<std::wstring> criteria{};
  std::wstring subfolder{};
  std::vector<std::wstring> command{};
  uint16_t parameter = 0;
  int32_t start_event = StartEventNone;
  uint16_t weekday = 0;
  std::wstring date{};
  std::wstring time{};
  int32_t recur = 0;
  int32_t delay = 0;
  uint16_t display_settings = 0;
  int32_t keep_versions = KeepVersionsThinned;
  int32_t overdue_days = 0;
  // Not 0: the commands were taken over from a per-user install (where any
  // process of the user could write them) and do not run until an
  // administrator saves the job in the window, which clears it.
  int32_t commands_held = 0;

  // The days of `overdue_days`, the default for 0 and anything out of range.
  int32_t OverdueDays() const {
    return overdue_days > 0 && overdue_days <= kMaximumOverdueDays ? overdue_days
                                                                   : kDefaultOverdueDays;
  }

  bool operator==(const JobConfiguration&) const = default;
};

class CConfiguration {
 public:
  static constexpr const wchar_t* kFileName = L"instructions.config";

  // The job file is "instructions.config" in `directory` (a trailing
  // backslash is added when missing); saves are recorded in `history`.
  CConfiguration(std::wstring directory, CEventMedium& history);
  // The job file `fileName` in `directory`. Saves are recorded in `history`,
  // or, when it is null, in the process-wide history, which is then opened
  // by the first save only: reading a job never creates the history file.
  CConfiguration(std::wstring directory, std::wstring fileName, CEventMedium* history);
  virtual ~CConfiguration() = default;
  CConfiguration(const CConfiguration&) = delete;
  CConfiguration& operator=(const CConfiguration&) = delete;

  // The process-wide job, beside the executable, recording into the
  // process-wide history.
  static CConfiguration& Instance();

  // Copies the cached job into `job` (when given), reading the file first
  // when the cached job is empty. 0, or what IntializeFromFile returned.
  NTSTATUS GetCurrentConfiguration(JobConfiguration* job);
  // Reads the file into the cached job and copies it into `job` (when
  // given). 0, or STATUS_NO_SUCH_FILE (then `job` is left untouched).
  NTSTATUS IntializeFromFile(JobConfiguration* job);
  // Writes `job` to the file and makes it the cached job. Each value goes
  // between its element's tags with "&", "<" and ">" escaped, and is read
  // back only from a line that is that element (EscapeElementValue). The new
  // file lets only administrators, the system and the account read it
  // (OwnFileSecurityText). The file is
  // replaced whole in one step (one byte per character while every character
  // fits, else UTF-8 behind the byte-order mark). 0, or the status of the
  // step that failed (ReplaceFileWhole's; STATUS_INSUFFICIENT_RESOURCES;
  // STATUS_ILLEGAL_CHARACTER for a value holding CR or LF, which no line
  // holds) when the file could not be replaced: the previous file stays, and
  // the cached job stays the previous one (what is in effect). Records
  // EventJobSaved with the status: 0, or the failure's.
  NTSTATUS SetCurrentConfiguration(const JobConfiguration& job);

  // Replace the contents of the list with the cached entries. 0, or
  // STATUS_INSUFFICIENT_RESOURCES with the list left empty.
  NTSTATUS GetCriteria(std::vector<std::wstring>& criteria);
  NTSTATUS GetCommands(std::vector<std::wstring>& commands);

  // Whether the cached job (respectively `job`) can run: it has a start
  // event; it has a device path when it starts on device arrival; and it has
  // an instruction with criteria, or commands.
  bool IsRunnable();
  static bool IsRunnable(const JobConfiguration& job);

  // Single fields of the cached job.
  int32_t GetInstruction();
  std::wstring GetDevicePath();
  uint64_t GetDeviceOffset();
  std::wstring GetSubfolder();
  uint16_t GetParameter();
  int32_t GetStartEvent();
  int32_t GetDelay();

  std::wstring FilePath() const;

 private:
  // Empties `to` and appends copies of `from`; STATUS_INSUFFICIENT_RESOURCES
  // (logged under `operation`) when memory runs out.
  static NTSTATUS CopyListLocked(const std::vector<std::wstring>& from,
                                 std::vector<std::wstring>& to, const wchar_t* operation);
  bool IsLoadedLocked() const;
  void ResetCachedLocked();
  void ParseLineLocked(const std::wstring& line);

  std::wstring m_directory;
  std::wstring m_fileName;
  CEventMedium* m_history;
  CCriticalSection m_lock;
  JobConfiguration m_job;
};

}  // namespace KVLO
