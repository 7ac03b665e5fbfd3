#include <gtest/gtest.h>

#include <atomic>
#include <cwchar>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/BatchRunner.h"
#include "core/CommandEnvironment.h"
#include "core/CommunicationObject.h"
#include "core/Handles.h"
#include "core/ObjectSecurity.h"
#include "core/Status.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

using KVLOTest::CScratchDir;
using KVLOTest::FileExists;
using KVLOTest::Narrow;

namespace {

// Wine's cmd.exe hands a "call"ed batch's non-zero exit code back as 1, so
// under Wine only "not 0" can be checked; Windows passes the code itself.
bool RunningUnderWine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

void ExpectBatchExitCode(DWORD actual, DWORD expected) {
  if (expected == 0 || !RunningUnderWine()) {
    EXPECT_EQ(actual, expected);
  } else {
    EXPECT_NE(actual, 0u);
  }
}

bool DirectoryExists(const std::wstring& path) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The bytes of `text` in the OEM code page.
std::string Oem(const std::wstring& text) {
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  int size =
      ::WideCharToMultiByte(::GetOEMCP(), 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(::GetOEMCP(), 0, text.data(), length, bytes.data(), size, nullptr, nullptr);
  return bytes;
}

std::string Text(const std::vector<unsigned char>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Sets an environment variable of this process for the life of the object.
class CEnvironmentOverride {
 public:
  CEnvironmentOverride(const wchar_t* name, const std::wstring& value) : m_name(name) {
    DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (size > 0) {
      std::wstring previous(size, L'\0');
      previous.resize(::GetEnvironmentVariableW(name, previous.data(), size));
      m_previous = previous;
    }
    ::SetEnvironmentVariableW(name, value.c_str());
  }
  ~CEnvironmentOverride() {
    ::SetEnvironmentVariableW(m_name.c_str(), m_previous ? m_previous->c_str() : nullptr);
  }

 private:
  std::wstring m_name;
  std::optional<std::wstring> m_previous;
};

// Makes `path` the current directory of this process for the life of the object.
class CCurrentDirectoryOverride {
 public:
  explicit CCurrentDirectoryOverride(const std::wstring& path) {
    wchar_t previous[MAX_PATH + 1] = {};
    ::GetCurrentDirectoryW(MAX_PATH + 1, previous);
    m_previous = previous;
    m_changed = ::SetCurrentDirectoryW(path.c_str()) != FALSE;
  }
  ~CCurrentDirectoryOverride() { ::SetCurrentDirectoryW(m_previous.c_str()); }
  bool Changed() const { return m_changed; }

 private:
  std::wstring m_previous;
  bool m_changed = false;
};

constexpr const wchar_t* kVariable = L"KVLO_BATCH_TEST";
constexpr const wchar_t* kVariableValue = L"from env \u00e9";
// The caller's current directory: awkward in every way a batch file can be,
// and never where the commands run.
constexpr const wchar_t* kCurrentName = L"cwd \u00e9\u00a0&(^)%KVLO_BATCH_TEST% 5%";

// The stand-in for cmd.exe beside the test program.
std::wstring FakeCmd() {
  wchar_t path[MAX_PATH + 1] = {};
  ::GetModuleFileNameW(nullptr, path, MAX_PATH + 1);
  std::wstring result = path;
  return result.substr(0, result.rfind(L'\\') + 1) + L"kvlo_fake_cmd.exe";
}

// A command folder of the test's own in a scratch directory, a temporary
// folder (TMP and TEMP), a current directory and a variable of the process
// that the commands must not see, and a cancel event of its own.
class BatchRunnerTest : public ::testing::Test {
 protected:
  void Prepare(const std::wstring& folderName, const std::wstring& currentName = kCurrentName) {
    ASSERT_FALSE(m_root.Path().empty());
    m_folder = m_root / folderName + L"\\";
    m_temp = m_root / L"user temp\\";
    m_current = m_root / currentName + L"\\";
    ASSERT_TRUE(::CreateDirectoryW(m_temp.c_str(), nullptr)) << Narrow(m_temp);
    ASSERT_TRUE(::CreateDirectoryW(m_current.c_str(), nullptr)) << Narrow(m_current);
    m_tmpVariable = std::make_unique<CEnvironmentOverride>(L"TMP", m_temp);
    m_tempVariable = std::make_unique<CEnvironmentOverride>(L"TEMP", m_temp);
    m_testVariable = std::make_unique<CEnvironmentOverride>(kVariable, kVariableValue);
    m_currentDirectory = std::make_unique<CCurrentDirectoryOverride>(m_current);
    ASSERT_TRUE(m_currentDirectory->Changed());
    m_place.folder = m_folder.substr(0, m_folder.size() - 1);
  }

  NTSTATUS Run(const std::vector<std::wstring>& commands, DWORD* exitCode) {
    return KVLO::CreateBatchFileAndRun(commands, exitCode, m_communication.CancelEvent(), INFINITE,
                                       m_place);
  }

  bool NothingWritten() const {
    return !FileExists(m_folder + L"kvlolo.bat") && !FileExists(m_folder + L"kvlohi.bat");
  }

  CScratchDir m_root;
  std::wstring m_folder;   // the command folder, ends in a backslash
  std::wstring m_temp;     // ends in a backslash
  std::wstring m_current;  // ends in a backslash
  KVLO::BatchPlace m_place;
  KVLO::CCommunicationObject m_communication;
  // Declared after the scratch directory: put back before it is removed.
  std::unique_ptr<CEnvironmentOverride> m_tmpVariable;
  std::unique_ptr<CEnvironmentOverride> m_tempVariable;
  std::unique_ptr<CEnvironmentOverride> m_testVariable;
  std::unique_ptr<CCurrentDirectoryOverride> m_currentDirectory;
};

// A name for the command folder: the batch runner's own paths must survive
// each of them.
struct CommandFolder {
  const char* label;  // names the test case
  const wchar_t* name;
};

void PrintTo(const CommandFolder& folder, std::ostream* out) { *out << folder.label; }

class BatchRunnerPaths : public BatchRunnerTest,
                         public ::testing::WithParamInterface<CommandFolder> {};

}  // namespace

// Each command creates a directory in the command folder; the name shows
// whether the command ran as written.
TEST_P(BatchRunnerPaths, EveryCommandRunsAsWrittenInTheCommandFolder) {
  Prepare(GetParam().name);
  // A program of that name in the current directory must not be started
  // instead of the system's cmd.exe.
  ASSERT_TRUE(KVLOTest::WriteBytes(m_current + L"cmd.exe", "not a program"));
  wchar_t computer[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD computerLength = MAX_COMPUTERNAME_LENGTH + 1;
  ASSERT_TRUE(::GetComputerNameW(computer, &computerLength));
  const std::wstring withComputer = std::wstring(L"c ") + computer;
  struct Case {
    const wchar_t* command;
    const wchar_t* made;
  };
  const Case cases[] = {
      {L"mkdir \"caf\u00e9 \u00fc\"", L"caf\u00e9 \u00fc"},
      {L"mkdir \"no\u00a0break\u00a0space\"", L"no\u00a0break\u00a0space"},
      {L"mkdir \"a&b (c) ^d;e,f=g\"", L"a&b (c) ^d;e,f=g"},
      {L"mkdir x^&y", L"x&y"},
      {L"mkdir \"100%%\"", L"100%"},
      {L"mkdir \"c %COMPUTERNAME%\"", withComputer.c_str()},
      // The caller's variable is not the commands'.
      {L"mkdir \"u%KVLO_BATCH_TEST%u\"", L"uu"},
      {L"mkdir \"two  spaces\"", L"two  spaces"},
  };
  std::vector<std::wstring> commands;
  for (const Case& c : cases) commands.push_back(c.command);
  commands.push_back(L"exit /b 3");

  DWORD exitCode = 99;
  ASSERT_EQ(Run(commands, &exitCode), STATUS_SUCCESS);
  ExpectBatchExitCode(exitCode, 3);
  for (const Case& c : cases) {
    EXPECT_TRUE(DirectoryExists(m_folder + c.made)) << Narrow(c.command);
  }
  EXPECT_TRUE(KVLOTest::ListNames(m_current).size() == 1) << "only the planted cmd.exe";
}

INSTANTIATE_TEST_SUITE_P(CommandFolders, BatchRunnerPaths,
                         ::testing::Values(CommandFolder{"Accents", L"caf\u00e9 \u00fc"},
                                           CommandFolder{"NoBreakSpace", L"no\u00a0break"},
                                           CommandFolder{"Operators", L"a&b (c) ^d;e,f=g"},
                                           CommandFolder{"Percent", L"p%KVLO_BATCH_TEST%q 100%"},
                                           CommandFolder{"Exclamation", L"!bang! x"}),
                         [](const ::testing::TestParamInfo<CommandFolder>& info) {
                           return std::string(info.param.label);
                         });

TEST_F(BatchRunnerTest, WritesBothFilesInTheOemCodePage) {
  Prepare(L"caf\u00e9 %KVLO_BATCH_TEST%");
  const std::vector<std::wstring> commands = {L"rem caf\u00e9 \u00fc \u00a0", L"exit /b 0"};
  DWORD exitCode = 5;
  ASSERT_EQ(Run(commands, &exitCode), STATUS_SUCCESS);
  EXPECT_EQ(exitCode, 0u);

  EXPECT_EQ(Text(KVLOTest::ReadBytes(m_folder + L"kvlolo.bat")),
            Oem(commands[0]) + "\r\nexit /b 0\r\n");
  EXPECT_EQ(Text(KVLOTest::ReadBytes(m_folder + L"kvlohi.bat")),
            "call .\\kvlolo.bat\r\nexit %ERRORLEVEL%\r\n");

  // A later run replaces both files; a failing last command still gives 0,
  // its code goes to the output.
  ASSERT_EQ(Run({L"cmd /c exit 7"}, &exitCode), STATUS_SUCCESS);
  ExpectBatchExitCode(exitCode, 7);
  EXPECT_EQ(Text(KVLOTest::ReadBytes(m_folder + L"kvlolo.bat")), "cmd /c exit 7\r\n");
}

TEST_F(BatchRunnerTest, CommandsThatCannotBeWrittenRefuseTheWholeBatch) {
  Prepare(L"temp");
  struct Case {
    std::wstring command;
    NTSTATUS status;
  };
  const Case cases[] = {
      {L"echo a\nmkdir injected", STATUS_ILLEGAL_CHARACTER},
      {L"echo a\rmkdir injected", STATUS_ILLEGAL_CHARACTER},
      {std::wstring(L"mkdir a\0b", 9), STATUS_ILLEGAL_CHARACTER},
      {L"echo\ttab", STATUS_ILLEGAL_CHARACTER},
      {L"echo \x1b[0m", STATUS_ILLEGAL_CHARACTER},
      {L"mkdir \"\u0100\"", STATUS_UNMAPPABLE_CHARACTER},
      {L"mkdir \"\u4e2d\"", STATUS_UNMAPPABLE_CHARACTER},
      // Would come out as "A" through a best-fit mapping.
      {L"mkdir \"\uff21\"", STATUS_UNMAPPABLE_CHARACTER},
      {std::wstring(L"mkdir \"") + wchar_t(0xD800) + L"\"", STATUS_UNMAPPABLE_CHARACTER},
  };
  wchar_t unmappable[128];
  std::swprintf(unmappable, 128,
                L"CreateBatchFileAndRun() command 2 cannot be written in "
                L"code page %u c0000162",
                ::GetOEMCP());
  for (const Case& c : cases) {
    KVLOTest::CLogCapture log;
    DWORD exitCode = 99;
    EXPECT_EQ(Run({L"mkdir marker", c.command, L"mkdir after"}, &exitCode), c.status)
        << Narrow(c.command);
    EXPECT_EQ(exitCode, 0u);
    EXPECT_TRUE(NothingWritten()) << Narrow(c.command);
    EXPECT_FALSE(DirectoryExists(m_folder + L"marker"));
    EXPECT_FALSE(DirectoryExists(m_folder + L"injected"));
    const std::wstring expected =
        c.status == STATUS_ILLEGAL_CHARACTER
            ? L"CreateBatchFileAndRun() command 2 holds a control character c0000161"
            : unmappable;
    EXPECT_TRUE(log.Contains("BatchRunner", expected)) << Narrow(c.command);
  }
}

TEST_F(BatchRunnerTest, CancelEndsTheBatchAndEverythingItStarted) {
  Prepare(L"a&b (c) %KVLO_BATCH_TEST%");
  // A nested cmd that appends to a file until it is ended.
  {
    KVLO::CFileHandle held;
    ASSERT_EQ(KVLO::PrepareCommandFolder(m_place.folder, held), STATUS_SUCCESS);
  }
  ASSERT_TRUE(KVLOTest::WriteBytes(m_folder + L"spin.bat",
                                   ":again\r\necho x>> tick.txt\r\ngoto again\r\n"));
  const std::wstring tick = m_folder + L"tick.txt";
  std::atomic<bool> cancelled{false};
  std::thread canceller([&] {
    for (int i = 0; i < 500 && !FileExists(tick); ++i) ::Sleep(20);
    cancelled = true;
    m_communication.SetCancel();
  });
  DWORD exitCode = 99;
  NTSTATUS status = Run({L"cmd /c spin.bat", L"mkdir after"}, &exitCode);
  canceller.join();
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(status, STATUS_REQUEST_ABORTED);
  EXPECT_EQ(exitCode, 0u);
  EXPECT_FALSE(DirectoryExists(m_folder + L"after"));

  // The nested cmd is gone too: the file stops growing.
  ASSERT_TRUE(FileExists(tick));
  size_t before = KVLOTest::ReadBytes(tick).size();
  ::Sleep(400);
  EXPECT_EQ(KVLOTest::ReadBytes(tick).size(), before);
}

TEST_F(BatchRunnerTest, PendingCancelRunsNothing) {
  Prepare(L"temp");
  m_communication.SetCancel();
  DWORD exitCode = 99;
  EXPECT_EQ(Run({L"mkdir marker"}, &exitCode), STATUS_REQUEST_ABORTED);
  EXPECT_EQ(exitCode, 0u);
  EXPECT_TRUE(NothingWritten());
  EXPECT_FALSE(DirectoryExists(m_folder + L"marker"));

  // Without a cancel event the same batch runs.
  EXPECT_EQ(KVLO::CreateBatchFileAndRun({L"mkdir marker"}, &exitCode, nullptr, INFINITE, m_place),
            STATUS_SUCCESS);
  EXPECT_TRUE(DirectoryExists(m_folder + L"marker"));
}

TEST_F(BatchRunnerTest, InvalidArguments) {
  Prepare(L"temp");
  DWORD exitCode = 99;
  EXPECT_EQ(Run({}, &exitCode), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Run({L"echo x"}, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(NothingWritten());

  // cmd cannot start in a UNC directory: refused instead of missing the files.
  m_place.folder = L"\\\\kvlo-none\\share\\commands";
  EXPECT_EQ(Run({L"mkdir marker"}, &exitCode), STATUS_OBJECT_PATH_SYNTAX_BAD);
  EXPECT_FALSE(DirectoryExists(m_folder + L"marker"));
}

// While the batch runs, no process (here the batch itself) can change,
// replace or remove the files cmd reads; a name left there before the run is
// replaced by a file made new.
TEST_F(BatchRunnerTest, TheBatchFilesCannotBeChangedWhileTheyRun) {
  Prepare(L"temp");
  {
    KVLO::CFileHandle held;
    ASSERT_EQ(KVLO::PrepareCommandFolder(m_place.folder, held), STATUS_SUCCESS);
  }
  const std::wstring low = m_folder + L"kvlolo.bat";
  const std::wstring high = m_folder + L"kvlohi.bat";
  ASSERT_TRUE(KVLOTest::WriteBytes(low, "mkdir planted\r\n"));

  DWORD exitCode = 99;
  NTSTATUS status = Run({L"echo mkdir swapped>> kvlolo.bat", L"echo mkdir swapped> kvlohi.bat",
                         L"del /f kvlolo.bat", L"ren kvlohi.bat moved.bat", L"mkdir after"},
                        &exitCode);
  EXPECT_EQ(status, STATUS_SUCCESS);
  EXPECT_TRUE(DirectoryExists(m_folder + L"after"));
  EXPECT_FALSE(DirectoryExists(m_folder + L"planted"));
  EXPECT_FALSE(DirectoryExists(m_folder + L"swapped"));
  EXPECT_TRUE(FileExists(low));
  EXPECT_TRUE(FileExists(high));
  EXPECT_FALSE(FileExists(m_folder + L"moved.bat"));
  const auto text = [](const std::wstring& path) {
    const auto bytes = KVLOTest::ReadBytes(path);
    return std::string(bytes.begin(), bytes.end());
  };
  EXPECT_EQ(text(high), "call .\\kvlolo.bat\r\nexit %ERRORLEVEL%\r\n");
  // Nothing appended: the last line is still the last command.
  EXPECT_TRUE(text(low).ends_with("mkdir after\r\n"));
}

// What cmd is started with, as a stand-in that writes it down sees it: no
// AutoRun commands (/d), extensions on and delayed expansion off whatever
// the registry says, the command folder as its working folder whatever the
// caller's current directory, and the machine's variables, never the
// user's: neither the caller's own nor those of the user's registry key.
TEST_F(BatchRunnerTest, CmdStartsWithoutTheUsersAutoRunEnvironmentOrFolder) {
  Prepare(L"commands");
  constexpr const wchar_t* kUserValue = L"KVLO_BATCH_USER_KEY";
  HKEY userKey = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, L"Environment", 0, nullptr, 0, KEY_SET_VALUE,
                              nullptr, &userKey, nullptr),
            ERROR_SUCCESS);
  KVLO::CRegKey held(userKey);
  ASSERT_EQ(::RegSetValueExW(userKey, kUserValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(L"x"),
                             2 * sizeof(wchar_t)),
            ERROR_SUCCESS);
  CEnvironmentOverride path(L"PATH", m_current);

  m_place.interpreter = FakeCmd();
  DWORD exitCode = 99;
  const NTSTATUS status = Run({L"echo x"}, &exitCode);
  ::RegDeleteValueW(userKey, kUserValue);
  ASSERT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ(exitCode, 0u);

  std::vector<std::wstring> lines;
  const std::wstring text = KVLOTest::ReadUtf16(m_folder + L"started.txt");
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find(L'\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end == std::wstring::npos ? text.size() : end + 1;
  }
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], L"\"" + FakeCmd() + L"\" /d /e:on /v:off /s /c \"\".\\kvlohi.bat\"\"");
  EXPECT_EQ(lines[1] + L"\\", m_folder);
  KVLO::CommandVariables seen;
  for (size_t i = 2; i < lines.size(); ++i) {
    const size_t equals = lines[i].find(L'=', 1);
    if (equals != std::wstring::npos)
      seen[lines[i].substr(0, equals)] = lines[i].substr(equals + 1);
  }
  const KVLO::CommandVariables machine = KVLO::MachineCommandVariables();
  EXPECT_EQ(seen.count(kVariable), 0u);
  EXPECT_EQ(seen.count(kUserValue), 0u);
  ASSERT_EQ(seen.count(L"Path"), 1u);
  EXPECT_EQ(seen[L"Path"], machine.at(L"Path"));
  EXPECT_NE(seen[L"TEMP"] + L"\\", m_temp);
  EXPECT_FALSE(seen[L"SystemRoot"].empty());
  EXPECT_FALSE(seen[L"COMPUTERNAME"].empty());
  EXPECT_FALSE(seen[L"USERNAME"].empty());
}

// The command folder is made with a descriptor of its own, read back here:
// it is what the file system gives a folder made with the program's
// descriptor, and grants nothing to every local user. A folder of its name
// that others may read or change is refused and runs nothing, and a name in
// the user's TEMP (which the batch runner no longer uses) stops nothing.
TEST_F(BatchRunnerTest, TheCommandFolderIsTheAdministratorsAlone) {
  Prepare(L"commands");
  ASSERT_TRUE(::CreateDirectoryW((m_temp + L"kvlolo.bat").c_str(), nullptr));
  DWORD exitCode = 99;
  ASSERT_EQ(Run({L"mkdir made"}, &exitCode), STATUS_SUCCESS);
  EXPECT_TRUE(DirectoryExists(m_folder + L"made"));
  const auto securityOf = [](const std::wstring& path) {
    KVLO::CFileHandle folder(::CreateFileW(path.c_str(), READ_CONTROL, FILE_SHARE_READ, nullptr,
                                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return folder ? KVLO::SecurityTextOf(folder.Get(), SE_FILE_OBJECT,
                                         OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION)
                  : std::wstring();
  };
  const std::vector<BYTE> administrators =
      KVLO::SecurityFromText(KVLO::kAdministratorsFolderSecurity);
  ASSERT_FALSE(administrators.empty());
  SECURITY_ATTRIBUTES made{sizeof(made), const_cast<BYTE*>(administrators.data()), FALSE};
  const std::wstring reference = m_root / L"reference";
  ASSERT_TRUE(::CreateDirectoryW(reference.c_str(), &made));
  EXPECT_FALSE(securityOf(m_folder).empty());
  EXPECT_EQ(securityOf(m_folder), securityOf(reference));
  EXPECT_FALSE(KVLOTest::OthersHaveAccess(m_folder));
  EXPECT_EQ(KVLOTest::ListNames(m_root.Path()).size(), 4u) << "no probe folder is left";

  struct Case {
    const char* label;
    const wchar_t* security;  // null: what the scratch folder hands down
  };
  const Case cases[] = {
      {"inherited", nullptr},
      {"everyone may write", L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;WD)"},
  };
  for (const Case& c : cases) {
    m_place.folder = m_root / (L"other " + std::to_wstring(&c - cases));
    std::vector<BYTE> descriptor;
    if (c.security != nullptr) descriptor = KVLO::SecurityFromText(c.security);
    SECURITY_ATTRIBUTES attributes{sizeof(attributes),
                                   descriptor.empty() ? nullptr : descriptor.data(), FALSE};
    ASSERT_TRUE(::CreateDirectoryW(m_place.folder.c_str(), c.security ? &attributes : nullptr))
        << c.label;
    ASSERT_TRUE(KVLOTest::OthersHaveAccess(m_place.folder)) << c.label;
    EXPECT_EQ(Run({L"mkdir made"}, &exitCode), STATUS_INVALID_SECURITY_DESCR) << c.label;
    EXPECT_FALSE(FileExists(m_place.folder + L"\\kvlolo.bat")) << c.label;
    EXPECT_FALSE(DirectoryExists(m_place.folder + L"\\made")) << c.label;
  }
}
