// The lock file of the pass's target folder (files/TargetLock.h), taken
// after the account mutex (PassLock.h), which stays a first, fast check among
// the passes of one account on one computer. The lock file decides: a pass
// that cannot take it waits, and never runs without it.
#pragma once

#include <string>

#include "core/Handles.h"
#include "core/Platform.h"

namespace KVLO {

class CEventMedium;

class CPassLockFile {
 public:
  // How long a pass waits before the history says that it waits.
  static constexpr DWORD kNoteAfterMs = 3 * 60 * 1000;
  // How often a waiting pass tries again.
  static constexpr DWORD kRetryMs = 500;

  // Makes the folder `folder` (any path form) when it is missing, holds it,
  // and waits until the lock file in it is this pass's. After `noteAfterMs`
  // of waiting one EventPassWaits record (the folder) goes to `history` (may
  // be null). 0 when held; STATUS_REQUEST_ABORTED when `cancel` (may be null)
  // ended the wait; else the failure that leaves the pass without its lock
  // (the folder cannot be made or opened, the lock file cannot be created).
  NTSTATUS Take(const std::wstring& folder, HANDLE cancel, CEventMedium* history,
                DWORD noteAfterMs = kNoteAfterMs, DWORD retryMs = kRetryMs);
  bool Held() const { return m_lock.IsValid(); }
  // The held folder (null before Take succeeded).
  HANDLE Folder() const { return m_folder.Get(); }
  // Gives the lock back (the lock file goes).
  void Release();

 private:
  CHandle m_folder;
  CHandle m_lock;
};

}  // namespace KVLO
