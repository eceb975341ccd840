// The notification area of the task bar: Shell_NotifyIconA on Qt's system
// tray, the icons it shows, and where the mouse is.
//
// An icon belongs to its owner window and id. The shell tells the owner of
// the user's clicks by posting the icon's callback message (wParam the
// icon's id, lParam the mouse message), as Windows does.
//
// On a real screen the tray is there while the desktop offers a system
// tray; on the offscreen platform (tests) while the machine has its task bar
// (win32 TaskbarRect), and the icons are kept without being drawn, and
// vcl::ClickTrayIcon plays the user. Adding an icon while there is no tray
// fails, as it does on Windows before Explorer has started; when the tray
// goes, its icons go with it, and every call fails until it is back (a
// NIM_MODIFY that changes nothing tells an owner whether its icon is still
// there).
#pragma once

#include <string>
#include <vector>

#include "vcl/graphics.h"
#include "win32/types.h"

inline constexpr DWORD NIM_ADD = 0x00000000;
inline constexpr DWORD NIM_MODIFY = 0x00000001;
inline constexpr DWORD NIM_DELETE = 0x00000002;

inline constexpr UINT NIF_MESSAGE = 0x00000001;
inline constexpr UINT NIF_ICON = 0x00000002;
inline constexpr UINT NIF_TIP = 0x00000004;

// The mouse messages a callback carries in its lParam.
inline constexpr UINT WM_MOUSEMOVE = 0x0200;
inline constexpr UINT WM_LBUTTONDOWN = 0x0201;
inline constexpr UINT WM_LBUTTONUP = 0x0202;
inline constexpr UINT WM_LBUTTONDBLCLK = 0x0203;
inline constexpr UINT WM_RBUTTONDOWN = 0x0204;
inline constexpr UINT WM_RBUTTONUP = 0x0205;
inline constexpr UINT WM_MBUTTONDOWN = 0x0207;
inline constexpr UINT WM_MBUTTONUP = 0x0208;

struct NOTIFYICONDATAA {
    DWORD cbSize;
    HWND hWnd;
    UINT uID;
    UINT uFlags;
    UINT uCallbackMessage;
    HICON hIcon;
    CHAR szTip[128];
    DWORD dwState;
    DWORD dwStateMask;
    CHAR szInfo[256];
    union {
        UINT uTimeout;
        UINT uVersion;
    };
    CHAR szInfoTitle[64];
    DWORD dwInfoFlags;
};
// The sizes the record had on 32-bit Windows (the first form with a 64-byte
// tip, and the form above); cbSize may be either, or the size of the record
// here.
inline constexpr DWORD NOTIFYICONDATAA_V1_SIZE = 88;
inline constexpr DWORD NOTIFYICONDATAA_V2_SIZE = 488;

// NIM_ADD: a new icon of hWnd and uID with what uFlags names (a tip of at
// most 127 characters; longer ones are cut); FALSE when the icon exists,
// hWnd is no window or the tray is not there. NIM_MODIFY: changes what
// uFlags names. NIM_DELETE: removes the icon (FALSE when there is none).
BOOL Shell_NotifyIconA(DWORD message, NOTIFYICONDATAA* data);

// The mouse position on the screen.
BOOL GetCursorPos(POINT* point);

namespace vcl {

// An icon handle showing `picture` (an empty picture gives a blank icon);
// it lives until DestroyIcon.
HICON IconFromPicture(const TPicture& picture);

// ---- for tests ----

struct TrayIconInfo {
    HWND Owner;
    UINT Id;
    UINT CallbackMessage;
    std::string Tip;
    HICON Icon;
};
// The icons in the tray, in the order they were added.
std::vector<TrayIconInfo> TrayIcons();
// The user presses a mouse button on an icon: its owner gets the callback
// message with `mouseMessage` (WM_LBUTTONDOWN, WM_RBUTTONDOWN, ...).
// False when there is no such icon.
bool ClickTrayIcon(HWND owner, UINT id, UINT mouseMessage);
// The next `count` calls of Shell_NotifyIconA fail.
void FailTrayCalls(int count);

}  // namespace vcl

BOOL DestroyIcon(HICON icon);
