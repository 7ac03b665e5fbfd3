#include "core/LogFile.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cwchar>
#include <vector>

#include "core/Status.h"

namespace KVLO {

std::wstring PathInDirectory(std::wstring directory, const wchar_t* name) {
  if (directory.empty()) return directory;
  if (directory.back() != L'\\') directory.push_back(L'\\');
  return directory + name;
}

namespace {

std::wstring ExecutablePath() {
  std::vector<wchar_t> buffer(MAX_PATH + 1);
  for (;;) {
    DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    if (length < buffer.size()) return std::wstring(buffer.data(), length);
    buffer.resize(buffer.size() * 2);
  }
}

// "Version a.b.c.d e.f.g.h" from the executable's version resource, or empty.
bool ReadVersion(const std::wstring& exe, VS_FIXEDFILEINFO& info) {
  DWORD ignored = 0;
  DWORD size = ::GetFileVersionInfoSizeW(exe.c_str(), &ignored);
  if (size == 0) return false;
  std::vector<BYTE> data(size);
  if (!::GetFileVersionInfoW(exe.c_str(), 0, size, data.data())) return false;
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixedSize = 0;
  if (!::VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixedSize) ||
      fixed == nullptr || fixedSize < sizeof(VS_FIXEDFILEINFO)) {
    return false;
  }
  info = *fixed;
  return true;
}

}  // namespace

std::wstring GetExecutableDirectory() {
  std::wstring path = ExecutablePath();
  size_t slash = path.find_last_of(L'\\');
  path.erase(slash == std::wstring::npos ? 0 : slash + 1);
  if (!path.empty() && path.back() != L'\\') path.push_back(L'\\');
  return path;
}

CLogFile::CLogFile(std::wstring directory) : m_directory(std::move(directory)) {}

CLogFile::~CLogFile() {
  CLock lock(m_lock);
  CloseLocked();
}

CLogFile& CLogFile::Instance() {
  static CLogFile instance;
  return instance;
}

std::wstring CLogFile::FilePath() const {
  return PathInDirectory(m_directory.empty() ? GetExecutableDirectory() : m_directory, kFileName);
}

void CLogFile::CloseLocked() {
  m_open.store(false, std::memory_order_release);
  m_message.reset();
  m_capacity = 0;
  if (m_file != 0) {
    ::_close(m_file);
    m_file = 0;
  }
}

NTSTATUS CLogFile::Open() {
  {
    CLock lock(m_lock);
    CloseLocked();
  }
  {
    CLock lock(m_lock);
    std::wstring path = FilePath();
    if (!path.empty()) {
      // UTF-16 text mode: the runtime writes the byte-order mark into an
      // empty file only, and every LF reaches the disk as CR LF.
      int fd = ::_wopen(path.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_U16TEXT,
                        _S_IREAD | _S_IWRITE);
      if (fd > 0) {
        m_message.reset(new (std::nothrow) wchar_t[kPrefixChars + 1 + kBufferChars + 1]);
        if (m_message) {
          m_file = fd;
          m_capacity = kBufferChars;
          m_open.store(true, std::memory_order_release);
        } else {
          ::_close(fd);
        }
      } else if (fd == 0) {
        // Descriptor 0 means "closed" here; it cannot be used for the log.
        ::_close(fd);
      }
    }
  }
  if (!IsOpen()) return STATUS_UNSUCCESSFUL;

  std::wstring exe = ExecutablePath();
  WritePlain(L"%s", exe.c_str());
  VS_FIXEDFILEINFO info{};
  if (ReadVersion(exe, info)) {
    WritePlain(L"Version %d.%d.%d.%d %d.%d.%d.%d", HIWORD(info.dwFileVersionMS),
               LOWORD(info.dwFileVersionMS), HIWORD(info.dwFileVersionLS),
               LOWORD(info.dwFileVersionLS), HIWORD(info.dwProductVersionMS),
               LOWORD(info.dwProductVersionMS), HIWORD(info.dwProductVersionLS),
               LOWORD(info.dwProductVersionLS));
  }
  return IsOpen() ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

void CLogFile::WriteLog(const LogLocation& location, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  WriteLine(&location, format, args);
  va_end(args);
}

void CLogFile::WritePlain(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  WriteLine(nullptr, format, args);
  va_end(args);
}

void CLogFile::WriteLine(const LogLocation* location, const wchar_t* format, va_list args) {
  if (!IsOpen()) return;
  DWORD threadId = location ? location->threadId : ::GetCurrentThreadId();

  CLock lock(m_lock);
  if (m_file == 0 || m_capacity == 0) return;

  ::GetLocalTime(&m_timeStamp);

  // The line is built in place: prefix, location, blank, then the message
  // formatted directly behind them, so no allocation happens per line.
  wchar_t* line = m_message.get();
  int length = ::_snwprintf(line, kPrefixChars, L"[%04d%02d%02d%02d%02d%02d] [%04x]",
                            m_timeStamp.wYear, m_timeStamp.wMonth, m_timeStamp.wDay,
                            m_timeStamp.wHour, m_timeStamp.wMinute, m_timeStamp.wSecond,
                            static_cast<unsigned>(threadId));
  if (length < 0) length = 0;
  if (location) {
    int where = ::_snwprintf(line + length, kPrefixChars - length, L"%S(%d)",
                             location->module ? location->module : "", location->line);
    length = where < 0 ? kPrefixChars : length + where;
  }

  // At most capacity - 1 characters of message; -1 when it had to be cut,
  // and then the line carries no message text at all.
  wchar_t* message = line + length + 1;
  m_messageLength = ::_vsnwprintf(message, m_capacity - 1, format ? format : L"", args);
  if (m_messageLength > 0) {
    line[length] = L' ';
    length += 1 + m_messageLength;
  }
  // The UTF-16 text mode turns this LF into CR LF on disk.
  line[length++] = L'\n';

  m_lastWrite = ::_write(m_file, line, static_cast<unsigned>(length) * sizeof(wchar_t));
  ::_commit(m_file);
}

}  // namespace KVLO
