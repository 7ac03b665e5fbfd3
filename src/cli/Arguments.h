// The runner's command line:
//   kvlocli run [--job FILE] [--look-once | --wait]
//   kvlocli versions [--job FILE] [--look-once | --wait]
//   kvlocli devices
//   kvlocli history [--last N]
//   kvlocli remove-tasks
//   kvlocli add-logon-task
//   kvlocli start-program
//   kvlocli take-over
//   kvlocli help
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/Platform.h"

namespace KVLO {

enum class CliCommand {
  kHelp,
  kRun,
  kVersions,
  kDevices,
  kHistory,
  kRemoveTasks,
  kAddLogonTask,
  kStartProgram,
  kTakeOver
};

struct CliArguments {
  CliCommand command = CliCommand::kHelp;
  // run, versions: the job file; empty: the one beside the executable.
  std::wstring jobFile;
  // run, versions: wait for the target instead of looking once.
  bool wait = false;
  // history: at most this many events; 0: all.
  size_t last = 0;
};

// Reads the arguments after the program name. 0, or STATUS_INVALID_PARAMETER
// with `error` holding one line, in the loaded resource library's language,
// that says what is wrong (`arguments` is then unspecified). No arguments at
// all are an error too.
NTSTATUS ParseArguments(const std::vector<std::wstring>& args, CliArguments& arguments,
                        std::wstring& error);

}  // namespace KVLO
