// What the three writing threads of a pass share: taking the elements of the
// enumeration's queue, building each element's target path, and creating a
// target file and copying its source into it.
#pragma once

#include <atomic>
#include <string>
#include <unordered_map>

#include "core/CommunicationObject.h"
#include "core/PassStop.h"
#include "core/PathTemplates.h"
#include "devices/VSSWorker.h"
#include "files/CopyHelper.h"
#include "files/FileCopy.h"
#include "files/FileElement.h"
#include "files/HardLinker.h"
#include "files/TargetChain.h"
#include "files/TargetListing.h"
#include "files/ThreadBase.h"
#include "files/VersionBase.h"

namespace KVLO {

// What a writing thread has finished, readable from any thread while it runs.
struct WriterCounters {
  std::atomic<uint64_t> files{0};   // elements copied, or found up to date at the target
  std::atomic<uint64_t> bytes{0};   // bytes copied or found up to date (as DoneBytes)
  std::atomic<uint64_t> failed{0};  // elements reported as failed
};

class CWriterThread : public CThreadBase {
 public:
  static constexpr DWORD kProgressMilliseconds = 750;

  ~CWriterThread() override;

  // Stores the inputs (strings copied; the rest not owned). `targetPath` is
  // the target's root folder in any form, `subFolder` the job's subfolder,
  // `flags` the Parameter* bits. STATUS_INVALID_PARAMETER when the queue, the
  // total or the container is missing.
  NTSTATUS InitializeThread(CThreadQueue* queue, HANDLE producer, std::atomic<uint64_t>* total,
                            CVSSProtectionContainer* container, const std::wstring& targetPath,
                            const std::wstring& subFolder, ULONG flags);

  // The folder the elements go below (base path + relative folder), known
  // after the thread's set-up.
  const std::wstring& TargetFolder() const { return m_targetFolder; }
  // Bytes copied or found up to date.
  uint64_t DoneBytes() const { return m_done.load(); }
  // Elements reported as failed (the pass went on without them).
  uint64_t FailedFiles() const { return m_failedFiles.load(); }
  // Adds what the thread finishes from now on to `counters` as well (null:
  // no longer). Set before the thread runs; `counters` must outlive it. An
  // element counts once it is copied or found up to date; a file that failed
  // does not count, its bytes copied before the failure do.
  void CountInto(WriterCounters* counters) { m_counters = counters; }
  // The pass's stop, set before the thread runs (null: the process-wide
  // cancel state alone stops the thread).
  void StopWith(CPassStop* stop) { m_stop = stop; }
  // The folder directly below the target folder that holds the copies being
  // written (known after the set-up; empty before).
  const std::wstring& TemporaryFolderName() const { return m_temporaryFolderName; }
  // How finely the file system of the folder keeps last-write times, in
  // 100 ns: 0 (exactly) unless it is FAT (two seconds) or exFAT (10 ms).
  static LONGLONG TimeGrainOf(const std::wstring& ntFolder);
  // When the pass that made the copies this pass compares with started (UTC,
  // 100 ns since 1601; 0: unknown). A source whose change time is later
  // changed after that pass read it: it is copied, whatever its size and
  // last-write time say. Set before the thread runs.
  void CompareChangesSince(LONGLONG passStart) { m_changedSince = passStart; }
  // Whether what the thread writes is flushed to the disk before it is
  // trusted: a copy that replaces an earlier one (add and mirror) before it
  // takes its name, a version before it is called finished (true unless a
  // measurement turns it off). Set before the thread runs.
  void FlushWrites(bool flush) { m_flush = flush; }

 protected:
  CWriterThread(const wchar_t* className, CTemplateSource& templates, ULONG bufferBytes);

  // Creates the target folder (base path + relative folder + `extra`,
  // expanded) when it is missing, or always with `alwaysCreate`; holds it
  // and the folder of the copies being written. With `held` (the folder
  // made and opened already, through handles) that handle becomes the root
  // and the folder is not opened again by its path.
  NTSTATUS SetUpTargetFolder(const std::wstring& relative, bool alwaysCreate,
                             CHandle* held = nullptr);
  // The folder the copies are written in until they are whole, directly
  // below the target folder: made hidden and system (kTemporaryCopyMark),
  // or one of the program's from a pass that was killed, whose copies are
  // deleted now. A folder of such a name without the mark is a user's and
  // is left alone (the next name is taken). Held until the copying ends,
  // then removed when empty.
  NTSTATUS OpenTemporaryFolder();
  void CloseTemporaryFolder();
  // The consumer loop: 0 once the queue is drained after the producer ended,
  // STATUS_REQUEST_ABORTED on cancellation, or the status of the element or
  // wait that ended it. A failure that belongs to one file is reported for
  // it (ProgressFileFailed) and the loop goes on; one of the target as a
  // whole (see EndsThePass and TargetFolderGone) ends it. A file that did
  // not fit on the target is one file's failure: the loop goes on with the
  // others and ends with STATUS_DISK_FULL instead of 0.
  NTSTATUS ConsumeQueue(bool add, NTSTATUS status);
  // The add decision and, where needed, the copy of one element: a copy
  // whose last-write time (as finely as the target keeps it) and size equal
  // the source's is kept, any other is replaced (a name that was not there when compared is never
  // replaced: STATUS_OBJECT_NAME_COLLISION, a failed file).
  NTSTATUS ProcessAdd(const QueueEntry& element);
  // The copy of one element into the dated folder. The second selection of
  // the file just handled is skipped; a name another source's copy took
  // already is a failed file (STATUS_OBJECT_NAME_COLLISION, with the source).
  NTSTATUS ProcessDated(const QueueEntry& element);
  // A file of a dated pass that the base version holds unchanged gets a
  // further name for that copy instead of a copy of its own: 0 once linked,
  // kCopyInstead when it must be copied (not held unchanged, the copy has
  // too many names, the target holds no links: then no further link is
  // tried), or the failure (a name that appeared, a folder that cannot be
  // made, a target gone).
  static constexpr NTSTATUS kCopyInstead = STATUS_MORE_PROCESSING_REQUIRED;
  NTSTATUS LinkUnchanged(const QueueEntry& element, const FileRecord& record,
                         const std::wstring& target, const std::wstring& subFolder,
                         HANDLE* folder);
  // Makes the folders on the way to `target` (each relative to the one
  // above, with the source folders' times) and gives its held folder.
  NTSTATUS MakeFolderOf(const QueueEntry& element, const std::wstring& target,
                        const std::wstring& subFolder, HANDLE* folder);
  // Makes the chain hold the folder of `target`: 0 and *folder, or null in
  // *folder when a folder on the way is missing (0 as well); otherwise the
  // failure (a link or a file in a folder's place, an unreadable folder).
  NTSTATUS ReachFolder(const std::wstring& target, HANDLE* folder);
  // Copies the element into a temporary file beside `target` and gives it
  // the name `target` once it is whole, with the source's size, times and
  // attributes (a copy whose times or attributes cannot be set is removed,
  // and its failure returned): with `replace` over an older copy, which
  // stays until then,
  // else STATUS_OBJECT_NAME_COLLISION when the name exists. A source that
  // cannot be opened or read leaves the target as it was. 0, or the failure.
  // A small file whose folder exists may go to the second copying thread
  // instead (0 at once; its failure is reported later, ReportHelperFailures).
  // `folder`: the held folder of `target`, null when it is still missing
  // (it is made, with the source folders' times).
  NTSTATUS CopyWhole(const QueueEntry& element, const FileRecord& record,
                     const std::wstring& target, const std::wstring& subFolder, bool replace,
                     HANDLE folder);
  // The copy itself, from the open `source` (closed once read) into a new
  // temporary file in the temporary folder, moved to its final name in the
  // held `folder` of job.target once it is whole. 0, or the failure:
  // *failedPath is the source when reading it failed, else left empty (the
  // failure is the target's).
  NTSTATUS Transfer(const CCopyHelper::Job& job, CHandle& source, CFileCopier& copier,
                    HANDLE folder, std::wstring* failedPath);
  // One job of the second copying thread: opens the source, then Transfer.
  NTSTATUS HelperCopy(const CCopyHelper::Job& job, CFileCopier& copier, HANDLE folder,
                      std::wstring* failedPath);
  static std::wstring SourceNtPath(const QueueEntry& element);
  // The element's record with the size, times and attributes the source
  // file itself gives now (a listing can be stale: a file held open for
  // writing, another name of a hard-linked file). 0, or the failure of the
  // query (the source is gone, cannot be asked).
  NTSTATUS AskSource(const QueueEntry& element, FileRecord& fresh) const;
  // Whether `fresh` changed after the pass the copies compared with started.
  // The pass start must be taken at least a clock tick before the pass
  // reads its first source (CMainWorker waits kChangeTimeTick after it):
  // file systems stamp change times from a clock that lags by up to a tick
  // (about 16 ms on Windows, a jiffy on Linux).
  bool ChangedSincePass(const FileRecord& fresh) const {
    return m_changedSince != 0 && fresh.changeTime.QuadPart > m_changedSince;
  }
  // Names of one target folder this add pass handled already, by their
  // upper case: a second source name that differs only in case would
  // replace the first one's copy. True when `target` is such a name (a
  // failed file then); else it is noted.
  bool CaseTwin(const std::wstring& target);
  static NTSTATUS OpenSource(const std::wstring& ntSource, CHandle& source);
  // Reports the failures of the second copying thread (FileFailed): 0, or
  // the first status that ends the pass.
  NTSTATUS ReportHelperFailures();
  // ConsumeQueue's loop, with the second copying thread running.
  NTSTATUS ConsumeElements(bool add, NTSTATUS status);
  // A failure of one file: ends the pass (the status comes back) when it is
  // one of the target as a whole, or the target folder is gone (its
  // status, see TargetFolderGone); else reports `path` as failed and gives 0
  // (STATUS_REQUEST_ABORTED when the report was refused).
  NTSTATUS FileFailed(NTSTATUS status, const std::wstring& path);
  // 0 while the target folder is there; else why not: STATUS_NO_SUCH_DEVICE
  // (or the status that ends a pass) when its volume is gone as well, the
  // failed query's status when the folder alone is gone.
  NTSTATUS TargetFolderGone();
  // Failures no other file of the target would escape: a full, missing,
  // write-protected or failing device, a lost connection, no memory, a
  // cancellation.
  static bool EndsThePass(NTSTATUS status);
  // Bookkeeping of finished work: bytes done, and one finished element.
  void AddDone(uint64_t bytes);
  void FileDone();
  // The 750 ms step: percentage with a total, else a cancellation poll.
  bool StepProgress(const wchar_t* path, bool force);
  virtual uint64_t TotalForPercent();
  // NT path of the element's target, and the folder between the base path
  // and the element's relative path (for CreateCompletePath).
  bool TargetPathOf(const QueueEntry& element, std::wstring& target, std::wstring& subFolder);
  // The "C_" prefix for flag 4 and a volume with a letter, else empty.
  std::wstring VolumePrefix(const std::wstring& letter) const;

  const wchar_t* m_className;
  CTemplateSource& m_templates;
  CPassStop* m_stop = nullptr;
  // Whether this pass was stopped (the user's cancel without a pass stop).
  bool Stopped() const {
    return m_stop ? m_stop->IsStopped() : CCommunicationObject::Instance().IsCancelled();
  }
  CThreadQueue* m_queue = nullptr;
  HANDLE m_producer = nullptr;
  std::atomic<uint64_t>* m_total = nullptr;
  CVSSProtectionContainer* m_container = nullptr;
  ULONG m_flags = 0;
  DWORD m_lastProgress = 0;
  // Counted by both copying threads.
  std::atomic<uint64_t> m_done{0};
  std::atomic<uint64_t> m_failedFiles{0};
  // A file did not fit on the target (the writing thread's own view).
  bool m_diskFull = false;
  // TimeGrainOf the target folder.
  LONGLONG m_timeGrain = 0;
  // The source of the last element of a dated pass.
  std::wstring m_lastDated;
  // CompareChangesSince.
  LONGLONG m_changedSince = 0;
  bool m_flush = true;
  // Each copy is flushed before it takes its name (a dated pass whose
  // volume cannot be flushed as a whole).
  bool m_flushEach = false;
  // Denies writing the data of each copy (a dated pass: the copy is shared
  // by every later version that holds it unchanged).
  bool m_protectCopies = false;
  std::atomic<bool> m_unprotectedLogged{false};
  // CaseTwin: the folder (upper case) and its names handled, upper case ->
  // as the source spells it.
  std::wstring m_caseFolder;
  std::unordered_map<std::wstring, std::wstring> m_caseNames;
  std::atomic<ULONG> m_temporarySerial{0};
  WriterCounters* m_counters = nullptr;
  // Relative folder below the base path (expanded, ends in a backslash) and
  // the whole target folder in NT form (ends in a backslash).
  std::wstring m_relativeFolder;
  std::wstring m_targetFolder;
  std::wstring m_ntTargetFolder;
  bool m_logReadFailure = true;
  CFileCopier m_copier;
  // The folders this thread works in, from the target folder down; the
  // second copying thread gets a handle of its own to each folder it is
  // handed files of (m_helperFolder: that folder, upper case).
  CTargetChain m_chain;
  std::wstring m_helperFolder;
  CHandle m_temporaryFolder;
  std::wstring m_temporaryFolderName;
  LARGE_INTEGER m_temporaryFolderId{};
  CTargetListing m_listing;
  // The version a dated pass links unchanged files to (not open: none).
  CVersionBase m_base;
  CHardLinker* m_linker = &CHardLinker::System();
  bool m_linksRefused = false;
  bool m_tooManyLinksLogged = false;
  // Declared last: ends (after its jobs) before the members it uses go.
  CCopyHelper m_helper;
};

}  // namespace KVLO
