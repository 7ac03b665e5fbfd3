// The system's message font for dialogs.
#pragma once

#include "core/Platform.h"

namespace KVLO {

// Gives `dialog` and all its descendants the system's message font for
// `dpi` (created once per process and DPI on first use, destroyed when the
// process ends). True when a font was applied; false for no window or when
// the font cannot be made. Called on the user-interface thread.
bool SetDialogFont(HWND dialog, UINT dpi);
// The same for the dialog's own DPI.
bool SetDialogFont(HWND dialog);

}  // namespace KVLO
