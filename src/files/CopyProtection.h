// The protection of the copies in a dated version: a copy is shared by every
// later version that holds its file unchanged, so a write through any of its
// names would change them all. Each copy gets an entry in its own security
// descriptor (per file, so it covers every name) that denies everyone
// writing its data; its attributes can still be set and it can still be
// deleted, so versions are thinned and deleted as before.
#pragma once

#include "core/Platform.h"

namespace KVLO {

// What the entry denies.
constexpr ACCESS_MASK kDeniedCopyAccess = FILE_WRITE_DATA | FILE_APPEND_DATA;

// Puts the entry first in the discretionary list of the open file (opened
// with READ_CONTROL and WRITE_DAC), keeping the entries it has (a file
// without a list gets one that allows everyone everything else). 0, or the
// failure (the file is as it was).
NTSTATUS DenyDataWrites(HANDLE file);

// Whether the open file (READ_CONTROL) carries the entry.
bool DeniesDataWrites(HANDLE file);

}  // namespace KVLO
