// One pass per target folder at a time, whichever program runs it (the
// program, a runner, a scheduled start) and in whichever session of the
// account: a second pass waits until the first has ended.
//
// The lock is keyed on the folder the writing thread writes below, in a form
// every spelling of it shares: an NT path, upper case, without a final
// backslash, whose part that exists is named as the system names it once
// opened (so "Backup", "\Backup" and "Backup\", another drive letter for the
// same folder or a volume GUID path all meet at one lock).
#pragma once

#include <string>

#include "core/Handles.h"
#include "core/NamedMutex.h"
#include "core/Platform.h"

namespace KVLO {

// The lock's key of `folder` (any path form).
std::wstring PassLockKey(const std::wstring& folder);

class CPassLock {
 public:
  // The longest wait for another pass: a holder that keeps the lock longer
  // is taken for stuck, and the waiting pass ends.
  static constexpr DWORD kWaitMs = 6 * 60 * 60 * 1000;

  // Waits until no other pass holds `folder`, then holds it until the object
  // goes. 0 when held, or when the lock cannot be made or was made first by
  // another account (logged: the pass is not refused for it);
  // STATUS_REQUEST_ABORTED when `cancel` (may be null) ended the wait;
  // STATUS_IO_TIMEOUT after `waitMs`; else the failed wait's status.
  NTSTATUS Take(const std::wstring& folder, HANDLE cancel, DWORD waitMs = kWaitMs);
  bool Held() const { return m_held.IsValid(); }

 private:
  CHandle m_mutex;
  CHeldMutex m_held;  // given back before the mutex is closed
};

}  // namespace KVLO
