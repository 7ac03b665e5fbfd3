#include "files/VersionStore.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>

#include "core/LogFile.h"
#include "core/Status.h"
#include "core/TextCase.h"
#include "files/FileCopy.h"
#include "storage/NtPath.h"
#include "storage/Storage.h"

KVLO_LOG_MODULE("VersionStore");

namespace KVLO {

namespace {

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr ULONG kShareReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr ULONG kMarkAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
constexpr ULONG kFolderOptions = FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT |
                                 FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT;
constexpr ACCESS_MASK kFolderAccess =
    FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr ULONG kListingBytes = 64 * 1024;

constexpr LONGLONG kSecond = 10000000;
constexpr LONGLONG kDay = 86400 * kSecond;

bool IsGone(NTSTATUS status) {
  return status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_OBJECT_PATH_NOT_FOUND;
}

// One entry of a folder listing.
struct Entry {
  std::wstring name;
  ULONG attributes = 0;
  LARGE_INTEGER id{};
  LONGLONG size = 0;
  LONGLONG allocation = 0;  // the space the file system gives it
};

// Lists the open `folder` wholly ("." and ".." left out) before anything in
// it is changed. Each listing goes through a handle of its own, opened
// relative to `folder` (the folder itself, not a path to it): Wine keeps a
// handle's first listing and answers a restarted scan from it. 0, or the
// listing's failure.
NTSTATUS ListFolder(HANDLE held, std::vector<Entry>& entries) {
  entries.clear();
  CHandle listing;
  NTSTATUS opened =
      OpenNtFile(L"", FILE_LIST_DIRECTORY | SYNCHRONIZE, kShareAll,
                 FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT,
                 listing, held);
  if (opened != STATUS_SUCCESS) return opened;
  const HANDLE folder = listing.Get();
  std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[kListingBytes]);
  if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
  wchar_t star[] = L"*";
  UNICODE_STRING mask{sizeof(wchar_t), sizeof(star), star};
  for (bool first = true;; first = false) {
    IO_STATUS_BLOCK io{};
    const NTSTATUS status =
        AwaitIo(::NtQueryDirectoryFile(folder, nullptr, nullptr, nullptr, &io, buffer.get(),
                                       kListingBytes, FileIdBothDirectoryInformation, FALSE,
                                       first ? &mask : nullptr, first ? TRUE : FALSE),
                folder, io);
    if (status == STATUS_NO_MORE_FILES || status == STATUS_NO_SUCH_FILE) return STATUS_SUCCESS;
    if (status != STATUS_SUCCESS) {
      entries.clear();
      return status;
    }
    for (const BYTE* position = buffer.get();;) {
      const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFORMATION*>(position);
      std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") {
        entries.push_back(Entry{std::move(name), entry->FileAttributes, entry->FileId,
                                entry->EndOfFile.QuadPart, entry->AllocationSize.QuadPart});
      }
      if (entry->NextEntryOffset == 0) break;
      position += entry->NextEntryOffset;
    }
  }
}

NTSTATUS QueryTag(HANDLE object, FILE_ATTRIBUTE_TAG_INFORMATION& tag) {
  IO_STATUS_BLOCK io{};
  return AwaitIo(
      ::NtQueryInformationFile(object, &io, &tag, sizeof(tag), FileAttributeTagInformation), object,
      io);
}

NTSTATUS QueryId(HANDLE object, LARGE_INTEGER& id) {
  KVLO_FILE_INTERNAL_INFORMATION internal{};
  IO_STATUS_BLOCK io{};
  const NTSTATUS status = AwaitIo(
      ::NtQueryInformationFile(object, &io, &internal, sizeof(internal), FileInternalInformation),
      object, io);
  if (status == STATUS_SUCCESS) id = internal.IndexNumber;
  return status;
}

// Whether the name `name` (relative to `root`, or a whole NT path) is a link
// as its folder lists it: Wine opens a link's target even when asked for the
// link itself, and only the name's own attributes tell.
bool NameIsLink(const std::wstring& name, HANDLE root) {
  CNtObjectName object(name, root);
  FILE_BASIC_INFORMATION basic{};
  return object.IsValid() && ::NtQueryAttributesFile(object.Get(), &basic) == STATUS_SUCCESS &&
         (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Opens the folder `name` below the open `parent` as itself (never a link's
// target): 0; STATUS_REPARSE_POINT_NOT_RESOLVED for a link or, with
// `expectedId`, for another folder than that one; or the open's failure.
NTSTATUS OpenChildFolder(HANDLE parent, const std::wstring& name, ACCESS_MASK access, ULONG share,
                         const LARGE_INTEGER* expectedId, CHandle& folder) {
  CHandle opened;
  NTSTATUS status = OpenNtFile(name, access | FILE_READ_ATTRIBUTES | SYNCHRONIZE, share,
                               kFolderOptions, opened, parent);
  if (status != STATUS_SUCCESS) return status;
  FILE_ATTRIBUTE_TAG_INFORMATION tag{};
  status = QueryTag(opened.Get(), tag);
  if (status != STATUS_SUCCESS) return status;
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || NameIsLink(name, parent)) {
    return STATUS_REPARSE_POINT_NOT_RESOLVED;
  }
  if (expectedId != nullptr) {
    LARGE_INTEGER id{};
    status = QueryId(opened.Get(), id);
    if (status != STATUS_SUCCESS) return status;
    if (id.QuadPart != expectedId->QuadPart) return STATUS_REPARSE_POINT_NOT_RESOLVED;
  }
  folder = std::move(opened);
  return STATUS_SUCCESS;
}

// The longest mark text read: the first line and the recorded fields fit
// many times over; what lies beyond is not read.
constexpr ULONG kMarkBytes = 1024;

// The mark's text for `fields`.
std::string MarkText(const VersionMark& fields) {
  std::string text = kVersionMarkText;
  if (fields.sequence != 0) text += "sequence=" + std::to_string(fields.sequence) + "\r\n";
  if (fields.passStart > 0) text += "pass-start=" + std::to_string(fields.passStart) + "\r\n";
  if (fields.completed) text += "completed=yes\r\n";
  if (fields.shortfall != 0) text += "shortfall=" + std::to_string(fields.shortfall) + "\r\n";
  return text;
}

// A decimal number of at most 18 digits (so it fits a LONGLONG), or false.
bool ParseNumber(std::string_view text, uint64_t* value) {
  if (text.empty() || text.size() > 18) return false;
  uint64_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<uint64_t>(c - '0');
  }
  *value = number;
  return true;
}

// The recorded fields of a mark's text behind its first line; a line it
// does not know, or a value it cannot read, leaves its field unset.
VersionMark ParseMarkFields(std::string_view text) {
  VersionMark fields;
  while (!text.empty()) {
    const size_t end = text.find("\r\n");
    if (end == std::string_view::npos) break;  // a line cut short is not read
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 2);
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, equals);
    const std::string_view value = line.substr(equals + 1);
    uint64_t number = 0;
    if (key == "sequence" && ParseNumber(value, &number)) {
      fields.sequence = number;
    } else if (key == "pass-start" && ParseNumber(value, &number)) {
      fields.passStart = static_cast<LONGLONG>(number);
    } else if (key == "completed") {
      fields.completed = value == "yes";
    } else if (key == "shortfall" && ParseNumber(value, &number)) {
      fields.shortfall = number;
    }
  }
  return fields;
}

// Whether the open version folder holds the program's mark: a plain file of
// the mark's name, hidden and system, whose text begins with the mark's text.
// 0 when it does (and *fields, when asked, what it records);
// STATUS_OBJECT_TYPE_MISMATCH when it does not; or the failure of reading it.
NTSTATUS CheckMark(HANDLE version, VersionMark* fields = nullptr) {
  CHandle mark;
  NTSTATUS status = OpenNtFile(kVersionMarkName,
                               FILE_READ_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_SHARE_READ,
                               FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT |
                                   FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT,
                               mark, version);
  if (IsGone(status) || status == STATUS_FILE_IS_A_DIRECTORY) return STATUS_OBJECT_TYPE_MISMATCH;
  if (status != STATUS_SUCCESS) return status;
  FILE_BASIC_INFORMATION basic{};
  IO_STATUS_BLOCK io{};
  status = AwaitIo(
      ::NtQueryInformationFile(mark.Get(), &io, &basic, sizeof(basic), FileBasicInformation),
      mark.Get(), io);
  if (status != STATUS_SUCCESS) return status;
  FILE_ATTRIBUTE_TAG_INFORMATION tag{};
  status = QueryTag(mark.Get(), tag);
  if (status != STATUS_SUCCESS) return status;
  if ((basic.FileAttributes & kMarkAttributes) != kMarkAttributes ||
      ((basic.FileAttributes | tag.FileAttributes) & FILE_ATTRIBUTE_REPARSE_POINT) ||
      NameIsLink(kVersionMarkName, version)) {
    return STATUS_OBJECT_TYPE_MISMATCH;
  }
  const size_t length = std::strlen(kVersionMarkText);
  std::vector<char> text(kMarkBytes);
  size_t read = 0;
  // A synchronous read may answer with less than is there: read on to the
  // end or the buffer's size.
  while (read < text.size()) {
    LARGE_INTEGER offset{};
    offset.QuadPart = static_cast<LONGLONG>(read);
    status = AwaitIo(::NtReadFile(mark.Get(), nullptr, nullptr, nullptr, &io, text.data() + read,
                                  static_cast<ULONG>(text.size() - read), &offset, nullptr),
                     mark.Get(), io);
    if (status == STATUS_END_OF_FILE || (status == STATUS_SUCCESS && io.Information == 0)) break;
    if (status != STATUS_SUCCESS) return status;
    read += io.Information;
  }
  if (read < length || std::memcmp(text.data(), kVersionMarkText, length) != 0) {
    return STATUS_OBJECT_TYPE_MISMATCH;
  }
  if (fields != nullptr) {
    *fields = ParseMarkFields(std::string_view(text.data() + length, read - length));
  }
  return STATUS_SUCCESS;
}

// Writes a new mark file `name` with `fields` into the open version folder
// (hidden and system, written and flushed), and hands it out open with
// DELETE access in `written` when asked. 0, or the failure (no file is
// then left).
NTSTATUS WriteMark(HANDLE version, const wchar_t* name, const VersionMark& fields,
                   CHandle* written = nullptr) {
  CNtObjectName object(name, version);
  IO_STATUS_BLOCK io{};
  HANDLE opened = nullptr;
  NTSTATUS status = ::NtCreateFile(
      &opened,
      FILE_WRITE_DATA | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | DELETE | SYNCHRONIZE,
      object.Get(), &io, nullptr, kMarkAttributes, FILE_SHARE_READ, FILE_CREATE,
      FILE_NON_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr,
      0);
  if (status != STATUS_SUCCESS) return status;
  CHandle mark(opened);
  std::string text = MarkText(fields);
  const ULONG length = static_cast<ULONG>(text.size());
  LARGE_INTEGER offset{};
  status = AwaitIo(::NtWriteFile(mark.Get(), nullptr, nullptr, nullptr, &io, text.data(), length,
                                 &offset, nullptr),
                   mark.Get(), io);
  if (status == STATUS_SUCCESS && io.Information != length) status = STATUS_DISK_FULL;
  if (status == STATUS_SUCCESS) {
    status = AwaitIo(::NtFlushBuffersFile(mark.Get(), &io), mark.Get(), io);
  }
  if (status != STATUS_SUCCESS) {
    DeleteOnClose(mark.Get());
    return status;
  }
  if (written != nullptr) *written = std::move(mark);
  return STATUS_SUCCESS;
}

// Removes what a killed replacement left under kVersionMarkStaging in the
// open version folder: a plain file only (a folder or a link there is not
// the program's and refuses the replacement). 0 when none is left.
NTSTATUS RemoveMarkStaging(HANDLE version) {
  CHandle staged;
  NTSTATUS status = OpenNtFile(kVersionMarkStaging, FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll,
                               FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT |
                                   FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT,
                               staged, version);
  if (IsGone(status)) return STATUS_SUCCESS;
  if (status == STATUS_FILE_IS_A_DIRECTORY) return STATUS_OBJECT_NAME_COLLISION;
  if (status != STATUS_SUCCESS) return status;
  FILE_ATTRIBUTE_TAG_INFORMATION tag{};
  LARGE_INTEGER id{};
  status = QueryTag(staged.Get(), tag);
  if (status == STATUS_SUCCESS) status = QueryId(staged.Get(), id);
  if (status != STATUS_SUCCESS) return status;
  if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return STATUS_OBJECT_NAME_COLLISION;
  staged.Reset();
  return Storage::DeleteEntry(version, kVersionMarkStaging, false, &id);
}

// Replaces the mark of the open version folder whole with one recording
// `fields`: written under kVersionMarkStaging, then renamed over the mark.
// 0, or the failure (the old mark then stays as it was).
NTSTATUS ReplaceMark(HANDLE version, const VersionMark& fields) {
  NTSTATUS status = RemoveMarkStaging(version);
  CHandle staged;
  if (status == STATUS_SUCCESS) status = WriteMark(version, kVersionMarkStaging, fields, &staged);
  if (status != STATUS_SUCCESS) return status;
  status = RenameOpenFile(staged.Get(), kVersionMarkName, true, version);
  if (status != STATUS_SUCCESS) DeleteOnClose(staged.Get());
  return status;
}

bool AllDigits(std::wstring_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; });
}

int Number(std::wstring_view digits) {
  int value = 0;
  for (wchar_t c : digits) value = value * 10 + (c - L'0');
  return value;
}

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1601-01-01 to the date (proleptic Gregorian calendar).
LONGLONG DaysSince1601(int year, int month, int day) {
  const LONGLONG y = year - 1601;
  LONGLONG days = y * 365 + y / 4 - y / 100 + y / 400;
  for (int m = 1; m < month; ++m) days += DaysInMonth(year, m);
  return days + day - 1;
}

// The version's name without its suffix, and which suffix it had.
std::wstring_view StampOf(std::wstring_view name, bool* unfinished, bool* deleting) {
  *unfinished = false;
  *deleting = false;
  for (const std::wstring_view suffix : {std::wstring_view(kUnfinishedSuffix),
                                         std::wstring_view(kDeletingSuffix)}) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
      (suffix == kUnfinishedSuffix ? *unfinished : *deleting) = true;
      return name.substr(0, name.size() - suffix.size());
    }
  }
  return name;
}

// Deletes everything in the open `folder` (`path` names it in the log)
// depth first, each entry relative to its folder; links are deleted
// themselves, never followed. Skips the entry `keep` (the version's mark,
// when its id is asked for in *keepId). The first failure is kept in
// *first; the walk goes on with the other entries.
void DeleteContents(HANDLE folder, const std::wstring& path, const wchar_t* keep,
                    LARGE_INTEGER* keepId, bool* keepFound, NTSTATUS* first) {
  auto fail = [first](NTSTATUS status) {
    if (*first == STATUS_SUCCESS) *first = status;
  };
  std::vector<Entry> entries;
  NTSTATUS status = ListFolder(folder, entries);
  if (status != STATUS_SUCCESS) {
    KVLO_LOG(L"listing '%s' failed %08x", path.c_str(), StatusBits(status));
    fail(status);
    return;
  }
  for (const Entry& entry : entries) {
    const std::wstring inner = path + L"\\" + entry.name;
    if (keep != nullptr && EqualIgnoringCase(entry.name, keep)) {
      *keepId = entry.id;
      *keepFound = true;
      continue;
    }
    if (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      status = Storage::DeleteLinkEntry(folder, entry.name, &entry.id);
      if (status != STATUS_SUCCESS) {
        KVLO_LOG(L"link '%s' not deleted %08x", inner.c_str(), StatusBits(status));
        fail(status);
      }
      continue;
    }
    if (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) {
      NTSTATUS below = STATUS_SUCCESS;
      {
        CHandle child;
        status = OpenChildFolder(folder, entry.name, FILE_LIST_DIRECTORY | FILE_TRAVERSE,
                                 kShareReadWrite, &entry.id, child);
        if (IsGone(status)) continue;
        if (status != STATUS_SUCCESS) {
          KVLO_LOG(L"folder '%s' not opened %08x", inner.c_str(), StatusBits(status));
          fail(status);
          continue;
        }
        DeleteContents(child.Get(), inner, nullptr, nullptr, nullptr, &below);
      }
      if (below != STATUS_SUCCESS) {
        fail(below);
        continue;
      }
    }
    const bool directory = (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    status = Storage::DeleteEntry(folder, entry.name, directory, &entry.id);
    if (status != STATUS_SUCCESS) {
      KVLO_LOG(L"'%s' not deleted %08x", inner.c_str(), StatusBits(status));
      fail(status);
    }
  }
}

// The plain files below the open `folder` (links neither counted nor
// followed; the mark left out at the top), as (id, size, allocation)
// records. With `names`, the number of names of each file id met (its link
// count) is asked once per id and kept there. 0, or the first failure of a
// listing or of a question.
struct Counted {
  LONGLONG id;
  LONGLONG size;
  LONGLONG allocation;
};
NTSTATUS CollectFiles(HANDLE folder, const std::wstring& path, bool top,
                      std::vector<Counted>& files,
                      std::unordered_map<LONGLONG, ULONG>* names = nullptr) {
  std::vector<Entry> entries;
  NTSTATUS status = ListFolder(folder, entries);
  if (status != STATUS_SUCCESS) {
    KVLO_LOG(L"listing '%s' failed %08x", path.c_str(), StatusBits(status));
    return status;
  }
  for (const Entry& entry : entries) {
    if (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
    if (!(entry.attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      if (top && (EqualIgnoringCase(entry.name, kVersionMarkName) ||
                  EqualIgnoringCase(entry.name, kVersionMarkStaging))) {
        continue;
      }
      if (names != nullptr && names->find(entry.id.QuadPart) == names->end()) {
        CHandle file;
        status = OpenNtFile(entry.name, FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll,
                            FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT |
                                FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT,
                            file, folder);
        // Gone since it was listed: nothing of this version to count.
        if (IsGone(status)) continue;
        FILE_STANDARD_INFORMATION standard{};
        IO_STATUS_BLOCK io{};
        if (status == STATUS_SUCCESS) {
          status = AwaitIo(::NtQueryInformationFile(file.Get(), &io, &standard, sizeof(standard),
                                                    FileStandardInformation),
                           file.Get(), io);
        }
        if (status != STATUS_SUCCESS) {
          KVLO_LOG(L"file '%s\\%s' not asked %08x", path.c_str(), entry.name.c_str(),
                   StatusBits(status));
          return status;
        }
        names->emplace(entry.id.QuadPart, standard.NumberOfLinks);
      }
      files.push_back(Counted{entry.id.QuadPart, entry.size, entry.allocation});
      continue;
    }
    const std::wstring inner = path + L"\\" + entry.name;
    CHandle child;
    status = OpenChildFolder(folder, entry.name, FILE_LIST_DIRECTORY | FILE_TRAVERSE, kShareAll,
                             &entry.id, child);
    // Gone since it was listed, or a link now: nothing of this version to count.
    if (IsGone(status) || status == STATUS_REPARSE_POINT_NOT_RESOLVED) continue;
    if (status != STATUS_SUCCESS) {
      KVLO_LOG(L"folder '%s' not opened %08x", inner.c_str(), StatusBits(status));
      return status;
    }
    status = CollectFiles(child.Get(), inner, false, files, names);
    if (status != STATUS_SUCCESS) return status;
  }
  return STATUS_SUCCESS;
}

// The files of each listed version (as CollectFiles), in the order of
// `versions`. 0, or the first failure (the files so far are kept).
NTSTATUS CollectVersions(HANDLE versionsFolder, const std::vector<VersionFolder>& versions,
                         std::vector<std::vector<Counted>>& files,
                         std::unordered_map<LONGLONG, ULONG>* names) {
  files.assign(versions.size(), {});
  for (size_t i = 0; i < versions.size(); ++i) {
    CHandle folder;
    NTSTATUS status =
        OpenChildFolder(versionsFolder, versions[i].name, FILE_LIST_DIRECTORY | FILE_TRAVERSE,
                        kShareAll, &versions[i].id, folder);
    if (status != STATUS_SUCCESS) {
      KVLO_LOG(L"version '%s' not measured %08x", versions[i].name.c_str(), StatusBits(status));
      return status;
    }
    status = CollectFiles(folder.Get(), versions[i].name, true, files[i], names);
    if (status != STATUS_SUCCESS) return status;
  }
  return STATUS_SUCCESS;
}

}  // namespace

bool ParseVersionStamp(std::wstring_view stamp, LONGLONG* localTime) {
  std::wstring_view digits = stamp;
  if (stamp.size() > 15 && stamp[14] == L'-') {
    const std::wstring_view serial = stamp.substr(15);
    // "-2" upward, without leading zeros, at most nine digits.
    if (!AllDigits(serial) || serial.size() > 9 || serial[0] == L'0' ||
        (serial.size() == 1 && serial[0] == L'1')) {
      return false;
    }
    digits = stamp.substr(0, 14);
  }
  if ((digits.size() != 8 && digits.size() != 14) || !AllDigits(digits)) return false;
  KVLO_TIME_FIELDS fields{};
  fields.Year = static_cast<SHORT>(Number(digits.substr(0, 4)));
  fields.Month = static_cast<SHORT>(Number(digits.substr(4, 2)));
  fields.Day = static_cast<SHORT>(Number(digits.substr(6, 2)));
  if (digits.size() == 14) {
    fields.Hour = static_cast<SHORT>(Number(digits.substr(8, 2)));
    fields.Minute = static_cast<SHORT>(Number(digits.substr(10, 2)));
    fields.Second = static_cast<SHORT>(Number(digits.substr(12, 2)));
  }
  if (fields.Year < 1601 || fields.Month < 1 || fields.Month > 12 || fields.Day < 1 ||
      fields.Day > DaysInMonth(fields.Year, fields.Month) || fields.Hour > 23 ||
      fields.Minute > 59 || fields.Second > 59) {
    return false;
  }
  if (localTime != nullptr) *localTime = VersionTimeOf(fields);
  return true;
}

LONGLONG VersionTimeOf(const KVLO_TIME_FIELDS& fields) {
  return DaysSince1601(fields.Year, fields.Month, fields.Day) * kDay +
         ((fields.Hour * 60LL + fields.Minute) * 60 + fields.Second) * kSecond +
         fields.Milliseconds * 10000LL;
}

NTSTATUS OpenVersionsFolder(const std::wstring& ntPath, bool create, CHandle& folder) {
  std::wstring path = ntPath;
  // A volume's root keeps its backslash; any other folder is opened by its name.
  while (path.size() > 1 && path.back() == L'\\' && path[path.size() - 2] != L':') path.pop_back();
  CHandle opened;
  NTSTATUS status = OpenNtFile(path, kFolderAccess, kShareReadWrite, kFolderOptions, opened);
  if (IsGone(status) && create) {
    Storage::CreateCompletePath(path.back() == L'\\' ? path : path + L"\\", nullptr, nullptr, L"");
    status = OpenNtFile(path, kFolderAccess, kShareReadWrite, kFolderOptions, opened);
  }
  if (status != STATUS_SUCCESS) {
    if (!IsGone(status)) KVLO_LOG(L"versions folder '%s' %08x", path.c_str(), StatusBits(status));
    return status;
  }
  FILE_ATTRIBUTE_TAG_INFORMATION tag{};
  status = QueryTag(opened.Get(), tag);
  if (status == STATUS_SUCCESS &&
      ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || NameIsLink(path, nullptr))) {
    status = STATUS_REPARSE_POINT_NOT_RESOLVED;
  }
  if (status != STATUS_SUCCESS) {
    KVLO_LOG(L"versions folder '%s' %08x", path.c_str(), StatusBits(status));
    return status;
  }
  folder = std::move(opened);
  return STATUS_SUCCESS;
}

NTSTATUS ListVersions(HANDLE versionsFolder, std::vector<VersionFolder>& versions) {
  versions.clear();
  std::vector<Entry> entries;
  NTSTATUS status = ListFolder(versionsFolder, entries);
  if (status != STATUS_SUCCESS) {
    KVLO_LOG(L"listing the versions folder failed %08x", StatusBits(status));
    return status;
  }
  for (const Entry& entry : entries) {
    if ((entry.attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) !=
        FILE_ATTRIBUTE_DIRECTORY) {
      continue;
    }
    bool unfinished = false;
    bool deleting = false;
    const std::wstring_view stamp = StampOf(entry.name, &unfinished, &deleting);
    LONGLONG time = 0;
    if (!ParseVersionStamp(stamp, &time)) continue;
    CHandle version;
    VersionMark mark;
    status =
        OpenChildFolder(versionsFolder, entry.name, FILE_TRAVERSE, kShareAll, &entry.id, version);
    if (status == STATUS_SUCCESS) status = CheckMark(version.Get(), &mark);
    if (status != STATUS_SUCCESS) {
      // A user's folder of a version's name is simply not one of ours.
      if (status != STATUS_OBJECT_TYPE_MISMATCH && !IsGone(status)) {
        KVLO_LOG(L"version '%s' not checked %08x", entry.name.c_str(), StatusBits(status));
      }
      continue;
    }
    const bool finished = !unfinished && !deleting;
    VersionFolder listed{entry.name, std::wstring(stamp), time, finished, entry.id};
    listed.sequence = mark.sequence;
    listed.passStart = mark.passStart;
    listed.deleting = deleting;
    listed.shortfall = mark.shortfall;
    // An older mark records no completion: its finished name says it.
    listed.completed = !deleting && (mark.completed || (finished && mark.sequence == 0));
    versions.push_back(std::move(listed));
  }
  std::sort(versions.begin(), versions.end(), [](const VersionFolder& a, const VersionFolder& b) {
    if (a.sequence != b.sequence) return a.sequence < b.sequence;
    return a.time != b.time ? a.time < b.time : a.name < b.name;
  });
  return STATUS_SUCCESS;
}

namespace {

// Where a version is made before it gets its name: a folder of the program's
// by the same mark as its temporary copy folder (hidden and system, set by
// the create itself). A pass killed while it made one leaves it; the next
// one removes it (with the version mark, the only thing put into it).
constexpr const wchar_t* kStagingName = L"~kvlo.new";

// Removes what a killed pass left of its staging folder (marked, or empty
// and not yet marked). 0 when there is none (any more);
// STATUS_OBJECT_NAME_COLLISION for a folder of that name that is not the
// program's (a user's with something in it, a link: left alone); else the
// failure.
NTSTATUS RemoveStaging(HANDLE versionsFolder) {
  LARGE_INTEGER id{};
  {
    CHandle staging;
    NTSTATUS status =
        OpenChildFolder(versionsFolder, kStagingName, kFolderAccess, kShareReadWrite, nullptr,
                        staging);
    if (IsGone(status)) return STATUS_SUCCESS;
    if (status == STATUS_REPARSE_POINT_NOT_RESOLVED || status == STATUS_NOT_A_DIRECTORY) {
      return STATUS_OBJECT_NAME_COLLISION;
    }
    if (status != STATUS_SUCCESS) return status;
    FILE_BASIC_INFORMATION basic{};
    IO_STATUS_BLOCK io{};
    status = AwaitIo(::NtQueryInformationFile(staging.Get(), &io, &basic, sizeof(basic),
                                              FileBasicInformation),
                     staging.Get(), io);
    if (status == STATUS_SUCCESS) status = QueryId(staging.Get(), id);
    if (status != STATUS_SUCCESS) return status;
    if ((basic.FileAttributes & kMarkAttributes) != kMarkAttributes) {
      // Made but not yet marked (Wine sets the attributes of a new folder
      // after it exists): only an empty one goes, which holds nothing of
      // anyone's.
      std::vector<Entry> entries;
      if (ListFolder(staging.Get(), entries) != STATUS_SUCCESS || !entries.empty()) {
        KVLO_LOG(L"folder '%s' is not the program's, left alone", kStagingName);
        return STATUS_OBJECT_NAME_COLLISION;
      }
    }
    // Only the mark is ever put into it; anything else keeps it (and the
    // folder's delete then fails).
    CHandle mark;
    status = OpenNtFile(kVersionMarkName, FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll,
                        FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT |
                            FILE_SYNCHRONOUS_IO_NONALERT,
                        mark, staging.Get());
    if (status == STATUS_SUCCESS) {
      LARGE_INTEGER markId{};
      status = QueryId(mark.Get(), markId);
      mark.Reset();
      if (status == STATUS_SUCCESS) {
        status = Storage::DeleteEntry(staging.Get(), kVersionMarkName, false, &markId);
      }
    }
    if (status != STATUS_SUCCESS && !IsGone(status)) return status;
  }
  const NTSTATUS removed = Storage::DeleteEntry(versionsFolder, kStagingName, true, &id);
  KVLO_LOG(L"leftover '%s' removed %08x", kStagingName, StatusBits(removed));
  return removed;
}

}  // namespace

NTSTATUS CreateVersionFolder(HANDLE versionsFolder, const std::wstring& stamp, CHandle& folder,
                             LONGLONG passStart) {
  if (!ParseVersionStamp(stamp, nullptr)) return STATUS_INVALID_PARAMETER;
  const std::wstring name = stamp + kUnfinishedSuffix;
  // Made after every version there: one more than the highest sequence.
  std::vector<VersionFolder> listed;
  NTSTATUS status = ListVersions(versionsFolder, listed);
  if (status != STATUS_SUCCESS) return status;
  VersionMark mark;
  mark.passStart = passStart;
  for (const VersionFolder& version : listed) mark.sequence = std::max(mark.sequence, version.sequence);
  ++mark.sequence;
  status = RemoveStaging(versionsFolder);
  if (status != STATUS_SUCCESS) {
    KVLO_LOG(L"version '%s' not created: '%s' %08x", name.c_str(), kStagingName,
             StatusBits(status));
    return status;
  }
  // Made whole under the staging name, then given the version's name in one
  // step: a folder of that name always holds its mark.
  CNtObjectName object(kStagingName, versionsFolder);
  IO_STATUS_BLOCK io{};
  HANDLE opened = nullptr;
  status = ::NtCreateFile(&opened, kFolderAccess | DELETE | FILE_WRITE_ATTRIBUTES, object.Get(),
                          &io, nullptr, kMarkAttributes, kShareReadWrite, FILE_CREATE,
                          kFolderOptions, nullptr, 0);
  if (status != STATUS_SUCCESS) {
    KVLO_LOG(L"version '%s' not created %08x", name.c_str(), StatusBits(status));
    return status;
  }
  CHandle created(opened);
  LARGE_INTEGER id{};
  status = QueryId(created.Get(), id);
  if (status != STATUS_SUCCESS) {
    // Without its id the folder cannot be told from another: it stays, for
    // the next pass to remove by its name and attributes.
    KVLO_LOG(L"version '%s' id %08x", name.c_str(), StatusBits(status));
    return status;
  }
  status = WriteMark(created.Get(), kVersionMarkName, mark);
  if (status == STATUS_SUCCESS) status = RenameOpenFile(created.Get(), name, false, versionsFolder);
  if (status != STATUS_SUCCESS) {
    KVLO_LOG(L"version '%s' not made %08x", name.c_str(), StatusBits(status));
    created.Reset();
    RemoveStaging(versionsFolder);
    return status;
  }
  // Named and marked: from here on a failure leaves an unfinished version
  // that the next pass deletes. It is shown like any folder.
  FILE_BASIC_INFORMATION plain{};
  plain.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  status = AwaitIo(::NtSetInformationFile(created.Get(), &io, &plain, sizeof(plain),
                                          FileBasicInformation),
                   created.Get(), io);
  if (status != STATUS_SUCCESS) {
    KVLO_LOG(L"version '%s' attributes %08x", name.c_str(), StatusBits(status));
    return status;
  }
  // Opened again under its new name (Wine lists a folder renamed through an
  // open handle as empty while that handle stays open).
  created.Reset();
  status = OpenChildFolder(versionsFolder, name, kFolderAccess, kShareReadWrite, &id, folder);
  if (status != STATUS_SUCCESS) {
    KVLO_LOG(L"version '%s' not opened again %08x", name.c_str(), StatusBits(status));
  }
  return status;
}

NTSTATUS CVersionRenamer::Rename(HANDLE folder, const std::wstring& name, HANDLE versionsFolder) {
  return RenameOpenFile(folder, name, false, versionsFolder);
}

void CVersionRenamer::Pause(DWORD milliseconds) { ::Sleep(milliseconds); }

CVersionRenamer& CVersionRenamer::System() {
  static CVersionRenamer system;
  return system;
}

NTSTATUS FinishVersion(HANDLE versionsFolder, const std::wstring& stamp,
                       CVersionRenamer& renamer) {
  if (!ParseVersionStamp(stamp, nullptr)) return STATUS_INVALID_PARAMETER;
  const std::wstring name = stamp + kUnfinishedSuffix;
  CHandle version;
  VersionMark mark;
  NTSTATUS status = OpenChildFolder(versionsFolder, name,
                                    DELETE | FILE_TRAVERSE | FILE_LIST_DIRECTORY | FILE_ADD_FILE,
                                    kShareAll, nullptr, version);
  if (status == STATUS_SUCCESS) status = CheckMark(version.Get(), &mark);
  if (status == STATUS_REPARSE_POINT_NOT_RESOLVED) status = STATUS_OBJECT_TYPE_MISMATCH;
  // Recorded first: a version whose rename fails is still known as complete.
  if (status == STATUS_SUCCESS && !mark.completed) {
    mark.completed = true;
    status = ReplaceMark(version.Get(), mark);
    if (status != STATUS_SUCCESS) {
      KVLO_LOG(L"version '%s' not recorded as completed %08x", name.c_str(), StatusBits(status));
    }
  }
  DWORD pause = kFinishFirstPauseMs;
  for (int tries = 1; status == STATUS_SUCCESS; ++tries, pause *= 2) {
    status = renamer.Rename(version.Get(), stamp, versionsFolder);
    if ((status != STATUS_SHARING_VIOLATION && status != STATUS_ACCESS_DENIED) ||
        tries >= kFinishTries) {
      break;
    }
    KVLO_LOG(L"version '%s' not finished yet %08x, tried again in %u ms", name.c_str(),
             StatusBits(status), pause);
    renamer.Pause(pause);
    status = STATUS_SUCCESS;
  }
  if (status != STATUS_SUCCESS) {
    KVLO_LOG(L"version '%s' not finished %08x", name.c_str(), StatusBits(status));
  }
  return status;
}

NTSTATUS DeleteVersion(HANDLE versionsFolder, const VersionFolder& version) {
  LARGE_INTEGER markId{};
  bool markFound = false;
  NTSTATUS first = STATUS_SUCCESS;
  std::wstring name = version.name;
  {
    // Held, not shared for delete, while its contents go: it cannot be
    // renamed away or swapped for a link meanwhile.
    CHandle folder;
    NTSTATUS status = OpenChildFolder(versionsFolder, name,
                                      DELETE | FILE_LIST_DIRECTORY | FILE_TRAVERSE,
                                      kShareReadWrite, &version.id, folder);
    if (IsGone(status)) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (status == STATUS_SUCCESS) status = CheckMark(folder.Get());
    if (status == STATUS_REPARSE_POINT_NOT_RESOLVED) status = STATUS_OBJECT_TYPE_MISMATCH;
    if (status == STATUS_SUCCESS && !version.deleting) {
      // Named as what it is becoming before anything of it goes.
      name = version.stamp + kDeletingSuffix;
      status = RenameOpenFile(folder.Get(), name, false, versionsFolder);
      // Opened again under its new name (Wine lists a folder renamed
      // through an open handle as empty while that handle stays open).
      folder.Reset();
      if (status == STATUS_SUCCESS) {
        status = OpenChildFolder(versionsFolder, name, FILE_LIST_DIRECTORY | FILE_TRAVERSE,
                                 kShareReadWrite, &version.id, folder);
      }
    }
    if (status != STATUS_SUCCESS) {
      KVLO_LOG(L"version '%s' not deleted %08x", version.name.c_str(), StatusBits(status));
      return status;
    }
    DeleteContents(folder.Get(), name, kVersionMarkName, &markId, &markFound, &first);
    if (first != STATUS_SUCCESS) {
      KVLO_LOG(L"version '%s' not wholly deleted %08x", name.c_str(), StatusBits(first));
      return first;
    }
    if (markFound) {
      status = Storage::DeleteEntry(folder.Get(), kVersionMarkName, false, &markId);
      if (status != STATUS_SUCCESS) {
        KVLO_LOG(L"version '%s' mark not deleted %08x", name.c_str(), StatusBits(status));
        return status;
      }
    }
  }
  const NTSTATUS status = Storage::DeleteEntry(versionsFolder, name, true, &version.id);
  if (status != STATUS_SUCCESS) {
    KVLO_LOG(L"version folder '%s' not deleted %08x", name.c_str(), StatusBits(status));
  }
  return status;
}

std::vector<size_t> VersionsToThin(const std::vector<VersionFolder>& versions, LONGLONG now,
                                   KeepVersions keep) {
  std::vector<size_t> thinned;
  if (keep == KeepVersions::kAll) return thinned;
  // The newest complete version: the last made whose pass completed.
  size_t newest = versions.size();
  for (size_t i = 0; i < versions.size(); ++i) {
    if (versions[i].completed) newest = i;
  }
  // The finished versions by age, oldest first within each day or week.
  std::vector<size_t> order;
  for (size_t i = 0; i < versions.size(); ++i) {
    if (versions[i].finished) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&versions](size_t a, size_t b) { return versions[a].time < versions[b].time; });
  constexpr LONGLONG kWeek = 7 * kDay;
  std::unordered_map<LONGLONG, bool> daysKept, weeksKept;
  for (size_t i : order) {
    const LONGLONG age = now - versions[i].time;
    if (age <= kDay) continue;
    bool first = false;
    if (age <= 30 * kDay) {
      first = daysKept.emplace(versions[i].time / kDay, true).second;
    } else {
      first = weeksKept.emplace(versions[i].time / kWeek, true).second;
    }
    if (!first && i != newest) thinned.push_back(i);
  }
  std::sort(thinned.begin(), thinned.end());
  return thinned;
}

NTSTATUS MeasureVersions(HANDLE versionsFolder, const std::vector<VersionFolder>& versions,
                         std::vector<VersionFigures>& figures) {
  figures.assign(versions.size(), VersionFigures{});
  std::vector<std::vector<Counted>> files;
  const NTSTATUS status = CollectVersions(versionsFolder, versions, files, nullptr);
  // Which version holds each file id; ids in more than one are shared.
  constexpr size_t kShared = static_cast<size_t>(-1);
  std::unordered_map<LONGLONG, size_t> holder;
  for (size_t i = 0; i < files.size(); ++i) {
    for (const Counted& file : files[i]) {
      auto [it, added] = holder.emplace(file.id, i);
      if (!added && it->second != i) it->second = kShared;
    }
  }
  for (size_t i = 0; i < files.size(); ++i) {
    std::unordered_map<LONGLONG, bool> counted;
    for (const Counted& file : files[i]) {
      ++figures[i].files;
      figures[i].bytes += static_cast<uint64_t>(file.size);
      if (holder[file.id] == i && counted.emplace(file.id, true).second) {
        figures[i].ownBytes += static_cast<uint64_t>(file.size);
      }
    }
  }
  return status;
}

NTSTATUS MeasureRuns(HANDLE versionsFolder, const std::vector<VersionFolder>& versions,
                     const std::vector<size_t>& run, std::vector<uint64_t>& freed) {
  freed.clear();
  std::vector<std::vector<Counted>> files;
  std::unordered_map<LONGLONG, ULONG> names;
  NTSTATUS status = CollectVersions(versionsFolder, versions, files, &names);
  if (status != STATUS_SUCCESS) return status;
  // The place of each version in the run; kKept for every other one.
  constexpr size_t kKept = static_cast<size_t>(-1);
  std::vector<size_t> place(versions.size(), kKept);
  for (size_t k = 0; k < run.size(); ++k) {
    if (run[k] >= versions.size()) return STATUS_INVALID_PARAMETER;
    place[run[k]] = k;
  }
  // Per file id: the last place in the run that holds a name of it (kKept
  // when a kept version does), the names met and its allocation.
  struct Holding {
    size_t last = 0;
    ULONG names = 0;
    LONGLONG allocation = 0;
  };
  std::unordered_map<LONGLONG, Holding> holdings;
  for (size_t i = 0; i < files.size(); ++i) {
    for (const Counted& file : files[i]) {
      Holding& holding = holdings[file.id];
      ++holding.names;
      holding.allocation = std::max(holding.allocation, file.allocation);
      if (holding.last != kKept) holding.last = place[i] == kKept ? kKept : std::max(holding.last, place[i]);
    }
  }
  std::vector<uint64_t> freedAt(run.size(), 0);
  for (const auto& [id, holding] : holdings) {
    // A name outside every listed version keeps the file as well.
    if (holding.last == kKept || names[id] > holding.names) continue;
    freedAt[holding.last] += static_cast<uint64_t>(std::max<LONGLONG>(holding.allocation, 0));
  }
  uint64_t sum = 0;
  for (uint64_t bytes : freedAt) {
    sum += bytes;
    freed.push_back(sum);
  }
  return STATUS_SUCCESS;
}

NTSTATUS RecordShortfall(HANDLE versionsFolder, const std::wstring& stamp, uint64_t bytes) {
  if (!ParseVersionStamp(stamp, nullptr)) return STATUS_INVALID_PARAMETER;
  const std::wstring name = stamp + kUnfinishedSuffix;
  CHandle version;
  VersionMark mark;
  NTSTATUS status = OpenChildFolder(versionsFolder, name,
                                    FILE_TRAVERSE | FILE_LIST_DIRECTORY | FILE_ADD_FILE, kShareAll,
                                    nullptr, version);
  if (status == STATUS_SUCCESS) status = CheckMark(version.Get(), &mark);
  if (status == STATUS_SUCCESS) {
    mark.shortfall = bytes;
    status = ReplaceMark(version.Get(), mark);
  }
  KVLO_LOG(L"version '%s' lacked %I64u bytes, recorded %08x", name.c_str(), bytes,
           StatusBits(status));
  return status;
}

}  // namespace KVLO
