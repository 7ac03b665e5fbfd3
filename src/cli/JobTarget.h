// What the runner's commands that work on a job share: reading the job
// named on the command line (or the one beside the program) and looking for
// its target device, with Ctrl+C ending the wait.
#pragma once

#include <string>

#include "cli/Arguments.h"
#include "core/Platform.h"

namespace KVLO {

struct JobConfiguration;
class CDiskMgmt;

// Reads the job of `arguments` into `job`; `path` is its file's path.
// kExitSuccess, or kExitBadInput after one line saying why the job cannot be
// had (nothing is written then).
int ReadRunnerJob(const CliArguments& arguments, JobConfiguration& job, std::wstring& path);

// Before looking for the job's target: the shared cancel state cleared,
// Ctrl+C and Ctrl+Break set it from now on, and for a drive-letter target
// (a network drive) the device list includes everything.
void BeginTargetSearch(CDiskMgmt& disks, const JobConfiguration& job);

// Says that the runner looks for (or waits for) the job's target and looks
// for it through `disks`, Ctrl+C ending the wait (the shared cancel state is
// set then). `target` is the device's root, empty when it was not found;
// the search's status.
NTSTATUS LookForTarget(CDiskMgmt& disks, const JobConfiguration& job, bool wait,
                       std::wstring& target);

// Whether the user pressed Ctrl+C since the runner began looking.
bool RunnerInterrupted();

// The runner's last line "result <status>" and the exit status for it.
int FinishWithStatus(NTSTATUS status);

}  // namespace KVLO
