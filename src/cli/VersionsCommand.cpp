/*
 * Lists the versions a copy job has made on its found target, each with whether it finished, its
 * file count and its own bytes. The job is read and checked, then the target is looked for,
 * optionally waiting, with Ctrl+C ending the wait. Then the folder a pass would write into is
 * opened, listed and measured. A missing folder or an empty list is reported as no versions and
 * still succeeds; only a failure to list or measure gives kExitFailed.
 */
#include <string>
#include <vector>

#include "cli/Commands.h"
#include "cli/Console.h"
#include "cli/JobTarget.h"
#include "cli/Texts.h"
#include "core/Handles.h"
#include "core/StatusText.h"
#include "devices/DiskMgmt.h"
#include "engine/Configuration.h"
#include "engine/Worker.h"
#include "files/VersionStore.h"
#include "storage/Storage.h"

namespace KVLO {

std::wstring VersionLine(const VersionFolder& version, const VersionFigures& figures) {
  return CliText(IDS_CLI_VERSION_LINE,
                 {version.name,
                  CliText(version.finished ? IDS_CLI_VERSION_FINISHED : IDS_CLI_VERSION_UNFINISHED),
                  std::to_wstring(figures.files), std::to_wstring(figures.ownBytes)});
}

int RunVersionsCommand(const CliArguments& arguments) {
  // Only listed and measured: nothing is written, not even the history.
  JobConfiguration job;
  std::wstring path;
  const int read = ReadRunnerJob(arguments, job, path);
  if (read != kExitSuccess) return read;
  // Versions exist only for InstructionCopy jobs, so other jobs are refused before any device
  // search.
  if (job.instruction != InstructionCopy) {
    PrintError(CliText(IDS_CLI_VERSIONS_NOT_DATED));
    return kExitBadInput;
  }
  if (job.device_path.empty()) {
    PrintError(CliText(IDS_CLI_JOB_NOT_RUNNABLE, {path, CliText(IDS_CLI_REASON_NO_TARGET)}));
    return kExitBadInput;
  }
  CComScope com;
  CDiskMgmt disks;
  BeginTargetSearch(disks, job);
  std::wstring target;
  NTSTATUS status = LookForTarget(disks, job, arguments.wait, target);
  if (RunnerInterrupted()) {
    WriteConsoleLine(ConsoleStream::kOut, CliText(IDS_CLI_CANCELLED_LOOKING));
    return FinishWithStatus(STATUS_REQUEST_ABORTED);
  }
  if (target.empty()) {
    WriteConsoleLine(ConsoleStream::kOut, CliText(IDS_CLI_TARGET_ABSENT, {StatusLine(status)}));
    return FinishWithStatus(STATUS_NO_SUCH_DEVICE);
  }

  // The folder the dated passes make their versions in, as a pass to this
  // target names it.
  const CMainWorker worker;
  const std::wstring folder = worker.WriterFolder(target, job.subfolder, job.parameter);
  std::wstring ntFolder;
  CHandle versionsFolder;
  status = Storage::ToNtPath(folder, ntFolder);
  if (status == STATUS_SUCCESS) status = OpenVersionsFolder(ntFolder, false, versionsFolder);
  // A not-found status here means no version folder exists yet, which is not an error.
  if (status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_OBJECT_PATH_NOT_FOUND) {
    WriteConsoleLine(ConsoleStream::kOut, CliText(IDS_CLI_NO_VERSIONS, {folder}));
    return kExitSuccess;
  }
  std::vector<VersionFolder> versions;
  std::vector<VersionFigures> figures;
  if (status == STATUS_SUCCESS) status = ListVersions(versionsFolder.Get(), versions);
  // The loop below reads figures[i] beside versions[i], so MeasureVersions must give one entry per
  // version.
  if (status == STATUS_SUCCESS) status = MeasureVersions(versionsFolder.Get(), versions, figures);
  if (status != STATUS_SUCCESS) {
    PrintError(CliText(IDS_CLI_VERSIONS_FAILED, {folder, StatusLine(status)}));
    return kExitFailed;
  }
  if (versions.empty()) {
    WriteConsoleLine(ConsoleStream::kOut, CliText(IDS_CLI_NO_VERSIONS, {folder}));
    return kExitSuccess;
  }
  WriteConsoleLine(ConsoleStream::kOut, CliText(IDS_CLI_VERSIONS_IN, {folder}));
  // i-- > 0 counts down without wrapping below zero: with 3 versions it prints indices 2, 1 and 0,
  // the reverse of the listed order.
  for (size_t i = versions.size(); i-- > 0;) {
    WriteConsoleLine(ConsoleStream::kOut, VersionLine(versions[i], figures[i]));
  }
  return kExitSuccess;
}

}  // namespace KVLO
