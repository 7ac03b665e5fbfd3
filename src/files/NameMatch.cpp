#include "files/NameMatch.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "core/LogFile.h"

KVLO_LOG_MODULE("NameMatch");

namespace KVLO {

namespace {

constexpr wchar_t kDosStar = L'<';
constexpr wchar_t kDosQm = L'>';
constexpr wchar_t kDosDot = L'"';

bool IsWildcard(wchar_t c) {
  return c == L'*' || c == L'?' || c == kDosStar || c == kDosQm || c == kDosDot;
}

bool HasWildcard(std::wstring_view text) {
  for (wchar_t c : text) {
    if (IsWildcard(c)) return true;
  }
  return false;
}

wchar_t NameChar(wchar_t c, bool ignoreCase) { return ignoreCase ? ::RtlUpcaseUnicodeChar(c) : c; }

// The set of pattern positions reached so far by the general matcher. It
// lives in two small fixed arrays and moves to one allocated block (room for
// every position of the pattern, twice) when a set grows beyond them; since
// the positions of a set are distinct, it never has to move again.
class CPositionSets {
 public:
  static constexpr size_t kFixed = 14;

  explicit CPositionSets(size_t positions) : m_positions(positions) {
    m_sets[0] = m_fixed[0];
    m_sets[1] = m_fixed[1];
  }

  // Adds `position` to set `which` unless it is there; false when the sets
  // could not be moved to a larger block.
  bool Add(int which, uint32_t position) {
    uint32_t* set = m_sets[which];
    size_t& count = m_counts[which];
    for (size_t i = 0; i < count; ++i) {
      if (set[i] == position) return true;
    }
    if (count == m_capacity) {
      if (!Grow()) return false;
      set = m_sets[which];
    }
    set[count++] = position;
    return true;
  }
  uint32_t At(int which, size_t index) const { return m_sets[which][index]; }
  size_t Count(int which) const { return m_counts[which]; }
  void Empty(int which) { m_counts[which] = 0; }
  bool Contains(int which, uint32_t position) const {
    for (size_t i = 0; i < m_counts[which]; ++i) {
      if (m_sets[which][i] == position) return true;
    }
    return false;
  }

 private:
  bool Grow() {
    if (m_positions <= m_capacity) return false;  // cannot happen: positions are distinct
    auto* block = new (std::nothrow) uint32_t[m_positions * 2];
    if (block == nullptr) return false;
    std::memcpy(block, m_sets[0], m_counts[0] * sizeof(uint32_t));
    std::memcpy(block + m_positions, m_sets[1], m_counts[1] * sizeof(uint32_t));
    m_block.reset(block);
    m_sets[0] = block;
    m_sets[1] = block + m_positions;
    m_capacity = m_positions;
    return true;
  }

  size_t m_positions;
  uint32_t m_fixed[2][kFixed];
  std::unique_ptr<uint32_t[]> m_block;
  uint32_t* m_sets[2];
  size_t m_counts[2] = {0, 0};
  size_t m_capacity = kFixed;
};

// Adds to set `which` every position reachable without taking a character,
// given the next name character `next` (or the end of the name).
bool Close(CPositionSets& sets, int which, std::wstring_view pattern, wchar_t next, bool atEnd) {
  // Positions appended during the loop are visited too.
  for (size_t i = 0; i < sets.Count(which); ++i) {
    uint32_t p = sets.At(which, i);
    if (p >= pattern.size()) continue;
    wchar_t e = pattern[p];
    bool skip = false;
    if (e == L'*' || e == kDosStar) {
      skip = true;  // matches nothing as well
    } else if (e == kDosQm) {
      skip = atEnd || next == L'.';  // the run of ">" ends at a dot or the end
    } else if (e == kDosDot) {
      skip = atEnd;  // nothing beyond the name
    }
    if (skip && !sets.Add(which, p + 1)) return false;
  }
  return true;
}

// The general matcher: the set of pattern positions is advanced over the
// name one character at a time. Returns false for no match and, with
// `failed` set, when the sets could not grow.
bool MatchGeneral(std::wstring_view pattern, std::wstring_view name, bool ignoreCase,
                  bool& failed) {
  failed = false;
  const uint32_t end = static_cast<uint32_t>(pattern.size());
  size_t lastDot = name.rfind(L'.');
  CPositionSets sets(pattern.size() + 1);
  int current = 0;
  if (!sets.Add(current, 0) ||
      !Close(sets, current, pattern, NameChar(name[0], ignoreCase), false)) {
    failed = true;
    return false;
  }
  for (size_t i = 0; i < name.size(); ++i) {
    const wchar_t c = NameChar(name[i], ignoreCase);
    const bool isLastDot = c == L'.' && i == lastDot;
    const int next = 1 - current;
    sets.Empty(next);
    for (size_t k = 0; k < sets.Count(current); ++k) {
      uint32_t p = sets.At(current, k);
      if (p >= end) continue;
      wchar_t e = pattern[p];
      bool ok = true;
      switch (e) {
        case L'*':
          ok = sets.Add(next, p);
          break;
        case kDosStar:
          if (!isLastDot) ok = sets.Add(next, p);
          break;
        case L'?':
          ok = sets.Add(next, p + 1);
          break;
        case kDosQm:
          if (c != L'.') ok = sets.Add(next, p + 1);
          break;
        case kDosDot:
          if (c == L'.') ok = sets.Add(next, p + 1);
          break;
        default:
          if (c == e) ok = sets.Add(next, p + 1);
          break;
      }
      if (!ok) {
        failed = true;
        return false;
      }
    }
    if (sets.Count(next) == 0) return false;
    const bool atEnd = i + 1 == name.size();
    if (!Close(sets, next, pattern, atEnd ? L'\0' : NameChar(name[i + 1], ignoreCase), atEnd)) {
      failed = true;
      return false;
    }
    current = next;
  }
  return sets.Contains(current, end);
}

std::wstring_view View(const UNICODE_STRING* text) {
  if (text == nullptr || text->Buffer == nullptr) return {};
  return {text->Buffer, text->Length / sizeof(wchar_t)};
}

size_t ConvertInPlace(wchar_t* text, size_t length) {
  if (length == 3 && text[0] == L'*' && text[1] == L'.' && text[2] == L'*') {
    text[1] = L'\0';
    return 1;
  }
  for (size_t i = 0; i < length; ++i) {
    if (text[i] == L'.' && i > 0 && text[i - 1] == L'*') {
      text[i - 1] = kDosStar;
    } else if (text[i] == L'?') {
      text[i] = kDosQm;
      if (i > 0 && text[i - 1] == L'.') text[i - 1] = kDosDot;
    } else if (text[i] == L'*') {
      if (i > 0 && text[i - 1] == L'.') text[i - 1] = kDosDot;
    }
  }
  return length;
}

}  // namespace

size_t ConvertToNativeWildcards(std::wstring& text) {
  size_t length = ConvertInPlace(text.data(), text.size());
  text.resize(length);
  return length;
}

USHORT ConvertToNativeWildcards(UNICODE_STRING* text) {
  if (text == nullptr || text->Buffer == nullptr) return 0;
  size_t length = ConvertInPlace(text->Buffer, text->Length / sizeof(wchar_t));
  text->Length = static_cast<USHORT>(length * sizeof(wchar_t));
  return static_cast<USHORT>(length);
}

bool ContainsWildcards(std::wstring_view text) {
  size_t slash = text.rfind(L'\\');
  return HasWildcard(slash == std::wstring_view::npos ? text : text.substr(slash + 1));
}

bool ContainsWildcards(const UNICODE_STRING* text) { return ContainsWildcards(View(text)); }

bool IsNameInExpression(std::wstring_view pattern, std::wstring_view name, bool ignoreCase,
                        bool wholeName) {
  if (name.empty()) return pattern.empty();
  if (pattern.empty()) return false;
  if (pattern.size() == 1 && pattern[0] == L'*') return true;
  if (!HasWildcard(pattern)) {
    if (wholeName && pattern.size() != name.size()) return false;
    size_t length = pattern.size() < name.size() ? pattern.size() : name.size();
    for (size_t i = 0; i < length; ++i) {
      if (pattern[i] != NameChar(name[i], ignoreCase)) return false;
    }
    return true;
  }
  if (pattern[0] == L'*' && !HasWildcard(pattern.substr(1))) {
    std::wstring_view tail = pattern.substr(1);
    if (name.size() < tail.size()) return false;
    size_t offset = name.size() - tail.size();
    for (size_t i = 0; i < tail.size(); ++i) {
      if (tail[i] != NameChar(name[offset + i], ignoreCase)) return false;
    }
    return true;
  }
  bool failed = false;
  bool match = MatchGeneral(pattern, name, ignoreCase, failed);
  if (failed) KVLO_LOG(L"IsNameInExpression() insufficient resources");
  return match;
}

bool IsNameInExpression(const UNICODE_STRING* pattern, const UNICODE_STRING* name, bool ignoreCase,
                        bool wholeName) {
  return IsNameInExpression(View(pattern), View(name), ignoreCase, wholeName);
}

}  // namespace KVLO
