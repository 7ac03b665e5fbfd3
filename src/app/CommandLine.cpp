#include "app/CommandLine.h"

#include <vector>

#include "core/Platform.h"

#include <shellapi.h>

namespace KVLO {

namespace {

uint16_t SwitchFlags(const std::wstring& argument) {
  if (argument.size() < 2 || (argument[0] != L'/' && argument[0] != L'-')) return 0;
  const std::wstring name = argument.substr(1);
  if (name.size() > 2) return 0;
  switch (name[0]) {
    case L's':
    case L'S':
      return kFlagSilent;
    case L'l':
    case L'L':
      return kFlagLog;
    case L'r':
    case L'R':
      return kFlagSilent | kFlagLog;
    default:
      return 0;
  }
}

}  // namespace

uint16_t ParseCommandLine(const std::wstring& commandLine) {
  // CommandLineToArgvW takes its first argument as the program's name, whose
  // quoting rules differ; a placeholder stands in for it.
  const std::wstring line = L"kvlo " + commandLine;
  int count = 0;
  wchar_t** arguments = ::CommandLineToArgvW(line.c_str(), &count);
  if (arguments == nullptr) return 0;
  uint16_t flags = 0;
  for (int i = 1; i < count; ++i) flags |= SwitchFlags(arguments[i]);
  ::LocalFree(arguments);
  return flags;
}

std::wstring ProcessArguments() {
  // The program's name is one argument, quoted or not; what follows the
  // blanks after it is the rest.
  const wchar_t* line = ::GetCommandLineW();
  if (line == nullptr) return {};
  bool quoted = false;
  for (; *line != L'\0'; ++line) {
    if (*line == L'"') quoted = !quoted;
    if (!quoted && (*line == L' ' || *line == L'\t')) break;
  }
  while (*line == L' ' || *line == L'\t') ++line;
  return line;
}

}  // namespace KVLO
