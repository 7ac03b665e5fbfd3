// The parts of the program's start-up that need no window: the command
// line, the search for the resource library with its messages, the single
// instance with its descriptor, the thread that serves later starts, and
// the address the help command and the header link open.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AppProcess.h"
#include "UiTestSupport.h"
#include "app/CommandLine.h"
#include "app/RequestWaitThread.h"
#include "app/ResourceLoader.h"
#include "app/SingleInstance.h"
#include "app/SplashWindow.h"
#include "app/WebAddress.h"
#include "core/CommunicationObject.h"
#include "core/LogFile.h"
#include "core/Status.h"
#include "resource.h"

namespace KVLO::Test {
namespace {

constexpr LANGID kEnglish = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);

TEST(CommandLineTest, SwitchesOfOneOrTwoLettersSetTheirBits) {
  const struct {
    const wchar_t* line;
    uint16_t flags;
  } cases[] = {
      {L"", 0},
      {L"/s", kFlagSilent},
      {L"-S", kFlagSilent},
      {L"/SX", kFlagSilent},
      {L"/Silent", 0},
      {L"/X", 0},
      {L"/L", kFlagLog},
      {L"-r", kFlagSilent | kFlagLog},
      {L"/S /L", kFlagSilent | kFlagLog},
      {L"S", 0},
      {L"\"/S\"", kFlagSilent},
      {L"C:\\some\\file.txt /l", kFlagLog},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseCommandLine(c.line), c.flags) << KVLOTest::Narrow(c.line);
  }
}

// ---------------------------------------------------------------------------

class ResourceLoaderTest : public ::testing::Test {
 protected:
  KVLOTest::CScratchDir dir;
  CResourceLibrary library;
  std::wstring message;
};

TEST_F(ResourceLoaderTest, TheLibraryOfTheInterfaceLanguageIsTakenElseTheEnglishOne) {
  const std::wstring program = GetExecutableDirectory();
  // A German folder holding a library of another version is passed over.
  KVLOTest::CScratchDir refused;
  ASSERT_TRUE(::CreateDirectoryW((refused.Path() + L"de-DE").c_str(), nullptr));
  ASSERT_TRUE(::CopyFileW((program + L"kvlors-2.1.1.0\\kvlors.dll").c_str(),
                          (refused.Path() + L"de-DE\\kvlors.dll").c_str(), FALSE));
  ASSERT_TRUE(::CopyFileW((program + L"kvlors.dll").c_str(),
                          (refused.Path() + L"kvlors.dll").c_str(), FALSE));
  struct Case {
    LANGID language;
    std::wstring directory;
    std::wstring file;  // below the directory
    std::wstring ready;
  };
  const Case cases[] = {
      {MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN), program, L"de-DE\\kvlors.dll", L"Bereit"},
      // Austrian German has no library of its own: the German one serves.
      {MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN_AUSTRIAN), program, L"de-DE\\kvlors.dll", L"Bereit"},
      {MAKELANGID(LANG_FRENCH, SUBLANG_FRENCH), program, L"kvlors.dll", L"Ready"},
      {kEnglish, program, L"kvlors.dll", L"Ready"},
      {MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN), refused.Path(), L"kvlors.dll", L"Ready"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    CResourceLibrary loaded;
    EXPECT_EQ(LoadProgramResources(loaded, c.directory, {}, c.language, message), STATUS_SUCCESS);
    EXPECT_EQ(loaded.Path(), c.directory + c.file);
    EXPECT_EQ(loaded.String(IDS_STATUS_IDLE), c.ready);
    EXPECT_TRUE(message.empty());
  }
}

TEST_F(ResourceLoaderTest, TheLibraryBesideTheProgramIsTaken) {
  EXPECT_EQ(LoadProgramResources(library, GetExecutableDirectory(), {}, kEnglish, message),
            STATUS_SUCCESS);
  EXPECT_TRUE(library.IsLoaded());
  EXPECT_TRUE(message.empty());
}

TEST_F(ResourceLoaderTest, AMissingLibraryIsToldByName) {
  EXPECT_NE(LoadProgramResources(library, dir.Path(), {}, kEnglish, message), STATUS_SUCCESS);
  EXPECT_FALSE(library.IsLoaded());
  EXPECT_EQ(message, L"Resource DLL kvlors.dll could not be loaded.");
}

TEST_F(ResourceLoaderTest, AnotherVersionIsToldWithBothVersionsAndThePath) {
  const std::wstring other = GetExecutableDirectory() + L"kvlors-2.1.1.0\\";
  EXPECT_EQ(LoadProgramResources(library, other, {}, kEnglish, message), STATUS_REVISION_MISMATCH);
  EXPECT_FALSE(library.IsLoaded());
  EXPECT_EQ(message,
            L"The version of resource DLL is not compatible (2.1.1.0, required is "
            L"1.1.1.0).\n\n" +
                other + L"kvlors.dll");
}

TEST_F(ResourceLoaderTest, TheAppPathsFolderIsTheSecondPlace) {
  HKEY key = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, kAppPathsKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
            ERROR_SUCCESS);
  CRegKey owned(key);
  const std::wstring folder = GetExecutableDirectory();
  const std::wstring value = folder.substr(0, folder.size() - 1);  // without the backslash
  ASSERT_EQ(::RegSetValueExW(key, L"Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  EXPECT_EQ(
      LoadProgramResources(library, dir.Path(), {nullptr, HKEY_CURRENT_USER}, kEnglish, message),
      STATUS_SUCCESS);
  EXPECT_EQ(library.Path(), folder + L"kvlors.dll");
  ::RegDeleteKeyW(HKEY_CURRENT_USER, kAppPathsKey);
}

// ---------------------------------------------------------------------------

// Names of the test's own, so the tests never meet a running program.
InstanceNames TestNames(const wchar_t* tag) {
  const std::wstring base =
      std::wstring(L"Global\\KVLO-test-") + tag + L"-" + std::to_wstring(::GetCurrentProcessId());
  return {base + L"-mutex", base + L"-start", base + L"-restore"};
}

TEST(SingleInstanceTest, TheDescriptorGrantsWaitingAndSignallingOnly) {
  const std::vector<BYTE> descriptor = BuildInstanceSecurity();
  ASSERT_FALSE(descriptor.empty());
  auto* sd = const_cast<BYTE*>(descriptor.data());
  ASSERT_TRUE(::IsValidSecurityDescriptor(sd));
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  ACL* dacl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  ASSERT_TRUE(present);
  ASSERT_NE(dacl, nullptr) << "a null DACL lets everybody do everything";
  ASSERT_EQ(dacl->AceCount, 2);

  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  SID_IDENTIFIER_AUTHORITY creator = SECURITY_CREATOR_SID_AUTHORITY;
  PSID interactive = nullptr;
  PSID ownerRights = nullptr;
  ASSERT_TRUE(::AllocateAndInitializeSid(&nt, 1, SECURITY_INTERACTIVE_RID, 0, 0, 0, 0, 0, 0, 0,
                                         &interactive));
  ASSERT_TRUE(::AllocateAndInitializeSid(&creator, 1, SECURITY_CREATOR_OWNER_RIGHTS_RID, 0, 0, 0, 0,
                                         0, 0, 0, &ownerRights));
  std::vector<bool> seen(2, false);
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    ASSERT_TRUE(::GetAce(dacl, i, &entry));
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(ace->Mask, kInstanceObjectAccess);
    EXPECT_EQ(ace->Mask & (WRITE_DAC | WRITE_OWNER | READ_CONTROL | DELETE), 0u);
    PSID sid = &ace->SidStart;
    if (::EqualSid(sid, interactive)) seen[0] = true;
    if (::EqualSid(sid, ownerRights)) seen[1] = true;
  }
  EXPECT_TRUE(seen[0]) << "interactive users";
  EXPECT_TRUE(seen[1]) << "owner rights";
  ::FreeSid(interactive);
  ::FreeSid(ownerRights);
}

TEST(SingleInstanceTest, ASecondStartSetsTheEventOfItsRequest) {
  const InstanceNames names = TestNames(L"handover");
  CSingleInstance first(names);
  ASSERT_EQ(first.Check(false), 0u);
  ASSERT_TRUE(first.OwnsMutex());
  ASSERT_NE(first.StartEvent(), nullptr);
  ASSERT_NE(first.RestoreEvent(), nullptr);

  CSingleInstance silent(names);
  EXPECT_EQ(silent.Check(true), CSingleInstance::kAnotherInstance);
  EXPECT_FALSE(silent.OwnsMutex());
  EXPECT_EQ(::WaitForSingleObject(first.StartEvent(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(::WaitForSingleObject(first.RestoreEvent(), 0), WAIT_TIMEOUT);

  CSingleInstance plain(names);
  EXPECT_EQ(plain.Check(false), CSingleInstance::kAnotherInstance);
  EXPECT_EQ(::WaitForSingleObject(first.RestoreEvent(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(::WaitForSingleObject(first.StartEvent(), 0), WAIT_TIMEOUT);

  // What a later start asks for is what the descriptor gives.
  CHandle signal(::OpenEventW(EVENT_MODIFY_STATE, FALSE, names.startEvent.c_str()));
  EXPECT_TRUE(signal);
}

// A window that counts the requests the wait thread posts.
class CRequestWindow : public CWindow {
 public:
  int starts = 0;
  int restores = 0;

 protected:
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
    if (message == WM_KVLO_START_REQUEST) ++starts;
    if (message == WM_SYSCOMMAND && wParam == SC_RESTORE) {
      ++restores;
      return 0;
    }
    return CWindow::WindowProc(message, wParam, lParam);
  }
};

TEST(AppWaitThreadTest, ServesRequestsForTheWholeRunNotUntilAPassIsCancelled) {
  const InstanceNames names = TestNames(L"wait");
  CSingleInstance instance(names);
  ASSERT_EQ(instance.Check(false), 0u);
  CRequestWindow window;
  ASSERT_TRUE(window.Create(0, L"requests", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr));
  CCommunicationObject communication;

  CAppWaitThread thread(communication);
  ASSERT_EQ(thread.InitializeThread(instance.StartEvent(), instance.RestoreEvent()),
            STATUS_SUCCESS);
  ASSERT_EQ(thread.CreateWaitThread(false), 0u);

  // A request before the main window exists waits for the window.
  CSingleInstance(names).Check(true);
  EXPECT_FALSE(WaitFor([&] { return window.starts != 0; }, 300));
  communication.SetMainWindow(window.Handle());
  EXPECT_TRUE(WaitFor([&] { return window.starts == 1; }, 5000));
  CSingleInstance(names).Check(false);
  EXPECT_TRUE(WaitFor([&] { return window.restores == 1; }, 5000));

  // A cancelled pass leaves it serving.
  communication.SetCancel();
  ::Sleep(100);
  EXPECT_TRUE(thread.IsRunning());
  CSingleInstance(names).Check(true);
  EXPECT_TRUE(WaitFor([&] { return window.starts == 2; }, 5000));

  EXPECT_TRUE(thread.Stop(5000));
  EXPECT_EQ(thread.GetExitCode(), static_cast<DWORD>(STATUS_REQUEST_ABORTED));
  communication.SetMainWindow(nullptr);
}

// ---------------------------------------------------------------------------

TEST(WebAddressTest, OnlyPlainWebAddressesReachTheSystemsHandler) {
  const struct {
    const wchar_t* address;
    bool accepted;
  } cases[] = {
      {L"https://www.zorvik.example/kavlo", true},
      {L"http://zorvik.example/?a=1&b=2", true},
      {L"https://", false},
      {L"file:///C:/Windows/System32/calc.exe", false},
      {L"C:\\Windows\\notepad.exe", false},
      {L"https://x.example/ \"&calc", false},
      {L"https://x.example/\tx", false},
      {L"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsWebAddress(c.address), c.accepted) << KVLOTest::Narrow(c.address);
  }
  EXPECT_EQ(WebAddressCommandLine(L"C:\\windows\\system32", L"https://zorvik.example/kavlo"),
            L"\"C:\\windows\\system32\\rundll32.exe\" url.dll,FileProtocolHandler "
            L"https://zorvik.example/kavlo");
  EXPECT_EQ(WebAddressCommandLine(L"C:\\windows\\system32", L"notepad.exe"), L"");
}

TEST(SplashWindowTest, ShowsTheImageCentredUnlessTheStartIsSilent) {
  ASSERT_NE(Resources(), nullptr);
  EXPECT_FALSE(CSplashWindow::IsWanted(true));
  EXPECT_TRUE(CSplashWindow::IsWanted(false));
  CSplashWindow splash(Resources());
  ASSERT_TRUE(splash.Show(L"Zorvik Kavlo"));
  Pump();
  ASSERT_TRUE(::IsWindowVisible(splash.Handle()));
  RECT rect{};
  ::GetWindowRect(splash.Handle(), &rect);
  RECT work{};
  ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  EXPECT_NEAR((rect.left + rect.right) / 2, (work.left + work.right) / 2, 2);
  EXPECT_GT(rect.right - rect.left, 100);
  SaveScreenshot(splash.Handle(), L"splash");
  splash.Hide();
  EXPECT_FALSE(splash.IsCreated());
}

}  // namespace
}  // namespace KVLO::Test
