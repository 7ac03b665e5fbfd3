#include "storage/Storage.h"

// Requests to the mount manager and to volume devices, with their structures,
// from the driver headers that come with the toolchain.
#include <winioctl.h>
#include <ddk/mountmgr.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "core/Handles.h"
#include "core/LogFile.h"
#include "core/Status.h"
#include "core/TextCase.h"
#include "storage/NtPath.h"

KVLO_LOG_MODULE("Storage");

namespace KVLO::Storage {

namespace {

constexpr size_t npos = std::wstring::npos;

// Volume and disk device names. The mixed-case forms are what the system
// reports; the upper-case forms are recognised where callers hand over
// upper-cased paths (StripVolumeRoot, CreateCompletePath).
constexpr std::wstring_view kDmVolume =
    L"\\Device\\HarddiskDmVolumes\\PhysicalDmVolumes\\BlockVolume";
constexpr std::wstring_view kDmVolumeUpper =
    L"\\DEVICE\\HARDDISKDMVOLUMES\\PHYSICALDMVOLUMES\\BLOCKVOLUME";
constexpr std::wstring_view kVolume = L"\\Device\\HarddiskVolume";
constexpr std::wstring_view kVolumeUpper = L"\\DEVICE\\HARDDISKVOLUME";
constexpr std::wstring_view kDisk = L"\\Device\\Harddisk";
constexpr std::wstring_view kDiskUpper = L"\\DEVICE\\HARDDISK";
static_assert(kDmVolume.size() == 55 && kVolume.size() == 22 && kDisk.size() == 16);
constexpr std::wstring_view kDosDevices = L"\\??\\";
constexpr std::wstring_view kVolumeGuid = L"\\Volume{";
constexpr wchar_t kMountPointManager[] = L"\\Device\\MountPointManager";
constexpr wchar_t kRedirector[] = L"\\Device\\LanmanRedirector";

// Reply sizes: the device-name query of DetectDeviceName, that of
// GetVolumeNameForVolumeMountPoint, a symbolic link's target, the first
// mount-point reply (enlarged while the mount manager reports overflow).
constexpr ULONG kWorkBufferBytes = 4096;
constexpr ULONG kDeviceNameReplyBytes = 520;
constexpr ULONG kLinkTargetBytes = 0x1000;
constexpr ULONG kFirstMountPointsBytes = 32;
constexpr ULONG kMaxMountPointsBytes = 64 * 1024 * 1024;
constexpr DWORD kNetworkBufferBytes = 16384;
// Network containers inside containers are followed this deep at most.
constexpr int kMaxNetworkDepth = 8;
// Symbolic links that point at further links are followed this far at most.
constexpr int kMaxLinkHops = 8;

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

std::atomic<NetworkEnumerator> g_networkEnumerator{&EnumNetworkConnections};

bool Contains(const std::wstring& text, std::wstring_view literal) {
  return text.find(literal) != npos;
}

bool StartsWith(const std::wstring& text, std::wstring_view literal) {
  return std::wstring_view(text).starts_with(literal);
}

// Index of the first backslash at or after `from`; the length when there is none.
size_t BackslashAtOrAfter(const std::wstring& text, size_t from) {
  size_t at = text.find(L'\\', from);
  return at == npos ? text.size() : at;
}

// Index of the `count`-th backslash behind index `after`; the length when there are fewer.
size_t NthBackslashAfter(const std::wstring& text, size_t after, int count) {
  size_t at = after;
  for (int i = 0; i < count; ++i) {
    at = text.find(L'\\', at + 1);
    if (at == npos) return text.size();
  }
  return at;
}

// The text behind the first backslash at or after `from`; empty when there is none.
std::wstring AfterBackslash(const std::wstring& text, size_t from) {
  size_t at = text.find(L'\\', from);
  return at == npos ? std::wstring() : text.substr(at + 1);
}

// Index of the first backslash behind the leading "\\" or "\" of a path.
size_t BackslashBehindLeading(const std::wstring& path) {
  size_t leading = StartsWith(path, L"\\\\") ? 2 : StartsWith(path, L"\\") ? 1 : 0;
  return BackslashAtOrAfter(path, leading);
}

ULONG DosPathType(const std::wstring& path) {
  return ::RtlDetermineDosPathNameType_U(path.c_str());
}

// How many characters of a path lie in front of the end of its volume or
// disk literal, tested in the order dynamic-disk volume, volume, disk; 0 when
// the path contains none of them.
size_t DeviceLiteralLength(const std::wstring& path, bool upperToo) {
  if (Contains(path, kDmVolume) || (upperToo && Contains(path, kDmVolumeUpper))) {
    return kDmVolume.size();
  }
  if (Contains(path, kVolume) || (upperToo && Contains(path, kVolumeUpper))) return kVolume.size();
  if (Contains(path, kDisk) || (upperToo && Contains(path, kDiskUpper))) return kDisk.size();
  return 0;
}

size_t FindDisk(const std::wstring& path) {
  size_t at = path.find(kDisk);
  return at != npos ? at : path.find(kDiskUpper);
}

// Length of the volume part, backslash behind it included, of the NT forms
// \??\X:\..., \??\Volume{...}\... (or \\?\Volume{...}\...) and
// \??\UNC\server\share\...; 0 for any other form.
size_t DosVolumePrefixLength(const std::wstring& path) {
  if (StartsWith(path, kDosDevices) && path.size() >= 7 && path[5] == L':' && path[6] == L'\\') {
    return 7;
  }
  if ((StartsWith(path, kDosDevices) || StartsWith(path, L"\\\\?\\")) &&
      path.compare(3, kVolumeGuid.size(), kVolumeGuid) == 0) {
    size_t at = path.find(L'\\', 8);
    return at == npos ? 0 : at + 1;
  }
  if (StartsWith(path, L"\\??\\UNC\\")) {
    size_t at = NthBackslashAfter(path, 5, 3);
    return at == path.size() ? 0 : at + 1;
  }
  return 0;
}

// Joins a root that ends in a backslash and a relative part without doubling the backslash.
std::wstring JoinPath(const std::wstring& root, std::wstring_view relative) {
  if (!relative.empty() && relative.front() == L'\\') relative.remove_prefix(1);
  return root + std::wstring(relative);
}

std::unique_ptr<BYTE[]> AllocateBuffer(size_t bytes) {
  return std::unique_ptr<BYTE[]>(new (std::nothrow) BYTE[bytes]);
}

NTSTATUS QueryBasicInformation(HANDLE file, FILE_BASIC_INFORMATION& basic) {
  IO_STATUS_BLOCK io{};
  NTSTATUS status =
      ::NtQueryInformationFile(file, &io, &basic, sizeof(basic), FileBasicInformation);
  return AwaitIo(status, file, io);
}

NTSTATUS SetBasicInformation(HANDLE file, FILE_BASIC_INFORMATION basic) {
  IO_STATUS_BLOCK io{};
  NTSTATUS status = ::NtSetInformationFile(file, &io, &basic, sizeof(basic), FileBasicInformation);
  return AwaitIo(status, file, io);
}

// Writes a basic-information record (times and attributes) through a handle
// opened for attribute access only.
NTSTATUS SetBasicInformationByName(const std::wstring& ntPath, ULONG kindOption,
                                   const FILE_BASIC_INFORMATION& basic) {
  CHandle file;
  NTSTATUS status = OpenNtFile(ntPath, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
                               0, kindOption | FILE_SYNCHRONOUS_IO_NONALERT, file);
  if (status != STATUS_SUCCESS) return status;
  return SetBasicInformation(file.Get(), basic);
}

// The target of the symbolic link object `name` (one trailing backslash ignored).
NTSTATUS QuerySymbolicLink(std::wstring name, std::wstring& target) {
  if (!name.empty() && name.back() == L'\\') name.pop_back();
  CNtObjectName object(name);
  if (!object.IsValid()) return STATUS_NAME_TOO_LONG;
  CHandle link;
  NTSTATUS status = ::NtOpenSymbolicLinkObject(link.Put(), GENERIC_READ, object.Get());
  if (status != STATUS_SUCCESS) return status;
  wchar_t buffer[kLinkTargetBytes / sizeof(wchar_t)];
  UNICODE_STRING reply{0, static_cast<USHORT>(kLinkTargetBytes), buffer};
  ULONG returned = 0;
  status = ::NtQuerySymbolicLinkObject(link.Get(), &reply, &returned);
  if (status != STATUS_SUCCESS) return status;
  target.assign(reply.Buffer, reply.Length / sizeof(wchar_t));
  return STATUS_SUCCESS;
}

// A platform that does not implement a mount-manager or mount-device request
// answers STATUS_NOT_SUPPORTED (Wine, some Windows configurations); the same
// question is then answered another way.
bool IsUnsupported(NTSTATUS status) { return status == STATUS_NOT_SUPPORTED; }

// Writes the log line of a fallback once per call of a public function.
class CFallbackNote {
 public:
  explicit CFallbackNote(const wchar_t* function) : m_function(function) {}
  void Note(const wchar_t* request, NTSTATUS status, const wchar_t* instead) {
    if (m_noted) return;
    m_noted = true;
    KVLO_LOG(L"%s() %s %08x, answered from %s", m_function, request, static_cast<unsigned>(status),
             instead);
  }

 private:
  const wchar_t* m_function;
  bool m_noted = false;
};

// The device a name stands for, from the object namespace: the symbolic links
// of a DOS device or volume name are followed (\??\C: → \Device\HarddiskVolume1);
// a name that is no link but names an object directly below \Device is that
// device. Otherwise the status of opening the name as a link.
NTSTATUS DeviceNameFromLinks(std::wstring name, std::wstring& device) {
  if (!name.empty() && name.back() == L'\\') name.pop_back();
  std::wstring current = name;
  NTSTATUS first = STATUS_SUCCESS;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    std::wstring target;
    NTSTATUS status = QuerySymbolicLink(current, target);
    if (status != STATUS_SUCCESS) {
      if (hop == 0) first = status;
      break;
    }
    current = std::move(target);
  }
  if (first == STATUS_SUCCESS) {
    device = current;
    return STATUS_SUCCESS;
  }
  constexpr std::wstring_view kDevice = L"\\DEVICE\\";
  if (UpperCase(name.substr(0, kDevice.size())) == kDevice && name.size() > kDevice.size() &&
      name.find(L'\\', kDevice.size()) == npos) {
    device = name;
    return STATUS_SUCCESS;
  }
  return first;
}

// The device name of the volume opened as `volume` from `path`: the volume's
// answer to IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, or, where that request is not
// supported, the device the path names in the object namespace. On failure
// the status of the request.
NTSTATUS QueryDeviceName(HANDLE volume, const std::wstring& path, BYTE* buffer, ULONG bufferBytes,
                         std::wstring& device, CFallbackNote& note) {
  IO_STATUS_BLOCK io{};
  NTSTATUS status =
      ::NtDeviceIoControlFile(volume, nullptr, nullptr, nullptr, &io,
                              IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, nullptr, 0, buffer, bufferBytes);
  status = AwaitIo(status, volume, io);
  if (status == STATUS_SUCCESS) {
    const auto* name = reinterpret_cast<const MOUNTDEV_NAME*>(buffer);
    size_t available = bufferBytes - offsetof(MOUNTDEV_NAME, Name);
    size_t bytes = name->NameLength < available ? name->NameLength : available;
    device.assign(name->Name, bytes / sizeof(wchar_t));
    return STATUS_SUCCESS;
  }
  if (!IsUnsupported(status)) return status;
  note.Note(L"IOCTL_MOUNTDEV_QUERY_DEVICE_NAME", status, L"the object namespace");
  std::wstring resolved;
  if (DeviceNameFromLinks(path, resolved) != STATUS_SUCCESS) return status;
  device = std::move(resolved);
  return STATUS_SUCCESS;
}

NTSTATUS OpenMountManager(CHandle& manager) {
  return OpenNtFile(kMountPointManager, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE,
                    FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, manager);
}

struct MountPoint {
  std::wstring link;    // \??\Volume{...}, \DosDevices\C:, ...
  std::wstring device;  // \Device\HarddiskVolume1
};

std::wstring ReplyText(const BYTE* reply, ULONG replyBytes, ULONG offset, USHORT length) {
  if (offset > replyBytes || length > replyBytes - offset) return {};
  return std::wstring(reinterpret_cast<const wchar_t*>(reply + offset), length / sizeof(wchar_t));
}

// The mount points the mount manager holds for `device` (IOCTL_MOUNTMGR_QUERY_POINTS
// filtered by the device name). The reply buffer starts small and grows, to the
// running sum of the sizes the mount manager reported, while it answers overflow.
NTSTATUS QueryMountPoints(HANDLE manager, const std::wstring& device,
                          std::vector<MountPoint>& points) {
  size_t nameBytes = device.size() * sizeof(wchar_t);
  if (nameBytes > 0xFFFF) return STATUS_INVALID_PARAMETER;
  size_t requestBytes = sizeof(MOUNTMGR_MOUNT_POINT) + nameBytes;
  std::unique_ptr<BYTE[]> request = AllocateBuffer(requestBytes);
  if (!request) return STATUS_INSUFFICIENT_RESOURCES;
  auto* point = reinterpret_cast<MOUNTMGR_MOUNT_POINT*>(request.get());
  *point = MOUNTMGR_MOUNT_POINT{};
  point->DeviceNameOffset = sizeof(MOUNTMGR_MOUNT_POINT);
  point->DeviceNameLength = static_cast<USHORT>(nameBytes);
  std::memcpy(request.get() + sizeof(MOUNTMGR_MOUNT_POINT), device.data(), nameBytes);

  ULONG replyBytes = kFirstMountPointsBytes;
  ULONG reportedSum = 0;
  std::unique_ptr<BYTE[]> reply;
  NTSTATUS status;
  for (;;) {
    reply = AllocateBuffer(replyBytes);
    if (!reply) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(reply.get(), 0, replyBytes);
    IO_STATUS_BLOCK io{};
    status = ::NtDeviceIoControlFile(manager, nullptr, nullptr, nullptr, &io,
                                     IOCTL_MOUNTMGR_QUERY_POINTS, request.get(),
                                     static_cast<ULONG>(requestBytes), reply.get(), replyBytes);
    status = AwaitIo(status, manager, io);
    if (status != STATUS_BUFFER_OVERFLOW) break;
    ULONG reported = reinterpret_cast<const MOUNTMGR_MOUNT_POINTS*>(reply.get())->Size;
    reportedSum += reported > replyBytes ? reported : replyBytes;
    if (reportedSum > kMaxMountPointsBytes) return STATUS_BUFFER_OVERFLOW;
    replyBytes = reportedSum;
  }
  if (status != STATUS_SUCCESS) return status;

  const auto* all = reinterpret_cast<const MOUNTMGR_MOUNT_POINTS*>(reply.get());
  size_t fit =
      (replyBytes - offsetof(MOUNTMGR_MOUNT_POINTS, MountPoints)) / sizeof(MOUNTMGR_MOUNT_POINT);
  size_t count = all->NumberOfMountPoints < fit ? all->NumberOfMountPoints : fit;
  points.clear();
  for (size_t i = 0; i < count; ++i) {
    const MOUNTMGR_MOUNT_POINT& p = all->MountPoints[i];
    points.push_back(
        {ReplyText(reply.get(), replyBytes, p.SymbolicLinkNameOffset, p.SymbolicLinkNameLength),
         ReplyText(reply.get(), replyBytes, p.DeviceNameOffset, p.DeviceNameLength)});
  }
  return STATUS_SUCCESS;
}

// The published mount-manager rules for link names.
bool IsVolumeGuidName(std::wstring& link) {
  UNICODE_STRING name{static_cast<USHORT>(link.size() * sizeof(wchar_t)),
                      static_cast<USHORT>(link.size() * sizeof(wchar_t)), link.data()};
  return (link.size() == 48 || link.size() == 49) && MOUNTMGR_IS_VOLUME_NAME(&name);
}

bool IsDriveLetterLink(std::wstring& link) {
  UNICODE_STRING name{static_cast<USHORT>(link.size() * sizeof(wchar_t)),
                      static_cast<USHORT>(link.size() * sizeof(wchar_t)), link.data()};
  return link.size() == 14 && MOUNTMGR_IS_DRIVE_LETTER(&name);
}

// IOCTL_MOUNTMGR_NEXT_DRIVE_LETTER for one device name.
NTSTATUS RequestDriveLetter(HANDLE manager, const std::wstring& name,
                            MOUNTMGR_DRIVE_LETTER_INFORMATION& information) {
  size_t nameBytes = name.size() * sizeof(wchar_t);
  if (nameBytes > 0xFFFF) return STATUS_INVALID_PARAMETER;
  size_t targetBytes = nameBytes + 8;
  std::unique_ptr<BYTE[]> target = AllocateBuffer(targetBytes);
  if (!target) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(target.get(), 0, targetBytes);
  auto* request = reinterpret_cast<MOUNTMGR_DRIVE_LETTER_TARGET*>(target.get());
  request->DeviceNameLength = static_cast<USHORT>(nameBytes);
  std::memcpy(request->DeviceName, name.data(), nameBytes);
  IO_STATUS_BLOCK io{};
  NTSTATUS status = ::NtDeviceIoControlFile(
      manager, nullptr, nullptr, nullptr, &io, IOCTL_MOUNTMGR_NEXT_DRIVE_LETTER, target.get(),
      static_cast<ULONG>(targetBytes), &information, sizeof(information));
  return AwaitIo(status, manager, io);
}

// The drive letter of a volume from the mount points the mount manager holds
// for its device (\DosDevices\X:); 0 when it has none. A device the mount
// manager holds no point for is not found. `unsupported` is returned when the
// name cannot be turned into a device name.
NTSTATUS DriveLetterFromMountPoints(HANDLE manager, const std::wstring& name, NTSTATUS unsupported,
                                    wchar_t& letter) {
  std::wstring ntName;
  std::wstring root;
  std::wstring device;
  if (ToNtPath(name, ntName) != STATUS_SUCCESS) return unsupported;
  GetVolumeRoot(ntName, root);
  if (DeviceNameFromLinks(root, device) != STATUS_SUCCESS) return unsupported;
  std::vector<MountPoint> points;
  NTSTATUS status = QueryMountPoints(manager, device, points);
  if (status != STATUS_SUCCESS) return status;
  if (points.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
  letter = 0;
  for (MountPoint& point : points) {
    if (IsDriveLetterLink(point.link)) {
      letter = point.link[12];
      break;
    }
  }
  return STATUS_SUCCESS;
}

// Open, read and close the basic information of a source directory.
bool ReadSourceDirectory(const std::wstring& path, FILE_BASIC_INFORMATION& basic) {
  CHandle directory;
  if (OpenNtFile(path, GENERIC_READ | SYNCHRONIZE,
                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                 FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT | FILE_DIRECTORY_FILE,
                 directory) != STATUS_SUCCESS) {
    return false;
  }
  return QueryBasicInformation(directory.Get(), basic) == STATUS_SUCCESS;
}

NTSTATUS CreateNtDirectory(const std::wstring& path, CHandle& directory) {
  CNtObjectName name(path);
  if (!name.IsValid()) return STATUS_NAME_TOO_LONG;
  IO_STATUS_BLOCK io{};
  HANDLE created = nullptr;
  NTSTATUS status =
      ::NtCreateFile(&created, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, name.Get(), &io, nullptr,
                     FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     FILE_CREATE, FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (NT_SUCCESS(status)) directory.Reset(created);
  return status;
}

// The volume part of a source path with the backslash behind it: for device
// paths (\Device\Harddisk..., shadow copies included) the text up to the first
// backslash behind "\Device\Harddisk"; for sources read without a shadow copy
// also \??\X:\, \??\Volume{...}\ and \??\UNC\server\share\. Empty otherwise.
std::wstring SourceRoot(const std::wstring& source) {
  size_t at = FindDisk(source);
  if (at != npos) {
    size_t end = source.find(L'\\', at + kDisk.size());
    return end == npos ? std::wstring() : source.substr(0, end + 1);
  }
  return source.substr(0, DosVolumePrefixLength(source));
}

DWORD EnumerateNetworkLevel(NetworkConnectionMap& connections, NETRESOURCEW* container, int depth) {
  HGLOBAL memory = ::GlobalAlloc(GPTR, kNetworkBufferBytes);
  if (memory == nullptr) return ::GetLastError();
  auto* entries = static_cast<NETRESOURCEW*>(memory);
  DWORD result = NO_ERROR;
  for (DWORD scope : {RESOURCE_REMEMBERED, RESOURCE_CONNECTED}) {
    HANDLE enumeration = nullptr;
    DWORD error = ::WNetOpenEnumW(scope, RESOURCETYPE_DISK, 0, container, &enumeration);
    if (error != NO_ERROR) {
      // Without remembered connections the connected ones are still listed.
      if (scope == RESOURCE_CONNECTED) result = error;
      continue;
    }
    for (;;) {
      DWORD count = 0xFFFFFFFF;
      DWORD size = kNetworkBufferBytes;
      if (::WNetEnumResourceW(enumeration, &count, entries, &size) != NO_ERROR) break;
      for (DWORD i = 0; i < count; ++i) {
        NETRESOURCEW& resource = entries[i];
        if (resource.dwUsage & RESOURCEUSAGE_CONTAINER) {
          if (depth < kMaxNetworkDepth) EnumerateNetworkLevel(connections, &resource, depth + 1);
        } else if (resource.lpLocalName != nullptr && resource.lpLocalName[0] != L'\0') {
          connections[resource.lpLocalName] = resource.lpRemoteName ? resource.lpRemoteName : L"";
        }
      }
    }
    ::WNetCloseEnum(enumeration);
  }
  ::GlobalFree(memory);
  return result;
}

// RtlDosPathNameToNtPathName_U returns a BOOLEAN (one byte), while the SDK
// header declares a BOOL: only the low byte of the answer is meaningful.
bool DosPathToNtPathName(const wchar_t* path, UNICODE_STRING* ntPath, const wchar_t** filePart,
                         void* relativeName) {
  return static_cast<BOOLEAN>(
             ::RtlDosPathNameToNtPathName_U(path, ntPath, filePart, relativeName)) != FALSE;
}

// Unquoted view: one pair of enclosing double quotes is ignored.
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
bool AllocateUnicode(const std::wstring& text, UNICODE_STRING* out) {
  size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  if (bytes > 0xFFFF) return false;
  auto* buffer = static_cast<wchar_t*>(::RtlAllocateHeap(::GetProcessHeap(), 0, bytes));
  if (!buffer) return false;
  std::wmemcpy(buffer, text.c_str(), text.size() + 1);
  out->Buffer = buffer;
  out->Length = static_cast<USHORT>(text.size() * sizeof(wchar_t));
  out->MaximumLength = static_cast<USHORT>(bytes);
  return true;
}

}  // namespace

NetworkEnumerator SetNetworkEnumerator(NetworkEnumerator enumerator) {
  return g_networkEnumerator.exchange(enumerator ? enumerator : &EnumNetworkConnections);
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
  } else if (p.size() > 2 && StartsWith(p, kDosDevices)) {
    converted = p;
  } else if (p.size() >= 3 && p[1] == L':' && p[2] == L'\\') {
    converted = std::wstring(kDosDevices) + p;
  } else {
    if (DosPathToNtPathName(p.c_str(), ntPath, filePart, relativeName)) {
      return STATUS_SUCCESS;
    }
    converted = (!p.empty() && p[0] == L'\\') ? kRedirector + p : std::wstring(kDosDevices) + p;
  }
  // Out of memory leaves the output empty; the result is still 0.
  AllocateUnicode(converted, ntPath);
  return STATUS_SUCCESS;
}

NTSTATUS ToNtPath(std::wstring path, std::wstring& ntPath, void* relativeName) {
  if (path.empty()) return STATUS_INVALID_PARAMETER;
  UNICODE_STRING converted{};
  NTSTATUS status = DosPathToNtPath(path.c_str(), &converted, nullptr, relativeName);
  if (status != STATUS_SUCCESS) return status;
  ntPath.assign(converted.Buffer ? converted.Buffer : L"", converted.Length / sizeof(wchar_t));
  ::RtlFreeUnicodeString(&converted);
  return STATUS_SUCCESS;
}

bool PathExists(std::wstring path, bool deniedCounts) {
  std::wstring ntPath;
  if (ToNtPath(std::move(path), ntPath) != STATUS_SUCCESS || ntPath.empty()) return false;
  CNtObjectName name(ntPath);
  if (!name.IsValid()) return false;
  FILE_BASIC_INFORMATION basic{};
  NTSTATUS status = ::NtQueryAttributesFile(name.Get(), &basic);
  if (status == STATUS_SUCCESS) return true;
  if (status == STATUS_ACCESS_DENIED || status == STATUS_SHARING_VIOLATION) return deniedCounts;
  return false;
}

NTSTATUS GetAttributes(std::wstring path, ULONG* attributes) {
  std::wstring ntPath;
  NTSTATUS status = attributes ? ToNtPath(std::move(path), ntPath) : STATUS_INVALID_PARAMETER;
  CHandle file;
  if (status == STATUS_SUCCESS) {
    status = OpenNtFile(ntPath, FILE_READ_ATTRIBUTES | SYNCHRONIZE, 0,
                        FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, file);
    if (status == STATUS_FILE_IS_A_DIRECTORY) {
      status = OpenNtFile(ntPath, FILE_READ_ATTRIBUTES | SYNCHRONIZE, 0,
                          FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, file);
    }
  }
  FILE_BASIC_INFORMATION basic{};
  if (status == STATUS_SUCCESS) status = QueryBasicInformation(file.Get(), basic);
  if (status != STATUS_SUCCESS) {
    KVLO_LOG(L"GetAttributes() failed 08x", static_cast<unsigned>(status));
    return status;
  }
  *attributes = basic.FileAttributes;
  return STATUS_SUCCESS;
}

// Directories are created one after the other from the scan start on. The
// times and attributes of the mirrored source directories are written only
// after the whole chain exists: creating a directory changes the last-write
// time of the one that holds it, on NTFS as on other file systems.
//
// Without a base, a target that holds neither "\Device\Harddisk" nor "\UNC"
// is scanned from behind its volume part when it is a \??\X:\ or volume GUID
// path; a target of any other form has no known existing part and fails with
// STATUS_OBJECT_PATH_INVALID.
NTSTATUS CreateCompletePath(const std::wstring& target, const std::wstring* base,
                            const std::wstring* source, std::wstring subFolder) {
  if (PathExists(target, true)) return STATUS_SUCCESS;
  if (target.empty()) {
    KVLO_LOG(L"CreateCompletePath() failed 08x", static_cast<unsigned>(STATUS_INVALID_PARAMETER));
    return STATUS_INVALID_PARAMETER;
  }
  std::wstring sourceRoot;
  if (source != nullptr) {
    std::wstring ntSource;
    if (ToNtPath(*source, ntSource) == STATUS_SUCCESS) sourceRoot = SourceRoot(ntSource);
  }

  // Where the scan for missing directories starts, and from which index of
  // the target the text mirrors the source behind its root.
  size_t scan = 0;
  size_t mapping = npos;
  if (base != nullptr) {
    scan = base->size();
    mapping = base->size();
  } else if (size_t disk = FindDisk(target); disk != npos) {
    scan = disk + kDisk.size();
    if (source != nullptr) mapping = target.find(L'\\', scan);
  } else if (size_t unc = target.find(L"\\UNC"); unc != npos) {
    scan = unc + 4;
  } else if (size_t volume = DosVolumePrefixLength(target); volume != 0) {
    scan = volume;
    if (source != nullptr) mapping = volume;
  } else {
    KVLO_LOG(L"CreateCompletePath() failed 08x", static_cast<unsigned>(STATUS_OBJECT_PATH_INVALID));
    return STATUS_OBJECT_PATH_INVALID;
  }
  if (mapping != npos && !subFolder.empty()) {
    if (subFolder.front() != L'\\') ++mapping;
    mapping += subFolder.size();
  }

  struct CarriedTimes {
    CHandle directory;
    FILE_BASIC_INFORMATION basic;
    std::wstring path;
  };
  std::vector<CarriedTimes> carried;

  // STATUS_OBJECT_PATH_INVALID stands for "not finished": a directory that
  // cannot be created does not stop the scan, and the last result counts.
  NTSTATUS status = STATUS_OBJECT_PATH_INVALID;
  size_t position = scan;
  for (;;) {
    size_t slash = target.find(L'\\', position);
    if (slash == npos) break;
    std::wstring directory = target.substr(0, slash + 1);
    bool last = slash + 1 >= target.size();
    if (!PathExists(directory, true)) {
      CHandle created;
      status = CreateNtDirectory(directory, created);
      if (status == STATUS_SUCCESS && !sourceRoot.empty() && mapping != npos &&
          mapping <= directory.size()) {
        FILE_BASIC_INFORMATION basic{};
        std::wstring mirrored = JoinPath(sourceRoot, std::wstring_view(directory).substr(mapping));
        if (ReadSourceDirectory(mirrored, basic)) {
          carried.push_back({std::move(created), basic, directory});
        }
      }
      if (last) break;
    }
    if (status == STATUS_SUCCESS && !last) status = STATUS_OBJECT_PATH_INVALID;
    position = slash + 1;
    if (status == STATUS_SUCCESS) break;
  }

  for (CarriedTimes& entry : carried) {
    NTSTATUS set = SetBasicInformation(entry.directory.Get(), entry.basic);
    if (set != STATUS_SUCCESS) {
      KVLO_LOG(L"NtSetInformationFile() '%s' %08x", entry.path.c_str(), static_cast<unsigned>(set));
    }
  }
  return status;
}

NTSTATUS DeleteFile(std::wstring path) {
  ULONG attributes = 0;
  bool directory = GetAttributes(path, &attributes) == STATUS_SUCCESS
                       ? (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                       : !path.empty() && path.back() == L'\\';
  std::wstring ntPath;
  NTSTATUS status = ToNtPath(std::move(path), ntPath);
  if (status == STATUS_SUCCESS) {
    CNtObjectName name(ntPath);
    ULONG kind = directory ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE;

    // Read-only, hidden and system bits would block the delete.
    FILE_BASIC_INFORMATION original{};
    NTSTATUS queried =
        name.IsValid() ? ::NtQueryAttributesFile(name.Get(), &original) : STATUS_NAME_TOO_LONG;
    bool cleared = false;
    if (original.FileAttributes != FILE_ATTRIBUTE_NORMAL) {
      FILE_BASIC_INFORMATION normal = original;
      normal.FileAttributes = FILE_ATTRIBUTE_NORMAL;
      cleared = SetBasicInformationByName(ntPath, kind, normal) == STATUS_SUCCESS &&
                queried == STATUS_SUCCESS;
    }

    CHandle file;
    ULONG options =
        FILE_DELETE_ON_CLOSE | FILE_SYNCHRONOUS_IO_NONALERT |
        (directory ? FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT : FILE_NON_DIRECTORY_FILE);
    NTSTATUS disposed = STATUS_SUCCESS;
    if (OpenNtFile(ntPath, DELETE | SYNCHRONIZE, FILE_SHARE_READ, options, file) ==
        STATUS_SUCCESS) {
      KVLO_FILE_DISPOSITION_INFORMATION disposition{TRUE};
      IO_STATUS_BLOCK io{};
      disposed = AwaitIo(::NtSetInformationFile(file.Get(), &io, &disposition, sizeof(disposition),
                                                FileDispositionInformation),
                         file.Get(), io);
      file.Reset();
    }

    status = name.IsValid() ? ::NtDeleteFile(name.Get()) : STATUS_NAME_TOO_LONG;
    // Gone already (also together with its directory) or about to go.
    if (status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_OBJECT_PATH_NOT_FOUND ||
        status == STATUS_DELETE_PENDING) {
      status = STATUS_SUCCESS;
    }
    // Some platforms (Wine) answer success for a directory that is not empty
    // and stays: the refused disposition tells the real outcome.
    FILE_BASIC_INFORMATION still{};
    if (status == STATUS_SUCCESS && disposed != STATUS_SUCCESS && name.IsValid() &&
        ::NtQueryAttributesFile(name.Get(), &still) == STATUS_SUCCESS) {
      status = disposed;
    }
    // A file that stays keeps the attributes it had.
    if (status != STATUS_SUCCESS && cleared) SetBasicInformationByName(ntPath, kind, original);
  }
  if (status != STATUS_SUCCESS) KVLO_LOG(L"DeleteFile() failed 08x", static_cast<unsigned>(status));
  return status;
}

bool GetVolumeRoot(std::wstring path, std::wstring& root) {
  root.clear();
  std::wstring prefix;
  if (StartsWith(path, kDosDevices)) {
    prefix = kDosDevices;
  } else if (StartsWith(path, L"\\?\\")) {
    prefix = L"\\?\\";
  }
  path.erase(0, prefix.size());

  std::wstring volume;
  if (size_t literal = DeviceLiteralLength(path, false); literal != 0) {
    volume = path.substr(0, BackslashAtOrAfter(path, literal));
  } else if (Contains(path, kVolumeGuid)) {
    volume = path.substr(0, BackslashAtOrAfter(path, kVolumeGuid.size()));
  } else if (!prefix.empty() && StartsWith(path, kVolumeGuid.substr(1))) {
    // \??\Volume{...}\x: the volume GUID name behind the prefix.
    volume = path.substr(0, BackslashAtOrAfter(path, kVolumeGuid.size() - 1));
  } else if (!prefix.empty() && StartsWith(path, L"UNC\\")) {
    // \??\UNC\server\share\x: the share.
    volume = path.substr(0, NthBackslashAfter(path, 2, 3));
  } else {
    switch (DosPathType(path)) {
      case kPathUncAbsolute:
      case kPathLocalDevice:
      case kPathRootLocalDevice: {
        NetworkConnectionMap connections;
        g_networkEnumerator.load()(connections, nullptr);
        std::wstring upper = UpperCase(path);
        for (const auto& [local, remote] : connections) {
          if (!remote.empty() && Contains(upper, UpperCase(remote))) {
            volume = remote;
            break;
          }
        }
        if (!volume.empty()) break;
        volume = path.substr(0, BackslashBehindLeading(path));
        break;
      }
      case kPathDriveAbsolute:
      case kPathDriveRelative:
        volume = path.substr(0, BackslashBehindLeading(path));
        break;
      default:  // rooted, relative: the path is its own root
        volume = path;
        break;
    }
  }
  root = prefix + volume;
  return true;
}

bool StripVolumeRoot(std::wstring& path) {
  size_t rootLength = 0;
  if (size_t literal = DeviceLiteralLength(path, true); literal != 0) {
    rootLength = BackslashAtOrAfter(path, literal);
  } else if (Contains(path, kVolumeGuid)) {
    rootLength = BackslashAtOrAfter(path, kVolumeGuid.size());
  } else if (Contains(path, L"\\UNC\\")) {
    rootLength = NthBackslashAfter(path, 5, 3);
  } else {
    switch (DosPathType(path)) {
      case kPathUncAbsolute:
      case kPathDriveAbsolute:
      case kPathDriveRelative:
      case kPathLocalDevice:
      case kPathRootLocalDevice:
        rootLength = BackslashBehindLeading(path);
        break;
      case kPathRooted:
      case kPathRelative:
        rootLength = path.size();
        break;
      default:
        return false;
    }
  }
  path.erase(0, rootLength);
  return true;
}

bool SplitVolumePath(std::wstring path, bool wantName, std::wstring& part) {
  part.clear();
  if (wantName) {
    size_t last = path.rfind(L'\\');
    part = last == npos ? path : path.substr(last + 1);
    return true;
  }
  if (StartsWith(path, kDosDevices)) path.erase(0, kDosDevices.size());
  if (Contains(path, kDmVolume)) {
    part = AfterBackslash(path, kDmVolume.size());
    return true;
  }
  if (Contains(path, kVolume)) {
    part = AfterBackslash(path, kVolume.size());
    return true;
  }
  if (Contains(path, kDisk)) {
    // \Device\Harddisk0\Partition1\rest
    size_t disk = path.find(L'\\', kDisk.size());
    if (disk != npos) part = AfterBackslash(path, disk + 9);
    return true;
  }
  switch (DosPathType(path)) {
    case kPathRooted:
    case kPathRelative:
      part = path;
      return true;
    case kPathUncAbsolute:
    case kPathDriveAbsolute:
    case kPathDriveRelative:
    case kPathLocalDevice:
    case kPathRootLocalDevice:
      part = AfterBackslash(path, 0);
      return true;
    default:
      return false;
  }
}

NTSTATUS DetectDeviceName(std::wstring& path) {
  if (path.empty()) {
    KVLO_LOG(L"DetectDeviceName %08x", static_cast<unsigned>(STATUS_INVALID_PARAMETER));
    return STATUS_INVALID_PARAMETER;
  }
  std::unique_ptr<BYTE[]> buffer = AllocateBuffer(kWorkBufferBytes);
  if (!buffer) {
    KVLO_LOG(L"DetectDeviceName %08x", static_cast<unsigned>(STATUS_INSUFFICIENT_RESOURCES));
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  CFallbackNote note(L"DetectDeviceName");

  // Walk up the ancestors until one of them is a volume that names its device.
  std::wstring original;
  if (ToNtPath(path, original) == STATUS_SUCCESS) {
    std::wstring current = UpperCase(original);
    for (size_t slash = current.rfind(L'\\'); slash != npos && slash > 0;
         slash = current.rfind(L'\\')) {
      current.erase(slash);
      CHandle handle;
      if (OpenNtFile(current, FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT,
                     handle) != STATUS_SUCCESS) {
        OpenNtFile(current + L"\\", FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                   FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, handle);
      }
      if (!handle) continue;
      // A device name found in the object namespace keeps the case it has there.
      std::wstring device;
      NTSTATUS status = QueryDeviceName(handle.Get(), original.substr(0, current.size()),
                                        buffer.get(), kWorkBufferBytes, device, note);
      handle.Reset();
      if (status == STATUS_SUCCESS) {
        path = device;
        return STATUS_SUCCESS;
      }
      if (status == STATUS_NOT_IMPLEMENTED) {
        // A network redirector: the share path stands for the device.
        path = current;
        break;
      }
    }
  }

  // The path itself, or the file's directory, may be a symbolic link.
  std::wstring resolved = path;
  CHandle file;
  const ACCESS_MASK access = FILE_READ_ATTRIBUTES | FILE_READ_EA | SYNCHRONIZE;
  const ULONG share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  if (OpenNtFile(resolved, access, share, FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT,
                 file) != STATUS_SUCCESS) {
    UNICODE_STRING converted{};
    if (DosPathToNtPathName(resolved.c_str(), &converted, nullptr, nullptr)) {
      std::wstring convertedPath(converted.Buffer, converted.Length / sizeof(wchar_t));
      ::RtlFreeUnicodeString(&converted);
      NTSTATUS status = OpenNtFile(convertedPath, access, share,
                                   FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, file);
      if (status == STATUS_FILE_IS_A_DIRECTORY) {
        status = OpenNtFile(convertedPath, access, share,
                            FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, file);
      }
      if (status == STATUS_SUCCESS) resolved = std::move(convertedPath);
    }
  }
  if (file) {
    KVLO_FILE_INTERNAL_INFORMATION internal{};
    IO_STATUS_BLOCK io{};
    NTSTATUS status = ::NtQueryInformationFile(file.Get(), &io, &internal, sizeof(internal),
                                               FileInternalInformation);
    if (AwaitIo(status, file.Get(), io) == STATUS_SUCCESS) {
      size_t slash = resolved.rfind(L'\\');
      if (slash != npos && slash > 0) resolved.erase(slash);
    }
    file.Reset();
  }
  std::wstring target;
  if (QuerySymbolicLink(resolved, target) == STATUS_SUCCESS) resolved = std::move(target);
  path = std::move(resolved);
  return STATUS_SUCCESS;
}

NTSTATUS GetVolumeNameForVolumeMountPoint(const wchar_t* ntPath, size_t bufferChars,
                                          wchar_t* buffer) {
  if (ntPath == nullptr || buffer == nullptr) return STATUS_INVALID_PARAMETER;
  std::wstring path(ntPath);
  if (!path.empty() && path.back() == L'\\') path.pop_back();
  if (path.size() >= 2 && path.back() == L':') {
    path[path.size() - 2] = ::RtlUpcaseUnicodeChar(path[path.size() - 2]);
  }

  CFallbackNote note(L"GetVolumeNameForVolumeMountPoint");
  std::wstring device;
  {
    CHandle volume;
    NTSTATUS status =
        OpenNtFile(path, FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                   FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_ALERT, volume);
    if (status != STATUS_SUCCESS) return status;
    alignas(8) BYTE reply[kDeviceNameReplyBytes];
    status = QueryDeviceName(volume.Get(), path, reply, sizeof(reply), device, note);
    if (status != STATUS_SUCCESS) return status;
  }

  CHandle manager;
  NTSTATUS status = OpenMountManager(manager);
  if (status != STATUS_SUCCESS) return status;
  std::vector<MountPoint> points;
  status = QueryMountPoints(manager.Get(), device, points);
  if (status != STATUS_SUCCESS) return status;

  const MountPoint* found = nullptr;
  for (MountPoint& point : points) {
    if (IsVolumeGuidName(point.link)) {
      found = &point;
      break;
    }
  }
  if (found == nullptr) {
    KVLO_LOG(L"GetVolumeNameForVolumeMountPoint() no mountpoint for %s", ntPath);
    return STATUS_UNSUCCESSFUL;
  }
  // Room for the name, a closing backslash and the terminating zero.
  size_t nameBytes = found->link.size() * sizeof(wchar_t);
  if (bufferChars < (nameBytes + 4) / sizeof(wchar_t)) {
    KVLO_LOG(L"GetVolumeNameForVolumeMountPoint() insufficient resources");
    return STATUS_UNSUCCESSFUL;
  }
  // \??\Volume{...} reads \\?\Volume{...}\ in the Win32 form; a name that
  // already ends in a backslash keeps its single one.
  std::wstring name = found->link;
  name[1] = L'\\';
  if (name.back() != L'\\') name.push_back(L'\\');
  std::wmemcpy(buffer, name.c_str(), name.size() + 1);
  return STATUS_SUCCESS;
}

NTSTATUS GetDriveLetterFromMountMgr(std::wstring deviceName, wchar_t* letter) {
  if (letter != nullptr) *letter = 0;
  if (deviceName.empty() || letter == nullptr) {
    KVLO_LOG(L"GetDriveLetterFromMountMgr %08x", static_cast<unsigned>(STATUS_INVALID_PARAMETER));
    return STATUS_INVALID_PARAMETER;
  }
  CHandle manager;
  NTSTATUS status = OpenMountManager(manager);
  if (status != STATUS_SUCCESS) {
    KVLO_LOG(L"GetDriveLetterFromMountMgr %08x", static_cast<unsigned>(status));
    return status;
  }
  MOUNTMGR_DRIVE_LETTER_INFORMATION information{};
  status = RequestDriveLetter(manager.Get(), deviceName, information);
  if (status == STATUS_FILE_IS_A_DIRECTORY) {
    // A name with a path behind the volume: ask again for the volume itself.
    std::wstring root;
    GetVolumeRoot(deviceName, root);
    status = RequestDriveLetter(manager.Get(), root, information);
  }
  if (status == STATUS_INSUFFICIENT_RESOURCES || status == STATUS_INVALID_PARAMETER) {
    KVLO_LOG(L"GetDriveLetterFromMountMgr %08x", static_cast<unsigned>(status));
    return status;
  }
  if (IsUnsupported(status)) {
    CFallbackNote note(L"GetDriveLetterFromMountMgr");
    note.Note(L"IOCTL_MOUNTMGR_NEXT_DRIVE_LETTER", status, L"the mount points");
    wchar_t found = 0;
    status = DriveLetterFromMountPoints(manager.Get(), deviceName, status, found);
    if (status == STATUS_SUCCESS) *letter = found;
    return status;
  }
  if (status == STATUS_SUCCESS) *letter = static_cast<wchar_t>(information.CurrentDriveLetter);
  return status;
}

DWORD EnumNetworkConnections(NetworkConnectionMap& connections, NETRESOURCEW* container) {
  return EnumerateNetworkLevel(connections, container, 0);
}

}  // namespace KVLO::Storage
