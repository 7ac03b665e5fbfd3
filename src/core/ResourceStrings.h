// The resource library kvlors.dll: where the program's user-visible texts
// (and its dialog templates, menus and images) live. It is found beside the
// executable, accepted only with file version 1.1.1 (any revision) and held
// loaded as a resource image: none of its code runs.
//
// Texts are loaded by identifier when they are shown. Their placeholders
// are positional, %1 to %9, filled from text arguments (numbers are written
// by the caller); %% is a percent sign. A text that names an argument the
// caller did not pass gets nothing there, so no resource text can make the
// program read memory it was not given.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/Handles.h"
#include "core/Platform.h"

namespace KVLO {

// A file version as its version resource holds it.
struct ResourceVersion {
  WORD major = 0;
  WORD minor = 0;
  WORD build = 0;
  WORD revision = 0;

  // What the check compares: major and minor in the top bytes, the build in
  // the low word; the revision is left out.
  ULONG Packed() const {
    return (static_cast<ULONG>(major & 0xFF) << 24) | (static_cast<ULONG>(minor & 0xFF) << 16) |
           build;
  }
  // "1.1.1.7"
  std::wstring Text() const;
};

class CResourceLibrary {
 public:
  static constexpr const wchar_t* kFileName = L"kvlors.dll";
  // The version the program is built for; the revision is free.
  static constexpr ResourceVersion kRequiredVersion{1, 1, 1, 0};

  CResourceLibrary() = default;
  CResourceLibrary(const CResourceLibrary&) = delete;
  CResourceLibrary& operator=(const CResourceLibrary&) = delete;

  // The process's library. Start-up loads it on the user-interface thread
  // before any other thread exists; afterwards it is only read.
  static CResourceLibrary& Instance();

  // Loads the library file `path` and checks its version. 0 when loaded;
  // STATUS_INVALID_PARAMETER for an empty path; the load's error (such as
  // STATUS_* of ERROR_MOD_NOT_FOUND) when the file cannot be loaded;
  // STATUS_RESOURCE_DATA_NOT_FOUND when it carries no readable file version;
  // STATUS_REVISION_MISMATCH when its version is not the required one;
  // STATUS_RESOURCE_NAME_NOT_FOUND when it lacks a text of the program or
  // the runner (a library made before the newest texts). On
  // failure nothing stays loaded (a library loaded before is given up too)
  // and FoundVersion tells what the refused file carried (zero when its
  // version could not be read). Logged where it fails.
  NTSTATUS Load(const std::wstring& path);
  // Load of the library for the user interface language `language` from
  // `directory` (ending in a backslash): the first of its language folders
  // (LanguageFolders) that holds a kvlors.dll of the required version, else
  // kvlors.dll in `directory` itself (English), with that Load's result. A
  // language library that is missing or refused is passed over (a refused one
  // is logged).
  NTSTATUS LoadForLanguage(const std::wstring& directory, LANGID language);
  // LoadForLanguage in the directory of the process's executable, for the
  // user's interface language.
  NTSTATUS LoadBesideExecutable();

  bool IsLoaded() const { return m_module.IsValid(); }
  // The library as a resource module (for dialogs, menus and images).
  HMODULE Module() const { return m_module.Get(); }
  // The file loaded, or the one last refused.
  const std::wstring& Path() const { return m_path; }
  const ResourceVersion& FoundVersion() const { return m_found; }

  // The text `id`; empty when the library is not loaded or has no such text.
  std::wstring String(UINT id) const;
  // The text `id` with its placeholders filled from `args`.
  std::wstring Format(UINT id, std::initializer_list<std::wstring_view> args) const;

 private:
  CModule m_module;
  std::wstring m_path;
  ResourceVersion m_found;
};

// Fills the placeholders %1 to %9 of `pattern` with `args` (a placeholder
// without argument becomes empty), turns %% into %, and leaves every other
// character, a lone % included, as it is.
std::wstring FormatResourceText(std::wstring_view pattern,
                                std::initializer_list<std::wstring_view> args);

// The folders beside the program that may hold the library of the user
// interface language `language`, most specific first: its locale name
// ("de-AT") and that of its primary language's default ("de-DE"), without
// repeats. Empty for a language the system has no name for.
std::vector<std::wstring> LanguageFolders(LANGID language);

// Reads the file version of the file `path`. STATUS_RESOURCE_DATA_NOT_FOUND
// when it has none that can be read; `version` is zero then.
NTSTATUS ReadFileVersion(const std::wstring& path, ResourceVersion& version);

}  // namespace KVLO
