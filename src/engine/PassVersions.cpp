// What a dated pass does with the versions of its job before its threads
// write (what earlier passes left is finished, old versions are thinned,
// and the oldest made go where that proves to make the room the new one
// needs) and after them (the new version is finished, or its shortfall
// recorded).
#include <algorithm>
#include <string>

#include "core/LogFile.h"
#include "core/PathTemplates.h"
#include "engine/Worker.h"
#include "files/CopyThread.h"
#include "files/TargetLock.h"
#include "history/EventMedium.h"
#include "storage/NtPath.h"
#include "storage/Storage.h"

KVLO_LOG_MODULE("PassVersions");

namespace KVLO {

namespace {

// The bytes the caller may still write on the volume of the open `folder`
// (false when it cannot be asked: then nothing is deleted to make room).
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

// Room the top folder, the mark and the listing of a new version take
// beside what the calculation counts.
constexpr uint64_t kVersionOverhead = 64 * 1024;

bool SameVersion(const VersionFolder& a, const VersionFolder& b) {
  return !a.name.empty() && !b.name.empty() && a.id.QuadPart == b.id.QuadPart;
}

}  // namespace

NTSTATUS CMainWorker::DeleteOneVersion(VersionPlan& plan, const VersionFolder& version) {
  const NTSTATUS status = DeleteVersion(plan.folder.Get(), version);
  KVLO_LOG(L"version '%s%s' deleted %08x", plan.ntFolder.c_str(), version.name.c_str(),
           StatusBits(status));
  if (status == STATUS_SUCCESS || status == STATUS_OBJECT_NAME_NOT_FOUND) {
    std::erase_if(plan.versions,
                  [&version](const VersionFolder& listed) { return SameVersion(listed, version); });
  } else {
    // Renamed "(deleting)", or not: as the folder says now.
    ListVersions(plan.folder.Get(), plan.versions);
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
  // A deletion an earlier pass began is finished.
  std::vector<VersionFolder> listed = plan.versions;
  for (const VersionFolder& version : listed) {
    if (version.deleting) DeleteOneVersion(plan, version);
  }
  // A pass that completed but whose version did not get its name (a file
  // open below it refused the rename): it is finished now.
  bool renamed = false;
  for (const VersionFolder& version : plan.versions) {
    if (!version.finished && version.completed) {
      const NTSTATUS status = FinishVersion(plan.folder.Get(), version.stamp);
      KVLO_LOG(L"completed version '%s%s' finished %08x", plan.ntFolder.c_str(),
               version.name.c_str(), StatusBits(status));
      renamed = true;
    }
  }
  if (renamed) KVLO_RETURN_IF_FAILED(ListVersions(plan.folder.Get(), plan.versions));

  plan.newestComplete = VersionFolder();
  plan.build = BaseVersions();
  plan.shortfall = 0;
  size_t newest = plan.versions.size();
  for (size_t i = 0; i < plan.versions.size(); ++i) {
    if (plan.versions[i].completed) newest = i;
  }
  if (newest < plan.versions.size()) plan.newestComplete = plan.versions[newest];
  // Passes that did not complete: the newest one made after the newest
  // complete version holds their progress and is built on; the others go,
  // so that from now on at most that one and this pass's are unfinished.
  const size_t after = newest < plan.versions.size() ? newest + 1 : 0;
  VersionFolder partial;
  for (size_t i = after; i < plan.versions.size(); ++i) {
    if (!plan.versions[i].finished && !plan.versions[i].completed &&
        !IsVersionBusy(plan.folder.Get(), plan.versions[i])) {
      partial = plan.versions[i];
    }
  }
  listed = plan.versions;
  for (const VersionFolder& version : listed) {
    // One whose lock a pass holds is being written: it stays.
    if (!version.finished && !version.completed && !SameVersion(version, partial) &&
        !IsVersionBusy(plan.folder.Get(), version)) {
      DeleteOneVersion(plan, version);
    }
  }
  plan.build.base = plan.newestComplete;
  plan.build.partial = partial;
  plan.shortfall = partial.shortfall;
  return STATUS_SUCCESS;
}

NTSTATUS CMainWorker::MakeRoom(VersionPlan& plan, uint64_t needed) {
  CTemplateSource& clock = m_setup.clock != nullptr ? *m_setup.clock : CTemplateSource::System();
  KVLO_TIME_FIELDS now{};
  if (clock.QueryLocalTime(now) == STATUS_SUCCESS) {
    const LONGLONG time = VersionTimeOf(now);
    if (!plan.versions.empty() && time < plan.versions.back().time) {
      // The clock was put back (or the version made last was stamped ahead):
      // the ages of the versions cannot be told.
      KVLO_LOG(L"the clock reads earlier than version '%s': not thinned",
               plan.versions.back().name.c_str());
    } else {
      std::vector<VersionFolder> thinned;
      for (size_t i : VersionsToThin(plan.versions, time, m_keep)) {
        if (!SameVersion(plan.versions[i], plan.build.partial)) {
          thinned.push_back(plan.versions[i]);
        }
      }
      for (const VersionFolder& version : thinned) DeleteOneVersion(plan, version);
    }
  }
  uint64_t free = 0;
  if (!FreeBytesOf(plan.folder.Get(), &free)) return STATUS_SUCCESS;
  const uint64_t wanted = needed + kVersionOverhead + plan.shortfall;
  if (free >= wanted) return STATUS_SUCCESS;

  // The versions that may go, oldest made first: finished ones, never the
  // newest complete one or what the new version builds on.
  std::vector<size_t> run;
  for (size_t i = 0; i < plan.versions.size(); ++i) {
    const VersionFolder& version = plan.versions[i];
    if (version.finished && !SameVersion(version, plan.newestComplete) &&
        !SameVersion(version, plan.build.base) && !SameVersion(version, plan.build.partial)) {
      run.push_back(i);
    }
  }
  if (run.empty()) return NoRoom(wanted, free);
  // One measurement: what each oldest-first run frees; the shortest that is
  // enough goes, else none.
  std::vector<uint64_t> freed;
  const NTSTATUS measured = MeasureRuns(plan.folder.Get(), plan.versions, run, freed);
  if (measured != STATUS_SUCCESS || freed.size() != run.size()) {
    KVLO_LOG(L"what deleting versions frees not measured %08x: none deleted",
             StatusBits(measured));
    return NoRoom(wanted, free);
  }
  size_t count = 0;
  while (count < run.size() && free + freed[count] < wanted) ++count;
  if (count == run.size()) {
    KVLO_LOG(L"deleting every version that may go frees %I64u bytes: none deleted",
             freed.back());
    return NoRoom(wanted, free);
  }
  std::vector<VersionFolder> chosen;
  for (size_t k = 0; k <= count; ++k) chosen.push_back(plan.versions[run[k]]);
  for (size_t k = 0; k < chosen.size(); ++k) {
    const uint64_t expected = freed[k] - (k == 0 ? 0 : freed[k - 1]);
    if (DeleteOneVersion(plan, chosen[k]) != STATUS_SUCCESS) break;
    uint64_t after = 0;
    if (!FreeBytesOf(plan.folder.Get(), &after)) break;
    const uint64_t gained = after > free ? after - free : 0;
    free = after;
    if (gained < expected / 2) {
      // The target keeps what is deleted (a recycle bin, snapshots,
      // deduplication): deleting more would lose versions for nothing.
      KVLO_LOG(L"deleting version '%s' freed %I64u of %I64u bytes: no more deleted",
               chosen[k].name.c_str(), gained, expected);
      if (m_setup.history != nullptr) {
        m_setup.history->AddEvent(EventVersionNoGain, DetailText, chosen[k].stamp);
      }
      break;
    }
  }
  if (free >= wanted) return STATUS_SUCCESS;
  return NoRoom(wanted, free);
}

NTSTATUS CMainWorker::EndVersion(VersionPlan& plan, CCopyThread& copy, NTSTATUS result,
                                 uint64_t shortfall) {
  if (copy.Stamp().empty()) return result;
  if (result == STATUS_SUCCESS) {
    result = copy.FinishVersion();
    if (result != STATUS_SUCCESS || plan.build.partial.name.empty()) return result;
  } else if (result != STATUS_DISK_FULL) {
    return result;
  }
  CHandle folder;
  if (OpenVersionsFolder(plan.ntFolder, false, folder) != STATUS_SUCCESS) return result;
  if (result == STATUS_SUCCESS) {
    // The new version holds what the unfinished one it built on held.
    plan.folder = std::move(folder);
    DeleteOneVersion(plan, plan.build.partial);
    plan.folder.Reset();
  } else {
    RecordShortfall(folder.Get(), copy.Stamp(), shortfall);
  }
  return result;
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
