// Message queues, one per thread, and the calls on them: posting (from any
// thread), sending (a direct call on the owner's thread, or a wait for it),
// retrieving and dispatching, the quit message, timers on the injectable
// clock, and registered message ids that every process on the machine root
// agrees on.
//
// A thread gets its queue when it first needs one (creating a window,
// setting a timer, retrieving, sending). Retrieval order is Windows': sent
// messages are handled first (inside the retrieving call, never returned),
// then posted ones in the order posted, then the quit message, then timer
// messages. WM_TIMER is not queued per tick: one per timer waits at a time,
// so a thread that pumps late sees one tick, not a backlog.
//
// A thread that sends to a window of another thread waits until that thread
// has handled it, handling meanwhile what is sent to itself, so two threads
// sending to each other do not deadlock. A thread that ends destroys its
// windows (without messages) and its timers; sends waiting on it return 0.
//
// Other processes: a window handle carries its process's slot (window.h).
// Posting to a window of another process, and the other processes' part of
// a broadcast, go through the remote poster, which the companion transport
// installs; without one, such a post fails with ERROR_INVALID_WINDOW_HANDLE.
// The transport hands what arrives to DeliverPostedMessage.
#pragma once

#include <cstdint>
#include <functional>

#include "win32/types.h"
#include "win32/window.h"

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};
using LPMSG = MSG*;

inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_CREATE = 0x0001;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_MOVE = 0x0003;
inline constexpr UINT WM_SIZE = 0x0005;
inline constexpr UINT WM_ACTIVATE = 0x0006;
inline constexpr UINT WM_ENABLE = 0x000A;
inline constexpr UINT WM_SETTEXT = 0x000C;
inline constexpr UINT WM_GETTEXT = 0x000D;
inline constexpr UINT WM_GETTEXTLENGTH = 0x000E;
inline constexpr UINT WM_PAINT = 0x000F;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUERYENDSESSION = 0x0011;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_ENDSESSION = 0x0016;
inline constexpr UINT WM_SHOWWINDOW = 0x0018;
inline constexpr UINT WM_SETTINGCHANGE = 0x001A;
inline constexpr UINT WM_WINDOWPOSCHANGED = 0x0047;
inline constexpr UINT WM_NCCREATE = 0x0081;
inline constexpr UINT WM_NCDESTROY = 0x0082;
inline constexpr UINT WM_COMMAND = 0x0111;
inline constexpr UINT WM_SYSCOMMAND = 0x0112;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_USER = 0x0400;
inline constexpr UINT WM_APP = 0x8000;

inline constexpr WPARAM SC_SIZE = 0xF000;
inline constexpr WPARAM SC_MOVE = 0xF010;
inline constexpr WPARAM SC_MINIMIZE = 0xF020;
inline constexpr WPARAM SC_MAXIMIZE = 0xF030;
inline constexpr WPARAM SC_CLOSE = 0xF060;
inline constexpr WPARAM SC_RESTORE = 0xF120;

inline constexpr WPARAM SIZE_RESTORED = 0;
inline constexpr WPARAM SIZE_MINIMIZED = 1;
inline constexpr WPARAM SIZE_MAXIMIZED = 2;

inline constexpr UINT PM_NOREMOVE = 0x0000;
inline constexpr UINT PM_REMOVE = 0x0001;
inline constexpr UINT PM_NOYIELD = 0x0002;

inline constexpr DWORD QS_POSTMESSAGE = 0x0008;
inline constexpr DWORD QS_TIMER = 0x0010;
inline constexpr DWORD QS_SENDMESSAGE = 0x0040;
inline constexpr DWORD QS_ALLEVENTS = 0x04BF;
inline constexpr DWORD QS_ALLINPUT = 0x04FF;

inline constexpr UINT USER_TIMER_MINIMUM = 0x0000000A;
inline constexpr UINT USER_TIMER_MAXIMUM = 0x7FFFFFFF;

// A queue holds at most this many posted messages; a post beyond fails with
// ERROR_NOT_ENOUGH_QUOTA (a stalled receiver cannot make a streaming thread
// fill the memory).
inline constexpr size_t kMaxPostedMessages = 10000;

inline constexpr LPARAM MAKELPARAM(WORD lo, WORD hi) { return static_cast<LPARAM>(MAKELONG(lo, hi)); }
inline constexpr WPARAM MAKEWPARAM(WORD lo, WORD hi) { return static_cast<WPARAM>(MAKELONG(lo, hi)); }

// To a window of any thread; HWND_BROADCAST posts to every top-level window
// (not message-only ones) of this process and, through the remote poster,
// of the others. A destroyed or unknown window gives FALSE and
// ERROR_INVALID_WINDOW_HANDLE.
BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// A message with no window to a thread's queue (ERROR_INVALID_THREAD_ID
// when the thread has none).
BOOL PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
// Runs the window procedure on the window's thread and returns its result
// (0 with ERROR_INVALID_WINDOW_HANDLE for a bad window). HWND_BROADCAST
// sends to this process's top-level windows one by one and returns 0.
LRESULT SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// `window` null: any message of the thread; (HWND)-1: thread messages only;
// else that window's and its children's. A range of 0, 0 means all
// messages; WM_QUIT comes whatever the filter. GetMessageA waits, and
// returns 0 for WM_QUIT, -1 for a bad window, else nonzero.
BOOL GetMessageA(MSG* msg, HWND window, UINT filterMin, UINT filterMax);
BOOL PeekMessageA(MSG* msg, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags);
// No keyboard here: nothing to translate.
BOOL TranslateMessage(const MSG* msg);
// Calls the window procedure, or for WM_TIMER with a timer procedure that
// procedure (only when the timer exists: a forged WM_TIMER calls nothing).
LRESULT DispatchMessageA(const MSG* msg);
void PostQuitMessage(int exitCode);
// Waits until an object is signalled or the calling thread's queue holds a
// message (or a send) it has not retrieved: returns WAIT_OBJECT_0 + count
// for the queue. Time-outs are milliseconds of the current clock.
DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds,
                                DWORD wakeMask);

using TIMERPROC = void(CALLBACK*)(HWND, UINT, UINT_PTR, DWORD);
// With a window (of the calling thread): the timer `id` of that window,
// replacing one of the same id; WM_TIMER (wParam id, lParam the procedure)
// arrives in the window's queue; returns `id`. Without a window: a timer of
// the calling thread, a new id unless `id` names one of its timers; WM_TIMER
// comes as a thread message and DispatchMessageA calls `procedure` with
// (null, WM_TIMER, id, tick count). Intervals are milliseconds of the
// current clock, at least USER_TIMER_MINIMUM.
UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC procedure);
// Stops the timer and drops its waiting WM_TIMER.
BOOL KillTimer(HWND window, UINT_PTR id);

// 0xC000-0xFFFF; the same id for the same name, compared without regard to
// case, in every process on the machine root (the names are kept in a file
// under <root>/objects). 0 when the name is empty or the ids are used up.
UINT RegisterWindowMessageA(LPCSTR name);

namespace win32 {

// Called, on the posting thread and with no lock held, whenever something
// arrives in the calling thread's queue (a post, a send, a timer tick, the
// quit message), so an event loop can drain the queue without polling. Set
// once per thread; an empty function removes it. When the queue already
// holds something, the hook runs once at once.
void SetMessageWakeHook(std::function<void()> hook);

// Handles what is sent to the calling thread and dispatches every posted and
// timer message waiting now, without waiting for more. Returns how many
// messages were dispatched; a WM_QUIT met is left in the queue and `quit`
// (when given) set.
int DispatchPendingMessages(bool* quit = nullptr);

// The remote poster: gets posts for windows of other processes (and
// HWND_BROADCAST) and returns whether it delivered them; it sets the last
// error when it did not. Null removes it.
using RemotePoster = std::function<bool(HWND window, UINT message, WPARAM wParam, LPARAM lParam)>;
void SetRemotePoster(RemotePoster poster);

// For the transport: posts a message that came from another process to a
// window of this one (HWND_BROADCAST: to this process's top-level windows).
BOOL DeliverPostedMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// This process's slot on the machine root (the process part of its window
// handles), and the slot of a handle (0 for the desktop and the task bar).
std::uint32_t ProcessSlot();
std::uint32_t WindowSlot(HWND window);

}  // namespace win32
