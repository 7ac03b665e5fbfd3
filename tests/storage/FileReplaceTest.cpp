#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Handles.h"
#include "core/Status.h"
#include "storage/FileReplace.h"
#include "support/TestSupport.h"

using KVLO::Storage::ReadFileWhole;
using KVLO::Storage::ReplaceFileWhole;
using KVLOTest::CScratchDir;

namespace {

// Compares raw bytes as a std::string, so embedded NUL and 0xFF bytes count exactly.
std::string FileText(const std::wstring& path) {
  std::vector<unsigned char> bytes = KVLOTest::ReadBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

// Stand-ins for WriteFile: a disk that fills up after `g_room` bytes, and a
// write that reports success without writing.
DWORD g_room = 0;

// Writes at most `g_room` bytes and lowers the budget by that much. With 4096 left, a 100000-byte
// request writes 4096, and the next call fails with ERROR_DISK_FULL.
BOOL WINAPI FillingDisk(HANDLE file, LPCVOID data, DWORD bytes, LPDWORD written,
                        LPOVERLAPPED overlapped) {
  if (g_room == 0) {
    *written = 0;
    ::SetLastError(ERROR_DISK_FULL);
    return FALSE;
  }
  DWORD now = bytes < g_room ? bytes : g_room;
  g_room -= now;
  return ::WriteFile(file, data, now, written, overlapped);
}

// Reports success with zero bytes written; the test expects the replace to turn this into
// STATUS_UNEXPECTED_IO_ERROR.
BOOL WINAPI WritesNothing(HANDLE, LPCVOID, DWORD, LPDWORD written, LPOVERLAPPED) {
  *written = 0;
  return TRUE;
}

}  // namespace

TEST(FileReplace, ReplacesOrCreatesTheWholeFile) {
  CScratchDir dir;
  const std::wstring path = dir / L"instructions.config";
  // 3 MiB plus 7 bytes, filled with a repeating non-text pattern from i * 7.
  std::string large(3 * 1024 * 1024 + 7, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7);
  // Each entry replaces the previous one, including an empty file and binary bytes with a NUL and
  // CR LF.
  const std::string contents[] = {"first\r\n", std::string("\0\xFF\r\n", 4), "", large, "last"};
  for (const std::string& content : contents) {
    ASSERT_EQ(ReplaceFileWhole(path, content), STATUS_SUCCESS) << content.size();
    EXPECT_EQ(FileText(path), content);
    // Nothing else is left in the directory.
    EXPECT_EQ(KVLOTest::ListNames(dir.Path()), std::vector<std::wstring>{L"instructions.config"});
  }
  // Pre-filled so the check proves ReadFileWhole replaces the string rather than appending to it.
  std::string read = "stale";
  EXPECT_EQ(ReadFileWhole(path, read), STATUS_SUCCESS);
  EXPECT_EQ(read, "last");
}

// Every failure leaves the file as it was and no temporary file behind.
TEST(FileReplace, AFailedReplaceKeepsTheOldFile) {
  CScratchDir dir;
  const std::wstring path = dir / L"history.event";
  const std::string old = "old contents\r\n";
  const std::string replacement(100000, 'n');

  // The disk fills up in the middle of the new contents.
  ASSERT_TRUE(KVLOTest::WriteBytes(path, old));
  // The budget is global, so it is set right before the call that uses it.
  g_room = 4096;
  EXPECT_EQ(ReplaceFileWhole(path, replacement, FillingDisk),
            KVLO::StatusFromWin32Error(ERROR_DISK_FULL));
  EXPECT_EQ(FileText(path), old);
  EXPECT_EQ(KVLOTest::ListNames(dir.Path()), std::vector<std::wstring>{L"history.event"});

  EXPECT_EQ(ReplaceFileWhole(path, replacement, WritesNothing), STATUS_UNEXPECTED_IO_ERROR);
  EXPECT_EQ(FileText(path), old);
  EXPECT_EQ(KVLOTest::ListNames(dir.Path()), std::vector<std::wstring>{L"history.event"});

  // Another program holds the file without letting it be replaced.
  {
    // Shares read and write but not delete, so the replace is refused; either error code is
    // accepted because the system may report either one.
    KVLO::CFileHandle holder(::CreateFileW(path.c_str(), GENERIC_READ,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(holder);
    NTSTATUS status = ReplaceFileWhole(path, replacement);
    EXPECT_TRUE(status == KVLO::StatusFromWin32Error(ERROR_SHARING_VIOLATION) ||
                status == KVLO::StatusFromWin32Error(ERROR_ACCESS_DENIED))
        << std::hex << status;
  }
  EXPECT_EQ(FileText(path), old);
  EXPECT_EQ(KVLOTest::ListNames(dir.Path()), std::vector<std::wstring>{L"history.event"});

  // A directory stands where the file should go.
  const std::wstring blocked = dir / L"blocked";
  ASSERT_TRUE(::CreateDirectoryW(blocked.c_str(), nullptr));
  EXPECT_EQ(ReplaceFileWhole(blocked, replacement),
            KVLO::StatusFromWin32Error(ERROR_ACCESS_DENIED));
  const DWORD attributes = ::GetFileAttributesW(blocked.c_str());
  EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_EQ(KVLOTest::ListNames(dir.Path()),
            (std::vector<std::wstring>{L"blocked", L"history.event"}));

  // The directory is missing: nothing is created.
  EXPECT_EQ(ReplaceFileWhole(dir / L"missing\\history.event", replacement),
            KVLO::StatusFromWin32Error(ERROR_PATH_NOT_FOUND));
  EXPECT_FALSE(KVLOTest::FileExists(dir / L"missing"));

  // An empty name and a name cut by an embedded NUL are both rejected, and the old file stays as
  // it was.
  EXPECT_EQ(ReplaceFileWhole(L"", replacement), STATUS_OBJECT_NAME_INVALID);
  EXPECT_EQ(ReplaceFileWhole(path + std::wstring(1, L'\0') + L".old", replacement),
            STATUS_OBJECT_NAME_INVALID);
  EXPECT_EQ(FileText(path), old);
}

TEST(FileReplace, ReadingAMissingFileFails) {
  CScratchDir dir;
  std::string content = "stale";
  EXPECT_EQ(ReadFileWhole(dir / L"missing.txt", content),
            KVLO::StatusFromWin32Error(ERROR_FILE_NOT_FOUND));
  // A failed read leaves the string empty rather than holding "stale".
  EXPECT_TRUE(content.empty());
}
