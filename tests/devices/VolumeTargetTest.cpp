#include "devices/VolumeTarget.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/Handles.h"
#include "core/Status.h"
#include "devices/DiskMgmt.h"
#include "storage/Storage.h"
#include "support/TestSupport.h"

namespace {

using KVLO::CVolumeTargetFinder;
using KVLOTest::Narrow;

constexpr const wchar_t* kUnknownVolume = L"\\\\?\\Volume{0badc0de-1234-5678-9abc-def012345678}\\";

std::wstring VolumeOfC() {
  wchar_t buffer[64] = {};
  EXPECT_EQ(KVLO::Storage::GetVolumeNameForVolumeMountPoint(L"\\??\\C:", 64, buffer), STATUS_SUCCESS);
  return buffer;
}

KVLO::CHandle ManualEvent(bool set) {
  return KVLO::CHandle(::CreateEventW(nullptr, TRUE, set ? TRUE : FALSE, nullptr));
}

CVolumeTargetFinder::Setup FastPolls(bool changeNotify) {
  CVolumeTargetFinder::Setup setup;
  setup.pollIntervalMs = 10;
  setup.useChangeNotify = changeNotify;
  return setup;
}

TEST(VolumeTargetTest, RecognisesVolumeGuidPathsOnly) {
  const std::wstring c = VolumeOfC();
  const struct {
    std::wstring path;
    bool volume;
  } cases[] = {
      {c, true},
      {c.substr(0, c.size() - 1), true},                                    // without backslash
      {L"\\??\\" + c.substr(4, 44), true},                                  // NT form
      {L"\\\\?\\volume{0BADC0DE-1234-5678-9ABC-DEF012345678}\\", true},     // either case
      {c + L"Data", false},                                                 // a path into it
      {L"\\\\?\\Volume{0badc0de}\\", false},                                // no GUID
      {L"C:\\", false},
      {L"\\\\?\\usbstor#disk&ven_usb#0001#{53f56307}", false},
      {L"Z:", false},
      {L"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(KVLO::IsVolumeGuidDevicePath(c.path), c.volume) << Narrow(c.path);
}

TEST(VolumeTargetTest, LookOnceAnswersFromTheMountManager) {
  const std::wstring c = VolumeOfC();
  CVolumeTargetFinder finder(FastPolls(true));
  std::wstring name = L"stale";
  EXPECT_EQ(finder.Find(c, name, 1, nullptr, nullptr, 0), STATUS_SUCCESS);
  EXPECT_EQ(name, c);
  // The NT form finds the same volume and answers the Win32 form.
  EXPECT_EQ(finder.Find(L"\\??\\" + c.substr(4, 44), name, 1, nullptr, nullptr, 0),
            STATUS_SUCCESS);
  EXPECT_EQ(name, c);
  EXPECT_EQ(finder.Find(kUnknownVolume, name, 1, nullptr, nullptr, 0), STATUS_NO_SUCH_DEVICE);
  EXPECT_TRUE(name.empty());
  EXPECT_EQ(finder.Find(L"C:\\", name, 1, nullptr, nullptr, 0), STATUS_INVALID_PARAMETER);
}

// Both ways of waiting: the mount manager's change reports where it gives
// them, polls otherwise.
class VolumeTargetWaitTest : public ::testing::TestWithParam<bool> {};

TEST_P(VolumeTargetWaitTest, ACallersHandleEndsTheWaitWithItsCode) {
  CVolumeTargetFinder finder(FastPolls(GetParam()));
  KVLO::CHandle startNow = ManualEvent(false);
  KVLO::CHandle changed = ManualEvent(false);
  HANDLE handles[] = {startNow.Get(), changed.Get()};
  const NTSTATUS codes[] = {KVLO::KVLO_STATUS_START_NOW, KVLO::KVLO_STATUS_CONFIG_CHANGED};

  // An unknown volume never arrives: the wait goes on until the caller's
  // second handle is set from another thread, and nothing is found.
  std::thread setter([&] {
    ::Sleep(50);
    ::SetEvent(changed.Get());
  });
  std::wstring name = L"stale";
  EXPECT_EQ(finder.Find(kUnknownVolume, name, 0, handles, codes, 2),
            KVLO::KVLO_STATUS_CONFIG_CHANGED);
  setter.join();
  EXPECT_TRUE(name.empty());
  if (GetParam()) {
    std::printf("mount manager change reports: %s\n",
                finder.UsedChangeNotify() ? "used" : "not supported, polled");
  }

  // A volume present from the start is no arrival: only the handle ends the
  // wait, and the last look tells that it is there.
  ::ResetEvent(changed.Get());
  ::SetEvent(startNow.Get());
  const std::wstring c = VolumeOfC();
  EXPECT_EQ(finder.Find(c, name, 0, handles, codes, 2), KVLO::KVLO_STATUS_START_NOW);
  EXPECT_EQ(name, c);
}

INSTANTIATE_TEST_SUITE_P(Waits, VolumeTargetWaitTest, ::testing::Values(true, false));

// Looks answered from a script, one entry per look; past its end the last
// entry holds.
std::vector<bool> g_script;
size_t g_looks = 0;
NTSTATUS ScriptedLook(const std::wstring& link, std::wstring& name) {
  name.clear();
  const bool present = g_script.empty() ? false
                                        : g_script[g_looks < g_script.size() ? g_looks
                                                                             : g_script.size() - 1];
  ++g_looks;
  if (!present) return STATUS_NO_SUCH_DEVICE;
  name = L"\\\\?\\" + link.substr(4) + L"\\";
  return STATUS_SUCCESS;
}

TEST(VolumeTargetTest, TheWaitEndsWhenTheVolumeArrives) {
  CVolumeTargetFinder::Setup setup = FastPolls(false);
  setup.pollIntervalMs = 1;
  setup.lookUp = ScriptedLook;
  CVolumeTargetFinder finder(setup);
  KVLO::CHandle never = ManualEvent(false);
  HANDLE handles[] = {never.Get()};
  const NTSTATUS codes[] = {KVLO::KVLO_STATUS_START_NOW};
  const struct {
    std::vector<bool> script;
    size_t looks;  // the look that saw the arrival
  } cases[] = {
      {{false, false, true}, 3},
      // Present at the start is no arrival; removed and attached again is.
      {{true, true, false, true}, 4},
      {{true, false, false, true}, 4},
  };
  for (const auto& c : cases) {
    g_script = c.script;
    g_looks = 0;
    std::wstring name;
    EXPECT_EQ(finder.Find(kUnknownVolume, name, 0, handles, codes, 1), STATUS_SUCCESS);
    EXPECT_EQ(name, kUnknownVolume);
    EXPECT_EQ(g_looks, c.looks);
  }
}

TEST(VolumeTargetTest, WaitRefusals) {
  CVolumeTargetFinder finder(FastPolls(false));
  std::wstring name;
  std::vector<HANDLE> many(64, nullptr);
  std::vector<NTSTATUS> codes(64, 0);
  EXPECT_EQ(finder.Find(kUnknownVolume, name, 0, many.data(), codes.data(), 64),
            STATUS_INVALID_PARAMETER);
  // A handle that is no handle makes the wait fail: aborted.
  HANDLE bad[] = {reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x7FFC))};
  const NTSTATUS badCodes[] = {KVLO::KVLO_STATUS_START_NOW};
  EXPECT_EQ(finder.Find(kUnknownVolume, name, 0, bad, badCodes, 1), STATUS_REQUEST_ABORTED);
}

TEST(VolumeTargetTest, FindTargetDeviceTakesVolumeTargetsToTheMountManager) {
  // No disk service and no network: the volume target is found all the same.
  KVLO::CDiskMgmt::Setup setup;
  setup.vds.createLoader = [](KVLO::CComPtr<KVLO::IVdsServiceLoader>&) {
    return REGDB_E_CLASSNOTREG;
  };
  setup.vds.connectPauseMs = 0;
  setup.vds.releasePauseMs = 0;
  setup.volumeTargets.pollIntervalMs = 10;
  KVLO::CDiskMgmt::CMember member(setup);
  KVLO::CDiskMgmt disks(member);
  const std::wstring c = VolumeOfC();
  std::wstring name;
  EXPECT_EQ(disks.FindTargetDevice(c, nullptr, name, 1, nullptr, nullptr, 0), STATUS_SUCCESS);
  EXPECT_EQ(name, c);

  KVLO::CHandle startNow = ManualEvent(true);
  HANDLE handles[] = {startNow.Get()};
  const NTSTATUS codes[] = {KVLO::KVLO_STATUS_START_NOW};
  EXPECT_EQ(disks.FindTargetDevice(kUnknownVolume, nullptr, name, 0, handles, codes, 1),
            KVLO::KVLO_STATUS_START_NOW);
  EXPECT_TRUE(name.empty());
}

}  // namespace
