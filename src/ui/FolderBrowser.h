// The shell's folder browser for picking a folder or a file to save. The
// browser needs a single-threaded apartment, which the user-interface thread
// (joined to the multithreaded one at start-up) does not have: it runs on a
// thread of its own while the calling thread goes on handling its messages.
// The owner's top-level window is disabled meanwhile, so the browser is
// modal to it as a dialog of the calling thread would be.
#pragma once

#include <string>

#include "core/Platform.h"

namespace KVLO {

// Shows the browser (desktop as root, folders and files, `title` above the
// tree) owned by `owner` and returns the file-system path picked as the
// shell gives it (whether it names a folder is the caller's to find out);
// empty when the user cancelled or the item has no file-system path.
std::wstring BrowseForFolderOrFile(HWND owner, const std::wstring& title);

}  // namespace KVLO
