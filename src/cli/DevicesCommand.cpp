/*
 * Prints the candidate target devices, one line each: the display text, then the device path in
 * brackets, with the offset part added only when the offset is nonzero.
 */
#include "cli/Commands.h"
#include "cli/Console.h"
#include "cli/Texts.h"
#include "core/StatusText.h"
#include "core/Handles.h"
#include "devices/DiskMgmt.h"

namespace KVLO {

std::wstring DeviceLine(const CDeviceInformation& device, const CResourceLibrary& strings) {
  std::wstring line = device.GetDisplayText(strings);
  line += L"  [";
  line += device.devicePath;
  if (device.offset != 0) {
    line += CliText(IDS_CLI_DEVICE_OFFSET, {std::to_wstring(device.offset)});
  }
  line += L"]";
  return line;
}

int RunDevicesCommand() {
  CResourceLibrary& strings = CResourceLibrary::Instance();
  CComScope com;
  DeviceInformationList devices;
  // Every kind of target: disks that are not hot-pluggable and network
  // drives as well.
  const NTSTATUS status = CDiskMgmt().GetDeviceList(devices, true, 1);
  for (const CDeviceInformation& device : devices) {
    WriteConsoleLine(ConsoleStream::kOut, DeviceLine(device, strings));
  }
  // Devices gathered before a failed search are still printed first; the failure then gives
  // kExitFailed instead of the no-devices line.
  if (!NT_SUCCESS(status)) {
    PrintError(CliText(IDS_CLI_DEVICES_INCOMPLETE, {StatusLine(status)}));
    return kExitFailed;
  }
  // Only a complete search with an empty list says that no device was found.
  if (devices.empty()) WriteConsoleLine(ConsoleStream::kOut, CliText(IDS_CLI_NO_DEVICES));
  return kExitSuccess;
}

}  // namespace KVLO
