// The source walk on a folder holding directory links: a link below the root
// is logged and never followed, whether it leads out of the source, deeper
// into it or back to it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "devices/VSSWorker.h"
#include "files/CalculateThread.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace {

// The fixture's source folder, as drive C: sees it (see Fixture.cmake):
//   source\keep.txt (4 bytes), source\sub\inner.txt (5 bytes),
//   source\dir-link -> ..\outside, source\sub\deep-link -> ..\..\outside,
//   source\loop-link -> . ; outside holds 13 bytes in two files.
// Empty when the links could not be made.
std::wstring FixtureSource() {
  const std::wstring source = L"C:\\kvlo-fixtures\\files\\source";
  const DWORD attributes = ::GetFileAttributesW((source + L"\\dir-link").c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return {};
  }
  return source;
}

TEST(WalkLinksTest, DirectoryLinksBelowTheRootAreLoggedAndNotFollowed) {
  const std::wstring source = FixtureSource();
  if (source.empty()) GTEST_SKIP() << "no directory links (made by tests/files/Fixture.cmake)";
  wchar_t volume[64] = {};
  ASSERT_TRUE(::GetVolumeNameForVolumeMountPointW(L"C:\\", volume, 64));

  KVLOTest::CLogCapture log;
  const KVLO::SourceMap sources{{volume, {source.substr(3) + L"\\*"}}};
  const KVLO::ShadowIndexMap shadows;
  KVLO::CVSSProtectionContainer container;
  std::atomic<uint64_t> total{0};
  KVLO::CCalculateThread calc;
  ASSERT_EQ(calc.InitializeThread(&sources, &container, &shadows, 0, &total), STATUS_SUCCESS);
  EXPECT_EQ(calc.StartUpCalculateMethod(), STATUS_SUCCESS);
  // keep.txt and sub\inner.txt only: nothing reached through a link.
  EXPECT_EQ(total.load(), 9u);

  size_t logged = 0;
  for (const std::wstring& line : log.Lines()) {
    if (line.find(L"REPARSE_POINT or SYMLINK") == std::wstring::npos) continue;
    ++logged;
    std::wstring upper = line;
    for (wchar_t& c : upper) c = static_cast<wchar_t>(::towupper(c));
    const bool named = upper.ends_with(L"\\DIR-LINK") || upper.ends_with(L"\\DEEP-LINK") ||
                       upper.ends_with(L"\\LOOP-LINK");
    EXPECT_TRUE(named) << KVLOTest::Narrow(line);
  }
  EXPECT_EQ(logged, 3u);
  if (HasFailure()) {
    for (const std::wstring& line : log.Lines()) ADD_FAILURE() << KVLOTest::Narrow(line);
  }
}

}  // namespace
