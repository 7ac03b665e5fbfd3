/*
 * Tests CLogFile, which writes lines into !KVLO.log in the directory it is given. Nothing is
 * written until Open succeeds. Open puts the program path on the first line and may add a version
 * line, and BodyLines drops both before the checks. Each line starts with a bracketed 14-digit
 * stamp and a bracketed hex thread id, and WriteLog adds the module and number from its
 * LogLocation. The tests check that the file is UTF-16 with a single byte-order mark and CR LF
 * line ends, and that lines from several threads, several handles or a thread killed mid-write
 * land whole.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cwctype>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Watchdog.h"
#include "core/LogFile.h"
#include "core/Status.h"
#include "core/ThreadObject.h"
#include "support/TestSupport.h"

using KVLO::CLogFile;
using KVLO::LogLocation;
using KVLOTest::CScratchDir;

namespace {

// Splits on CR LF. Text after the last CR LF, a line not yet ended, is dropped.
std::vector<std::wstring> Lines(const std::wstring& text) {
  std::vector<std::wstring> lines;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(L"\r\n", start);
    if (end == std::wstring::npos) break;
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

std::wstring Hex(DWORD value) {
  wchar_t buffer[16];
  // At least four lowercase hex digits, as the log prints thread ids: 5 gives "0005" and 0x12345
  // gives "12345".
  swprintf(buffer, 16, L"%04x", static_cast<unsigned>(value));
  return buffer;
}

// Lines after the two Open writes (program name, and version when present).
std::vector<std::wstring> BodyLines(const std::wstring& path) {
  std::vector<std::wstring> lines = Lines(KVLOTest::ReadUtf16(path));
  // The first line is the program path written by Open.
  lines.erase(lines.begin(), lines.begin() + 1);
  if (!lines.empty() && lines.front().find(L"] Version ") != std::wstring::npos) {
    lines.erase(lines.begin());
  }
  return lines;
}

// Whether `line` is a whole located line "[14 digits] [hex]module(n) payload".
bool WholeLine(const std::wstring& line, const std::wstring& module, const std::wstring& payload) {
  // Layout by index: 0 is '[', 1 to 14 are digits, 15 to 17 are "] [", and hex digits start at 18,
  // as in "[12345678901234] [1a2b]Storage(42) text".
  if (line.size() < 20 || line[0] != L'[' || line.compare(15, 3, L"] [") != 0) return false;
  for (size_t i = 1; i < 15; ++i) {
    if (!std::iswdigit(line[i])) return false;
  }
  size_t at = 18;
  while (at < line.size() && std::iswxdigit(line[at])) ++at;
  // At least one hex digit, closed by ']'.
  if (at == 18 || at >= line.size() || line[at] != L']') return false;
  ++at;
  if (line.compare(at, module.size() + 1, module + L"(") != 0) return false;
  at += module.size() + 1;
  size_t digits = at;
  while (at < line.size() && std::iswdigit(line[at])) ++at;
  // The number needs at least one digit and must be followed by ") ". The payload must then match
  // to the end of the line.
  if (at == digits || line.compare(at, 2, L") ") != 0) return false;
  return line.compare(at + 2, std::wstring::npos, payload) == 0;
}

}  // namespace

TEST(LogFile, ClosedLogCreatesNothing) {
  CScratchDir dir;
  CLogFile log(dir.Path());
  EXPECT_FALSE(log.IsOpen());
  // Both writes go to a log that was never opened and must not create the file.
  log.WritePlain(L"never %s", L"written");
  log.WriteLog(LogLocation{"Storage", 1, 1}, L"never");
  EXPECT_FALSE(KVLOTest::FileExists(dir / L"!KVLO.log"));
}

TEST(LogFile, LineShapes) {
  CScratchDir dir;
  CLogFile log(dir.Path());
  ASSERT_EQ(log.Open(), STATUS_SUCCESS);
  ASSERT_TRUE(log.IsOpen());

  log.WritePlain(L"plain %s %d", L"text", 7);
  // The thread id in a located line comes from the LogLocation (0x1a2b printed as "1a2b"), not
  // from the caller. Plain lines carry the calling thread's id.
  log.WriteLog(LogLocation{"Storage", 42, 0x1a2b}, L"NtOpenFile() '%s' %08x", L"\\??\\C:\\x",
               static_cast<unsigned>(STATUS_ACCESS_DENIED));
  log.WriteLog(LogLocation{"Worker", 7, 0x5}, L"%s", L"");
  // %S takes a narrow string and %I64u a 64-bit value, here the largest one.
  log.WriteLog(LogLocation{"Worker", 8, 0x12345}, L"narrow %S and %I64u", "abc",
               18446744073709551615ull);

  std::vector<std::wstring> lines = BodyLines(dir / L"!KVLO.log");
  ASSERT_EQ(lines.size(), 4u);
  std::wstring tid = Hex(::GetCurrentThreadId());
  std::wregex plain(L"^\\[[0-9]{14}\\] \\[" + tid + L"\\] plain text 7$");
  EXPECT_TRUE(std::regex_match(lines[0], plain)) << KVLOTest::Narrow(lines[0]);
  std::wregex located(
      L"^\\[[0-9]{14}\\] \\[1a2b\\]Storage\\(42\\) NtOpenFile\\(\\) '\\\\\\?\\?\\\\C:\\\\x' "
      L"c0000022$");
  EXPECT_TRUE(std::regex_match(lines[1], located)) << KVLOTest::Narrow(lines[1]);
  // An empty message: prefix and location directly followed by the line end.
  std::wregex empty(L"^\\[[0-9]{14}\\] \\[0005\\]Worker\\(7\\)$");
  EXPECT_TRUE(std::regex_match(lines[2], empty)) << KVLOTest::Narrow(lines[2]);
  std::wregex wide(
      L"^\\[[0-9]{14}\\] \\[12345\\]Worker\\(8\\) narrow abc and 18446744073709551615$");
  EXPECT_TRUE(std::regex_match(lines[3], wide)) << KVLOTest::Narrow(lines[3]);
}

TEST(LogFile, OpenWritesProgramNameFirstIntoAFileOthersCannotRead) {
  CScratchDir dir;
  CLogFile log(dir.Path());
  ASSERT_EQ(log.Open(), STATUS_SUCCESS);
  // Commands and paths land in it: only administrators, the system and the
  // account may read it.
  EXPECT_FALSE(KVLOTest::OthersHaveAccess(dir / L"!KVLO.log"));
  std::vector<std::wstring> lines = Lines(KVLOTest::ReadUtf16(dir / L"!KVLO.log"));
  ASSERT_GE(lines.size(), 1u);
  wchar_t exe[MAX_PATH + 1] = {};
  ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
  // The program path follows the stamp's closing bracket and a space.
  EXPECT_NE(lines[0].find(std::wstring(L"] ") + exe), std::wstring::npos)
      << KVLOTest::Narrow(lines[0]);
}

TEST(LogFile, MessageLengthBoundary) {
  CScratchDir dir;
  CLogFile log(dir.Path());
  ASSERT_EQ(log.Open(), STATUS_SUCCESS);
  // 999999 characters is the longest message kept. One more makes LastMessageLength -1, and the
  // line is written with prefix and location only.
  std::wstring fits(999999, L'a');
  std::wstring tooLong(1000000, L'b');
  log.WriteLog(LogLocation{"Test", 1, 1}, L"%s", fits.c_str());
  EXPECT_EQ(log.LastMessageLength(), 999999);
  log.WriteLog(LogLocation{"Test", 2, 1}, L"%s", tooLong.c_str());
  EXPECT_EQ(log.LastMessageLength(), -1);

  std::vector<std::wstring> lines = BodyLines(dir / L"!KVLO.log");
  ASSERT_EQ(lines.size(), 2u);
  // 8 is the length of "Test(1) ", so what follows is the whole message.
  EXPECT_EQ(lines[0].substr(lines[0].find(L"Test(1) ") + 8), fits);
  std::wregex bare(L"^\\[[0-9]{14}\\] \\[0001\\]Test\\(2\\)$");
  EXPECT_TRUE(std::regex_match(lines[1], bare)) << KVLOTest::Narrow(lines[1].substr(0, 80));
}

TEST(LogFile, Utf16WithByteOrderMarkOnceAcrossOpens) {
  CScratchDir dir;
  {
    CLogFile first(dir.Path());
    ASSERT_EQ(first.Open(), STATUS_SUCCESS);
    first.WritePlain(L"first run \x00e9\x4e2d");
    // A line feed inside a message reaches the disk as CR LF, like the line end.
    first.WritePlain(L"two\nparts");
  }
  {
    CLogFile second(dir.Path());
    ASSERT_EQ(second.Open(), STATUS_SUCCESS);
    second.WritePlain(L"second run");
    // Reopening the same object closes the file and appends again.
    ASSERT_EQ(second.Open(), STATUS_SUCCESS);
    second.WritePlain(L"third open");
  }
  std::vector<unsigned char> bytes = KVLOTest::ReadBytes(dir / L"!KVLO.log");
  ASSERT_GE(bytes.size(), 2u);
  // FF FE is the little-endian UTF-16 byte-order mark.
  EXPECT_EQ(bytes[0], 0xFF);
  EXPECT_EQ(bytes[1], 0xFE);
  ASSERT_EQ(bytes.size() % 2, 0u);
  // Steps by 2 so each check looks at exactly one UTF-16 code unit. A later mark would mean a
  // reopen wrote it again.
  for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
    ASSERT_FALSE(bytes[i] == 0xFF && bytes[i + 1] == 0xFE) << "second byte-order mark at " << i;
  }
  bool bom = false;
  std::wstring text = KVLOTest::ReadUtf16(dir / L"!KVLO.log", &bom);
  EXPECT_TRUE(bom);
  EXPECT_NE(text.find(L"] first run \x00e9\x4e2d\r\n"), std::wstring::npos);
  EXPECT_NE(text.find(L"] two\r\nparts\r\n"), std::wstring::npos);
  EXPECT_NE(text.find(L"] second run\r\n"), std::wstring::npos);
  EXPECT_NE(text.find(L"] third open\r\n"), std::wstring::npos);
  // Every line ends in exactly one CR LF.
  EXPECT_EQ(text.find(L"\r\r"), std::wstring::npos);
}

TEST(LogFile, OpenFailsForMissingDirectory) {
  CScratchDir dir;
  CLogFile log(dir / L"missing\\deeper");
  // Open fails with STATUS_UNSUCCESSFUL when the directory is missing, and the log stays closed,
  // so the write after it is dropped.
  EXPECT_EQ(log.Open(), STATUS_UNSUCCESSFUL);
  EXPECT_FALSE(log.IsOpen());
  log.WritePlain(L"ignored");
}

TEST(LogFile, ConcurrentThreadsWriteWholeLines) {
  CScratchDir dir;
  CLogFile log(dir.Path());
  ASSERT_EQ(log.Open(), STATUS_SUCCESS);
  constexpr int kLines = 300;
  std::wstring payloadA(200, L'A');
  std::wstring payloadB(200, L'B');
  // Each thread passes its own id in the location, so its lines carry four or more hex digits.
  auto writer = [&](const std::wstring& payload, const char* module) {
    for (int i = 0; i < kLines; ++i) {
      log.WriteLog(LogLocation{module, i, ::GetCurrentThreadId()}, L"%s", payload.c_str());
    }
  };
  std::thread a(writer, payloadA, "ThreadA");
  std::thread b(writer, payloadB, "ThreadB");
  a.join();
  b.join();

  std::vector<std::wstring> lines = BodyLines(dir / L"!KVLO.log");
  ASSERT_EQ(lines.size(), 2u * kLines);
  std::wregex whole(
      L"^\\[[0-9]{14}\\] \\[[0-9a-f]{4,}\\]Thread([AB])\\([0-9]+\\) (A{200}|B{200})$");
  int countA = 0;
  for (const std::wstring& line : lines) {
    std::wsmatch match;
    ASSERT_TRUE(std::regex_match(line, match, whole)) << KVLOTest::Narrow(line);
    // The module letter must equal the payload letter, so a line stitched from both writers fails
    // here.
    ASSERT_EQ(match[1].str()[0], match[2].str()[0]);
    countA += match[1].str() == L"A";
  }
  // Exactly half the lines come from thread A, so none was lost or doubled.
  EXPECT_EQ(countA, kLines);
}

TEST(LogFile, InstanceIsSingleAndStartsClosed) {
  // Instance returns the same object on every call, and fetching it does not open it.
  EXPECT_EQ(&CLogFile::Instance(), &CLogFile::Instance());
  EXPECT_FALSE(CLogFile::Instance().IsOpen());
}

// Two log objects on one file stand for two processes: each appends through
// a handle of its own. Every line lands whole, none overwrites another.
TEST(LogFile, TwoHandlesOnOneFileAppendWholeLines) {
  CScratchDir dir;
  CLogFile first(dir.Path());
  CLogFile second(dir.Path());
  ASSERT_EQ(first.Open(), STATUS_SUCCESS);
  ASSERT_EQ(second.Open(), STATUS_SUCCESS);
  constexpr int kLines = 200;
  // 900-character payloads make long lines, each of which is checked whole below.
  const std::wstring payloadA(900, L'A');
  const std::wstring payloadB(900, L'B');
  auto writer = [&](CLogFile* log, const std::wstring* payload, const char* module) {
    for (int i = 0; i < kLines; ++i) {
      log->WriteLog(LogLocation{module, i, ::GetCurrentThreadId()}, L"%s", payload->c_str());
    }
  };
  std::thread a(writer, &first, &payloadA, "ProcessA");
  std::thread b(writer, &second, &payloadB, "ProcessB");
  a.join();
  b.join();

  bool bom = false;
  std::wstring text = KVLOTest::ReadUtf16(dir / L"!KVLO.log", &bom);
  EXPECT_TRUE(bom);
  // The first mark is consumed as the BOM, so a U+FEFF anywhere in the text is a mark written by
  // the second Open.
  EXPECT_EQ(text.find(L'\xFEFF'), std::wstring::npos) << "second byte-order mark";
  int countA = 0, countB = 0, other = 0;
  for (const std::wstring& line : Lines(text)) {
    if (WholeLine(line, L"ProcessA", payloadA)) {
      ++countA;
    } else if (WholeLine(line, L"ProcessB", payloadB)) {
      ++countB;
    } else if (line.find(L"Process") != std::wstring::npos) {
      ADD_FAILURE() << "torn line: " << KVLOTest::Narrow(line.substr(0, 120));
    } else {
      ++other;  // program name and version of each Open
    }
  }
  EXPECT_EQ(countA, kLines);
  EXPECT_EQ(countB, kLines);
  // Each of the two Opens writes a program line and possibly a version line, so there are at most
  // 4 other lines.
  EXPECT_LE(other, 4);
}

// A thread terminated while it logs (as Close does after the grace time)
// holds nothing: later log calls, a reopen and the destruction return, and
// the file holds only whole lines.
TEST(LogFile, WriterTerminatedMidLineBlocksNoOne) {
  CScratchDir dir;
  // Abandoned, not destroyed, when a call hangs: the test then fails instead
  // of hanging in the destructor.
  auto* log = new CLogFile(dir.Path());
  ASSERT_EQ(log->Open(), STATUS_SUCCESS);
  const std::wstring payload(300, L'w');

  struct Writer {
    CLogFile* log;
    const std::wstring* payload;
    std::atomic<long> lines{0};
    NTSTATUS Body() {
      for (int i = 0;; ++i) {
        log->WriteLog(LogLocation{"Writer", i, ::GetCurrentThreadId()}, L"%s", payload->c_str());
        ++lines;
      }
    }
  };
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    Writer writer{log, &payload};
    KVLO::CThreadObject thread;
    ASSERT_EQ(thread.CreateUserThread(0, 0, 0, KVLO::ThreadRoutine<Writer, &Writer::Body>, &writer),
              0u);
    // Let it write a few lines, then end it in the middle of whatever it does.
    for (int wait = 0; wait < 5000 && writer.lines.load() < 3 + round % 4; ++wait) ::Sleep(1);
    // The wait above allows about 5 s for 3 to 6 lines, shifting with round % 4, so the writer is
    // cut at different points. It must still be running when it is ended.
    ASSERT_TRUE(thread.IsRunning());
    // Close(0) ends the writer while it may be in the middle of WriteLog.
    thread.Close(0);
    // The next write must return within 5000 ms even though the writer died inside a log call.
    ASSERT_TRUE(KVLOTest::ReturnsWithin([&] { log->WritePlain(L"after round %d", round); }, 5000))
        << "a log call hung after a writer was terminated, round " << round;
  }
  ASSERT_TRUE(KVLOTest::ReturnsWithin([&] { log->Open(); }, 5000)) << "reopen hung";
  ASSERT_TRUE(KVLOTest::ReturnsWithin([&] { delete log; }, 5000)) << "destruction hung";

  int after = 0;
  for (const std::wstring& line : Lines(KVLOTest::ReadUtf16(dir / L"!KVLO.log"))) {
    // A cut-off write must leave no partial Writer line behind, so every Writer line found is
    // checked whole.
    if (line.find(L"Writer(") != std::wstring::npos) {
      EXPECT_TRUE(WholeLine(line, L"Writer", payload)) << KVLOTest::Narrow(line.substr(0, 120));
    } else if (line.find(L"] after round ") != std::wstring::npos) {
      ++after;
    }
  }
  // One "after round" line per round: every write made after a termination reached the file.
  EXPECT_EQ(after, kRounds);
}
