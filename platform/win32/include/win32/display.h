// The screen, the task bar and the system parameters the suite reads: screen
// size, work area, the screen saver flag. The screen and the task bar are
// described in <root>/machine.ini ([Display] Width, Height; [Taskbar] Left,
// Top, Right, Bottom or Present=0), so every process on the root sees the
// same; by default a 1024 x 768 screen with a 30-pixel task bar at the
// bottom. The screen saver flag is the user's setting
// HKCU\Control Panel\Desktop "ScreenSaveActive" in the registry store,
// never the host's.
#pragma once

#include <optional>

#include "win32/types.h"

inline constexpr int SM_CXSCREEN = 0;
inline constexpr int SM_CYSCREEN = 1;
inline constexpr int SM_CXFULLSCREEN = 16;
inline constexpr int SM_CYFULLSCREEN = 17;
inline constexpr int SM_XVIRTUALSCREEN = 76;
inline constexpr int SM_YVIRTUALSCREEN = 77;
inline constexpr int SM_CXVIRTUALSCREEN = 78;
inline constexpr int SM_CYVIRTUALSCREEN = 79;
inline constexpr int SM_CMONITORS = 80;

inline constexpr UINT SPI_GETSCREENSAVEACTIVE = 0x0010;
inline constexpr UINT SPI_SETSCREENSAVEACTIVE = 0x0011;
inline constexpr UINT SPI_GETWORKAREA = 0x0030;
inline constexpr UINT SPIF_UPDATEINIFILE = 0x0001;
inline constexpr UINT SPIF_SENDWININICHANGE = 0x0002;
inline constexpr UINT SPIF_SENDCHANGE = SPIF_SENDWININICHANGE;

// Screen size, virtual screen (one monitor at 0, 0) and, for the
// full-screen size, the work area. Other indexes give 0.
int GetSystemMetrics(int index);

// SPI_GETSCREENSAVEACTIVE (BOOL* in `pvParam`), SPI_SETSCREENSAVEACTIVE
// (the flag in `uiParam`), SPI_GETWORKAREA (RECT*: the screen less the task
// bar). Other actions fail with ERROR_INVALID_PARAMETER.
BOOL SystemParametersInfoA(UINT action, UINT uiParam, void* pvParam, UINT winIni);

namespace win32 {

// For tests and for describing the machine; both write <root>/machine.ini.
bool SetScreenSize(int width, int height);
// Places the task bar ("Shell_TrayWnd"); nullopt removes it (FindWindowA
// then finds none and the work area is the whole screen).
bool SetTaskbarRect(std::optional<RECT> rect);

// What the settings say now.
SIZE ScreenSize();
std::optional<RECT> TaskbarRect();
RECT WorkArea();

}  // namespace win32
