// The resource texts that name the kinds of events in the history, shared by
// the history page and the runner's history command.
#pragma once

#include <cstdint>

#include "core/Platform.h"
#include "history/EventMedium.h"
#include "resource.h"

namespace KVLO {

// The string naming the kind of event `code`, 0 for a code that names none.
inline UINT EventTextId(int32_t code) {
  switch (code) {
    case EventProgramStarted:
      return IDS_EVENT_PROGRAM_STARTED;
    case EventProgramEnded:
      return IDS_EVENT_PROGRAM_ENDED;
    case EventJobSaved:
      return IDS_EVENT_JOB_SAVED;
    case EventDeviceAttached:
      return IDS_EVENT_DEVICE_ATTACHED;
    case EventPassStarted:
      return IDS_EVENT_PASS_STARTED;
    case EventPassEnded:
      return IDS_EVENT_PASS_ENDED;
    case EventSourceMissing:
      return IDS_EVENT_SOURCE_MISSING;
    case EventVersionDeleted:
      return IDS_EVENT_VERSION_DELETED;
    case EventVersionNoRoom:
      return IDS_EVENT_VERSION_NO_ROOM;
    case EventVersionNoGain:
      return IDS_EVENT_VERSION_NO_GAIN;
    case EventPassWaits:
      return IDS_EVENT_PASS_WAITS;
    default:
      return 0;
  }
}

}  // namespace KVLO
