/*
 * Reads and writes the small text record that a job keeps in its target folder. Text turns a
 * TargetRecord into lines ended by CRLF: a fixed first line, a "start" line, and one "volume" line
 * per drive letter. Parse reads those lines back and skips any line it does not know. Before
 * touching either name, ReadTargetRecord and WriteTargetRecord check through IsOurs that the entry
 * is the program's marked plain file. A write goes to the temporary name, is flushed, and is then
 * renamed over the record.
 */
#include "files/TargetRecord.h"

#include <string>

#include "core/LogFile.h"
#include "core/TextCase.h"
#include "files/FileCopy.h"
#include "storage/NtPath.h"

KVLO_LOG_MODULE("TargetRecord");

namespace KVLO {

namespace {

// Set by the create itself; IsOurs requires exactly this pair on an entry before treating it as
// the program's.
constexpr ULONG kRecordMark = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr const char* kFirstLine = "Zorvik Kavlo target record";
// A record is read in one read of at most this many bytes; anything past it is never parsed.
constexpr ULONG kMostBytes = 64 * 1024;

// Whether the entry `name` of `folder` is the program's: a plain file with
// the mark. *missing tells that there is no such entry.
bool IsOurs(HANDLE folder, const wchar_t* name, bool* missing) {
  // Any failure other than not-found returns false with *missing false, and callers treat that
  // like a user's file.
  ULONG attributes = 0;
  const NTSTATUS status = QueryAttributesIn(folder, name, &attributes);
  *missing = status == STATUS_OBJECT_NAME_NOT_FOUND;
  // Directory and reparse bits are masked in so that they spoil the match: HIDDEN|SYSTEM|ARCHIVE
  // masks to HIDDEN|SYSTEM and counts as ours, while a directory with both bits, or a file with
  // HIDDEN alone, does not.
  return status == STATUS_SUCCESS &&
         (attributes & (kRecordMark | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ==
             kRecordMark;
}

std::string Text(const TargetRecord& record) {
  std::string text = std::string(kFirstLine) + "\r\nstart " + std::to_string(record.passStart) +
                     "\r\n";
  for (const auto& [letter, volume] : record.volumes) {
    text += "volume ";
    text += static_cast<char>(letter);
    text += ' ';
    // Characters from 0x80 up become '?', so such a volume name does not read back as it was
    // written.
    for (wchar_t c : volume) text += c < 0x80 ? static_cast<char>(c) : '?';
    text += "\r\n";
  }
  return text;
}

bool Parse(const std::string& text, TargetRecord& record) {
  size_t position = 0;
  bool first = true;
  while (position < text.size()) {
    // The last line may lack CRLF and then runs to the end of the text; position then passes the
    // size, which ends the loop.
    size_t end = text.find("\r\n", position);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(position, end - position);
    position = end + 2;
    if (first) {
      // The first line must match exactly, or the whole text is not a record.
      if (line != kFirstLine) return false;
      first = false;
    } else if (line.rfind("start ", 0) == 0) {
      // A value with no digits parses as 0, which means unknown.
      record.passStart = std::strtoll(line.c_str() + 6, nullptr, 10);
    } else if (line.size() > 9 && line.rfind("volume ", 0) == 0 && line[8] == ' ') {
      const wchar_t letter = static_cast<wchar_t>(std::toupper(static_cast<unsigned char>(line[7])));
      if (letter < L'A' || letter > L'Z') continue;
      record.volumes[letter] = std::wstring(line.begin() + 9, line.end());
    }
  }
  // Empty text leaves first true and fails; a text that has only the first line is a valid, empty
  // record.
  return !first;
}

}  // namespace

bool IsTargetRecordName(const std::wstring& name) {
  const std::wstring upper = UpperCase(std::wstring_view(name));
  return upper == UpperCase(std::wstring_view(kTargetRecordName)) ||
         upper == UpperCase(std::wstring_view(kTargetRecordTemporary));
}

NTSTATUS ReadTargetRecord(HANDLE folder, TargetRecord& record) {
  // Cleared first, so every return leaves either an empty record or a parsed one.
  record = TargetRecord();
  bool missing = false;
  if (!IsOurs(folder, kTargetRecordName, &missing)) {
    if (!missing) KVLO_LOG(L"'%s' is not the program's: not read", kTargetRecordName);
    return STATUS_SUCCESS;
  }
  CHandle file;
  NTSTATUS status = OpenNtFile(kTargetRecordName, FILE_READ_DATA | SYNCHRONIZE, kShareAll,
                               FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT |
                                   FILE_SYNCHRONOUS_IO_NONALERT,
                               file, folder);
  // The buffer is trimmed to the bytes actually read at 334.
  std::string text(kMostBytes, '\0');
  IO_STATUS_BLOCK io{};
  if (status == STATUS_SUCCESS) {
    status = ::NtReadFile(file.Get(), nullptr, nullptr, nullptr, &io, text.data(), kMostBytes,
                          nullptr, nullptr);
  }
  // An empty file reads as end-of-file; taking that as zero bytes hands Parse empty text, and the
  // record counts as none.
  if (status == STATUS_END_OF_FILE) io.Information = 0;
  if (status != STATUS_SUCCESS && status != STATUS_END_OF_FILE) {
    KVLO_LOG(L"'%s' not read %08x", kTargetRecordName, status);
    return status;
  }
  text.resize(io.Information);
  if (!Parse(text, record)) {
    KVLO_LOG(L"'%s' holds no record: taken as none", kTargetRecordName);
    record = TargetRecord();
  }
  return STATUS_SUCCESS;
}

NTSTATUS WriteTargetRecord(HANDLE folder, const TargetRecord& record) {
  bool missing = false;
  // A user's file under the final name stops the write before anything is created or deleted.
  bool ours = IsOurs(folder, kTargetRecordName, &missing);
  if (!ours && !missing) {
    KVLO_LOG(L"'%s' is a user's file: no record written", kTargetRecordName);
    return STATUS_OBJECT_NAME_COLLISION;
  }
  // The temporary name gets the same check; `missing` is reused for it.
  ours = IsOurs(folder, kTargetRecordTemporary, &missing);
  if (ours) {
    // What a killed pass left.
    CHandle old;
    // The leftover is handed to DeleteOnClose, and `old` closes at the end of this block, before
    // the create below needs the name.
    if (OpenNtFile(kTargetRecordTemporary, DELETE | SYNCHRONIZE, kShareAll,
                   FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT,
                   old, folder) == STATUS_SUCCESS) {
      DeleteOnClose(old.Get());
    }
  } else if (!missing) {
    KVLO_LOG(L"'%s' is a user's file: no record written", kTargetRecordTemporary);
    return STATUS_OBJECT_NAME_COLLISION;
  }
  CNtObjectName object(kTargetRecordTemporary, folder);
  IO_STATUS_BLOCK io{};
  HANDLE created = nullptr;
  // FILE_CREATE never opens an existing entry, and kRecordMark puts the mark on the file from its
  // creation.
  NTSTATUS status = ::NtCreateFile(
      &created, FILE_WRITE_DATA | DELETE | SYNCHRONIZE, object.Get(), &io, nullptr, kRecordMark, 0,
      FILE_CREATE, FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (status != STATUS_SUCCESS) {
    KVLO_LOG(L"'%s' not created %08x", kTargetRecordTemporary, status);
    return status;
  }
  CHandle file(created);
  std::string text = Text(record);
  status = ::NtWriteFile(file.Get(), nullptr, nullptr, nullptr, &io, text.data(),
                         static_cast<ULONG>(text.size()), nullptr, nullptr);
  // A short write counts as a failure.
  if (status == STATUS_SUCCESS && io.Information != text.size()) status = STATUS_UNEXPECTED_IO_ERROR;
  // The data is flushed before the rename, so the final name only ever names a complete record.
  if (status == STATUS_SUCCESS) status = ::NtFlushBuffersFile(file.Get(), &io);
  // The rename replaces the earlier record; until it succeeds, that record stays as it was.
  if (status == STATUS_SUCCESS) status = RenameOpenFile(file.Get(), kTargetRecordName, true, folder);
  if (status != STATUS_SUCCESS) {
    KVLO_LOG(L"'%s' not written %08x", kTargetRecordName, status);
    // After any failure past the create, the temporary file is handed to DeleteOnClose before
    // `file` closes, and the earlier record is left alone.
    DeleteOnClose(file.Get());
  }
  return status;
}

}  // namespace KVLO
