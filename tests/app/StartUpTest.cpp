// The parts of the program's start-up that need no window: the command
// line, the search for the resource library with its messages, the single
// instance with its descriptor, the thread that serves later starts, and
// the address the help command and the header link open.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "AppProcess.h"
#include "UiTestSupport.h"
#include "app/CommandLine.h"
#include "app/InstalledCopy.h"
#include "app/RequestWaitThread.h"
#include "app/ResourceLoader.h"
#include "app/SingleInstance.h"
#include "app/SplashWindow.h"
#include "app/WebAddress.h"
#include "core/CommunicationObject.h"
#include "core/LogFile.h"
#include "core/ObjectSecurity.h"
#include "core/ProcessToken.h"
#include "core/Status.h"
#include "core/TextCase.h"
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
  return {base + L"-mutex", base + L"-start", base + L"-restore", base + L"-running",
          base + L"-session-"};
}

// What a start on a thread of its own (the mutex is owned by a thread)
// finds; the objects it opened go with it.
CSingleInstance::Result CheckElsewhere(const InstanceNames& names, bool startRequest) {
  CSingleInstance::Result result = CSingleInstance::Result::kUnguarded;
  std::thread([&] {
    CSingleInstance later(names, ProcessAccountSid());
    result = later.Check(startRequest);
  }).join();
  return result;
}

// One of the instance objects made the way another program would: the
// default descriptor.
CHandle ForeignEvent(const std::wstring& name) {
  return CHandle(::CreateEventW(nullptr, FALSE, FALSE, name.c_str()));
}

TEST(SingleInstanceTest, TheDescriptorLetsTheAccountAloneWaitSignalAndReadTheOwner) {
  const std::vector<BYTE> account = ProcessAccountSid();
  ASSERT_FALSE(account.empty());
  PSID accountSid = const_cast<BYTE*>(account.data());
  const std::vector<BYTE> descriptor = BuildInstanceSecurity(account);
  ASSERT_FALSE(descriptor.empty());
  auto* sd = const_cast<BYTE*>(descriptor.data());
  ASSERT_TRUE(::IsValidSecurityDescriptor(sd));

  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  ASSERT_TRUE(::GetSecurityDescriptorOwner(sd, &owner, &defaulted));
  ASSERT_NE(owner, nullptr);
  EXPECT_TRUE(::EqualSid(owner, accountSid)) << "the objects belong to the account";

  BOOL present = FALSE;
  ACL* dacl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  ASSERT_TRUE(present);
  ASSERT_NE(dacl, nullptr) << "a null DACL lets everybody do everything";
  ASSERT_EQ(dacl->AceCount, 2);
  SID_IDENTIFIER_AUTHORITY creator = SECURITY_CREATOR_SID_AUTHORITY;
  PSID ownerRights = nullptr;
  ASSERT_TRUE(::AllocateAndInitializeSid(&creator, 1, SECURITY_CREATOR_OWNER_RIGHTS_RID, 0, 0, 0, 0,
                                         0, 0, 0, &ownerRights));
  std::vector<bool> seen(2, false);
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    ASSERT_TRUE(::GetAce(dacl, i, &entry));
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(ace->Mask, kInstanceObjectAccess);
    EXPECT_EQ(ace->Mask & (WRITE_DAC | WRITE_OWNER | DELETE | GENERIC_ALL), 0u);
    PSID sid = &ace->SidStart;
    if (::EqualSid(sid, accountSid)) seen[0] = true;
    if (::EqualSid(sid, ownerRights)) seen[1] = true;
  }
  EXPECT_TRUE(seen[0]) << "the account";
  EXPECT_TRUE(seen[1]) << "owner rights, which take away changing the DACL";
  ::FreeSid(ownerRights);

  // Medium: an unelevated start of the account may signal an elevated
  // program's events.
  ACL* sacl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorSacl(sd, &present, &sacl, &defaulted));
  ASSERT_TRUE(present);
  ASSERT_NE(sacl, nullptr);
  ASSERT_EQ(sacl->AceCount, 1);
  void* entry = nullptr;
  ASSERT_TRUE(::GetAce(sacl, 0, &entry));
  auto* label = static_cast<SYSTEM_MANDATORY_LABEL_ACE*>(entry);
  EXPECT_EQ(label->Header.AceType, SYSTEM_MANDATORY_LABEL_ACE_TYPE);
  EXPECT_EQ(label->Mask, static_cast<DWORD>(SYSTEM_MANDATORY_LABEL_NO_WRITE_UP));
  EXPECT_EQ(*::GetSidSubAuthority(&label->SidStart, 0),
            static_cast<DWORD>(SECURITY_MANDATORY_MEDIUM_RID));

  // The program's names are the account's own.
  const std::wstring text = SidText(account);
  ASSERT_EQ(text.rfind(L"S-1-", 0), 0u);
  const InstanceNames names = ProgramInstanceNames(text);
  for (const std::wstring* name : {&names.mutex, &names.startEvent, &names.restoreEvent,
                                   &names.runningMarker, &names.sessionMarker}) {
    EXPECT_EQ(name->rfind(L"Global\\", 0), 0u);
    EXPECT_NE(name->find(text), std::wstring::npos);
  }
}

TEST(SingleInstanceTest, ASecondStartSetsTheEventOfItsRequest) {
  const InstanceNames names = TestNames(L"handover");
  CSingleInstance first(names, ProcessAccountSid());
  ASSERT_EQ(first.Check(false), CSingleInstance::Result::kFirst);
  ASSERT_TRUE(first.OwnsMutex());
  ASSERT_NE(first.StartEvent(), nullptr);
  ASSERT_NE(first.RestoreEvent(), nullptr);

  EXPECT_EQ(CheckElsewhere(names, true), CSingleInstance::Result::kHandedOver);
  EXPECT_EQ(::WaitForSingleObject(first.StartEvent(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(::WaitForSingleObject(first.RestoreEvent(), 0), WAIT_TIMEOUT);

  EXPECT_EQ(CheckElsewhere(names, false), CSingleInstance::Result::kHandedOver);
  EXPECT_EQ(::WaitForSingleObject(first.RestoreEvent(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(::WaitForSingleObject(first.StartEvent(), 0), WAIT_TIMEOUT);

  // A start in another session (its marks read another number) hands
  // nothing over.
  InstanceNames otherSession = names;
  otherSession.sessionMarker += L"elsewhere-";
  EXPECT_EQ(CheckElsewhere(otherSession, true), CSingleInstance::Result::kOtherSession);
  EXPECT_EQ(::WaitForSingleObject(first.StartEvent(), 0), WAIT_TIMEOUT);
  EXPECT_EQ(::WaitForSingleObject(first.RestoreEvent(), 0), WAIT_TIMEOUT);
}

TEST(SingleInstanceTest, ARequestDuringTheProgramsStartUpIsNotLost) {
  // The program has its events and owns the mutex, but has not marked its
  // session yet: a later start waits for the marks instead of finding no
  // events and ending.
  const InstanceNames names = TestNames(L"startup");
  const std::vector<BYTE> account = ProcessAccountSid();
  const std::vector<BYTE> descriptor = BuildInstanceSecurity(account);
  SECURITY_ATTRIBUTES security{sizeof(security), const_cast<BYTE*>(descriptor.data()), FALSE};
  CHandle start(::CreateEventW(&security, FALSE, FALSE, names.startEvent.c_str()));
  CHandle restore(::CreateEventW(&security, FALSE, FALSE, names.restoreEvent.c_str()));
  CHandle mutex(::CreateMutexW(&security, TRUE, names.mutex.c_str()));
  ASSERT_TRUE(start && restore && mutex);

  CSingleInstance::Result result = CSingleInstance::Result::kUnguarded;
  std::thread later([&] {
    CSingleInstance instance(names, account);
    result = instance.Check(true);
  });
  ::Sleep(300);
  DWORD session = 0;
  ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
  CHandle mark(::CreateEventW(&security, FALSE, FALSE,
                              (names.sessionMarker + std::to_wstring(session)).c_str()));
  CHandle running(::CreateEventW(&security, FALSE, FALSE, names.runningMarker.c_str()));
  later.join();
  EXPECT_EQ(result, CSingleInstance::Result::kHandedOver);
  EXPECT_EQ(::WaitForSingleObject(start.Get(), 0), WAIT_OBJECT_0);
  ::ReleaseMutex(mutex.Get());
}

TEST(SingleInstanceTest, AForeignHolderNeverEndsAStartSilently) {
  // What another program may have done with the names; a start then runs as
  // the program (kFirst) or says why it cannot (kNameHeld). Which of the two
  // depends on what the system tells about the foreign object's owner: one
  // of another account is always refused.
  using Result = CSingleInstance::Result;
  const struct {
    const char* holder;
    std::vector<Result> allowed;
  } cases[] = {
      {"made the mutex first", {Result::kFirst, Result::kNameHeld}},
      {"made the start event first", {Result::kFirst, Result::kNameHeld}},
      {"owns the mutex", {Result::kNameHeld}},
      {"keeps a handle to the mutex of a program that ended", {Result::kFirst}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].holder);
    const InstanceNames names = TestNames((L"foreign" + std::to_wstring(i)).c_str());
    CHandle held;
    std::thread([&] {
      switch (i) {
        case 0:
          held.Reset(::CreateMutexW(nullptr, FALSE, names.mutex.c_str()));
          break;
        case 1:
          held = ForeignEvent(names.startEvent);
          break;
        case 2:
          // Owned by this thread, which ends: abandoned would free it, so
          // the test's own thread takes it below instead.
          break;
        default: {
          CSingleInstance program(names, ProcessAccountSid());
          ASSERT_EQ(program.Check(false), Result::kFirst);
          held.Reset(::OpenMutexW(SYNCHRONIZE, FALSE, names.mutex.c_str()));
          break;
        }
      }
    }).join();
    if (i == 2) held.Reset(::CreateMutexW(nullptr, TRUE, names.mutex.c_str()));
    ASSERT_TRUE(held);

    const Result result = CheckElsewhere(names, true);
    EXPECT_NE(std::find(cases[i].allowed.begin(), cases[i].allowed.end(), result),
              cases[i].allowed.end())
        << "result " << static_cast<int>(result);
    if (i == 2) ::ReleaseMutex(held.Get());
  }
}

// Marks below a start's own level are not the program's: an elevated start
// (the logon task's) never hands over to marks an unelevated process of the
// account made, and the program never keeps marks that were there before
// its own. An unelevated start trusts marks of its level.
TEST(SingleInstanceTest, MarksBelowTheStartsLevelAreHeldBySomethingElse) {
  using Result = CSingleInstance::Result;
  const std::vector<BYTE> account = ProcessAccountSid();
  const std::vector<BYTE> medium = BuildInstanceSecurity(account, SECURITY_MANDATORY_MEDIUM_RID);
  const std::vector<BYTE> high = BuildInstanceSecurity(account, SECURITY_MANDATORY_HIGH_RID);
  ASSERT_FALSE(medium.empty());
  ASSERT_FALSE(high.empty());
  DWORD session = 0;
  ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);

  // The descriptor's level reads back from the object it was made with.
  {
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), const_cast<BYTE*>(high.data()), FALSE};
    CHandle object(::CreateEventW(&attributes, FALSE, FALSE, nullptr));
    ASSERT_TRUE(object);
    const DWORD level = ObjectIntegrityLevel(object.Get());
    if (level != SECURITY_MANDATORY_HIGH_RID) {
      GTEST_SKIP() << "the system keeps no labels on events (" << level << ")";
    }
  }

  const struct {
    const char* holder;
    DWORD markLevel;   // of the marks the holder made
    DWORD startLevel;  // of the later start
    Result expected;
  } cases[] = {
      {"an unelevated process, an elevated start", SECURITY_MANDATORY_MEDIUM_RID,
       SECURITY_MANDATORY_HIGH_RID, Result::kNameHeld},
      {"an unelevated process, an unelevated start", SECURITY_MANDATORY_MEDIUM_RID,
       SECURITY_MANDATORY_MEDIUM_RID, Result::kHandedOver},
      {"the elevated program, an elevated start", SECURITY_MANDATORY_HIGH_RID,
       SECURITY_MANDATORY_HIGH_RID, Result::kHandedOver},
      {"the elevated program, an unelevated start", SECURITY_MANDATORY_HIGH_RID,
       SECURITY_MANDATORY_MEDIUM_RID, Result::kHandedOver},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].holder);
    const InstanceNames names = TestNames((L"level" + std::to_wstring(i)).c_str());
    const std::vector<BYTE>& marks =
        cases[i].markLevel == SECURITY_MANDATORY_HIGH_RID ? high : medium;
    SECURITY_ATTRIBUTES objects{sizeof(objects), const_cast<BYTE*>(medium.data()), FALSE};
    SECURITY_ATTRIBUTES markAttributes{sizeof(markAttributes), const_cast<BYTE*>(marks.data()),
                                       FALSE};
    CHandle start(::CreateEventW(&objects, FALSE, FALSE, names.startEvent.c_str()));
    CHandle restore(::CreateEventW(&objects, FALSE, FALSE, names.restoreEvent.c_str()));
    CHandle mutex(::CreateMutexW(&objects, TRUE, names.mutex.c_str()));
    CHandle mark(::CreateEventW(&markAttributes, FALSE, FALSE,
                                (names.sessionMarker + std::to_wstring(session)).c_str()));
    CHandle running(::CreateEventW(&markAttributes, FALSE, FALSE, names.runningMarker.c_str()));
    ASSERT_TRUE(start && restore && mutex && mark && running);
    Result result = Result::kUnguarded;
    std::thread([&] {
      CSingleInstance later(names, account, cases[i].startLevel);
      result = later.Check(true);
    }).join();
    EXPECT_EQ(result, cases[i].expected);
    EXPECT_EQ(::WaitForSingleObject(start.Get(), 0),
              cases[i].expected == Result::kHandedOver ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
    ::ReleaseMutex(mutex.Get());
  }

  // Marks made before the program took the mutex: it gives the names up.
  const InstanceNames names = TestNames(L"premarked");
  SECURITY_ATTRIBUTES markAttributes{sizeof(markAttributes), const_cast<BYTE*>(medium.data()),
                                     FALSE};
  CHandle planted(::CreateEventW(&markAttributes, FALSE, FALSE, names.runningMarker.c_str()));
  ASSERT_TRUE(planted);
  CSingleInstance program(names, account, SECURITY_MANDATORY_HIGH_RID);
  EXPECT_EQ(program.Check(false), Result::kNameHeld);
  EXPECT_FALSE(program.OwnsMutex());
}

// Only the installed copy may ask for elevation: the folder the machine's
// App Paths entry names, which administrators and the system alone can
// change, with a program they alone can change.
TEST(InstalledCopyTest, OnlyTheRegisteredFolderThatAdministratorsAloneChangeIsTheInstalledOne) {
  KVLOTest::CScratchDir root;
  const std::vector<BYTE> folderSecurity =
      SecurityFromText(L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)");
  const std::vector<BYTE> fileSecurity =
      SecurityFromText(L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)");
  ASSERT_FALSE(folderSecurity.empty());
  ASSERT_FALSE(fileSecurity.empty());
  // A folder and its kvlo.exe, made with the given descriptors (null: what
  // the scratch folder hands down, as for a copy in a user's folder).
  const auto make = [&](const wchar_t* name, const std::vector<BYTE>* folder,
                        const std::vector<BYTE>* file) {
    const std::wstring path = root / name;
    SECURITY_ATTRIBUTES folderAttributes{
        sizeof(folderAttributes), folder ? const_cast<BYTE*>(folder->data()) : nullptr, FALSE};
    SECURITY_ATTRIBUTES fileAttributes{sizeof(fileAttributes),
                                       file ? const_cast<BYTE*>(file->data()) : nullptr, FALSE};
    EXPECT_TRUE(::CreateDirectoryW(path.c_str(), &folderAttributes));
    CFileHandle program(::CreateFileW((path + L"\\kvlo.exe").c_str(), GENERIC_WRITE, 0,
                                      &fileAttributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    EXPECT_TRUE(program);
    return path + L"\\";
  };
  const std::wstring installed = make(L"installed", &folderSecurity, &fileSecurity);
  // Wine keeps no owner it is given for a file (every file is the user's):
  // there the installed folder cannot be told apart, and only the refusals
  // are checked.
  bool ownersKept = false;
  {
    CFileHandle folder(::CreateFileW(installed.c_str(), READ_CONTROL, FILE_SHARE_READ, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    ownersKept = folder && SecurityTextOf(folder.Get(), SE_FILE_OBJECT,
                                          OWNER_SECURITY_INFORMATION) == L"O:BA";
  }
  const std::wstring open = make(L"open", nullptr, nullptr);
  const std::vector<BYTE> everyone = SecurityFromText(L"O:BAD:(A;;FA;;;WD)");
  const std::wstring openProgram = make(L"open program", &folderSecurity, &everyone);

  struct Case {
    const char* label;
    std::wstring directory;
    std::wstring registered;
    bool installed;
  } cases[] = {
      {"the registered protected folder", installed, installed, true},
      {"the same, spelt in other case", installed, UpperCase(installed), true},
      {"no App Paths entry", installed, L"", false},
      {"another folder than the registered one", open, installed, false},
      {"a registered folder others may change", open, open, false},
      {"a program others may change", openProgram, openProgram, false},
  };
  for (const Case& c : cases) {
    if (c.installed && !ownersKept) continue;
    EXPECT_EQ(IsInstalledCopy(c.directory, c.registered), c.installed) << c.label;
  }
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
  CSingleInstance instance(names, ProcessAccountSid());
  ASSERT_EQ(instance.Check(false), CSingleInstance::Result::kFirst);
  CRequestWindow window;
  ASSERT_TRUE(window.Create(0, L"requests", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr));
  CCommunicationObject communication;

  CAppWaitThread thread(communication);
  ASSERT_EQ(thread.InitializeThread(instance.StartEvent(), instance.RestoreEvent()),
            STATUS_SUCCESS);
  ASSERT_EQ(thread.CreateWaitThread(false), 0u);

  // A request before the main window exists waits for the window.
  CheckElsewhere(names, true);
  EXPECT_FALSE(WaitFor([&] { return window.starts != 0; }, 300));
  communication.SetMainWindow(window.Handle());
  EXPECT_TRUE(WaitFor([&] { return window.starts == 1; }, 5000));
  CheckElsewhere(names, false);
  EXPECT_TRUE(WaitFor([&] { return window.restores == 1; }, 5000));

  // A cancelled pass leaves it serving.
  communication.SetCancel();
  ::Sleep(100);
  EXPECT_TRUE(thread.IsRunning());
  CheckElsewhere(names, true);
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
