// The version a dated pass builds on: the newest finished version of the job.
// A file whose copy there has the same size, last-write time (as finely as
// the target keeps it) and attributes is unchanged since that pass and is
// shared with it (a hard link) instead of being copied again; the space
// calculation asks the same question to know what a pass needs.
#pragma once

#include <string>

#include "core/Handles.h"
#include "core/Platform.h"
#include "files/TargetChain.h"
#include "files/TargetListing.h"

namespace KVLO {

class CVersionBase {
 public:
  // The attributes a shared copy must have as its source has them.
  static constexpr ULONG kComparedAttributes =
      FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

  // `ntFolder`: the base version's folder (NT form, final backslash), held
  // from now on; `timeGrain` as CWriterThread::TimeGrainOf. 0, or the open's
  // failure (no base then: every file counts as changed).
  NTSTATUS Open(const std::wstring& ntFolder, LONGLONG timeGrain);
  bool IsOpen() const { return m_chain.Root() != nullptr; }
  const std::wstring& Folder() const { return m_folder; }

  // Whether the base holds a plain file at `relative` (below the version
  // folder, no leading backslash) with that size, time and attributes. On
  // true, *folder is its held folder and *name its name there. Never through
  // a link: a link on the way or in the name's place is "not held".
  bool Holds(const std::wstring& relative, LARGE_INTEGER lastWrite, LONGLONG size,
             ULONG attributes, HANDLE* folder, std::wstring* name);
  // Opens the copy `name` in the held `folder` for a further name, and checks
  // once more through the handle that it is a plain file with that size,
  // time and attributes. 0; STATUS_OBJECT_TYPE_MISMATCH when it changed or
  // is not a plain file; or the open's failure.
  NTSTATUS OpenCopy(HANDLE folder, const std::wstring& name, LARGE_INTEGER lastWrite,
                    LONGLONG size, ULONG attributes, CHandle& file) const;
  void Reset();

 private:
  bool Same(LARGE_INTEGER lastWrite, LONGLONG size, ULONG attributes, LARGE_INTEGER copyWrite,
            LONGLONG copySize, ULONG copyAttributes) const;

  std::wstring m_folder;
  LONGLONG m_grain = 0;
  CTargetChain m_chain;
  CTargetListing m_listing;
};

}  // namespace KVLO
