// Case folding of paths and names. Paths are compared on upper-cased copies
// by plain code-unit comparison, folded the way the native API folds names.
#pragma once

#include <string>
#include <string_view>

namespace KVLO {

// Upper case code unit by code unit (RtlUpcaseUnicodeChar).
std::wstring UpperCase(std::wstring_view text);
// Equal lengths and equal code units after upper-casing both.
bool EqualIgnoringCase(std::wstring_view a, std::wstring_view b);

}  // namespace KVLO
