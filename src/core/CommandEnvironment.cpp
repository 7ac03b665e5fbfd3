/*
 * Builds the command environment from machine-wide registry keys and system calls only.
 * MachineCommandVariables seeds the Windows directory names, then adds the machine environment
 * key's values, the computer name, the profile list's shared folders, the program folders and last
 * the account's names and profile, so each REG_EXPAND_SZ value is expanded against what the
 * earlier steps set. ExpandVariables resolves %name% against that map alone, and EnvironmentBlock
 * flattens the map for process creation. A value that cannot be read is skipped rather than
 * failing the whole set.
 */
#include "core/CommandEnvironment.h"

#include <vector>

#include "core/Handles.h"
#include "core/LogFile.h"
#include "core/ProcessToken.h"

KVLO_LOG_MODULE("CommandEnvironment");

namespace KVLO {

namespace {

constexpr const wchar_t* kMachineEnvironment =
    L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
constexpr const wchar_t* kProfileList =
    L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
constexpr const wchar_t* kCurrentVersion = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion";

CRegKey OpenMachineKey(const std::wstring& subKey) {
  CRegKey key;
  // KEY_WOW64_64KEY reads the 64-bit view of HKLM even from a 32-bit process, so values such as
  // ProgramFilesDir are not the redirected ones.
  const LSTATUS error =
      ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, subKey.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, key.Put());
  if (error != ERROR_SUCCESS) {
    KVLO_LOG(L"RegOpenKeyExW() HKLM\\%s %d", subKey.c_str(), static_cast<int>(error));
    // An empty key on failure lets callers test the key itself.
    key.Reset();
  }
  return key;
}

// A REG_SZ or REG_EXPAND_SZ value of `key` as written; false otherwise.
bool ReadText(HKEY key, const std::wstring& name, std::wstring& value, bool& expand) {
  DWORD type = 0;
  DWORD size = 0;
  if (::RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ)) {
    return false;
  }
  // The first query gave the size in bytes; one extra character leaves room for a terminator the
  // stored data may lack. If the value grows between the two queries, the second one fails and the
  // value counts as unreadable.
  std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
  if (::RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()),
                         &size) != ERROR_SUCCESS) {
    return false;
  }
  // Forces termination; the assignment below then stops at the first NUL.
  buffer.back() = L'\0';
  value = buffer.data();
  expand = type == REG_EXPAND_SZ;
  return true;
}

// One value of a machine key, expanded against `variables`; empty when it
// is not there.
std::wstring MachineValue(const std::wstring& subKey, const wchar_t* name,
                          const CommandVariables& variables) {
  CRegKey key = OpenMachineKey(subKey);
  std::wstring value;
  bool expand = false;
  if (!key || !ReadText(key.Get(), name, value, expand)) {
    KVLO_LOG(L"no value %s in HKLM\\%s", name, subKey.c_str());
    return {};
  }
  return expand ? ExpandVariables(value, variables) : value;
}

// The values of the machine's environment key: plain ones first, then the
// ones to expand, against what is known by then (as the system does).
void AddMachineEnvironment(CommandVariables& variables) {
  CRegKey key = OpenMachineKey(kMachineEnvironment);
  if (!key) return;
  std::vector<std::pair<std::wstring, std::wstring>> toExpand;
  // Name lengths are capped below 16384 characters, so the name buffer always fits. The length
  // must be reset on each round because RegEnumValueW overwrites it.
  for (DWORD index = 0;; ++index) {
    wchar_t name[16384];
    DWORD length = 16384;
    const LSTATUS error =
        ::RegEnumValueW(key.Get(), index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (error == ERROR_NO_MORE_ITEMS) break;
    if (error != ERROR_SUCCESS) {
      KVLO_LOG(L"RegEnumValueW() %d", static_cast<int>(error));
      break;
    }
    std::wstring value;
    bool expand = false;
    // A zero length is the key's unnamed default value, which names no variable.
    if (length == 0 || !ReadText(key.Get(), name, value, expand)) continue;
    if (expand) {
      toExpand.emplace_back(name, std::move(value));
    } else {
      variables[name] = std::move(value);
    }
  }
  // The expandable values run after all plain ones, in enumeration order, and each result is
  // stored before the next is expanded. For example, "%SystemRoot%\system32" resolves against the
  // SystemRoot that was set before this function ran.
  for (auto& [name, value] : toExpand) variables[name] = ExpandVariables(value, variables);
}

std::wstring WindowsDirectory() {
  wchar_t buffer[MAX_PATH + 1] = {};
  const UINT length = ::GetSystemWindowsDirectoryW(buffer, MAX_PATH + 1);
  // A return above MAX_PATH is the size that was needed, not a copied length, so that case gives
  // empty text and SetIfKnown sets nothing.
  return length > 0 && length <= MAX_PATH ? std::wstring(buffer, length) : std::wstring();
}

void SetIfKnown(CommandVariables& variables, const wchar_t* name, const std::wstring& value) {
  if (!value.empty()) variables[name] = value;
}

// The account's names and profile, from its SID and the machine's profile list.
void AddAccount(CommandVariables& variables) {
  std::vector<BYTE> sid = ProcessAccountSid();
  if (sid.empty()) return;
  wchar_t user[256] = {};
  wchar_t domain[256] = {};
  DWORD userLength = 256;
  DWORD domainLength = 256;
  SID_NAME_USE use = SidTypeUnknown;
  if (::LookupAccountSidW(nullptr, sid.data(), user, &userLength, domain, &domainLength, &use)) {
    variables[L"USERNAME"] = user;
    variables[L"USERDOMAIN"] = domain;
  } else {
    KVLO_LOG(L"LookupAccountSidW() %d", static_cast<int>(::GetLastError()));
  }
  // The account's entry under the profile list is keyed by its SID text. ProfileImagePath is
  // expanded against the variables already set, which is why AddAccount runs last.
  const std::wstring profile = MachineValue(std::wstring(kProfileList) + L"\\" + SidText(sid),
                                            L"ProfileImagePath", variables);
  if (profile.empty()) return;
  variables[L"USERPROFILE"] = profile;
  variables[L"APPDATA"] = profile + L"\\AppData\\Roaming";
  variables[L"LOCALAPPDATA"] = profile + L"\\AppData\\Local";
  // A profile of "C:\Users\ann" gives HOMEDRIVE "C:" and HOMEPATH "\Users\ann"; "C:" alone gives
  // HOMEPATH "\". A profile without a drive letter sets neither.
  if (profile.size() >= 2 && profile[1] == L':') {
    variables[L"HOMEDRIVE"] = profile.substr(0, 2);
    variables[L"HOMEPATH"] = profile.size() > 2 ? profile.substr(2) : L"\\";
  }
}

}  // namespace

// This is a single pass: a substituted value is not scanned again. For example, "50% of %X%" with
// X unknown stays "50% of %X%", because each failed pair keeps its first "%" and moves on by one
// character.
std::wstring ExpandVariables(const std::wstring& text, const CommandVariables& variables) {
  std::wstring result;
  size_t position = 0;
  while (position < text.size()) {
    const size_t open = text.find(L'%', position);
    const size_t close = open == std::wstring::npos ? open : text.find(L'%', open + 1);
    // With no closing "%", the rest is copied unchanged below.
    if (close == std::wstring::npos) break;
    result.append(text, position, open - position);
    const auto found = variables.find(text.substr(open + 1, close - open - 1));
    if (found != variables.end() && close > open + 1) {
      result += found->second;
      position = close + 1;
    } else {
      // Not a known name: the first "%" stays, the second may open one.
      result += L'%';
      position = open + 1;
    }
  }
  result.append(text, position, std::wstring::npos);
  return result;
}

CommandVariables MachineCommandVariables() {
  CommandVariables variables;
  const std::wstring windows = WindowsDirectory();
  SetIfKnown(variables, L"SystemRoot", windows);
  SetIfKnown(variables, L"windir", windows);
  // "C:\Windows" gives "C:". When the Windows directory is unknown, SystemDrive is left out.
  if (windows.size() >= 2) variables[L"SystemDrive"] = windows.substr(0, 2);
  AddMachineEnvironment(variables);
  wchar_t computer[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD computerLength = MAX_COMPUTERNAME_LENGTH + 1;
  if (::GetComputerNameW(computer, &computerLength)) variables[L"COMPUTERNAME"] = computer;
  const std::wstring programData = MachineValue(kProfileList, L"ProgramData", variables);
  SetIfKnown(variables, L"ALLUSERSPROFILE", programData);
  SetIfKnown(variables, L"ProgramData", programData);
  SetIfKnown(variables, L"PUBLIC", MachineValue(kProfileList, L"Public", variables));
  struct Folder {
    const wchar_t* variable;
    const wchar_t* value;
  };
  const Folder folders[] = {
      {L"ProgramFiles", L"ProgramFilesDir"},
      {L"ProgramFiles(x86)", L"ProgramFilesDir (x86)"},
      {L"ProgramW6432", L"ProgramW6432Dir"},
      {L"CommonProgramFiles", L"CommonFilesDir"},
      {L"CommonProgramFiles(x86)", L"CommonFilesDir (x86)"},
      {L"CommonProgramW6432", L"CommonW6432Dir"},
  };
  for (const Folder& folder : folders) {
    SetIfKnown(variables, folder.variable, MachineValue(kCurrentVersion, folder.value, variables));
  }
  AddAccount(variables);
  return variables;
}

// The map's case-insensitive order gives the sorted block that CreateProcessW expects. A name that
// is empty or holds "=" is skipped, because "=" ends the name in each entry.
std::wstring EnvironmentBlock(const CommandVariables& variables) {
  std::wstring block;
  for (const auto& [name, value] : variables) {
    if (name.empty() || name.find(L'=') != std::wstring::npos) continue;
    block += name;
    block += L'=';
    block += value;
    block += L'\0';
  }
  block += L'\0';
  // An empty map would give a single NUL, so a second one is added. A one-entry map gives
  // "A=1\0\0".
  if (block.size() == 1) block += L'\0';
  return block;
}

}  // namespace KVLO
