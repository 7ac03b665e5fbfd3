// What the settings pages use besides the job record: the history, the
// device list and the display setting read at start-up. Given to the sheet
// at construction; tests hand in their own.
#pragma once

#include <optional>

#include "core/Platform.h"
#include "devices/DiskMgmt.h"
#include "history/EventMedium.h"

namespace KVLO {

struct PageServices {
  // The history the history page lists and clears; null: the process's.
  CEventMedium* history = nullptr;
  // The device list of the standard page; null: the process's.
  CDiskMgmt::CMember* devices = nullptr;
  // The registry's "DisplaySettings" read at start-up: which devices are
  // listed while the job leaves it to the machine. Without it (no program
  // around the sheet) the job's own setting decides.
  std::optional<ULONG> displaySettings;

  CEventMedium& History() const { return history ? *history : CEventMedium::Instance(); }
  CDiskMgmt Devices() const { return devices ? CDiskMgmt(*devices) : CDiskMgmt(); }
};

}  // namespace KVLO
