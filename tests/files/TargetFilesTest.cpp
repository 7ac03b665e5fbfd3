// The program's own files in a target folder: the lock file that keeps a
// second pass out, and the record of an add or mirror job. Neither ever
// takes a user's file of its name for its own.
#include <gtest/gtest.h>

#include <string>

#include "core/Handles.h"
#include "files/TargetLock.h"
#include "files/TargetRecord.h"
#include "files/VersionStore.h"
#include "support/TestSupport.h"

namespace {

using KVLOTest::CScratchDir;
using KVLOTest::Long;

// Makes the folder `path` when missing and opens it.
KVLO::CHandle MadeFolder(const std::wstring& path) {
  KVLOTest::MakeDirs(path);
  return KVLO::CHandle(::CreateFileW(Long(path).c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

std::string Text(const std::wstring& path) {
  const std::vector<unsigned char> bytes = KVLOTest::ReadBytes(Long(path));
  return std::string(bytes.begin(), bytes.end());
}

// One holder at a time, through any handle of the folder; the file goes
// with its holder, and a lock file a pass left behind is taken over.
TEST(TargetLockTest, OneHolderAtATimeAndTheFileGoesWithIt) {
  CScratchDir scratch;
  const std::wstring folder = scratch / L"target";
  KVLO::CHandle first = MadeFolder(folder);
  KVLO::CHandle second = MadeFolder(folder);
  ASSERT_TRUE(first && second);
  KVLO::CHandle held;
  ASSERT_EQ(KVLO::TryLockFolder(first.Get(), held), STATUS_SUCCESS);
  const std::wstring lock = folder + L"\\" + KVLO::kLockFileName;
  EXPECT_EQ(::GetFileAttributesW(lock.c_str()) & KVLO::kLockFileMark, KVLO::kLockFileMark);
  KVLO::CHandle other;
  EXPECT_EQ(KVLO::TryLockFolder(second.Get(), other), STATUS_SHARING_VIOLATION);
  EXPECT_FALSE(other);
  held.Reset();
  EXPECT_FALSE(KVLOTest::FileExists(lock));
  ASSERT_EQ(KVLO::TryLockFolder(second.Get(), other), STATUS_SUCCESS);
  other.Reset();

  // Left behind (a power cut): the program's by its mark, taken over.
  ASSERT_TRUE(KVLOTest::WriteBytes(lock, ""));
  ASSERT_TRUE(::SetFileAttributesW(lock.c_str(), KVLO::kLockFileMark));
  ASSERT_EQ(KVLO::TryLockFolder(first.Get(), held), STATUS_SUCCESS);
  held.Reset();
  EXPECT_FALSE(KVLOTest::FileExists(lock));
}

// A user's files of the program's names: the lock takes the next name, the
// record is neither read nor written, and the user's files stay as they are.
TEST(TargetLockTest, AUsersFilesOfTheProgramsNamesAreLeftAlone) {
  CScratchDir scratch;
  const std::wstring folder = scratch / L"target";
  KVLO::CHandle handle = MadeFolder(folder);
  for (const wchar_t* name : {KVLO::kLockFileName, KVLO::kTargetRecordName}) {
    ASSERT_TRUE(KVLOTest::WriteBytes(folder + L"\\" + name, "the user's"));
  }
  ASSERT_TRUE(handle);
  KVLO::CHandle held;
  ASSERT_EQ(KVLO::TryLockFolder(handle.Get(), held), STATUS_SUCCESS);
  EXPECT_TRUE(KVLOTest::FileExists(folder + L"\\~kvlo1.lock"));
  KVLO::TargetRecord record;
  record.passStart = 1234;
  EXPECT_EQ(KVLO::WriteTargetRecord(handle.Get(), record), STATUS_OBJECT_NAME_COLLISION);
  ASSERT_EQ(KVLO::ReadTargetRecord(handle.Get(), record), STATUS_SUCCESS);
  EXPECT_EQ(record.passStart, 0);
  held.Reset();
  EXPECT_FALSE(KVLOTest::FileExists(folder + L"\\~kvlo1.lock"));
  for (const wchar_t* name : {KVLO::kLockFileName, KVLO::kTargetRecordName}) {
    EXPECT_EQ(Text(folder + L"\\" + name), "the user's");
  }
}

TEST(TargetRecordTest, WrittenWholeAndReadBack) {
  CScratchDir scratch;
  const std::wstring folder = scratch / L"target";
  KVLO::CHandle handle = MadeFolder(folder);
  ASSERT_TRUE(handle);
  KVLO::TargetRecord record;
  ASSERT_EQ(KVLO::ReadTargetRecord(handle.Get(), record), STATUS_SUCCESS);
  EXPECT_EQ(record.passStart, 0);
  record.passStart = 133800000000000000;
  record.volumes[L'F'] = L"0000ABCD \\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\";
  record.volumes[L'G'] = L"12345678";
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(KVLO::WriteTargetRecord(handle.Get(), record), STATUS_SUCCESS);
    KVLO::TargetRecord read;
    ASSERT_EQ(KVLO::ReadTargetRecord(handle.Get(), read), STATUS_SUCCESS);
    EXPECT_EQ(read.passStart, record.passStart);
    EXPECT_EQ(read.volumes, record.volumes);
    record.passStart += 1;
  }
  const std::wstring file = folder + L"\\" + KVLO::kTargetRecordName;
  EXPECT_EQ(::GetFileAttributesW(file.c_str()) & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
            static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  EXPECT_EQ(KVLOTest::ListNames(folder), std::vector<std::wstring>{KVLO::kTargetRecordName});
}

// A version is busy while a pass holds the lock file in it, and only then.
TEST(TargetLockTest, AVersionIsBusyWhileItsLockIsHeld) {
  CScratchDir scratch;
  const std::wstring versions = scratch / L"versions";
  KVLO::CHandle folder = MadeFolder(versions);
  ASSERT_TRUE(folder);
  KVLO::CHandle version;
  ASSERT_EQ(KVLO::CreateVersionFolder(folder.Get(), L"20240301", version), STATUS_SUCCESS);
  KVLO::CHandle lock;
  ASSERT_EQ(KVLO::TryLockFolder(version.Get(), lock), STATUS_SUCCESS);
  version.Reset();
  std::vector<KVLO::VersionFolder> listed;
  ASSERT_EQ(KVLO::ListVersions(folder.Get(), listed), STATUS_SUCCESS);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(KVLO::IsVersionBusy(folder.Get(), listed[0]));
  KVLO::VersionFolder other = listed[0];
  other.id.QuadPart += 1;
  EXPECT_FALSE(KVLO::IsVersionBusy(folder.Get(), other));
  lock.Reset();
  EXPECT_FALSE(KVLO::IsVersionBusy(folder.Get(), listed[0]));
}

}  // namespace
