#include "cli/Arguments.h"

namespace KVLO {

namespace {

// Upper bound of --last: more events than a history file holds in practice,
// small enough never to overflow.
constexpr size_t kMaxLast = 100000000;

NTSTATUS Fail(std::wstring& error, std::wstring text) {
  error = std::move(text);
  return STATUS_INVALID_PARAMETER;
}

// A decimal count from 1 to kMaxLast, digits only.
bool ParseCount(const std::wstring& text, size_t& count) {
  if (text.empty() || text.size() > 9) return false;
  size_t value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
    value = value * 10 + static_cast<size_t>(c - L'0');
  }
  if (value == 0 || value > kMaxLast) return false;
  count = value;
  return true;
}

}  // namespace

NTSTATUS ParseArguments(const std::vector<std::wstring>& args, CliArguments& arguments,
                        std::wstring& error) {
  arguments = CliArguments{};
  error.clear();
  if (args.empty()) return Fail(error, L"no command given (try: kvlocli help)");
  const std::wstring& command = args[0];
  if (command == L"help" || command == L"--help" || command == L"-h" || command == L"/?") {
    if (args.size() > 1) return Fail(error, L"help takes no arguments");
    arguments.command = CliCommand::kHelp;
    return STATUS_SUCCESS;
  }
  if (command == L"run") {
    arguments.command = CliCommand::kRun;
    bool jobSeen = false;
    bool modeSeen = false;
    for (size_t i = 1; i < args.size(); ++i) {
      const std::wstring& arg = args[i];
      if (arg == L"--job") {
        if (jobSeen) return Fail(error, L"--job is given twice");
        if (i + 1 >= args.size() || args[i + 1].empty()) {
          return Fail(error, L"--job needs a file name");
        }
        jobSeen = true;
        arguments.jobFile = args[++i];
      } else if (arg == L"--look-once" || arg == L"--wait") {
        if (modeSeen) return Fail(error, L"give only one of --look-once and --wait");
        modeSeen = true;
        arguments.wait = arg == L"--wait";
      } else {
        return Fail(error, L"unknown argument for run: '" + arg + L"'");
      }
    }
    return STATUS_SUCCESS;
  }
  if (command == L"devices") {
    arguments.command = CliCommand::kDevices;
    if (args.size() > 1) return Fail(error, L"unknown argument for devices: '" + args[1] + L"'");
    return STATUS_SUCCESS;
  }
  if (command == L"remove-tasks") {
    arguments.command = CliCommand::kRemoveTasks;
    if (args.size() > 1) {
      return Fail(error, L"unknown argument for remove-tasks: '" + args[1] + L"'");
    }
    return STATUS_SUCCESS;
  }
  if (command == L"history") {
    arguments.command = CliCommand::kHistory;
    bool lastSeen = false;
    for (size_t i = 1; i < args.size(); ++i) {
      const std::wstring& arg = args[i];
      if (arg != L"--last") return Fail(error, L"unknown argument for history: '" + arg + L"'");
      if (lastSeen) return Fail(error, L"--last is given twice");
      if (i + 1 >= args.size()) return Fail(error, L"--last needs a number");
      lastSeen = true;
      if (!ParseCount(args[++i], arguments.last)) {
        return Fail(error,
                    L"--last needs a whole number from 1 to 100000000, not '" + args[i] + L"'");
      }
    }
    return STATUS_SUCCESS;
  }
  return Fail(error, L"unknown command '" + command + L"' (try: kvlocli help)");
}

std::vector<std::wstring> UsageLines() {
  return {
      L"usage: kvlocli run [--job FILE] [--look-once | --wait]",
      L"         runs one backup pass of the job (default: instructions.config beside the",
      L"         program); looks for the target once, or waits for it (Ctrl+C ends the wait",
      L"         or cancels the pass)",
      L"       kvlocli devices",
      L"         lists the devices a job can name as its target",
      L"       kvlocli history [--last N]",
      L"         prints the history, newest first (the newest N events)",
      L"       kvlocli remove-tasks",
      L"         removes the program's scheduled task (the uninstaller's last step)",
      L"exit status: 0 success, 1 the run or the listing failed, 2 bad input,",
      L"             3 the run ended with files that could not be saved",
  };
}

}  // namespace KVLO
