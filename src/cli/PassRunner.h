// The thread on which the runner's pass runs, so that the runner's own
// thread stays free to print progress. One StartUp call per thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/ThreadObject.h"
#include "engine/Configuration.h"
#include "engine/Worker.h"

namespace KVLO {

class CPassThread : public CThreadObject {
 public:
  // `worker` and `job` must outlive the thread.
  CPassThread(CMainWorker& worker, const JobConfiguration& job, std::wstring target)
      : m_worker(worker), m_job(job), m_target(std::move(target)) {}

  // Creates and starts the thread. 0 or the Win32 error in the status layout.
  NTSTATUS Start();
  // The thread's body: one StartUp with the job's instruction, criteria,
  // subfolder, commands and parameter against the found target.
  NTSTATUS Body();

 private:
  CMainWorker& m_worker;
  const JobConfiguration& m_job;
  std::wstring m_target;
};

// The progress of a pass as the runner shows it: what the writing thread
// reported last (kept by a progress callback) and the pass's figures.
class CProgressBoard {
 public:
  // Installs the board's callback into the shared state (and removes it
  // again on destruction). One board at a time.
  CProgressBoard();
  ~CProgressBoard();
  CProgressBoard(const CProgressBoard&) = delete;
  CProgressBoard& operator=(const CProgressBoard&) = delete;

  // "  37%  files 120  <current path>"
  std::wstring Line(const CMainWorker::Progress& progress) const;
  // Files the pass could not handle (reported by the threads).
  uint64_t FailedFiles() const;
};

}  // namespace KVLO
