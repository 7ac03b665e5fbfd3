// Reads back what the process log received while a test ran.
#pragma once

#include <string>
#include <vector>

namespace KVLOTest {

// Opens the process log ("!KVLO.log" beside the test program) and remembers
// how far it reached. Lines() gives the lines written afterwards by the
// calling thread (the log is shared with other test processes), without
// their time stamp and thread prefix: "Module(line) message".
class CLogCapture {
 public:
  CLogCapture();
  std::vector<std::wstring> Lines() const;
  // True when a line after the start came from `module` with exactly `message`.
  bool Contains(const std::string& module, const std::wstring& message) const;
  // Number of such lines.
  size_t Count(const std::string& module, const std::wstring& message) const;

 private:
  std::wstring m_path;
  size_t m_start = 0;
};

}  // namespace KVLOTest
