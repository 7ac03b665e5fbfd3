/*
 * Replaces a file's contents by writing them to a uniquely named temporary file beside the target.
 * The temporary file is flushed and closed, then renamed over the target in one move; if any step
 * fails, the temporary file is deleted. ReadFileWhole reads a file back in fixed blocks.
 * TemporaryPath and WriteAll serve ReplaceFileWhole only, and the shared counter gives each
 * temporary name within a process a new suffix.
 */
#include "storage/FileReplace.h"

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <new>

#include "core/Handles.h"
#include "core/LogFile.h"
#include "core/Status.h"

KVLO_LOG_MODULE("FileReplace");

namespace KVLO::Storage {

namespace {

// Bytes handed to one write call.
constexpr size_t kWriteChunk = 1024 * 1024;
// Names tried for the temporary file before giving up.
constexpr int kTemporaryNameAttempts = 16;

// Shared across threads and calls; each TemporaryPath call takes the next value, so concurrent
// replacements in one process pick different names.
std::atomic<unsigned> g_temporaryCounter{0};

std::wstring TemporaryPath(const std::wstring& path) {
  wchar_t suffix[48];
  // For process id 1234 and counter value 0, "C:\job.dat" becomes "C:\job.dat.1234-0.tmp".
  std::swprintf(suffix, 48, L".%lu-%u.tmp", ::GetCurrentProcessId(), g_temporaryCounter++);
  return path + suffix;
}

// Writes all of `content`, in chunks.
NTSTATUS WriteAll(HANDLE file, std::string_view content, WriteFileFunction write) {
  size_t done = 0;
  while (done < content.size()) {
    // Capping each call at 1 MiB keeps the count within a DWORD; 2.5 MiB of content goes out as 1
    // MiB, 1 MiB, then 0.5 MiB.
    const DWORD want = static_cast<DWORD>(std::min(content.size() - done, kWriteChunk));
    DWORD written = 0;
    if (!write(file, content.data() + done, want, &written, nullptr)) return StatusFromLastError();
    // A success that wrote nothing would otherwise loop forever.
    if (written == 0) return STATUS_UNEXPECTED_IO_ERROR;
    done += written;
  }
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS ReplaceFileWhole(const std::wstring& path, std::string_view content,
                          WriteFileFunction write, const SECURITY_ATTRIBUTES* security) {
  if (path.empty() || path.find(L'\0') != std::wstring::npos) {
    KVLO_LOG(L"ReplaceFileWhole() '%s' %08x", path.c_str(), StatusBits(STATUS_OBJECT_NAME_INVALID));
    return STATUS_OBJECT_NAME_INVALID;
  }
  std::wstring temporary;
  CFileHandle file;
  try {
    // CREATE_NEW refuses an existing name, so a leftover temporary file only costs an attempt;
    // after 16 taken names the loop ends with file still empty.
    for (int attempt = 0; attempt < kTemporaryNameAttempts && !file; ++attempt) {
      temporary = TemporaryPath(path);
      // No sharing: nobody else writes into it or moves it meanwhile.
      file.Reset(::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0,
                               const_cast<SECURITY_ATTRIBUTES*>(security), CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
      // Any other error (missing directory, access denied) cannot be cured by another name.
      if (!file && ::GetLastError() != ERROR_FILE_EXISTS) break;
    }
  } catch (const std::bad_alloc&) {
    KVLO_LOG(L"ReplaceFileWhole() '%s' %08x", path.c_str(),
             StatusBits(STATUS_INSUFFICIENT_RESOURCES));
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // No call since the failed CreateFileW, so the last error still belongs to it.
  if (!file) {
    NTSTATUS status = StatusFromLastError();
    KVLO_LOG(L"ReplaceFileWhole() create '%s' %08x", temporary.c_str(), StatusBits(status));
    return status;
  }

  // Names the stage that failed, for the log line below.
  const wchar_t* step = L"write";
  NTSTATUS status = WriteAll(file.Get(), content, write);
  if (NT_SUCCESS(status)) {
    step = L"flush";
    status = StatusFromBool(::FlushFileBuffers(file.Get()));
  }
  if (NT_SUCCESS(status)) {
    // Closed here rather than by the owner, to learn whether the close
    // (which may still write) succeeded; the temporary file must be closed
    // before it can be moved.
    step = L"close";
    status = StatusFromBool(::CloseHandle(file.Release()));
  }
  if (NT_SUCCESS(status)) {
    step = L"move";
    status = StatusFromBool(::MoveFileExW(temporary.c_str(), path.c_str(),
                                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
  }
  if (!NT_SUCCESS(status)) {
    KVLO_LOG(L"ReplaceFileWhole() %s '%s' %08x", step, path.c_str(), StatusBits(status));
    // Closes the handle if write or flush failed; an open temporary file could not be deleted.
    file.Reset();
    // A failed delete is only logged; the status returned stays that of the failed step.
    if (!::DeleteFileW(temporary.c_str())) {
      const NTSTATUS deleted = StatusFromLastError();
      KVLO_LOG(L"ReplaceFileWhole() delete '%s' %08x", temporary.c_str(), StatusBits(deleted));
    }
  }
  return status;
}

NTSTATUS ReadFileWhole(const std::wstring& path, std::string& content) {
  content.clear();
  CFileHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    NTSTATUS status = StatusFromLastError();
    KVLO_LOG(L"ReadFileWhole() open '%s' %08x", path.c_str(), StatusBits(status));
    return status;
  }
  try {
    LARGE_INTEGER size{};
    // The size only sizes the reservation; reading goes on until ReadFile reports zero bytes, so a
    // failed size query or a growing file still works.
    if (::GetFileSizeEx(file.Get(), &size) && size.QuadPart > 0) {
      content.reserve(static_cast<size_t>(size.QuadPart));
    }
    char block[65536];
    for (;;) {
      DWORD read = 0;
      if (!::ReadFile(file.Get(), block, sizeof(block), &read, nullptr)) {
        NTSTATUS status = StatusFromLastError();
        KVLO_LOG(L"ReadFileWhole() read '%s' %08x", path.c_str(), StatusBits(status));
        content.clear();
        return status;
      }
      if (read == 0) break;
      content.append(block, read);
    }
  } catch (const std::bad_alloc&) {
    // Releases the partly filled buffer so the caller gets memory back, not just an empty string.
    content.clear();
    content.shrink_to_fit();
    KVLO_LOG(L"ReadFileWhole() '%s' %08x", path.c_str(), StatusBits(STATUS_INSUFFICIENT_RESOURCES));
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

}  // namespace KVLO::Storage
