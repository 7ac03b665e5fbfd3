// One file handed from the enumeration thread of a pass to its writing
// thread: which parts of a queue entry carry what, and the maps the pass
// hands to its threads.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/Platform.h"
#include "core/ThreadQueue.h"

namespace KVLO {

// The strings of a queue entry.
enum ElementString : size_t {
  // Device root of the volume the file is read from: upper case, NT form,
  // ending in a backslash (the shadow copy's device when there is one).
  kElementRoot = 0,
  // Full path of the file on that device: root + path below the volume.
  kElementPath = 1,
  // Drive letter of the source volume, one character, or empty.
  kElementVolumeLetter = 2,
};

// The record's `value` holds the shadow index (0xFFFF for none); the times,
// size, allocation size and attributes are those of the listing.
inline USHORT ElementShadowIndex(const QueueEntry& entry) {
  return static_cast<USHORT>(entry.record.value);
}

// Source volume name (the \\?\Volume{...}\ form the criteria conversion
// compares against) -> that volume's job criteria. Walked in key order.
using SourceMap = std::map<std::wstring, std::vector<std::wstring>>;
// Source volume name -> index of its shadow copy in the pass's container.
using ShadowIndexMap = std::map<std::wstring, USHORT>;

}  // namespace KVLO
