/*
 * Builds the logon task's scheduler XML and registers, runs, reads or removes that task through
 * CTaskService, always under kLogonTaskFolder and kLogonTaskName.
 */
#include "devices/LogonTask.h"

#include <new>
#include <utility>

#include "core/LogFile.h"
#include "core/Status.h"

KVLO_LOG_MODULE("LogonTask");

namespace KVLO {

std::wstring LogonTaskXml(const std::wstring& account, const std::wstring& program) {
  TaskXmlParts parts;
  parts.marker = kLogonTaskMarker;
  // The account is XML-escaped here because it is pasted straight into the trigger text, while
  // parts.account goes to TaskXml as it is.
  const std::wstring user = XmlEscaped(account);
  parts.triggers =
      L"    <LogonTrigger>\r\n"
      L"      <Enabled>true</Enabled>\r\n"
      L"      <UserId>" + user + L"</UserId>\r\n"
      L"    </LogonTrigger>\r\n";
  parts.account = account;
  parts.runLevel = TaskRunLevel::Highest;
  parts.program = program;
  parts.arguments = kLogonTaskArguments;
  return TaskXml(parts);
}

CLogonTask::CLogonTask(ServiceFactory factory) : m_service(std::move(factory)) {}

NTSTATUS CLogonTask::Register(const std::wstring& account, const std::wstring& program) {
  KVLO_LOG(L"register the logon task for %s: %s", account.c_str(), program.c_str());
  // Building the strings may throw, and an allocation failure becomes
  // STATUS_INSUFFICIENT_RESOURCES.
  try {
    return m_service.Register(kLogonTaskFolder, kLogonTaskName, LogonTaskXml(account, program));
  } catch (const std::bad_alloc&) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
}

NTSTATUS CLogonTask::Remove() {
  KVLO_LOG(L"remove the logon task");
  return m_service.Remove(kLogonTaskFolder, kLogonTaskName);
}

NTSTATUS CLogonTask::Run() {
  KVLO_LOG(L"run the logon task");
  return m_service.Run(kLogonTaskFolder, kLogonTaskName);
}

NTSTATUS CLogonTask::ReadXml(std::wstring& xml) {
  return m_service.ReadXml(kLogonTaskFolder, kLogonTaskName, xml);
}

std::wstring LogonTaskAccount(const std::wstring& xml) {
  // A task whose description is not the marker does not count as the program's, even when it names
  // a user.
  if (XmlElement(xml, L"Task/RegistrationInfo/Description") != kLogonTaskMarker) return {};
  return XmlElement(xml, L"Task/Principals/Principal/UserId");
}

std::wstring CLogonTask::RegisteredAccount() {
  std::wstring xml;
  // Any read failure, including no registered task, gives an empty account.
  if (!NT_SUCCESS(ReadXml(xml))) return {};
  return LogonTaskAccount(xml);
}

}  // namespace KVLO
