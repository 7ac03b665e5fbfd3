/*
 * Tests ExpandTemplates, which replaces each known "$TEMPL:(Name)" in a path with a field taken
 * from a CTemplateSource: date and time parts from QueryLocalTime, the host name from
 * QueryComputerName. CFixedSource returns set values or set failures and counts its reads, so a
 * case can check how many times the clock is asked. Unknown, unclosed or differently cased
 * templates stay as written. The last test uses the system source and checks it against
 * GetComputerNameW and GetLocalTime.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/PathTemplates.h"
#include "core/Status.h"
#include "support/TestSupport.h"

using KVLO::CTemplateSource;
using KVLO::ExpandTemplates;
using KVLOTest::Narrow;

namespace {

// A clock and a computer name chosen by the test.
class CFixedSource : public CTemplateSource {
 public:
  // As the cases read it, the first six fields are year, month, day, hour, minute and second:
  // 2024, 3, 5, 9, 5, 7 expand to "2024", "03", "05", "09", "05", "07".
  KVLO_TIME_FIELDS time{2024, 3, 5, 9, 5, 7, 0, 2};
  // Set to a failure status to make QueryLocalTime fail; the fields are then left unwritten.
  NTSTATUS timeStatus = STATUS_SUCCESS;
  std::wstring computerName = L"HOST";
  // Nonzero makes QueryComputerName fail with this Win32 code and leave the name unwritten.
  DWORD nameError = 0;
  // A text with only ComputerName, or with no known template, reads the clock zero times; three
  // time templates in one round read it once.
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
    // A new source for each case, so the read counts start at zero.
    CFixedSource source;
    std::wstring text = c.text;
    EXPECT_EQ(ExpandTemplates(text, source), STATUS_SUCCESS) << Narrow(c.text);
    EXPECT_EQ(text, c.expected) << Narrow(c.text);
    EXPECT_EQ(source.timeReads, c.timeReads) << Narrow(c.text);
  }
}

TEST(ExpandTemplates, YearHasNoLeadingZerosOtherFieldsTwoDigits) {
  CFixedSource source;
  // A year of 987 stays "987", while 0 seconds becomes "00".
  source.time = KVLO_TIME_FIELDS{987, 12, 31, 23, 59, 0, 0, 0};
  std::wstring text =
      L"$TEMPL:(Year)-$TEMPL:(Month)-$TEMPL:(Day) $TEMPL:(Hour):$TEMPL:(Minute):$TEMPL:(Second)";
  ASSERT_EQ(ExpandTemplates(text, source), STATUS_SUCCESS);
  EXPECT_EQ(text, L"987-12-31 23:59:00");
}

TEST(ExpandTemplates, EmptyTextAndSourceFailures) {
  std::wstring empty;
  EXPECT_EQ(ExpandTemplates(empty), STATUS_INVALID_PARAMETER);

  CFixedSource clockFails;
  clockFails.timeStatus = STATUS_UNSUCCESSFUL;
  std::wstring text = L"$TEMPL:(Year)$TEMPL:(ComputerName)";
  // The clock's status is returned as it is, and neither template in the text is replaced.
  EXPECT_EQ(ExpandTemplates(text, clockFails), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(text, L"$TEMPL:(Year)$TEMPL:(ComputerName)");

  // A Win32 error comes back in the error layout, never as a success value.
  CFixedSource nameFails;
  nameFails.nameError = ERROR_NOT_ENOUGH_MEMORY;
  text = L"$TEMPL:(Day)\\$TEMPL:(ComputerName)";
  NTSTATUS status = ExpandTemplates(text, nameFails);
  // The Win32 code is returned inside an error-severity status, so NT_SUCCESS sees a failure and
  // not a success value.
  EXPECT_EQ(status, static_cast<NTSTATUS>(0xC0070008));
  EXPECT_FALSE(NT_SUCCESS(status));
  // Day was filled before the name failed, and that replacement stays in the text.
  EXPECT_EQ(text, L"05\\$TEMPL:(ComputerName)");
}

TEST(ExpandTemplates, SystemSourceUsesComputerNameAndLocalClock) {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  ASSERT_TRUE(::GetComputerNameW(name, &size));
  std::wstring current;
  // Returns a Win32 error code, 0 on success.
  ASSERT_EQ(KVLO::GetCurrentComputerName(current), 0u);
  EXPECT_EQ(current, name);

  std::wstring text = L"X:\\$TEMPL:(ComputerName)\\$TEMPL:(Year)$TEMPL:(Month)$TEMPL:(Day)\\";
  // The clock is read before and after, so either date is accepted.
  SYSTEMTIME before{};
  ::GetLocalTime(&before);
  ASSERT_EQ(ExpandTemplates(text), STATUS_SUCCESS);
  SYSTEMTIME after{};
  ::GetLocalTime(&after);
  auto expected = [&](const SYSTEMTIME& t) {
    wchar_t date[16];
    swprintf(date, 16, L"%u%02u%02u", t.wYear, t.wMonth, t.wDay);
    return L"X:\\" + std::wstring(name) + L"\\" + date + L"\\";
  };
  // Midnight may pass during the call.
  EXPECT_TRUE(text == expected(before) || text == expected(after)) << Narrow(text);
}
