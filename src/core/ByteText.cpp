#include "core/ByteText.h"

namespace KVLO {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(wchar_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

void AppendUtf16(std::wstring& out, char32_t c) {
  if (c < 0x10000) {
    out.push_back(static_cast<wchar_t>(c));
  } else {
    c -= 0x10000;
    out.push_back(static_cast<wchar_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<wchar_t>(0xDC00 + (c & 0x3FF)));
  }
}

// Length of the well-formed UTF-8 sequence at `pos` that encodes a character
// above 255, with the character in `c`; 0 when there is none. The ranges are
// those of the Unicode standard's table of well-formed byte sequences, which
// excludes overlong forms, surrogates and values above 0x10FFFF.
size_t WellFormedAbove255(const std::string& bytes, size_t pos, char32_t& c) {
  auto at = [&](size_t i) -> unsigned { return static_cast<unsigned char>(bytes[pos + i]); };
  auto in = [](unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  size_t left = bytes.size() - pos;
  unsigned b0 = at(0);
  // C2 and C3 start the two-byte forms of 0x80 to 0xFF: not taken.
  if (in(b0, 0xC4, 0xDF)) {
    if (left < 2 || !in(at(1), 0x80, 0xBF)) return 0;
    c = ((b0 & 0x1F) << 6) | (at(1) & 0x3F);
    return 2;
  }
  if (in(b0, 0xE0, 0xEF)) {
    if (left < 3) return 0;
    unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
    if (!in(at(1), lo, hi) || !in(at(2), 0x80, 0xBF)) return 0;
    c = ((b0 & 0x0F) << 12) | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F);
    return 3;
  }
  if (in(b0, 0xF0, 0xF4)) {
    if (left < 4) return 0;
    unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (!in(at(1), lo, hi) || !in(at(2), 0x80, 0xBF) || !in(at(3), 0x80, 0xBF)) return 0;
    c = ((b0 & 0x07) << 18) | ((at(1) & 0x3F) << 12) | ((at(2) & 0x3F) << 6) | (at(3) & 0x3F);
    return 4;
  }
  return 0;
}

}  // namespace

std::string EncodeByteText(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    wchar_t c = text[i];
    if (c <= 0xFF) {
      out.push_back(static_cast<char>(c));
    } else if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      char32_t full = 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) +
                      (static_cast<char32_t>(text[i + 1]) - 0xDC00);
      AppendUtf8(out, full);
      ++i;
    } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
      AppendUtf8(out, kReplacement);
    } else {
      AppendUtf8(out, c);
    }
  }
  return out;
}

std::wstring DecodeByteText(const std::string& bytes) {
  std::wstring out;
  out.reserve(bytes.size());
  size_t pos = 0;
  while (pos < bytes.size()) {
    char32_t c = 0;
    size_t length = WellFormedAbove255(bytes, pos, c);
    if (length != 0) {
      AppendUtf16(out, c);
      pos += length;
    } else {
      out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(bytes[pos])));
      ++pos;
    }
  }
  return out;
}

std::string EncodeByteTextLine(const std::wstring& line) {
  std::string bytes = EncodeByteText(line);
  std::string out;
  out.reserve(bytes.size() + 2);
  for (char b : bytes) {
    if (b == '\n') out.push_back('\r');
    out.push_back(b);
  }
  out.append("\r\n");
  return out;
}

int32_t ParseDecimalInt32(const std::wstring& text) {
  size_t pos = 0;
  while (pos < text.size() && (text[pos] == L' ' || (text[pos] >= L'\t' && text[pos] <= L'\r'))) {
    ++pos;
  }
  bool negative = false;
  if (pos < text.size() && (text[pos] == L'+' || text[pos] == L'-')) {
    negative = text[pos] == L'-';
    ++pos;
  }
  // Magnitude up to 2^31 (the most negative value); more is clamped.
  constexpr int64_t kLimit = int64_t{1} << 31;
  int64_t magnitude = 0;
  for (; pos < text.size() && text[pos] >= L'0' && text[pos] <= L'9'; ++pos) {
    magnitude = magnitude * 10 + (text[pos] - L'0');
    if (magnitude > kLimit) magnitude = kLimit;
  }
  if (negative) return static_cast<int32_t>(-magnitude);
  return magnitude >= kLimit ? INT32_MAX : static_cast<int32_t>(magnitude);
}

uint64_t ParseDecimalUInt64(const std::wstring& text) {
  uint64_t value = 0;
  for (size_t pos = 0; pos < text.size() && text[pos] >= L'0' && text[pos] <= L'9'; ++pos) {
    unsigned digit = text[pos] - L'0';
    if (value > (UINT64_MAX - digit) / 10) return UINT64_MAX;
    value = value * 10 + digit;
  }
  return value;
}

bool CByteTextLineReader::Fill() {
  if (m_end) return false;
  // Drop what was consumed, then append the next block.
  m_buffer.erase(0, m_position);
  m_position = 0;
  char block[16384];
  DWORD read = 0;
  if (!::ReadFile(m_file, block, sizeof(block), &read, nullptr)) {
    m_error = ::GetLastError();
    m_end = true;
    return false;
  }
  if (read == 0) {
    m_end = true;
    return false;
  }
  m_buffer.append(block, read);
  return true;
}

bool CByteTextLineReader::ReadLine(std::wstring& line) {
  size_t searchFrom = m_position;
  for (;;) {
    size_t lf = m_buffer.find('\n', searchFrom);
    if (lf != std::string::npos) {
      size_t end = lf;
      if (end > m_position && m_buffer[end - 1] == '\r') --end;
      line = DecodeByteText(m_buffer.substr(m_position, end - m_position));
      m_position = lf + 1;
      return true;
    }
    size_t scanned = m_buffer.size() - m_position;
    if (!Fill()) break;
    searchFrom = scanned;  // m_position is 0 after Fill
  }
  if (m_position >= m_buffer.size()) return false;
  line = DecodeByteText(m_buffer.substr(m_position));
  m_position = m_buffer.size();
  return true;
}

}  // namespace KVLO
