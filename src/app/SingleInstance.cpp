/*
 * Decides at start-up whether this process becomes the account's one running program, hands a
 * request to the program already running, or stops. Check builds two descriptors: one at medium
 * level for the mutex and the two events, and one at the program's level for the marks. It opens
 * the events, then the mutex, and tries to own the mutex without waiting. The owner then makes the
 * session mark and the running mark, and any other start polls for those marks to learn where the
 * program runs. Objects not owned by the account's SID are refused, and mark levels are compared
 * only where LevelsKept finds that the system keeps them.
 */
#include "app/SingleInstance.h"

#include <aclapi.h>

#include <algorithm>

#include "core/LogFile.h"
#include "core/ProcessToken.h"

KVLO_LOG_MODULE("KVLO");

namespace KVLO {

namespace {

// Sids made by AllocateAndInitializeSid.
struct SidPolicy {
  using Type = PSID;
  // A null SID is the empty state; Close pairs each AllocateAndInitializeSid with FreeSid.
  static PSID Empty() { return nullptr; }
  static bool IsValid(PSID sid) { return sid != nullptr; }
  static void Close(PSID sid) { ::FreeSid(sid); }
};
using CSid = CUnique<SidPolicy>;

// Makes a SID with the single sub-authority `rid` under `authority`, such as S-1-3-4 or a
// mandatory label. On failure it logs and returns an empty CSid.
CSid MakeSid(SID_IDENTIFIER_AUTHORITY authority, DWORD rid) {
  PSID sid = nullptr;
  if (!::AllocateAndInitializeSid(&authority, 1, rid, 0, 0, 0, 0, 0, 0, 0, &sid)) {
    KVLO_LOG(L"AllocateAndInitializeSid() %d", static_cast<int>(::GetLastError()));
    return CSid();
  }
  return CSid(sid);
}

// Views the bytes of a SID held in a vector as a PSID. The vector must hold a whole SID and must
// outlive every use of the pointer.
PSID SidOf(const std::vector<BYTE>& sid) { return const_cast<BYTE*>(sid.data()); }

}  // namespace

// The names come in the order of InstanceNames: mutex, start event, restore event, running mark
// and session mark. Each ends in "-" and the account's SID text. The session mark is the running
// mark's name plus "-session-", and Check appends the session number to it.
InstanceNames ProgramInstanceNames(const std::wstring& account) {
  const std::wstring suffix = L"-" + account;
  return {L"Global\\{6F0B5D7E-2C41-4B8A-9E53-1A7C0F2D9B61}" + suffix,
          L"Global\\{A3E91C24-7D5F-4E06-B8C2-5F4D13A9E7B0}" + suffix,
          L"Global\\{D86C2F0A-91B3-4C7E-A4D5-0E6B27F8C3A9}" + suffix,
          L"Global\\{2B7E4D19-C6A0-4F83-95E1-7A3C0D8B6F24}" + suffix,
          L"Global\\{2B7E4D19-C6A0-4F83-95E1-7A3C0D8B6F24}" + suffix + L"-session-"};
}

// An empty or invalid account gives an empty result, which Check treats as no guard at all.
std::vector<BYTE> BuildInstanceSecurity(const std::vector<BYTE>& account, DWORD level) {
  if (account.empty() || !::IsValidSid(SidOf(account))) return {};
  CSid ownerRights = MakeSid(SECURITY_CREATOR_SID_AUTHORITY, SECURITY_CREATOR_OWNER_RIGHTS_RID);
  CSid medium = MakeSid(SECURITY_MANDATORY_LABEL_AUTHORITY, level);
  if (!ownerRights || !medium) return {};
  // Each ACE is its structure minus the SidStart DWORD, plus its SID. For an account SID with five
  // sub-authorities (28 bytes) and S-1-3-4 (12 bytes), the DACL is 8 + 2 * 8 + 28 + 12 = 64 bytes.
  const DWORD aceBase = sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD);
  const DWORD aclSize = sizeof(ACL) + 2 * aceBase + ::GetLengthSid(SidOf(account)) +
                        ::GetLengthSid(ownerRights.Get());
  // One mandatory label ACE: 8 bytes of ACL header, 8 for the ACE without SidStart and 12 for a
  // label SID with one sub-authority, so 28 bytes.
  const DWORD saclSize = sizeof(ACL) + sizeof(SYSTEM_MANDATORY_LABEL_ACE) - sizeof(DWORD) +
                         ::GetLengthSid(medium.Get());
  std::vector<BYTE> aclBuffer(aclSize);
  std::vector<BYTE> saclBuffer(saclSize);
  auto* acl = reinterpret_cast<ACL*>(aclBuffer.data());
  auto* sacl = reinterpret_cast<ACL*>(saclBuffer.data());
  if (!::InitializeAcl(acl, aclSize, ACL_REVISION) ||
      !::AddAccessAllowedAce(acl, ACL_REVISION, kInstanceObjectAccess, SidOf(account)) ||
      !::AddAccessAllowedAce(acl, ACL_REVISION, kInstanceObjectAccess, ownerRights.Get())) {
    KVLO_LOG(L"InitializeAcl() %d", static_cast<int>(::GetLastError()));
    return {};
  }
  if (!::InitializeAcl(sacl, saclSize, ACL_REVISION) ||
      !::AddMandatoryAce(sacl, ACL_REVISION, 0, SYSTEM_MANDATORY_LABEL_NO_WRITE_UP,
                         medium.Get())) {
    KVLO_LOG(L"AddMandatoryAce() %d", static_cast<int>(::GetLastError()));
    return {};
  }
  // The absolute descriptor only points into the local buffers and SIDs. MakeSelfRelativeSD copies
  // them all into one block, so the returned vector stands alone after they are freed.
  SECURITY_DESCRIPTOR absolute{};
  if (!::InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorOwner(&absolute, SidOf(account), FALSE) ||
      !::SetSecurityDescriptorDacl(&absolute, TRUE, acl, FALSE) ||
      !::SetSecurityDescriptorSacl(&absolute, TRUE, sacl, FALSE)) {
    KVLO_LOG(L"SetSecurityDescriptorDacl() %d", static_cast<int>(::GetLastError()));
    return {};
  }
  // The first call passes no buffer and only asks for the size; a size of 0 means it failed.
  DWORD size = 0;
  ::MakeSelfRelativeSD(&absolute, nullptr, &size);
  std::vector<BYTE> result(size);
  if (size == 0 || !::MakeSelfRelativeSD(&absolute, result.data(), &size)) {
    KVLO_LOG(L"MakeSelfRelativeSD() %d", static_cast<int>(::GetLastError()));
    return {};
  }
  return result;
}

// The SACL points into `descriptor`, which `held` frees on return, so it is read before then. The
// first mandatory label ACE gives the last sub-authority of its SID, e.g. 0x3000 for high.
DWORD ObjectIntegrityLevel(HANDLE object) {
  PACL sacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error = ::GetSecurityInfo(object, SE_KERNEL_OBJECT, LABEL_SECURITY_INFORMATION,
                                        nullptr, nullptr, nullptr, &sacl, &descriptor);
  CLocalMemory held(descriptor);
  if (error != ERROR_SUCCESS) {
    KVLO_LOG(L"GetSecurityInfo() label %d", static_cast<int>(error));
    return 0;
  }
  for (DWORD i = 0; sacl != nullptr && i < sacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(sacl, i, &entry)) return 0;
    auto* label = static_cast<SYSTEM_MANDATORY_LABEL_ACE*>(entry);
    if (label->Header.AceType != SYSTEM_MANDATORY_LABEL_ACE_TYPE) continue;
    PSID sid = &label->SidStart;
    const UCHAR count = *::GetSidSubAuthorityCount(sid);
    // A label SID without sub-authorities gives 0, the same as an unreadable label.
    return count == 0 ? 0 : *::GetSidSubAuthority(sid, count - 1);
  }
  // Without a label ACE the object counts as medium.
  return SECURITY_MANDATORY_MEDIUM_RID;
}

CSingleInstance::CSingleInstance(InstanceNames names, std::vector<BYTE> account, DWORD markLevel)
    : m_names(std::move(names)), m_account(std::move(account)), m_markLevel(markLevel) {}

// m_names is declared before m_account, so it is set in the body once m_account holds the SID. A
// level above high, such as the system's, is capped at high, so marks are made and expected at
// high at most.
CSingleInstance::CSingleInstance()
    : m_account(ProcessAccountSid()),
      m_markLevel(std::min<DWORD>(ProcessIntegrityLevel(), SECURITY_MANDATORY_HIGH_RID)) {
  m_names = ProgramInstanceNames(SidText(m_account));
}

CSingleInstance::~CSingleInstance() { Release(); }

// Only an owner releases the mutex, and it does so before the handle closes. Every handle is then
// closed, so StartEvent and RestoreEvent return null; a second call releases nothing more.
void CSingleInstance::Release() {
  if (m_owner) ::ReleaseMutex(m_mutex.Get());
  m_owner = false;
  m_runningMarker.Reset();
  m_sessionMarker.Reset();
  m_mutex.Reset();
  m_startEvent.Reset();
  m_restoreEvent.Reset();
}

// The owner SID points into `descriptor`, which `held` frees on return, so the comparison comes
// first. An owner that cannot be read counts as not the account's.
bool CSingleInstance::IsOwnedByAccount(HANDLE object) const {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error = ::GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION,
                                        &owner, nullptr, nullptr, nullptr, &descriptor);
  CLocalMemory held(descriptor);
  if (error != ERROR_SUCCESS) {
    KVLO_LOG(L"GetSecurityInfo() %d", static_cast<int>(error));
    return false;
  }
  return owner != nullptr && ::EqualSid(owner, SidOf(m_account));
}

// The access asked for is only what the descriptor grants, with the modify bit of the object's own
// kind. Flags of 0 make the event auto-reset and unsignalled and leave a new mutex unowned.
// GetLastError is read at once, because ERROR_ALREADY_EXISTS comes with a valid handle. `foreign`
// makes the caller report kNameHeld rather than kUnguarded.
bool CSingleInstance::Open(CHandle& handle, const std::wstring& name, bool mutex,
                           SECURITY_ATTRIBUTES* security, bool& existed, bool& foreign) {
  const DWORD access = SYNCHRONIZE | READ_CONTROL | (mutex ? MUTEX_MODIFY_STATE : EVENT_MODIFY_STATE);
  handle.Reset(mutex ? ::CreateMutexExW(security, name.c_str(), 0, access)
                     : ::CreateEventExW(security, name.c_str(), 0, access));
  const DWORD error = ::GetLastError();
  existed = handle && error == ERROR_ALREADY_EXISTS;
  if (!handle) {
    m_error = error;
    // Refused, or the name is taken by an object of another kind: not ours.
    foreign = error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_HANDLE;
    KVLO_LOG(L"%s '%s' failed %d", mutex ? L"CreateMutex()" : L"CreateEvent()", name.c_str(),
             static_cast<int>(error));
    return false;
  }
  // An object made by another account under the same name would otherwise pass as the program's,
  // so it is closed and counted as foreign.
  if (existed && !IsOwnedByAccount(handle.Get())) {
    m_error = ERROR_ACCESS_DENIED;
    foreign = true;
    KVLO_LOG(L"'%s' belongs to another account", name.c_str());
    handle.Reset();
    return false;
  }
  return true;
}

// At medium or below, levels are not compared. Otherwise an unnamed event made with the marks'
// descriptor is read back: when elevated, 0x3000 must come back. A system that drops the label
// reads medium, 0x2000, and then levels are not compared.
bool CSingleInstance::LevelsKept(SECURITY_ATTRIBUTES* marks) const {
  if (m_markLevel <= SECURITY_MANDATORY_MEDIUM_RID) return false;
  CHandle probe(::CreateEventW(marks, FALSE, FALSE, nullptr));
  const bool kept = probe && ObjectIntegrityLevel(probe.Get()) >= m_markLevel;
  if (!kept) KVLO_LOG(L"the system keeps no integrity level of an object: marks are not compared");
  return kept;
}

// Only opens, never creates, so looking leaves no mark behind. A mark of another account, or,
// where levels are compared, of a lower level is not the program's.
bool CSingleInstance::MarkExists(const std::wstring& name) const {
  CHandle mark(::OpenEventW(SYNCHRONIZE | READ_CONTROL, FALSE, name.c_str()));
  if (!mark || !IsOwnedByAccount(mark.Get())) return false;
  if (m_compareLevels && ObjectIntegrityLevel(mark.Get()) < m_markLevel) {
    KVLO_LOG(L"'%s' is below this start's level: not the program's", name.c_str());
    return false;
  }
  return true;
}

CSingleInstance::Result CSingleInstance::Check(bool startRequest) {
  // Cleared so that LastError reports this call only.
  m_error = 0;
  const std::vector<BYTE> descriptor = BuildInstanceSecurity(m_account);
  if (descriptor.empty()) {
    // Never a descriptor that lets everybody in, and without the account
    // there are no names of its own.
    m_error = ERROR_INVALID_SID;
    KVLO_LOG(L"no descriptor for the instance objects: the program runs unguarded");
    return Result::kUnguarded;
  }
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), const_cast<BYTE*>(descriptor.data()), FALSE};
  // The marks at the program's level; their levels count only where the
  // system keeps them (Wine keeps no label, and enforces none).
  const std::vector<BYTE> markDescriptor = BuildInstanceSecurity(m_account, m_markLevel);
  SECURITY_ATTRIBUTES markAttributes{sizeof(markAttributes),
                                     const_cast<BYTE*>(markDescriptor.data()), FALSE};
  // With an empty mark descriptor, levels are not compared and the owner makes no marks.
  m_compareLevels = !markDescriptor.empty() && LevelsKept(&markAttributes);
  DWORD session = 0;
  // Without a session number the marks use session 0, e.g. the session mark's name ends in
  // "-session-0".
  if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session)) session = 0;
  const std::wstring sessionMarker = m_names.sessionMarker + std::to_wstring(session);

  // The events first: whoever owns the mutex holds them already.
  bool existed = false;
  bool foreign = false;
  // Stops at the first object that fails. When all three succeed, `existed` tells whether the
  // mutex was there before. On failure every handle is dropped, so nothing half-made is kept.
  if (!Open(m_startEvent, m_names.startEvent, false, &attributes, existed, foreign) ||
      !Open(m_restoreEvent, m_names.restoreEvent, false, &attributes, existed, foreign) ||
      !Open(m_mutex, m_names.mutex, true, &attributes, existed, foreign)) {
    m_startEvent.Reset();
    m_restoreEvent.Reset();
    m_mutex.Reset();
    if (foreign) {
      KVLO_LOG(L"the instance names are held by something that is not the program %d",
               static_cast<int>(m_error));
      return Result::kNameHeld;
    }
    KVLO_LOG(L"the instance objects cannot be made %d: the program runs unguarded",
             static_cast<int>(m_error));
    return Result::kUnguarded;
  }

  // A zero timeout never blocks. WAIT_ABANDONED still grants ownership: the last owner ended
  // without releasing the mutex.
  const DWORD wait = ::WaitForSingleObject(m_mutex.Get(), 0);
  if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) {
    m_owner = true;
    KVLO_LOG(L"CreateMutex() %s %d", existed ? L"took over an unowned mutex" : L"created a new mutex",
             static_cast<int>(wait));
    // The marks a later start reads: this session's, then that it runs, at
    // the program's level.
    bool ignored = false;
    bool sessionExisted = false;
    bool runningExisted = false;
    // Marks that cannot be made still leave this start the program. Later starts then find no
    // marks, wait out kMarkWaitMs and report kNameHeld.
    if (markDescriptor.empty() ||
        !Open(m_sessionMarker, sessionMarker, false, &markAttributes, sessionExisted, ignored) ||
        !Open(m_runningMarker, m_names.runningMarker, false, &markAttributes, runningExisted,
              ignored)) {
      KVLO_LOG(L"the program's marks cannot be made %d", static_cast<int>(m_error));
    } else if (m_compareLevels &&
               ((sessionExisted && ObjectIntegrityLevel(m_sessionMarker.Get()) < m_markLevel) ||
                (runningExisted && ObjectIntegrityLevel(m_runningMarker.Get()) < m_markLevel))) {
      // Made before the program by a process below its level: later starts
      // would take them for the program's.
      m_error = ERROR_ALREADY_EXISTS;
      KVLO_LOG(L"the program's marks were made by something else");
      Release();
      return Result::kNameHeld;
    }
    return Result::kFirst;
  }
  // A start that does not own the mutex keeps no handle to it. The events move to locals, serve
  // for the request and close on return, so StartEvent and RestoreEvent stay null.
  m_mutex.Reset();
  CHandle start = std::move(m_startEvent);
  CHandle restore = std::move(m_restoreEvent);
  // Any result but a timeout, such as WAIT_FAILED, leaves this start unguarded, with the wait's
  // error.
  if (wait != WAIT_TIMEOUT) {
    m_error = ::GetLastError();
    KVLO_LOG(L"WaitForSingleObject() %d %d", static_cast<int>(wait), static_cast<int>(m_error));
    return Result::kUnguarded;
  }
  // Another start owns it: its marks tell who it is. The program makes them
  // right after it took the mutex.
  KVLO_LOG(L"CreateMutex() opened an existing mutex %d", static_cast<int>(ERROR_ALREADY_EXISTS));
  // With 2000 ms and a poll every 20 ms, about 100 rounds pass before giving up.
  const ULONGLONG deadline = ::GetTickCount64() + kMarkWaitMs;
  for (;;) {
    // Only the session's mark proves the program runs here; `startRequest` picks which event is
    // set.
    if (MarkExists(sessionMarker)) {
      ::SetEvent(startRequest ? start.Get() : restore.Get());
      return Result::kHandedOver;
    }
    if (MarkExists(m_names.runningMarker)) {
      // The session's mark comes first: no mark of this session now means
      // the program runs in another one.
      if (MarkExists(sessionMarker)) continue;
      KVLO_LOG(L"the program runs in another session; this start in session %u ends", session);
      return Result::kOtherSession;
    }
    if (::GetTickCount64() >= deadline) break;
    ::Sleep(kMarkPollMs);
  }
  // No mark of this account and level appeared in time, so whatever owns the mutex is not the
  // program.
  m_error = ERROR_ALREADY_EXISTS;
  KVLO_LOG(L"the instance mutex is owned by something that is not the program");
  return Result::kNameHeld;
}

}  // namespace KVLO
