#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/Handles.h"
#include "core/Status.h"
#include "core/TextCase.h"
#include "devices/StorageProbe.h"
#include "devices/VDSInterpreter.h"
#include "history/EventMedium.h"
#include "support/FakeVds.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

using KVLO::CComScope;
using KVLO::CDeviceInformation;
using KVLO::CEventMedium;
using KVLO::CHandle;
using KVLO::CVdsDiskManagement;
using KVLO::DeviceInformationList;
using KVLOTest::CFakeStorageProbe;
using KVLOTest::CFakeVds;
using KVLOTest::FakeDisk;
using KVLOTest::FakeVdsCall;
using KVLOTest::Narrow;

namespace {

constexpr ULONGLONG kMiB = 1024 * 1024;
constexpr ULONGLONG kFirstOffset = kMiB;
constexpr ULONGLONG kSecondOffset = 512 * kMiB;

const std::wstring kTargetPath =
    L"\\\\?\\usbstor#disk&ven_kvlo&prod_backup#0001#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
const std::wstring kTargetName = L"\\\\?\\PhysicalDrive2";
const std::wstring kFirstVolume = L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume7";
const std::wstring kSecondVolume = L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume8";

CHandle ManualEvent(bool signalled) {
  return CHandle(::CreateEventW(nullptr, TRUE, signalled ? TRUE : FALSE, nullptr));
}

// Raises arrivals on a thread of its own once the client has registered its
// sink, as the service's threads do. When the client never registers, or
// the wait does not end within a few seconds after the arrivals, the
// watchdog event is set: a search that passes it with its code ends instead
// of hanging the test.
class CArrivals {
 public:
  CArrivals(CFakeVds& fake, std::function<void(CFakeVds&)> raise)
      : m_watchdog(ManualEvent(false)), m_done(ManualEvent(false)) {
    m_thread = std::thread([this, &fake, raise] {
      if (fake.WaitForAdvise(5000)) {
        raise(fake);
        if (::WaitForSingleObject(m_done.Get(), 5000) == WAIT_OBJECT_0) return;
      }
      ::SetEvent(m_watchdog.Get());
    });
  }
  ~CArrivals() {
    ::SetEvent(m_done.Get());
    m_thread.join();
  }
  HANDLE Watchdog() const { return m_watchdog.Get(); }

 private:
  CHandle m_watchdog;
  CHandle m_done;
  std::thread m_thread;
};

class VdsClient : public ::testing::Test {
 protected:
  // The history's clock moves on by a second per record, so the list keeps
  // every record.
  VdsClient()
      : m_history(std::make_unique<CEventMedium>(m_dir.Path(), [this] {
          const int tick = m_tick++;
          SYSTEMTIME time{};
          time.wYear = 2024;
          time.wMonth = 3;
          time.wDay = 11;
          time.wHour = 10;
          time.wMinute = static_cast<WORD>(tick / 60);
          time.wSecond = static_cast<WORD>(tick % 60);
          return time;
        })) {}

  CVdsDiskManagement::Setup MakeSetup() {
    CVdsDiskManagement::Setup setup;
    setup.createLoader = m_fake.Loader();
    setup.connectPauseMs = 0;
    setup.releasePauseMs = 0;
    setup.unadvisePauseMs = 0;
    setup.history = m_history.get();
    setup.probe = &m_probe;
    return setup;
  }

  // A system disk, another attachable disk with a volume, and (unless left
  // out) the target disk with free space at 0, a volume at 1 MiB and one at
  // 512 MiB; a hardware provider without packs comes first.
  void BuildScene(bool withTarget = true) {
    m_fake.AddProvider(false);
    m_systemPack = m_fake.AddPack(0);
    m_systemVolume = m_fake.AddVolume(m_systemPack, L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1");
    m_fake.AddDisk(m_systemPack, FakeDisk()
                                     .Name(L"\\\\?\\PhysicalDrive0")
                                     .Friendly(L"System Disk")
                                     .Adaptor(L"Storage Controller")
                                     .Path(L"\\\\?\\ide#disk_system#0000#{53f56307}")
                                     .Bus(3)
                                     .Extent(kMiB, 100 * kMiB, m_systemVolume));
    m_otherPack = m_fake.AddPack(0);
    m_otherVolume = m_fake.AddVolume(m_otherPack, L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume4");
    m_fake.AddDisk(m_otherPack, FakeDisk()
                                    .Name(L"\\\\?\\PhysicalDrive1")
                                    .Friendly(L"Camera Card")
                                    .Path(L"\\\\?\\usbstor#disk&ven_camera#0042#{53f56307}")
                                    .Extent(kMiB, 10 * kMiB, m_otherVolume));
    m_probe.SetDisk(L"\\\\?\\PhysicalDrive0", {STATUS_SUCCESS, false});
    m_probe.SetDisk(L"\\\\?\\PhysicalDrive1", {STATUS_SUCCESS, true});
    m_probe.SetVolume(L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1",
                      {STATUS_SUCCESS, {L'C', L"System", 40 * kMiB}});
    m_probe.SetVolume(L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume4",
                      {STATUS_SUCCESS, {L'F', L"", 2 * kMiB}});
    m_probe.SetDisk(kTargetName, {STATUS_SUCCESS, true});
    m_probe.SetVolume(kFirstVolume, {STATUS_SUCCESS, {L'E', L"Backup", 300 * kMiB}});
    m_probe.SetVolume(kSecondVolume, {STATUS_SUCCESS, {0, L"Archive", 5 * kMiB}});
    if (withTarget) AddTarget(m_otherPack);
  }

  // The target disk and its two volumes in `pack`.
  void AddTarget(const GUID& pack) {
    m_fake.AddVolume(pack, kFirstVolume, m_firstVolumeId);
    m_fake.AddVolume(pack, kSecondVolume, m_secondVolumeId);
    m_fake.AddDisk(pack, FakeDisk()
                             .Id(m_targetDiskId)
                             .Name(kTargetName)
                             .Friendly(L"USB Backup")
                             .Adaptor(L"USB Mass Storage")
                             .Path(kTargetPath)
                             .Extent(0, kMiB)
                             .Extent(kFirstOffset, 500 * kMiB, m_firstVolumeId)
                             .Extent(kSecondOffset, 100 * kMiB, m_secondVolumeId));
  }

  std::vector<std::wstring> AttachedDisks() const {
    std::vector<std::wstring> names;
    for (const KVLO::CEvent& event : m_history->EventsNewestFirst()) {
      if (event.Code() == KVLO::EventDeviceAttached) names.insert(names.begin(), event.Detail());
    }
    return names;
  }

  // Once the client is gone: every string and array freed, every object
  // released, the sink unregistered as often as registered.
  void ExpectEverythingGivenBack() {
    EXPECT_TRUE(KVLOTest::CTaskMemLedger::SpyInstalled());
    EXPECT_EQ(m_fake.Blocks().Outstanding(), 0) << "of " << m_fake.Blocks().Allocated();
    EXPECT_EQ(m_fake.AdviseCount(), m_fake.UnadviseCount());
    EXPECT_FALSE(m_fake.HoldsSink());
    m_fake.Shutdown();
    EXPECT_EQ(m_fake.LiveObjects(), 0);
  }

  CComScope m_com;
  KVLOTest::CScratchDir m_dir;
  std::atomic<int> m_tick{0};
  std::unique_ptr<CEventMedium> m_history;
  CFakeVds m_fake;
  CFakeStorageProbe m_probe;
  GUID m_systemPack{}, m_systemVolume{}, m_otherPack{}, m_otherVolume{};
  GUID m_targetDiskId = KVLOTest::NewGuid();
  GUID m_firstVolumeId = KVLOTest::NewGuid();
  GUID m_secondVolumeId = KVLOTest::NewGuid();
};

TEST_F(VdsClient, LookOnceFindsThePresentTargetByPathAndOffset) {
  BuildScene();
  struct Case {
    const char* what;
    std::wstring path;
    std::optional<ULONGLONG> offset;
    NTSTATUS status;
    std::wstring name;
  };
  const Case cases[] = {
      {"offset 0 takes the first extent with a volume", kTargetPath, 0, STATUS_SUCCESS,
       kFirstVolume},
      {"no offset takes the first extent with a volume", kTargetPath, std::nullopt, STATUS_SUCCESS,
       kFirstVolume},
      {"the second volume by its offset", kTargetPath, kSecondOffset, STATUS_SUCCESS,
       kSecondVolume},
      {"paths compare upper-cased", KVLO::UpperCase(kTargetPath), kFirstOffset, STATUS_SUCCESS,
       kFirstVolume},
      {"no volume at the offset: found, without a name", kTargetPath, 77 * kMiB, STATUS_SUCCESS,
       L""},
      {"another path", L"\\\\?\\usbstor#disk&ven_other#1#{53f56307}", 0, STATUS_UNSUCCESSFUL, L""},
  };
  {
    CVdsDiskManagement client(MakeSetup());
    ASSERT_TRUE(client.IsConnected());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      std::wstring name = L"stale";
      NTSTATUS status = client.SearchDevice(c.path, c.offset ? &*c.offset : nullptr, name, 1,
                                            nullptr, nullptr, 0);
      EXPECT_EQ(KVLO::StatusBits(status), KVLO::StatusBits(c.status));
      EXPECT_EQ(Narrow(name), Narrow(c.name));
    }
  }
  // A plain look records nothing in the history.
  EXPECT_TRUE(AttachedDisks().empty());
  ExpectEverythingGivenBack();
}

struct ArrivalCase {
  const char* what;
  KVLO::VDS_NOTIFICATION_TARGET_TYPE type;
  ULONG event;
};

void PrintTo(const ArrivalCase& c, std::ostream* out) { *out << c.what; }

class VdsArrival : public VdsClient, public ::testing::WithParamInterface<ArrivalCase> {};

// The target is not there when the wait begins. Notifications that do not
// count, and the arrival of a volume of another disk, come first; then the
// target disk arrives (in a pack of its own for a pack arrival) and the
// service announces it.
TEST_P(VdsArrival, WaitEndsWhenTheTargetArrives) {
  const ArrivalCase& c = GetParam();
  BuildScene(false);
  const GUID newPack = KVLOTest::NewGuid();
  std::wstring name = L"stale";
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  {
    CVdsDiskManagement client(MakeSetup());
    CArrivals arrivals(m_fake, [&](CFakeVds& fake) {
      fake.Notify(KVLO::VDS_NTT_VOLUME, KVLO::VDS_NF_VOLUME_MODIFY, m_otherVolume);
      fake.Notify(KVLO::VDS_NTT_PARTITION, KVLO::VDS_NF_PARTITION_ARRIVE, m_targetDiskId);
      fake.Notify(KVLO::VDS_NTT_VOLUME, KVLO::VDS_NF_VOLUME_ARRIVE, m_otherVolume);
      if (c.type == KVLO::VDS_NTT_PACK) {
        fake.AddPack(0, newPack);
        AddTarget(newPack);
      } else {
        AddTarget(m_otherPack);
      }
      const GUID& id = c.type == KVLO::VDS_NTT_VOLUME ? m_secondVolumeId
                       : c.type == KVLO::VDS_NTT_DISK ? m_targetDiskId
                                                      : newPack;
      fake.Notify(c.type, c.event, id);
    });
    HANDLE handles[] = {arrivals.Watchdog()};
    NTSTATUS codes[] = {STATUS_TIMEOUT};
    const ULONGLONG offset = kSecondOffset;
    status = client.SearchDevice(kTargetPath, &offset, name, 0, handles, codes, 1);
  }
  EXPECT_EQ(KVLO::StatusBits(status), KVLO::StatusBits(STATUS_SUCCESS));
  EXPECT_EQ(Narrow(name), Narrow(kSecondVolume));
  EXPECT_EQ(m_fake.AdviseCount(), 1);
  ExpectEverythingGivenBack();
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, VdsArrival,
    ::testing::Values(ArrivalCase{"Volume", KVLO::VDS_NTT_VOLUME, KVLO::VDS_NF_VOLUME_ARRIVE},
                      ArrivalCase{"Disk", KVLO::VDS_NTT_DISK, KVLO::VDS_NF_DISK_ARRIVE},
                      ArrivalCase{"Pack", KVLO::VDS_NTT_PACK, KVLO::VDS_NF_PACK_ARRIVE}),
    [](const ::testing::TestParamInfo<ArrivalCase>& info) { return info.param.what; });

// Three disks come before the target in the walk: a disk arrival records
// all four in the history, the adaptor standing in for a missing friendly
// name; a pack arrival looks only at the disks of that pack.
TEST_F(VdsClient, ArrivalRecordsEveryDiskLookedAt) {
  BuildScene(false);
  m_fake.AddDisk(m_otherPack, FakeDisk()
                                  .Name(L"\\\\?\\PhysicalDrive5")
                                  .Adaptor(L"SD Host")
                                  .Path(L"\\\\?\\sd#disk#5#{53f56307}"));
  AddTarget(m_otherPack);
  {
    CVdsDiskManagement client(MakeSetup());
    const ULONGLONG offset = 0;
    std::wstring name;
    EXPECT_EQ(client.MatchDevice(KVLO::ArrivalDisk, KVLO::UpperCase(kTargetPath), &offset,
                                 &m_targetDiskId, name),
              STATUS_SUCCESS);
    EXPECT_EQ(Narrow(name), Narrow(kFirstVolume));
    EXPECT_EQ(AttachedDisks(), (std::vector<std::wstring>{L"System Disk", L"Camera Card",
                                                          L"SD Host", L"USB Backup"}));

    // The arrived pack holds the target: only its disks are looked at.
    EXPECT_EQ(client.MatchDevice(KVLO::ArrivalPack, KVLO::UpperCase(kTargetPath), &offset,
                                 &m_otherPack, name),
              STATUS_SUCCESS);
    EXPECT_EQ(AttachedDisks().size(), 4u + 3u);

    // An arrival kind needs its object.
    EXPECT_EQ(client.MatchDevice(KVLO::ArrivalVolume, KVLO::UpperCase(kTargetPath), &offset,
                                 nullptr, name),
              STATUS_INVALID_PARAMETER);
  }
  ExpectEverythingGivenBack();
}

// A signalled handle of the caller ends the wait with its own code; one last
// look tells whether the target was there. A target already present is not
// reported before that.
TEST_F(VdsClient, CallerHandleEndsTheWaitWithItsCode) {
  BuildScene();
  {
    CVdsDiskManagement client(MakeSetup());
    CHandle quiet = ManualEvent(false);
    CHandle startNow = ManualEvent(true);
    HANDLE handles[] = {quiet.Get(), startNow.Get()};
    const NTSTATUS codes[] = {KVLO::KVLO_STATUS_CONFIG_CHANGED, KVLO::KVLO_STATUS_START_NOW};
    const ULONGLONG offset = kFirstOffset;
    std::wstring name;
    NTSTATUS status = client.SearchDevice(kTargetPath, &offset, name, 0, handles, codes, 2);
    EXPECT_EQ(KVLO::StatusBits(status), KVLO::StatusBits(KVLO::KVLO_STATUS_START_NOW));
    EXPECT_EQ(Narrow(name), Narrow(kFirstVolume));

    // The same with a target that is not there: the code, and no name.
    name = L"stale";
    status = client.SearchDevice(L"\\\\?\\usbstor#absent#{53f56307}", &offset, name, 0, handles,
                                 codes, 2);
    EXPECT_EQ(KVLO::StatusBits(status), KVLO::StatusBits(KVLO::KVLO_STATUS_START_NOW));
    EXPECT_TRUE(name.empty());

    // A wait that fails (here on a handle that is not one) takes one last
    // look and reports the abort.
    HANDLE broken[] = {reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x7FFFFFF0))};
    name.clear();
    status = client.SearchDevice(kTargetPath, &offset, name, 0, broken, codes, 1);
    EXPECT_EQ(KVLO::StatusBits(status), KVLO::StatusBits(STATUS_REQUEST_ABORTED));
    EXPECT_EQ(Narrow(name), Narrow(kFirstVolume));

    // Too many handles, or handles without codes, are refused before waiting.
    EXPECT_EQ(client.SearchDevice(kTargetPath, &offset, name, 0, handles, nullptr, 2),
              STATUS_INVALID_PARAMETER);
    std::vector<HANDLE> many(MAXIMUM_WAIT_OBJECTS, startNow.Get());
    std::vector<NTSTATUS> manyCodes(MAXIMUM_WAIT_OBJECTS, STATUS_SUCCESS);
    EXPECT_EQ(client.SearchDevice(kTargetPath, &offset, name, 0, many.data(), manyCodes.data(),
                                  MAXIMUM_WAIT_OBJECTS),
              STATUS_INVALID_PARAMETER);
  }
  EXPECT_EQ(m_fake.AdviseCount(), 3);
  ExpectEverythingGivenBack();
}

// The target disk arrives without a volume at the configured offset: the
// walk finds the disk, the search does not count it and goes on waiting
// until the caller's handle ends it.
TEST_F(VdsClient, DiskWithoutVolumeAtTheOffsetKeepsTheWaitGoing) {
  BuildScene(false);
  CHandle startNow = ManualEvent(false);
  std::wstring name = L"stale";
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  {
    CVdsDiskManagement client(MakeSetup());
    CArrivals arrivals(m_fake, [&](CFakeVds& fake) {
      AddTarget(m_otherPack);
      fake.Notify(KVLO::VDS_NTT_DISK, KVLO::VDS_NF_DISK_ARRIVE, m_targetDiskId);
      // Once the arrival has been looked at, the worker asks for a pass.
      for (int i = 0; i < 500 && AttachedDisks().size() < 3; ++i) ::Sleep(10);
      ::SetEvent(startNow.Get());
    });
    HANDLE handles[] = {startNow.Get(), arrivals.Watchdog()};
    const NTSTATUS codes[] = {KVLO::KVLO_STATUS_START_NOW, STATUS_TIMEOUT};
    const ULONGLONG offset = 77 * kMiB;
    status = client.SearchDevice(kTargetPath, &offset, name, 0, handles, codes, 2);
  }
  EXPECT_EQ(KVLO::StatusBits(status), KVLO::StatusBits(KVLO::KVLO_STATUS_START_NOW));
  EXPECT_TRUE(name.empty());
  EXPECT_EQ(AttachedDisks(),
            (std::vector<std::wstring>{L"System Disk", L"Camera Card", L"USB Backup"}));
  ExpectEverythingGivenBack();
}

// Each call of the service failing in turn: a look, a wait ended by the
// caller and a list still give a defined answer, and everything the service
// handed out is given back.
TEST_F(VdsClient, ServiceFailingAtEachStep) {
  struct Case {
    const char* what;
    FakeVdsCall call;
    NTSTATUS look;
    std::wstring name;
    NTSTATUS list;
    size_t entries;
  };
  const NTSTATUS failed = KVLO::StatusFromHResult(E_FAIL);
  const Case cases[] = {
      {"loader", FakeVdsCall::CreateLoader, STATUS_INVALID_PARAMETER, L"", STATUS_INVALID_PARAMETER,
       0},
      {"load", FakeVdsCall::LoadService, STATUS_INVALID_PARAMETER, L"", STATUS_INVALID_PARAMETER,
       0},
      {"providers", FakeVdsCall::QueryProviders, STATUS_UNSUCCESSFUL, L"", failed, 0},
      {"software provider", FakeVdsCall::SwProvider, STATUS_UNSUCCESSFUL, L"", STATUS_SUCCESS, 0},
      {"packs", FakeVdsCall::QueryPacks, STATUS_UNSUCCESSFUL, L"", STATUS_SUCCESS, 0},
      {"pack properties", FakeVdsCall::PackProperties, STATUS_UNSUCCESSFUL, L"", STATUS_SUCCESS, 2},
      {"disks", FakeVdsCall::QueryDisks, STATUS_UNSUCCESSFUL, L"", STATUS_SUCCESS, 0},
      {"disk properties", FakeVdsCall::DiskProperties, STATUS_UNSUCCESSFUL, L"", STATUS_SUCCESS, 0},
      {"enumeration", FakeVdsCall::EnumNext, STATUS_UNSUCCESSFUL, L"", STATUS_SUCCESS, 0},
      {"extents", FakeVdsCall::QueryExtents, STATUS_SUCCESS, L"", failed, 0},
      {"volumes", FakeVdsCall::QueryVolumes, STATUS_SUCCESS, L"", STATUS_SUCCESS, 2},
      {"volume properties", FakeVdsCall::VolumeProperties, STATUS_SUCCESS, L"", failed, 0},
      {"volume object", FakeVdsCall::ServiceObject, STATUS_SUCCESS, kFirstVolume, failed, 0},
      {"advise", FakeVdsCall::Advise, STATUS_SUCCESS, kFirstVolume, STATUS_SUCCESS, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CFakeVds fake;
    GUID pack = fake.AddPack(0);
    GUID firstVolume = fake.AddVolume(pack, kFirstVolume);
    GUID secondVolume = fake.AddVolume(pack, kSecondVolume);
    fake.AddDisk(pack, FakeDisk()
                           .Name(kTargetName)
                           .Friendly(L"USB Backup")
                           .Path(kTargetPath)
                           .Extent(kFirstOffset, kMiB, firstVolume)
                           .Extent(kSecondOffset, kMiB, secondVolume));
    m_probe.SetDisk(kTargetName, {STATUS_SUCCESS, true});
    m_probe.SetVolume(kFirstVolume, {STATUS_SUCCESS, {L'E', L"Backup", kMiB}});
    m_probe.SetVolume(kSecondVolume, {STATUS_SUCCESS, {0, L"", kMiB}});
    fake.Fail(c.call);
    CVdsDiskManagement::Setup setup = MakeSetup();
    setup.createLoader = fake.Loader();
    {
      CVdsDiskManagement client(setup);
      const bool connected = c.look != STATUS_INVALID_PARAMETER;
      EXPECT_EQ(client.IsConnected(), connected);
      if (!connected) {
        EXPECT_EQ(client.ConnectResult(), E_FAIL);
      }

      std::wstring name = L"stale";
      EXPECT_EQ(
          KVLO::StatusBits(client.SearchDevice(kTargetPath, nullptr, name, 1, nullptr, nullptr, 0)),
          KVLO::StatusBits(c.look));
      EXPECT_EQ(Narrow(name), Narrow(c.name));

      CHandle startNow = ManualEvent(true);
      HANDLE handles[] = {startNow.Get()};
      const NTSTATUS codes[] = {KVLO::KVLO_STATUS_START_NOW};
      name = L"stale";
      EXPECT_EQ(
          KVLO::StatusBits(client.SearchDevice(kTargetPath, nullptr, name, 0, handles, codes, 1)),
          KVLO::StatusBits(connected ? KVLO::KVLO_STATUS_START_NOW : STATUS_UNSUCCESSFUL));
      EXPECT_EQ(Narrow(name), Narrow(connected ? c.name : L""));

      DeviceInformationList list(3);
      EXPECT_EQ(KVLO::StatusBits(client.ListTargetDevices(list, 1)), KVLO::StatusBits(c.list));
      EXPECT_EQ(list.size(), c.entries);
    }
    const bool advised = c.call != FakeVdsCall::Advise && c.look != STATUS_INVALID_PARAMETER;
    EXPECT_EQ(fake.AdviseCount(), advised ? 1 : 0);
    EXPECT_EQ(fake.Blocks().Outstanding(), 0);
    EXPECT_EQ(fake.AdviseCount(), fake.UnadviseCount());
    fake.Shutdown();
    EXPECT_EQ(fake.LiveObjects(), 0);
  }
}

// One entry per volume of each hot-pluggable disk (of every disk with
// include-all), with what the volume tells about itself. A disk without a
// name, a disk that does not answer and a volume that does not open are
// left out; the result is the last such failure.
TEST_F(VdsClient, ListHoldsTheVolumesOfAttachableDisks) {
  BuildScene();
  m_fake.AddDisk(m_otherPack,
                 FakeDisk().Friendly(L"Card Reader").Path(L"\\\\?\\usbstor#reader#{53f56307}"));
  const GUID lostVolume = m_fake.AddVolume(m_otherPack, L"\\\\?\\GLOBALROOT\\Device\\Lost");
  m_fake.AddDisk(m_otherPack, FakeDisk()
                                  .Name(L"\\\\?\\PhysicalDrive6")
                                  .Friendly(L"Unformatted")
                                  .Path(L"\\\\?\\usbstor#unformatted#{53f56307}")
                                  .Extent(kMiB, kMiB, lostVolume));
  m_probe.SetDisk(L"\\\\?\\PhysicalDrive6", {STATUS_SUCCESS, true});
  m_fake.AddDisk(m_otherPack, FakeDisk()
                                  .Name(L"\\\\?\\PhysicalDrive7")
                                  .Friendly(L"Locked")
                                  .Path(L"\\\\?\\usbstor#locked#{53f56307}"));
  m_probe.SetDisk(L"\\\\?\\PhysicalDrive7", {STATUS_ACCESS_DENIED, true});

  auto describe = [](const DeviceInformationList& list) {
    std::vector<std::string> lines;
    for (const CDeviceInformation& d : list) {
      lines.push_back(Narrow(std::wstring(1, d.driveLetter ? d.driveLetter : L'-') + L" " +
                             d.label + L" | " + d.description + L" | " + d.devicePath + L" | " +
                             std::to_wstring(d.offset) + L" | " + std::to_wstring(d.freeSpace) +
                             L" | " + std::to_wstring(d.flags)));
    }
    return lines;
  };
  const std::string target = Narrow(kTargetPath);
  const std::vector<std::string> attachable = {
      "F  | Camera Card | \\\\?\\usbstor#disk&ven_camera#0042#{53f56307} | 1048576 | 2097152 | 1",
      "E Backup | USB Backup | " + target + " | 1048576 | 314572800 | 1",
      "- Archive | USB Backup | " + target + " | 536870912 | 5242880 | 1",
  };
  {
    KVLOTest::CLogCapture log;
    CVdsDiskManagement client(MakeSetup());
    DeviceInformationList list(1);
    EXPECT_EQ(KVLO::StatusBits(client.ListTargetDevices(list, 0)),
              KVLO::StatusBits(STATUS_ACCESS_DENIED));
    EXPECT_EQ(describe(list), attachable);
    EXPECT_TRUE(log.Contains("VDSInterpreter",
                             L"invalid disk name (bus type 7, friendly name Card Reader)"));
    EXPECT_TRUE(log.Contains("VDSInterpreter", L"possible target device Backup(E) USB Backup"));

    std::vector<std::string> all = attachable;
    all.insert(all.begin(),
               "C System | System Disk | \\\\?\\ide#disk_system#0000#{53f56307} | 1048576 | "
               "41943040 | 0");
    EXPECT_EQ(KVLO::StatusBits(client.ListTargetDevices(list, 1)),
              KVLO::StatusBits(STATUS_ACCESS_DENIED));
    EXPECT_EQ(describe(list), all);
  }
  ExpectEverythingGivenBack();
}

// Without the service (Wine registers no disk service) the client fails
// cleanly at construction and every query answers at once.
TEST(VdsDefaultLoader, MissingServiceFailsCleanly) {
  CComScope com;
  KVLOTest::CScratchDir dir;
  CEventMedium history(dir.Path());
  KVLOTest::CLogCapture log;
  CVdsDiskManagement::Setup setup;
  setup.connectPauseMs = 0;
  setup.releasePauseMs = 0;
  setup.history = &history;
  CVdsDiskManagement client(setup);
  EXPECT_EQ(static_cast<unsigned long>(client.ConnectResult()),
            static_cast<unsigned long>(REGDB_E_CLASSNOTREG));
  EXPECT_FALSE(client.IsConnected());
  EXPECT_TRUE(log.Contains("VDSInterpreter", L"CoCreateInstance(CLSID_VdsLoader) 80040154"));

  DeviceInformationList list(2);
  EXPECT_EQ(client.ListTargetDevices(list, 1), STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(list.empty());
  std::wstring name = L"stale";
  EXPECT_EQ(client.SearchDevice(kTargetPath, nullptr, name, 1, nullptr, nullptr, 0),
            STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(name.empty());
  CHandle startNow = ManualEvent(true);
  HANDLE handles[] = {startNow.Get()};
  const NTSTATUS codes[] = {KVLO::KVLO_STATUS_START_NOW};
  EXPECT_EQ(client.SearchDevice(kTargetPath, nullptr, name, 0, handles, codes, 1),
            STATUS_UNSUCCESSFUL);
}

// The sink queues volume, disk and pack arrivals only between Attach and
// Detach, and sets the event for them.
TEST(VdsAdviseSink, QueuesArrivalsWhileAttached) {
  using Sink = CVdsDiskManagement::CVdsAdviseSink;
  Sink* sink = Sink::Create();
  ASSERT_NE(sink, nullptr);
  CHandle arrived(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  const GUID volume = KVLOTest::NewGuid();
  const GUID disk = KVLOTest::NewGuid();
  const GUID pack = KVLOTest::NewGuid();
  KVLO::VDS_NOTIFICATION notes[5]{};
  notes[0].objectType = KVLO::VDS_NTT_VOLUME;
  notes[0].Volume = {KVLO::VDS_NF_VOLUME_ARRIVE, volume, GUID_NULL, 0};
  notes[1].objectType = KVLO::VDS_NTT_DISK;
  notes[1].Disk = {KVLO::VDS_NF_DISK_DEPART, disk};
  notes[2].objectType = KVLO::VDS_NTT_DISK;
  notes[2].Disk = {KVLO::VDS_NF_DISK_ARRIVE, disk};
  notes[3].objectType = KVLO::VDS_NTT_DRIVE_LETTER;
  notes[3].Letter = {202, L'E', volume};
  notes[4].objectType = KVLO::VDS_NTT_PACK;
  notes[4].Pack = {KVLO::VDS_NF_PACK_ARRIVE, pack};

  // Not attached: dropped.
  EXPECT_EQ(sink->OnNotify(5, notes), S_OK);
  EXPECT_TRUE(sink->TakePending().empty());

  sink->Attach(arrived.Get());
  EXPECT_EQ(sink->OnNotify(5, notes), S_OK);
  EXPECT_EQ(::WaitForSingleObject(arrived.Get(), 0), WAIT_OBJECT_0);
  std::vector<KVLO::PendingArrival> pending = sink->TakePending();
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_EQ(pending[0].kind, KVLO::ArrivalVolume);
  EXPECT_TRUE(pending[0].objectId == volume);
  EXPECT_EQ(pending[1].kind, KVLO::ArrivalDisk);
  EXPECT_TRUE(pending[1].objectId == disk);
  EXPECT_EQ(pending[2].kind, KVLO::ArrivalPack);
  EXPECT_TRUE(pending[2].objectId == pack);
  EXPECT_EQ(sink->OnNotify(1, nullptr), E_INVALIDARG);

  sink->Detach();
  EXPECT_EQ(sink->OnNotify(5, notes), S_OK);
  EXPECT_TRUE(sink->TakePending().empty());
  EXPECT_EQ(::WaitForSingleObject(arrived.Get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));

  IUnknown* unknown = nullptr;
  EXPECT_EQ(sink->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  EXPECT_EQ(unknown->Release(), 1u);
  void* other = reinterpret_cast<void*>(1);
  EXPECT_EQ(sink->QueryInterface(KVLO::IID_IVdsDisk, &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(sink->Release(), 0u);
}

// The native probe reads the system volume by its global-root name, as the
// disk service names volumes; a disk that does not exist is refused.
TEST(StorageProbe, NativeProbeReadsTheSystemVolume) {
  wchar_t device[MAX_PATH] = {};
  ASSERT_NE(::QueryDosDeviceW(L"C:", device, MAX_PATH), 0u);
  KVLO::VolumeFacts facts;
  KVLO::CStorageProbe& probe = KVLO::CStorageProbe::Native();
  ASSERT_EQ(KVLO::StatusBits(probe.QueryVolume(std::wstring(L"\\\\?\\GLOBALROOT") + device, facts)),
            KVLO::StatusBits(STATUS_SUCCESS));
  EXPECT_EQ(facts.driveLetter, L'C');
  EXPECT_GT(facts.freeSpace, 0u);

  bool hotplug = true;
  EXPECT_NE(probe.QueryHotplug(L"\\\\?\\KvloNoSuchDisk9", hotplug), STATUS_SUCCESS);
  EXPECT_FALSE(hotplug);
  EXPECT_NE(probe.QueryVolume(L"\\\\?\\GLOBALROOT\\Device\\KvloNoSuchVolume", facts),
            STATUS_SUCCESS);
  EXPECT_EQ(facts.driveLetter, 0);

  EXPECT_EQ(Narrow(KVLO::MountManagerDeviceName(L"\\??\\GLOBALROOT\\Device\\HarddiskVolume3")),
            "\\Device\\HarddiskVolume3");
  EXPECT_EQ(Narrow(KVLO::MountManagerDeviceName(L"\\??\\globalroot\\Device\\Cdrom0")),
            "\\Device\\Cdrom0");
  EXPECT_EQ(Narrow(KVLO::MountManagerDeviceName(L"\\??\\Volume{1234}")), "\\??\\Volume{1234}");
}

}  // namespace
