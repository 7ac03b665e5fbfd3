// Reading the program's few registry values.
#pragma once

#include "core/Platform.h"

namespace KVLO {

// True when the key opens for reading and the value exists with type
// REG_DWORD and 4 bytes of data; `value` is written only then.
bool ReadRegistryDword(HKEY root, const wchar_t* subKey, const wchar_t* valueName, DWORD* value);

}  // namespace KVLO
