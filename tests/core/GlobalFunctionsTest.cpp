/*
 * Tests the helpers declared in core/GlobalFunctions.h. CFixedSource feeds ExpandTemplates a fixed
 * clock and computer name and counts its reads, and the system source is checked against the real
 * name and clock. CThreadBase::GetTargetSubFolder is driven through a subclass that sets its
 * members directly. The BatchFile fixture points TMP at a scratch directory before each test and
 * restores it afterwards, so CreateBatchFileAndRun writes its two batch files where the test can
 * read them back. ReadRegistryDword and SetDialogFont are tested against real registry keys and
 * windows.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/GlobalFunctions.h"
#include "core/LogFile.h"
#include "core/Status.h"
#include "files/ThreadBase.h"
#include "support/TestSupport.h"

using KVLO::CTemplateSource;
using KVLO::ExpandTemplates;
using KVLOTest::CScratchDir;
using KVLOTest::Narrow;

namespace {

// A clock and a computer name chosen by the test.
class CFixedSource : public CTemplateSource {
 public:
  // Going by the expected texts, the first six fields are year 2024, month 3, day 5, hour 9,
  // minute 5 and second 7, so Day expands to "05" and Hour to "09".
  KVLO_TIME_FIELDS time{2024, 3, 5, 9, 5, 7, 0, 2};
  // Returned by QueryLocalTime. Any value other than STATUS_SUCCESS leaves the caller's fields
  // untouched, as a failing clock would.
  NTSTATUS timeStatus = STATUS_SUCCESS;
  std::wstring computerName = L"HOST";
  // Zero means success. Any other Win32 error code is returned by QueryComputerName without the
  // name being written.
  DWORD nameError = 0;
  // Call counters. The first test compares timeReads with the number of clock reads each text
  // should need.
  int timeReads = 0;
  int nameReads = 0;

  NTSTATUS QueryLocalTime(KVLO_TIME_FIELDS& fields) override {
    ++timeReads;
    if (timeStatus == STATUS_SUCCESS) fields = time;
    return timeStatus;
  }
  DWORD QueryComputerName(std::wstring& name) override {
    ++nameReads;
    if (nameError == 0) name = computerName;
    return nameError;
  }
};

}  // namespace

TEST(ExpandTemplates, ReplacesTemplatesFromTheSource) {
  struct Case {
    const wchar_t* text;
    const wchar_t* expected;
    int timeReads;
  };
  // Each case gets a fresh source, so the counter holds the reads for that text alone. Texts with
  // only ComputerName or no known template never read the clock. The repeated Day needs two rounds
  // and therefore two reads.
  const Case cases[] = {
      {L"D:\\$TEMPL:(Year)$TEMPL:(Month)$TEMPL:(Day)\\", L"D:\\20240305\\", 1},
      {L"$TEMPL:(Hour)$TEMPL:(Minute)$TEMPL:(Second)", L"090507", 1},
      // Only the first occurrence per round; the second round fills the other.
      {L"$TEMPL:(Day)-$TEMPL:(Day)", L"05-05", 2},
      {L"\\$TEMPL:(ComputerName)\\Backup\\", L"\\HOST\\Backup\\", 0},
      {L"$TEMPL:(ComputerName)$TEMPL:(Year)$TEMPL:(ComputerName)", L"HOST2024HOST", 1},
      // Unknown templates stay; the known ones around them are replaced.
      {L"$TEMPL:(Week)", L"$TEMPL:(Week)", 0},
      {L"x$TEMPL:(Week)$TEMPL:(Day)", L"x$TEMPL:(Week)05", 1},
      {L"$TEMPL:(Year", L"$TEMPL:(Year", 0},
      {L"$templ:(Year)", L"$templ:(Year)", 0},  // templates are case-sensitive
      {L"C:\\Plain\\", L"C:\\Plain\\", 0},
  };
  for (const Case& c : cases) {
    CFixedSource source;
    std::wstring text = c.text;
    EXPECT_EQ(ExpandTemplates(text, source), STATUS_SUCCESS) << Narrow(c.text);
    EXPECT_EQ(text, c.expected) << Narrow(c.text);
    // The read count is checked as well as the text, so a source that is asked too often fails
    // even when the text is right.
    EXPECT_EQ(source.timeReads, c.timeReads) << Narrow(c.text);
  }
}

// Year 987 comes out as "987", not "0987", while second 0 comes out as "00": every field but the
// year is padded to two digits.
TEST(ExpandTemplates, YearHasNoLeadingZerosOtherFieldsTwoDigits) {
  CFixedSource source;
  source.time = KVLO_TIME_FIELDS{987, 12, 31, 23, 59, 0, 0, 0};
  std::wstring text =
      L"$TEMPL:(Year)-$TEMPL:(Month)-$TEMPL:(Day) $TEMPL:(Hour):$TEMPL:(Minute):$TEMPL:(Second)";
  ASSERT_EQ(ExpandTemplates(text, source), STATUS_SUCCESS);
  EXPECT_EQ(text, L"987-12-31 23:59:00");
}

TEST(ExpandTemplates, EmptyTextAndSourceFailures) {
  std::wstring empty;
  // The overload without a source uses the system. An empty text is refused with
  // STATUS_INVALID_PARAMETER.
  EXPECT_EQ(ExpandTemplates(empty), STATUS_INVALID_PARAMETER);

  CFixedSource clockFails;
  clockFails.timeStatus = STATUS_UNSUCCESSFUL;
  std::wstring text = L"$TEMPL:(Year)$TEMPL:(ComputerName)";
  // The clock's status is passed through unchanged, and the text stays whole, ComputerName
  // included, so nothing is replaced when the clock read fails.
  EXPECT_EQ(ExpandTemplates(text, clockFails), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(text, L"$TEMPL:(Year)$TEMPL:(ComputerName)");

  // A Win32 error comes back in the error layout, never as a success value.
  CFixedSource nameFails;
  nameFails.nameError = ERROR_NOT_ENOUGH_MEMORY;
  text = L"$TEMPL:(Day)\\$TEMPL:(ComputerName)";
  NTSTATUS status = ExpandTemplates(text, nameFails);
  // ERROR_NOT_ENOUGH_MEMORY is 8. It sits in the low word under the high bits of an error status,
  // so NT_SUCCESS treats the result as a failure.
  EXPECT_EQ(status, static_cast<NTSTATUS>(0xC0070008));
  EXPECT_FALSE(NT_SUCCESS(status));
  // Day was replaced before the name lookup failed, and that partial expansion stays in the text.
  EXPECT_EQ(text, L"05\\$TEMPL:(ComputerName)");
}

TEST(ExpandTemplates, SystemSourceUsesComputerNameAndLocalClock) {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  ASSERT_TRUE(::GetComputerNameW(name, &size));
  std::wstring current;
  // GetCurrentComputerName returns 0 on success and must report the same name as GetComputerNameW.
  ASSERT_EQ(KVLO::GetCurrentComputerName(current), 0u);
  EXPECT_EQ(current, name);

  std::wstring text = L"X:\\$TEMPL:(ComputerName)\\$TEMPL:(Year)$TEMPL:(Month)$TEMPL:(Day)\\";
  // The clock is read both before and after the call, so the check holds whichever day the
  // expansion saw.
  SYSTEMTIME before{};
  ::GetLocalTime(&before);
  ASSERT_EQ(ExpandTemplates(text), STATUS_SUCCESS);
  SYSTEMTIME after{};
  ::GetLocalTime(&after);
  auto expected = [&](const SYSTEMTIME& t) {
    wchar_t date[16];
    // Builds the date the way the templates do: year unpadded, month and day two digits each.
    swprintf(date, 16, L"%u%02u%02u", t.wYear, t.wMonth, t.wDay);
    return L"X:\\" + std::wstring(name) + L"\\" + date + L"\\";
  };
  // Midnight may pass during the call.
  EXPECT_TRUE(text == expected(before) || text == expected(after)) << Narrow(text);
}

namespace {

// Sets the target and subfolder members directly, so GetTargetSubFolder can be called with nothing
// else set up.
class CTestThreadBase : public KVLO::CThreadBase {
 public:
  CTestThreadBase(const wchar_t* target, const wchar_t* subFolder) {
    m_targetPath = target;
    m_subFolder = subFolder;
  }
};

}  // namespace

TEST(ThreadBase, GetTargetSubFolder) {
  const ULONG name = KVLO::ParameterComputerName;
  const ULONG sub = KVLO::ParameterSubfolder;
  struct Case {
    const wchar_t* target;
    const wchar_t* subFolder;
    ULONG parameter;
    const wchar_t* expected;
  };
  // ParameterComputerName adds the template and ParameterSubfolder adds the subfolder, with the
  // subfolder's own backslashes trimmed and one placed at each joint. With neither bit the result
  // is the lone separator. ParameterVolumePrefix leaves its case's result unchanged.
  const Case cases[] = {
      {L"X:", L"Backup", name | sub, L"\\$TEMPL:(ComputerName)\\Backup\\"},
      {L"X:", L"\\Backup", sub, L"\\Backup\\"},
      {L"X:", L"Backup\\", sub, L"\\Backup\\"},
      {L"X:", L"Backup", name, L"\\$TEMPL:(ComputerName)\\"},
      {L"X:", L"Backup", 0, L"\\"},
      {L"X:", L"", sub, L"\\"},
      {L"X:", L"", name | sub, L"\\$TEMPL:(ComputerName)\\"},
      {L"X:", L"\\Backup", name | sub, L"\\$TEMPL:(ComputerName)\\Backup\\"},
      {L"X:", L"Docs\\Old", sub | KVLO::ParameterVolumePrefix, L"\\Docs\\Old\\"},
      {L"\\\\server\\share", L"Backup", sub, L"\\Backup\\"},
      // A target that ends in a backslash supplies the joint itself: the
      // result does not start with one, and adds none when nothing is added.
      {L"X:\\", L"Backup", name | sub, L"$TEMPL:(ComputerName)\\Backup\\"},
      {L"X:\\", L"Backup", sub, L"Backup\\"},
      {L"X:\\", L"\\Backup", sub, L"Backup\\"},
      {L"X:\\", L"", sub, L""},
      {L"X:\\", L"Backup", 0, L""},
      {L"X:\\", L"Backup", name, L"$TEMPL:(ComputerName)\\"},
  };
  for (const Case& c : cases) {
    CTestThreadBase thread(c.target, c.subFolder);
    std::wstring result = thread.GetTargetSubFolder(c.parameter);
    EXPECT_EQ(result, c.expected) << Narrow(c.target) << " | " << Narrow(c.subFolder) << " | "
                                  << c.parameter;
    // Never two backslashes at the joint with the target.
    std::wstring whole = std::wstring(c.target) + result;
    // The search starts at index 2, so the two leading backslashes of the UNC target are not
    // counted as a doubled joint.
    EXPECT_EQ(whole.find(L"\\\\", 2), std::wstring::npos) << Narrow(whole);
  }
}

namespace {

// Wine's cmd.exe hands a "call"ed batch's non-zero exit code back as 1, so
// under Wine only "not 0" can be checked; Windows passes the code itself.
bool RunningUnderWine() {
  // Under Wine, ntdll exports wine_get_version and Windows' ntdll does not, so a non-null address
  // marks Wine.
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

void ExpectBatchExitCode(DWORD actual, DWORD expected) {
  // An expected 0 is always checked exactly, since only non-zero codes get rewritten.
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
    // GetEnvironmentVariableW returns 0 when TMP is unset, and returns the size it needs when the
    // value does not fit. Only a value that fit is saved for restoring.
    DWORD length = ::GetEnvironmentVariableW(L"TMP", previous, MAX_PATH + 1);
    m_hadTmp = length > 0 && length <= MAX_PATH;
    if (m_hadTmp) m_previousTmp = previous;
    ASSERT_FALSE(m_dir.Path().empty());
    // GetTempPath looks at TMP first, so the code under test writes its batch files into the
    // scratch directory.
    ASSERT_TRUE(::SetEnvironmentVariableW(L"TMP", m_dir.Path().c_str()));
    char temp[MAX_PATH + 1] = {};
    ::GetTempPathA(MAX_PATH + 1, temp);
    // The narrow temporary path ends in a backslash. PathA appends names to it directly, and
    // kvlohi.bat names kvlolo.bat through it.
    m_tempA = temp;
  }
  // Restores the saved TMP, or removes the variable when no value was saved.
  void TearDown() override {
    ::SetEnvironmentVariableW(L"TMP", m_hadTmp ? m_previousTmp.c_str() : nullptr);
  }

  std::wstring Path(const wchar_t* name) const { return m_dir / name; }
  std::string PathA(const char* name) const { return m_tempA + name; }
  static std::string Text(const std::vector<unsigned char>& bytes) {
    return std::string(bytes.begin(), bytes.end());
  }
  // Widens byte by byte, giving each char a code unit of its own.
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
  // Starts at 99 so the check shows that the call wrote the exit code.
  DWORD exitCode = 99;
  ASSERT_EQ(KVLO::CreateBatchFileAndRun(commands, &exitCode), STATUS_SUCCESS);
  ExpectBatchExitCode(exitCode, 3);
  EXPECT_TRUE(KVLOTest::FileExists(Path(L"marker.txt")));

  // The commands are each ended by CR LF. é and ÿ are stored as the single bytes 0xE9 and 0xFF, so
  // characters up to 255 take one byte each.
  EXPECT_EQ(Text(KVLOTest::ReadBytes(Path(L"kvlolo.bat"))),
            "echo ran> \"" + marker + "\"\r\nrem caf\xe9 \xff\r\nexit /b 3\r\n");
  // kvlohi.bat calls kvlolo.bat and exits with the error level it leaves. That is how the last
  // command's exit code reaches exitCode.
  EXPECT_EQ(Text(KVLOTest::ReadBytes(Path(L"kvlohi.bat"))),
            "call \"" + PathA("kvlolo.bat") + "\"\r\nexit %ERRORLEVEL%\r\n");
}

TEST_F(BatchFile, FailingLastCommandStillSucceeds) {
  DWORD exitCode = 0;
  std::vector<std::wstring> commands = {L"echo first", L"cmd.exe /c exit 7"};
  // The call reports STATUS_SUCCESS even though the last command exits with 7; the failure shows
  // only in exitCode.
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
  // After three runs the file holds only the commands of the latest one.
  EXPECT_EQ(Text(KVLOTest::ReadBytes(Path(L"kvlolo.bat"))), "cmd.exe /c exit 7\r\nexit /b 0\r\n");
}

TEST_F(BatchFile, CommandAbove255RefusesTheWholeBatch) {
  KVLO::CLogFile& log = KVLO::CLogFile::Instance();
  // Opens the shared log so the refusal gets written there and can be searched for below.
  ASSERT_EQ(log.Open(), STATUS_SUCCESS);
  const std::string marker = PathA("marker.txt");
  std::vector<std::wstring> commands = {
      L"echo ran> \"" + Wide(marker) + L"\"",
      L"echo \u00e9",
      L"echo \u0100",
      L"echo after",
  };
  DWORD exitCode = 99;
  // U+0100 is the first character above 255. The whole batch is refused with
  // STATUS_UNMAPPABLE_CHARACTER, and exitCode is set to 0.
  EXPECT_EQ(KVLO::CreateBatchFileAndRun(commands, &exitCode), STATUS_UNMAPPABLE_CHARACTER);
  EXPECT_EQ(exitCode, 0u);
  // Nothing ran and nothing was written.
  EXPECT_FALSE(KVLOTest::FileExists(Path(L"marker.txt")));
  EXPECT_FALSE(KVLOTest::FileExists(Path(L"kvlolo.bat")));
  EXPECT_FALSE(KVLOTest::FileExists(Path(L"kvlohi.bat")));
  std::wstring text = KVLOTest::ReadUtf16(log.FilePath());
  // Commands are counted from 1, so the third element is reported as "command 3", followed by a
  // status in hex.
  EXPECT_NE(text.find(L"CreateBatchFileAndRun() command 3 has a character above 255 c0000162"),
            std::wstring::npos);
}

TEST_F(BatchFile, InvalidArguments) {
  DWORD exitCode = 99;
  // An empty command list or a null exitCode is refused before any file is made.
  EXPECT_EQ(KVLO::CreateBatchFileAndRun({}, &exitCode), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(KVLO::CreateBatchFileAndRun({L"echo x"}, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_FALSE(KVLOTest::FileExists(Path(L"kvlolo.bat")));
}

TEST(ReadRegistryDword, OnlyDwordValuesOfAnOpenKey) {
  // The process id in the key name keeps concurrently running tests apart.
  std::wstring subKey = L"Software\\Zorvik\\KvloTest" + std::to_wstring(::GetCurrentProcessId());
  HKEY key = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, subKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // Three values of different types: only the REG_DWORD one should be readable.
  DWORD dword = 0x12345678;
  ::RegSetValueExW(key, L"Number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dword), 4);
  const wchar_t text[] = L"7";
  ::RegSetValueExW(key, L"Text", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof(text));
  ULONGLONG qword = 9;
  ::RegSetValueExW(key, L"Wide", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&qword), 8);
  ::RegCloseKey(key);

  DWORD value = 1;
  EXPECT_TRUE(KVLO::ReadRegistryDword(HKEY_CURRENT_USER, subKey.c_str(), L"Number", &value));
  EXPECT_EQ(value, 0x12345678u);
  value = 1;
  EXPECT_FALSE(KVLO::ReadRegistryDword(HKEY_CURRENT_USER, subKey.c_str(), L"Text", &value));
  EXPECT_FALSE(KVLO::ReadRegistryDword(HKEY_CURRENT_USER, subKey.c_str(), L"Wide", &value));
  EXPECT_FALSE(KVLO::ReadRegistryDword(HKEY_CURRENT_USER, subKey.c_str(), L"Missing", &value));
  EXPECT_FALSE(
      KVLO::ReadRegistryDword(HKEY_CURRENT_USER, (subKey + L"\\None").c_str(), L"Number", &value));
  // value is still 1 after the four failed reads, so a failed read never writes it.
  EXPECT_EQ(value, 1u);

  ::RegDeleteKeyW(HKEY_CURRENT_USER, subKey.c_str());
}

TEST(SetDialogFont, AppliesTheMessageFontToTheWindowAndAllDescendants) {
  // A null window is refused with false.
  EXPECT_FALSE(KVLO::SetDialogFont(nullptr));
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  HWND dialog = ::CreateWindowExW(0, L"STATIC", L"dialog", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                                  nullptr, nullptr, instance, nullptr);
  ASSERT_NE(dialog, nullptr);
  // The inner button is a child of the group box, not of the dialog. The checks below therefore
  // prove the font reaches grandchildren too.
  HWND group = ::CreateWindowExW(0, L"BUTTON", L"group", WS_CHILD | BS_GROUPBOX, 0, 0, 100, 50,
                                 dialog, nullptr, instance, nullptr);
  HWND inner = ::CreateWindowExW(0, L"BUTTON", L"inner", WS_CHILD, 5, 5, 50, 20, group, nullptr,
                                 instance, nullptr);
  ASSERT_NE(group, nullptr);
  ASSERT_NE(inner, nullptr);

  ASSERT_TRUE(KVLO::SetDialogFont(dialog));
  HFONT font = reinterpret_cast<HFONT>(::SendMessageW(dialog, WM_GETFONT, 0, 0));
  EXPECT_NE(font, nullptr);
  EXPECT_EQ(reinterpret_cast<HFONT>(::SendMessageW(group, WM_GETFONT, 0, 0)), font);
  EXPECT_EQ(reinterpret_cast<HFONT>(::SendMessageW(inner, WM_GETFONT, 0, 0)), font);

  // The font is made once: a second dialog gets the same one.
  HWND second = ::CreateWindowExW(0, L"STATIC", L"second", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                                  nullptr, nullptr, instance, nullptr);
  ASSERT_TRUE(KVLO::SetDialogFont(second));
  EXPECT_EQ(reinterpret_cast<HFONT>(::SendMessageW(second, WM_GETFONT, 0, 0)), font);
  LOGFONTW logFont{};
  // The shared font must be the system message font: the same face name and height as
  // lfMessageFont in the non-client metrics.
  ASSERT_NE(::GetObjectW(font, sizeof(logFont), &logFont), 0);
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof(metrics);
  ASSERT_TRUE(::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0));
  EXPECT_STREQ(logFont.lfFaceName, metrics.lfMessageFont.lfFaceName);
  EXPECT_EQ(logFont.lfHeight, metrics.lfMessageFont.lfHeight);

  ::DestroyWindow(second);
  ::DestroyWindow(dialog);
}
