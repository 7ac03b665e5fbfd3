// One backup pass: the commands around it, the target's space, the criteria
// grouped by volume, the shadow copies, then the threads (PassThreads.cpp).
#include "engine/Worker.h"

#include "core/BatchRunner.h"
#include "core/CommunicationObject.h"
#include "core/LogFile.h"
#include "core/ResourceStrings.h"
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
NTSTATUS RunCommands(const std::vector<std::wstring>& commands, HANDLE cancel) {
  DWORD exitCode = 0;
  const NTSTATUS status = CreateBatchFileAndRun(commands, &exitCode, cancel);
  KVLO_LOG(L"StartUp() rund batch commands: %08x", StatusBits(status));
  return status;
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
  return progress;
}

NTSTATUS CMainWorker::StartUp(int32_t instruction, const std::vector<std::wstring>& criteria,
                              const std::wstring& targetRoot, const std::wstring& subfolder,
                              const std::vector<std::wstring>& commands, uint16_t parameter) {
  m_written.files.store(0);
  m_written.bytes.store(0);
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
  CVSSProtectionContainer container(
      m_setup.shadowCopies != nullptr ? *m_setup.shadowCopies : CVssComponentsFactory::System());
  NTSTATUS result = STATUS_SUCCESS;
  if (!before.empty()) result = RunCommands(before, shared.CancelEvent());
  // Without a separator the job is its commands: nothing is saved.
  if (result == STATUS_SUCCESS && (commands.empty() || separated)) {
    result = Backup(instruction, criteria, targetRoot, subfolder, parameter, container);
  }

  if (!after.empty()) {
    for (const std::wstring& command : after) KVLO_LOG(L"StartUp() command: %s", command.c_str());
    // The batch runner refuses to start while its cancel event is set: after
    // a cancelled or failed pass the commands run without one.
    const NTSTATUS status =
        RunCommands(after, shared.IsCancelled() ? nullptr : shared.CancelEvent());
    if (result == STATUS_SUCCESS) result = status;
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

  SourceMap instructions;
  NTSTATUS result = BuildOperatingInstructions(criteria, instructions);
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
