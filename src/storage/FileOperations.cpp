#include "storage/FileOperations.h"

#include <cstddef>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "core/Handles.h"
#include "core/LogFile.h"
#include "core/Status.h"
#include "core/TextCase.h"
#include "storage/NtPath.h"
#include "storage/PathForms.h"

KVLO_LOG_MODULE("Storage");

namespace KVLO::Storage {

namespace {

constexpr size_t npos = std::wstring::npos;
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Attribute bits that can stand in the way of a delete.
// The bits FileBasicInformation can set (FILE_ATTRIBUTE_VALID_SET_FLAGS).
constexpr ULONG kSettableAttributes = 0x000031A7;

// FileNameInformation: the name of an open file on its volume.
struct KVLO_FILE_NAME_INFORMATION {
  ULONG FileNameLength;
  WCHAR FileName[1];
};
// Room for the longest name a counted string can hold.
constexpr ULONG kNameReplyBytes = offsetof(KVLO_FILE_NAME_INFORMATION, FileName) + 0x10000;

NTSTATUS QueryBasicInformation(HANDLE file, FILE_BASIC_INFORMATION& basic) {
  IO_STATUS_BLOCK io{};
  NTSTATUS status =
      ::NtQueryInformationFile(file, &io, &basic, sizeof(basic), FileBasicInformation);
  return AwaitIo(status, file, io);
}

NTSTATUS SetBasicInformation(HANDLE file, FILE_BASIC_INFORMATION basic) {
  IO_STATUS_BLOCK io{};
  NTSTATUS status = ::NtSetInformationFile(file, &io, &basic, sizeof(basic), FileBasicInformation);
  return AwaitIo(status, file, io);
}

// Sets the attributes and leaves the times as they are (zero times).
NTSTATUS SetAttributes(HANDLE file, ULONG attributes) {
  FILE_BASIC_INFORMATION basic{};
  basic.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
  return SetBasicInformation(file, basic);
}

// The name of an open file or directory on its volume (\dir\name), as the
// file system reports it: with the links on the way to it resolved.
NTSTATUS QueryFileName(HANDLE file, std::wstring& name) {
  std::unique_ptr<BYTE[]> reply(new (std::nothrow) BYTE[kNameReplyBytes]);
  if (!reply) return STATUS_INSUFFICIENT_RESOURCES;
  IO_STATUS_BLOCK io{};
  NTSTATUS status = AwaitIo(
      ::NtQueryInformationFile(file, &io, reply.get(), kNameReplyBytes, FileNameInformation), file,
      io);
  if (status != STATUS_SUCCESS) return status;
  const auto* info = reinterpret_cast<const KVLO_FILE_NAME_INFORMATION*>(reply.get());
  size_t available = kNameReplyBytes - offsetof(KVLO_FILE_NAME_INFORMATION, FileName);
  size_t bytes = info->FileNameLength < available ? info->FileNameLength : available;
  name.assign(info->FileName, bytes / sizeof(wchar_t));
  while (!name.empty() && name.back() == L'\\') name.pop_back();
  return STATUS_SUCCESS;
}

// A name without the dots and spaces at its end (the platform may drop them
// from names it reads back).
std::wstring_view WithoutTrailingDots(std::wstring_view name) {
  while (!name.empty() && (name.back() == L'.' || name.back() == L' ')) name.remove_suffix(1);
  return name;
}

bool NameExists(const std::wstring& ntPath) {
  CNtObjectName name(ntPath);
  FILE_BASIC_INFORMATION basic{};
  return name.IsValid() && ::NtQueryAttributesFile(name.Get(), &basic) == STATUS_SUCCESS;
}

// Whether `object`, opened from `ntPath` with FILE_OPEN_REPARSE_POINT, is what
// the path names and not what a link there points to. A handle that carries
// the reparse-point attribute is the link itself. Otherwise the name must not
// be a link (its attributes as the directory gives them: a platform that
// opened the link's target anyway, as Wine does, is caught here), and, for
// file links that show no attribute at all (Wine), the name read back from
// the handle must be the name opened: the directory's name and the last
// component, where a dot or space at the end of the component may have been
// dropped by the platform — unless a file of the shorter name exists as
// well, since then the two cannot be told apart. A failed check gives
// STATUS_REPARSE_POINT_NOT_RESOLVED; a name that cannot be read leaves the
// open trusted.
NTSTATUS CheckOpenedItself(HANDLE object, const std::wstring& ntPath) {
  FILE_ATTRIBUTE_TAG_INFORMATION tag{};
  IO_STATUS_BLOCK io{};
  if (AwaitIo(::NtQueryInformationFile(object, &io, &tag, sizeof(tag), FileAttributeTagInformation),
              object, io) == STATUS_SUCCESS &&
      (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return STATUS_SUCCESS;
  }
  size_t end = ntPath.size();
  while (end > 0 && ntPath[end - 1] == L'\\') --end;
  {
    CNtObjectName name(ntPath.substr(0, end));
    FILE_BASIC_INFORMATION basic{};
    if (name.IsValid() && ::NtQueryAttributesFile(name.Get(), &basic) == STATUS_SUCCESS &&
        (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      return STATUS_REPARSE_POINT_NOT_RESOLVED;
    }
  }
  size_t slash = end > 0 ? ntPath.rfind(L'\\', end - 1) : npos;
  if (slash == npos) return STATUS_SUCCESS;
  const std::wstring_view last(ntPath.data() + slash + 1, end - slash - 1);

  std::wstring objectName;
  NTSTATUS status = QueryFileName(object, objectName);
  if (status == STATUS_INSUFFICIENT_RESOURCES) return status;
  if (status != STATUS_SUCCESS) return STATUS_SUCCESS;
  CHandle parent;
  if (OpenNtFile(ntPath.substr(0, slash + 1), FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll,
                 FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT,
                 parent) != STATUS_SUCCESS) {
    return STATUS_SUCCESS;
  }
  std::wstring parentName;
  status = QueryFileName(parent.Get(), parentName);
  if (status == STATUS_INSUFFICIENT_RESOURCES) return status;
  if (status != STATUS_SUCCESS) return STATUS_SUCCESS;
  if (EqualIgnoringCase(parentName + L"\\" + std::wstring(last), objectName)) return STATUS_SUCCESS;
  const std::wstring_view shorter = WithoutTrailingDots(last);
  if (shorter.size() != last.size() && !shorter.empty() &&
      EqualIgnoringCase(parentName + L"\\" + std::wstring(shorter), objectName) &&
      !NameExists(ntPath.substr(0, slash + 1) + std::wstring(shorter))) {
    return STATUS_SUCCESS;
  }
  return STATUS_REPARSE_POINT_NOT_RESOLVED;
}

bool IsGone(NTSTATUS status) {
  return status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_OBJECT_PATH_NOT_FOUND ||
         status == STATUS_DELETE_PENDING;
}

// The extended disposition (Windows 10 1809 on) and its flags: a delete
// that a read-only bit does not refuse, so the bit is never cleared.
constexpr auto kFileDispositionInformationEx = static_cast<FILE_INFORMATION_CLASS>(64);
constexpr ULONG kDispositionDelete = 0x00000001;
constexpr ULONG kDispositionIgnoreReadOnly = 0x00000010;

NTSTATUS SetDeleteDisposition(HANDLE object) {
  KVLO_FILE_DISPOSITION_INFORMATION disposition{TRUE};
  IO_STATUS_BLOCK io{};
  return AwaitIo(::NtSetInformationFile(object, &io, &disposition, sizeof(disposition),
                                        FileDispositionInformation),
                 object, io);
}

// Whether the extended disposition's answer says the system or the file
// system does not offer it (or ignores the read-only flag): the delete
// then clears the bit itself.
bool ExtendedDispositionMissing(NTSTATUS status) {
  return status == STATUS_INVALID_INFO_CLASS || status == STATUS_NOT_IMPLEMENTED ||
         status == STATUS_NOT_SUPPORTED || status == STATUS_INVALID_PARAMETER ||
         status == STATUS_INVALID_DEVICE_REQUEST || status == STATUS_CANNOT_DELETE;
}

// Sets the delete disposition of the open `object`, whose attributes are
// `attributes`. Attributes belong to the file, not to a name, so a delete
// never leaves them changed for the file's other names: hidden and system
// do not refuse a delete and stay as they are; a read-only object is
// deleted through the disposition that ignores the bit, and where that is
// not offered the bit is cleared, and put back through the same handle
// when the delete is refused or the file keeps other names.
NTSTATUS DisposeOpenObject(HANDLE object, ULONG attributes) {
  IO_STATUS_BLOCK io{};
  NTSTATUS status = STATUS_SUCCESS;
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    ULONG flags = kDispositionDelete | kDispositionIgnoreReadOnly;
    status = AwaitIo(
        ::NtSetInformationFile(object, &io, &flags, sizeof(flags), kFileDispositionInformationEx),
        object, io);
    if (status == STATUS_SUCCESS || IsGone(status)) return STATUS_SUCCESS;
    if (!ExtendedDispositionMissing(status)) return status;
  }
  // Asked before the delete: a name with its delete pending may no longer
  // be counted.
  FILE_STANDARD_INFORMATION standard{};
  const bool single = (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
                      AwaitIo(::NtQueryInformationFile(object, &io, &standard, sizeof(standard),
                                                       FileStandardInformation),
                              object, io) == STATUS_SUCCESS &&
                      standard.NumberOfLinks <= 1;
  const bool cleared =
      (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
      SetAttributes(object, attributes & kSettableAttributes & ~FILE_ATTRIBUTE_READONLY) ==
          STATUS_SUCCESS;
  status = SetDeleteDisposition(object);
  if (IsGone(status)) return STATUS_SUCCESS;
  // What stays (a directory that is not empty, a file in use, a file with
  // further names) keeps its attributes.
  if (cleared && (status != STATUS_SUCCESS || !single)) {
    SetAttributes(object, attributes & kSettableAttributes);
  }
  return status;
}

// Deletes what `ntPath` names (a link itself) through one handle.
NTSTATUS DeleteNamedObject(const std::wstring& ntPath) {
  const ULONG options =
      FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT;
  CHandle object;
  NTSTATUS status =
      OpenNtFile(ntPath, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
                 kShareAll, options, object);
  if (status == STATUS_ACCESS_DENIED) {
    // Allowed to delete but not to change attributes: a read-only bit then
    // refuses the delete below.
    status =
        OpenNtFile(ntPath, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll, options, object);
  }
  if (IsGone(status)) return STATUS_SUCCESS;
  if (status != STATUS_SUCCESS) return status;
  status = CheckOpenedItself(object.Get(), ntPath);
  if (status != STATUS_SUCCESS) return status;

  FILE_BASIC_INFORMATION original{};
  status = QueryBasicInformation(object.Get(), original);
  if (status != STATUS_SUCCESS) return status;
  return DisposeOpenObject(object.Get(), original.FileAttributes);
}

// A name read back from a handle with the dots and spaces at the end of
// each component dropped: the platform drops them from the last component
// of the names it reads back (Wine), so a folder's own name and the name of
// an entry below it may differ there.
std::wstring WithoutTrailingDotsInComponents(std::wstring_view name) {
  std::wstring result;
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find(L'\\', start);
    const std::wstring_view component =
        name.substr(start, slash == npos ? std::wstring_view::npos : slash - start);
    result += WithoutTrailingDots(component);
    if (slash == npos) break;
    result += L'\\';
    start = slash + 1;
  }
  return result;
}

// Whether `object`, opened as the entry `name` of the open `folder` with
// FILE_OPEN_REPARSE_POINT, is that entry and not what a link there points
// to, for links that show neither the attribute on the handle nor in the
// listing (file links under Wine, which lists and opens the link's target):
// the name read back from the handle must be the folder's name and `name`
// (dots and spaces at the ends of the components aside, which the platform
// may drop; when `name` has them and an entry of the shorter name exists as
// well, the two cannot be told apart and the check fails). A failed check
// gives STATUS_REPARSE_POINT_NOT_RESOLVED; a name that cannot be read leaves
// the open trusted.
NTSTATUS CheckEntryOpenedItself(HANDLE folder, HANDLE object, const std::wstring& name) {
  std::wstring objectName;
  NTSTATUS status = QueryFileName(object, objectName);
  if (status == STATUS_INSUFFICIENT_RESOURCES) return status;
  if (status != STATUS_SUCCESS) return STATUS_SUCCESS;
  std::wstring folderName;
  status = QueryFileName(folder, folderName);
  if (status == STATUS_INSUFFICIENT_RESOURCES) return status;
  if (status != STATUS_SUCCESS) return STATUS_SUCCESS;
  if (EqualIgnoringCase(folderName + L"\\" + name, objectName)) return STATUS_SUCCESS;
  const std::wstring_view shorter = WithoutTrailingDots(name);
  if (shorter.empty() ||
      !EqualIgnoringCase(WithoutTrailingDotsInComponents(folderName + L"\\" + name),
                         WithoutTrailingDotsInComponents(objectName))) {
    return STATUS_REPARSE_POINT_NOT_RESOLVED;
  }
  if (shorter.size() != name.size()) {
    CNtObjectName other{std::wstring(shorter), folder};
    FILE_BASIC_INFORMATION basic{};
    if (other.IsValid() && ::NtQueryAttributesFile(other.Get(), &basic) == STATUS_SUCCESS) {
      return STATUS_REPARSE_POINT_NOT_RESOLVED;
    }
  }
  return STATUS_SUCCESS;
}

// Open, read and close the basic information of a source directory.
bool ReadSourceDirectory(const std::wstring& path, FILE_BASIC_INFORMATION& basic) {
  CHandle directory;
  if (OpenNtFile(path, GENERIC_READ | SYNCHRONIZE, kShareAll,
                 FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT | FILE_DIRECTORY_FILE,
                 directory) != STATUS_SUCCESS) {
    return false;
  }
  return QueryBasicInformation(directory.Get(), basic) == STATUS_SUCCESS;
}

NTSTATUS CreateNtDirectory(const std::wstring& path, CHandle& directory) {
  CNtObjectName name(path);
  if (!name.IsValid()) return STATUS_NAME_TOO_LONG;
  IO_STATUS_BLOCK io{};
  HANDLE created = nullptr;
  NTSTATUS status = ::NtCreateFile(&created, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, name.Get(),
                                   &io, nullptr, FILE_ATTRIBUTE_NORMAL, kShareAll, FILE_CREATE,
                                   FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (NT_SUCCESS(status)) directory.Reset(created);
  return status;
}

// The volume part of an NT path with the backslash behind it (the partition
// of a disk path included); empty for a path without one.
std::wstring VolumeWithBackslash(const std::wstring& ntPath) {
  const PathParts parts = ClassifyPath(ntPath);
  if (!parts.HasVolume() || parts.volumeEnd >= ntPath.size() || ntPath[parts.volumeEnd] != L'\\') {
    return {};
  }
  return ntPath.substr(0, parts.volumeEnd + 1);
}

// Joins a root that ends in a backslash and a relative part without doubling the backslash.
std::wstring JoinPath(const std::wstring& root, std::wstring_view relative) {
  if (!relative.empty() && relative.front() == L'\\') relative.remove_prefix(1);
  return root + std::wstring(relative);
}

// A path that is resolved against a current directory: relative (x), rooted
// on the current drive (\x) or relative to a drive's current directory (C:x).
bool NamesNoVolume(const std::wstring& path) {
  const PathParts parts = ClassifyPath(path);
  if (parts.form == PathForm::kNoVolume) return true;
  return parts.form == PathForm::kDrive && parts.rootEnd == 2 && path.size() > 2 &&
         path[2] != L'\\';
}

NTSTATUS RefuseCreate(NTSTATUS status) {
  KVLO_LOG(L"CreateCompletePath() failed %08x", StatusBits(status));
  return status;
}

}  // namespace

bool PathExists(std::wstring path, bool deniedCounts) {
  std::wstring ntPath;
  if (ToNtPath(std::move(path), ntPath) != STATUS_SUCCESS || ntPath.empty()) return false;
  CNtObjectName name(ntPath);
  if (!name.IsValid()) return false;
  FILE_BASIC_INFORMATION basic{};
  NTSTATUS status = ::NtQueryAttributesFile(name.Get(), &basic);
  if (status == STATUS_SUCCESS) return true;
  if (status == STATUS_ACCESS_DENIED || status == STATUS_SHARING_VIOLATION) return deniedCounts;
  return false;
}

NTSTATUS GetAttributes(std::wstring path, ULONG* attributes) {
  std::wstring ntPath;
  NTSTATUS status = attributes ? ToNtPath(std::move(path), ntPath) : STATUS_INVALID_PARAMETER;
  CHandle file;
  if (status == STATUS_SUCCESS) {
    status = OpenNtFile(ntPath, FILE_READ_ATTRIBUTES | SYNCHRONIZE, 0,
                        FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, file);
    if (status == STATUS_FILE_IS_A_DIRECTORY) {
      status = OpenNtFile(ntPath, FILE_READ_ATTRIBUTES | SYNCHRONIZE, 0,
                          FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, file);
    }
  }
  FILE_BASIC_INFORMATION basic{};
  if (status == STATUS_SUCCESS) status = QueryBasicInformation(file.Get(), basic);
  if (status != STATUS_SUCCESS) {
    KVLO_LOG(L"GetAttributes() failed %08x", StatusBits(status));
    return status;
  }
  *attributes = basic.FileAttributes;
  return STATUS_SUCCESS;
}

// The target and the base are converted to NT paths first, so every form
// names the same directories. Directories are created one after the other
// from the scan start on. The times and attributes of the mirrored source
// directories are written only after the whole chain exists: creating a
// directory changes the last-write time of the one that holds it.
NTSTATUS CreateCompletePath(const std::wstring& target, const std::wstring* base,
                            const std::wstring* source, std::wstring subFolder) {
  if (target.empty()) return RefuseCreate(STATUS_INVALID_PARAMETER);
  // Where a current directory would decide, the target says nothing.
  if (NamesNoVolume(target)) return RefuseCreate(STATUS_OBJECT_PATH_INVALID);
  std::wstring ntTarget;
  NTSTATUS status = ToNtPath(target, ntTarget);
  if (status != STATUS_SUCCESS) return RefuseCreate(status);
  if (PathExists(ntTarget, true)) return STATUS_SUCCESS;
  const PathParts parts = ClassifyPath(ntTarget);
  if (!parts.HasVolume()) return RefuseCreate(STATUS_OBJECT_PATH_INVALID);

  std::wstring sourceRoot;
  if (source != nullptr) {
    std::wstring ntSource;
    if (ToNtPath(*source, ntSource) == STATUS_SUCCESS) sourceRoot = VolumeWithBackslash(ntSource);
  }

  // Where the scan for missing directories starts, and from which index of
  // the target the text mirrors the source behind its root.
  size_t scan = parts.volumeEnd;
  size_t mapping = source != nullptr ? parts.volumeEnd : npos;
  if (base != nullptr) {
    std::wstring ntBase;
    if (ToNtPath(*base, ntBase) == STATUS_SUCCESS && ntBase.size() <= ntTarget.size() &&
        EqualIgnoringCase(std::wstring_view(ntTarget).substr(0, ntBase.size()), ntBase)) {
      scan = ntBase.size();
      mapping = ntBase.size();
    } else {
      // The base says nothing about this target: scan from its volume and
      // carry no times, since the mirrored part cannot be told.
      KVLO_LOG(L"CreateCompletePath() base '%s' is not part of '%s'", base->c_str(),
               target.c_str());
      mapping = npos;
    }
  }
  if (mapping != npos && !subFolder.empty()) {
    if (subFolder.front() != L'\\') ++mapping;
    mapping += subFolder.size();
  }

  struct CarriedTimes {
    CHandle directory;
    FILE_BASIC_INFORMATION basic;
    std::wstring path;
  };
  std::vector<CarriedTimes> carried;

  // STATUS_OBJECT_PATH_INVALID stands for "not finished": a directory that
  // cannot be created does not stop the scan, and the last result counts.
  status = STATUS_OBJECT_PATH_INVALID;
  size_t position = scan;
  for (;;) {
    size_t slash = ntTarget.find(L'\\', position);
    if (slash == npos) break;
    std::wstring directory = ntTarget.substr(0, slash + 1);
    bool last = slash + 1 >= ntTarget.size();
    if (!PathExists(directory, true)) {
      CHandle created;
      status = CreateNtDirectory(directory, created);
      if (status == STATUS_SUCCESS && !sourceRoot.empty() && mapping != npos &&
          mapping <= directory.size()) {
        FILE_BASIC_INFORMATION basic{};
        std::wstring mirrored = JoinPath(sourceRoot, std::wstring_view(directory).substr(mapping));
        if (ReadSourceDirectory(mirrored, basic)) {
          carried.push_back({std::move(created), basic, directory});
        }
      }
      if (last) break;
    }
    if (status == STATUS_SUCCESS && !last) status = STATUS_OBJECT_PATH_INVALID;
    position = slash + 1;
    if (status == STATUS_SUCCESS) break;
  }

  for (CarriedTimes& entry : carried) {
    NTSTATUS set = SetBasicInformation(entry.directory.Get(), entry.basic);
    if (set != STATUS_SUCCESS) {
      KVLO_LOG(L"NtSetInformationFile() '%s' %08x", entry.path.c_str(), StatusBits(set));
    }
  }
  return status;
}

NTSTATUS DeleteFile(std::wstring path) {
  std::wstring ntPath;
  NTSTATUS status = ToNtPath(std::move(path), ntPath);
  if (status == STATUS_SUCCESS) status = DeleteNamedObject(ntPath);
  if (status != STATUS_SUCCESS) KVLO_LOG(L"DeleteFile() failed %08x", StatusBits(status));
  return status;
}

namespace {

// Opens the entry `name` of the open `folder` for its delete, never through
// it (`options` add the kind), and tells whether the handle is a link and
// whether it is still the file listed (`expectedId`). 0 and `object` set;
// STATUS_OBJECT_NAME_NOT_FOUND when it is gone; STATUS_INVALID_PARAMETER for
// no folder, no id or a name with a backslash; or the failure.
NTSTATUS OpenEntryToDelete(HANDLE folder, const std::wstring& name, ULONG options,
                           const LARGE_INTEGER* expectedId, CHandle& object, bool* link,
                           bool* listed) {
  if (folder == nullptr || expectedId == nullptr || name.empty() ||
      name.find(L'\\') != std::wstring::npos) {
    return STATUS_INVALID_PARAMETER;
  }
  options |= FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT;
  NTSTATUS status =
      OpenNtFile(name, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
                 kShareAll, options, object, folder);
  if (status == STATUS_ACCESS_DENIED) {
    status = OpenNtFile(name, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll, options,
                        object, folder);
  }
  if (IsGone(status)) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (status != STATUS_SUCCESS) return status;
  FILE_ATTRIBUTE_TAG_INFORMATION tag{};
  IO_STATUS_BLOCK io{};
  status = AwaitIo(
      ::NtQueryInformationFile(object.Get(), &io, &tag, sizeof(tag), FileAttributeTagInformation),
      object.Get(), io);
  if (status != STATUS_SUCCESS) return status;
  *link = (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  KVLO_FILE_INTERNAL_INFORMATION internal{};
  status = AwaitIo(::NtQueryInformationFile(object.Get(), &io, &internal, sizeof(internal),
                                            FileInternalInformation),
                   object.Get(), io);
  if (status != STATUS_SUCCESS) return status;
  *listed = internal.IndexNumber.QuadPart == expectedId->QuadPart;
  return STATUS_SUCCESS;
}

// The delete of an entry opened by OpenEntryToDelete.
NTSTATUS DisposeEntry(HANDLE object) {
  FILE_BASIC_INFORMATION original{};
  const NTSTATUS status = QueryBasicInformation(object, original);
  if (status != STATUS_SUCCESS) return status;
  return DisposeOpenObject(object, original.FileAttributes);
}

}  // namespace

NTSTATUS DeleteEntry(HANDLE folder, const std::wstring& name, bool directory,
                     const LARGE_INTEGER* expectedId) {
  CHandle object;
  bool link = false;
  bool listed = false;
  NTSTATUS status =
      OpenEntryToDelete(folder, name, directory ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE,
                        expectedId, object, &link, &listed);
  if (status == STATUS_OBJECT_NAME_NOT_FOUND) return STATUS_SUCCESS;
  if (status != STATUS_SUCCESS) return status;
  // A link in the entry's place: the handle says so on Windows; where the
  // platform opened the link's target (Wine), that is another file than the
  // one listed.
  if (link || !listed) return STATUS_REPARSE_POINT_NOT_RESOLVED;
  // A file link the platform lists and opens as its target (Wine) has the
  // target's id: only the name read back tells.
  status = CheckEntryOpenedItself(folder, object.Get(), name);
  if (status != STATUS_SUCCESS) return status;
  return DisposeEntry(object.Get());
}

NTSTATUS DeleteLinkEntry(HANDLE folder, const std::wstring& name, const LARGE_INTEGER* expectedId) {
  CHandle object;
  bool link = false;
  bool listed = false;
  NTSTATUS status = OpenEntryToDelete(folder, name, 0, expectedId, object, &link, &listed);
  if (status == STATUS_OBJECT_NAME_NOT_FOUND) return STATUS_SUCCESS;
  if (status != STATUS_SUCCESS) return status;
  // Only a handle that carries the reparse attribute is the link itself; one
  // without it is what the link points to.
  if (!link || !listed) return STATUS_REPARSE_POINT_NOT_RESOLVED;
  return DisposeEntry(object.Get());
}

}  // namespace KVLO::Storage
