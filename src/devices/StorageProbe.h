// What the device list asks of the disks and volumes the disk service names:
// whether a disk is hot-pluggable, and a volume's drive letter, label and
// free space. The native probe opens the devices; tests put their own in its
// place.
#pragma once

#include <string>

#include "core/Platform.h"

namespace KVLO {

// What a volume tells about itself.
struct VolumeFacts {
  wchar_t driveLetter = 0;  // 0 when the volume has none
  std::wstring label;
  ULONGLONG freeSpace = 0;  // bytes available to the caller
};

class CStorageProbe {
 public:
  CStorageProbe() = default;
  virtual ~CStorageProbe() = default;
  CStorageProbe(const CStorageProbe&) = delete;
  CStorageProbe& operator=(const CStorageProbe&) = delete;

  // The probe that asks the devices themselves.
  static CStorageProbe& Native();

  // Opens the disk `diskName` (a Win32 device name such as \\?\PhysicalDrive1)
  // for reading and writing and asks for its hot-plug information. A device
  // that answers STATUS_NO_SUCH_DEVICE counts as success with `hotplug`
  // false; any other failure of the open or the query is returned.
  virtual NTSTATUS QueryHotplug(const std::wstring& diskName, bool& hotplug);

  // Opens the volume `volumeName` (such as \\?\GLOBALROOT\Device\HarddiskVolume5)
  // as a disk is opened and reads what it tells about itself. The open's
  // failure is returned and leaves `facts` empty; a letter, label or size
  // that cannot be read stays empty (a label only counts when the reply holds
  // more than the fixed part of the record).
  virtual NTSTATUS QueryVolume(const std::wstring& volumeName, VolumeFacts& facts);
};

// The NT device name the mount manager knows a volume by: "\Device\X" for
// "\??\GLOBALROOT\Device\X" (a global-root name as the disk service gives
// it, converted), any other NT path unchanged.
std::wstring MountManagerDeviceName(const std::wstring& ntPath);

}  // namespace KVLO
