// Progress reports of the pass threads on their way to the main window. A
// pass thread never waits for the window: the callback copies the path and
// posts it (32875, 32876), and the window takes the copy over and frees it.
// So a user-interface thread that waits for the pass (cancel, shutdown)
// cannot deadlock with a pass thread that reports.
#pragma once

#include <string>

#include "core/CommunicationObject.h"
#include "core/Platform.h"

namespace KVLO {

// Posts `message` with `wParam` and a heap copy of `text` (null: none) in
// lParam to `window`. False (nothing left allocated) when it could not be
// posted.
bool PostProgressText(HWND window, UINT message, WPARAM wParam, const wchar_t* text);
// The text a message of PostProgressText carried; frees the copy. Empty for
// lParam 0.
std::wstring TakeProgressText(LPARAM lParam);
// Removes the progress messages still queued for `window` and frees their
// texts (a window going away calls it).
void DiscardProgressMessages(HWND window);

// The progress callback of the program: types 5, 7 and 8 become 32875,
// type 6 becomes 32876, posted to the main window of the process's
// CCommunicationObject when there is one; other types send nothing. Always
// 1: only the cancel state stops a pass.
int ForwardProgressToMainWindow(int type, WPARAM wParam, LPARAM lParam);

}  // namespace KVLO
