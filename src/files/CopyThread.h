// The writing thread that makes a fresh, complete copy on every pass, into a
// folder of its own named after the date (after date and time when a folder
// of that date exists already, with "-2", "-3", ... behind the time when
// that one exists too: passes within one second).
#pragma once

#include "files/WriterThread.h"

namespace KVLO {

class CCopyThread : public CWriterThread {
 public:
  explicit CCopyThread(CTemplateSource& templates = CTemplateSource::System(),
                       ULONG bufferBytes = CFileCopier::kDefaultBufferBytes);
  ~CCopyThread() override;

  // Thread body: the set-up's failure, or the consumer loop's result.
  NTSTATUS Run();
  static DWORD WINAPI ThreadProc(void* parameter) {
    return ThreadRoutine<CCopyThread, &CCopyThread::Run>(parameter);
  }
};

}  // namespace KVLO
