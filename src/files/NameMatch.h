// Matching file names against native wildcard patterns, with the file-system
// rules for "*", "?" and the DOS wildcards "<", ">" and the double quote, and
// turning "*" and "?" patterns into that native form.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/Platform.h"

namespace KVLO {

// Turns "*" and "?" patterns into the native DOS wildcard form: "*.*" becomes
// "*"; a "*" followed by "." becomes "<" (DOS_STAR); "?" becomes ">" (DOS_QM);
// a "." directly before "?" or "*" becomes a double quote (DOS_DOT). Returns
// the new length in characters.
size_t ConvertToNativeWildcards(std::wstring& text);
USHORT ConvertToNativeWildcards(UNICODE_STRING* text);

// Whether the text after the last backslash holds one of * ? < > and the
// double quote.
bool ContainsWildcards(std::wstring_view text);
bool ContainsWildcards(const UNICODE_STRING* text);

// Whether `name` matches the native wildcard `pattern`, with the file-system
// rules for the wildcards:
//   *  any run of characters, also none;
//   ?  exactly one character;
//   <  (DOS_STAR) any run of characters that does not take the last dot of
//      the name;
//   >  (DOS_QM) one character other than a dot; at a dot or at the end of the
//      name the whole run of ">" matches nothing instead;
//   "  (DOS_DOT) a dot, or nothing at the end of the name.
// An empty name matches only an empty pattern; an empty pattern matches
// nothing else. With `ignoreCase` the name is upper-cased before the
// comparison (the pattern must be upper case). `wholeName` false lets a
// pattern without wildcards match when one of pattern and name starts the
// other; it does not change wildcard matching. Callers pass the upper-cased
// name, false and true.
bool IsNameInExpression(std::wstring_view pattern, std::wstring_view name, bool ignoreCase,
                        bool wholeName);
bool IsNameInExpression(const UNICODE_STRING* pattern, const UNICODE_STRING* name, bool ignoreCase,
                        bool wholeName);

}  // namespace KVLO
