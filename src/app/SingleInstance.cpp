#include "app/SingleInstance.h"

#include "core/LogFile.h"

KVLO_LOG_MODULE("KVLO");

namespace KVLO {

namespace {

// Sids made by AllocateAndInitializeSid.
struct SidPolicy {
  using Type = PSID;
  static PSID Empty() { return nullptr; }
  static bool IsValid(PSID sid) { return sid != nullptr; }
  static void Close(PSID sid) { ::FreeSid(sid); }
};
using CSid = CUnique<SidPolicy>;

CSid MakeSid(SID_IDENTIFIER_AUTHORITY authority, DWORD rid) {
  PSID sid = nullptr;
  if (!::AllocateAndInitializeSid(&authority, 1, rid, 0, 0, 0, 0, 0, 0, 0, &sid)) {
    KVLO_LOG(L"AllocateAndInitializeSid() %d", static_cast<int>(::GetLastError()));
    return CSid();
  }
  return CSid(sid);
}

}  // namespace

InstanceNames ProgramInstanceNames() {
  return {L"Global\\{6F0B5D7E-2C41-4B8A-9E53-1A7C0F2D9B61}",
          L"Global\\{A3E91C24-7D5F-4E06-B8C2-5F4D13A9E7B0}",
          L"Global\\{D86C2F0A-91B3-4C7E-A4D5-0E6B27F8C3A9}"};
}

std::vector<BYTE> BuildInstanceSecurity() {
  CSid interactive = MakeSid(SECURITY_NT_AUTHORITY, SECURITY_INTERACTIVE_RID);
  CSid ownerRights = MakeSid(SECURITY_CREATOR_SID_AUTHORITY, SECURITY_CREATOR_OWNER_RIGHTS_RID);
  if (!interactive || !ownerRights) return {};
  const DWORD aclSize = sizeof(ACL) + 2 * (sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD)) +
                        ::GetLengthSid(interactive.Get()) + ::GetLengthSid(ownerRights.Get());
  std::vector<BYTE> aclBuffer(aclSize);
  auto* acl = reinterpret_cast<ACL*>(aclBuffer.data());
  SECURITY_DESCRIPTOR absolute{};
  if (!::InitializeAcl(acl, aclSize, ACL_REVISION) ||
      !::AddAccessAllowedAce(acl, ACL_REVISION, kInstanceObjectAccess, interactive.Get()) ||
      !::AddAccessAllowedAce(acl, ACL_REVISION, kInstanceObjectAccess, ownerRights.Get())) {
    KVLO_LOG(L"InitializeAcl() %d", static_cast<int>(::GetLastError()));
    return {};
  }
  if (!::InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION)) {
    KVLO_LOG(L"InitializeSecurityDescriptor() %d", static_cast<int>(::GetLastError()));
    return {};
  }
  if (!::SetSecurityDescriptorDacl(&absolute, TRUE, acl, FALSE)) {
    KVLO_LOG(L"SetSecurityDescriptorDacl() %d", static_cast<int>(::GetLastError()));
    return {};
  }
  DWORD size = 0;
  ::MakeSelfRelativeSD(&absolute, nullptr, &size);
  std::vector<BYTE> result(size);
  if (size == 0 || !::MakeSelfRelativeSD(&absolute, result.data(), &size)) {
    KVLO_LOG(L"MakeSelfRelativeSD() %d", static_cast<int>(::GetLastError()));
    return {};
  }
  return result;
}

CSingleInstance::CSingleInstance(InstanceNames names) : m_names(std::move(names)) {}

DWORD CSingleInstance::Check(bool startRequest) {
  std::vector<BYTE> descriptor = BuildInstanceSecurity();
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor.data(), FALSE};
  // Without the descriptor the objects get the default one (the creator's
  // own), never one that lets everybody in.
  SECURITY_ATTRIBUTES* security = descriptor.empty() ? nullptr : &attributes;

  // Opening an existing object asks for no more than the descriptor gives.
  m_mutex.Reset(::CreateMutexExW(security, m_names.mutex.c_str(), 0, SYNCHRONIZE));
  const DWORD error = ::GetLastError();
  if (!m_mutex) {
    KVLO_LOG(L"CreateMutex() failed %d", static_cast<int>(error));
    return error;
  }
  if (error == ERROR_ALREADY_EXISTS) {
    KVLO_LOG(L"CreateMutex() opened an existing mutex %d", static_cast<int>(error));
    m_mutex.Reset();
    const std::wstring& name = startRequest ? m_names.startEvent : m_names.restoreEvent;
    CHandle event(::OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str()));
    if (!event) {
      KVLO_LOG(L"OpenEvent() failed %d", static_cast<int>(::GetLastError()));
    } else {
      ::SetEvent(event.Get());
    }
    return kAnotherInstance;
  }
  KVLO_LOG(L"CreateMutex() created a new mutex %d", static_cast<int>(error));

  DWORD last = 0;
  for (auto [handle, name] : {std::pair{&m_startEvent, &m_names.startEvent},
                              std::pair{&m_restoreEvent, &m_names.restoreEvent}}) {
    handle->Reset(::CreateEventExW(security, name->c_str(), 0, SYNCHRONIZE | EVENT_MODIFY_STATE));
    last = *handle ? 0 : ::GetLastError();
    if (last != 0) KVLO_LOG(L"CreateEvent() failed %d", static_cast<int>(last));
  }
  return last;
}

}  // namespace KVLO
