/*
 * Without a queue the body fails at once; otherwise it takes the subfolder from the flags, expands
 * templates only when that subfolder is not empty, prepares the target folder and then consumes
 * the queue.
 */
#include "files/AddThread.h"

#include "core/LogFile.h"

KVLO_LOG_MODULE("AddThread");

namespace KVLO {

CAddThread::CAddThread(CTemplateSource& templates, ULONG bufferBytes)
    : CWriterThread(L"CAddThread", templates, bufferBytes) {}

CAddThread::~CAddThread() = default;

NTSTATUS CAddThread::Run() {
  if (m_queue == nullptr) return STATUS_INVALID_PARAMETER;
  std::wstring relative = GetTargetSubFolder(m_flags);
  if (!relative.empty()) KVLO_RETURN_IF_FAILED(ExpandTemplates(relative, m_templates));
  KVLO_RETURN_IF_FAILED(SetUpTargetFolder(relative, false));
  return ConsumeQueue(true, STATUS_SUCCESS);
}

}  // namespace KVLO
