// The listings the two walks of a pass share: taken once, dropped when both
// walks listed the directory or when stale, bounded.
#include <gtest/gtest.h>

#include <windows.h>

#include "files/ListingShare.h"

namespace {

using KVLO::CListingShare;

CListingShare::Listing Parts(std::initializer_list<size_t> sizes) {
  CListingShare::Listing listing;
  for (size_t size : sizes) listing.emplace_back(size, static_cast<BYTE>(size));
  return listing;
}

TEST(ListingShare, ALeftListingIsTakenOnceWhole) {
  CListingShare share;
  CListingShare::Listing taken;
  EXPECT_FALSE(share.Take(L"\\??\\C:\\a\\", taken));
  share.Leave(L"\\??\\C:\\a\\", Parts({100, 7}));
  EXPECT_EQ(share.WaitingBytes(), 107u);
  ASSERT_TRUE(share.Take(L"\\??\\C:\\a\\", taken));
  EXPECT_EQ(taken, Parts({100, 7}));
  EXPECT_EQ(share.WaitingBytes(), 0u);
  EXPECT_FALSE(share.Take(L"\\??\\C:\\a\\", taken));
}

TEST(ListingShare, BothWalksListingOneDirectoryLeaveNothingAndTheBoundHolds) {
  CListingShare share;
  CListingShare::Listing taken;
  // Both listed it at the same time: neither will come back for it.
  share.Leave(L"\\??\\C:\\b\\", Parts({10}));
  share.Leave(L"\\??\\C:\\b\\", Parts({10}));
  EXPECT_FALSE(share.Take(L"\\??\\C:\\b\\", taken));
  EXPECT_EQ(share.WaitingBytes(), 0u);
  // Past the bound the other walk lists for itself.
  share.Leave(L"\\??\\C:\\c\\", Parts({CListingShare::kBudgetBytes - 5}));
  share.Leave(L"\\??\\C:\\d\\", Parts({6}));
  EXPECT_FALSE(share.Take(L"\\??\\C:\\d\\", taken));
  EXPECT_TRUE(share.Take(L"\\??\\C:\\c\\", taken));
  share.Leave(L"\\??\\C:\\d\\", Parts({6}));
  EXPECT_TRUE(share.Take(L"\\??\\C:\\d\\", taken));
}

TEST(ListingShare, AStaleListingIsNotTakenAndMakesRoom) {
  CListingShare share(50);
  CListingShare::Listing taken;
  share.Leave(L"\\??\\C:\\e\\", Parts({CListingShare::kBudgetBytes - 5}));
  ::Sleep(200);
  EXPECT_FALSE(share.Take(L"\\??\\C:\\e\\", taken));
  EXPECT_EQ(share.WaitingBytes(), 0u);
  share.Leave(L"\\??\\C:\\f\\", Parts({CListingShare::kBudgetBytes - 5}));
  ::Sleep(200);
  // The stale listing gives way to a new one.
  share.Leave(L"\\??\\C:\\g\\", Parts({6}));
  EXPECT_EQ(share.WaitingBytes(), 6u);
  EXPECT_TRUE(share.Take(L"\\??\\C:\\g\\", taken));
}

}  // namespace
