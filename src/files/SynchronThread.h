// The writing thread of a mirroring job: first removes below the target
// folder what the criteria cover and whose source is gone, then runs the
// add-and-update copy loop.
//
// The deletion is bounded: only below the target folder, never through a
// link, only entries related to or covered by a criterion whose source
// folder exists right now (a criterion whose source cannot be reached — a
// stopped share, a removed stick — is reported and left out, so its copies
// stay), a file only when its own source is missing or is a folder now (a
// locked or denied source counts as present), a directory only when its
// source directory is missing or is a file now, and it is empty; and never
// what another source volume whose copies land in the same folders still
// has (volumes without the letter prefix, or without a letter). The prefix
// follows the copy's rule: a volume without a letter has none, and the
// top-level folders that carry another volume's prefix are not its own.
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
  // Whether the source root or one of the volumes whose copies share the
  // target folders holds a directory (a file) at `relative`; a path that
  // cannot be asked counts as held.
  bool AnySourceHas(const std::wstring& sourceRoot, const std::wstring& relative,
                    bool directory) const;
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
