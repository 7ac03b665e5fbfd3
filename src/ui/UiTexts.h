// Texts of the resource library as windows show them: a string by its
// identifier, and a Yes/No question under the program's name.
#pragma once

#include <string>

#include "core/Platform.h"

namespace KVLO {

// String `id` of `resources`; empty when there is none.
std::wstring LoadResourceText(HMODULE resources, UINT id);
// Asks question `textId` with Yes and No under the program's name (string
// 102), owned by `owner`. True for Yes.
bool AskYesNo(HWND owner, HMODULE resources, UINT textId);

}  // namespace KVLO
