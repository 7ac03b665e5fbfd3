/*
 * Tests for ConvertSearchCriteriaList, which turns user search patterns into search entries rooted
 * at a volume key or an alternative root. Each test converts a list of patterns into an HList and
 * flattens the entries with Entries into comparable values. The tests cover upper-casing, wildcard
 * rewriting, the no_subdir and attribute options, and ordering by search path. They also cover
 * skipping and logging patterns of another volume, the returned status when a drive query fails,
 * and refusing patterns that contain a NUL.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/LogFile.h"
#include "core/Status.h"
#include "files/FileSystemSearch.h"
#include "files/NameMatch.h"
#include "storage/Storage.h"
#include "support/TestSupport.h"

using KVLO::CInternalSearchEntry;
using KVLO::ConvertSearchCriteriaList;
using KVLO::HList;
using KVLOTest::Narrow;

namespace {

const std::wstring kKey = L"\\Device\\HarddiskVolume7";
const std::wstring kUpperKey = L"\\DEVICE\\HARDDISKVOLUME7";

// One search entry reduced to plain values, so whole lists can be compared with EXPECT_EQ.
struct Converted {
  std::wstring searchPath;
  std::wstring namePattern;
  ULONG attributeMask;
  ULONG noSubdirectories;
  // The defaulted comparison compares all four fields member by member, which vector equality in
  // the tests relies on.
  bool operator==(const Converted&) const = default;
};

// Walks the list from GetFirst through GetNext, so the result keeps the list's own order.
std::vector<Converted> Entries(const HList& list) {
  std::vector<Converted> out;
  for (const CInternalSearchEntry* e = list.GetFirst(); e; e = e->GetNext()) {
    // The length getter counts characters, while the counted string's Length counts bytes; for
    // example, a 10-character path must report 20 bytes.
    EXPECT_EQ(e->GetSearchPathLength(), e->SearchPath().size());
    EXPECT_EQ(e->GetSearchPath().Length, e->SearchPath().size() * sizeof(wchar_t));
    EXPECT_EQ(e->GetNamePatternLength(), e->NamePattern().size());
    out.push_back({std::wstring(e->SearchPath()), std::wstring(e->NamePattern()),
                   e->GetAttributeMask(), e->GetNoSubdirectories()});
  }
  return out;
}

// Builds failure text so a mismatch prints every entry as path, name, mask and no-subdirectory
// flag.
std::string Describe(const std::vector<Converted>& entries) {
  std::string text;
  for (const Converted& c : entries) {
    text += "[" + Narrow(c.searchPath) + " | " + Narrow(c.namePattern) + " | " +
            std::to_string(c.attributeMask) + " | " + std::to_string(c.noSubdirectories) + "] ";
  }
  return text;
}

// The volume GUID name of C:, "\\?\Volume{...}\".
std::wstring VolumeNameOfC() {
  wchar_t name[261] = {};
  // An empty result tells callers the query failed; each test that needs C: stops at
  // ASSERT_FALSE(volume.empty()).
  if (KVLO::Storage::GetVolumeNameForVolumeMountPoint(L"\\??\\C:", 261, name) != STATUS_SUCCESS) {
    return {};
  }
  return name;
}

}  // namespace

// Both path and name come out upper-cased. The folder part is joined to the key and given a final
// backslash. In the name, "*" before a dot becomes "<", "?" becomes ">" and the dot before it
// becomes a quote. A bare "*.*" or a missing name becomes "*", except that "<no_subdir>" alone
// leaves the name empty. Attribute values are OR-ed together, so 2 and 4 give 6. A pattern with no
// folder, with or without a leading backslash on the folder, searches "\" instead of the key.
TEST(ConvertSearchCriteriaList, OnePatternEach) {
  struct Case {
    const wchar_t* pattern;
    Converted expected;
  };
  const std::wstring data = kUpperKey + L"\\DATA\\";
  const Case cases[] = {
      {L"Data\\*.doc", {data, L"<.DOC", 0, 0}},
      {L"Data\\report.?", {data, L"REPORT\">", 0, 0}},
      {L"Data\\Old<no_subdir>", {data, L"OLD", 0, 1}},
      {L"Data\\<attribute:2;attribute:4>", {data, L"*", 6, 0}},
      {L"Data\\<no_subdir>", {data, L"", 0, 1}},
      {L"Data\\", {data, L"*", 0, 0}},
      {L"Data\\x.txt<attribute:32;no_subdir>", {data, L"X.TXT", 32, 1}},
      {L"Data\\*.*", {data, L"*", 0, 0}},
      {L"*.doc", {L"\\", L"<.DOC", 0, 0}},
      {L"*.*", {L"\\", L"*", 0, 0}},
      {L"report.txt<no_subdir>", {L"\\", L"REPORT.TXT", 0, 1}},
      {L"\\Data\\*.doc", {data, L"<.DOC", 0, 0}},
      {L"Data\\Sub Dir\\a?c.*", {kUpperKey + L"\\DATA\\SUB DIR\\", L"A>C\"*", 0, 0}},
      // The name is taken off the end of the folder, not where it first occurs.
      {L"Data\\ata", {data, L"ATA", 0, 0}},
      {L"Doc\\Doc\\Doc", {kUpperKey + L"\\DOC\\DOC\\", L"DOC", 0, 0}},
  };
  for (const Case& c : cases) {
    HList list;
    EXPECT_EQ(ConvertSearchCriteriaList(kKey, nullptr, {c.pattern}, list), STATUS_SUCCESS)
        << Narrow(c.pattern);
    // Each pattern must yield exactly one entry, so the whole vector is compared against a
    // one-element vector.
    std::vector<Converted> entries = Entries(list);
    EXPECT_EQ(entries, std::vector<Converted>{c.expected})
        << Narrow(c.pattern) << " gave " << Describe(entries);
  }
}

TEST(ConvertSearchCriteriaList, RootsAndSkippedPatterns) {
  // The empty middle pattern yields no entry, so three patterns give two entries, sorted with "\"
  // first.
  const std::vector<std::wstring> patterns = {L"Data\\*.doc", L"", L"*.txt"};
  // A key with a final backslash joins with one backslash as well.
  HList list;
  ASSERT_EQ(ConvertSearchCriteriaList(kKey + L"\\", nullptr, patterns, list), STATUS_SUCCESS);
  EXPECT_EQ(Entries(list), (std::vector<Converted>{{L"\\", L"<.TXT", 0, 0},
                                                   {kUpperKey + L"\\DATA\\", L"<.DOC", 0, 0}}));

  // The alternative root replaces the volume key; an empty one does not.
  HList alternative;
  ASSERT_EQ(ConvertSearchCriteriaList(kKey, L"\\??\\X:\\Backup\\Target", patterns, alternative),
            STATUS_SUCCESS);
  // Only the folder-relative pattern takes the alternative root; the root-level "*.txt" still
  // searches "\".
  EXPECT_EQ(Entries(alternative),
            (std::vector<Converted>{{L"\\", L"<.TXT", 0, 0},
                                    {L"\\??\\X:\\BACKUP\\TARGET\\DATA\\", L"<.DOC", 0, 0}}));
  HList emptyRoot;
  ASSERT_EQ(ConvertSearchCriteriaList(kKey, L"", {L"Data\\*.doc"}, emptyRoot), STATUS_SUCCESS);
  ASSERT_FALSE(emptyRoot.IsEmpty());
  EXPECT_EQ(emptyRoot.GetFirst()->SearchPath(), kUpperKey + L"\\DATA\\");

  HList none;
  // An empty pattern list is not an error and adds nothing.
  EXPECT_EQ(ConvertSearchCriteriaList(kKey, nullptr, {}, none), STATUS_SUCCESS);
  EXPECT_TRUE(none.IsEmpty());
}

TEST(ConvertSearchCriteriaList, PatternOfAnotherVolumeIsSkippedAndLogged) {
  const std::wstring volume = VolumeNameOfC();
  ASSERT_FALSE(volume.empty());
  KVLO::CLogFile& log = KVLO::CLogFile::Instance();
  // The log must be open before converting, because the skipped pattern's line is read back from
  // the log file afterwards.
  ASSERT_EQ(log.Open(), STATUS_SUCCESS);

  // The key is C:'s volume name: the pattern on C: belongs to it.
  HList own;
  ASSERT_EQ(ConvertSearchCriteriaList(volume, nullptr, {L"\\??\\C:\\Data\\*.doc"}, own),
            STATUS_SUCCESS);
  std::wstring upperVolume = KVLO::UpperCase(volume);
  // Drops the volume name's final backslash; the expected path then adds exactly one backslash
  // before DATA.
  upperVolume.pop_back();
  EXPECT_EQ(Entries(own), (std::vector<Converted>{{upperVolume + L"\\DATA\\", L"<.DOC", 0, 0}}));
  // The name is compared ignoring case.
  HList lower;
  std::wstring lowerKey = volume;
  // Lower-casing the whole key checks that the volume comparison ignores case on both sides.
  for (wchar_t& c : lowerKey) c = towlower(c);
  ASSERT_EQ(ConvertSearchCriteriaList(lowerKey, nullptr, {L"\\??\\c:\\Data\\x"}, lower),
            STATUS_SUCCESS);
  EXPECT_EQ(lower.GetCount(), 1u);

  // Another key: skipped, no error, one log line.
  const std::wstring fake = L"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\";
  HList other;
  ASSERT_EQ(
      ConvertSearchCriteriaList(fake, nullptr, {L"\\??\\C:\\Data\\*.doc", L"Data\\*.txt"}, other),
      STATUS_SUCCESS);
  // Only the relative pattern survives; the C: pattern is skipped without making the call fail.
  EXPECT_EQ(Entries(other),
            (std::vector<Converted>{
                {L"\\\\?\\VOLUME{00000000-0000-0000-0000-000000000000}\\DATA\\", L"<.TXT", 0, 0}}));
  // The log must name both the skipped volume and the key, and must also record the kept entry's
  // path and name.
  std::wstring text = KVLOTest::ReadUtf16(log.FilePath());
  EXPECT_NE(
      text.find(L"ConvertSearchCriteriaList() ignore search path " + volume + L" device " + fake),
      std::wstring::npos);
  EXPECT_NE(text.find(L"criteria path \\\\?\\VOLUME{00000000-0000-0000-0000-000000000000}\\DATA\\"),
            std::wstring::npos);
  EXPECT_NE(text.find(L"criteria text <.TXT"), std::wstring::npos);
}

TEST(ConvertSearchCriteriaList, FailedVolumeQueryIsTheResultButKeepsThePattern) {
  const std::wstring volume = VolumeNameOfC();
  ASSERT_FALSE(volume.empty());
  // No Q: in the prefix: the query fails, the pattern still counts.
  HList list;
  // The entry for Q: is still added even though the call returns the failed query's status.
  NTSTATUS status = ConvertSearchCriteriaList(volume, nullptr, {L"\\??\\Q:\\x\\*"}, list);
  EXPECT_NE(status, STATUS_SUCCESS);
  EXPECT_EQ(list.GetCount(), 1u);
  // The last query made decides.
  HList later;
  // A later successful query overrides the earlier failure, so the result follows only the last
  // drive query.
  EXPECT_EQ(
      ConvertSearchCriteriaList(volume, nullptr, {L"\\??\\Q:\\x\\*", L"\\??\\C:\\y\\*"}, later),
      STATUS_SUCCESS);
  EXPECT_EQ(later.GetCount(), 2u);
  HList earlier;
  // Reversing the order lets the failing query come last, and the call returns the same status as
  // the single-Q: case.
  EXPECT_EQ(
      ConvertSearchCriteriaList(volume, nullptr, {L"\\??\\C:\\y\\*", L"\\??\\Q:\\x\\*"}, earlier),
      status);
}

TEST(ConvertSearchCriteriaList, EntriesOrderedBySearchPath) {
  HList list;
  ASSERT_EQ(ConvertSearchCriteriaList(kKey, nullptr,
                                      {L"Zeta\\*", L"Data\\*", L"*.doc", L"Data\\Old<no_subdir>",
                                       L"Data\\*.txt", L"Alpha\\Beta\\*"},
                                      list),
            STATUS_SUCCESS);
  const std::wstring data = kUpperKey + L"\\DATA\\";
  // Ordering is by search path, with "\" first; the three DATA entries keep their insertion order.
  EXPECT_EQ(Entries(list), (std::vector<Converted>{
                               {L"\\", L"<.DOC", 0, 0},
                               {kUpperKey + L"\\ALPHA\\BETA\\", L"*", 0, 0},
                               {data, L"*", 0, 0},
                               {data, L"OLD", 0, 1},
                               {data, L"<.TXT", 0, 0},
                               {kUpperKey + L"\\ZETA\\", L"*", 0, 0},
                           }));
  // A second conversion into the same collection merges in order.
  ASSERT_EQ(ConvertSearchCriteriaList(kKey, nullptr, {L"Beta\\*"}, list), STATUS_SUCCESS);
  // "BETA" sorts after "ALPHA\BETA" and before "DATA", so the merged entry lands at index 2.
  EXPECT_EQ(Entries(list)[2].searchPath, kUpperKey + L"\\BETA\\");
}

TEST(ConvertSearchCriteriaList, EntriesMatchNamesOfTheirCriteria) {
  HList list;
  ASSERT_EQ(ConvertSearchCriteriaList(kKey, nullptr, {L"Data\\*.doc", L"Data\\report.?"}, list),
            STATUS_SUCCESS);
  const CInternalSearchEntry* doc = list.GetFirst();
  const CInternalSearchEntry* report = doc->GetNext();
  ASSERT_NE(report, nullptr);
  auto matches = [](const CInternalSearchEntry* e, const wchar_t* name) {
    // The name is upper-cased before matching because the stored patterns are upper-case.
    return KVLO::IsNameInExpression(e->NamePattern(), KVLO::UpperCase(name), false, true);
  };
  EXPECT_TRUE(matches(doc, L"Report.doc"));
  EXPECT_TRUE(matches(doc, L"a.b.doc"));
  // "<.DOC" needs the name to end in ".DOC", so ".DOCX" fails even though "A.B.DOC" with two dots
  // passes.
  EXPECT_FALSE(matches(doc, L"report.docx"));
  EXPECT_TRUE(matches(report, L"report"));
  EXPECT_TRUE(matches(report, L"report.1"));
  // The pattern from "report.?" accepts no extension or a one-character one, but not two
  // characters.
  EXPECT_FALSE(matches(report, L"report.12"));
}

// A pattern that names its own volume, in any form, gets the volume once in
// its search path.
TEST(ConvertSearchCriteriaList, PatternNamingItsOwnVolumeHasItOnce) {
  const std::wstring volume = VolumeNameOfC();
  ASSERT_FALSE(volume.empty());
  std::wstring upperVolume = KVLO::UpperCase(volume);
  upperVolume.pop_back();
  // Skips the four-character "\\?\" prefix; the 44 characters are "Volume{", the 36-character GUID
  // and "}".
  const std::wstring guid = volume.substr(4, 44);  // Volume{...}
  for (const std::wstring& pattern :
       {L"\\??\\" + guid + L"\\Data\\*.doc", L"\\\\?\\" + guid + L"\\Data\\*.doc",
        std::wstring(L"\\??\\C:\\Data\\*.doc"), std::wstring(L"C:\\Data\\*.doc")}) {
    HList list;
    EXPECT_EQ(ConvertSearchCriteriaList(volume, nullptr, {pattern}, list), STATUS_SUCCESS)
        << Narrow(pattern);
    std::vector<Converted> entries = Entries(list);
    EXPECT_EQ(entries, (std::vector<Converted>{{upperVolume + L"\\DATA\\", L"<.DOC", 0, 0}}))
        << Narrow(pattern) << " gave " << Describe(entries);
  }
}

// A NUL inside a pattern would cut its path: the pattern is refused, the
// others still count.
TEST(ConvertSearchCriteriaList, PatternWithNulIsRefused) {
  // The explicit length keeps the embedded NUL: 13 characters before it, the NUL itself, then
  // ".old", 18 in all.
  const std::wstring withNul(L"Data\\keep.txt\0.old", 18);
  HList list;
  EXPECT_EQ(ConvertSearchCriteriaList(kKey, nullptr, {withNul, L"Data\\*.doc"}, list),
            STATUS_OBJECT_NAME_INVALID);
  // The refused pattern adds nothing, while the valid one is still converted.
  EXPECT_EQ(Entries(list), (std::vector<Converted>{{kUpperKey + L"\\DATA\\", L"<.DOC", 0, 0}}));
}
