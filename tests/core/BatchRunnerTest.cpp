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
#include "core/CommunicationObject.h"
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
// The current directory the commands should run in: awkward in every way a
// batch file can be.
constexpr const wchar_t* kCurrentName = L"cwd \u00e9\u00a0&(^)%KVLO_BATCH_TEST% 5%";

// A temporary directory (TMP and TEMP) and a current directory of the test's
// own, both in a scratch directory, and a cancel event of its own.
class BatchRunnerTest : public ::testing::Test {
 protected:
  void Prepare(const std::wstring& tempName, const std::wstring& currentName = kCurrentName) {
    ASSERT_FALSE(m_root.Path().empty());
    m_temp = m_root / tempName + L"\\";
    m_current = m_root / currentName + L"\\";
    ASSERT_TRUE(::CreateDirectoryW(m_temp.c_str(), nullptr)) << Narrow(m_temp);
    ASSERT_TRUE(::CreateDirectoryW(m_current.c_str(), nullptr)) << Narrow(m_current);
    m_tmpVariable = std::make_unique<CEnvironmentOverride>(L"TMP", m_temp);
    m_tempVariable = std::make_unique<CEnvironmentOverride>(L"TEMP", m_temp);
    m_testVariable = std::make_unique<CEnvironmentOverride>(kVariable, kVariableValue);
    m_currentDirectory = std::make_unique<CCurrentDirectoryOverride>(m_current);
    ASSERT_TRUE(m_currentDirectory->Changed());
    wchar_t temp[MAX_PATH + 1] = {};
    ::GetTempPathW(MAX_PATH + 1, temp);
    ASSERT_EQ(std::wstring(temp), m_temp);
  }

  NTSTATUS Run(const std::vector<std::wstring>& commands, DWORD* exitCode) {
    return KVLO::CreateBatchFileAndRun(commands, exitCode, m_communication.CancelEvent());
  }

  bool NothingWritten() const {
    return !FileExists(m_temp + L"kvlolo.bat") && !FileExists(m_temp + L"kvlohi.bat");
  }

  CScratchDir m_root;
  std::wstring m_temp;     // ends in a backslash
  std::wstring m_current;  // ends in a backslash
  KVLO::CCommunicationObject m_communication;
  // Declared after the scratch directory: put back before it is removed.
  std::unique_ptr<CEnvironmentOverride> m_tmpVariable;
  std::unique_ptr<CEnvironmentOverride> m_tempVariable;
  std::unique_ptr<CEnvironmentOverride> m_testVariable;
  std::unique_ptr<CCurrentDirectoryOverride> m_currentDirectory;
};

// A name for the temporary directory: the batch runner's own paths must
// survive each of them.
struct TempFolder {
  const char* label;  // names the test case
  const wchar_t* name;
};

void PrintTo(const TempFolder& folder, std::ostream* out) { *out << folder.label; }

class BatchRunnerPaths : public BatchRunnerTest,
                         public ::testing::WithParamInterface<TempFolder> {};

}  // namespace

// Each command creates a directory in the current directory; the name shows
// whether the command ran as written.
TEST_P(BatchRunnerPaths, EveryCommandRunsAsWrittenInTheCallersDirectory) {
  Prepare(GetParam().name);
  // A program of that name in the current directory must not be started
  // instead of the system's cmd.exe.
  ASSERT_TRUE(KVLOTest::WriteBytes(m_current + L"cmd.exe", "not a program"));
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
      {L"mkdir \"%KVLO_BATCH_TEST%\"", kVariableValue},
      {L"mkdir \"two  spaces\"", L"two  spaces"},
  };
  std::vector<std::wstring> commands;
  for (const Case& c : cases) commands.push_back(c.command);
  commands.push_back(L"exit /b 3");

  DWORD exitCode = 99;
  ASSERT_EQ(Run(commands, &exitCode), STATUS_SUCCESS);
  ExpectBatchExitCode(exitCode, 3);
  for (const Case& c : cases) {
    EXPECT_TRUE(DirectoryExists(m_current + c.made)) << Narrow(c.command);
  }
}

INSTANTIATE_TEST_SUITE_P(TemporaryDirectories, BatchRunnerPaths,
                         ::testing::Values(TempFolder{"Accents", L"caf\u00e9 \u00fc"},
                                           TempFolder{"NoBreakSpace", L"no\u00a0break"},
                                           TempFolder{"Operators", L"a&b (c) ^d;e,f=g"},
                                           TempFolder{"Percent", L"p%KVLO_BATCH_TEST%q 100%"},
                                           TempFolder{"Exclamation", L"!bang! x"}),
                         [](const ::testing::TestParamInfo<TempFolder>& info) {
                           return std::string(info.param.label);
                         });

TEST_F(BatchRunnerTest, WritesBothFilesInTheOemCodePage) {
  Prepare(L"caf\u00e9 %KVLO_BATCH_TEST%");
  const std::vector<std::wstring> commands = {L"rem caf\u00e9 \u00fc \u00a0", L"exit /b 0"};
  DWORD exitCode = 5;
  ASSERT_EQ(Run(commands, &exitCode), STATUS_SUCCESS);
  EXPECT_EQ(exitCode, 0u);

  std::wstring current = m_current.substr(0, m_current.size() - 1);
  std::string currentBytes;
  for (char c : Oem(current)) {
    currentBytes += c;
    if (c == '%') currentBytes += '%';
  }
  EXPECT_EQ(Text(KVLOTest::ReadBytes(m_temp + L"kvlolo.bat")),
            "@cd /d \"" + currentBytes + "\"\r\n" + Oem(commands[0]) + "\r\nexit /b 0\r\n");
  EXPECT_EQ(Text(KVLOTest::ReadBytes(m_temp + L"kvlohi.bat")),
            "call .\\kvlolo.bat\r\nexit %ERRORLEVEL%\r\n");

  // A later run replaces both files; a failing last command still gives 0,
  // its code goes to the output.
  ASSERT_EQ(Run({L"cmd /c exit 7"}, &exitCode), STATUS_SUCCESS);
  ExpectBatchExitCode(exitCode, 7);
  EXPECT_EQ(Text(KVLOTest::ReadBytes(m_temp + L"kvlolo.bat")),
            "@cd /d \"" + currentBytes + "\"\r\ncmd /c exit 7\r\n");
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
    EXPECT_FALSE(DirectoryExists(m_current + L"marker"));
    EXPECT_FALSE(DirectoryExists(m_current + L"injected"));
    const std::wstring expected =
        c.status == STATUS_ILLEGAL_CHARACTER
            ? L"CreateBatchFileAndRun() command 2 holds a control character c0000161"
            : unmappable;
    EXPECT_TRUE(log.Contains("BatchRunner", expected)) << Narrow(c.command);
  }
}

TEST_F(BatchRunnerTest, CurrentDirectoryOutsideTheCodePageIsReachedByItsShortName) {
  Prepare(L"temp", L"cwd \u4e2d");
  wchar_t shortForm[MAX_PATH + 1] = {};
  DWORD length = ::GetShortPathNameW(m_current.c_str(), shortForm, MAX_PATH + 1);
  bool hasAsciiShortForm = length > 0 && length <= MAX_PATH;
  for (DWORD i = 0; i < length && hasAsciiShortForm; ++i) {
    hasAsciiShortForm = shortForm[i] < 0x80;
  }
  DWORD exitCode = 99;
  NTSTATUS status = Run({L"mkdir made"}, &exitCode);
  if (hasAsciiShortForm) {
    ASSERT_EQ(status, STATUS_SUCCESS);
    EXPECT_TRUE(DirectoryExists(m_current + L"made"));
  } else {
    // A volume without short names: refused before anything is written.
    EXPECT_EQ(status, STATUS_UNMAPPABLE_CHARACTER);
    EXPECT_TRUE(NothingWritten());
  }
}

TEST_F(BatchRunnerTest, CancelEndsTheBatchAndEverythingItStarted) {
  Prepare(L"a&b (c) %KVLO_BATCH_TEST%");
  // A nested cmd that appends to a file until it is ended.
  ASSERT_TRUE(KVLOTest::WriteBytes(m_current + L"spin.bat",
                                   ":again\r\necho x>> tick.txt\r\ngoto again\r\n"));
  const std::wstring tick = m_current + L"tick.txt";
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
  EXPECT_FALSE(DirectoryExists(m_current + L"after"));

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
  EXPECT_FALSE(DirectoryExists(m_current + L"marker"));

  // Without a cancel event the same batch runs.
  EXPECT_EQ(KVLO::CreateBatchFileAndRun({L"mkdir marker"}, &exitCode, nullptr), STATUS_SUCCESS);
  EXPECT_TRUE(DirectoryExists(m_current + L"marker"));
}

TEST_F(BatchRunnerTest, InvalidArguments) {
  Prepare(L"temp");
  DWORD exitCode = 99;
  EXPECT_EQ(Run({}, &exitCode), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Run({L"echo x"}, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(NothingWritten());

  // cmd cannot start in a UNC directory: refused instead of missing the files.
  CEnvironmentOverride tmp(L"TMP", L"\\\\kvlo-none\\share\\");
  CEnvironmentOverride temp(L"TEMP", L"\\\\kvlo-none\\share\\");
  EXPECT_EQ(Run({L"mkdir marker"}, &exitCode), STATUS_OBJECT_PATH_SYNTAX_BAD);
  EXPECT_FALSE(DirectoryExists(m_current + L"marker"));
}

// The temporary directory is the user's: while the batch runs, no process
// (here the batch itself, as any process of the user could) can change,
// replace or remove the files cmd reads; a name left there before the run is
// replaced by a file made new.
TEST_F(BatchRunnerTest, TheBatchFilesCannotBeChangedWhileTheyRun) {
  Prepare(L"temp");
  const std::wstring low = m_temp + L"kvlolo.bat";
  const std::wstring high = m_temp + L"kvlohi.bat";
  ASSERT_TRUE(KVLOTest::WriteBytes(low, "mkdir planted\r\n"));

  DWORD exitCode = 99;
  const std::wstring tempVariable = L"\"%TEMP%\\";
  NTSTATUS status = Run({L"echo mkdir swapped>> " + tempVariable + L"kvlolo.bat\"",
                         L"echo mkdir swapped> " + tempVariable + L"kvlohi.bat\"",
                         L"del /f " + tempVariable + L"kvlolo.bat\"",
                         L"ren " + tempVariable + L"kvlohi.bat\" moved.bat", L"mkdir after"},
                        &exitCode);
  EXPECT_EQ(status, STATUS_SUCCESS);
  EXPECT_TRUE(DirectoryExists(m_current + L"after"));
  EXPECT_FALSE(DirectoryExists(m_current + L"planted"));
  EXPECT_FALSE(DirectoryExists(m_current + L"swapped"));
  EXPECT_TRUE(FileExists(low));
  EXPECT_TRUE(FileExists(high));
  EXPECT_FALSE(FileExists(m_temp + L"moved.bat"));
  const auto text = [](const std::wstring& path) {
    const auto bytes = KVLOTest::ReadBytes(path);
    return std::string(bytes.begin(), bytes.end());
  };
  EXPECT_EQ(text(high), "call .\\kvlolo.bat\r\nexit %ERRORLEVEL%\r\n");
  // Nothing appended: the last line is still the last command.
  EXPECT_TRUE(text(low).ends_with("mkdir after\r\n"));
}
