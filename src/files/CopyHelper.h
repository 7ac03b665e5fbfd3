// The second copying thread of a writing thread: small files whose target
// folder exists already are handed to it, and the writing thread goes on with
// the next element. It creates no folder and reports nothing itself: its
// failures go back to the writing thread, which reports them.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "core/Handles.h"
#include "core/ThreadObject.h"
#include "core/ThreadQueue.h"
#include "files/FileCopy.h"

namespace KVLO {

class CCopyHelper : public CThreadObject {
 public:
  // The files it takes fit in its buffer.
  static constexpr ULONG kBufferBytes = 1024 * 1024;
  // Files handed over and not yet taken, at most.
  static constexpr size_t kWaitingJobs = 4;

  struct Job {
    std::wstring source;  // NT path
    std::wstring target;  // NT path of the final name
    FileRecord record;
    bool replace;
    // A handle of its own to the folder of `target`, when it is another one
    // than the last job's (the writing thread's folder may be closed by the
    // time the job is taken).
    CHandle folder;
  };
  struct Failure {
    NTSTATUS status;
    std::wstring path;
  };
  // Copies one job with the given copier and the thread's handle of the
  // target folder: 0, or the failure and the path it belongs to.
  using CopyFunction =
      std::function<NTSTATUS(const Job&, CFileCopier&, HANDLE folder, std::wstring* path)>;

  CCopyHelper();
  // Ends the thread after the jobs handed over (Finish).
  ~CCopyHelper() override;

  // Starts the thread. A failure (no event, no thread) leaves it stopped:
  // HandOver then refuses every job and the writing thread copies alone.
  NTSTATUS Start(CopyFunction copy);
  // Hands `job` over: false when the thread does not run or kWaitingJobs
  // are waiting already (the caller copies it itself).
  bool HandOver(Job& job);
  // Takes the failures collected so far.
  std::vector<Failure> TakeFailures();
  // Returns once every job handed over is done and the thread has ended.
  void Finish();

 private:
  NTSTATUS Body();

  CopyFunction m_copy;
  CFileCopier m_copier;
  CHandle m_folder;  // the folder of the last job's target; closed when the thread ends
  CCriticalSection m_lock;
  CHandle m_work;  // auto-reset: a job was handed over, or the thread is to end
  std::deque<Job> m_jobs;
  std::vector<Failure> m_failures;
  bool m_running = false;
  bool m_stop = false;
  bool m_sleeping = false;  // the thread waits for m_work
};

}  // namespace KVLO
