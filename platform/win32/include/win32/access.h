// Access rights that user-mode and kernel-mode objects share. A capture
// proxy sees both sides in one source, so each is defined once, here.
#pragma once

#include "win32/types.h"

inline constexpr DWORD SYNCHRONIZE = 0x00100000;
