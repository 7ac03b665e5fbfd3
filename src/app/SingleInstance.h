// One running program per machine. The first instance creates a named mutex
// and two named auto-reset events (start request, restore request); a later
// start finds the mutex, sets one of the events and ends. The objects live
// in the "Global\" namespace so a start from another session (the Task
// Scheduler's, another desktop's) reaches the running program.
//
// Their descriptor lets interactive users wait on and signal them and no
// one anything else: no one, the creating owner included, may read or
// change their security or take ownership. It is never a null DACL.
#pragma once

#include <string>
#include <vector>

#include "core/Handles.h"
#include "core/Platform.h"

namespace KVLO {

// What any interactive user may do with the objects: wait, and set the
// event (or release the mutex; MUTEX_MODIFY_STATE and EVENT_MODIFY_STATE
// are separate bits and each object kind only knows its own).
constexpr DWORD kInstanceObjectAccess = SYNCHRONIZE | EVENT_MODIFY_STATE | MUTEX_MODIFY_STATE;

// The three objects' names.
struct InstanceNames {
  std::wstring mutex;
  std::wstring startEvent;
  std::wstring restoreEvent;
};
// The names every build of the program uses.
InstanceNames ProgramInstanceNames();

// A self-relative security descriptor whose DACL allows kInstanceObjectAccess
// to interactive users (S-1-5-4) and to the object's owner through the
// owner-rights entry (S-1-3-4, which takes away the owner's implicit right
// to read and change the DACL), and nothing to anyone else. Empty when it
// cannot be built.
std::vector<BYTE> BuildInstanceSecurity();

class CSingleInstance {
 public:
  static constexpr DWORD kAnotherInstance = ERROR_ALREADY_EXISTS;  // 183

  explicit CSingleInstance(InstanceNames names = ProgramInstanceNames());

  // Creates the objects, or, when the mutex already exists, sets the start
  // request event (`startRequest`) or the restore request event of the
  // running instance and returns kAnotherInstance (also when the event
  // cannot be opened). Otherwise the last Win32 error seen: 0 when all three
  // objects were made; a failure is logged and the program runs on as the
  // only instance (without events, later starts reach nothing).
  DWORD Check(bool startRequest);

  HANDLE StartEvent() const { return m_startEvent.Get(); }
  HANDLE RestoreEvent() const { return m_restoreEvent.Get(); }
  bool OwnsMutex() const { return m_mutex.IsValid(); }

 private:
  InstanceNames m_names;
  CHandle m_mutex;
  CHandle m_startEvent;
  CHandle m_restoreEvent;
};

}  // namespace KVLO
