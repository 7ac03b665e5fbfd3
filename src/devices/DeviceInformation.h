// One candidate target device as the device list shows it: a volume of a
// disk the disk service reports, or a network drive.
#pragma once

#include <string>
#include <vector>

#include "core/Platform.h"

namespace KVLO {

// Bits of CDeviceInformation::flags.
constexpr ULONG DeviceInformationHotplug = 0x0001;  // the disk reports itself hot-pluggable

class CDeviceInformation {
 public:
  CDeviceInformation() = default;
  virtual ~CDeviceInformation() = default;
  CDeviceInformation(const CDeviceInformation&) = default;
  CDeviceInformation& operator=(const CDeviceInformation&) = default;
  CDeviceInformation(CDeviceInformation&&) = default;
  CDeviceInformation& operator=(CDeviceInformation&&) = default;

  // The volume's drive letter; 0 when it has none.
  wchar_t driveLetter = 0;
  // The volume label; empty for a network drive.
  std::wstring label;
  // The disk's friendly name, or a network drive's remote name.
  std::wstring description;
  // The disk's device path as the disk service reports it (the same for
  // every volume of the disk), or a network drive's local name ("Z:").
  std::wstring devicePath;
  // Bytes free on the volume; 0 for a network drive.
  ULONGLONG freeSpace = 0;
  // Byte offset of the volume's extent on its disk; 0 for a network drive.
  ULONGLONG offset = 0;
  // DeviceInformation* bits.
  ULONG flags = 0;
};

using DeviceInformationList = std::vector<CDeviceInformation>;

}  // namespace KVLO
