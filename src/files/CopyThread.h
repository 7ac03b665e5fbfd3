// The writing thread that makes a new version on every pass: a folder of its
// own below the versions folder, named after the date (after date and time
// when a folder of that date exists already, with "-2", "-3", ... behind the
// time when that one exists too: passes within one second). The version is
// written under its name with " (incomplete)" behind it and gets its own
// name only when its pass has completed (FinishVersion). A file a version it
// builds on (BaseVersions) holds unchanged is shared with it through a
// further name (a hard link) instead of being copied again.
#pragma once

#include "files/HardLinker.h"
#include "files/VersionBase.h"
#include "files/WriterThread.h"

namespace KVLO {

class CCopyThread : public CWriterThread {
 public:
  explicit CCopyThread(CTemplateSource& templates = CTemplateSource::System(),
                       ULONG bufferBytes = CFileCopier::kDefaultBufferBytes,
                       CHardLinker& linker = CHardLinker::System());
  ~CCopyThread() override;

  // The versions the new one builds on (as listed in its versions folder),
  // set before the thread runs; none: every file is copied.
  void UseBase(const BaseVersions& versions) { m_baseVersions = versions; }
  // When the pass started (UTC, 100 ns since 1601), recorded in the new
  // version's mark; 0: unknown.
  void SetPassStart(LONGLONG passStart) { m_passStart = passStart; }

  // Thread body: the set-up's failure, or the consumer loop's result.
  NTSTATUS Run();
  static DWORD WINAPI ThreadProc(void* parameter) {
    return ThreadRoutine<CCopyThread, &CCopyThread::Run>(parameter);
  }

  // After the thread has ended and the pass has completed: what the pass
  // wrote is flushed to the disk (the volume as a whole where the rights
  // allow; else each copy was flushed before it took its name), the
  // version's lock is given back, and the version gets its own name. 0;
  // STATUS_INVALID_DEVICE_STATE when no version was made; the flush's
  // failure; else FinishVersion's failure (the version stays unfinished).
  NTSTATUS FinishVersion();
  // Whether the version being written is flushed by a flush of its volume
  // (known once the thread has set up).
  bool FlushesVolume() const { return m_volume.IsValid(); }
  // The stamp of the version this pass writes (empty before it is made).
  const std::wstring& Stamp() const { return m_stamp; }

 private:
  BaseVersions m_baseVersions;
  std::wstring m_stamp;
  std::wstring m_ntVersionsFolder;
  LONGLONG m_passStart = 0;

  // Opens the volume of the versions folder for flushing when it has a drive
  // letter and the rights allow (m_volume), else leaves it null.
  void OpenVolumeForFlush();

  // The version's lock file (TargetLock.h), held while it is written.
  CHandle m_versionLock;
  // The target's volume, opened for flushing (null: each copy is flushed).
  CHandle m_volume;
};

}  // namespace KVLO
