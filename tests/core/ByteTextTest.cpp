#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/ByteText.h"
#include "core/Handles.h"
#include "support/TestSupport.h"

using KVLO::CByteTextLineReader;
using KVLO::DecodeByteText;
using KVLO::EncodeByteText;
using KVLO::TextForm;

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

// Text and its bytes in each form, checked both ways. Latin-1 text whose
// bytes look like UTF-8 of another character stays what it is in a file
// without mark, and every character has its UTF-8 form in a marked file.
TEST(ByteText, TextAndBytesOfBothFormsConvertBothWays) {
  struct Case {
    std::wstring text;
    TextForm form;
    std::string bytes;
  } cases[] = {
      {L"", TextForm::kOneByte, ""},
      {L"C:\\Data\\*", TextForm::kOneByte, "C:\\Data\\*"},
      {L"M\u00FCller Gr\u00F6\u00DFe", TextForm::kOneByte,
       "M\xFCller Gr\xF6\xDF"
       "e"},
      {std::wstring(1, L'\0') + L"\u00FF", TextForm::kOneByte, std::string(1, '\0') + "\xFF"},
      // "C:\CafÉ" and a no-break space; its bytes C9 A0 are also U+0260 in UTF-8.
      {L"C:\\Caf\u00C9\u00A0", TextForm::kOneByte, "C:\\Caf\xC9\xA0"},
      {L"\u00C4\u00B0", TextForm::kOneByte, "\xC4\xB0"},                      // U+0130
      {L"\u00C3\u00BC", TextForm::kOneByte, "\xC3\xBC"},                      // U+00FC
      {L"\u00E4\u00B8\u00AD", TextForm::kOneByte, "\xE4\xB8\xAD"},            // U+4E2D
      {L"\u00F0\u009F\u0098\u0080", TextForm::kOneByte, "\xF0\x9F\x98\x80"},  // U+1F600
      {L"\u00EF\u00BB\u00BFx", TextForm::kOneByte, "\xEF\xBB\xBFx"},          // the mark
      {L"C:\\Data\\*", TextForm::kUtf8, "C:\\Data\\*"},
      {L"C:\\Caf\u00C9\u00A0", TextForm::kUtf8, "C:\\Caf\xC3\x89\xC2\xA0"},
      {L"\u00C4\u00B0", TextForm::kUtf8, "\xC3\x84\xC2\xB0"},
      {L"\u00FF", TextForm::kUtf8, "\xC3\xBF"},
      {L"\u0260", TextForm::kUtf8, "\xC9\xA0"},
      {L"\u0130", TextForm::kUtf8, "\xC4\xB0"},
      {L"\u0100", TextForm::kUtf8, "\xC4\x80"},
      {L"\u041F\u0440\u0438", TextForm::kUtf8, "\xD0\x9F\xD1\x80\xD0\xB8"},
      {L"\u4E2D\u6587", TextForm::kUtf8, "\xE4\xB8\xAD\xE6\x96\x87"},
      {L"\uFEFF", TextForm::kUtf8, "\xEF\xBB\xBF"},
      {L"\uFFFF", TextForm::kUtf8, "\xEF\xBF\xBF"},
      {L"a\U0001F600b", TextForm::kUtf8,
       "a\xF0\x9F\x98\x80"
       "b"},  // a pair is one character
      {L"\U0010FFFF", TextForm::kUtf8, "\xF4\x8F\xBF\xBF"},
  };
  for (const Case& c : cases) {
    const char* form = c.form == TextForm::kUtf8 ? "utf8" : "one byte";
    EXPECT_EQ(Hex(EncodeByteText(c.text, c.form)), Hex(c.bytes)) << HexWide(c.text) << form;
    EXPECT_EQ(HexWide(DecodeByteText(c.bytes, c.form)), HexWide(c.text)) << Hex(c.bytes) << form;
  }
}

TEST(ByteText, WhatHasNoFormOfItsOwn) {
  // Text → bytes: lone surrogates have no UTF-8 form, characters above 255
  // no byte.
  struct Encoded {
    std::wstring text;
    TextForm form;
    std::string bytes;
  } encoded[] = {
      {std::wstring(1, wchar_t(0xD83D)) + L"x", TextForm::kUtf8, "\xEF\xBF\xBDx"},
      {std::wstring(1, wchar_t(0xDE00)), TextForm::kUtf8, "\xEF\xBF\xBD"},
      {L"x" + std::wstring(1, wchar_t(0xD83D)), TextForm::kUtf8, "x\xEF\xBF\xBD"},
      {L"\u00FC\u4E2D\U0001F600", TextForm::kOneByte, "\xFC???"},
  };
  for (const Encoded& c : encoded) {
    EXPECT_EQ(Hex(EncodeByteText(c.text, c.form)), Hex(c.bytes)) << HexWide(c.text);
  }
  // Bytes → text: each maximal part of a sequence that is not well-formed
  // UTF-8 is one U+FFFD.
  const std::wstring r(1, L'\uFFFD');
  struct Decoded {
    std::string bytes;
    std::wstring text;
  } decoded[] = {
      {"\xC0\xAF", r + r},                  // overlong
      {"\xE0\x80\x80", r + r + r},          // overlong
      {"\xED\xA0\x80", r + r + r},          // an encoded surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above 0x10FFFF
      {"\xE4\xB8", r},                      // cut short
      {"\xE4\xB8x", r + L"x"},
      {"\xF0\x9F\x98x", r + L"x"},
      {"\xC4", r},
      {"\x80\xBF", r + r},  // continuation bytes alone
      {"\xFF\xFE", r + r},
      {"\xE4\xC4\x80", r + L"\u0100"},  // a good sequence right behind a broken one
  };
  for (const Decoded& c : decoded) {
    EXPECT_EQ(HexWide(DecodeByteText(c.bytes, TextForm::kUtf8)), HexWide(c.text)) << Hex(c.bytes);
  }
}

TEST(ByteText, AFileIsOneByteWhileEveryCharacterFitsElseMarkedUtf8) {
  EXPECT_TRUE(KVLO::FitsInOneByte(L""));
  EXPECT_TRUE(KVLO::FitsInOneByte(L"\u00FF\u00C9\u00A0"));
  EXPECT_FALSE(KVLO::FitsInOneByte(L"a\u0100"));
  EXPECT_FALSE(KVLO::FitsInOneByte(std::wstring(1, wchar_t(0xD800))));

  EXPECT_EQ(KVLO::EncodeByteTextFile({}), "");
  EXPECT_EQ(KVLO::EncodeByteTextFile({L"<a>\u00C9\u00A0</a>", L"b\nc"}),
            "<a>\xC9\xA0</a>\r\nb\r\nc\r\n");
  EXPECT_EQ(KVLO::EncodeByteTextFile({L"<a>\u00C9\u00A0</a>", L"\u4E2D"}),
            "\xEF\xBB\xBF<a>\xC3\x89\xC2\xA0</a>\r\n\xE4\xB8\xAD\r\n");
  // A text that begins with the characters of the mark's bytes would read back
  // as a marked file without them: it is written marked.
  EXPECT_EQ(KVLO::EncodeByteTextFile({L"\u00EF\u00BB\u00BFx"}),
            "\xEF\xBB\xBF\xC3\xAF\xC2\xBB\xC2\xBFx\r\n");
  EXPECT_EQ(KVLO::EncodeByteTextFile({L"\u00EF\u00BBx"}), "\xEF\xBBx\r\n");
}

TEST(ByteText, LinesGetCrLf) {
  EXPECT_EQ(KVLO::EncodeByteTextLine(L"a", TextForm::kOneByte), "a\r\n");
  EXPECT_EQ(KVLO::EncodeByteTextLine(L"", TextForm::kOneByte), "\r\n");
  EXPECT_EQ(KVLO::EncodeByteTextLine(L"a\nb\rc", TextForm::kOneByte), "a\r\nb\rc\r\n");
  EXPECT_EQ(KVLO::EncodeByteTextLine(L"\u00E9\n", TextForm::kUtf8), "\xC3\xA9\r\n\r\n");
  EXPECT_EQ(KVLO::EncodeByteTextLine(L"\u4E2D", TextForm::kUtf8), "\xE4\xB8\xAD\r\n");
}

namespace {

struct ReadLines {
  std::vector<std::wstring> lines;  // "<too long>" for a line passed over
  std::vector<uint64_t> numbers;
  TextForm form = TextForm::kOneByte;
  DWORD error = ERROR_SUCCESS;
};

ReadLines ReadAll(const std::wstring& path, size_t maxLineBytes) {
  ReadLines out;
  KVLO::CFileHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                       OPEN_EXISTING, 0, nullptr));
  EXPECT_TRUE(file);
  KVLO::CByteTextLineReader reader(file.Get(), maxLineBytes);
  std::wstring line;
  for (;;) {
    CByteTextLineReader::Result result = reader.ReadLine(line);
    if (result == CByteTextLineReader::Result::kEnd) break;
    out.lines.push_back(result == CByteTextLineReader::Result::kLine ? line : L"<too long>");
    out.numbers.push_back(reader.LineNumber());
  }
  out.form = reader.Form();
  out.error = reader.Error();
  return out;
}

}  // namespace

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
  std::vector<std::wstring> lines = {std::wstring(16383, L'x'), L"", L"a", L"b", L"c\rd", L"", L""};

  // Without mark every byte is a character.
  ASSERT_TRUE(KVLOTest::WriteBytes(dir / L"one.txt", content));
  ReadLines one = ReadAll(dir / L"one.txt", CByteTextLineReader::kMaxLineBytes);
  lines[1] = std::wstring(16382, L'y') + L"\u00E4\u00B8\u00AD";
  lines[6] = L"\u00D0\u009Flast";
  EXPECT_EQ(one.lines, lines);
  EXPECT_EQ(one.form, TextForm::kOneByte);
  EXPECT_EQ(one.error, static_cast<DWORD>(ERROR_SUCCESS));

  // Behind the mark the same bytes are UTF-8; the mark moves every block
  // boundary by three bytes.
  ASSERT_TRUE(KVLOTest::WriteBytes(dir / L"utf8.txt", "\xEF\xBB\xBF" + content));
  ReadLines utf8 = ReadAll(dir / L"utf8.txt", CByteTextLineReader::kMaxLineBytes);
  lines[1] = std::wstring(16382, L'y') + L"\u4E2D";
  lines[6] = L"\u041Flast";
  EXPECT_EQ(utf8.lines, lines);
  EXPECT_EQ(utf8.form, TextForm::kUtf8);
  EXPECT_EQ(utf8.numbers, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7}));

  // The mark alone, part of it, and its bytes later in the file.
  struct Case {
    std::string bytes;
    TextForm form;
    std::vector<std::wstring> lines;
  } cases[] = {
      {"\xEF\xBB\xBF", TextForm::kUtf8, {}},
      {"\xEF\xBB\xBF\r\n", TextForm::kUtf8, {L""}},
      {"\xEF\xBB", TextForm::kOneByte, {L"\u00EF\u00BB"}},
      {"a\r\n\xEF\xBB\xBF", TextForm::kOneByte, {L"a", L"\u00EF\u00BB\u00BF"}},
      {"", TextForm::kOneByte, {}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(KVLOTest::WriteBytes(dir / L"case.txt", c.bytes));
    ReadLines read = ReadAll(dir / L"case.txt", CByteTextLineReader::kMaxLineBytes);
    EXPECT_EQ(read.form, c.form) << Hex(c.bytes);
    EXPECT_EQ(read.lines, c.lines) << Hex(c.bytes);
  }
}

TEST(ByteText, LineReaderPassesOverLinesLongerThanItsLimit) {
  KVLOTest::CScratchDir dir;
  // A limit of 10 bytes; the line end does not count.
  std::string content =
      "0123456789\r\n"      // 1: the limit
      "0123456789A\n"       // 2: one more
      "0123456789\r\r\n" +  // 3: the limit and a CR not of the line end
      std::string(40000, 'z') +
      "\r\n" +    // 4: across three read blocks
      "short\n";  // 5
  // 6: its CR is the last byte of a 16 KiB read block, its LF the first of
  // the next.
  const size_t sixth = 4 * 16384 - 1 - content.size();
  content += std::string(sixth, 'q') + "\r\n";
  content += "0123456789A";  // 7: the last line, without line end
  ASSERT_TRUE(KVLOTest::WriteBytes(dir / L"f.txt", content));
  ReadLines read = ReadAll(dir / L"f.txt", 10);
  EXPECT_EQ(read.lines,
            (std::vector<std::wstring>{L"0123456789", L"<too long>", L"<too long>", L"<too long>",
                                       L"short", L"<too long>", L"<too long>"}));
  EXPECT_EQ(read.numbers, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7}));

  // The same lines under the default limit.
  read = ReadAll(dir / L"f.txt", CByteTextLineReader::kMaxLineBytes);
  ASSERT_EQ(read.lines.size(), 7u);
  EXPECT_EQ(read.lines[3], std::wstring(40000, L'z'));
  EXPECT_EQ(read.lines[5], std::wstring(sixth, L'q'));
  EXPECT_EQ(read.lines[6], L"0123456789A");
}

// Values between tags: the five characters that could end or make an
// element go escaped and come back; an ampersand that begins none of the
// five forms (as earlier builds wrote values) reads as it is.
TEST(ByteText, ElementValuesAreEscapedAndReadBack) {
  struct Case {
    const wchar_t* value;
    const wchar_t* written;
  } cases[] = {
      {L"plain", L"plain"},
      {L"a&b<c>d", L"a&amp;b&lt;c&gt;d"},
      {L"line\r\nbreak", L"line&#13;&#10;break"},
      {L"&amp;", L"&amp;amp;"},
      {L"</detail></event><event", L"&lt;/detail&gt;&lt;/event&gt;&lt;event"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KVLO::EscapeElementValue(c.value), c.written) << KVLOTest::Narrow(c.value);
    EXPECT_EQ(KVLO::UnescapeElementValue(c.written), c.value) << KVLOTest::Narrow(c.value);
  }
  // Earlier builds' values: unescaped, with lone ampersands.
  EXPECT_EQ(KVLO::UnescapeElementValue(L"disk&ven_wd & x &am &#9; &"),
            L"disk&ven_wd & x &am &#9; &");
}

TEST(ByteText, NumbersStopAtTheFirstNonDigit) {
  struct Signed {
    std::wstring text;
    int32_t value;
  } signedCases[] = {
      {L"", 0},
      {L"abc", 0},
      {L"0", 0},
      {L"42", 42},
      {L"-1073741810", -1073741810},
      {L"  +7x", 7},
      {L"\t-5 6", -5},
      {L"12ab34", 12},
      {L"65536", 65536},
      {L"- 1", 0},
      {L"2147483647", INT32_MAX},
      {L"2147483648", INT32_MAX},
      {L"-2147483648", INT32_MIN},
      {L"-99999999999", INT32_MIN},
      {L"99999999999999999999", INT32_MAX},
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
