// The window messages between CamWard and CamWardMate. The two registered
// messages are broadcast to every top-level window with the sender's main
// window in wParam; the private ones are posted (never sent) to the other
// program's main window, learnt from the registered ones. Parameters not
// named are 0.
#pragma once

#include "win32/types.h"

// Registered by name in both programs (RegisterWindowMessageA).
inline constexpr const char* kCamWardLaunchedMessage = "CamWard has been launched!";
inline constexpr const char* kMateLaunchedMessage = "Daemon of CamWard has been launched!";

// The mate to itself at the end of its creation: hide into the tray.
inline constexpr UINT WM_MATE_HIDE = 0x94FB;
// Posted by nobody in the system: the mate reloads its schedule list, or
// refills its camera list.
inline constexpr UINT WM_MATE_RELOADLIST = 0x94FC;
inline constexpr UINT WM_MATE_RELOADCAMERAS = 0x94FD;
// CamWard, after a recording stop that reached the log.
inline constexpr UINT WM_CAMWARD_RECORDSTOPPED = 0x94FE;
// CamWard, from its close handler.
inline constexpr UINT WM_CAMWARD_CLOSING = 0x94FF;
// The mate asks CamWard to close.
inline constexpr UINT WM_CAMWARD_CLOSE = 0x9500;
// The mate, when it exits.
inline constexpr UINT WM_MATE_EXITING = 0x9501;
// CamWard's answer to the mate's announcement: wParam = CamWard's main window.
inline constexpr UINT WM_CAMWARD_HANDLE = 0x9502;
// The mate's answer to CamWard's announcement: wParam = the mate's main window.
inline constexpr UINT WM_MATE_HANDLE = 0x9503;
// CamWard's close query with no schedule row pending: the mate exits.
inline constexpr UINT WM_MATE_EXIT = 0x9507;
