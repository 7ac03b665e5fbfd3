#include <cwchar>

#include "cli/Commands.h"
#include "cli/Console.h"
#include "core/StatusText.h"
#include "core/Handles.h"
#include "devices/DiskMgmt.h"

namespace KVLO {

std::wstring DeviceLine(const CDeviceInformation& device, const CResourceLibrary& strings) {
  std::wstring line = device.GetDisplayText(strings);
  line += L"  [";
  line += device.devicePath;
  if (device.offset != 0) {
    wchar_t offset[40];
    std::swprintf(offset, 40, L", offset %llu", static_cast<unsigned long long>(device.offset));
    line += offset;
  }
  line += L"]";
  return line;
}

int RunDevicesCommand() {
  CResourceLibrary& strings = CResourceLibrary::Instance();
  if (!LoadResourceLibrary()) return kExitFailed;
  CComScope com;
  DeviceInformationList devices;
  // Every kind of target: disks that are not hot-pluggable and network
  // drives as well.
  const NTSTATUS status = CDiskMgmt().GetDeviceList(devices, true, 1);
  for (const CDeviceInformation& device : devices) {
    WriteConsoleLine(ConsoleStream::kOut, DeviceLine(device, strings));
  }
  if (!NT_SUCCESS(status)) {
    PrintError(L"the device list is not complete: " + StatusLine(status));
    return kExitFailed;
  }
  if (devices.empty()) WriteConsoleLine(ConsoleStream::kOut, L"(no target devices)");
  return kExitSuccess;
}

}  // namespace KVLO
