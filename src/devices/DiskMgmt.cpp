/*
 * Gathers the devices a job may target, and maps a stored device path back to a reachable target.
 * Every CDiskMgmt shares one process-wide CMember, which holds the cached device list, the volume
 * catalogue, the drive-letter map and the lock. RefreshDeviceList fills the list under that lock
 * from the disk service on version 5.2 or later, else from the mount manager's volume GUID links,
 * and adds network drives when includeAll is set. StartDeviceListRefresh can run that rebuild on
 * its own thread: it marks m_busy and resets m_rebuildDone first, so GetDeviceList waits a bounded
 * time for the rebuild before reading. The hooks in Setup can replace the system's enumeration,
 * probing and reconnecting.
 */
#include "devices/DiskMgmt.h"

#include <memory>
#include <new>
#include <set>

#include "core/LogFile.h"
#include "core/Status.h"
#include "core/TextCase.h"
#include "devices/StorageProbe.h"
#include "storage/NtPath.h"
#include "storage/Storage.h"

KVLO_LOG_MODULE("DiskMgmt");

namespace KVLO {

namespace {

// GUID_DEVINTERFACE_VOLUME, from the published device interface classes.
constexpr GUID kVolumeInterface = {
    0x53f5630d, 0xb6bf, 0x11d0, {0x94, 0xf2, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}};

// Copies both names because NETRESOURCEW holds non-const pointers. The answer is the Win32 code of
// WNetAddConnection3W, 0 on success.
DWORD ReconnectNetworkDrive(const std::wstring& local, const std::wstring& remote) {
  std::wstring localName = local;
  std::wstring remoteName = remote;
  wchar_t provider[] = L"";
  NETRESOURCEW resource{};
  resource.dwType = RESOURCETYPE_DISK;
  resource.lpLocalName = localName.data();
  resource.lpRemoteName = remoteName.data();
  resource.lpProvider = provider;
  // The system may ask the user for credentials.
  return ::WNetAddConnection3W(nullptr, &resource, nullptr, nullptr,
                               CONNECT_INTERACTIVE | CONNECT_PROMPT);
}

// Wires only network enumeration and reconnection to the system; every other member of Setup stays
// as its default construction leaves it.
CDiskMgmt::Setup SystemSetup() {
  CDiskMgmt::Setup setup;
  setup.network = Storage::EnumNetworkConnections;
  setup.reconnect = ReconnectNetworkDrive;
  return setup;
}

// The drive letter of a network connection's local name ("Z:"), 0 for none.
wchar_t LetterOfLocalName(const std::wstring& local) {
  // "Z:" has its colon at index 1 and gives 'Z'. ":" (colon at index 0) and "" (no colon) both
  // give 0.
  const size_t colon = local.find(L':');
  return colon != std::wstring::npos && colon > 0 ? local[colon - 1] : 0;
}

wchar_t LetterOrHyphen(wchar_t letter) { return letter ? letter : L'-'; }

// Thread entry for StartDeviceListRefresh. The parameter is the shared member, so the rebuild
// fills the same cache the callers read. Any exception is caught here, so none leaves the thread.
DWORD WINAPI RefreshRoutine(void* parameter) {
  try {
    CDiskMgmt(*static_cast<CDiskMgmt::CMember*>(parameter)).RefreshDeviceList();
  } catch (...) {
    KVLO_LOG(L"RefreshDeviceList() ended by an exception");
  }
  return 0;
}

}  // namespace

// Lists the device paths of present volume interfaces. The answer is 0 once ERROR_NO_MORE_ITEMS
// ends the enumeration; any other Win32 error is returned with the paths gathered so far. One
// buffer serves all interfaces and only grows.
DWORD ListVolumeInterfaces(std::vector<std::wstring>& paths) {
  paths.clear();
  CDevInfoSet set(::SetupDiGetClassDevsW(&kVolumeInterface, nullptr, nullptr,
                                         DIGCF_DEVICEINTERFACE | DIGCF_PRESENT));
  if (!set) return ::GetLastError();
  std::vector<BYTE> buffer;
  for (DWORD index = 0;; ++index) {
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof(data);
    if (!::SetupDiEnumDeviceInterfaces(set.Get(), nullptr, &kVolumeInterface, index, &data)) {
      const DWORD error = ::GetLastError();
      return error == ERROR_NO_MORE_ITEMS ? 0 : error;
    }
    DWORD needed = 0;
    // The size query passes no buffer and is expected to fail with ERROR_INSUFFICIENT_BUFFER,
    // leaving the size in needed; any other failure ends the listing.
    if (!::SetupDiGetDeviceInterfaceDetailW(set.Get(), &data, nullptr, 0, &needed, nullptr) &&
        ::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      return ::GetLastError();
    }
    // A size below the fixed header would let the cbSize write below run past the buffer.
    if (needed < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) return ERROR_INVALID_DATA;
    if (buffer.size() < needed) buffer.resize(needed);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
    // cbSize must be the fixed structure size, not the buffer size, or the detail call rejects it.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!::SetupDiGetDeviceInterfaceDetailW(set.Get(), &data, detail,
                                            static_cast<DWORD>(buffer.size()), &needed, nullptr)) {
      return ::GetLastError();
    }
    paths.emplace_back(detail->DevicePath);
  }
}

// A nonzero osMajor from the setup stops DiskServiceAllowed from querying the system. The event is
// manual-reset and starts signalled, meaning no rebuild is running.
CDiskMgmt::CMember::CMember(Setup setup) : m_setup(std::move(setup)) {
  m_osMajor = m_setup.osMajor;
  m_osMinor = m_setup.osMinor;
  m_rebuildDone.Reset(::CreateEventW(nullptr, TRUE, TRUE, nullptr));
}

// Initialising a function-local static is serialised by the language, so concurrent first calls
// still create one member.
CDiskMgmt::CMember& CDiskMgmt::CMember::Instance() {
  // Never destroyed: the start-up rebuild thread may still use it at exit.
  static CMember* instance = new CMember(SystemSetup());
  return *instance;
}

// All instances share this member, so the device list, catalogue and lock are common to them.
CDiskMgmt::CDiskMgmt() : m_member(&CMember::Instance()) {}

bool CDiskMgmt::DiskServiceAllowed() {
  CMember& m = *m_member;
  if (m.m_osMajor == 0) {
    using GetVersion = NTSTATUS(NTAPI*)(PRTL_OSVERSIONINFOW);
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    auto get = ntdll ? reinterpret_cast<GetVersion>(
                           reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")))
                     : nullptr;
    RTL_OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof(version);
    if (get && get(&version) == STATUS_SUCCESS) {
      m.m_osMajor = version.dwMajorVersion;
      m.m_osMinor = version.dwMinorVersion;
    }
  }
  return m.m_osMajor > 5 || (m.m_osMajor == 5 && m.m_osMinor >= 2);
}

// A synchronous request rebuilds on the caller's thread. Otherwise the thread handle is closed on
// return while the thread keeps running. On a failed start, busy is cleared and the event set so
// that waiters are not held up.
NTSTATUS CDiskMgmt::StartDeviceListRefresh(bool synchronous) {
  if (synchronous) return RefreshDeviceList();
  // Busy from here on, so a request made before the thread runs waits for
  // it instead of starting a second rebuild.
  ::InterlockedExchange(&m_member->m_busy, 1);
  ::ResetEvent(m_member->m_rebuildDone.Get());
  CHandle thread(::CreateThread(nullptr, 0, RefreshRoutine, m_member, 0, nullptr));
  if (!thread) {
    const NTSTATUS status = StatusFromLastError();
    ::InterlockedExchange(&m_member->m_busy, 0);
    ::SetEvent(m_member->m_rebuildDone.Get());
    KVLO_LOG(L"CDiskMgmt::StartDeviceListRefresh %08x", StatusBits(status));
    return status;
  }
  return STATUS_SUCCESS;
}

// Sets busy and resets the event itself as well, because the synchronous path comes here directly.
// The list is built entirely under the lock, so GetDeviceList never copies a half-built list. The
// status returned is that of the listing; appending network drives adds no status.
NTSTATUS CDiskMgmt::RefreshDeviceList() {
  CMember& m = *m_member;
  const bool diskService = DiskServiceAllowed();
  ::InterlockedExchange(&m.m_busy, 1);
  ::ResetEvent(m.m_rebuildDone.Get());
  NTSTATUS result;
  {
    CLock lock(m.m_lock);
    bool listed = false;
    result = STATUS_UNSUCCESSFUL;
    if (diskService) {
      CVdsDiskManagement vds(m.m_setup.vds);
      // A disk service that cannot be connected leaves listed false, so the mount manager is used
      // instead.
      if (vds.IsConnected()) {
        result = vds.ListTargetDevices(m.m_devices, static_cast<ULONG>(m.m_includeAll));
        listed = true;
      }
    }
    // Without the disk service the mount manager's volumes are the targets.
    if (!listed) result = ListVolumeTargets(m.m_devices, m.m_includeAll);
    if (m.m_includeAll) AppendNetworkDrives(m.m_devices);
  }
  ::InterlockedExchange(&m.m_busy, 0);
  ::SetEvent(m.m_rebuildDone.Get());
  return result;
}

// Empties the list, then adds one entry per distinct volume GUID link that has a device. Without
// includeAll, only hot-pluggable volumes are kept. When the mount points cannot be read, their
// status is returned with the list empty.
NTSTATUS CDiskMgmt::ListVolumeTargets(DeviceInformationList& list, LONG includeAll) {
  list.clear();
  std::vector<Storage::MountPoint> points;
  NTSTATUS status = Storage::QueryAllMountPoints(points);
  if (status != STATUS_SUCCESS) return status;
  std::set<std::wstring> seen;
  for (const Storage::MountPoint& point : points) {
    if (point.device.empty() || !Storage::IsVolumeGuidLink(point.link)) continue;
    if (!seen.insert(point.link).second) continue;
    CDeviceInformation device;
    const bool hotplug = DescribeVolume(point, points, device);
    if (!includeAll && !hotplug) continue;
    KVLO_LOG(L"possible target volume %s(%c) %s", device.devicePath.c_str(),
             LetterOrHyphen(device.driveLetter), device.label.c_str());
    list.push_back(std::move(device));
  }
  return STATUS_SUCCESS;
}

bool CDiskMgmt::DescribeVolume(const Storage::MountPoint& point,
                               const std::vector<Storage::MountPoint>& points,
                               CDeviceInformation& device) {
  // A probe from the setup replaces the native one.
  CStorageProbe& probe =
      m_member->m_setup.probe ? *m_member->m_setup.probe : CStorageProbe::Native();
  // \??\Volume{...} -> \\?\Volume{...}
  const std::wstring volume = L"\\\\?\\" + point.link.substr(4);
  // The trailing backslash makes devicePath the volume's root directory, which GetVolumeSpace
  // opens; the probes below use the path without it.
  device.devicePath = volume + L"\\";
  for (const Storage::MountPoint& other : points) {
    // Another link to the same device that names a drive letter gives the letter, taken at index
    // 12 as in \DosDevices\E:.
    if (other.device == point.device && Storage::IsDriveLetterMountLink(other.link)) {
      device.driveLetter = other.link[12];
      break;
    }
  }
  // Label, space and hot-plug flag where the volume answers.
  VolumeFacts facts;
  if (probe.QueryVolume(volume, facts) == STATUS_SUCCESS) {
    device.label = facts.label;
    device.freeSpace = facts.freeSpace;
    // A letter found among the mount points wins over the one the probe reports.
    if (device.driveLetter == 0) device.driveLetter = facts.driveLetter;
  } else {
    // The volume device may need rights the caller lacks; its root
    // directory answers the space to anyone who may read it.
    ULONGLONG used = 0;
    // A failure here is ignored; GetVolumeSpace has already zeroed freeSpace, so the volume shows
    // no free space.
    GetVolumeSpace(device.devicePath, &device.freeSpace, &used);
  }
  bool hotplug = false;
  if (probe.QueryHotplug(volume, hotplug) == STATUS_SUCCESS && hotplug)
    device.flags |= DeviceInformationHotplug;
  return hotplug;
}

NTSTATUS CDiskMgmt::DescribeVolumeTarget(const std::wstring& devicePath,
                                         CDeviceInformation& device) {
  device = CDeviceInformation();
  if (!IsVolumeGuidDevicePath(devicePath)) return STATUS_INVALID_PARAMETER;
  std::vector<Storage::MountPoint> points;
  NTSTATUS status = Storage::QueryAllMountPoints(points);
  if (status != STATUS_SUCCESS) return status;
  // \\?\Volume{...}\ or \??\Volume{...} -> \??\Volume{...}
  std::wstring link = L"\\??\\" + devicePath.substr(4);
  if (!link.empty() && link.back() == L'\\') link.pop_back();
  for (const Storage::MountPoint& point : points) {
    if (!point.device.empty() && Storage::IsVolumeGuidLink(point.link) &&
        EqualIgnoringCase(point.link, link)) {
      DescribeVolume(point, points, device);
      return STATUS_SUCCESS;
    }
  }
  return STATUS_NO_SUCH_DEVICE;
}

// An enumeration error is only logged; any connections it still returned are appended. Network
// entries carry no label, free space, offset or flags.
void CDiskMgmt::AppendNetworkDrives(DeviceInformationList& list) {
  Storage::NetworkEnumerator network = m_member->m_setup.network;
  if (network == nullptr) return;
  Storage::NetworkConnectionMap connections;
  const DWORD error = network(connections, nullptr);
  if (error != 0) KVLO_LOG(L"EnumNetworkConnections() %u", error);
  for (const auto& [local, remote] : connections) {
    CDeviceInformation device;
    device.driveLetter = LetterOfLocalName(local);
    device.devicePath = local;
    device.description = remote;
    KVLO_LOG(L"possible target device %s(%c) %s", local.c_str(), LetterOrHyphen(device.driveLetter),
             remote.c_str());
    list.push_back(std::move(device));
  }
}

// Appends to list rather than replacing it. includeAll takes effect only when a rebuild happens,
// that is, when the cache is empty or refresh is set; otherwise the cached list is copied as it
// is. The status is that of the wait, not of the rebuild.
NTSTATUS CDiskMgmt::GetDeviceList(DeviceInformationList& list, bool refresh, ULONG includeAll) {
  CMember& m = *m_member;
  NTSTATUS result = STATUS_SUCCESS;
  // A running rebuild holds the lock: wait for it on its event first, so the
  // bound holds.
  if (m.m_busy) {
    LARGE_INTEGER timeout;
    // The timeout is relative, counted in negative 100 ns units: 500 ms gives -5,000,000.
    timeout.QuadPart = -static_cast<LONGLONG>(m.m_setup.rebuildWaitMs) * 10000;
    result = ::NtWaitForSingleObject(m.m_rebuildDone.Get(), TRUE, &timeout);
    // After a timeout, nothing is appended. Other wait statuses, including those of the alertable
    // wait, carry on as the result.
    if (result == STATUS_TIMEOUT) {
      KVLO_LOG(L"CDiskMgmt::GetDeviceList %08x", StatusBits(result));
      return result;
    }
  }
  bool rebuild;
  {
    CLock lock(m.m_lock);
    rebuild = m.m_devices.empty() || refresh;
    if (rebuild) m.m_includeAll = static_cast<LONG>(includeAll);
  }
  if (rebuild) RefreshDeviceList();
  CLock lock(m.m_lock);
  list.insert(list.end(), m.m_devices.begin(), m.m_devices.end());
  return result;
}

// Volume GUID paths go to the volume finder alone. Other paths go to the disk service when it is
// allowed, and a configuration change from it is returned at once. The network fallback runs only
// when no name was found, includeAll is set and a network hook exists; it ignores mode, handles
// and codes.
NTSTATUS CDiskMgmt::FindTargetDevice(std::wstring devicePath, const ULONGLONG* offset,
                                     std::wstring& name, ULONG mode, const HANDLE* handles,
                                     const NTSTATUS* codes, ULONG count) {
  CMember& m = *m_member;
  name.clear();
  const bool diskService = DiskServiceAllowed();
  if (IsVolumeGuidDevicePath(devicePath)) {
    CVolumeTargetFinder finder(m.m_setup.volumeTargets);
    return finder.Find(devicePath, name, mode, handles, codes, count);
  }
  NTSTATUS result = STATUS_UNSUCCESSFUL;
  if (diskService) {
    CVdsDiskManagement vds(m.m_setup.vds);
    result = vds.SearchDevice(devicePath, offset, name, mode, handles, codes, count);
    if (result == KVLO_STATUS_CONFIG_CHANGED) return result;
  }
  // Without the disk service, result is still STATUS_UNSUCCESSFUL here.
  if (!name.empty() || !m.m_includeAll || m.m_setup.network == nullptr) return result;

  // Network fallback: a drive whose local name is the device path exactly.
  Storage::NetworkConnectionMap connections;
  if (m.m_setup.network(connections, nullptr) != 0) return result;
  // The device path must equal a connection's local name as the map's key.
  const auto entry = connections.find(devicePath);
  if (entry == connections.end()) return result;
  std::wstring ntPath;
  // The share is opened as a directory to test whether it answers; the handle is closed at once.
  result = Storage::ToNtPath(entry->second, ntPath);
  if (result == STATUS_SUCCESS) {
    CNtObjectName object(ntPath);
    IO_STATUS_BLOCK io{};
    HANDLE opened = nullptr;
    result = object.IsValid()
                 ? ::NtCreateFile(&opened, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, object.Get(),
                                  &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                                  FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0)
                 : STATUS_NAME_TOO_LONG;
    CHandle probe(NT_SUCCESS(result) ? opened : nullptr);
  }
  // A failed conversion or open leads to a reconnect; an already assigned local name also counts
  // as success.
  if (result != STATUS_SUCCESS && m.m_setup.reconnect != nullptr) {
    const DWORD error = m.m_setup.reconnect(entry->first, entry->second);
    KVLO_LOG(L"WNetAddConnection3 %s %08x", entry->second.c_str(), error);
    if (error == 0 || error == ERROR_ALREADY_ASSIGNED) result = STATUS_SUCCESS;
  }
  // A share that cannot be reached is no target.
  if (result == STATUS_SUCCESS) name = entry->second;
  return result;
}

// Clears the device list but not the letter map, whose entries are only overwritten. When the
// lister fails, its partial paths are kept and its status is returned without updating letters.
// Otherwise the answer is always STATUS_SUCCESS.
NTSTATUS CDiskMgmt::RebuildCatalogue() {
  CMember& m = *m_member;
  m.m_volumeDevices.clear();
  std::vector<std::wstring> paths;
  VolumeInterfaceLister lister =
      m.m_setup.volumeInterfaces ? m.m_setup.volumeInterfaces : ListVolumeInterfaces;
  const DWORD error = lister(paths);
  if (error != 0) {
    const NTSTATUS status = StatusFromWin32Error(error);
    KVLO_LOG(L"volume interfaces %08x", StatusBits(status));
    m.m_volumeDevices = std::move(paths);
    return status;
  }
  // When no interfaces are listed, mount points are used instead, deduplicated by device. The note
  // is logged once per process because the exchange returns 1 after the first time.
  if (paths.empty()) {
    // Wine and some Windows set-ups list no volume interfaces: the mount
    // manager's points name the same volumes.
    if (::InterlockedExchange(&m.m_catalogueNoted, 1) == 0)
      KVLO_LOG(L"no volume interfaces listed, volume catalogue from the mount manager's points");
    std::vector<Storage::MountPoint> points;
    if (Storage::QueryAllMountPoints(points) == STATUS_SUCCESS) {
      std::set<std::wstring> seen;
      for (const Storage::MountPoint& point : points) {
        if (!point.device.empty() && Storage::IsVolumeGuidLink(point.link) &&
            seen.insert(point.device).second) {
          m.m_volumeDevices.push_back(point.device);
        }
      }
    }
  } else {
    for (std::wstring& path : paths) {
      std::wstring device = path;
      // DetectDeviceName may have changed device before failing, so the interface path is
      // restored.
      if (Storage::DetectDeviceName(device) != STATUS_SUCCESS) device = path;
      m.m_volumeDevices.push_back(std::move(device));
    }
  }
  for (const std::wstring& device : m.m_volumeDevices) {
    wchar_t letter = 0;
    const NTSTATUS status = Storage::GetDriveLetterFromMountMgr(device, &letter);
    // Only a successful lookup with a nonzero letter enters the map.
    if (status == STATUS_SUCCESS && letter != 0) m.m_driveLetters[letter] = device;
    KVLO_LOG(L"detected volume device %s %c GetDriveLetterFromMountMgr() %08x", device.c_str(),
             LetterOrHyphen(letter), StatusBits(status));
  }
  if (m.m_setup.network != nullptr) {
    Storage::NetworkConnectionMap connections;
    m.m_setup.network(connections, nullptr);
    // Network remote names join the catalogue, and their local letters map to them.
    for (const auto& [local, remote] : connections) {
      const wchar_t letter = LetterOfLocalName(local);
      if (letter != 0) m.m_driveLetters[letter] = remote;
      m.m_volumeDevices.push_back(remote);
    }
  }
  return STATUS_SUCCESS;
}

// An empty catalogue is rebuilt on every call. The caller gets a copy.
std::vector<std::wstring> CDiskMgmt::GetVolumeDevices(bool refresh) {
  if (refresh || m_member->m_volumeDevices.empty()) RebuildCatalogue();
  return m_member->m_volumeDevices;
}

std::wstring CDiskMgmt::GetDeviceForDriveLetter(wchar_t letter) {
  // The letter is upcased, so 'e' and 'E' find the same entry. An empty string means no device is
  // mapped.
  const auto entry = m_member->m_driveLetters.find(::RtlUpcaseUnicodeChar(letter));
  return entry == m_member->m_driveLetters.end() ? std::wstring() : entry->second;
}

// Both pointers are required. They are zeroed before anything else, so every later failure leaves
// 0 in them.
NTSTATUS CDiskMgmt::GetVolumeSpace(const std::wstring& path, ULONGLONG* freeBytes,
                                   ULONGLONG* usedBytes) {
  if (freeBytes == nullptr || usedBytes == nullptr) return STATUS_INVALID_PARAMETER;
  *freeBytes = 0;
  *usedBytes = 0;
  std::wstring ntPath;
  NTSTATUS status = Storage::ToNtPath(path, ntPath);
  if (status != STATUS_SUCCESS) return status;
  // Reading the sizes needs no write access, and a volume root (a volume
  // GUID path, a share) is a directory.
  CHandle volume;
  status = OpenNtFile(ntPath, FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_SYNCHRONOUS_IO_NONALERT, volume);
  if (status != STATUS_SUCCESS) return status;
  FILE_FS_SIZE_INFORMATION size{};
  IO_STATUS_BLOCK io{};
  status =
      ::NtQueryVolumeInformationFile(volume.Get(), &io, &size, sizeof(size), FileFsSizeInformation);
  if (status != STATUS_SUCCESS) return status;
  // Zero geometry leaves both at 0 and still reports success. For example, 8 sectors of 512 bytes
  // make a 4096-byte unit, so 1000 available units give 4,096,000 free bytes.
  if (size.BytesPerSector != 0 && size.SectorsPerAllocationUnit != 0) {
    const ULONGLONG unit =
        static_cast<ULONGLONG>(size.SectorsPerAllocationUnit) * size.BytesPerSector;
    *freeBytes = static_cast<ULONGLONG>(size.AvailableAllocationUnits.QuadPart) * unit;
    *usedBytes = static_cast<ULONGLONG>(size.TotalAllocationUnits.QuadPart -
                                        size.AvailableAllocationUnits.QuadPart) *
                 unit;
  }
  KVLO_LOG(L"volume information %s free %I64u used %I64u", path.c_str(), *freeBytes, *usedBytes);
  return STATUS_SUCCESS;
}

}  // namespace KVLO
