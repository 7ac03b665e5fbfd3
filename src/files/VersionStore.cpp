#include "files/VersionStore.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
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
                                entry->EndOfFile.QuadPart});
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

// Whether the open version folder holds the program's mark: a plain file of
// the mark's name, hidden and system, whose text begins with the mark's text.
// 0 when it does; STATUS_OBJECT_TYPE_MISMATCH when it does not; or the
// failure of reading it.
NTSTATUS CheckMark(HANDLE version) {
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
  std::vector<char> text(length);
  LARGE_INTEGER offset{};
  status = AwaitIo(::NtReadFile(mark.Get(), nullptr, nullptr, nullptr, &io, text.data(),
                                static_cast<ULONG>(length), &offset, nullptr),
                   mark.Get(), io);
  if (status == STATUS_END_OF_FILE) return STATUS_OBJECT_TYPE_MISMATCH;
  if (status != STATUS_SUCCESS) return status;
  if (io.Information != length || std::memcmp(text.data(), kVersionMarkText, length) != 0) {
    return STATUS_OBJECT_TYPE_MISMATCH;
  }
  return STATUS_SUCCESS;
}

// Writes the mark into the open, new version folder. 0, or the failure (no
// mark is then left).
NTSTATUS WriteMark(HANDLE version) {
  CNtObjectName name(kVersionMarkName, version);
  IO_STATUS_BLOCK io{};
  HANDLE opened = nullptr;
  NTSTATUS status = ::NtCreateFile(
      &opened,
      FILE_WRITE_DATA | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | DELETE | SYNCHRONIZE,
      name.Get(), &io, nullptr, kMarkAttributes, FILE_SHARE_READ, FILE_CREATE,
      FILE_NON_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr,
      0);
  if (status != STATUS_SUCCESS) return status;
  CHandle mark(opened);
  const ULONG length = static_cast<ULONG>(std::strlen(kVersionMarkText));
  std::vector<char> text(kVersionMarkText, kVersionMarkText + length);
  LARGE_INTEGER offset{};
  status = AwaitIo(::NtWriteFile(mark.Get(), nullptr, nullptr, nullptr, &io, text.data(), length,
                                 &offset, nullptr),
                   mark.Get(), io);
  if (status == STATUS_SUCCESS && io.Information != length) status = STATUS_DISK_FULL;
  if (status == STATUS_SUCCESS) {
    status = AwaitIo(::NtFlushBuffersFile(mark.Get(), &io), mark.Get(), io);
  }
  if (status != STATUS_SUCCESS) DeleteOnClose(mark.Get());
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

// The version's name without the unfinished suffix, and whether it had it.
std::wstring_view StampOf(std::wstring_view name, bool* unfinished) {
  const std::wstring_view suffix(kUnfinishedSuffix);
  *unfinished = name.size() > suffix.size() && name.ends_with(suffix);
  return *unfinished ? name.substr(0, name.size() - suffix.size()) : name;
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
// followed; the mark left out at the top), as (id, size) pairs. 0, or the
// first failure of a listing.
struct Counted {
  LONGLONG id;
  LONGLONG size;
};
NTSTATUS CollectFiles(HANDLE folder, const std::wstring& path, bool top,
                      std::vector<Counted>& files) {
  std::vector<Entry> entries;
  NTSTATUS status = ListFolder(folder, entries);
  if (status != STATUS_SUCCESS) {
    KVLO_LOG(L"listing '%s' failed %08x", path.c_str(), StatusBits(status));
    return status;
  }
  for (const Entry& entry : entries) {
    if (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
    if (!(entry.attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      if (top && EqualIgnoringCase(entry.name, kVersionMarkName)) continue;
      files.push_back(Counted{entry.id.QuadPart, entry.size});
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
    status = CollectFiles(child.Get(), inner, false, files);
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
    const std::wstring_view stamp = StampOf(entry.name, &unfinished);
    LONGLONG time = 0;
    if (!ParseVersionStamp(stamp, &time)) continue;
    CHandle version;
    status =
        OpenChildFolder(versionsFolder, entry.name, FILE_TRAVERSE, kShareAll, &entry.id, version);
    if (status == STATUS_SUCCESS) status = CheckMark(version.Get());
    if (status != STATUS_SUCCESS) {
      // A user's folder of a version's name is simply not one of ours.
      if (status != STATUS_OBJECT_TYPE_MISMATCH && !IsGone(status)) {
        KVLO_LOG(L"version '%s' not checked %08x", entry.name.c_str(), StatusBits(status));
      }
      continue;
    }
    versions.push_back(VersionFolder{entry.name, std::wstring(stamp), time, !unfinished, entry.id});
  }
  std::sort(versions.begin(), versions.end(), [](const VersionFolder& a, const VersionFolder& b) {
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

// Removes what a killed pass left of its staging folder. 0 when there is
// none (any more); STATUS_OBJECT_NAME_COLLISION for a folder of that name
// that is not the program's (a user's, a link: left alone); else the failure.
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
      KVLO_LOG(L"folder '%s' is not the program's, left alone", kStagingName);
      return STATUS_OBJECT_NAME_COLLISION;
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

NTSTATUS CreateVersionFolder(HANDLE versionsFolder, const std::wstring& stamp, CHandle& folder) {
  if (!ParseVersionStamp(stamp, nullptr)) return STATUS_INVALID_PARAMETER;
  const std::wstring name = stamp + kUnfinishedSuffix;
  NTSTATUS status = RemoveStaging(versionsFolder);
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
  status = WriteMark(created.Get());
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

NTSTATUS FinishVersion(HANDLE versionsFolder, const std::wstring& stamp) {
  if (!ParseVersionStamp(stamp, nullptr)) return STATUS_INVALID_PARAMETER;
  const std::wstring name = stamp + kUnfinishedSuffix;
  CHandle version;
  NTSTATUS status =
      OpenChildFolder(versionsFolder, name, DELETE | FILE_TRAVERSE, kShareAll, nullptr, version);
  if (status == STATUS_SUCCESS) status = CheckMark(version.Get());
  if (status == STATUS_REPARSE_POINT_NOT_RESOLVED) status = STATUS_OBJECT_TYPE_MISMATCH;
  if (status == STATUS_SUCCESS) {
    status = RenameOpenFile(version.Get(), stamp, false, versionsFolder);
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
  {
    // Held, not shared for delete, while its contents go: it cannot be
    // renamed away or swapped for a link meanwhile.
    CHandle folder;
    NTSTATUS status =
        OpenChildFolder(versionsFolder, version.name, FILE_LIST_DIRECTORY | FILE_TRAVERSE,
                        kShareReadWrite, &version.id, folder);
    if (IsGone(status)) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (status == STATUS_SUCCESS) status = CheckMark(folder.Get());
    if (status == STATUS_REPARSE_POINT_NOT_RESOLVED) status = STATUS_OBJECT_TYPE_MISMATCH;
    if (status != STATUS_SUCCESS) {
      KVLO_LOG(L"version '%s' not deleted %08x", version.name.c_str(), StatusBits(status));
      return status;
    }
    DeleteContents(folder.Get(), version.name, kVersionMarkName, &markId, &markFound, &first);
    if (first != STATUS_SUCCESS) {
      KVLO_LOG(L"version '%s' not wholly deleted %08x", version.name.c_str(), StatusBits(first));
      return first;
    }
    if (markFound) {
      status = Storage::DeleteEntry(folder.Get(), kVersionMarkName, false, &markId);
      if (status != STATUS_SUCCESS) {
        KVLO_LOG(L"version '%s' mark not deleted %08x", version.name.c_str(), StatusBits(status));
        return status;
      }
    }
  }
  const NTSTATUS status = Storage::DeleteEntry(versionsFolder, version.name, true, &version.id);
  if (status != STATUS_SUCCESS) {
    KVLO_LOG(L"version folder '%s' not deleted %08x", version.name.c_str(), StatusBits(status));
  }
  return status;
}

std::vector<size_t> VersionsToThin(const std::vector<VersionFolder>& versions, LONGLONG now,
                                   KeepVersions keep) {
  std::vector<size_t> thinned;
  if (keep == KeepVersions::kAll) return thinned;
  // The newest finished version (by time; the later one listed of equal times).
  size_t newest = versions.size();
  for (size_t i = 0; i < versions.size(); ++i) {
    if (versions[i].finished &&
        (newest == versions.size() || versions[i].time >= versions[newest].time)) {
      newest = i;
    }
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
  std::vector<std::vector<Counted>> files(versions.size());
  NTSTATUS status = STATUS_SUCCESS;
  for (size_t i = 0; i < versions.size() && status == STATUS_SUCCESS; ++i) {
    CHandle folder;
    status = OpenChildFolder(versionsFolder, versions[i].name, FILE_LIST_DIRECTORY | FILE_TRAVERSE,
                             kShareAll, &versions[i].id, folder);
    if (status != STATUS_SUCCESS) {
      KVLO_LOG(L"version '%s' not measured %08x", versions[i].name.c_str(), StatusBits(status));
      break;
    }
    status = CollectFiles(folder.Get(), versions[i].name, true, files[i]);
  }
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

}  // namespace KVLO
