/*
 * Reads one DWORD registry value into a local first and copies it to the caller only after every
 * check passes.
 */
#include "core/Registry.h"

#include "core/Handles.h"

namespace KVLO {

bool ReadRegistryDword(HKEY root, const wchar_t* subKey, const wchar_t* valueName, DWORD* value) {
  if (value == nullptr) return false;
  CRegKey key;
  if (::RegOpenKeyExW(root, subKey, 0, KEY_READ, key.Put()) != ERROR_SUCCESS) return false;
  DWORD type = REG_NONE;
  DWORD data = 0;
  DWORD size = sizeof(data);
  LONG result = ::RegQueryValueExW(key.Get(), valueName, nullptr, &type,
                                   reinterpret_cast<BYTE*>(&data), &size);
  // A wrong type or short data leaves `*value` untouched; data longer than four bytes already
  // makes the query fail.
  if (result != ERROR_SUCCESS || type != REG_DWORD || size != sizeof(data)) return false;
  *value = data;
  return true;
}

}  // namespace KVLO
