/*
 * Reads the shared process log back as UTF-16 text and keeps only what the calling thread wrote
 * after the capture was built. The constructor notes the log's length in characters; Lines() cuts
 * that much off, then keeps lines carrying this thread's tag; Count and Contains match module and
 * message on those lines.
 */
#include "support/LogCapture.h"

#include <cwchar>

#include "core/LogFile.h"
#include "support/TestSupport.h"

namespace KVLOTest {

CLogCapture::CLogCapture() {
  KVLO::CLogFile& log = KVLO::CLogFile::Instance();
  if (!log.IsOpen()) log.Open();
  m_path = log.FilePath();
  // Counted in characters after the byte order mark, the same unit Lines() later erases.
  m_start = ReadUtf16(m_path).size();
}

std::vector<std::wstring> CLogCapture::Lines() const {
  std::wstring text = ReadUtf16(m_path);
  if (m_start < text.size()) {
    text.erase(0, m_start);
  } else {
    text.clear();
  }
  wchar_t tid[32];
  // The tag the log puts after its time stamp: thread 0x1a4 gives "] [01a4]", and what follows it
  // is "Module(line) message".
  std::swprintf(tid, 32, L"] [%04x]", static_cast<unsigned>(::GetCurrentThreadId()));
  std::vector<std::wstring> lines;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(L"\r\n", start);
    // A last line not yet ended by CRLF is left out.
    if (end == std::wstring::npos) break;
    std::wstring line = text.substr(start, end - start);
    start = end + 2;
    size_t at = line.find(tid);
    if (at == std::wstring::npos) continue;
    lines.push_back(line.substr(at + std::wcslen(tid)));
  }
  return lines;
}

size_t CLogCapture::Count(const std::string& module, const std::wstring& message) const {
  std::wstring prefix(module.begin(), module.end());
  prefix += L"(";
  size_t count = 0;
  for (const std::wstring& line : Lines()) {
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    size_t space = line.find(L") ");
    if (space != std::wstring::npos && line.substr(space + 2) == message) ++count;
  }
  return count;
}

bool CLogCapture::Contains(const std::string& module, const std::wstring& message) const {
  return Count(module, message) != 0;
}

}  // namespace KVLOTest
