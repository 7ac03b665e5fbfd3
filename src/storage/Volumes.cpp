#include "storage/Volumes.h"

// Requests to the mount manager and to volume devices, with their structures,
// from the driver headers that come with the toolchain.
#include <winioctl.h>
#include <ddk/mountmgr.h>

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
constexpr wchar_t kMountPointManager[] = L"\\Device\\MountPointManager";
constexpr std::wstring_view kGlobalRootPrefix = L"\\??\\GLOBALROOT\\";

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

std::unique_ptr<BYTE[]> AllocateBuffer(size_t bytes) {
  return std::unique_ptr<BYTE[]>(new (std::nothrow) BYTE[bytes]);
}

// The NT name of a volume given in any form: converted with ToNtPath, except
// that a bare drive ("C:") names the drive, not its current directory.
NTSTATUS VolumeNtName(const std::wstring& name, std::wstring& ntName) {
  if (name.size() == 2 && name[1] == L':') {
    ntName = L"\\??\\" + name;
    return STATUS_SUCCESS;
  }
  return ToNtPath(name, ntName);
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
    KVLO_LOG(L"%s() %s %08x, answered from %s", m_function, request, StatusBits(status), instead);
  }

 private:
  const wchar_t* m_function;
  bool m_noted = false;
};

// The device a name stands for, from the object namespace: the symbolic links
// of a DOS device or volume name are followed (\??\C: -> \Device\HarddiskVolume1);
// a name that is no link but names an object directly below \Device (also
// through \??\GLOBALROOT) is that device. Otherwise the status of opening the
// name as a link.
NTSTATUS DeviceNameFromLinks(std::wstring name, std::wstring& device) {
  if (!name.empty() && name.back() == L'\\') name.pop_back();
  if (name.size() > kGlobalRootPrefix.size() &&
      EqualIgnoringCase(std::wstring_view(name).substr(0, kGlobalRootPrefix.size()),
                        kGlobalRootPrefix)) {
    name.erase(0, kGlobalRootPrefix.size() - 1);
  }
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
  // No name at all (offset and length 0) asks for every point.
  point->DeviceNameOffset = nameBytes ? sizeof(MOUNTMGR_MOUNT_POINT) : 0;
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

// Whether `name` names a volume and nothing behind it but one backslash.
bool IsVolumeName(const std::wstring& name) {
  const PathParts parts = ClassifyPath(name);
  switch (parts.form) {
    case PathForm::kVolumeDevice:
    case PathForm::kDiskPartition:
    case PathForm::kVolumeGuid:
    case PathForm::kDrive:
    case PathForm::kDosDevice:
      return parts.restBegin >= name.size();
    default:
      return false;
  }
}

// The device a volume name stands for (\Device\HarddiskVolume1 of \??\C:).
NTSTATUS VolumeDeviceName(const std::wstring& name, std::wstring& device) {
  if (!IsVolumeName(name)) return STATUS_OBJECT_NAME_INVALID;
  std::wstring ntName;
  NTSTATUS status = VolumeNtName(name, ntName);
  if (status != STATUS_SUCCESS) return status;
  return DeviceNameFromLinks(ntName.substr(0, ClassifyPath(ntName).volumeEnd), device);
}

// The drive letter among the mount points the mount manager holds for
// `device` (\DosDevices\X:); 0 when there is none. A device the mount
// manager holds no point for is not found.
NTSTATUS DriveLetterFromMountPoints(HANDLE manager, const std::wstring& device, wchar_t& letter) {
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

DWORD EnumerateNetworkLevel(NetworkConnectionMap& connections, NETRESOURCEW* container, int depth) {
  CGlobalMemory memory(::GlobalAlloc(GPTR, kNetworkBufferBytes));
  if (!memory) {
    DWORD error = ::GetLastError();
    return error != NO_ERROR ? error : ERROR_NOT_ENOUGH_MEMORY;
  }
  auto* entries = static_cast<NETRESOURCEW*>(memory.Get());
  DWORD result = NO_ERROR;
  for (DWORD scope : {RESOURCE_REMEMBERED, RESOURCE_CONNECTED}) {
    CNetEnumHandle enumeration;
    DWORD error = ::WNetOpenEnumW(scope, RESOURCETYPE_DISK, 0, container, enumeration.Put());
    if (error != NO_ERROR) {
      // Without remembered connections the connected ones are still listed.
      if (scope == RESOURCE_CONNECTED) result = error;
      continue;
    }
    for (;;) {
      DWORD count = 0xFFFFFFFF;
      DWORD size = kNetworkBufferBytes;
      if (::WNetEnumResourceW(enumeration.Get(), &count, entries, &size) != NO_ERROR) break;
      for (DWORD i = 0; i < count; ++i) {
        NETRESOURCEW& resource = entries[i];
        if (resource.dwUsage & RESOURCEUSAGE_CONTAINER) {
          if (depth < kMaxNetworkDepth) EnumerateNetworkLevel(connections, &resource, depth + 1);
        } else if (resource.lpLocalName != nullptr && resource.lpLocalName[0] != L'\0') {
          connections[resource.lpLocalName] = resource.lpRemoteName ? resource.lpRemoteName : L"";
        }
      }
    }
  }
  return result;
}

}  // namespace

NTSTATUS DetectDeviceName(std::wstring& path) {
  if (path.empty()) {
    KVLO_LOG(L"DetectDeviceName %08x", StatusBits(STATUS_INVALID_PARAMETER));
    return STATUS_INVALID_PARAMETER;
  }
  std::wstring original;
  NTSTATUS converted = ToNtPath(path, original);
  if (converted != STATUS_SUCCESS) {
    KVLO_LOG(L"DetectDeviceName %08x", StatusBits(converted));
    return converted;
  }
  std::unique_ptr<BYTE[]> buffer = AllocateBuffer(kWorkBufferBytes);
  if (!buffer) {
    KVLO_LOG(L"DetectDeviceName %08x", StatusBits(STATUS_INSUFFICIENT_RESOURCES));
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  CFallbackNote note(L"DetectDeviceName");

  // Walk up the ancestors until one of them is a volume that names its device.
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

  // The path itself, or the file's directory, may be a symbolic link.
  std::wstring resolved = path;
  CHandle file;
  const ACCESS_MASK access = FILE_READ_ATTRIBUTES | FILE_READ_EA | SYNCHRONIZE;
  const ULONG share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  if (OpenNtFile(resolved, access, share, FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT,
                 file) != STATUS_SUCCESS) {
    UNICODE_STRING runtime{};
    if (RuntimeDosPathToNtPath(resolved.c_str(), &runtime, nullptr, nullptr)) {
      CRtlHeapString owner(runtime.Buffer);
      std::wstring convertedPath(runtime.Buffer, runtime.Length / sizeof(wchar_t));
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

NTSTATUS GetVolumeNameForVolumeMountPoint(const wchar_t* volumePath, size_t bufferChars,
                                          wchar_t* buffer) {
  if (volumePath == nullptr || buffer == nullptr) return STATUS_INVALID_PARAMETER;
  std::wstring path;
  NTSTATUS status = VolumeNtName(volumePath, path);
  if (status != STATUS_SUCCESS) return status;
  if (!path.empty() && path.back() == L'\\') path.pop_back();
  if (path.size() >= 2 && path.back() == L':') {
    path[path.size() - 2] = ::RtlUpcaseUnicodeChar(path[path.size() - 2]);
  }

  CFallbackNote note(L"GetVolumeNameForVolumeMountPoint");
  std::wstring device;
  {
    CHandle volume;
    status =
        OpenNtFile(path, FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                   FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_ALERT, volume);
    if (status != STATUS_SUCCESS) return status;
    alignas(8) BYTE reply[kDeviceNameReplyBytes];
    status = QueryDeviceName(volume.Get(), path, reply, sizeof(reply), device, note);
    if (status != STATUS_SUCCESS) return status;
  }

  CHandle manager;
  status = OpenMountManager(manager);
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
    KVLO_LOG(L"GetVolumeNameForVolumeMountPoint() no mountpoint for %s", volumePath);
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

NTSTATUS GetDriveLetterFromMountMgr(std::wstring name, wchar_t* letter) {
  if (letter != nullptr) *letter = 0;
  NTSTATUS status = STATUS_INVALID_PARAMETER;
  if (!name.empty() && letter != nullptr) {
    std::wstring device;
    status = VolumeDeviceName(name, device);
    CHandle manager;
    if (status == STATUS_SUCCESS) status = OpenMountManager(manager);
    if (status == STATUS_SUCCESS) {
      status = DriveLetterFromMountPoints(manager.Get(), device, *letter);
    }
  }
  if (status != STATUS_SUCCESS) KVLO_LOG(L"GetDriveLetterFromMountMgr %08x", StatusBits(status));
  return status;
}

NTSTATUS QueryAllMountPoints(std::vector<MountPoint>& points) {
  CHandle manager;
  NTSTATUS status = OpenMountManager(manager);
  // No device name in the request: the mount manager answers every point.
  std::vector<MountPoint> all;
  if (status == STATUS_SUCCESS) status = QueryMountPoints(manager.Get(), std::wstring(), all);
  if (status != STATUS_SUCCESS) {
    KVLO_LOG(L"QueryAllMountPoints() %08x", StatusBits(status));
    return status;
  }
  points = std::move(all);
  return STATUS_SUCCESS;
}

bool IsVolumeGuidLink(std::wstring link) { return IsVolumeGuidName(link); }

bool IsDriveLetterMountLink(std::wstring link) { return IsDriveLetterLink(link); }

DWORD EnumNetworkConnections(NetworkConnectionMap& connections, NETRESOURCEW* container) {
  return EnumerateNetworkLevel(connections, container, 0);
}

}  // namespace KVLO::Storage
