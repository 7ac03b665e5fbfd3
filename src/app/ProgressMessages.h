// Progress reports of the pass threads on their way to the main window. A
// pass thread never waits for the window: the callback leaves the newest
// report in the shared state's slot, which posts at most one message for it
// (32875 or 32876, their parameters unused), and the window takes the report
// from the slot. So a pass that reports thousands of failed files queues
// one message, and a message another process posts carries nothing the
// window would read or free.
#pragma once

#include "core/CommunicationObject.h"
#include "core/Platform.h"

namespace KVLO {

// The progress callback of the program: types 5, 7 and 8 become 32875,
// type 6 becomes 32876, reported to the main window of the process's
// CCommunicationObject when there is one; other types send nothing. Always
// 1: only the cancel state stops a pass.
int ForwardProgressToMainWindow(int type, WPARAM wParam, LPARAM lParam);

}  // namespace KVLO
