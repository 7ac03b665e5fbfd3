/*
 * Works with scheduled tasks through the Task Scheduler 1.0 interfaces, where work items are
 * listed as "Name.job". It lists the tasks whose names contain a given text and reads their
 * comment, flags and trigger into CTaskItem. It also creates a task that runs a program for the
 * current user, and deletes tasks. Each public method first calls GetScheduler, which makes the
 * scheduler through the factory once and keeps it; EnumerateTaks and AddTask call ReadTask,
 * CheckNameFree and ConfigureTask only after that has succeeded. HRESULTs become NTSTATUS results
 * through StatusFromHResult.
 */
#include "devices/TaskMgmt.h"

#include <algorithm>
#include <cwchar>
#include <new>
#include <utility>
#include <vector>

#include "core/LogFile.h"
#include "core/Status.h"

KVLO_LOG_MODULE("TaskMgmt");

namespace KVLO {

namespace {

// The build stops unless the trigger record and its union have these sizes, since the union is
// copied whole between TASK_TRIGGER and CTaskItem.
static_assert(sizeof(TASK_TRIGGER) == 48);
static_assert(sizeof(TRIGGER_TYPE_UNION) == 8);

constexpr wchar_t kJobSuffix[] = L".job";
constexpr size_t kJobSuffixChars = 4;

// The bare task name of a listed work item ("Name.job" -> "Name").
std::wstring BareTaskName(const wchar_t* listed) {
  // A null name gives an empty one.
  std::wstring name = listed ? listed : L"";
  // The suffix is compared without case, so "Backup.JOB" becomes "Backup". A name that is only
  // ".job" is kept whole.
  if (name.size() > kJobSuffixChars &&
      ::_wcsicmp(name.c_str() + name.size() - kJobSuffixChars, kJobSuffix) == 0) {
    name.resize(name.size() - kJobSuffixChars);
  }
  return name;
}

// Runs `call` again, a short pause apart, while it answers that the task file
// is busy.
template <class Call>
HRESULT RetryWhileBusy(Call call) {
  // Only kTaskFileBusy is retried, and any other result, success or failure, returns at once.
  // There are at most kBusyAttempts calls with kBusyPauseMs between them: 3 attempts mean 3 calls
  // and 2 pauses.
  HRESULT result = call();
  for (int attempt = 1; result == CTaskMgmt::kTaskFileBusy && attempt < CTaskMgmt::kBusyAttempts;
       ++attempt) {
    ::Sleep(CTaskMgmt::kBusyPauseMs);
    result = call();
  }
  return result;
}

void LogTrigger(const TASK_TRIGGER& trigger) {
  KVLO_LOG(L"start %d-%d-%d %d:%d", trigger.wBeginYear, trigger.wBeginMonth, trigger.wBeginDay,
           trigger.wStartHour, trigger.wStartMinute);
  // A weekly trigger also logs each day set in its bit mask, and trigger types not listed log only
  // the start line.
  switch (trigger.TriggerType) {
    case TASK_TIME_TRIGGER_ONCE:
      KVLO_LOG(L"once");
      break;
    case TASK_TIME_TRIGGER_DAILY:
      KVLO_LOG(L"daily");
      break;
    case TASK_TIME_TRIGGER_WEEKLY: {
      KVLO_LOG(L"weekly - recur %d", trigger.Type.Weekly.WeeksInterval);
      static constexpr struct {
        WORD bit;
        const wchar_t* name;
      } kDays[] = {{TASK_MONDAY, L"monday"},       {TASK_TUESDAY, L"tuesday"},
                   {TASK_WEDNESDAY, L"wednesday"}, {TASK_THURSDAY, L"thursday"},
                   {TASK_FRIDAY, L"friday"},       {TASK_SATURDAY, L"saturday"},
                   {TASK_SUNDAY, L"sunday"}};
      for (const auto& day : kDays) {
        if (trigger.Type.Weekly.rgfDaysOfTheWeek & day.bit) KVLO_LOG(L"%s", day.name);
      }
      break;
    }
    case TASK_EVENT_TRIGGER_ON_IDLE:
      KVLO_LOG(L"on idle");
      break;
    case TASK_EVENT_TRIGGER_AT_SYSTEMSTART:
      KVLO_LOG(L"at systemstart");
      break;
    case TASK_EVENT_TRIGGER_AT_LOGON:
      KVLO_LOG(L"at logon");
      break;
    default:
      break;
  }
}

}  // namespace

HRESULT CTaskMgmt::CreateSystemScheduler(CComPtr<ITaskScheduler>& scheduler) {
  return ::CoCreateInstance(CLSID_CTaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskScheduler,
                            scheduler.PutVoid());
}

CTaskMgmt::CTaskMgmt(SchedulerFactory factory) : m_factory(std::move(factory)) {}

HRESULT CTaskMgmt::GetScheduler() {
  // A scheduler already made is reused. A failure is not kept, so the next call tries the factory
  // again.
  if (m_scheduler) return S_OK;
  if (!m_factory) return CO_E_ERRORINAPP;
  CComPtr<ITaskScheduler> scheduler;
  const HRESULT result = m_factory(scheduler);
  if (FAILED(result)) return result;
  // A factory that reports success without an object counts as a failure.
  if (!scheduler) return CO_E_ERRORINAPP;
  m_scheduler = std::move(scheduler);
  return S_OK;
}

TASK_TRIGGER CTaskMgmt::BuildTrigger(const CTaskItem& item) {
  TASK_TRIGGER trigger{};
  // The record's size must be set, as the scheduler requires. Fields not set below, such as the
  // end date, duration and flags, stay zero.
  trigger.cbTriggerSize = sizeof(TASK_TRIGGER);
  trigger.wBeginYear = item.begin.wYear;
  trigger.wBeginMonth = item.begin.wMonth;
  trigger.wBeginDay = item.begin.wDay;
  trigger.wStartHour = item.begin.wHour;
  trigger.wStartMinute = item.begin.wMinute;
  trigger.TriggerType = item.triggerType;
  trigger.Type = item.details;
  return trigger;
}

HRESULT CTaskMgmt::ReadTask(const std::wstring& name, CTaskItem& item) {
  CComPtr<IUnknown> unknown;
  // Activating is retried while the task file is busy.
  HRESULT result =
      RetryWhileBusy([&] { return m_scheduler->Activate(name.c_str(), IID_ITask, unknown.Put()); });
  if (FAILED(result)) return result;
  CComPtr<ITask> task;
  result = unknown.As(IID_ITask, task);
  if (FAILED(result)) return result;
  // A cast that succeeds yet yields no pointer is treated as a missing interface.
  if (!task) return E_NOINTERFACE;

  item.name = name;
  CCoTaskMemString comment;
  result = task->GetComment(comment.Put());
  if (FAILED(result)) return result;
  // The comment text returned by the task is owned and freed by CCoTaskMemString.
  item.comment = comment.CStr();
  KVLO_LOG(L"task comment  %s", item.comment.c_str());

  DWORD flags = 0;
  result = task->GetFlags(&flags);
  if (FAILED(result)) return result;
  item.enabled = (flags & TASK_FLAG_DISABLED) == 0;

  WORD count = 0;
  result = task->GetTriggerCount(&count);
  if (FAILED(result)) return result;
  // Each trigger overwrites the item's trigger fields, so a task with several ends up with the
  // last one's values. With none, those fields keep what the item held.
  for (WORD index = 0; index < count; ++index) {
    CComPtr<ITaskTrigger> trigger;
    result = task->GetTrigger(index, trigger.Put());
    if (FAILED(result)) return result;
    if (!trigger) return E_POINTER;
    TASK_TRIGGER value{};
    value.cbTriggerSize = sizeof(TASK_TRIGGER);
    result = trigger->GetTrigger(&value);
    if (FAILED(result)) return result;

    item.triggerType = value.TriggerType;
    item.details = {};
    // Only the daily, weekly and monthly types carry a payload in the union; the others get zeroed
    // details.
    if (value.TriggerType >= TASK_TIME_TRIGGER_DAILY &&
        value.TriggerType <= TASK_TIME_TRIGGER_MONTHLYDOW) {
      item.details = value.Type;
    }
    item.begin = {};
    item.begin.wYear = value.wBeginYear;
    item.begin.wMonth = value.wBeginMonth;
    item.begin.wDay = value.wBeginDay;
    item.begin.wHour = value.wStartHour;
    item.begin.wMinute = value.wStartMinute;
    item.end = {};
    item.end.wYear = value.wEndYear;
    item.end.wMonth = value.wEndMonth;
    item.end.wDay = value.wEndDay;
  }
  return S_OK;
}

NTSTATUS CTaskMgmt::EnumerateTaks(const std::wstring& name, std::vector<CTaskItem>& list) {
  KVLO_LOG(L"enumerate scheduled tasks");
  // Cleared first. A failing Next returns at once, leaving the tasks read so far in the list.
  list.clear();
  HRESULT result = GetScheduler();
  if (FAILED(result)) {
    KVLO_LOG(L"Failed @EnumerateTaks with %08x", static_cast<unsigned>(result));
    return StatusFromHResult(result);
  }
  CComPtr<IEnumWorkItems> items;
  result = m_scheduler->Enum(items.Put());
  if (SUCCEEDED(result) && !items) result = E_POINTER;
  if (FAILED(result)) {
    KVLO_LOG(L"Failed @EnumerateTaks with %08x", static_cast<unsigned>(result));
    return StatusFromHResult(result);
  }

  HRESULT outcome = S_OK;
  try {
    for (;;) {
      CCoTaskMemBlock<LPWSTR> names;
      ULONG fetched = 0;
      // Names are fetched one at a time.
      result = items->Next(1, names.Put(), &fetched);
      if (FAILED(result)) {
        KVLO_LOG(L"Failed @EnumerateTaks with %08x", static_cast<unsigned>(result));
        return StatusFromHResult(result);
      }
      // Take the name over at once, so it is freed whatever follows.
      CCoTaskMemString listed(fetched != 0 && names ? names.Get()[0] : nullptr);
      // S_FALSE or nothing fetched ends the listing.
      if (result == S_FALSE || fetched == 0) break;

      KVLO_LOG(L"found scheduled task %s", listed.CStr());
      const std::wstring bare = BareTaskName(listed.Get());
      // `name` is matched as a substring of the bare name with case; an empty `name` matches every
      // task.
      if (bare.find(name) == std::wstring::npos) continue;

      CTaskItem item;
      const HRESULT read = ReadTask(bare, item);
      // An unreadable task is left out but the listing goes on. The last such failure becomes the
      // result, while the readable tasks stay listed.
      if (FAILED(read)) {
        KVLO_LOG(L"Failed @EnumerateTaks with %08x", static_cast<unsigned>(read));
        outcome = read;
        continue;
      }
      list.push_back(std::move(item));
    }
  } catch (const std::bad_alloc&) {
    KVLO_LOG(L"Failed @EnumerateTaks with %08x", static_cast<unsigned>(E_OUTOFMEMORY));
    return StatusFromHResult(E_OUTOFMEMORY);
  }
  return StatusFromHResult(outcome);
}

HRESULT CTaskMgmt::CheckNameFree(const std::wstring& name) {
  CComPtr<IUnknown> existing;
  const HRESULT result = RetryWhileBusy(
      [&] { return m_scheduler->Activate(name.c_str(), IID_ITask, existing.Put()); });
  // A successful activation means a stored task already has this name.
  if (SUCCEEDED(result)) return kNameTaken;
  // Only "not found" counts as free; any other failure, after the busy retries, is passed on.
  if (result == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) ||
      result == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)) {
    return S_OK;
  }
  return result;
}

HRESULT CTaskMgmt::ConfigureTask(ITask* task, const CTaskItem& item, const std::wstring& program) {
  HRESULT result = task->SetApplicationName(program.c_str());
  if (FAILED(result)) return result;
  result = task->SetParameters(item.parameters.c_str());
  if (FAILED(result)) return result;
  if (!item.comment.empty()) {
    result = task->SetComment(item.comment.c_str());
    if (FAILED(result)) return result;
  }
  // The task starts the program in the session of the user who runs it now;
  // it holds no password and no rights beyond that user's.
  DWORD flags = TASK_FLAG_RUN_ONLY_IF_LOGGED_ON;
  if (!item.enabled) flags |= TASK_FLAG_DISABLED;
  result = task->SetFlags(flags);
  if (FAILED(result)) return result;

  WORD index = 0;
  CComPtr<ITaskTrigger> trigger;
  // The scheduler chooses the new trigger's index, and it is not needed further.
  result = task->CreateTrigger(&index, trigger.Put());
  if (FAILED(result)) return result;
  if (!trigger) return E_POINTER;
  TASK_TRIGGER value = BuildTrigger(item);
  result = trigger->SetTrigger(&value);
  if (FAILED(result)) return result;
  LogTrigger(value);

  std::wstring account;
  const NTSTATUS status = GetProcessUserAccount(account);
  if (!NT_SUCCESS(status)) return static_cast<HRESULT>(status);
  // A null password is accepted together with TASK_FLAG_RUN_ONLY_IF_LOGGED_ON.
  return task->SetAccountInformation(account.c_str(), nullptr);
}

NTSTATUS CTaskMgmt::AddTask(CTaskItem& item, const std::wstring& name,
                            const std::wstring& program) {
  KVLO_LOG(L"add scheduled task %s", item.name.c_str());
  HRESULT result = GetScheduler();
  if (FAILED(result)) {
    KVLO_LOG(L"Failed @AddTask with %08x", static_cast<unsigned>(result));
    return StatusFromHResult(result);
  }
  try {
    // Set before anything else, so the item carries the name even when adding fails.
    item.name = name;
    CComPtr<IUnknown> unknown;
    // NewWorkItem builds the task only in memory. CheckNameFree then asks whether a stored task
    // already has the name and answers kNameTaken when one does. Each later step runs only while
    // every earlier one has succeeded.
    result = m_scheduler->NewWorkItem(name.c_str(), CLSID_CTask, IID_ITask, unknown.Put());
    if (SUCCEEDED(result)) result = CheckNameFree(name);
    CComPtr<ITask> task;
    if (SUCCEEDED(result)) result = unknown.As(IID_ITask, task);
    CComPtr<IPersistFile> file;
    if (SUCCEEDED(result)) result = task.As(IID_IPersistFile, file);
    if (SUCCEEDED(result) && (!task || !file)) result = E_NOINTERFACE;
    if (SUCCEEDED(result)) result = ConfigureTask(task.Get(), item, program);
    if (FAILED(result)) {
      KVLO_LOG(L"Failed @AddTask with %08x", static_cast<unsigned>(result));
      return StatusFromHResult(result);
    }
    // Stored only now, complete: a task the program cannot finish is never
    // left behind.
    result = file->Save(nullptr, FALSE);
    if (FAILED(result)) KVLO_LOG(L"Failed @AddTask with %08x", static_cast<unsigned>(result));
    return StatusFromHResult(result);
  } catch (const std::bad_alloc&) {
    KVLO_LOG(L"Failed @AddTask with %08x", static_cast<unsigned>(E_OUTOFMEMORY));
    return StatusFromHResult(E_OUTOFMEMORY);
  }
}

NTSTATUS CTaskMgmt::DeleteTask(const CTaskItem& item) {
  KVLO_LOG(L"delete scheduled task %s", item.name.c_str());
  HRESULT result = GetScheduler();
  if (SUCCEEDED(result)) {
    // Deletes by item.name, retried while busy. GetScheduler's failure is returned the same way.
    result = RetryWhileBusy([&] { return m_scheduler->Delete(item.name.c_str()); });
  }
  if (FAILED(result)) KVLO_LOG(L"Failed @DeleteTask with %08x", static_cast<unsigned>(result));
  return StatusFromHResult(result);
}

NTSTATUS GetProcessUserAccount(std::wstring& account) {
  account.clear();
  CHandle token;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.Put())) {
    const NTSTATUS status = StatusFromLastError();
    KVLO_LOG(L"OpenProcessToken() %08x", StatusBits(status));
    return status;
  }
  try {
    DWORD size = 0;
    ::GetTokenInformation(token.Get(), TokenUser, nullptr, 0, &size);
    // At least one TOKEN_USER, so the second call reports its own error when no size came back.
    std::vector<BYTE> buffer(size ? size : sizeof(TOKEN_USER));
    if (!::GetTokenInformation(token.Get(), TokenUser, buffer.data(),
                               static_cast<DWORD>(buffer.size()), &size)) {
      const NTSTATUS status = StatusFromLastError();
      KVLO_LOG(L"GetTokenInformation() %08x", StatusBits(status));
      return status;
    }
    PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    std::vector<wchar_t> user(64);
    std::vector<wchar_t> domain(64);
    // Starts with 64-character buffers and grows them until they fit, each round taking double the
    // size or the reported need plus one, whichever is larger. For a user name needing 150
    // characters that is max(128, 151) = 151.
    for (;;) {
      DWORD userChars = static_cast<DWORD>(user.size());
      DWORD domainChars = static_cast<DWORD>(domain.size());
      SID_NAME_USE use{};
      if (::LookupAccountSidW(nullptr, sid, user.data(), &userChars, domain.data(), &domainChars,
                              &use)) {
        break;
      }
      const DWORD error = ::GetLastError();
      // Gives up on any other error, or once a buffer is already over 4096 characters.
      if (error != ERROR_INSUFFICIENT_BUFFER || user.size() > 4096 || domain.size() > 4096) {
        // An error code of 0 is reported as ERROR_NONE_MAPPED.
        const NTSTATUS status = StatusFromWin32Error(error ? error : ERROR_NONE_MAPPED);
        KVLO_LOG(L"LookupAccountSidW() %08x", StatusBits(status));
        return status;
      }
      user.resize(std::max<size_t>(user.size() * 2, userChars + 1));
      domain.resize(std::max<size_t>(domain.size() * 2, domainChars + 1));
    }
    // The domain prefix and its backslash are added only when the domain is not empty.
    if (domain[0] != L'\0') {
      account = domain.data();
      account += L'\\';
    }
    account += user.data();
    return STATUS_SUCCESS;
  } catch (const std::bad_alloc&) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
}

}  // namespace KVLO
