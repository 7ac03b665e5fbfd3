/*
 * Writes single lines to the standard output or error stream under one process-wide lock.
 * WriteConsoleLine picks UTF-16 or UTF-8 by whether the handle is a console; ToUtf8 serves the
 * redirected case, and PrintError adds the program's prefix.
 */
#include "cli/Console.h"

#include "core/Handles.h"

namespace KVLO {

namespace {

CCriticalSection& ConsoleLock() {
  // A function-local static is built on first use, so the lock exists before any thread's first
  // line.
  static CCriticalSection lock;
  return lock;
}

}  // namespace

std::string ToUtf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  // The first call only measures; the second converts into a buffer of exactly that size.
  const int bytes =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return {};
  std::string result(static_cast<size_t>(bytes), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, result.data(), bytes, nullptr, nullptr);
  return result;
}

void WriteConsoleLine(ConsoleStream stream, std::wstring_view text) {
  std::wstring line(text);
  CLock lock(ConsoleLock());
  HANDLE handle =
      ::GetStdHandle(stream == ConsoleStream::kOut ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  // GetConsoleMode succeeds only for a console handle, so files and pipes take the byte path
  // below.
  if (::GetConsoleMode(handle, &mode)) {
    // The console starts the next line itself.
    line += L'\n';
    const wchar_t* next = line.data();
    size_t left = line.size();
    while (left > 0) {
      DWORD written = 0;
      const DWORD chunk = static_cast<DWORD>(left > 8192 ? 8192 : left);
      // A failed or zero-length write drops the rest of the line, so the loop cannot spin forever.
      if (!::WriteConsoleW(handle, next, chunk, &written, nullptr) || written == 0) return;
      next += written;
      left -= written;
    }
    return;
  }
  line += L"\r\n";
  const std::string bytes = ToUtf8(line);
  const char* next = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(left > 65536 ? 65536 : left);
    if (!::WriteFile(handle, next, chunk, &written, nullptr) || written == 0) return;
    next += written;
    left -= written;
  }
}

void PrintError(std::wstring_view text) {
  std::wstring line = L"kvlocli: ";
  line += text;
  WriteConsoleLine(ConsoleStream::kError, line);
}

}  // namespace KVLO
