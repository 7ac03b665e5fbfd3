// The runner's commands. Each prints to the standard streams and returns the
// process's exit status.
#pragma once

#include <string>

#include "cli/Arguments.h"
#include "core/Platform.h"
#include "core/ResourceStrings.h"

namespace KVLO {

class CEvent;
class CDeviceInformation;
struct VersionFolder;
struct VersionFigures;

// Exit statuses.
constexpr int kExitSuccess = 0;
constexpr int kExitFailed = 1;       // the pass, the search or a listing did not succeed
constexpr int kExitBadInput = 2;     // the command line or the job cannot be used; nothing written
constexpr int kExitFilesFailed = 3;  // the pass ran to its end, some files could not be saved

// Loads the resource library of the user's language beside the program
// (once per process, before anything else: every line the runner prints
// comes from it, and the pass splits its commands at one of its texts).
// False after one English error line saying why it cannot be used.
bool LoadResourceLibrary();

// kvlocli devices: one line per candidate target.
int RunDevicesCommand();
// "<display text>  [<device path>]", with ", offset <n>" inside the brackets
// for a volume of a disk-service disk.
std::wstring DeviceLine(const CDeviceInformation& device, const CResourceLibrary& strings);

// kvlocli history: newest first, at most arguments.last events (0: all).
int RunHistoryCommand(const CliArguments& arguments);
// "YYYY-MM-DD hh:mm:ss  <event name>[  <detail>]"; a status detail reads as
// its code and the system's text for it.
std::wstring HistoryLine(const CEvent& event, const CResourceLibrary& strings);

// kvlocli remove-tasks: deletes the timed task the program marked as its
// own, as the program does when it ends (one a crashed program left
// behind), and the task that starts it at logon; tasks of others are never
// touched.
int RunRemoveTasksCommand();

// kvlocli add-logon-task: registers the task that starts kvlo.exe beside the
// runner at the logon of the user who runs this, with the highest rights
// that user has (the setup program, elevated).
int RunAddLogonTaskCommand();

// kvlocli start-program: runs that task now. Nothing else starts the
// program: where there is no task or the scheduler cannot run it, the
// program is not started (1, said in one line).
int RunStartProgramCommand();

// kvlocli take-over: takes the job of the running account's earlier
// per-user install (PerUserInstallFolder) over into the folder beside the
// runner, as TakeOverPerUserJob says.
int RunTakeOverCommand();
// The account's per-user install folder: "Programs\Zorvik Kavlo" below the
// local application data folder of its profile, as the machine's profile
// list names it; empty when it cannot be found.
std::wstring PerUserInstallFolder();
// Takes the job "instructions.config" in `from` over into `to`, unless `to`
// has one already or `from` has none (0, `taken` false). The settings come
// along; its commands are held (JobConfiguration::commands_held) until an
// administrator saves the job in the window; the history is not taken
// over, so no record of it reaches the overdue warning (the new job's save
// starts the count). The job file goes from `from` once it is in `to`.
// `taken` tells whether a job was taken over. Refused (nothing read):
// STATUS_NOT_A_DIRECTORY for a `from` that is a link or no folder,
// STATUS_INVALID_OWNER for one whose owner is not the account, an
// administrator or the system. Else the load's or the save's failure.
NTSTATUS TakeOverPerUserJob(const std::wstring& from, const std::wstring& to, bool& taken);

// kvlocli run: one pass of the job.
int RunPassCommand(const CliArguments& arguments);

// kvlocli versions: the versions a dated job ("new folder for each backup")
// keeps in its target folder, newest first, one line each: name, finished
// or not, files, and the bytes no other version shares.
int RunVersionsCommand(const CliArguments& arguments);
// "<name>  <finished|unfinished>  files <n>, own bytes <n>"
std::wstring VersionLine(const VersionFolder& version, const VersionFigures& figures);

}  // namespace KVLO
