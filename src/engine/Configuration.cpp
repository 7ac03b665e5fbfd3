#include "engine/Configuration.h"

#include <new>

#include "core/ByteText.h"
#include "core/LogFile.h"
#include "core/Status.h"
#include "devices/EventMedium.h"
#include "storage/Storage.h"

KVLO_LOG_MODULE("Configuration");

namespace KVLO {

namespace {

// Other handles may read and write the file meanwhile.
constexpr DWORD kShareReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;

// The value of the first "<name>" on the line up to the first "</name>"
// after it. False when either tag is missing.
bool FindElement(const std::wstring& line, const wchar_t* name, std::wstring& value) {
  std::wstring startTag = std::wstring(L"<") + name + L">";
  size_t start = line.find(startTag);
  if (start == std::wstring::npos) return false;
  start += startTag.size();
  size_t end = line.find(std::wstring(L"</") + name + L">", start);
  if (end == std::wstring::npos) return false;
  value = line.substr(start, end - start);
  return true;
}

std::wstring Element(const wchar_t* name, const std::wstring& value) {
  return std::wstring(L"<") + name + L">" + value + L"</" + name + L">";
}

// The file's lines for `job`, in the order and under the conditions of the
// file format: the schedule elements only together with a start event.
std::vector<std::wstring> JobLines(const JobConfiguration& job) {
  std::vector<std::wstring> lines;
  lines.push_back(Element(L"device_path", job.device_path));
  lines.push_back(Element(L"device_desc", job.device_desc));
  lines.push_back(Element(L"device_offset", std::to_wstring(job.device_offset)));
  lines.push_back(Element(L"device_flags", std::to_wstring(job.device_flags)));
  lines.push_back(Element(L"instruction", std::to_wstring(job.instruction)));
  lines.push_back(Element(L"parameter", std::to_wstring(job.parameter)));
  for (const std::wstring& criterion : job.criteria) lines.push_back(Element(L"criteria", criterion));
  if (!job.subfolder.empty()) lines.push_back(Element(L"subfolder", job.subfolder));
  for (const std::wstring& command : job.command) lines.push_back(Element(L"command", command));
  if (job.start_event != StartEventNone) {
    lines.push_back(Element(L"start_event", std::to_wstring(job.start_event)));
    if (job.weekday != 0) lines.push_back(Element(L"weekday", std::to_wstring(job.weekday)));
    if (!job.date.empty()) lines.push_back(Element(L"date", job.date));
    if (!job.time.empty()) lines.push_back(Element(L"time", job.time));
    if (job.recur != 0) lines.push_back(Element(L"recur", std::to_wstring(job.recur)));
    if (job.delay != 0) lines.push_back(Element(L"delay", std::to_wstring(job.delay)));
  }
  if (job.display_settings != 0) {
    lines.push_back(Element(L"display_settings", std::to_wstring(job.display_settings)));
  }
  return lines;
}

uint16_t Low16(int32_t value) { return static_cast<uint16_t>(value & 0xFFFF); }

}  // namespace

CConfiguration::CConfiguration(std::wstring directory, CEventMedium& history)
    : m_directory(std::move(directory)), m_history(history) {}

CConfiguration& CConfiguration::Instance() {
  static CConfiguration instance(GetExecutableDirectory(), CEventMedium::Instance());
  return instance;
}

std::wstring CConfiguration::FilePath() const {
  return PathInDirectory(m_directory, kFileName);
}

bool CConfiguration::IsLoadedLocked() const {
  return m_job.start_event != StartEventNone || m_job.instruction != InstructionNone ||
         !m_job.command.empty();
}

void CConfiguration::ResetCachedLocked() {
  // The date and the time keep their values until a line of the file sets
  // them.
  m_job.instruction = 0;
  m_job.device_offset = 0;
  m_job.device_flags = 0;
  m_job.parameter = 0;
  m_job.start_event = 0;
  m_job.weekday = 0;
  m_job.recur = 0;
  m_job.delay = 0;
  m_job.display_settings = 0;
  m_job.device_path.clear();
  m_job.device_desc.clear();
  m_job.subfolder.clear();
  m_job.criteria.clear();
  m_job.command.clear();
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
  if (FindElement(line, L"device_path", value)) {
    KVLO_LOG(L"IntializeFromFile() device id '%s'", value.c_str());
    if (!value.empty()) m_job.device_path = value;
  }
  if (FindElement(line, L"device_desc", value)) {
    KVLO_LOG(L"IntializeFromFile() device description '%s'", value.c_str());
    if (!value.empty()) m_job.device_desc = value;
  }
  if (FindElement(line, L"device_offset", value)) {
    KVLO_LOG(L"IntializeFromFile() device offset '%s'", value.c_str());
    if (!value.empty()) m_job.device_offset = ParseDecimalUInt64(value);
  }
  if (FindElement(line, L"device_flags", value)) {
    KVLO_LOG(L"IntializeFromFile() device flags '%s'", value.c_str());
    if (!value.empty()) m_job.device_flags = ParseDecimalInt32(value);
  }
  if (FindElement(line, L"instruction", value)) {
    m_job.instruction = ParseDecimalInt32(value);
    KVLO_LOG(L"IntializeFromFile() instruction '%d'", m_job.instruction);
  }
  if (FindElement(line, L"parameter", value)) {
    m_job.parameter = Low16(ParseDecimalInt32(value));
    KVLO_LOG(L"IntializeFromFile() parameter '%u'", static_cast<unsigned>(m_job.parameter));
  }
  if (FindElement(line, L"criteria", value)) {
    KVLO_LOG(L"IntializeFromFile() criteria '%s'", value.c_str());
    if (!value.empty()) m_job.criteria.push_back(value);
  }
  if (FindElement(line, L"subfolder", value)) {
    KVLO_LOG(L"IntializeFromFile() subfolder '%s'", value.c_str());
    if (!value.empty()) m_job.subfolder = value;
  }
  if (FindElement(line, L"command", value)) {
    KVLO_LOG(L"IntializeFromFile() command '%s'", value.c_str());
    if (!value.empty()) m_job.command.push_back(value);
  }
  if (FindElement(line, L"start_event", value)) {
    m_job.start_event = ParseDecimalInt32(value);
    KVLO_LOG(L"IntializeFromFile() start event '%d'", m_job.start_event);
  }
  if (FindElement(line, L"weekday", value)) {
    m_job.weekday = Low16(ParseDecimalInt32(value));
    KVLO_LOG(L"IntializeFromFile() weekday '%u'", static_cast<unsigned>(m_job.weekday));
  }
  if (FindElement(line, L"date", value)) {
    KVLO_LOG(L"IntializeFromFile() date '%s'", value.c_str());
    if (!value.empty()) m_job.date = value;
  }
  if (FindElement(line, L"time", value)) {
    KVLO_LOG(L"IntializeFromFile() time '%s'", value.c_str());
    if (!value.empty()) m_job.time = value;
  }
  if (FindElement(line, L"recur", value)) {
    m_job.recur = ParseDecimalInt32(value);
    KVLO_LOG(L"IntializeFromFile() recur '%d'", m_job.recur);
  }
  if (FindElement(line, L"delay", value)) {
    m_job.delay = ParseDecimalInt32(value);
    KVLO_LOG(L"IntializeFromFile() delay '%d'", m_job.delay);
  }
  if (FindElement(line, L"display_settings", value)) {
    m_job.display_settings = Low16(ParseDecimalInt32(value));
    KVLO_LOG(L"IntializeFromFile() display settings '%u'",
             static_cast<unsigned>(m_job.display_settings));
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
        while (reader.ReadLine(line)) ParseLineLocked(line);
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
      std::vector<std::wstring> lines = JobLines(job);
      std::wstring path = FilePath();
      CFileHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, kShareReadWrite, nullptr,
                                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
      if (file) {
        // One write per line, so every line reaches the file at once. Errors
        // of single lines are not looked at.
        for (const std::wstring& line : lines) {
          std::string bytes = EncodeByteTextLine(line);
          DWORD written = 0;
          ::WriteFile(file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                      nullptr);
        }
        file.Reset();
        m_job = job;
      } else {
        KVLO_LOG(L"SetCurrentConfiguration() open '%s' %08x", path.c_str(), ::GetLastError());
        ResetCachedLocked();
        status = STATUS_UNSUCCESSFUL;
      }
    } catch (const std::bad_alloc&) {
      ResetCachedLocked();
      status = STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  // Recorded after the job's lock is released: no lock is held while the
  // history takes its own.
  m_history.AddEvent(EventJobSaved, DetailStatus, static_cast<int32_t>(status));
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
