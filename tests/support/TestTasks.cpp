#include "support/TestTasks.h"

#include <gtest/gtest.h>

#include <vector>

#include "devices/TaskMgmt.h"

namespace KVLOTest {

std::wstring TestTaskName(const wchar_t* prefix) {
  std::wstring name = prefix;
  name += L"[";
  for (const char* c = ::testing::UnitTest::GetInstance()->current_test_info()->name(); *c; ++c) {
    name += static_cast<wchar_t>(*c);
  }
  name += L"]";
  return name;
}

void RemoveTasksNamed(const std::wstring& name) {
  KVLO::CTaskMgmt cleaner;
  std::vector<KVLO::CTaskItem> left;
  cleaner.EnumerateTaks(name, left);
  for (const KVLO::CTaskItem& item : left) cleaner.DeleteTask(item);
}

}  // namespace KVLOTest
