// The background thread that turns the job into backup passes: it loads the
// job, waits until the job's target device is present or it is told to
// start, runs one pass, reports the result to the history and the main
// window, and starts over. It ends only when it is told to stop, or with
// the process.
//
// Three auto-reset events drive it: start-now (the main window's start
// command, the watcher after a change, a later instance, and shutdown),
// configuration-changed (a runnable job was saved) and stop (shutdown).
//
// A target that is already present when the device wait begins is not
// announced by the wait (it reports arrivals only); the wait's last look
// when start-now ends it finds such a target, so an explicit start runs the
// pass on it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/Handles.h"
#include "core/Platform.h"
#include "core/ThreadObject.h"
#include "devices/DiskMgmt.h"
#include "engine/Worker.h"

namespace KVLO {

class CConfiguration;
class CEventMedium;

class CWorkerThread : public CThreadObject {
 public:
  // Pause once at the start, before each pass, and after a search that ended
  // without the device (which also paces a search that fails at once).
  static constexpr DWORD kStartPauseMs = 150;
  static constexpr DWORD kPassPauseMs = 1000;
  static constexpr DWORD kRetryPauseMs = 1000;
  // How long the destructor lets a signalled thread end before it is cut
  // off: a cancelled pass settles and closes its threads within this.
  static constexpr DWORD kEndWaitMs =
      CMainWorker::kCancelSettleMs + 3 * CMainWorker::kCloseGraceMs + 1500;

  // The services the loop uses; tests replace them.
  struct Setup {
    // The job; null: the process's.
    CConfiguration* configuration = nullptr;
    // Where passes are recorded; null: the process's history.
    CEventMedium* history = nullptr;
    // The devices the target is searched among; null: the process's.
    CDiskMgmt::CMember* disks = nullptr;
    // The pass's services; a null `disks` there means the devices above.
    CMainWorker::Setup pass;
  };

  CWorkerThread();
  explicit CWorkerThread(Setup setup);
  // Closes the events. A thread that still runs is told to stop and waited
  // for (kEndWaitMs, then cut off), so it never outlives the object.
  ~CWorkerThread() override;

  // Creates the three events. 0, or STATUS_UNSUCCESSFUL (logged) when one of
  // them could not be created.
  virtual NTSTATUS InitializeThread();
  // Sets the stop event, then the start-now event (each when it exists).
  virtual void SignalStop();
  virtual NTSTATUS Initialize();
  virtual void Uninitialize();
  virtual void OnInitialize();
  // Closes, then creates start-now, configuration-changed and stop; stops
  // at the first failure and returns its status.
  virtual NTSTATUS CreateEvents();
  virtual void CloseEvents();

  // Creates the thread (suspended when asked) running the loop. 0 or the
  // Win32 error.
  DWORD CreateLoopThread(bool suspended);
  // The thread routine: the loop of the object `parameter`;
  // STATUS_INVALID_PARAMETER for none.
  static DWORD WINAPI Routine(void* parameter);

  // The loop itself; its status is the thread's exit code:
  // STATUS_REQUEST_ABORTED when stopped, or the failed wait's status.
  NTSTATUS GetTargetDeviceName();

  HANDLE StartNowEvent() const { return m_startNowEvent.Get(); }
  HANDLE ConfigChangedEvent() const { return m_configChangedEvent.Get(); }
  HANDLE StopEvent() const { return m_stopEvent.Get(); }

 private:
  // The loop's copy of the job.
  struct Job {
    std::wstring devicePath;
    uint64_t deviceOffset = 0;
    int32_t instruction = 0;
    uint16_t parameter = 0;
    std::wstring subfolder;
    std::vector<std::wstring> criteria;
    std::vector<std::wstring> commands;
    bool commandsHeld = false;
    int32_t keepVersions = 0;
    bool runnable = false;
  };

  // Reads the job into `job`; on failure `job` keeps what it had.
  void Reload(Job& job);
  // The device search over the loop's two handles.
  NTSTATUS Search(const Job& job, std::wstring& found, ULONG mode);
  // Whether the stop event is signalled (consuming it), or cannot be tested.
  bool StopRequested();
  // A pass begins and ends: recorded in the history, published in the
  // shared state and posted to the main window, always in pairs.
  void AnnounceStart(const Job& job);
  void AnnounceEnd(NTSTATUS status, uint32_t failedFiles);
  // A start request or a failed wait without the device: a pass that ends
  // at once with STATUS_NO_SUCH_DEVICE.
  void ReportNoDevice(const Job& job);
  void RunPass(const Job& job, const std::wstring& found);

  CConfiguration& m_configuration;
  CEventMedium& m_history;
  CDiskMgmt m_disks;
  CMainWorker m_pass;
  CHandle m_startNowEvent;
  CHandle m_configChangedEvent;
  CHandle m_stopEvent;
};

}  // namespace KVLO
