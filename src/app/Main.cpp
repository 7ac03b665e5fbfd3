// kvlo.exe: the program a user starts (and the scheduled task starts with
// /R). Everything happens in the application object.
#include <new>

#include "app/Application.h"
#include "app/CommandLine.h"
#include "core/Platform.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // Libraries loaded by name come from the system folder only, never from
  // the current folder or the search path; the program's own are loaded by
  // their full path from its folder.
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  ::SetDllDirectoryW(L"");
  try {
    KVLO::CKVLOApp app;
    return app.Run(KVLO::ProcessArguments());
  } catch (...) {
    // Nothing the program does throws on purpose; an allocation failure at
    // start-up ends it.
    return KVLO::CKVLOApp::kExitUnexpected;
  }
}
