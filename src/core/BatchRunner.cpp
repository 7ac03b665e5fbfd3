#include "core/BatchRunner.h"

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "core/CommandEnvironment.h"
#include "core/Handles.h"
#include "core/LogFile.h"
#include "core/NamedMutex.h"
#include "core/ObjectSecurity.h"
#include "core/Status.h"

KVLO_LOG_MODULE("BatchRunner");

namespace KVLO {

namespace {

constexpr const wchar_t* kLowBatch = L"kvlolo.bat";
constexpr const wchar_t* kHighBatch = L"kvlohi.bat";
// Calls the commands from the directory cmd starts in and hands their exit
// code on as cmd's own.
constexpr const char* kHighBatchText = "call .\\kvlolo.bat\r\nexit %ERRORLEVEL%\r\n";
// How long a terminated batch may take to go.
constexpr DWORD kTerminateWaitMs = 5000;

NTSTATUS Fail(NTSTATUS status) {
  KVLO_LOG(L"CreateBatchFileAndRun() %08x", StatusBits(status));
  return status;
}

bool HasControlCharacter(const std::wstring& text) {
  return std::any_of(text.begin(), text.end(), [](wchar_t c) { return c < 0x20; });
}

bool IsUtf8(UINT codePage) { return codePage == CP_UTF8 || codePage == CP_UTF7; }

// `text` in `codePage`, exactly: false when some character has no form there
// or would read back as another one (a best-fit or default character).
bool EncodeExactly(const std::wstring& text, UINT codePage, std::string& out) {
  out.clear();
  if (text.empty()) return true;
  const int length = static_cast<int>(text.size());
  DWORD flags = IsUtf8(codePage) ? 0 : WC_NO_BEST_FIT_CHARS;
  int bytes =
      ::WideCharToMultiByte(codePage, flags, text.data(), length, nullptr, 0, nullptr, nullptr);
  if (bytes == 0 && flags != 0 && ::GetLastError() == ERROR_INVALID_FLAGS) {
    flags = 0;  // code pages without best-fit tables; the read-back below decides
    bytes =
        ::WideCharToMultiByte(codePage, flags, text.data(), length, nullptr, 0, nullptr, nullptr);
  }
  if (bytes <= 0) return false;
  out.resize(static_cast<size_t>(bytes));
  if (::WideCharToMultiByte(codePage, flags, text.data(), length, out.data(), bytes, nullptr,
                            nullptr) != bytes) {
    return false;
  }
  const int back =
      ::MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, out.data(), bytes, nullptr, 0);
  if (back != length) return false;
  std::wstring readBack(static_cast<size_t>(back), L'\0');
  ::MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, out.data(), bytes, readBack.data(), back);
  return readBack == text;
}

// A directory from one of the Get...Directory calls, which answer the length
// needed when the buffer is too small; empty when the call fails.
template <class Query>
std::wstring QueryDirectory(Query query) {
  std::wstring buffer(MAX_PATH + 1, L'\0');
  for (int round = 0; round < 3; ++round) {
    DWORD length = query(static_cast<DWORD>(buffer.size()), buffer.data());
    if (length == 0) return {};
    if (length < buffer.size()) {
      buffer.resize(length);
      return buffer;
    }
    buffer.assign(length + 1, L'\0');
  }
  return {};
}

bool IsUnc(const std::wstring& path) {
  return path.size() >= 2 && path[0] == L'\\' && path[1] == L'\\';
}

// Creates `path` anew (read and write, others may read) and writes `text`.
NTSTATUS WriteBatchFile(const std::wstring& path, const std::string& text) {
  // A name left there (by an earlier run, or planted as a link) goes first,
  // so the file is made new and never written through what the name was.
  if (!::DeleteFileW(path.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
    KVLO_LOG(L"DeleteFileW() '%s' %08x", path.c_str(), ::GetLastError());
  }
  CFileHandle file(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                 nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    KVLO_LOG(L"CreateFileW() '%s' %08x", path.c_str(), ::GetLastError());
    return Fail(STATUS_INVALID_HANDLE);
  }
  size_t offset = 0;
  while (offset < text.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size() - offset, 1u << 20));
    DWORD written = 0;
    if (!::WriteFile(file.Get(), text.data() + offset, chunk, &written, nullptr) || written == 0) {
      KVLO_LOG(L"WriteFile() '%s' %08x", path.c_str(), ::GetLastError());
      return Fail(STATUS_UNSUCCESSFUL);  // the handle closes on the way out
    }
    offset += written;
  }
  if (!::FlushFileBuffers(file.Get())) {
    KVLO_LOG(L"FlushFileBuffers() '%s' %08x", path.c_str(), ::GetLastError());
    return Fail(STATUS_UNSUCCESSFUL);
  }
  return STATUS_SUCCESS;
}

// Opens `path` for reading while others may only read it too, so that
// nobody can change, rename or delete it while `held` is open, and checks
// that it holds exactly `text`, whatever changed the file since it was
// written.
// STATUS_FILE_LOCK_CONFLICT when it cannot be held, STATUS_DATA_ERROR when
// it holds something else.
NTSTATUS HoldBatchFile(const std::wstring& path, const std::string& text, CFileHandle& held) {
  held.Reset(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!held) {
    KVLO_LOG(L"CreateFileW() hold '%s' %08x", path.c_str(), ::GetLastError());
    return Fail(STATUS_FILE_LOCK_CONFLICT);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(held.Get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
      info.nFileSizeHigh != 0 || info.nFileSizeLow != text.size()) {
    KVLO_LOG(L"HoldBatchFile() '%s' is not the file written %08x", path.c_str(),
             StatusBits(STATUS_DATA_ERROR));
    return STATUS_DATA_ERROR;
  }
  std::string read(text.size(), '\0');
  size_t offset = 0;
  while (offset < read.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(read.size() - offset, 1u << 20));
    DWORD got = 0;
    if (!::ReadFile(held.Get(), read.data() + offset, chunk, &got, nullptr) || got == 0) break;
    offset += got;
  }
  if (offset != read.size() || read != text) {
    KVLO_LOG(L"HoldBatchFile() '%s' holds other text %08x", path.c_str(),
             StatusBits(STATUS_DATA_ERROR));
    return STATUS_DATA_ERROR;
  }
  return STATUS_SUCCESS;
}

bool IsSignalled(HANDLE event) { return ::WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// Ends the batch and everything it started: the job when the process is in
// one, else the process alone. Waits a little for the process to go.
void Terminate(HANDLE process, HANDLE job) {
  if (job == nullptr || !::TerminateJobObject(job, ERROR_CANCELLED)) {
    if (!::TerminateProcess(process, ERROR_CANCELLED)) {
      KVLO_LOG(L"TerminateProcess() %08x", ::GetLastError());
    }
  }
  ::WaitForSingleObject(process, kTerminateWaitMs);
}

// The owner and DACL (SDDL) the file system gives a folder made beside
// `folder` with kAdministratorsFolderSecurity: a probe folder made and
// removed again. Empty when it cannot be made or read (logged).
std::wstring ReferenceSecurity(const std::wstring& folder) {
  std::vector<BYTE> descriptor = SecurityFromText(kAdministratorsFolderSecurity);
  if (descriptor.empty()) return {};
  SECURITY_ATTRIBUTES security{sizeof(security), descriptor.data(), FALSE};
  const std::wstring probe = folder + L".probe-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                             std::to_wstring(::GetCurrentThreadId());
  if (!::CreateDirectoryW(probe.c_str(), &security)) {
    KVLO_LOG(L"CreateDirectoryW() '%s' %d", probe.c_str(), static_cast<int>(::GetLastError()));
    return {};
  }
  std::wstring text;
  {
    CFileHandle made(::CreateFileW(probe.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                   nullptr));
    if (made) {
      text = SecurityTextOf(made.Get(), SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
    }
  }
  if (!::RemoveDirectoryW(probe.c_str())) {
    KVLO_LOG(L"RemoveDirectoryW() '%s' %d", probe.c_str(), static_cast<int>(::GetLastError()));
  }
  return text;
}

}  // namespace

std::wstring DefaultCommandFolder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  const size_t slash = path.rfind(L'\\');
  if (slash == std::wstring::npos) return {};
  return path.substr(0, slash) + L"\\commands";
}

NTSTATUS PrepareCommandFolder(const std::wstring& folder, CFileHandle& held) {
  held.Reset();
  if (folder.empty() || IsUnc(folder)) {
    // cmd would not start in it and would miss both files.
    KVLO_LOG(L"PrepareCommandFolder() '%s' is no local path %08x", folder.c_str(),
             StatusBits(STATUS_OBJECT_PATH_SYNTAX_BAD));
    return STATUS_OBJECT_PATH_SYNTAX_BAD;
  }
  std::vector<BYTE> descriptor = SecurityFromText(kAdministratorsFolderSecurity);
  if (descriptor.empty()) return Fail(STATUS_INVALID_SECURITY_DESCR);
  SECURITY_ATTRIBUTES security{sizeof(security), descriptor.data(), FALSE};
  if (!::CreateDirectoryW(folder.c_str(), &security) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    const DWORD error = ::GetLastError();
    KVLO_LOG(L"CreateDirectoryW() '%s' %d", folder.c_str(), static_cast<int>(error));
    return StatusFromWin32Error(error);
  }
  // Held without delete sharing: it cannot be renamed, removed or replaced
  // by a link until cmd has ended.
  held.Reset(::CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY | READ_CONTROL | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!held) {
    const DWORD error = ::GetLastError();
    KVLO_LOG(L"CreateFileW() '%s' %d", folder.c_str(), static_cast<int>(error));
    return StatusFromWin32Error(error);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const bool isFolder = ::GetFileInformationByHandle(held.Get(), &info) &&
                        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
  // Its owner and DACL must be what the file system gives a folder made with
  // the program's descriptor now: on NTFS exactly that descriptor; where the
  // file system keeps none of its own (Wine maps it to Unix permissions),
  // the form it keeps, in which others' rights still show.
  const std::wstring actual =
      isFolder ? SecurityTextOf(held.Get(), SE_FILE_OBJECT,
                                OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION)
               : std::wstring();
  const std::wstring reference = actual.empty() ? std::wstring() : ReferenceSecurity(folder);
  if (actual.empty() || actual != reference) {
    KVLO_LOG(L"PrepareCommandFolder() '%s' is not the program's ('%s', not '%s') %08x",
             folder.c_str(), actual.c_str(), reference.c_str(),
             StatusBits(STATUS_INVALID_SECURITY_DESCR));
    held.Reset();
    return STATUS_INVALID_SECURITY_DESCR;
  }
  return STATUS_SUCCESS;
}

NTSTATUS CreateBatchFileAndRun(const std::vector<std::wstring>& commands, DWORD* exitCode,
                               HANDLE cancelEvent, DWORD timeoutMs, const BatchPlace& place) {
  if (commands.empty() || exitCode == nullptr) return Fail(STATUS_INVALID_PARAMETER);
  *exitCode = 0;
  try {
    // Every command must reach cmd as it is written. One that cannot refuses
    // the whole batch before anything is written or started: running the
    // others without it, or an altered form of it, would do what nobody asked.
    const UINT codePage = ::GetOEMCP();
    std::string lowText;
    std::string line;
    for (size_t i = 0; i < commands.size(); ++i) {
      const unsigned position = static_cast<unsigned>(i + 1);
      if (HasControlCharacter(commands[i])) {
        KVLO_LOG(L"CreateBatchFileAndRun() command %u holds a control character %08x", position,
                 StatusBits(STATUS_ILLEGAL_CHARACTER));
        return STATUS_ILLEGAL_CHARACTER;
      }
      if (!EncodeExactly(commands[i], codePage, line)) {
        KVLO_LOG(L"CreateBatchFileAndRun() command %u cannot be written in code page %u %08x",
                 position, codePage, StatusBits(STATUS_UNMAPPABLE_CHARACTER));
        return STATUS_UNMAPPABLE_CHARACTER;
      }
      lowText += line;
      lowText += "\r\n";
    }
    if (cancelEvent != nullptr && IsSignalled(cancelEvent)) {
      KVLO_LOG(L"CreateBatchFileAndRun() cancelled before the start %08x",
               StatusBits(STATUS_REQUEST_ABORTED));
      return STATUS_REQUEST_ABORTED;
    }

    const std::wstring folder = place.folder.empty() ? DefaultCommandFolder() : place.folder;
    CFileHandle heldFolder;
    NTSTATUS status = PrepareCommandFolder(folder, heldFolder);
    if (status != STATUS_SUCCESS) return status;
    const std::wstring directory = folder.back() == L'\\' ? folder : folder + L'\\';
    // One batch of the folder at a time, in every process of the account
    // (the program and a runner may both run a pass): the names are fixed.
    CHandle batchMutex(CreateAccountMutex(L"KVLO-batch", directory));
    CHeldMutex heldBatch;  // given back before the mutex is closed
    if (batchMutex) {
      const HANDLE turns[] = {batchMutex.Get(), cancelEvent};
      const DWORD turn =
          ::WaitForMultipleObjects(cancelEvent != nullptr ? 2 : 1, turns, FALSE, timeoutMs);
      if (turn == WAIT_OBJECT_0 + 1) return Fail(STATUS_REQUEST_ABORTED);
      if (turn == WAIT_TIMEOUT) return Fail(STATUS_IO_TIMEOUT);
      if (turn == WAIT_OBJECT_0 || turn == WAIT_ABANDONED_0) heldBatch.Reset(batchMutex.Get());
    } else {
      KVLO_LOG(L"CreateAccountMutex() batch %d", static_cast<int>(::GetLastError()));
    }
    std::wstring cmd = place.interpreter;
    if (cmd.empty()) {
      const std::wstring system = QueryDirectory(
          [](DWORD size, wchar_t* buffer) { return ::GetSystemDirectoryW(buffer, size); });
      if (system.empty()) return Fail(STATUS_OBJECT_PATH_SYNTAX_BAD);
      cmd = (system.back() == L'\\' ? system : system + L'\\') + L"cmd.exe";
    }

    status = WriteBatchFile(directory + kLowBatch, lowText);
    if (status != STATUS_SUCCESS) return status;
    status = WriteBatchFile(directory + kHighBatch, kHighBatchText);
    if (status != STATUS_SUCCESS) return status;
    // Both files are held, unchangeable, from the check of their text until
    // cmd has ended: what runs is what was written.
    CFileHandle heldLow;
    CFileHandle heldHigh;
    status = HoldBatchFile(directory + kLowBatch, lowText, heldLow);
    if (status != STATUS_SUCCESS) return status;
    status = HoldBatchFile(directory + kHighBatch, kHighBatchText, heldHigh);
    if (status != STATUS_SUCCESS) return status;

    // cmd by its full path, never one found through the search path; no
    // AutoRun commands, extensions on, delayed expansion off, whatever the
    // registry says. "/s" takes the text between the outer quotes as it is.
    std::wstring commandLine =
        L"\"" + cmd + L"\" /d /e:on /v:off /s /c \"\".\\" + kHighBatch + L"\"\"";
    std::wstring environment = EnvironmentBlock(MachineCommandVariables());
    KVLO_LOG(L"CreateBatchFileAndRun() '%s' %s", directory.c_str(), commandLine.c_str());

    // The batch runs in a job of its own so that a cancel ends everything it
    // started. Where the process cannot join one (a job it may not leave on
    // older systems), a cancel ends the batch's own process only.
    CHandle job(::CreateJobObjectW(nullptr, nullptr));
    if (!job) KVLO_LOG(L"CreateJobObjectW() %08x", ::GetLastError());

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(cmd.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                          CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT,
                          environment.data(), directory.c_str(), &startup, &info)) {
      DWORD error = ::GetLastError();
      *exitCode = error;
      KVLO_LOG(L"CreateBatchFileAndRun() %08x", error);
      return error == 0 ? STATUS_UNSUCCESSFUL : StatusFromWin32Error(error);
    }
    CHandle process(info.hProcess);
    CHandle thread(info.hThread);
    if (job && !::AssignProcessToJobObject(job.Get(), process.Get())) {
      KVLO_LOG(L"AssignProcessToJobObject() %08x", ::GetLastError());
      job.Reset();
    }
    if (::ResumeThread(thread.Get()) == static_cast<DWORD>(-1)) {
      status = StatusFromLastError();
      KVLO_LOG(L"ResumeThread() %08x", StatusBits(status));
      Terminate(process.Get(), job.Get());
      return status;
    }

    const HANDLE waitFor[] = {process.Get(), cancelEvent};
    const DWORD count = cancelEvent != nullptr ? 2 : 1;
    const DWORD wait = ::WaitForMultipleObjects(count, waitFor, FALSE, timeoutMs);
    if (wait != WAIT_OBJECT_0) {
      status = wait == WAIT_OBJECT_0 + 1 ? STATUS_REQUEST_ABORTED
               : wait == WAIT_TIMEOUT    ? STATUS_IO_TIMEOUT
                                         : StatusFromLastError();
      Terminate(process.Get(), job.Get());
      KVLO_LOG(L"CreateBatchFileAndRun() batch ended early %08x", StatusBits(status));
      return status;
    }
    DWORD code = 0;
    if (::GetExitCodeProcess(process.Get(), &code)) *exitCode = code;
    KVLO_LOG(L"CreateBatchFileAndRun() exit code %u", code);
    return STATUS_SUCCESS;
  } catch (const std::bad_alloc&) {
    return Fail(STATUS_INSUFFICIENT_RESOURCES);
  }
}

}  // namespace KVLO
