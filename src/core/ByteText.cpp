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

// Decodes the UTF-8 sequence at `pos` into `c` and gives its length. A
// sequence that is not well formed gives U+FFFD and the length of its
// maximal part: the lead byte and the continuation bytes that still fit it.
// The ranges are those of the Unicode standard's table of well-formed byte
// sequences, which excludes overlong forms, surrogates and values above
// 0x10FFFF.
size_t DecodeUtf8(std::string_view bytes, size_t pos, char32_t& c) {
  auto at = [&](size_t i) -> unsigned { return static_cast<unsigned char>(bytes[pos + i]); };
  auto in = [](unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  const unsigned b0 = at(0);
  if (b0 < 0x80) {
    c = b0;
    return 1;
  }
  size_t length = 0;
  unsigned lo = 0x80;
  unsigned hi = 0xBF;
  if (in(b0, 0xC2, 0xDF)) {
    length = 2;
    c = b0 & 0x1F;
  } else if (in(b0, 0xE0, 0xEF)) {
    length = 3;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (in(b0, 0xF0, 0xF4)) {
    length = 4;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    c = kReplacement;
    return 1;
  }
  const size_t left = bytes.size() - pos;
  for (size_t i = 1; i < length; ++i) {
    // Only the second byte has a narrower range.
    const bool fits = i < left && (i == 1 ? in(at(i), lo, hi) : in(at(i), 0x80, 0xBF));
    if (!fits) {
      c = kReplacement;
      return i;
    }
    c = (c << 6) | (at(i) & 0x3F);
  }
  return length;
}

}  // namespace

bool FitsInOneByte(std::wstring_view text) {
  for (wchar_t c : text) {
    if (c > 0xFF) return false;
  }
  return true;
}

std::string EncodeByteText(std::wstring_view text, TextForm form) {
  std::string out;
  out.reserve(text.size());
  if (form == TextForm::kOneByte) {
    for (wchar_t c : text) out.push_back(c <= 0xFF ? static_cast<char>(c) : '?');
    return out;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    if (c < 0x80) {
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

std::wstring DecodeByteText(std::string_view bytes, TextForm form) {
  std::wstring out;
  out.reserve(bytes.size());
  if (form == TextForm::kOneByte) {
    for (char b : bytes) out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(b)));
    return out;
  }
  size_t pos = 0;
  while (pos < bytes.size()) {
    char32_t c = 0;
    pos += DecodeUtf8(bytes, pos, c);
    AppendUtf16(out, c);
  }
  return out;
}

std::string EncodeByteTextLine(std::wstring_view line, TextForm form) {
  std::string bytes = EncodeByteText(line, form);
  std::string out;
  out.reserve(bytes.size() + 2);
  for (char b : bytes) {
    if (b == '\n') out.push_back('\r');
    out.push_back(b);
  }
  out.append("\r\n");
  return out;
}

std::string EncodeByteTextFile(const std::vector<std::wstring>& lines) {
  TextForm form = TextForm::kOneByte;
  for (const std::wstring& line : lines) {
    if (!FitsInOneByte(line)) form = TextForm::kUtf8;
  }
  // Unmarked, a text that begins with the mark's three characters would read
  // back as a marked file without them.
  if (!lines.empty() && lines.front().rfind(L"\u00EF\u00BB\u00BF", 0) == 0) {
    form = TextForm::kUtf8;
  }
  std::string out;
  if (form == TextForm::kUtf8) out.append(kUtf8Mark);
  for (const std::wstring& line : lines) out += EncodeByteTextLine(line, form);
  return out;
}

namespace {

struct ElementEscape {
  wchar_t character;
  std::wstring_view form;
};
constexpr ElementEscape kElementEscapes[] = {
    {L'&', L"&amp;"}, {L'<', L"&lt;"}, {L'>', L"&gt;"}, {L'\r', L"&#13;"}, {L'\n', L"&#10;"},
};

}  // namespace

std::wstring EscapeElementValue(std::wstring_view value) {
  std::wstring text;
  text.reserve(value.size());
  for (wchar_t c : value) {
    const ElementEscape* escape = nullptr;
    for (const ElementEscape& candidate : kElementEscapes) {
      if (candidate.character == c) escape = &candidate;
    }
    if (escape != nullptr) {
      text += escape->form;
    } else {
      text += c;
    }
  }
  return text;
}

std::wstring UnescapeElementValue(std::wstring_view text) {
  std::wstring value;
  value.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const ElementEscape* escape = nullptr;
    if (text[i] == L'&') {
      for (const ElementEscape& candidate : kElementEscapes) {
        if (text.substr(i, candidate.form.size()) == candidate.form) escape = &candidate;
      }
    }
    if (escape != nullptr) {
      value += escape->character;
      i += escape->form.size();
    } else {
      value += text[i++];
    }
  }
  return value;
}

int32_t ParseDecimalInt32(std::wstring_view text) {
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

uint64_t ParseDecimalUInt64(std::wstring_view text) {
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

void CByteTextLineReader::DetectForm() {
  m_formKnown = true;
  while (m_buffer.size() - m_position < kUtf8Mark.size() && Fill()) {
  }
  if (std::string_view(m_buffer).substr(m_position, kUtf8Mark.size()) == kUtf8Mark) {
    m_form = TextForm::kUtf8;
    m_position += kUtf8Mark.size();
  }
}

CByteTextLineReader::Result CByteTextLineReader::ReadLine(std::wstring& line) {
  if (!m_formKnown) DetectForm();
  // While passing over a line that is too long, what was scanned of it is
  // dropped, so at most the limit and one block are held.
  bool skipping = false;
  size_t scanned = 0;  // bytes after m_position known to hold no LF
  for (;;) {
    size_t lf = m_buffer.find('\n', m_position + scanned);
    if (lf != std::string::npos) {
      size_t end = lf;
      if (end > m_position && m_buffer[end - 1] == '\r') --end;
      const size_t length = end - m_position;
      ++m_lineNumber;
      if (skipping || length > m_maxLineBytes) {
        line.clear();
        m_position = lf + 1;
        return Result::kTooLong;
      }
      line = DecodeByteText(std::string_view(m_buffer).substr(m_position, length), m_form);
      m_position = lf + 1;
      return Result::kLine;
    }
    scanned = m_buffer.size() - m_position;
    // One byte more than the limit may still be the CR of the line end.
    if (scanned > m_maxLineBytes + 1) skipping = true;
    if (skipping) {
      m_position = m_buffer.size();
      scanned = 0;
    }
    if (!Fill()) break;
  }
  // The end of the file: what is left is the last line.
  if (!skipping && m_position >= m_buffer.size()) return Result::kEnd;
  ++m_lineNumber;
  const size_t length = m_buffer.size() - m_position;
  m_position = m_buffer.size();
  if (skipping || length > m_maxLineBytes) {
    line.clear();
    return Result::kTooLong;
  }
  line = DecodeByteText(std::string_view(m_buffer).substr(m_buffer.size() - length), m_form);
  return Result::kLine;
}

}  // namespace KVLO
