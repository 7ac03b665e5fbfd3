// Native-path utilities: conversion of Win32 paths to NT paths, volume parts
// of paths, existence and attributes, directory chains on the target,
// deletion, and what the mount manager and the network provider know about a
// volume. No state; every function may be called from any thread.
#pragma once

#include <map>
#include <string>

#include "core/Platform.h"

// The Win32 macros of the same names would rename these functions.
#undef DeleteFile
#undef GetVolumeNameForVolumeMountPoint

namespace KVLO::Storage {

// Local device name ("Z:") → remote name ("\\server\share"), code-unit order.
using NetworkConnectionMap = std::map<std::wstring, std::wstring>;

// Converts a Win32 or NT path into a new counted NT path, released by the
// caller with RtlFreeUnicodeString. `filePart` and `relativeName` (an
// RTL_RELATIVE_NAME_U) are handed to RtlDosPathNameToNtPathName_U.
NTSTATUS DosPathToNtPath(const wchar_t* path, UNICODE_STRING* ntPath,
                         const wchar_t** filePart = nullptr, void* relativeName = nullptr);
// String form of DosPathToNtPath. An empty path leaves `ntPath` untouched.
NTSTATUS ToNtPath(std::wstring path, std::wstring& ntPath, void* relativeName = nullptr);
// True when the file or directory exists; a path that exists but cannot be
// queried (access denied, sharing violation) gives `deniedCounts`.
bool PathExists(std::wstring path, bool deniedCounts);
NTSTATUS GetAttributes(std::wstring path, ULONG* attributes);
// Creates every missing directory of `target` (NT path). `base` is a leading
// part of `target` known to exist, `source` the source file whose directory
// chain `target` mirrors (its directories' times and attributes are carried
// over), `subFolder` the part between `base` and the mirrored path.
NTSTATUS CreateCompletePath(const std::wstring& target, const std::wstring* base,
                            const std::wstring* source, std::wstring subFolder);
// Deletes a file or an empty directory whatever its attributes; a path that
// is already gone or delete-pending counts as deleted.
NTSTATUS DeleteFile(std::wstring path);
// The volume part of a path (always true): \??\C: of \??\C:\Data, the device of a device
// path, \\?\Volume{...} of a volume GUID path, the remote name of a path on a connected
// share. `root` starts empty.
bool GetVolumeRoot(std::wstring path, std::wstring& root);
// Removes the volume part in place (\Device\HarddiskVolume3\Data leaves \Data). False,
// path unchanged, for a path whose type is not recognised.
bool StripVolumeRoot(std::wstring& path);
// With `wantName` the text behind the last backslash, otherwise the rest behind the
// volume part. `part` starts empty; false for a path whose type is not recognised.
bool SplitVolumePath(std::wstring path, bool wantName, std::wstring& part);
// Replaces `path` by the NT device name of the volume that holds it.
NTSTATUS DetectDeviceName(std::wstring& path);
// "\\?\Volume{GUID}\" of the volume behind `ntPath` into `buffer` (`bufferChars`
// characters, at least 50); `buffer` is untouched on failure.
NTSTATUS GetVolumeNameForVolumeMountPoint(const wchar_t* ntPath, size_t bufferChars,
                                          wchar_t* buffer);
// The drive letter the mount manager holds for a volume (0 when it has none). `letter`
// is set to 0 first.
NTSTATUS GetDriveLetterFromMountMgr(std::wstring deviceName, wchar_t* letter);
// 0, or the Win32 error of the network provider (the map is then partial or empty).
DWORD EnumNetworkConnections(NetworkConnectionMap& connections, NETRESOURCEW* container = nullptr);

// The enumeration GetVolumeRoot consults for UNC paths: EnumNetworkConnections unless
// replaced. SetNetworkEnumerator(nullptr) restores it; the previous one is returned.
using NetworkEnumerator = DWORD (*)(NetworkConnectionMap& connections, NETRESOURCEW* container);
NetworkEnumerator SetNetworkEnumerator(NetworkEnumerator enumerator);

}  // namespace KVLO::Storage
