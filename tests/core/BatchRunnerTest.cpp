#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/BatchRunner.h"
#include "core/LogFile.h"
#include "core/Status.h"
#include "support/TestSupport.h"

using KVLOTest::CScratchDir;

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

// Points the temporary directory of this process at a scratch directory, so
// that concurrently running tests never share the two batch files.
class BatchFile : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t previous[MAX_PATH + 1] = {};
    DWORD length = ::GetEnvironmentVariableW(L"TMP", previous, MAX_PATH + 1);
    m_hadTmp = length > 0 && length <= MAX_PATH;
    if (m_hadTmp) m_previousTmp = previous;
    ASSERT_FALSE(m_dir.Path().empty());
    ASSERT_TRUE(::SetEnvironmentVariableW(L"TMP", m_dir.Path().c_str()));
    char temp[MAX_PATH + 1] = {};
    ::GetTempPathA(MAX_PATH + 1, temp);
    m_tempA = temp;
  }
  void TearDown() override {
    ::SetEnvironmentVariableW(L"TMP", m_hadTmp ? m_previousTmp.c_str() : nullptr);
  }

  std::wstring Path(const wchar_t* name) const { return m_dir / name; }
  std::string PathA(const char* name) const { return m_tempA + name; }
  static std::string Text(const std::vector<unsigned char>& bytes) {
    return std::string(bytes.begin(), bytes.end());
  }
  static std::wstring Wide(const std::string& text) {
    return std::wstring(text.begin(), text.end());
  }

  CScratchDir m_dir;
  std::string m_tempA;
  bool m_hadTmp = false;
  std::wstring m_previousTmp;
};

}  // namespace

TEST_F(BatchFile, WritesBothFilesRunsAndPassesTheLastExitCode) {
  const std::string marker = PathA("marker.txt");
  std::vector<std::wstring> commands = {
      L"echo ran> \"" + Wide(marker) + L"\"",
      L"rem caf\u00e9 \u00ff",
      L"exit /b 3",
  };
  DWORD exitCode = 99;
  ASSERT_EQ(KVLO::CreateBatchFileAndRun(commands, &exitCode), STATUS_SUCCESS);
  ExpectBatchExitCode(exitCode, 3);
  EXPECT_TRUE(KVLOTest::FileExists(Path(L"marker.txt")));

  EXPECT_EQ(Text(KVLOTest::ReadBytes(Path(L"kvlolo.bat"))),
            "echo ran> \"" + marker + "\"\r\nrem caf\xe9 \xff\r\nexit /b 3\r\n");
  EXPECT_EQ(Text(KVLOTest::ReadBytes(Path(L"kvlohi.bat"))),
            "call \"" + PathA("kvlolo.bat") + "\"\r\nexit %ERRORLEVEL%\r\n");
}

TEST_F(BatchFile, FailingLastCommandStillSucceeds) {
  DWORD exitCode = 0;
  std::vector<std::wstring> commands = {L"echo first", L"cmd.exe /c exit 7"};
  ASSERT_EQ(KVLO::CreateBatchFileAndRun(commands, &exitCode), STATUS_SUCCESS);
  ExpectBatchExitCode(exitCode, 7);

  // A command that fails on its own (a file that is not there).
  commands = {L"type \"" + Wide(PathA("missing.txt")) + L"\""};
  exitCode = 0;
  ASSERT_EQ(KVLO::CreateBatchFileAndRun(commands, &exitCode), STATUS_SUCCESS);
  EXPECT_NE(exitCode, 0u);

  // Files of an earlier run are overwritten, not appended to; a successful
  // last command gives exit code 0.
  commands = {L"cmd.exe /c exit 7", L"exit /b 0"};
  exitCode = 5;
  ASSERT_EQ(KVLO::CreateBatchFileAndRun(commands, &exitCode), STATUS_SUCCESS);
  EXPECT_EQ(exitCode, 0u);
  EXPECT_EQ(Text(KVLOTest::ReadBytes(Path(L"kvlolo.bat"))), "cmd.exe /c exit 7\r\nexit /b 0\r\n");
}

TEST_F(BatchFile, CommandAbove255RefusesTheWholeBatch) {
  KVLO::CLogFile& log = KVLO::CLogFile::Instance();
  ASSERT_EQ(log.Open(), STATUS_SUCCESS);
  const std::string marker = PathA("marker.txt");
  std::vector<std::wstring> commands = {
      L"echo ran> \"" + Wide(marker) + L"\"",
      L"echo \u00e9",
      L"echo \u0100",
      L"echo after",
  };
  DWORD exitCode = 99;
  EXPECT_EQ(KVLO::CreateBatchFileAndRun(commands, &exitCode), STATUS_UNMAPPABLE_CHARACTER);
  EXPECT_EQ(exitCode, 0u);
  // Nothing ran and nothing was written.
  EXPECT_FALSE(KVLOTest::FileExists(Path(L"marker.txt")));
  EXPECT_FALSE(KVLOTest::FileExists(Path(L"kvlolo.bat")));
  EXPECT_FALSE(KVLOTest::FileExists(Path(L"kvlohi.bat")));
  std::wstring text = KVLOTest::ReadUtf16(log.FilePath());
  EXPECT_NE(text.find(L"CreateBatchFileAndRun() command 3 has a character above 255 c0000162"),
            std::wstring::npos);
}

TEST_F(BatchFile, InvalidArguments) {
  DWORD exitCode = 99;
  EXPECT_EQ(KVLO::CreateBatchFileAndRun({}, &exitCode), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(KVLO::CreateBatchFileAndRun({L"echo x"}, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_FALSE(KVLOTest::FileExists(Path(L"kvlolo.bat")));
}
