#include "core/ResourceStrings.h"

#include <gtest/gtest.h>

#include <utility>

#include "core/LogFile.h"
#include "resource.h"
#include "support/TestSupport.h"

namespace {

using KVLO::CResourceLibrary;
using KVLO::FormatResourceText;
using KVLOTest::Narrow;

// Builds the path of a test library inside the test executable's directory.
std::wstring BesideTests(const wchar_t* relative) {
  return KVLO::PathInDirectory(KVLO::GetExecutableDirectory(), relative);
}

TEST(ResourceLibraryTest, EveryTextOfTheProgramLoadsNonEmpty) {
  CResourceLibrary library;
  ASSERT_EQ(library.LoadBesideExecutable(), STATUS_SUCCESS) << Narrow(library.Path());
  EXPECT_EQ(library.FoundVersion().Packed(), CResourceLibrary::kRequiredVersion.Packed());
  // Checks two id ranges: the program's texts and the command-line texts.
  for (const auto& [first, last] : {std::pair<UINT, UINT>{IDS_FIRST, IDS_PROGRAM_LAST},
                                    std::pair<UINT, UINT>{IDS_CLI_FIRST, IDS_LAST}}) {
    for (UINT id = first; id <= last; ++id)
      EXPECT_FALSE(library.String(id).empty()) << "string " << id;
  }
  EXPECT_EQ(library.String(IDS_APP_NAME), L"Zorvik Kavlo");
  EXPECT_EQ(library.String(IDS_WEB_ADDRESS).rfind(L"https://", 0), 0u);
  // Ids outside the table give nothing.
  EXPECT_TRUE(library.String(101).empty());
  EXPECT_TRUE(library.String(IDS_LAST + 1).empty());
}

TEST(ResourceLibraryTest, FormatsTakeTheirArguments) {
  CResourceLibrary library;
  ASSERT_EQ(library.LoadBesideExecutable(), STATUS_SUCCESS);
  // Every placeholder a caller fills is in its text.
  const struct {
    UINT id;
    int arguments;
  } formats[] = {{IDS_STATUS_PROGRESS, 1}, {IDS_RESULT_PASS_ENDED, 1}, {IDS_RESULT_LAST_PASS, 1},
                 {IDS_SIZE_FORMAT, 2},     {IDS_STATUS_ERRORS, 1},     {IDS_DETAIL_ERRORS, 1},
                 {IDS_DETAIL_STATUS, 2},   {IDS_DETAIL_TEXT, 1}};
  for (const auto& format : formats) {
    const std::wstring text = library.String(format.id);
    for (int n = 1; n <= format.arguments; ++n) {
      const std::wstring placeholder = L"%" + std::to_wstring(n);
      EXPECT_NE(text.find(placeholder), std::wstring::npos) << "string " << format.id << " " << n;
    }
    // A filled text keeps no placeholder.
    const std::wstring filled = library.Format(format.id, {L"A", L"B", L"C"});
    EXPECT_EQ(filled.find(L"%1"), std::wstring::npos) << Narrow(filled);
    EXPECT_EQ(filled.find(L"%2"), std::wstring::npos) << Narrow(filled);
  }
  // The KiB unit text is "KB", so filling 1 and that unit gives "1 KB free".
  EXPECT_EQ(library.Format(IDS_SIZE_FORMAT, {L"1", library.String(IDS_UNIT_KIB)}), L"1 KB free");
  EXPECT_EQ(library.Format(IDS_STATUS_PROGRESS, {L"42"}), L"Saving files: 42% done");
  // The separator and the unit names are plain texts.
  EXPECT_EQ(library.String(IDS_COMMAND_SEPARATOR).find(L'%'), std::wstring::npos);
  for (UINT id = IDS_UNIT_BYTES; id <= IDS_UNIT_PIB; ++id)
    EXPECT_EQ(library.String(id).find(L'%'), std::wstring::npos) << id;
}

TEST(ResourceLibraryTest, AcceptsAnyRevisionAndRefusesOtherVersions) {
  const struct {
    const wchar_t* path;
    NTSTATUS status;
    KVLO::ResourceVersion found;
  } cases[] = {
      {L"kvlors-1.1.1.7\\kvlors.dll", STATUS_SUCCESS, {1, 1, 1, 7}},
      {L"kvlors-1.1.2.0\\kvlors.dll", STATUS_REVISION_MISMATCH, {1, 1, 2, 0}},
      {L"kvlors-2.1.1.0\\kvlors.dll", STATUS_REVISION_MISMATCH, {2, 1, 1, 0}},
      // The required version, but from before the newest texts.
      {L"kvlors-older\\kvlors.dll", STATUS_RESOURCE_NAME_NOT_FOUND, {1, 1, 1, 3}},
  };
  for (const auto& c : cases) {
    CResourceLibrary library;
    EXPECT_EQ(library.Load(BesideTests(c.path)), c.status) << Narrow(c.path);
    EXPECT_EQ(library.IsLoaded(), c.status == STATUS_SUCCESS) << Narrow(c.path);
    // FoundVersion reports the version read even when Load refuses the library.
    EXPECT_EQ(library.FoundVersion().Text(), c.found.Text()) << Narrow(c.path);
    // A refused library gives no texts.
    EXPECT_EQ(library.String(IDS_APP_NAME).empty(), c.status != STATUS_SUCCESS);
  }
}

TEST(ResourceLibraryTest, RefusalGivesUpTheLibraryLoadedBefore) {
  CResourceLibrary library;
  ASSERT_EQ(library.LoadBesideExecutable(), STATUS_SUCCESS);
  // A refused Load also unloads the library that had loaded before it.
  EXPECT_EQ(library.Load(BesideTests(L"kvlors-2.1.1.0\\kvlors.dll")), STATUS_REVISION_MISMATCH);
  EXPECT_FALSE(library.IsLoaded());
  EXPECT_TRUE(library.String(IDS_APP_NAME).empty());
}

TEST(ResourceLibraryTest, MissingFileOrVersionIsRefused) {
  CResourceLibrary library;
  // An empty path is refused with STATUS_INVALID_PARAMETER, apart from the other load failures.
  EXPECT_EQ(library.Load(L""), STATUS_INVALID_PARAMETER);
  const NTSTATUS missing = library.Load(BesideTests(L"no-such-dir\\kvlors.dll"));
  EXPECT_FALSE(NT_SUCCESS(missing));
  EXPECT_FALSE(library.IsLoaded());
  // A module without a version resource: the system's ntdll has one, so use
  // a file that is no module at all.
  KVLOTest::CScratchDir scratch;
  // A file that is not a module at all must fail to load like a module without a version resource.
  ASSERT_TRUE(KVLOTest::WriteBytes(scratch / L"kvlors.dll", "not a library"));
  EXPECT_FALSE(NT_SUCCESS(library.Load(scratch / L"kvlors.dll")));
  EXPECT_FALSE(library.IsLoaded());
}

// "%n" takes the nth argument and gives nothing if that argument is missing. "%%" gives "%", while
// a lone "%" or "%x" stays. Argument text is inserted literally, so "%2" passed as an argument is
// not filled again.
TEST(ResourceTextTest, PositionalPlaceholders) {
  const struct {
    const wchar_t* pattern;
    std::initializer_list<std::wstring_view> args;
    const wchar_t* expected;
  } cases[] = {
      {L"%1 %2", {L"12", L"MB"}, L"12 MB"},
      {L"%2 before %1", {L"a", L"b"}, L"b before a"},
      {L"%1%% done", {L"50"}, L"50% done"},
      {L"missing %2.", {L"only one"}, L"missing ."},  // no argument: nothing there
      {L"lone % and %x stay", {}, L"lone % and %x stay"},
      {L"ends in %", {}, L"ends in %"},
      {L"%1%1", {L"%2"}, L"%2%2"},  // arguments are not read as patterns
      {L"", {L"x"}, L""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FormatResourceText(c.pattern, c.args), c.expected) << Narrow(c.pattern);
}

}  // namespace
