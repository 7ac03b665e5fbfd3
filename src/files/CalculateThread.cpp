/*
 * Totals what a backup pass will need while the source walk runs. InitializeThread clears the
 * outputs and stores the inputs. The body opens the base versions when any are set, walks the
 * volumes, and afterwards resets the base, the folder set and the walk's resources. Every selected
 * file adds its size to the plain total, and also to the new bytes unless an open base holds it
 * unchanged. A dated pass also skips repeats and totals target space by names, folders and
 * cluster-rounded copies. After each volume the total is published and checked against the free
 * space.
 */
#include "files/CalculateThread.h"

#include "core/CommunicationObject.h"
#include "core/LogFile.h"
#include "core/TextCase.h"
#include "files/ThreadBase.h"
#include "storage/NtPath.h"

KVLO_LOG_MODULE("CalculateThread");

namespace KVLO {

CCalculateThread::CCalculateThread()
    : CSourceWalkThread(L"CCalculateThread", ProgressCalculating, false) {}

CCalculateThread::~CCalculateThread() = default;

NTSTATUS CCalculateThread::InitializeThread(const SourceMap* sources,
                                            CVSSProtectionContainer* container,
                                            const ShadowIndexMap* shadowIndexes, uint64_t available,
                                            std::atomic<uint64_t>* total) {
  ReleaseWalkResources();
  // The outputs are cleared before validation, so a failed call keeps no pointer or space limit
  // from an earlier pass.
  m_total = nullptr;
  m_available = 0;
  m_needed = 0;
  if (total == nullptr) {
    KVLO_LOG(L"CCalculateThread::InitializeThread() invalid parameter %08x",
             STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  KVLO_RETURN_IF_FAILED(SetInputs(sources, container, shadowIndexes));
  m_total = total;
  m_available = available;
  return STATUS_SUCCESS;
}

NTSTATUS CCalculateThread::StartUpCalculateMethod() {
  if (m_sources == nullptr || m_total == nullptr) return STATUS_INVALID_PARAMETER;
  m_needed = 0;
  m_newBytes = 0;
  m_onTarget = 0;
  m_lastPath.clear();
  m_lastFolder.clear();
  m_folders.clear();
  if (m_baseVersions.Any() &&
      m_base.Open(m_versionsFolder, m_baseVersions, m_timeGrain) != STATUS_SUCCESS) {
    m_base.Reset();  // every file counts as new
  }
  NTSTATUS status = WalkVolumes();
  // The base and the folder set are dropped after the walk whatever its status.
  m_base.Reset();
  m_folders.clear();
  ReleaseWalkResources();
  return status;
}

bool CCalculateThread::Linkable(const std::wstring& relative,
                                const FILE_BOTH_DIR_INFORMATION& entry) {
  HANDLE folder = nullptr;
  std::wstring name;
  if (!m_base.Holds(relative, entry.LastWriteTime, entry.EndOfFile.QuadPart, entry.FileAttributes,
                    &folder, &name)) {
    return false;
  }
  // With no names limit, any file the base holds links. Otherwise the copy's link count must stay
  // below m_mostNames: with a limit of 5, a copy with 4 names links, but one with 5 counts as a
  // fresh copy.
  if (m_mostNames == 0) return true;
  // Near the limit of names a file may have: the writer copies a copy that
  // has them all.
  CHandle copy;
  if (m_base.OpenCopy(folder, name, entry.LastWriteTime, entry.EndOfFile.QuadPart,
                      entry.FileAttributes, copy) != STATUS_SUCCESS) {
    return false;
  }
  FILE_STANDARD_INFORMATION standard{};
  IO_STATUS_BLOCK io{};
  const NTSTATUS status = AwaitIo(::NtQueryInformationFile(copy.Get(), &io, &standard,
                                                           sizeof(standard),
                                                           FileStandardInformation),
                                  copy.Get(), io);
  return status == STATUS_SUCCESS && standard.NumberOfLinks < m_mostNames;
}

void CCalculateThread::CountFolders(const std::wstring& relative) {
  // The files of one folder come one after the other.
  const size_t last = relative.rfind(L'\\');
  // A file in the same folder as the previous one adds no folders. For A\B\f.txt the folder A\B
  // has length 3, so a next file A\B\g.txt returns here.
  if (last != std::wstring::npos && m_lastFolder.size() == last &&
      relative.compare(0, last, m_lastFolder) == 0) {
    return;
  }
  m_lastFolder.assign(relative, 0, last == std::wstring::npos ? 0 : last);
  // Walks outward from the innermost folder and stops at the first one already in the set, whose
  // parents went in with it. For A\B\f.txt, folder A\B (name B, 1 character) adds 1024 + cluster +
  // 98, then A adds the same.
  for (size_t slash = relative.rfind(L'\\'); slash != std::wstring::npos && slash != 0;
       slash = relative.rfind(L'\\', slash - 1)) {
    // Upper case makes names that differ only in case count once.
    if (!m_folders.insert(UpperCase(std::wstring_view(relative).substr(0, slash))).second) break;
    const size_t start = relative.rfind(L'\\', slash - 1);
    const size_t characters = start == std::wstring::npos ? slash : slash - start - 1;
    m_onTarget += kRecordBytes + m_clusterBytes + NameBytes(characters);
  }
}

NTSTATUS CCalculateThread::OnFileSelected(const SelectedFile& file) {
  const FILE_BOTH_DIR_INFORMATION& entry = *file.entry;
  const uint64_t size = static_cast<uint64_t>(entry.EndOfFile.QuadPart);
  const std::wstring& path = *file.devicePath;
  if (m_dated) {
    // A file two criteria select comes twice in a row: the writer does it once.
    if (path == m_lastPath) return STATUS_SUCCESS;
    m_lastPath = path;
  }
  m_needed += size;
  // Neither dated nor with a base: every byte is new, and no relative path is needed.
  if (!m_dated && !m_base.IsOpen()) {
    m_newBytes += size;
    return STATUS_SUCCESS;
  }
  // Where the writing thread puts the file below the version folder: the
  // volume-letter prefix, then the path below the source root.
  size_t skip = m_deviceRoot.size();
  // The separator after a root without a trailing backslash is skipped too. Root \R (2 characters)
  // and path \R\A\f give skip 3 and relative A\f, prefixed with the letter and _ when the
  // volume-prefix flag is set.
  if (skip > 0 && m_deviceRoot.back() != L'\\') ++skip;
  std::wstring relative;
  if ((m_flags & ParameterVolumePrefix) && !m_volumeLetter.empty()) relative = m_volumeLetter + L"_";
  if (skip < path.size()) relative.append(path, skip, std::wstring::npos);
  const bool linked = m_base.IsOpen() && Linkable(relative, entry);
  if (!linked) m_newBytes += size;
  if (!m_dated) return STATUS_SUCCESS;
  CountFolders(relative);
  // The file's own name entry counts even when it is linked.
  const size_t slash = relative.rfind(L'\\');
  m_onTarget += NameBytes(slash == std::wstring::npos ? relative.size()
                                                       : relative.size() - slash - 1);
  if (!linked) {
    // A copied file takes its data rounded up to the cluster plus a record: 5000 bytes with
    // 4096-byte clusters takes 8192 + 1024.
    m_onTarget += (size + m_clusterBytes - 1) / m_clusterBytes * m_clusterBytes + kRecordBytes;
  }
  return STATUS_SUCCESS;
}

NTSTATUS CCalculateThread::AfterVolume(NTSTATUS status) {
  // Zero available means no check. The running total is stored after each volume whether or not it
  // fits.
  if (m_available != 0 && m_needed > m_available) {
    KVLO_LOG(L"StartUpCalculateMethod avaiable %I64u needed %I64u", m_available, m_needed);
    status = STATUS_DISK_FULL;
  }
  m_total->store(m_needed);
  return status;
}

}  // namespace KVLO
