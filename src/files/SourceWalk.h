// The walk over the source volumes that the enumeration and the space
// calculation share step for step: per volume, the criteria are converted,
// the shadow copy (if any) stands in for the volume, and the volume's
// directories are listed in sorted order; every file a criterion selects is
// handed to the subclass, once per selecting criterion.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "core/Handles.h"
#include "core/PassStop.h"
#include "core/ThreadObject.h"
#include "devices/VSSWorker.h"
#include "files/FileElement.h"
#include "files/FileSystemSearch.h"
#include "files/ListingShare.h"
#include "files/VolumeLetters.h"

namespace KVLO {

// The listing entry of a selected file, as the walk hands it over.
struct SelectedFile {
  const FILE_BOTH_DIR_INFORMATION* entry;
  const std::wstring* devicePath;  // listing root form: device root + path
  const std::wstring* sourcePath;  // source-root form (for reports)
};

class CSourceWalkThread : public CThreadObject {
 public:
  static constexpr ULONG kListingBufferBytes = 1024 * 1024;
  static constexpr DWORD kPollMilliseconds = 750;

  ~CSourceWalkThread() override;

  // The drive letter of a source volume ("C"), empty when it has none or the
  // mount manager does not answer (not cached then).
  std::wstring GetVolumeId(const std::wstring& volume);
  // The listings this walk shares with the pass's other walk (null: none).
  // Set before the thread runs; `share` must outlive it.
  void ShareListings(CListingShare* share) { m_share = share; }

  // Set before the thread runs. The pass's stop (null: the process-wide
  // cancel state alone), and where failed items are counted as well (null:
  // nowhere else); `counter` must outlive the thread.
  void StopWith(CPassStop* stop) { m_stop = stop; }
  void CountFailuresInto(std::atomic<uint64_t>* counter) { m_failedCounter = counter; }
  // Folders and files reported as failed by this thread.
  uint64_t FailedItems() const { return m_failedItems; }
  // A folder the walk leaves out with everything below it (the target tree
  // when it lies inside a source): its volume's key (\\?\Volume{...}\) and
  // its path below the volume root. Set before the thread runs.
  void SkipFolder(const std::wstring& volume, const std::wstring& relative);

 protected:
  // `className` names the thread in log lines; `directoryProgress` is the
  // progress type of the directory-level poll (ProgressStep or
  // ProgressCalculating, which carries the directory); with
  // `reportsFailures` the folders that cannot be listed are reported
  // (ProgressFileFailed) and counted, else only logged: of the two walks
  // over the same folders, one reports.
  CSourceWalkThread(const wchar_t* className, int directoryProgress, bool reportsFailures);

  // A folder or file the walk cannot take: counted and reported when the
  // thread reports failures. 0, or STATUS_REQUEST_ABORTED when the report
  // was refused.
  NTSTATUS ItemFailed(NTSTATUS status, const std::wstring& path);
  // Whether a listed file is a link to a name (a symbolic link): by its
  // reparse tag.
  static bool IsNameSurrogate(const FILE_BOTH_DIR_INFORMATION& entry);

  // Stores the inputs. STATUS_INVALID_PARAMETER when one is missing or the
  // source map is empty.
  NTSTATUS SetInputs(const SourceMap* sources, CVSSProtectionContainer* container,
                     const ShadowIndexMap* shadowIndexes);
  void ReleaseWalkResources();

  // Every source volume in key order while the result is 0: converts its
  // criteria, takes its shadow copy's device, walks it, gives the use back.
  // STATUS_DEVICE_DATA_ERROR for a volume without criteria,
  // STATUS_INVALID_PARAMETER without a device, STATUS_INSUFFICIENT_RESOURCES,
  // STATUS_REQUEST_ABORTED, or what OnFileSelected / AfterVolume returned.
  NTSTATUS WalkVolumes();
  // One volume. STATUS_NOT_FOUND when nothing was selected; else the status
  // of the last directory (0 after a normal end), STATUS_REQUEST_ABORTED, or
  // the failure of OnFileSelected.
  NTSTATUS IterateFilesAndFolders(const std::wstring& deviceRoot, const std::wstring& sourceRoot);

  // A file a criterion selected. A non-zero status ends the walk with it.
  virtual NTSTATUS OnFileSelected(const SelectedFile& file) = 0;
  // After each volume (and a volume without device); the result replaces
  // the volume's.
  virtual NTSTATUS AfterVolume(NTSTATUS status) { return status; }
  virtual bool WantsVolumeLetter() const { return true; }

  // What the current volume's elements carry.
  std::wstring m_deviceRoot;
  std::wstring m_volumeLetter;
  USHORT m_shadowIndex = CVSSProtectionContainer::kNoIndex;
  ULONG m_bytesPerSector = 512;

  CPassStop* m_stop = nullptr;
  const SourceMap* m_sources = nullptr;
  CVSSProtectionContainer* m_container = nullptr;
  const ShadowIndexMap* m_shadowIndexes = nullptr;

 private:
  // The cancellation poll: false when the walk must stop.
  bool Poll(int type, const std::wstring* path);
  NTSTATUS ListDirectory(const std::wstring& listing, const std::wstring& source,
                         const std::wstring& sourceRoot, std::set<std::wstring>& pending,
                         bool& found, bool& stop);
  // The entries of one answer of the listing call (`bytes` long): each one
  // to HandleEntry. 0, or the status that ends the walk.
  NTSTATUS HandleEntries(const BYTE* entries, size_t bytes, const std::wstring& listing,
                         const std::wstring& source, const std::wstring& upperSource,
                         const std::wstring& sourceRoot, std::set<std::wstring>& pending,
                         bool& found);
  NTSTATUS HandleEntry(const FILE_BOTH_DIR_INFORMATION& entry, const std::wstring& name,
                       const std::wstring& listing, const std::wstring& source,
                       const std::wstring& upperSource, const std::wstring& sourceRoot,
                       std::set<std::wstring>& pending, bool& found);

  const wchar_t* m_className;
  int m_directoryProgress;
  bool m_reportsFailures;
  std::wstring m_skipVolume;    // upper case, with the final backslash
  std::wstring m_skipRelative;  // upper case, with the final backslash
  uint64_t m_failedItems = 0;
  std::atomic<uint64_t>* m_failedCounter = nullptr;
  HList m_criteria;
  std::unique_ptr<BYTE[]> m_buffer;
  DWORD m_lastPoll = 0;
  CVolumeLetters m_letters;
  CListingShare* m_share = nullptr;
  CListingShare::Listing m_shared;
};

}  // namespace KVLO
