// Names for screen readers. A control whose window text is its content (an
// edit, a list, a combo box, a date picker) is named by its label: the
// nearest control before it in the tab order that has a text of its own (a
// static text, a group box or a check box). Templates put each label right
// ahead of its control, and the label's access key reaches the control.
#pragma once

#include <string>

#include "core/Platform.h"

namespace KVLO {

// Whether `control` takes its name from a label (its text is no name).
bool NeedsLabel(HWND control);
// The label of `control`: the nearest sibling before it with a text of its
// own; null when there is none.
HWND LabelOf(HWND control);
// The name a label gives: its text without access-key marks and without a
// final colon.
std::wstring NameFromLabel(const std::wstring& text);
// The access key of `text` (the character after a single "&", upper case);
// 0 when it has none.
wchar_t AccessKeyOf(const std::wstring& text);
// Gives every child of `dialog` that needs a label its label's name as its
// accessible name (IAccPropServices). False when the system cannot take
// such names (logged once); the screen reader then finds the label itself.
bool NameControlsAfterLabels(HWND dialog);

}  // namespace KVLO
