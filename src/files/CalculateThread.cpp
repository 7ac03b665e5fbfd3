#include "files/CalculateThread.h"

#include "core/CommunicationObject.h"
#include "core/LogFile.h"
#include "files/ThreadBase.h"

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
  if (!m_baseFolder.empty() && m_base.Open(m_baseFolder, m_timeGrain) != STATUS_SUCCESS) {
    m_base.Reset();  // every file counts as new
  }
  NTSTATUS status = WalkVolumes();
  m_base.Reset();
  ReleaseWalkResources();
  return status;
}

NTSTATUS CCalculateThread::OnFileSelected(const SelectedFile& file) {
  const FILE_BOTH_DIR_INFORMATION& entry = *file.entry;
  const uint64_t size = static_cast<uint64_t>(entry.EndOfFile.QuadPart);
  m_needed += size;
  if (!m_base.IsOpen()) {
    m_newBytes += size;
    return STATUS_SUCCESS;
  }
  // Where the writing thread puts the file below the version folder: the
  // volume-letter prefix, then the path below the source root.
  const std::wstring& path = *file.devicePath;
  size_t skip = m_deviceRoot.size();
  if (skip > 0 && m_deviceRoot.back() != L'\\') ++skip;
  std::wstring relative;
  if ((m_flags & ParameterVolumePrefix) && !m_volumeLetter.empty()) relative = m_volumeLetter + L"_";
  if (skip < path.size()) relative.append(path, skip, std::wstring::npos);
  HANDLE folder = nullptr;
  std::wstring name;
  if (!m_base.Holds(relative, entry.LastWriteTime, entry.EndOfFile.QuadPart, entry.FileAttributes,
                    &folder, &name)) {
    m_newBytes += size;
  }
  return STATUS_SUCCESS;
}

NTSTATUS CCalculateThread::AfterVolume(NTSTATUS status) {
  if (m_available != 0 && m_needed > m_available) {
    KVLO_LOG(L"StartUpCalculateMethod avaiable %I64u needed %I64u", m_available, m_needed);
    status = STATUS_DISK_FULL;
  }
  m_total->store(m_needed);
  return status;
}

}  // namespace KVLO
