// Copies the contents of one open file into another through one reusable,
// page-aligned buffer: the target's final size is fixed once (for a file
// larger than the buffer), then the data moves in a read/write loop. Reading
// into a mapped view of the target would avoid the buffer, but costs a page
// fault per page where the platform serves those slowly; the buffer copy
// runs near the speed of the platform's own file copy.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/Handles.h"
#include "core/Platform.h"

namespace KVLO {

class CFileCopier {
 public:
  static constexpr ULONG kDefaultBufferBytes = 8 * 1024 * 1024;

  // The step that failed in the last Copy (for the caller's log line).
  enum class Step { kNone, kAllocate, kSetSize, kRead, kWrite, kTruncate, kCancelled };

  explicit CFileCopier(ULONG bufferBytes = kDefaultBufferBytes);
  CFileCopier(const CFileCopier&) = delete;
  CFileCopier& operator=(const CFileCopier&) = delete;

  // Called after each chunk with the bytes it moved; false stops the copy.
  using ChunkCallback = std::function<bool(uint64_t bytes)>;

  // Copies the first `size` bytes of `source` (opened for synchronous reads)
  // into `target` (new and empty, opened for synchronous writes), whose end
  // of file is set to `size` first unless it fits in the buffer (then one
  // write gives it its size). A source that turns out shorter (it
  // shrank since it was listed) leaves the target cut to what was read, with
  // STATUS_SUCCESS; a source that grew is copied up to `size`, so the target
  // is always what was read and never carries an unwritten tail.
  // *copied receives the bytes written. Failures: STATUS_INSUFFICIENT_RESOURCES
  // (no buffer), the status of the failing native call (FailedStep() tells
  // which), STATUS_REQUEST_ABORTED when `chunk` refused.
  NTSTATUS Copy(HANDLE source, HANDLE target, uint64_t size, const ChunkCallback& chunk,
                uint64_t* copied);
  Step FailedStep() const { return m_failed; }
  static const wchar_t* StepName(Step step);

  ULONG BufferBytes() const { return m_bufferBytes; }

 private:
  ULONG m_bufferBytes;
  CVirtualMemory m_buffer;
  Step m_failed = Step::kNone;
};

// Sets the end of file of an open file.
NTSTATUS SetEndOfFile(HANDLE file, uint64_t size);
// Marks an open file (opened with DELETE access) for deletion when its last
// handle closes. A read-only bit that would refuse it is cleared first.
NTSTATUS DeleteOnClose(HANDLE file);
// Gives an open file (opened with DELETE access) the name `ntPath` on its
// own volume, or, with a `root` folder handle, the name `ntPath` (one
// component) in that folder. With `replace` a file of that name is
// replaced, the name itself: a link there is replaced, never followed.
// Without it an existing name gives STATUS_OBJECT_NAME_COLLISION; a
// directory of that name, a read-only file or one held open elsewhere give
// the system's refusal (STATUS_ACCESS_DENIED, STATUS_SHARING_VIOLATION).
NTSTATUS RenameOpenFile(HANDLE file, const std::wstring& ntPath, bool replace,
                        HANDLE root = nullptr);

}  // namespace KVLO
