// Shadow copies of the source volumes of a backup pass, made through the
// Volume Shadow Copy Service as a requester: CVSSProtection makes and ends
// the shadow copy of one volume, CVSSProtectionContainer numbers the shadow
// copies of one pass so that its threads can find the snapshot device that
// stands in for a source volume.
//
// Results are NTSTATUS values; what the service answers is its HRESULT in
// the same 32 bits (StatusFromHResult), so a failure of the service reads as
// an error status and S_OK as success.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/Handles.h"
#include "core/Platform.h"
#include "core/Status.h"
#include "devices/VssComponentsFactory.h"

namespace KVLO {

// The shadow copy of one volume. Inactive (no snapshot device object) until
// an activation succeeds; active until it is deactivated or destroyed.
class CVSSProtection {
 public:
  explicit CVSSProtection(CVssComponentsFactory& factory = CVssComponentsFactory::System());
  // Ends an active shadow copy (as DeactivateVolumeShadowCopies does) and
  // drops the backup components.
  virtual ~CVSSProtection();
  CVSSProtection(const CVSSProtection&) = delete;
  CVSSProtection& operator=(const CVSSProtection&) = delete;

  // Makes the shadow copy of `volume` (a volume's device name such as
  // \Device\HarddiskVolume1) and fills the snapshot device object. Ends what
  // this object had first. STATUS_SUCCESS exactly when the shadow copy is
  // usable. Failures: kNoVolume for a missing or empty volume;
  // VSS_E_BAD_STATE when no backup components can be created; the service's
  // HRESULT of the failing step; VSS_E_VOLUME_NOT_SUPPORTED when no provider
  // supports the volume; VSS_E_OBJECT_NOT_FOUND when the snapshot has no
  // device object. After a failure the object is inactive, holds no backup
  // components and no shadow copy is left behind.
  virtual NTSTATUS ActivateVolumeShadowCopies(const wchar_t* volume);
  // Deletes the active shadow copy set and drops the backup components. The
  // service's HRESULT of the deletion; kNoVolume when nothing was active.
  virtual NTSTATUS DeactivateVolumeShadowCopies();
  // Asks the service whether a provider supports `volume`; the answer is only
  // logged. The HRESULT of the question, kNoVolume without a volume,
  // VSS_E_BAD_STATE without backup components, or the failure of the
  // initialisation. Does not touch an active shadow copy of this object.
  virtual NTSTATUS IsVolumeSupported(const wchar_t* volume);
  // Waits without a time-out for `async` and then reads the status of the
  // operation itself. S_FALSE without an object; a failure of the wait or of
  // QueryStatus; a failure status of the operation; E_ABORT when the
  // operation was cancelled and E_UNEXPECTED when it still runs; otherwise
  // the HRESULT of QueryStatus.
  virtual NTSTATUS WaitForAsync(IVssAsync* async);

  // Opens the mount manager into `handle` (a handle it held is closed
  // first). STATUS_INVALID_PARAMETER without `handle`; otherwise the status of
  // NtOpenFile.
  NTSTATUS OpenMountMgr(CHandle* handle);
  // The volume GUID name (\\?\Volume{...}) the mount manager holds for the
  // device `volume`. `size` is in: the bytes of `buffer`; out: the characters
  // of the name (0 when the mount manager has no such name; the result is
  // then STATUS_SUCCESS and `buffer` empty). Failures:
  // STATUS_INVALID_PARAMETER (missing argument, name too long for a request),
  // STATUS_INSUFFICIENT_RESOURCES, STATUS_BUFFER_TOO_SMALL (the name does not
  // fit `buffer`), or the mount manager's status.
  NTSTATUS GetUniqueVolumeName(const wchar_t* volume, wchar_t* buffer, ULONG* size);

  // The device path that replaces the volume while the shadow copy is active
  // (such as \\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy3); empty while
  // inactive.
  const std::wstring& SnapshotDeviceObject() const { return m_snapshotDeviceObject; }
  const VSS_ID& SnapshotSetId() const { return m_snapshotSetId; }
  bool IsActive() const { return !m_snapshotDeviceObject.empty(); }

  // ERROR_INVALID_PARAMETER in the status layout: no volume given, or no
  // active shadow copy to end.
  static constexpr NTSTATUS kNoVolume = StatusFromWin32Error(ERROR_INVALID_PARAMETER);

 private:
  // Backup components made and initialised for a backup, and the name of
  // `volume` the service is given. The HRESULT of the first failing step.
  HRESULT PrepareComponents(const wchar_t* volume, CComPtr<IVssBackupComponents>& components,
                            std::wstring& serviceName);
  // The request sequence of an activation after PrepareComponents.
  HRESULT TakeSnapshot(const std::wstring& serviceName);
  // Ends a failed activation: deletes a snapshot set that was made, drops the
  // backup components.
  void Discard(const VSS_ID& setId, bool snapshotMade);

  CVssComponentsFactory& m_factory;
  CComPtr<IVssBackupComponents> m_components;
  std::wstring m_snapshotDeviceObject;
  VSS_ID m_snapshotSetId{};
};

// The shadow copies of one pass, numbered from 1. Every entry carries a use
// count: AddVolume gives it 1, GetItem adds one, RemoveItem takes one back
// and ends the shadow copy at 0. One lock guards all operations; no other
// lock is taken inside it (the log's aside).
class CVSSProtectionContainer {
 public:
  // The index that stands for "no shadow copy".
  static constexpr USHORT kNoIndex = 0xFFFF;

  explicit CVSSProtectionContainer(
      CVssComponentsFactory& factory = CVssComponentsFactory::System());
  // Ends every shadow copy still held.
  virtual ~CVSSProtectionContainer();
  CVSSProtectionContainer(const CVSSProtectionContainer&) = delete;
  CVSSProtectionContainer& operator=(const CVSSProtectionContainer&) = delete;

  // Makes the shadow copy of `volume` and registers it with use count 1.
  // Success: *protection points to it, *index is its number. Failure:
  // *protection null, *index kNoIndex (when the pointers are given), and
  // STATUS_INVALID_PARAMETER for a missing argument, the activation's result,
  // or STATUS_INSUFFICIENT_RESOURCES when the numbers are used up.
  NTSTATUS AddVolume(const wchar_t* volume, CVSSProtection** protection, USHORT* index);
  // The protection registered under `index` with one more use, or null.
  // The pointer stays valid until the matching RemoveItem or Clear; a reader
  // that needs the device name beyond that copies it.
  CVSSProtection* GetItem(USHORT index);
  // Gives one use back; at 0 the shadow copy is ended and the entry removed.
  // STATUS_INVALID_PARAMETER when no entry has that index.
  NTSTATUS RemoveItem(USHORT index);
  // Ends every shadow copy whatever its use count and empties the container.
  // Always STATUS_SUCCESS.
  NTSTATUS Clear();

  // Number of entries (for tests and the log).
  size_t Size();

 private:
  struct Entry {
    std::unique_ptr<CVSSProtection> protection;
    USHORT uses = 0;
  };

  CVssComponentsFactory& m_factory;
  std::map<USHORT, Entry> m_entries;
  CCriticalSection m_lock;
  USHORT m_counter = 0;
};

}  // namespace KVLO
