// What the three writing threads of a pass share: the target root, the job's
// subfolder and giving new files and directories their source's times.
#pragma once

#include <string>

#include "core/ThreadObject.h"
#include "core/ThreadQueue.h"

namespace KVLO {

class CThreadBase : public CThreadObject {
 public:
  // Gives a file or directory just created on the target the four times and
  // the attributes of `record`. `path` only names it in the log.
  NTSTATUS SetFileBasicInformation(HANDLE file, const FileRecord* record, const wchar_t* path);

 protected:
  std::wstring m_targetPath;
  std::wstring m_subFolder;
};

}  // namespace KVLO
