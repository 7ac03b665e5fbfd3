// One backup pass: the commands around it, the target's space, the criteria
// grouped by volume, the shadow copies, then the threads (PassThreads.cpp).
#include "engine/Worker.h"

#include "core/BatchRunner.h"
#include "core/CommunicationObject.h"
#include "core/LogFile.h"
#include "core/NamedMutex.h"
#include "core/NativeEvent.h"
#include "core/ResourceStrings.h"
#include "core/Status.h"
#include "core/TextCase.h"
#include "resource.h"
#include "storage/Storage.h"

KVLO_LOG_MODULE("Worker");

namespace KVLO {

namespace {

// The English text of the separator entry, for a process whose resource
// library cannot be loaded (the settings page writes the library's text).
constexpr const wchar_t* kFallbackSeparator = L"---------- after the backup ----------";

// Runs `commands` as one batch and logs it. `cancel` may be null.
NTSTATUS RunCommands(const std::vector<std::wstring>& commands, HANDLE cancel,
                     DWORD timeoutMs = INFINITE) {
  DWORD exitCode = 0;
  const NTSTATUS status = CreateBatchFileAndRun(commands, &exitCode, cancel, timeoutMs);
  KVLO_LOG(L"StartUp() rund batch commands: %08x", StatusBits(status));
  return status;
}

// One pass per target folder at a time, across the processes of the session
// (the program and runners): the holder of the target's mutex runs, a second
// pass waits for it. 0 with `held` holding the mutex (or holding nothing
// when the mutex cannot be made: the pass is not refused for it), or
// STATUS_REQUEST_ABORTED when the cancel state ended the wait.
NTSTATUS TakeTargetLock(const std::wstring& targetRoot, const std::wstring& subfolder,
                        CHandle& mutex, CHeldMutex& held) {
  std::wstring key = targetRoot;
  while (!key.empty() && key.back() == L'\\') key.pop_back();
  key += L'|';
  key += subfolder;
  mutex.Reset(CreateKeyedMutex(L"KVLO-pass", key));
  if (!mutex) {
    KVLO_LOG(L"StartUp() pass lock of %s %08x", targetRoot.c_str(),
             StatusBits(StatusFromLastError()));
    return STATUS_SUCCESS;
  }
  HANDLE handles[] = {mutex.Get(), CCommunicationObject::Instance().CancelEvent()};
  NTSTATUS waited = WaitForAny(handles, 1, 0);
  if (waited == STATUS_TIMEOUT) {
    KVLO_LOG(L"StartUp() another pass to %s is running: waiting for it", targetRoot.c_str());
    waited = WaitForAny(handles, 2);
  }
  // An abandoned mutex (a pass that was killed) is held all the same.
  if (waited == STATUS_WAIT_0 || waited == STATUS_ABANDONED_WAIT_0) {
    held.Reset(mutex.Get());
    return STATUS_SUCCESS;
  }
  KVLO_LOG(L"StartUp() wait for the pass lock %08x", StatusBits(waited));
  return waited == STATUS_WAIT_1 ? STATUS_REQUEST_ABORTED : waited;
}

}  // namespace

CMainWorker::CMainWorker() = default;

CMainWorker::CMainWorker(Setup setup) : m_setup(std::move(setup)) {}

CMainWorker::~CMainWorker() = default;

CDiskMgmt CMainWorker::Disks() const {
  return m_setup.disks != nullptr ? *m_setup.disks : CDiskMgmt();
}

std::wstring CMainWorker::CommandSeparator() const {
  if (!m_setup.separator.empty()) return m_setup.separator;
  // The process loads its resource library at start-up, before any pass.
  std::wstring separator = CResourceLibrary::Instance().String(IDS_COMMAND_SEPARATOR);
  if (separator.empty()) {
    KVLO_LOG(L"StartUp() no separator text %u, the built-in one is used", IDS_COMMAND_SEPARATOR);
    separator = kFallbackSeparator;
  }
  return separator;
}

CMainWorker::Progress CMainWorker::GetProgress() const {
  Progress progress;
  progress.files = m_written.files.load(std::memory_order_relaxed);
  progress.bytesDone = m_written.bytes.load(std::memory_order_relaxed);
  progress.bytesNeeded = m_needed.load(std::memory_order_relaxed);
  progress.failedFiles = m_written.failed.load(std::memory_order_relaxed) +
                         m_walkFailures.load(std::memory_order_relaxed);
  return progress;
}

NTSTATUS CMainWorker::StartUp(int32_t instruction, const std::vector<std::wstring>& criteria,
                              const std::wstring& targetRoot, const std::wstring& subfolder,
                              const std::vector<std::wstring>& commands, uint16_t parameter) {
  m_written.files.store(0);
  m_written.bytes.store(0);
  m_written.failed.store(0);
  m_walkFailures.store(0);
  m_needed.store(0);
  KVLO_LOG(L"StartUp() instruction: %d target: %s parameter: %d", instruction, targetRoot.c_str(),
           parameter);
  for (const std::wstring& criterion : criteria) {
    KVLO_LOG(L"StartUp() criteria: %s", criterion.c_str());
  }
  if (targetRoot.empty()) {
    KVLO_LOG(L"StartUp() no device: %08x", StatusBits(STATUS_INVALID_PARAMETER));
    return STATUS_INVALID_PARAMETER;
  }

  // The commands before the separator, and those after it.
  std::vector<std::wstring> before;
  std::vector<std::wstring> after;
  bool separated = false;
  if (!commands.empty()) {
    const std::wstring separator = CommandSeparator();
    for (const std::wstring& command : commands) {
      if (separated) {
        after.push_back(command);
      } else if (EqualIgnoringCase(command, separator)) {
        separated = true;
      } else {
        KVLO_LOG(L"StartUp() command: %s", command.c_str());
        before.push_back(command);
      }
    }
  }

  CCommunicationObject& shared = CCommunicationObject::Instance();
  CHandle lockMutex;
  CHeldMutex lock;
  {
    const NTSTATUS locked = TakeTargetLock(targetRoot, subfolder, lockMutex, lock);
    if (locked != STATUS_SUCCESS) return locked;
  }
  CVSSProtectionContainer container(
      m_setup.shadowCopies != nullptr ? *m_setup.shadowCopies : CVssComponentsFactory::System());
  NTSTATUS result = STATUS_SUCCESS;
  if (!before.empty()) result = RunCommands(before, shared.CancelEvent());
  // Without a separator the job is its commands: nothing is saved.
  if (result == STATUS_SUCCESS && (commands.empty() || separated)) {
    result = Backup(instruction, criteria, targetRoot, subfolder, parameter, container);
    const uint64_t failed = GetProgress().failedFiles;
    if (result == STATUS_SUCCESS && failed != 0) {
      KVLO_LOG(L"StartUp() %I64u files failed", failed);
      result = KVLO_STATUS_FILES_FAILED;
    }
  }

  if (!after.empty()) {
    for (const std::wstring& command : after) KVLO_LOG(L"StartUp() command: %s", command.c_str());
    // The batch runner refuses to start while its cancel event is set: after
    // a cancelled pass the commands run without one, for a bounded time (the
    // user, shutdown or the end of the session is waiting).
    const bool cancelled = shared.IsCancelled();
    const NTSTATUS status = RunCommands(after, cancelled ? nullptr : shared.CancelEvent(),
                                        cancelled ? m_setup.cancelledCommandsMs : INFINITE);
    if (result == STATUS_SUCCESS) {
      result = status;
    } else if (cancelled && status == STATUS_IO_TIMEOUT) {
      KVLO_LOG(L"StartUp() commands after the cancel ended after %u ms",
               static_cast<unsigned>(m_setup.cancelledCommandsMs));
      result = KVLO_STATUS_COMMANDS_CUT_OFF;
    }
  }

  // Every reader of the shadow copies has ended: give them back.
  container.Clear();
  return result;
}

NTSTATUS CMainWorker::Backup(int32_t instruction, const std::vector<std::wstring>& criteria,
                             const std::wstring& targetRoot, const std::wstring& subfolder,
                             uint16_t parameter, CVSSProtectionContainer& container) {
  CDiskMgmt disks = Disks();
  TargetSpace space;
  {
    // The target's volume: its root (a target folder need not exist yet).
    std::wstring root;
    Storage::GetVolumeRoot(targetRoot, root, Storage::EnumNetworkConnections);
    if (root.empty()) root = targetRoot;
    if (root.back() != L'\\') root += L'\\';
    const NTSTATUS status = disks.GetVolumeSpace(root, &space.freeBytes, &space.usedBytes);
    if (status != STATUS_SUCCESS) {
      KVLO_LOG(L"StartUp() volume space of %s %08x, not checked", root.c_str(), StatusBits(status));
      space = TargetSpace();
    }
  }

  // A criterion longer than any path the system accepts names nothing that
  // can be looked for: it is reported as one failed entry, the others are
  // saved.
  std::vector<std::wstring> usable;
  for (const std::wstring& criterion : criteria) {
    if (criterion.size() <= kMaxCriterionLength) {
      usable.push_back(criterion);
      continue;
    }
    KVLO_LOG(L"StartUp() criterion of %u characters %08x", static_cast<unsigned>(criterion.size()),
             StatusBits(STATUS_NAME_TOO_LONG));
    m_walkFailures.fetch_add(1);
    CCommunicationObject::Instance().ReportProgress(ProgressFileFailed,
                                                    static_cast<WPARAM>(STATUS_NAME_TOO_LONG),
                                                    reinterpret_cast<LPARAM>(criterion.c_str()));
  }
  if (usable.empty() && !criteria.empty()) return STATUS_NAME_TOO_LONG;

  SourceMap instructions;
  NTSTATUS result = BuildOperatingInstructions(usable, instructions);
  if (result != STATUS_SUCCESS) return result;
  if (instructions.empty()) {
    KVLO_LOG(L"CMainWorker::StartUp %08x", StatusBits(STATUS_UNSUCCESSFUL));
    return STATUS_UNSUCCESSFUL;
  }

  ShadowIndexMap snapshots;
  for (const auto& [volume, patterns] : instructions) {
    CVSSProtection* protection = nullptr;
    USHORT index = CVSSProtectionContainer::kNoIndex;
    const NTSTATUS status = container.AddVolume(volume.c_str(), &protection, &index);
    KVLO_LOG(L"VSSProtectionContainer %s %08x %08x", volume.c_str(), StatusBits(status),
             static_cast<unsigned>(index));
    snapshots[volume] = status == STATUS_SUCCESS ? index : CVSSProtectionContainer::kNoIndex;
  }

  return CopyToTargetDevice(instruction, targetRoot, subfolder, parameter, space, instructions,
                            container, snapshots);
}

}  // namespace KVLO
