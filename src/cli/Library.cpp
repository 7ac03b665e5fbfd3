// The resource library every command needs for its texts.
#include "cli/Commands.h"
#include "cli/Console.h"
#include "cli/Texts.h"
#include "core/StatusText.h"

namespace KVLO {

bool LoadResourceLibrary() {
  CResourceLibrary& library = CResourceLibrary::Instance();
  if (library.IsLoaded()) return true;
  const NTSTATUS status = library.LoadBesideExecutable();
  if (NT_SUCCESS(status)) return true;
  // Without the library there is no text in the user's language: this one
  // line is English.
  PrintError(L"the resource library kvlors.dll beside the program cannot be used: " +
             StatusLine(status));
  return false;
}

std::wstring CliText(UINT id, std::initializer_list<std::wstring_view> args) {
  return CResourceLibrary::Instance().Format(id, args);
}

}  // namespace KVLO
