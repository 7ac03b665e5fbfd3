/*
 * Turns a target folder into one key and holds an account mutex named by it. PassLockKey converts
 * the path to NT form, drops dot components, walks up until a folder opens, takes the system's
 * normalized name of that folder and appends the missing rest as written, in upper case.
 * CPassLock::Take drops any lock it held, opens the mutex for the key, tries it without waiting,
 * and only then waits on it together with the cancel event.
 */
#include "engine/PassLock.h"

#include <vector>

#include "core/LogFile.h"
#include "core/NativeEvent.h"
#include "core/Status.h"
#include "core/TextCase.h"
#include "storage/NtPath.h"
#include "storage/Storage.h"

KVLO_LOG_MODULE("PassLock");

namespace KVLO {

namespace {

// Stops at one character, so a lone "\" is kept.
void DropFinalBackslashes(std::wstring& path) {
  while (path.size() > 1 && path.back() == L'\\') path.pop_back();
}

// The name the system gives the open folder `path` (NT form), empty when it
// cannot be opened or named.
std::wstring OpenedName(const std::wstring& path) {
  CHandle folder;
  if (OpenNtFile(path, FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                 FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT,
                 folder) != STATUS_SUCCESS) {
    return {};
  }
  std::vector<wchar_t> name(1024);
  // A buffer that is too small makes the call return the size it needs, terminating null included;
  // the second attempt is made with that size.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DWORD length =
        ::GetFinalPathNameByHandleW(folder.Get(), name.data(), static_cast<DWORD>(name.size()),
                                    FILE_NAME_NORMALIZED | VOLUME_NAME_NT);
    if (length == 0) return {};
    if (length < name.size()) return std::wstring(name.data(), length);
    name.resize(length + 1);
  }
  return {};
}

// `path` below its volume part without empty, "." and ".." components.
std::wstring WithoutDotComponents(const std::wstring& path, size_t rootEnd) {
  std::vector<std::wstring> parts;
  size_t position = rootEnd;
  while (position < path.size()) {
    size_t slash = path.find(L'\\', position);
    if (slash == std::wstring::npos) slash = path.size();
    const std::wstring part = path.substr(position, slash - position);
    if (part == L"..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != L".") {
      parts.push_back(part);
    }
    position = slash + 1;
  }
  std::wstring result = path.substr(0, rootEnd);
  for (const std::wstring& part : parts) result += L"\\" + part;
  return result;
}

}  // namespace

std::wstring PassLockKey(const std::wstring& folder) {
  std::wstring path;
  if (Storage::ToNtPath(folder, path) != STATUS_SUCCESS) path = folder;
  const size_t rootEnd = Storage::ClassifyPath(path).rootEnd;
  path = WithoutDotComponents(path, rootEnd);
  // The deepest part that exists, as the system names it; the rest (made by
  // the pass) as written.
  std::wstring rest;
  std::wstring existing = path;
  for (;;) {
    const bool root = existing.size() <= rootEnd;
    // The root is opened with its backslash, as the root folder rather than the volume.
    std::wstring named = OpenedName(root ? existing + L"\\" : existing);
    if (!named.empty()) {
      DropFinalBackslashes(named);
      existing = std::move(named);
      break;
    }
    const size_t slash = existing.rfind(L'\\');
    // At the root, or with no separator past rootEnd, nothing opened: the path is kept as written.
    if (root || slash == std::wstring::npos || slash < rootEnd) break;
    rest.insert(0, existing, slash, std::wstring::npos);
    existing.resize(slash);
  }
  std::wstring key = UpperCase(existing + rest);
  DropFinalBackslashes(key);
  return key;
}

NTSTATUS CPassLock::Take(const std::wstring& folder, HANDLE cancel, DWORD waitMs) {
  m_held.Reset();
  const std::wstring key = PassLockKey(folder);
  m_mutex.Reset(CreateAccountMutex(L"KVLO-pass", key));
  if (!m_mutex) {
    KVLO_LOG(L"StartUp() pass lock of %s %08x", key.c_str(), StatusBits(StatusFromLastError()));
    // The pass goes on without this lock: Held() stays false.
    return STATUS_SUCCESS;
  }
  HANDLE handles[] = {m_mutex.Get(), cancel};
  const ULONG count = cancel != nullptr ? 2 : 1;
  // A first try without waiting, on the mutex alone, so the waiting line is logged only when
  // another pass holds it.
  NTSTATUS waited = WaitForAny(handles, 1, 0);
  if (waited == STATUS_TIMEOUT) {
    KVLO_LOG(L"StartUp() another pass to %s is running: waiting for it", key.c_str());
    waited = WaitForAny(handles, count, waitMs);
  }
  // An abandoned mutex (a pass that was killed) is held all the same.
  if (waited == STATUS_WAIT_0 || waited == STATUS_ABANDONED_WAIT_0) {
    m_held.Reset(m_mutex.Get());
    return STATUS_SUCCESS;
  }
  KVLO_LOG(L"StartUp() wait for the pass lock %08x", StatusBits(waited));
  // Index 1 is the cancel event.
  return waited == STATUS_WAIT_1    ? STATUS_REQUEST_ABORTED
         : waited == STATUS_TIMEOUT ? STATUS_IO_TIMEOUT
                                    : waited;
}

}  // namespace KVLO
