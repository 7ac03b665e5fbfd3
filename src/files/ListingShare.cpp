/*
 * Holds finished directory listings keyed by directory path under one lock, with a running byte
 * total, so the second walk can take a listing instead of reading the directory again. Taking a
 * listing and two walks leaving the same one both remove the entry, and stale entries are pruned
 * only when a new listing would pass the budget.
 */
#include "files/ListingShare.h"

#include <iterator>

namespace KVLO {

size_t CListingShare::BytesOf(const Listing& listing) {
  size_t bytes = 0;
  for (const std::vector<BYTE>& part : listing) bytes += part.size();
  return bytes;
}

bool CListingShare::Fresh(const Left& left) const {
  // Unsigned tick subtraction still works across the GetTickCount wrap: left at 0xFFFFFF00 and
  // checked at 0x100, the age comes out as 0x200 ms.
  return ::GetTickCount() - left.tick <= m_freshMilliseconds;
}

void CListingShare::Remove(std::unordered_map<std::wstring, Left>::iterator it) {
  m_bytes -= BytesOf(it->second.listing);
  m_listings.erase(it);
}

bool CListingShare::Take(const std::wstring& directory, Listing& listing) {
  CLock lock(m_lock);
  auto it = m_listings.find(directory);
  if (it == m_listings.end()) return false;
  const bool fresh = Fresh(it->second);
  Listing left = std::move(it->second.listing);
  m_bytes -= BytesOf(left);
  // Erased even when stale, so a stale listing is dropped on its first Take and never handed out.
  m_listings.erase(it);
  if (fresh) listing = std::move(left);
  return fresh;
}

void CListingShare::Leave(const std::wstring& directory, Listing&& listing) {
  const size_t bytes = BytesOf(listing);
  CLock lock(m_lock);
  auto it = m_listings.find(directory);
  if (it != m_listings.end()) {
    // Both walks listed it: neither comes back for it.
    Remove(it);
    return;
  }
  if (m_bytes + bytes > kBudgetBytes) {
    for (auto stale = m_listings.begin(); stale != m_listings.end();) {
      auto next = std::next(stale);
      if (!Fresh(stale->second)) Remove(stale);
      stale = next;
    }
    if (m_bytes + bytes > kBudgetBytes) return;
  }
  m_bytes += bytes;
  m_listings.emplace(directory, Left{std::move(listing), ::GetTickCount()});
}

size_t CListingShare::WaitingBytes() {
  CLock lock(m_lock);
  return m_bytes;
}

}  // namespace KVLO
