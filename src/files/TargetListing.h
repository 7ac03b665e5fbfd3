// The files of one target directory, listed once while the writing thread
// works in that directory, so that the "exists? older?" decision of an add
// pass does not open every target file. The listing also removes what a
// pass that was killed left behind: its temporary copies, told by their name
// and by the mark they carry on the file itself.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/Platform.h"

namespace KVLO {

// The name a copy is written under beside its target until it is whole:
// "~kvlo" + eight hexadecimal digits of `serial` + ".tmp".
std::wstring TemporaryCopyName(ULONG serial);
// Whether `name` has that form (any case).
bool IsTemporaryCopyName(std::wstring_view name);
// The mark a temporary copy carries from its creation until it takes its
// final name with its source's attributes: hidden and system, set by the
// create itself. A user's file of such a name is not taken for a leftover
// unless it carries both bits as well.
constexpr ULONG kTemporaryCopyMark = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

class CTargetListing {
 public:
  enum class Answer {
    kMissing,  // the directory was listed and holds no such name
    kFile,     // a plain file: *lastWrite is its last-write time
    kUnknown,  // ask the file itself (directory not listable, or not a plain file)
  };

  // `path`: NT path of a target file; `folder`: the held handle of its
  // directory, or null when the directory does not exist (it holds no such
  // name: kMissing). Lists the directory through `folder` when it is not the
  // one listed last; marked temporary copies found there are deleted
  // relative to it (the thread's own are made after the listing).
  Answer Find(const std::wstring& path, HANDLE folder, LARGE_INTEGER* lastWrite);
  // Whether the directory of the last Find was listed (so it exists).
  bool DirectoryListed() const { return m_listed; }
  // Whether the directory of the last Find does not exist.
  bool DirectoryMissing() const { return m_missing; }
  // The thread made the directory of `path` (an NT file path) just now: it
  // is listed, and empty.
  void Created(const std::wstring& path);
  // The attributes the listing gave the last name found (kFile).
  ULONG LastAttributes() const { return m_lastAttributes; }
  // Keep the listing in step with what the thread did to the directory.
  void Added(const std::wstring& path, LARGE_INTEGER lastWrite);
  void Removed(const std::wstring& path);
  void Reset();

 private:
  struct Item {
    LARGE_INTEGER lastWrite;
    ULONG attributes;
    bool plainFile;
  };
  // Lists the open `folder` (`directory` names it in the log):
  // STATUS_SUCCESS, or the failure.
  NTSTATUS List(HANDLE folder, const std::wstring& directory);

  std::wstring m_directory;  // upper case, with the final backslash
  bool m_listed = false;
  bool m_missing = false;  // the directory of the last Find does not exist
  ULONG m_lastAttributes = 0;
  std::unordered_map<std::wstring, Item> m_items;  // upper-case names
  std::unique_ptr<BYTE[]> m_buffer;
};

}  // namespace KVLO
