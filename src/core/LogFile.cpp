#include "core/LogFile.h"

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <cwctype>
#include <vector>

#include "core/NamedMutex.h"
#include "core/ObjectSecurity.h"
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
  // No writer may run any more; a record borrowed by a terminated thread is
  // closed here with the rest.
  m_current.store(nullptr);
  CTarget* target = m_targets.exchange(nullptr);
  while (target) {
    CTarget* next = target->next;
    delete target;
    target = next;
  }
}

CLogFile& CLogFile::Instance() {
  static CLogFile* instance = new CLogFile;
  return *instance;
}

std::wstring CLogFile::FilePath() const {
  return PathInDirectory(m_directory.empty() ? GetExecutableDirectory() : m_directory, kFileName);
}

CLogFile::CTarget* CLogFile::Borrow() {
  for (;;) {
    CTarget* target = m_current.load();
    if (target == nullptr) return nullptr;
    target->references.fetch_add(1);
    // Still current after the reference was taken: the handle stays open
    // until it is given back.
    if (m_current.load() == target) return target;
    GiveBack(target);
  }
}

void CLogFile::GiveBack(CTarget* target) {
  if (target->references.fetch_sub(1) == 1 && !target->closed.exchange(true)) {
    target->file.Reset();
  }
}

void CLogFile::Install(CTarget* target) {
  if (target) {
    CTarget* head = m_targets.load();
    do {
      target->next = head;
    } while (!m_targets.compare_exchange_weak(head, target));
  }
  CTarget* previous = m_current.exchange(target);
  if (previous) GiveBack(previous);
}

namespace {

// An empty file receives the UTF-16 byte-order mark. It is written at offset
// 0, not appended, so two processes that both found the file empty write the
// same two bytes to the same place.
void WriteByteOrderMark(const std::wstring& path, HANDLE appendHandle) {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(appendHandle, &size) || size.QuadPart != 0) return;
  CFileHandle file(::CreateFileW(path.c_str(), FILE_WRITE_DATA,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return;
  static const BYTE kMark[2] = {0xFF, 0xFE};
  OVERLAPPED at{};
  DWORD written = 0;
  ::WriteFile(file.Get(), kMark, sizeof(kMark), &written, &at);
}

// A mutex shared by every process of the account that opens the log at
// `path` (the upper-cased full path, hashed into the name: FNV-1a, 64 bits),
// which no other account can open, make first or hold.
HANDLE CreateWriteMutex(const std::wstring& path) {
  wchar_t full[MAX_PATH * 4];
  DWORD length = ::GetFullPathNameW(path.c_str(), MAX_PATH * 4, full, nullptr);
  std::wstring key = length != 0 && length < MAX_PATH * 4 ? std::wstring(full, length) : path;
  return CreateAccountMutex(L"KVLO-log", key);
}

// Longest wait for the write mutex. It is held for one write call only; a
// holder that does not let go in this time is stuck, and the line is
// written without it.
constexpr DWORD kWriteMutexWait = 5000;

// The text of one line: on the stack for ordinary lines, on the heap for
// long ones.
class CLineBuffer {
 public:
  wchar_t* Data() { return m_data; }
  size_t Capacity() const { return m_capacity; }
  // Room for `capacity` characters, keeping the first `keep`; false when
  // the memory cannot be had.
  bool Reserve(size_t capacity, size_t keep) {
    if (capacity <= m_capacity) return true;
    std::unique_ptr<wchar_t[]> heap(new (std::nothrow) wchar_t[capacity]);
    if (!heap) return false;
    std::wmemcpy(heap.get(), m_data, keep);
    m_heap = std::move(heap);
    m_data = m_heap.get();
    m_capacity = capacity;
    return true;
  }

 private:
  static constexpr size_t kStackChars = 1024;
  wchar_t m_stack[kStackChars];
  std::unique_ptr<wchar_t[]> m_heap;
  wchar_t* m_data = m_stack;
  size_t m_capacity = kStackChars;
};

}  // namespace

NTSTATUS CLogFile::Open() {
  // A reopen starts from a closed log; writers still busy with the earlier
  // file finish on it, and its handle closes when the last of them is done.
  Install(nullptr);
  std::wstring path = FilePath();
  if (path.empty()) return STATUS_UNSUCCESSFUL;
  // Append access only: every write goes to the end of the file, whatever
  // other handles or processes appended meanwhile (see CTarget for Wine).
  CFileHandle file(::CreateFileW(path.c_str(), FILE_APPEND_DATA,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return STATUS_UNSUCCESSFUL;
  WriteByteOrderMark(path, file.Get());
  CTarget* target = new (std::nothrow) CTarget;
  if (target == nullptr) return STATUS_UNSUCCESSFUL;
  target->file = std::move(file);
  target->writeMutex.Reset(CreateWriteMutex(path));
  Install(target);
  // Only administrators, the system and the account read it, a log of an
  // earlier build included.
  ProtectOwnFile(path);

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
  if (format == nullptr) format = L"";

  SYSTEMTIME now{};
  ::GetLocalTime(&now);
  CLineBuffer line;
  wchar_t* text = line.Data();
  int length =
      ::_snwprintf(text, kPrefixChars, L"[%04d%02d%02d%02d%02d%02d] [%04x]", now.wYear, now.wMonth,
                   now.wDay, now.wHour, now.wMinute, now.wSecond, static_cast<unsigned>(threadId));
  if (length < 0) length = 0;
  if (location) {
    int where = ::_snwprintf(text + length, kPrefixChars - length, L"%S(%d)",
                             location->module ? location->module : "", location->line);
    length = where < 0 ? kPrefixChars : length + where;
  }
  const size_t prefix = static_cast<size_t>(length);

  // The message goes behind the prefix and a blank, with room for the line
  // end. Most messages fit the stack; a longer one is measured and formatted
  // again into memory of its own. Above kBufferChars - 1 characters the
  // line carries no message text at all.
  size_t room = line.Capacity() - prefix - 3;
  va_list copy;
  va_copy(copy, args);
  int message = ::_vsnwprintf(text + prefix + 1, room, format, copy);
  va_end(copy);
  if (message < 0 || static_cast<size_t>(message) >= room) {
    va_copy(copy, args);
    int needed = ::_vscwprintf(format, copy);
    va_end(copy);
    message = -1;
    if (needed >= 0 && static_cast<unsigned>(needed) < kBufferChars &&
        line.Reserve(prefix + 1 + static_cast<size_t>(needed) + 3, prefix)) {
      text = line.Data();
      va_copy(copy, args);
      message = ::_vsnwprintf(text + prefix + 1, static_cast<size_t>(needed) + 1, format, copy);
      va_end(copy);
    }
  }
  m_messageLength.store(message);

  size_t end = prefix;
  if (message > 0) {
    // Every LF of the message reaches the disk as CR LF, as the line end does.
    wchar_t* first = text + prefix + 1;
    size_t feeds = static_cast<size_t>(std::count(first, first + message, L'\n'));
    if (feeds != 0 && line.Reserve(prefix + 1 + message + feeds + 3, prefix + 1 + message)) {
      text = line.Data();
      first = text + prefix + 1;
      wchar_t* to = first + message + feeds;
      for (wchar_t* from = first + message; from != first;) {
        *--to = *--from;
        if (*from == L'\n') *--to = L'\r';
      }
      message += static_cast<int>(feeds);
    }
    text[prefix] = L' ';
    end = prefix + 1 + static_cast<size_t>(message);
  }
  text[end++] = L'\r';
  text[end++] = L'\n';

  CTarget* target = Borrow();
  if (target == nullptr) return;
  HANDLE mutex = target->writeMutex.Get();
  DWORD wait = mutex ? ::WaitForSingleObject(mutex, kWriteMutexWait) : WAIT_FAILED;
  DWORD written = 0;
  ::WriteFile(target->file.Get(), text, static_cast<DWORD>(end * sizeof(wchar_t)), &written,
              nullptr);
  if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) ::ReleaseMutex(mutex);
  ::FlushFileBuffers(target->file.Get());
  GiveBack(target);
}

}  // namespace KVLO
