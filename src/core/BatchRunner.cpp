#include "core/BatchRunner.h"

#include <algorithm>
#include <new>

#include "core/Handles.h"
#include "core/LogFile.h"
#include "core/Status.h"

KVLO_LOG_MODULE("BatchRunner");

namespace KVLO {

namespace {

constexpr const char* kLowBatch = "kvlolo.bat";
constexpr const char* kHighBatch = "kvlohi.bat";
constexpr DWORD kTempPathBytes = 260;

// Narrow form of a command for the 8-bit batch file: every character 0 to 255
// is one byte. False for a character above 255, which the file cannot hold.
bool ToBatchText(const std::wstring& command, std::string& out) {
  out.clear();
  out.reserve(command.size() + 2);
  for (wchar_t c : command) {
    if (static_cast<unsigned>(c) > 0xFF) return false;
    out.push_back(static_cast<char>(static_cast<unsigned char>(c)));
  }
  return true;
}

NTSTATUS Fail(NTSTATUS status) {
  KVLO_LOG(L"CreateBatchFileAndRun() %08x", StatusBits(status));
  return status;
}

// Creates `path` anew (read and write, others may read) and writes `text`.
NTSTATUS WriteBatchFile(const std::string& path, const std::string& text) {
  CFileHandle file(::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                 nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return Fail(STATUS_INVALID_HANDLE);
  size_t offset = 0;
  while (offset < text.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size() - offset, 1u << 20));
    DWORD written = 0;
    if (!::WriteFile(file.Get(), text.data() + offset, chunk, &written, nullptr) || written == 0) {
      return Fail(STATUS_UNSUCCESSFUL);  // the handle closes on the way out
    }
    offset += written;
  }
  ::FlushFileBuffers(file.Get());
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS CreateBatchFileAndRun(const std::vector<std::wstring>& commands, DWORD* exitCode) {
  if (commands.empty() || exitCode == nullptr) return Fail(STATUS_INVALID_PARAMETER);
  *exitCode = 0;
  try {
    // Every command must fit the 8-bit file. A command that does not would
    // otherwise be dropped together with everything after it while the rest
    // still runs, so such a batch is refused as a whole before anything is
    // written or started; the log names the command by its position (from 1).
    std::string batch;
    std::string line;
    for (size_t i = 0; i < commands.size(); ++i) {
      if (!ToBatchText(commands[i], line)) {
        KVLO_LOG(L"CreateBatchFileAndRun() command %u has a character above 255 %08x",
                 static_cast<unsigned>(i + 1), StatusBits(STATUS_UNMAPPABLE_CHARACTER));
        return STATUS_UNMAPPABLE_CHARACTER;
      }
      batch += line;
      batch += "\r\n";
    }

    char temp[kTempPathBytes] = {};
    DWORD length = ::GetTempPathA(kTempPathBytes, temp);
    if (length == 0 || length >= kTempPathBytes) return Fail(STATUS_OBJECT_PATH_SYNTAX_BAD);
    std::string directory(temp, length);
    if (directory.back() != '\\') directory += '\\';
    const std::string lowPath = directory + kLowBatch;
    const std::string highPath = directory + kHighBatch;

    NTSTATUS status = WriteBatchFile(lowPath, batch);
    if (status != STATUS_SUCCESS) return status;
    status = WriteBatchFile(highPath, "call \"" + lowPath + "\"\r\nexit %ERRORLEVEL%\r\n");
    if (status != STATUS_SUCCESS) return status;

    std::string commandLine = "cmd.exe /c \"" + highPath + "\"";
    KVLO_LOG(L"CreateBatchFileAndRun() %S", commandLine.c_str());
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!::CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                          nullptr, nullptr, &startup, &process)) {
      DWORD error = ::GetLastError();
      *exitCode = error;
      KVLO_LOG(L"CreateBatchFileAndRun() %08x", error);
      return error == 0 ? STATUS_UNSUCCESSFUL : StatusFromWin32Error(error);
    }
    CHandle processHandle(process.hProcess);
    CHandle threadHandle(process.hThread);
    ::WaitForSingleObject(processHandle.Get(), INFINITE);
    DWORD code = 0;
    if (::GetExitCodeProcess(processHandle.Get(), &code)) *exitCode = code;
    return STATUS_SUCCESS;
  } catch (const std::bad_alloc&) {
    return Fail(STATUS_INSUFFICIENT_RESOURCES);
  }
}

}  // namespace KVLO
