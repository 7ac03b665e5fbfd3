#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/Status.h"
#include "files/NameMatch.h"
#include "support/TestSupport.h"

using KVLO::IsNameInExpression;
using KVLOTest::Narrow;

namespace {

struct MatchCase {
  const wchar_t* pattern;  // native form
  const wchar_t* name;
  bool match;
};

// Built from the documented wildcard rules: * any run; ? one character;
// < any run that does not take the last dot; > one non-dot character, or
// (the whole run) nothing at a dot or at the end; " a dot, or nothing at the end.
const MatchCase kMatchCases[] = {
    // <.DOC, the form of *.doc
    {L"<.DOC", L"REPORT.DOC", true},
    {L"<.DOC", L"A.B.DOC", true},
    {L"<.DOC", L"A.DOC.DOC", true},
    {L"<.DOC", L".DOC", true},
    {L"<.DOC", L"REPORT.DOCX", false},
    {L"<.DOC", L"REPORTDOC", false},
    {L"<.DOC", L"A.DOC.TXT", false},
    // report.? becomes REPORT">
    {L"REPORT\">", L"REPORT", true},
    {L"REPORT\">", L"REPORT.A", true},
    {L"REPORT\">", L"REPORT.", true},
    {L"REPORT\">", L"REPORT.AB", false},
    {L"REPORT\">", L"REPORTA", false},
    {L"REPORT\">", L"REPORT..", false},
    // < at the end: never takes the last dot
    {L"<", L"README", true},
    {L"<", L"A.B", false},
    {L"<", L"A.", false},
    {L"<", L"A..B", false},
    {L"A<", L"A", true},
    // <" (names without extension) and <. (names ending in a dot)
    {L"<\"", L"README", true},
    {L"<\"", L"A.", true},
    {L"<\"", L"A.B", false},
    {L"<\"", L".B", false},
    {L"<.", L"README", false},
    {L"<.", L"A.", true},
    {L"<.", L"A.B.", true},
    // " at the end: a dot or nothing
    {L"A\"", L"A", true},
    {L"A\"", L"A.", true},
    {L"A\"", L"AB", false},
    {L"A\"", L"A.B", false},
    {L"A\"*", L"A", true},  // a.*
    {L"A\"*", L"A.B", true},
    {L"A\"*", L"A.B.C", true},
    {L"A\"*", L"AB", false},
    // > at the end: one non-dot character or nothing
    {L"A>", L"A", true},
    {L"A>", L"AB", true},
    {L"A>", L"ABC", false},
    {L"A>", L"A.", false},
    {L">>>", L"AB", true},
    {L">>>", L"ABC", true},
    {L">>>", L"ABCD", false},
    {L">>>", L"A.B", false},
    {L">>>\">>>", L"A.B", true},  // ???.???
    {L">>>\">>>", L"ABC.DEF", true},
    {L">>>\">>>", L"ABC", true},
    {L">>>\">>>", L"ABCD.E", false},
    {L">>>\">>>", L"A.BCDE", false},
    {L"<\">", L"A.B", true},  // *.?
    {L"<\">", L"A", true},
    {L"<\">", L"A.BC", false},
    {L"<\">", L"X.Y.Z", true},
    // several dots and plain * and ?
    {L"*", L"A.B.C", true},
    {L"*.DOC", L"A.B.DOC", true},
    {L"*.DOC", L".DOC", true},
    {L"*.DOC", L"DOC", false},
    {L"*A*", L"BAC", true},
    {L"*A*", L"BBC", false},
    {L"A*", L"A", true},
    {L"A*", L"ABC", true},
    {L"A*", L"BA", false},
    {L"A?C", L"ABC", true},
    {L"A?C", L"A.C", true},
    {L"A?C", L"AC", false},
    {L"A*B*C", L"AXBXBXC", true},
    {L"A*B*C", L"AXBXBX", false},
    {L"A*.", L"A.B.", true},
    // no wildcards
    {L"README", L"README", true},
    {L"README", L"READ", false},
    {L"README.TXT", L"README.TXT", true},
    // empty names and patterns
    {L"", L"", true},
    {L"*", L"", false},
    {L"<", L"", false},
    {L"", L"A", false},
    // longer than the 14 fixed positions
    {L"*A*B*C*D*E*F*G*H", L"XAXBXCXDXEXFXGXH", true},
    {L"*A*B*C*D*E*F*G*H", L"ABCDEFG", false},
    {L"****************A", L"XA", true},
    {L"****************A", L"XB", false},
    {L">>>>>>>>>>>>>>>>", L"ABC", true},
    {L">>>>>>>>>>>>>>>>", L"ABCDEFGHIJKLMNOP", true},
    {L">>>>>>>>>>>>>>>>", L"ABCDEFGHIJKLMNOPQ", false},
    {L">>>>>>>>>>>>>>>>", L"A.B", false},
    {L"<<<<<<<<<<<<<<<<.TXT", L"A.B.C.TXT", true},
    {L"<<<<<<<<<<<<<<<<.TXT", L"A.B.C.TXTX", false},
    {L"ABCDEFGHIJKLMNOP*\"", L"ABCDEFGHIJKLMNOPQRS", true},
    {L"ABCDEFGHIJKLMNOP*\"", L"ABCDEFGHIJKLMNOQ", false},
    {L"*ABCDEFGHIJKLMNOPQ", L"XXABCDEFGHIJKLMNOPQ", true},
};

}  // namespace

TEST(IsNameInExpression, DocumentedWildcardRules) {
  for (const MatchCase& c : kMatchCases) {
    EXPECT_EQ(IsNameInExpression(c.pattern, c.name, false, true), c.match)
        << "pattern " << Narrow(c.pattern) << " name " << Narrow(c.name);
  }
}

TEST(IsNameInExpression, CountedStringsCaseAndWholeName) {
  UNICODE_STRING pattern{};
  UNICODE_STRING name{};
  ::RtlInitUnicodeString(&pattern, L"<.DOC");
  ::RtlInitUnicodeString(&name, L"report.doc");
  EXPECT_FALSE(IsNameInExpression(&pattern, &name, false, true));
  EXPECT_TRUE(IsNameInExpression(&pattern, &name, true, true));
  // The pattern is expected in upper case; only the name is folded.
  EXPECT_FALSE(IsNameInExpression(L"<.doc", L"REPORT.DOC", true, true));
  EXPECT_TRUE(IsNameInExpression(L"*.DOC", L"a.doc", true, true));
  EXPECT_TRUE(IsNameInExpression(L"README", L"readme", true, true));
  EXPECT_TRUE(IsNameInExpression(L"\u00c4*", L"\u00e4x", true, true));

  // Without whole name, a plain pattern and a name compare over the shorter length.
  EXPECT_TRUE(IsNameInExpression(L"READ", L"README", false, false));
  EXPECT_TRUE(IsNameInExpression(L"README", L"READ", false, false));
  EXPECT_FALSE(IsNameInExpression(L"READ", L"README", false, true));
  EXPECT_FALSE(IsNameInExpression(L"REAX", L"README", false, false));
}

TEST(ConvertToNativeWildcards, DosForms) {
  struct Case {
    const wchar_t* text;
    const wchar_t* expected;
  };
  const Case cases[] = {
      {L"*.*", L"*"},
      {L"*.DOC", L"<.DOC"},
      {L"REPORT.?", L"REPORT\">"},
      {L"*.?", L"<\">"},
      {L"A.*", L"A\"*"},
      {L"A?C", L"A>C"},
      {L"???.???", L">>>\">>>"},
      {L"X*.*", L"X<\"*"},
      {L"*.*.*", L"<\"<\"*"},
      {L"*.", L"<."},
      {L"*", L"*"},
      {L"DATA", L"DATA"},
      {L"", L""},
  };
  for (const Case& c : cases) {
    std::wstring text = c.text;
    EXPECT_EQ(KVLO::ConvertToNativeWildcards(text), std::wstring(c.expected).size());
    EXPECT_EQ(text, c.expected) << Narrow(c.text);
  }
  // Counted form: converted in place, length in bytes adjusted.
  wchar_t buffer[] = L"*.*";
  UNICODE_STRING counted{6, 8, buffer};
  EXPECT_EQ(KVLO::ConvertToNativeWildcards(&counted), 1);
  EXPECT_EQ(counted.Length, 2);
  EXPECT_EQ(buffer[0], L'*');
  wchar_t other[] = L"NOTE.?";
  UNICODE_STRING counted2{12, 14, other};
  EXPECT_EQ(KVLO::ConvertToNativeWildcards(&counted2), 6);
  EXPECT_STREQ(other, L"NOTE\">");
}

TEST(ContainsWildcards, OnlyTheLastComponentCounts) {
  struct Case {
    const wchar_t* text;
    bool expected;
  };
  const Case cases[] = {
      {L"\\DATA\\*.DOC", true}, {L"\\DATA\\REPORT.?", true}, {L"FILE<", true},  {L"A\"", true},
      {L"A>B", true},           {L"\\DA*TA\\FILE", false},   {L"PLAIN", false}, {L"", false},
      {L"DIR\\", false},        {L"\\D?R\\SUB\\X*", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KVLO::ContainsWildcards(std::wstring_view(c.text)), c.expected) << Narrow(c.text);
    UNICODE_STRING counted{};
    ::RtlInitUnicodeString(&counted, c.text);
    EXPECT_EQ(KVLO::ContainsWildcards(&counted), c.expected) << Narrow(c.text);
  }
}
