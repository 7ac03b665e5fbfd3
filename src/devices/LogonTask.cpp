#include "devices/LogonTask.h"

#include <oleauto.h>

#include <new>

#include "core/LogFile.h"
#include "core/Status.h"

KVLO_LOG_MODULE("LogonTask");

namespace KVLO {

namespace {

// {0F87369F-A4E5-4CFC-BD3E-73E6154572DD}
constexpr CLSID kTaskSchedulerClass = {
    0x0f87369f, 0xa4e5, 0x4cfc, {0xbd, 0x3e, 0x73, 0xe6, 0x15, 0x45, 0x72, 0xdd}};
// HRESULT_FROM_WIN32 of ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND and
// ERROR_ALREADY_EXISTS: no such task or folder, a folder that is there.
constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070002);
constexpr HRESULT kPathNotFound = static_cast<HRESULT>(0x80070003);
constexpr HRESULT kAlreadyExists = static_cast<HRESULT>(0x800700B7);

struct BstrPolicy {
  using Type = BSTR;
  static BSTR Empty() { return nullptr; }
  static bool IsValid(BSTR text) { return text != nullptr; }
  static void Close(BSTR text) { ::SysFreeString(text); }
};
using CBstr = CUnique<BstrPolicy>;

CBstr MakeBstr(const std::wstring& text) {
  CBstr result(::SysAllocStringLen(text.data(), static_cast<UINT>(text.size())));
  if (!result) throw std::bad_alloc();
  return result;
}

VARIANT Empty() {
  VARIANT value;
  ::VariantInit(&value);
  return value;
}

HRESULT Logged(const wchar_t* what, HRESULT result) {
  if (FAILED(result)) KVLO_LOG(L"%s %08x", what, static_cast<unsigned>(result));
  return result;
}

}  // namespace

std::wstring XmlEscaped(const std::wstring& text) {
  std::wstring result;
  result.reserve(text.size());
  for (wchar_t c : text) {
    switch (c) {
      case L'&':
        result += L"&amp;";
        break;
      case L'<':
        result += L"&lt;";
        break;
      case L'>':
        result += L"&gt;";
        break;
      case L'"':
        result += L"&quot;";
        break;
      default:
        result += c;
        break;
    }
  }
  return result;
}

std::wstring LogonTaskXml(const std::wstring& account, const std::wstring& program) {
  const std::wstring user = XmlEscaped(account);
  return L"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n"
         L"<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\r\n"
         L"  <RegistrationInfo>\r\n"
         L"    <Author>Zorvik Kavlo</Author>\r\n"
         L"    <Description>" + std::wstring(kLogonTaskMarker) + L"</Description>\r\n"
         L"  </RegistrationInfo>\r\n"
         L"  <Triggers>\r\n"
         L"    <LogonTrigger>\r\n"
         L"      <Enabled>true</Enabled>\r\n"
         L"      <UserId>" + user + L"</UserId>\r\n"
         L"    </LogonTrigger>\r\n"
         L"  </Triggers>\r\n"
         L"  <Principals>\r\n"
         L"    <Principal id=\"Author\">\r\n"
         L"      <UserId>" + user + L"</UserId>\r\n"
         L"      <LogonType>InteractiveToken</LogonType>\r\n"
         L"      <RunLevel>HighestAvailable</RunLevel>\r\n"
         L"    </Principal>\r\n"
         L"  </Principals>\r\n"
         L"  <Settings>\r\n"
         L"    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\r\n"
         L"    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\r\n"
         L"    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\r\n"
         L"    <AllowStartOnDemand>true</AllowStartOnDemand>\r\n"
         L"    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\r\n"
         L"    <Enabled>true</Enabled>\r\n"
         L"  </Settings>\r\n"
         L"  <Actions Context=\"Author\">\r\n"
         L"    <Exec>\r\n"
         L"      <Command>" + XmlEscaped(program) + L"</Command>\r\n"
         L"      <Arguments>" + std::wstring(kLogonTaskArguments) + L"</Arguments>\r\n"
         L"    </Exec>\r\n"
         L"  </Actions>\r\n"
         L"</Task>\r\n";
}

HRESULT CLogonTask::ConnectSystemService(CComPtr<ITaskService>& service) {
  HRESULT result = ::CoCreateInstance(kTaskSchedulerClass, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_ITaskService, service.PutVoid());
  if (FAILED(result)) return result;
  if (!service) return CO_E_ERRORINAPP;
  VARIANT none = Empty();
  return service->Connect(none, none, none, none);
}

CLogonTask::CLogonTask(ServiceFactory factory) : m_factory(std::move(factory)) {}

HRESULT CLogonTask::Folder(const wchar_t* path, CComPtr<ITaskFolder>& folder) {
  if (!m_service) {
    if (!m_factory) return CO_E_ERRORINAPP;
    CComPtr<ITaskService> service;
    const HRESULT result = m_factory(service);
    if (FAILED(result)) return result;
    if (!service) return CO_E_ERRORINAPP;
    m_service = std::move(service);
  }
  CBstr name = MakeBstr(path);
  const HRESULT result = m_service->GetFolder(name.Get(), folder.Put());
  if (SUCCEEDED(result) && !folder) return E_POINTER;
  return result;
}

HRESULT CLogonTask::Task(CComPtr<IRegisteredTask>& task) {
  CComPtr<ITaskFolder> folder;
  HRESULT result = Folder(kLogonTaskFolder, folder);
  if (FAILED(result)) return result;
  CBstr name = MakeBstr(kLogonTaskName);
  result = folder->GetTask(name.Get(), task.Put());
  if (SUCCEEDED(result) && !task) return E_POINTER;
  return result;
}

NTSTATUS CLogonTask::Register(const std::wstring& account, const std::wstring& program) {
  KVLO_LOG(L"register the logon task for %s: %s", account.c_str(), program.c_str());
  try {
    CComPtr<ITaskFolder> root;
    HRESULT result = Logged(L"GetFolder()", Folder(L"\\", root));
    if (FAILED(result)) return StatusFromHResult(result);
    CComPtr<ITaskFolder> folder;
    CBstr folderName = MakeBstr(kLogonTaskFolder);
    VARIANT none = Empty();
    result = root->CreateFolder(folderName.Get(), none, folder.Put());
    if (result == kAlreadyExists) result = Folder(kLogonTaskFolder, folder);
    if (SUCCEEDED(result) && !folder) result = E_POINTER;
    if (FAILED(Logged(L"CreateFolder()", result))) return StatusFromHResult(result);

    CBstr name = MakeBstr(kLogonTaskName);
    CBstr xml = MakeBstr(LogonTaskXml(account, program));
    CComPtr<IRegisteredTask> task;
    result = folder->RegisterTask(name.Get(), xml.Get(), TASK_CREATE_OR_UPDATE, none, none,
                                  TASK_LOGON_INTERACTIVE_TOKEN, none, task.Put());
    return StatusFromHResult(Logged(L"RegisterTask()", result));
  } catch (const std::bad_alloc&) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
}

NTSTATUS CLogonTask::Remove() {
  KVLO_LOG(L"remove the logon task");
  try {
    CComPtr<ITaskFolder> folder;
    HRESULT result = Folder(kLogonTaskFolder, folder);
    if (result == kNotFound || result == kPathNotFound) return STATUS_SUCCESS;
    if (FAILED(Logged(L"GetFolder()", result))) return StatusFromHResult(result);
    CBstr name = MakeBstr(kLogonTaskName);
    result = folder->DeleteTask(name.Get(), 0);
    if (result == kNotFound || result == kPathNotFound) result = S_OK;
    if (FAILED(Logged(L"DeleteTask()", result))) return StatusFromHResult(result);

    // The folder goes too when nothing else is in it (DeleteFolder refuses
    // a folder that still holds tasks).
    CComPtr<ITaskFolder> root;
    if (SUCCEEDED(Folder(L"\\", root))) {
      CBstr folderName = MakeBstr(kLogonTaskFolder);
      root->DeleteFolder(folderName.Get(), 0);
    }
    return STATUS_SUCCESS;
  } catch (const std::bad_alloc&) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
}

NTSTATUS CLogonTask::Run() {
  KVLO_LOG(L"run the logon task");
  try {
    CComPtr<IRegisteredTask> task;
    HRESULT result = Logged(L"GetTask()", Task(task));
    if (FAILED(result)) return StatusFromHResult(result);
    CComPtr<IRunningTask> running;
    VARIANT none = Empty();
    result = task->Run(none, running.Put());
    return StatusFromHResult(Logged(L"Run()", result));
  } catch (const std::bad_alloc&) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
}

NTSTATUS CLogonTask::ReadXml(std::wstring& xml) {
  xml.clear();
  try {
    CComPtr<IRegisteredTask> task;
    HRESULT result = Task(task);
    if (FAILED(result)) return StatusFromHResult(result);
    BSTR text = nullptr;
    result = task->get_Xml(&text);
    CBstr owner(text);
    if (FAILED(result)) return StatusFromHResult(Logged(L"get_Xml()", result));
    if (text) xml.assign(text, ::SysStringLen(text));
    return STATUS_SUCCESS;
  } catch (const std::bad_alloc&) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
}

}  // namespace KVLO
