/*
 * Tests CDiskMgmt's device list, target-device lookup, volume catalogue and free-space queries.
 * They run against a fake disk service (CFakeVds), a fake storage probe and function hooks for
 * network connections, reconnects and volume interfaces, all wired into a Setup by the fixture.
 * Globals hold what the network hooks answer: SetUp resets them, and TearDown shuts the fake down
 * and checks that no service object or block is left. Each test either adds a hot-pluggable USB
 * disk to the fake, or makes the loader fail so the code falls back to the mount manager's volumes
 * on the real machine, where C: must exist.
 */
#include "devices/DiskMgmt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/LogFile.h"
#include "core/ResourceStrings.h"
#include "core/Status.h"
#include "resource.h"
#include "storage/Storage.h"
#include "support/FakeVds.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace {

using KVLO::CDeviceInformation;
using KVLO::CDiskMgmt;
using KVLO::DeviceInformationList;
using KVLOTest::Narrow;

// The network connections the tests see: set per test, read by the fake.
KVLO::Storage::NetworkConnectionMap g_connections;
// FakeNetwork returns this error together with a copy of g_connections; a test sets both before
// the call under test.
DWORD g_networkError = 0;
DWORD FakeNetwork(KVLO::Storage::NetworkConnectionMap& connections, NETRESOURCEW*) {
  connections = g_connections;
  return g_networkError;
}
std::atomic<int> g_reconnects{0};
// The default reconnect fails, so an unreachable share counts as found only when a test sets 0 or
// ERROR_ALREADY_ASSIGNED.
DWORD g_reconnectError = ERROR_NO_NETWORK;
DWORD FakeReconnect(const std::wstring&, const std::wstring&) {
  ++g_reconnects;
  return g_reconnectError;
}
// Reports an empty interface list, which the catalogue test shows sends CDiskMgmt to the mount
// manager's points instead.
DWORD NoVolumeInterfaces(std::vector<std::wstring>& paths) {
  paths.clear();
  return 0;
}

KVLO::CHandle ManualEvent(bool set) {
  return KVLO::CHandle(::CreateEventW(nullptr, TRUE, set ? TRUE : FALSE, nullptr));
}

// "\\?\Volume{...}\" of C:.
std::wstring VolumeOfC() {
  wchar_t buffer[64] = {};
  // The buffer holds 64 characters. The returned name ends with a backslash, which callers strip
  // with substr when they key the probe by volume.
  EXPECT_EQ(KVLO::Storage::GetVolumeNameForVolumeMountPoint(L"\\??\\C:", 64, buffer), STATUS_SUCCESS);
  return buffer;
}

class DiskMgmtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_connections.clear();
    g_networkError = 0;
    g_reconnects = 0;
    g_reconnectError = ERROR_NO_NETWORK;
  }
  void TearDown() override {
    m_fake.Shutdown();
    // Every service object and allocated block of the fake must be gone after Shutdown, so a leak
    // by the code under test fails the test here.
    EXPECT_EQ(m_fake.LiveObjects(), 0);
    EXPECT_EQ(m_fake.Blocks().Outstanding(), 0);
  }

  // A set-up whose disk service is the fake (or fails to load with `noService`).
  CDiskMgmt::Setup MakeSetup(bool noService) {
    // Loader creation then fails with REGDB_E_CLASSNOTREG, so CDiskMgmt has to work without the
    // disk service.
    if (noService) m_fake.Fail(KVLOTest::FakeVdsCall::CreateLoader, REGDB_E_CLASSNOTREG);
    CDiskMgmt::Setup setup;
    setup.vds.createLoader = m_fake.Loader();
    // All service pauses are set to zero so the tests do not sit through them.
    setup.vds.connectPauseMs = 0;
    setup.vds.releasePauseMs = 0;
    setup.vds.unadvisePauseMs = 0;
    setup.vds.probe = &m_probe;
    setup.probe = &m_probe;
    setup.network = FakeNetwork;
    setup.reconnect = FakeReconnect;
    setup.volumeInterfaces = NoVolumeInterfaces;
    // A 10 ms poll interval keeps volume-target waits short.
    setup.volumeTargets.pollIntervalMs = 10;
    // The OS version is handed in as 6.1 rather than read from the system.
    setup.osMajor = 6;
    setup.osMinor = 1;
    return setup;
  }

  // One hot-pluggable disk with one volume at 1 MiB.
  void AddUsbDisk() {
    const GUID pack = m_fake.AddPack();
    const GUID volume = m_fake.AddVolume(pack, kVolumeName);
    // One extent starts at 1 MiB (1048576), is 1 GiB long and holds the volume. The probe reports
    // the disk as hot-pluggable and gives the volume the letter E, the label Backup and 1536 bytes
    // free.
    m_fake.AddDisk(pack, KVLOTest::FakeDisk()
                             .Name(L"\\\\?\\PhysicalDrive3")
                             .Friendly(L"USB Disk")
                             .Path(kDiskPath)
                             .Extent(1048576, 1 << 30, volume));
    m_probe.SetDisk(L"\\\\?\\PhysicalDrive3", {STATUS_SUCCESS, true});
    KVLO::VolumeFacts facts;
    facts.driveLetter = L'E';
    facts.label = L"Backup";
    facts.freeSpace = 1536;
    m_probe.SetVolume(kVolumeName, {STATUS_SUCCESS, facts});
  }

  static constexpr const wchar_t* kDiskPath = L"\\\\?\\usbstor#disk&ven_usb#0001#{53f56307}";
  static constexpr const wchar_t* kVolumeName = L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume9";

  KVLOTest::CFakeVds m_fake;
  KVLOTest::CFakeStorageProbe m_probe;
};

// The display text joins label, letter in parentheses ("-" when there is none), description and
// free size, leaving out empty parts and their separators; the stored text is label and
// description only. Sizes divide down by 1024 and truncate: 1536 gives 1 KB, 1023 stays bytes,
// 5<<40 gives 5 TB, and 3<<60 stops at PB, giving 3072.
TEST(DeviceInformationTest, DisplayAndDescriptionTexts) {
  KVLO::CResourceLibrary strings;
  ASSERT_EQ(strings.LoadBesideExecutable(), STATUS_SUCCESS);
  const struct {
    const wchar_t* label;
    wchar_t letter;
    const wchar_t* description;
    ULONGLONG freeSpace;
    const wchar_t* display;
    const wchar_t* stored;
  } cases[] = {
      {L"Backup", L'E', L"USB Disk", 1536, L"Backup - (E:) - USB Disk - 1 KB free",
       L"Backup - USB Disk"},
      {L"", 0, L"", 0, L"(-:)", L""},
      {L"", L'Z', L"\\\\server\\share", 0, L"(Z:) - \\\\server\\share", L"\\\\server\\share"},
      {L"Data", 0, L"", 1023, L"Data - (-:) - 1023 bytes free", L"Data"},
      {L"", L'F', L"", 5ULL << 40, L"(F:) - 5 TB free", L""},
      // Never more than five shifts: petabytes at most.
      {L"", L'G', L"", 3ULL << 60, L"(G:) - 3072 PB free", L""},
  };
  for (const auto& c : cases) {
    CDeviceInformation device;
    device.label = c.label;
    device.driveLetter = c.letter;
    device.description = c.description;
    device.freeSpace = c.freeSpace;
    EXPECT_EQ(device.GetDisplayText(strings), c.display) << Narrow(c.display);
    EXPECT_EQ(device.GetDescriptionText(), c.stored) << Narrow(c.display);
  }
  // 1048575 is one byte short of a MiB, so it truncates to 1023 KB; 1048576 is the first value
  // shown as 1 MB.
  EXPECT_EQ(KVLO::FormatSizeText(1048575, strings), L"1023 KB free");
  EXPECT_EQ(KVLO::FormatSizeText(1048576, strings), L"1 MB free");
}

TEST_F(DiskMgmtTest, DeviceListFromTheDiskServiceWithNetworkDrives) {
  AddUsbDisk();
  g_connections = {{L"Z:", L"\\\\server\\share"}};
  CDiskMgmt::CMember member(MakeSetup(false));
  CDiskMgmt disks(member);

  // Include-all 0 (the value at construction): hot-pluggable disks only.
  DeviceInformationList list;
  // Include-all 0 keeps only the hot-pluggable disk; offset is its extent's start.
  EXPECT_EQ(disks.GetDeviceList(list, false, 0), STATUS_SUCCESS);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].devicePath, kDiskPath);
  EXPECT_EQ(list[0].offset, 1048576u);
  EXPECT_EQ(list[0].description, L"USB Disk");

  // Another include-all without refresh: the cached list unchanged.
  list.clear();
  EXPECT_EQ(disks.GetDeviceList(list, false, 1), STATUS_SUCCESS);
  EXPECT_EQ(list.size(), 1u);

  // With refresh the flag is taken and network drives follow the disks.
  list.assign(1, CDeviceInformation());  // appended to what the caller has
  {
    KVLOTest::CLogCapture log;
    EXPECT_EQ(disks.GetDeviceList(list, true, 1), STATUS_SUCCESS);
    EXPECT_TRUE(log.Contains("DiskMgmt", L"possible target device Z:(Z) \\\\server\\share"));
  }
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].devicePath, kDiskPath);
  EXPECT_EQ(list[2].devicePath, L"Z:");
  EXPECT_EQ(list[2].driveLetter, L'Z');
  EXPECT_EQ(list[2].description, L"\\\\server\\share");
  // A network drive gets its local name as path and letter, the remote name as description, and
  // zero free space.
  EXPECT_EQ(list[2].freeSpace, 0u);
}

TEST_F(DiskMgmtTest, WithoutTheDiskServiceTheVolumesOfTheMountManagerAreListed) {
  CDiskMgmt::CMember member(MakeSetup(true));
  CDiskMgmt disks(member);
  const std::wstring c = VolumeOfC();
  KVLO::VolumeFacts facts;
  facts.label = L"System";
  facts.freeSpace = 4096;
  // The probe is keyed by the volume name without its trailing backslash, as the device path would
  // otherwise not match.
  m_probe.SetVolume(c.substr(0, c.size() - 1), {STATUS_SUCCESS, facts});

  // Nothing reports itself hot-pluggable: include-all 0 lists nothing.
  DeviceInformationList list;
  EXPECT_EQ(disks.GetDeviceList(list, true, 0), STATUS_SUCCESS);
  EXPECT_TRUE(list.empty());

  EXPECT_EQ(disks.GetDeviceList(list, true, 1), STATUS_SUCCESS);
  const CDeviceInformation* system = nullptr;
  for (const CDeviceInformation& d : list) {
    // With the disk service gone, every entry is a volume GUID path with offset 0.
    EXPECT_TRUE(KVLO::IsVolumeGuidDevicePath(d.devicePath)) << Narrow(d.devicePath);
    EXPECT_EQ(d.offset, 0u);
    if (d.devicePath == c) system = &d;
  }
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(system->driveLetter, L'C');
  EXPECT_EQ(system->label, L"System");
  EXPECT_EQ(system->freeSpace, 4096u);
  // C: is not reported hot-pluggable, so its flags stay 0; it is listed only because include-all
  // is 1.
  EXPECT_EQ(system->flags, 0u);

  // A hot-pluggable volume is listed with include-all 0 and carries the flag.
  m_probe.SetDisk(c.substr(0, c.size() - 1), {STATUS_SUCCESS, true});
  list.clear();
  EXPECT_EQ(disks.GetDeviceList(list, true, 0), STATUS_SUCCESS);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].devicePath, c);
  EXPECT_EQ(list[0].flags, KVLO::DeviceInformationHotplug);
}

TEST_F(DiskMgmtTest, ARequestDuringARebuildWaitsForItOrTimesOut) {
  AddUsbDisk();
  KVLO::CHandle gate = ManualEvent(false);
  std::atomic<int> loads{0};
  auto makeSetup = [&](DWORD waitMs) {
    CDiskMgmt::Setup setup = MakeSetup(false);
    auto loader = setup.vds.createLoader;
    HANDLE gateHandle = gate.Get();
    // The wrapped loader counts its calls and blocks on the gate (at most 5 s) before delegating,
    // which holds the start-up rebuild open for as long as the test needs.
    setup.vds.createLoader = [loader, gateHandle, &loads](KVLO::CComPtr<KVLO::IVdsServiceLoader>& out) {
      ++loads;
      ::WaitForSingleObject(gateHandle, 5000);
      return loader(out);
    };
    // rebuildWaitMs bounds how long GetDeviceList waits for a rebuild that is still running.
    setup.rebuildWaitMs = waitMs;
    return setup;
  };

  // The start-up rebuild still runs: the request waits for it and gets its
  // entries without a second rebuild.
  {
    CDiskMgmt::CMember member(makeSetup(5000));
    CDiskMgmt disks(member);
    ASSERT_EQ(disks.StartDeviceListRefresh(false), STATUS_SUCCESS);
    while (loads == 0) ::Sleep(1);
    // Opens the gate 20 ms later, well inside the 5000 ms wait, so the waiting request sees the
    // rebuild finish.
    std::thread opener([&] {
      ::Sleep(20);
      ::SetEvent(gate.Get());
    });
    DeviceInformationList list;
    EXPECT_EQ(disks.GetDeviceList(list, false, 0), STATUS_SUCCESS);
    opener.join();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].devicePath, kDiskPath);
    // One load in all: the request took the running rebuild's result instead of starting its own.
    EXPECT_EQ(loads, 1);
  }

  // A rebuild that does not end in time: STATUS_TIMEOUT, nothing handed out.
  ::ResetEvent(gate.Get());
  loads = 0;
  {
    CDiskMgmt::CMember member(makeSetup(30));
    CDiskMgmt disks(member);
    ASSERT_EQ(disks.StartDeviceListRefresh(false), STATUS_SUCCESS);
    while (loads == 0) ::Sleep(1);
    DeviceInformationList list;
    // With the gate closed the 30 ms wait runs out: STATUS_TIMEOUT, and the caller's list is left
    // untouched.
    EXPECT_EQ(disks.GetDeviceList(list, false, 0), STATUS_TIMEOUT);
    EXPECT_TRUE(list.empty());
    // Let the rebuild end before the shared state goes away.
    ::SetEvent(gate.Get());
    NTSTATUS status = STATUS_TIMEOUT;
    // Up to 100 retries of about 30 ms each, ending at the first call that is not a timeout, so
    // the rebuild finishes before member goes out of scope.
    for (int i = 0; i < 100 && status == STATUS_TIMEOUT; ++i) {
      list.clear();
      status = disks.GetDeviceList(list, false, 0);
    }
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(list.size(), 1u);
  }
}

TEST_F(DiskMgmtTest, TargetDiskThroughTheDiskService) {
  AddUsbDisk();
  // The connection is keyed by the disk path itself, so a network fallback would answer this
  // lookup.
  g_connections = {{kDiskPath, L"\\\\server\\share"}};
  CDiskMgmt::CMember member(MakeSetup(false));
  CDiskMgmt disks(member);
  DeviceInformationList list;
  ASSERT_EQ(disks.GetDeviceList(list, true, 1), STATUS_SUCCESS);

  const ULONGLONG offset = 1048576;
  std::wstring name;
  // The offset matches the volume's extent at 1 MiB, so the name is the volume's device name.
  EXPECT_EQ(disks.FindTargetDevice(kDiskPath, &offset, name, 1, nullptr, nullptr, 0),
            STATUS_SUCCESS);
  EXPECT_EQ(name, kVolumeName);

  // A configuration change ends the search at once, before any network
  // fallback (which the odd connection above would otherwise answer).
  KVLO::CHandle changed = ManualEvent(true);
  HANDLE handles[] = {changed.Get()};
  const NTSTATUS codes[] = {KVLO::KVLO_STATUS_CONFIG_CHANGED};
  const ULONGLONG elsewhere = 4096;
  // 4096 matches no extent; the config-change code comes back instead of not-found.
  EXPECT_EQ(disks.FindTargetDevice(kDiskPath, &elsewhere, name, 0, handles, codes, 1),
            KVLO::KVLO_STATUS_CONFIG_CHANGED);
  EXPECT_TRUE(name.empty());
  // No reconnect happened, which shows the network fallback was never reached.
  EXPECT_EQ(g_reconnects, 0);
}

TEST_F(DiskMgmtTest, NetworkFallbackThroughTheConnectionMap) {
  KVLOTest::CScratchDir reachable;
  // The scratch path without its trailing separator is the remote name for Y:. Z: names a host
  // under the .invalid domain, which never resolves.
  const std::wstring reachableRoot = reachable.Path().substr(0, reachable.Path().size() - 1);
  g_connections = {{L"Y:", reachableRoot}, {L"Z:", L"\\\\nohost.invalid\\share"}};
  CDiskMgmt::CMember member(MakeSetup(true));
  CDiskMgmt disks(member);
  std::wstring name = L"stale";

  // Include-all 0: no fallback at all.
  EXPECT_NE(disks.FindTargetDevice(L"Y:", nullptr, name, 1, nullptr, nullptr, 0), STATUS_SUCCESS);
  // A failed lookup clears the output; it held "stale" before.
  EXPECT_TRUE(name.empty());

  DeviceInformationList list;
  // A refreshing list call with include-all 1 stores the flag that the fallback below depends on.
  ASSERT_EQ(disks.GetDeviceList(list, true, 1), STATUS_SUCCESS);

  // A reachable share: its remote name, nothing reconnected.
  EXPECT_EQ(disks.FindTargetDevice(L"Y:", nullptr, name, 1, nullptr, nullptr, 0), STATUS_SUCCESS);
  EXPECT_EQ(name, reachableRoot);
  EXPECT_EQ(g_reconnects, 0);

  // The local name must match exactly.
  EXPECT_NE(disks.FindTargetDevice(L"y:", nullptr, name, 1, nullptr, nullptr, 0), STATUS_SUCCESS);
  // Only the letter's case differs from Y:, yet nothing is found and name is cleared.
  EXPECT_TRUE(name.empty());

  // Unreachable: connected again; found only when that works or the letter
  // is assigned already.
  const struct {
    DWORD reconnect;
    bool found;
  } cases[] = {{ERROR_NO_NETWORK, false}, {0, true}, {ERROR_ALREADY_ASSIGNED, true}};
  for (const auto& c : cases) {
    g_reconnects = 0;
    g_reconnectError = c.reconnect;
    const NTSTATUS status = disks.FindTargetDevice(L"Z:", nullptr, name, 1, nullptr, nullptr, 0);
    EXPECT_EQ(status == STATUS_SUCCESS, c.found) << c.reconnect;
    // On success name is the remote name from the map, otherwise empty; each lookup makes exactly
    // one reconnect attempt.
    EXPECT_EQ(name, c.found ? g_connections[L"Z:"] : L"") << c.reconnect;
    EXPECT_EQ(g_reconnects, 1);
  }

  // The enumeration failing skips the fallback.
  g_networkError = ERROR_NO_NETWORK;
  EXPECT_NE(disks.FindTargetDevice(L"Y:", nullptr, name, 1, nullptr, nullptr, 0), STATUS_SUCCESS);
  EXPECT_TRUE(name.empty());
}

TEST_F(DiskMgmtTest, VolumeCatalogueFromTheMountManagerAndTheNetwork) {
  g_connections = {{L"Z:", L"\\\\server\\share"}};
  CDiskMgmt::CMember member(MakeSetup(true));
  CDiskMgmt disks(member);
  std::wstring deviceOfC = L"\\??\\C:";
  // DetectDeviceName rewrites the path in place into the device name behind C:.
  ASSERT_EQ(KVLO::Storage::DetectDeviceName(deviceOfC), STATUS_SUCCESS);

  std::vector<std::wstring> devices;
  {
    KVLOTest::CLogCapture log;
    devices = disks.GetVolumeDevices(true);
    // The fallback message appears once over two catalogue calls, so the second call does not
    // repeat it.
    EXPECT_EQ(log.Count("DiskMgmt", L"no volume interfaces listed, volume catalogue from the "
                                    L"mount manager's points"), 1u);
    disks.GetVolumeDevices(true);
    EXPECT_EQ(log.Count("DiskMgmt", L"no volume interfaces listed, volume catalogue from the "
                                    L"mount manager's points"), 1u);
    EXPECT_TRUE(log.Contains("DiskMgmt", L"detected volume device " + deviceOfC +
                                             L" C GetDriveLetterFromMountMgr() 00000000"));
  }
  ASSERT_FALSE(devices.empty());
  EXPECT_NE(std::find(devices.begin(), devices.end(), deviceOfC), devices.end());
  // Network shares follow the local volumes at the end of the catalogue.
  EXPECT_EQ(devices.back(), L"\\\\server\\share");
  // Drive-letter lookup ignores case; a letter with no volume or share gives an empty string.
  EXPECT_EQ(disks.GetDeviceForDriveLetter(L'c'), deviceOfC);
  EXPECT_EQ(disks.GetDeviceForDriveLetter(L'C'), deviceOfC);
  EXPECT_EQ(disks.GetDeviceForDriveLetter(L'Z'), L"\\\\server\\share");
  EXPECT_EQ(disks.GetDeviceForDriveLetter(L'Q'), L"");
}

TEST_F(DiskMgmtTest, VolumeSpace) {
  CDiskMgmt::CMember member(MakeSetup(true));
  CDiskMgmt disks(member);
  ULONGLONG freeBytes = 1, usedBytes = 1;
  // A null free-space pointer gives STATUS_INVALID_PARAMETER.
  EXPECT_EQ(disks.GetVolumeSpace(L"C:\\", nullptr, &usedBytes), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(disks.GetVolumeSpace(L"C:\\", &freeBytes, &usedBytes), STATUS_SUCCESS);
  EXPECT_GT(freeBytes + usedBytes, 0u);
  // The volume by its GUID path, as a volume target names it.
  ULONGLONG freeByGuid = 0, usedByGuid = 0;
  // A volume GUID path with its trailing backslash is accepted as well as a drive root.
  EXPECT_EQ(disks.GetVolumeSpace(VolumeOfC(), &freeByGuid, &usedByGuid), STATUS_SUCCESS);
  EXPECT_GT(freeByGuid + usedByGuid, 0u);
  // On failure both outputs are set to 0; they held non-zero values from the call before.
  EXPECT_FALSE(NT_SUCCESS(disks.GetVolumeSpace(L"C:\\no such dir\\", &freeBytes, &usedBytes)));
  EXPECT_EQ(freeBytes, 0u);
  EXPECT_EQ(usedBytes, 0u);
}

}  // namespace
