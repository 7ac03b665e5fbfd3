// What a dated pass does with the versions of its job before its threads
// write: the version an earlier pass left unfinished goes, old versions are
// thinned, and the oldest go while the new one would not fit.
#include <string>

#include "core/LogFile.h"
#include "core/PathTemplates.h"
#include "engine/Worker.h"
#include "files/TargetLock.h"
#include "history/EventMedium.h"
#include "storage/NtPath.h"
#include "storage/Storage.h"

KVLO_LOG_MODULE("PassVersions");

namespace KVLO {

namespace {

// The bytes the caller may still write on the volume of the open `folder`
// (0 when it cannot be asked: then nothing is deleted to make room).
bool FreeBytesOf(HANDLE folder, uint64_t* free) {
  FILE_FS_SIZE_INFORMATION size{};
  IO_STATUS_BLOCK io{};
  const NTSTATUS status =
      ::NtQueryVolumeInformationFile(folder, &io, &size, sizeof(size), FileFsSizeInformation);
  if (status != STATUS_SUCCESS) {
    KVLO_LOG(L"free space of the versions folder %08x", StatusBits(status));
    return false;
  }
  *free = static_cast<uint64_t>(size.AvailableAllocationUnits.QuadPart) *
          size.SectorsPerAllocationUnit * size.BytesPerSector;
  return true;
}

// Room the folders, the mark and the listing of a new version take beside
// its files.
constexpr uint64_t kVersionOverhead = 64 * 1024;

}  // namespace

NTSTATUS CMainWorker::DeleteOneVersion(VersionPlan& plan, size_t index) {
  const VersionFolder version = plan.versions[index];
  const NTSTATUS status = DeleteVersion(plan.folder.Get(), version);
  KVLO_LOG(L"version '%s%s' deleted %08x", plan.ntFolder.c_str(), version.name.c_str(),
           StatusBits(status));
  if (status == STATUS_SUCCESS || status == STATUS_OBJECT_NAME_NOT_FOUND) {
    plan.versions.erase(plan.versions.begin() + static_cast<std::ptrdiff_t>(index));
  }
  if (status == STATUS_SUCCESS && m_setup.history != nullptr) {
    m_setup.history->AddEvent(EventVersionDeleted, DetailText, version.name);
  }
  return status;
}

NTSTATUS CMainWorker::PrepareVersions(const std::wstring& folder, VersionPlan& plan) {
  std::wstring versions = folder;
  if (versions.empty() || versions.back() != L'\\') versions += L'\\';
  KVLO_RETURN_IF_FAILED(Storage::ToNtPath(versions, plan.ntFolder));
  if (plan.ntFolder.back() != L'\\') plan.ntFolder += L'\\';
  KVLO_RETURN_IF_FAILED(OpenVersionsFolder(plan.ntFolder, true, plan.folder));
  KVLO_RETURN_IF_FAILED(ListVersions(plan.folder.Get(), plan.versions));
  // A pass that was killed, failed or cancelled left its version unfinished:
  // it goes, so that only this pass's version is unfinished from now on.
  // One whose lock a pass holds is being written: it stays.
  for (size_t i = plan.versions.size(); i-- > 0;) {
    if (!plan.versions[i].finished && !IsVersionBusy(plan.folder.Get(), plan.versions[i])) {
      DeleteOneVersion(plan, i);
    }
  }
  plan.base.clear();
  for (size_t i = plan.versions.size(); i-- > 0;) {
    if (plan.versions[i].finished) {
      plan.base = plan.ntFolder + plan.versions[i].name + L"\\";
      plan.basePassStart = plan.versions[i].passStart;
      break;
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS CMainWorker::MakeRoom(VersionPlan& plan, uint64_t needed) {
  CTemplateSource& clock = m_setup.clock != nullptr ? *m_setup.clock : CTemplateSource::System();
  KVLO_TIME_FIELDS now{};
  if (clock.QueryLocalTime(now) == STATUS_SUCCESS) {
    const std::vector<size_t> thinned = VersionsToThin(plan.versions, VersionTimeOf(now), m_keep);
    // From the back: the indexes before each one stay valid.
    for (size_t i = thinned.size(); i-- > 0;) DeleteOneVersion(plan, thinned[i]);
  }
  uint64_t free = 0;
  if (!FreeBytesOf(plan.folder.Get(), &free)) return STATUS_SUCCESS;
  const uint64_t wanted = needed + kVersionOverhead;
  if (free < wanted) {
    // No version goes for a pass that could not fit even without all of
    // them: what they hold at most is every byte of their files.
    std::vector<VersionFigures> figures;
    if (MeasureVersions(plan.folder.Get(), plan.versions, figures) == STATUS_SUCCESS &&
        figures.size() == plan.versions.size()) {
      uint64_t most = free;
      for (size_t i = 0; i < plan.versions.size(); ++i) {
        const bool base = plan.ntFolder + plan.versions[i].name + L"\\" == plan.base;
        if (plan.versions[i].finished && !base) most += figures[i].bytes;
      }
      if (most < wanted) return NoRoom(wanted, free);
    }
  }
  // The oldest finished version first; never the base (the newest finished
  // one), which the new version shares its unchanged files with.
  for (size_t i = 0; free < wanted && i < plan.versions.size();) {
    const VersionFolder& version = plan.versions[i];
    const bool base = plan.ntFolder + version.name + L"\\" == plan.base;
    if (!version.finished || base) {
      ++i;
      continue;
    }
    if (DeleteOneVersion(plan, i) != STATUS_SUCCESS) {
      ++i;
      continue;
    }
    if (!FreeBytesOf(plan.folder.Get(), &free)) return STATUS_SUCCESS;
  }
  if (free >= wanted) return STATUS_SUCCESS;
  return NoRoom(wanted, free);
}

NTSTATUS CMainWorker::NoRoom(uint64_t wanted, uint64_t free) {
  const uint64_t missing = wanted - free;
  KVLO_LOG(L"the new version needs %I64u bytes, %I64u are free: %I64u missing %08x", wanted, free,
           missing, StatusBits(STATUS_DISK_FULL));
  if (m_setup.history != nullptr) {
    m_setup.history->AddEvent(EventVersionNoRoom, DetailText, std::to_wstring(missing));
  }
  return STATUS_DISK_FULL;
}

}  // namespace KVLO
