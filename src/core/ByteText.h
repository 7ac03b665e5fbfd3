// The 8-bit text of the job file and the history file.
//
// Both files hold one byte per character: characters 0 to 255 are stored as
// the byte of their code, so files written by any earlier version read back
// unchanged. A character above 255 has no byte of its own; it is stored as
// its UTF-8 byte sequence. When reading, a byte sequence that is a
// well-formed UTF-8 encoding of a character above 255 becomes that
// character; every other byte is the character of its code. UTF-8 sequences
// never contain the bytes of CR or LF, so line structure is unaffected.
//
// A UTF-16 surrogate pair is one character above 0xFFFF and becomes four
// bytes. A lone surrogate is not a character and has no UTF-8 form; it is
// written as U+FFFD (the replacement character, EF BF BD) and reads back as
// U+FFFD.
//
// On disk, lines end in CR LF: a LF written becomes CR LF, and when reading
// a CR directly before a LF is dropped (a CR elsewhere stays).
#pragma once

#include <cstdint>
#include <string>

#include "core/Platform.h"

namespace KVLO {

// Wide text → file bytes (no line-end translation).
std::string EncodeByteText(const std::wstring& text);
// File bytes → wide text (no line-end translation).
std::wstring DecodeByteText(const std::string& bytes);

// Encodes one line of text and gives it its line end: every LF in the text
// and the final line end reach the file as CR LF.
std::string EncodeByteTextLine(const std::wstring& line);

// Numbers in file text. A signed number may start with blanks and a sign;
// both conversions stop at the first character that is not a digit, give 0
// when no digit comes, and hold at the limit of their type on overflow.
int32_t ParseDecimalInt32(const std::wstring& text);
// Digits only, from the first character on.
uint64_t ParseDecimalUInt64(const std::wstring& text);

// Reads a file line by line: lines are split at LF, a CR before the LF is
// dropped, and the bytes are decoded with DecodeByteText. A last line
// without line end is still a line. The handle stays owned by the caller.
class CByteTextLineReader {
 public:
  explicit CByteTextLineReader(HANDLE file) : m_file(file) {}
  CByteTextLineReader(const CByteTextLineReader&) = delete;
  CByteTextLineReader& operator=(const CByteTextLineReader&) = delete;

  // False at the end of the file or when reading fails (then `Error()`
  // holds the Win32 error).
  bool ReadLine(std::wstring& line);
  DWORD Error() const { return m_error; }

 private:
  bool Fill();

  HANDLE m_file;
  std::string m_buffer;
  size_t m_position = 0;
  bool m_end = false;
  DWORD m_error = ERROR_SUCCESS;
};

}  // namespace KVLO
