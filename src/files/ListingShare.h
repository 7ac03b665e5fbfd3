// The directory listings the two walks of a pass share (the enumeration and
// the space calculation walk the same folders): the walk that lists a
// directory first leaves the listing here, and the other takes it instead of
// listing the directory again. Only a fresh listing is taken: the enumeration
// hands its files over as it lists them, and a listing made long before
// would hand over files since changed or gone. What waits here is bounded;
// past the bound, or when a listing is stale, the other walk lists the
// directory itself.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "core/Handles.h"
#include "core/Platform.h"

namespace KVLO {

class CListingShare {
 public:
  // The bytes of listings left and not yet taken, at most.
  static constexpr size_t kBudgetBytes = 8 * 1024 * 1024;
  // How long a listing stays fresh.
  static constexpr DWORD kFreshMilliseconds = 2000;

  explicit CListingShare(DWORD freshMilliseconds = kFreshMilliseconds)
      : m_freshMilliseconds(freshMilliseconds) {}

  // The answers of one directory's listing calls, in order, as the calls
  // gave them (entries chained by NextEntryOffset within each).
  using Listing = std::vector<std::vector<BYTE>>;

  // The listing the other walk left for `directory`, if still fresh: true and
  // `listing` filled (it is no longer here), else false.
  bool Take(const std::wstring& directory, Listing& listing);
  // Leaves the listing of `directory` for the other walk. When the other
  // walk left one already (both listed it at the same time), that one goes
  // instead; past the bound (stale listings go first) nothing is kept.
  void Leave(const std::wstring& directory, Listing&& listing);
  // Bytes waiting now.
  size_t WaitingBytes();

 private:
  struct Left {
    Listing listing;
    DWORD tick;  // when it was left
  };
  static size_t BytesOf(const Listing& listing);
  bool Fresh(const Left& left) const;
  // Under the lock: removes one entry, keeping the byte count.
  void Remove(std::unordered_map<std::wstring, Left>::iterator it);

  const DWORD m_freshMilliseconds;
  CCriticalSection m_lock;
  std::unordered_map<std::wstring, Left> m_listings;
  size_t m_bytes = 0;
};

}  // namespace KVLO
