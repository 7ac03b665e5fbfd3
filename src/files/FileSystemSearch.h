// Search criteria: turning a volume's criteria into search entries (a
// directory, a native wildcard pattern for the names in it, an attribute mask
// and a no-subdirectories flag) and the ordered collection of those entries.
// Names are matched against the patterns with files/NameMatch.h.
//
// A criterion is a path whose last component is a name pattern with "*" and
// "?", optionally followed by an option block "<option;option>" with the
// options "no_subdir" and "attribute:<decimal number>" (several attribute
// values are added up).
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/Platform.h"
#include "core/TextCase.h"  // search paths are upper-cased with UpperCase

namespace KVLO {

class HList;

// Links of an entry in its HList (the list is doubly linked).
template <class T>
class HListNode {
 public:
  T* GetPrevious() const { return m_previous; }
  T* GetNext() const { return m_next; }

 protected:
  HListNode() = default;
  ~HListNode() = default;

 private:
  friend class HList;
  T* m_previous = nullptr;
  T* m_next = nullptr;
};

// One converted criterion. Both texts are upper case and held as counted
// strings (lengths in bytes, buffers sized to the text plus a terminating
// zero); the name pattern is in the native wildcard form.
class CInternalSearchEntry : public HListNode<CInternalSearchEntry> {
 public:
  CInternalSearchEntry() = default;
  virtual ~CInternalSearchEntry();
  CInternalSearchEntry(const CInternalSearchEntry&) = delete;
  CInternalSearchEntry& operator=(const CInternalSearchEntry&) = delete;

  // Copies both texts into buffers of their own. STATUS_INSUFFICIENT_RESOURCES
  // when a buffer cannot be allocated, STATUS_NAME_TOO_LONG when a text does
  // not fit a counted string (32,766 characters at most).
  NTSTATUS Initialize(std::wstring_view searchPath, std::wstring_view namePattern,
                      ULONG attributeMask, bool noSubdirectories);

  // The directory to search: the volume key (or the alternative root), the
  // folder of the criterion and a final backslash; "\" for a criterion
  // without a folder.
  const UNICODE_STRING& GetSearchPath() const { return m_searchPath; }
  USHORT GetSearchPathLength() const { return m_searchPathLength; }
  std::wstring_view SearchPath() const { return {m_searchPath.Buffer, m_searchPathLength}; }
  // The name pattern; empty when there is none (a folder with "no_subdir").
  const UNICODE_STRING& GetNamePattern() const { return m_namePattern; }
  USHORT GetNamePatternLength() const { return m_namePatternLength; }
  std::wstring_view NamePattern() const { return {m_namePattern.Buffer, m_namePatternLength}; }
  // Sum of the "attribute:" values, 0 when there are none.
  ULONG GetAttributeMask() const { return m_attributeMask; }
  // 1 when "no_subdir" was given.
  ULONG GetNoSubdirectories() const { return m_noSubdirectories; }

 private:
  UNICODE_STRING m_namePattern{};
  USHORT m_namePatternLength = 0;
  UNICODE_STRING m_searchPath{};
  USHORT m_searchPathLength = 0;
  ULONG m_attributeMask = 0;
  ULONG m_noSubdirectories = 0;
};

// The search entries of one volume, owned, in a doubly linked list ordered by
// search path (plain code-unit comparison of the upper-case paths). Walk it
// with GetFirst and GetNext.
//
// The place of a new entry is found through an ordered index (a std::multimap
// keyed by a view of each entry's own search path) instead of a hand-made
// tree of segments: insertion costs O(log n), the list order and the index
// order are the same, and entries with an equal path keep their insertion
// order by default (the enumeration tests criteria in list order).
class HList {
 public:
  // Where a new entry goes among entries with an equal search path.
  enum class EqualPaths { InsertAfter, InsertBefore };

  HList() = default;
  ~HList();
  HList(const HList&) = delete;
  HList& operator=(const HList&) = delete;

  // Takes the entry over. STATUS_INVALID_PARAMETER for no entry,
  // STATUS_INSUFFICIENT_RESOURCES when the index cannot grow (the entry is
  // then destroyed and the collection unchanged).
  NTSTATUS Insert(std::unique_ptr<CInternalSearchEntry> entry,
                  EqualPaths where = EqualPaths::InsertAfter);
  CInternalSearchEntry* GetFirst() const { return m_first; }
  CInternalSearchEntry* GetLast() const { return m_last; }
  // The first entry whose search path equals `searchPath` (upper case), or null.
  CInternalSearchEntry* Find(std::wstring_view searchPath) const;
  size_t GetCount() const { return m_index.size(); }
  bool IsEmpty() const { return m_first == nullptr; }
  // Destroys every entry.
  void Clear();

 private:
  CInternalSearchEntry* m_first = nullptr;
  CInternalSearchEntry* m_last = nullptr;
  std::multimap<std::wstring_view, CInternalSearchEntry*> m_index;
};

// Appends one search entry per usable pattern of `patterns` (criteria
// relative to the volume `volumeKey`). The search path starts with
// `alternativeRoot` when that is given and not empty, else with the volume
// key. A pattern whose own volume part names another volume than the key is
// skipped (logged, no error). The result is the status of the last volume-name
// query made (0 when none was made), or STATUS_INSUFFICIENT_RESOURCES /
// STATUS_NAME_TOO_LONG when an entry cannot be built; entries inserted before
// stay.
NTSTATUS ConvertSearchCriteriaList(const std::wstring& volumeKey, const wchar_t* alternativeRoot,
                                   const std::vector<std::wstring>& patterns, HList& entries);

}  // namespace KVLO
