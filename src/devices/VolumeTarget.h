// Volume targets: a target named by its volume GUID path (\\?\Volume{...}\),
// which keeps its identity when the drive letter changes. Found through the
// mount manager's mount points, so it needs neither the disk service nor
// administrator rights.
//
// Waiting follows the disk-service wait: a volume already present when the
// wait begins is reported only through a caller's handle; the wait ends with
// 0 when the volume arrives (present after having been absent during the
// wait). The points are looked at again whenever the mount manager reports
// a change of its points or, where it cannot (Wine), after every poll
// interval.
#pragma once

#include <string>

#include "core/Platform.h"

namespace KVLO {

// Whether `devicePath` names a volume by its GUID and nothing behind it but
// one backslash: \\?\Volume{...}\ or \??\Volume{...}, either case.
bool IsVolumeGuidDevicePath(const std::wstring& devicePath);

class CVolumeTargetFinder {
 public:
  struct Setup {
    // Between two looks when the mount manager cannot report changes.
    DWORD pollIntervalMs = 2000;
    // Whether to ask the mount manager for change reports at all.
    bool useChangeNotify = true;
    // Answers whether the volume of the mount point name `link`
    // (\??\Volume{...}) is present, as LookUpVolumeTarget does; null: the
    // mount manager.
    NTSTATUS (*lookUp)(const std::wstring& link, std::wstring& name) = nullptr;
  };

  CVolumeTargetFinder() = default;
  explicit CVolumeTargetFinder(Setup setup) : m_setup(setup) {}

  // Looks for the volume `devicePath` (IsVolumeGuidDevicePath). `name`
  // receives "\\?\Volume{...}\" when it is present, else empty.
  //
  // `mode` not 0 looks once: 0 when present, STATUS_NO_SUCH_DEVICE when
  // not, the mount manager's failure when it cannot be asked.
  //
  // `mode` 0 waits: 0 with `name` when the volume arrives; the entry of
  // `codes` for the first of the `count` `handles` that is signalled, after
  // one last look that fills `name` when the volume is present; after a
  // failed wait one last look and STATUS_REQUEST_ABORTED. At most 63
  // handles (STATUS_INVALID_PARAMETER otherwise, as for a path that is no
  // volume GUID path).
  NTSTATUS Find(const std::wstring& devicePath, std::wstring& name, ULONG mode,
                const HANDLE* handles, const NTSTATUS* codes, ULONG count);

  // Whether the last wait could use the mount manager's change reports.
  bool UsedChangeNotify() const { return m_usedChangeNotify; }

 private:
  Setup m_setup;
  bool m_usedChangeNotify = false;
};

// The volume name "\\?\Volume{...}\" of a present volume `devicePath`, or
// STATUS_NO_SUCH_DEVICE; the mount manager's failure when it cannot be asked.
NTSTATUS LookUpVolumeTarget(const std::wstring& devicePath, std::wstring& name);

}  // namespace KVLO
