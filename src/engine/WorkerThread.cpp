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
  job.commandsHeld = config.commands_held != 0;
  job.keepVersions = config.keep_versions;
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

void CWorkerThread::AnnounceStart(const Job& job) {
  CCommunicationObject& shared = CCommunicationObject::Instance();
  shared.PassBegun();
  m_history.AddEvent(EventPassStarted, DetailText, job.devicePath);
  shared.PostToMainWindow(WM_KVLO_PASS_BEGIN, 0, 0);
}

void CWorkerThread::AnnounceEnd(NTSTATUS status, uint32_t failedFiles) {
  CCommunicationObject& shared = CCommunicationObject::Instance();
  m_history.AddEvent(EventPassEnded, DetailStatus, static_cast<int32_t>(status));
  // Published before the messages: a window that missed one of them finds
  // the end here.
  shared.PassEnded(status, failedFiles);
  if (status == KVLO_STATUS_FILES_FAILED) {
    shared.PostToMainWindow(WM_KVLO_STATE_FILE_ERROR, static_cast<WPARAM>(failedFiles), 0);
  }
  shared.PostToMainWindow(WM_KVLO_PASS_END, static_cast<WPARAM>(StatusBits(status)), 0);
}

void CWorkerThread::ReportNoDevice(const Job& job) {
  AnnounceStart(job);
  KVLO_LOG(L"StartUp() device %s result %08x", job.devicePath.c_str(),
           StatusBits(STATUS_NO_SUCH_DEVICE));
  AnnounceEnd(STATUS_NO_SUCH_DEVICE, 0);
}

void CWorkerThread::RunPass(const Job& job, const std::wstring& found) {
  AnnounceStart(job);
  KVLO_LOG(L"### processing begin for device %s", found.c_str());
  m_pass.SetVersionKeeping(job.keepVersions == KeepVersionsAll ? KeepVersions::kAll
                                                        : KeepVersions::kThinned);
  const NTSTATUS status = m_pass.StartUp(job.instruction, job.criteria, found, job.subfolder,
                                         job.commands, job.parameter, job.commandsHeld);
  KVLO_LOG(L"### processing end for device %s result %08x", found.c_str(), StatusBits(status));
  const uint64_t failed = m_pass.GetProgress().failedFiles;
  AnnounceEnd(status, static_cast<uint32_t>(failed > UINT32_MAX ? UINT32_MAX : failed));
  CCommunicationObject::Instance().ResetCancel();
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
      // Only the stop ends the loop. A start request finds nothing to run:
      // it is taken here, so it cannot start a pass once a job is saved.
      HANDLE handles[] = {m_stopEvent.Get(), m_configChangedEvent.Get(), m_startNowEvent.Get()};
      const NTSTATUS wait = WaitForAny(handles, 3);
      if (wait == STATUS_WAIT_0) return STATUS_REQUEST_ABORTED;
      if (wait == STATUS_WAIT_1) continue;
      if (wait == STATUS_WAIT_2) {
        KVLO_LOG(L"GetTargetDeviceName() start request without a runnable job");
        continue;
      }
      KVLO_LOG(L"GetTargetDeviceName() wait %08x", StatusBits(wait));
      return wait;
    }

    shared.PostToMainWindow(WM_KVLO_SEARCH_BEGIN, 0, 0);
    KVLO_LOG(L"GetTargetDeviceName() %s check on connected device", job.devicePath.c_str());
    NTSTATUS result = Search(job, found, 0);
    if (result == KVLO_STATUS_CONFIG_CHANGED) continue;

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
    // The start requests that came until now are served by this pass; one
    // that comes while it runs asks for one more.
    ::NtResetEvent(m_startNowEvent.Get(), nullptr);
    // A cancel that found no pass has nothing to cancel: the pass begins
    // clear. Shutdown sets the stop before its cancel, so the stop is seen
    // here or the cancel reaches the pass.
    shared.ResetCancel();
    if (StopRequested()) {
      KVLO_LOG(L"GetTargetDeviceName() stopped before the pass on %s", found.c_str());
      return STATUS_REQUEST_ABORTED;
    }
    RunPass(job, found);
  }
}

}  // namespace KVLO
