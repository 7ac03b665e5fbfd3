// Totals the size of every file the criteria select, beside the enumeration,
// and refuses a target whose free space is known and smaller.
#pragma once

#include <atomic>
#include <string>
#include <unordered_set>

#include "files/SourceWalk.h"
#include "files/VersionBase.h"

namespace KVLO {

class CCalculateThread : public CSourceWalkThread {
 public:
  CCalculateThread();
  ~CCalculateThread() override;

  // `available`: the target's free bytes, 0 for no check. `total` receives
  // the running sum after every volume (read by the writing thread for its
  // percentage). STATUS_INVALID_PARAMETER when an input is missing or the
  // source map is empty.
  NTSTATUS InitializeThread(const SourceMap* sources, CVSSProtectionContainer* container,
                            const ShadowIndexMap* shadowIndexes, uint64_t available,
                            std::atomic<uint64_t>* total);
  // Thread body: 0, STATUS_DISK_FULL when the sum exceeds the free space, or
  // the walk's failures (as CBrowseThread).
  NTSTATUS StartUpCalculateMethod();
  static DWORD WINAPI ThreadProc(void* parameter) {
    return ThreadRoutine<CCalculateThread, &CCalculateThread::StartUpCalculateMethod>(parameter);
  }

  uint64_t Needed() const { return m_needed; }

  // A dated pass: the versions folder (NT form) and the versions the new
  // one builds on, the Parameter* bits of the job (for the volume-letter
  // prefix) and the target's time grain, set before the thread runs. The
  // files they hold unchanged are then counted apart from those the pass
  // must copy (NewBytes).
  void UseBase(const std::wstring& ntVersionsFolder, const BaseVersions& versions, ULONG flags,
               LONGLONG timeGrain) {
    m_versionsFolder = ntVersionsFolder;
    m_baseVersions = versions;
    m_flags = flags;
    m_timeGrain = timeGrain;
  }
  // The bytes of the files the base version does not hold unchanged (all of
  // them without a base): what the pass will copy.
  uint64_t NewBytes() const { return m_newBytes; }

  // A dated pass, set before the thread runs: the target's allocation unit
  // and, where a base copy may have as many names as a file can
  // (`mostNames`, CHardLinker::MostNames; 0: no copy can be that near it),
  // that limit. The space the new version takes on the target is then
  // totalled as the writer will make it (NeededOnTarget): a file two
  // criteria select counts once; a base copy with `mostNames` names or more
  // counts as a copy; each copy is rounded up to the allocation unit and
  // has its own record; every name and every folder the version makes has
  // its own space.
  void CountVersion(ULONG clusterBytes, ULONG mostNames) {
    m_clusterBytes = clusterBytes != 0 ? clusterBytes : 1;
    m_mostNames = mostNames;
    m_dated = true;
  }
  uint64_t NeededOnTarget() const { return m_onTarget; }
  // What one item of a version takes beside its data: a file's or folder's
  // own record, and a name's entry in its folder (about 96 bytes and its
  // characters).
  static constexpr uint64_t kRecordBytes = 1024;
  static constexpr uint64_t NameBytes(size_t characters) { return 96 + 2 * characters; }

 protected:
  NTSTATUS OnFileSelected(const SelectedFile& file) override;
  NTSTATUS AfterVolume(NTSTATUS status) override;
  bool WantsVolumeLetter() const override { return m_dated || m_baseVersions.Any(); }

 private:
  std::atomic<uint64_t>* m_total = nullptr;
  uint64_t m_available = 0;
  uint64_t m_needed = 0;
  uint64_t m_newBytes = 0;
  // Whether the base holds the file unchanged, and may take a further name
  // for it.
  bool Linkable(const std::wstring& relative, const FILE_BOTH_DIR_INFORMATION& entry);
  // Counts the folders of `relative` (a file's path below the version) that
  // no file counted before lies in.
  void CountFolders(const std::wstring& relative);

  bool m_dated = false;
  ULONG m_clusterBytes = 1;
  ULONG m_mostNames = 0;
  uint64_t m_onTarget = 0;
  std::wstring m_lastPath;  // the file counted last (the walk gives a file twice in a row)
  std::wstring m_lastFolder;  // the folder (below the version) of the file counted last
  std::unordered_set<std::wstring> m_folders;  // upper case, below the version
  std::wstring m_versionsFolder;
  BaseVersions m_baseVersions;
  ULONG m_flags = 0;
  LONGLONG m_timeGrain = 0;
  CVersionBase m_base;
};

}  // namespace KVLO
