/*
 * Upper-cases and compares texts one UTF-16 code unit at a time through the native API's folding,
 * with no locale involved.
 */
#include "core/TextCase.h"

#include "core/Platform.h"

namespace KVLO {

std::wstring UpperCase(std::wstring_view text) {
  std::wstring upper(text);
  for (wchar_t& c : upper) c = ::RtlUpcaseUnicodeChar(c);
  return upper;
}

bool EqualIgnoringCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (::RtlUpcaseUnicodeChar(a[i]) != ::RtlUpcaseUnicodeChar(b[i])) return false;
  }
  return true;
}

}  // namespace KVLO
