// One backup pass: the commands around it, the target's space, the criteria
// grouped by volume, the shadow copies, then the threads (PassThreads.cpp).
#include "engine/Worker.h"

#include "core/BatchRunner.h"
#include "core/CommunicationObject.h"
#include "core/LogFile.h"
#include "core/NativeEvent.h"
#include "core/ResourceStrings.h"
#include "core/Status.h"
#include "core/TextCase.h"
#include "core/NtApi.h"
#include "storage/NtPath.h"
#include "engine/Configuration.h"
#include "engine/PassLock.h"
#include "files/FileSystemSearch.h"
#include "files/VolumeLetters.h"
#include "history/EventMedium.h"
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

NTSTATUS CMainWorker::SourceMissing(const std::wstring& criterion, NTSTATUS status) {
  KVLO_LOG(L"StartUp() source of %s not there %08x, left out", criterion.c_str(),
           StatusBits(status));
  m_walkFailures.fetch_add(1, std::memory_order_relaxed);
  if (m_setup.history != nullptr) {
    m_setup.history->AddEvent(EventSourceMissing, DetailText, criterion);
  }
  return ReportPassProgress(nullptr, ProgressFileFailed, static_cast<WPARAM>(status),
                            reinterpret_cast<LPARAM>(criterion.c_str())) != 0
             ? STATUS_SUCCESS
             : STATUS_REQUEST_ABORTED;
}

NTSTATUS CMainWorker::LeaveOutMissingFolders(SourceMap& instructions) {
  CVolumeLetters letters(L"CMainWorker");
  for (auto volume = instructions.begin(); volume != instructions.end();) {
    // The volume as the enumeration reads it: through its drive letter
    // when it has one.
    const std::wstring letter = letters.Get(volume->first);
    std::wstring root = letter.empty() ? volume->first : L"\\??\\" + letter + L":\\";
    if (root.back() != L'\\') root += L'\\';
    std::vector<std::wstring>& patterns = volume->second;
    for (auto pattern = patterns.begin(); pattern != patterns.end();) {
      HList converted;
      if (ConvertSearchCriteriaList(volume->first, root.c_str(), {*pattern}, converted) !=
              STATUS_SUCCESS ||
          converted.IsEmpty()) {
        ++pattern;
        continue;
      }
      // The criterion's folder (the volume's root is always there).
      const std::wstring folder(converted.GetFirst()->SearchPath());
      std::wstring ntFolder;
      if (folder.size() <= root.size() || (Storage::ToNtPath(folder, ntFolder) == STATUS_SUCCESS &&
                                           Storage::PathExists(ntFolder, true))) {
        ++pattern;
        continue;
      }
      const std::wstring name =
          letter.empty() ? volume->first + *pattern : letter + L":\\" + *pattern;
      KVLO_RETURN_IF_FAILED(SourceMissing(name, STATUS_OBJECT_PATH_NOT_FOUND));
      pattern = patterns.erase(pattern);
    }
    volume = patterns.empty() ? instructions.erase(volume) : std::next(volume);
  }
  return STATUS_SUCCESS;
}

namespace {

// What tells a volume from another at a drive letter: its serial number, the
// file id of its root folder and, where it has one, its volume name
// ("SSSSSSSS IIIIIIIIIIIIIIII \\?\Volume{...}\"). Empty when no volume is
// there.
std::wstring VolumeIdentity(wchar_t letter) {
  const wchar_t root[] = {letter, L':', L'\\', 0};
  DWORD serial = 0;
  if (!::GetVolumeInformationW(root, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0)) return {};
  KVLO_FILE_INTERNAL_INFORMATION internal{};
  CHandle folder;
  IO_STATUS_BLOCK io{};
  if (OpenNtFile(std::wstring(L"\\??\\") + root, FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                 FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT,
                 folder) != STATUS_SUCCESS ||
      AwaitIo(::NtQueryInformationFile(folder.Get(), &io, &internal, sizeof(internal),
                                       FileInternalInformation),
              folder.Get(), io) != STATUS_SUCCESS) {
    return {};
  }
  wchar_t text[32];
  ::_snwprintf(text, 32, L"%08lX %016I64X", static_cast<unsigned long>(serial),
               static_cast<unsigned long long>(internal.IndexNumber.QuadPart));
  wchar_t name[64] = {};
  std::wstring identity = text;
  if (Storage::GetVolumeNameForVolumeMountPoint(root, 64, name) == STATUS_SUCCESS) {
    identity += L' ';
    identity += name;
  }
  return identity;
}

// One volume: the same serial and root, and the same name where both have
// one.
bool SameVolume(const std::wstring& remembered, const std::wstring& now) {
  constexpr size_t kFixed = 8 + 1 + 16;
  if (remembered.size() < kFixed || remembered.compare(0, kFixed, now, 0, kFixed) != 0) {
    return false;
  }
  return remembered.size() <= kFixed + 1 || now.size() <= kFixed + 1 ||
         EqualIgnoringCase(remembered, now);
}

}  // namespace

NTSTATUS CMainWorker::LeaveOutOtherVolumes(std::vector<std::wstring>& criteria) {
  for (auto criterion = criteria.begin(); criterion != criteria.end();) {
    if (criterion->size() < 2 || (*criterion)[1] != L':' || !iswalpha((*criterion)[0])) {
      ++criterion;
      continue;
    }
    const wchar_t letter = static_cast<wchar_t>(towupper((*criterion)[0]));
    const std::wstring identity = VolumeIdentity(letter);
    // No volume there: the criterion is reported as absent further on.
    if (identity.empty()) {
      ++criterion;
      continue;
    }
    auto remembered = m_record.volumes.find(letter);
    if (remembered == m_record.volumes.end()) {
      m_record.volumes[letter] = identity;
    } else if (!SameVolume(remembered->second, identity)) {
      KVLO_LOG(L"StartUp() %c: is %s now, the mirror was made of %s", letter, identity.c_str(),
               remembered->second.c_str());
      KVLO_RETURN_IF_FAILED(SourceMissing(*criterion, STATUS_NO_SUCH_DEVICE));
      criterion = criteria.erase(criterion);
      continue;
    }
    ++criterion;
  }
  return STATUS_SUCCESS;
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
                              const std::vector<std::wstring>& commands, uint16_t parameter,
                              bool commandsHeld) {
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

  if (commandsHeld && !commands.empty()) {
    KVLO_LOG(L"StartUp() the commands wait for an administrator's save: none runs");
    before.clear();
    after.clear();
  }

  CCommunicationObject& shared = CCommunicationObject::Instance();
  // One pass per target folder at a time: a second one waits here.
  CPassLock lock;
  {
    const NTSTATUS locked =
        lock.Take(WriterFolder(targetRoot, subfolder, parameter), shared.CancelEvent());
    if (locked != STATUS_SUCCESS) return locked;
  }
  CVSSProtectionContainer container(
      m_setup.shadowCopies != nullptr ? *m_setup.shadowCopies : CVssComponentsFactory::System());
  NTSTATUS result = STATUS_SUCCESS;
  if (!before.empty()) result = RunCommands(before, shared.CancelEvent());
  // Without a separator the job is its commands: nothing is saved.
  // The lock file in the target folder decides, whoever runs the other
  // pass; it is made (with the target folder) only for a backup.
  CPassLockFile lockFile;
  if (result == STATUS_SUCCESS && (commands.empty() || separated)) {
    result = lockFile.Take(WriterFolder(targetRoot, subfolder, parameter), shared.CancelEvent(),
                           m_setup.history, m_setup.lockNoteMs);
  }
  const bool remembers = instruction == InstructionAdd || instruction == InstructionSynchron;
  if (result == STATUS_SUCCESS && lockFile.Held()) {
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    m_passStart = static_cast<LONGLONG>((static_cast<uint64_t>(now.dwHighDateTime) << 32) |
                                        now.dwLowDateTime);
    // No source is read within a clock tick of the start: a change after a
    // read then carries a later change time than the start, however coarse
    // the file system's clock (CWriterThread::ChangedSincePass).
    ::Sleep(kChangeTimeTickMs);
    m_record = TargetRecord();
    if (remembers) ReadTargetRecord(lockFile.Folder(), m_record);
    result = Backup(instruction, criteria, targetRoot, subfolder, parameter, container);
    const uint64_t failed = GetProgress().failedFiles;
    if (remembers && result == STATUS_SUCCESS) {
      // The next pass compares change times with this pass's start only
      // when this one saved every file (a file that failed may have changed
      // since the start of the pass before).
      TargetRecord next = m_record;
      if (failed == 0) next.passStart = m_passStart;
      WriteTargetRecord(lockFile.Folder(), next);
    }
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
  if (instruction == InstructionSynchron) {
    KVLO_RETURN_IF_FAILED(LeaveOutOtherVolumes(usable));
    if (usable.empty()) return STATUS_SUCCESS;
  }

  SourceMap instructions;
  std::vector<std::wstring> absent;
  NTSTATUS result = BuildOperatingInstructions(usable, instructions, absent);
  if (result != STATUS_SUCCESS) return result;
  if (instructions.empty() && absent.empty()) {
    KVLO_LOG(L"CMainWorker::StartUp %08x", StatusBits(STATUS_UNSUCCESSFUL));
    return STATUS_UNSUCCESSFUL;
  }
  // A source that is not there is reported and left out; the others are
  // saved, and the pass ends with failed files.
  for (const std::wstring& criterion : absent) {
    KVLO_RETURN_IF_FAILED(SourceMissing(criterion, STATUS_NO_SUCH_DEVICE));
  }
  KVLO_RETURN_IF_FAILED(LeaveOutMissingFolders(instructions));
  if (instructions.empty()) return STATUS_SUCCESS;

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
