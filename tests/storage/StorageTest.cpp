#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/LogFile.h"
#include "core/Status.h"
#include "storage/NtPath.h"
#include "storage/Storage.h"
#include "support/TestSupport.h"

namespace Storage = KVLO::Storage;
using KVLOTest::CScratchDir;
using KVLOTest::Listed;
using KVLOTest::Narrow;

namespace {

constexpr wchar_t kGuid[] = L"Volume{6b29fc40-ca47-1067-b31d-00dd010662da}";

std::wstring Nt(const std::wstring& win32) { return L"\\??\\" + win32; }

std::wstring Hex4(DWORD value) {
  wchar_t buffer[16];
  swprintf(buffer, 16, L"%04x", static_cast<unsigned>(value));
  return buffer;
}

// Lines this thread wrote to the process log from the Storage module. Other
// test programs may append to the same file meanwhile.
std::vector<std::wstring> MyStorageLogLines() {
  std::wstring text = KVLOTest::ReadUtf16(KVLO::CLogFile::Instance().FilePath());
  std::wstring mark = L"] [" + Hex4(::GetCurrentThreadId()) + L"]Storage(";
  std::vector<std::wstring> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(L'\n', start);
    if (end == std::wstring::npos) end = text.size();
    std::wstring line = text.substr(start, end - start);
    while (!line.empty() && line.back() == L'\r') line.pop_back();
    if (line.find(mark) != std::wstring::npos) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

size_t CountContaining(const std::vector<std::wstring>& lines, const std::wstring& text) {
  size_t count = 0;
  for (const std::wstring& line : lines) count += line.find(text) != std::wstring::npos;
  return count;
}

void MakeDirectories(const std::wstring& path) {
  for (size_t slash = path.find(L'\\', 3); slash != std::wstring::npos;
       slash = path.find(L'\\', slash + 1)) {
    ::CreateDirectoryW(path.substr(0, slash).c_str(), nullptr);
  }
  ::CreateDirectoryW(path.c_str(), nullptr);
}

WIN32_FILE_ATTRIBUTE_DATA Info(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  EXPECT_TRUE(::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) << Narrow(path);
  return data;
}

FILETIME Time(ULONGLONG value) {
  return FILETIME{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}

ULONGLONG Value(const FILETIME& time) {
  return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

void SetDirectoryTimes(const std::wstring& path, ULONGLONG access, ULONGLONG write) {
  HANDLE dir = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(dir, INVALID_HANDLE_VALUE) << Narrow(path);
  FILETIME a = Time(access), w = Time(write);
  EXPECT_TRUE(::SetFileTime(dir, nullptr, &a, &w));
  ::CloseHandle(dir);
}

// The device name behind C:, from the Win32 API.
std::wstring DeviceOfDriveC() {
  wchar_t target[512] = {};
  EXPECT_NE(::QueryDosDeviceW(L"C:", target, 512), 0u);
  return target;
}

DWORD EmptyNetwork(Storage::NetworkConnectionMap&, NETRESOURCEW*) { return ERROR_NO_NETWORK; }

DWORD OneMappedShare(Storage::NetworkConnectionMap& connections, NETRESOURCEW*) {
  connections[L"Z:"] = L"\\\\Server\\Share";
  return NO_ERROR;
}

DWORD DataShare(Storage::NetworkConnectionMap& connections, NETRESOURCEW*) {
  connections[L"Y:"] = L"\\\\srv\\data";
  return NO_ERROR;
}

std::wstring WithNul(const std::wstring& before, const std::wstring& after) {
  return before + std::wstring(1, L'\0') + after;
}

bool IsDirectory(const std::wstring& path) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Whether the system opens a link itself when asked to (a handle opened with
// FILE_FLAG_OPEN_REPARSE_POINT then carries the reparse-point attribute).
// Wine opens the link's target instead.
bool OpensLinkItself(const std::wstring& link) {
  HANDLE file = ::CreateFileW(
      link.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  bool reparse = ::GetFileInformationByHandle(file, &info) &&
                 (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  ::CloseHandle(file);
  return reparse;
}

// A directory with symbolic links to a file, to an empty directory, to a file
// of the same name elsewhere and to a directory with a file in it:
//   keep.txt, keepdir\, other\same.txt, through\inner.txt,
//   file-link -> keep.txt, dir-link -> keepdir, same.txt -> other\same.txt,
//   through-link -> through.
// Wine cannot make links, so under Wine they come from tests/storage/Fixture.cmake,
// run on the build machine before the tests (KVLO_FIXTURE_DIR, a Unix path);
// elsewhere they are made here where the system allows it.
class CLinkSet {
 public:
  CLinkSet() {
    m_path = FixtureLinks();
    if (!m_path.empty()) {
      m_ready = Listed(m_path + L"file-link");
      return;
    }
    m_scratch = std::make_unique<CScratchDir>();
    m_path = m_scratch->Path();
    ::CreateDirectoryW((m_path + L"keepdir").c_str(), nullptr);
    ::CreateDirectoryW((m_path + L"other").c_str(), nullptr);
    ::CreateDirectoryW((m_path + L"through").c_str(), nullptr);
    KVLOTest::WriteBytes(m_path + L"keep.txt", "keep");
    KVLOTest::WriteBytes(m_path + L"other\\same.txt", "same");
    KVLOTest::WriteBytes(m_path + L"through\\inner.txt", "inner");
    m_ready = Link(L"file-link", L"keep.txt", false) && Link(L"dir-link", L"keepdir", true) &&
              Link(L"same.txt", L"other\\same.txt", false) &&
              Link(L"through-link", L"through", true);
  }

  bool Ready() const { return m_ready; }
  const std::wstring& Path() const { return m_path; }

 private:
  static std::wstring FixtureLinks() {
#ifdef KVLO_FIXTURE_DIR
    using ToDosName = WCHAR*(CDECL*)(const char*);
    auto toDos = reinterpret_cast<ToDosName>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
    if (toDos == nullptr) return {};
    WCHAR* dos = toDos(KVLO_FIXTURE_DIR "/links");
    if (dos == nullptr) return {};
    std::wstring path = dos;
    ::HeapFree(::GetProcessHeap(), 0, dos);
    return path + L"\\";
#else
    return {};
#endif
  }

  bool Link(const wchar_t* name, const wchar_t* target, bool directory) {
    constexpr DWORD kAllowUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
    DWORD flags = (directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | kAllowUnprivileged;
    std::wstring link = m_path + name;
    return ::CreateSymbolicLinkW(link.c_str(), target, flags) && OpensLinkItself(link);
  }

  std::unique_ptr<CScratchDir> m_scratch;
  std::wstring m_path;
  bool m_ready = false;
};

}  // namespace

TEST(StoragePaths, DosPathToNtPathForms) {
  struct Case {
    std::wstring in, out;
  } cases[] = {
      {L"\\Device\\HarddiskVolume3\\Data\\a.txt", L"\\Device\\HarddiskVolume3\\Data\\a.txt"},
      {L"\\DEVICE\\HARDDISKVOLUME3\\x", L"\\DEVICE\\HARDDISKVOLUME3\\x"},
      {L"\\DeViCe\\x", L"\\DeViCe\\x"},
      {L"\\??\\C:\\Data", L"\\??\\C:\\Data"},
      {L"\\??\\UNC\\srv\\sh\\d", L"\\??\\UNC\\srv\\sh\\d"},
      {L"\"\\??\\C:\\Data\"", L"\\??\\C:\\Data"},
      {L"C:\\Data\\x", L"\\??\\C:\\Data\\x"},
      {L"\"C:\\Data\\x\"", L"\\??\\C:\\Data\\x"},
      {L"\\\\srv\\sh\\x", L"\\??\\UNC\\srv\\sh\\x"},
      {L"\\\\?\\" + std::wstring(kGuid) + L"\\Data", L"\\??\\" + std::wstring(kGuid) + L"\\Data"},
      // The runtime cannot convert an empty path: the DOS-device prefix alone.
      {L"\"\"", L"\\??\\"},
  };
  for (const Case& c : cases) {
    UNICODE_STRING nt{};
    ASSERT_EQ(Storage::DosPathToNtPath(c.in.c_str(), &nt), STATUS_SUCCESS) << Narrow(c.in);
    EXPECT_EQ(std::wstring(nt.Buffer, nt.Length / sizeof(wchar_t)), c.out) << Narrow(c.in);
    ::RtlFreeUnicodeString(&nt);
  }

  // The runtime's conversion hands out the file part and clears the relative name.
  UNICODE_STRING nt{};
  const wchar_t* filePart = L"stale";
  KVLO_RTL_RELATIVE_NAME_U relative;
  std::memset(&relative, 0xAB, sizeof(relative));
  ASSERT_EQ(Storage::DosPathToNtPath(L"\\\\srv\\sh\\a.txt", &nt, &filePart, &relative), 0);
  ::RtlFreeUnicodeString(&nt);
  ASSERT_NE(filePart, nullptr);
  EXPECT_STREQ(filePart, L"a.txt");
  EXPECT_EQ(relative.RelativeName.Length, 0);
  EXPECT_EQ(relative.ContainingDirectory, nullptr);
  ASSERT_EQ(Storage::DosPathToNtPath(L"C:\\a.txt", &nt, &filePart), 0);
  ::RtlFreeUnicodeString(&nt);
  EXPECT_EQ(filePart, nullptr);

  EXPECT_EQ(Storage::DosPathToNtPath(nullptr, &nt), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Storage::DosPathToNtPath(L"C:\\x", nullptr), STATUS_INVALID_PARAMETER);

  std::wstring out = L"untouched";
  EXPECT_EQ(Storage::ToNtPath(L"", out), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(out, L"untouched");
  EXPECT_EQ(Storage::ToNtPath(L"c:\\x", out), STATUS_SUCCESS);
  EXPECT_EQ(out, L"\\??\\c:\\x");
}

// A failed conversion is a failure, not an empty path that reads as success.
TEST(StoragePaths, ConversionFailuresAreReported) {
  // The NT form does not fit a counted string (32,767 characters).
  const std::wstring tooLong = L"C:\\" + std::wstring(40000, L'a');
  UNICODE_STRING nt{};
  EXPECT_EQ(Storage::DosPathToNtPath(tooLong.c_str(), &nt), STATUS_NAME_TOO_LONG);
  EXPECT_EQ(nt.Buffer, nullptr);
  std::wstring out = L"untouched";
  EXPECT_EQ(Storage::ToNtPath(tooLong, out), STATUS_NAME_TOO_LONG);
  EXPECT_EQ(out, L"untouched");
  std::wstring device = tooLong;
  EXPECT_EQ(Storage::DetectDeviceName(device), STATUS_NAME_TOO_LONG);
  EXPECT_EQ(device, tooLong);
  // The conversion would cut a path at an embedded NUL.
  EXPECT_EQ(Storage::ToNtPath(WithNul(L"C:\\keep.txt", L".old"), out), STATUS_OBJECT_NAME_INVALID);
  EXPECT_EQ(out, L"untouched");
}

// One classifier answers for the three functions: for every form with a
// volume part the root and the stripped path make the whole path again, and
// the split rest is the stripped path behind its backslash (the partition of
// a disk path also belongs to the volume there). A path without a volume part
// is its own root, strips to nothing and splits into all of itself.
TEST(StoragePaths, VolumeRootStripAndSplitPerForm) {
  using Storage::PathForm;
  const std::wstring guid = kGuid;
  struct Case {
    std::wstring path;
    PathForm form;
    std::wstring root, stripped, rest;
  } cases[] = {
      {L"\\Device\\HarddiskVolume3\\Data\\a.txt", PathForm::kVolumeDevice,
       L"\\Device\\HarddiskVolume3", L"\\Data\\a.txt", L"Data\\a.txt"},
      {L"\\Device\\HarddiskDmVolumes\\PhysicalDmVolumes\\BlockVolume2\\Data",
       PathForm::kVolumeDevice, L"\\Device\\HarddiskDmVolumes\\PhysicalDmVolumes\\BlockVolume2",
       L"\\Data", L"Data"},
      {L"\\Device\\HarddiskVolumeShadowCopy4\\Users\\x", PathForm::kVolumeDevice,
       L"\\Device\\HarddiskVolumeShadowCopy4", L"\\Users\\x", L"Users\\x"},
      {L"\\Device\\Harddisk0\\Partition1\\Data", PathForm::kDiskPartition, L"\\Device\\Harddisk0",
       L"\\Partition1\\Data", L"Data"},
      // Upper-cased paths keep their form.
      {L"\\DEVICE\\HARDDISKVOLUME3\\DATA", PathForm::kVolumeDevice, L"\\DEVICE\\HARDDISKVOLUME3",
       L"\\DATA", L"DATA"},
      {L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume3\\Data", PathForm::kVolumeDevice,
       L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume3", L"\\Data", L"Data"},
      {L"\\\\?\\" + guid + L"\\Data", PathForm::kVolumeGuid, L"\\\\?\\" + guid, L"\\Data", L"Data"},
      {L"\\??\\" + guid + L"\\Data", PathForm::kVolumeGuid, L"\\??\\" + guid, L"\\Data", L"Data"},
      {L"\\\\?\\" + guid + L"\\", PathForm::kVolumeGuid, L"\\\\?\\" + guid, L"\\", L""},
      {L"\\??\\C:\\Data\\x", PathForm::kDrive, L"\\??\\C:", L"\\Data\\x", L"Data\\x"},
      {L"\\\\?\\C:\\Data\\x", PathForm::kDrive, L"\\\\?\\C:", L"\\Data\\x", L"Data\\x"},
      {L"\\\\.\\C:\\Data\\x", PathForm::kDrive, L"\\\\.\\C:", L"\\Data\\x", L"Data\\x"},
      {L"\\??\\C:", PathForm::kDrive, L"\\??\\C:", L"", L""},
      {L"\\??\\UNC\\srv\\sh\\d", PathForm::kDosUnc, L"\\??\\UNC\\srv\\sh", L"\\d", L"d"},
      {L"\\\\?\\UNC\\srv\\sh\\d", PathForm::kDosUnc, L"\\\\?\\UNC\\srv\\sh", L"\\d", L"d"},
      {L"\\??\\PhysicalDrive0\\x", PathForm::kDosDevice, L"\\??\\PhysicalDrive0", L"\\x", L"x"},
      {L"\\Device\\LanmanRedirector\\srv\\sh\\d", PathForm::kRedirector,
       L"\\Device\\LanmanRedirector\\srv\\sh", L"\\d", L"d"},
      {L"C:\\Data\\x", PathForm::kDrive, L"C:", L"\\Data\\x", L"Data\\x"},
      {L"C:Data\\x", PathForm::kDrive, L"C:", L"Data\\x", L"Data\\x"},
      // Without a network connection a share path's root is its server.
      {L"\\\\srv\\sh\\x", PathForm::kUnc, L"\\\\srv", L"\\sh\\x", L"sh\\x"},
      {L"\\Data\\x", PathForm::kNoVolume, L"\\Data\\x", L"", L"\\Data\\x"},
      {L"a.txt", PathForm::kNoVolume, L"a.txt", L"", L"a.txt"},
      {L"", PathForm::kNoVolume, L"", L"", L""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Storage::ClassifyPath(c.path).form, c.form) << Narrow(c.path);
    std::wstring root = L"stale";
    EXPECT_TRUE(Storage::GetVolumeRoot(c.path, root, &EmptyNetwork));
    EXPECT_EQ(root, c.root) << Narrow(c.path);
    std::wstring stripped = c.path;
    EXPECT_TRUE(Storage::StripVolumeRoot(stripped));
    EXPECT_EQ(stripped, c.stripped) << Narrow(c.path);
    std::wstring rest = L"stale";
    EXPECT_TRUE(Storage::SplitVolumePath(c.path, false, rest));
    EXPECT_EQ(rest, c.rest) << Narrow(c.path);
    if (c.form != PathForm::kNoVolume) {
      EXPECT_EQ(c.root + c.stripped, c.path);
      if (c.form != PathForm::kDiskPartition) {
        bool slash = !c.stripped.empty() && c.stripped[0] == L'\\';
        EXPECT_EQ(slash ? c.stripped.substr(1) : c.stripped, c.rest) << Narrow(c.path);
      }
    }
  }

  std::wstring name;
  EXPECT_TRUE(Storage::SplitVolumePath(L"a.txt", true, name));
  EXPECT_EQ(name, L"a.txt");
  EXPECT_TRUE(Storage::SplitVolumePath(L"\\??\\C:\\Data\\a.txt", true, name));
  EXPECT_EQ(name, L"a.txt");
  EXPECT_TRUE(Storage::SplitVolumePath(L"\\??\\C:\\Data\\", true, name));
  EXPECT_EQ(name, L"");
}

TEST(StoragePaths, VolumeRootOfMappedShareIsItsRemoteName) {
  std::wstring root;
  EXPECT_TRUE(Storage::GetVolumeRoot(L"\\\\server\\share\\x", root, &OneMappedShare));
  EXPECT_EQ(root, L"\\\\Server\\Share");
  EXPECT_TRUE(Storage::GetVolumeRoot(L"\\\\other\\share\\x", root, &OneMappedShare));
  EXPECT_EQ(root, L"\\\\other");
  // The stripping does not consult the network.
  std::wstring path = L"\\\\server\\share\\x";
  EXPECT_TRUE(Storage::StripVolumeRoot(path));
  EXPECT_EQ(path, L"\\share\\x");
}

// The remote name of a connection is the root only of paths on that share:
// it must be followed by a backslash or the end.
TEST(StoragePaths, VolumeRootOfShareEndsAtABackslash) {
  struct Case {
    const wchar_t* path;
    const wchar_t* root;
  } cases[] = {
      {L"\\\\srv\\data\\x", L"\\\\srv\\data"}, {L"\\\\SRV\\DATA", L"\\\\srv\\data"},
      {L"\\\\srv\\data\\", L"\\\\srv\\data"},  {L"\\\\srv\\data2\\x", L"\\\\srv"},
      {L"\\\\srv\\database\\x", L"\\\\srv"},
  };
  for (const Case& c : cases) {
    std::wstring root;
    EXPECT_TRUE(Storage::GetVolumeRoot(c.path, root, &DataShare));
    EXPECT_EQ(root, c.root) << Narrow(c.path);
  }
  // Without a network enumeration the server is the root.
  std::wstring root;
  EXPECT_TRUE(Storage::GetVolumeRoot(L"\\\\srv\\data\\x", root, nullptr));
  EXPECT_EQ(root, L"\\\\srv");
}

TEST(Storage, ExistenceAndAttributes) {
  CScratchDir dir;
  std::wstring file = dir / L"a.txt";
  ASSERT_TRUE(KVLOTest::WriteBytes(file, "abc"));
  ASSERT_TRUE(::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(::CreateDirectoryW((dir / L"sub").c_str(), nullptr));

  EXPECT_TRUE(Storage::PathExists(Nt(file), false));
  EXPECT_TRUE(Storage::PathExists(file, false));
  EXPECT_TRUE(Storage::PathExists(Nt(dir / L"sub"), false));
  EXPECT_TRUE(Storage::PathExists(Nt(dir / L"sub\\"), false));
  EXPECT_FALSE(Storage::PathExists(Nt(dir / L"missing"), true));
  EXPECT_FALSE(Storage::PathExists(Nt(dir / L"missing\\a.txt"), true));
  EXPECT_FALSE(Storage::PathExists(L"", true));

  ULONG attributes = 0;
  ASSERT_EQ(Storage::GetAttributes(Nt(file), &attributes), STATUS_SUCCESS);
  EXPECT_EQ(
      attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY),
      static_cast<ULONG>(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));
  ASSERT_EQ(Storage::GetAttributes(Nt(dir / L"sub"), &attributes), STATUS_SUCCESS);
  EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);
  attributes = 77;
  EXPECT_EQ(Storage::GetAttributes(Nt(dir / L"missing"), &attributes),
            STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(attributes, 77u);
  EXPECT_EQ(Storage::GetAttributes(Nt(file), nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Storage::GetAttributes(L"", &attributes), STATUS_INVALID_PARAMETER);
}

TEST(Storage, FileLockedElsewhereStillExists) {
  CScratchDir dir;
  std::wstring file = dir / L"locked.txt";
  HANDLE locked = ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(locked, INVALID_HANDLE_VALUE);
  // Reading is refused with a sharing violation...
  HANDLE reader = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(reader, INVALID_HANDLE_VALUE);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  // ...but the file exists for the caller that lets a locked file count, and
  // the attribute query is not subject to the sharing rules at all.
  EXPECT_TRUE(Storage::PathExists(Nt(file), true));
  EXPECT_TRUE(Storage::PathExists(Nt(file), false));
  ULONG attributes = 0;
  EXPECT_EQ(Storage::GetAttributes(Nt(file), &attributes), STATUS_SUCCESS);
  ::CloseHandle(locked);
}

TEST(Storage, CreateCompletePathBuildsChainBelowBase) {
  CScratchDir dir;
  const std::wstring base = Nt(dir.Path());

  EXPECT_EQ(Storage::CreateCompletePath(base + L"B\\C\\", &base, nullptr, L""), STATUS_SUCCESS);
  EXPECT_TRUE(::GetFileAttributesW((dir / L"B\\C").c_str()) & FILE_ATTRIBUTE_DIRECTORY);
  // Already there: nothing to do.
  EXPECT_EQ(Storage::CreateCompletePath(base + L"B\\C\\", &base, nullptr, L""), STATUS_SUCCESS);

  // A file target: its directories are made, the file is left to the caller,
  // and the result says the path is not complete.
  EXPECT_EQ(Storage::CreateCompletePath(base + L"B\\D\\E\\a.txt", &base, nullptr, L""),
            STATUS_OBJECT_PATH_INVALID);
  EXPECT_TRUE(::GetFileAttributesW((dir / L"B\\D\\E").c_str()) & FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_FALSE(KVLOTest::FileExists(dir / L"B\\D\\E\\a.txt"));

  // Without a base a \??\X:\ target is scanned from behind its drive.
  EXPECT_EQ(Storage::CreateCompletePath(base + L"F\\G\\", nullptr, nullptr, L""), STATUS_SUCCESS);
  EXPECT_TRUE(::GetFileAttributesW((dir / L"F\\G").c_str()) & FILE_ATTRIBUTE_DIRECTORY);
  // A target whose existing part cannot be told is refused.
  EXPECT_EQ(Storage::CreateCompletePath(L"relative\\x\\", nullptr, nullptr, L""),
            STATUS_OBJECT_PATH_INVALID);
  EXPECT_EQ(Storage::CreateCompletePath(L"", &base, nullptr, L""), STATUS_INVALID_PARAMETER);
}

// Every form of a path names the same directories: the target (and the base)
// are converted before anything is created.
TEST(Storage, CreateCompletePathTreatsEveryFormAlike) {
  CScratchDir dir;
  const std::wstring ntBase = Nt(dir.Path());
  const std::wstring prefixes[] = {L"\\??\\", L"\\\\?\\", L"\\\\.\\", L""};
  int n = 0;
  for (const std::wstring& prefix : prefixes) {
    const std::wstring base = prefix + dir.Path();
    const std::wstring sub = L"f" + std::to_wstring(n++);
    EXPECT_EQ(Storage::CreateCompletePath(base + sub + L"\\a\\", nullptr, nullptr, L""),
              STATUS_SUCCESS)
        << Narrow(base);
    EXPECT_EQ(Storage::CreateCompletePath(base + sub + L"\\b\\c\\", &base, nullptr, L""),
              STATUS_SUCCESS)
        << Narrow(base);
    // A base in another form than the target.
    EXPECT_EQ(Storage::CreateCompletePath(base + sub + L"\\d\\", &ntBase, nullptr, L""),
              STATUS_SUCCESS)
        << Narrow(base);
    for (const wchar_t* made : {L"\\a", L"\\b\\c", L"\\d"}) {
      EXPECT_TRUE(IsDirectory(dir / (sub + made))) << Narrow(base + sub + made);
    }
  }
  // What a current directory would decide is refused.
  for (const wchar_t* target : {L"relative\\x\\", L"\\rooted\\x\\", L"C:drive-relative\\x\\"}) {
    EXPECT_EQ(Storage::CreateCompletePath(target, nullptr, nullptr, L""),
              STATUS_OBJECT_PATH_INVALID)
        << Narrow(target);
  }
}

TEST(Storage, CreateCompletePathCarriesSourceDirectoryTimes) {
  CScratchDir dir;
  // Source: <scratch>\src\Outer\Mid\Inner\a.txt, on C: like everything here.
  const std::wstring source = dir / L"src\\Outer\\Mid\\Inner\\a.txt";
  MakeDirectories(dir / L"src\\Outer\\Mid\\Inner");
  ASSERT_TRUE(KVLOTest::WriteBytes(source, "x"));
  constexpr ULONGLONG kDay = 864000000000ull;
  constexpr ULONGLONG k2001 = 126227808000000000ull;
  SetDirectoryTimes(dir / L"src\\Outer", k2001 + 1 * kDay, k2001 + 2 * kDay);
  SetDirectoryTimes(dir / L"src\\Outer\\Mid", k2001 + 3 * kDay, k2001 + 4 * kDay);
  SetDirectoryTimes(dir / L"src\\Outer\\Mid\\Inner", k2001 + 5 * kDay, k2001 + 6 * kDay);
  ASSERT_TRUE(::SetFileAttributesW((dir / L"src\\Outer").c_str(), FILE_ATTRIBUTE_HIDDEN));
  ASSERT_TRUE(
      ::SetFileAttributesW((dir / L"src\\Outer\\Mid\\Inner").c_str(), FILE_ATTRIBUTE_HIDDEN));

  // Target: <scratch>\dst\ + Backup\ + the source path behind "C:\". The
  // mirrored Outer exists already; Mid and Inner are created.
  const std::wstring base = Nt(dir / L"dst\\");
  const std::wstring relative = source.substr(3);
  const std::wstring mirror =
      dir / L"dst\\Backup\\" + relative.substr(0, relative.rfind(L'\\') + 1);
  const std::wstring outer = mirror.substr(0, mirror.find(L"\\Outer\\") + 7);
  MakeDirectories(outer.substr(0, outer.size() - 1));

  EXPECT_EQ(Storage::CreateCompletePath(base + L"Backup\\" + relative, &base, &source, L"Backup"),
            STATUS_OBJECT_PATH_INVALID);

  for (const wchar_t* level : {L"Outer\\Mid", L"Outer\\Mid\\Inner"}) {
    WIN32_FILE_ATTRIBUTE_DATA created = Info(outer.substr(0, outer.size() - 6) + level);
    WIN32_FILE_ATTRIBUTE_DATA original = Info(dir / L"src\\" + level);
    EXPECT_EQ(Value(created.ftLastWriteTime), Value(original.ftLastWriteTime)) << Narrow(level);
    EXPECT_EQ(Value(created.ftLastAccessTime), Value(original.ftLastAccessTime)) << Narrow(level);
    EXPECT_EQ(created.dwFileAttributes, original.dwFileAttributes) << Narrow(level);
  }
  // The directory that existed keeps its own attributes and times.
  WIN32_FILE_ATTRIBUTE_DATA existing = Info(outer);
  EXPECT_FALSE(existing.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN);
  EXPECT_NE(Value(existing.ftLastWriteTime), k2001 + 2 * kDay);
}

TEST(Storage, DeleteFileWhateverItsAttributes) {
  CScratchDir dir;
  std::wstring file = dir / L"ro.txt";
  ASSERT_TRUE(KVLOTest::WriteBytes(file, "abc"));
  ASSERT_TRUE(::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(Storage::DeleteFile(Nt(file)), STATUS_SUCCESS);
  EXPECT_FALSE(KVLOTest::FileExists(file));
  // Gone already, also together with its directory.
  EXPECT_EQ(Storage::DeleteFile(Nt(file)), STATUS_SUCCESS);
  EXPECT_EQ(Storage::DeleteFile(Nt(dir / L"missing\\x.txt")), STATUS_SUCCESS);

  ASSERT_TRUE(::CreateDirectoryW((dir / L"empty").c_str(), nullptr));
  ASSERT_TRUE(::SetFileAttributesW((dir / L"empty").c_str(),
                                   FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(Storage::DeleteFile(Nt(dir / L"empty\\")), STATUS_SUCCESS);
  EXPECT_FALSE(KVLOTest::FileExists(dir / L"empty"));
  ASSERT_TRUE(::CreateDirectoryW((dir / L"empty2").c_str(), nullptr));
  EXPECT_EQ(Storage::DeleteFile(Nt(dir / L"empty2")), STATUS_SUCCESS);
  EXPECT_FALSE(KVLOTest::FileExists(dir / L"empty2"));

  EXPECT_EQ(Storage::DeleteFile(L""), STATUS_INVALID_PARAMETER);
}

TEST(Storage, DeleteFileFailureIsLoggedAndKeepsAttributes) {
  ASSERT_EQ(KVLO::CLogFile::Instance().Open(), STATUS_SUCCESS);
  CScratchDir dir;
  std::wstring full = dir / L"full";
  ASSERT_TRUE(::CreateDirectoryW(full.c_str(), nullptr));
  ASSERT_TRUE(KVLOTest::WriteBytes(full + L"\\a.txt", "abc"));
  ASSERT_TRUE(::SetFileAttributesW(full.c_str(), FILE_ATTRIBUTE_HIDDEN));
  size_t before = CountContaining(MyStorageLogLines(), L") DeleteFile() failed c0000101");

  EXPECT_EQ(Storage::DeleteFile(Nt(full)), STATUS_DIRECTORY_NOT_EMPTY);
  EXPECT_TRUE(KVLOTest::FileExists(full + L"\\a.txt"));
  EXPECT_TRUE(::GetFileAttributesW(full.c_str()) & FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(CountContaining(MyStorageLogLines(), L") DeleteFile() failed c0000101"), before + 1);
}

// A path with a NUL in it is refused before anything is touched: cut at the
// NUL it would name another file.
TEST(Storage, PathsWithEmbeddedNulAreRefused) {
  CScratchDir dir;
  const std::wstring keep = dir / L"keep.txt";
  ASSERT_TRUE(KVLOTest::WriteBytes(keep, "keep"));
  const std::wstring cut = WithNul(Nt(keep), L".old");

  EXPECT_EQ(Storage::DeleteFile(cut), STATUS_OBJECT_NAME_INVALID);
  EXPECT_TRUE(KVLOTest::FileExists(keep));
  ULONG attributes = 0;
  EXPECT_EQ(Storage::GetAttributes(cut, &attributes), STATUS_OBJECT_NAME_INVALID);
  EXPECT_FALSE(Storage::PathExists(cut, true));
  EXPECT_EQ(Storage::CreateCompletePath(WithNul(Nt(dir / L"new"), L"\\x\\"), nullptr, nullptr, L""),
            STATUS_OBJECT_NAME_INVALID);
  EXPECT_FALSE(KVLOTest::FileExists(dir / L"new"));
  std::wstring device = cut;
  EXPECT_EQ(Storage::DetectDeviceName(device), STATUS_OBJECT_NAME_INVALID);
  wchar_t letter = L'?';
  EXPECT_EQ(Storage::GetDriveLetterFromMountMgr(WithNul(L"\\??\\C:", L""), &letter),
            STATUS_OBJECT_NAME_INVALID);
  EXPECT_EQ(letter, 0);
  std::wstring stripped = cut;
  EXPECT_FALSE(Storage::StripVolumeRoot(stripped));
  EXPECT_EQ(stripped, cut);
  std::wstring rest;
  EXPECT_FALSE(Storage::SplitVolumePath(cut, false, rest));
}

// Deleting a link deletes the link, never what it points to; attributes are
// cleared on the link alone. Where the system opens a link's target even when
// asked for the link itself (Wine), the delete is refused and both stay.
TEST(StorageLinks, DeletingALinkLeavesItsTarget) {
  CLinkSet links;
  if (!links.Ready()) GTEST_SKIP() << "symbolic links cannot be made here";
  const std::wstring& d = links.Path();
  ASSERT_TRUE(::SetFileAttributesW((d + L"keep.txt").c_str(), FILE_ATTRIBUTE_READONLY));
  const bool linksOpenThemselves = OpensLinkItself(d + L"file-link");

  struct Case {
    const wchar_t* link;
    const wchar_t* target;
  } cases[] = {
      {L"file-link", L"keep.txt"},
      {L"dir-link", L"keepdir"},
      {L"same.txt", L"other\\same.txt"},
  };
  for (const Case& c : cases) {
    NTSTATUS status = Storage::DeleteFile(Nt(d + c.link));
    EXPECT_TRUE(KVLOTest::FileExists(d + c.target)) << Narrow(c.target) << " was deleted";
    if (linksOpenThemselves) {
      EXPECT_EQ(status, STATUS_SUCCESS) << Narrow(c.link);
      EXPECT_FALSE(Listed(d + c.link)) << Narrow(c.link);
    } else {
      EXPECT_EQ(status, STATUS_REPARSE_POINT_NOT_RESOLVED) << Narrow(c.link);
      EXPECT_TRUE(Listed(d + c.link)) << Narrow(c.link);
    }
  }
  EXPECT_TRUE(::GetFileAttributesW((d + L"keep.txt").c_str()) & FILE_ATTRIBUTE_READONLY);
  const std::vector<unsigned char> kept = KVLOTest::ReadBytes(d + L"keep.txt");
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "keep");
  EXPECT_TRUE(IsDirectory(d + L"keepdir"));

  // What lies in a directory reached through a link is deleted as anywhere else.
  EXPECT_EQ(Storage::DeleteFile(Nt(d + L"through-link\\inner.txt")), STATUS_SUCCESS);
  EXPECT_FALSE(KVLOTest::FileExists(d + L"through\\inner.txt"));
}

// The file id a listing of the open `held` folder gives the entry `name` (as
// a caller of DeleteEntry and DeleteLinkEntry has it); false when not
// listed. Each listing through a handle of its own (Wine answers a restarted
// scan from a handle's first listing).
bool ListedId(HANDLE held, const std::wstring& name, LARGE_INTEGER* id) {
  KVLO::CHandle listing;
  if (KVLO::OpenNtFile(L"", FILE_LIST_DIRECTORY | SYNCHRONIZE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, listing,
                       held) != STATUS_SUCCESS) {
    return false;
  }
  const HANDLE folder = listing.Get();
  std::vector<BYTE> buffer(64 * 1024);
  wchar_t star[] = L"*";
  UNICODE_STRING mask{sizeof(wchar_t), sizeof(star), star};
  for (bool first = true;; first = false) {
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = KVLO::AwaitIo(
        ::NtQueryDirectoryFile(folder, nullptr, nullptr, nullptr, &io, buffer.data(),
                               static_cast<ULONG>(buffer.size()), FileIdBothDirectoryInformation,
                               FALSE, first ? &mask : nullptr, first ? TRUE : FALSE),
        folder, io);
    if (status != STATUS_SUCCESS) return false;
    for (const BYTE* position = buffer.data();;) {
      const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFORMATION*>(position);
      if (std::wstring(entry->FileName, entry->FileNameLength / sizeof(wchar_t)) == name) {
        *id = entry->FileId;
        return true;
      }
      if (entry->NextEntryOffset == 0) break;
      position += entry->NextEntryOffset;
    }
  }
}

// Deletes relative to a folder never reach a link's target: DeleteEntry
// refuses a link (Wine lists and opens a file link as its target, with the
// target's id), DeleteLinkEntry deletes the link itself where it can be
// opened as itself and refuses where it cannot (Wine).
TEST(StorageLinks, EntryDeletesNeverReachALinksTarget) {
  CLinkSet links;
  if (!links.Ready()) GTEST_SKIP() << "symbolic links cannot be made here";
  const std::wstring& d = links.Path();
  const bool linksOpenThemselves = OpensLinkItself(d + L"file-link");
  KVLO::CHandle folder;
  ASSERT_EQ(
      KVLO::OpenNtFile(
          Nt(d), FILE_LIST_DIRECTORY | FILE_TRAVERSE | SYNCHRONIZE,
          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
          FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT, folder),
      STATUS_SUCCESS);
  const struct {
    const wchar_t* link;
    const wchar_t* target;
    bool directory;
  } cases[] = {
      {L"file-link", L"keep.txt", false},
      {L"same.txt", L"other\\same.txt", false},
      {L"dir-link", L"keepdir", true},
  };
  for (const auto& c : cases) {
    LARGE_INTEGER id{};
    ASSERT_TRUE(ListedId(folder.Get(), c.link, &id)) << Narrow(c.link);
    EXPECT_EQ(Storage::DeleteEntry(folder.Get(), c.link, c.directory, &id),
              STATUS_REPARSE_POINT_NOT_RESOLVED)
        << Narrow(c.link);
    EXPECT_TRUE(Listed(d + c.link)) << Narrow(c.link);
    const NTSTATUS status = Storage::DeleteLinkEntry(folder.Get(), c.link, &id);
    EXPECT_EQ(status, linksOpenThemselves ? STATUS_SUCCESS : STATUS_REPARSE_POINT_NOT_RESOLVED)
        << Narrow(c.link);
    EXPECT_EQ(Listed(d + c.link), !linksOpenThemselves) << Narrow(c.link);
    EXPECT_TRUE(KVLOTest::FileExists(d + c.target)) << Narrow(c.target) << " was deleted";
  }
  const std::vector<unsigned char> kept = KVLOTest::ReadBytes(d + L"keep.txt");
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "keep");
  const std::vector<unsigned char> same = KVLOTest::ReadBytes(d + L"other\\same.txt");
  EXPECT_EQ(std::string(same.begin(), same.end()), "same");

  // A plain file is deleted as listed; not once its id is another.
  ASSERT_TRUE(KVLOTest::WriteBytes(d + L"plain.txt", "plain"));
  LARGE_INTEGER id{};
  ASSERT_TRUE(ListedId(folder.Get(), L"plain.txt", &id));
  LARGE_INTEGER other = id;
  ++other.QuadPart;
  EXPECT_EQ(Storage::DeleteEntry(folder.Get(), L"plain.txt", false, &other),
            STATUS_REPARSE_POINT_NOT_RESOLVED);
  EXPECT_TRUE(KVLOTest::FileExists(d + L"plain.txt"));
  EXPECT_EQ(Storage::DeleteLinkEntry(folder.Get(), L"plain.txt", &id),
            STATUS_REPARSE_POINT_NOT_RESOLVED);
  EXPECT_EQ(Storage::DeleteEntry(folder.Get(), L"plain.txt", false, &id), STATUS_SUCCESS);
  EXPECT_FALSE(KVLOTest::FileExists(d + L"plain.txt"));
}

TEST(Storage, VolumeNameOfDriveC) {
  wchar_t buffer[64];
  ASSERT_EQ(Storage::GetVolumeNameForVolumeMountPoint(L"\\??\\c:\\", 50, buffer), STATUS_SUCCESS);
  std::wstring name = buffer;
  wchar_t win32[MAX_PATH] = {};
  if (::GetVolumeNameForVolumeMountPointW(L"C:\\", win32, MAX_PATH)) {
    EXPECT_EQ(name, win32);
  }
  ASSERT_EQ(name.size(), 49u) << Narrow(name);
  EXPECT_EQ(name.substr(0, 11), L"\\\\?\\Volume{");
  EXPECT_EQ(name.substr(47), L"}\\");

  // The volume's device names the same volume.
  ASSERT_EQ(Storage::GetVolumeNameForVolumeMountPoint(DeviceOfDriveC().c_str(), 50, buffer),
            STATUS_SUCCESS);
  EXPECT_EQ(name, buffer);

  // 48 characters, a backslash and the terminating zero need 50.
  std::fill(std::begin(buffer), std::end(buffer), L'#');
  EXPECT_EQ(Storage::GetVolumeNameForVolumeMountPoint(L"\\??\\C:", 49, buffer),
            STATUS_UNSUCCESSFUL);
  EXPECT_EQ(buffer[0], L'#');
  EXPECT_NE(Storage::GetVolumeNameForVolumeMountPoint(L"\\??\\C:\\windows", 64, buffer),
            STATUS_SUCCESS);
  EXPECT_EQ(buffer[0], L'#');
  EXPECT_EQ(Storage::GetVolumeNameForVolumeMountPoint(nullptr, 64, buffer),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Storage::GetVolumeNameForVolumeMountPoint(L"\\??\\C:", 64, nullptr),
            STATUS_INVALID_PARAMETER);
}

// The volume of every form of a volume name: both volume GUID forms, a drive
// in the Win32 and the device forms.
TEST(Storage, VolumeNameOfEveryForm) {
  wchar_t buffer[64];
  ASSERT_EQ(Storage::GetVolumeNameForVolumeMountPoint(L"\\??\\C:", 64, buffer), STATUS_SUCCESS);
  const std::wstring name = buffer;  // \\?\Volume{...}\ and a zero
  ASSERT_EQ(name.size(), 49u);
  const std::wstring guid = name.substr(4, 44);
  for (const std::wstring& form :
       {name, L"\\??\\" + guid, L"\\??\\" + guid + L"\\", std::wstring(L"C:"),
        std::wstring(L"C:\\"), std::wstring(L"\\\\?\\C:\\"), std::wstring(L"\\\\.\\C:")}) {
    std::fill(std::begin(buffer), std::end(buffer), L'#');
    EXPECT_EQ(Storage::GetVolumeNameForVolumeMountPoint(form.c_str(), 64, buffer), STATUS_SUCCESS)
        << Narrow(form);
    EXPECT_EQ(std::wstring(buffer), name) << Narrow(form);
  }
}

TEST(Storage, DeviceNameAndDriveLetterOfDriveC) {
  const std::wstring device = DeviceOfDriveC();
  CScratchDir dir;
  ASSERT_TRUE(KVLOTest::WriteBytes(dir / L"a.txt", "x"));
  for (std::wstring path :
       {std::wstring(L"\\??\\C:\\windows"), std::wstring(L"C:\\windows"), Nt(dir / L"a.txt"),
        std::wstring(L"\\??\\C:\\"), std::wstring(L"\\??\\C:"), device + L"\\windows"}) {
    std::wstring input = path;
    EXPECT_EQ(Storage::DetectDeviceName(path), STATUS_SUCCESS) << Narrow(input);
    EXPECT_EQ(path, device) << Narrow(input);
  }
  std::wstring empty;
  EXPECT_EQ(Storage::DetectDeviceName(empty), STATUS_INVALID_PARAMETER);

  wchar_t letter = L'?';
  EXPECT_EQ(Storage::GetDriveLetterFromMountMgr(device, &letter), STATUS_SUCCESS);
  EXPECT_EQ(letter, L'C');
  wchar_t volume[64];
  ASSERT_EQ(Storage::GetVolumeNameForVolumeMountPoint(L"\\??\\C:", 64, volume), STATUS_SUCCESS);
  letter = L'?';
  EXPECT_EQ(Storage::GetDriveLetterFromMountMgr(volume, &letter), STATUS_SUCCESS);
  EXPECT_EQ(letter, L'C');

  letter = L'?';
  EXPECT_NE(Storage::GetDriveLetterFromMountMgr(L"\\Device\\HarddiskVolume999", &letter),
            STATUS_SUCCESS);
  EXPECT_EQ(letter, 0);
  letter = L'?';
  EXPECT_EQ(Storage::GetDriveLetterFromMountMgr(L"", &letter), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(letter, 0);
}

// The drive letter comes from the mount manager's points for volume names in
// every form; a path into a volume, a relative path and a network path are
// no volume names.
TEST(Storage, DriveLetterAnswersForVolumeNamesOnly) {
  const std::wstring device = DeviceOfDriveC();
  wchar_t buffer[64];
  ASSERT_EQ(Storage::GetVolumeNameForVolumeMountPoint(L"\\??\\C:", 64, buffer), STATUS_SUCCESS);
  const std::wstring volume = buffer;  // \\?\Volume{...}\ and a zero
  const std::wstring guid = volume.substr(4, 44);
  for (const std::wstring& name :
       {device, device + L"\\", L"\\\\?\\GLOBALROOT" + device, volume, L"\\??\\" + guid,
        std::wstring(L"\\??\\C:"), std::wstring(L"\\??\\C:\\"), std::wstring(L"C:"),
        std::wstring(L"C:\\")}) {
    wchar_t letter = L'?';
    EXPECT_EQ(Storage::GetDriveLetterFromMountMgr(name, &letter), STATUS_SUCCESS) << Narrow(name);
    EXPECT_EQ(letter, L'C') << Narrow(name);
  }
  for (const std::wstring& name :
       {std::wstring(L"windows"), std::wstring(L"\\windows"), std::wstring(L"C:windows"),
        std::wstring(L"C:\\windows"), std::wstring(L"\\??\\C:\\windows"), device + L"\\windows",
        volume + L"windows", std::wstring(L"\\\\srv\\share"),
        std::wstring(L"\\??\\UNC\\srv\\share")}) {
    wchar_t letter = L'?';
    EXPECT_EQ(Storage::GetDriveLetterFromMountMgr(name, &letter), STATUS_OBJECT_NAME_INVALID)
        << Narrow(name);
    EXPECT_EQ(letter, 0) << Narrow(name);
  }
}

// A drive letter is only read, never requested: asking for the next drive
// letter would give a volume without one the next free letter. The answer
// comes from the mount points alone, so a successful query leaves no trace of
// another request (or of a fallback from one) in the log.
TEST(Storage, DriveLetterQueryAssignsNothing) {
  ASSERT_EQ(KVLO::CLogFile::Instance().Open(), STATUS_SUCCESS);
  const size_t before = MyStorageLogLines().size();
  wchar_t letter = L'?';
  EXPECT_EQ(Storage::GetDriveLetterFromMountMgr(DeviceOfDriveC(), &letter), STATUS_SUCCESS);
  EXPECT_EQ(letter, L'C');
  const std::vector<std::wstring> lines = MyStorageLogLines();
  EXPECT_EQ(lines.size(), before) << Narrow(lines.empty() ? L"" : lines.back());
}

TEST(Storage, UnsupportedQueriesFallBackWithOneLogLinePerCall) {
  ASSERT_EQ(KVLO::CLogFile::Instance().Open(), STATUS_SUCCESS);
  // Does this platform answer the mount-device query on a volume?
  HANDLE volume = ::CreateFileW(L"\\\\.\\C:", 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(volume, INVALID_HANDLE_VALUE);
  BYTE reply[1024];
  DWORD returned = 0;
  bool deviceQueryWorks =
      ::DeviceIoControl(volume, 0x004D0008, nullptr, 0, reply, sizeof(reply), &returned, nullptr);
  DWORD deviceQueryError = ::GetLastError();
  ::CloseHandle(volume);
  if (!deviceQueryWorks && deviceQueryError != ERROR_NOT_SUPPORTED) {
    GTEST_SKIP() << "mount-device query fails with " << deviceQueryError;
  }

  CScratchDir dir;
  // Several ancestors of this file are asked before the volume answers.
  const std::wstring file = Nt(dir / L"a\\b\\c.txt");
  MakeDirectories(dir / L"a\\b");
  // The log is shared by every test program and kept between runs, and thread
  // ids come again: only the lines this call adds count.
  const std::wstring fallback =
      L") DetectDeviceName() IOCTL_MOUNTDEV_QUERY_DEVICE_NAME c00000bb, "
      L"answered from the object namespace";
  const size_t before = CountContaining(MyStorageLogLines(), fallback);
  for (int call = 0; call < 2; ++call) {
    std::wstring path = file;
    ASSERT_EQ(Storage::DetectDeviceName(path), STATUS_SUCCESS);
  }

  // One line per call, however many ancestors fell back.
  EXPECT_EQ(CountContaining(MyStorageLogLines(), fallback), before + (deviceQueryWorks ? 0u : 2u));
}

TEST(Storage, NetworkConnectionsReportTheProvider) {
  HANDLE enumeration = nullptr;
  DWORD provider = ::WNetOpenEnumW(RESOURCE_CONNECTED, RESOURCETYPE_DISK, 0, nullptr, &enumeration);
  if (provider == NO_ERROR) ::WNetCloseEnum(enumeration);

  Storage::NetworkConnectionMap connections;
  DWORD result = Storage::EnumNetworkConnections(connections);
  EXPECT_EQ(result, provider);
  if (provider != NO_ERROR) {
    EXPECT_TRUE(connections.empty());
  }
}
