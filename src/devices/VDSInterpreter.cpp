/*
 * Finds, through the Virtual Disk Service, the volume of a disk known by its device path, and
 * lists the volumes of disks as possible targets. The constructor joins COM and loads the service
 * once, and each lookup walks software providers, their packs and their disks through WalkDisks
 * and ForEachObject. With mode 0, SearchDevice starts a notification thread that attaches
 * m_arrivalEvent to the advise sink and registers it. It then waits on that event and the caller's
 * handles, matching each pending arrival through MatchDevice. Setting m_stopEvent makes the thread
 * unregister before the search returns.
 */
#include "devices/VDSInterpreter.h"

#include <functional>
#include <utility>

#include "core/LogFile.h"
#include "core/NativeEvent.h"
#include "core/Status.h"
#include "core/TextCase.h"
#include "devices/StorageProbe.h"
#include "history/EventMedium.h"

KVLO_LOG_MODULE("VDSInterpreter");

namespace KVLO {

namespace {

// The wait takes the arrival event and up to this many handles of the caller.
constexpr ULONG kMaxCallerHandles = MAXIMUM_WAIT_OBJECTS - 1;

unsigned long Bits(HRESULT result) { return static_cast<unsigned long>(result); }

HRESULT CreateServiceLoader(CComPtr<IVdsServiceLoader>& loader) {
  return ::CoCreateInstance(CLSID_VdsLoader, nullptr, CLSCTX_LOCAL_SERVER, IID_IVdsServiceLoader,
                            loader.PutVoid());
}

// Calls `visit` with every object of `objects` that answers `iid`, in the
// order the service returns them, until the enumeration ends or fails or
// `visit` returns false. Objects that do not answer are skipped.
template <class T, class Visit>
void ForEachObject(IEnumVdsObject* objects, REFIID iid, Visit visit) {
  // Objects come one at a time; S_FALSE at the end, any failure, or a success that fetched nothing
  // ends the loop.
  for (;;) {
    CComPtr<IUnknown> unknown;
    ULONG fetched = 0;
    HRESULT result = objects->Next(1, unknown.Put(), &fetched);
    if (result != S_OK || fetched != 1 || !unknown) return;
    CComPtr<T> object;
    // Each object is released at the end of its round, after `visit` returns, so `visit` must copy
    // any pointer it keeps.
    if (FAILED(unknown.As(iid, object)) || !object) continue;
    if (!visit(object.Get())) return;
  }
}

// Walks the disks of the packs of the software providers, in the order the
// service returns them: `enterPack` says whether a pack's disks are looked
// at, `visitDisk` whether the walk goes on. A provider, pack or disk that
// does not answer is skipped. The result of the query for the providers.
HRESULT WalkDisks(IVdsService* service, const std::function<bool(IVdsPack*)>& enterPack,
                  const std::function<bool(IVdsPack*, IVdsDisk*)>& visitDisk) {
  CComPtr<IEnumVdsObject> providers;
  HRESULT result = service->QueryProviders(VDS_QUERY_SOFTWARE_PROVIDERS, providers.Put());
  if (FAILED(result)) return result;
  if (!providers) return E_POINTER;
  // `walking` is shared by the three nested visits: once visitDisk returns false, each enclosing
  // lambda returns false in turn and the whole walk stops, not just the current pack. A provider
  // or pack without an enumeration is skipped by returning true.
  bool walking = true;
  ForEachObject<IVdsSwProvider>(providers.Get(), IID_IVdsSwProvider, [&](IVdsSwProvider* provider) {
    CComPtr<IEnumVdsObject> packs;
    if (FAILED(provider->QueryPacks(packs.Put())) || !packs) return true;
    ForEachObject<IVdsPack>(packs.Get(), IID_IVdsPack, [&](IVdsPack* pack) {
      CComPtr<IEnumVdsObject> disks;
      if (!enterPack(pack) || FAILED(pack->QueryDisks(disks.Put())) || !disks) return true;
      ForEachObject<IVdsDisk>(disks.Get(), IID_IVdsDisk, [&](IVdsDisk* disk) {
        walking = visitDisk(pack, disk);
        return walking;
      });
      return walking;
    });
    return walking;
  });
  return result;
}

// The properties of a pack, a disk or a volume with their strings owned.
struct PackProperties {
  VDS_PACK_PROP prop{};
  CCoTaskMemString name;

  // GetProperties hands back strings in COM task memory, which are taken over only on success, so
  // a failed read owns nothing; DiskProperties and VolumeProperties do the same.
  HRESULT Read(IVdsPack* pack) {
    HRESULT result = pack->GetProperties(&prop);
    if (SUCCEEDED(result)) name.Reset(prop.pwszName);
    return result;
  }
};

struct DiskProperties {
  VDS_DISK_PROP prop{};
  CCoTaskMemString diskAddress;
  CCoTaskMemString name;
  CCoTaskMemString friendlyName;
  CCoTaskMemString adaptorName;
  CCoTaskMemString devicePath;

  HRESULT Read(IVdsDisk* disk) {
    HRESULT result = disk->GetProperties(&prop);
    if (SUCCEEDED(result)) {
      diskAddress.Reset(prop.pwszDiskAddress);
      name.Reset(prop.pwszName);
      friendlyName.Reset(prop.pwszFriendlyName);
      adaptorName.Reset(prop.pwszAdaptorName);
      devicePath.Reset(prop.pwszDevicePath);
    }
    return result;
  }
};

struct VolumeProperties {
  VDS_VOLUME_PROP prop{};
  CCoTaskMemString name;

  HRESULT Read(IVdsVolume* volume) {
    HRESULT result = volume->GetProperties(&prop);
    if (SUCCEEDED(result)) name.Reset(prop.pwszName);
    return result;
  }
};

// The extents of a disk, with the array owned.
struct DiskExtents {
  CCoTaskMemBlock<VDS_DISK_EXTENT> array;
  LONG count = 0;

  HRESULT Read(IVdsDisk* disk) {
    VDS_DISK_EXTENT* extents = nullptr;
    HRESULT result = disk->QueryExtents(&extents, &count);
    array.Reset(extents);
    // A failure, a negative count or a count with no array sets count to zero, so begin() to end()
    // is empty. The array is owned in every case, so whatever QueryExtents returned is freed.
    if (FAILED(result) || count < 0 || (count > 0 && !array)) count = 0;
    return result;
  }
  const VDS_DISK_EXTENT* begin() const { return array.Get(); }
  const VDS_DISK_EXTENT* end() const { return array.Get() + count; }
};

bool HasVolume(const VDS_DISK_EXTENT& extent) { return extent.volumeId != GUID_NULL; }

}  // namespace

CVdsDiskManagement::CVdsDiskManagement() : CVdsDiskManagement(Setup()) {}

CVdsDiskManagement::CVdsDiskManagement(Setup setup)
    : m_com(COINIT_MULTITHREADED), m_setup(std::move(setup)) {
  if (!m_setup.createLoader) m_setup.createLoader = CreateServiceLoader;
  // The result is kept in m_connectResult. A failure leaves m_service empty, and the operations
  // that need it then answer STATUS_INVALID_PARAMETER or STATUS_UNSUCCESSFUL.
  m_connectResult = m_setup.createLoader(m_loader);
  if (FAILED(m_connectResult)) {
    KVLO_LOG(L"CoCreateInstance(CLSID_VdsLoader) %08x", Bits(m_connectResult));
  } else if (!m_loader) {
    m_connectResult = E_POINTER;
  }
  if (SUCCEEDED(m_connectResult)) {
    ::Sleep(m_setup.connectPauseMs);
    // A null machine name loads this machine's service; on failure m_service is reset so it never
    // holds a pointer from a failed call.
    m_connectResult = m_loader->LoadService(nullptr, m_service.Put());
    if (FAILED(m_connectResult)) {
      KVLO_LOG(L"IVdsServiceLoader::LoadService %08x", Bits(m_connectResult));
      m_service.Reset();
    } else if (!m_service) {
      m_connectResult = E_POINTER;
    }
  }
  // The sink and both events are made whether or not the connection succeeded; SearchDevice checks
  // all of them before it waits.
  m_sink.Reset(CVdsAdviseSink::Create());
  CreateNativeEvent(m_arrivalEvent, false, false);
  CreateNativeEvent(m_stopEvent, false, false);
}

CVdsDiskManagement::~CVdsDiskManagement() {
  // The pauses around the release are taken only when a loader or service was obtained; the sink
  // and events go before the service, and the service before the loader.
  const bool connected = m_loader.IsValid() || m_service.IsValid();
  if (connected) ::Sleep(m_setup.releasePauseMs);
  m_sink.Reset();
  m_stopEvent.Reset();
  m_arrivalEvent.Reset();
  m_service.Reset();
  m_loader.Reset();
  if (connected) ::Sleep(m_setup.releasePauseMs);
}

void CVdsDiskManagement::RecordAttached(const std::wstring& diskName) {
  CEventMedium& history = m_setup.history ? *m_setup.history : CEventMedium::Instance();
  history.AddEvent(EventDeviceAttached, DetailText, diskName);
}

NTSTATUS CVdsDiskManagement::MatchDevice(int32_t kind, const std::wstring& devicePath,
                                         const ULONGLONG* offset, const VDS_OBJECT_ID* objectId,
                                         std::wstring& name) {
  name.clear();
  // ArrivalNone matches by path alone; any other kind needs the id of the pack, disk or volume
  // that arrived.
  if (!m_service) return STATUS_INVALID_PARAMETER;
  if (kind != ArrivalNone && objectId == nullptr) {
    KVLO_LOG(L"CVdsDiskManagement::MatchDevice kind %d %08x", kind,
             StatusBits(STATUS_INVALID_PARAMETER));
    return STATUS_INVALID_PARAMETER;
  }
  bool matched = false;
  VDS_OBJECT_ID chosenVolume = GUID_NULL;
  CComPtr<IVdsPack> matchedPack;
  // A pack whose properties cannot be read is skipped. For ArrivalPack only the pack with the
  // arrived id is entered, while any other kind enters every pack.
  auto enterPack = [&](IVdsPack* pack) {
    PackProperties packProperties;
    if (FAILED(packProperties.Read(pack))) return false;
    return kind != ArrivalPack || packProperties.prop.id == *objectId;
  };
  auto visitDisk = [&](IVdsPack* pack, IVdsDisk* disk) {
    DiskProperties diskProperties;
    if (FAILED(diskProperties.Read(disk))) return true;
    if (objectId != nullptr) {
      RecordAttached(diskProperties.friendlyName ? diskProperties.friendlyName.CStr()
                                                 : diskProperties.adaptorName.CStr());
    }
    // For ArrivalDisk only the disk with the arrived id counts. The disk's path is upper-cased
    // before the comparison, since `devicePath` arrives upper-cased from SearchDevice.
    if (kind == ArrivalDisk && diskProperties.prop.id != *objectId) return true;
    if (!diskProperties.devicePath) return true;
    if (UpperCase(diskProperties.devicePath.CStr()) != devicePath) return true;
    // The walk ends at this disk, whether or not one of its extents qualifies.
    matched = true;
    // The pack is copied so it outlives its round in WalkDisks; its volumes are searched below.
    matchedPack = CComPtr<IVdsPack>::Copy(pack);
    DiskExtents extents;
    extents.Read(disk);
    for (const VDS_DISK_EXTENT& extent : extents) {
      if (!HasVolume(extent)) continue;
      // A missing or zero offset accepts any extent; otherwise the extent must start there, e.g.
      // an offset of 1048576 passes only an extent at 1048576. For ArrivalVolume it must also
      // belong to the arrived volume, and the first extent that passes gives chosenVolume.
      if (offset != nullptr && *offset != 0 && extent.ullOffset != *offset) continue;
      if (kind == ArrivalVolume && extent.volumeId != *objectId) continue;
      chosenVolume = extent.volumeId;
      break;
    }
    return false;
  };
  const HRESULT result = WalkDisks(m_service.Get(), enterPack, visitDisk);
  if (FAILED(result)) {
    KVLO_LOG(L"IVdsService::QueryProviders %08x", Bits(result));
    // A failed provider query reads as STATUS_UNSUCCESSFUL here, not as its HRESULT.
    return STATUS_UNSUCCESSFUL;
  }
  if (!matched) return STATUS_UNSUCCESSFUL;
  // A matching disk without a qualifying extent gives success with an empty name; the callers
  // count only a non-empty name as found.
  if (chosenVolume == GUID_NULL) return STATUS_SUCCESS;

  CComPtr<IEnumVdsObject> volumes;
  // The volume is found among the matched pack's volumes by the chosen extent's id, and the
  // enumeration stops once `name` is filled. A failed QueryVolumes still gives success with an
  // empty name.
  if (SUCCEEDED(matchedPack->QueryVolumes(volumes.Put())) && volumes) {
    ForEachObject<IVdsVolume>(volumes.Get(), IID_IVdsVolume, [&](IVdsVolume* volume) {
      VolumeProperties volumeProperties;
      if (SUCCEEDED(volumeProperties.Read(volume)) && volumeProperties.prop.id == chosenVolume) {
        name = volumeProperties.name.CStr();
        KVLO_LOG(L"detected new attached device %s", name.c_str());
      }
      return name.empty();
    });
  }
  return STATUS_SUCCESS;
}

NTSTATUS CVdsDiskManagement::ListTargetDevices(DeviceInformationList& list, ULONG includeAll) {
  list.clear();
  if (!m_service) return STATUS_INVALID_PARAMETER;
  CStorageProbe& probe = m_setup.probe ? *m_setup.probe : CStorageProbe::Native();
  // A disk or volume that fails is left out with its failure kept in `status`, and the walk goes
  // on, so the result is the last such failure even when other devices were listed.
  NTSTATUS status = STATUS_SUCCESS;
  auto visitDisk = [&](IVdsPack*, IVdsDisk* disk) {
    DiskProperties diskProperties;
    if (FAILED(diskProperties.Read(disk))) return true;
    if (!diskProperties.name) {
      KVLO_LOG(L"invalid disk name (bus type %d, friendly name %s)",
               static_cast<int>(diskProperties.prop.BusType),
               diskProperties.friendlyName ? diskProperties.friendlyName.CStr() : L"-");
      return true;
    }
    bool hotplug = false;
    NTSTATUS probed = probe.QueryHotplug(diskProperties.name.CStr(), hotplug);
    if (probed != STATUS_SUCCESS) {
      status = probed;
      return true;
    }
    // With includeAll zero only disks the probe reports as hot-pluggable are listed; any other
    // value lists every disk whose hot-plug state could be read.
    if (includeAll == 0 && !hotplug) return true;
    DiskExtents extents;
    HRESULT result = extents.Read(disk);
    if (FAILED(result)) {
      KVLO_LOG(L"IVdsDisk::QueryExtents %08x", Bits(result));
      status = StatusFromHResult(result);
      return true;
    }
    for (const VDS_DISK_EXTENT& extent : extents) {
      if (!HasVolume(extent)) continue;
      CComPtr<IUnknown> object;
      CComPtr<IVdsVolume> volume;
      VolumeProperties volumeProperties;
      // Each extent with a volume is turned into the volume object by its id, then into
      // IVdsVolume, then into its properties; an empty pointer at either step counts as E_POINTER.
      result = m_service->GetObject(extent.volumeId, VDS_OT_VOLUME, object.Put());
      if (SUCCEEDED(result)) result = object ? object.As(IID_IVdsVolume, volume) : E_POINTER;
      if (SUCCEEDED(result)) result = volume ? volumeProperties.Read(volume.Get()) : E_POINTER;
      if (FAILED(result)) {
        KVLO_LOG(L"IVdsService::GetObject (volume) %08x", Bits(result));
        status = StatusFromHResult(result);
        continue;
      }
      VolumeFacts facts;
      // A volume without a name, or one the probe cannot query, is left out with its status kept.
      const NTSTATUS opened = volumeProperties.name
                                  ? probe.QueryVolume(volumeProperties.name.CStr(), facts)
                                  : STATUS_OBJECT_NAME_INVALID;
      if (opened != STATUS_SUCCESS) {
        status = opened;
        continue;
      }
      CDeviceInformation device;
      // One entry per volume extent: a disk with two volumes gives two entries, told apart by
      // their offset.
      device.flags = hotplug ? DeviceInformationHotplug : 0;
      device.offset = extent.ullOffset;
      device.devicePath = diskProperties.devicePath.CStr();
      device.description = diskProperties.friendlyName.CStr();
      device.driveLetter = facts.driveLetter;
      device.label = std::move(facts.label);
      device.freeSpace = facts.freeSpace;
      KVLO_LOG(L"possible target device %s(%c) %s", device.label.c_str(),
               device.driveLetter ? device.driveLetter : L'-', device.description.c_str());
      list.push_back(std::move(device));
    }
    return true;
  };
  const HRESULT result = WalkDisks(
      m_service.Get(), [](IVdsPack*) { return true; }, visitDisk);
  if (FAILED(result)) {
    KVLO_LOG(L"IVdsService::QueryProviders %08x", Bits(result));
    return StatusFromHResult(result);
  }
  return status;
}

void CVdsDiskManagement::LookOnce(const std::wstring& devicePath, const ULONGLONG* offset,
                                  std::wstring& name) {
  std::wstring found;
  // A last path-only look: `name` changes only when a non-empty name is found, and the status is
  // not returned.
  if (MatchDevice(ArrivalNone, devicePath, offset, nullptr, found) == STATUS_SUCCESS &&
      !found.empty()) {
    name = std::move(found);
  }
}

NTSTATUS CVdsDiskManagement::SearchDevice(std::wstring devicePath, const ULONGLONG* offset,
                                          std::wstring& name, ULONG mode, const HANDLE* handles,
                                          const NTSTATUS* codes, ULONG count) {
  name.clear();
  // Upper-cased once here, since MatchDevice compares it with the disks' upper-cased device paths.
  devicePath = UpperCase(devicePath);
  // Any non-zero mode looks once and returns MatchDevice's status at once, with no thread started
  // and no handle waited on.
  if (mode != 0) {
    std::wstring found;
    NTSTATUS status = MatchDevice(ArrivalNone, devicePath, offset, nullptr, found);
    if (status == STATUS_SUCCESS) name = std::move(found);
    return status;
  }
  if (!m_service || !m_sink || !m_arrivalEvent || !m_stopEvent) return STATUS_UNSUCCESSFUL;
  // At most MAXIMUM_WAIT_OBJECTS - 1 caller handles fit beside the arrival event. `handles` and
  // `codes` may be null only with count zero, and then only an arrival ends the wait.
  if (count > kMaxCallerHandles || (count != 0 && (handles == nullptr || codes == nullptr))) {
    KVLO_LOG(L"CVdsDiskManagement::SearchDevice handles %u %08x", count,
             StatusBits(STATUS_INVALID_PARAMETER));
    return STATUS_INVALID_PARAMETER;
  }
  return WaitForArrivals(devicePath, offset, name, handles, codes, count);
}

NTSTATUS CVdsDiskManagement::WaitForArrivals(const std::wstring& devicePath,
                                             const ULONGLONG* offset, std::wstring& name,
                                             const HANDLE* handles, const NTSTATUS* codes,
                                             ULONG count) {
  // The thread is created suspended and then resumed; it registers the sink that the arrival event
  // belongs to.
  DWORD error = m_notificationThread.CreateUserThread(
      TRUE, 0, 0, ThreadRoutine<CVdsDiskManagement, &CVdsDiskManagement::RunNotifications>, this);
  if (error == 0) error = m_notificationThread.Resume();
  if (error != 0) {
    NTSTATUS status = StatusFromWin32Error(error);
    KVLO_LOG(L"CVdsDiskManagement::SearchDevice notification thread %08x", StatusBits(status));
    // A thread that was created but could not be resumed never ran.
    m_notificationThread.Close(0);
    return status;
  }

  // Slot 0 is the arrival event and the caller's handles follow, so with count 2 the wait covers
  // three handles.
  HANDLE waitHandles[MAXIMUM_WAIT_OBJECTS];
  waitHandles[0] = m_arrivalEvent.Get();
  for (ULONG i = 0; i < count; ++i) waitHandles[i + 1] = handles[i];

  NTSTATUS status = STATUS_UNSUCCESSFUL;
  for (bool waiting = true; waiting;) {
    const DWORD signalled = ::WaitForMultipleObjects(count + 1, waitHandles, FALSE, INFINITE);
    // Each pending arrival is matched in turn; the first with a non-empty name ends the wait with
    // STATUS_SUCCESS, otherwise the wait starts again.
    if (signalled == WAIT_OBJECT_0) {
      for (const PendingArrival& arrival : m_sink.Get()->TakePending()) {
        KVLO_LOG(L"new device attached type %d", arrival.kind);
        std::wstring found;
        if (MatchDevice(arrival.kind, devicePath, offset, &arrival.objectId, found) ==
                STATUS_SUCCESS &&
            !found.empty()) {
          name = std::move(found);
          status = STATUS_SUCCESS;
          waiting = false;
          break;
        }
      }
    } else if (signalled > WAIT_OBJECT_0 && signalled <= WAIT_OBJECT_0 + count) {
      // With count 2, WAIT_OBJECT_0 + 2 is the caller's second handle and gives codes[1]; a last
      // look may still fill `name`.
      LookOnce(devicePath, offset, name);
      status = codes[signalled - WAIT_OBJECT_0 - 1];
      waiting = false;
    } else {
      KVLO_LOG(L"WaitForMultipleObjects %08x error %u", static_cast<unsigned>(signalled),
               static_cast<unsigned>(::GetLastError()));
      // Any other answer, such as a failed or abandoned wait, gives STATUS_REQUEST_ABORTED after
      // the same last look.
      LookOnce(devicePath, offset, name);
      status = STATUS_REQUEST_ABORTED;
      waiting = false;
    }
  }

  // The sink is unregistered before the search returns.
  ::SetEvent(m_stopEvent.Get());
  ::WaitForSingleObject(m_notificationThread.GetHandle(), INFINITE);
  m_notificationThread.Close(0);
  return status;
}

NTSTATUS CVdsDiskManagement::RunNotifications() {
  CComScope com(COINIT_MULTITHREADED);
  CVdsAdviseSink* sink = m_sink.Get();
  // Queueing starts before the registration, so no arrival is lost between them.
  sink->Attach(m_arrivalEvent.Get());
  DWORD cookie = 0;
  // A failed Advise is logged and the thread still waits for the stop event, so SearchDevice's
  // wait is unaffected; Unadvise runs only with a cookie from a successful Advise.
  const HRESULT advised = m_service->Advise(sink, &cookie);
  if (FAILED(advised)) KVLO_LOG(L"IVdsService::Advise %08x", Bits(advised));
  ::WaitForSingleObject(m_stopEvent.Get(), INFINITE);
  if (SUCCEEDED(advised)) {
    const HRESULT unadvised = m_service->Unadvise(cookie);
    if (FAILED(unadvised)) KVLO_LOG(L"IVdsService::Unadvise %08x", Bits(unadvised));
  }
  // Detach undoes Attach only after Unadvise, while the service can still call the sink up to that
  // point.
  sink->Detach();
  ::Sleep(m_setup.unadvisePauseMs);
  // The Advise result becomes the thread's exit status, which WaitForArrivals does not read.
  return StatusFromHResult(advised);
}

}  // namespace KVLO
