#include "history/EventMedium.h"

#include <oleauto.h>

#include <cwchar>
#include <new>
#include <string_view>

#include "core/ByteText.h"
#include "core/LogFile.h"
#include "core/ObjectSecurity.h"
#include "core/Status.h"
#include "storage/FileReplace.h"
#include "storage/Storage.h"

KVLO_LOG_MODULE("EventMedium");

namespace KVLO {

namespace {

// Both sharing modes: other handles may read and write the file meanwhile.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE;

std::wstring StartTag(int32_t code, const SYSTEMTIME& time) {
  wchar_t buffer[96];
  std::swprintf(buffer, 96, L"<event id=\"%d\" timestamp=\"%04d%02d%02d%02d%02d%02d\">", code,
                time.wYear, time.wMonth, time.wDay, time.wHour, time.wMinute, time.wSecond);
  return buffer;
}

std::wstring DetailStartTag(int32_t kind) {
  return L"<detail id=\"" + std::to_wstring(kind) + L"\">";
}

// The value of an attribute whose name starts at `namePos`: it begins one
// character after the name (that character is the opening quote) and ends
// before the next double quote. False when there is no closing quote.
bool AttributeValue(std::wstring_view text, size_t namePos, size_t nameLength,
                    std::wstring& value) {
  size_t start = namePos + nameLength + 1;
  if (start > text.size()) return false;
  size_t end = text.find(L'"', start);
  if (end == std::wstring_view::npos) return false;
  value.assign(text.substr(start, end - start));
  return true;
}

// Reads `size` bytes at `offset` through a synchronous handle.
bool ReadAt(HANDLE file, uint64_t offset, char* buffer, DWORD size, DWORD& read) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  read = 0;
  return ::ReadFile(file, buffer, size, &read, &at) != FALSE;
}

}  // namespace

SYSTEMTIME SystemLocalTime() {
  SYSTEMTIME time;
  ::GetLocalTime(&time);
  return time;
}

CEventMedium::CEventMedium(std::wstring directory, LocalTimeSource localTime)
    : m_directory(std::move(directory)), m_localTime(std::move(localTime)) {
  CLock lock(m_lock);
  NTSTATUS status;
  try {
    status = InitializeEvents();
  } catch (const std::bad_alloc&) {
    status = STATUS_INSUFFICIENT_RESOURCES;
  }
  if (status != STATUS_SUCCESS) {
    KVLO_LOG(L"CEventMedium InitializeEvents() %08x", StatusBits(status));
  }
  OpenLocked();
}

CEventMedium::~CEventMedium() {
  CLock lock(m_lock);
  m_file.Reset();
}

CEventMedium& CEventMedium::Instance() {
  static CEventMedium instance(GetExecutableDirectory());
  return instance;
}

std::wstring CEventMedium::FilePath() const { return PathInDirectory(m_directory, kFileName); }

bool CEventMedium::IsFileOpen() const {
  CLock lock(m_lock);
  return m_file.IsValid();
}

bool CEventMedium::ComputeDateKey(const SYSTEMTIME& time, double& key) {
  SYSTEMTIME seconds = time;
  seconds.wMilliseconds = 0;
  seconds.wDayOfWeek = 0;
  double value = 0.0;
  if (!::SystemTimeToVariantTime(&seconds, &value)) return false;
  SYSTEMTIME back{};
  if (!::VariantTimeToSystemTime(value, &back)) return false;
  if (back.wYear != time.wYear || back.wMonth != time.wMonth || back.wDay != time.wDay ||
      back.wHour != time.wHour || back.wMinute != time.wMinute || back.wSecond != time.wSecond) {
    return false;
  }
  key = value;
  return true;
}

void CEventMedium::OpenLocked() {
  m_file.Reset();
  m_appendReady = false;
  // Without FILE_WRITE_DATA every write goes to the current end of the
  // file, whoever else wrote to it meanwhile. Reading is for the file's
  // first and last bytes.
  constexpr DWORD kAccess = FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_APPEND_DATA | SYNCHRONIZE;
  HANDLE file = ::CreateFileW(FilePath().c_str(), kAccess, kShareAll, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    KVLO_LOG(L"CEventMedium open () %08x", ::GetLastError());
    return;
  }
  m_file.Reset(file);
  // Only administrators, the system and the account read it, a file of an
  // earlier build included.
  ProtectOwnFile(FilePath());
}

// Learns the file's form from its first bytes and ends the file with CR LF
// when its last line has none, so that the next record starts a line of its
// own. False, with nothing written, when the file cannot be read.
bool CEventMedium::PrepareAppendLocked() {
  if (m_appendReady) return true;
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(m_file.Get(), &size)) {
    const NTSTATUS status = StatusFromLastError();
    KVLO_LOG(L"CEventMedium::AddEvent() size %08x", StatusBits(status));
    return false;
  }
  const uint64_t bytes = static_cast<uint64_t>(size.QuadPart);
  m_form = TextForm::kOneByte;
  char head[3] = {};
  char last = 0;
  DWORD read = 0;
  if (bytes >= kUtf8Mark.size()) {
    if (!ReadAt(m_file.Get(), 0, head, sizeof(head), read)) {
      const NTSTATUS status = StatusFromLastError();
      KVLO_LOG(L"CEventMedium::AddEvent() read %08x", StatusBits(status));
      return false;
    }
    if (read == sizeof(head) && std::string_view(head, read) == kUtf8Mark) {
      m_form = TextForm::kUtf8;
    }
  }
  const uint64_t text = m_form == TextForm::kUtf8 ? bytes - kUtf8Mark.size() : bytes;
  if (text > 0) {
    if (!ReadAt(m_file.Get(), bytes - 1, &last, 1, read) || read != 1) {
      const NTSTATUS status = StatusFromLastError();
      KVLO_LOG(L"CEventMedium::AddEvent() read %08x", StatusBits(status));
      return false;
    }
    if (last != '\n' && !WriteBytesLocked("\r\n")) return false;
  }
  m_appendReady = true;
  return true;
}

// Rewrites the one-byte file whole as the same text in marked UTF-8, then
// opens it again for appending. On failure the file stays as it was.
void CEventMedium::RewriteAsUtf8Locked() {
  // The store's own handle would stand in the way of the replace.
  m_file.Reset();
  NTSTATUS status;
  std::wstring path;
  try {
    path = FilePath();
    std::string bytes;
    status = Storage::ReadFileWhole(path, bytes);
    if (NT_SUCCESS(status)) {
      std::string content(kUtf8Mark);
      content += EncodeByteText(DecodeByteText(bytes, TextForm::kOneByte), TextForm::kUtf8);
      if (!bytes.empty() && bytes.back() != '\n') content += "\r\n";
      std::string().swap(bytes);
      status = Storage::ReplaceFileWhole(path, content);
    }
  } catch (const std::bad_alloc&) {
    status = STATUS_INSUFFICIENT_RESOURCES;
  }
  if (!NT_SUCCESS(status)) {
    KVLO_LOG(L"CEventMedium::AddEvent() rewrite '%s' %08x", path.c_str(), StatusBits(status));
  }
  OpenLocked();
}

NTSTATUS CEventMedium::InitializeEvents() {
  std::wstring path = FilePath();
  if (!Storage::PathExists(path, true)) {
    KVLO_LOG(L"CEventMedium::InitializeEvents() no event file");
    return STATUS_SUCCESS;
  }
  CFileHandle file(::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    KVLO_LOG(L"CEventMedium::InitializeEvents() open '%s' %08x", path.c_str(), ::GetLastError());
    return STATUS_UNSUCCESSFUL;
  }

  // The working values of the record being read. Only the next "<event"
  // resets them; `open` tells whether a record was started and not yet
  // stored, so that a record is stored once whatever end lines follow it.
  int32_t code = 0;
  int32_t detailKind = 0;
  std::wstring timeStamp;
  std::wstring detail;
  bool open = false;
  NTSTATUS result = STATUS_SUCCESS;
  std::wstring value;

  // A part of a line that starts at an "<event" (or the part before the
  // first one): its tags belong to that record.
  auto readPart = [&](std::wstring_view part) {
    constexpr size_t npos = std::wstring_view::npos;
    if (part.find(L"<event") != npos) {
      code = 0;
      detailKind = 0;
      timeStamp.clear();
      detail.clear();
      open = true;
      // The start tag ends at the first '>' of the part.
      const size_t close = part.find(L'>');
      size_t id = part.find(L"id=");
      if (id != npos && id < close) {
        if (AttributeValue(part, id, 3, value)) {
          code = ParseDecimalInt32(value);
        } else {
          KVLO_LOG(L"CEventMedium::InitializeEvents() invalid event id");
          result = STATUS_UNSUCCESSFUL;
        }
      }
      size_t stamp = part.find(L"timestamp=");
      if (stamp != npos && stamp < close) {
        if (AttributeValue(part, stamp, 10, value)) {
          timeStamp = value;
        } else {
          KVLO_LOG(L"CEventMedium::InitializeEvents() invalid event timestamp");
          result = STATUS_UNSUCCESSFUL;
        }
      }
    }

    size_t detailPos = part.find(L"<detail");
    if (detailPos != npos) {
      size_t id = part.find(L"id=", detailPos);
      size_t close = part.find(L'>', detailPos);
      // A detail counts only when its start tag is closed and holds the id.
      if (id != npos && close != npos && id < close) {
        if (close + 1 < part.size() && part[close + 1] == L'>') {
          // "<detail id="2">>": the whole detail is damaged and skipped.
          KVLO_LOG(L"CEventMedium::InitializeEvents() invalid event detail");
          result = STATUS_UNSUCCESSFUL;
        } else {
          if (AttributeValue(part, id, 3, value)) {
            detailKind = ParseDecimalInt32(value);
          } else {
            KVLO_LOG(L"CEventMedium::InitializeEvents() invalid event detail id");
            result = STATUS_UNSUCCESSFUL;
          }
          size_t end = part.find(L"</", close + 1);
          detail =
              UnescapeElementValue(part.substr(close + 1, end == npos ? npos : end - (close + 1)));
        }
      }
    }

    // An end without a started record (a stray line, or one behind a record
    // already stored) is passed over.
    if (open && part.find(L"</event") != npos) {
      open = false;
      if (timeStamp.size() == 14) {
        std::wstring_view digits(timeStamp);
        SYSTEMTIME time{};
        time.wYear = static_cast<WORD>(ParseDecimalInt32(digits.substr(0, 4)));
        time.wMonth = static_cast<WORD>(ParseDecimalInt32(digits.substr(4, 2)));
        time.wDay = static_cast<WORD>(ParseDecimalInt32(digits.substr(6, 2)));
        time.wHour = static_cast<WORD>(ParseDecimalInt32(digits.substr(8, 2)));
        time.wMinute = static_cast<WORD>(ParseDecimalInt32(digits.substr(10, 2)));
        time.wSecond = static_cast<WORD>(ParseDecimalInt32(digits.substr(12, 2)));
        StoreLocked(CEvent(code, time, detailKind, std::move(detail)));
      } else {
        KVLO_LOG(L"CEventMedium::InitializeEvents() invalid timestamp");
        result = STATUS_UNSUCCESSFUL;
      }
    }
  };

  CByteTextLineReader reader(file.Get());
  std::wstring line;
  for (;;) {
    CByteTextLineReader::Result read = reader.ReadLine(line);
    if (read == CByteTextLineReader::Result::kEnd) break;
    if (read == CByteTextLineReader::Result::kTooLong) {
      // What the line held is unknown: the record it belongs to is dropped.
      KVLO_LOG(L"CEventMedium::InitializeEvents() line %lu too long",
               static_cast<unsigned long>(reader.LineNumber()));
      result = STATUS_UNSUCCESSFUL;
      open = false;
      continue;
    }
    // A record appended behind a line without line end (by an earlier
    // version, or behind a torn write) shares that line: every "<event"
    // starts a part of its own.
    std::wstring_view rest(line);
    size_t next = rest.find(L"<event", 1);
    while (next != std::wstring_view::npos) {
      readPart(rest.substr(0, next));
      rest.remove_prefix(next);
      next = rest.find(L"<event", 1);
    }
    readPart(rest);
  }
  if (reader.Error() != ERROR_SUCCESS) {
    KVLO_LOG(L"CEventMedium::InitializeEvents() read '%s' %08x", path.c_str(), reader.Error());
    result = STATUS_UNSUCCESSFUL;
  }
  return result;
}

void CEventMedium::StoreLocked(CEvent&& event) {
  DateKey key;
  key.valid = ComputeDateKey(event.Time(), key.value);
  key.sequence = m_stored++;
  m_events.emplace(key, std::move(event));
}

bool CEventMedium::WriteBytesLocked(const std::string& bytes) {
  DWORD written = 0;
  if (!::WriteFile(m_file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                   nullptr) ||
      written != bytes.size()) {
    const NTSTATUS status = StatusFromLastError();
    KVLO_LOG(L"CEventMedium::AddEvent() write %08x", StatusBits(status));
    return false;
  }
  return true;
}

void CEventMedium::WriteRecordLocked(const std::vector<std::wstring>& lines) {
  if (!m_file || !PrepareAppendLocked()) return;
  bool fits = true;
  for (const std::wstring& line : lines) fits = fits && FitsInOneByte(line);
  if (!fits && m_form == TextForm::kOneByte) {
    RewriteAsUtf8Locked();
    if (!m_file || !PrepareAppendLocked()) return;
  }
  // One write per record: the record reaches the file at once (nothing is
  // kept back in the program) and never mixes with another writer's bytes.
  // When the rewrite failed, characters without a byte become '?'.
  std::string bytes;
  for (const std::wstring& line : lines) bytes += EncodeByteTextLine(line, m_form);
  WriteBytesLocked(bytes);
}

void CEventMedium::AddEventLocked(int32_t code, int32_t detailKind, const std::wstring* text,
                                  const int32_t* number) {
  SYSTEMTIME now = m_localTime();
  std::wstring detail;
  if (text != nullptr) detail = *text;
  if (number != nullptr) detail = std::to_wstring(*number);

  std::wstring start = StartTag(code, now);
  if (text != nullptr) {
    // Escaped: a disk's name or a folder's can hold tags and line breaks,
    // and must never end its record or make one.
    WriteRecordLocked({start,
                       DetailStartTag(detailKind) + EscapeElementValue(detail) + L"</detail>",
                       L"</event>"});
  } else if (number != nullptr) {
    WriteRecordLocked({start + DetailStartTag(detailKind) + detail + L"</detail>", L"</event>"});
  } else {
    WriteRecordLocked({start + L"</event>"});
  }

  StoreLocked(CEvent(code, now, text != nullptr || number != nullptr ? detailKind : DetailNone,
                     std::move(detail)));
}

void CEventMedium::AddEvent(int32_t code) {
  CLock lock(m_lock);
  try {
    AddEventLocked(code, DetailNone, nullptr, nullptr);
  } catch (const std::bad_alloc&) {
    KVLO_LOG(L"CEventMedium::AddEvent %08x", StatusBits(STATUS_INSUFFICIENT_RESOURCES));
  }
}

void CEventMedium::AddEvent(int32_t code, int32_t detailKind, const std::wstring& text) {
  CLock lock(m_lock);
  try {
    AddEventLocked(code, detailKind, &text, nullptr);
  } catch (const std::bad_alloc&) {
    KVLO_LOG(L"CEventMedium::AddEvent %08x", StatusBits(STATUS_INSUFFICIENT_RESOURCES));
  }
}

void CEventMedium::AddEvent(int32_t code, int32_t detailKind, int32_t number) {
  CLock lock(m_lock);
  try {
    AddEventLocked(code, detailKind, nullptr, &number);
  } catch (const std::bad_alloc&) {
    KVLO_LOG(L"CEventMedium::AddEvent %08x", StatusBits(STATUS_INSUFFICIENT_RESOURCES));
  }
}

void CEventMedium::ClearEvents() {
  CLock lock(m_lock);
  // The store's own handle would stand in the way of the replace.
  m_file.Reset();
  try {
    const std::wstring path = FilePath();
    NTSTATUS status = Storage::ReplaceFileWhole(path, {});
    if (!NT_SUCCESS(status)) {
      KVLO_LOG(L"CEventMedium::ClearEvents() '%s' %08x", path.c_str(), StatusBits(status));
    }
    OpenLocked();
  } catch (const std::bad_alloc&) {
    KVLO_LOG(L"CEventMedium::ClearEvents() %08x", StatusBits(STATUS_INSUFFICIENT_RESOURCES));
  }
  m_events.clear();
  m_stored = 0;
}

void CEventMedium::ForEachNewestFirst(const std::function<void(const CEvent&)>& visit) const {
  CLock lock(m_lock);
  for (auto it = m_events.rbegin(); it != m_events.rend(); ++it) visit(it->second);
}

std::vector<CEvent> CEventMedium::EventsNewestFirst() const {
  std::vector<CEvent> events;
  CLock lock(m_lock);
  events.reserve(m_events.size());
  for (auto it = m_events.rbegin(); it != m_events.rend(); ++it) events.push_back(it->second);
  return events;
}

}  // namespace KVLO
