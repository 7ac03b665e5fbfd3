/*
 * Tests the shadow-copy worker: CVSSProtection, which runs the requester sequence through a
 * backup-components factory to freeze one volume, and CVSSProtectionContainer, which numbers and
 * use-counts those objects. Most tests pass in a CFakeVss that copies a scratch source tree into
 * snapshot folders, records each call, injects failures and counts references, snapshots and
 * property records still outstanding; ExpectBalanced checks these all return to zero. The
 * ShadowCopyTest fixture joins COM, builds the scratch tree and finds drive C:'s NT device and
 * volume GUID name, and the tests compare these with what the worker passes to the service and
 * writes to the log captured by CLogCapture. Further tests pin the interface vtable slots, check
 * the platform service under Wine, and check that the fake itself flags each misuse of the
 * contract.
 */
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

#include "core/Handles.h"
#include "core/Status.h"
#include "devices/VSSWorker.h"
#include "support/FakeVss.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

using KVLO::CVSSProtection;
using KVLO::CVSSProtectionContainer;
using KVLOTest::CFakeVss;
using KVLOTest::CLogCapture;
using KVLOTest::CScratchDir;
using KVLOTest::Narrow;
using KVLOTest::VssStep;

namespace {

// The index the container reports when AddVolume hands out no entry; the tests also use it as an
// index the container never knows.
constexpr USHORT kNoIndex = CVSSProtectionContainer::kNoIndex;

// Formats a status as eight zero-padded lowercase hex digits, the form the worker's log lines use;
// STATUS_SUCCESS becomes "00000000". Sixteen characters leave room for the eight digits and the
// terminator.
std::wstring Hex(NTSTATUS status) {
  wchar_t text[16];
  std::swprintf(text, 16, L"%08x", static_cast<unsigned>(status));
  return text;
}

// The NT device of drive C: (\Device\HarddiskVolume1 under Wine).
std::wstring DriveCDevice() {
  wchar_t device[MAX_PATH] = {};
  // Only the first target, up to its terminator, survives the conversion to wstring; a failed
  // query gives an empty string, which SetUp's prefix assertion then rejects.
  if (!::QueryDosDeviceW(L"C:", device, MAX_PATH)) return {};
  return device;
}

// What the platform itself calls C:'s volume: \\?\Volume{...}\.
std::wstring DriveCVolumeGuidName() {
  wchar_t name[64] = {};
  if (!::GetVolumeNameForVolumeMountPointW(L"C:\\", name, 64)) return {};
  return name;
}

std::string Content(const std::wstring& path) {
  // Returns the raw bytes as a narrow string so file contents compare directly with literals such
  // as "before".
  std::vector<unsigned char> bytes = KVLOTest::ReadBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

bool IsDirectory(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW((L"\\\\?\\" + path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// A scratch directory with a source tree to freeze and a folder for the
// fake's snapshots, and COM joined as the program joins it.
class ShadowCopyTest : public ::testing::Test {
 protected:
  // Each ASSERT ends the test on failure, so later steps run only with COM joined and both folders
  // present. a.txt starts as "before", the content the tests expect to find in frozen copies after
  // they overwrite it.
  void SetUp() override {
    ASSERT_TRUE(m_com.Usable());
    ASSERT_FALSE(m_scratch.Path().empty());
    m_source = m_scratch / L"source";
    m_snapshots = m_scratch / L"snapshots";
    ASSERT_TRUE(::CreateDirectoryW(m_source.c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW(m_snapshots.c_str(), nullptr));
    ASSERT_TRUE(KVLOTest::WriteBytes(m_source + L"\\a.txt", "before"));
    m_device = DriveCDevice();
    m_serviceName = DriveCVolumeGuidName();
    // The device must be an NT name under \Device\, and the GUID name exactly 49 characters,
    // because tests compare GetUniqueVolumeName's 48-character result with its first 48
    // characters.
    ASSERT_EQ(m_device.rfind(L"\\Device\\", 0), 0u) << Narrow(m_device);
    ASSERT_EQ(m_serviceName.size(), 49u) << Narrow(m_serviceName);
  }

  // Everything the fake handed out has been given back.
  static void ExpectBalanced(const CFakeVss& fake) {
    // Zero references means every backup-components object was released; zero snapshots and
    // property records mean each snapshot was deleted and each GetSnapshotProperties matched by a
    // free; Violations holds the contract breaches the fake recorded.
    EXPECT_EQ(fake.References(), 0);
    EXPECT_EQ(fake.SnapshotsAlive(), 0u);
    EXPECT_EQ(fake.PropertiesOutstanding(), 0u);
    EXPECT_TRUE(fake.Violations().empty());
  }

  KVLO::CComScope m_com;
  CScratchDir m_scratch;
  std::wstring m_source;
  std::wstring m_snapshots;
  // m_device is what the tests hand to the worker; m_serviceName is the form in which the fake
  // expects to receive that volume.
  std::wstring m_device;
  std::wstring m_serviceName;
};

// ---------------------------------------------------------------------------
// The interface declarations the program compiles against.

// The byte offset in the vtable of a virtual method, from the Itanium C++ ABI
// representation of a pointer to member that the toolchain uses (1 + offset).
template <class Method>
long Slot(Method method) {
  // The two words of an Itanium pointer to member function: the first holds the function address
  // or, for a virtual method, one plus its byte offset in the vtable; the second is the this
  // adjustment.
  struct Representation {
    std::uintptr_t pointer;
    std::ptrdiff_t adjustment;
  } representation;
  // Rejects a toolchain whose member pointers are not two words, where the reading below would
  // mean nothing.
  static_assert(sizeof(method) == sizeof(representation));
  std::memcpy(&representation, &method, sizeof(representation));
  // Yields a slot index rather than a byte offset: with 8-byte pointers slot 5 is stored as 41,
  // and (41 - 1) / 8 gives 5. A non-virtual method holds an address here, so the result would be
  // meaningless for it.
  return static_cast<long>((representation.pointer - 1) / sizeof(void*));
}

// A header that put a method in the wrong slot would still compile but make the real service run a
// different method, so each method the program calls is pinned to its index.
TEST(VssInterfaces, MethodsTheProgramCallsSitInThePublishedSlots) {
  // IUnknown takes slots 0 to 2; the published order of IVssBackupComponents
  // follows.
  EXPECT_EQ(Slot(&IVssBackupComponents::InitializeForBackup), 5);
  EXPECT_EQ(Slot(&IVssBackupComponents::SetBackupState), 6);
  EXPECT_EQ(Slot(&IVssBackupComponents::PrepareForBackup), 14);
  EXPECT_EQ(Slot(&IVssBackupComponents::AbortBackup), 15);
  EXPECT_EQ(Slot(&IVssBackupComponents::StartSnapshotSet), 36);
  EXPECT_EQ(Slot(&IVssBackupComponents::AddToSnapshotSet), 37);
  EXPECT_EQ(Slot(&IVssBackupComponents::DoSnapshotSet), 38);
  EXPECT_EQ(Slot(&IVssBackupComponents::DeleteSnapshots), 39);
  EXPECT_EQ(Slot(&IVssBackupComponents::GetSnapshotProperties), 42);
  EXPECT_EQ(Slot(&IVssBackupComponents::IsVolumeSupported), 44);
  EXPECT_EQ(Slot(&IVssBackupComponents::QueryRevertStatus), 50);
  EXPECT_EQ(Slot(&IVssAsync::Cancel), 3);
  EXPECT_EQ(Slot(&IVssAsync::Wait), 4);
  EXPECT_EQ(Slot(&IVssAsync::QueryStatus), 5);
  // The record GetSnapshotProperties fills.
  EXPECT_EQ(offsetof(VSS_SNAPSHOT_PROP, m_pwszSnapshotDeviceObject), 40u);
  EXPECT_EQ(sizeof(VSS_SNAPSHOT_PROP), 128u);
}

// ---------------------------------------------------------------------------
// One shadow copy.

TEST_F(ShadowCopyTest, ActivationFreezesTheVolumeUntilDeactivation) {
  // A deeper tree with a path beyond 260 characters and a read-only file.
  std::wstring deep = m_source;
  while (deep.size() < 300) {
    deep += L"\\level-of-a-long-path";
    ASSERT_TRUE(::CreateDirectoryW((L"\\\\?\\" + deep).c_str(), nullptr));
  }
  ASSERT_TRUE(KVLOTest::WriteBytes(L"\\\\?\\" + deep + L"\\deep.txt", "deep"));
  ASSERT_TRUE(KVLOTest::WriteBytes(m_source + L"\\locked.txt", "read-only"));
  // The read-only attribute is checked on the frozen copy below, so the copy must keep attributes
  // as well as content.
  ASSERT_TRUE(::SetFileAttributesW((m_source + L"\\locked.txt").c_str(), FILE_ATTRIBUTE_READONLY));

  CFakeVss fake(m_snapshots);
  // Freeze names the tree the fake's snapshots copy; tests that read frozen content call it before
  // activating.
  fake.Freeze(m_source);
  std::wstring device;
  {
    // The capture exists before the protection, so every line the first activation writes is seen.
    CLogCapture log;
    CVSSProtection protection(fake);
    EXPECT_FALSE(protection.IsActive());
    ASSERT_EQ(protection.ActivateVolumeShadowCopies(m_device.c_str()), STATUS_SUCCESS);
    ASSERT_TRUE(protection.IsActive());
    device = protection.SnapshotDeviceObject();
    EXPECT_EQ(device, L"\\??\\" + m_snapshots + L"\\snap1");

    // The requester sequence, and the properties given back.
    EXPECT_EQ(fake.Calls(),
              (std::vector<std::wstring>{L"Create", L"InitializeForBackup", L"IsVolumeSupported",
                                         L"SetBackupState", L"StartSnapshotSet",
                                         L"AddToSnapshotSet", L"PrepareForBackup", L"DoSnapshotSet",
                                         L"GetSnapshotProperties", L"FreeSnapshotProperties"}));
    EXPECT_EQ(fake.PropertiesOutstanding(), 0u);
    // The protection keeps one reference to its backup components while active and releases it on
    // deactivation; the property strings are already freed by now.
    EXPECT_EQ(fake.References(), 1);  // the protection's backup components

    // A change after the snapshot does not reach the frozen copy.
    ASSERT_TRUE(KVLOTest::WriteBytes(m_source + L"\\a.txt", "after"));
    // FrozenCopyOf maps a live path onto the snapshot device, so reading it shows the state at
    // snapshot time: "before", not "after".
    EXPECT_EQ(Content(CFakeVss::FrozenCopyOf(device, m_source + L"\\a.txt")), "before");
    EXPECT_EQ(Content(L"\\\\?\\" + CFakeVss::FrozenCopyOf(device, deep + L"\\deep.txt")), "deep");
    const std::wstring locked = CFakeVss::FrozenCopyOf(device, m_source + L"\\locked.txt");
    EXPECT_EQ(Content(locked), "read-only");
    EXPECT_TRUE(::GetFileAttributesW(locked.c_str()) & FILE_ATTRIBUTE_READONLY);

    // The first activation of an object finds nothing to end.
    const std::vector<std::wstring> lines = log.Lines();
    ASSERT_GE(lines.size(), 3u);
    // Activation first tries to end a previous shadow copy, so its first log line is that
    // deactivation's result, which on a fresh object carries kNoVolume's code.
    EXPECT_NE(lines.front().find(L") DeactivateVolumeShadowCopies result c0070057"),
              std::wstring::npos)
        << Narrow(lines.front());
    // The snapshot device is logged next to the volume name the service was given.
    EXPECT_TRUE(
        log.Contains("VSSWorker", L"SnapshotDeviceObject " + m_serviceName + L" " + device));
    EXPECT_TRUE(log.Contains("VSSWorker",
                             L"ActivateVolumeShadowCopies for " + m_device + L" result 00000000"));

    // Deactivation deletes the snapshot with one DeleteSnapshots and clears the device object; a
    // second call then finds nothing and returns kNoVolume.
    EXPECT_EQ(protection.DeactivateVolumeShadowCopies(), STATUS_SUCCESS);
    EXPECT_FALSE(protection.IsActive());
    EXPECT_TRUE(protection.SnapshotDeviceObject().empty());
    EXPECT_TRUE(log.Contains("VSSWorker", L"DeactivateVolumeShadowCopies result 00000000"));
    EXPECT_EQ(fake.CallCount(L"DeleteSnapshots"), 1u);
    // Nothing left to end.
    EXPECT_EQ(protection.DeactivateVolumeShadowCopies(), CVSSProtection::kNoVolume);
  }
  // Once the protection is destroyed the snapshot folder is gone, and AbortBackup was never needed
  // because the backup reached its snapshot.
  EXPECT_FALSE(IsDirectory(m_snapshots + L"\\snap1"));
  EXPECT_EQ(fake.CallCount(L"AbortBackup"), 0u);
  ExpectBalanced(fake);
}

// Reactivating one object ends its first snapshot with a DeleteSnapshots, takes new backup
// components and freezes the changed content; the destructor deletes the second snapshot.
TEST_F(ShadowCopyTest, ReactivationEndsThePreviousShadowCopyAndTheDestructorTheLast) {
  CFakeVss fake(m_snapshots);
  fake.Freeze(m_source);
  {
    CVSSProtection protection(fake);
    ASSERT_EQ(protection.ActivateVolumeShadowCopies(m_device.c_str()), STATUS_SUCCESS);
    ASSERT_TRUE(KVLOTest::WriteBytes(m_source + L"\\a.txt", "second"));
    // The write of "second" between the two activations must appear in the new frozen copy.
    ASSERT_EQ(protection.ActivateVolumeShadowCopies(m_device.c_str()), STATUS_SUCCESS);
    EXPECT_EQ(fake.CallCount(L"DeleteSnapshots"), 1u);
    EXPECT_EQ(fake.SnapshotsAlive(), 1u);
    // Two components created, with zero references left at the end, show each activation takes
    // fresh components and the first ones were released.
    EXPECT_EQ(fake.ComponentsCreated(), 2u);
    EXPECT_EQ(
        Content(CFakeVss::FrozenCopyOf(protection.SnapshotDeviceObject(), m_source + L"\\a.txt")),
        "second");
  }
  EXPECT_EQ(fake.CallCount(L"DeleteSnapshots"), 2u);
  ExpectBalanced(fake);
}

TEST_F(ShadowCopyTest, TheServiceIsGivenTheVolumeGuidNameOfTheMountManager) {
  CFakeVss fake(m_snapshots);
  CVSSProtection protection(fake);

  // C:'s device maps to \??\Volume{...}, which the service gets as \\?\Volume{...}\.
  wchar_t name[260];
  // The size goes in as a byte count, 520 here, and comes back as a count of characters without
  // the terminator.
  ULONG size = sizeof(name);
  ASSERT_EQ(protection.GetUniqueVolumeName(m_device.c_str(), name, &size), STATUS_SUCCESS);
  // 48 characters is the GUID name without its trailing backslash, hence equal to the first 48 of
  // m_serviceName.
  EXPECT_EQ(size, 48u);
  EXPECT_EQ(std::wstring(name), m_serviceName.substr(0, 48));

  ASSERT_EQ(protection.ActivateVolumeShadowCopies(m_device.c_str()), STATUS_SUCCESS);
  // Both the support query and the snapshot set receive the full 49-character name with the
  // backslash.
  EXPECT_EQ(fake.VolumesQueried(), std::vector<std::wstring>{m_serviceName});
  EXPECT_EQ(fake.VolumesAdded(), std::vector<std::wstring>{m_serviceName});
  EXPECT_EQ(protection.DeactivateVolumeShadowCopies(), STATUS_SUCCESS);
  ExpectBalanced(fake);
}

TEST_F(ShadowCopyTest, GetUniqueVolumeNameRefusesBadArgumentsAndShortBuffers) {
  CFakeVss fake(m_snapshots);
  CVSSProtection protection(fake);
  CLogCapture log;
  wchar_t name[260];
  ULONG size = sizeof(name);
  // Each invalid argument gives STATUS_INVALID_PARAMETER, zeroes the size where one is given and
  // writes one log line: four calls, four lines.
  EXPECT_EQ(protection.GetUniqueVolumeName(nullptr, name, &size), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(size, 0u);
  size = sizeof(name);
  EXPECT_EQ(protection.GetUniqueVolumeName(L"", name, &size), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(protection.GetUniqueVolumeName(m_device.c_str(), nullptr, &size),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(protection.GetUniqueVolumeName(m_device.c_str(), name, nullptr),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(log.Count("VSSWorker", L"GetUniqueVolumeName c000000d"), 4u);

  // 48 characters and the terminating zero do not fit in 48.
  size = 48 * sizeof(wchar_t);
  EXPECT_EQ(protection.GetUniqueVolumeName(m_device.c_str(), name, &size), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(name[0], L'\0');
  size = 49 * sizeof(wchar_t);
  EXPECT_EQ(protection.GetUniqueVolumeName(m_device.c_str(), name, &size), STATUS_SUCCESS);
  EXPECT_EQ(size, 48u);

  KVLO::CHandle manager;
  // OpenMountMgr needs somewhere to put the handle; given one, it leaves a valid handle owned by
  // the CHandle.
  EXPECT_EQ(protection.OpenMountMgr(nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(log.Contains("VSSWorker", L"OpenMountMgr c000000d"));
  ASSERT_EQ(protection.OpenMountMgr(&manager), STATUS_SUCCESS);
  EXPECT_TRUE(manager.IsValid());
}

// When the mount manager has no name for a device, GetUniqueVolumeName succeeds with size zero,
// and activation gives the service the device name with a backslash appended.
TEST_F(ShadowCopyTest, AVolumeWithoutVolumeGuidNameIsGivenByItsOwnName) {
  CFakeVss fake(m_snapshots);
  CVSSProtection protection(fake);

  // The mount manager knows no such device: no name, and no failure.
  const std::wstring unknown = L"\\Device\\KvloNoSuchVolume";
  wchar_t name[260];
  ULONG size = sizeof(name);
  EXPECT_EQ(protection.GetUniqueVolumeName(unknown.c_str(), name, &size), STATUS_SUCCESS);
  EXPECT_EQ(size, 0u);
  CLogCapture log;
  ASSERT_EQ(protection.ActivateVolumeShadowCopies(unknown.c_str()), STATUS_SUCCESS);
  EXPECT_EQ(fake.VolumesAdded().back(), unknown + L"\\");
  // An unknown device is not a failure, so no failure line is written.
  EXPECT_FALSE(log.Contains("VSSWorker", L"GetUniqueVolumeName failed " + unknown));

  // A name the mount manager cannot even be asked about: the lookup fails and says so.
  const std::wstring huge = L"\\Device\\" + std::wstring(40000, L'x');
  // The lookup for this 40000-character name fails; activation logs that and still goes on with
  // the device name plus a backslash.
  ASSERT_EQ(protection.ActivateVolumeShadowCopies(huge.c_str()), STATUS_SUCCESS);
  EXPECT_EQ(fake.VolumesAdded().back(), huge + L"\\");
  EXPECT_TRUE(log.Contains("VSSWorker", L"GetUniqueVolumeName failed " + huge));

  // A name that already ends in a backslash keeps one.
  ASSERT_EQ(protection.ActivateVolumeShadowCopies(L"C:\\"), STATUS_SUCCESS);
  EXPECT_EQ(fake.VolumesAdded().back(), L"C:\\");
  EXPECT_EQ(protection.DeactivateVolumeShadowCopies(), STATUS_SUCCESS);
  ExpectBalanced(fake);
}

TEST_F(ShadowCopyTest, WithoutAVolumeNothingIsAskedOfTheService) {
  CFakeVss fake(m_snapshots);
  CVSSProtection protection(fake);
  CLogCapture log;
  // kNoVolume is pinned to this exact code because the log lines carry its hex form.
  EXPECT_EQ(CVSSProtection::kNoVolume, static_cast<NTSTATUS>(0xC0070057));
  // Null and empty volumes are refused before anything reaches the service, which the fake's empty
  // call list confirms.
  EXPECT_EQ(protection.ActivateVolumeShadowCopies(nullptr), CVSSProtection::kNoVolume);
  EXPECT_EQ(protection.ActivateVolumeShadowCopies(L""), CVSSProtection::kNoVolume);
  EXPECT_EQ(protection.IsVolumeSupported(nullptr), CVSSProtection::kNoVolume);
  EXPECT_EQ(protection.DeactivateVolumeShadowCopies(), CVSSProtection::kNoVolume);
  // WaitForAsync with no async object gives S_FALSE instead of a failure.
  EXPECT_EQ(protection.WaitForAsync(nullptr), static_cast<NTSTATUS>(S_FALSE));
  // A missing volume appears as "-" in the log line.
  EXPECT_EQ(log.Count("VSSWorker", L"ActivateVolumeShadowCopies for - result c0070057"), 2u);
  EXPECT_TRUE(log.Contains("VSSWorker", L"IsVolumeSupported for - result c0070057 supported no"));
  EXPECT_TRUE(fake.Calls().empty());
  EXPECT_FALSE(protection.IsActive());
}

// IsVolumeSupported returns the service's HRESULT, not the answer: an unsupported volume still
// returns success and only the log says "supported no", while a failing call comes back as its
// NTSTATUS form.
TEST_F(ShadowCopyTest, IsVolumeSupportedOnlyLogsTheAnswerAndLeavesAnActiveCopyAlone) {
  CFakeVss fake(m_snapshots);
  CVSSProtection protection(fake);
  ASSERT_EQ(protection.ActivateVolumeShadowCopies(m_device.c_str()), STATUS_SUCCESS);
  const std::wstring device = protection.SnapshotDeviceObject();

  CLogCapture log;
  EXPECT_EQ(protection.IsVolumeSupported(m_device.c_str()), STATUS_SUCCESS);
  EXPECT_TRUE(log.Contains(
      "VSSWorker", L"IsVolumeSupported for " + m_device + L" result 00000000 supported yes"));
  fake.FailAt(VssStep::kVolumeNotSupported);
  EXPECT_EQ(protection.IsVolumeSupported(m_device.c_str()), STATUS_SUCCESS);
  EXPECT_TRUE(log.Contains(
      "VSSWorker", L"IsVolumeSupported " + m_serviceName + L" 00000000 VSS volume not supported"));
  EXPECT_TRUE(log.Contains(
      "VSSWorker", L"IsVolumeSupported for " + m_device + L" result 00000000 supported no"));
  fake.FailAt(VssStep::kIsVolumeSupported, E_ACCESSDENIED);
  EXPECT_EQ(protection.IsVolumeSupported(m_device.c_str()), static_cast<NTSTATUS>(E_ACCESSDENIED));

  // The questions used backup components of their own.
  EXPECT_TRUE(protection.IsActive());
  EXPECT_EQ(protection.SnapshotDeviceObject(), device);
  EXPECT_EQ(fake.SnapshotsAlive(), 1u);
  // One reference left means each question released its own components while the active copy kept
  // its own.
  EXPECT_EQ(fake.References(), 1);
  EXPECT_EQ(protection.DeactivateVolumeShadowCopies(), STATUS_SUCCESS);
  ExpectBalanced(fake);
}

// Every way the requester sequence can fail: the result, whether the backup
// was aborted, the line that names the failing step, and that nothing stays
// behind.
struct FailureCase {
  // step is where the fake fails and injected the HRESULT it fails with; result is what activation
  // must return, and aborts and deletes are the AbortBackup and DeleteSnapshots calls expected.
  VssStep step;
  HRESULT injected;
  HRESULT result;
  size_t aborts;
  size_t deletes;
  const wchar_t* line;  // with %s for the service's volume name, %r for the result
};

TEST_F(ShadowCopyTest, EveryFailingStepLeavesTheObjectInactiveAndNothingBehind) {
  // Read down the table: once AddToSnapshotSet was called, failures before a snapshot exists are
  // undone with AbortBackup and failures after it with DeleteSnapshots; from StartSnapshotSet to
  // the DoSnapshotSet status every failure comes back as VSS_E_OBJECT_NOT_FOUND whatever was
  // injected, and preparation failures are logged under DoSnapshotSet.
  const FailureCase cases[] = {
      {VssStep::kCreate, E_NOTIMPL, VSS_E_BAD_STATE, 0, 0, L"CreateVssBackupComponents 80004001"},
      {VssStep::kInitializeForBackup, E_ACCESSDENIED, E_ACCESSDENIED, 0, 0,
       L"InitializeForBackup 80070005"},
      {VssStep::kIsVolumeSupported, E_FAIL, E_FAIL, 0, 0,
       L"IsVolumeSupported %s 80004005 VSS volume not supported"},
      {VssStep::kVolumeNotSupported, S_OK, VSS_E_VOLUME_NOT_SUPPORTED, 0, 0,
       L"IsVolumeSupported %s 00000000 VSS volume not supported"},
      {VssStep::kStartSnapshotSet, VSS_E_SNAPSHOT_SET_IN_PROGRESS, VSS_E_OBJECT_NOT_FOUND, 0, 0,
       L"StartSnapshotSet %s 80042316"},
      {VssStep::kAddToSnapshotSet, VSS_E_MAXIMUM_NUMBER_OF_SNAPSHOTS_REACHED,
       VSS_E_OBJECT_NOT_FOUND, 1, 0, L"AddToSnapshotSet %s 80042317"},
      {VssStep::kPrepareForBackup, E_OUTOFMEMORY, VSS_E_OBJECT_NOT_FOUND, 1, 0,
       L"DoSnapshotSet %s 8007000e"},
      {VssStep::kPrepareStatus, VSS_E_WRITERERROR_TIMEOUT, VSS_E_OBJECT_NOT_FOUND, 1, 0,
       L"DoSnapshotSet %s 800423f2"},
      {VssStep::kPrepareCancelled, S_OK, VSS_E_OBJECT_NOT_FOUND, 1, 0,
       L"DoSnapshotSet %s 80004004"},
      {VssStep::kDoSnapshotSet, VSS_E_BAD_STATE, VSS_E_OBJECT_NOT_FOUND, 1, 0,
       L"DoSnapshotSet %s 80042301"},
      {VssStep::kDoSnapshotStatus, VSS_E_FLUSH_WRITES_TIMEOUT, VSS_E_OBJECT_NOT_FOUND, 1, 0,
       L"DoSnapshotSet %s 80042313"},
      {VssStep::kGetSnapshotProperties, E_FAIL, E_FAIL, 0, 1, L"GetSnapshotProperties %s 80004005"},
      {VssStep::kPropertiesWithoutDevice, S_OK, VSS_E_OBJECT_NOT_FOUND, 0, 1,
       L"GetSnapshotProperties %s 80042308"},
  };
  for (const FailureCase& c : cases) {
    std::wstring line = c.line;
    // Only the first %s is replaced, by the service's volume name, so the expected line names the
    // volume as the service saw it.
    if (size_t at = line.find(L"%s"); at != std::wstring::npos) line.replace(at, 2, m_serviceName);
    SCOPED_TRACE(Narrow(line));

    // A fresh fake per case keeps call counts and injected failures from carrying over between
    // cases.
    CFakeVss fake(m_snapshots);
    fake.Freeze(m_source);
    fake.FailAt(c.step, c.injected);
    CLogCapture log;
    CVSSProtection protection(fake);
    EXPECT_EQ(protection.ActivateVolumeShadowCopies(m_device.c_str()),
              static_cast<NTSTATUS>(c.result));
    EXPECT_FALSE(protection.IsActive());
    EXPECT_TRUE(protection.SnapshotDeviceObject().empty());
    EXPECT_EQ(fake.CallCount(L"AbortBackup"), c.aborts);
    EXPECT_EQ(fake.CallCount(L"DeleteSnapshots"), c.deletes);
    // Every GetSnapshotProperties must be matched by a free, even when the properties lack a
    // device.
    EXPECT_EQ(fake.CallCount(L"GetSnapshotProperties"), fake.CallCount(L"FreeSnapshotProperties"));
    EXPECT_TRUE(log.Contains("VSSWorker", line));
    EXPECT_TRUE(log.Contains(
        "VSSWorker", L"ActivateVolumeShadowCopies for " + m_device + L" result " + Hex(c.result)));
    // The backup components were given back at once, not with the object.
    ExpectBalanced(fake);

    // The same object makes a shadow copy once the service works again.
    fake.ClearFailures();
    // The same object succeeds once failures are cleared, so a failure leaves nothing behind that
    // blocks the next activation.
    EXPECT_EQ(protection.ActivateVolumeShadowCopies(m_device.c_str()), STATUS_SUCCESS);
    EXPECT_EQ(protection.DeactivateVolumeShadowCopies(), STATUS_SUCCESS);
    ExpectBalanced(fake);
  }
}

// ---------------------------------------------------------------------------
// The container.

TEST_F(ShadowCopyTest, ContainerNumbersShadowCopiesFromOneAndSkipsFailures) {
  // AddVolume activates a new protection and numbers it from 1; a failed add returns nullptr and
  // kNoIndex and uses up no number, so the next success gets 2.
  CFakeVss fake(m_snapshots);
  {
    CVSSProtectionContainer container(fake);
    CVSSProtection* first = nullptr;
    CVSSProtection* second = nullptr;
    // The sentinel 1 shows that a failed AddVolume writes nullptr rather than leaving the pointer
    // as it was.
    CVSSProtection* failed = reinterpret_cast<CVSSProtection*>(1);
    USHORT firstIndex = 0;
    USHORT secondIndex = 0;
    USHORT failedIndex = 0;
    ASSERT_EQ(container.AddVolume(m_device.c_str(), &first, &firstIndex), STATUS_SUCCESS);
    fake.FailAt(VssStep::kVolumeNotSupported);
    EXPECT_EQ(container.AddVolume(L"\\Device\\Floppy0", &failed, &failedIndex),
              static_cast<NTSTATUS>(VSS_E_VOLUME_NOT_SUPPORTED));
    EXPECT_EQ(failed, nullptr);
    EXPECT_EQ(failedIndex, kNoIndex);
    fake.ClearFailures();
    ASSERT_EQ(container.AddVolume(L"C:\\", &second, &secondIndex), STATUS_SUCCESS);

    EXPECT_EQ(firstIndex, 1);
    EXPECT_EQ(secondIndex, 2);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_TRUE(first->IsActive());
    EXPECT_TRUE(second->IsActive());
    // Each entry has its own snapshot, even though both name drive C:.
    EXPECT_NE(first->SnapshotDeviceObject(), second->SnapshotDeviceObject());
    EXPECT_EQ(container.Size(), 2u);
    EXPECT_EQ(fake.SnapshotsAlive(), 2u);
  }
  // The container ends what it still holds.
  ExpectBalanced(fake);
}

TEST_F(ShadowCopyTest, ContainerRefusesMissingArgumentsAndUnknownIndexes) {
  CFakeVss fake(m_snapshots);
  CVSSProtectionContainer container(fake);
  CVSSProtection* protection = reinterpret_cast<CVSSProtection*>(1);
  USHORT index = 0;
  EXPECT_EQ(container.AddVolume(nullptr, &protection, &index), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(protection, nullptr);
  // The out values are reset even when the arguments are invalid.
  EXPECT_EQ(index, kNoIndex);
  EXPECT_EQ(container.AddVolume(m_device.c_str(), nullptr, &index), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(container.AddVolume(m_device.c_str(), &protection, nullptr), STATUS_INVALID_PARAMETER);
  // No argument error reaches the service.
  EXPECT_TRUE(fake.Calls().empty());

  // On an empty container 0, any number not handed out and kNoIndex are all unknown.
  for (USHORT unknown : {USHORT{0}, USHORT{1}, USHORT{7}, kNoIndex}) {
    EXPECT_EQ(container.GetItem(unknown), nullptr) << unknown;
    EXPECT_EQ(container.RemoveItem(unknown), STATUS_INVALID_PARAMETER) << unknown;
  }
  // Clear on an empty container still succeeds.
  EXPECT_EQ(container.Clear(), STATUS_SUCCESS);
}

// AddVolume gives the pass one use, each GetItem adds one and each RemoveItem drops one; the
// shadow copy ends when the count reaches zero. Here it goes 1, 2, back to 1, then 3, 2, 1 with
// the snapshot still alive, and the last RemoveItem brings 0 and deletes it.
TEST_F(ShadowCopyTest, UseCountsKeepAShadowCopyUntilItsLastUseIsGivenBack) {
  CFakeVss fake(m_snapshots);
  fake.Freeze(m_source);
  CVSSProtectionContainer container(fake);
  CVSSProtection* added = nullptr;
  USHORT index = 0;
  ASSERT_EQ(container.AddVolume(m_device.c_str(), &added, &index), STATUS_SUCCESS);

  // A reader takes the entry and gives it back: the pass still holds it.
  CVSSProtection* read = container.GetItem(index);
  EXPECT_EQ(read, added);
  const std::wstring device = read->SnapshotDeviceObject();
  EXPECT_EQ(container.RemoveItem(index), STATUS_SUCCESS);
  EXPECT_TRUE(added->IsActive());
  EXPECT_EQ(Content(CFakeVss::FrozenCopyOf(device, m_source + L"\\a.txt")), "before");
  EXPECT_EQ(fake.CallCount(L"DeleteSnapshots"), 0u);

  // Two readers at once; the shadow copy ends with the last use.
  EXPECT_EQ(container.GetItem(index), added);
  EXPECT_EQ(container.GetItem(index), added);
  EXPECT_EQ(container.RemoveItem(index), STATUS_SUCCESS);
  EXPECT_EQ(container.RemoveItem(index), STATUS_SUCCESS);
  EXPECT_EQ(fake.SnapshotsAlive(), 1u);
  EXPECT_EQ(container.RemoveItem(index), STATUS_SUCCESS);
  EXPECT_EQ(fake.SnapshotsAlive(), 0u);
  // The frozen tree disappears with the snapshot.
  EXPECT_FALSE(IsDirectory(CFakeVss::FrozenCopyOf(device, m_source)));
  // The entry leaves the container with its last use, so its number is no longer found.
  EXPECT_EQ(container.GetItem(index), nullptr);
  EXPECT_EQ(container.RemoveItem(index), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(container.Size(), 0u);
  ExpectBalanced(fake);
}

// Clear ends the first entry even though a GetItem left it with two uses.
TEST_F(ShadowCopyTest, ClearEndsEveryShadowCopyWhateverItsUseCount) {
  CFakeVss fake(m_snapshots);
  CVSSProtectionContainer container(fake);
  CVSSProtection* protection = nullptr;
  USHORT first = 0;
  USHORT second = 0;
  ASSERT_EQ(container.AddVolume(m_device.c_str(), &protection, &first), STATUS_SUCCESS);
  ASSERT_EQ(container.AddVolume(m_device.c_str(), &protection, &second), STATUS_SUCCESS);
  ASSERT_NE(container.GetItem(first), nullptr);
  EXPECT_EQ(fake.SnapshotsAlive(), 2u);

  CLogCapture log;
  EXPECT_EQ(container.Clear(), STATUS_SUCCESS);
  // One deactivation line per entry shows both were ended.
  EXPECT_EQ(log.Count("VSSWorker", L"DeactivateVolumeShadowCopies result 00000000"), 2u);
  EXPECT_EQ(container.Size(), 0u);
  EXPECT_EQ(container.GetItem(first), nullptr);
  EXPECT_EQ(container.RemoveItem(second), STATUS_INVALID_PARAMETER);
  ExpectBalanced(fake);

  // Numbers are not handed out again within a pass.
  ASSERT_EQ(container.AddVolume(m_device.c_str(), &protection, &first), STATUS_SUCCESS);
  // The number 3 after 1 and 2 shows Clear does not reset the numbering.
  EXPECT_EQ(first, 3);
  EXPECT_EQ(container.Clear(), STATUS_SUCCESS);
  ExpectBalanced(fake);
}

TEST_F(ShadowCopyTest, ReadersOnSeveralThreadsShareOneEntry) {
  CFakeVss fake(m_snapshots);
  CVSSProtectionContainer container(fake);
  CVSSProtection* added = nullptr;
  USHORT index = 0;
  ASSERT_EQ(container.AddVolume(m_device.c_str(), &added, &index), STATUS_SUCCESS);

  // Each reader takes and gives back uses in turn; the pass's own use keeps
  // the entry alive throughout.
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        if (container.GetItem(index) != added) ++wrong;
        if (container.RemoveItem(index) != STATUS_SUCCESS) ++wrong;
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
  // After the join the snapshot is untouched; the final RemoveItem gives back the pass's use and
  // ends it.
  EXPECT_TRUE(added->IsActive());
  EXPECT_EQ(fake.CallCount(L"DeleteSnapshots"), 0u);
  EXPECT_EQ(container.RemoveItem(index), STATUS_SUCCESS);
  EXPECT_EQ(container.GetItem(index), nullptr);
  ExpectBalanced(fake);
}

// ---------------------------------------------------------------------------
// The platform's own service under Wine.

bool RunningUnderWine() {
  // Wine's ntdll exports wine_get_version, so finding it tells Wine apart from Windows.
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

TEST_F(ShadowCopyTest, UnderWineThePlatformServiceFailsCleanlyWithoutAShadowCopyIndex) {
  // The expectations below describe Wine's answers, so the test is skipped anywhere else.
  if (!RunningUnderWine()) GTEST_SKIP() << "the platform's service answers only under Wine";
  IVssBackupComponents* components = reinterpret_cast<IVssBackupComponents*>(1);
  // Under Wine the system factory's Create returns E_NOTIMPL and overwrites the sentinel with
  // nullptr.
  EXPECT_EQ(KVLO::CVssComponentsFactory::System().Create(&components), E_NOTIMPL);
  EXPECT_EQ(components, nullptr);

  CLogCapture log;
  // Built without a fake, the container goes to the platform's service, as the logged
  // CreateVssBackupComponents line shows; the failed Create becomes VSS_E_BAD_STATE as in the
  // failure table, and no index is handed out.
  CVSSProtectionContainer container;
  CVSSProtection* protection = reinterpret_cast<CVSSProtection*>(1);
  USHORT index = 0;
  EXPECT_EQ(container.AddVolume(m_device.c_str(), &protection, &index),
            static_cast<NTSTATUS>(VSS_E_BAD_STATE));
  EXPECT_EQ(protection, nullptr);
  EXPECT_EQ(index, kNoIndex);
  EXPECT_EQ(container.GetItem(index), nullptr);
  EXPECT_TRUE(log.Contains("VSSWorker", L"CreateVssBackupComponents 80004001"));
  EXPECT_TRUE(log.Contains("VSSWorker",
                           L"ActivateVolumeShadowCopies for " + m_device + L" result 80042301"));
}

// ---------------------------------------------------------------------------
// The fake holds the code to the contract: each breach is a test failure.

struct Breach {
  // name labels the trace, message is a substring the expected failure must contain, and act
  // drives the fake into the breach.
  const char* name;
  const char* message;
  void (*act)(CFakeVss& fake);
};

// ASSERT works here because the helper returns void; a failure ends only the helper.
void Initialize(IVssBackupComponents* c) { ASSERT_EQ(c->InitializeForBackup(nullptr), S_OK); }

// The whole sequence up to a snapshot of C:; the set's id.
VSS_ID MakeSnapshot(IVssBackupComponents* c, VSS_ID* snapshotId = nullptr) {
  // Runs initialisation, backup state, set, volume, preparation and snapshot, waiting on each
  // async object, and returns the set's id for DeleteSnapshots; the snapshot's own id goes to
  // snapshotId when one is given.
  VSS_ID set = GUID_NULL;
  VSS_ID id = GUID_NULL;
  wchar_t volume[] = L"C:\\";
  EXPECT_EQ(c->InitializeForBackup(nullptr), S_OK);
  EXPECT_EQ(c->SetBackupState(true, true, VSS_BT_FULL, false), S_OK);
  EXPECT_EQ(c->StartSnapshotSet(&set), S_OK);
  EXPECT_EQ(c->AddToSnapshotSet(volume, GUID_NULL, &id), S_OK);
  KVLO::CComPtr<IVssAsync> async;
  EXPECT_EQ(c->PrepareForBackup(async.Put()), S_OK);
  // Without these waits the fake would report the async object released unwaited.
  async->Wait(INFINITE);
  EXPECT_EQ(c->DoSnapshotSet(async.Put()), S_OK);
  async->Wait(INFINITE);
  if (snapshotId) *snapshotId = id;
  return set;
}

TEST_F(ShadowCopyTest, TheFakeReportsEveryBreachOfTheContract) {
  // Each act breaks one rule and otherwise keeps the contract, because EXPECT_NONFATAL_FAILURE
  // wants exactly one nonfatal failure; this is why some acts end with AbortBackup, avoiding the
  // unaborted-backup breach as well.
  const Breach breaches[] = {
      {"state before initialisation", "SetBackupState before InitializeForBackup",
       [](CFakeVss& fake) {
         KVLO::CComPtr<IVssBackupComponents> c;
         fake.Create(c.Put());
         c->SetBackupState(true, true, VSS_BT_FULL, false);
       }},
      {"volume before the set", "AddToSnapshotSet before StartSnapshotSet",
       [](CFakeVss& fake) {
         KVLO::CComPtr<IVssBackupComponents> c;
         fake.Create(c.Put());
         Initialize(c.Get());
         wchar_t volume[] = L"C:\\";
         VSS_ID id;
         c->AddToSnapshotSet(volume, GUID_NULL, &id);
       }},
      {"snapshot before preparation", "DoSnapshotSet before PrepareForBackup was waited for",
       [](CFakeVss& fake) {
         KVLO::CComPtr<IVssBackupComponents> c;
         fake.Create(c.Put());
         Initialize(c.Get());
         c->SetBackupState(true, true, VSS_BT_FULL, false);
         VSS_ID set, id;
         wchar_t volume[] = L"C:\\";
         c->StartSnapshotSet(&set);
         c->AddToSnapshotSet(volume, GUID_NULL, &id);
         KVLO::CComPtr<IVssAsync> async;
         c->DoSnapshotSet(async.Put());
         // AbortBackup keeps this case to a single breach.
         c->AbortBackup();
       }},
      {"async not waited", "async object released without being waited for",
       [](CFakeVss& fake) {
         KVLO::CComPtr<IVssBackupComponents> c;
         fake.Create(c.Put());
         Initialize(c.Get());
         c->SetBackupState(true, true, VSS_BT_FULL, false);
         KVLO::CComPtr<IVssAsync> async;
         c->PrepareForBackup(async.Put());
         // Reset releases the async object before any Wait.
         async.Reset();
         c->AbortBackup();
       }},
      {"no abort", "backup ended before its snapshot without AbortBackup",
       [](CFakeVss& fake) {
         KVLO::CComPtr<IVssBackupComponents> c;
         fake.Create(c.Put());
         Initialize(c.Get());
         VSS_ID set;
         // c is released at the end of the lambda with a started set and no AbortBackup.
         c->StartSnapshotSet(&set);
       }},
      {"snapshot kept", "not deleted before its backup components were released",
       [](CFakeVss& fake) {
         KVLO::CComPtr<IVssBackupComponents> c;
         fake.Create(c.Put());
         // The components are released with the snapshot still alive when c goes out of scope.
         VSS_ID set = MakeSnapshot(c.Get());
         (void)set;
       }},
      {"use after release", "used after their last Release",
       [](CFakeVss& fake) {
         IVssBackupComponents* c = nullptr;
         fake.Create(&c);
         // c is a raw pointer, so nothing clears it; the call after its last Release is the
         // breach.
         c->Release();
         c->AbortBackup();
       }},
      {"unused method", "unexpected call of SetContext",
       [](CFakeVss& fake) {
         KVLO::CComPtr<IVssBackupComponents> c;
         fake.Create(c.Put());
         // SetContext is outside the calls the fake allows.
         c->SetContext(0);
       }},
      {"properties not freed", "snapshot property strings not freed",
       [](CFakeVss& fake) {
         KVLO::CComPtr<IVssBackupComponents> c;
         fake.Create(c.Put());
         VSS_ID id = GUID_NULL;
         VSS_ID set = MakeSnapshot(c.Get(), &id);
         VSS_SNAPSHOT_PROP properties{};
         c->GetSnapshotProperties(id, &properties);
         LONG deleted;
         VSS_ID kept;
         // The snapshot is deleted so the only breach left is the unfreed property strings.
         c->DeleteSnapshots(set, VSS_OBJECT_SNAPSHOT_SET, TRUE, &deleted, &kept);
       }},
  };
  for (const Breach& breach : breaches) {
    SCOPED_TRACE(breach.name);
    // The fake is built and destroyed inside the checked statement, so a report it makes while
    // objects are released or when it goes away falls within the check.
    EXPECT_NONFATAL_FAILURE(
        {
          CFakeVss fake(m_snapshots);
          breach.act(fake);
        },
        breach.message);
  }
}

}  // namespace
