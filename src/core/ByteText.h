// The 8-bit text of the job file and the history file.
//
// A file has one of two forms, told apart by its first bytes:
// - without a mark, one byte per character: each byte is the character of
//   its code (0 to 255), and nothing in such a file is ever read as UTF-8;
// - with the UTF-8 byte-order mark (EF BB BF), UTF-8 throughout.
// A file is written in the one-byte form as long as every character of it
// fits in a byte, so such content keeps the bytes earlier versions wrote. A
// file with any character above 255, or whose text begins with the three
// characters whose bytes are the mark, is written whole in the marked form.
//
// In the marked form a UTF-16 surrogate pair is one character (four bytes);
// a lone surrogate is not a character and is written as U+FFFD. A byte
// sequence that is not well-formed UTF-8 reads as U+FFFD, one for each
// maximal part of a sequence (the Unicode standard's practice).
//
// On disk, lines end in CR LF: a LF written becomes CR LF, and when reading
// a CR directly before a LF is dropped (a CR elsewhere stays). Neither form
// uses the bytes of CR or LF for anything else, so lines split the same way
// in both.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/Platform.h"

namespace KVLO {

enum class TextForm {
  kOneByte,  // no mark, one byte per character 0 to 255
  kUtf8,     // the mark, then UTF-8
};

inline constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";

// True when every character is 255 or below.
bool FitsInOneByte(std::wstring_view text);

// Text → bytes of a file of `form` (no mark, no line-end translation). In
// the one-byte form a character above 255 has no byte and becomes '?';
// callers choose that form only for text that fits.
std::string EncodeByteText(std::wstring_view text, TextForm form);
// Bytes of a file of `form` → text (no mark, no line-end translation).
std::wstring DecodeByteText(std::string_view bytes, TextForm form);

// Encodes one line of text and gives it its line end: every LF in the text
// and the final line end reach the file as CR LF.
std::string EncodeByteTextLine(std::wstring_view line, TextForm form);
// A whole file of `lines`: the one-byte form when every line fits and the
// text does not begin with the characters of the mark's bytes (U+00EF
// U+00BB U+00BF), else the mark followed by the lines in UTF-8.
std::string EncodeByteTextFile(const std::vector<std::wstring>& lines);

// Values between the tags of the job's and the history's elements. "&",
// "<" and ">" are written as "&amp;", "&lt;" and "&gt;", so that no value
// can end its element or make one; CR and LF as "&#13;" and "&#10;" (the
// job refuses them before it gets here, the history keeps them). Reading
// turns exactly these five forms back and leaves every other "&" as it is,
// so a value an earlier build wrote unescaped reads as it did (unless it
// held one of the five forms itself).
std::wstring EscapeElementValue(std::wstring_view value);
std::wstring UnescapeElementValue(std::wstring_view text);

// Numbers in file text. A signed number may start with blanks and a sign;
// both conversions stop at the first character that is not a digit, give 0
// when no digit comes, and hold at the limit of their type on overflow.
int32_t ParseDecimalInt32(std::wstring_view text);
// Digits only, from the first character on.
uint64_t ParseDecimalUInt64(std::wstring_view text);

// Reads a file line by line: the form is taken from the file's first bytes,
// lines are split at LF, a CR before the LF is dropped, and the bytes are
// decoded in the file's form. A last line without line end is still a line.
// A line longer than `maxLineBytes` (its line end not counted) is passed
// over without being held in memory. The handle stays owned by the caller.
class CByteTextLineReader {
 public:
  static constexpr size_t kMaxLineBytes = 1024 * 1024;

  enum class Result {
    kLine,     // `line` holds the next line
    kTooLong,  // the next line was longer than the limit and was passed over; `line` is empty
    kEnd,      // no more lines; Error() tells whether reading failed
  };

  explicit CByteTextLineReader(HANDLE file, size_t maxLineBytes = kMaxLineBytes)
      : m_file(file), m_maxLineBytes(maxLineBytes) {}
  CByteTextLineReader(const CByteTextLineReader&) = delete;
  CByteTextLineReader& operator=(const CByteTextLineReader&) = delete;

  Result ReadLine(std::wstring& line);
  // The file's form; known once ReadLine was called.
  TextForm Form() const { return m_form; }
  // The number of the line ReadLine gave last, counted from 1.
  uint64_t LineNumber() const { return m_lineNumber; }
  // The Win32 error of a failed read; ERROR_SUCCESS otherwise.
  DWORD Error() const { return m_error; }

 private:
  bool Fill();
  void DetectForm();

  HANDLE m_file;
  size_t m_maxLineBytes;
  std::string m_buffer;
  size_t m_position = 0;
  bool m_end = false;
  bool m_formKnown = false;
  TextForm m_form = TextForm::kOneByte;
  uint64_t m_lineNumber = 0;
  DWORD m_error = ERROR_SUCCESS;
};

}  // namespace KVLO
