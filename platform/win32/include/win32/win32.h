// Everything of the Win32 stand-in at once, for code written against
// <windows.h>.
#pragma once

#include "win32/autostart.h"
#include "win32/bitmap.h"
#include "win32/clock.h"
#include "win32/display.h"
#include "win32/errors.h"
#include "win32/files.h"
#include "win32/guid.h"
#include "win32/ini.h"
#include "win32/memory.h"
#include "win32/message.h"
#include "win32/module.h"
#include "win32/paths.h"
#include "win32/power.h"
#include "win32/registry.h"
#include "win32/section.h"
#include "win32/strings.h"
#include "win32/sync.h"
#include "win32/system.h"
#include "win32/types.h"
#include "win32/window.h"
