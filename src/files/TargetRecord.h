// What the program remembers of an add or mirror job at its target folder,
// in a small file of its own directly in that folder (kTargetRecordName,
// hidden and system, replaced whole through a temporary name):
// - when the last pass that saved every file started: a source whose change
//   time is later changed after that pass read it, even when its size and
//   last-write time were put back;
// - which volume each drive letter of the job's sources named: a mirror never
//   deletes because another volume stands at a source's letter.
// A user's file of either name (without the mark) is never read as the
// record, replaced or deleted.
#pragma once

#include <map>
#include <string>

#include "core/Platform.h"

namespace KVLO {

constexpr const wchar_t* kTargetRecordName = L"~kvlo.pass";
constexpr const wchar_t* kTargetRecordTemporary = L"~kvlo.pass.tmp";

struct TargetRecord {
  // UTC, 100 ns since 1601; 0: unknown.
  LONGLONG passStart = 0;
  // Upper-case drive letter -> the volume name it stood for
  // ("\\?\Volume{...}\").
  std::map<wchar_t, std::wstring> volumes;
};

// Whether `name` (directly in a target folder) is one of the record's names.
bool IsTargetRecordName(const std::wstring& name);

// Reads the record in the held target folder `folder`. 0 with the record (an
// empty one when there is none, or the file is a user's or cannot be read as
// the program's: logged), or the failure of reading a file of the program's.
NTSTATUS ReadTargetRecord(HANDLE folder, TargetRecord& record);

// Replaces the record in the held `folder` whole: written and flushed under
// the temporary name, then renamed over the program's earlier record. 0;
// STATUS_OBJECT_NAME_COLLISION when a user's file has either name (nothing
// written); or the failure (the earlier record stays).
NTSTATUS WriteTargetRecord(HANDLE folder, const TargetRecord& record);

}  // namespace KVLO
