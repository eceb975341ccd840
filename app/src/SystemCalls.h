// The Win32 calls of CamWard.
#pragma once

#include "win32/win32.h"
