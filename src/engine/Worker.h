// One backup pass: the job's commands before it, the sources grouped by
// volume, a shadow copy per source volume, the space calculation, the
// enumeration and the writing thread side by side, the commands after it.
// Runs on the calling thread (the worker loop's, or the runner's) and ends
// with one status; everything it creates lives for one StartUp call.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/Platform.h"
#include "devices/DiskMgmt.h"
#include "devices/VSSWorker.h"
#include "devices/VssComponentsFactory.h"
#include "files/FileElement.h"

namespace KVLO {

class CTemplateSource;
class CThreadObject;

class CMainWorker {
 public:
  // How long the pass lets its threads see a cancellation before it closes
  // them, and the grace time of each Close.
  static constexpr DWORD kCancelSettleMs = 2500;
  static constexpr DWORD kCloseGraceMs = 2000;

  // The services a pass uses; tests replace them.
  struct Setup {
    // Device catalogue and volume space; null: the process's.
    CDiskMgmt* disks = nullptr;
    // How shadow copies are made; null: the system's.
    CVssComponentsFactory* shadowCopies = nullptr;
    // Date and time for the dated folder; null: the system clock.
    CTemplateSource* clock = nullptr;
    // The entry that divides the commands before the pass from those after
    // it; empty: the resource library's text for it.
    std::wstring separator;
  };

  // What the pass has done so far; read from any thread while StartUp runs
  // (and after it: the figures of the last pass).
  struct Progress {
    uint64_t files = 0;        // files the writing thread has finished (copied or up to date)
    uint64_t bytesDone = 0;    // their bytes
    uint64_t bytesNeeded = 0;  // what the space calculation has totalled so far
  };

  CMainWorker();
  explicit CMainWorker(Setup setup);
  virtual ~CMainWorker();
  CMainWorker(const CMainWorker&) = delete;
  CMainWorker& operator=(const CMainWorker&) = delete;

  // One pass. `targetRoot` is the found target (no final backslash needed),
  // `instruction` one of the Instruction* values, `parameter` the Parameter*
  // bits. STATUS_INVALID_PARAMETER without a target; otherwise the backup's
  // status when it is not 0, else the post-commands' status.
  NTSTATUS StartUp(int32_t instruction, const std::vector<std::wstring>& criteria,
                   const std::wstring& targetRoot, const std::wstring& subfolder,
                   const std::vector<std::wstring>& commands, uint16_t parameter);

  // Groups the criteria by source volume, keyed by volume GUID name.
  NTSTATUS BuildOperatingInstructions(const std::vector<std::wstring>& criteria,
                                      SourceMap& instructions);

  Progress GetProgress() const;

 private:
  Setup m_setup;
};

}  // namespace KVLO
