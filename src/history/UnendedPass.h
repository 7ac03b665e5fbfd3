// A pass that was cut off (the process killed, a crash, the power gone)
// leaves its start record without an end. The program closes such a record
// when it starts, so the history never shows a pass that seems to run on.
#pragma once

#include "history/EventMedium.h"

namespace KVLO {

// When the newest pass record of `history` is a start, records its end with
// KVLO_STATUS_PASS_CUT_OFF and returns true; otherwise records nothing.
bool EndUnendedPass(CEventMedium& history);

}  // namespace KVLO
