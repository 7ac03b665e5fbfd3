// The writing thread of a mirroring job: first removes below the target
// folder what the criteria cover and whose source is gone, then runs the
// add-and-update copy loop.
//
// The deletion is bounded: only below the target folder, never through a
// link, only entries related to or covered by a criterion whose source
// folder exists (a criterion whose source cannot be reached — a stopped
// share, a removed stick — is reported and left out, so its copies stay),
// and only on proof: a copy goes when a listing of its source folder, taken
// in this pass, does not hold its name (or holds a folder of that name), or
// when the source folder itself is missing from its own parent's listing.
// A source folder that cannot be listed deletes nothing in the copy of that
// folder and is reported; one whose source is gone as a whole (the device,
// the connection) ends the deletion. A directory goes when its source is
// missing or is a file now, and it is empty; never what another source
// volume whose copies land in the same folders still has (volumes without
// the letter prefix, or without a letter). The prefix follows the copy's
// rule: a volume without a letter has none, and the top-level folders that
// carry another volume's prefix are not its own.
//
// Every folder below the target folder is opened relative to the one above
// it, never through a link and only while it is still the folder listed
// (its file id), and held without sharing delete while the walk is below
// it, so no folder on the way can be renamed or swapped for a link; entries
// are deleted relative to their folder's handle. A target folder that
// cannot be listed and an entry that cannot be deleted are reported and
// counted as failed.
#pragma once

#include <map>
#include <set>
#include <vector>

#include "files/FileSystemSearch.h"
#include "files/VolumeLetters.h"
#include "files/WriterThread.h"

namespace KVLO {

class CSynchronThread : public CWriterThread {
 public:
  explicit CSynchronThread(CTemplateSource& templates = CTemplateSource::System(),
                           ULONG bufferBytes = CFileCopier::kDefaultBufferBytes);
  ~CSynchronThread() override;

  // As CWriterThread::InitializeThread, plus the source map whose criteria
  // define what may be removed. STATUS_INVALID_PARAMETER when it is missing.
  NTSTATUS InitializeThread(CThreadQueue* queue, HANDLE producer, std::atomic<uint64_t>* total,
                            CVSSProtectionContainer* container, const SourceMap* sources,
                            const std::wstring& targetPath, const std::wstring& subFolder,
                            ULONG flags);
  // Thread body: set-up, deletion, copy; the copy loop's result.
  NTSTATUS Run();
  static DWORD WINAPI ThreadProc(void* parameter) {
    return ThreadRoutine<CSynchronThread, &CSynchronThread::Run>(parameter);
  }

  // The deletion for one source volume. `targetRoot`: the target folder in NT
  // form with a final backslash; `sourceRoot`: the volume's root in NT form
  // with a final backslash; `prefix`: the volume-letter prefix or empty.
  // STATUS_SUCCESS, STATUS_REQUEST_ABORTED, STATUS_INSUFFICIENT_RESOURCES, or
  // the status of the last directory that could not be listed.
  NTSTATUS IterateFilesAndFoldersToDelete(const std::wstring& targetRoot,
                                          const std::wstring& sourceRoot,
                                          const std::wstring& prefix);
  std::wstring GetVolumeId(const std::wstring& volume);

 protected:
  uint64_t TotalForPercent() override;

 private:
  NTSTATUS DeletionPhase();
  struct Folder;
  struct SourceFolder;
  // The entries of the open target folder `folder` (file ids included).
  NTSTATUS ListTarget(HANDLE folder, Folder& into);
  // What the source folder `ntFolder` holds: 0, or the failure.
  NTSTATUS ListSource(const std::wstring& ntFolder, SourceFolder& into);
  // The listing of `parent`'s source at `root` for its subfolder `name`
  // (`relative` below the roots, with a final backslash).
  NTSTATUS SourceBelow(const SourceFolder& parent, const std::wstring& root,
                       const std::wstring& relative, const std::wstring& upperName,
                       SourceFolder& into);
  // Opens the subfolder `child` of `parent` relative to it; fills `into`.
  // 0 to walk it, kSkipFolder to leave it, or the status that ends the walk.
  NTSTATUS EnterFolder(Folder& parent, size_t child, const std::wstring& targetRoot,
                       const std::vector<std::wstring>& roots, Folder& into);
  // Lists `folder`, deletes its covered files whose source is gone and
  // collects the subfolders to walk.
  NTSTATUS VisitFolder(Folder& folder, const std::wstring& targetRoot,
                       const std::wstring& upperPrefix, size_t prefixLength);
  // A source folder that could not be listed: reported and counted. 0 to go
  // on without deleting there; the status when the source is gone as a
  // whole (device, connection, I/O) and the deletion ends;
  // STATUS_REQUEST_ABORTED when the report was refused.
  NTSTATUS SourceFailed(NTSTATUS status, const std::wstring& root, const std::wstring& path);
  NTSTATUS CountFailure(NTSTATUS status, const std::wstring& path);
  // The volume's criteria whose source folder exists, converted below the
  // target folder. The others are logged and reported as failed files.
  NTSTATUS ConvertReachableCriteria(const std::wstring& volume,
                                    const std::vector<std::wstring>& patterns,
                                    const std::wstring& sourceRoot);

  const SourceMap* m_sources = nullptr;
  uint64_t m_cachedTotal = 0;
  HList m_criteria;
  // During the deletion for one volume: the live roots of the other volumes
  // whose copies land in the same folders (same prefix, or none), and the
  // prefixes of the others (upper case).
  std::vector<std::wstring> m_sharedRoots;
  std::vector<std::wstring> m_foreignPrefixes;
  std::unique_ptr<BYTE[]> m_buffer;
  CVolumeLetters m_letters{L"CSynchronThread"};
};

}  // namespace KVLO
