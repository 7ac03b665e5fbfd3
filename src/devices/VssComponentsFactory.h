// Where the backup components of the Volume Shadow Copy Service come from:
// the seam between the shadow copy code and the platform's client library.
#pragma once

#include "core/Platform.h"

// The toolchain's declarations of the service's interfaces and result codes.
// Their method order (the vtable the service implements) agrees with the
// published interface definitions; the device tests check the slots of every
// method the program calls.
#include <vss.h>
#include <vswriter.h>
#include <vsbackup.h>
#include <vsserror.h>

namespace KVLO {

class CVssComponentsFactory {
 public:
  virtual ~CVssComponentsFactory() = default;

  // A new backup components object with one reference for the caller. On
  // failure the HRESULT of the failure, *components null.
  virtual HRESULT Create(IVssBackupComponents** components) = 0;
  // Frees what IVssBackupComponents::GetSnapshotProperties allocated inside
  // `properties`; null members are skipped, so a zeroed record may be freed.
  virtual void FreeSnapshotProperties(VSS_SNAPSHOT_PROP* properties) = 0;

  // The platform's factory: vssapi.dll from the system directory, loaded on
  // first use and kept for the life of the process, with its exported
  // creation and release functions. A missing library or export makes Create
  // fail with the HRESULT of the Win32 error (logged once); under Wine the
  // exports exist and creation answers E_NOTIMPL.
  static CVssComponentsFactory& System();
};

}  // namespace KVLO
