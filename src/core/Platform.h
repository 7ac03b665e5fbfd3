// The one way the program includes the Windows headers: the Win32 API, the
// NT status values from ntstatus.h (without the clashes windows.h would cause)
// and the declarations of the native API that the SDK headers leave out.
#pragma once

#ifndef WIN32_NO_STATUS
#define WIN32_NO_STATUS
#define KVLO_UNDEF_WIN32_NO_STATUS
#endif
#include <windows.h>
#ifdef KVLO_UNDEF_WIN32_NO_STATUS
#undef WIN32_NO_STATUS
#undef KVLO_UNDEF_WIN32_NO_STATUS
#endif
#include <ntstatus.h>
#include <winternl.h>
#include <objbase.h>
#include <winnetwk.h>

#include "core/NtApi.h"
