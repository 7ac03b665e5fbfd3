// The runner's lines come from the resource library the runner loads for the
// user's interface language (LoadResourceLibrary), so they read in that
// language. Only the line saying that the library cannot be used is
// compiled in.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "core/Platform.h"
#include "resource.h"

namespace KVLO {

// The text `id` of the process's library with its placeholders %1..%9 filled
// from `args` (user data only ever goes into arguments, never into the
// pattern); empty before the library is loaded.
std::wstring CliText(UINT id, std::initializer_list<std::wstring_view> args = {});

}  // namespace KVLO
