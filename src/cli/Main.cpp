// kvlocli: the backup job without the user interface. Runs one pass of the
// job, lists the candidate target devices or prints the history (see
// cli/Arguments.h for the command line).
#include <new>
#include <string>
#include <vector>

#include "cli/Arguments.h"
#include "cli/Commands.h"
#include "cli/Console.h"

namespace {

int Main(int argc, wchar_t** argv) {
  using namespace KVLO;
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
    case CliCommand::kDevices:
      return RunDevicesCommand();
    case CliCommand::kHistory:
      return RunHistoryCommand(arguments);
    case CliCommand::kRemoveTasks:
      return RunRemoveTasksCommand();
    case CliCommand::kHelp:
    default:
      for (const std::wstring& line : UsageLines()) WriteConsoleLine(ConsoleStream::kOut, line);
      return kExitSuccess;
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::bad_alloc&) {
    KVLO::PrintError(L"out of memory");
  } catch (...) {
    KVLO::PrintError(L"an unexpected failure ended the program");
  }
  return KVLO::kExitFailed;
}
