/*
 * Stands in for the shadow copy service in tests: Create hands out backup components objects that
 * check the order of the requester's calls, record each call and each volume named, and report
 * every broken rule both as a test failure and in Violations. FailAt makes chosen steps answer a
 * given result until ClearFailures. A successful DoSnapshotSet turns each snapshot into a folder
 * under the root and copies into it the folders given to Freeze; GetSnapshotProperties points the
 * device object at that folder with strings from CoTaskMemAlloc, which must come back through
 * FreeSnapshotProperties. Components and async objects stay owned by the fake after their last
 * Release, so a late call is caught and counted. All state sits behind one recursive mutex, and
 * the destructor fails the test for references, strings or snapshots left over.
 */
#include "support/FakeVss.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cwchar>
#include <cwctype>

#include "support/TestSupport.h"

namespace KVLOTest {

namespace {

// Keeps a drive root intact: "C:\\" has three characters and stays as it is, while "C:\\dir\\\\"
// becomes "C:\\dir".
std::wstring WithoutTrailingBackslash(std::wstring path) {
  while (path.size() > 3 && path.back() == L'\\') path.pop_back();
  return path;
}

// Compares case-insensitively one character at a time with towupper; strings of different length
// never match.
bool SameText(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::towupper(a[i]) != std::towupper(b[i])) return false;
  }
  return true;
}

// Data1 takes the running number and Data2 the kind (callers pass 1 for sets, 2 for snapshots);
// the other fields are fixed. Sets and snapshots draw from the same counter, so no two IDs share
// Data1.
VSS_ID MakeId(unsigned kind, unsigned number) {
  VSS_ID id{};
  id.Data1 = number;
  id.Data2 = static_cast<unsigned short>(kind);
  id.Data3 = 0x4b56;  // "VK"
  id.Data4[0] = 0xFA;
  id.Data4[1] = 0x4E;
  return id;
}

// Every missing directory of `path` (DOS path, no prefix).
void CreateDirectories(const std::wstring& path) {
  // The search starts at index 3 to pass over the backslash of the drive root; each prefix ending
  // before a backslash is created, then the whole path. For "C:\\a\\b" it creates "C:\\a", then
  // "C:\\a\\b". Failures, such as a directory that already exists, are ignored.
  for (size_t at = path.find(L'\\', 3);; at = path.find(L'\\', at + 1)) {
    std::wstring part = at == std::wstring::npos ? path : path.substr(0, at);
    ::CreateDirectoryW(Long(part).c_str(), nullptr);
    if (at == std::wstring::npos) break;
  }
}

// FILE_FLAG_BACKUP_SEMANTICS is needed to open a directory as a handle; if the open fails the
// times are skipped, but the attributes are still set by path.
void CopyTimesAndAttributes(const std::wstring& to, const WIN32_FIND_DATAW& from) {
  HANDLE dir = ::CreateFileW(Long(to).c_str(), FILE_WRITE_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (dir != INVALID_HANDLE_VALUE) {
    ::SetFileTime(dir, &from.ftCreationTime, &from.ftLastAccessTime, &from.ftLastWriteTime);
    ::CloseHandle(dir);
  }
  ::SetFileAttributesW(Long(to).c_str(), from.dwFileAttributes);
}

// Copies the tree below `from` into `to` (DOS paths, no trailing backslash).
void CopyTree(const std::wstring& from, const std::wstring& to) {
  ::CreateDirectoryW(Long(to).c_str(), nullptr);
  // Subdirectories are kept so their times can be stamped after the whole listing is copied.
  std::vector<WIN32_FIND_DATAW> directories;
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileExW(Long(from + L"\\*").c_str(), FindExInfoBasic, &data,
                                   FindExSearchNameMatch, nullptr, 0);
  // A missing or unreadable source leaves only the empty target directory.
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    // Reparse points are skipped entirely, so the copy never follows a link out of the tree or
    // loops through one.
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      // The subtree is filled first; its own times are only stamped in the loop below, after the
      // listing is done.
      CopyTree(from + L"\\" + name, to + L"\\" + name);
      directories.push_back(data);
    } else {
      ::CopyFileW(Long(from + L"\\" + name).c_str(), Long(to + L"\\" + name).c_str(), FALSE);
    }
  } while (::FindNextFileW(find, &data));
  ::FindClose(find);
  // Directory times last: filling a directory changes its times.
  for (const WIN32_FIND_DATAW& dir : directories) {
    // cFileName is only the entry's name, so the target path is built again here.
    CopyTimesAndAttributes(to + L"\\" + dir.cFileName, dir);
  }
}

// Removes `path` and everything below it, read-only entries included; links
// are removed, not followed.
void RemoveTreeLong(const std::wstring& path) {
  // Unlike CopyTree this takes a full path with no trailing backslash and removes the directory
  // itself at the end.
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileExW(Long(path + L"\\*").c_str(), FindExInfoBasic, &data,
                                   FindExSearchNameMatch, nullptr, 0);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring child = path + L"\\" + name;
      ::SetFileAttributesW(Long(child).c_str(), FILE_ATTRIBUTE_NORMAL);
      const bool directory = data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
      const bool link = data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
      // Only real directories are entered; a linked directory is removed as an entry with
      // RemoveDirectoryW, which leaves its target untouched.
      if (directory && !link) {
        RemoveTreeLong(child);
      } else if (directory) {
        ::RemoveDirectoryW(Long(child).c_str());
      } else {
        ::DeleteFileW(Long(child).c_str());
      }
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);
  }
  ::SetFileAttributesW(Long(path).c_str(), FILE_ATTRIBUTE_NORMAL);
  ::RemoveDirectoryW(Long(path).c_str());
}

}  // namespace

// ---------------------------------------------------------------------------
// Async objects: complete at once with the status they were made with.

class CFakeVss::CAsync final : public IVssAsync {
 public:
  // Starts with one reference, owned by whoever receives it from PrepareForBackup or
  // DoSnapshotSet; the object itself is owned by CFakeVss::m_asyncs.
  CAsync(CFakeVss& owner, const wchar_t* operation, HRESULT status)
      : m_owner(owner), m_operation(operation), m_status(status) {}

  // DoSnapshotSet reads this to require that the preparation was waited for.
  bool Waited() const { return m_waited; }
  long References() const { return m_references; }

  // Hands out only IUnknown or IVssAsync, adding a reference for the caller.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    std::lock_guard<std::recursive_mutex> lock(m_owner.m_mutex);
    if (!Alive(L"QueryInterface")) return E_UNEXPECTED;
    if (iid != __uuidof(IUnknown) && iid != __uuidof(IVssAsync)) return E_NOINTERFACE;
    AddRef();
    *object = static_cast<IVssAsync*>(this);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override {
    std::lock_guard<std::recursive_mutex> lock(m_owner.m_mutex);
    // An object already at zero is not revived: AddRef reports a violation and returns 0.
    if (!Alive(L"AddRef")) return 0;
    return static_cast<ULONG>(++m_references);
  }
  ULONG STDMETHODCALLTYPE Release() override {
    std::lock_guard<std::recursive_mutex> lock(m_owner.m_mutex);
    if (!Alive(L"Release")) return 0;
    // Dropping the last reference without any Wait is a violation. The object is not deleted, so
    // later calls are caught by Alive and References counts it as zero.
    if (--m_references == 0 && !m_waited) {
      m_owner.Violation(m_operation + L": async object released without being waited for");
    }
    return static_cast<ULONG>(m_references);
  }
  HRESULT STDMETHODCALLTYPE Cancel() override {
    std::lock_guard<std::recursive_mutex> lock(m_owner.m_mutex);
    if (!Alive(L"Cancel")) return E_UNEXPECTED;
    // The work finished when the object was made, so Cancel always reports it finished.
    return VSS_S_ASYNC_FINISHED;
  }
  HRESULT STDMETHODCALLTYPE Wait(DWORD) override {
    std::lock_guard<std::recursive_mutex> lock(m_owner.m_mutex);
    if (!Alive(L"Wait")) return E_UNEXPECTED;
    // Returns at once whatever the timeout; it only marks the object as waited for.
    m_waited = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE QueryStatus(HRESULT* status, INT*) override {
    std::lock_guard<std::recursive_mutex> lock(m_owner.m_mutex);
    if (!Alive(L"QueryStatus")) return E_UNEXPECTED;
    if (!status) return E_INVALIDARG;
    *status = m_status;
    return S_OK;
  }

 private:
  // Every method passes through here; a count of zero means the caller already gave up its last
  // reference.
  bool Alive(const wchar_t* call) {
    if (m_references > 0) return true;
    m_owner.Violation(m_operation + L": async object used after its last Release (" + call + L")");
    return false;
  }

  CFakeVss& m_owner;
  std::wstring m_operation;
  HRESULT m_status;
  long m_references = 1;
  bool m_waited = false;
};

// ---------------------------------------------------------------------------
// Backup components.

class CFakeVss::CComponents final : public IVssBackupComponents {
 public:
  // Starts with one reference, owned by the caller of CFakeVss::Create.
  explicit CComponents(CFakeVss& owner) : m_owner(owner) {}

  long References() const { return m_references; }

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    // The guard holds the fake's lock for the whole method and fails the call when no reference is
    // left.
    Guard guard(*this, L"QueryInterface");
    if (!guard) return E_UNEXPECTED;
    if (iid != __uuidof(IUnknown) && iid != __uuidof(IVssBackupComponents)) return E_NOINTERFACE;
    // Counted directly because the guard above has already checked liveness.
    ++m_references;
    *object = static_cast<IVssBackupComponents*>(this);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override {
    Guard guard(*this, L"AddRef");
    if (!guard) return 0;
    return static_cast<ULONG>(++m_references);
  }
  ULONG STDMETHODCALLTYPE Release() override {
    Guard guard(*this, L"Release");
    if (!guard) return 0;
    // At zero, Finish checks what the requester still owed; the object stays in m_components.
    if (--m_references == 0) Finish();
    return static_cast<ULONG>(m_references);
  }

  // The requester sequence.
  HRESULT STDMETHODCALLTYPE InitializeForBackup(BSTR) override {
    Guard guard(*this, L"InitializeForBackup");
    if (!guard) return E_UNEXPECTED;
    // Every checked call sets m_anyCall through Initialized, so a second InitializeForBackup, or
    // one after any other call, is a breach. m_anyCall is set before the injected failure, so
    // retrying a failed initialization is a breach too.
    if (m_initialized || m_anyCall) return Breach(L"InitializeForBackup is not the first call");
    m_anyCall = true;
    HRESULT failure;
    if (m_owner.Failing(VssStep::kInitializeForBackup, &failure)) return failure;
    m_initialized = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetBackupState(boolean, boolean, VSS_BACKUP_TYPE type,
                                           boolean) override {
    Guard guard(*this, L"SetBackupState");
    if (!guard) return E_UNEXPECTED;
    if (!Initialized(L"SetBackupState")) return VSS_E_BAD_STATE;
    // Only full backups are accepted; the three boolean flags are ignored.
    if (type != VSS_BT_FULL) return Breach(L"SetBackupState with a type other than full");
    m_backupState = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE IsVolumeSupported(VSS_ID, VSS_PWSZ volume,
                                              WINBOOL* supported) override {
    Guard guard(*this, L"IsVolumeSupported");
    if (!guard) return E_UNEXPECTED;
    if (!volume || !supported) return E_INVALIDARG;
    *supported = FALSE;
    // Recorded before the state checks, so VolumesQueried also lists queries that were rejected;
    // *supported stays FALSE on every failure path.
    m_owner.m_queried.push_back(volume);
    if (!Initialized(L"IsVolumeSupported")) return VSS_E_BAD_STATE;
    HRESULT failure;
    if (m_owner.Failing(VssStep::kIsVolumeSupported, &failure)) return failure;
    *supported = !m_owner.Failing(VssStep::kVolumeNotSupported, &failure);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE StartSnapshotSet(VSS_ID* setId) override {
    Guard guard(*this, L"StartSnapshotSet");
    if (!guard) return E_UNEXPECTED;
    if (!setId) return E_INVALIDARG;
    if (!Initialized(L"StartSnapshotSet")) return VSS_E_BAD_STATE;
    // A set can be started once per components object, even across a failed attempt only after
    // success sets m_setStarted.
    if (m_setStarted) return Breach(L"StartSnapshotSet called twice");
    HRESULT failure;
    if (m_owner.Failing(VssStep::kStartSnapshotSet, &failure)) return failure;
    m_setStarted = true;
    m_setId = MakeId(1, ++m_owner.m_nextId);
    *setId = m_setId;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddToSnapshotSet(VSS_PWSZ volume, VSS_ID, VSS_ID* snapshotId) override {
    Guard guard(*this, L"AddToSnapshotSet");
    if (!guard) return E_UNEXPECTED;
    if (!volume || !snapshotId) return E_INVALIDARG;
    // Recorded before the checks, so VolumesAdded also lists rejected volumes.
    m_owner.m_added.push_back(volume);
    if (!m_setStarted) return Breach(L"AddToSnapshotSet before StartSnapshotSet");
    std::wstring name = volume;
    // A name must end with a backslash; unlike the other breaches this one answers E_INVALIDARG.
    if (name.empty() || name.back() != L'\\') {
      Breach(L"AddToSnapshotSet with a volume name without trailing backslash");
      return E_INVALIDARG;
    }
    if (m_prepared) return Breach(L"AddToSnapshotSet after PrepareForBackup");
    HRESULT failure;
    if (m_owner.Failing(VssStep::kAddToSnapshotSet, &failure)) return failure;
    // The snapshot is only registered here; its folder appears at DoSnapshotSet. The owner pointer
    // lets DoSnapshotSet and Finish pick out this object's snapshots.
    auto snapshot = std::make_unique<Snapshot>();
    snapshot->id = MakeId(2, ++m_owner.m_nextId);
    snapshot->setId = m_setId;
    snapshot->volume = name;
    snapshot->owner = this;
    *snapshotId = snapshot->id;
    m_owner.m_snapshots.push_back(std::move(snapshot));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PrepareForBackup(IVssAsync** async) override {
    Guard guard(*this, L"PrepareForBackup");
    if (!guard) return E_UNEXPECTED;
    if (!async) return E_INVALIDARG;
    *async = nullptr;
    if (!Initialized(L"PrepareForBackup")) return VSS_E_BAD_STATE;
    if (!m_backupState) return Breach(L"PrepareForBackup before SetBackupState");
    // m_prepared is set before the async status is chosen, so a preparation whose status fails
    // still counts as done and cannot be repeated.
    if (m_prepared) return Breach(L"PrepareForBackup called twice");
    HRESULT failure;
    if (m_owner.Failing(VssStep::kPrepareForBackup, &failure)) return failure;
    m_prepared = true;
    HRESULT status = VSS_S_ASYNC_FINISHED;
    if (m_owner.Failing(VssStep::kPrepareStatus, &failure)) status = failure;
    // kPrepareCancelled wins when both it and kPrepareStatus are set.
    if (m_owner.Failing(VssStep::kPrepareCancelled, &failure)) status = VSS_S_ASYNC_CANCELLED;
    // The caller owns the single reference; m_preparation keeps an uncounted pointer for
    // DoSnapshotSet's checks.
    m_preparation = m_owner.NewAsync(L"PrepareForBackup", status);
    m_preparationStatus = status;
    *async = m_preparation;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE DoSnapshotSet(IVssAsync** async) override {
    Guard guard(*this, L"DoSnapshotSet");
    if (!guard) return E_UNEXPECTED;
    if (!async) return E_INVALIDARG;
    *async = nullptr;
    if (!m_setStarted) return Breach(L"DoSnapshotSet before StartSnapshotSet");
    // The preparation must have been waited for and must have finished without failure or
    // cancellation.
    if (!m_preparation || !m_preparation->Waited()) {
      return Breach(L"DoSnapshotSet before PrepareForBackup was waited for");
    }
    if (m_preparationStatus != VSS_S_ASYNC_FINISHED) {
      return Breach(L"DoSnapshotSet after a failed PrepareForBackup");
    }
    if (m_snapshotRequested) return Breach(L"DoSnapshotSet called twice");
    // Set before the injected failure, so a failed DoSnapshotSet cannot be retried.
    m_snapshotRequested = true;
    HRESULT failure;
    if (m_owner.Failing(VssStep::kDoSnapshotSet, &failure)) return failure;
    HRESULT status = VSS_S_ASYNC_FINISHED;
    // With an injected status no folder is made and m_snapshotDone stays false, so releasing the
    // components afterwards without AbortBackup is a violation.
    if (m_owner.Failing(VssStep::kDoSnapshotStatus, &failure)) {
      status = failure;
    } else {
      for (auto& snapshot : m_owner.m_snapshots) {
        // Only snapshots added through this object; those of other components objects are left
        // alone.
        if (snapshot->owner == this && !snapshot->made) m_owner.MakeSnapshotFolder(*snapshot);
      }
      m_snapshotDone = true;
    }
    *async = m_owner.NewAsync(L"DoSnapshotSet", status);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetSnapshotProperties(VSS_ID snapshotId,
                                                  VSS_SNAPSHOT_PROP* properties) override {
    Guard guard(*this, L"GetSnapshotProperties");
    if (!guard) return E_UNEXPECTED;
    if (!properties) return E_INVALIDARG;
    *properties = VSS_SNAPSHOT_PROP{};
    if (!Initialized(L"GetSnapshotProperties")) return VSS_E_BAD_STATE;
    HRESULT failure;
    if (m_owner.Failing(VssStep::kGetSnapshotProperties, &failure)) return failure;
    for (auto& snapshot : m_owner.m_snapshots) {
      // Unmade or deleted snapshots, and set IDs, answer VSS_E_OBJECT_NOT_FOUND. The owner is not
      // checked, so any components object can look up any snapshot.
      if (snapshot->id != snapshotId || !snapshot->made || snapshot->deleted) continue;
      properties->m_SnapshotId = snapshot->id;
      properties->m_SnapshotSetId = snapshot->setId;
      properties->m_lSnapshotsCount = 1;
      if (!m_owner.Failing(VssStep::kPropertiesWithoutDevice, &failure)) {
        properties->m_pwszSnapshotDeviceObject = m_owner.Allocate(L"\\??\\" + snapshot->folder);
      }
      properties->m_pwszOriginalVolumeName = m_owner.Allocate(snapshot->volume);
      properties->m_eStatus = VSS_SS_CREATED;
      return S_OK;
    }
    return VSS_E_OBJECT_NOT_FOUND;
  }
  HRESULT STDMETHODCALLTYPE AbortBackup() override {
    Guard guard(*this, L"AbortBackup");
    if (!guard) return E_UNEXPECTED;
    if (!Initialized(L"AbortBackup")) return VSS_E_BAD_STATE;
    // Only a flag for Finish: snapshots already made still have to be deleted.
    m_aborted = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE DeleteSnapshots(VSS_ID sourceId, VSS_OBJECT_TYPE type, WINBOOL,
                                            LONG* deleted, VSS_ID* notDeleted) override {
    Guard guard(*this, L"DeleteSnapshots");
    if (!guard) return E_UNEXPECTED;
    if (!deleted || !notDeleted) return E_INVALIDARG;
    *deleted = 0;
    *notDeleted = GUID_NULL;
    if (type != VSS_OBJECT_SNAPSHOT_SET && type != VSS_OBJECT_SNAPSHOT) {
      return Breach(L"DeleteSnapshots with an object type other than snapshot or set");
    }
    for (auto& snapshot : m_owner.m_snapshots) {
      // For a set ID every live snapshot of the set is removed, whichever components object made
      // it; notDeleted always stays GUID_NULL.
      const VSS_ID& id = type == VSS_OBJECT_SNAPSHOT_SET ? snapshot->setId : snapshot->id;
      if (id != sourceId || !snapshot->made || snapshot->deleted) continue;
      m_owner.RemoveSnapshotFolder(*snapshot);
      ++*deleted;
    }
    // Deleting an unknown or already deleted ID counts zero and is a breach.
    if (*deleted == 0) return Breach(L"DeleteSnapshots of nothing that exists");
    return S_OK;
  }

  // Methods the program has no use for.
  HRESULT STDMETHODCALLTYPE GetWriterComponentsCount(UINT*) override {
    // Each of these records its call, reports a violation and answers E_NOTIMPL.
    return Unexpected(L"GetWriterComponentsCount");
  }
  HRESULT STDMETHODCALLTYPE GetWriterComponents(UINT, IVssWriterComponentsExt**) override {
    return Unexpected(L"GetWriterComponents");
  }
  HRESULT STDMETHODCALLTYPE InitializeForRestore(BSTR) override {
    return Unexpected(L"InitializeForRestore");
  }
  HRESULT STDMETHODCALLTYPE SetRestoreState(VSS_RESTORE_TYPE) override {
    return Unexpected(L"SetRestoreState");
  }
  HRESULT STDMETHODCALLTYPE GatherWriterMetadata(IVssAsync**) override {
    return Unexpected(L"GatherWriterMetadata");
  }
  HRESULT STDMETHODCALLTYPE GetWriterMetadataCount(UINT*) override {
    return Unexpected(L"GetWriterMetadataCount");
  }
  HRESULT STDMETHODCALLTYPE GetWriterMetadata(UINT, VSS_ID*, IVssExamineWriterMetadata**) override {
    return Unexpected(L"GetWriterMetadata");
  }
  HRESULT STDMETHODCALLTYPE FreeWriterMetadata() override {
    return Unexpected(L"FreeWriterMetadata");
  }
  HRESULT STDMETHODCALLTYPE AddComponent(VSS_ID, VSS_ID, VSS_COMPONENT_TYPE, LPCWSTR,
                                         LPCWSTR) override {
    return Unexpected(L"AddComponent");
  }
  HRESULT STDMETHODCALLTYPE GatherWriterStatus(IVssAsync**) override {
    return Unexpected(L"GatherWriterStatus");
  }
  HRESULT STDMETHODCALLTYPE GetWriterStatusCount(UINT*) override {
    return Unexpected(L"GetWriterStatusCount");
  }
  HRESULT STDMETHODCALLTYPE FreeWriterStatus() override { return Unexpected(L"FreeWriterStatus"); }
  HRESULT STDMETHODCALLTYPE GetWriterStatus(UINT, VSS_ID*, VSS_ID*, BSTR*, VSS_WRITER_STATE*,
                                            HRESULT*) override {
    return Unexpected(L"GetWriterStatus");
  }
  HRESULT STDMETHODCALLTYPE SetBackupSucceeded(VSS_ID, VSS_ID, VSS_COMPONENT_TYPE, LPCWSTR, LPCWSTR,
                                               boolean) override {
    return Unexpected(L"SetBackupSucceeded");
  }
  HRESULT STDMETHODCALLTYPE SetBackupOptions(VSS_ID, VSS_COMPONENT_TYPE, LPCWSTR, LPCWSTR,
                                             LPCWSTR) override {
    return Unexpected(L"SetBackupOptions");
  }
  HRESULT STDMETHODCALLTYPE SetSelectedForRestore(VSS_ID, VSS_COMPONENT_TYPE, LPCWSTR, LPCWSTR,
                                                  boolean) override {
    return Unexpected(L"SetSelectedForRestore");
  }
  HRESULT STDMETHODCALLTYPE SetRestoreOptions(VSS_ID, VSS_COMPONENT_TYPE, LPCWSTR, LPCWSTR,
                                              LPCWSTR) override {
    return Unexpected(L"SetRestoreOptions");
  }
  HRESULT STDMETHODCALLTYPE SetAdditionalRestores(VSS_ID, VSS_COMPONENT_TYPE, LPCWSTR, LPCWSTR,
                                                  boolean) override {
    return Unexpected(L"SetAdditionalRestores");
  }
  HRESULT STDMETHODCALLTYPE SetPreviousBackupStamp(VSS_ID, VSS_COMPONENT_TYPE, LPCWSTR, LPCWSTR,
                                                   LPCWSTR) override {
    return Unexpected(L"SetPreviousBackupStamp");
  }
  HRESULT STDMETHODCALLTYPE SaveAsXML(BSTR*) override { return Unexpected(L"SaveAsXML"); }
  HRESULT STDMETHODCALLTYPE BackupComplete(IVssAsync**) override {
    return Unexpected(L"BackupComplete");
  }
  HRESULT STDMETHODCALLTYPE AddAlternativeLocationMapping(VSS_ID, VSS_COMPONENT_TYPE, LPCWSTR,
                                                          LPCWSTR, LPCWSTR, LPCWSTR, boolean,
                                                          LPCWSTR) override {
    return Unexpected(L"AddAlternativeLocationMapping");
  }
  HRESULT STDMETHODCALLTYPE AddRestoreSubcomponent(VSS_ID, VSS_COMPONENT_TYPE, LPCWSTR, LPCWSTR,
                                                   LPCWSTR, LPCWSTR, boolean) override {
    return Unexpected(L"AddRestoreSubcomponent");
  }
  HRESULT STDMETHODCALLTYPE SetFileRestoreStatus(VSS_ID, VSS_COMPONENT_TYPE, LPCWSTR, LPCWSTR,
                                                 VSS_FILE_RESTORE_STATUS) override {
    return Unexpected(L"SetFileRestoreStatus");
  }
  HRESULT STDMETHODCALLTYPE AddNewTarget(VSS_ID, VSS_COMPONENT_TYPE, LPCWSTR, LPCWSTR, LPCWSTR,
                                         LPCWSTR, boolean, LPCWSTR) override {
    return Unexpected(L"AddNewTarget");
  }
  HRESULT STDMETHODCALLTYPE SetRangesFilePath(VSS_ID, VSS_COMPONENT_TYPE, LPCWSTR, LPCWSTR, UINT,
                                              LPCWSTR) override {
    return Unexpected(L"SetRangesFilePath");
  }
  HRESULT STDMETHODCALLTYPE PreRestore(IVssAsync**) override { return Unexpected(L"PreRestore"); }
  HRESULT STDMETHODCALLTYPE PostRestore(IVssAsync**) override { return Unexpected(L"PostRestore"); }
  HRESULT STDMETHODCALLTYPE SetContext(LONG) override { return Unexpected(L"SetContext"); }
  HRESULT STDMETHODCALLTYPE ImportSnapshots(IVssAsync**) override {
    return Unexpected(L"ImportSnapshots");
  }
  HRESULT STDMETHODCALLTYPE BreakSnapshotSet(VSS_ID) override {
    return Unexpected(L"BreakSnapshotSet");
  }
  HRESULT STDMETHODCALLTYPE Query(VSS_ID, VSS_OBJECT_TYPE, VSS_OBJECT_TYPE,
                                  IVssEnumObject**) override {
    return Unexpected(L"Query");
  }
  HRESULT STDMETHODCALLTYPE DisableWriterClasses(const VSS_ID*, UINT) override {
    return Unexpected(L"DisableWriterClasses");
  }
  HRESULT STDMETHODCALLTYPE EnableWriterClasses(const VSS_ID*, UINT) override {
    return Unexpected(L"EnableWriterClasses");
  }
  HRESULT STDMETHODCALLTYPE DisableWriterInstances(const VSS_ID*, UINT) override {
    return Unexpected(L"DisableWriterInstances");
  }
  HRESULT STDMETHODCALLTYPE ExposeSnapshot(VSS_ID, VSS_PWSZ, LONG, VSS_PWSZ, VSS_PWSZ*) override {
    return Unexpected(L"ExposeSnapshot");
  }
  HRESULT STDMETHODCALLTYPE RevertToSnapshot(VSS_ID, WINBOOL) override {
    return Unexpected(L"RevertToSnapshot");
  }
  HRESULT STDMETHODCALLTYPE QueryRevertStatus(VSS_PWSZ, IVssAsync**) override {
    return Unexpected(L"QueryRevertStatus");
  }

 private:
  // Takes the fake's lock for one call, records it and checks that the object
  // still has references.
  class Guard {
   public:
    // The lock is taken in the initializer, before the count is read. AddRef, Release and
    // QueryInterface are not recorded, so Calls lists only the other interface methods.
    Guard(CComponents& self, const wchar_t* call) : m_lock(self.m_owner.m_mutex) {
      const bool counting = std::wcscmp(call, L"AddRef") == 0 || std::wcscmp(call, L"Release") == 0;
      if (!counting && std::wcscmp(call, L"QueryInterface") != 0) self.m_owner.Record(call);
      m_alive = self.m_references > 0;
      if (!m_alive) {
        self.m_owner.Violation(std::wstring(L"backup components used after their last Release (") +
                               call + L")");
      }
    }
    // False once the object has no references; callers then answer E_UNEXPECTED or 0.
    explicit operator bool() const { return m_alive; }

   private:
    std::lock_guard<std::recursive_mutex> m_lock;
    bool m_alive;
  };

  // Marks m_anyCall for InitializeForBackup's first-call rule, even when initialization is
  // missing.
  bool Initialized(const wchar_t* call) {
    m_anyCall = true;
    if (m_initialized) return true;
    m_owner.Violation(std::wstring(call) + L" before InitializeForBackup");
    return false;
  }
  // Every order breach reports a violation and answers VSS_E_BAD_STATE unless the caller chooses
  // otherwise.
  HRESULT Breach(const std::wstring& text) {
    m_owner.Violation(text);
    return VSS_E_BAD_STATE;
  }
  HRESULT Unexpected(const wchar_t* call) {
    // The guard records the call and takes the lock; its liveness result is ignored since the call
    // is a violation either way.
    Guard guard(*this, call);
    m_owner.Violation(std::wstring(L"unexpected call of ") + call);
    return E_NOTIMPL;
  }

  // The last reference went: what the requester owed by now.
  void Finish() {
    // A backup counts as started once a set was started or a preparation went through; a
    // successful DoSnapshotSet or an AbortBackup settles it.
    const bool backupStarted = m_setStarted || m_prepared;
    if (backupStarted && !m_snapshotDone && !m_aborted) {
      m_owner.Violation(L"backup ended before its snapshot without AbortBackup");
    }
    for (auto& snapshot : m_owner.m_snapshots) {
      if (snapshot->owner != this || !snapshot->made || snapshot->deleted) continue;
      m_owner.Violation(L"snapshot of " + snapshot->volume +
                        L" not deleted before its backup components were released");
      // Removed here so the disk is cleaned up and the destructor, seeing the snapshot deleted,
      // does not report it again.
      m_owner.RemoveSnapshotFolder(*snapshot);
    }
  }

  CFakeVss& m_owner;
  long m_references = 1;
  bool m_anyCall = false;
  bool m_initialized = false;
  bool m_backupState = false;
  bool m_setStarted = false;
  bool m_prepared = false;
  bool m_snapshotRequested = false;
  bool m_snapshotDone = false;
  bool m_aborted = false;
  VSS_ID m_setId{};
  // Not owned; the object lives on in the fake's m_asyncs, so the pointer stays valid after its
  // last Release.
  CAsync* m_preparation = nullptr;
  HRESULT m_preparationStatus = S_OK;
};

// ---------------------------------------------------------------------------

CFakeVss::CFakeVss(std::wstring snapshotRoot) : m_root(std::move(snapshotRoot)) {
  // A trailing backslash is added so "snap" and a number form a subfolder of the root; an empty
  // root stays empty.
  if (!m_root.empty() && m_root.back() != L'\\') m_root += L'\\';
}

CFakeVss::~CFakeVss() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // The sum over every components and async object ever created, each counting zero once fully
  // released.
  const long references = References();
  if (references != 0) {
    ADD_FAILURE() << "fake shadow copy service: " << references
                  << " references still held on its objects";
  }
  if (!m_strings.empty()) {
    ADD_FAILURE() << "fake shadow copy service: " << m_strings.size()
                  << " snapshot property strings not freed";
  }
  // Leftover snapshots are reported and their folders removed; the strings are freed only after
  // their count was reported.
  for (auto& snapshot : m_snapshots) {
    if (!snapshot->made || snapshot->deleted) continue;
    ADD_FAILURE() << "fake shadow copy service: snapshot of " << Narrow(snapshot->volume)
                  << " not deleted";
    RemoveSnapshotFolder(*snapshot);
  }
  for (wchar_t* text : m_strings) ::CoTaskMemFree(text);
}

// serviceVolume empty matches every snapshot; otherwise it is compared without case against the
// name passed to AddToSnapshotSet, trailing backslash included. The folder is copied when
// DoSnapshotSet runs, so its content at that moment is what the snapshot holds.
void CFakeVss::Freeze(std::wstring folder, std::wstring serviceVolume) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  folder = WithoutTrailingBackslash(std::move(folder));
  // After trimming, "C:\\" is accepted while "C:" or a relative path fails the test and is not
  // registered.
  if (folder.size() < 3 || folder[1] != L':' || folder[2] != L'\\') {
    ADD_FAILURE() << "FakeVss::Freeze wants a drive path: " << Narrow(folder);
    return;
  }
  m_frozen.emplace_back(std::move(folder), std::move(serviceVolume));
}

void CFakeVss::FailAt(VssStep step, HRESULT result) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // A later FailAt for the same step replaces the result; it holds until ClearFailures.
  m_failures[step] = result;
}

void CFakeVss::ClearFailures() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_failures.clear();
}

HRESULT CFakeVss::Create(IVssBackupComponents** components) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  Record(L"Create");
  if (!components) return E_POINTER;
  *components = nullptr;
  HRESULT failure;
  // On an injected failure *components stays null and nothing is created.
  if (Failing(VssStep::kCreate, &failure)) return failure;
  m_components.push_back(std::make_unique<CComponents>(*this));
  *components = m_components.back().get();
  return S_OK;
}

void CFakeVss::FreeSnapshotProperties(VSS_SNAPSHOT_PROP* properties) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  Record(L"FreeSnapshotProperties");
  if (!properties) return;
  // Every string member is checked, not only the two GetSnapshotProperties fills.
  VSS_PWSZ* members[] = {
      &properties->m_pwszSnapshotDeviceObject, &properties->m_pwszOriginalVolumeName,
      &properties->m_pwszOriginatingMachine,   &properties->m_pwszServiceMachine,
      &properties->m_pwszExposedName,          &properties->m_pwszExposedPath};
  for (VSS_PWSZ* member : members) {
    if (!*member) continue;
    auto found = m_strings.find(*member);
    // A pointer the fake did not hand out, or one already freed, is reported and not freed; every
    // member is nulled either way, so freeing the same struct twice does nothing.
    if (found == m_strings.end()) {
      Violation(L"FreeSnapshotProperties of a string the service did not hand out");
    } else {
      m_strings.erase(found);
      ::CoTaskMemFree(*member);
    }
    *member = nullptr;
  }
}

// These getters return a copy taken under the lock.
std::vector<std::wstring> CFakeVss::Calls() const {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_calls;
}

size_t CFakeVss::CallCount(const std::wstring& name) const {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // Names match exactly, case included.
  return static_cast<size_t>(std::count(m_calls.begin(), m_calls.end(), name));
}

std::vector<std::wstring> CFakeVss::VolumesQueried() const {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_queried;
}

std::vector<std::wstring> CFakeVss::VolumesAdded() const {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_added;
}

std::vector<std::wstring> CFakeVss::Violations() const {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_violations;
}

long CFakeVss::References() const {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  long total = 0;
  for (const auto& components : m_components) total += components->References();
  for (const auto& async : m_asyncs) total += async->References();
  return total;
}

size_t CFakeVss::ComponentsCreated() const {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_components.size();
}

size_t CFakeVss::SnapshotsAlive() const {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  size_t alive = 0;
  // A snapshot counts from DoSnapshotSet until its deletion.
  for (const auto& snapshot : m_snapshots) alive += snapshot->made && !snapshot->deleted;
  return alive;
}

size_t CFakeVss::PropertiesOutstanding() const {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_strings.size();
}

std::wstring CFakeVss::FrozenCopyOf(const std::wstring& deviceObject, const std::wstring& path) {
  std::wstring folder =
      deviceObject.compare(0, 4, L"\\??\\") == 0 ? deviceObject.substr(4) : deviceObject;
  return folder + (path.size() > 2 && path[1] == L':' ? path.substr(2) : path);
}

// Callers hold the lock; the text goes to Violations and also fails the current test.
void CFakeVss::Violation(const std::wstring& text) {
  m_violations.push_back(text);
  ADD_FAILURE() << "shadow copy contract: " << Narrow(text);
}

// Callers hold the lock.
void CFakeVss::Record(const wchar_t* call) { m_calls.emplace_back(call); }

// A step with no failure set answers false and leaves *result untouched.
bool CFakeVss::Failing(VssStep step, HRESULT* result) const {
  auto found = m_failures.find(step);
  if (found == m_failures.end()) return false;
  *result = found->second;
  return true;
}

// Owned by m_asyncs for the fake's lifetime; the caller gets the single reference.
CFakeVss::CAsync* CFakeVss::NewAsync(const wchar_t* operation, HRESULT status) {
  m_asyncs.push_back(std::make_unique<CAsync>(*this, operation, status));
  return m_asyncs.back().get();
}

// The copy includes the terminating null; a failed allocation returns null and is not tracked.
wchar_t* CFakeVss::Allocate(const std::wstring& text) {
  auto* copy = static_cast<wchar_t*>(::CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (!copy) return nullptr;
  std::wmemcpy(copy, text.c_str(), text.size() + 1);
  m_strings.insert(copy);
  return copy;
}

void CFakeVss::MakeSnapshotFolder(Snapshot& snapshot) {
  // Folders are numbered by m_nextSnapshot, a counter apart from the ID counter.
  snapshot.folder = m_root + L"snap" + std::to_wstring(m_nextSnapshot++);
  CreateDirectories(snapshot.folder);
  for (const auto& [folder, volume] : m_frozen) {
    if (!volume.empty() && !SameText(volume, snapshot.volume)) continue;
    // substr(2) drops the drive letter and colon, so "C:\\data" lands in "<snapshot
    // folder>\\data".
    const std::wstring copy = snapshot.folder + folder.substr(2);
    // The parent chain is created first, since CopyTree creates only the last level.
    CreateDirectories(copy.substr(0, copy.rfind(L'\\')));
    CopyTree(folder, copy);
    WIN32_FIND_DATAW data;
    // A search on the folder itself yields its own times and attributes, stamped after its content
    // was copied.
    HANDLE find = ::FindFirstFileExW(Long(folder).c_str(), FindExInfoBasic, &data,
                                     FindExSearchNameMatch, nullptr, 0);
    if (find != INVALID_HANDLE_VALUE) {
      ::FindClose(find);
      CopyTimesAndAttributes(copy, data);
    }
  }
  // Marked made even if some copies failed.
  snapshot.made = true;
}

void CFakeVss::RemoveSnapshotFolder(Snapshot& snapshot) {
  // A snapshot that never got a folder is only marked deleted.
  if (!snapshot.folder.empty()) RemoveTreeLong(snapshot.folder);
  snapshot.deleted = true;
}

}  // namespace KVLOTest
