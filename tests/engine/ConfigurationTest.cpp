#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/Handles.h"
#include "core/Status.h"
#include "engine/Configuration.h"
#include "history/EventMedium.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

using KVLO::CConfiguration;
using KVLO::CEventMedium;
using KVLO::JobConfiguration;
using KVLOTest::CScratchDir;

namespace {

const std::wstring kDiskPath =
    L"\\\\?\\usbstor#disk&ven_wd&prod_passport&rev_1.0#575833#{53f56307-b6bf-11d0-94f2-"
    L"00a0c91efb8b}";
const std::string kDiskPathBytes =
    "\\\\?\\usbstor#disk&amp;ven_wd&amp;prod_passport&amp;rev_1.0#575833#{53f56307-b6bf-11d0-94f2-"
    "00a0c91efb8b}";

// The example job: dated copies below "Documents", started when its disk is
// attached, with one command.
JobConfiguration ExampleJob() {
  JobConfiguration job;
  job.device_path = kDiskPath;
  job.device_desc = L"Backup disk";
  job.device_offset = 1048576;
  job.device_flags = 1;
  job.instruction = KVLO::InstructionCopy;
  job.parameter = KVLO::ParameterSubfolder;
  job.criteria = {L"C:\\Data\\*"};
  job.subfolder = L"Documents";
  job.command = {L"net use"};
  job.start_event = KVLO::StartEventDeviceConnected;
  return job;
}

const std::string kExampleBytes = "<device_path>" + kDiskPathBytes +
                                  "</device_path>\r\n"
                                  "<device_desc>Backup disk</device_desc>\r\n"
                                  "<device_offset>1048576</device_offset>\r\n"
                                  "<device_flags>1</device_flags>\r\n"
                                  "<instruction>1</instruction>\r\n"
                                  "<parameter>2</parameter>\r\n"
                                  "<criteria>C:\\Data\\*</criteria>\r\n"
                                  "<subfolder>Documents</subfolder>\r\n"
                                  "<command>net use</command>\r\n"
                                  "<start_event>4</start_event>\r\n";

std::string FileText(const std::wstring& path) {
  std::vector<unsigned char> bytes = KVLOTest::ReadBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

// A job file, the history it records into and the configuration over both.
struct CJobFixture {
  CScratchDir dir;
  // Each recorded event gets a second of its own, so none replaces another.
  unsigned ticks = 0;
  CEventMedium history{dir.Path(), [this] {
                         SYSTEMTIME t{};
                         t.wYear = 2024;
                         t.wMonth = 3;
                         t.wDay = 11;
                         t.wHour = 12;
                         t.wMinute = static_cast<WORD>(ticks / 60);
                         t.wSecond = static_cast<WORD>(ticks % 60);
                         ++ticks;
                         return t;
                       }};
  CConfiguration config{dir.Path(), history};

  std::wstring JobPath() const { return dir / L"instructions.config"; }
  // The details of the recorded EventJobSaved events, oldest first.
  std::vector<std::wstring> SavedResults() const {
    std::vector<std::wstring> results;
    history.ForEachNewestFirst([&](const KVLO::CEvent& e) {
      EXPECT_EQ(e.Code(), KVLO::EventJobSaved);
      EXPECT_EQ(e.DetailKind(), KVLO::DetailStatus);
      results.insert(results.begin(), e.Detail());
    });
    return results;
  }
};

// What a fresh configuration reads from `bytes`.
JobConfiguration Parse(const std::string& bytes) {
  CScratchDir dir;
  EXPECT_TRUE(KVLOTest::WriteBytes(dir / L"instructions.config", bytes));
  CEventMedium history(dir.Path());
  CConfiguration config(dir.Path(), history);
  JobConfiguration job;
  EXPECT_EQ(config.IntializeFromFile(&job), STATUS_SUCCESS);
  return job;
}

}  // namespace

TEST(Configuration, ExampleJobIsWrittenAsItsTenLinesAndReadBack) {
  CJobFixture f;
  JobConfiguration job = ExampleJob();
  ASSERT_EQ(f.config.SetCurrentConfiguration(job), STATUS_SUCCESS);
  EXPECT_EQ(FileText(f.JobPath()), kExampleBytes);
  EXPECT_EQ(f.SavedResults(), std::vector<std::wstring>{L"0"});

  // The cached job is the saved one.
  JobConfiguration cached;
  EXPECT_EQ(f.config.GetCurrentConfiguration(&cached), STATUS_SUCCESS);
  EXPECT_EQ(cached, job);
  EXPECT_TRUE(f.config.IsRunnable());
  EXPECT_EQ(f.config.GetInstruction(), KVLO::InstructionCopy);
  EXPECT_EQ(f.config.GetDevicePath(), kDiskPath);
  EXPECT_EQ(f.config.GetDeviceOffset(), 1048576u);
  EXPECT_EQ(f.config.GetSubfolder(), L"Documents");
  EXPECT_EQ(f.config.GetParameter(), KVLO::ParameterSubfolder);
  EXPECT_EQ(f.config.GetStartEvent(), KVLO::StartEventDeviceConnected);
  EXPECT_EQ(f.config.GetDelay(), 0);
  std::vector<std::wstring> list = {L"old", L"entries"};
  EXPECT_EQ(f.config.GetCriteria(list), STATUS_SUCCESS);
  EXPECT_EQ(list, job.criteria);
  EXPECT_EQ(f.config.GetCommands(list), STATUS_SUCCESS);
  EXPECT_EQ(list, job.command);

  // The next start of the program reads the same job from the file.
  CEventMedium history(f.dir.Path());
  CConfiguration next(f.dir.Path(), history);
  JobConfiguration loaded;
  EXPECT_EQ(next.GetCurrentConfiguration(&loaded), STATUS_SUCCESS);
  EXPECT_EQ(loaded, job);
}

// Hostile values go through a save and a load as they are and add no
// element: a disk's label with tags (NTFS allows them), ampersands and
// escapes of its own. A value with a line break is refused whole, and the
// file of an earlier build (ampersands unescaped) reads as before. The file
// lets only administrators, the system and the account read it.
TEST(Configuration, HostileValuesRoundTripAsThemselves) {
  const std::wstring hostile[] = {
      L"Stick<command>x.exe</command>",
      L"</device_desc>",
      L"a & b && c &amp; &lt;x&gt; &#10;",
      L"<event id=\"6\" timestamp=\"20991231000000\"><detail id=\"1\">0</detail></event>",
  };
  for (const std::wstring& value : hostile) {
    CJobFixture f;
    JobConfiguration job = ExampleJob();
    job.device_desc = value;
    job.criteria = {L"C:\\" + value};
    job.command = {L"echo " + value};
    ASSERT_EQ(f.config.SetCurrentConfiguration(job), STATUS_SUCCESS) << KVLOTest::Narrow(value);
    const std::string text = FileText(f.JobPath());
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 10) << text;
    EXPECT_EQ(text.find("<command>x.exe"), std::string::npos) << text;
    CEventMedium history(f.dir.Path());
    CConfiguration next(f.dir.Path(), history);
    JobConfiguration loaded;
    ASSERT_EQ(next.IntializeFromFile(&loaded), STATUS_SUCCESS);
    EXPECT_EQ(loaded, job) << KVLOTest::Narrow(value);
  }

  CJobFixture f;
  ASSERT_EQ(f.config.SetCurrentConfiguration(ExampleJob()), STATUS_SUCCESS);
  for (const wchar_t* broken : {L"a\rb", L"a\nb", L"a\r\n<command>x</command>"}) {
    JobConfiguration job = ExampleJob();
    job.command.push_back(broken);
    EXPECT_EQ(f.config.SetCurrentConfiguration(job), STATUS_ILLEGAL_CHARACTER);
    EXPECT_EQ(FileText(f.JobPath()), kExampleBytes);
  }
  // Every local user could read the commands' passwords otherwise.
  EXPECT_FALSE(KVLOTest::OthersHaveAccess(f.JobPath()));

  std::string earlier = kExampleBytes;
  for (size_t at = earlier.find("&amp;"); at != std::string::npos; at = earlier.find("&amp;")) {
    earlier.replace(at, 5, "&");
  }
  EXPECT_EQ(Parse(earlier), ExampleJob());
}

TEST(Configuration, ElementsAreWrittenInOrderAndOnlyUnderTheirConditions) {
  JobConfiguration full;
  full.device_path = L"Z:";
  full.device_desc = L"";
  full.device_offset = 18446744073709551615ull;
  full.device_flags = -2;
  full.instruction = KVLO::InstructionSynchron;
  full.parameter = 65535;
  full.criteria = {L"C:\\A\\*", L"", L"D:\\B\\*.doc"};
  full.command = {L"echo one", L"echo two"};
  full.start_event = KVLO::StartEventWeekly;
  full.weekday = KVLO::WeekdayMonday | KVLO::WeekdayFriday;
  full.date = L"3/11/2024";
  full.time = L"2:30:00 PM";
  full.recur = 2;
  full.delay = 15;
  full.display_settings = 3;
  full.keep_versions = KVLO::KeepVersionsAll;
  full.overdue_days = 14;

  // Without a start event none of the six schedule elements is written,
  // whatever the fields hold; the empty subfolder is left out.
  JobConfiguration unscheduled = full;
  unscheduled.start_event = KVLO::StartEventNone;

  struct Case {
    const char* name;
    JobConfiguration job;
    std::string bytes;
  } cases[] = {
      {"full", full,
       "<device_path>Z:</device_path>\r\n"
       "<device_desc></device_desc>\r\n"
       "<device_offset>18446744073709551615</device_offset>\r\n"
       "<device_flags>-2</device_flags>\r\n"
       "<instruction>3</instruction>\r\n"
       "<parameter>65535</parameter>\r\n"
       "<criteria>C:\\A\\*</criteria>\r\n"
       "<criteria></criteria>\r\n"
       "<criteria>D:\\B\\*.doc</criteria>\r\n"
       "<command>echo one</command>\r\n"
       "<command>echo two</command>\r\n"
       "<start_event>3</start_event>\r\n"
       "<weekday>34</weekday>\r\n"
       "<date>3/11/2024</date>\r\n"
       "<time>2:30:00 PM</time>\r\n"
       "<recur>2</recur>\r\n"
       "<delay>15</delay>\r\n"
       "<display_settings>3</display_settings>\r\n"
       "<keep_versions>1</keep_versions>\r\n"
       "<overdue_days>14</overdue_days>\r\n"},
      {"unscheduled", unscheduled,
       "<device_path>Z:</device_path>\r\n"
       "<device_desc></device_desc>\r\n"
       "<device_offset>18446744073709551615</device_offset>\r\n"
       "<device_flags>-2</device_flags>\r\n"
       "<instruction>3</instruction>\r\n"
       "<parameter>65535</parameter>\r\n"
       "<criteria>C:\\A\\*</criteria>\r\n"
       "<criteria></criteria>\r\n"
       "<criteria>D:\\B\\*.doc</criteria>\r\n"
       "<command>echo one</command>\r\n"
       "<command>echo two</command>\r\n"
       "<display_settings>3</display_settings>\r\n"
       "<keep_versions>1</keep_versions>\r\n"
       "<overdue_days>14</overdue_days>\r\n"},
      {"empty", JobConfiguration{},
       "<device_path></device_path>\r\n"
       "<device_desc></device_desc>\r\n"
       "<device_offset>0</device_offset>\r\n"
       "<device_flags>0</device_flags>\r\n"
       "<instruction>0</instruction>\r\n"
       "<parameter>0</parameter>\r\n"},
  };
  for (const Case& c : cases) {
    CJobFixture f;
    ASSERT_EQ(f.config.SetCurrentConfiguration(c.job), STATUS_SUCCESS) << c.name;
    EXPECT_EQ(FileText(f.JobPath()), c.bytes) << c.name;
  }

  // Read back, the full job loses only its empty criterion.
  JobConfiguration expected = full;
  expected.criteria = {L"C:\\A\\*", L"D:\\B\\*.doc"};
  EXPECT_EQ(Parse(cases[0].bytes), expected);
}

TEST(Configuration, LineParsing) {
  JobConfiguration empty;
  struct Case {
    const char* name;
    std::string bytes;
    JobConfiguration expected;
  } cases[] = {
      {"an empty instruction gives 0",
       "<instruction>2</instruction>\r\n<instruction></instruction>\r\n", empty},
      {"an empty offset leaves the offset",
       "<device_offset>77</device_offset>\r\n<device_offset></device_offset>\r\n",
       JobConfiguration{.device_offset = 77}},
      {"empty strings leave the strings",
       "<device_path>P</device_path>\r\n<device_path></device_path>\r\n"
       "<subfolder>S</subfolder>\r\n<subfolder></subfolder>\r\n",
       JobConfiguration{.device_path = L"P", .subfolder = L"S"}},
      // A line is one element from its start to its end, as it is written:
      // tags anywhere else belong to the value (earlier builds wrote values
      // unescaped, a disk's label with tags in it included).
      {"two elements on one line are none", "<parameter>3</parameter><recur>2</recur>\r\n", empty},
      {"a value runs to the end tag at the line's end",
       "<criteria>C:\\a</criteria>b</criteria>\r\n<command>x</command></command>\r\n",
       JobConfiguration{.criteria = {L"C:\\a</criteria>b"}, .command = {L"x</command>"}}},
      {"one entry per line",
       "<criteria>A</criteria><criteria>B</criteria>\r\n<criteria>C</criteria>\r\n",
       JobConfiguration{.criteria = {L"A</criteria><criteria>B", L"C"}}},
      {"a label of an earlier build holding tags makes no command",
       "<device_desc>Stick<command>x.exe</command></device_desc>\r\n"
       " <command>indented</command>\r\n",
       JobConfiguration{.device_desc = L"Stick<command>x.exe</command>"}},
      {"escaped characters, and an ampersand of an earlier build as it was",
       "<command>a &amp;&lt;&gt; b & c &amp</command>\r\n",
       JobConfiguration{.command = {L"a &<> b & c &amp"}}},
      {"an empty criterion is dropped", "<criteria></criteria>\r\n<criteria>D:\\*</criteria>\r\n",
       JobConfiguration{.criteria = {L"D:\\*"}}},
      {"65535 is kept", "<parameter>65535</parameter>\r\n", JobConfiguration{.parameter = 65535}},
      {"16-bit fields keep the low 16 bits",
       "<parameter>65536</parameter>\r\n<weekday>65537</weekday>\r\n"
       "<display_settings>-1</display_settings>\r\n",
       JobConfiguration{.parameter = 0, .weekday = 1, .display_settings = 65535}},
      {"numbers stop at the first non-digit",
       "<instruction>2abc</instruction>\r\n<device_flags> -5x</device_flags>\r\n"
       "<device_offset>12ab</device_offset>\r\n<delay>x5</delay>\r\n",
       JobConfiguration{.instruction = 2, .device_offset = 12, .device_flags = -5}},
      {"malformed lines and other tags are skipped",
       "</recur>2<recur>\r\n<recur>3\r\n<other>1</other>\r\nplain text\r\n"
       "<start_event>5</start_event>\r\n",
       JobConfiguration{.start_event = 5}},
      {"LF line ends and a last line without line end",
       "<instruction>1</instruction>\n<delay>9</delay>",
       JobConfiguration{.instruction = 1, .delay = 9}},
      {"the versions and overdue elements are read",
       "<keep_versions>1</keep_versions>\r\n<overdue_days>30</overdue_days>\r\n",
       JobConfiguration{.keep_versions = KVLO::KeepVersionsAll, .overdue_days = 30}},
      {"the schedule elements are read without a start event",
       "<weekday>4</weekday>\r\n<date>d</date>\r\n<time>t</time>\r\n",
       JobConfiguration{.weekday = 4, .date = L"d", .time = L"t"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Parse(c.bytes), c.expected) << c.name;
  }
}

TEST(Configuration, AJobWithoutTheNewerElementsKeepsThinnedVersionsAndWarnsAfterAWeek) {
  // A job file of an older build: neither element; it reads as the defaults.
  const JobConfiguration older = Parse(
      "<device_path>Z:</device_path>\r\n<instruction>1</instruction>\r\n"
      "<criteria>C:\\A\\*</criteria>\r\n<start_event>4</start_event>\r\n");
  EXPECT_EQ(older.keep_versions, KVLO::KeepVersionsThinned);
  EXPECT_EQ(older.overdue_days, 0);
  EXPECT_EQ(older.OverdueDays(), KVLO::kDefaultOverdueDays);
  // The days in effect: the default for "not set" and anything out of range.
  const std::pair<int32_t, int32_t> days[] = {{0, 7}, {1, 1}, {30, 30}, {365, 365},
                                              {366, 7}, {-3, 7}};
  for (const auto& [stored, effective] : days) {
    EXPECT_EQ(JobConfiguration{.overdue_days = stored}.OverdueDays(), effective) << stored;
  }
}

TEST(Configuration, Runnable) {
  struct Case {
    const char* name;
    JobConfiguration job;
    bool runnable;
  } cases[] = {
      {"device connected without a device path",
       JobConfiguration{.instruction = 1, .criteria = {L"C:\\*"}, .start_event = 4}, false},
      {"files changed without a device path",
       JobConfiguration{.instruction = 1, .criteria = {L"C:\\*"}, .start_event = 5}, true},
      {"commands only", JobConfiguration{.command = {L"net use"}, .start_event = 2}, true},
      {"no start event",
       JobConfiguration{.instruction = 1, .device_path = L"Z:", .criteria = {L"C:\\*"}}, false},
      {"instruction without criteria",
       JobConfiguration{.instruction = 1, .device_path = L"Z:", .start_event = 4}, false},
      {"criteria without instruction",
       JobConfiguration{.device_path = L"Z:", .criteria = {L"C:\\*"}, .start_event = 4}, false},
      {"device connected with a device path",
       JobConfiguration{
           .instruction = 3, .device_path = L"Z:", .criteria = {L"C:\\*"}, .start_event = 4},
       true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CConfiguration::IsRunnable(c.job), c.runnable) << c.name;
    CJobFixture f;
    ASSERT_EQ(f.config.SetCurrentConfiguration(c.job), STATUS_SUCCESS);
    EXPECT_EQ(f.config.IsRunnable(), c.runnable) << c.name;
  }
}

TEST(Configuration, NoFileLeavesTheGivenJobAndIsTriedAgain) {
  CJobFixture f;
  KVLOTest::CLogCapture log;
  JobConfiguration job = ExampleJob();
  EXPECT_EQ(f.config.IntializeFromFile(&job), STATUS_NO_SUCH_FILE);
  EXPECT_EQ(job, ExampleJob());
  EXPECT_EQ(f.config.GetCurrentConfiguration(&job), STATUS_NO_SUCH_FILE);
  EXPECT_EQ(job, ExampleJob());
  EXPECT_FALSE(f.config.IsRunnable());
  EXPECT_TRUE(log.Contains("Configuration", L"Intialize from config file c000000f"));
  EXPECT_TRUE(log.Contains("Configuration", L"GetCurrentConfiguratione c000000f"));

  // While the cached job is empty every read goes to the file again.
  ASSERT_TRUE(KVLOTest::WriteBytes(f.JobPath(), "<device_path>Z:</device_path>\r\n"));
  EXPECT_EQ(f.config.GetCurrentConfiguration(&job), STATUS_SUCCESS);
  EXPECT_EQ(job, JobConfiguration{.device_path = L"Z:"});
  ASSERT_TRUE(KVLOTest::WriteBytes(f.JobPath(), kExampleBytes));
  EXPECT_EQ(f.config.GetCurrentConfiguration(&job), STATUS_SUCCESS);
  EXPECT_EQ(job, ExampleJob());
  EXPECT_TRUE(log.Contains("Configuration", L"IntializeFromFile() device id '" + kDiskPath + L"'"));
  EXPECT_TRUE(log.Contains("Configuration", L"IntializeFromFile() criteria 'C:\\Data\\*'"));
  EXPECT_TRUE(log.Contains("Configuration", L"IntializeFromFile() start event '4'"));
  EXPECT_TRUE(log.Contains("Configuration", L"GetCurrentConfiguratione 00000000"));

  // Once loaded, the file is not read again.
  ASSERT_TRUE(KVLOTest::WriteBytes(f.JobPath(), "<instruction>2</instruction>\r\n"));
  EXPECT_EQ(f.config.GetCurrentConfiguration(&job), STATUS_SUCCESS);
  EXPECT_EQ(job, ExampleJob());
  // A null job only makes sure the cached job is loaded.
  EXPECT_EQ(f.config.GetCurrentConfiguration(nullptr), STATUS_SUCCESS);
}

TEST(Configuration, FailedSaveKeepsThePreviousJobAndIsRecordedWithItsReason) {
  CJobFixture f;
  KVLOTest::CLogCapture log;
  ASSERT_EQ(f.config.SetCurrentConfiguration(ExampleJob()), STATUS_SUCCESS);

  NTSTATUS failed = STATUS_SUCCESS;
  JobConfiguration other = ExampleJob();
  other.instruction = KVLO::InstructionSynchron;
  other.criteria.push_back(L"D:\\*");
  {
    // Another program holds the file without sharing it.
    KVLO::CFileHandle holder(::CreateFileW(f.JobPath().c_str(), GENERIC_READ, 0, nullptr,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(holder);
    failed = f.config.SetCurrentConfiguration(other);
    EXPECT_FALSE(NT_SUCCESS(failed));
    EXPECT_NE(failed, STATUS_UNSUCCESSFUL) << "the status says which step failed";
    // The previous job is still the one in effect: on disk and cached.
    EXPECT_EQ(f.config.IsRunnable(), CConfiguration::IsRunnable(ExampleJob()));
    EXPECT_EQ(f.config.GetInstruction(), ExampleJob().instruction);
    std::vector<std::wstring> criteria = {L"x"};
    f.config.GetCriteria(criteria);
    EXPECT_EQ(criteria, ExampleJob().criteria);
  }
  // Both saves are in the history, the failed one with its status.
  EXPECT_EQ(f.SavedResults(),
            (std::vector<std::wstring>{L"0", std::to_wstring(static_cast<int32_t>(failed))}));
  EXPECT_TRUE(log.Contains("Configuration", L"Intialize to config file 00000000"));
  wchar_t bits[16];
  std::swprintf(bits, 16, L"%08lx", KVLO::StatusBits(failed));
  EXPECT_TRUE(log.Contains("Configuration", std::wstring(L"Intialize to config file ") + bits));

  // The next reader gets the previous contents of the file.
  JobConfiguration job;
  EXPECT_EQ(f.config.GetCurrentConfiguration(&job), STATUS_SUCCESS);
  EXPECT_EQ(job, ExampleJob());
  EXPECT_EQ(FileText(f.JobPath()), kExampleBytes);
  EXPECT_EQ(KVLOTest::ListNames(f.dir.Path()),
            (std::vector<std::wstring>{L"history.event", L"instructions.config"}));
}

TEST(Configuration, SaveInAMissingDirectoryFails) {
  CScratchDir dir;
  CEventMedium history(dir.Path());
  CConfiguration config(dir / L"missing", history);
  const NTSTATUS failed = config.SetCurrentConfiguration(ExampleJob());
  EXPECT_FALSE(NT_SUCCESS(failed));
  const std::vector<KVLO::CEvent> events = history.EventsNewestFirst();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Code(), KVLO::EventJobSaved);
  EXPECT_EQ(events[0].Detail(), std::to_wstring(static_cast<int32_t>(failed)));
}

TEST(Configuration, TextOutsideLatin1MakesTheWholeFileUtf8WithAMark) {
  CJobFixture f;
  JobConfiguration job = ExampleJob();
  job.criteria = {L"C:\\\u0414\u043E\u043A\u0443\u043C\u0435\u043D\u0442\u044B\\*",
                  L"D:\\\u5199\u771F\\\U0001F4F7*.jpg"};
  job.device_desc = L"\u5916\u4ED8\u3051\u30C7\u30A3\u30B9\u30AF";
  job.subfolder = L"Gr\u00F6\u00DFe";
  ASSERT_EQ(f.config.SetCurrentConfiguration(job), STATUS_SUCCESS);
  std::string bytes = FileText(f.JobPath());
  EXPECT_EQ(bytes.compare(0, 16, "\xEF\xBB\xBF<device_path>"), 0);
  EXPECT_NE(bytes.find("<device_desc>\xE5\xA4\x96\xE4\xBB\x98\xE3\x81\x91\xE3\x83\x87\xE3\x82\xA3"
                       "\xE3\x82\xB9\xE3\x82\xAF</device_desc>\r\n<device_offset>"),
            std::string::npos);
  EXPECT_NE(bytes.find("<criteria>C:\\\xD0\x94\xD0\xBE\xD0\xBA\xD1\x83\xD0\xBC\xD0\xB5\xD0\xBD"
                       "\xD1\x82\xD1\x8B\\*</criteria>\r\n"),
            std::string::npos);
  EXPECT_NE(
      bytes.find("<criteria>D:\\\xE5\x86\x99\xE7\x9C\x9F\\\xF0\x9F\x93\xB7*.jpg</criteria>\r\n"),
      std::string::npos);
  // In a marked file even the characters up to 255 are UTF-8.
  EXPECT_NE(bytes.find("<subfolder>Gr\xC3\xB6\xC3\x9F"
                       "e</subfolder>\r\n"),
            std::string::npos);
  // Everything after the non-Latin values is still there.
  EXPECT_NE(bytes.find("<start_event>4</start_event>\r\n"), std::string::npos);
  EXPECT_EQ(Parse(bytes), job);

  // A lone surrogate has no UTF-8 form: it is saved as U+FFFD.
  job.subfolder = std::wstring(L"a") + wchar_t(0xD800) + L"b";
  ASSERT_EQ(f.config.SetCurrentConfiguration(job), STATUS_SUCCESS);
  EXPECT_NE(FileText(f.JobPath())
                .find("<subfolder>a\xEF\xBF\xBD"
                      "b</subfolder>\r\n"),
            std::string::npos);
  EXPECT_EQ(Parse(FileText(f.JobPath())).subfolder, L"a\uFFFDb");
}

// Latin-1 text whose bytes look like UTF-8 of another character, saved
// alone (one byte per character, no mark) and beside a character above 255
// (the whole file UTF-8 with the mark): every value reads back as saved.
TEST(Configuration, TextThatLooksLikeUtf8ReadsBackAsSaved) {
  struct Case {
    std::wstring text;
    std::string oneByte;  // its bytes in a file without mark
    std::string utf8;     // its bytes in a marked file
  } cases[] = {
      // "C:\CafÉ" and a no-break space: C9 A0 would be U+0260.
      {L"C:\\Caf\u00C9\u00A0", "C:\\Caf\xC9\xA0", "C:\\Caf\xC3\x89\xC2\xA0"},
      // C4 B0 would be U+0130; DF BF U+07FF.
      {L"\u00C4\u00B0", "\xC4\xB0", "\xC3\x84\xC2\xB0"},
      {L"\u00DF\u00BF", "\xDF\xBF", "\xC3\x9F\xC2\xBF"},
      // Three and four bytes: U+4E2D, U+1F600, U+10FFFF.
      {L"\u00E4\u00B8\u00AD", "\xE4\xB8\xAD", "\xC3\xA4\xC2\xB8\xC2\xAD"},
      {L"\u00F0\u009F\u0098\u0080", "\xF0\x9F\x98\x80", "\xC3\xB0\xC2\x9F\xC2\x98\xC2\x80"},
      {L"\u00F4\u008F\u00BF\u00BF", "\xF4\x8F\xBF\xBF", "\xC3\xB4\xC2\x8F\xC2\xBF\xC2\xBF"},
      // The byte-order mark's own bytes at the start of a value.
      {L"\u00EF\u00BB\u00BF", "\xEF\xBB\xBF", "\xC3\xAF\xC2\xBB\xC2\xBF"},
  };
  for (const Case& c : cases) {
    const std::string name = KVLOTest::Narrow(c.text);
    {
      CJobFixture f;
      JobConfiguration job = ExampleJob();
      job.device_desc = c.text;
      job.criteria = {c.text};
      ASSERT_EQ(f.config.SetCurrentConfiguration(job), STATUS_SUCCESS) << name;
      std::string bytes = FileText(f.JobPath());
      EXPECT_EQ(bytes.compare(0, 13, "<device_path>"), 0) << name;
      EXPECT_NE(bytes.find("<device_desc>" + c.oneByte + "</device_desc>\r\n"), std::string::npos)
          << name;
      EXPECT_NE(bytes.find("<criteria>" + c.oneByte + "</criteria>\r\n"), std::string::npos)
          << name;
      EXPECT_EQ(Parse(bytes), job) << name;
    }
    {
      CJobFixture f;
      JobConfiguration job = ExampleJob();
      job.device_desc = c.text;
      job.criteria = {c.text, L"D:\\\u4E2D\u6587"};
      ASSERT_EQ(f.config.SetCurrentConfiguration(job), STATUS_SUCCESS) << name;
      std::string bytes = FileText(f.JobPath());
      EXPECT_EQ(bytes.compare(0, 16, "\xEF\xBB\xBF<device_path>"), 0) << name;
      EXPECT_NE(bytes.find("<criteria>" + c.utf8 + "</criteria>\r\n"), std::string::npos) << name;
      EXPECT_EQ(Parse(bytes), job) << name;
    }
  }

  // A file of the earlier form, one byte per character, reads unchanged,
  // whatever its bytes look like.
  JobConfiguration earlier = Parse(
      "<device_desc>M\xFCller \xC9\xA0</device_desc>\r\n"
      "<criteria>C:\\Gr\xF6\xDF"
      "e\\*</criteria>\r\n"
      "<criteria>C:\\\xC3\xBC\\\xE4\xB8\xAD\\\xF0\x9F\x98\x80</criteria>\r\n"
      "<subfolder>\xEF\xBB\xBF</subfolder>\r\n");
  EXPECT_EQ(earlier.device_desc, L"M\u00FCller \u00C9\u00A0");
  EXPECT_EQ(earlier.criteria,
            (std::vector<std::wstring>{
                L"C:\\Gr\u00F6\u00DFe\\*",
                L"C:\\\u00C3\u00BC\\\u00E4\u00B8\u00AD\\\u00F0\u009F\u0098\u0080"}));
  EXPECT_EQ(earlier.subfolder, L"\u00EF\u00BB\u00BF");
}

// A crash at any moment of a save leaves what a reader sees at that moment.
// The reader must only ever find the previous job or the new one, whole.
TEST(Configuration, AReaderNeverSeesAPartlyWrittenJob) {
  CJobFixture f;
  JobConfiguration jobs[2] = {ExampleJob(), ExampleJob()};
  for (int i = 0; i < 400; ++i) {
    jobs[0].criteria.push_back(L"C:\\First\\" + std::to_wstring(i) + L"\\*");
    jobs[1].criteria.push_back(L"D:\\Second\\" + std::to_wstring(i) + L"\\*");
  }
  std::string whole[2];
  for (int i = 1; i >= 0; --i) {
    ASSERT_EQ(f.config.SetCurrentConfiguration(jobs[i]), STATUS_SUCCESS);
    whole[i] = FileText(f.JobPath());
  }

  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop.load()) {
      KVLO::CFileHandle file(::CreateFileW(f.JobPath().c_str(), GENERIC_READ,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
      if (!file) continue;  // in use at this moment
      std::string text;
      char buffer[65536];
      DWORD read = 0;
      while (::ReadFile(file.Get(), buffer, sizeof(buffer), &read, nullptr) && read > 0) {
        text.append(buffer, read);
      }
      ++reads;
      if (text != whole[0] && text != whole[1]) ++torn;
    }
  });
  int saved = 0;
  for (int i = 0; i < 40; ++i) {
    // A save may fail while the reader holds the file; then the file keeps
    // the previous job.
    if (f.config.SetCurrentConfiguration(jobs[i % 2]) == STATUS_SUCCESS) ++saved;
  }
  stop = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads; " << saved << " saves";
  EXPECT_EQ(f.config.SetCurrentConfiguration(jobs[0]), STATUS_SUCCESS);
  EXPECT_EQ(FileText(f.JobPath()), whole[0]);
  // Every failed save removed its temporary file.
  EXPECT_EQ(KVLOTest::ListNames(f.dir.Path()),
            (std::vector<std::wstring>{L"history.event", L"instructions.config"}));
}
