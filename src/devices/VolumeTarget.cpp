#include "devices/VolumeTarget.h"

// The mount manager's change report, from the toolchain's driver headers.
#include <winioctl.h>
#include <ddk/mountmgr.h>

#include <memory>
#include <vector>

#include "core/Handles.h"
#include "core/LogFile.h"
#include "core/Status.h"
#include "storage/NtPath.h"
#include "storage/Storage.h"

KVLO_LOG_MODULE("VolumeTarget");

namespace KVLO {

namespace {

constexpr size_t kGuidNameChars = 48;  // \??\Volume{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}
constexpr ULONG kMaxHandles = MAXIMUM_WAIT_OBJECTS - 1;
// How long giving up a change report may wait for the mount manager.
constexpr DWORD kCancelWaitMs = 1000;

// "\??\Volume{...}" of a volume GUID path, or empty.
std::wstring MountLinkOf(const std::wstring& devicePath) {
  const Storage::PathParts parts = Storage::ClassifyPath(devicePath);
  if (parts.form != Storage::PathForm::kVolumeGuid || parts.restBegin < devicePath.size())
    return {};
  if (parts.volumeEnd != kGuidNameChars) return {};
  // The mount manager's rule for the name wants "Volume" as it writes it;
  // the path may have it in any case.
  std::wstring link = L"\\??\\Volume" + devicePath.substr(10, kGuidNameChars - 10);
  return Storage::IsVolumeGuidLink(link) ? link : std::wstring();
}

bool SameLink(const std::wstring& a, const std::wstring& b) {
  return a.size() == b.size() &&
         ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

NTSTATUS LookUpLink(const std::wstring& link, std::wstring& name) {
  name.clear();
  std::vector<Storage::MountPoint> points;
  NTSTATUS status = Storage::QueryAllMountPoints(points);
  if (status != STATUS_SUCCESS) return status;
  for (const Storage::MountPoint& point : points) {
    if (!point.device.empty() && SameLink(point.link, link)) {
      name = L"\\\\?\\" + link.substr(4) + L"\\";
      return STATUS_SUCCESS;
    }
  }
  return STATUS_NO_SUCH_DEVICE;
}

// One outstanding change report of the mount manager. The request's buffers
// live on the heap: should the mount manager not give a cancelled request
// back in time, they are left to it rather than freed under it.
class CMountChangeReport {
 public:
  // False when the mount manager cannot report changes (logged once).
  bool Start() {
    NTSTATUS status = OpenNtFile(L"\\Device\\MountPointManager", GENERIC_READ | SYNCHRONIZE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_NON_DIRECTORY_FILE,
                                 m_manager);
    if (status == STATUS_SUCCESS) {
      m_event.Reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
      if (!m_event) status = StatusFromLastError();
    }
    m_block.reset(new (std::nothrow) Block{});
    if (status == STATUS_SUCCESS && !m_block) status = STATUS_INSUFFICIENT_RESOURCES;
    // The first request, made with epic 0, answers the current epic at once.
    for (int i = 0; status == STATUS_SUCCESS && i < 4 && !m_pending; ++i) status = Arm();
    if (status == STATUS_SUCCESS && m_pending) return true;
    KVLO_LOG(L"IOCTL_MOUNTMGR_CHANGE_NOTIFY %08x, looking again every interval instead",
             StatusBits(status == STATUS_SUCCESS ? STATUS_UNSUCCESSFUL : status));
    Stop();
    return false;
  }

  HANDLE Event() const { return m_event.Get(); }

  // After the event: takes the new epic and asks for the next change.
  bool Rearm() {
    m_pending = false;
    if (m_block->io.Status != STATUS_SUCCESS) return false;
    m_block->in.EpicNumber = m_block->out.EpicNumber;
    for (int i = 0; i < 4 && !m_pending; ++i) {
      if (Arm() != STATUS_SUCCESS) return false;
    }
    return m_pending;
  }

  ~CMountChangeReport() { Stop(); }

 private:
  struct Block {
    IO_STATUS_BLOCK io;
    MOUNTMGR_CHANGE_NOTIFY_INFO in;
    MOUNTMGR_CHANGE_NOTIFY_INFO out;
  };

  // STATUS_SUCCESS with m_pending when the request waits; STATUS_SUCCESS
  // without it when the epic had changed already (taken over).
  NTSTATUS Arm() {
    ::ResetEvent(m_event.Get());
    m_block->io = {};
    const NTSTATUS status = ::NtDeviceIoControlFile(
        m_manager.Get(), m_event.Get(), nullptr, nullptr, &m_block->io,
        IOCTL_MOUNTMGR_CHANGE_NOTIFY, &m_block->in, sizeof(m_block->in), &m_block->out,
        sizeof(m_block->out));
    if (status == STATUS_PENDING) {
      m_pending = true;
      return STATUS_SUCCESS;
    }
    if (status == STATUS_SUCCESS) m_block->in.EpicNumber = m_block->out.EpicNumber;
    return status;
  }

  void Stop() {
    if (m_pending) {
      ::CancelIoEx(m_manager.Get(), nullptr);
      if (::WaitForSingleObject(m_event.Get(), kCancelWaitMs) != WAIT_OBJECT_0) {
        KVLO_LOG(L"IOCTL_MOUNTMGR_CHANGE_NOTIFY not given back, its buffers stay");
        static_cast<void>(m_block.release());
      }
      m_pending = false;
    }
    m_manager.Reset();
  }

  CHandle m_manager;
  CHandle m_event;
  std::unique_ptr<Block> m_block;
  bool m_pending = false;
};

}  // namespace

bool IsVolumeGuidDevicePath(const std::wstring& devicePath) {
  return !MountLinkOf(devicePath).empty();
}

NTSTATUS LookUpVolumeTarget(const std::wstring& devicePath, std::wstring& name) {
  name.clear();
  const std::wstring link = MountLinkOf(devicePath);
  if (link.empty()) return STATUS_INVALID_PARAMETER;
  return LookUpLink(link, name);
}

NTSTATUS CVolumeTargetFinder::Find(const std::wstring& devicePath, std::wstring& name, ULONG mode,
                                   const HANDLE* handles, const NTSTATUS* codes, ULONG count) {
  name.clear();
  m_usedChangeNotify = false;
  const std::wstring link = MountLinkOf(devicePath);
  if (link.empty() || count > kMaxHandles || (count > 0 && (!handles || !codes))) {
    KVLO_LOG(L"CVolumeTargetFinder::Find() '%s' %08x", devicePath.c_str(),
             StatusBits(STATUS_INVALID_PARAMETER));
    return STATUS_INVALID_PARAMETER;
  }
  auto lookUp = m_setup.lookUp ? m_setup.lookUp : LookUpLink;
  if (mode != 0) return lookUp(link, name);

  std::wstring found;
  bool wasPresent = lookUp(link, found) == STATUS_SUCCESS;
  CMountChangeReport report;
  bool notified = m_setup.useChangeNotify && report.Start();
  m_usedChangeNotify = notified;

  for (;;) {
    std::vector<HANDLE> waitHandles(handles, handles + count);
    if (notified) waitHandles.push_back(report.Event());
    LARGE_INTEGER interval;
    interval.QuadPart = -static_cast<LONGLONG>(m_setup.pollIntervalMs) * 10000;
    const NTSTATUS wait =
        ::NtWaitForMultipleObjects(static_cast<ULONG>(waitHandles.size()), waitHandles.data(),
                                   kWaitAny, TRUE, notified ? nullptr : &interval);
    if (wait >= STATUS_WAIT_0 && wait < static_cast<NTSTATUS>(STATUS_WAIT_0 + count)) {
      lookUp(link, name);
      return codes[wait - STATUS_WAIT_0];
    }
    if (wait == STATUS_USER_APC || wait == STATUS_ALERTED) continue;
    const bool changed = notified && wait == static_cast<NTSTATUS>(STATUS_WAIT_0 + count);
    if (!changed && wait != STATUS_TIMEOUT) {
      KVLO_LOG(L"CVolumeTargetFinder::Find() wait %08x", StatusBits(wait));
      lookUp(link, name);
      return STATUS_REQUEST_ABORTED;
    }
    if (changed && !report.Rearm()) {
      KVLO_LOG(L"IOCTL_MOUNTMGR_CHANGE_NOTIFY ended, looking again every interval instead");
      notified = false;
    }
    const bool present = lookUp(link, found) == STATUS_SUCCESS;
    if (present && !wasPresent) {
      name = found;
      return STATUS_SUCCESS;
    }
    wasPresent = present;
  }
}

}  // namespace KVLO
