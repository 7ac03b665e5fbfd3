#include "files/CopyThread.h"

#include "core/LogFile.h"
#include "storage/Storage.h"

KVLO_LOG_MODULE("CopyThread");

namespace KVLO {

CCopyThread::CCopyThread(CTemplateSource& templates, ULONG bufferBytes)
    : CWriterThread(L"CCopyThread", templates, bufferBytes) {}

CCopyThread::~CCopyThread() = default;

NTSTATUS CCopyThread::Run() {
  if (m_queue == nullptr) return STATUS_INVALID_PARAMETER;
  std::wstring relative = GetTargetSubFolder(m_flags);
  relative += std::wstring(kTemplateYear) + kTemplateMonth + kTemplateDay + L"\\";
  KVLO_RETURN_IF_FAILED(ExpandTemplates(relative, m_templates));
  if (Storage::PathExists(m_targetPath + relative, true)) {
    relative.pop_back();
    relative += std::wstring(kTemplateHour) + kTemplateMinute + kTemplateSecond + L"\\";
    KVLO_RETURN_IF_FAILED(ExpandTemplates(relative, m_templates));
    // Each pass its own folder, also within one second.
    const std::wstring timed = relative.substr(0, relative.size() - 1);
    for (int n = 2; Storage::PathExists(m_targetPath + relative, true); ++n) {
      if (n > 9999) return STATUS_OBJECT_NAME_COLLISION;
      relative = timed + L"-" + std::to_wstring(n) + L"\\";
    }
  }
  KVLO_RETURN_IF_FAILED(SetUpTargetFolder(relative, true));
  return ConsumeQueue(false, STATUS_SUCCESS);
}

}  // namespace KVLO
