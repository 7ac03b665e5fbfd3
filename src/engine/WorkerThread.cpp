#include "engine/WorkerThread.h"

#include <utility>

#include "core/CommunicationObject.h"
#include "core/LogFile.h"
#include "core/NativeEvent.h"
#include "core/Status.h"
#include "engine/Configuration.h"
#include "history/EventMedium.h"

KVLO_LOG_MODULE("WorkerThread");

namespace KVLO {

namespace {

CMainWorker::Setup PassSetup(CMainWorker::Setup pass, CDiskMgmt& disks, CEventMedium& history) {
  if (pass.disks == nullptr) pass.disks = &disks;
  if (pass.history == nullptr) pass.history = &history;
  return pass;
}

}  // namespace

CWorkerThread::CWorkerThread() : CWorkerThread(Setup{}) {}

CWorkerThread::CWorkerThread(Setup setup)
    : m_configuration(setup.configuration ? *setup.configuration : CConfiguration::Instance()),
      m_history(setup.history ? *setup.history : CEventMedium::Instance()),
      m_disks(setup.disks ? CDiskMgmt(*setup.disks) : CDiskMgmt()),
      m_pass(PassSetup(std::move(setup.pass), m_disks, m_history)) {}

CWorkerThread::~CWorkerThread() {
  if (m_thread.IsValid() && IsRunning()) {
    SignalStop();
    Close(kEndWaitMs);
  }
  CloseEvents();
}

NTSTATUS CWorkerThread::InitializeThread() {
  Uninitialize();
  OnInitialize();
  const NTSTATUS status = Initialize();
  if (m_startNowEvent.IsValid() && m_configChangedEvent.IsValid() && m_stopEvent.IsValid()) {
    return status;
  }
  KVLO_LOG(L"CWorkerThread::InitializeThread %08x", StatusBits(STATUS_UNSUCCESSFUL));
  return STATUS_UNSUCCESSFUL;
}

void CWorkerThread::SignalStop() {
  if (m_stopEvent.IsValid()) ::NtSetEvent(m_stopEvent.Get(), nullptr);
  if (m_startNowEvent.IsValid()) ::NtSetEvent(m_startNowEvent.Get(), nullptr);
}

NTSTATUS CWorkerThread::Initialize() {
  Uninitialize();
  return CreateEvents();
}

void CWorkerThread::Uninitialize() { CloseEvents(); }

void CWorkerThread::OnInitialize() {}

NTSTATUS CWorkerThread::CreateEvents() {
  CloseEvents();
  for (CHandle* event : {&m_startNowEvent, &m_configChangedEvent, &m_stopEvent}) {
    const NTSTATUS status = CreateNativeEvent(*event, false, false);
    if (status != STATUS_SUCCESS) {
      KVLO_LOG(L"CWorkerThread::CreateEvents %08x", StatusBits(status));
      return status;
    }
  }
  return STATUS_SUCCESS;
}

void CWorkerThread::CloseEvents() {
  m_startNowEvent.Reset();
  m_configChangedEvent.Reset();
  m_stopEvent.Reset();
}

DWORD CWorkerThread::CreateLoopThread(bool suspended) {
  return CreateUserThread(suspended ? 1 : 0, 0, 0, Routine, this);
}

DWORD WINAPI CWorkerThread::Routine(void* parameter) {
  return ThreadRoutine<CWorkerThread, &CWorkerThread::GetTargetDeviceName>(parameter);
}

void CWorkerThread::Reload(Job& job) {
  JobConfiguration config;
  const NTSTATUS status = m_configuration.GetCurrentConfiguration(&config);
  if (status != STATUS_SUCCESS) {
    KVLO_LOG(L"Intialize from config file failed with %08x", StatusBits(status));
    // The cached job is empty now: nothing can run until a job is saved.
    job.runnable = false;
    return;
  }
  job.runnable = CConfiguration::IsRunnable(config);
  job.devicePath = std::move(config.device_path);
  job.deviceOffset = config.device_offset;
  job.instruction = config.instruction;
  job.parameter = config.parameter;
  job.subfolder = std::move(config.subfolder);
  job.criteria = std::move(config.criteria);
  job.commands = std::move(config.command);
  KVLO_LOG(L"Intialize from config file");
}

NTSTATUS CWorkerThread::Search(const Job& job, std::wstring& found, ULONG mode) {
  const HANDLE handles[] = {m_startNowEvent.Get(), m_configChangedEvent.Get()};
  const NTSTATUS codes[] = {KVLO_STATUS_START_NOW, KVLO_STATUS_CONFIG_CHANGED};
  const ULONGLONG offset = job.deviceOffset;
  found.clear();
  return m_disks.FindTargetDevice(job.devicePath, &offset, found, mode, handles, codes, 2);
}

bool CWorkerThread::StopRequested() {
  HANDLE stop = m_stopEvent.Get();
  return WaitForAny(&stop, 1, 0) != STATUS_TIMEOUT;
}

void CWorkerThread::ReportNoDevice(const Job& job) {
  m_history.AddEvent(EventPassEnded, DetailStatus, static_cast<int32_t>(STATUS_NO_SUCH_DEVICE));
  KVLO_LOG(L"StartUp() device %s result %08x", job.devicePath.c_str(),
           StatusBits(STATUS_NO_SUCH_DEVICE));
  CCommunicationObject::Instance().PostToMainWindow(
      WM_KVLO_PASS_END, static_cast<WPARAM>(StatusBits(STATUS_NO_SUCH_DEVICE)), 0);
}

void CWorkerThread::RunPass(const Job& job, const std::wstring& found, NTSTATUS searchResult) {
  CCommunicationObject& shared = CCommunicationObject::Instance();
  // An explicit start was announced by whoever asked for it.
  if (searchResult == STATUS_SUCCESS) {
    shared.PostToMainWindow(WM_KVLO_PASS_BEGIN, 0, 0);
    m_history.AddEvent(EventPassStarted, DetailText, job.devicePath);
  }
  KVLO_LOG(L"### processing begin for device %s", found.c_str());
  const NTSTATUS status = m_pass.StartUp(job.instruction, job.criteria, found, job.subfolder,
                                         job.commands, job.parameter);
  m_history.AddEvent(EventPassEnded, DetailStatus, static_cast<int32_t>(status));
  KVLO_LOG(L"### processing end for device %s result %08x", found.c_str(), StatusBits(status));
  if (status == KVLO_STATUS_FILES_FAILED) {
    shared.PostToMainWindow(WM_KVLO_STATE_FILE_ERROR,
                            static_cast<WPARAM>(m_pass.GetProgress().failedFiles), 0);
  }
  shared.PostToMainWindow(WM_KVLO_PASS_END, static_cast<WPARAM>(StatusBits(status)), 0);
  shared.ResetCancel();
}

NTSTATUS CWorkerThread::GetTargetDeviceName() {
  CCommunicationObject& shared = CCommunicationObject::Instance();
  Job job;
  std::wstring found;
  ::Sleep(kStartPauseMs);
  for (;;) {
    Reload(job);
    if (job.devicePath.empty() || !job.runnable) {
      KVLO_LOG(L"keine device id, keine Kriterien, warte auf Daten");
      HANDLE handles[] = {m_configChangedEvent.Get(), m_stopEvent.Get(), shared.CancelEvent()};
      const NTSTATUS wait = WaitForAny(handles, 3);
      if (wait == STATUS_WAIT_0) continue;
      if (wait == STATUS_WAIT_1 || wait == STATUS_WAIT_2) return STATUS_REQUEST_ABORTED;
      KVLO_LOG(L"GetTargetDeviceName() wait %08x", StatusBits(wait));
      return wait;
    }

    shared.PostToMainWindow(WM_KVLO_SEARCH_BEGIN, 0, 0);
    KVLO_LOG(L"GetTargetDeviceName() %s check on connected device", job.devicePath.c_str());
    NTSTATUS result = Search(job, found, 0);
    if (result == KVLO_STATUS_CONFIG_CHANGED) continue;
    if (result == KVLO_STATUS_START_NOW && shared.IsCancelled()) return KVLO_STATUS_START_NOW;

    // The job may have changed while the search waited.
    Job fresh = job;
    Reload(fresh);
    const bool newDevice =
        fresh.devicePath != job.devicePath || fresh.deviceOffset != job.deviceOffset;
    job = std::move(fresh);
    // A job that can no longer run waits for the next save.
    if (!job.runnable || job.devicePath.empty()) continue;
    if (newDevice) {
      KVLO_LOG(L"new Device %s %I64u", job.devicePath.c_str(), job.deviceOffset);
      result = Search(job, found, 1);
    }

    if (found.empty()) {
      if (result == KVLO_STATUS_CONFIG_CHANGED) continue;
      ::Sleep(kRetryPauseMs);
      // A search that fails at once does not look at the start-now event,
      // so the stop event is tested here as well.
      if (StopRequested()) return STATUS_REQUEST_ABORTED;
      if (result == KVLO_STATUS_START_NOW || result == STATUS_REQUEST_ABORTED) {
        ReportNoDevice(job);
      }
      continue;
    }

    ::Sleep(kPassPauseMs);
    // No pass begins once the program is shutting down.
    if (StopRequested()) {
      KVLO_LOG(L"GetTargetDeviceName() stopped before the pass on %s", found.c_str());
      return STATUS_REQUEST_ABORTED;
    }
    RunPass(job, found, result);
  }
}

}  // namespace KVLO
