// Scheduled tasks of the running test: every test names its tasks after
// itself, in brackets, so that no test's name is part of another's and tests
// running side by side never see each other's tasks.
#pragma once

#include <string>

namespace KVLOTest {

// "<prefix>[<name of the running test>]".
std::wstring TestTaskName(const wchar_t* prefix);
// Deletes every Task Scheduler 1.0 task whose name contains `name`.
void RemoveTasksNamed(const std::wstring& name);

}  // namespace KVLOTest
