// The threads of a pass: the space calculation, the enumeration and the
// writing thread the instruction selects, started together and watched until
// the writing thread ends, one of them fails or the user cancels.
#include <memory>
#include <new>

#include "core/CommunicationObject.h"
#include "core/LogFile.h"
#include "core/NativeEvent.h"
#include "core/PathTemplates.h"
#include "engine/Configuration.h"
#include "engine/Worker.h"
#include "files/AddThread.h"
#include "files/BrowseThread.h"
#include "files/CalculateThread.h"
#include "files/CopyThread.h"
#include "files/SynchronThread.h"
#include "storage/Storage.h"

KVLO_LOG_MODULE("PassThreads");

namespace KVLO {

namespace {

unsigned long HandleBits(HANDLE handle) {
  return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(handle));
}

}  // namespace

std::wstring CMainWorker::WriterTargetRoot(const std::wstring& targetRoot) {
  const Storage::PathParts parts = Storage::ClassifyPath(targetRoot);
  if (parts.form != Storage::PathForm::kVolumeGuid) return targetRoot;
  wchar_t letter = 0;
  const NTSTATUS status =
      Storage::GetDriveLetterFromMountMgr(targetRoot.substr(0, parts.rootEnd), &letter);
  if (status != STATUS_SUCCESS || letter == 0) {
    if (status != STATUS_SUCCESS) {
      KVLO_LOG(L"CMainWorker::CopyToTargetDevice drive letter of %s %08x", targetRoot.c_str(),
               StatusBits(status));
    }
    return targetRoot;
  }
  std::wstring root = L"\\\\?\\";
  root += letter;
  root += L':';
  root += targetRoot.substr(parts.rootEnd);
  if (root.size() == 6) root += L'\\';  // \\?\C: alone would be the drive's current folder
  KVLO_LOG(L"CMainWorker::CopyToTargetDevice target %s as %s", targetRoot.c_str(), root.c_str());
  return root;
}

std::wstring CMainWorker::WriterFolder(const std::wstring& targetRoot, const std::wstring& subfolder,
                                       uint16_t parameter) const {
  const std::wstring root = WriterTargetRoot(targetRoot);
  std::wstring folder = root + CThreadBase::TargetSubFolder(root, subfolder, parameter);
  CTemplateSource& clock = m_setup.clock != nullptr ? *m_setup.clock : CTemplateSource::System();
  // Unexpanded, the folder still names one place for every pass of the job.
  ExpandTemplates(folder, clock);
  return folder;
}

namespace {

// The volume key (\\?\Volume{...}\) of the writer's base folder and the
// folder's path below the volume root; false when the volume has no such
// name (a network share: its folder cannot be one of the local sources).
bool TargetFolderOnItsVolume(std::wstring folder, CTemplateSource& clock, std::wstring& volume,
                             std::wstring& relative) {
  if (ExpandTemplates(folder, clock) != STATUS_SUCCESS) return false;
  std::wstring root;
  Storage::GetVolumeRoot(folder, root, nullptr);
  if (root.empty()) return false;
  if (root.back() != L'\\') root += L'\\';
  wchar_t name[64] = {};
  if (Storage::GetVolumeNameForVolumeMountPoint(root.c_str(), 64, name) != STATUS_SUCCESS) {
    return false;
  }
  relative.clear();
  if (!Storage::SplitVolumePath(folder, false, relative) || relative.empty()) return false;
  volume = name;
  return true;
}

// What the space calculation compares the sources' total with (0: nothing).
// A copy pass writes everything anew: the free space. An add or mirror pass
// rewrites only what changed, and the target holds the copy of the others
// already: its total must fit the volume, and a pass that runs out of room
// all the same ends with the writing thread's STATUS_DISK_FULL. A full volume
// (no free byte) still refuses anything to copy.
uint64_t SpaceToCheck(int32_t instruction, const CMainWorker::TargetSpace& space) {
  if (space.freeBytes == 0 && space.usedBytes == 0) return 0;  // unknown
  const uint64_t room =
      instruction == InstructionCopy ? space.freeBytes : space.freeBytes + space.usedBytes;
  return room != 0 ? room : 1;
}

// The allocation unit of the volume of the open `folder` (1 when it cannot
// be asked).
ULONG AllocationUnitOf(HANDLE folder) {
  FILE_FS_SIZE_INFORMATION size{};
  IO_STATUS_BLOCK io{};
  if (::NtQueryVolumeInformationFile(folder, &io, &size, sizeof(size), FileFsSizeInformation) !=
      STATUS_SUCCESS) {
    return 1;
  }
  const ULONG unit = size.SectorsPerAllocationUnit * size.BytesPerSector;
  return unit != 0 ? unit : 1;
}

}  // namespace

NTSTATUS CMainWorker::CopyToTargetDevice(int32_t instruction, const std::wstring& targetRoot,
                                         const std::wstring& subfolder, uint16_t parameter,
                                         const TargetSpace& space, const SourceMap& instructions,
                                         CVSSProtectionContainer& container,
                                         const ShadowIndexMap& snapshots) {
  if (instruction != InstructionCopy && instruction != InstructionAdd &&
      instruction != InstructionSynchron) {
    // Checked before any thread exists: nothing to start and stop again.
    KVLO_LOG(L"Processing() invalid instruction: %d", instruction);
    return STATUS_INVALID_PARAMETER;
  }
  m_stop.Reset();
  CTemplateSource& clock = m_setup.clock != nullptr ? *m_setup.clock : CTemplateSource::System();
  // The calculation and the enumeration walk the same folders: each is
  // listed once, by whichever walk comes first.
  CListingShare listings;
  std::unique_ptr<CCalculateThread> calculate(new (std::nothrow) CCalculateThread());
  std::unique_ptr<CBrowseThread> browse(new (std::nothrow) CBrowseThread());
  std::unique_ptr<CWriterThread> writer;
  CSynchronThread* synchron = nullptr;
  CCopyThread* copy = nullptr;
  LPTHREAD_START_ROUTINE writerRoutine = nullptr;
  switch (instruction) {
    case InstructionCopy:
      copy = new (std::nothrow)
          CCopyThread(clock, CFileCopier::kDefaultBufferBytes,
                      m_setup.linker != nullptr ? *m_setup.linker : CHardLinker::System());
      writer.reset(copy);
      writerRoutine = CCopyThread::ThreadProc;
      break;
    case InstructionAdd:
      writer.reset(new (std::nothrow) CAddThread(clock));
      writerRoutine = CAddThread::ThreadProc;
      break;
    default:
      synchron = new (std::nothrow) CSynchronThread(clock);
      writer.reset(synchron);
      writerRoutine = CSynchronThread::ThreadProc;
      break;
  }
  if (calculate) calculate->ShareListings(&listings);
  if (browse) browse->ShareListings(&listings);
  if (!calculate || !browse || !writer) {
    KVLO_LOG(L"Processing() insufficient resources %08x",
             StatusBits(STATUS_INSUFFICIENT_RESOURCES));
    return STATUS_INSUFFICIENT_RESOURCES;
  }

  // The thread list in start order: calculation, enumeration, writing.
  std::vector<CThreadObject*> threads;
  auto create = [&threads](CThreadObject& thread, LPTHREAD_START_ROUTINE routine,
                           void* object) -> NTSTATUS {
    const DWORD error = thread.CreateUserThread(1, 0, 0, routine, object);
    if (error != 0) return StatusFromWin32Error(error);
    threads.push_back(&thread);
    return STATUS_SUCCESS;
  };
  // A dated pass: its versions are looked at first; the new one builds on
  // the newest finished one, and its room is made once the calculation
  // knows what the pass will copy.
  VersionPlan plan;
  if (copy != nullptr) {
    const NTSTATUS prepared = PrepareVersions(WriterFolder(targetRoot, subfolder, parameter), plan);
    if (prepared != STATUS_SUCCESS) return prepared;
    if (plan.build.Any() && !CHardLinker::FileSystemHoldsLinks(plan.ntFolder)) {
      // Every file is copied: the calculation counts them all. The newest
      // complete version stays protected all the same.
      KVLO_LOG(L"CMainWorker::CopyToTargetDevice the file system of %s holds no hard links: "
               L"every file is copied", plan.ntFolder.c_str());
      // An unfinished version cannot be built on either: it goes.
      if (!plan.build.partial.name.empty()) DeleteOneVersion(plan, plan.build.partial);
      plan.build = BaseVersions();
      plan.shortfall = 0;
    }
    const CHardLinker& linker = m_setup.linker != nullptr ? *m_setup.linker : CHardLinker::System();
    // Each version holds one name of a file: only where the versions are
    // about as many as a file's names may be can a base copy have them all.
    const bool nearLimit = plan.versions.size() + CHardLinker::kNamesBesideVersions >=
                           linker.MostNames();
    calculate->CountVersion(AllocationUnitOf(plan.folder.Get()),
                            nearLimit ? linker.MostNames() : 0);
    if (plan.build.Any()) {
      calculate->UseBase(plan.ntFolder, plan.build, parameter,
                         CWriterThread::TimeGrainOf(plan.ntFolder));
      copy->UseBase(plan.build);
    }
    LARGE_INTEGER now{};
    if (m_passStart == 0) ::NtQuerySystemTime(&now);
    copy->SetPassStart(m_passStart != 0 ? m_passStart : now.QuadPart);
  }
  NTSTATUS result = calculate->InitializeThread(
      &instructions, &container, &snapshots, copy != nullptr ? 0 : SpaceToCheck(instruction, space),
      &m_needed);
  if (result == STATUS_SUCCESS) {
    result = create(*calculate, CCalculateThread::ThreadProc, calculate.get());
  }
  if (result == STATUS_SUCCESS) {
    result = browse->InitializeThread(&instructions, &container, &snapshots);
  }
  if (result == STATUS_SUCCESS) result = create(*browse, CBrowseThread::ThreadProc, browse.get());
  if (result == STATUS_SUCCESS) {
    const std::wstring root = WriterTargetRoot(targetRoot);
    result = synchron != nullptr
                 ? synchron->InitializeThread(&browse->Queue(), browse->GetHandle(), &m_needed,
                                              &container, &instructions, root, subfolder, parameter)
                 : writer->InitializeThread(&browse->Queue(), browse->GetHandle(), &m_needed,
                                            &container, root, subfolder, parameter);
  }
  if (result == STATUS_SUCCESS) {
    // The target tree inside a selected source is left out of the walks:
    // otherwise every pass would copy the copies again, one level deeper.
    std::wstring volume, relative;
    if (TargetFolderOnItsVolume(
            WriterTargetRoot(targetRoot) + writer->GetTargetSubFolder(parameter), clock, volume,
            relative)) {
      calculate->SkipFolder(volume, relative);
      browse->SkipFolder(volume, relative);
    }
    // The threads stop through this pass's stop; the user's cancel reaches
    // them through it as well.
    calculate->StopWith(&m_stop);
    browse->StopWith(&m_stop);
    browse->CountFailuresInto(&m_walkFailures);
    writer->StopWith(&m_stop);
    writer->CountInto(&m_written);
    writer->FlushWrites(m_setup.flush);
    if (copy == nullptr) writer->CompareChangesSince(m_record.passStart);
    result = create(*writer, writerRoutine, writer.get());
  }

  // How many threads of the list run (a thread that never ran is ended at
  // once when the pass stops).
  size_t resumed = 0;
  if (result == STATUS_SUCCESS && copy != nullptr) {
    // The calculation alone first: nothing is written before the room for
    // the new version is there.
    const HANDLE cancel = CCommunicationObject::Instance().CancelEvent();
    const DWORD error = threads[0]->Resume();
    if (error != 0) {
      result = StatusFromWin32Error(error);
      KVLO_LOG(L"CMainWorker::CopyToTargetDevice Resume() %08x", StatusBits(result));
    } else {
      resumed = 1;
      HANDLE handles[2] = {threads[0]->GetHandle(), cancel};
      NTSTATUS waited = STATUS_USER_APC;
      while (waited == STATUS_USER_APC || waited == STATUS_ALERTED) waited = WaitForAny(handles, 2);
      if (waited == 0) {
        result = static_cast<NTSTATUS>(threads[0]->GetExitCode());
      } else if (waited == 1) {
        KVLO_LOG(L"CMainWorker::CopyToTargetDevice cancelled while totalling");
        result = STATUS_REQUEST_ABORTED;
      } else {
        result = waited < 0 ? waited : STATUS_UNSUCCESSFUL;
      }
      if (result != STATUS_SUCCESS) m_stop.Stop();
    }
    if (result == STATUS_SUCCESS) result = MakeRoom(plan, calculate->NeededOnTarget());
    plan.folder.Reset();
  }
  if (result == STATUS_SUCCESS) {
    for (size_t i = resumed; i < threads.size(); ++i) {
      CThreadObject* thread = threads[i];
      const DWORD error = thread->Resume();
      if (error != 0) {
        result = StatusFromWin32Error(error);
        KVLO_LOG(L"CMainWorker::CopyToTargetDevice Resume() %08x", StatusBits(result));
        // Those running already stop when they see the pass stop.
        if (resumed != 0) m_stop.Stop();
        break;
      }
      ++resumed;
    }
  }
  if (result == STATUS_SUCCESS) {
    static const wchar_t* const kNames[] = {L"CalculateThread", L"BrowseThread",
                                            L"ProcessingThread"};
    const HANDLE cancel = CCommunicationObject::Instance().CancelEvent();
    bool stop = false;
    // A thread leaves the wait only once its end has been looked at: one
    // that ended before the list was built is still in it (its handle is
    // signalled), so a failure is never missed, and a writing thread that
    // failed early cannot leave the enumeration waiting for room forever.
    std::vector<bool> seen(threads.size(), false);
    while (result == STATUS_SUCCESS) {
      HANDLE handles[4];
      size_t owners[4];
      ULONG count = 0;
      for (size_t i = 0; i < threads.size(); ++i) {
        if (seen[i]) continue;
        owners[count] = i;
        handles[count++] = threads[i]->GetHandle();
        KVLO_LOG(L"CMainWorker::CopyToTargetDevice %s %08x", kNames[i],
                 HandleBits(threads[i]->GetHandle()));
      }
      if (count == 0) {
        result = static_cast<NTSTATUS>(writer->GetExitCode());
        break;
      }
      handles[count++] = cancel;
      const NTSTATUS waited = WaitForAny(handles, count);
      result = AnalyzeWaitResult(waited, threads, handles, count, stop);
      KVLO_LOG(L"AnalyzeWaitResult() %08x", StatusBits(result));
      if (waited >= 0 && static_cast<ULONG>(waited) + 1 < count) seen[owners[waited]] = true;
      if (stop) break;
    }
    // A wait that failed ends the pass as well: the threads are told to stop
    // rather than cut off after their grace time.
    if (result != STATUS_SUCCESS) m_stop.Stop();

    // The writing thread has finished every file; the space calculation may
    // still be totalling. It ends by itself (a cancellation ends it sooner),
    // and is not cut off while it may hold a shadow copy.
    while (result == STATUS_SUCCESS) {
      HANDLE handles[4];
      ULONG count = 0;
      for (CThreadObject* thread : threads) {
        if (thread->IsRunning()) handles[count++] = thread->GetHandle();
      }
      if (count == 0) break;
      handles[count++] = cancel;
      const NTSTATUS waited = WaitForAny(handles, count);
      if (waited < 0 || waited == static_cast<NTSTATUS>(count - 1)) break;
    }
  }

  for (size_t i = 0; i < threads.size(); ++i) threads[i]->Close(i < resumed ? kCloseGraceMs : 0);
  // Completed (failed files included): the version gets its own name. Any
  // other end leaves it unfinished, for the next dated pass to build on; one
  // that ran out of room says how much it lacked.
  if (copy != nullptr) {
    const Progress done = GetProgress();
    const uint64_t total = calculate->Needed();
    result = EndVersion(plan, *copy, result, total > done.bytesDone ? total - done.bytesDone : 0);
  }
  return result;
}

NTSTATUS CMainWorker::AnalyzeWaitResult(NTSTATUS waitResult,
                                        const std::vector<CThreadObject*>& threads,
                                        const HANDLE* handles, ULONG count, bool& stop) {
  if (waitResult < 0) return waitResult;
  if (waitResult == STATUS_USER_APC || waitResult == STATUS_ALERTED) {
    stop = false;
    return STATUS_SUCCESS;
  }
  if (threads.empty() || handles == nullptr || static_cast<ULONG>(waitResult) >= count) {
    return STATUS_INVALID_PARAMETER;
  }
  CCommunicationObject& shared = CCommunicationObject::Instance();
  const HANDLE signalled = handles[waitResult];
  if (signalled == shared.CancelEvent()) {
    KVLO_LOG(L"AnalyzeWaitResult() global cancel event");
    stop = true;
    m_stop.Stop();
    ::Sleep(kCancelSettleMs);
    return STATUS_REQUEST_ABORTED;
  }
  for (size_t i = 0; i < threads.size(); ++i) {
    CThreadObject* thread = threads[i];
    if (thread == nullptr || thread->GetHandle() != signalled) continue;
    const NTSTATUS code = static_cast<NTSTATUS>(thread->GetExitCode());
    if (i + 1 == threads.size()) {
      stop = true;
      if (code == STATUS_SUCCESS) return STATUS_SUCCESS;
      KVLO_LOG(L"AnalyzeWaitResult() final thread: %04x result: %08x", thread->GetThreadId(),
               StatusBits(code));
    } else {
      stop = false;
      if (code == STATUS_SUCCESS) return STATUS_SUCCESS;
      KVLO_LOG(L"AnalyzeWaitResult() thread: %04x result: %08x", thread->GetThreadId(),
               StatusBits(code));
      stop = true;
    }
    // The others stop when they see the pass stop; the process-wide cancel
    // state is the user's, and stays as it is.
    m_stop.Stop();
    ::Sleep(kCancelSettleMs);
    return code;
  }
  return STATUS_UNSUCCESSFUL;
}

}  // namespace KVLO
