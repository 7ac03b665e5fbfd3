#include "files/CalculateThread.h"

#include "core/CommunicationObject.h"
#include "core/LogFile.h"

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
  NTSTATUS status = WalkVolumes();
  ReleaseWalkResources();
  return status;
}

NTSTATUS CCalculateThread::OnFileSelected(const SelectedFile& file) {
  m_needed += static_cast<uint64_t>(file.entry->EndOfFile.QuadPart);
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
