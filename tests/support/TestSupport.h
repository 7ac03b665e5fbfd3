// Helpers for the test programs: scratch directories and raw file access.
#pragma once

#include <string>
#include <vector>

#include "core/Platform.h"

namespace KVLOTest {

// A fresh directory below the temporary directory, removed with its
// contents when the object goes away. Path() ends in a backslash.
class CScratchDir {
 public:
  CScratchDir();
  ~CScratchDir();
  CScratchDir(const CScratchDir&) = delete;
  CScratchDir& operator=(const CScratchDir&) = delete;

  const std::wstring& Path() const { return m_path; }
  // Path() + relative.
  std::wstring operator/(const std::wstring& relative) const { return m_path + relative; }

 private:
  std::wstring m_path;
};

std::vector<unsigned char> ReadBytes(const std::wstring& path);
bool WriteBytes(const std::wstring& path, const std::string& bytes);
// The UTF-16 LE text of a file, without the byte-order mark.
std::wstring ReadUtf16(const std::wstring& path, bool* hadBom = nullptr);
bool FileExists(const std::wstring& path);
// Whether the DACL of the file or folder `path` allows anything to Everyone,
// Users, Authenticated Users or Interactive: every local user (false also
// when it cannot be read; a null DACL counts as allowing).
bool OthersHaveAccess(const std::wstring& path);
// Whether a listing of its directory holds the entry `path` itself (a link
// included, whatever it points to).
bool Listed(const std::wstring& path);
// The names in a directory (without "." and ".."), sorted by code unit.
std::vector<std::wstring> ListNames(const std::wstring& directory);
void RemoveTree(const std::wstring& path);
// Every file below `directory` (relative paths, sorted by code unit).
std::vector<std::wstring> FilesBelow(const std::wstring& directory);
// The records of the history file `path` in file order, as "<code>" or
// "<code> <detail>". (The history's list keeps one event per second, the
// file every record, so events of one second all show only here.)
std::vector<std::string> HistoryRecords(const std::wstring& path);
// Narrow form for assertion messages (characters above 127 become '?').
std::string Narrow(const std::wstring& text);

// "\\?\Volume{...}\" of drive C:, empty when it cannot be asked.
std::wstring VolumeOfC();
// The long form "\\?\" + `path` of an absolute Win32 path.
std::wstring Long(const std::wstring& path);
// Creates every folder of the absolute path `path` that is missing.
void MakeDirs(const std::wstring& path);
// `size` bytes of a fixed pseudo-random sequence for `seed`.
std::string Pattern(size_t size, unsigned seed);

}  // namespace KVLOTest
