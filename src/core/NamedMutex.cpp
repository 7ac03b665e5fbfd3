#include "core/NamedMutex.h"

#include <cstdint>
#include <cwchar>
#include <cwctype>

namespace KVLO {

HANDLE CreateKeyedMutex(const wchar_t* prefix, std::wstring_view key) {
  uint64_t hash = 14695981039346656037ull;
  for (wchar_t c : key) {
    hash ^= static_cast<uint16_t>(::towupper(c));
    hash *= 1099511628211ull;
  }
  wchar_t name[96];
  ::_snwprintf(name, 96, L"Local\\%s-%016I64x", prefix, hash);
  name[95] = L'\0';
  return ::CreateMutexW(nullptr, FALSE, name);
}

}  // namespace KVLO
