// Starts kvlocli.exe as a process of its own, from a copy placed in a scratch
// directory (so that its job, history and log beside it are the test's), with
// its standard streams in files.
#pragma once

#include <string>
#include <vector>

#include "core/Handles.h"
#include "core/Platform.h"
#include "support/TestSupport.h"

namespace KVLOTest {

struct CliResult {
  DWORD exitCode = 0xFFFFFFFF;
  bool finished = false;  // false: it did not end in time and was ended by the test
  std::string out;        // standard output, as written (UTF-8)
  std::string err;
  // The lines of each stream without their line ends.
  std::vector<std::string> OutLines() const;
  std::vector<std::string> ErrLines() const;
};

class CCliInstall {
 public:
  // Copies kvlocli.exe and kvlors.dll from beside the test program.
  CCliInstall();

  // The program's directory (ends in a backslash) and a directory for
  // anything else the test needs.
  const std::wstring& Dir() const { return m_program.Path(); }
  const std::wstring& Work() const { return m_work.Path(); }
  bool Ready() const { return m_ready; }

  // Starts the program with `arguments` (already quoted where needed).
  // `creationFlags` are added to CreateProcessW's. False when it cannot start.
  bool Start(const std::wstring& arguments, DWORD creationFlags = 0);
  // Waits for the started program (ending it after `timeoutMs`) and reads
  // its streams.
  CliResult Wait(DWORD timeoutMs = 20000);
  // Start and Wait.
  CliResult Run(const std::wstring& arguments, DWORD timeoutMs = 20000);

  HANDLE Process() const { return m_process.Get(); }
  DWORD ProcessId() const { return m_processId; }
  // What the program has written to its standard output so far.
  std::string OutSoFar() const;

 private:
  CScratchDir m_program;
  CScratchDir m_work;
  bool m_ready = false;
  KVLO::CHandle m_process;
  DWORD m_processId = 0;
  int m_runs = 0;
  std::wstring m_outPath;
  std::wstring m_errPath;
};

// The UTF-8 form of `text`.
std::string Utf8(const std::wstring& text);

}  // namespace KVLOTest
