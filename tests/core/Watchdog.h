// Bounded waits for tests that provoke hangs: a call that does not return in
// time is reported and left behind instead of blocking the test program.
#pragma once

#include <functional>
#include <utility>

#include "core/Platform.h"
#include "core/ThreadObject.h"

namespace KVLOTest {

// Runs `call` on a thread of its own and waits up to `milliseconds` for it.
// False when it did not return in time; the thread and whatever the call
// uses are then abandoned (the caller must not destroy them).
inline bool ReturnsWithin(std::function<void()> call, DWORD milliseconds) {
  struct Call {
    std::function<void()> body;
    NTSTATUS Run() {
      body();
      return STATUS_SUCCESS;
    }
  };
  auto* pending = new Call{std::move(call)};
  KVLO::CThreadObject thread;
  if (thread.CreateUserThread(0, 0, 0, KVLO::ThreadRoutine<Call, &Call::Run>, pending) != 0) {
    delete pending;
    return false;
  }
  if (::WaitForSingleObject(thread.GetHandle(), milliseconds) != WAIT_OBJECT_0) return false;
  thread.Close(0);
  delete pending;
  return true;
}

}  // namespace KVLOTest
