/*
 * Runs the helper copying thread. Start ends any earlier thread and starts Body. HandOver queues
 * up to kWaitingJobs jobs under the lock and wakes a sleeping thread. Body copies the jobs in
 * order through the supplied function and stores failures for TakeFailures. Finish sets the stop
 * flag, wakes the thread and waits for it to end.
 */
#include "files/CopyHelper.h"

#include "core/LogFile.h"
#include "core/NativeEvent.h"
#include "core/Status.h"

KVLO_LOG_MODULE("CopyHelper");

namespace KVLO {

CCopyHelper::CCopyHelper() : m_copier(kBufferBytes) {}

CCopyHelper::~CCopyHelper() { Finish(); }

NTSTATUS CCopyHelper::Start(CopyFunction copy) {
  Finish();
  m_copy = std::move(copy);
  // The event survives restarts and is created only by the first Start.
  NTSTATUS status = m_work ? STATUS_SUCCESS : CreateNativeEvent(m_work, false, false);
  if (status == STATUS_SUCCESS) {
    m_stop = false;
    const DWORD error =
        CreateUserThread(0, 0, 0, ThreadRoutine<CCopyHelper, &CCopyHelper::Body>, this);
    if (error != 0) status = StatusFromWin32Error(error);
  }
  if (status != STATUS_SUCCESS) {
    KVLO_LOG(L"CCopyHelper::Start() %08x, one copying thread", status);
    return status;
  }
  CLock lock(m_lock);
  m_running = true;
  return STATUS_SUCCESS;
}

bool CCopyHelper::HandOver(Job& job) {
  bool wake = false;
  {
    CLock lock(m_lock);
    if (!m_running || m_jobs.size() >= kWaitingJobs) return false;
    m_jobs.push_back(std::move(job));
    // A thread at work finds the job without being woken.
    wake = m_sleeping;
    m_sleeping = false;
  }
  if (wake) ::NtSetEvent(m_work.Get(), nullptr);
  return true;
}

std::vector<CCopyHelper::Failure> CCopyHelper::TakeFailures() {
  CLock lock(m_lock);
  std::vector<Failure> failures;
  failures.swap(m_failures);
  return failures;
}

void CCopyHelper::Finish() {
  if (!GetHandle()) return;
  {
    CLock lock(m_lock);
    m_stop = true;
  }
  ::NtSetEvent(m_work.Get(), nullptr);
  // The jobs end by themselves, sooner on a cancellation.
  Close(INFINITE);
  CLock lock(m_lock);
  m_running = false;
}

NTSTATUS CCopyHelper::Body() {
  for (;;) {
    Job job;
    bool taken = false;
    {
      CLock lock(m_lock);
      if (!m_jobs.empty()) {
        job = std::move(m_jobs.front());
        m_jobs.pop_front();
        taken = true;
      } else if (m_stop) {
        m_folder.Reset();
        return STATUS_SUCCESS;
      } else {
        m_sleeping = true;
      }
    }
    // m_sleeping was set under the lock before this wait, so a job handed over in between sets the
    // auto-reset event and the wait returns at once.
    if (!taken) {
      ::NtWaitForSingleObject(m_work.Get(), FALSE, nullptr);
      continue;
    }
    // A job without its own folder handle reuses the previous one.
    if (job.folder) m_folder = std::move(job.folder);
    std::wstring path;
    const NTSTATUS status = m_copy(job, m_copier, m_folder.Get(), &path);
    if (status != STATUS_SUCCESS) {
      CLock lock(m_lock);
      // An empty path from the copy function falls back to the job's target.
      m_failures.push_back(Failure{status, path.empty() ? job.target : std::move(path)});
    }
  }
}

}  // namespace KVLO
