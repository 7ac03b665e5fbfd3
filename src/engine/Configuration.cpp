#include "engine/Configuration.h"

#include <new>
#include <variant>

#include "core/ByteText.h"
#include "core/LogFile.h"
#include "core/ObjectSecurity.h"
#include "core/Status.h"
#include "history/EventMedium.h"
#include "storage/FileReplace.h"
#include "storage/Storage.h"

KVLO_LOG_MODULE("Configuration");

namespace KVLO {

namespace {

// Other handles may read and write the file meanwhile.
constexpr DWORD kShareReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;

using Job = JobConfiguration;

// The job's fields, one descriptor each. The kind of a field is the type of
// its member: text, a list of texts (one element per entry), a signed
// 32-bit number, a 16-bit number (read as signed, low 16 bits kept) or an
// unsigned 64-bit number.
using FieldMember = std::variant<std::wstring Job::*, std::vector<std::wstring> Job::*,
                                 int32_t Job::*, uint16_t Job::*, uint64_t Job::*>;

// When the field's element is written.
enum class Written {
  kAlways,          // lists: every entry, empty ones included
  kWhenSet,         // the text is not empty, the number not 0
  kWithStartEvent,  // set, and the job has a start event
};

// What an empty value read from the file does.
enum class EmptyValue {
  kIgnored,  // leaves the field (lists: nothing is appended)
  kZero,     // converts like any other value: the number becomes 0
};

// Whether the field is emptied when the cached job is reset before a load.
enum class OnReset { kCleared, kKept };

struct FieldDescriptor {
  const wchar_t* element;  // the line is "<element>value</element>"
  FieldMember member;
  Written written;
  EmptyValue empty;
  OnReset reset;
  const wchar_t* logName;  // "IntializeFromFile() <logName> '<value>'"
};

// In the order of the file, which is also the order in which a line is
// searched for elements. The date and the time keep their values until a
// line of the file sets them.
const FieldDescriptor kFields[] = {
    {L"device_path", &Job::device_path, Written::kAlways, EmptyValue::kIgnored, OnReset::kCleared,
     L"device id"},
    {L"device_desc", &Job::device_desc, Written::kAlways, EmptyValue::kIgnored, OnReset::kCleared,
     L"device description"},
    {L"device_offset", &Job::device_offset, Written::kAlways, EmptyValue::kIgnored,
     OnReset::kCleared, L"device offset"},
    {L"device_flags", &Job::device_flags, Written::kAlways, EmptyValue::kIgnored, OnReset::kCleared,
     L"device flags"},
    {L"instruction", &Job::instruction, Written::kAlways, EmptyValue::kZero, OnReset::kCleared,
     L"instruction"},
    {L"parameter", &Job::parameter, Written::kAlways, EmptyValue::kZero, OnReset::kCleared,
     L"parameter"},
    {L"criteria", &Job::criteria, Written::kAlways, EmptyValue::kIgnored, OnReset::kCleared,
     L"criteria"},
    {L"subfolder", &Job::subfolder, Written::kWhenSet, EmptyValue::kIgnored, OnReset::kCleared,
     L"subfolder"},
    {L"command", &Job::command, Written::kAlways, EmptyValue::kIgnored, OnReset::kCleared,
     L"command"},
    {L"start_event", &Job::start_event, Written::kWhenSet, EmptyValue::kZero, OnReset::kCleared,
     L"start event"},
    {L"weekday", &Job::weekday, Written::kWithStartEvent, EmptyValue::kZero, OnReset::kCleared,
     L"weekday"},
    {L"date", &Job::date, Written::kWithStartEvent, EmptyValue::kIgnored, OnReset::kKept, L"date"},
    {L"time", &Job::time, Written::kWithStartEvent, EmptyValue::kIgnored, OnReset::kKept, L"time"},
    {L"recur", &Job::recur, Written::kWithStartEvent, EmptyValue::kZero, OnReset::kCleared,
     L"recur"},
    {L"delay", &Job::delay, Written::kWithStartEvent, EmptyValue::kZero, OnReset::kCleared,
     L"delay"},
    {L"display_settings", &Job::display_settings, Written::kWhenSet, EmptyValue::kZero,
     OnReset::kCleared, L"display settings"},
    // Newer elements, which older builds skip: absent, they mean the default.
    {L"keep_versions", &Job::keep_versions, Written::kWhenSet, EmptyValue::kZero,
     OnReset::kCleared, L"keep versions"},
    {L"overdue_days", &Job::overdue_days, Written::kWhenSet, EmptyValue::kZero, OnReset::kCleared,
     L"overdue days"},
    {L"commands_held", &Job::commands_held, Written::kWhenSet, EmptyValue::kZero, OnReset::kCleared,
     L"commands held"},
};

template <class... Visitors>
struct Overloaded : Visitors... {
  using Visitors::operator()...;
};
template <class... Visitors>
Overloaded(Visitors...) -> Overloaded<Visitors...>;

// The value of the element `name` when the line is that element, as it is
// written: "<name>" at the line's start, "</name>" at its end. A tag
// anywhere else on a line is part of a value (an earlier build wrote values
// unescaped, such as a disk's label holding tags), never an element.
bool FindElement(const std::wstring& line, const wchar_t* name, std::wstring& value) {
  const std::wstring startTag = std::wstring(L"<") + name + L">";
  const std::wstring endTag = std::wstring(L"</") + name + L">";
  if (line.size() < startTag.size() + endTag.size() || !line.starts_with(startTag) ||
      !line.ends_with(endTag)) {
    return false;
  }
  value = UnescapeElementValue(std::wstring_view(line).substr(
      startTag.size(), line.size() - startTag.size() - endTag.size()));
  return true;
}

std::wstring Element(const wchar_t* name, const std::wstring& value) {
  return std::wstring(L"<") + name + L">" + EscapeElementValue(value) + L"</" + name + L">";
}

// Whether a value of `job` holds a line break, which a line of the file
// cannot hold: such a job is refused, never written cut in two.
bool HoldsLineBreak(const Job& job) {
  const auto breaks = [](const std::wstring& text) {
    return text.find_first_of(L"\r\n") != std::wstring::npos;
  };
  bool found = false;
  for (const FieldDescriptor& field : kFields) {
    std::visit(Overloaded{
                   [&](std::wstring Job::*member) { found = found || breaks(job.*member); },
                   [&](std::vector<std::wstring> Job::*member) {
                     for (const std::wstring& entry : job.*member) found = found || breaks(entry);
                   },
                   [&](auto Job::*) {},
               },
               field.member);
  }
  return found;
}

uint16_t Low16(int32_t value) { return static_cast<uint16_t>(value & 0xFFFF); }

// The file's lines for `job`, in the order and under the conditions of the
// table.
std::vector<std::wstring> JobLines(const Job& job) {
  std::vector<std::wstring> lines;
  for (const FieldDescriptor& field : kFields) {
    if (field.written == Written::kWithStartEvent && job.start_event == StartEventNone) continue;
    const bool always = field.written == Written::kAlways;
    std::visit(Overloaded{
                   [&](std::wstring Job::*member) {
                     if (always || !(job.*member).empty()) {
                       lines.push_back(Element(field.element, job.*member));
                     }
                   },
                   [&](std::vector<std::wstring> Job::*member) {
                     for (const std::wstring& entry : job.*member) {
                       lines.push_back(Element(field.element, entry));
                     }
                   },
                   [&](auto Job::*member) {
                     if (always || job.*member != 0) {
                       lines.push_back(Element(field.element, std::to_wstring(job.*member)));
                     }
                   },
               },
               field.member);
  }
  return lines;
}

// The number in the value of an element.
void FromText(const std::wstring& text, int32_t& number) { number = ParseDecimalInt32(text); }
void FromText(const std::wstring& text, uint16_t& number) {
  number = Low16(ParseDecimalInt32(text));
}
void FromText(const std::wstring& text, uint64_t& number) { number = ParseDecimalUInt64(text); }

// Sets the field from the value of its element and logs the value: as read
// where an empty value is ignored, as converted where it counts.
void ReadField(Job& job, const FieldDescriptor& field, const std::wstring& value) {
  const bool ignored = field.empty == EmptyValue::kIgnored;
  if (ignored) KVLO_LOG(L"IntializeFromFile() %s '%s'", field.logName, value.c_str());
  std::visit(Overloaded{
                 [&](std::wstring Job::*member) {
                   if (!ignored || !value.empty()) job.*member = value;
                 },
                 [&](std::vector<std::wstring> Job::*member) {
                   if (!ignored || !value.empty()) (job.*member).push_back(value);
                 },
                 [&](auto Job::*member) {
                   if (ignored && value.empty()) return;
                   FromText(value, job.*member);
                   if (!ignored) {
                     KVLO_LOG(L"IntializeFromFile() %s '%s'", field.logName,
                              std::to_wstring(job.*member).c_str());
                   }
                 },
             },
             field.member);
}

}  // namespace

CConfiguration::CConfiguration(std::wstring directory, CEventMedium& history)
    : CConfiguration(std::move(directory), kFileName, &history) {}

CConfiguration::CConfiguration(std::wstring directory, std::wstring fileName, CEventMedium* history)
    : m_directory(std::move(directory)), m_fileName(std::move(fileName)), m_history(history) {}

CConfiguration& CConfiguration::Instance() {
  static CConfiguration instance(GetExecutableDirectory(), CEventMedium::Instance());
  return instance;
}

std::wstring CConfiguration::FilePath() const {
  return PathInDirectory(m_directory, m_fileName.c_str());
}

bool CConfiguration::IsLoadedLocked() const {
  return m_job.start_event != StartEventNone || m_job.instruction != InstructionNone ||
         !m_job.command.empty();
}

void CConfiguration::ResetCachedLocked() {
  for (const FieldDescriptor& field : kFields) {
    if (field.reset == OnReset::kKept) continue;
    std::visit(Overloaded{
                   [&](std::wstring Job::*member) { (m_job.*member).clear(); },
                   [&](std::vector<std::wstring> Job::*member) { (m_job.*member).clear(); },
                   [&](auto Job::*member) { m_job.*member = 0; },
               },
               field.member);
  }
}

NTSTATUS CConfiguration::GetCurrentConfiguration(JobConfiguration* job) {
  NTSTATUS status = STATUS_SUCCESS;
  {
    CLock lock(m_lock);
    if (IsLoadedLocked()) {
      try {
        if (job != nullptr) *job = m_job;
      } catch (const std::bad_alloc&) {
        status = STATUS_INSUFFICIENT_RESOURCES;
      }
    } else {
      status = IntializeFromFile(job);
    }
    KVLO_LOG(L"GetCurrentConfiguratione %08x", StatusBits(status));
  }
  return status;
}

void CConfiguration::ParseLineLocked(const std::wstring& line) {
  std::wstring value;
  for (const FieldDescriptor& field : kFields) {
    if (FindElement(line, field.element, value)) ReadField(m_job, field, value);
  }
}

NTSTATUS CConfiguration::IntializeFromFile(JobConfiguration* job) {
  CLock lock(m_lock);
  ResetCachedLocked();
  NTSTATUS status = STATUS_SUCCESS;
  std::wstring path = FilePath();
  try {
    if (!Storage::PathExists(path, true)) {
      status = STATUS_NO_SUCH_FILE;
    } else {
      CFileHandle file(::CreateFileW(path.c_str(), GENERIC_READ, kShareReadWrite, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
      if (file) {
        CByteTextLineReader reader(file.Get());
        std::wstring line;
        for (;;) {
          CByteTextLineReader::Result result = reader.ReadLine(line);
          if (result == CByteTextLineReader::Result::kEnd) break;
          if (result == CByteTextLineReader::Result::kLine) {
            ParseLineLocked(line);
          } else {
            KVLO_LOG(L"IntializeFromFile() line %lu too long",
                     static_cast<unsigned long>(reader.LineNumber()));
          }
        }
        if (reader.Error() != ERROR_SUCCESS) {
          KVLO_LOG(L"IntializeFromFile() read '%s' %08x", path.c_str(), reader.Error());
        }
      } else {
        // Nothing is read: the cached job stays empty.
        KVLO_LOG(L"IntializeFromFile() open '%s' %08x", path.c_str(), ::GetLastError());
      }
      if (job != nullptr) *job = m_job;
    }
  } catch (const std::bad_alloc&) {
    ResetCachedLocked();
    status = STATUS_INSUFFICIENT_RESOURCES;
  }
  KVLO_LOG(L"Intialize from config file %08x", StatusBits(status));
  return status;
}

NTSTATUS CConfiguration::SetCurrentConfiguration(const JobConfiguration& job) {
  NTSTATUS status = STATUS_SUCCESS;
  {
    CLock lock(m_lock);
    try {
      // The whole file is replaced in one step: a failure at any point
      // leaves the previous job file as it was.
      std::wstring path = FilePath();
      NTSTATUS replaced = STATUS_ILLEGAL_CHARACTER;
      if (HoldsLineBreak(job)) {
        KVLO_LOG(L"SetCurrentConfiguration() a value holds a line break");
      } else {
        // Only administrators, the system and the account read it: the
        // commands often hold a password.
        std::vector<BYTE> descriptor = OwnFileSecurity();
        SECURITY_ATTRIBUTES security{sizeof(security), descriptor.data(), FALSE};
        replaced = Storage::ReplaceFileWhole(path, EncodeByteTextFile(JobLines(job)), ::WriteFile,
                                             descriptor.empty() ? nullptr : &security);
      }
      if (NT_SUCCESS(replaced)) {
        m_job = job;
      } else {
        // The file keeps the previous job, and so does the cache.
        KVLO_LOG(L"SetCurrentConfiguration() '%s' %08x", path.c_str(), StatusBits(replaced));
        status = replaced;
      }
    } catch (const std::bad_alloc&) {
      ResetCachedLocked();
      status = STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  // A save is recorded with its status: 0 for a job that is on disk, the
  // failure's for one that is not (the previous file stays). Recorded after
  // the job's lock is released: no lock is held while the history takes its
  // own.
  CEventMedium& history = m_history != nullptr ? *m_history : CEventMedium::Instance();
  history.AddEvent(EventJobSaved, DetailStatus,
                   static_cast<int32_t>(NT_SUCCESS(status) ? STATUS_SUCCESS : status));
  KVLO_LOG(L"Intialize to config file %08x", StatusBits(status));
  return status;
}

NTSTATUS CConfiguration::CopyListLocked(const std::vector<std::wstring>& from,
                                        std::vector<std::wstring>& to, const wchar_t* operation) {
  to.clear();
  try {
    to.insert(to.end(), from.begin(), from.end());
  } catch (const std::bad_alloc&) {
    to.clear();
    KVLO_LOG(L"CConfiguration::%s %08x", operation, StatusBits(STATUS_INSUFFICIENT_RESOURCES));
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

NTSTATUS CConfiguration::GetCriteria(std::vector<std::wstring>& criteria) {
  CLock lock(m_lock);
  return CopyListLocked(m_job.criteria, criteria, L"GetCriteria");
}

NTSTATUS CConfiguration::GetCommands(std::vector<std::wstring>& commands) {
  CLock lock(m_lock);
  return CopyListLocked(m_job.command, commands, L"GetCommands");
}

bool CConfiguration::IsRunnable(const JobConfiguration& job) {
  if (job.start_event == StartEventNone) return false;
  if (job.device_path.empty() && job.start_event == StartEventDeviceConnected) return false;
  return (job.instruction != InstructionNone && !job.criteria.empty()) || !job.command.empty();
}

bool CConfiguration::IsRunnable() {
  CLock lock(m_lock);
  return IsRunnable(m_job);
}

int32_t CConfiguration::GetInstruction() {
  CLock lock(m_lock);
  return m_job.instruction;
}

std::wstring CConfiguration::GetDevicePath() {
  CLock lock(m_lock);
  return m_job.device_path;
}

uint64_t CConfiguration::GetDeviceOffset() {
  CLock lock(m_lock);
  return m_job.device_offset;
}

std::wstring CConfiguration::GetSubfolder() {
  CLock lock(m_lock);
  return m_job.subfolder;
}

uint16_t CConfiguration::GetParameter() {
  CLock lock(m_lock);
  return m_job.parameter;
}

int32_t CConfiguration::GetStartEvent() {
  CLock lock(m_lock);
  return m_job.start_event;
}

int32_t CConfiguration::GetDelay() {
  CLock lock(m_lock);
  return m_job.delay;
}

}  // namespace KVLO
