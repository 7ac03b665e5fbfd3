// The writing thread that keeps one copy of the sources below the target
// folder up to date: a file missing at the target is copied, a target older
// than its source is replaced, anything else is left alone.
#pragma once

#include "files/WriterThread.h"

namespace KVLO {

class CAddThread : public CWriterThread {
 public:
  explicit CAddThread(CTemplateSource& templates = CTemplateSource::System(),
                      ULONG bufferBytes = CFileCopier::kDefaultBufferBytes);
  ~CAddThread() override;

  // Thread body: the set-up's failure, or the consumer loop's result.
  NTSTATUS Run();
  static DWORD WINAPI ThreadProc(void* parameter) {
    return ThreadRoutine<CAddThread, &CAddThread::Run>(parameter);
  }
};

}  // namespace KVLO
