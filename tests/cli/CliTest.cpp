// The runner as its users start it: kvlocli.exe in a process of its own,
// with its job and history beside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cli/CliProcess.h"
#include "core/Status.h"
#include "files/VersionStore.h"
#include "support/TestSupport.h"

namespace KVLOTest {
namespace {

// A job in the file's own form.
std::string JobText(const std::wstring& devicePath, int instruction,
                    const std::vector<std::wstring>& criteria, const std::wstring& subfolder,
                    int startEvent, int parameter = 2) {
  std::wstring text;
  if (!devicePath.empty()) text += L"<device_path>" + devicePath + L"</device_path>\r\n";
  text += L"<instruction>" + std::to_wstring(instruction) + L"</instruction>\r\n";
  text += L"<parameter>" + std::to_wstring(parameter) + L"</parameter>\r\n";
  for (const std::wstring& criterion : criteria) {
    text += L"<criteria>" + criterion + L"</criteria>\r\n";
  }
  if (!subfolder.empty()) text += L"<subfolder>" + subfolder + L"</subfolder>\r\n";
  if (startEvent != 0) {
    text += L"<start_event>" + std::to_wstring(startEvent) + L"</start_event>\r\n";
  }
  return Narrow(text);
}

// A runnable job for a target that is never present.
std::string AbsentTargetJob() {
  return JobText(L"\\\\?\\Volume{11111111-2222-3333-4444-555555555555}\\", 2, {L"C:\\none\\*"}, L"",
                 4);
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Sends Ctrl+C to the program, which was started with a console of its own:
// this process joins that console for the moment and ignores the event
// itself. (A process group sharing the caller's console does not work for
// a caller without a console, as under the test runner.)
bool SendCtrlC(DWORD processId) {
  ::FreeConsole();
  if (!::AttachConsole(processId)) return false;
  ::SetConsoleCtrlHandler(nullptr, TRUE);
  const BOOL sent = ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  ::FreeConsole();
  // The event is delivered on a thread of its own; give it time before this
  // process takes Ctrl+C again.
  ::Sleep(100);
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  return sent != FALSE;
}

// The history as `history` prints it.
std::vector<std::string> History(CCliInstall& cli) {
  CliResult result = cli.Run(L"history");
  EXPECT_EQ(result.exitCode, 0u) << result.err;
  return result.OutLines();
}

// The records of the history file beside the program, in file order.
std::vector<std::string> HistoryRecords(CCliInstall& cli) {
  return KVLOTest::HistoryRecords(cli.Dir() + L"history.event");
}

// Whether `line` is "<date> <time>  <name>[  <detail>]" with that name and a
// detail starting with `detail`.
bool IsEvent(const std::string& line, const std::string& name, const std::string& detail = "") {
  if (line.size() < 21 || line[4] != '-' || line[10] != ' ' || line[13] != ':') return false;
  const std::string rest = line.substr(21);
  if (!StartsWith(rest, name)) return false;
  return detail.empty() ? rest.size() == name.size() : StartsWith(rest, name + "  " + detail);
}

// -------------------------------------------------------------------------

struct BadInputCase {
  const char* name;
  std::wstring arguments;  // "%W" stands for the work directory (with its backslash)
  // The job beside the program; null: none.
  const char* job;
  // Holds the job file open without sharing while the program runs.
  bool lockJob = false;
};

void PrintTo(const BadInputCase& test, std::ostream* out) { *out << test.name; }

std::wstring Expand(std::wstring text, const std::wstring& work) {
  for (size_t at = text.find(L"%W"); at != std::wstring::npos; at = text.find(L"%W")) {
    text.replace(at, 2, work);
  }
  return text;
}

// The jobs of the table.
const std::string kRunnable = AbsentTargetJob();
const std::string kNoTarget = JobText(L"", 2, {L"C:\\none\\*"}, L"", 4);
const std::string kNoStart =
    JobText(L"\\\\?\\Volume{11111111-2222-3333-4444-555555555555}\\", 2, {L"C:\\none\\*"}, L"", 0);
const std::string kNothingToDo =
    JobText(L"\\\\?\\Volume{11111111-2222-3333-4444-555555555555}\\", 2, {}, L"", 4);
const std::string kDatedNoTarget = JobText(L"", 1, {L"C:\\none\\*"}, L"", 4);

const BadInputCase kBadInput[] = {
    {"NoArguments", L"", nullptr},
    {"UnknownCommand", L"backup", kRunnable.c_str()},
    {"UnknownSwitch", L"run --fast", kRunnable.c_str()},
    {"TwoSearchModes", L"run --look-once --wait", kRunnable.c_str()},
    {"JobWithoutFile", L"run --job", kRunnable.c_str()},
    {"NoJobFileBesideTheProgram", L"run", nullptr},
    {"JobNamesAMissingFile", L"run --job \"%Wmissing.config\"", kRunnable.c_str()},
    {"JobNamesAFolder", L"run --job \"%Wfolder\"", kRunnable.c_str()},
    {"JobFileCannotBeOpened", L"run", kRunnable.c_str(), true},
    {"EmptyJob", L"run", ""},
    {"JobWithoutTarget", L"run", kNoTarget.c_str()},
    {"JobWithoutStartEvent", L"run", kNoStart.c_str()},
    {"JobWithNothingToDo", L"run", kNothingToDo.c_str()},
    {"JobFileOfGarbage", L"run", "\x01\x02garbage\xff\r\n<device_path"},
    {"LastZero", L"history --last 0", nullptr},
    {"LastNotANumber", L"history --last 3x", nullptr},
    {"LastNegative", L"history --last -2", nullptr},
    {"LastWithoutNumber", L"history --last", nullptr},
    {"UnknownSwitchOfHistory", L"history --all", nullptr},
    {"DevicesWithAnArgument", L"devices --all", nullptr},
    {"RemoveTasksWithAnArgument", L"remove-tasks --all", nullptr},
    {"VersionsUnknownSwitch", L"versions --all", kRunnable.c_str()},
    {"VersionsNoJobFile", L"versions", nullptr},
    {"VersionsOfAJobThatIsNotDated", L"versions", kRunnable.c_str()},
    {"VersionsOfADatedJobWithoutTarget", L"versions", kDatedNoTarget.c_str()},
};

class CliBadInputTest : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(CliBadInputTest, GivesOneLineAndWritesNothing) {
  const BadInputCase& test = GetParam();
  CCliInstall cli;
  ASSERT_TRUE(cli.Ready());
  ASSERT_TRUE(::CreateDirectoryW((cli.Work() + L"folder").c_str(), nullptr));
  const std::wstring jobPath = cli.Dir() + L"instructions.config";
  if (test.job != nullptr) {
    ASSERT_TRUE(WriteBytes(jobPath, test.job));
  }
  KVLO::CFileHandle lock;
  if (test.lockJob) {
    lock.Reset(::CreateFileW(jobPath.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(lock);
  }
  const std::vector<std::wstring> before = ListNames(cli.Dir());

  CliResult result = cli.Run(Expand(test.arguments, cli.Work()));
  lock.Reset();

  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.exitCode, 2u);
  EXPECT_EQ(result.out, "");
  const std::vector<std::string> lines = result.ErrLines();
  ASSERT_EQ(lines.size(), 1u) << result.err;
  EXPECT_TRUE(StartsWith(lines[0], "kvlocli: ")) << lines[0];
  // No history, no log, no job file: the directory is as it was.
  EXPECT_EQ(ListNames(cli.Dir()), before);
  if (test.job != nullptr) {
    const std::vector<unsigned char> job = ReadBytes(jobPath);
    EXPECT_EQ(std::string(job.begin(), job.end()), test.job);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CliBadInputTest, ::testing::ValuesIn(kBadInput),
                         [](const ::testing::TestParamInfo<BadInputCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(CliTest, HelpPrintsTheUsage) {
  CCliInstall cli;
  ASSERT_TRUE(cli.Ready());
  CliResult result = cli.Run(L"help");
  EXPECT_EQ(result.exitCode, 0u);
  ASSERT_FALSE(result.OutLines().empty());
  EXPECT_TRUE(StartsWith(result.OutLines()[0], "usage: kvlocli run")) << result.out;
}

// Every line comes from the resource library; without it the runner says so
// in English, whatever it was asked, and does nothing else.
TEST(CliTest, WithoutItsLibraryTheRunnerSaysSoAndEnds) {
  CCliInstall cli;
  ASSERT_TRUE(cli.Ready());
  ASSERT_TRUE(::DeleteFileW((cli.Dir() + L"kvlors.dll").c_str()));
  ASSERT_TRUE(WriteBytes(cli.Dir() + L"instructions.config", AbsentTargetJob()));
  const std::vector<std::wstring> before = ListNames(cli.Dir());
  for (const wchar_t* arguments : {L"help", L"history --last 0", L"run --look-once"}) {
    CliResult result = cli.Run(arguments);
    SCOPED_TRACE(Narrow(arguments));
    EXPECT_EQ(result.exitCode, 1u);
    EXPECT_EQ(result.out, "");
    const std::vector<std::string> lines = result.ErrLines();
    ASSERT_EQ(lines.size(), 1u) << result.err;
    EXPECT_TRUE(StartsWith(lines[0], "kvlocli: the resource library kvlors.dll")) << lines[0];
  }
  EXPECT_EQ(ListNames(cli.Dir()), before);
}

TEST(CliTest, HistoryPrintsTheNewestEventsFirst) {
  CCliInstall cli;
  ASSERT_TRUE(cli.Ready());
  const std::wstring historyPath = cli.Dir() + L"history.event";

  // Without a history file there is nothing to show, and none is made.
  CliResult empty = cli.Run(L"history --last 2");
  EXPECT_EQ(empty.exitCode, 0u);
  EXPECT_EQ(empty.OutLines(), std::vector<std::string>{"(no history)"});
  EXPECT_FALSE(FileExists(historyPath));

  // A name beyond the 8-bit range keeps the file in its UTF-8 form.
  const std::wstring disk = L"Disk \u0394\u03AF\u03C3\u03BA\u03BF\u03C2 \u2603";
  const std::string file =
      "\xEF\xBB\xBF"
      "<event id=\"1\" timestamp=\"20240311143005\"></event>\r\n"
      "<event id=\"5\" timestamp=\"20240311143007\">\r\n"
      "<detail id=\"2\">Z:</detail>\r\n"
      "</event>\r\n"
      "<event id=\"6\" timestamp=\"20240311150112\"><detail id=\"1\">-1073741248</detail>\r\n"
      "</event>\r\n"
      "<event id=\"4\" timestamp=\"20240311150200\">\r\n"
      "<detail id=\"2\">" +
      Utf8(disk) +
      "</detail>\r\n"
      "</event>\r\n";
  ASSERT_TRUE(WriteBytes(historyPath, file));

  CliResult last = cli.Run(L"history --last 2");
  EXPECT_EQ(last.exitCode, 0u) << last.err;
  const std::vector<std::string> lines = last.OutLines();
  ASSERT_EQ(lines.size(), 2u) << last.out;
  EXPECT_EQ(lines[0], "2024-03-11 15:02:00  Device attached  " + Utf8(disk));
  // The status with the system's text for it.
  EXPECT_TRUE(IsEvent(lines[1], "Backup ended", "0xC0000240 ")) << lines[1];
  EXPECT_GT(lines[1].size(), std::string("2024-03-11 15:01:12  Backup ended  0xC0000240 ").size());

  for (const wchar_t* arguments : {L"history", L"history --last 10"}) {
    CliResult all = cli.Run(arguments);
    EXPECT_EQ(all.exitCode, 0u);
    const std::vector<std::string> allLines = all.OutLines();
    ASSERT_EQ(allLines.size(), 4u) << all.out;
    EXPECT_EQ(allLines[2], "2024-03-11 14:30:07  Backup started  Z:");
    EXPECT_EQ(allLines[3], "2024-03-11 14:30:05  Program started");
  }
  // Reading left the file as it was.
  const std::vector<unsigned char> after = ReadBytes(historyPath);
  EXPECT_EQ(std::string(after.begin(), after.end()), file);
}

TEST(CliTest, DevicesListsTheVolumeTargetOfC) {
  const std::wstring volume = VolumeOfC();
  ASSERT_FALSE(volume.empty());
  CCliInstall cli;
  ASSERT_TRUE(cli.Ready());
  CliResult result = cli.Run(L"devices");
  EXPECT_EQ(result.exitCode, 0u) << result.err;
  bool found = false;
  for (const std::string& line : result.OutLines()) {
    if (Contains(line, "(C:)") && Contains(line, "  [" + Utf8(volume) + "]")) found = true;
  }
  EXPECT_TRUE(found) << result.out;
}

TEST(CliTest, AnAbsentTargetEndsWithNoSuchDevice) {
  CCliInstall cli;
  ASSERT_TRUE(cli.Ready());
  ASSERT_TRUE(WriteBytes(cli.Work() + L"job.config", AbsentTargetJob()));
  CliResult result = cli.Run(L"run --look-once --job \"" + cli.Work() + L"job.config\"");
  EXPECT_EQ(result.exitCode, 1u);
  ASSERT_FALSE(result.OutLines().empty());
  EXPECT_TRUE(StartsWith(result.OutLines().back(), "result 0xC000000E")) << result.out;
  // As for a start request without the device: no pass started, the end recorded.
  const std::vector<std::string> history = History(cli);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_TRUE(IsEvent(history[0], "Backup ended", "0xC000000E")) << history[0];
}

// Listing versions only looks: an absent target ends the command as it ends
// a pass, and nothing is recorded.
TEST(CliTest, VersionsOfAnAbsentTargetEndWithNoSuchDevice) {
  CCliInstall cli;
  ASSERT_TRUE(cli.Ready());
  ASSERT_TRUE(WriteBytes(cli.Dir() + L"instructions.config",
                         JobText(L"\\\\?\\Volume{11111111-2222-3333-4444-555555555555}\\", 1,
                                 {L"C:\\none\\*"}, L"", 4)));
  CliResult result = cli.Run(L"versions");
  EXPECT_EQ(result.exitCode, 1u);
  ASSERT_FALSE(result.OutLines().empty());
  EXPECT_TRUE(Contains(result.out, "the target is not present")) << result.out;
  EXPECT_TRUE(StartsWith(result.OutLines().back(), "result 0xC000000E")) << result.out;
  EXPECT_FALSE(FileExists(cli.Dir() + L"history.event"));
}

TEST(CliTest, CtrlCEndsTheWaitForTheTarget) {
  CCliInstall cli;
  ASSERT_TRUE(cli.Ready());
  ASSERT_TRUE(WriteBytes(cli.Dir() + L"instructions.config", AbsentTargetJob()));
  ASSERT_TRUE(cli.Start(L"run --wait", CREATE_NEW_CONSOLE));
  for (int i = 0; i < 500 && !Contains(cli.OutSoFar(), "waiting for"); ++i) ::Sleep(10);
  ASSERT_TRUE(SendCtrlC(cli.ProcessId()));
  CliResult result = cli.Wait(10000);
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.exitCode, 1u);
  ASSERT_FALSE(result.OutLines().empty());
  EXPECT_TRUE(StartsWith(result.OutLines().back(), "result 0xC0000240")) << result.out;
  const std::vector<std::string> history = History(cli);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_TRUE(IsEvent(history[0], "Backup ended", "0xC0000240")) << history[0];
}

// -------------------------------------------------------------------------
// Passes on drive C:, the target named by its volume GUID path.

class CliPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_cli.Ready());
    m_volume = VolumeOfC();
    ASSERT_FALSE(m_volume.empty());
    ASSERT_EQ(m_cli.Work().substr(0, 3), L"C:\\") << "the scratch directories are on C:";
    m_source = m_cli.Work() + L"src";
    ASSERT_TRUE(::CreateDirectoryW(m_source.c_str(), nullptr));
    // The copies mirror the path below the volume root, below the job's
    // subfolder.
    const std::wstring subfolder = m_cli.Work().substr(3) + L"out";
    m_copies = m_cli.Work() + L"out\\" + m_source.substr(3) + L"\\";
    ASSERT_TRUE(WriteBytes(m_cli.Dir() + L"instructions.config",
                           JobText(m_volume, 2, {m_source + L"\\*"}, subfolder, 4)));
  }

  void Write(const std::wstring& relative, const std::string& bytes) {
    const size_t slash = relative.find_last_of(L'\\');
    if (slash != std::wstring::npos) {
      ::CreateDirectoryW((m_source + L"\\" + relative.substr(0, slash)).c_str(), nullptr);
    }
    ASSERT_TRUE(WriteBytes(m_source + L"\\" + relative, bytes));
  }

  // The attack of the kill tests: `rounds` times, `change(round)` changes the
  // 1,000 source files (written first with version 0), then a `kvlocli run`
  // is killed at a random moment while it works (a pass that ended first
  // makes the next wait shorter, so the kills keep landing on a quick or a
  // loaded machine). The number of runs killed.
  int KillRuns(int rounds, DWORD longest, uint32_t seed,
               const std::function<bool(int file, int round)>& changes) {
    std::mt19937 random(seed);
    auto content = [&](int i, int version) {
      std::string text = std::to_string(i) + "/" + std::to_string(version);
      text.resize(random() % 24000, static_cast<char>('a' + (i + version) % 26));
      return text;
    };
    auto name = [](int i) {
      return L"d" + std::to_wstring(i % 7) + L"\\f" + std::to_wstring(i) + L".dat";
    };
    for (int i = 0; i < kKillFiles; ++i) Write(name(i), content(i, 0));
    int kills = 0;
    for (int round = 1; round <= rounds; ++round) {
      for (int i = 0; i < kKillFiles; ++i) {
        if (changes(i, round)) Write(name(i), content(i, round));
      }
      if (!m_cli.Start(L"run")) return kills;
      ::Sleep(30 + random() % longest);
      if (::WaitForSingleObject(m_cli.Process(), 0) == WAIT_TIMEOUT) {
        ::TerminateProcess(m_cli.Process(), 9);
        ++kills;
      } else {
        longest = std::max<DWORD>(longest / 2, 50);
      }
      m_cli.Wait(10000);
    }
    return kills;
  }
  static constexpr int kKillFiles = 1000;

  CCliInstall m_cli;
  std::wstring m_volume;
  std::wstring m_source;
  std::wstring m_copies;
};

TEST_F(CliPassTest, ARunCopiesTheSourcesAndRecordsThePass) {
  const std::wstring wide = L"\u0394\u03AD\u03BB\u03C4\u03B1 \u2603.txt";
  Write(L"a.txt", "alpha");
  Write(L"sub\\b.txt", std::string(100000, 'b'));
  Write(wide, "wide name");

  CliResult result = m_cli.Run(L"run");
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.exitCode, 0u) << result.out << result.err;
  ASSERT_FALSE(result.OutLines().empty());
  EXPECT_TRUE(StartsWith(result.OutLines().back(), "result 0x00000000")) << result.out;

  EXPECT_EQ(FilesBelow(m_copies), (std::vector<std::wstring>{L"a.txt", L"sub\\b.txt", wide}));
  for (const std::wstring& name : {std::wstring(L"a.txt"), std::wstring(L"sub\\b.txt"), wide}) {
    EXPECT_EQ(ReadBytes(m_copies + name), ReadBytes(m_source + L"\\" + name)) << Narrow(name);
  }
  const std::vector<std::string> history = History(m_cli);
  ASSERT_FALSE(history.empty());
  EXPECT_TRUE(IsEvent(history[0], "Backup ended", "0x00000000")) << history[0];
  EXPECT_EQ(HistoryRecords(m_cli), (std::vector<std::string>{"5 " + Utf8(m_volume), "6 0"}));
}

// A pass that ran to its end with a file it could not read: the runner says
// how many, exits with its own status, and the history's end record carries
// the pass's status.
TEST_F(CliPassTest, APassWithAFailedFileSaysSoAndExitsWithThree) {
  Write(L"a.txt", "alpha");
  Write(L"held.txt", "held");
  KVLO::CFileHandle held(::CreateFileW((m_source + L"\\held.txt").c_str(), GENERIC_READ, 0, nullptr,
                                       OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(held);
  CliResult result = m_cli.Run(L"run");
  held.Reset();
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.exitCode, 3u) << result.out << result.err;
  const std::vector<std::string> lines = result.OutLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(Contains(lines[lines.size() - 2], "failed 1")) << result.out;
  EXPECT_TRUE(StartsWith(lines.back(), "result 0xA0040703")) << result.out;
  EXPECT_EQ(FilesBelow(m_copies), (std::vector<std::wstring>{L"a.txt"}));
  EXPECT_EQ(HistoryRecords(m_cli),
            (std::vector<std::string>{"5 " + Utf8(m_volume),
                                      "6 " + std::to_string(KVLO::KVLO_STATUS_FILES_FAILED)}));
}

// A criterion on a drive that is not there: the runner names it, saves the
// others and ends with failed files; the history names it between the
// pass's start and end.
TEST_F(CliPassTest, ACriterionOnAnAbsentDriveIsNamedAndTheOthersSaved) {
  wchar_t absent = 0;
  for (wchar_t letter = L'Q'; letter <= L'Y' && absent == 0; ++letter) {
    if (!(::GetLogicalDrives() & (1u << (letter - L'A')))) absent = letter;
  }
  ASSERT_NE(absent, 0);
  const std::wstring photos = std::wstring(1, absent) + L":\\Photos\\*";
  ASSERT_TRUE(WriteBytes(m_cli.Dir() + L"instructions.config",
                         JobText(m_volume, 2, {m_source + L"\\*", photos},
                                 m_cli.Work().substr(3) + L"out", 4)));
  Write(L"a.txt", "alpha");
  CliResult result = m_cli.Run(L"run");
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.exitCode, 3u) << result.out << result.err;
  EXPECT_TRUE(Contains(result.err, Utf8(photos))) << result.err;
  EXPECT_EQ(FilesBelow(m_copies), (std::vector<std::wstring>{L"a.txt"}));
  EXPECT_EQ(HistoryRecords(m_cli),
            (std::vector<std::string>{"5 " + Utf8(m_volume), "7 " + Utf8(photos),
                                      "6 " + std::to_string(KVLO::KVLO_STATUS_FILES_FAILED)}));
}

// Two runners of one job at once (two installs of the runner, one job
// text): the second waits for the first, both succeed, nothing is torn.
TEST_F(CliPassTest, TwoRunsOfOneJobAtOnceBothSucceed) {
  for (int i = 0; i < 400; ++i) {
    Write(L"d" + std::to_wstring(i % 4) + L"\\f" + std::to_wstring(i) + L".dat",
          std::string(4000 + i * 37, static_cast<char>('a' + i % 26)));
  }
  CCliInstall second;
  ASSERT_TRUE(second.Ready());
  const std::vector<unsigned char> job = ReadBytes(m_cli.Dir() + L"instructions.config");
  ASSERT_TRUE(
      WriteBytes(second.Dir() + L"instructions.config", std::string(job.begin(), job.end())));
  ASSERT_TRUE(m_cli.Start(L"run"));
  ASSERT_TRUE(second.Start(L"run"));
  const CliResult first = m_cli.Wait(60000);
  const CliResult other = second.Wait(60000);
  ASSERT_TRUE(first.finished && other.finished);
  EXPECT_EQ(first.exitCode, 0u) << first.out << first.err;
  EXPECT_EQ(other.exitCode, 0u) << other.out << other.err;
  const std::vector<std::wstring> copies = FilesBelow(m_copies);
  ASSERT_EQ(copies, FilesBelow(m_source));
  for (const std::wstring& copy : copies) {
    ASSERT_EQ(ReadBytes(m_copies + copy), ReadBytes(m_source + L"\\" + copy)) << Narrow(copy);
  }
}

TEST_F(CliPassTest, CtrlCCancelsThePassWithoutPartialFiles) {
  // Enough files that the pass is still writing when Ctrl+C arrives.
  constexpr int kFiles = 600;
  std::string block(32768, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + 7) % 251);
  for (int i = 0; i < kFiles; ++i) {
    std::string content = std::to_string(i) + block;
    Write(L"d" + std::to_wstring(i % 3) + L"\\f" + std::to_wstring(i) + L".dat", content);
  }

  ASSERT_TRUE(m_cli.Start(L"run", CREATE_NEW_CONSOLE));
  // Ctrl+C once the first copies are there.
  for (int i = 0; i < 2000 && FilesBelow(m_copies).empty(); ++i) ::Sleep(5);
  ASSERT_TRUE(SendCtrlC(m_cli.ProcessId()));
  CliResult result = m_cli.Wait(20000);
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.exitCode, 1u);
  ASSERT_FALSE(result.OutLines().empty());
  EXPECT_TRUE(StartsWith(result.OutLines().back(), "result 0xC0000240")) << result.out;

  // Whatever was written is whole; the rest is not there at all.
  const std::vector<std::wstring> copies = FilesBelow(m_copies);
  EXPECT_LT(copies.size(), static_cast<size_t>(kFiles));
  for (const std::wstring& copy : copies) {
    ASSERT_EQ(ReadBytes(m_copies + copy), ReadBytes(m_source + L"\\" + copy)) << Narrow(copy);
  }
  const std::vector<std::string> history = History(m_cli);
  ASSERT_FALSE(history.empty());
  EXPECT_TRUE(IsEvent(history[0], "Backup ended", "0xC0000240")) << history[0];
  EXPECT_EQ(HistoryRecords(m_cli),
            (std::vector<std::string>{"5 " + Utf8(m_volume), "6 -1073741248"}));
}

// A pass killed at random moments, over and over while sources change, and
// then run to its end: every selected file equals its source, no temporary
// copy is left, and the job and the history still read.
TEST_F(CliPassTest, APassKilledAtAnyMomentIsMadeWholeByTheNext) {
  // Every file changes before each pass, so each has the whole tree to do.
  const int kills = KillRuns(12, 1000, 20261213, [](int, int) { return true; });
  EXPECT_GE(kills, 6) << "the passes ended before they could be killed";

  CliResult result = m_cli.Run(L"run", 110000);
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.exitCode, 0u) << result.out << result.err;
  const std::vector<std::wstring> copies = FilesBelow(m_copies);
  ASSERT_EQ(copies, FilesBelow(m_source));
  for (const std::wstring& copy : copies) {
    ASSERT_EQ(ReadBytes(m_copies + copy), ReadBytes(m_source + L"\\" + copy)) << Narrow(copy);
  }
  EXPECT_EQ(m_cli.Run(L"history").exitCode, 0u);
}

// The same attack on a job that makes a new version on every pass: the run
// after the kills leaves exactly one new finished version, equal to the
// source, and nothing unfinished or temporary anywhere in the versions.
TEST_F(CliPassTest, ADatedPassKilledAtAnyMomentLeavesOneWholeNewVersion) {
  const std::wstring versions = m_cli.Work() + L"out\\";
  ASSERT_TRUE(WriteBytes(m_cli.Dir() + L"instructions.config",
                         JobText(m_volume, 1, {m_source + L"\\*"}, versions.substr(3), 4)));
  // Two thirds of the files change before each pass; the others are linked.
  const int kills =
      KillRuns(10, 600, 20261214, [](int file, int round) { return file % 3 != round % 3; });
  EXPECT_GE(kills, 4) << "the passes ended before they could be killed";

  std::vector<std::wstring> before = ListNames(versions);
  CliResult result = m_cli.Run(L"run", 110000);
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.exitCode, 0u) << result.out << result.err;
  std::vector<std::wstring> after = ListNames(versions);
  std::vector<std::wstring> added;
  for (const std::wstring& folder : after) {
    EXPECT_EQ(folder.find(L"(incomplete)"), std::wstring::npos) << Narrow(folder);
    if (std::find(before.begin(), before.end(), folder) == before.end()) added.push_back(folder);
  }
  ASSERT_EQ(added.size(), 1u);
  const std::wstring copies = versions + added[0] + L"\\" + m_source.substr(3) + L"\\";
  const std::vector<std::wstring> files = FilesBelow(copies);
  ASSERT_EQ(files, FilesBelow(m_source));
  for (const std::wstring& copy : files) {
    ASSERT_EQ(ReadBytes(copies + copy), ReadBytes(m_source + L"\\" + copy)) << Narrow(copy);
  }
  // Only the versions' own marks beside the copies: no temporary copy left.
  for (const std::wstring& folder : after) {
    for (const std::wstring& file : FilesBelow(versions + folder + L"\\")) {
      EXPECT_TRUE(file == L"~kvlo.version" || file.rfind(m_source.substr(3), 0) == 0)
          << Narrow(folder + L"\\" + file);
    }
  }
}

// The versions of a dated job on drive C:, made here as the dated passes
// make them: a finished one and a newer unfinished one that shares a file
// with it through a hard link.
TEST(CliTest, VersionsListsTheDatedFoldersNewestFirst) {
  CCliInstall cli;
  ASSERT_TRUE(cli.Ready());
  const std::wstring volume = VolumeOfC();
  ASSERT_FALSE(volume.empty());
  ASSERT_EQ(cli.Work().substr(0, 3), L"C:\\") << "the scratch directories are on C:";
  // The versions lie in the job's target folder: the subfolder below the
  // volume's root.
  ASSERT_TRUE(
      WriteBytes(cli.Dir() + L"instructions.config",
                 JobText(volume, 1, {cli.Work() + L"src\\*"}, cli.Work().substr(3) + L"out", 4)));
  CliResult result = cli.Run(L"versions");
  EXPECT_EQ(result.exitCode, 0u) << result.out << result.err;
  EXPECT_EQ(result.OutLines().size(), 2u) << result.out;
  EXPECT_TRUE(StartsWith(result.OutLines().back(), "no versions in ")) << result.out;

  const std::wstring versions = cli.Work() + L"out\\";
  KVLO::CHandle folder;
  ASSERT_EQ(KVLO::OpenVersionsFolder(L"\\??\\" + versions, true, folder), STATUS_SUCCESS);
  {
    KVLO::CHandle version;
    ASSERT_EQ(KVLO::CreateVersionFolder(folder.Get(), L"20261213", version), STATUS_SUCCESS);
    version.Reset();
    const std::wstring first = versions + L"20261213 (incomplete)\\";
    ASSERT_TRUE(WriteBytes(first + L"shared.txt", "shared"));
    ASSERT_TRUE(WriteBytes(first + L"old.txt", "old!"));
    ASSERT_EQ(KVLO::FinishVersion(folder.Get(), L"20261213"), STATUS_SUCCESS);
    ASSERT_EQ(KVLO::CreateVersionFolder(folder.Get(), L"20261214093000", version), STATUS_SUCCESS);
    version.Reset();
    const std::wstring second = versions + L"20261214093000 (incomplete)\\";
    ASSERT_TRUE(::CreateDirectoryW((second + L"sub").c_str(), nullptr));
    ASSERT_TRUE(WriteBytes(second + L"sub\\new.txt", "brand new"));
    ASSERT_TRUE(::CreateHardLinkW((second + L"shared.txt").c_str(),
                                  (versions + L"20261213\\shared.txt").c_str(), nullptr));
  }
  // A folder of a version's name that the program did not make.
  ASSERT_TRUE(::CreateDirectoryW((versions + L"20261212").c_str(), nullptr));
  folder.Reset();

  result = cli.Run(L"versions --look-once");
  EXPECT_EQ(result.exitCode, 0u) << result.out << result.err;
  EXPECT_EQ(result.err, "");
  const std::vector<std::string> lines = result.OutLines();
  ASSERT_EQ(lines.size(), 4u) << result.out;
  EXPECT_EQ(lines[0], "looking for the target " + Utf8(volume));
  EXPECT_TRUE(StartsWith(lines[1], "versions in ")) << lines[1];
  EXPECT_TRUE(Contains(lines[1], Utf8(versions.substr(3)))) << lines[1];
  EXPECT_EQ(lines[2],
            "20261214093000 (incomplete)  unfinished  files 2, bytes only in this version 9");
  EXPECT_EQ(lines[3], "20261213  finished  files 2, bytes only in this version 4");
  // Nothing was written or recorded.
  EXPECT_FALSE(FileExists(cli.Dir() + L"history.event"));
  EXPECT_TRUE(FileExists(versions + L"20261214093000 (incomplete)\\sub\\new.txt"));
}

}  // namespace
}  // namespace KVLOTest
