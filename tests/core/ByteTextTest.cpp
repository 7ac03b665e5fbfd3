#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/ByteText.h"
#include "core/Handles.h"
#include "support/TestSupport.h"

using KVLO::DecodeByteText;
using KVLO::EncodeByteText;

namespace {

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::string HexWide(const std::wstring& text) {
  std::string out;
  char buffer[8];
  for (wchar_t c : text) {
    std::snprintf(buffer, sizeof(buffer), "%04X ", static_cast<unsigned>(c));
    out += buffer;
  }
  return out;
}

}  // namespace

TEST(ByteText, EncodesOneBytePerCharacterUpTo255AndUtf8Above) {
  struct Case {
    std::wstring text;
    std::string bytes;
  } cases[] = {
      {L"", ""},
      {L"C:\\Data\\*", "C:\\Data\\*"},
      {L"M\u00FCller Gr\u00F6\u00DFe", "M\xFCller Gr\xF6\xDF" "e"},
      {std::wstring(1, L'\0') + L"\u00FF", std::string(1, '\0') + "\xFF"},
      {L"\u0100", "\xC4\x80"},                                // lowest character above 255
      {L"\u041F\u0440\u0438", "\xD0\x9F\xD1\x80\xD0\xB8"},   // Cyrillic
      {L"\u4E2D\u6587", "\xE4\xB8\xAD\xE6\x96\x87"},         // CJK
      {L"\uFFFF", "\xEF\xBF\xBF"},
      {L"a\U0001F600b", "a\xF0\x9F\x98\x80" "b"},            // surrogate pair: one character
      {L"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
      // Lone surrogates have no UTF-8 form: U+FFFD instead.
      {std::wstring(1, wchar_t(0xD83D)) + L"x", "\xEF\xBF\xBDx"},
      {std::wstring(1, wchar_t(0xDE00)), "\xEF\xBF\xBD"},
      {L"x" + std::wstring(1, wchar_t(0xD83D)), "x\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(EncodeByteText(c.text)), Hex(c.bytes)) << HexWide(c.text);
  }
}

TEST(ByteText, DecodesOnlyWellFormedSequencesOfCharactersAbove255) {
  struct Case {
    std::string bytes;
    std::wstring text;
  } cases[] = {
      // Latin-1 files read back unchanged.
      {"M\xFCller Gr\xF6\xDF" "e", L"M\u00FCller Gr\u00F6\u00DFe"},
      // A well-formed encoding of a character up to 255 is not one: two characters.
      {"\xC3\xBC", L"\u00C3\u00BC"},
      {"\xC2\xA0", L"\u00C2\u00A0"},
      {"\xC4\x80", L"\u0100"},
      {"\xD0\x9F\xD1\x80\xD0\xB8", L"\u041F\u0440\u0438"},
      {"a\xE4\xB8\xAD" "b", L"a\u4E2Db"},
      {"\xF0\x9F\x98\x80", L"\U0001F600"},
      // Not well formed: every byte is its own character.
      {"\xE0\x80\x80", L"\u00E0\u0080\u0080"},            // overlong
      {"\xED\xA0\x80", L"\u00ED\u00A0\u0080"},            // encoded surrogate
      {"\xF4\x90\x80\x80", L"\u00F4\u0090\u0080\u0080"},  // above 0x10FFFF
      {"\xE4\xB8", L"\u00E4\u00B8"},                      // cut short
      {"\xE4\xB8x", L"\u00E4\u00B8x"},
      {"\xC4", L"\u00C4"},
      {"\x80\xBF", L"\u0080\u00BF"},                      // continuation bytes alone
      {"\xFF\xFE", L"\u00FF\u00FE"},
      // After a broken start, a good sequence right behind it is still found.
      {"\xE4\xC4\x80", L"\u00E4\u0100"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HexWide(DecodeByteText(c.bytes)), HexWide(c.text)) << Hex(c.bytes);
  }
}

TEST(ByteText, LinesGetCrLf) {
  EXPECT_EQ(KVLO::EncodeByteTextLine(L"a"), "a\r\n");
  EXPECT_EQ(KVLO::EncodeByteTextLine(L""), "\r\n");
  EXPECT_EQ(KVLO::EncodeByteTextLine(L"a\nb\rc"), "a\r\nb\rc\r\n");
  EXPECT_EQ(KVLO::EncodeByteTextLine(L"\u4E2D"), "\xE4\xB8\xAD\r\n");
}

TEST(ByteText, LineReaderSplitsAtLfAndDropsTheCrBeforeIt) {
  KVLOTest::CScratchDir dir;
  // The 16 KiB read blocks: a CR as the last byte of the first block and its
  // LF as the first byte of the second, and a character split between them.
  std::string longLine(16383, 'x');
  std::string split(16382, 'y');
  std::string content = longLine + "\r\n" + split + "\xE4\xB8\xAD" + "\n" + "a\r\nb\nc\rd\r\n\r\n" +
                        "\xD0\x9F" + "last";
  ASSERT_EQ(content[16383], '\r');
  ASSERT_EQ(content[16384], '\n');
  ASSERT_TRUE(KVLOTest::WriteBytes(dir / L"f.txt", content));

  KVLO::CFileHandle file(::CreateFileW((dir / L"f.txt").c_str(), GENERIC_READ, FILE_SHARE_READ,
                                       nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(file);
  KVLO::CByteTextLineReader reader(file.Get());
  std::vector<std::wstring> lines;
  std::wstring line;
  while (reader.ReadLine(line)) lines.push_back(line);
  EXPECT_EQ(reader.Error(), static_cast<DWORD>(ERROR_SUCCESS));

  std::vector<std::wstring> expected = {std::wstring(16383, L'x'),
                                        std::wstring(16382, L'y') + L"\u4E2D",
                                        L"a",
                                        L"b",
                                        L"c\rd",
                                        L"",
                                        L"\u041Flast"};
  EXPECT_EQ(lines, expected);
}

TEST(ByteText, NumbersStopAtTheFirstNonDigit) {
  struct Signed {
    std::wstring text;
    int32_t value;
  } signedCases[] = {
      {L"", 0},           {L"abc", 0},          {L"0", 0},
      {L"42", 42},        {L"-1073741810", -1073741810},
      {L"  +7x", 7},      {L"\t-5 6", -5},      {L"12ab34", 12},
      {L"65536", 65536},  {L"- 1", 0},          {L"2147483647", INT32_MAX},
      {L"2147483648", INT32_MAX},               {L"-2147483648", INT32_MIN},
      {L"-99999999999", INT32_MIN},             {L"99999999999999999999", INT32_MAX},
  };
  for (const Signed& c : signedCases) {
    EXPECT_EQ(KVLO::ParseDecimalInt32(c.text), c.value) << KVLOTest::Narrow(c.text);
  }
  struct Unsigned {
    std::wstring text;
    uint64_t value;
  } unsignedCases[] = {
      {L"", 0},
      {L"1048576", 1048576},
      {L"12ab", 12},
      {L" 5", 0},
      {L"-5", 0},
      {L"18446744073709551615", UINT64_MAX},
      {L"18446744073709551616", UINT64_MAX},
      {L"99999999999999999999999", UINT64_MAX},
  };
  for (const Unsigned& c : unsignedCases) {
    EXPECT_EQ(KVLO::ParseDecimalUInt64(c.text), c.value) << KVLOTest::Narrow(c.text);
  }
}
