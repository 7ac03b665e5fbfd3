/*
 * Thin wrappers that turn booleans and milliseconds into the arguments of NtCreateEvent and
 * NtWaitForMultipleObjects.
 */
#include "core/NativeEvent.h"

#include "core/Status.h"

namespace KVLO {

NTSTATUS CreateNativeEvent(CHandle& event, bool manualReset, bool initialState) {
  HANDLE handle = nullptr;
  NTSTATUS status = ::NtCreateEvent(&handle, EVENT_ALL_ACCESS, nullptr,
                                    manualReset ? KvloNotificationEvent : KvloSynchronizationEvent,
                                    initialState ? TRUE : FALSE);
  // On failure, event keeps what it held.
  if (status == STATUS_SUCCESS) event.Reset(handle);
  return status;
}

NTSTATUS WaitForAny(HANDLE* handles, ULONG count, DWORD milliseconds) {
  LARGE_INTEGER timeout{};
  // Relative time-outs are negative, in 100 ns units.
  timeout.QuadPart = -static_cast<LONGLONG>(milliseconds) * 10000;
  return ::NtWaitForMultipleObjects(count, handles, kWaitAny, TRUE,
                                    milliseconds == INFINITE ? nullptr : &timeout);
}

}  // namespace KVLO
