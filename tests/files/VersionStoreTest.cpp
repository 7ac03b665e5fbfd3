// The version catalogue of the dated mode: stamps, thinning, and the
// version folders on disk (listing by name and mark, creating, finishing,
// deleting without ever going through a link, measuring shared files).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files/VersionBase.h"
#include "files/VersionStore.h"
#include "support/TestSupport.h"

namespace {

using KVLO::KeepVersions;
using KVLO::VersionFolder;
using KVLOTest::Listed;
using KVLOTest::Narrow;

constexpr LONGLONG kSecond = 10000000;
constexpr LONGLONG kDay = 86400 * kSecond;

// The time of a date and time as the system's own conversion gives it.
LONGLONG SystemTime(WORD year, WORD month, WORD day, WORD hour = 0, WORD minute = 0,
                    WORD second = 0) {
  SYSTEMTIME system{year, month, 0, day, hour, minute, second, 0};
  FILETIME file{};
  if (!::SystemTimeToFileTime(&system, &file)) return -1;
  return static_cast<LONGLONG>((static_cast<ULONGLONG>(file.dwHighDateTime) << 32) |
                               file.dwLowDateTime);
}

TEST(VersionStoreStampTest, ValidStampsNameTheirLocalTime) {
  const struct {
    const wchar_t* stamp;
    LONGLONG time;
  } kValid[] = {
      {L"16010101", 0},
      {L"16010102", kDay},
      {L"20261214", SystemTime(2026, 12, 14)},
      {L"20261214093005", SystemTime(2026, 12, 14, 9, 30, 5)},
      {L"20261214235959", SystemTime(2026, 12, 14, 23, 59, 59)},
      {L"20261214093005-2", SystemTime(2026, 12, 14, 9, 30, 5)},
      {L"20261214093005-17", SystemTime(2026, 12, 14, 9, 30, 5)},
      {L"20240229", SystemTime(2024, 2, 29)},
      {L"20000229120000", SystemTime(2000, 2, 29, 12)},
      {L"99991231", SystemTime(9999, 12, 31)},
  };
  for (const auto& c : kValid) {
    LONGLONG time = -1;
    EXPECT_TRUE(KVLO::ParseVersionStamp(c.stamp, &time)) << Narrow(c.stamp);
    EXPECT_EQ(time, c.time) << Narrow(c.stamp);
  }
  KVLO_TIME_FIELDS fields{2026, 12, 14, 9, 30, 5, 250, 0};
  EXPECT_EQ(KVLO::VersionTimeOf(fields), SystemTime(2026, 12, 14, 9, 30, 5) + 2500000);
}

TEST(VersionStoreStampTest, AnythingElseIsNoStamp) {
  const wchar_t* kInvalid[] = {
      L"",
      L"2026121",           // too short
      L"202612140",         // neither date nor date and time
      L"202612140930",      // hours and minutes only
      L"202612140930051",   // one digit too many
      L"20230229",          // no leap day that year
      L"19000229",          // nor in 1900
      L"16001231",          // before 1601
      L"20261314",          // month 13
      L"20260014",          // month 0
      L"20261200",          // day 0
      L"20260431",          // April 31
      L"20261214240000",    // hour 24
      L"20261214236000",    // minute 60
      L"20261214235960",    // second 60
      L"20261214093005-1",  // the first pass has no number
      L"20261214093005-0",
      L"20261214093005--2",
      L"20261214093005-02",  // leading zero
      L"20261214093005-",    // no number
      L"20261214093005-2x",
      L"20261214093005-1234567890",  // more than nine digits
      L"20261214-2",                 // a number behind a date alone
      L"20261214 (incomplete)",      // the suffix is not part of a stamp
      L"20261214093005 (incomplete)",
      L" 20261214",
      L"+2026121",
      L"2026-12-14",
      L"2026121\u0663",  // a digit of another script
  };
  for (const wchar_t* stamp : kInvalid) {
    LONGLONG time = 12345;
    EXPECT_FALSE(KVLO::ParseVersionStamp(stamp, &time)) << Narrow(stamp);
  }
}

// -------------------------------------------------------------------------
// Thinning on synthetic lists.

VersionFolder Version(const std::wstring& stamp, bool finished = true) {
  VersionFolder version;
  version.stamp = stamp;
  version.name = finished ? stamp : stamp + KVLO::kUnfinishedSuffix;
  version.finished = finished;
  version.completed = finished;
  KVLO::ParseVersionStamp(stamp, &version.time);
  return version;
}

// A version whose pass completed, though its finish rename failed.
VersionFolder Completed(const std::wstring& stamp) {
  VersionFolder version = Version(stamp, false);
  version.completed = true;
  return version;
}

struct ThinCase {
  const char* name;
  std::vector<VersionFolder> versions;  // oldest first, as listed
  KeepVersions keep;
  std::vector<std::wstring> thinned;  // the names VersionsToThin gives
};

TEST(VersionStoreThinningTest, KeepsTheWindowsAndNeverTheNewestOrAnUnfinished) {
  // "Now" is 2026-12-14 12:00:00, a Monday; weeks are counted from Monday
  // 1601-01-01, so they start on Mondays.
  const LONGLONG now = SystemTime(2026, 12, 14, 12);
  const std::vector<ThinCase> cases = {
      {"keep all keeps a year of versions",
       {Version(L"20251215"), Version(L"20251216"), Version(L"20260302"),
        Version(L"20261210080000"), Version(L"20261210090000"), Version(L"20261214110000")},
       KeepVersions::kAll,
       {}},
      {"the last 24 hours are kept whole, exactly 24 hours included",
       {Version(L"20261213120000"), Version(L"20261213130000"), Version(L"20261214090000"),
        Version(L"20261214090000-2"), Version(L"20261214110000")},
       KeepVersions::kThinned,
       {}},
      {"one second beyond 24 hours: the oldest of that day stays",
       {Version(L"20261213110000"), Version(L"20261213115959"), Version(L"20261213120000"),
        Version(L"20261214110000")},
       KeepVersions::kThinned,
       {L"20261213115959"}},
      {"the oldest of each day for 30 days",
       {Version(L"20261201"), Version(L"20261201230000"), Version(L"20261210080000"),
        Version(L"20261210090000"), Version(L"20261210200000"), Version(L"20261211080000"),
        Version(L"20261214100000")},
       KeepVersions::kThinned,
       {L"20261201230000", L"20261210090000", L"20261210200000"}},
      {"exactly 30 days is a day's version, a second older a week's",
       {Version(L"20261114115958"), Version(L"20261114115959"), Version(L"20261114120000"),
        Version(L"20261114130000"), Version(L"20261214100000")},
       KeepVersions::kThinned,
       {L"20261114115959", L"20261114130000"}},
      {"the oldest of each week (Monday to Sunday) across a year",
       {Version(L"20251215"), Version(L"20251218"), Version(L"20251221235959"),
        Version(L"20251222"), Version(L"20260302"), Version(L"20260303"), Version(L"20260308"),
        Version(L"20260309"), Version(L"20261214100000")},
       KeepVersions::kThinned,
       {L"20251218", L"20251221235959", L"20260303", L"20260308"}},
      {"the newest finished version stays when an unfinished one is newer",
       {Version(L"20261210080000"), Version(L"20261210090000"), Version(L"20261214110000", false)},
       KeepVersions::kThinned,
       {}},
      {"an unfinished version is neither named nor a day's kept one",
       {Version(L"20261209070000", false), Version(L"20261209080000"), Version(L"20261209090000"),
        Version(L"20251215", false), Version(L"20261214100000")},
       KeepVersions::kThinned,
       {L"20261209090000"}},
      {"the version made last is the newest, whatever its stamp",
       {Version(L"20261210080000"), Version(L"20261214110000"), Version(L"20261210090000")},
       KeepVersions::kThinned,
       {}},
      {"a completed version that lacks its name is the newest complete one",
       {Version(L"20261210080000"), Version(L"20261210090000"), Completed(L"20261210100000")},
       KeepVersions::kThinned,
       {L"20261210090000"}},
      {"a lone old version stays", {Version(L"20250101")}, KeepVersions::kThinned, {}},
      {"a version from the future counts as new",
       {Version(L"20261215"), Version(L"20261215010000"), Version(L"20261214100000")},
       KeepVersions::kThinned,
       {}},
      {"nothing listed", {}, KeepVersions::kThinned, {}},
  };
  for (const ThinCase& c : cases) {
    std::vector<std::wstring> thinned;
    for (size_t index : KVLO::VersionsToThin(c.versions, now, c.keep)) {
      ASSERT_LT(index, c.versions.size()) << c.name;
      thinned.push_back(c.versions[index].name);
    }
    EXPECT_EQ(thinned, c.thinned) << c.name;
  }
}

// -------------------------------------------------------------------------
// Version folders on disk.

std::wstring Nt(const std::wstring& path) { return L"\\??\\" + path; }

bool Exists(const std::wstring& path) {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::vector<std::wstring> Names(const std::vector<VersionFolder>& versions) {
  std::vector<std::wstring> names;
  for (const VersionFolder& version : versions) names.push_back(version.name);
  return names;
}

class VersionStoreFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_path = m_scratch / L"versions\\";
    ASSERT_EQ(KVLO::OpenVersionsFolder(Nt(m_path), true, m_folder), STATUS_SUCCESS);
  }

  // A finished version `stamp` with the files `files` ("a.txt", "sub\b.txt").
  VersionFolder MakeVersion(const std::wstring& stamp, const std::vector<std::wstring>& files,
                            bool finish = true) {
    {
      KVLO::CHandle folder;
      EXPECT_EQ(KVLO::CreateVersionFolder(m_folder.Get(), stamp, folder), STATUS_SUCCESS);
    }
    const std::wstring root = m_path + stamp + KVLO::kUnfinishedSuffix + L"\\";
    for (const std::wstring& file : files) {
      const size_t slash = file.rfind(L'\\');
      if (slash != std::wstring::npos) KVLOTest::MakeDirs(root + file.substr(0, slash + 1));
      EXPECT_TRUE(KVLOTest::WriteBytes(root + file, Narrow(file))) << Narrow(file);
    }
    if (finish) {
      EXPECT_EQ(KVLO::FinishVersion(m_folder.Get(), stamp), STATUS_SUCCESS);
    }
    return Find(finish ? stamp : stamp + KVLO::kUnfinishedSuffix);
  }

  VersionFolder Find(const std::wstring& name) {
    std::vector<VersionFolder> versions;
    EXPECT_EQ(KVLO::ListVersions(m_folder.Get(), versions), STATUS_SUCCESS);
    for (const VersionFolder& version : versions) {
      if (version.name == name) return version;
    }
    ADD_FAILURE() << "not listed: " << Narrow(name);
    return {};
  }

  std::vector<std::wstring> Listing() {
    std::vector<VersionFolder> versions;
    EXPECT_EQ(KVLO::ListVersions(m_folder.Get(), versions), STATUS_SUCCESS);
    return Names(versions);
  }

  KVLOTest::CScratchDir m_scratch;
  std::wstring m_path;
  KVLO::CHandle m_folder;
};

TEST_F(VersionStoreFolderTest, OnlyMarkedFoldersOfVersionNamesAreListed) {
  MakeVersion(L"20261214093000", {L"a.txt"});
  MakeVersion(L"20261213", {});
  MakeVersion(L"20261214093000-2", {}, false);
  // Folders and files that are not the program's versions.
  const std::string text = KVLO::kVersionMarkText;
  ASSERT_TRUE(::CreateDirectoryW((m_path + L"20261201").c_str(), nullptr));  // no mark
  ASSERT_TRUE(KVLOTest::WriteBytes(m_path + L"20261202", "a file of a version's name"));
  ASSERT_TRUE(::CreateDirectoryW((m_path + L"photos").c_str(), nullptr));
  ASSERT_TRUE(KVLOTest::WriteBytes(m_path + L"photos\\" + KVLO::kVersionMarkName, text));
  // A mark's copy without its attributes (as a user's copy would be).
  ASSERT_TRUE(::CreateDirectoryW((m_path + L"20261203").c_str(), nullptr));
  ASSERT_TRUE(KVLOTest::WriteBytes(m_path + L"20261203\\" + KVLO::kVersionMarkName, text));
  // The attributes, another text.
  ASSERT_TRUE(::CreateDirectoryW((m_path + L"20261204").c_str(), nullptr));
  const std::wstring other = m_path + L"20261204\\" + KVLO::kVersionMarkName;
  ASSERT_TRUE(KVLOTest::WriteBytes(other, "Zorvik Kavlo version {00000000}\r\n"));
  ASSERT_TRUE(::SetFileAttributesW(other.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  // The right text cut short.
  ASSERT_TRUE(::CreateDirectoryW((m_path + L"20261205").c_str(), nullptr));
  const std::wstring cut = m_path + L"20261205\\" + KVLO::kVersionMarkName;
  ASSERT_TRUE(KVLOTest::WriteBytes(cut, text.substr(0, text.size() - 3)));
  ASSERT_TRUE(::SetFileAttributesW(cut.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  // A mark that is a folder.
  ASSERT_TRUE(::CreateDirectoryW((m_path + L"20261206").c_str(), nullptr));
  ASSERT_TRUE(
      ::CreateDirectoryW((m_path + L"20261206\\" + KVLO::kVersionMarkName).c_str(), nullptr));
  // A marked folder whose name is not a version's (a stamp with a bad day).
  ASSERT_TRUE(::MoveFileW((m_path + L"20261213").c_str(), (m_path + L"20261232").c_str()));
  // The right mark with more text behind it still marks.
  MakeVersion(L"20261207", {});
  const std::wstring longer = m_path + L"20261207\\" + KVLO::kVersionMarkName;
  ASSERT_TRUE(::SetFileAttributesW(longer.c_str(), FILE_ATTRIBUTE_NORMAL));
  ASSERT_TRUE(KVLOTest::WriteBytes(longer, text + "more\r\n"));
  ASSERT_TRUE(::SetFileAttributesW(longer.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));

  std::vector<VersionFolder> versions;
  ASSERT_EQ(KVLO::ListVersions(m_folder.Get(), versions), STATUS_SUCCESS);
  EXPECT_EQ(Names(versions), (std::vector<std::wstring>{L"20261207", L"20261214093000",
                                                        L"20261214093000-2 (incomplete)"}));
  ASSERT_EQ(versions.size(), 3u);
  EXPECT_TRUE(versions[0].finished);
  EXPECT_TRUE(versions[1].finished);
  EXPECT_FALSE(versions[2].finished);
  EXPECT_EQ(versions[2].stamp, L"20261214093000-2");
  EXPECT_EQ(versions[1].time, SystemTime(2026, 12, 14, 9, 30));
  EXPECT_NE(versions[1].id.QuadPart, versions[2].id.QuadPart);
}

TEST_F(VersionStoreFolderTest, CreateMarksFirstFinishRenamesAndCollisionsAreRefused) {
  KVLO::CHandle folder;
  ASSERT_EQ(KVLO::CreateVersionFolder(m_folder.Get(), L"20261214", folder), STATUS_SUCCESS);
  const std::wstring unfinished = m_path + L"20261214 (incomplete)\\";
  // The mark is its only content, hidden and system, with the mark's text.
  EXPECT_EQ(KVLOTest::ListNames(unfinished), (std::vector<std::wstring>{KVLO::kVersionMarkName}));
  const std::wstring mark = unfinished + KVLO::kVersionMarkName;
  const DWORD attributes = ::GetFileAttributesW(mark.c_str());
  EXPECT_EQ(attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
            static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  const std::vector<unsigned char> bytes = KVLOTest::ReadBytes(mark);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
            std::string(KVLO::kVersionMarkText) + "sequence=1\r\n");

  // Held: a second one of that name, and one with a bad stamp, are refused.
  KVLO::CHandle again;
  EXPECT_EQ(KVLO::CreateVersionFolder(m_folder.Get(), L"20261214", again),
            STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(KVLO::CreateVersionFolder(m_folder.Get(), L"20261214 (incomplete)", again),
            STATUS_INVALID_PARAMETER);
  EXPECT_FALSE(again);
  // The handle is not shared for delete: the folder cannot be removed.
  EXPECT_FALSE(::RemoveDirectoryW((m_path + L"20261214 (incomplete)").c_str()));
  folder.Reset();

  EXPECT_EQ(KVLO::FinishVersion(m_folder.Get(), L"20261214"), STATUS_SUCCESS);
  EXPECT_EQ(Listing(), (std::vector<std::wstring>{L"20261214"}));
  EXPECT_TRUE(Exists(m_path + L"20261214\\" + KVLO::kVersionMarkName));

  // Finishing a second unfinished one of that stamp would take the finished
  // name: refused, it stays unfinished.
  ASSERT_EQ(KVLO::CreateVersionFolder(m_folder.Get(), L"20261214", folder), STATUS_SUCCESS);
  folder.Reset();
  EXPECT_EQ(KVLO::FinishVersion(m_folder.Get(), L"20261214"), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(Listing(), (std::vector<std::wstring>{L"20261214", L"20261214 (incomplete)"}));
  // Nothing unfinished of that stamp, or an unmarked one: nothing renamed.
  EXPECT_EQ(KVLO::FinishVersion(m_folder.Get(), L"20261215"), STATUS_OBJECT_NAME_NOT_FOUND);
  ASSERT_TRUE(::CreateDirectoryW((m_path + L"20261216 (incomplete)").c_str(), nullptr));
  EXPECT_EQ(KVLO::FinishVersion(m_folder.Get(), L"20261216"), STATUS_OBJECT_TYPE_MISMATCH);
  EXPECT_TRUE(Exists(m_path + L"20261216 (incomplete)"));
  EXPECT_FALSE(Exists(m_path + L"20261216"));
}

// What a pass killed while it made a version left under the staging name
// (hidden and system, at most the mark in it) goes with the next version;
// a folder of that name that is not the program's stays and refuses it.
TEST_F(VersionStoreFolderTest, AVersionHalfMadeByAKilledPassGoesWithTheNext) {
  const std::wstring staging = m_path + L"~kvlo.new";
  ASSERT_TRUE(::CreateDirectoryW(staging.c_str(), nullptr));
  ASSERT_TRUE(KVLOTest::WriteBytes(staging + L"\\" + KVLO::kVersionMarkName, "Zorvik"));
  ASSERT_TRUE(::SetFileAttributesW(staging.c_str(),
                                   FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  KVLO::CHandle folder;
  ASSERT_EQ(KVLO::CreateVersionFolder(m_folder.Get(), L"20261214", folder), STATUS_SUCCESS);
  folder.Reset();
  EXPECT_FALSE(Exists(staging));
  EXPECT_EQ(KVLOTest::ListNames(m_path), (std::vector<std::wstring>{L"20261214 (incomplete)"}));
  EXPECT_EQ(::GetFileAttributesW((m_path + L"20261214 (incomplete)").c_str()) &
                (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
            0u);

  // Made but not yet marked when the pass was killed: empty, it goes.
  ASSERT_TRUE(::CreateDirectoryW(staging.c_str(), nullptr));
  ASSERT_EQ(KVLO::CreateVersionFolder(m_folder.Get(), L"20261213", folder), STATUS_SUCCESS);
  folder.Reset();
  EXPECT_FALSE(Exists(staging));

  // A user's folder of that name: left alone, no version made.
  ASSERT_TRUE(::CreateDirectoryW(staging.c_str(), nullptr));
  ASSERT_TRUE(KVLOTest::WriteBytes(staging + L"\\mine.txt", "mine"));
  EXPECT_EQ(KVLO::CreateVersionFolder(m_folder.Get(), L"20261215", folder),
            STATUS_OBJECT_NAME_COLLISION);
  EXPECT_FALSE(folder);
  EXPECT_TRUE(Exists(staging + L"\\mine.txt"));
  EXPECT_FALSE(Exists(m_path + L"20261215 (incomplete)"));
}

std::string MarkOf(const std::wstring& versionFolder) {
  const std::vector<unsigned char> bytes =
      KVLOTest::ReadBytes(versionFolder + L"\\" + KVLO::kVersionMarkName);
  return std::string(bytes.begin(), bytes.end());
}

// The mark records the order of making, the pass's start and, before the
// finish rename, the completion; its first line stays what older builds
// read, and their marks (that line alone) still mark.
TEST_F(VersionStoreFolderTest, TheMarkRecordsOrderStartAndCompletion) {
  constexpr LONGLONG kStart = 133470000000000000;
  {
    KVLO::CHandle folder;
    ASSERT_EQ(KVLO::CreateVersionFolder(m_folder.Get(), L"20261220", folder, kStart),
              STATUS_SUCCESS);
  }
  const std::string text = KVLO::kVersionMarkText;
  EXPECT_EQ(MarkOf(m_path + L"20261220 (incomplete)"),
            text + "sequence=1\r\npass-start=133470000000000000\r\n");
  ASSERT_EQ(KVLO::FinishVersion(m_folder.Get(), L"20261220"), STATUS_SUCCESS);
  EXPECT_EQ(MarkOf(m_path + L"20261220"),
            text + "sequence=1\r\npass-start=133470000000000000\r\ncompleted=yes\r\n");
  // Replaced whole: nothing of the replacement is left beside it.
  EXPECT_EQ(KVLOTest::ListNames(m_path + L"20261220\\"),
            (std::vector<std::wstring>{KVLO::kVersionMarkName}));
  EXPECT_EQ(::GetFileAttributesW((m_path + L"20261220\\" + KVLO::kVersionMarkName).c_str()) &
                (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
            static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));

  // An earlier stamp made later (a clock put back) comes later.
  MakeVersion(L"20261210", {});
  // Older builds' marks: by stamp, before every numbered one; a finished
  // one counts as completed, an unfinished one does not.
  for (const std::wstring name : {L"20261230", L"20261201 (incomplete)"}) {
    ASSERT_TRUE(::CreateDirectoryW((m_path + name).c_str(), nullptr));
    const std::wstring mark = m_path + name + L"\\" + KVLO::kVersionMarkName;
    ASSERT_TRUE(KVLOTest::WriteBytes(mark, text));
    ASSERT_TRUE(::SetFileAttributesW(mark.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  }
  // A mark whose fields cannot be read is a mark without them.
  MakeVersion(L"20261205", {}, false);
  const std::wstring odd = m_path + L"20261205 (incomplete)\\" + KVLO::kVersionMarkName;
  ASSERT_TRUE(::SetFileAttributesW(odd.c_str(), FILE_ATTRIBUTE_NORMAL));
  ASSERT_TRUE(KVLOTest::WriteBytes(
      odd, text + "sequence=x7\r\npass-start=-5\r\ncolour=blue\r\ncompleted=yes"));
  ASSERT_TRUE(::SetFileAttributesW(odd.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));

  std::vector<VersionFolder> versions;
  ASSERT_EQ(KVLO::ListVersions(m_folder.Get(), versions), STATUS_SUCCESS);
  ASSERT_EQ(Names(versions),
            (std::vector<std::wstring>{L"20261201 (incomplete)", L"20261205 (incomplete)",
                                       L"20261230", L"20261220", L"20261210"}));
  struct Expected {
    uint64_t sequence;
    bool passStartKnown;
    bool completed;
  };
  const Expected expected[] = {
      {0, false, false}, {0, false, false}, {0, false, true}, {1, true, true}, {2, false, true}};
  for (size_t i = 0; i < versions.size(); ++i) {
    SCOPED_TRACE(Narrow(versions[i].name));
    EXPECT_EQ(versions[i].sequence, expected[i].sequence);
    EXPECT_EQ(versions[i].passStart != 0, expected[i].passStartKnown);
    EXPECT_EQ(versions[i].completed, expected[i].completed);
  }
  EXPECT_EQ(versions[3].passStart, kStart);

  // A pass that ran out of room says in its mark how much it lacked.
  ASSERT_EQ(KVLO::RecordShortfall(m_folder.Get(), L"20261205", 123456), STATUS_SUCCESS);
  EXPECT_EQ(Find(L"20261205 (incomplete)").shortfall, 123456u);
  EXPECT_EQ(KVLO::RecordShortfall(m_folder.Get(), L"20261220", 1), STATUS_OBJECT_NAME_NOT_FOUND);
}

// The versions a pass builds on are opened relative to the versions folder
// by their listed names, and only while they have their listed ids.
TEST_F(VersionStoreFolderTest, AVersionSwappedSinceItWasListedIsNotBuiltOn) {
  const VersionFolder listed = MakeVersion(L"20261213", {L"a.txt"});
  KVLO::BaseVersions build;
  build.base = listed;
  KVLO::CVersionBase base;
  ASSERT_EQ(base.Open(Nt(m_path), build, 0), STATUS_SUCCESS);
  EXPECT_TRUE(base.IsOpen());
  base.Reset();

  ASSERT_TRUE(::MoveFileW((m_path + L"20261213").c_str(), (m_path + L"moved").c_str()));
  MakeVersion(L"20261213", {L"a.txt"});
  EXPECT_NE(base.Open(Nt(m_path), build, 0), STATUS_SUCCESS);
  EXPECT_FALSE(base.IsOpen());
}

// A renamer that refuses the first `refusals` renames as an open file below
// the folder would on Windows, and counts its pauses.
class CRefusingRenamer : public KVLO::CVersionRenamer {
 public:
  explicit CRefusingRenamer(int refusals) : m_refusals(refusals) {}
  NTSTATUS Rename(HANDLE folder, const std::wstring& name, HANDLE versionsFolder) override {
    ++tries;
    if (m_refusals-- > 0) return STATUS_ACCESS_DENIED;
    return KVLO::CVersionRenamer::Rename(folder, name, versionsFolder);
  }
  void Pause(DWORD milliseconds) override { paused += milliseconds; }
  int tries = 0;
  DWORD paused = 0;

 private:
  int m_refusals;
};

// A finish rename refused once is tried again; one refused every time
// leaves a version recorded as completed, which a later finish renames.
TEST_F(VersionStoreFolderTest, AFinishRenameRefusedIsTriedAgainAndTheCompletionStays) {
  MakeVersion(L"20261214", {L"a.txt"}, false);
  CRefusingRenamer once(1);
  EXPECT_EQ(KVLO::FinishVersion(m_folder.Get(), L"20261214", once), STATUS_SUCCESS);
  EXPECT_EQ(once.tries, 2);
  EXPECT_EQ(once.paused, KVLO::kFinishFirstPauseMs);
  EXPECT_EQ(Listing(), (std::vector<std::wstring>{L"20261214"}));

  MakeVersion(L"20261215", {L"a.txt"}, false);
  CRefusingRenamer always(1000);
  EXPECT_EQ(KVLO::FinishVersion(m_folder.Get(), L"20261215", always), STATUS_ACCESS_DENIED);
  EXPECT_EQ(always.tries, KVLO::kFinishTries);
  const VersionFolder kept = Find(L"20261215 (incomplete)");
  EXPECT_FALSE(kept.finished);
  EXPECT_TRUE(kept.completed);
  EXPECT_TRUE(Exists(m_path + L"20261215 (incomplete)\\a.txt"));
  EXPECT_EQ(KVLO::FinishVersion(m_folder.Get(), L"20261215"), STATUS_SUCCESS);
  EXPECT_EQ(Listing(), (std::vector<std::wstring>{L"20261214", L"20261215"}));
}

TEST_F(VersionStoreFolderTest, DeleteRemovesNestedFoldersAndReadOnlyFiles) {
  MakeVersion(L"20261213", {L"a.txt"});
  const VersionFolder version = MakeVersion(
      L"20261214", {L"a.txt", L"sub\\b.txt", L"sub\\deeper\\c.txt", L"empty\\x\\y.txt"});
  const std::wstring root = m_path + L"20261214\\";
  ASSERT_TRUE(
      ::SetFileAttributesW((root + L"sub\\deeper\\c.txt").c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(::SetFileAttributesW((root + L"a.txt").c_str(),
                                   FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));

  EXPECT_EQ(KVLO::DeleteVersion(m_folder.Get(), version), STATUS_SUCCESS);
  EXPECT_FALSE(Exists(m_path + L"20261214"));
  EXPECT_EQ(Listing(), (std::vector<std::wstring>{L"20261213"}));
  EXPECT_TRUE(Exists(m_path + L"20261213\\a.txt"));
  // Gone already.
  EXPECT_EQ(KVLO::DeleteVersion(m_folder.Get(), version), STATUS_OBJECT_NAME_NOT_FOUND);
}

// Attributes belong to the file, not to a name: deleting the older
// version's name of a file the newer one shares leaves them as they were.
TEST_F(VersionStoreFolderTest, DeletingAVersionLeavesTheAttributesOfSharedFiles) {
  struct Case {
    const char* name;
    DWORD attributes;
  };
  const Case cases[] = {
      {"read-only", FILE_ATTRIBUTE_READONLY},
      {"hidden and system", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM},
      {"all three", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM},
  };
  int day = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring older = L"202612" + std::to_wstring(day++);
    const std::wstring newer = L"202612" + std::to_wstring(day++);
    const VersionFolder old = MakeVersion(older, {L"shared.ini", L"sub\\alone.txt"});
    MakeVersion(newer, {});
    const std::wstring kept = m_path + newer + L"\\shared.ini";
    ASSERT_TRUE(::CreateHardLinkW(kept.c_str(), (m_path + older + L"\\shared.ini").c_str(),
                                  nullptr));
    ASSERT_TRUE(::SetFileAttributesW(kept.c_str(), c.attributes));
    // A file only the older version holds goes whatever its attributes.
    ASSERT_TRUE(::SetFileAttributesW((m_path + older + L"\\sub\\alone.txt").c_str(),
                                     c.attributes));

    EXPECT_EQ(KVLO::DeleteVersion(m_folder.Get(), old), STATUS_SUCCESS);
    EXPECT_FALSE(Exists(m_path + older));
    EXPECT_EQ(::GetFileAttributesW(kept.c_str()) &
                  (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
              c.attributes);
    const std::vector<unsigned char> bytes = KVLOTest::ReadBytes(kept);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "shared.ini");
  }
}

// A version is named "(deleting)" before anything of it goes: one that
// cannot be deleted wholly (a file held open in it) no longer looks
// finished, and a later delete finishes it.
TEST_F(VersionStoreFolderTest, AVersionDeletedHalfwayShowsItAndIsFinishedLater) {
  const VersionFolder version = MakeVersion(L"20261213", {L"a.txt", L"sub\\held.txt"});
  MakeVersion(L"20261214", {L"a.txt"});
  HANDLE held = ::CreateFileW((m_path + L"20261213\\sub\\held.txt").c_str(), GENERIC_READ,
                              FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_NE(KVLO::DeleteVersion(m_folder.Get(), version), STATUS_SUCCESS);
  ::CloseHandle(held);

  std::vector<VersionFolder> versions;
  ASSERT_EQ(KVLO::ListVersions(m_folder.Get(), versions), STATUS_SUCCESS);
  ASSERT_EQ(Names(versions), (std::vector<std::wstring>{L"20261213 (deleting)", L"20261214"}));
  EXPECT_FALSE(versions[0].finished);
  EXPECT_FALSE(versions[0].completed);
  EXPECT_TRUE(versions[0].deleting);
  EXPECT_EQ(versions[0].stamp, L"20261213");
  EXPECT_EQ(versions[0].id.QuadPart, version.id.QuadPart);
  EXPECT_FALSE(Exists(m_path + L"20261213 (deleting)\\a.txt"));

  EXPECT_EQ(KVLO::DeleteVersion(m_folder.Get(), versions[0]), STATUS_SUCCESS);
  EXPECT_EQ(Listing(), (std::vector<std::wstring>{L"20261214"}));
}

TEST_F(VersionStoreFolderTest, DeleteRefusesAFolderThatLostItsMarkOrIsAnotherOne) {
  const VersionFolder unmarked = MakeVersion(L"20261213", {L"a.txt"});
  const std::wstring mark = m_path + L"20261213\\" + KVLO::kVersionMarkName;
  ASSERT_TRUE(::SetFileAttributesW(mark.c_str(), FILE_ATTRIBUTE_NORMAL));
  ASSERT_TRUE(::DeleteFileW(mark.c_str()));
  EXPECT_EQ(KVLO::DeleteVersion(m_folder.Get(), unmarked), STATUS_OBJECT_TYPE_MISMATCH);
  EXPECT_TRUE(Exists(m_path + L"20261213\\a.txt"));

  // The listed folder moved away and another version took its name.
  const VersionFolder listed = MakeVersion(L"20261214", {L"a.txt"});
  ASSERT_TRUE(::MoveFileW((m_path + L"20261214").c_str(), (m_path + L"moved").c_str()));
  MakeVersion(L"20261214", {L"b.txt"});
  EXPECT_EQ(KVLO::DeleteVersion(m_folder.Get(), listed), STATUS_OBJECT_TYPE_MISMATCH);
  EXPECT_TRUE(Exists(m_path + L"20261214\\b.txt"));
  EXPECT_TRUE(Exists(m_path + L"moved\\a.txt"));
}

TEST_F(VersionStoreFolderTest, MeasureCountsSharedFilesOnlyWhereTheyAreAlone) {
  MakeVersion(L"20261213", {L"shared.txt", L"old.txt", L"sub\\both.txt"});
  MakeVersion(L"20261214", {L"new.txt", L"sub\\twice.txt"}, false);
  const std::wstring first = m_path + L"20261213\\";
  const std::wstring second = m_path + L"20261214 (incomplete)\\";
  // shared.txt and sub\both.txt are hard links in both versions; twice.txt
  // is linked twice inside the second one only.
  ASSERT_TRUE(::CreateHardLinkW((second + L"shared.txt").c_str(), (first + L"shared.txt").c_str(),
                                nullptr));
  ASSERT_TRUE(::CreateHardLinkW((second + L"sub\\both.txt").c_str(),
                                (first + L"sub\\both.txt").c_str(), nullptr));
  ASSERT_TRUE(::CreateHardLinkW((second + L"sub\\again.txt").c_str(),
                                (second + L"sub\\twice.txt").c_str(), nullptr));

  std::vector<VersionFolder> versions;
  ASSERT_EQ(KVLO::ListVersions(m_folder.Get(), versions), STATUS_SUCCESS);
  ASSERT_EQ(Names(versions), (std::vector<std::wstring>{L"20261213", L"20261214 (incomplete)"}));
  std::vector<KVLO::VersionFigures> figures;
  ASSERT_EQ(KVLO::MeasureVersions(m_folder.Get(), versions, figures), STATUS_SUCCESS);
  ASSERT_EQ(figures.size(), 2u);
  // Each file's text is its name: "shared.txt" 10 bytes, "old.txt" 7,
  // "sub\both.txt" 12, "new.txt" 7, "sub\twice.txt" 13.
  EXPECT_EQ(figures[0].files, 3u);
  EXPECT_EQ(figures[0].bytes, 29u);
  EXPECT_EQ(figures[0].ownBytes, 7u);
  EXPECT_EQ(figures[1].files, 5u);
  EXPECT_EQ(figures[1].bytes, 10u + 12u + 7u + 13u + 13u);
  EXPECT_EQ(figures[1].ownBytes, 7u + 13u);

  // Alone, a version owns everything it holds.
  ASSERT_EQ(KVLO::MeasureVersions(m_folder.Get(), {versions[0]}, figures), STATUS_SUCCESS);
  ASSERT_EQ(figures.size(), 1u);
  EXPECT_EQ(figures[0].ownBytes, 29u);
}

// The space a file takes, as the file system gives it.
uint64_t Allocation(const std::wstring& path) {
  HANDLE file = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  FILE_STANDARD_INFO info{};
  const BOOL asked = ::GetFileInformationByHandleEx(file, FileStandardInfo, &info, sizeof(info));
  ::CloseHandle(file);
  return asked ? static_cast<uint64_t>(info.AllocationSize.QuadPart) : 0;
}

// What deleting the oldest versions frees: only files whose every name lies
// in the deleted ones, each once, in allocation units.
TEST_F(VersionStoreFolderTest, MeasuringARunCountsOnlyFilesWhollyInsideIt) {
  const std::string big(20000, 'x');
  MakeVersion(L"20261210", {L"own.txt", L"both.txt", L"kept.txt", L"outside.txt"});
  MakeVersion(L"20261211", {L"second.txt"});
  MakeVersion(L"20261212", {});
  const std::wstring first = m_path + L"20261210\\";
  const std::wstring second = m_path + L"20261211\\";
  const std::wstring third = m_path + L"20261212\\";
  ASSERT_TRUE(KVLOTest::WriteBytes(first + L"own.txt", big));
  ASSERT_TRUE(KVLOTest::WriteBytes(second + L"second.txt", big + big));
  // both.txt: in the first two; kept.txt: in the first and the third;
  // outside.txt: with a name outside every version.
  ASSERT_TRUE(::CreateHardLinkW((second + L"both.txt").c_str(), (first + L"both.txt").c_str(),
                                nullptr));
  ASSERT_TRUE(::CreateHardLinkW((third + L"kept.txt").c_str(), (first + L"kept.txt").c_str(),
                                nullptr));
  ASSERT_TRUE(::CreateHardLinkW((m_scratch / L"elsewhere.txt").c_str(),
                                (first + L"outside.txt").c_str(), nullptr));
  const uint64_t own = Allocation(first + L"own.txt");
  const uint64_t both = Allocation(first + L"both.txt");
  const uint64_t secondOwn = Allocation(second + L"second.txt");
  ASSERT_GT(own, 0u);

  std::vector<VersionFolder> versions;
  ASSERT_EQ(KVLO::ListVersions(m_folder.Get(), versions), STATUS_SUCCESS);
  ASSERT_EQ(versions.size(), 3u);
  std::vector<uint64_t> freed;
  ASSERT_EQ(KVLO::MeasureRuns(m_folder.Get(), versions, {0, 1}, freed), STATUS_SUCCESS);
  EXPECT_EQ(freed, (std::vector<uint64_t>{own, own + both + secondOwn}));
  // The run in another order: the second alone frees its own file.
  ASSERT_EQ(KVLO::MeasureRuns(m_folder.Get(), versions, {1}, freed), STATUS_SUCCESS);
  EXPECT_EQ(freed, (std::vector<uint64_t>{secondOwn}));

  // A folder that cannot be listed: nothing can be proved.
  ASSERT_TRUE(::CreateDirectoryW((second + L"locked").c_str(), nullptr));
  HANDLE locked = ::CreateFileW((second + L"locked").c_str(), GENERIC_READ, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(locked, INVALID_HANDLE_VALUE);
  ASSERT_EQ(KVLO::ListVersions(m_folder.Get(), versions), STATUS_SUCCESS);
  EXPECT_NE(KVLO::MeasureRuns(m_folder.Get(), versions, {0, 1}, freed), STATUS_SUCCESS);
  EXPECT_TRUE(freed.empty());
  ::CloseHandle(locked);
}

TEST_F(VersionStoreFolderTest, TheVersionsFolderIsMadeOnlyWhenAsked) {
  KVLO::CHandle folder;
  const std::wstring missing = m_scratch / L"missing\\deeper";
  EXPECT_EQ(KVLO::OpenVersionsFolder(Nt(missing), false, folder), STATUS_OBJECT_PATH_NOT_FOUND);
  EXPECT_FALSE(Exists(missing));
  EXPECT_EQ(KVLO::OpenVersionsFolder(Nt(missing), true, folder), STATUS_SUCCESS);
  EXPECT_TRUE(folder);
  EXPECT_TRUE(Exists(missing));
  std::vector<VersionFolder> versions;
  EXPECT_EQ(KVLO::ListVersions(folder.Get(), versions), STATUS_SUCCESS);
  EXPECT_TRUE(versions.empty());
}

// -------------------------------------------------------------------------
// Links inside a version (made by tests/files/Fixture.cmake: Wine cannot
// make links): C:\kvlo-fixtures\files\versions\ holds the store "store",
// the folder "outside" and "spare", whose links dir-link and file-link
// point into "outside".

bool OpensLinkItself(const std::wstring& link) {
  HANDLE file = ::CreateFileW(
      link.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool reparse = ::GetFileInformationByHandle(file, &info) &&
                       (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  ::CloseHandle(file);
  return reparse;
}

TEST(VersionStoreLinksTest, DeletingAVersionNeverGoesThroughItsLinks) {
  const std::wstring base = L"C:\\kvlo-fixtures\\files\\versions\\";
  const DWORD linkAttributes = ::GetFileAttributesW((base + L"spare\\dir-link").c_str());
  if (linkAttributes == INVALID_FILE_ATTRIBUTES ||
      !(linkAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    GTEST_SKIP() << "no links (made by tests/files/Fixture.cmake)";
  }
  const bool linksOpenThemselves = OpensLinkItself(base + L"spare\\dir-link");
  KVLO::CHandle store;
  ASSERT_EQ(KVLO::OpenVersionsFolder(Nt(base + L"store"), false, store), STATUS_SUCCESS);
  // A link is no versions folder.
  KVLO::CHandle linked;
  EXPECT_EQ(KVLO::OpenVersionsFolder(Nt(base + L"spare\\dir-link"), false, linked),
            STATUS_REPARSE_POINT_NOT_RESOLVED);
  EXPECT_FALSE(linked);
  // store\20261201 is a link to "marked", which carries a valid mark.
  const std::wstring mark = base + L"marked\\" + KVLO::kVersionMarkName;
  ASSERT_TRUE(KVLOTest::WriteBytes(mark, KVLO::kVersionMarkText));
  ASSERT_TRUE(::SetFileAttributesW(mark.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  {
    KVLO::CHandle folder;
    ASSERT_EQ(KVLO::CreateVersionFolder(store.Get(), L"20261214", folder), STATUS_SUCCESS);
  }
  const std::wstring root = base + L"store\\20261214 (incomplete)\\";
  ASSERT_TRUE(::MoveFileW((base + L"spare").c_str(), (root + L"spare").c_str()));
  KVLOTest::MakeDirs(root + L"sub\\deeper\\");
  ASSERT_TRUE(KVLOTest::WriteBytes(root + L"sub\\deeper\\c.txt", "c"));
  ASSERT_TRUE(
      ::SetFileAttributesW((root + L"sub\\deeper\\c.txt").c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_EQ(KVLO::FinishVersion(store.Get(), L"20261214"), STATUS_SUCCESS);
  std::vector<VersionFolder> versions;
  ASSERT_EQ(KVLO::ListVersions(store.Get(), versions), STATUS_SUCCESS);
  ASSERT_EQ(Names(versions), (std::vector<std::wstring>{L"20261214"}));
  // Asked to delete the link as if it were a listed version: refused, and
  // nothing behind it is touched.
  VersionFolder link = versions[0];
  link.name = link.stamp = L"20261201";
  EXPECT_EQ(KVLO::DeleteVersion(store.Get(), link), STATUS_OBJECT_TYPE_MISMATCH);
  EXPECT_TRUE(Exists(base + L"marked\\kept.txt"));
  EXPECT_TRUE(Exists(mark));

  // Measuring does not go through the folder link. Where links show as
  // themselves, the file link is not counted either; Wine lists a file link
  // as the file it points to (6 bytes), without the link's attribute.
  std::vector<KVLO::VersionFigures> figures;
  ASSERT_EQ(KVLO::MeasureVersions(store.Get(), versions, figures), STATUS_SUCCESS);
  EXPECT_EQ(figures[0].files, linksOpenThemselves ? 1u : 2u);
  EXPECT_EQ(figures[0].bytes, linksOpenThemselves ? 1u : 7u);

  const NTSTATUS status = KVLO::DeleteVersion(store.Get(), versions[0]);
  const std::wstring version = base + L"store\\20261214";
  const std::wstring deleting = version + KVLO::kDeletingSuffix;
  EXPECT_FALSE(Listed(version));
  if (linksOpenThemselves) {
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_FALSE(Listed(deleting));
  } else {
    // Where a link cannot be opened as itself (Wine), it stays, and with it
    // the folders above it and the mark, under the name of a version being
    // deleted; everything else is gone.
    EXPECT_EQ(status, STATUS_REPARSE_POINT_NOT_RESOLVED);
    EXPECT_TRUE(Listed(deleting + L"\\spare\\dir-link"));
    EXPECT_TRUE(Listed(deleting + L"\\spare\\file-link"));
    EXPECT_TRUE(Exists(deleting + L"\\" + KVLO::kVersionMarkName));
    EXPECT_FALSE(Exists(deleting + L"\\sub"));
  }
  // What the links point to is untouched.
  EXPECT_EQ(KVLOTest::ReadBytes(base + L"outside\\secret.txt"),
            (std::vector<unsigned char>{'s', 'e', 'c', 'r', 'e', 't'}));
  EXPECT_EQ(KVLOTest::ReadBytes(base + L"outside\\deeper\\secret2.txt").size(), 7u);
}

}  // namespace
