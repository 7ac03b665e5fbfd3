// The program's view of the storage devices around it: the candidate
// targets for the settings page, the search for the configured target, the
// volume catalogue the pass resolves its sources with, and a volume's space.
//
// Two kinds of target: a volume of a disk the Virtual Disk Service reports
// (device path = the disk's path, offset = the volume's extent), used when
// the service can be used; and a volume named by its volume GUID path
// (\\?\Volume{...}\, offset 0), found through the mount manager, listed
// whenever the disk service cannot be used (no administrator rights, Wine).
// Network drives (device path "Z:") come on top when include-all is set.
//
// CDiskMgmt holds no data: every instance works on one shared CMember, the
// process's (CMember::Instance) unless a test hands in its own.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/Handles.h"
#include "core/Platform.h"
#include "devices/DeviceInformation.h"
#include "devices/VDSInterpreter.h"
#include "devices/VolumeTarget.h"
#include "storage/PathForms.h"
#include "storage/Volumes.h"

namespace KVLO {

class CStorageProbe;

class CDiskMgmt {
 public:
  // Device interface paths of the present volumes (SetupAPI); 0 or a Win32
  // error. The list may stay empty (Wine lists none).
  using VolumeInterfaceLister = DWORD (*)(std::vector<std::wstring>& paths);

  // The platform services the shared state uses; tests replace them.
  struct Setup {
    // How a disk-service client is made.
    CVdsDiskManagement::Setup vds;
    // The network connections; null: none.
    Storage::NetworkEnumerator network = nullptr;
    // What volume targets tell about themselves; null: the devices.
    CStorageProbe* probe = nullptr;
    // The volume interfaces; null: SetupAPI.
    VolumeInterfaceLister volumeInterfaces = nullptr;
    // How volume targets are waited for.
    CVolumeTargetFinder::Setup volumeTargets;
    // How long GetDeviceList waits for a running rebuild.
    DWORD rebuildWaitMs = 25000;
    // Operating-system version; 0: asked from the system.
    ULONG osMajor = 0;
    ULONG osMinor = 0;
    // Connecting a network drive again (WNetAddConnection3W); null: none.
    DWORD (*reconnect)(const std::wstring& local, const std::wstring& remote) = nullptr;
  };

  // The shared state.
  class CMember {
   public:
    explicit CMember(Setup setup);
    virtual ~CMember() = default;
    CMember(const CMember&) = delete;
    CMember& operator=(const CMember&) = delete;

    // The process's, with the system's services; lives until the process ends.
    static CMember& Instance();

   private:
    friend class CDiskMgmt;

    Setup m_setup;
    // Device names of the present volumes, then the network remote names.
    std::vector<std::wstring> m_volumeDevices;
    // Drive letter -> device (or remote) name.
    std::map<wchar_t, std::wstring> m_driveLetters;
    ULONG m_osMajor = 0;
    ULONG m_osMinor = 0;
    DeviceInformationList m_devices;
    LONG m_includeAll = 0;
    CCriticalSection m_lock;
    volatile LONG m_busy = 0;
    CHandle m_rebuildDone;  // manual reset, signalled while no rebuild runs
    volatile LONG m_catalogueNoted = 0;
  };

  CDiskMgmt();
  explicit CDiskMgmt(CMember& member) : m_member(&member) {}

  // Rebuilds the device list on the calling thread (`synchronous`) or on a
  // new thread that ends by itself. 0, or the failure to start that thread.
  NTSTATUS StartDeviceListRefresh(bool synchronous);
  // Rebuilds the device list: the disk service's volumes when it can be
  // used, else the volume targets of the mount manager; then the network
  // drives with include-all. The disk service's (or the mount manager's)
  // result; the network drives are added either way.
  NTSTATUS RefreshDeviceList();
  // Appends the candidate targets to `list`, rebuilding first when the list
  // is empty or `refresh` is set (storing `includeAll` then). Waits for a
  // running rebuild first: STATUS_TIMEOUT when it did not end in time.
  NTSTATUS GetDeviceList(DeviceInformationList& list, bool refresh, ULONG includeAll);
  // Looks for the configured target (see the contract of
  // CVdsDiskManagement::SearchDevice for `mode`, `handles` and `codes`). A
  // volume GUID path goes to the mount manager; anything else to the disk
  // service, then, with include-all and nothing found, to the network
  // drives: a local name equal to `devicePath` gives its remote name, and
  // the result of opening it (or of connecting it again).
  NTSTATUS FindTargetDevice(std::wstring devicePath, const ULONGLONG* offset, std::wstring& name,
                            ULONG mode, const HANDLE* handles, const NTSTATUS* codes, ULONG count);
  // The volume devices list; rebuilt with the drive letters when `refresh`
  // is set or it is empty. Only the worker thread uses it.
  std::vector<std::wstring> GetVolumeDevices(bool refresh);
  // The device recorded for a drive letter (either case), or empty.
  std::wstring GetDeviceForDriveLetter(wchar_t letter);
  // Free and used bytes of the volume `path` names. STATUS_INVALID_PARAMETER
  // without outputs; both start at 0; any failing call's status.
  NTSTATUS GetVolumeSpace(const std::wstring& path, ULONGLONG* freeBytes, ULONGLONG* usedBytes);

  // Whether the disk service may be used (version 5.2 or later).
  bool DiskServiceAllowed();

  // The candidate entry of the volume target `devicePath` (a volume GUID
  // path) as the list shows it, whether or not the list holds it.
  // STATUS_INVALID_PARAMETER for another kind of path, STATUS_NO_SUCH_DEVICE
  // when the mount manager does not know the volume, or the mount manager's
  // failure; `device` is empty then.
  NTSTATUS DescribeVolumeTarget(const std::wstring& devicePath, CDeviceInformation& device);

 private:
  NTSTATUS ListVolumeTargets(DeviceInformationList& list, LONG includeAll);
  // Fills `device` for the volume of `point` (a volume GUID link) from the
  // mount points and the probe; true when it reports itself hot-pluggable.
  bool DescribeVolume(const Storage::MountPoint& point,
                      const std::vector<Storage::MountPoint>& points, CDeviceInformation& device);
  void AppendNetworkDrives(DeviceInformationList& list);
  NTSTATUS RebuildCatalogue();

  CMember* m_member;
};

// The system's volume interfaces through SetupAPI.
DWORD ListVolumeInterfaces(std::vector<std::wstring>& paths);

}  // namespace KVLO
