// What the window table and the message queues share inside the library.
//
// Locks: the window table's lock, the timer table's lock and each queue's
// lock are never held two at a time, and none is held while a window or
// timer procedure runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "win32/message.h"
#include "win32/window.h"

namespace win32::detail {

struct Queue;

// A send from another thread, waiting on the sender's stack for its answer.
struct SentMessage {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    std::shared_ptr<Queue> sender;
    LRESULT result = 0;  // guarded by sender->mu
    bool done = false;   // guarded by sender->mu
};

// A thread's message queue.
struct Queue {
    DWORD threadId = 0;
    std::mutex mu;
    std::condition_variable_any arrived;  // anything arrives, or a send is answered
    // guarded by mu:
    std::deque<MSG> posted;
    std::deque<MSG> timers;  // one WM_TIMER per timer at most, in due order
    std::deque<SentMessage*> sent;
    bool quit = false;
    int quitCode = 0;
    bool alive = true;
    std::function<void()> wake;
    std::uint64_t arrivals = 0;  // counts everything that arrives
};

// The calling thread's queue, made on first use.
std::shared_ptr<Queue> CurrentQueue();
// The calling thread's queue if it has one.
Queue* ExistingQueue();

// Wakes a queue's thread: its waits and its wake hook. Call with no lock
// held.
void Notify(Queue& queue);

// Queues a message for a thread (no window checks). Fails with
// ERROR_NOT_ENOUGH_QUOTA when the queue is full, ERROR_INVALID_THREAD_ID when
// its thread has ended.
bool PostToQueue(const std::shared_ptr<Queue>& queue, const MSG& msg);

// Drops the queued messages and timers of a window being destroyed.
void ForgetWindowMessages(Queue& queue, HWND window);
void KillWindowTimers(HWND window);

// ---- the window table (window.cpp) ----

// The window's queue and procedure, for delivery; false when the handle is
// not a live window of this process. System windows have no queue.
bool WindowTarget(HWND window, std::shared_ptr<Queue>* queue, WNDPROC* procedure);
// Top-level windows of this process that broadcasts reach.
std::vector<HWND> BroadcastTargets();
// The window and every window below it (children, their children, ...).
std::set<std::uint32_t> WindowAndDescendants(HWND window);
// Forgets, without messages, the windows of a thread that has ended.
void DropWindowsOfQueue(const Queue* queue);
// The transport's IsWindow for other processes' handles (may be empty).
std::function<bool(HWND)> RemoteWindowCheck();

}  // namespace win32::detail
