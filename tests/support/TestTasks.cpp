/*
 * Gives each test scheduled-task names tied to the running test, removes them through the Task
 * Scheduler 1.0 wrapper, and runs task XML through the Task Scheduler 2.0 parser so tests can
 * check what it accepts.
 */
#include "support/TestTasks.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/Handles.h"
#include "devices/TaskMgmt.h"
#include "devices/TaskService.h"

// After Platform.h, which decides how the Windows headers come in.
#include <oleauto.h>

namespace KVLOTest {

std::wstring TestTaskName(const wchar_t* prefix) {
  std::wstring name = prefix;
  name += L"[";
  // Each byte of the test's name becomes one wide code unit.
  for (const char* c = ::testing::UnitTest::GetInstance()->current_test_info()->name(); *c; ++c) {
    name += static_cast<wchar_t>(*c);
  }
  name += L"]";
  return name;
}

void RemoveTasksNamed(const std::wstring& name) {
  KVLO::CTaskMgmt cleaner;
  std::vector<KVLO::CTaskItem> left;
  // Results of the deletes are not checked, so a task that cannot be deleted is skipped silently.
  cleaner.EnumerateTaks(name, left);
  for (const KVLO::CTaskItem& item : left) cleaner.DeleteTask(item);
}

HRESULT ParseTaskXml(const std::wstring& xml, LONG& triggers, TASK_TRIGGER_TYPE2& type) {
  triggers = 0;
  // These defaults are what callers see when no trigger collection can be read.
  type = TASK_TRIGGER_EVENT;
  KVLO::CComPtr<ITaskService> service;
  HRESULT result = KVLO::CTaskService::ConnectSystemService(service);
  if (FAILED(result)) return result;
  KVLO::CComPtr<ITaskDefinition> definition;
  result = service->NewTask(0, definition.Put());
  if (FAILED(result)) return result;
  // put_XmlText takes a BSTR, so the text is copied into one and freed right after the call.
  BSTR text = ::SysAllocString(xml.c_str());
  result = definition->put_XmlText(text);
  ::SysFreeString(text);
  if (FAILED(result)) return result;
  KVLO::CComPtr<ITriggerCollection> collection;
  // Failing to read the triggers still returns S_OK, because only the parse decides the result.
  if (SUCCEEDED(definition->get_Triggers(collection.Put())) && collection) {
    collection->get_Count(&triggers);
    KVLO::CComPtr<ITrigger> first;
    // The scheduler's collections count from 1, so item 1 is the first trigger.
    if (triggers > 0 && SUCCEEDED(collection->get_Item(1, first.Put())) && first) {
      first->get_Type(&type);
    }
  }
  return S_OK;
}

}  // namespace KVLOTest
