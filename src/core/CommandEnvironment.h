// The environment the job's commands run with. The program runs elevated,
// and the user's own environment (the process's, inherited from whoever
// started it, and the user's "Environment" key, which every process of the
// user can write) could point PATH, PATHEXT, ComSpec or TEMP anywhere. The
// commands get what an administrator set for the machine, and the account's
// identity, read from the machine's keys only.
#pragma once

#include <map>
#include <string>

#include "core/Platform.h"
#include "core/TextCase.h"

namespace KVLO {

// Variable names compare ignoring case, as the system's do.
struct VariableNameLess {
  bool operator()(const std::wstring& a, const std::wstring& b) const {
    return UpperCase(a) < UpperCase(b);
  }
};
using CommandVariables = std::map<std::wstring, std::wstring, VariableNameLess>;

// The variables: every value of the machine's environment key
// (HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Environment; the
// REG_EXPAND_SZ ones expanded against this set, never against the process's
// environment), then SystemRoot, windir, SystemDrive, COMPUTERNAME,
// USERNAME, USERDOMAIN, USERPROFILE, HOMEDRIVE, HOMEPATH, APPDATA and
// LOCALAPPDATA (below the profile folder the machine's profile list names
// for the account), ALLUSERSPROFILE, ProgramData, PUBLIC and the program
// folders from the machine's keys. A value that cannot be read is left out
// (logged).
CommandVariables MachineCommandVariables();

// `variables` as an environment block for CreateProcessW with
// CREATE_UNICODE_ENVIRONMENT: "name=value" each, sorted, ending in two NULs.
std::wstring EnvironmentBlock(const CommandVariables& variables);

// "%name%" in `text` replaced by the value of `name` in `variables`; a name
// it does not hold stays as written.
std::wstring ExpandVariables(const std::wstring& text, const CommandVariables& variables);

}  // namespace KVLO
