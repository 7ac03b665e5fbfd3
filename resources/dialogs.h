// What the dialog templates of every language share: the page style and the
// font. The images are in images.rc.
#pragma once

#ifndef UDS_SETBUDDYINT
#include <commctrl.h>
#endif

#define KVLO_PAGE_STYLE DS_SETFONT | DS_CONTROL | WS_CHILD | WS_CAPTION
#define KVLO_FONT FONT 9, "Segoe UI", 400, 0, 1
