// Tooltips for every child control of a dialog, their texts asked for when
// they are shown (TTN_NEEDTEXTW to the dialog), by control identifier.
#pragma once

#include "core/Platform.h"

#include <commctrl.h>

namespace KVLO {

// A tooltip window owned by `dialog` with one tool per child control; null
// (logged) when it cannot be made. It goes with its owner.
HWND CreateControlToolTips(HWND dialog);
// The control a TTN_NEEDTEXTW request is about; 0 for another notification
// or a tool that is not a control window.
int ToolTipControlId(const NMHDR* header);

}  // namespace KVLO
