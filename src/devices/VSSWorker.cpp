/*
 * Takes and later deletes a Volume Shadow Copy snapshot of one volume per CVSSProtection, and
 * keeps numbered, use-counted protections in CVSSProtectionContainer. Activation makes backup
 * components through the injected factory, asks the mount manager for the volume's GUID name,
 * checks that the service supports the volume, then runs the snapshot steps (start a set, add the
 * volume, prepare for backup, make the set), waiting on each asynchronous step. The snapshot's
 * device object name and set id are kept until deactivation deletes the set and drops the
 * components. The container serialises its calls under one lock and deactivates a protection when
 * its last use is removed.
 */
#include "devices/VSSWorker.h"

// The mount manager's request and reply, from the driver headers that come
// with the toolchain.
#include <winioctl.h>
#include <ddk/mountmgr.h>

#include <cstring>
#include <cwchar>
#include <new>
#include <string_view>
#include <utility>

#include "core/LogFile.h"

KVLO_LOG_MODULE("VSSWorker");

namespace KVLO {

namespace {

// Device path in the native namespace, opened with NtOpenFile rather than through a Win32 path.
constexpr wchar_t kMountPointManager[] = L"\\Device\\MountPointManager";
// The reply buffer of the mount-point query starts at this size and grows by
// it (or to the size the mount manager reports) while the reply does not fit.
constexpr ULONG kReplyStepBytes = 4096;
// Cap on the grown reply buffer: once the next size would pass it, the loop ends with the buffer
// status still set, and that status is returned as the failure.
constexpr ULONG kMaxReplyBytes = 64 * 1024 * 1024;
// Characters of the buffer the volume GUID name is read into.
constexpr ULONG kServiceNameChars = 260;
// The request puts the device name right after one record, at this byte offset, and the count of
// records that fit in a reply divides by this size.
static_assert(sizeof(MOUNTMGR_MOUNT_POINT) == 24);

// Null on out of memory instead of throwing; each caller turns null into
// STATUS_INSUFFICIENT_RESOURCES.
std::unique_ptr<BYTE[]> AllocateBytes(size_t bytes) {
  return std::unique_ptr<BYTE[]>(new (std::nothrow) BYTE[bytes]);
}

// The mount manager's symbolic link names of the form \??\Volume{GUID}, with
// an optional trailing backslash (the second character may be a backslash
// too, the \\?\ form).
bool IsVolumeGuidLink(std::wstring_view link) {
  // 48 characters: the 4-character prefix, "Volume{" (7), a 36-character GUID and "}"; the GUID
  // starts at index 11, so its dashes sit at 19, 24, 29 and 34 and the brace at 47.
  if (link.size() != 48 && !(link.size() == 49 && link[48] == L'\\')) return false;
  return link[0] == L'\\' && (link[1] == L'?' || link[1] == L'\\') &&
         link.substr(2, 9) == L"?\\Volume{" && link[19] == L'-' && link[24] == L'-' &&
         link[29] == L'-' && link[34] == L'-' && link[47] == L'}';
}

// The record GetSnapshotProperties fills, given back to the factory however
// the call went.
class CSnapshotProperties {
 public:
  explicit CSnapshotProperties(CVssComponentsFactory& factory) : m_factory(factory) {}
  ~CSnapshotProperties() { m_factory.FreeSnapshotProperties(&m_properties); }
  CSnapshotProperties(const CSnapshotProperties&) = delete;
  CSnapshotProperties& operator=(const CSnapshotProperties&) = delete;

  VSS_SNAPSHOT_PROP* Get() { return &m_properties; }
  const wchar_t* DeviceObject() const { return m_properties.m_pwszSnapshotDeviceObject; }

 private:
  CVssComponentsFactory& m_factory;
  // Starts zeroed; the destructor hands it back on every path out of TakeSnapshot, success or not.
  VSS_SNAPSHOT_PROP m_properties{};
};

// For log lines only: a null or empty name prints as a dash.
const wchar_t* OrDash(const wchar_t* text) { return text && *text ? text : L"-"; }

}  // namespace

CVSSProtection::CVSSProtection(CVssComponentsFactory& factory) : m_factory(factory) {}

// A protection still active when destroyed deletes its snapshot set here.
CVSSProtection::~CVSSProtection() {
  if (IsActive()) DeactivateVolumeShadowCopies();
}

// kNoVolume for a null or empty volume; otherwise the status of the first step that failed, or of
// the snapshot sequence.
NTSTATUS CVSSProtection::ActivateVolumeShadowCopies(const wchar_t* volume) {
  NTSTATUS result = kNoVolume;
  if (volume && *volume) {
    // Drops any earlier snapshot first; every failure below also leaves the object without
    // components, so at most one set is held.
    DeactivateVolumeShadowCopies();
    std::wstring serviceName;
    HRESULT hr = PrepareComponents(volume, m_components, serviceName);
    if (SUCCEEDED(hr)) {
      BOOL supported = FALSE;
      hr = m_components->IsVolumeSupported(GUID_NULL, serviceName.data(), &supported);
      if (FAILED(hr) || !supported) {
        KVLO_LOG(L"IsVolumeSupported %s %08x %s", serviceName.c_str(), StatusBits(hr),
                 supported ? L"VSS volume supported" : L"VSS volume not supported");
        // A successful call that answers "not supported" becomes a failure code here, so the
        // caller sees a non-zero status.
        if (SUCCEEDED(hr)) hr = VSS_E_VOLUME_NOT_SUPPORTED;
        m_components.Reset();
      } else {
        hr = TakeSnapshot(serviceName);
      }
    }
    result = StatusFromHResult(hr);
  }
  KVLO_LOG(L"ActivateVolumeShadowCopies for %s result %08x", OrDash(volume), StatusBits(result));
  return result;
}

// Fills `components` (reset to empty on failure) and `serviceName`, which always ends in a
// backslash.
HRESULT CVSSProtection::PrepareComponents(const wchar_t* volume,
                                          CComPtr<IVssBackupComponents>& components,
                                          std::wstring& serviceName) {
  const HRESULT created = m_factory.Create(components.Put());
  if (FAILED(created) || !components) {
    KVLO_LOG(L"CreateVssBackupComponents %08x", StatusBits(created));
    components.Reset();
    return VSS_E_BAD_STATE;
  }
  const HRESULT initialized = components->InitializeForBackup(nullptr);
  if (FAILED(initialized)) {
    KVLO_LOG(L"InitializeForBackup %08x", StatusBits(initialized));
    components.Reset();
    return initialized;
  }

  // The service wants the volume GUID name; without one, the volume's own name.
  wchar_t uniqueName[kServiceNameChars];
  // Goes in as the buffer's size in bytes and comes back as the name's length in characters.
  ULONG size = sizeof(uniqueName);
  const NTSTATUS named = GetUniqueVolumeName(volume, uniqueName, &size);
  // The query succeeds with size 0 when no volume GUID link was found; then the volume's own name
  // is used, without a log line.
  if (named == STATUS_SUCCESS && size > 0) {
    serviceName.assign(uniqueName, size);
  } else {
    if (named != STATUS_SUCCESS) KVLO_LOG(L"GetUniqueVolumeName failed %s", volume);
    serviceName = volume;
  }
  if (serviceName.back() != L'\\') serviceName += L'\\';
  return S_OK;
}

HRESULT CVSSProtection::TakeSnapshot(const std::wstring& serviceName) {
  IVssBackupComponents* components = m_components.Get();
  // A copy, because AddToSnapshotSet and the logging both read from it while the caller's string
  // stays const.
  std::wstring name = serviceName;  // the service takes a writable string

  // Its result is not looked at: a refusal shows in the steps that follow.
  components->SetBackupState(true, true, VSS_BT_FULL, false);

  VSS_ID setId = GUID_NULL;
  VSS_ID snapshotId = GUID_NULL;
  bool snapshotMade = false;
  HRESULT hr = components->StartSnapshotSet(&setId);
  if (FAILED(hr)) {
    KVLO_LOG(L"StartSnapshotSet %s %08x", name.c_str(), StatusBits(hr));
    setId = GUID_NULL;
  } else {
    hr = components->AddToSnapshotSet(name.data(), GUID_NULL, &snapshotId);
    if (FAILED(hr)) {
      KVLO_LOG(L"AddToSnapshotSet %s %08x", name.c_str(), StatusBits(hr));
      snapshotId = GUID_NULL;
      // Releases the started backup so the service does not keep a half-built set.
      components->AbortBackup();
    } else {
      CComPtr<IVssAsync> preparation;
      hr = components->PrepareForBackup(preparation.Put());
      if (SUCCEEDED(hr)) hr = WaitForAsync(preparation.Get());
      if (FAILED(hr)) {
        KVLO_LOG(L"DoSnapshotSet %s %08x", name.c_str(), StatusBits(hr));
        components->AbortBackup();
      } else {
        CComPtr<IVssAsync> snapshot;
        hr = components->DoSnapshotSet(snapshot.Put());
        if (SUCCEEDED(hr)) hr = WaitForAsync(snapshot.Get());
        if (FAILED(hr)) {
          // The writers learn that the backup ended before its snapshot.
          KVLO_LOG(L"DoSnapshotSet %s %08x", name.c_str(), StatusBits(hr));
          components->AbortBackup();
        } else {
          snapshotMade = true;
        }
      }
    }
  }

  // The properties are queried however the steps went; success needs a non-empty device object
  // name, which is then kept with the set id for deactivation.
  CSnapshotProperties properties(m_factory);
  hr = components->GetSnapshotProperties(snapshotId, properties.Get());
  if (FAILED(hr)) {
    KVLO_LOG(L"GetSnapshotProperties %s %08x", name.c_str(), StatusBits(hr));
  } else if (!properties.DeviceObject() || !*properties.DeviceObject()) {
    hr = VSS_E_OBJECT_NOT_FOUND;
    KVLO_LOG(L"GetSnapshotProperties %s %08x", name.c_str(), StatusBits(hr));
  } else {
    m_snapshotDeviceObject = properties.DeviceObject();
    m_snapshotSetId = setId;
    KVLO_LOG(L"SnapshotDeviceObject %s %s", name.c_str(), m_snapshotDeviceObject.c_str());
    return S_OK;
  }
  // Deletes the set only when DoSnapshotSet completed; either way the components are dropped.
  Discard(setId, snapshotMade);
  return hr;
}

// `snapshotMade` false skips the delete, since before DoSnapshotSet completes there is no snapshot
// to remove.
void CVSSProtection::Discard(const VSS_ID& setId, bool snapshotMade) {
  if (snapshotMade && m_components) {
    LONG deleted = 0;
    VSS_ID notDeleted = GUID_NULL;
    const HRESULT hr =
        m_components->DeleteSnapshots(setId, VSS_OBJECT_SNAPSHOT_SET, TRUE, &deleted, &notDeleted);
    if (FAILED(hr)) KVLO_LOG(L"DeleteSnapshots %08x", StatusBits(hr));
  }
  m_components.Reset();
}

NTSTATUS CVSSProtection::DeactivateVolumeShadowCopies() {
  NTSTATUS result = kNoVolume;
  if (IsActive()) {
    // Active without components yields this code, yet the state below is still cleared.
    HRESULT hr = VSS_E_BAD_STATE;
    if (m_components) {
      LONG deleted = 0;
      VSS_ID notDeleted = GUID_NULL;
      hr = m_components->DeleteSnapshots(m_snapshotSetId, VSS_OBJECT_SNAPSHOT_SET, TRUE, &deleted,
                                         &notDeleted);
    }
    result = StatusFromHResult(hr);
    // Cleared whatever DeleteSnapshots answered, so the object reads inactive afterwards.
    m_components.Reset();
    m_snapshotDeviceObject.clear();
    m_snapshotSetId = GUID_NULL;
  }
  KVLO_LOG(L"DeactivateVolumeShadowCopies result %08x", StatusBits(result));
  return result;
}

NTSTATUS CVSSProtection::IsVolumeSupported(const wchar_t* volume) {
  HRESULT hr = static_cast<HRESULT>(kNoVolume);
  BOOL supported = FALSE;
  if (volume && *volume) {
    // Backup components of its own: those of an active shadow copy stay.
    CComPtr<IVssBackupComponents> components;
    std::wstring serviceName;
    hr = PrepareComponents(volume, components, serviceName);
    if (SUCCEEDED(hr)) {
      // The `supported` flag only shows in the log; the returned status is that of the HRESULTs.
      hr = components->IsVolumeSupported(GUID_NULL, serviceName.data(), &supported);
      if (FAILED(hr) || !supported) {
        KVLO_LOG(L"IsVolumeSupported %s %08x %s", serviceName.c_str(), StatusBits(hr),
                 supported ? L"VSS volume supported" : L"VSS volume not supported");
      }
    }
  }
  KVLO_LOG(L"IsVolumeSupported for %s result %08x supported %s", OrDash(volume), StatusBits(hr),
           supported ? L"yes" : L"no");
  return StatusFromHResult(hr);
}

// Blocks until the asynchronous step ends, then turns its outcome into a status; a null operation
// yields the status for S_FALSE.
NTSTATUS CVSSProtection::WaitForAsync(IVssAsync* async) {
  if (!async) return StatusFromHResult(S_FALSE);
  HRESULT hr = async->Wait(INFINITE);
  if (FAILED(hr)) return StatusFromHResult(hr);
  HRESULT status = S_OK;
  // The wait only reports whether waiting worked; QueryStatus gives the step's own result in
  // `status`.
  hr = async->QueryStatus(&status, nullptr);
  if (FAILED(hr)) return StatusFromHResult(hr);
  if (FAILED(status)) return StatusFromHResult(status);
  // Both are success codes, yet the operation did not complete.
  if (status == VSS_S_ASYNC_CANCELLED) return StatusFromHResult(E_ABORT);
  if (status == VSS_S_ASYNC_PENDING) return StatusFromHResult(E_UNEXPECTED);
  return StatusFromHResult(hr);
}

NTSTATUS CVSSProtection::OpenMountMgr(CHandle* handle) {
  if (!handle) {
    KVLO_LOG(L"OpenMountMgr %08x", StatusBits(STATUS_INVALID_PARAMETER));
    return STATUS_INVALID_PARAMETER;
  }
  // Emptied first, so a failed open leaves the caller no stale handle.
  handle->Reset();
  UNICODE_STRING name;
  ::RtlInitUnicodeString(&name, kMountPointManager);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE opened = nullptr;
  // Synchronous, non-alertable I/O, so the control calls below normally complete before returning.
  const NTSTATUS status = ::NtOpenFile(&opened, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE,
                                       &attributes, &io, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT);
  if (NT_SUCCESS(status)) {
    handle->Reset(opened);
  } else {
    KVLO_LOG(L"OpenMountMgr %08x", StatusBits(status));
  }
  return status;
}

NTSTATUS CVSSProtection::GetUniqueVolumeName(const wchar_t* volume, wchar_t* buffer, ULONG* size) {
  const size_t nameBytes = volume ? std::wcslen(volume) * sizeof(wchar_t) : 0;
  if (!volume || nameBytes == 0 || !buffer || !size || *size < sizeof(wchar_t) ||
      nameBytes > 0xFFFF - sizeof(wchar_t)) {
    if (size) *size = 0;
    KVLO_LOG(L"GetUniqueVolumeName %08x", StatusBits(STATUS_INVALID_PARAMETER));
    return STATUS_INVALID_PARAMETER;
  }
  // In characters: 520 bytes from PrepareComponents give 260.
  const ULONG capacity = *size / sizeof(wchar_t);
  buffer[0] = L'\0';
  *size = 0;

  ULONG replyBytes = kReplyStepBytes;
  std::unique_ptr<BYTE[]> reply = AllocateBytes(replyBytes);
  if (!reply) {
    KVLO_LOG(L"GetUniqueVolumeName %08x", StatusBits(STATUS_INSUFFICIENT_RESOURCES));
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  CHandle manager;
  NTSTATUS status = OpenMountMgr(&manager);
  if (!NT_SUCCESS(status)) {
    KVLO_LOG(L"GetUniqueVolumeName %08x", StatusBits(status));
    return status;
  }

  // The request names the device; everything else in the record is zero.
  const ULONG requestBytes =
      static_cast<ULONG>(sizeof(MOUNTMGR_MOUNT_POINT) + nameBytes + sizeof(wchar_t));
  std::unique_ptr<BYTE[]> request = AllocateBytes(requestBytes);
  if (!request) {
    KVLO_LOG(L"GetUniqueVolumeName %08x", StatusBits(STATUS_INSUFFICIENT_RESOURCES));
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Zeroed so the symbolic link and unique id fields are empty and only the device name selects
  // the mount points.
  std::memset(request.get(), 0, requestBytes);
  auto* point = reinterpret_cast<MOUNTMGR_MOUNT_POINT*>(request.get());
  point->DeviceNameOffset = sizeof(MOUNTMGR_MOUNT_POINT);
  point->DeviceNameLength = static_cast<USHORT>(nameBytes);
  std::memcpy(request.get() + sizeof(MOUNTMGR_MOUNT_POINT), volume, nameBytes);

  for (;;) {
    // Cleared on each pass so a partial earlier reply cannot be read as this one.
    std::memset(reply.get(), 0, replyBytes);
    IO_STATUS_BLOCK io{};
    status = ::NtDeviceIoControlFile(manager.Get(), nullptr, nullptr, nullptr, &io,
                                     IOCTL_MOUNTMGR_QUERY_POINTS, request.get(), requestBytes,
                                     reply.get(), replyBytes);
    if (status == STATUS_PENDING) {
      ::NtWaitForSingleObject(manager.Get(), FALSE, nullptr);
      status = io.Status;
    }
    // A reply that does not fit: too small for the header, or the points
    // overflow it (the header then tells the size needed).
    if (status != STATUS_BUFFER_TOO_SMALL && status != STATUS_BUFFER_OVERFLOW) break;
    // Example: a 4096-byte reply that overflows and reports Size 10000 grows to 10000; one
    // reporting 5000 grows to 8192.
    ULONG needed = replyBytes + kReplyStepBytes;
    if (status == STATUS_BUFFER_OVERFLOW) {
      const ULONG reported = reinterpret_cast<const MOUNTMGR_MOUNT_POINTS*>(reply.get())->Size;
      if (reported > needed) needed = reported;
    }
    if (needed > kMaxReplyBytes) break;
    replyBytes = needed;
    reply = AllocateBytes(replyBytes);
    if (!reply) {
      KVLO_LOG(L"GetUniqueVolumeName %08x", StatusBits(STATUS_INSUFFICIENT_RESOURCES));
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  if (!NT_SUCCESS(status)) {
    KVLO_LOG(L"GetUniqueVolumeName %08x", StatusBits(status));
    return status;
  }

  // The first link that is a volume GUID name; offsets outside the reply are
  // not followed.
  const auto* points = reinterpret_cast<const MOUNTMGR_MOUNT_POINTS*>(reply.get());
  // Records that can lie in the buffer after the header, e.g. (4096 - 8) / 24 = 170, so a larger
  // count in the reply is never read past the buffer.
  const size_t fit =
      (replyBytes - offsetof(MOUNTMGR_MOUNT_POINTS, MountPoints)) / sizeof(MOUNTMGR_MOUNT_POINT);
  const size_t count = points->NumberOfMountPoints < fit ? points->NumberOfMountPoints : fit;
  for (size_t i = 0; i < count; ++i) {
    const MOUNTMGR_MOUNT_POINT& p = points->MountPoints[i];
    const ULONG offset = p.SymbolicLinkNameOffset;
    const ULONG length = p.SymbolicLinkNameLength;
    // Written so that `offset + length` cannot wrap around.
    if (offset > replyBytes || length > replyBytes - offset) continue;
    std::wstring link(length / sizeof(wchar_t), L'\0');
    std::memcpy(link.data(), reply.get() + offset, link.size() * sizeof(wchar_t));
    if (!IsVolumeGuidLink(link)) continue;
    // Room for the terminator too: a 48-character link needs a capacity of 49.
    if (link.size() + 1 > capacity) {
      KVLO_LOG(L"GetUniqueVolumeName %08x", StatusBits(STATUS_BUFFER_TOO_SMALL));
      return STATUS_BUFFER_TOO_SMALL;
    }
    // \??\Volume{...} becomes \\?\Volume{...}.
    link[1] = L'\\';
    std::memcpy(buffer, link.c_str(), (link.size() + 1) * sizeof(wchar_t));
    *size = static_cast<ULONG>(link.size());
    break;
  }
  return STATUS_SUCCESS;
}

CVSSProtectionContainer::CVSSProtectionContainer(CVssComponentsFactory& factory)
    : m_factory(factory) {}

CVSSProtectionContainer::~CVSSProtectionContainer() { Clear(); }

// On every failure `*protection` is null and `*index` kNoIndex; on success the entry starts with
// one use.
NTSTATUS CVSSProtectionContainer::AddVolume(const wchar_t* volume, CVSSProtection** protection,
                                            USHORT* index) {
  CLock lock(m_lock);
  if (protection) *protection = nullptr;
  if (index) *index = kNoIndex;
  if (!volume || !protection || !index) return STATUS_INVALID_PARAMETER;
  // The next number must not be the one that means "none".
  if (m_counter >= kNoIndex - 1) return STATUS_INSUFFICIENT_RESOURCES;

  std::unique_ptr<CVSSProtection> made(new (std::nothrow) CVSSProtection(m_factory));
  if (!made) return STATUS_INSUFFICIENT_RESOURCES;
  // A shadow copy is usable exactly when the activation answers 0.
  const NTSTATUS result = made->ActivateVolumeShadowCopies(volume);
  if (result != STATUS_SUCCESS) return result;

  // Numbers start at 1 and only grow, so an index removed earlier is never handed out again.
  const USHORT number = ++m_counter;
  Entry& entry = m_entries[number];
  entry.protection = std::move(made);
  entry.uses = 1;
  *protection = entry.protection.get();
  *index = number;
  return STATUS_SUCCESS;
}

// Each successful call adds a use, which a RemoveItem call must balance; the pointer stays valid
// until the last use is removed or the container is cleared.
CVSSProtection* CVSSProtectionContainer::GetItem(USHORT index) {
  CLock lock(m_lock);
  auto found = m_entries.find(index);
  if (found == m_entries.end()) return nullptr;
  ++found->second.uses;
  return found->second.protection.get();
}

NTSTATUS CVSSProtectionContainer::RemoveItem(USHORT index) {
  CLock lock(m_lock);
  auto found = m_entries.find(index);
  if (found == m_entries.end()) return STATUS_INVALID_PARAMETER;
  // The last use deactivates the snapshot and erasing the entry frees the protection.
  if (--found->second.uses == 0) {
    found->second.protection->DeactivateVolumeShadowCopies();
    m_entries.erase(found);
  }
  return STATUS_SUCCESS;
}

NTSTATUS CVSSProtectionContainer::Clear() {
  CLock lock(m_lock);
  // Deactivates every entry whatever its use count, so pointers handed out earlier no longer point
  // to live protections.
  for (auto& [number, entry] : m_entries) entry.protection->DeactivateVolumeShadowCopies();
  m_entries.clear();
  return STATUS_SUCCESS;
}

// Taken under the lock, but another thread may change it right after.
size_t CVSSProtectionContainer::Size() {
  CLock lock(m_lock);
  return m_entries.size();
}

}  // namespace KVLO
