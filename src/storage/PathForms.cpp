#include "storage/PathForms.h"

#include <cwchar>

#include "core/Handles.h"
#include "core/TextCase.h"
#include "storage/NtPath.h"

namespace KVLO::Storage {

namespace {

constexpr size_t npos = std::wstring_view::npos;

// Device literals, tested in this order: the disk literal starts the others.
constexpr std::wstring_view kDmVolume =
    L"\\Device\\HarddiskDmVolumes\\PhysicalDmVolumes\\BlockVolume";
constexpr std::wstring_view kVolume = L"\\Device\\HarddiskVolume";
constexpr std::wstring_view kDisk = L"\\Device\\Harddisk";
constexpr std::wstring_view kRedirectors[] = {L"\\Device\\LanmanRedirector\\", L"\\Device\\Mup\\"};
// Prefixes of the DOS-device namespace: the NT one, the Win32 ones, and
// "\?\" that some callers write for "\\?\".
constexpr std::wstring_view kDosPrefixes[] = {L"\\??\\", L"\\\\?\\", L"\\\\.\\", L"\\?\\"};
constexpr std::wstring_view kGlobalRoot = L"GLOBALROOT\\";
constexpr std::wstring_view kVolumeGuid = L"Volume{";
constexpr std::wstring_view kUnc = L"UNC\\";
constexpr std::wstring_view kDosDevices = L"\\??\\";
constexpr wchar_t kRedirector[] = L"\\Device\\LanmanRedirector";

// Answers of RtlDetermineDosPathNameType_U.
enum : ULONG {
  kPathUnknown = 0,
  kPathUncAbsolute = 1,      // \\server\share
  kPathDriveAbsolute = 2,    // C:\x
  kPathDriveRelative = 3,    // C:x
  kPathRooted = 4,           // \x (also \??\C:\x)
  kPathRelative = 5,         // x
  kPathLocalDevice = 6,      // \\.\x, \\?\x
  kPathRootLocalDevice = 7,  // \\. or \\?
};

bool StartsWithIgnoringCase(std::wstring_view text, std::wstring_view prefix) {
  return text.size() >= prefix.size() && EqualIgnoringCase(text.substr(0, prefix.size()), prefix);
}

// End of the component that starts at `from`: its backslash, or the end.
size_t ComponentEnd(std::wstring_view path, size_t from) {
  if (from >= path.size()) return path.size();
  size_t at = path.find(L'\\', from);
  return at == npos ? path.size() : at;
}

// End of the component behind the one that ends at `end`.
size_t NextComponentEnd(std::wstring_view path, size_t end) {
  return end < path.size() ? ComponentEnd(path, end + 1) : end;
}

PathParts Parts(PathForm form, std::wstring_view path, size_t rootEnd, size_t volumeEnd) {
  size_t rest = volumeEnd < path.size() && path[volumeEnd] == L'\\' ? volumeEnd + 1 : volumeEnd;
  return PathParts{form, rootEnd, volumeEnd, rest};
}

// The device forms, for a device name that starts at `at` (its backslash).
bool ClassifyDevice(std::wstring_view path, size_t at, PathParts& parts) {
  std::wstring_view device = path.substr(at);
  for (std::wstring_view literal : {kDmVolume, kVolume}) {
    if (StartsWithIgnoringCase(device, literal)) {
      size_t end = ComponentEnd(path, at + literal.size());
      parts = Parts(PathForm::kVolumeDevice, path, end, end);
      return true;
    }
  }
  if (StartsWithIgnoringCase(device, kDisk)) {
    size_t disk = ComponentEnd(path, at + kDisk.size());
    parts = Parts(PathForm::kDiskPartition, path, disk, NextComponentEnd(path, disk));
    return true;
  }
  for (std::wstring_view redirector : kRedirectors) {
    if (StartsWithIgnoringCase(device, redirector)) {
      size_t server = ComponentEnd(path, at + redirector.size());
      size_t share = NextComponentEnd(path, server);
      parts = Parts(PathForm::kRedirector, path, share, share);
      return true;
    }
  }
  return false;
}

// The forms behind a DOS-device prefix of `prefix` characters.
PathParts ClassifyDosDevice(std::wstring_view path, size_t prefix) {
  std::wstring_view name = path.substr(prefix);
  PathParts parts;
  if (StartsWithIgnoringCase(name, kGlobalRoot) &&
      ClassifyDevice(path, prefix + kGlobalRoot.size() - 1, parts)) {
    return parts;
  }
  if (name.size() >= 2 && name[1] == L':' && (name.size() == 2 || name[2] == L'\\') &&
      ((name[0] >= L'A' && name[0] <= L'Z') || (name[0] >= L'a' && name[0] <= L'z'))) {
    return Parts(PathForm::kDrive, path, prefix + 2, prefix + 2);
  }
  if (StartsWithIgnoringCase(name, kVolumeGuid)) {
    size_t end = ComponentEnd(path, prefix);
    return Parts(PathForm::kVolumeGuid, path, end, end);
  }
  if (StartsWithIgnoringCase(name, kUnc)) {
    size_t share = NextComponentEnd(path, ComponentEnd(path, prefix + kUnc.size()));
    return Parts(PathForm::kDosUnc, path, share, share);
  }
  size_t end = ComponentEnd(path, prefix);
  return Parts(PathForm::kDosDevice, path, end, end);
}

// Unquoted copy: one pair of enclosing double quotes is ignored.
std::wstring Unquoted(const wchar_t* path) {
  size_t length = std::wcslen(path);
  if (length >= 2 && path[0] == L'"' && path[length - 1] == L'"') {
    return std::wstring(path + 1, length - 2);
  }
  return std::wstring(path, length);
}

// "\Device\": a backslash, an upper-case D, "evice" in either case, a backslash.
bool StartsWithDevice(const std::wstring& p) {
  static constexpr wchar_t kEvice[] = L"evice";
  if (p.size() < 8 || p[0] != L'\\' || p[1] != L'D' || p[7] != L'\\') return false;
  for (int i = 0; i < 5; ++i) {
    wchar_t c = p[2 + i];
    if (c != kEvice[i] && c != kEvice[i] - (L'a' - L'A')) return false;
  }
  return true;
}

// A counted copy of `text` allocated like the runtime library's strings, so
// that RtlFreeUnicodeString releases it.
NTSTATUS AllocateUnicode(const std::wstring& text, UNICODE_STRING* out) {
  size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  if (bytes > 0xFFFF) return STATUS_NAME_TOO_LONG;
  auto* buffer = static_cast<wchar_t*>(::RtlAllocateHeap(::GetProcessHeap(), 0, bytes));
  if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
  std::wmemcpy(buffer, text.c_str(), text.size() + 1);
  out->Buffer = buffer;
  out->Length = static_cast<USHORT>(text.size() * sizeof(wchar_t));
  out->MaximumLength = static_cast<USHORT>(bytes);
  return STATUS_SUCCESS;
}

// The remote name of the connected share `path` lies on: the path starts with
// it, and a backslash or the end follows. Empty when there is none.
std::wstring ConnectedShare(const std::wstring& path, NetworkEnumerator network) {
  NetworkConnectionMap connections;
  network(connections, nullptr);
  for (const auto& [local, remote] : connections) {
    if (remote.empty() || !StartsWithIgnoringCase(path, remote)) continue;
    if (path.size() == remote.size() || path[remote.size()] == L'\\' || remote.back() == L'\\') {
      return remote;
    }
  }
  return {};
}

}  // namespace

PathParts ClassifyPath(std::wstring_view path) {
  const size_t whole = path.size();
  if (path.find(L'\0') != npos) return PathParts{PathForm::kInvalid, whole, 0, 0};
  for (std::wstring_view prefix : kDosPrefixes) {
    if (path.starts_with(prefix)) return ClassifyDosDevice(path, prefix.size());
  }
  PathParts parts;
  if (!path.empty() && path[0] == L'\\' && ClassifyDevice(path, 0, parts)) return parts;

  switch (::RtlDetermineDosPathNameType_U(std::wstring(path).c_str())) {
    case kPathUncAbsolute: {
      size_t server = ComponentEnd(path, 2);
      return Parts(PathForm::kUnc, path, server, server);
    }
    case kPathDriveAbsolute:
    case kPathDriveRelative:
      return Parts(PathForm::kDrive, path, 2, 2);
    case kPathLocalDevice:
    case kPathRootLocalDevice:  // \\. or \\? alone
      return Parts(PathForm::kDosDevice, path, whole, whole);
    case kPathRooted:
    case kPathRelative:
      return PathParts{PathForm::kNoVolume, whole, 0, 0};
    default:
      return PathParts{PathForm::kInvalid, whole, 0, 0};
  }
}

NTSTATUS DosPathToNtPath(const wchar_t* path, UNICODE_STRING* ntPath, const wchar_t** filePart,
                         void* relativeName) {
  if (path == nullptr || ntPath == nullptr) return STATUS_INVALID_PARAMETER;
  *ntPath = UNICODE_STRING{};
  if (filePart) *filePart = nullptr;
  if (relativeName)
    *static_cast<KVLO_RTL_RELATIVE_NAME_U*>(relativeName) = KVLO_RTL_RELATIVE_NAME_U{};
  // Quotes around the path are not part of it, also not of a path that is
  // already an NT path.
  std::wstring p = Unquoted(path);
  std::wstring converted;
  if (StartsWithDevice(p)) {
    converted = p;
  } else if (p.size() > 2 && p.starts_with(kDosDevices)) {
    converted = p;
  } else if (p.size() >= 3 && p[1] == L':' && p[2] == L'\\') {
    converted = std::wstring(kDosDevices) + p;
  } else {
    if (RuntimeDosPathToNtPath(p.c_str(), ntPath, filePart, relativeName)) return STATUS_SUCCESS;
    converted = (!p.empty() && p[0] == L'\\') ? kRedirector + p : std::wstring(kDosDevices) + p;
  }
  return AllocateUnicode(converted, ntPath);
}

NTSTATUS ToNtPath(std::wstring path, std::wstring& ntPath, void* relativeName) {
  if (path.empty()) return STATUS_INVALID_PARAMETER;
  if (path.find(L'\0') != std::wstring::npos) return STATUS_OBJECT_NAME_INVALID;
  UNICODE_STRING converted{};
  NTSTATUS status = DosPathToNtPath(path.c_str(), &converted, nullptr, relativeName);
  if (status != STATUS_SUCCESS) return status;
  CRtlHeapString owner(converted.Buffer);
  ntPath.assign(converted.Buffer ? converted.Buffer : L"", converted.Length / sizeof(wchar_t));
  return STATUS_SUCCESS;
}

bool GetVolumeRoot(std::wstring path, std::wstring& root, NetworkEnumerator network) {
  root.clear();
  const PathParts parts = ClassifyPath(path);
  if (parts.form == PathForm::kUnc && network != nullptr) {
    root = ConnectedShare(path, network);
    if (!root.empty()) return true;
  }
  root = path.substr(0, parts.rootEnd);
  return true;
}

bool StripVolumeRoot(std::wstring& path) {
  const PathParts parts = ClassifyPath(path);
  if (parts.form == PathForm::kInvalid) return false;
  path.erase(0, parts.rootEnd);
  return true;
}

bool SplitVolumePath(std::wstring path, bool wantName, std::wstring& part) {
  part.clear();
  if (wantName) {
    size_t last = path.rfind(L'\\');
    part = last == std::wstring::npos ? path : path.substr(last + 1);
    return true;
  }
  const PathParts parts = ClassifyPath(path);
  if (parts.form == PathForm::kInvalid) return false;
  part = path.substr(parts.restBegin);
  return true;
}

}  // namespace KVLO::Storage
