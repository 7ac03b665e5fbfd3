/*
 * Takes a pass's lock file in its target folder. The folder is converted to NT form with a final
 * backslash, created when missing and opened as a directory kept in m_folder; TryLockFolder is
 * then retried every retryMs while it reports a sharing violation. Release gives back the lock
 * before the folder.
 */
#include "engine/PassLockFile.h"

#include "core/LogFile.h"
#include "core/NativeEvent.h"
#include "core/Status.h"
#include "files/TargetLock.h"
#include "history/EventMedium.h"
#include "storage/NtPath.h"
#include "storage/Storage.h"

KVLO_LOG_MODULE("PassLockFile");

namespace KVLO {

NTSTATUS CPassLockFile::Take(const std::wstring& folder, HANDLE cancel, CEventMedium* history,
                             DWORD noteAfterMs, DWORD retryMs) {
  // A repeated Take first gives back what an earlier one holds.
  Release();
  std::wstring ntFolder;
  NTSTATUS status = Storage::ToNtPath(folder, ntFolder);
  if (status == STATUS_SUCCESS && (ntFolder.empty() || ntFolder.back() != L'\\')) {
    ntFolder += L'\\';
  }
  if (status == STATUS_SUCCESS && !Storage::PathExists(ntFolder, true)) {
    status = Storage::CreateCompletePath(ntFolder, nullptr, nullptr, L"");
  }
  if (status == STATUS_SUCCESS) {
    status = OpenNtFile(ntFolder, FILE_LIST_DIRECTORY | FILE_TRAVERSE | SYNCHRONIZE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT |
                            FILE_SYNCHRONOUS_IO_NONALERT,
                        m_folder);
  }
  if (status != STATUS_SUCCESS) {
    KVLO_LOG(L"StartUp() target folder %s for the lock file %08x", folder.c_str(),
             StatusBits(status));
    return status;
  }
  const DWORD started = ::GetTickCount();
  bool logged = false;
  bool noted = false;
  for (;;) {
    status = TryLockFolder(m_folder.Get(), m_lock);
    // Only a sharing violation means another holder; success or any other failure ends the loop.
    if (status != STATUS_SHARING_VIOLATION) break;
    if (!logged) {
      KVLO_LOG(L"StartUp() another pass holds the lock file in %s: waiting for it", folder.c_str());
      logged = true;
    }
    // Unsigned subtraction keeps the elapsed time right across the wraparound of GetTickCount.
    if (!noted && ::GetTickCount() - started >= noteAfterMs) {
      noted = true;
      if (history != nullptr) history->AddEvent(EventPassWaits, DetailText, folder);
    }
    if (cancel != nullptr) {
      HANDLE handles[] = {cancel};
      // The cancel wait is also the pause between tries: its timeout leads to the next try.
      const NTSTATUS waited = WaitForAny(handles, 1, retryMs);
      if (waited == STATUS_WAIT_0) {
        KVLO_LOG(L"StartUp() wait for the lock file cancelled");
        m_folder.Reset();
        return STATUS_REQUEST_ABORTED;
      }
    } else {
      ::Sleep(retryMs);
    }
  }
  if (status != STATUS_SUCCESS) {
    KVLO_LOG(L"StartUp() lock file in %s %08x: the pass does not run", folder.c_str(),
             StatusBits(status));
    // Closed so that Folder() is null after a failed Take.
    m_folder.Reset();
  }
  return status;
}

void CPassLockFile::Release() {
  // The lock goes before the folder handle it was taken in.
  m_lock.Reset();
  m_folder.Reset();
}

}  // namespace KVLO
