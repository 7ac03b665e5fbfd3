// The resource library every command needs for its texts.
#include "cli/Commands.h"
#include "cli/Console.h"
#include "core/StatusText.h"

namespace KVLO {

bool LoadResourceLibrary() {
  const NTSTATUS status = CResourceLibrary::Instance().LoadBesideExecutable();
  if (NT_SUCCESS(status)) return true;
  PrintError(L"the resource library kvlors.dll beside the program cannot be used: " +
             StatusLine(status));
  return false;
}

}  // namespace KVLO
