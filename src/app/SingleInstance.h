// One running program per account. Every start creates or opens two named
// auto-reset events (start request, restore request) and then tries to own
// a named mutex; the start that owns it is the program and keeps it for its
// whole run, and only then marks its session and that it runs. A later
// start of the same account finds the mutex owned and looks at the marks:
// the program runs in its own session (it sets one of the events and ends),
// in another session (it ends and says so), or the owner made no marks
// within kMarkWaitMs (something that is not the program holds the name).
// Owning the mutex, not its existence, marks the running program: a handle
// someone keeps to the mutex of a program that has ended does not keep the
// next start out. The events exist before anyone can own the mutex, so a
// request set during the program's start-up is never lost.
//
// The names carry the account's SID and live in the "Global\" namespace, so
// the account's starts in any session (the Task Scheduler's, another
// desktop's) meet. The objects' descriptor gives that account alone the
// right to wait on them, signal them and read their owner; no one, the
// owner included, may change their security. The mutex's and the events'
// integrity label is medium, so an unelevated start of the account reaches
// an elevated program. The marks carry the program's own level (high when
// elevated): a process of the account that is not elevated can make marks
// of its names, never marks of that level. A start trusts only marks of at
// least its own level (an elevated start, such as the logon task's, never
// hands over to marks an unelevated process made), and the program that
// owns the mutex treats marks made before its own as held by something
// else. An existing object owned by another account, or one that cannot be
// opened, is held by something that is not the program.
#pragma once

#include <string>
#include <vector>

#include "core/Handles.h"
#include "core/Platform.h"

namespace KVLO {

// What the account may do with the objects: wait, set the event (or release
// the mutex; MUTEX_MODIFY_STATE and EVENT_MODIFY_STATE are separate bits
// and each object kind only knows its own), and read the owner.
constexpr DWORD kInstanceObjectAccess =
    SYNCHRONIZE | EVENT_MODIFY_STATE | MUTEX_MODIFY_STATE | READ_CONTROL;

// The objects' names; `sessionMarker` is followed by the session's number.
struct InstanceNames {
  std::wstring mutex;
  std::wstring startEvent;
  std::wstring restoreEvent;
  std::wstring runningMarker;
  std::wstring sessionMarker;
};
// The names of the program for the account whose SID reads `account`
// ("S-1-5-21-...").
InstanceNames ProgramInstanceNames(const std::wstring& account);

// A self-relative security descriptor: owner `account`; a DACL that allows
// kInstanceObjectAccess to `account` and to the owner-rights entry (S-1-3-4,
// which takes away the owner's implicit right to change the DACL) and
// nothing to anyone else; a mandatory label of `level` (no write up). Empty
// when it cannot be built.
std::vector<BYTE> BuildInstanceSecurity(const std::vector<BYTE>& account,
                                        DWORD level = SECURITY_MANDATORY_MEDIUM_RID);

// The integrity level of a kernel object's mandatory label (its RID);
// SECURITY_MANDATORY_MEDIUM_RID for an object without one, as the system
// treats it; 0 when it cannot be read.
DWORD ObjectIntegrityLevel(HANDLE object);

class CSingleInstance {
 public:
  // How long a later start waits for the marks of the mutex's owner.
  static constexpr DWORD kMarkWaitMs = 2000;
  static constexpr DWORD kMarkPollMs = 20;

  enum class Result {
    kFirst,         // this start is the program: it owns the mutex, the events are its
    kHandedOver,    // the program runs in this session and got the request
    kOtherSession,  // the program of this account runs in another session; nothing was sent
    kNameHeld,      // a name is held by something that is not the program
    kUnguarded,     // the objects cannot be made (logged): run as the only start, unreachable
  };

  // `account`: the SID the names and the descriptor are made for;
  // `markLevel`: the integrity level of the marks it makes and the least it
  // trusts in marks it finds.
  CSingleInstance(InstanceNames names, std::vector<BYTE> account,
                  DWORD markLevel = SECURITY_MANDATORY_MEDIUM_RID);
  // The program's names for the account of this process, marks of its own
  // integrity level (at most high).
  CSingleInstance();
  ~CSingleInstance();
  CSingleInstance(const CSingleInstance&) = delete;
  CSingleInstance& operator=(const CSingleInstance&) = delete;

  // Creates or opens the objects. When the mutex is owned by a program in
  // this session, sets the start request event (`startRequest`) or the
  // restore request event. The Win32 error behind kNameHeld and kUnguarded
  // is LastError(). Everything that is not kFirst or kHandedOver is logged.
  Result Check(bool startRequest);

  // Gives up the mutex and every object (a start that hands over to an
  // elevated start of itself).
  void Release();

  DWORD LastError() const { return m_error; }
  HANDLE StartEvent() const { return m_startEvent.Get(); }
  HANDLE RestoreEvent() const { return m_restoreEvent.Get(); }
  bool OwnsMutex() const { return m_owner; }

 private:
  // Creates or opens one object; `existed` tells whether it was there. False
  // (with m_error) when it cannot be had or belongs to another account.
  bool Open(CHandle& handle, const std::wstring& name, bool mutex, SECURITY_ATTRIBUTES* security,
            bool& existed, bool& foreign);
  bool IsOwnedByAccount(HANDLE object) const;
  // Whether the mark `name` exists, belongs to the account and carries at
  // least the level of m_markLevel (where m_compareLevels).
  bool MarkExists(const std::wstring& name) const;
  // Whether marks made with `marks` read back at m_markLevel (above medium):
  // a system that keeps no label of an object enforces none either.
  bool LevelsKept(SECURITY_ATTRIBUTES* marks) const;

  InstanceNames m_names;
  std::vector<BYTE> m_account;
  DWORD m_markLevel = SECURITY_MANDATORY_MEDIUM_RID;
  bool m_compareLevels = false;
  DWORD m_error = 0;
  bool m_owner = false;
  CHandle m_mutex;
  CHandle m_startEvent;
  CHandle m_restoreEvent;
  CHandle m_sessionMarker;
  CHandle m_runningMarker;
};

}  // namespace KVLO
