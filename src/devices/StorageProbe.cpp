/*
 * Answers the device list's questions by opening a disk or volume through its NT path and querying
 * it. Hot-plug information comes from a device control, the drive letter from the mount manager,
 * and label and free space from volume information queries. Native() is the single shared
 * instance, and the methods are virtual so that another probe can stand in for it.
 */
#include "devices/StorageProbe.h"

// The storage request and its reply, from the toolchain's driver headers.
#include <winioctl.h>

#include <cstddef>
#include <memory>
#include <new>

#include "core/Handles.h"
#include "core/LogFile.h"
#include "core/Status.h"
#include "core/TextCase.h"
#include "storage/NtPath.h"
#include "storage/Storage.h"

KVLO_LOG_MODULE("StorageProbe");

namespace KVLO {

namespace {

constexpr ACCESS_MASK kDeviceAccess = GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE;
constexpr ULONG kDeviceShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr ULONG kDeviceOptions = FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT;
// The volume record's fixed part ends before this many bytes; a shorter
// reply carries no label.
constexpr ULONG_PTR kVolumeRecordWithLabel = 24;
constexpr ULONG kVolumeInformationBytes = 4096;

// Opens a device named the way the disk service names it.
NTSTATUS OpenDevice(const std::wstring& name, CHandle& device) {
  std::wstring ntPath;
  NTSTATUS status = Storage::ToNtPath(name, ntPath);
  // A failure to convert the name to an NT path is logged and returned like a failed open.
  if (status == STATUS_SUCCESS)
    status = OpenNtFile(ntPath, kDeviceAccess, kDeviceShare, kDeviceOptions, device);
  if (status != STATUS_SUCCESS)
    KVLO_LOG(L"NtOpenFile() '%s' %08x", name.c_str(), StatusBits(status));
  return status;
}

std::wstring ReadLabel(HANDLE volume) {
  // Allocated without throwing, so with no memory the label is simply empty.
  std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[kVolumeInformationBytes]);
  if (!buffer) return {};
  IO_STATUS_BLOCK io{};
  NTSTATUS status = ::NtQueryVolumeInformationFile(
      volume, &io, buffer.get(), kVolumeInformationBytes, FileFsVolumeInformation);
  status = AwaitIo(status, volume, io);
  if (!NT_SUCCESS(status) || io.Information < kVolumeRecordWithLabel) return {};
  const auto* record = reinterpret_cast<const FILE_FS_VOLUME_INFORMATION*>(buffer.get());
  // The label bytes actually present in the reply. VolumeLabelLength is clamped to them: with 10
  // bytes present and a length of 20, 10 bytes become 5 characters, and an odd byte count drops
  // the last byte.
  const size_t available = io.Information - offsetof(FILE_FS_VOLUME_INFORMATION, VolumeLabel);
  size_t bytes = record->VolumeLabelLength;
  if (bytes > available) bytes = available;
  return std::wstring(record->VolumeLabel, bytes / sizeof(wchar_t));
}

ULONGLONG ReadFreeSpace(HANDLE volume) {
  FILE_FS_SIZE_INFORMATION size{};
  IO_STATUS_BLOCK io{};
  NTSTATUS status =
      ::NtQueryVolumeInformationFile(volume, &io, &size, sizeof(size), FileFsSizeInformation);
  status = AwaitIo(status, volume, io);
  // Any failure, a zero factor or a negative count gives 0.
  if (!NT_SUCCESS(status) || size.SectorsPerAllocationUnit == 0 || size.BytesPerSector == 0 ||
      size.AvailableAllocationUnits.QuadPart < 0) {
    return 0;
  }
  // Example: 1000 available units × 8 sectors × 512 bytes give 4,096,000 bytes.
  return static_cast<ULONGLONG>(size.AvailableAllocationUnits.QuadPart) *
         size.SectorsPerAllocationUnit * size.BytesPerSector;
}

}  // namespace

CStorageProbe& CStorageProbe::Native() {
  static CStorageProbe probe;
  return probe;
}

NTSTATUS CStorageProbe::QueryHotplug(const std::wstring& diskName, bool& hotplug) {
  // Reset first, so every failure path leaves it false.
  hotplug = false;
  CHandle disk;
  NTSTATUS status = OpenDevice(diskName, disk);
  if (status != STATUS_SUCCESS) return status;
  STORAGE_HOTPLUG_INFO information{};
  IO_STATUS_BLOCK io{};
  status = ::NtDeviceIoControlFile(disk.Get(), nullptr, nullptr, nullptr, &io,
                                   IOCTL_STORAGE_GET_HOTPLUG_INFO, nullptr, 0, &information,
                                   sizeof(information));
  status = AwaitIo(status, disk.Get(), io);
  // A query answering STATUS_NO_SUCH_DEVICE means "not hot-pluggable" rather than an error.
  if (status == STATUS_NO_SUCH_DEVICE) return STATUS_SUCCESS;
  if (status != STATUS_SUCCESS) {
    KVLO_LOG(L"IOCTL_STORAGE_GET_HOTPLUG_INFO '%s' %08x", diskName.c_str(), StatusBits(status));
    return status;
  }
  hotplug = information.DeviceHotplug != FALSE;
  return STATUS_SUCCESS;
}

NTSTATUS CStorageProbe::QueryVolume(const std::wstring& volumeName, VolumeFacts& facts) {
  facts = VolumeFacts{};
  CHandle volume;
  NTSTATUS status = OpenDevice(volumeName, volume);
  if (status != STATUS_SUCCESS) return status;
  std::wstring ntPath;
  // The drive letter is optional: a failed conversion or mount-manager lookup leaves it 0 without
  // failing the query.
  if (Storage::ToNtPath(volumeName, ntPath) == STATUS_SUCCESS) {
    wchar_t letter = 0;
    if (Storage::GetDriveLetterFromMountMgr(MountManagerDeviceName(ntPath), &letter) ==
        STATUS_SUCCESS) {
      facts.driveLetter = letter;
    }
  }
  facts.label = ReadLabel(volume.Get());
  facts.freeSpace = ReadFreeSpace(volume.Get());
  return STATUS_SUCCESS;
}

std::wstring MountManagerDeviceName(const std::wstring& ntPath) {
  static constexpr std::wstring_view kGlobalRoot = L"\\??\\GLOBALROOT\\";
  if (ntPath.size() > kGlobalRoot.size() &&
      EqualIgnoringCase(std::wstring_view(ntPath).substr(0, kGlobalRoot.size()), kGlobalRoot)) {
    return ntPath.substr(kGlobalRoot.size() - 1);
  }
  return ntPath;
}

}  // namespace KVLO
