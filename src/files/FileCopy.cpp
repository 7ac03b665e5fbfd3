/*
 * Implements the buffered copy and the native helpers declared beside it. CFileCopier allocates
 * its buffer on the first Copy and reuses it for every later call. Copy fixes the target's size up
 * front only when the data exceeds the buffer, then reads and writes at matching offsets,
 * recording in m_failed which step stopped it. The free functions act on an already-open handle
 * through NtSetInformationFile, each status passed to AwaitIo with the file and its status block.
 */
#include "files/FileCopy.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "core/NtApi.h"
#include "storage/NtPath.h"

namespace KVLO {

// A buffer size of 0 falls back to 65536 bytes, so every read in Copy asks for at least one byte.
CFileCopier::CFileCopier(ULONG bufferBytes) : m_bufferBytes(bufferBytes ? bufferBytes : 65536) {}

// kSetSize and kTruncate give the same call text; only the Step value tells the two apart.
const wchar_t* CFileCopier::StepName(Step step) {
  switch (step) {
    case Step::kAllocate:
      return L"VirtualAlloc()";
    case Step::kSetSize:
      return L"NtSetInformationFile( FileEndOfFileInformation )";
    case Step::kRead:
      return L"NtReadFile()";
    case Step::kWrite:
      return L"NtWriteFile()";
    case Step::kTruncate:
      return L"NtSetInformationFile( FileEndOfFileInformation )";
    case Step::kCancelled:
      return L"cancelled";
    case Step::kNone:
      break;
  }
  return L"";
}

NTSTATUS SetEndOfFile(HANDLE file, uint64_t size) {
  FILE_END_OF_FILE_INFORMATION end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  IO_STATUS_BLOCK io{};
  return AwaitIo(::NtSetInformationFile(file, &io, &end, sizeof(end), FileEndOfFileInformation),
                 file, io);
}

NTSTATUS DeleteOnClose(HANDLE file) {
  IO_STATUS_BLOCK io{};
  FILE_BASIC_INFORMATION basic{};
  // A failed attribute query does not stop the deletion: the read-only reset is skipped and the
  // disposition is still set.
  if (AwaitIo(::NtQueryInformationFile(file, &io, &basic, sizeof(basic), FileBasicInformation),
              file, io) == STATUS_SUCCESS &&
      (basic.FileAttributes & FILE_ATTRIBUTE_READONLY)) {
    FILE_BASIC_INFORMATION plain{};
    plain.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    AwaitIo(::NtSetInformationFile(file, &io, &plain, sizeof(plain), FileBasicInformation), file,
            io);
  }
  // The status returned is the disposition's alone; the attribute reset's result is not checked.
  KVLO_FILE_DISPOSITION_INFORMATION disposition{TRUE};
  return AwaitIo(::NtSetInformationFile(file, &io, &disposition, sizeof(disposition),
                                        FileDispositionInformation),
                 file, io);
}

NTSTATUS RenameOpenFile(HANDLE file, const std::wstring& ntPath, bool replace, HANDLE root) {
  const size_t nameBytes = ntPath.size() * sizeof(wchar_t);
  // A name longer than 0xFFFE bytes (32,767 characters) is refused before any buffer is built.
  if (nameBytes > 0xFFFE) return STATUS_NAME_TOO_LONG;
  // The system refuses less than the whole structure, which a name of one
  // character (relative to a folder) does not fill.
  const size_t bytes = std::max(offsetof(FILE_RENAME_INFORMATION, FileName) + nameBytes,
                                sizeof(FILE_RENAME_INFORMATION));
  // One extra zeroed wchar_t follows the name, because the vector's bytes start as zero.
  std::vector<BYTE> buffer(bytes + sizeof(wchar_t));
  auto* rename = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
  rename->ReplaceIfExists = replace ? TRUE : FALSE;
  rename->RootDirectory = root;
  rename->FileNameLength = static_cast<ULONG>(nameBytes);
  std::memcpy(rename->FileName, ntPath.data(), nameBytes);
  IO_STATUS_BLOCK io{};
  return AwaitIo(
      ::NtSetInformationFile(file, &io, rename, static_cast<ULONG>(bytes), FileRenameInformation),
      file, io);
}

NTSTATUS CFileCopier::Copy(HANDLE source, HANDLE target, uint64_t size, const ChunkCallback& chunk,
                           uint64_t* copied) {
  m_failed = Step::kNone;
  *copied = 0;
  // An empty copy returns before the buffer is allocated, leaving the target empty and *copied at
  // 0.
  if (size == 0) return STATUS_SUCCESS;
  if (!m_buffer) {
    m_buffer.Reset(
        ::VirtualAlloc(nullptr, m_bufferBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (!m_buffer) {
      m_failed = Step::kAllocate;
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  // The final size once, so the file does not grow piecemeal; a file that
  // fits in the buffer is written in one piece and needs no size first.
  const bool presized = size > m_bufferBytes;
  // With an 8 MiB buffer, a 20 MiB file gets its 20 MiB end first and moves in chunks of 8, 8 and
  // 4 MiB; a 5 MiB file gets no end first and is written in one piece.
  NTSTATUS status = presized ? SetEndOfFile(target, size) : STATUS_SUCCESS;
  if (status != STATUS_SUCCESS) {
    m_failed = Step::kSetSize;
    return status;
  }
  uint64_t offset = 0;
  while (offset < size) {
    const ULONG want = static_cast<ULONG>(
        size - offset < m_bufferBytes ? size - offset : static_cast<uint64_t>(m_bufferBytes));
    LARGE_INTEGER position;
    position.QuadPart = static_cast<LONGLONG>(offset);
    IO_STATUS_BLOCK io{};
    status = AwaitIo(::NtReadFile(source, nullptr, nullptr, nullptr, &io, m_buffer.Get(), want,
                                  &position, nullptr),
                     source, io);
    // STATUS_END_OF_FILE is read as zero bytes and success, so it ends the copy through the got <
    // want path below.
    ULONG got = status == STATUS_SUCCESS ? static_cast<ULONG>(io.Information) : 0;
    if (status == STATUS_END_OF_FILE) status = STATUS_SUCCESS;
    if (status != STATUS_SUCCESS) {
      m_failed = Step::kRead;
      return status;
    }
    if (got > 0) {
      IO_STATUS_BLOCK written{};
      status = AwaitIo(::NtWriteFile(target, nullptr, nullptr, nullptr, &written, m_buffer.Get(),
                                     got, &position, nullptr),
                       target, written);
      // A write that stores fewer bytes than were read is reported as STATUS_DISK_FULL.
      if (status == STATUS_SUCCESS && written.Information != got) status = STATUS_DISK_FULL;
      if (status != STATUS_SUCCESS) {
        m_failed = Step::kWrite;
        return status;
      }
      offset += got;
      *copied = offset;
    }
    // If a 20 MiB source has shrunk to 10 MiB, reads of 8 and then 2 MiB follow, and the presized
    // target is cut back to 10 MiB.
    if (got < want) {
      // The source shrank: the target ends where the data ends.
      if (!presized) return STATUS_SUCCESS;
      status = SetEndOfFile(target, offset);
      if (status != STATUS_SUCCESS) m_failed = Step::kTruncate;
      return status;
    }
    // The callback runs only after a full chunk, so a final short chunk returns without calling
    // it.
    if (chunk && !chunk(got)) {
      m_failed = Step::kCancelled;
      return STATUS_REQUEST_ABORTED;
    }
  }
  return STATUS_SUCCESS;
}

}  // namespace KVLO
