// Finding the resource library at start-up: the library of the user's
// interface language from its folder beside the program (de-DE\kvlors.dll),
// else the English one beside the program, else the same in the folder the
// setup program registered under the program's App Paths entry (the user's,
// then the machine's). The system's search path is never used. When no
// usable library is found the user is told why in one of three messages (the
// only texts compiled into the program).
#pragma once

#include <string>
#include <vector>

#include "core/Platform.h"
#include "core/ResourceStrings.h"

namespace KVLO {

// The key of the program's App Paths entry; its value "Path" names the
// folder of the program and its library.
inline constexpr wchar_t kAppPathsKey[] =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\kvlo.exe";
// The caption of the loader's messages, before the library gives the name.
inline constexpr wchar_t kFixedProgramName[] = L"Zorvik Kavlo";

// The value "Path" of the App Paths entry under `root` with a final
// backslash; empty when there is none.
std::wstring AppPathsDirectory(HKEY root);

// Loads `library` for the interface language `language` from
// `programDirectory` (ending in a backslash), else from the folder of the
// App Paths entry under each of `appPathsRoots` in turn (a null root is
// passed over); in each folder the language's library comes first
// (CResourceLibrary::LoadForLanguage). 0 when loaded;
// otherwise the failure of the last file tried (STATUS_DLL_NOT_FOUND when
// no file could be tried), and `message` says it for the user:
// - none loads: "Resource DLL kvlors.dll could not be loaded."
// - its version cannot be read: "Failed querying revision of resource
//   DLL:\n\n<path>"
// - another version: "The version of resource DLL is not compatible
//   (<found>, required is 1.1.1.0).\n\n<path>"
// A file that loads but is refused ends the search.
NTSTATUS LoadProgramResources(CResourceLibrary& library, const std::wstring& programDirectory,
                              const std::vector<HKEY>& appPathsRoots, LANGID language,
                              std::wstring& message);

}  // namespace KVLO
