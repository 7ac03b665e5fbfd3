/*
 * Walks the history newest first to find the latest pass start or end record and, when that record
 * is a start, appends a pass end carrying the cut-off status.
 */
#include "history/UnendedPass.h"

#include "core/LogFile.h"
#include "core/Status.h"

KVLO_LOG_MODULE("EventMedium");

namespace KVLO {

bool EndUnendedPass(CEventMedium& history) {
  int32_t newest = EventNone;
  history.ForEachNewestFirst([&newest](const CEvent& event) {
    // Only the first pass record met is kept; older ones are ignored.
    if (newest == EventNone &&
        (event.Code() == EventPassStarted || event.Code() == EventPassEnded)) {
      newest = event.Code();
    }
  });
  // A history with no pass records leaves EventNone, so nothing is added.
  if (newest != EventPassStarted) return false;
  KVLO_LOG(L"the last pass has no end: %08x", StatusBits(KVLO_STATUS_PASS_CUT_OFF));
  history.AddEvent(EventPassEnded, DetailStatus, static_cast<int32_t>(KVLO_STATUS_PASS_CUT_OFF));
  return true;
}

}  // namespace KVLO
