// Path forms: which form a path has and where its volume part ends, the
// conversion of Win32 paths to NT paths, and the three answers built on the
// one classifier (volume root, path without its volume part, rest behind the
// volume). Pure text work apart from the conversion's use of the runtime
// library and GetVolumeRoot's look at the network connections.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "core/Platform.h"

namespace KVLO::Storage {

// The forms of paths the storage functions know. Their literals are matched
// ignoring case, as the object namespace matches names.
enum class PathForm {
  // \Device\HarddiskVolume3\x and
  // \Device\HarddiskDmVolumes\PhysicalDmVolumes\BlockVolume2\x, also behind
  // \??\GLOBALROOT or \\?\GLOBALROOT
  kVolumeDevice,
  kDiskPartition,  // \Device\Harddisk0\Partition1\x
  kRedirector,     // \Device\LanmanRedirector\server\share\x, \Device\Mup\server\share\x
  kVolumeGuid,     // \??\Volume{...}\x, \\?\Volume{...}\x
  kDrive,          // \??\C:\x, \\?\C:\x, \\.\C:\x, C:\x, C:x
  kDosUnc,         // \??\UNC\server\share\x, \\?\UNC\server\share\x
  kDosDevice,      // \??\name\x, \\.\name\x: another object of the DOS-device namespace
  kUnc,            // \\server\share\x
  kNoVolume,       // \x and x: rooted and relative paths name no volume
  kInvalid,        // an embedded NUL, or a path the runtime library cannot type
};

// Where the parts of a path lie, as offsets into it.
struct PathParts {
  PathForm form = PathForm::kInvalid;
  // The volume part is [0, rootEnd): GetVolumeRoot answers it and
  // StripVolumeRoot removes it. A path without a volume is its own root.
  size_t rootEnd = 0;
  // The volume ends here: at rootEnd, except that the partition belongs to
  // the volume of a disk path (\Device\Harddisk0\Partition1).
  size_t volumeEnd = 0;
  // SplitVolumePath answers [restBegin, end): the text behind the volume and
  // its backslash; all of a path without a volume.
  size_t restBegin = 0;

  bool HasVolume() const { return form != PathForm::kNoVolume && form != PathForm::kInvalid; }
};

// The one classifier the path functions share.
PathParts ClassifyPath(std::wstring_view path);

// Local device name ("Z:") -> remote name ("\\server\share"), code-unit order.
using NetworkConnectionMap = std::map<std::wstring, std::wstring>;
// Fills the map with the network connections: EnumNetworkConnections
// (Volumes.h) or a replacement the caller gives. 0 or a Win32 error.
using NetworkEnumerator = DWORD (*)(NetworkConnectionMap& connections, NETRESOURCEW* container);

// Converts a Win32 or NT path into a new counted NT path, released by the
// caller with RtlFreeUnicodeString. `filePart` and `relativeName` (an
// RTL_RELATIVE_NAME_U) are handed to RtlDosPathNameToNtPathName_U.
// STATUS_INVALID_PARAMETER without path or output; STATUS_NAME_TOO_LONG when
// the NT path does not fit a counted string; STATUS_INSUFFICIENT_RESOURCES
// when its buffer cannot be allocated. The output is empty on failure.
NTSTATUS DosPathToNtPath(const wchar_t* path, UNICODE_STRING* ntPath,
                         const wchar_t** filePart = nullptr, void* relativeName = nullptr);
// String form of DosPathToNtPath. STATUS_INVALID_PARAMETER for an empty path,
// STATUS_OBJECT_NAME_INVALID for one with an embedded NUL (the conversion
// would cut it there); `ntPath` is untouched on failure.
NTSTATUS ToNtPath(std::wstring path, std::wstring& ntPath, void* relativeName = nullptr);

// The volume part of a path: \??\C: of \??\C:\Data, the device of a device
// path, \\?\Volume{...} of a volume GUID path, \??\UNC\server\share of a UNC
// path in the DOS-device form. For \\server\share\x the remote name of the
// connected share the path lies on (asked from `network`, which may be null),
// else \\server. A path without a volume part is its own root. Always true.
bool GetVolumeRoot(std::wstring path, std::wstring& root, NetworkEnumerator network);
// Removes the volume part in place (\Device\HarddiskVolume3\Data leaves \Data;
// a path without a volume part leaves nothing). False, path unchanged, for an
// invalid path. Does not consult the network.
bool StripVolumeRoot(std::wstring& path);
// With `wantName` the text behind the last backslash (all of a path without
// one). Otherwise the rest behind the volume and its backslash: the partition
// of a disk path belongs to the volume, and a path without a volume part is
// all rest. `part` starts empty; false for an invalid path.
bool SplitVolumePath(std::wstring path, bool wantName, std::wstring& part);

}  // namespace KVLO::Storage
