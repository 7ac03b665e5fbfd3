/*
 * Keeps the program's event log in two forms: a file of XML-like lines beside the executable, and
 * an in-memory map keyed by each event's time. The constructor reads the file back through
 * InitializeEvents, storing each complete record with StoreLocked, and then opens the file for
 * appending. AddEvent writes the lines of a new event straight to the file and stores the event
 * too, and ClearEvents empties the file and the map together. Every public method takes m_lock,
 * and the ...Locked helpers expect it to be held.
 */
#include "devices/EventMedium.h"

#include <oleauto.h>

#include <cwchar>
#include <new>

#include "core/ByteText.h"
#include "core/LogFile.h"
#include "core/Status.h"
#include "storage/Storage.h"

KVLO_LOG_MODULE("EventMedium");

namespace KVLO {

namespace {

// Both sharing modes: other handles may read and write the file meanwhile.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE;

// The timestamp is a four-digit year followed by two digits each for month, day, hour, minute and
// second: 14 characters, which InitializeEvents takes apart again at the same offsets. The
// 96-character buffer fits even the widest int32 code and WORD fields.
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
bool AttributeValue(const std::wstring& line, size_t namePos, size_t nameLength,
                    std::wstring& value) {
  // Example: for `id="12"` found at 0 with a name length of 3, the value starts at 4, the next
  // quote is at 6, and the value is "12".
  size_t start = namePos + nameLength + 1;
  if (start > line.size()) return false;
  size_t end = line.find(L'"', start);
  if (end == std::wstring::npos) return false;
  value = line.substr(start, end - start);
  return true;
}

}  // namespace

SYSTEMTIME SystemLocalTime() {
  SYSTEMTIME time;
  ::GetLocalTime(&time);
  return time;
}

CEventMedium::CEventMedium(std::wstring directory, LocalTimeSource localTime)
    : m_directory(std::move(directory)), m_localTime(std::move(localTime)) {
  // InitializeEvents and OpenLocked expect m_lock to be held.
  CLock lock(m_lock);
  NTSTATUS status;
  // An allocation failure while parsing counts as a failed load. The events stored before it
  // remain, and the file is still opened below.
  try {
    status = InitializeEvents();
  } catch (const std::bad_alloc&) {
    status = STATUS_INSUFFICIENT_RESOURCES;
  }
  if (status != STATUS_SUCCESS) {
    KVLO_LOG(L"CEventMedium InitializeEvents() %08x", StatusBits(status));
  }
  // false keeps the existing records, and new events are appended after them.
  OpenLocked(false);
}

CEventMedium::~CEventMedium() {
  CLock lock(m_lock);
  m_file.Reset();
}

CEventMedium& CEventMedium::Instance() {
  // Made on first use, in the executable's directory, with the default clock.
  static CEventMedium instance(GetExecutableDirectory());
  return instance;
}

std::wstring CEventMedium::FilePath() const {
  return PathInDirectory(m_directory, kFileName);
}

bool CEventMedium::IsFileOpen() const {
  CLock lock(m_lock);
  return m_file.IsValid();
}

bool CEventMedium::ComputeDateKey(const SYSTEMTIME& time, double& key) {
  SYSTEMTIME seconds = time;
  seconds.wMilliseconds = 0;
  seconds.wDayOfWeek = 0;
  double value = 0.0;
  // The map key is this OLE date at whole seconds, because milliseconds and the weekday are
  // dropped above.
  if (!::SystemTimeToVariantTime(&seconds, &value)) return false;
  SYSTEMTIME back{};
  if (!::VariantTimeToSystemTime(value, &back)) return false;
  // The round trip rejects any time whose fields do not come back unchanged, so only exact
  // calendar times get a date key.
  if (back.wYear != time.wYear || back.wMonth != time.wMonth || back.wDay != time.wDay ||
      back.wHour != time.wHour || back.wMinute != time.wMinute ||
      back.wSecond != time.wSecond) {
    return false;
  }
  key = value;
  return true;
}

void CEventMedium::OpenLocked(bool truncate) {
  // The old handle is released first, so a failing open leaves no file, and WriteLineLocked then
  // skips every write.
  m_file.Reset();
  std::wstring path = FilePath();
  if (truncate) {
    // Emptying needs write access; the records that follow are appended
    // through the handle below like all others.
    CFileHandle empty(::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!empty) {
      KVLO_LOG(L"CEventMedium open () %08x", ::GetLastError());
      return;
    }
  }
  // Without FILE_WRITE_DATA every write goes to the current end of the
  // file, whoever else wrote to it meanwhile.
  HANDLE file = ::CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShareAll, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    KVLO_LOG(L"CEventMedium open () %08x", ::GetLastError());
    return;
  }
  // OPEN_ALWAYS above creates the file when it is missing, so the first event needs no existing
  // file.
  m_file.Reset(file);
}

NTSTATUS CEventMedium::InitializeEvents() {
  std::wstring path = FilePath();
  // A missing file is treated as an empty log, not as a failure.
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
  // resets them, not the storing of a record.
  int32_t code = 0;
  int32_t detailKind = 0;
  std::wstring timeStamp;
  std::wstring detail;
  NTSTATUS result = STATUS_SUCCESS;

  // Reads line by line. A record spans one line when it has no detail or a numeric one, and three
  // lines when it has a text detail, as AddEventLocked writes them.
  CByteTextLineReader reader(file.Get());
  std::wstring line;
  std::wstring value;
  while (reader.ReadLine(line)) {
    // The event's attributes count only before the first '>', so an id= inside a detail on the
    // same line is not taken for the event's id.
    size_t firstClose = line.find(L'>');

    if (line.find(L"<event") != std::wstring::npos) {
      code = 0;
      detailKind = 0;
      timeStamp.clear();
      detail.clear();
      size_t id = line.find(L"id=");
      if (id != std::wstring::npos && id < firstClose) {
        if (AttributeValue(line, id, 3, value)) {
          code = ParseDecimalInt32(value);
        } else {
          KVLO_LOG(L"CEventMedium::InitializeEvents() invalid event id");
          result = STATUS_UNSUCCESSFUL;
        }
      }
      size_t stamp = line.find(L"timestamp=");
      if (stamp != std::wstring::npos && stamp < firstClose) {
        if (AttributeValue(line, stamp, 10, value)) {
          timeStamp = value;
        } else {
          KVLO_LOG(L"CEventMedium::InitializeEvents() invalid event timestamp");
          result = STATUS_UNSUCCESSFUL;
        }
      }
    }

    size_t detailPos = line.find(L"<detail");
    if (detailPos != std::wstring::npos) {
      // The detail's id is searched from the detail tag onward, past the event's own id.
      size_t id = line.find(L"id=", detailPos);
      size_t close = line.find(L'>', detailPos);
      // A detail counts only when its start tag is closed and holds the id.
      if (id != std::wstring::npos && close != std::wstring::npos && id < close) {
        if (close + 1 < line.size() && line[close + 1] == L'>') {
          // "<detail id="2">>": the whole detail is damaged and skipped.
          KVLO_LOG(L"CEventMedium::InitializeEvents() invalid event detail");
          result = STATUS_UNSUCCESSFUL;
        } else {
          if (AttributeValue(line, id, 3, value)) {
            detailKind = ParseDecimalInt32(value);
          } else {
            KVLO_LOG(L"CEventMedium::InitializeEvents() invalid event detail id");
            result = STATUS_UNSUCCESSFUL;
          }
          // The detail text runs up to the next "</", or to the end of the line when there is
          // none.
          size_t end = line.find(L"</", close + 1);
          detail = line.substr(close + 1, end == std::wstring::npos ? std::wstring::npos
                                                                     : end - (close + 1));
        }
      }
    }

    // A record is stored only at its closing line, and only when it has a 14-character timestamp.
    // Otherwise the record is dropped and the result marks failure, but reading continues.
    if (line.find(L"</event") != std::wstring::npos) {
      if (timeStamp.size() == 14) {
        SYSTEMTIME time{};
        time.wYear = static_cast<WORD>(ParseDecimalInt32(timeStamp.substr(0, 4)));
        time.wMonth = static_cast<WORD>(ParseDecimalInt32(timeStamp.substr(4, 2)));
        time.wDay = static_cast<WORD>(ParseDecimalInt32(timeStamp.substr(6, 2)));
        time.wHour = static_cast<WORD>(ParseDecimalInt32(timeStamp.substr(8, 2)));
        time.wMinute = static_cast<WORD>(ParseDecimalInt32(timeStamp.substr(10, 2)));
        time.wSecond = static_cast<WORD>(ParseDecimalInt32(timeStamp.substr(12, 2)));
        StoreLocked(CEvent(code, time, detailKind, detail));
      } else {
        KVLO_LOG(L"CEventMedium::InitializeEvents() invalid timestamp");
        result = STATUS_UNSUCCESSFUL;
      }
    }
  }
  // A read error ends the loop just as the end of the file does, and the records stored before it
  // remain.
  if (reader.Error() != ERROR_SUCCESS) {
    KVLO_LOG(L"CEventMedium::InitializeEvents() read '%s' %08x", path.c_str(), reader.Error());
    result = STATUS_UNSUCCESSFUL;
  }
  return result;
}

void CEventMedium::StoreLocked(const CEvent& event) {
  // Events without a valid date key get a fresh sequence number from m_undatedCount.
  // insert_or_assign replaces any stored event whose key compares equal instead of adding a second
  // one.
  DateKey key;
  key.valid = ComputeDateKey(event.Time(), key.value);
  if (!key.valid) key.sequence = m_undatedCount++;
  m_events.insert_or_assign(key, event);
}

void CEventMedium::WriteLineLocked(const std::wstring& line) {
  // With no open file nothing is written, but AddEventLocked still stores the event in memory.
  if (!m_file) return;
  // One write per line: the line reaches the file at once (nothing is kept
  // back in the program). Write errors are not looked at.
  std::string bytes = EncodeByteTextLine(line);
  DWORD written = 0;
  ::WriteFile(m_file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

void CEventMedium::AddEventLocked(int32_t code, int32_t detailKind, const std::wstring* text,
                                  const int32_t* number) {
  // A single clock reading serves both the written timestamp and the stored event, so the file and
  // the map agree.
  SYSTEMTIME now = m_localTime();
  std::wstring detail;
  if (text != nullptr) detail = *text;
  // The public overloads pass at most one of text and number. A number becomes its decimal text as
  // the detail.
  if (number != nullptr) detail = std::to_wstring(*number);

  std::wstring start = StartTag(code, now);
  // With no detail, one line holds both the start tag and "</event>". A number detail shares the
  // start tag's line, and a text detail gets a line of its own. InitializeEvents reads back all
  // three layouts.
  if (text != nullptr) {
    WriteLineLocked(start);
    WriteLineLocked(DetailStartTag(detailKind) + detail + L"</detail>");
  } else if (number != nullptr) {
    WriteLineLocked(start + DetailStartTag(detailKind) + detail + L"</detail>");
  } else {
    WriteLineLocked(start + L"</event>");
  }
  if (text != nullptr || number != nullptr) WriteLineLocked(L"</event>");

  // Without a detail the stored kind is DetailNone, whatever detailKind was passed.
  StoreLocked(CEvent(code, now, text != nullptr || number != nullptr ? detailKind : DetailNone,
                     std::move(detail)));
}

void CEventMedium::AddEvent(int32_t code) {
  CLock lock(m_lock);
  // An allocation failure is only logged, and any lines already written stay in the file.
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
  // Truncates the file, clears the map and restarts the undated sequence at 0.
  OpenLocked(true);
  m_events.clear();
  m_undatedCount = 0;
}

void CEventMedium::ForEachNewestFirst(const std::function<void(const CEvent&)>& visit) const {
  CLock lock(m_lock);
  // Visits in reverse key order, and visit runs while m_lock is held.
  for (auto it = m_events.rbegin(); it != m_events.rend(); ++it) visit(it->second);
}

std::vector<CEvent> CEventMedium::EventsNewestFirst() const {
  std::vector<CEvent> events;
  // Copies under the lock, so the caller can use the events after it is released.
  CLock lock(m_lock);
  events.reserve(m_events.size());
  for (auto it = m_events.rbegin(); it != m_events.rend(); ++it) events.push_back(it->second);
  return events;
}

}  // namespace KVLO
