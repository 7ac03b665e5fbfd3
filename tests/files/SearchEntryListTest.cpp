/*
 * Tests CInternalSearchEntry's counted, NUL-terminated strings and HList's ordered doubly linked
 * list. MakeEntry builds entries, and Walk reads a list forwards while checking each backward link
 * and the tail. Insertion keeps entries sorted by search path in code-unit order, with equal paths
 * placed after their equals by default or before them on request.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/Status.h"
#include "files/FileSystemSearch.h"
#include "support/TestSupport.h"

using KVLO::CInternalSearchEntry;
using KVLO::HList;

namespace {

// Initialize failures are recorded by EXPECT_EQ, but the entry is still returned so the caller can
// go on inserting.
std::unique_ptr<CInternalSearchEntry> MakeEntry(const std::wstring& path, const std::wstring& name,
                                                ULONG mask = 0) {
  auto entry = std::make_unique<CInternalSearchEntry>();
  EXPECT_EQ(entry->Initialize(path, name, mask, false), STATUS_SUCCESS);
  return entry;
}

// The list walked forwards, as (path, name) pairs; also checks the backward links.
std::vector<std::wstring> Walk(const HList& list) {
  std::vector<std::wstring> items;
  const CInternalSearchEntry* previous = nullptr;
  for (const CInternalSearchEntry* e = list.GetFirst(); e; e = e->GetNext()) {
    // Each entry's previous link must point to the entry visited just before it, and the first
    // entry's to null.
    EXPECT_EQ(e->GetPrevious(), previous);
    items.push_back(std::wstring(e->SearchPath()) + L"|" + std::wstring(e->NamePattern()));
    previous = e;
  }
  EXPECT_EQ(list.GetLast(), previous);
  return items;
}

}  // namespace

TEST(CInternalSearchEntry, CountedStringsWithTerminator) {
  CInternalSearchEntry entry;
  ASSERT_EQ(entry.Initialize(L"\\DEVICE\\HARDDISKVOLUME2\\DATA\\", L"<.DOC", 6, true),
            STATUS_SUCCESS);
  // 29 characters give Length 58 bytes; MaximumLength 60 leaves room for the terminator at index
  // 29.
  EXPECT_EQ(entry.GetSearchPathLength(), 29);
  EXPECT_EQ(entry.GetSearchPath().Length, 58);
  EXPECT_EQ(entry.GetSearchPath().MaximumLength, 60);
  EXPECT_EQ(entry.GetSearchPath().Buffer[29], L'\0');
  EXPECT_EQ(entry.GetNamePatternLength(), 5);
  EXPECT_EQ(entry.GetNamePattern().Length, 10);
  EXPECT_EQ(entry.GetNamePattern().MaximumLength, 12);
  EXPECT_STREQ(entry.GetNamePattern().Buffer, L"<.DOC");
  EXPECT_EQ(entry.GetAttributeMask(), 6u);
  EXPECT_EQ(entry.GetNoSubdirectories(), 1u);

  // An empty pattern still has its terminated buffer.
  CInternalSearchEntry empty;
  ASSERT_EQ(empty.Initialize(L"\\", L"", 0, true), STATUS_SUCCESS);
  EXPECT_EQ(empty.GetNamePatternLength(), 0);
  ASSERT_NE(empty.GetNamePattern().Buffer, nullptr);
  EXPECT_EQ(empty.GetNamePattern().Buffer[0], L'\0');
  // Passing true as the last argument sets the no-subdirectory value to 1.
  EXPECT_EQ(empty.GetNoSubdirectories(), 1u);

  // Longer than a counted string can hold.
  CInternalSearchEntry tooLong;
  // 0x7FFF characters would need 0xFFFE bytes plus a 2-byte terminator, which is 0x10000 and
  // exceeds a 16-bit length; 0x7FFE characters fit exactly at 0xFFFE.
  EXPECT_EQ(tooLong.Initialize(std::wstring(0x7FFF, L'A'), L"*", 0, false), STATUS_NAME_TOO_LONG);
  EXPECT_EQ(tooLong.Initialize(std::wstring(0x7FFE, L'A'), L"*", 0, false), STATUS_SUCCESS);
  EXPECT_EQ(tooLong.GetSearchPath().MaximumLength, 0xFFFE);
}

TEST(HList, OrderedBySearchPathWithEqualPathsInInsertionOrder) {
  HList list;
  EXPECT_TRUE(list.IsEmpty());
  // A null entry is refused with an error, and nothing is inserted.
  EXPECT_EQ(list.Insert(nullptr), STATUS_INVALID_PARAMETER);
  ASSERT_EQ(list.Insert(MakeEntry(L"\\V\\DATA\\", L"1")), STATUS_SUCCESS);
  ASSERT_EQ(list.Insert(MakeEntry(L"\\", L"2")), STATUS_SUCCESS);
  ASSERT_EQ(list.Insert(MakeEntry(L"\\V\\DATA\\", L"3")), STATUS_SUCCESS);
  ASSERT_EQ(list.Insert(MakeEntry(L"\\V\\A\\", L"4")), STATUS_SUCCESS);
  ASSERT_EQ(list.Insert(MakeEntry(L"\\V\\DATA\\OLD\\", L"5")), STATUS_SUCCESS);
  // InsertBefore puts entry 6 ahead of the DATA entries already present; the default, used for 7,
  // goes after them.
  ASSERT_EQ(list.Insert(MakeEntry(L"\\V\\DATA\\", L"6"), HList::EqualPaths::InsertBefore),
            STATUS_SUCCESS);
  ASSERT_EQ(list.Insert(MakeEntry(L"\\V\\DATA\\", L"7")), STATUS_SUCCESS);
  // Code-unit order: "\" (0x5C) sorts after the letters A-Z.
  ASSERT_EQ(list.Insert(MakeEntry(L"\\V\\DATA_X\\", L"8")), STATUS_SUCCESS);

  const std::vector<std::wstring> expected = {
      L"\\|2",          L"\\V\\A\\|4",    L"\\V\\DATA\\|6",      L"\\V\\DATA\\|1",
      L"\\V\\DATA\\|3", L"\\V\\DATA\\|7", L"\\V\\DATA\\OLD\\|5", L"\\V\\DATA_X\\|8"};
  EXPECT_EQ(Walk(list), expected);
  EXPECT_EQ(list.GetCount(), 8u);
  ASSERT_NE(list.Find(L"\\V\\DATA\\"), nullptr);
  // Find returns the first entry with an equal path, which is 6 because it was inserted before the
  // others.
  EXPECT_EQ(list.Find(L"\\V\\DATA\\")->NamePattern(), L"6");
  EXPECT_EQ(list.Find(L"\\V\\NONE\\"), nullptr);

  // After Clear, the count, head and tail are all reset, and the list accepts new entries.
  list.Clear();
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(list.GetCount(), 0u);
  EXPECT_EQ(list.GetLast(), nullptr);
  ASSERT_EQ(list.Insert(MakeEntry(L"\\B\\", L"x")), STATUS_SUCCESS);
  EXPECT_EQ(Walk(list), std::vector<std::wstring>{L"\\B\\|x"});
}

TEST(HList, ManyEntriesInRandomOrder) {
  // The fixed seed makes the run repeatable, and 2000 draws over 500 paths guarantee many
  // duplicate paths.
  std::mt19937 random(7);
  std::vector<std::wstring> paths;
  for (int i = 0; i < 2000; ++i) {
    paths.push_back(L"\\V\\D" + std::to_wstring(random() % 500) + L"\\");
  }
  HList list;
  for (size_t i = 0; i < paths.size(); ++i) {
    ASSERT_EQ(list.Insert(MakeEntry(paths[i], std::to_wstring(i))), STATUS_SUCCESS);
  }
  // Sorted by path; equal paths in insertion order (a stable sort of the input).
  std::vector<std::wstring> expected;
  std::vector<size_t> order(paths.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // A stable sort of the indices by path gives the expected order: sorted paths, with ties kept in
  // insertion order.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return paths[a] < paths[b]; });
  for (size_t i : order) expected.push_back(paths[i] + L"|" + std::to_wstring(i));
  EXPECT_EQ(Walk(list), expected);
}
