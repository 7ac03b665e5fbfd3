/*
 * Turns the words after the program name into a CliArguments. The first word picks the command,
 * and each branch then checks only the options that command accepts, rejecting unknown, repeated
 * or conflicting ones. Every failure goes through Fail, which stores a localized line from CliText
 * and returns STATUS_INVALID_PARAMETER, so callers test the status and print the stored line.
 */
#include "cli/Arguments.h"

#include "cli/Texts.h"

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
  // At most nine digits keeps the value below 10^9, so the running product never overflows. For
  // example, "0100" passes as 100, while "100000001" has nine digits but exceeds kMaxLast and is
  // refused.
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
  // The output is reset first, so a caller's earlier values never survive into this result.
  arguments = CliArguments{};
  error.clear();
  if (args.empty()) return Fail(error, CliText(IDS_CLI_NO_COMMAND));
  const std::wstring& command = args[0];
  // Command names match exactly and case-sensitively, so "Help" falls through to the
  // unknown-command error.
  if (command == L"help" || command == L"--help" || command == L"-h" || command == L"/?") {
    if (args.size() > 1) return Fail(error, CliText(IDS_CLI_NO_ARGUMENTS, {command}));
    arguments.command = CliCommand::kHelp;
    return STATUS_SUCCESS;
  }
  // "run" and "versions" take the job and how its target is looked for.
  if (command == L"run" || command == L"versions") {
    arguments.command = command == L"run" ? CliCommand::kRun : CliCommand::kVersions;
    bool jobSeen = false;
    bool modeSeen = false;
    for (size_t i = 1; i < args.size(); ++i) {
      const std::wstring& arg = args[i];
      if (arg == L"--job") {
        if (jobSeen) return Fail(error, CliText(IDS_CLI_GIVEN_TWICE, {arg}));
        // The next word is taken as the file whatever it is, so "--job --wait" names a file called
        // --wait; only a missing or empty word fails.
        if (i + 1 >= args.size() || args[i + 1].empty()) {
          return Fail(error, CliText(IDS_CLI_JOB_NEEDS_FILE));
        }
        jobSeen = true;
        arguments.jobFile = args[++i];
      } else if (arg == L"--look-once" || arg == L"--wait") {
        // Both flags share one search-mode slot, so giving either one twice, or both together,
        // fails.
        if (modeSeen) return Fail(error, CliText(IDS_CLI_ONE_SEARCH_MODE));
        modeSeen = true;
        arguments.wait = arg == L"--wait";
      } else {
        return Fail(error, CliText(IDS_CLI_UNKNOWN_ARGUMENT, {command, arg}));
      }
    }
    return STATUS_SUCCESS;
  }
  if (command == L"devices") {
    arguments.command = CliCommand::kDevices;
    if (args.size() > 1) return Fail(error, CliText(IDS_CLI_UNKNOWN_ARGUMENT, {command, args[1]}));
    return STATUS_SUCCESS;
  }
  // The commands without arguments the setup program runs.
  const struct {
    const wchar_t* name;
    CliCommand value;
  } kPlain[] = {{L"remove-tasks", CliCommand::kRemoveTasks},
                {L"add-logon-task", CliCommand::kAddLogonTask},
                {L"start-program", CliCommand::kStartProgram},
                {L"take-over", CliCommand::kTakeOver}};
  // Each of these commands takes no arguments, and any second word is reported as unknown for that
  // command.
  for (const auto& plain : kPlain) {
    if (command != plain.name) continue;
    arguments.command = plain.value;
    if (args.size() > 1) {
      return Fail(error, CliText(IDS_CLI_UNKNOWN_ARGUMENT, {command, args[1]}));
    }
    return STATUS_SUCCESS;
  }
  if (command == L"history") {
    arguments.command = CliCommand::kHistory;
    bool lastSeen = false;
    for (size_t i = 1; i < args.size(); ++i) {
      const std::wstring& arg = args[i];
      if (arg != L"--last") return Fail(error, CliText(IDS_CLI_UNKNOWN_ARGUMENT, {command, arg}));
      if (lastSeen) return Fail(error, CliText(IDS_CLI_GIVEN_TWICE, {arg}));
      if (i + 1 >= args.size()) return Fail(error, CliText(IDS_CLI_LAST_NEEDS_NUMBER));
      lastSeen = true;
      // On failure ParseCount leaves last untouched, and the error shows kMaxLast next to the
      // rejected word.
      if (!ParseCount(args[++i], arguments.last)) {
        return Fail(error, CliText(IDS_CLI_LAST_BAD_NUMBER, {std::to_wstring(kMaxLast), args[i]}));
      }
    }
    return STATUS_SUCCESS;
  }
  return Fail(error, CliText(IDS_CLI_UNKNOWN_COMMAND, {command}));
}

}  // namespace KVLO
