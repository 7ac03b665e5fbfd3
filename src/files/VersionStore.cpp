#include "files/VersionStore.h"

#include "core/LogFile.h"

KVLO_LOG_MODULE("VersionStore");

namespace KVLO {

// Placeholder bodies until the version catalogue lands.
bool ParseVersionStamp(std::wstring_view, LONGLONG*) { return false; }
LONGLONG VersionTimeOf(const KVLO_TIME_FIELDS&) { return 0; }
NTSTATUS OpenVersionsFolder(const std::wstring&, bool, CHandle&) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS ListVersions(HANDLE, std::vector<VersionFolder>& versions) {
  versions.clear();
  return STATUS_NOT_IMPLEMENTED;
}
NTSTATUS CreateVersionFolder(HANDLE, const std::wstring&, CHandle&) {
  return STATUS_NOT_IMPLEMENTED;
}
NTSTATUS FinishVersion(HANDLE, const std::wstring&) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS DeleteVersion(HANDLE, const VersionFolder&) { return STATUS_NOT_IMPLEMENTED; }
std::vector<size_t> VersionsToThin(const std::vector<VersionFolder>&, LONGLONG, KeepVersions) {
  return {};
}
NTSTATUS MeasureVersions(HANDLE, const std::vector<VersionFolder>&,
                         std::vector<VersionFigures>& figures) {
  figures.clear();
  return STATUS_NOT_IMPLEMENTED;
}

}  // namespace KVLO
