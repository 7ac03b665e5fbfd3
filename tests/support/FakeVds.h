// An in-process disk service for tests: a loader, the service, providers,
// packs, disks with their extents and volumes, as COM objects with real
// reference counts. Strings and extent arrays it hands out come from
// CoTaskMemAlloc and are counted when the caller frees them; every object
// counts itself while it lives, so a test can check that the code under test
// gave back every string and every reference.
//
// Content can change while a client waits (from any thread); Notify delivers
// a notification to the registered sink on the calling thread, as the
// service's own threads would.
//
//   KVLOTest::CFakeVds fake;
//   GUID pack = fake.AddPack();
//   GUID volume = fake.AddVolume(pack, L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume7");
//   fake.AddDisk(pack, FakeDisk().Name(name).Path(path).Extent(offset, size, volume));
//   CVdsDiskManagement::Setup setup;
//   setup.createLoader = fake.Loader();
//   ... the client does its work and goes away ...
//   fake.Shutdown();
//   EXPECT_EQ(fake.LiveObjects(), 0);
//   EXPECT_EQ(fake.Blocks().Outstanding(), 0);
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Handles.h"
#include "core/Platform.h"
#include "devices/StorageProbe.h"
#include "devices/VDSInterpreter.h"
#include "devices/VdsInterfaces.h"
#include "support/TaskMemLedger.h"

namespace KVLOTest {

// A fresh GUID for fake objects.
GUID NewGuid();

// The calls of the fake that can be made to fail.
enum class FakeVdsCall {
  CreateLoader,      // the loader factory
  LoadService,       // IVdsServiceLoader::LoadService
  QueryProviders,    // IVdsService::QueryProviders
  SwProvider,        // QueryInterface for IVdsSwProvider on a provider
  QueryPacks,        // IVdsSwProvider::QueryPacks
  PackProperties,    // IVdsPack::GetProperties
  QueryDisks,        // IVdsPack::QueryDisks
  QueryVolumes,      // IVdsPack::QueryVolumes
  DiskProperties,    // IVdsDisk::GetProperties
  QueryExtents,      // IVdsDisk::QueryExtents
  VolumeProperties,  // IVdsVolume::GetProperties
  ServiceObject,     // IVdsService::GetObject
  EnumNext,          // IEnumVdsObject::Next
  Advise,            // IVdsService::Advise
  Unadvise,          // IVdsService::Unadvise
};

struct FakeExtent {
  ULONGLONG offset = 0;
  ULONGLONG size = 0;
  GUID volumeId = GUID_NULL;  // GUID_NULL: free or foreign space
};

// A disk; strings left unset are null in its properties:
//   FakeDisk().Name(L"\\\\?\\PhysicalDrive2").Friendly(L"USB Disk").Path(path)
struct FakeDisk {
  GUID id = NewGuid();
  std::optional<std::wstring> name;  // \\?\PhysicalDriveN
  std::optional<std::wstring> friendlyName;
  std::optional<std::wstring> adaptorName;
  std::optional<std::wstring> devicePath;
  LONG busType = 7;  // USB
  std::vector<FakeExtent> extents;

  FakeDisk& Id(const GUID& value) {
    id = value;
    return *this;
  }
  FakeDisk& Name(std::wstring value) {
    name = std::move(value);
    return *this;
  }
  FakeDisk& Friendly(std::wstring value) {
    friendlyName = std::move(value);
    return *this;
  }
  FakeDisk& Adaptor(std::wstring value) {
    adaptorName = std::move(value);
    return *this;
  }
  FakeDisk& Path(std::wstring value) {
    devicePath = std::move(value);
    return *this;
  }
  FakeDisk& Bus(LONG value) {
    busType = value;
    return *this;
  }
  FakeDisk& Extent(ULONGLONG offset, ULONGLONG size, const GUID& volumeId = GUID_NULL) {
    extents.push_back({offset, size, volumeId});
    return *this;
  }
};

struct FakeVdsState;

class CFakeVds {
 public:
  // One software provider is there from the start (index 0).
  CFakeVds();
  ~CFakeVds();
  CFakeVds(const CFakeVds&) = delete;
  CFakeVds& operator=(const CFakeVds&) = delete;

  // Content, in the order the service returns it.
  size_t AddProvider(bool software);
  GUID AddPack(size_t provider = 0, GUID id = NewGuid());
  GUID AddDisk(const GUID& pack, FakeDisk disk);
  GUID AddVolume(const GUID& pack, std::wstring name, GUID id = NewGuid());

  // Makes `call` answer `result` from now on: for every object, or only for
  // the provider, pack, disk or volume `objectId`.
  void Fail(FakeVdsCall call, HRESULT result = E_FAIL, const GUID* objectId = nullptr);

  // For CVdsDiskManagement::Setup::createLoader.
  KVLO::CVdsDiskManagement::LoaderFactory Loader();

  // Waits until a sink is registered; false after `milliseconds`.
  bool WaitForAdvise(DWORD milliseconds = 5000);
  // Delivers one notification to the registered sink (S_FALSE without one).
  HRESULT Notify(KVLO::VDS_NOTIFICATION_TARGET_TYPE type, ULONG event, const GUID& objectId);

  long AdviseCount() const;
  long UnadviseCount() const;
  // Whether the service still holds a sink.
  bool HoldsSink() const;

  // The strings and extent arrays handed out.
  const CTaskMemLedger& Blocks() const;

  // Drops the fake's own references to its objects. Afterwards an object
  // lives on only if the code under test kept a reference.
  void Shutdown();
  // Fake objects alive (enumerators included).
  long LiveObjects() const;

 private:
  std::shared_ptr<FakeVdsState> m_state;
  KVLO::CComPtr<KVLO::IVdsService> m_root;
};

// A probe with answers set by the test: disks and volumes not named answer
// STATUS_OBJECT_NAME_NOT_FOUND.
class CFakeStorageProbe : public KVLO::CStorageProbe {
 public:
  struct Disk {
    NTSTATUS status = STATUS_SUCCESS;
    bool hotplug = false;
  };
  struct Volume {
    NTSTATUS status = STATUS_SUCCESS;
    KVLO::VolumeFacts facts;
  };

  void SetDisk(const std::wstring& name, Disk disk) { m_disks[name] = disk; }
  void SetVolume(const std::wstring& name, Volume volume) { m_volumes[name] = volume; }

  NTSTATUS QueryHotplug(const std::wstring& diskName, bool& hotplug) override;
  NTSTATUS QueryVolume(const std::wstring& volumeName, KVLO::VolumeFacts& facts) override;

 private:
  std::map<std::wstring, Disk> m_disks;
  std::map<std::wstring, Volume> m_volumes;
};

}  // namespace KVLOTest
