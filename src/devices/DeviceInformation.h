// One candidate target device as the device list shows it: a volume of a
// disk the disk service reports, or a network drive.
#pragma once

#include <string>
#include <vector>

#include "core/Platform.h"
#include "core/ResourceStrings.h"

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

  // The line the settings page lists: label, "(E:)" ("(-:)" without a
  // letter), description and free space, joined by " - ", each only when
  // there is one. Texts of the size come from `strings`.
  std::wstring GetDisplayText(
      const CResourceLibrary& strings = CResourceLibrary::Instance()) const;
  // What the job stores as device_desc: the label, then " - " and the
  // description (the separator only between two non-empty parts).
  std::wstring GetDescriptionText() const;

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

// "<number> <unit>" by the size format of `strings`: the byte count shifted
// right by 10 bits while it is at least 1024, at most five times, with the
// unit of that many shifts (bytes up to petabytes).
std::wstring FormatSizeText(ULONGLONG bytes, const CResourceLibrary& strings);

using DeviceInformationList = std::vector<CDeviceInformation>;

}  // namespace KVLO
