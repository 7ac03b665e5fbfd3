// What the three writing threads of a pass share: the target root, the job's
// subfolder and giving new files and directories their source's times.
#pragma once

#include <string>

#include "core/ThreadObject.h"
#include "core/ThreadQueue.h"

namespace KVLO {

// Bits of the job's `parameter`: what GetTargetSubFolder adds below the
// target path.
constexpr USHORT ParameterComputerName = 0x0001;  // a folder named after the computer
constexpr USHORT ParameterSubfolder = 0x0002;     // the job's subfolder
constexpr USHORT ParameterVolumePrefix = 0x0004;  // drive letter and "_" before the paths

// Whether `attributes` are those every new file has (archive only), so that
// a copy need not write them.
bool IsPlainFileAttributes(ULONG attributes);

class CThreadBase : public CThreadObject {
 public:
  // Gives a file or directory just created on the target the four times and
  // the attributes of `record` (plain ones are not written: it has them,
  // unless `writeAttributes` asks for them, for a file made with others). No
  // read-back: one call. `path` only names it in the log.
  NTSTATUS SetFileBasicInformation(HANDLE file, const FileRecord* record, const wchar_t* path,
                                   bool writeAttributes = false);

  // The folder part the thread appends to its target path for the job's
  // parameter bits: the "$TEMPL:(ComputerName)" folder for
  // ParameterComputerName, the subfolder for ParameterSubfolder, joined so
  // that target path + result never holds two backslashes in a row at a
  // joint, and always ending in a backslash unless the target path itself
  // ends in one and nothing is added (the result is then empty). For a target
  // path without a final backslash the result starts with one; for a target
  // path that ends in one it does not.
  std::wstring GetTargetSubFolder(ULONG parameter) const;

 protected:
  std::wstring m_targetPath;
  std::wstring m_subFolder;
};

}  // namespace KVLO
