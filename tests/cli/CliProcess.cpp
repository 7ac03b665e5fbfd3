/*
 * Runs a private copy of kvlocli.exe. The constructor copies the program and its resource library
 * into a scratch program directory. Start launches the copy with standard input from NUL and its
 * output and error streams going to files in the work directory. Wait waits for the process, ends
 * it on timeout and reads both files back. Start and Wait share the process handle and the current
 * stream paths, so each Start is meant to be followed by Wait; a run counter gives every run its
 * own pair of files.
 */
#include "cli/CliProcess.h"

#include "cli/Console.h"
#include "core/LogFile.h"

namespace KVLOTest {

namespace {

// Splits on '\n' and drops one trailing '\r' from each line. Empty text gives no lines, and a
// final newline adds no empty last line: "x\r\ny\n" gives {"x", "y"}, while "a\n\nb" gives {"a",
// "", "b"}.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::string ReadText(const std::wstring& path) {
  std::vector<unsigned char> bytes = ReadBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

KVLO::CFileHandle OpenInheritable(const std::wstring& path, DWORD access, DWORD disposition) {
  // bInheritHandle TRUE lets the child receive the handle.
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  // The wide sharing lets the test read an output file while the child is still writing it, which
  // OutSoFar relies on.
  return KVLO::CFileHandle(::CreateFileW(path.c_str(), access,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         &inherit, disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
}

}  // namespace

std::string Utf8(const std::wstring& text) { return KVLO::ToUtf8(text); }

std::vector<std::string> CliResult::OutLines() const { return SplitLines(out); }
std::vector<std::string> CliResult::ErrLines() const { return SplitLines(err); }

CCliInstall::CCliInstall() {
  const std::wstring from = KVLO::GetExecutableDirectory();
  // CopyFileW with TRUE fails if the file already exists. Either failed copy, or a missing
  // directory, leaves the install not ready.
  m_ready = !Dir().empty() && !Work().empty() &&
            ::CopyFileW((from + L"kvlocli.exe").c_str(), (Dir() + L"kvlocli.exe").c_str(), TRUE) &&
            ::CopyFileW((from + L"kvlors.dll").c_str(), (Dir() + L"kvlors.dll").c_str(), TRUE);
}

bool CCliInstall::Start(const std::wstring& arguments, DWORD creationFlags) {
  ++m_runs;
  // Run 1 writes out1.txt and err1.txt, run 2 writes out2.txt and err2.txt, and so on.
  m_outPath = Work() + L"out" + std::to_wstring(m_runs) + L".txt";
  m_errPath = Work() + L"err" + std::to_wstring(m_runs) + L".txt";
  KVLO::CFileHandle out = OpenInheritable(m_outPath, GENERIC_WRITE, CREATE_ALWAYS);
  KVLO::CFileHandle err = OpenInheritable(m_errPath, GENERIC_WRITE, CREATE_ALWAYS);
  // Reading from NUL returns end of file at once, so the child never waits for input.
  KVLO::CFileHandle in = OpenInheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
  if (!out || !err) return false;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in.Get();
  startup.hStdOutput = out.Get();
  startup.hStdError = err.Get();
  const std::wstring program = Dir() + L"kvlocli.exe";
  std::wstring commandLine = L"\"" + program + L"\" " + arguments;
  PROCESS_INFORMATION info{};
  // Inheriting handles is needed for the standard handles to reach the child. The child starts in
  // the program directory, and the command line begins with the quoted program path.
  if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, creationFlags,
                        nullptr, Dir().c_str(), &startup, &info)) {
    return false;
  }
  ::CloseHandle(info.hThread);
  // The local file handles close on return from Start, while the child keeps its inherited copies.
  m_process.Reset(info.hProcess);
  m_processId = info.dwProcessId;
  return true;
}

CliResult CCliInstall::Wait(DWORD timeoutMs) {
  CliResult result;
  // Without a started process, the result stays at its defaults: not finished, with exit code
  // 0xFFFFFFFF.
  if (!m_process) return result;
  if (::WaitForSingleObject(m_process.Get(), timeoutMs) == WAIT_OBJECT_0) {
    result.finished = true;
    ::GetExitCodeProcess(m_process.Get(), &result.exitCode);
  } else {
    ::TerminateProcess(m_process.Get(), 99);
    ::WaitForSingleObject(m_process.Get(), 5000);
  }
  // The handle is released before reading, so a later Wait without a Start returns the default
  // result.
  m_process.Reset();
  result.out = ReadText(m_outPath);
  result.err = ReadText(m_errPath);
  return result;
}

CliResult CCliInstall::Run(const std::wstring& arguments, DWORD timeoutMs) {
  // A failed start gives the default result, not finished.
  if (!Start(arguments)) return {};
  return Wait(timeoutMs);
}

// Reads whatever the running child has written so far; the file was opened with shared write
// access.
std::string CCliInstall::OutSoFar() const { return ReadText(m_outPath); }

}  // namespace KVLOTest
