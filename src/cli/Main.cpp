// kvlocli: the backup job without the user interface. Runs one pass of the
// job, lists the versions of a dated job's target, lists the candidate
// target devices or prints the history (see cli/Arguments.h for the command
// line).
#include <new>
#include <string>
#include <vector>

#include "cli/Arguments.h"
#include "cli/Commands.h"
#include "cli/Console.h"
#include "cli/Texts.h"

namespace {

// The usage text, line by line.
void PrintUsage() {
  using namespace KVLO;
  const std::wstring usage = CliText(IDS_CLI_USAGE);
  size_t start = 0;
  while (start < usage.size()) {
    size_t end = usage.find(L'\n', start);
    if (end == std::wstring::npos) end = usage.size();
    WriteConsoleLine(ConsoleStream::kOut, std::wstring_view(usage).substr(start, end - start));
    start = end + 1;
  }
}

// A last line about a failure that ended the program: from the library when
// it can still be had, else in English.
void PrintLastError(UINT id, const wchar_t* english) {
  try {
    std::wstring text = KVLO::CliText(id);
    if (text.empty()) text = english;
    KVLO::PrintError(text);
  } catch (...) {
    KVLO::PrintError(english);
  }
}

int Main(int argc, wchar_t** argv) {
  using namespace KVLO;
  // Libraries loaded by name come from the system folder only, never from
  // the current folder or the search path.
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  ::SetDllDirectoryW(L"");
  // Every line the runner prints, the usage and the argument errors
  // included, comes from the library of the user's language.
  if (!LoadResourceLibrary()) return kExitFailed;
  std::vector<std::wstring> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  CliArguments arguments;
  std::wstring error;
  if (!NT_SUCCESS(ParseArguments(args, arguments, error))) {
    PrintError(error);
    return kExitBadInput;
  }
  switch (arguments.command) {
    case CliCommand::kRun:
      return RunPassCommand(arguments);
    case CliCommand::kVersions:
      return RunVersionsCommand(arguments);
    case CliCommand::kDevices:
      return RunDevicesCommand();
    case CliCommand::kHistory:
      return RunHistoryCommand(arguments);
    case CliCommand::kRemoveTasks:
      return RunRemoveTasksCommand();
    case CliCommand::kAddLogonTask:
      return RunAddLogonTaskCommand();
    case CliCommand::kStartProgram:
      return RunStartProgramCommand();
    case CliCommand::kTakeOver:
      return RunTakeOverCommand();
    case CliCommand::kHelp:
    default:
      PrintUsage();
      return kExitSuccess;
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::bad_alloc&) {
    PrintLastError(IDS_CLI_OUT_OF_MEMORY, L"out of memory");
  } catch (...) {
    PrintLastError(IDS_CLI_UNEXPECTED_FAILURE, L"an unexpected failure ended the program");
  }
  return KVLO::kExitFailed;
}
