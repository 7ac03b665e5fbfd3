// One backup pass: the job's commands before it, the sources grouped by
// volume, a shadow copy per source volume, the space calculation, the
// enumeration and the writing thread side by side, the commands after it.
// Runs on the calling thread (the worker loop's, or the runner's) and ends
// with one status; everything it creates lives for one StartUp call.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/PassStop.h"
#include "core/Platform.h"
#include "devices/DiskMgmt.h"
#include "devices/VSSWorker.h"
#include "devices/VssComponentsFactory.h"
#include "engine/PassLockFile.h"
#include "files/FileElement.h"
#include "files/HardLinker.h"
#include "files/VersionBase.h"
#include "files/TargetRecord.h"
#include "files/VersionStore.h"
#include "files/WriterThread.h"

namespace KVLO {

class CCopyThread;
class CEventMedium;
class CTemplateSource;
class CThreadObject;

class CMainWorker {
 public:
  // How long the pass lets its threads see a cancellation before it closes
  // them, and the grace time of each Close.
  static constexpr DWORD kCancelSettleMs = 2500;
  static constexpr DWORD kCloseGraceMs = 2000;

  // The services a pass uses; tests replace them.
  static constexpr DWORD kCancelledCommandsMs = 8000;
  // The longest criterion a pass looks for: the longest path the system
  // accepts. A longer one is reported as a failed entry.
  static constexpr size_t kMaxCriterionLength = 32766;
  // How long a pass waits after taking its start time before it reads a
  // source: more than a tick of the clocks file systems stamp changes with.
  static constexpr DWORD kChangeTimeTickMs = 20;

  struct Setup {
    // Device catalogue and volume space; null: the process's.
    CDiskMgmt* disks = nullptr;
    // How shadow copies are made; null: the system's.
    CVssComponentsFactory* shadowCopies = nullptr;
    // Date and time for the dated folder; null: the system clock.
    CTemplateSource* clock = nullptr;
    // The entry that divides the commands before the pass from those after
    // it; empty: the resource library's text for it.
    std::wstring separator;
    // Where a criterion whose source is not there is recorded
    // (EventSourceMissing); null: nowhere.
    CEventMedium* history = nullptr;
    // How long the commands after a cancelled pass may run before they are
    // ended (shutdown and the end of the session cancel a pass and wait
    // for the worker only so long).
    DWORD cancelledCommandsMs = kCancelledCommandsMs;
    // How a dated pass shares unchanged files with the version before it;
    // null: the system's hard links.
    CHardLinker* linker = nullptr;
    // How long a pass waits for another pass's lock file before the history
    // says so (EventPassWaits, once).
    DWORD lockNoteMs = CPassLockFile::kNoteAfterMs;
    // Whether the pass flushes what it writes before it trusts it (see
    // CWriterThread::FlushWrites; off only to measure what that costs).
    bool flush = true;
  };

  // What the pass has done so far; read from any thread while StartUp runs
  // (and after it: the figures of the last pass).
  struct Progress {
    uint64_t files = 0;        // files the writing thread has finished (copied or up to date)
    uint64_t bytesDone = 0;    // their bytes
    uint64_t bytesNeeded = 0;  // what the space calculation has totalled so far
    uint64_t failedFiles = 0;  // files and folders reported as failed (ProgressFileFailed)
  };

  // Free and used bytes of the target's volume (0 and 0 when unknown: the
  // space calculation then checks nothing).
  struct TargetSpace {
    uint64_t freeBytes = 0;
    uint64_t usedBytes = 0;
  };

  CMainWorker();
  explicit CMainWorker(Setup setup);
  virtual ~CMainWorker();
  CMainWorker(const CMainWorker&) = delete;
  CMainWorker& operator=(const CMainWorker&) = delete;

  // One pass. `targetRoot` is the found target (no final backslash needed),
  // `instruction` one of the Instruction* values, `parameter` the Parameter*
  // bits. STATUS_INVALID_PARAMETER without a target; otherwise the backup's
  // status when it is not 0, else the post-commands' status.
  //
  // The commands before the separator entry (equal to it ignoring case) run
  // as one batch before the backup, those after it as one batch after it. A
  // command list without a separator is a commands-only job: its commands
  // run and nothing is saved. An empty list runs the backup alone. A
  // pre-command batch that cannot be written or started skips the backup and
  // is the result; the commands' own exit codes never count.
  //
  // The post-commands run after every backup, a failed or cancelled one
  // included; they can be cancelled only when the pass was not. With
  // `commandsHeld` (commands taken over that wait for an administrator) no
  // command runs: the backup runs alone, a commands-only job does nothing.
  //
  // A criterion whose drive or folder is not there is reported by name
  // (ProgressFileFailed with STATUS_NO_SUCH_DEVICE or
  // STATUS_OBJECT_PATH_NOT_FOUND and the criterion; EventSourceMissing in
  // the set-up's history), counted as failed and left out: nothing is saved
  // or mirrored for it, the others are saved.
  //
  // Results of the backup: STATUS_UNSUCCESSFUL when the job has no criterion
  // at all; BuildOperatingInstructions' failure; STATUS_REQUEST_ABORTED when
  // the cancel state was set; the first failing thread's exit code (such as
  // STATUS_DISK_FULL from the space calculation); else the writing thread's,
  // and KVLO_STATUS_FILES_FAILED in place of 0 when the pass ran to its end
  // with files or folders it reported as failed (GetProgress().failedFiles
  // counts them). A thread's failure stops this pass's threads only: the
  // process-wide cancel state is the user's (a user's cancellation stays
  // set when StartUp returns; the caller resets it). Every shadow copy is
  // given back before StartUp returns.
  NTSTATUS StartUp(int32_t instruction, const std::vector<std::wstring>& criteria,
                   const std::wstring& targetRoot, const std::wstring& subfolder,
                   const std::vector<std::wstring>& commands, uint16_t parameter,
                   bool commandsHeld = false);

  // Groups the criteria by source volume, keyed by volume GUID name
  // (\\?\Volume{...}\; a network drive by its remote name), with each
  // criterion relative to its volume root ("*" for the root itself). The
  // criteria are taken in sorted order. A criterion on no volume that is
  // there (a drive letter the catalogue does not list, a root with no volume
  // name behind it) is left out and added to `absent` (in sorted order).
  // Always 0: a criterion that cannot be placed is no failure of the pass.
  NTSTATUS BuildOperatingInstructions(const std::vector<std::wstring>& criteria,
                                      SourceMap& instructions, std::vector<std::wstring>& absent);

  // Runs the space calculation, the enumeration and the writing thread the
  // instruction selects (InstructionCopy, InstructionAdd, InstructionSynchron;
  // any other: STATUS_INVALID_PARAMETER, no thread started) and waits for
  // them. Ends when the writing thread has ended (and, after its success,
  // the others too), when a thread fails (the pass's stop then ends the
  // others) or when the cancel state is set;
  // every thread has ended when it returns (one that did not end within
  // kCloseGraceMs of being told to stop is terminated). The space
  // calculation refuses (STATUS_DISK_FULL) sources beyond the free space for
  // a copy pass, beyond free + used space (the volume's size: the target
  // holds the unchanged files already) for an add or mirror pass; nothing
  // when `space` is unknown (both 0). A target root that is a volume GUID
  // path is written through the volume's drive letter when it has one.
  NTSTATUS CopyToTargetDevice(int32_t instruction, const std::wstring& targetRoot,
                              const std::wstring& subfolder, uint16_t parameter,
                              const TargetSpace& space, const SourceMap& instructions,
                              CVSSProtectionContainer& container, const ShadowIndexMap& snapshots);

  // Interprets one wait of CopyToTargetDevice: `waitResult` is the native
  // wait's status over `handles` (`count` of them: the running threads'
  // handles in list order, then the cancel event); `threads` is the thread
  // list, the writing thread last. Sets `stop` when the wait loop must end.
  //   failed wait (negative)             -> that status, `stop` untouched
  //   index beyond the handles, no threads -> STATUS_INVALID_PARAMETER
  //   an APC or alert ended the wait     -> 0, wait again
  //   the cancel event                   -> STATUS_REQUEST_ABORTED after the
  //                                          settle time, `stop` set
  //   the writing thread                 -> `stop` set; its exit code
  //   another thread                     -> 0 (`stop` cleared) when it
  //                                          succeeded, else its exit code
  //                                          and `stop` set
  //   a handle of no listed thread       -> STATUS_UNSUCCESSFUL
  // A failing thread, like the cancel event, sets the pass's stop, and the
  // settle time passes before its code is returned, so the other threads can
  // stop by themselves.
  NTSTATUS AnalyzeWaitResult(NTSTATUS waitResult, const std::vector<CThreadObject*>& threads,
                             const HANDLE* handles, ULONG count, bool& stop);

  Progress GetProgress() const;

  // How the next dated passes keep old versions (the job's keep_versions;
  // thinned until set).
  void SetVersionKeeping(KeepVersions keep) { m_keep = keep; }

  // The folder the writing thread of a pass to `targetRoot` writes below
  // (the dated folder of a copy pass lies inside it), its templates
  // expanded: the folder the pass lock is taken on.
  std::wstring WriterFolder(const std::wstring& targetRoot, const std::wstring& subfolder,
                            uint16_t parameter) const;

 private:
  // The target root the writing thread is given. A volume GUID path goes
  // through the volume's drive letter when it has one, as the enumeration
  // reads its sources: the same tree, and a form every platform opens below
  // (under Wine \\??\\Volume{...}\\ names the volume device, not its root
  // directory).
  static std::wstring WriterTargetRoot(const std::wstring& targetRoot);
  // Steps of StartUp between the pre- and the post-commands.
  NTSTATUS Backup(int32_t instruction, const std::vector<std::wstring>& criteria,
                  const std::wstring& targetRoot, const std::wstring& subfolder, uint16_t parameter,
                  CVSSProtectionContainer& container);
  // The separator entry: the set-up's, else the resource library's.
  std::wstring CommandSeparator() const;
  // Reports a criterion whose source is not there (`status` says why) and
  // counts it as failed. STATUS_REQUEST_ABORTED when the report was refused.
  NTSTATUS SourceMissing(const std::wstring& criterion, NTSTATUS status);
  // Leaves out of `instructions` (and reports) each criterion whose folder
  // is not there now, and each volume left without criteria.
  NTSTATUS LeaveOutMissingFolders(SourceMap& instructions);
  CDiskMgmt Disks() const;

  // What a dated pass knows of its versions folder before its threads start.
  struct VersionPlan {
    CHandle folder;         // the versions folder, held
    std::wstring ntFolder;  // its NT path, final backslash
    std::vector<VersionFolder> versions;  // the program's versions, in the order they were made
    // The newest complete version: never deleted, for room or by thinning,
    // whether or not the new version links to it (empty name: none).
    VersionFolder newestComplete;
    // What the new version links to: the newest complete version and an
    // unfinished version of a pass that did not complete, newer than it
    // (none where the file system holds no links).
    BaseVersions build;
    // The bytes the pass that made build.partial lacked (made room for too).
    uint64_t shortfall = 0;
  };
  // Opens (makes) the versions folder below `folder` (WriterFolder),
  // finishes what earlier passes left: a deletion begun goes on, a version
  // whose pass completed gets its finished name, and of the unfinished
  // versions of passes that did not complete the newest one after the
  // newest complete version is kept to build on and the others go (a
  // record each). Names what the new version builds on. 0, or why the
  // versions folder cannot be used.
  NTSTATUS PrepareVersions(const std::wstring& folder, VersionPlan& plan);
  // Thins the versions as m_keep says (skipped while the clock reads earlier
  // than the stamp of the version made last), then, while `needed` bytes
  // (and the shortfall recorded) are not free, deletes the shortest run of
  // the oldest made versions that one measurement proves frees enough:
  // never the newest complete version or what the new one builds on. It
  // stops when a deletion did not raise the free space by half of what it
  // was to free (EventVersionNoGain). A record per deleted version. 0;
  // STATUS_DISK_FULL (and an EventVersionNoRoom record with the bytes
  // missing) when no run frees enough, the measurement fails, or the
  // deletions fell short; nothing is written.
  NTSTATUS MakeRoom(VersionPlan& plan, uint64_t needed);
  // The end of a dated pass with `result`: a completed one gets its
  // finished name (CCopyThread::FinishVersion) and the partial version it
  // built on goes; one that ran out of room records the `shortfall` in its
  // version's mark. The pass's result.
  NTSTATUS EndVersion(VersionPlan& plan, CCopyThread& copy, NTSTATUS result, uint64_t shortfall);
  // The end of a dated pass that does not fit: logged, recorded with the
  // bytes missing. STATUS_DISK_FULL.
  NTSTATUS NoRoom(uint64_t wanted, uint64_t free);
  // Deletes one listed version and records it; it leaves the plan's list
  // (which is listed again after a failure).
  NTSTATUS DeleteOneVersion(VersionPlan& plan, const VersionFolder& version);

  // A mirror's criteria on a drive letter where another volume stands now
  // than the one m_record remembers for it: reported as not there
  // (SourceMissing) and left out of `criteria`, so nothing is deleted for
  // them. Letters not remembered yet are remembered.
  NTSTATUS LeaveOutOtherVolumes(std::vector<std::wstring>& criteria);

  Setup m_setup;
  KeepVersions m_keep = KeepVersions::kThinned;
  // When the running pass started (UTC, 100 ns since 1601): taken by StartUp
  // once the lock file is held, a clock tick before its shadow copies and
  // any source is read; 0 where CopyToTargetDevice runs without StartUp
  // (it then takes its own).
  LONGLONG m_passStart = 0;
  // What an add or mirror pass found remembered at its target folder
  // (TargetRecord.h).
  TargetRecord m_record;
  // The figures GetProgress reads.
  std::atomic<uint64_t> m_needed{0};
  WriterCounters m_written;
  // What the enumeration reported as failed.
  std::atomic<uint64_t> m_walkFailures{0};
  // Stops the threads of the running pass.
  CPassStop m_stop;
};

}  // namespace KVLO
