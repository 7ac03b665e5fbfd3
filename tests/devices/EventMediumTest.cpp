/*
 * Tests CEventMedium, an event history kept in memory newest first and appended record by record
 * to history.event in a given directory, with times taken from an injected clock. A record is a
 * short tag-based text: an event tag with a numeric id and a 14-digit timestamp, optionally a
 * detail tag with a kind id and text, where a status is written in signed decimal. The tests pin
 * down the exact bytes written and the reload from disk. They also cover the switch from one-byte
 * Latin-1 to BOM-marked UTF-8, ordering within one second and for impossible dates, tolerance of
 * damaged or hostile content, sharing the file with other writers, clearing, concurrent writers
 * and EndUnendedPass. The helpers turn events into strings that compare whole lists at once.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/Handles.h"
#include "core/Status.h"
#include "history/EventMedium.h"
#include "history/UnendedPass.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

using KVLO::CEvent;
using KVLO::CEventMedium;
using KVLOTest::CScratchDir;

namespace {

SYSTEMTIME Time(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second,
                WORD milliseconds = 0) {
  SYSTEMTIME t{};
  t.wYear = year;
  t.wMonth = month;
  t.wDay = day;
  t.wHour = hour;
  t.wMinute = minute;
  t.wSecond = second;
  t.wMilliseconds = milliseconds;
  return t;
}

// The clock of the store under test: returns whatever the test set last.
struct CFakeClock {
  // The default time, used by every event recorded before a test changes it.
  SYSTEMTIME now = Time(2024, 3, 11, 14, 30, 5);
  CEventMedium::LocalTimeSource Source() {
    // The lambda captures this, so the store sees each later change to now; the clock must outlive
    // the store.
    return [this] { return now; };
  }
};

std::string FileText(const std::wstring& path) {
  std::vector<unsigned char> bytes = KVLOTest::ReadBytes(path);
  // Bytes are copied one char each without decoding, so the tests compare the exact encoding on
  // disk.
  return std::string(bytes.begin(), bytes.end());
}

std::string Stamp(const SYSTEMTIME& t) {
  // 32 bytes leave room for five-digit years, as in "65535-01-01 00:00:00.000" from the date test.
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.wYear, t.wMonth,
                t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
  return buffer;
}

// Code, time to the millisecond, detail kind and detail of one event.
std::string Describe(const CEvent& e) {
  // Produces "code YYYY-MM-DD HH:MM:SS.mmm kind [detail]"; kind is 0 for an event without detail.
  return std::to_string(e.Code()) + " " + Stamp(e.Time()) + " " + std::to_string(e.DetailKind()) +
         " [" + KVLOTest::Narrow(e.Detail()) + "]";
}

std::vector<std::string> Describe(const std::vector<CEvent>& events) {
  std::vector<std::string> out;
  for (const CEvent& e : events) out.push_back(Describe(e));
  return out;
}

}  // namespace

TEST(EventMedium, RecordFormsOnDiskAndInTheList) {
  CScratchDir dir;
  CFakeClock clock;
  {
    CEventMedium store(dir.Path(), clock.Source());
    EXPECT_TRUE(store.IsFileOpen());
    clock.now = Time(2024, 3, 11, 14, 30, 5, 250);
    store.AddEvent(KVLO::EventProgramStarted);
    clock.now = Time(2024, 3, 11, 14, 30, 7);
    store.AddEvent(KVLO::EventPassStarted, KVLO::DetailText, std::wstring(L"Z:"));
    clock.now = Time(2024, 3, 11, 15, 1, 12);
    // A status detail is written as decimal text: 0 here, and STATUS_NO_SUCH_DEVICE below as
    // -1073741810.
    store.AddEvent(KVLO::EventPassEnded, KVLO::DetailStatus, 0);
    clock.now = Time(2024, 3, 11, 15, 1, 13);
    store.AddEvent(KVLO::EventPassEnded, KVLO::DetailStatus, STATUS_NO_SUCH_DEVICE);

    // Each record is in the file the moment it is recorded.
    EXPECT_EQ(
        FileText(dir / L"history.event"),
        "<event id=\"1\" timestamp=\"20240311143005\"></event>\r\n"
        "<event id=\"5\" timestamp=\"20240311143007\">\r\n"
        "<detail id=\"2\">Z:</detail>\r\n"
        "</event>\r\n"
        "<event id=\"6\" timestamp=\"20240311150112\"><detail id=\"1\">0</detail>\r\n"
        "</event>\r\n"
        "<event id=\"6\" timestamp=\"20240311150113\"><detail id=\"1\">-1073741810</detail>\r\n"
        "</event>\r\n");

    // A text detail sits on its own line between the event lines, a status detail follows the
    // opening tag on the same line, and an event without detail closes on its own line. In memory
    // the milliseconds survive (05.250), while the file keeps whole seconds only.
    std::vector<std::string> expected = {
        "6 2024-03-11 15:01:13.000 1 [-1073741810]",
        "6 2024-03-11 15:01:12.000 1 [0]",
        "5 2024-03-11 14:30:07.000 2 [Z:]",
        "1 2024-03-11 14:30:05.250 0 []",
    };
    EXPECT_EQ(Describe(store.EventsNewestFirst()), expected);

    std::vector<std::string> walked;
    // ForEachNewestFirst visits the events in the same order that EventsNewestFirst returns.
    store.ForEachNewestFirst([&](const CEvent& e) { walked.push_back(Describe(e)); });
    EXPECT_EQ(walked, expected);
  }

  // The next start loads the same events; times read from the file carry no
  // milliseconds and no day of week.
  CEventMedium reloaded(dir.Path(), clock.Source());
  // The reload loses the 250 ms of the first event, because the timestamp has whole seconds.
  EXPECT_EQ(Describe(reloaded.EventsNewestFirst()), (std::vector<std::string>{
                                                        "6 2024-03-11 15:01:13.000 1 [-1073741810]",
                                                        "6 2024-03-11 15:01:12.000 1 [0]",
                                                        "5 2024-03-11 14:30:07.000 2 [Z:]",
                                                        "1 2024-03-11 14:30:05.000 0 []",
                                                    }));
  // Parsed times leave wDayOfWeek at 0 rather than computing the weekday.
  for (const CEvent& e : reloaded.EventsNewestFirst()) EXPECT_EQ(e.Time().wDayOfWeek, 0);
}

// A pass that starts and ends within one second: both events stay in the
// list, in the order written, before and after a reload.
TEST(EventMedium, EventsOfOneSecondAreAllKeptInTheOrderWritten) {
  CScratchDir dir;
  CFakeClock clock;
  {
    CEventMedium store(dir.Path(), clock.Source());
    clock.now = Time(2024, 3, 11, 18, 0, 0, 100);
    // Both events fall in 18:00:00; the later-written one is listed first, both in memory and
    // after the reload, where both show .000.
    store.AddEvent(KVLO::EventPassEnded, KVLO::DetailStatus, STATUS_REQUEST_ABORTED);
    clock.now = Time(2024, 3, 11, 18, 0, 0, 900);
    store.AddEvent(KVLO::EventProgramEnded);
    EXPECT_EQ(Describe(store.EventsNewestFirst()),
              (std::vector<std::string>{"2 2024-03-11 18:00:00.900 0 []",
                                        "6 2024-03-11 18:00:00.100 1 [-1073741248]"}));
  }
  EXPECT_EQ(FileText(dir / L"history.event"),
            "<event id=\"6\" timestamp=\"20240311180000\"><detail id=\"1\">-1073741248</detail>\r\n"
            "</event>\r\n"
            "<event id=\"2\" timestamp=\"20240311180000\"></event>\r\n");
  CEventMedium reloaded(dir.Path(), clock.Source());
  EXPECT_EQ(Describe(reloaded.EventsNewestFirst()),
            (std::vector<std::string>{"2 2024-03-11 18:00:00.000 0 []",
                                      "6 2024-03-11 18:00:00.000 1 [-1073741248]"}));
}

TEST(EventMedium, TextOutsideLatin1TurnsTheWholeFileIntoMarkedUtf8) {
  CScratchDir dir;
  // A file of one byte per character, from an earlier run.
  ASSERT_TRUE(KVLOTest::WriteBytes(dir / L"history.event",
                                   "<event id=\"4\" timestamp=\"20230102030405\">\r\n"
                                   "<detail id=\"2\">M\xFCller</detail>\r\n"
                                   "</event>\r\n"));
  CFakeClock clock;
  // Mixes characters above 255, one outside the 16-bit range (a surrogate pair in UTF-16), and ü.
  const std::wstring name = L"\u0414\u0438\u0441\u043A \u5916\u4ED8\u3051 \U0001F4BE M\u00FCller";
  {
    CEventMedium store(dir.Path(), clock.Source());
    // Latin-1 text keeps the file as it is.
    store.AddEvent(KVLO::EventDeviceAttached, KVLO::DetailText, std::wstring(L"Gr\u00F6\u00DFe"));
    EXPECT_EQ(FileText(dir / L"history.event"),
              "<event id=\"4\" timestamp=\"20230102030405\">\r\n"
              "<detail id=\"2\">M\xFCller</detail>\r\n"
              "</event>\r\n"
              "<event id=\"4\" timestamp=\"20240311143005\">\r\n"
              "<detail id=\"2\">Gr\xF6\xDF"
              "e</detail>\r\n"
              "</event>\r\n");
    // A character above 255 rewrites the file as UTF-8 behind the mark first.
    clock.now = Time(2024, 3, 11, 14, 30, 6);
    // The first character above 255 rewrites the whole file: mark first, earlier records
    // re-encoded as UTF-8, then this record. Every later record is UTF-8 too, including the
    // Latin-1-only last one.
    store.AddEvent(KVLO::EventDeviceAttached, KVLO::DetailText, name);
    clock.now = Time(2024, 3, 11, 14, 30, 7);
    store.AddEvent(KVLO::EventProgramEnded);
    clock.now = Time(2024, 3, 11, 14, 30, 8);
    store.AddEvent(KVLO::EventDeviceAttached, KVLO::DetailText, std::wstring(L"\u00C9\u00A0"));
  }
  EXPECT_EQ(FileText(dir / L"history.event"),
            "\xEF\xBB\xBF"
            "<event id=\"4\" timestamp=\"20230102030405\">\r\n"
            "<detail id=\"2\">M\xC3\xBCller</detail>\r\n"
            "</event>\r\n"
            "<event id=\"4\" timestamp=\"20240311143005\">\r\n"
            "<detail id=\"2\">Gr\xC3\xB6\xC3\x9F"
            "e</detail>\r\n"
            "</event>\r\n"
            "<event id=\"4\" timestamp=\"20240311143006\">\r\n"
            "<detail id=\"2\">\xD0\x94\xD0\xB8\xD1\x81\xD0\xBA "
            "\xE5\xA4\x96\xE4\xBB\x98\xE3\x81\x91 \xF0\x9F\x92\xBE M\xC3\xBCller</detail>\r\n"
            "</event>\r\n"
            "<event id=\"2\" timestamp=\"20240311143007\"></event>\r\n"
            "<event id=\"4\" timestamp=\"20240311143008\">\r\n"
            "<detail id=\"2\">\xC3\x89\xC2\xA0</detail>\r\n"
            "</event>\r\n");
  // The rewrite leaves no temporary or backup file beside history.event.
  EXPECT_EQ(KVLOTest::ListNames(dir.Path()), std::vector<std::wstring>{L"history.event"});
  CEventMedium reloaded(dir.Path(), clock.Source());
  std::vector<CEvent> events = reloaded.EventsNewestFirst();
  // The marked file is read as UTF-8 throughout, so all five details come back as recorded, the
  // earlier one-byte ü included.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].Detail(), L"\u00C9\u00A0");
  EXPECT_EQ(events[1].Code(), KVLO::EventProgramEnded);
  EXPECT_EQ(events[2].Detail(), name);
  EXPECT_EQ(events[3].Detail(), L"Gr\u00F6\u00DFe");
  EXPECT_EQ(events[4].Detail(), L"M\u00FCller");
}

// Latin-1 details whose bytes look like UTF-8 of another character come back
// as recorded, from a file without mark and from a marked one.
TEST(EventMedium, TextThatLooksLikeUtf8ReadsBackAsRecorded) {
  // Each text is made of Latin-1 characters whose byte values also form valid UTF-8 of another
  // character, so a reader that guessed the encoding from the bytes would change them.
  const std::wstring cases[] = {
      L"C:\\Caf\u00C9\u00A0",       // C9 A0 would be U+0260
      L"\u00C4\u00B0",              // C4 B0 would be U+0130
      L"\u00E4\u00B8\u00AD",        // U+4E2D
      L"\u00F0\u009F\u0098\u0080",  // U+1F600
      L"\u00EF\u00BB\u00BFx",       // the mark's bytes
  };
  for (const std::wstring& text : cases) {
    // A marked run first records a character above 255, which puts the mark on the file before the
    // test text is written.
    for (bool marked : {false, true}) {
      CScratchDir dir;
      CFakeClock clock;
      {
        CEventMedium store(dir.Path(), clock.Source());
        if (marked) {
          store.AddEvent(KVLO::EventDeviceAttached, KVLO::DetailText, std::wstring(L"\u4E2D"));
        }
        clock.now = Time(2024, 3, 11, 14, 30, 6);
        store.AddEvent(KVLO::EventPassStarted, KVLO::DetailText, text);
      }
      // The file starts with the three mark bytes exactly when a character above 255 was recorded.
      EXPECT_EQ(FileText(dir / L"history.event").compare(0, 3, "\xEF\xBB\xBF") == 0, marked);
      CEventMedium reloaded(dir.Path(), clock.Source());
      std::vector<CEvent> events = reloaded.EventsNewestFirst();
      ASSERT_EQ(events.size(), marked ? 2u : 1u);
      // The test text is the newest event and must come back unchanged whether the file was read
      // as one-byte or as UTF-8.
      EXPECT_EQ(events[0].Detail(), text) << KVLOTest::Narrow(text) << " marked " << marked;
    }
  }
}

TEST(EventMedium, AFailedRewriteKeepsTheFileAndWritesTheRecordInOneByteForm) {
  CScratchDir dir;
  const std::wstring path = dir / L"history.event";
  const std::string earlier = "<event id=\"1\" timestamp=\"20240101000000\"></event>\r\n";
  ASSERT_TRUE(KVLOTest::WriteBytes(path, earlier));
  CFakeClock clock;
  CEventMedium store(dir.Path(), clock.Source());
  {
    // Another program reads the file without letting it be replaced.
    KVLO::CFileHandle holder(::CreateFileW(path.c_str(), GENERIC_READ,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(holder);
    KVLOTest::CLogCapture log;
    // The detail needs the UTF-8 rewrite, which fails while the holder keeps the file open; the
    // failure is logged, and the store keeps its file and falls back to one byte per character.
    store.AddEvent(KVLO::EventDeviceAttached, KVLO::DetailText, std::wstring(L"\u00FC\u4E2D"));
    EXPECT_TRUE(store.IsFileOpen());
    bool logged = false;
    for (const std::wstring& line : log.Lines()) {
      logged |= line.find(L"CEventMedium::AddEvent() rewrite") != std::wstring::npos;
    }
    EXPECT_TRUE(logged);
  }
  // Characters without a byte of their own became '?'; the record is there.
  EXPECT_EQ(FileText(path), earlier +
                                "<event id=\"4\" timestamp=\"20240311143005\">\r\n"
                                "<detail id=\"2\">\xFC?</detail>\r\n"
                                "</event>\r\n");
  // The failed rewrite leaves no extra file behind.
  EXPECT_EQ(KVLOTest::ListNames(dir.Path()), std::vector<std::wstring>{L"history.event"});
  // The list keeps the text as recorded.
  EXPECT_EQ(store.EventsNewestFirst()[0].Detail(), L"\u00FC\u4E2D");
}

TEST(EventMedium, Latin1FileOfAnEarlierRunReadsBackUnchanged) {
  CScratchDir dir;
  // Without a mark each byte is one character, so even the byte runs that form valid UTF-8 read
  // back as separate Latin-1 characters.
  ASSERT_TRUE(KVLOTest::WriteBytes(dir / L"history.event",
                                   "<event id=\"4\" timestamp=\"20230102030405\">\r\n"
                                   "<detail id=\"2\">M\xFCller Gr\xF6\xDF"
                                   "e \xC3\xBC \xC9\xA0 "
                                   "\xE4\xB8\xAD \xF0\x9F\x98\x80</detail>\r\n"
                                   "</event>\r\n"));
  CFakeClock clock;
  CEventMedium store(dir.Path(), clock.Source());
  std::vector<CEvent> events = store.EventsNewestFirst();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Detail(),
            L"M\u00FCller Gr\u00F6\u00DFe \u00C3\u00BC \u00C9\u00A0 \u00E4\u00B8\u00AD "
            L"\u00F0\u009F\u0098\u0080");
}

// A disk's or a folder's name is the outside's: whatever it holds, it is
// recorded as one record whose detail reads back as the name, and forges no
// record (a "completed" pass in the future would silence the overdue
// warning). The file lets only administrators, the system and the account
// read it.
TEST(EventMedium, HostileDetailsAreOneRecordEach) {
  // These hold markup, entity text, closing tags followed by a forged record dated in the future,
  // and forged records after CRLF or a lone LF; each must stay inside its own detail.
  const std::wstring hostile[] = {
      L"Stick<command>x.exe</command>",
      L"a & b &amp; &lt; &#10;",
      L"x</detail></event><event id=\"6\" timestamp=\"20991231000000\"><detail id=\"1\">0"
      L"</detail></event>",
      L"line\r\n<event id=\"6\" timestamp=\"20991231000000\"></event>\r\nend",
      L"</event>\n<event id=\"6\" timestamp=\"20991231000000\">",
  };
  CScratchDir dir;
  CFakeClock clock;
  {
    CEventMedium store(dir.Path(), clock.Source());
    for (const std::wstring& name : hostile) {
      store.AddEvent(KVLO::EventDeviceAttached, KVLO::DetailText, name);
    }
  }
  CEventMedium again(dir.Path(), clock.Source());
  std::vector<CEvent> events = again.EventsNewestFirst();
  // Exactly five events after the reload; on failure the whole file is printed.
  ASSERT_EQ(events.size(), std::size(hostile)) << FileText(dir / L"history.event");
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].Code(), KVLO::EventDeviceAttached);
    // Newest first, so event i holds the name recorded at position 4 - i.
    EXPECT_EQ(events[i].Detail(), hostile[std::size(hostile) - 1 - i]);
  }
  // Checks the file's access list against the rule stated above: no one outside administrators,
  // the system and the account may read it.
  EXPECT_FALSE(KVLOTest::OthersHaveAccess(dir / L"history.event"));
}

TEST(EventMedium, AFileWithoutLineEndAtItsEndGetsOneBeforeTheFirstRecord) {
  // A missing line end gets CRLF before the new record. A lone CR is not a line end, so it gets
  // CRLF after it. A lone LF counts as one and gets nothing, and an empty file gets no prefix.
  const std::string record = "<event id=\"1\" timestamp=\"20240101000000\"></event>";
  const std::string added = "<event id=\"2\" timestamp=\"20240311143005\"></event>\r\n";
  struct Case {
    std::string before;
    std::string after;
  } cases[] = {
      {record, record + "\r\n" + added},  // a torn or hand-edited end
      {record + "\r", record + "\r\r\n" + added},
      {record + "\n", record + "\n" + added},  // LF alone ends a line
      {record + "\r\n", record + "\r\n" + added},
      {"", added},
  };
  for (const Case& c : cases) {
    CScratchDir dir;
    ASSERT_TRUE(KVLOTest::WriteBytes(dir / L"history.event", c.before));
    CFakeClock clock;
    {
      CEventMedium store(dir.Path(), clock.Source());
      store.AddEvent(KVLO::EventProgramEnded);
    }
    EXPECT_EQ(FileText(dir / L"history.event"), c.after) << c.before;
    CEventMedium reloaded(dir.Path(), clock.Source());
    // An empty file yields only the new event; every other case also keeps the earlier one.
    EXPECT_EQ(reloaded.EventsNewestFirst().size(), c.before.empty() ? 1u : 2u) << c.before;
  }
}

// A record is recognised where its tag starts, even in the middle of a line behind another record.
TEST(EventMedium, RecordsGluedToALineOfAnEarlierRecordAreRead) {
  CScratchDir dir;
  // Written by a version that appended behind a last line without line end.
  ASSERT_TRUE(KVLOTest::WriteBytes(
      dir / L"history.event",
      "<event id=\"1\" timestamp=\"20240311080000\"></event>"
      "<event id=\"2\" timestamp=\"20240311080100\"></event>\r\n"
      "<event id=\"1\" timestamp=\"20240311090000\"></event>"
      "<event id=\"5\" timestamp=\"20240311090100\">\r\n"
      "<detail id=\"2\">Z:</detail>\r\n"
      "</event>\r\n"
      "<event id=\"1\" timestamp=\"20240311100000\"></event>"
      "<event id=\"6\" timestamp=\"20240311100100\"><detail id=\"1\">0</detail>\r\n"
      "</event>\r\n"));
  CFakeClock clock;
  CEventMedium store(dir.Path(), clock.Source());
  // Six events, in timestamp order newest first; the glued records are not lost.
  EXPECT_EQ(Describe(store.EventsNewestFirst()), (std::vector<std::string>{
                                                     "6 2024-03-11 10:01:00.000 1 [0]",
                                                     "1 2024-03-11 10:00:00.000 0 []",
                                                     "5 2024-03-11 09:01:00.000 2 [Z:]",
                                                     "1 2024-03-11 09:00:00.000 0 []",
                                                     "2 2024-03-11 08:01:00.000 0 []",
                                                     "1 2024-03-11 08:00:00.000 0 []",
                                                 }));
}

TEST(EventMedium, ARecordIsStoredOnceWhateverEndLinesFollowIt) {
  CScratchDir dir;
  // Month 13 makes the timestamp impossible, yet the record is stored once; the stray closing tags
  // and the detail after a closed record add nothing.
  ASSERT_TRUE(KVLOTest::WriteBytes(dir / L"history.event",
                                   // Without a valid date every store would add an event.
                                   "<event id=\"3\" timestamp=\"20241311080000\"></event>\r\n"
                                   "</event>\r\n"
                                   "</event>\r\n"
                                   "<event id=\"4\" timestamp=\"20240311080000\">\r\n"
                                   "<detail id=\"2\">Disk</detail>\r\n"
                                   "</event>\r\n"
                                   "<detail id=\"2\">Other</detail>\r\n"
                                   "</event>\r\n"));
  CFakeClock clock;
  CEventMedium store(dir.Path(), clock.Source());
  // The dated event comes first, then the undated one; "Other" belongs to no record and is
  // dropped.
  EXPECT_EQ(Describe(store.EventsNewestFirst()),
            (std::vector<std::string>{"4 2024-03-11 08:00:00.000 2 [Disk]",
                                      "3 2024-13-11 08:00:00.000 0 []"}));
}

TEST(EventMedium, LinesLongerThanOneMebibyteAreSkippedAndLogged) {
  // The limit is counted in bytes per line, without the line end.
  constexpr size_t kLimit = 1024 * 1024;
  CScratchDir dir;
  const std::string longest(kLimit - std::string("<detail id=\"2\"></detail>").size(), 'x');
  ASSERT_TRUE(
      KVLOTest::WriteBytes(dir / L"history.event",
                           "<event id=\"1\" timestamp=\"20240311080000\"></event>\r\n"
                           // Line 3 is one byte too long: its record is dropped.
                           "<event id=\"4\" timestamp=\"20240311090000\">\r\n"
                           "<detail id=\"2\">" +
                               longest +
                               "y</detail>\r\n"
                               "</event>\r\n"
                               // Exactly the limit: kept.
                               "<event id=\"4\" timestamp=\"20240311100000\">\r\n"
                               "<detail id=\"2\">" +
                               longest +
                               "</detail>\r\n"
                               "</event>\r\n"
                               "<event id=\"2\" timestamp=\"20240311110000\"></event>\r\n"));
  KVLOTest::CLogCapture log;
  CFakeClock clock;
  CEventMedium store(dir.Path(), clock.Source());
  std::vector<CEvent> events = store.EventsNewestFirst();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].Code(), KVLO::EventProgramEnded);
  EXPECT_EQ(events[1].Detail().size(), longest.size());
  EXPECT_EQ(events[2].Code(), KVLO::EventProgramStarted);
  EXPECT_TRUE(log.Contains("EventMedium", L"CEventMedium::InitializeEvents() line 3 too long"));
  // The load as a whole reports c0000001 when any line was bad, even though the good events are
  // kept.
  EXPECT_TRUE(log.Contains("EventMedium", L"CEventMedium InitializeEvents() c0000001"));
}

TEST(EventMedium, DamagedRecordsAreSkippedAndTheLoadGoesOn) {
  CScratchDir dir;
  ASSERT_TRUE(
      KVLOTest::WriteBytes(dir / L"history.event",
                           // 1: good.
                           "<event id=\"1\" timestamp=\"20240311080000\"></event>\r\n"
                           // 2: thirteen digits: nothing stored.
                           "<event id=\"3\" timestamp=\"2024031114300\">\r\n"
                           "</event>\r\n"
                           // 3: no id: stored with code 0.
                           "<event timestamp=\"20240311090000\"></event>\r\n"
                           // 4: the detail's id follows its first '>': the detail is ignored.
                           "<event id=\"4\" timestamp=\"20240311100000\">\r\n"
                           "<detail>Disk id=\"2\"</detail>\r\n"
                           "</event>\r\n"
                           // 5: no end: dropped when the next record starts.
                           "<event id=\"5\" timestamp=\"20240311110000\">\r\n"
                           "<detail id=\"2\">lost</detail>\r\n"
                           // 6: a detail line that repeats the closing '>': the detail is skipped.
                           "<event id=\"4\" timestamp=\"20240311130000\">\r\n"
                           "<detail id=\"2\">>Disk</detail>\r\n"
                           "</event>\r\n"
                           // 7: good, with a text detail running to the end of its line, LF only.
                           "<event id=\"4\" timestamp=\"20240311140000\">\n"
                           "<detail id=\"2\">USB disk\n"
                           "</event>"));
  KVLOTest::CLogCapture log;
  CFakeClock clock;
  CEventMedium store(dir.Path(), clock.Source());

  // Of seven records five survive: the thirteen-digit one stores nothing, the one without an end
  // is dropped when the next record starts, and the two with broken details keep their events with
  // kind 0.
  EXPECT_EQ(Describe(store.EventsNewestFirst()), (std::vector<std::string>{
                                                     "4 2024-03-11 14:00:00.000 2 [USB disk]",
                                                     "4 2024-03-11 13:00:00.000 0 []",
                                                     "4 2024-03-11 10:00:00.000 0 []",
                                                     "0 2024-03-11 09:00:00.000 0 []",
                                                     "1 2024-03-11 08:00:00.000 0 []",
                                                 }));
  // Each kind of damage is logged with its own message, followed by one failing status for the
  // whole load.
  EXPECT_TRUE(log.Contains("EventMedium", L"CEventMedium::InitializeEvents() invalid timestamp"));
  EXPECT_TRUE(
      log.Contains("EventMedium", L"CEventMedium::InitializeEvents() invalid event detail"));
  EXPECT_TRUE(log.Contains("EventMedium", L"CEventMedium InitializeEvents() c0000001"));
  // The store goes on appending behind the damaged records.
  EXPECT_TRUE(store.IsFileOpen());
}

// A missing closing quote after the id, the timestamp or the detail id makes the load log that
// field as invalid and report c0000001.
TEST(EventMedium, MissingClosingQuotesAreReported) {
  struct Case {
    const char* record;
    const wchar_t* message;
  } cases[] = {
      {"<event id=\"3></event>\r\n", L"CEventMedium::InitializeEvents() invalid event id"},
      {"<event id=\"3\" timestamp=\"20240311143005></event>\r\n",
       L"CEventMedium::InitializeEvents() invalid event timestamp"},
      {"<event id=\"3\" timestamp=\"20240311143005\"><detail id=\"1>0</detail>\r\n</event>\r\n",
       L"CEventMedium::InitializeEvents() invalid event detail id"},
  };
  for (const Case& c : cases) {
    CScratchDir dir;
    ASSERT_TRUE(KVLOTest::WriteBytes(dir / L"history.event", c.record));
    KVLOTest::CLogCapture log;
    CFakeClock clock;
    CEventMedium store(dir.Path(), clock.Source());
    EXPECT_TRUE(log.Contains("EventMedium", c.message)) << c.record;
    EXPECT_TRUE(log.Contains("EventMedium", L"CEventMedium InitializeEvents() c0000001"))
        << c.record;
  }
}

// 29 February is valid in 2024 and invalid in 2023; 31 April, hour 24, minute 60 and second 60 are
// invalid, as are month 0, month 13 and year 65535. 1899-12-30 is the earliest date shown as
// valid.
TEST(EventMedium, DateKeyValidity) {
  struct Case {
    SYSTEMTIME time;
    bool valid;
  } cases[] = {
      {Time(2024, 3, 11, 14, 30, 5), true},  {Time(2024, 2, 29, 23, 59, 59, 999), true},
      {Time(1899, 12, 30, 0, 0, 0), true},   {Time(2024, 13, 1, 0, 0, 0), false},
      {Time(2024, 0, 1, 0, 0, 0), false},    {Time(2023, 2, 29, 0, 0, 0), false},
      {Time(2024, 4, 31, 0, 0, 0), false},   {Time(2024, 3, 11, 24, 0, 0), false},
      {Time(2024, 3, 11, 12, 60, 0), false}, {Time(2024, 3, 11, 12, 0, 60), false},
      {Time(0xFFFF, 1, 1, 0, 0, 0), false},
  };
  for (const Case& c : cases) {
    // The key starts at -1; only the returned validity is checked in this loop.
    double key = -1;
    EXPECT_EQ(CEventMedium::ComputeDateKey(c.time, key), c.valid) << Stamp(c.time);
  }
  // Whole seconds: milliseconds do not change the key, one second does.
  double a = 0, b = 0, c = 0;
  ASSERT_TRUE(CEventMedium::ComputeDateKey(Time(2024, 3, 11, 14, 30, 5, 1), a));
  ASSERT_TRUE(CEventMedium::ComputeDateKey(Time(2024, 3, 11, 14, 30, 5, 999), b));
  ASSERT_TRUE(CEventMedium::ComputeDateKey(Time(2024, 3, 11, 14, 30, 6), c));
  // 5.001 s and 5.999 s give the same key, because milliseconds are dropped; 6 s gives a larger
  // one.
  EXPECT_EQ(a, b);
  EXPECT_LT(b, c);
}

TEST(EventMedium, EventsWithoutAValidDateDisplaceNothing) {
  CScratchDir dir;
  // Three records have impossible dates (month 13 twice, 30 February) and two have valid ones.
  ASSERT_TRUE(KVLOTest::WriteBytes(dir / L"history.event",
                                   "<event id=\"1\" timestamp=\"20240311080000\"></event>\r\n"
                                   "<event id=\"3\" timestamp=\"20241311080000\"></event>\r\n"
                                   "<event id=\"5\" timestamp=\"20240311090000\"></event>\r\n"
                                   "<event id=\"6\" timestamp=\"20241311080000\"></event>\r\n"
                                   "<event id=\"4\" timestamp=\"20240230080000\"></event>\r\n"));
  CFakeClock clock;
  CEventMedium store(dir.Path(), clock.Source());
  // Dated events newest first, then the undated ones, latest stored first.
  std::vector<std::string> expected = {
      "5 2024-03-11 09:00:00.000 0 []", "1 2024-03-11 08:00:00.000 0 []",
      "4 2024-02-30 08:00:00.000 0 []", "6 2024-13-11 08:00:00.000 0 []",
      "3 2024-13-11 08:00:00.000 0 []"};
  // Undated events come after all dated ones, in reverse order of the file.
  EXPECT_EQ(Describe(store.EventsNewestFirst()), expected);

  // An undated event recorded in this run joins them; a dated one of an
  // existing second is kept beside that second's event, after it.
  clock.now = Time(2024, 3, 11, 9, 0, 0);
  // Same second as event 5 (09:00:00); written later, so it is listed before it.
  store.AddEvent(KVLO::EventProgramEnded);
  clock.now = Time(2024, 13, 11, 8, 0, 0);
  // Month 13 is invalid, so this event heads the undated group rather than sorting among dated
  // ones.
  store.AddEvent(KVLO::EventJobSaved, KVLO::DetailStatus, 0);
  EXPECT_EQ(
      Describe(store.EventsNewestFirst()),
      (std::vector<std::string>{"2 2024-03-11 09:00:00.000 0 []", "5 2024-03-11 09:00:00.000 0 []",
                                "1 2024-03-11 08:00:00.000 0 []", "3 2024-13-11 08:00:00.000 1 [0]",
                                "4 2024-02-30 08:00:00.000 0 []", "6 2024-13-11 08:00:00.000 0 []",
                                "3 2024-13-11 08:00:00.000 0 []"}));
}

TEST(EventMedium, ClearEmptiesListAndFile) {
  CScratchDir dir;
  CFakeClock clock;
  CEventMedium store(dir.Path(), clock.Source());
  // Clearing an empty history leaves an existing, empty file.
  store.ClearEvents();  // on an empty history
  EXPECT_EQ(FileText(dir / L"history.event"), "");
  EXPECT_TRUE(store.EventsNewestFirst().empty());

  store.AddEvent(KVLO::EventProgramStarted);
  clock.now = Time(2024, 3, 11, 14, 30, 6);
  store.AddEvent(KVLO::EventDeviceAttached, KVLO::DetailText, std::wstring(L"Disk"));
  store.ClearEvents();
  EXPECT_EQ(FileText(dir / L"history.event"), "");
  EXPECT_TRUE(store.EventsNewestFirst().empty());

  clock.now = Time(2024, 3, 11, 14, 31, 0);
  store.AddEvent(KVLO::EventProgramEnded);
  const std::string record = "<event id=\"2\" timestamp=\"20240311143100\"></event>\r\n";
  // After a clear the new record is the only content; the cleared records do not reappear.
  EXPECT_EQ(FileText(dir / L"history.event"), record);
  EXPECT_EQ(store.EventsNewestFirst().size(), 1u);

  // After a clear, records are still appended behind whatever others wrote.
  store.ClearEvents();
  {
    // Another writer adds a line after the clear; the store's next record must land behind it
    // rather than at an offset it remembers.
    KVLO::CFileHandle other(::CreateFileW((dir / L"history.event").c_str(), GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(other) << ::GetLastError();
    DWORD written = 0;
    ASSERT_TRUE(::WriteFile(other.Get(), "foreign\r\n", 9, &written, nullptr));
  }
  store.AddEvent(KVLO::EventProgramEnded);
  EXPECT_EQ(FileText(dir / L"history.event"), "foreign\r\n" + record);
}

TEST(EventMedium, AppendsBehindOthersAndSharesTheFile) {
  CScratchDir dir;
  const std::string earlier = "<event id=\"1\" timestamp=\"20240101000000\"></event>\r\n";
  ASSERT_TRUE(KVLOTest::WriteBytes(dir / L"history.event", earlier));
  CFakeClock clock;
  CEventMedium store(dir.Path(), clock.Source());
  EXPECT_EQ(store.EventsNewestFirst().size(), 1u);

  // Others may read and write the file while the store holds it; the store
  // still writes at the end.
  KVLO::CFileHandle other(::CreateFileW(
      (dir / L"history.event").c_str(), GENERIC_READ | GENERIC_WRITE,
      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(other) << ::GetLastError();
  LARGE_INTEGER end{};
  // The foreign line is placed at the current end of the file, after the record loaded at
  // start-up.
  ASSERT_TRUE(::SetFilePointerEx(other.Get(), end, nullptr, FILE_END));
  const std::string foreign = "foreign\r\n";
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(other.Get(), foreign.data(), static_cast<DWORD>(foreign.size()), &written,
                          nullptr));
  store.AddEvent(KVLO::EventProgramEnded);
  // The store's record follows the foreign line, so each append goes to the end of the file as it
  // is at that moment.
  EXPECT_EQ(FileText(dir / L"history.event"),
            earlier + foreign + "<event id=\"2\" timestamp=\"20240311143005\"></event>\r\n");
}

TEST(EventMedium, UnwritableFileKeepsThisRunsEventsInTheListOnly) {
  CScratchDir dir;
  const std::string earlier = "<event id=\"1\" timestamp=\"20240101000000\"></event>\r\n";
  const std::wstring path = dir / L"history.event";
  ASSERT_TRUE(KVLOTest::WriteBytes(path, earlier));
  // Another program holds the file and lets others only read it: the store
  // can load it but not open it for writing. (A read-only attribute does not
  // stop writers under Wine when it runs as root.)
  KVLO::CFileHandle reader(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  // The reader allows read sharing only, so the store can read the file but cannot open it for
  // writing.
  ASSERT_TRUE(reader);

  KVLOTest::CLogCapture log;
  CFakeClock clock;
  {
    CEventMedium store(dir.Path(), clock.Source());
    // Opening for writing fails and the error is logged, yet the earlier event is loaded into the
    // list.
    EXPECT_FALSE(store.IsFileOpen());
    EXPECT_TRUE(log.Contains("EventMedium", L"CEventMedium open () 00000020"));
    EXPECT_EQ(store.EventsNewestFirst().size(), 1u);

    store.AddEvent(KVLO::EventProgramStarted);
    EXPECT_EQ(store.EventsNewestFirst().size(), 2u);
    // The clear empties only the list; the file still holds the earlier record afterwards.
    store.ClearEvents();
    clock.now = Time(2024, 3, 11, 14, 30, 6);
    store.AddEvent(KVLO::EventPassStarted, KVLO::DetailText, std::wstring(L"Z:"));
    EXPECT_EQ(Describe(store.EventsNewestFirst()),
              (std::vector<std::string>{"5 2024-03-11 14:30:06.000 2 [Z:]"}));
    // A second open attempt is logged during the calls above, and it fails the same way.
    EXPECT_EQ(log.Count("EventMedium", L"CEventMedium open () 00000020"), 2u);
  }
  reader.Reset();
  EXPECT_EQ(FileText(path), earlier);
}

TEST(EventMedium, MissingDirectoryKeepsEventsInTheList) {
  CScratchDir dir;
  KVLOTest::CLogCapture log;
  CFakeClock clock;
  // The directory does not exist: there is no file to load, opening fails, and events stay in
  // memory.
  CEventMedium store(dir / L"missing", clock.Source());
  EXPECT_FALSE(store.IsFileOpen());
  EXPECT_TRUE(log.Contains("EventMedium", L"CEventMedium::InitializeEvents() no event file"));
  EXPECT_TRUE(log.Contains("EventMedium", L"CEventMedium open () 00000003"));
  store.AddEvent(KVLO::EventProgramStarted);
  EXPECT_EQ(store.EventsNewestFirst().size(), 1u);
  // The store does not create the missing directory.
  EXPECT_FALSE(KVLOTest::FileExists(dir / L"missing"));
}

TEST(EventMedium, RecordsOfConcurrentThreadsDoNotInterleave) {
  CScratchDir dir;
  // The clock is read under the store's lock: every event gets its own second.
  unsigned calls = 0;
  // Call n maps to n seconds after midnight, so call 61 gives 00:01:01; the 200 calls stay within
  // the first hour.
  auto clock = [&calls] {
    unsigned n = calls++;
    return Time(2024, 3, 11, static_cast<WORD>(n / 3600), static_cast<WORD>(n / 60 % 60),
                static_cast<WORD>(n % 60));
  };
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  {
    CEventMedium store(dir.Path(), clock);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&store, t] {
        for (int i = 0; i < kEach; ++i) {
          store.AddEvent(KVLO::EventDeviceAttached, KVLO::DetailText,
                         L"thread " + std::to_wstring(t) + L" event " + std::to_wstring(i));
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(store.EventsNewestFirst().size(), size_t{kThreads * kEach});
  }
  std::string text = FileText(dir / L"history.event");
  size_t pos = 0;
  int records = 0;
  // Each record must be exactly three CRLF-terminated lines: the event tag, this run's text
  // detail, and the closing tag; any interleaving breaks the pattern.
  while (pos < text.size()) {
    size_t first = text.find("\r\n", pos);
    size_t second = text.find("\r\n", first + 2);
    size_t third = text.find("\r\n", second + 2);
    // A record cut short leaves no third line end, and the test stops here.
    ASSERT_NE(third, std::string::npos);
    EXPECT_EQ(text.compare(pos, 7, "<event "), 0) << text.substr(pos, 60);
    // 16 characters: the 15-character detail tag and the "t" that starts every detail text of this
    // test.
    EXPECT_EQ(text.compare(first + 2, 16, "<detail id=\"2\">t"), 0) << text.substr(pos, 120);
    EXPECT_EQ(text.substr(second + 2, third - second - 2), "</event>");
    pos = third + 2;
    ++records;
  }
  EXPECT_EQ(records, kThreads * kEach);
  CEventMedium reloaded(dir.Path(), clock);
  EXPECT_EQ(reloaded.EventsNewestFirst().size(), size_t{kThreads * kEach});
}

// A pass start without its end (the program was killed during the pass)
// gets its end at the next start; a history whose newest pass is ended, or
// that has none, gets nothing.
TEST(EventMedium, AStartWithoutItsEndIsEndedAtTheNextStart) {
  // A history is cut off when its newest pass start has no end after it; events of other kinds
  // after the start do not end the pass.
  struct Case {
    const char* what;
    std::vector<int32_t> codes;
    bool ended;
  };
  const Case cases[] = {
      {"empty", {}, false},
      {"no pass", {KVLO::EventProgramStarted, KVLO::EventJobSaved}, false},
      {"ended", {KVLO::EventPassStarted, KVLO::EventPassEnded, KVLO::EventProgramEnded}, false},
      {"cut off",
       {KVLO::EventPassStarted, KVLO::EventPassEnded, KVLO::EventPassStarted,
        KVLO::EventDeviceAttached},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CScratchDir dir;
    CFakeClock clock;
    CEventMedium history(dir.Path(), clock.Source());
    for (int32_t code : c.codes) {
      history.AddEvent(code);
      // One second apart, so each event has its own place in time order.
      ++clock.now.wSecond;
    }
    // Returns true only for the cut-off case, where it records a pass end whose detail is
    // KVLO_STATUS_PASS_CUT_OFF in decimal; that end then makes a second call return false.
    EXPECT_EQ(KVLO::EndUnendedPass(history), c.ended);
    const std::vector<CEvent> events = history.EventsNewestFirst();
    ASSERT_EQ(events.size(), c.codes.size() + (c.ended ? 1 : 0));
    if (c.ended) {
      EXPECT_EQ(events[0].Code(), KVLO::EventPassEnded);
      EXPECT_EQ(events[0].Detail(),
                std::to_wstring(static_cast<int32_t>(KVLO::KVLO_STATUS_PASS_CUT_OFF)));
      // Once is enough.
      EXPECT_FALSE(KVLO::EndUnendedPass(history));
    }
  }
}
