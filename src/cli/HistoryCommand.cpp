/*
 * Prints the event history kept beside the executable, newest first, one line each: a
 * year-month-day hour:minute:second stamp, the event's name from the resource library, and its
 * detail. A status detail is stored as decimal text and printed as that status's line. The
 * arguments' last count caps the lines shown.
 */
#include <cwchar>

#include "cli/Commands.h"
#include "cli/Console.h"
#include "cli/Texts.h"
#include "core/ByteText.h"
#include "core/LogFile.h"
#include "core/StatusText.h"
#include "history/EventMedium.h"
#include "history/EventText.h"
#include "storage/Storage.h"

namespace KVLO {

std::wstring HistoryLine(const CEvent& event, const CResourceLibrary& strings) {
  const SYSTEMTIME& t = event.Time();
  wchar_t stamp[40];
  std::swprintf(stamp, 40, L"%04u-%02u-%02u %02u:%02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour,
                t.wMinute, t.wSecond);
  std::wstring line = stamp;
  line += L"  ";
  const UINT id = EventTextId(event.Code());
  // An id of 0 means the code has no text; an id whose string is empty also falls back to the
  // numbered name.
  std::wstring name = id != 0 ? strings.String(id) : std::wstring();
  if (name.empty()) name = CliText(IDS_CLI_EVENT_NUMBER, {std::to_wstring(event.Code())});
  line += name;
  if (event.DetailKind() == DetailStatus) {
    line += L"  ";
    line += StatusLine(static_cast<NTSTATUS>(ParseDecimalInt32(event.Detail())));
  } else if (!event.Detail().empty()) {
    line += L"  ";
    line += event.Detail();
  }
  return line;
}

int RunHistoryCommand(const CliArguments& arguments) {
  CResourceLibrary& strings = CResourceLibrary::Instance();
  // Reading must not create the file: without one there is nothing to show.
  const std::wstring path = PathInDirectory(GetExecutableDirectory(), CEventMedium::kFileName);
  if (path.empty() || !Storage::PathExists(path, true)) {
    WriteConsoleLine(ConsoleStream::kOut, CliText(IDS_CLI_NO_HISTORY));
    return kExitSuccess;
  }
  const std::vector<CEvent> events = CEventMedium::Instance().EventsNewestFirst();
  size_t shown = 0;
  for (const CEvent& event : events) {
    // Empty slots neither print nor count toward the limit.
    if (event.Code() == EventNone) continue;
    // A last of 0 shows every event; a last of 3 stops before a fourth.
    if (arguments.last != 0 && shown == arguments.last) break;
    WriteConsoleLine(ConsoleStream::kOut, HistoryLine(event, strings));
    ++shown;
  }
  // This also covers a file that holds only empty slots.
  if (shown == 0) WriteConsoleLine(ConsoleStream::kOut, CliText(IDS_CLI_NO_HISTORY));
  return kExitSuccess;
}

}  // namespace KVLO
