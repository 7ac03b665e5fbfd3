/*
 * Writes the program's task XML by string concatenation, reads elements of the scheduler's XML by
 * plain text search, and wraps the Task Scheduler 2.0 service in CTaskService. Every CTaskService
 * operation reaches the scheduler through Folder, which makes the service from the factory on
 * first use and keeps it in m_service; Task opens a registered task through its folder. The public
 * operations log failing calls through Logged and hand the HRESULT back as an NTSTATUS. They also
 * catch the std::bad_alloc that MakeBstr throws, so an allocation failure reads as
 * STATUS_INSUFFICIENT_RESOURCES.
 */
#include "devices/TaskService.h"

#include <oleauto.h>

#include <new>
#include <utility>

#include "core/LogFile.h"
#include "core/Status.h"

KVLO_LOG_MODULE("TaskService");

namespace KVLO {

namespace {

// {0F87369F-A4E5-4CFC-BD3E-73E6154572DD}
constexpr CLSID kTaskSchedulerClass = {
    0x0f87369f, 0xa4e5, 0x4cfc, {0xbd, 0x3e, 0x73, 0xe6, 0x15, 0x45, 0x72, 0xdd}};
// HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS): a folder that is there.
constexpr HRESULT kAlreadyExists = static_cast<HRESULT>(0x800700B7);

// Allocates by the string's length rather than up to a terminator, so the BSTR holds exactly
// text.size() characters. A null allocation throws std::bad_alloc, which each public CTaskService
// operation catches.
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

// Logs a failing result with its 32 bits in hex and returns it unchanged, so it can wrap the very
// call whose result is checked.
HRESULT Logged(const wchar_t* what, HRESULT result) {
  if (FAILED(result)) KVLO_LOG(L"%s %08x", what, static_cast<unsigned>(result));
  return result;
}

bool IsAbsent(HRESULT result) {
  return result == CTaskService::kNotFound || result == CTaskService::kPathNotFound;
}

// Where the element named by `path` begins (just past its opening tag) and
// ends (at its closing tag, or where it begins when written empty); false
// when a name of the path is not found.
bool FindElement(const std::wstring& xml, const std::wstring& path, size_t& begin, size_t& end) {
  // `from` is where the search for the next name starts: just past the '>' of the previous name's
  // opening tag, so each name is looked for only after its parent's. For
  // "<Task><Triggers><LogonTrigger/></Triggers></Task>" and "Task/Triggers", Task's tag ends at 5
  // so from is 6, Triggers' ends at 15 so begin is 16, and "</Triggers>" at 31 gives end 31, the
  // text "<LogonTrigger/>".
  size_t from = 0;
  size_t start = 0;
  std::wstring name;
  bool empty = false;
  for (;;) {
    const size_t slash = path.find(L'/', start);
    name = path.substr(start, slash == std::wstring::npos ? std::wstring::npos : slash - start);
    // The name, followed by the end of the tag, a space or a slash (so that
    // "Task" never finds "Tasks").
    size_t open = xml.find(L"<" + name, from);
    // A match followed by any other character, or at the very end of the text, belongs to a longer
    // name, and the search goes on past it.
    while (open != std::wstring::npos) {
      const size_t after = open + 1 + name.size();
      if (after < xml.size() && (xml[after] == L'>' || xml[after] == L'/' || xml[after] == L' ' ||
                                 xml[after] == L'\t' || xml[after] == L'\r' || xml[after] == L'\n')) {
        break;
      }
      open = xml.find(L"<" + name, after);
    }
    if (open == std::wstring::npos) return false;
    const size_t close = xml.find(L'>', open);
    if (close == std::wstring::npos) return false;
    empty = xml[close - 1] == L'/';
    from = close + 1;
    if (slash == std::wstring::npos) break;
    // An element written empty has no children, so a path that goes on below it is not found.
    if (empty) return false;
    start = slash + 1;
  }
  begin = from;
  if (empty) {
    end = from;
    return true;
  }
  // The content ends at the first closing tag of the last name after its opening tag.
  end = xml.find(L"</" + name + L">", from);
  return end != std::wstring::npos;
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

// An element written empty gives begin equal to end, so XmlElement returns an empty string for it
// while HasXmlElement, sharing FindElement, still answers true.
std::wstring XmlElement(const std::wstring& xml, const std::wstring& path) {
  size_t begin = 0;
  size_t end = 0;
  if (!FindElement(xml, path, begin, end)) return {};
  return xml.substr(begin, end - begin);
}

bool HasXmlElement(const std::wstring& xml, const std::wstring& path) {
  size_t begin = 0;
  size_t end = 0;
  return FindElement(xml, path, begin, end);
}

// The account, marker, program and arguments are escaped, but parts.triggers goes in verbatim, as
// XML the caller wrote. The declaration says UTF-16 to match the wide string handed to
// RegisterTask as a BSTR. Enabled is always true, PT0S means no time limit, and
// TaskRunLevel::Highest maps to HighestAvailable, anything else to LeastPrivilege.
std::wstring TaskXml(const TaskXmlParts& parts) {
  const std::wstring user = XmlEscaped(parts.account);
  return L"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n"
         L"<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\r\n"
         L"  <RegistrationInfo>\r\n"
         L"    <Author>Zorvik Kavlo</Author>\r\n"
         L"    <Description>" + XmlEscaped(parts.marker) + L"</Description>\r\n"
         L"  </RegistrationInfo>\r\n"
         L"  <Triggers>\r\n" + parts.triggers +
         L"  </Triggers>\r\n"
         L"  <Principals>\r\n"
         L"    <Principal id=\"Author\">\r\n"
         L"      <UserId>" + user + L"</UserId>\r\n"
         L"      <LogonType>InteractiveToken</LogonType>\r\n"
         L"      <RunLevel>" +
         (parts.runLevel == TaskRunLevel::Highest ? L"HighestAvailable" : L"LeastPrivilege") +
         L"</RunLevel>\r\n"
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
         L"      <Command>" + XmlEscaped(parts.program) + L"</Command>\r\n"
         L"      <Arguments>" + XmlEscaped(parts.arguments) + L"</Arguments>\r\n"
         L"    </Exec>\r\n"
         L"  </Actions>\r\n"
         L"</Task>\r\n";
}

// Created in-process by the class id above; a success that leaves the pointer empty counts as
// CO_E_ERRORINAPP. Connect with four empty variants connects to the local machine with the
// caller's own credentials.
HRESULT CTaskService::ConnectSystemService(CComPtr<ITaskService>& service) {
  HRESULT result = ::CoCreateInstance(kTaskSchedulerClass, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_ITaskService, service.PutVoid());
  if (FAILED(result)) return result;
  if (!service) return CO_E_ERRORINAPP;
  VARIANT none = Empty();
  return service->Connect(none, none, none, none);
}

CTaskService::CTaskService(ServiceFactory factory) : m_factory(std::move(factory)) {}

HRESULT CTaskService::Folder(const std::wstring& path, CComPtr<ITaskFolder>& folder) {
  // The service is made only while m_service is empty; a failing factory leaves it empty, so the
  // next operation calls the factory again. A missing factory, or one that succeeds without a
  // service, gives CO_E_ERRORINAPP.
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

// A failure of Folder, kNotFound and kPathNotFound included, comes back unchanged, which lets
// ReadXml tell an absent task from a failing one; a success with no task becomes E_POINTER.
HRESULT CTaskService::Task(const std::wstring& folderPath, const std::wstring& name,
                           CComPtr<IRegisteredTask>& task) {
  CComPtr<ITaskFolder> folder;
  HRESULT result = Folder(folderPath, folder);
  if (FAILED(result)) return result;
  CBstr taskName = MakeBstr(name);
  result = folder->GetTask(taskName.Get(), task.Put());
  if (SUCCEEDED(result) && !task) return E_POINTER;
  return result;
}

NTSTATUS CTaskService::Register(const std::wstring& folderPath, const std::wstring& name,
                                const std::wstring& xml) {
  KVLO_LOG(L"register task %s\\%s", folderPath.c_str(), name.c_str());
  try {
    CComPtr<ITaskFolder> root;
    HRESULT result = Logged(L"GetFolder()", Folder(L"\\", root));
    if (FAILED(result)) return StatusFromHResult(result);
    CComPtr<ITaskFolder> folder;
    CBstr folderName = MakeBstr(folderPath);
    VARIANT none = Empty();
    result = root->CreateFolder(folderName.Get(), none, folder.Put());
    // A folder that is already there is no error: CreateFolder answers kAlreadyExists and the
    // folder is opened instead.
    if (result == kAlreadyExists) result = Folder(folderPath, folder);
    if (SUCCEEDED(result) && !folder) result = E_POINTER;
    if (FAILED(Logged(L"CreateFolder()", result))) return StatusFromHResult(result);

    CBstr taskName = MakeBstr(name);
    CBstr text = MakeBstr(xml);
    CComPtr<IRegisteredTask> task;
    // TASK_CREATE_OR_UPDATE replaces a task of the same name. The interactive-token logon needs no
    // user or password, so those arguments stay empty; the registered task handed back is released
    // unused.
    result = folder->RegisterTask(taskName.Get(), text.Get(), TASK_CREATE_OR_UPDATE, none, none,
                                  TASK_LOGON_INTERACTIVE_TOKEN, none, task.Put());
    return StatusFromHResult(Logged(L"RegisterTask()", result));
  } catch (const std::bad_alloc&) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
}

NTSTATUS CTaskService::Remove(const std::wstring& folderPath, const std::wstring& name) {
  KVLO_LOG(L"remove task %s\\%s", folderPath.c_str(), name.c_str());
  try {
    CComPtr<ITaskFolder> folder;
    HRESULT result = Folder(folderPath, folder);
    // An absent folder means the task is gone already, so Remove succeeds without further calls;
    // an absent task likewise counts as deleted.
    if (IsAbsent(result)) return STATUS_SUCCESS;
    if (FAILED(Logged(L"GetFolder()", result))) return StatusFromHResult(result);
    CBstr taskName = MakeBstr(name);
    result = folder->DeleteTask(taskName.Get(), 0);
    if (IsAbsent(result)) result = S_OK;
    if (FAILED(Logged(L"DeleteTask()", result))) return StatusFromHResult(result);

    // The folder goes too when nothing else is in it (DeleteFolder refuses
    // a folder that still holds tasks).
    CComPtr<ITaskFolder> root;
    // The results of opening the root and of DeleteFolder are ignored: a folder that still holds
    // tasks stays, and Remove succeeds either way.
    if (SUCCEEDED(Folder(L"\\", root))) {
      CBstr folderName = MakeBstr(folderPath);
      root->DeleteFolder(folderName.Get(), 0);
    }
    return STATUS_SUCCESS;
  } catch (const std::bad_alloc&) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
}

NTSTATUS CTaskService::ReadXml(const std::wstring& folderPath, const std::wstring& name,
                               std::wstring& xml) {
  // Cleared first, so `xml` is empty on every failure and when the task is absent.
  xml.clear();
  try {
    CComPtr<IRegisteredTask> task;
    HRESULT result = Task(folderPath, name, task);
    // No task is an answer, not a failure.
    if (IsAbsent(result)) return StatusFromHResult(result);
    if (FAILED(Logged(L"GetTask()", result))) return StatusFromHResult(result);
    BSTR text = nullptr;
    result = task->get_Xml(&text);
    // The BSTR is owned before the result is checked, so whatever get_Xml handed back is freed on
    // failure too; a null BSTR leaves `xml` empty.
    CBstr owner(text);
    if (FAILED(result)) return StatusFromHResult(Logged(L"get_Xml()", result));
    if (text) xml.assign(text, ::SysStringLen(text));
    return STATUS_SUCCESS;
  } catch (const std::bad_alloc&) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
}

NTSTATUS CTaskService::Run(const std::wstring& folderPath, const std::wstring& name) {
  KVLO_LOG(L"run task %s\\%s", folderPath.c_str(), name.c_str());
  try {
    CComPtr<IRegisteredTask> task;
    HRESULT result = Logged(L"GetTask()", Task(folderPath, name, task));
    if (FAILED(result)) return StatusFromHResult(result);
    CComPtr<IRunningTask> running;
    VARIANT none = Empty();
    result = task->Run(none, running.Put());
    return StatusFromHResult(Logged(L"Run()", result));
  } catch (const std::bad_alloc&) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
}

}  // namespace KVLO
