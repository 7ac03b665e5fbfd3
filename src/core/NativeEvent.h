// Kernel events through the native API.
#pragma once

#include "core/Handles.h"
#include "core/Platform.h"

namespace KVLO {

// An unnamed event with full access: auto-reset (synchronization) unless
// `manualReset` (notification). `event` receives it on success only.
NTSTATUS CreateNativeEvent(CHandle& event, bool manualReset, bool initialState);

// Waits for any of `handles`, alertable, without time limit unless
// `milliseconds` is given. Returns the native wait status (index, timeout, ...).
NTSTATUS WaitForAny(HANDLE* handles, ULONG count, DWORD milliseconds = INFINITE);

}  // namespace KVLO
