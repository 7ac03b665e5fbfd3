// The diagnostic log "!KVLO.log": UTF-16 text lines, one per call, written
// only after Open succeeded (the program's logging switch).
#pragma once

#include <atomic>
#include <cstdarg>
#include <memory>
#include <new>
#include <string>

#include "core/Handles.h"
#include "core/Platform.h"

namespace KVLO {

// Where a log line comes from: the source module (file name without
// directory and extension), the line and the calling thread.
struct LogLocation {
  const char* module;
  int line;
  DWORD threadId;
};

class CLogFile {
 public:
  // Longest message text of a line; a longer message leaves only the prefix.
  static constexpr unsigned kBufferChars = 1000000;
  static constexpr const wchar_t* kFileName = L"!KVLO.log";
  // Room in front of the message for time stamp, thread id and location.
  static constexpr int kPrefixChars = 320;

  // The file lives in `directory`; an empty directory means the directory
  // of the process's executable (the single instance always uses that).
  explicit CLogFile(std::wstring directory = {});
  ~CLogFile();
  CLogFile(const CLogFile&) = delete;
  CLogFile& operator=(const CLogFile&) = delete;

  // The process's log. It is never destroyed: threads that are not joined
  // may log until the process ends, and the system closes the file then.
  static CLogFile& Instance();

  // Opens (or reopens) the file and writes the program's name and version.
  // 0 when the file is open, STATUS_UNSUCCESSFUL otherwise.
  NTSTATUS Open();
  bool IsOpen() const { return m_current.load() != nullptr; }

  // One line with the location of the call site.
  void WriteLog(const LogLocation& location, const wchar_t* format, ...);
  // One line without location.
  void WritePlain(const wchar_t* format, ...);
  // Formats the line into memory of the calling thread and hands it to the
  // file with one append write, followed by a flush. No lock of the process
  // is held meanwhile, so a thread terminated inside a log call blocks no
  // other; lines of several threads or processes never tear (see CTarget).
  void WriteLine(const LogLocation* location, const wchar_t* format, va_list args);

  // Length of the message last formatted (by any thread), -1 when it did not fit.
  int LastMessageLength() const { return m_messageLength.load(); }
  std::wstring FilePath() const;

 private:
  // One opened file, shared by the writers that borrowed it. The current
  // file holds one reference of its own; the handle is closed when the last
  // reference goes, by whoever gives it back. A record stays allocated until
  // the log is destroyed, so a writer may always look at one it has seen.
  //
  // Windows appends each write to a handle opened for appending only as one
  // piece; Wine places such a write after reading the file's size, so two
  // writes can land on the same place. The writes of every process that logs
  // to the file are therefore ordered by a kernel mutex named after it, held
  // for the write call alone. A thread terminated while it holds the mutex
  // leaves it abandoned, and the next writer takes it over.
  struct CTarget {
    CFileHandle file;
    CHandle writeMutex;
    std::atomic<long> references{1};
    std::atomic<bool> closed{false};
    CTarget* next = nullptr;
  };

  CTarget* Borrow();
  static void GiveBack(CTarget* target);
  // Replaces the current file (null: closes it).
  void Install(CTarget* target);

  std::wstring m_directory;
  std::atomic<CTarget*> m_current{nullptr};
  // Every record ever installed, newest first.
  std::atomic<CTarget*> m_targets{nullptr};
  std::atomic<int> m_messageLength{0};
};

// The directory of the running executable, ending in a backslash; empty when
// the module name cannot be read.
std::wstring GetExecutableDirectory();
// `name` inside `directory`, joined by exactly one backslash; empty when the
// directory is empty.
std::wstring PathInDirectory(std::wstring directory, const wchar_t* name);

}  // namespace KVLO

// Every source file that logs names its module once, at namespace scope:
//   KVLO_LOG_MODULE("Storage");
#define KVLO_LOG_MODULE(name)            \
  namespace {                            \
  constexpr char kvloLogModule[] = name; \
  }
#define KVLO_HERE \
  ::KVLO::LogLocation { kvloLogModule, __LINE__, ::GetCurrentThreadId() }
// Writes one located line to the process log; costs a flag test when the log is closed.
#define KVLO_LOG(...)                                                 \
  do {                                                                \
    ::KVLO::CLogFile& kvloLog_ = ::KVLO::CLogFile::Instance();        \
    if (kvloLog_.IsOpen()) kvloLog_.WriteLog(KVLO_HERE, __VA_ARGS__); \
  } while (0)

// Returns the status of `expression` from the calling function when it is a
// failure, after logging the expression's text and the status:
//   KVLO_RETURN_IF_FAILED(OpenTarget(path));
#define KVLO_RETURN_IF_FAILED(expression)                                          \
  do {                                                                             \
    const NTSTATUS kvloStatus_ = (expression);                                     \
    if (!NT_SUCCESS(kvloStatus_)) {                                                \
      KVLO_LOG(L"%hs %08x", #expression, static_cast<unsigned long>(kvloStatus_)); \
      return kvloStatus_;                                                          \
    }                                                                              \
  } while (0)
