#include "cli/Commands.h"
#include "cli/Console.h"
#include "cli/JobTarget.h"
#include "cli/PassRunner.h"
#include "cli/Texts.h"
#include "core/CommunicationObject.h"
#include "core/Handles.h"
#include "core/LogFile.h"
#include "core/ProcessToken.h"
#include "core/Status.h"
#include "core/StatusText.h"
#include "devices/DiskMgmt.h"
#include "engine/Configuration.h"
#include "engine/Worker.h"
#include "history/EventMedium.h"

namespace KVLO {

namespace {

// Between two progress lines.
constexpr DWORD kProgressIntervalMs = 1000;

// Why the job cannot run, or empty when it can. The runner needs a target
// even where the worker would not ask for one.
std::wstring NotRunnableReason(const JobConfiguration& job) {
  if (CConfiguration::IsRunnable(job) && !job.device_path.empty()) return {};
  if (job.start_event == StartEventNone) return CliText(IDS_CLI_REASON_NO_START);
  if (job.device_path.empty()) return CliText(IDS_CLI_REASON_NO_TARGET);
  return CliText(IDS_CLI_REASON_NOTHING_TO_DO);
}

UINT InstructionNameId(int32_t instruction) {
  switch (instruction) {
    case InstructionCopy:
      return IDS_CLI_INSTRUCTION_COPY;
    case InstructionAdd:
      return IDS_CLI_INSTRUCTION_ADD;
    case InstructionSynchron:
      return IDS_CLI_INSTRUCTION_SYNCHRON;
    default:
      return IDS_CLI_INSTRUCTION_COMMANDS;
  }
}

}  // namespace

int RunPassCommand(const CliArguments& arguments) {
  // Everything that can be wrong with the input is found before anything is
  // written: the history file is opened only once the job can run.
  JobConfiguration job;
  std::wstring path;
  const int read = ReadRunnerJob(arguments, job, path);
  if (read != kExitSuccess) return read;
  const std::wstring reason = NotRunnableReason(job);
  if (!reason.empty()) {
    PrintError(CliText(IDS_CLI_JOB_NOT_RUNNABLE, {path, reason}));
    return kExitBadInput;
  }
  CComScope com;
  CCommunicationObject& shared = CCommunicationObject::Instance();
  CDiskMgmt disks;
  BeginTargetSearch(disks, job);
  // Without the rights the pass reads the live volumes: said before it
  // starts, as it changes what the pass can save.
  if (!HasShadowCopyRights()) PrintError(CliText(IDS_CLI_NO_SHADOW_RIGHTS));
  std::wstring target;
  NTSTATUS status = LookForTarget(disks, job, arguments.wait, target);
  CEventMedium& history = CEventMedium::Instance();
  if (RunnerInterrupted()) {
    history.AddEvent(EventPassEnded, DetailStatus, STATUS_REQUEST_ABORTED);
    WriteConsoleLine(ConsoleStream::kOut, CliText(IDS_CLI_CANCELLED_LOOKING));
    return FinishWithStatus(STATUS_REQUEST_ABORTED);
  }
  if (target.empty()) {
    // As for a start request without the device: the history says so.
    history.AddEvent(EventPassEnded, DetailStatus, STATUS_NO_SUCH_DEVICE);
    WriteConsoleLine(ConsoleStream::kOut, CliText(IDS_CLI_TARGET_ABSENT, {StatusLine(status)}));
    return FinishWithStatus(STATUS_NO_SUCH_DEVICE);
  }

  history.AddEvent(EventPassStarted, DetailText, job.device_path);
  WriteConsoleLine(ConsoleStream::kOut,
                   CliText(IDS_CLI_PASS, {CliText(InstructionNameId(job.instruction)), target}));
  CMainWorker::Setup setup;
  setup.history = &history;
  CMainWorker worker(setup);
  CProgressBoard board;
  CPassThread thread(worker, job, target);
  status = thread.Start();
  if (NT_SUCCESS(status)) {
    bool cancelShown = false;
    for (;;) {
      const DWORD wait = ::WaitForSingleObject(thread.GetHandle(), kProgressIntervalMs);
      if (wait == WAIT_OBJECT_0) break;
      // The thread is never given up: without a working wait, the next
      // progress line comes after a sleep.
      if (wait != WAIT_TIMEOUT) ::Sleep(kProgressIntervalMs);
      if (RunnerInterrupted() && !cancelShown) {
        cancelShown = true;
        WriteConsoleLine(ConsoleStream::kOut, CliText(IDS_CLI_CANCELLING));
      }
      WriteConsoleLine(ConsoleStream::kOut, board.Line(worker.GetProgress()));
    }
    status = static_cast<NTSTATUS>(thread.GetExitCode());
    thread.Close(0);
  }
  // A cancelled pass leaves the cancel state set.
  shared.ResetCancel();
  history.AddEvent(EventPassEnded, DetailStatus, status);
  const CMainWorker::Progress progress = worker.GetProgress();
  WriteConsoleLine(ConsoleStream::kOut,
                   CliText(IDS_CLI_FIGURES,
                           {std::to_wstring(progress.files), std::to_wstring(progress.bytesDone),
                            std::to_wstring(progress.failedFiles)}));
  return FinishWithStatus(status);
}

}  // namespace KVLO
