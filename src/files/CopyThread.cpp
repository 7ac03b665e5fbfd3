#include "files/CopyThread.h"

#include "core/LogFile.h"
#include "files/TargetLock.h"
#include "files/VersionStore.h"
#include "storage/NtPath.h"
#include "storage/Storage.h"

KVLO_LOG_MODULE("CopyThread");

namespace KVLO {

CCopyThread::CCopyThread(CTemplateSource& templates, ULONG bufferBytes, CHardLinker& linker)
    : CWriterThread(L"CCopyThread", templates, bufferBytes) {
  m_linker = &linker;
}

CCopyThread::~CCopyThread() = default;

NTSTATUS CCopyThread::Run() {
  if (m_queue == nullptr) return STATUS_INVALID_PARAMETER;
  m_stamp.clear();
  std::wstring relative = GetTargetSubFolder(m_flags);
  if (!relative.empty()) KVLO_RETURN_IF_FAILED(ExpandTemplates(relative, m_templates));
  std::wstring versions = m_targetPath + relative;
  if (versions.empty() || versions.back() != L'\\') versions += L'\\';
  KVLO_RETURN_IF_FAILED(Storage::ToNtPath(versions, m_ntVersionsFolder));
  if (m_ntVersionsFolder.back() != L'\\') m_ntVersionsFolder += L'\\';
  CHandle versionsFolder;
  KVLO_RETURN_IF_FAILED(OpenVersionsFolder(m_ntVersionsFolder, true, versionsFolder));

  // The stamp: the date, or date and time when a version of that date (or
  // anything else of that name, finished, unfinished or being deleted) is
  // there.
  std::wstring stamp = std::wstring(kTemplateYear) + kTemplateMonth + kTemplateDay;
  KVLO_RETURN_IF_FAILED(ExpandTemplates(stamp, m_templates));
  auto exists = [&](const std::wstring& name) {
    CNtObjectName path(m_ntVersionsFolder + name);
    FILE_BASIC_INFORMATION basic{};
    const NTSTATUS status =
        path.IsValid() ? ::NtQueryAttributesFile(path.Get(), &basic) : STATUS_NAME_TOO_LONG;
    return status != STATUS_OBJECT_NAME_NOT_FOUND && status != STATUS_OBJECT_PATH_NOT_FOUND;
  };
  auto taken = [&](const std::wstring& name) {
    return exists(name) || exists(name + kUnfinishedSuffix) || exists(name + kDeletingSuffix);
  };
  if (taken(stamp)) {
    stamp += std::wstring(kTemplateHour) + kTemplateMinute + kTemplateSecond;
    KVLO_RETURN_IF_FAILED(ExpandTemplates(stamp, m_templates));
    // Each pass its own folder, also within one second.
    const std::wstring timed = stamp;
    for (int n = 2; taken(stamp); ++n) {
      if (n > 9999) return STATUS_OBJECT_NAME_COLLISION;
      stamp = timed + L"-" + std::to_wstring(n);
    }
  }
  CHandle version;
  KVLO_RETURN_IF_FAILED(CreateVersionFolder(versionsFolder.Get(), stamp, version, m_passStart));
  m_stamp = stamp;
  versionsFolder.Reset();
  // Busy while it is written: no other pass deletes it.
  const NTSTATUS locked = TryLockFolder(version.Get(), m_versionLock);
  if (locked != STATUS_SUCCESS) KVLO_LOG(L"version lock of '%s' %08x", stamp.c_str(), locked);
  m_volume.Reset();
  if (m_flush) OpenVolumeForFlush();
  m_flushEach = m_flush && !m_volume;
  m_protectCopies = true;
  // The version is written through the handle it was made and checked by.
  KVLO_RETURN_IF_FAILED(
      SetUpTargetFolder(relative + stamp + kUnfinishedSuffix + L"\\", false, &version));
  if (m_baseVersions.Any() &&
      m_base.Open(m_ntVersionsFolder, m_baseVersions, m_timeGrain) != STATUS_SUCCESS) {
    // Without its base the version is whole all the same: every file copied.
    m_base.Reset();
  }
  return ConsumeQueue(false, STATUS_SUCCESS);
}

void CCopyThread::OpenVolumeForFlush() {
  m_volume.Reset();
  std::wstring root;
  Storage::GetVolumeRoot(m_ntVersionsFolder, root, nullptr);
  // A volume with a drive letter; a share or a device path flushes its files.
  if (root.size() != 6 || root.rfind(L"\\??\\", 0) != 0 || root[5] != L':') return;
  CHandle volume;
  IO_STATUS_BLOCK io{};
  NTSTATUS status = OpenNtFile(root, FILE_WRITE_DATA | SYNCHRONIZE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_SYNCHRONOUS_IO_NONALERT,
                               volume);
  // Tried once: a volume that cannot be flushed now cannot at the end.
  if (status == STATUS_SUCCESS) status = ::NtFlushBuffersFile(volume.Get(), &io);
  KVLO_LOG(L"volume %s flushed as a whole: %08x", root.c_str(), status);
  if (status == STATUS_SUCCESS) m_volume = std::move(volume);
}

NTSTATUS CCopyThread::FinishVersion() {
  if (m_stamp.empty() || m_ntVersionsFolder.empty()) return STATUS_INVALID_DEVICE_STATE;
  if (m_volume) {
    // The copies, links and folders of the version are on the disk before
    // it is called finished.
    IO_STATUS_BLOCK io{};
    const NTSTATUS flushed = ::NtFlushBuffersFile(m_volume.Get(), &io);
    if (flushed != STATUS_SUCCESS) {
      KVLO_LOG(L"version '%s' not flushed %08x", m_stamp.c_str(), flushed);
      return flushed;
    }
  }
  // Nothing below the version may be open when it is renamed.
  m_versionLock.Reset();
  CHandle versionsFolder;
  KVLO_RETURN_IF_FAILED(OpenVersionsFolder(m_ntVersionsFolder, false, versionsFolder));
  const NTSTATUS status = KVLO::FinishVersion(versionsFolder.Get(), m_stamp);
  KVLO_LOG(L"version '%s%s' finished %08x", m_ntVersionsFolder.c_str(), m_stamp.c_str(), status);
  return status;
}

}  // namespace KVLO
