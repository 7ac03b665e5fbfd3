// Scheduled tasks of the running test: every test names its tasks after
// itself, in brackets, so that no test's name is part of another's and tests
// running side by side never see each other's tasks.
#pragma once

#include <string>

#include "core/Platform.h"

// After Platform.h, which decides how the Windows headers come in.
#include <taskschd.h>

namespace KVLOTest {

// "<prefix>[<name of the running test>]".
std::wstring TestTaskName(const wchar_t* prefix);
// Deletes every Task Scheduler 1.0 task whose name contains `name`.
void RemoveTasksNamed(const std::wstring& name);

// The Task Scheduler 2.0's own parser: S_OK when it takes `xml` as a task
// definition (else its failure), with the number of triggers it read and the
// type of the first (TASK_TRIGGER_EVENT when none). COM must be joined.
HRESULT ParseTaskXml(const std::wstring& xml, LONG& triggers, TASK_TRIGGER_TYPE2& type);

}  // namespace KVLOTest
