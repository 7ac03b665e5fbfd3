/*
 * Looks for a copy of a source file in up to two earlier versions, a base and a partial one, that
 * matches it in last-write time within a grain, in size and in compared attributes. Open opens the
 * versions folder, and OpenSource opens each named version relative to it. Each version is checked
 * by its id and must not be a reparse point; it then becomes the root of that source's chain.
 * Holds asks the base first and then the partial version: the chain reaches the directory, the
 * listing answers from one listing, and Same compares. OpenCopy then opens the hit and checks it
 * again against the file itself.
 */
#include "files/VersionBase.h"

#include "core/LogFile.h"
#include "core/Status.h"
#include "storage/NtPath.h"

KVLO_LOG_MODULE("VersionBase");

namespace KVLO {

namespace {

// The id and attributes are written even on failure, but callers use them only when the status is
// success.
NTSTATUS QueryFolderId(HANDLE folder, LARGE_INTEGER* id, ULONG* attributes) {
  KVLO_FILE_INTERNAL_INFORMATION internal{};
  FILE_ATTRIBUTE_TAG_INFORMATION tag{};
  IO_STATUS_BLOCK io{};
  NTSTATUS status = AwaitIo(
      ::NtQueryInformationFile(folder, &io, &internal, sizeof(internal), FileInternalInformation),
      folder, io);
  if (status == STATUS_SUCCESS) {
    status = AwaitIo(
        ::NtQueryInformationFile(folder, &io, &tag, sizeof(tag), FileAttributeTagInformation),
        folder, io);
  }
  *id = internal.IndexNumber;
  *attributes = tag.FileAttributes;
  return status;
}

}  // namespace

void CVersionBase::Source::Reset() {
  listing.Reset();
  chain.Reset();
  folder.clear();
  passStart = 0;
}

NTSTATUS CVersionBase::OpenSource(HANDLE versionsFolder, const std::wstring& ntVersionsFolder,
                                  const VersionFolder& version, Source& source) {
  source.Reset();
  // The listed folder itself, relative to the held versions folder and
  // checked by its id, becomes the chain's root (not shared for delete): it
  // is never opened again by path.
  CHandle listed;
  // Opened without delete sharing, so while it is held no other handle can open the folder for
  // delete or rename.
  NTSTATUS status = OpenNtFile(
      version.name, FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
      FILE_SHARE_READ | FILE_SHARE_WRITE,
      FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT |
          FILE_SYNCHRONOUS_IO_NONALERT,
      listed, versionsFolder);
  LARGE_INTEGER id{};
  ULONG attributes = 0;
  if (status == STATUS_SUCCESS) status = QueryFolderId(listed.Get(), &id, &attributes);
  // A different id means another folder now stands at the listed name; a reparse point is refused
  // as well.
  if (status == STATUS_SUCCESS &&
      (id.QuadPart != version.id.QuadPart || (attributes & FILE_ATTRIBUTE_REPARSE_POINT))) {
    status = STATUS_OBJECT_TYPE_MISMATCH;
  }
  // The path is built before the status check so that the failure log can name it.
  const std::wstring folder = ntVersionsFolder + version.name + L"\\";
  if (status == STATUS_SUCCESS) source.chain.AdoptRoot(folder, std::move(listed));
  if (status != STATUS_SUCCESS) {
    KVLO_LOG(L"version '%s' not built on %08x", folder.c_str(), StatusBits(status));
    source.Reset();
    return status;
  }
  source.folder = folder;
  source.passStart = version.passStart;
  return STATUS_SUCCESS;
}

NTSTATUS CVersionBase::Open(const std::wstring& ntVersionsFolder, const BaseVersions& versions,
                            LONGLONG timeGrain) {
  Reset();
  // When no version is named, nothing is opened.
  if (!versions.Any()) return STATUS_OBJECT_NAME_NOT_FOUND;
  std::wstring root = ntVersionsFolder;
  if (root.empty()) return STATUS_OBJECT_NAME_INVALID;
  // The trailing backslash makes root + name + "\" a proper folder path.
  if (root.back() != L'\\') root += L'\\';
  CHandle versionsFolder;
  NTSTATUS status = OpenVersionsFolder(root, false, versionsFolder);
  if (status != STATUS_SUCCESS) return status;
  const VersionFolder* wanted[2] = {&versions.base, &versions.partial};
  // This is the status to report when no version opens. Success always overwrites it; a failure
  // only replaces the starting not-found. For example, base failing with X and partial failing
  // with Y returns X, and base failing while partial succeeds returns success.
  NTSTATUS first = STATUS_OBJECT_NAME_NOT_FOUND;
  for (int i = 0; i < 2; ++i) {
    if (wanted[i]->name.empty()) continue;
    status = OpenSource(versionsFolder.Get(), root, *wanted[i], m_sources[i]);
    if (status == STATUS_SUCCESS || first == STATUS_OBJECT_NAME_NOT_FOUND) first = status;
  }
  if (!IsOpen()) return first;
  // The grain is set only when at least one version is open; Reset returns it to 0.
  m_grain = timeGrain;
  return STATUS_SUCCESS;
}

void CVersionBase::Reset() {
  for (Source& source : m_sources) source.Reset();
  m_grain = 0;
  m_lastPassStart = 0;
}

bool CVersionBase::Same(LARGE_INTEGER lastWrite, LONGLONG size, ULONG attributes,
                        LARGE_INTEGER copyWrite, LONGLONG copySize, ULONG copyAttributes) const {
  // Absolute difference of the two times. For example, 1000 against 1015 with a grain of 20 gives
  // 15, which is within the grain.
  const LONGLONG apart = copyWrite.QuadPart > lastWrite.QuadPart
                             ? copyWrite.QuadPart - lastWrite.QuadPart
                             : lastWrite.QuadPart - copyWrite.QuadPart;
  return apart <= m_grain && size == copySize &&
         (attributes & kComparedAttributes) == (copyAttributes & kComparedAttributes);
}

bool CVersionBase::SourceHolds(Source& source, const std::wstring& relative,
                               LARGE_INTEGER lastWrite, LONGLONG size, ULONG attributes,
                               HANDLE* folder, std::wstring* name) {
  if (!source.IsOpen()) return false;
  const std::wstring path = source.folder + relative;
  HANDLE held = nullptr;
  // If the chain cannot reach the directory, this version does not hold the file.
  if (source.chain.Reach(path, false, nullptr, 0, &held, nullptr) != STATUS_SUCCESS) return false;
  LARGE_INTEGER copyWrite{};
  // kMissing and kUnknown both mean not held here, so the next source is asked.
  if (source.listing.Find(path, held, &copyWrite) != CTargetListing::Answer::kFile) return false;
  if (!Same(lastWrite, size, attributes, copyWrite, source.listing.LastSize(),
            source.listing.LastAttributes())) {
    return false;
  }
  *folder = held;
  // The name is the last component only, because relative may contain subfolders.
  name->assign(path, path.rfind(L'\\') + 1, std::wstring::npos);
  // Remembers which version's pass start goes with this hit.
  m_lastPassStart = source.passStart;
  return true;
}

bool CVersionBase::Holds(const std::wstring& relative, LARGE_INTEGER lastWrite, LONGLONG size,
                         ULONG attributes, HANDLE* folder, std::wstring* name) {
  if (relative.empty()) return false;
  // m_sources[0] holds the base and is tried before the partial version.
  for (Source& source : m_sources) {
    if (SourceHolds(source, relative, lastWrite, size, attributes, folder, name)) return true;
  }
  return false;
}

NTSTATUS CVersionBase::OpenCopy(HANDLE folder, const std::wstring& name, LARGE_INTEGER lastWrite,
                                LONGLONG size, ULONG attributes, CHandle& file) const {
  CHandle opened;
  NTSTATUS status = OpenNtFile(
      name, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, opened,
      folder);
  if (status != STATUS_SUCCESS) return status;
  // One question for times, size and attributes.
  FILE_NETWORK_OPEN_INFORMATION info{};
  IO_STATUS_BLOCK io{};
  status = AwaitIo(::NtQueryInformationFile(opened.Get(), &io, &info, sizeof(info),
                                            FileNetworkOpenInformation),
                   opened.Get(), io);
  if (status != STATUS_SUCCESS) return status;
  // The check is repeated on the file itself, since the listing was made earlier; directories and
  // reparse points are refused.
  if ((info.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) ||
      !Same(lastWrite, size, attributes, info.LastWriteTime, info.EndOfFile.QuadPart,
            info.FileAttributes)) {
    return STATUS_OBJECT_TYPE_MISMATCH;
  }
  // `file` is set only on success.
  file = std::move(opened);
  return STATUS_SUCCESS;
}

}  // namespace KVLO
