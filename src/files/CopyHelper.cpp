#include "files/CopyHelper.h"

#include <iterator>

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
    if (!m_running || m_jobs.size() - (m_busy ? 1 : 0) >= kWaitingJobs) return false;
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
  m_busy = false;
}

std::vector<CCopyHelper::Job> CCopyHelper::TakeUnfinished() {
  CLock lock(m_lock);
  if (m_running) return {};
  std::vector<Job> jobs(std::make_move_iterator(m_jobs.begin()),
                        std::make_move_iterator(m_jobs.end()));
  m_jobs.clear();
  if (!jobs.empty()) {
    KVLO_LOG(L"CCopyHelper %u files left to the writing thread", static_cast<unsigned>(jobs.size()));
  }
  return jobs;
}

NTSTATUS CCopyHelper::Body() {
  for (;;) {
    Job* job = nullptr;
    {
      CLock lock(m_lock);
      if (!m_jobs.empty()) {
        // The job stays in the list until it is finished: a thread that
        // fails in it leaves it for the writing thread.
        m_busy = true;
        job = &m_jobs.front();
      } else if (m_stop) {
        m_folder.Reset();
        return STATUS_SUCCESS;
      } else {
        m_sleeping = true;
      }
    }
    if (job == nullptr) {
      ::NtWaitForSingleObject(m_work.Get(), FALSE, nullptr);
      continue;
    }
    if (job->folder) m_folder = std::move(job->folder);
    std::wstring path;
    NTSTATUS status = STATUS_SUCCESS;
    try {
      status = m_copy(*job, m_copier, m_folder.Get(), &path);
      CLock lock(m_lock);
      if (status != STATUS_SUCCESS) {
        m_failures.push_back(Failure{status, path.empty() ? job->target : std::move(path)});
      }
      m_jobs.pop_front();
      m_busy = false;
    } catch (...) {
      // No more jobs for this thread: what it holds goes back to the writer.
      CLock lock(m_lock);
      m_running = false;
      m_busy = false;
      m_folder.Reset();
      KVLO_LOG(L"CCopyHelper copying thread failed, %u files left to the writing thread",
               static_cast<unsigned>(m_jobs.size()));
      return STATUS_UNHANDLED_EXCEPTION;
    }
  }
}

}  // namespace KVLO
