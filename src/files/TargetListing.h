// The files of one target directory, listed once while the writing thread
// works in that directory, so that the "exists? older?" decision of an add
// pass does not open every target file.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "core/Platform.h"

namespace KVLO {

class CTargetListing {
 public:
  enum class Answer {
    kMissing,  // the directory was listed and holds no such name
    kFile,     // a plain file: *lastWrite is its last-write time
    kUnknown,  // ask the file itself (directory not listable, or not a plain file)
  };

  // `path`: NT path of a target file. Lists its directory when it is not the
  // one listed last.
  Answer Find(const std::wstring& path, LARGE_INTEGER* lastWrite);
  // Whether the directory of the last Find was listed (so it exists).
  bool DirectoryListed() const { return m_listed; }
  // Keep the listing in step with what the thread did to the directory.
  void Added(const std::wstring& path, LARGE_INTEGER lastWrite);
  void Removed(const std::wstring& path);
  void Reset();

 private:
  struct Item {
    LARGE_INTEGER lastWrite;
    bool plainFile;
  };
  bool List(const std::wstring& directory);

  std::wstring m_directory;  // upper case, with the final backslash
  bool m_listed = false;
  std::unordered_map<std::wstring, Item> m_items;  // upper-case names
  std::unique_ptr<BYTE[]> m_buffer;
};

}  // namespace KVLO
