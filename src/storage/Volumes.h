// Volumes: the device behind a path, the volume GUID name and the drive
// letter the mount manager holds for a volume, and the network connections.
// Where a named device query is not supported (Wine, some Windows
// configurations) the same answer comes from the object namespace's symbolic
// links and the mount manager's mount-point list; each such fallback is
// logged once per call.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/Platform.h"
#include "storage/PathForms.h"

// The Win32 macro of the same name would rename GetVolumeNameForVolumeMountPoint.
#undef GetVolumeNameForVolumeMountPoint

namespace KVLO::Storage {

// Replaces `path` (usually a volume part from GetVolumeRoot) by the NT device
// name of the volume that holds it. STATUS_INVALID_PARAMETER for an empty
// path; the conversion's status for one that cannot be converted (an embedded
// NUL: STATUS_OBJECT_NAME_INVALID).
NTSTATUS DetectDeviceName(std::wstring& path);
// "\\?\Volume{GUID}\" of the volume `volumePath` names (an NT volume path, a
// volume GUID name in either form, a drive as "C:", "C:\" or "\\?\C:\") into
// `buffer` (`bufferChars` characters, at least 50); `buffer` is untouched on
// failure.
NTSTATUS GetVolumeNameForVolumeMountPoint(const wchar_t* volumePath, size_t bufferChars,
                                          wchar_t* buffer);
// The drive letter the mount manager's mount points hold for a volume (0 when
// it has none); never asks the mount manager to assign one. `name` must name
// a volume, with at most a backslash behind it: a device (\Device\HarddiskVolume1),
// a volume GUID name (\??\Volume{...}, \\?\Volume{...}\), a drive (\??\C:, C:\).
// Anything else (a path into a volume, a relative or network path) is refused
// with STATUS_OBJECT_NAME_INVALID; a volume the mount manager does not know
// gives STATUS_OBJECT_NAME_NOT_FOUND. `letter` is set to 0 first.
NTSTATUS GetDriveLetterFromMountMgr(std::wstring name, wchar_t* letter);
// One mount point the mount manager holds.
struct MountPoint {
  std::wstring link;    // \??\Volume{...}, \DosDevices\C:, ...
  std::wstring device;  // \Device\HarddiskVolume1
};
// Every mount point the mount manager holds, in its order. The open's or the
// query's status; `points` is replaced only on success.
NTSTATUS QueryAllMountPoints(std::vector<MountPoint>& points);
// Whether `link` is a mount point name of a volume GUID (\??\Volume{...}).
bool IsVolumeGuidLink(std::wstring link);
// Whether `link` is a drive letter's mount point name (\DosDevices\X:).
bool IsDriveLetterMountLink(std::wstring link);

// 0, or the Win32 error of the network provider (the map is then partial or
// empty). The system's NetworkEnumerator.
DWORD EnumNetworkConnections(NetworkConnectionMap& connections, NETRESOURCEW* container = nullptr);

}  // namespace KVLO::Storage
