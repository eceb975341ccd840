// Windows of the process: classes with their window procedures, creation and
// destruction, parents and children, rectangles and visibility, window longs
// (window-procedure replacement and user data), and the two windows every
// process sees, the desktop and the task bar ("Shell_TrayWnd").
//
// Nothing is drawn: a window here is an address for messages with a
// rectangle and a few states, which the form library (or a test) mirrors.
// Each window belongs to the thread that created it; its messages go to that
// thread's queue (message.h). Geometry changes tell the window what changed
// with the messages Windows sends (WM_WINDOWPOSCHANGED, and from
// DefWindowProcA WM_MOVE and WM_SIZE; WM_SHOWWINDOW), so a procedure can
// follow them.
//
// HWNDs are small numbers that fit a 32-bit field and stay positive in a
// signed one: a process part (the process's slot on the machine root, so two
// processes never hand out the same value), a reuse count and an index. See
// message.h for how posts will reach windows of other processes.
#pragma once

#include <functional>

#include "win32/types.h"

using WNDPROC = LRESULT(CALLBACK*)(HWND, UINT, WPARAM, LPARAM);

struct WNDCLASSA {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;  // bytes of window longs at offsets 0, 8, ... (GetWindowLongPtrA)
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCSTR lpszMenuName;
    LPCSTR lpszClassName;
};

struct WNDCLASSEXA {
    UINT cbSize;
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCSTR lpszMenuName;
    LPCSTR lpszClassName;
    HICON hIconSm;
};

// lParam of WM_NCCREATE and WM_CREATE.
struct CREATESTRUCTA {
    LPVOID lpCreateParams;
    HINSTANCE hInstance;
    HMENU hMenu;
    HWND hwndParent;
    int cy;
    int cx;
    int y;
    int x;
    LONG style;
    LPCSTR lpszName;
    LPCSTR lpszClass;
    DWORD dwExStyle;
};

// lParam of WM_WINDOWPOSCHANGED.
struct WINDOWPOS {
    HWND hwnd;
    HWND hwndInsertAfter;
    int x;
    int y;
    int cx;
    int cy;
    UINT flags;
};

// Styles.
inline constexpr DWORD WS_OVERLAPPED = 0x00000000;
inline constexpr DWORD WS_POPUP = 0x80000000;
inline constexpr DWORD WS_CHILD = 0x40000000;
inline constexpr DWORD WS_MINIMIZE = 0x20000000;
inline constexpr DWORD WS_VISIBLE = 0x10000000;
inline constexpr DWORD WS_DISABLED = 0x08000000;
inline constexpr DWORD WS_CLIPSIBLINGS = 0x04000000;
inline constexpr DWORD WS_CLIPCHILDREN = 0x02000000;
inline constexpr DWORD WS_MAXIMIZE = 0x01000000;
inline constexpr DWORD WS_CAPTION = 0x00C00000;
inline constexpr DWORD WS_BORDER = 0x00800000;
inline constexpr DWORD WS_SYSMENU = 0x00080000;
inline constexpr DWORD WS_THICKFRAME = 0x00040000;
inline constexpr DWORD WS_MINIMIZEBOX = 0x00020000;
inline constexpr DWORD WS_MAXIMIZEBOX = 0x00010000;
inline constexpr DWORD WS_OVERLAPPEDWINDOW =
    WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
inline constexpr DWORD WS_EX_TOPMOST = 0x00000008;
inline constexpr DWORD WS_EX_TOOLWINDOW = 0x00000080;
inline constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000);

// Special window handles.
inline const HWND HWND_TOP = HandleFromId<HWND>(0);
inline const HWND HWND_BOTTOM = HandleFromId<HWND>(1);
inline const HWND HWND_BROADCAST = HandleFromId<HWND>(0xFFFF);
inline const HWND HWND_TOPMOST = reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1));
inline const HWND HWND_NOTOPMOST = reinterpret_cast<HWND>(static_cast<LONG_PTR>(-2));
// Parent of a message-only window: never shown, never reached by broadcasts.
inline const HWND HWND_MESSAGE = reinterpret_cast<HWND>(static_cast<LONG_PTR>(-3));

// Window longs.
inline constexpr int GWLP_WNDPROC = -4;
inline constexpr int GWLP_HINSTANCE = -6;
inline constexpr int GWLP_HWNDPARENT = -8;
inline constexpr int GWLP_ID = -12;
inline constexpr int GWL_STYLE = -16;
inline constexpr int GWL_EXSTYLE = -20;
inline constexpr int GWLP_USERDATA = -21;

// ShowWindow.
inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOWNORMAL = 1;
inline constexpr int SW_NORMAL = 1;
inline constexpr int SW_SHOWMINIMIZED = 2;
inline constexpr int SW_SHOWMAXIMIZED = 3;
inline constexpr int SW_MAXIMIZE = 3;
inline constexpr int SW_SHOWNOACTIVATE = 4;
inline constexpr int SW_SHOW = 5;
inline constexpr int SW_MINIMIZE = 6;
inline constexpr int SW_SHOWMINNOACTIVE = 7;
inline constexpr int SW_SHOWNA = 8;
inline constexpr int SW_RESTORE = 9;
inline constexpr int SW_SHOWDEFAULT = 10;

// SetWindowPos.
inline constexpr UINT SWP_NOSIZE = 0x0001;
inline constexpr UINT SWP_NOMOVE = 0x0002;
inline constexpr UINT SWP_NOZORDER = 0x0004;
inline constexpr UINT SWP_NOREDRAW = 0x0008;
inline constexpr UINT SWP_NOACTIVATE = 0x0010;
inline constexpr UINT SWP_FRAMECHANGED = 0x0020;
inline constexpr UINT SWP_SHOWWINDOW = 0x0040;
inline constexpr UINT SWP_HIDEWINDOW = 0x0080;
inline constexpr UINT SWP_NOOWNERZORDER = 0x0200;

// Window classes. Names compare without regard to case; one table for the
// process (the module handle is not part of the name). "STATIC" is always
// there, with DefWindowProcA behind it.
ATOM RegisterClassA(const WNDCLASSA* windowClass);
ATOM RegisterClassExA(const WNDCLASSEXA* windowClass);
// Fails (ERROR_CLASS_HAS_WINDOWS) while windows of the class exist.
BOOL UnregisterClassA(LPCSTR className, HINSTANCE instance);
BOOL GetClassInfoA(HINSTANCE instance, LPCSTR className, WNDCLASSA* windowClass);
int GetClassNameA(HWND window, LPSTR name, int size);

// Sends WM_NCCREATE and WM_CREATE (a FALSE or -1 answer destroys the window
// and gives null), then WM_SHOWWINDOW when it is made visible, WM_SIZE and
// WM_MOVE. A WS_CHILD window needs a parent; the desktop as the parent makes
// a top-level window, HWND_MESSAGE a message-only one. For other windows the
// parent is the owner, destroyed with it. Coordinates of a child are relative
// to its parent's client area, all others are screen coordinates.
HWND CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menuOrId, HINSTANCE instance, LPVOID param);
inline HWND CreateWindowA(LPCSTR className, LPCSTR windowName, DWORD style, int x, int y, int width, int height,
                          HWND parent, HMENU menuOrId, HINSTANCE instance, LPVOID param)
{
    return CreateWindowExA(0, className, windowName, style, x, y, width, height, parent, menuOrId, instance, param);
}
// Only the owning thread may destroy a window (ERROR_ACCESS_DENIED). Sends
// WM_DESTROY to the window, then destroys its children and owned windows the
// same way, then sends WM_NCDESTROY (children before their parent); after
// that the handle is invalid, its timers are gone and its queued messages
// are dropped.
BOOL DestroyWindow(HWND window);

HWND GetDesktopWindow();
// Another process's window is looked up by that process (SetRemoteWindowCheck).
BOOL IsWindow(HWND window);
// The parent of a child window, the owner of another window, else null.
HWND GetParent(HWND window);
// Returns the previous parent; null `parent` makes a top-level window.
HWND SetParent(HWND child, HWND parent);
BOOL IsChild(HWND parent, HWND window);
int GetDlgCtrlID(HWND window);
DWORD GetWindowThreadProcessId(HWND window, DWORD* processId);

BOOL GetClientRect(HWND window, RECT* rect);
BOOL GetWindowRect(HWND window, RECT* rect);  // screen coordinates
BOOL MoveWindow(HWND window, int x, int y, int width, int height, BOOL repaint);
BOOL SetWindowPos(HWND window, HWND insertAfter, int x, int y, int cx, int cy, UINT flags);
// Returns whether the window was visible before.
BOOL ShowWindow(HWND window, int command);
// The window and all its ancestors have WS_VISIBLE.
BOOL IsWindowVisible(HWND window);
BOOL IsIconic(HWND window);
BOOL IsZoomed(HWND window);
// WS_DISABLED off or on; sends WM_ENABLE when that changes. Returns whether
// the window was disabled before.
BOOL EnableWindow(HWND window, BOOL enable);
BOOL IsWindowEnabled(HWND window);
// Nothing is painted here: succeeds for a valid window.
BOOL UpdateWindow(HWND window);
BOOL SetForegroundWindow(HWND window);
HWND GetForegroundWindow();

BOOL SetWindowTextA(HWND window, LPCSTR text);
int GetWindowTextA(HWND window, LPSTR text, int size);
int GetWindowTextLengthA(HWND window);

// GWLP_WNDPROC replaces the window procedure and returns the previous one,
// which the new one passes messages on to with CallWindowProcA.
LONG_PTR GetWindowLongPtrA(HWND window, int index);
LONG_PTR SetWindowLongPtrA(HWND window, int index, LONG_PTR value);
LONG GetWindowLongA(HWND window, int index);
LONG SetWindowLongA(HWND window, int index, LONG value);
LRESULT CallWindowProcA(WNDPROC procedure, HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// The default handling: WM_NCCREATE succeeds; WM_CLOSE destroys the window;
// WM_SYSCOMMAND minimises, maximises, restores or closes; WM_QUERYENDSESSION
// agrees; WM_SETTEXT/WM_GETTEXT keep the text; WM_WINDOWPOSCHANGED sends
// WM_MOVE and WM_SIZE for what changed; everything else gives 0.
LRESULT DefWindowProcA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Top-level windows of this process, and the task bar ("Shell_TrayWnd").
// Class names compare without regard to case; a null name matches any.
HWND FindWindowA(LPCSTR className, LPCSTR windowName);

namespace win32 {

// For the message transport: answers IsWindow for a handle of another
// process on the root. Without one, such a handle is no window. Null
// removes it.
void SetRemoteWindowCheck(std::function<bool(HWND window)> check);

}  // namespace win32
