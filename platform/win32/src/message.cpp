// Message queues per thread, posting, sending, retrieval and dispatch, and
// the timers that deliver WM_TIMER on the injectable clock.
#include "win32/message.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <utility>

#include "window_internal.h"
#include "win32/clock.h"
#include "win32/errors.h"
#include "win32/sync.h"

namespace win32 {

namespace detail {

namespace {

DWORD ThisThreadId() { return static_cast<DWORD>(syscall(SYS_gettid)); }

// Queues by thread id, for PostThreadMessageA.
struct QueueDirectory {
    std::mutex mu;
    std::map<DWORD, std::weak_ptr<Queue>> byThread;  // guarded by mu
};

QueueDirectory& Directory()
{
    // Never deleted, so a thread that ends while the process is exiting can still reach it through
    // ThreadEnded.
    static QueueDirectory* directory = new QueueDirectory;
    return *directory;
}

// Threads inside MsgWaitForMultipleObjects: arrivals then also wake the
// kernel-object waits.
std::atomic<int> g_messageWaits{0};

std::mutex& RemoteLock()
{
    static std::mutex* mu = new std::mutex;
    return *mu;
}

RemotePoster& Remote()  // guarded by RemoteLock()
{
    static RemotePoster* poster = new RemotePoster;
    return *poster;
}

// Hands the result to the thread blocked in SendMessageA. `done` is set under the sender's own
// mutex, the one its wait loop holds when it tests the flag, so the wake-up can't be missed.
void Complete(SentMessage* sent, LRESULT result)
{
    // `sent` lives on the sender's stack and takes its reference to the queue with it. This copy
    // keeps the mutex alive until the guard has released it.
    std::shared_ptr<Queue> sender = sent->sender;
    std::lock_guard<std::mutex> guard(sender->mu);
    sent->result = result;
    sent->done = true;
    sender->arrived.notify_all();  // `sent` may be gone once the lock is released
}

void ThreadEnded(const std::shared_ptr<Queue>& queue);

// The calling thread's queue; ending the thread ends the queue.
struct ThreadQueue {
    std::shared_ptr<Queue> queue;
    ~ThreadQueue()
    {
        if (queue != nullptr) ThreadEnded(queue);
    }
};
thread_local ThreadQueue t_queue;

}  // namespace

// Makes the queue on the thread's first call and lists it in the directory. Until then
// PostThreadMessageA can't find the thread and fails with ERROR_INVALID_THREAD_ID.
std::shared_ptr<Queue> CurrentQueue()
{
    if (t_queue.queue == nullptr) {
        auto queue = std::make_shared<Queue>();
        queue->threadId = ThisThreadId();
        {
            QueueDirectory& d = Directory();
            std::lock_guard<std::mutex> guard(d.mu);
            d.byThread[queue->threadId] = queue;
        }
        t_queue.queue = std::move(queue);
    }
    return t_queue.queue;
}

Queue* ExistingQueue() { return t_queue.queue.get(); }

// Wakes whoever may be waiting for the queue: GetMessageA and SendMessageA through the condition
// variable, the kernel-object waits, and the hook. Call it without `queue.mu`, which it locks
// itself.
void Notify(Queue& queue)
{
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> guard(queue.mu);
        ++queue.arrivals;
        hook = queue.wake;
        queue.arrived.notify_all();
    }
    // The empty change alters no object; it only makes the waits look again. QueueObject::CanTake
    // locks `queue.mu`, so this stays outside the block above.
    if (g_messageWaits.load() > 0) ChangeKernelObjects([] {});
    // Runs on the thread that caused the arrival, from a copy and without the queue's lock, so the
    // hook may itself use the queue.
    if (hook) hook();
}

bool PostToQueue(const std::shared_ptr<Queue>& queue, const MSG& msg)
{
    {
        std::lock_guard<std::mutex> guard(queue->mu);
        // Tested under the lock with which ThreadEnded clears the flag, so no message can land in
        // a queue that has already been emptied.
        if (!queue->alive) {
            SetLastError(ERROR_INVALID_THREAD_ID);
            return false;
        }
        if (queue->posted.size() >= kMaxPostedMessages) {
            SetLastError(ERROR_NOT_ENOUGH_QUOTA);
            return false;
        }
        queue->posted.push_back(msg);
    }
    Notify(*queue);
    return true;
}

// Drops the posted messages and timer ticks of one window and keeps the others in order. Entries
// in `sent` stay: their senders are blocked, and HandleSent answers them with 0 once the window is
// not found.
void ForgetWindowMessages(Queue& queue, HWND window)
{
    std::lock_guard<std::mutex> guard(queue.mu);
    auto ofWindow = [&](const MSG& m) { return m.hwnd == window; };
    queue.posted.erase(std::remove_if(queue.posted.begin(), queue.posted.end(), ofWindow), queue.posted.end());
    queue.timers.erase(std::remove_if(queue.timers.begin(), queue.timers.end(), ofWindow), queue.timers.end());
}

// ---- timers ----

namespace {

struct Timer {
    HWND hwnd = nullptr;
    UINT_PTR id = 0;
    TIMERPROC proc = nullptr;
    std::weak_ptr<Queue> queue;
    std::unique_ptr<ClockTimer> clock;
};

using TimerKey = std::pair<std::uint32_t, UINT_PTR>;  // (window, id); thread timers have window 0

struct TimerTable {
    std::mutex mu;
    std::map<TimerKey, std::shared_ptr<Timer>> timers;  // guarded by mu
    UINT_PTR nextThreadTimer = 1;                        // guarded by mu
};

TimerTable& Timers()
{
    static TimerTable* table = new TimerTable;
    return *table;
}

MSG MakeMsg(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    return MSG{hwnd, message, wParam, lParam, GetTickCount(), POINT{0, 0}};
}

// A tick: one WM_TIMER per timer waits in the queue at a time.
void TimerTick(const std::weak_ptr<Queue>& weak, HWND hwnd, UINT_PTR id, TIMERPROC proc)
{
    std::shared_ptr<Queue> queue = weak.lock();
    if (queue == nullptr) return;
    {
        std::lock_guard<std::mutex> guard(queue->mu);
        if (!queue->alive) return;
        // With a 100 ms timer and a thread busy for 500 ms, the first tick is queued and the later
        // ones find it here and return, so one WM_TIMER is delivered, not five.
        for (const MSG& m : queue->timers)
            if (m.hwnd == hwnd && m.wParam == id) return;
        queue->timers.push_back(MakeMsg(hwnd, WM_TIMER, id, reinterpret_cast<LPARAM>(proc)));
    }
    Notify(*queue);
}

void DropTimerMessage(const std::shared_ptr<Queue>& queue, HWND hwnd, UINT_PTR id)
{
    if (queue == nullptr) return;
    std::lock_guard<std::mutex> guard(queue->mu);
    queue->timers.erase(std::remove_if(queue->timers.begin(), queue->timers.end(),
                                       [&](const MSG& m) { return m.hwnd == hwnd && m.wParam == id; }),
                        queue->timers.end());
}

// Stops timers taken out of the table (no lock held: a tick running on the
// clock's thread is waited for), then drops their waiting WM_TIMER.
void StopTimers(std::vector<std::shared_ptr<Timer>>& stopped)
{
    for (auto& t : stopped) {
        // Stop comes first: a tick still running could otherwise queue a new WM_TIMER after the
        // old one was dropped.
        t->clock->Stop();
        DropTimerMessage(t->queue.lock(), t->hwnd, t->id);
    }
    stopped.clear();
}

// Takes the matching timers out under the table's lock, then stops them after releasing it.
// `which` runs with that lock held and so must not call anything that locks the table.
void KillTimersOf(const std::function<bool(const Timer&)>& which)
{
    std::vector<std::shared_ptr<Timer>> stopped;
    {
        TimerTable& table = Timers();
        std::lock_guard<std::mutex> guard(table.mu);
        for (auto it = table.timers.begin(); it != table.timers.end();) {
            if (which(*it->second)) {
                stopped.push_back(it->second);
                it = table.timers.erase(it);
            } else {
                ++it;
            }
        }
    }
    StopTimers(stopped);
}

// Whether a WM_TIMER names a live timer with that procedure.
bool IsTimerProc(HWND hwnd, UINT_PTR id, LPARAM proc)
{
    TimerTable& table = Timers();
    std::lock_guard<std::mutex> guard(table.mu);
    auto it = table.timers.find(TimerKey{HandleToId(hwnd), id});
    return it != table.timers.end() && reinterpret_cast<LPARAM>(it->second->proc) == proc;
}

// Shuts the queue down in an order that leaves no sender hanging: `alive` goes false and `sent` is
// emptied in one locked step, so a later SendMessageA is refused, and each send already taken is
// answered with 0.
void ThreadEnded(const std::shared_ptr<Queue>& queue)
{
    std::deque<SentMessage*> waiting;
    {
        std::lock_guard<std::mutex> guard(queue->mu);
        queue->alive = false;
        queue->wake = nullptr;
        waiting.swap(queue->sent);
        queue->posted.clear();
        queue->timers.clear();
    }
    // Outside the queue's lock, because Complete locks another queue's mutex and two ending
    // threads could otherwise block each other.
    for (SentMessage* sent : waiting) Complete(sent, 0);
    {
        QueueDirectory& d = Directory();
        std::lock_guard<std::mutex> guard(d.mu);
        auto it = d.byThread.find(queue->threadId);
        // Thread ids are used again, and CurrentQueue overwrites the entry for its id, so only an
        // entry that still names this queue is removed.
        if (it != d.byThread.end() && it->second.lock() == queue) d.byThread.erase(it);
    }
    DropWindowsOfQueue(queue.get());
    KillTimersOf([&](const Timer& t) { return t.queue.lock() == queue; });
}

}  // namespace

void KillWindowTimers(HWND window)
{
    std::uint32_t id = HandleToId(window);
    KillTimersOf([&](const Timer& t) { return HandleToId(t.hwnd) == id; });
}

}  // namespace detail

namespace {

using detail::Queue;
using detail::SentMessage;

// Runs a send that another thread queued for this one.
void HandleSent(SentMessage* sent)
{
    // The window is looked up again, since it may have been destroyed since the send; the result
    // is then 0. Complete runs in either case, because the sender waits until it does. No queue
    // lock may be held here.
    std::shared_ptr<Queue> owner;
    WNDPROC proc = nullptr;
    LRESULT result = 0;
    if (detail::WindowTarget(sent->hwnd, &owner, &proc) && owner.get() == detail::ExistingQueue() && proc != nullptr)
        result = proc(sent->hwnd, sent->message, sent->wParam, sent->lParam);
    detail::Complete(sent, result);
}

struct Filter {
    enum class Windows { All, ThreadOnly, Set } windows = Windows::All;
    std::set<std::uint32_t> set;
    UINT min = 0;
    UINT max = 0;

    bool Matches(const MSG& m) const
    {
        if (windows == Windows::ThreadOnly && m.hwnd != nullptr) return false;
        if (windows == Windows::Set && set.count(HandleToId(m.hwnd)) == 0) return false;
        // 0 and 0 accept every message number. Otherwise both ends count: 0x100 to 0x108 accepts
        // 0x100 and 0x108 but not 0x109.
        if (min == 0 && max == 0) return true;
        return m.message >= min && m.message <= max;
    }
};

// The common part of GetMessageA and PeekMessageA. `takeQuit` false leaves
// a pending quit where it is.
bool Retrieve(MSG* out, const Filter& filter, bool remove, bool wait, bool takeQuit, bool* quitPending = nullptr)
{
    std::shared_ptr<Queue> queue = detail::CurrentQueue();
    std::unique_lock<std::mutex> lock(queue->mu);
    for (;;) {
        // Sends come before anything else and ignore the filter. The lock is let go for the window
        // procedure, which may post, send or retrieve on this same queue, and the search starts
        // over because the lists may have changed.
        if (!queue->sent.empty()) {
            SentMessage* sent = queue->sent.front();
            queue->sent.pop_front();
            lock.unlock();
            HandleSent(sent);
            lock.lock();
            continue;
        }
        for (auto* list : {&queue->posted, &queue->timers}) {
            if (list == &queue->timers && queue->quit) break;  // the quit message comes first
            for (auto it = list->begin(); it != list->end(); ++it) {
                if (!filter.Matches(*it)) continue;
                *out = *it;
                if (remove) list->erase(it);
                return true;
            }
        }
        // Not tested against the filter: a caller that asks for one window's messages also gets
        // the quit once no posted message matches.
        if (queue->quit) {
            if (quitPending != nullptr) *quitPending = true;
            if (takeQuit) {
                *out = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(queue->quitCode), 0, GetTickCount(), POINT{0, 0}};
                if (remove) queue->quit = false;
                return true;
            }
        }
        if (!wait) return false;
        queue->arrived.wait(lock);
    }
}

// False, with the error set, only for a handle that names no window. Null accepts everything, -1
// only messages without a window.
bool MakeFilter(HWND window, UINT min, UINT max, Filter& filter)
{
    filter.min = min;
    filter.max = max;
    if (window == nullptr) return true;
    if (window == reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1))) {
        filter.windows = Filter::Windows::ThreadOnly;
        return true;
    }
    if (!IsWindow(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    filter.windows = Filter::Windows::Set;
    filter.set = detail::WindowAndDescendants(window);
    return true;
}

// `found` is reported apart from the result, so PostMessageA can tell a window unknown here, which
// another process may own, from one whose queue refused the message.
BOOL PostLocal(HWND window, UINT message, WPARAM wParam, LPARAM lParam, bool* found)
{
    std::shared_ptr<Queue> queue;
    *found = detail::WindowTarget(window, &queue, nullptr);
    if (!*found) return FALSE;
    if (queue == nullptr) return TRUE;  // the system's windows take posts and ignore them
    if (!detail::PostToQueue(queue, detail::MakeMsg(window, message, wParam, lParam))) {
        // The window's thread ended between the lookup and the post. The caller named a window,
        // not a thread, so the error is put in those terms.
        if (GetLastError() == static_cast<DWORD>(ERROR_INVALID_THREAD_ID)) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return TRUE;
}

void BroadcastLocal(UINT message, WPARAM wParam, LPARAM lParam)
{
    for (HWND target : detail::BroadcastTargets()) {
        bool found;
        PostLocal(target, message, wParam, lParam, &found);
    }
}

// Returns a copy, so the poster runs without the lock and SetRemotePoster may replace it
// meanwhile.
RemotePoster CurrentRemote()
{
    std::lock_guard<std::mutex> guard(detail::RemoteLock());
    return detail::Remote();
}

// A thread-message queue object for MsgWaitForMultipleObjects: signalled
// while the queue holds anything.
class QueueObject final : public KernelObject {
public:
    explicit QueueObject(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
    bool CanTake() override
    {
        std::lock_guard<std::mutex> guard(queue_->mu);
        return !queue_->posted.empty() || !queue_->timers.empty() || !queue_->sent.empty() || queue_->quit;
    }

private:
    std::shared_ptr<Queue> queue_;
};

}  // namespace

void SetMessageWakeHook(std::function<void()> hook)
{
    std::shared_ptr<Queue> queue = detail::CurrentQueue();
    bool pending;
    {
        std::lock_guard<std::mutex> guard(queue->mu);
        // Installing the hook and looking for waiting messages is one locked step, so an earlier
        // arrival is caught by `pending` and a later one by Notify. One pushed before this step
        // but notified after it can trigger both, so the hook must bear extra calls.
        queue->wake = hook;
        pending = !queue->posted.empty() || !queue->timers.empty() || !queue->sent.empty() || queue->quit;
    }
    if (pending && hook) hook();
}

int DispatchPendingMessages(bool* quit)
{
    std::shared_ptr<Queue> queue = detail::CurrentQueue();
    size_t budget;
    {
        std::lock_guard<std::mutex> guard(queue->mu);
        // With three posted messages and one tick waiting the budget is 4, and a fifth message
        // posted by a handler stays for the next call.
        budget = queue->posted.size() + queue->timers.size();
    }
    int dispatched = 0;
    bool quitPending = false;
    MSG msg;
    Filter all;
    // Only what waits now: a handler that posts again does not keep this
    // call going. Sends are handled whenever they come.
    while (budget > 0 && Retrieve(&msg, all, true, false, false, &quitPending)) {
        --budget;
        ++dispatched;
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    // Looks without removing; the copy in `msg` is ignored. A quit shows up only when no posted
    // message is left, since Retrieve otherwise returns before reaching it.
    if (budget == 0) Retrieve(&msg, all, false, false, false, &quitPending);  // sends, and whether a quit waits
    if (quit != nullptr) *quit = quitPending;
    return dispatched;
}

void SetRemotePoster(RemotePoster poster)
{
    std::lock_guard<std::mutex> guard(detail::RemoteLock());
    detail::Remote() = std::move(poster);
}

BOOL DeliverPostedMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (window == HWND_BROADCAST) {
        BroadcastLocal(message, wParam, lParam);
        return TRUE;
    }
    bool found;
    BOOL ok = PostLocal(window, message, wParam, lParam, &found);
    if (!found) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return ok;
}

}  // namespace win32

BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (window == nullptr) return PostThreadMessageA(win32::detail::CurrentQueue()->threadId, message, wParam, lParam);
    if (window == HWND_BROADCAST) {
        win32::BroadcastLocal(message, wParam, lParam);
        if (win32::RemotePoster remote = win32::CurrentRemote()) remote(window, message, wParam, lParam);
        return TRUE;
    }
    bool found;
    BOOL ok = win32::PostLocal(window, message, wParam, lParam, &found);
    if (found) return ok;
    std::uint32_t slot = win32::WindowSlot(window);
    if (slot != 0 && slot != win32::ProcessSlot()) {
        if (win32::RemotePoster remote = win32::CurrentRemote()) {
            SetLastError(ERROR_SUCCESS);
            return remote(window, message, wParam, lParam) ? TRUE : FALSE;
        }
    }
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
}

BOOL PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam)
{
    std::shared_ptr<win32::detail::Queue> queue;
    {
        win32::detail::QueueDirectory& d = win32::detail::Directory();
        std::lock_guard<std::mutex> guard(d.mu);
        auto it = d.byThread.find(threadId);
        if (it != d.byThread.end()) queue = it->second.lock();
    }
    if (queue == nullptr) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    return win32::detail::PostToQueue(queue, win32::detail::MakeMsg(nullptr, message, wParam, lParam)) ? TRUE : FALSE;
}

LRESULT SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    using win32::detail::Queue;
    if (window == HWND_BROADCAST) {
        for (HWND target : win32::detail::BroadcastTargets()) SendMessageA(target, message, wParam, lParam);
        return 0;
    }
    std::shared_ptr<Queue> owner;
    WNDPROC proc = nullptr;
    if (!win32::detail::WindowTarget(window, &owner, &proc)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // A window without an owning queue, or one of this thread, is called directly; nothing is
    // queued, and posted messages already waiting are not run first.
    if (owner == nullptr || owner.get() == win32::detail::ExistingQueue())
        return proc != nullptr ? proc(window, message, wParam, lParam) : 0;

    // Another thread's window: queue the send there and wait, handling what
    // is sent to this thread meanwhile.
    std::shared_ptr<Queue> self = win32::detail::CurrentQueue();
    // On the stack, while `owner` holds a bare pointer to it, so after the push the function must
    // not return until `done` is set.
    win32::detail::SentMessage sent{window, message, wParam, lParam, self};
    {
        std::lock_guard<std::mutex> guard(owner->mu);
        // Same lock as in ThreadEnded: a send is either queued in time to be answered there with
        // 0, or refused here.
        if (!owner->alive) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        owner->sent.push_back(&sent);
    }
    win32::detail::Notify(*owner);
    std::unique_lock<std::mutex> lock(self->mu);
    while (!sent.done) {
        // Needed when two threads send to each other: if the other window's procedure sends back
        // here, that send is run in this loop. Otherwise both threads would wait for ever.
        if (!self->sent.empty()) {
            win32::detail::SentMessage* incoming = self->sent.front();
            self->sent.pop_front();
            lock.unlock();
            win32::HandleSent(incoming);
            lock.lock();
            continue;
        }
        self->arrived.wait(lock);
    }
    return sent.result;
}

BOOL GetMessageA(MSG* msg, HWND window, UINT filterMin, UINT filterMax)
{
    if (msg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    win32::Filter filter;
    if (!win32::MakeFilter(window, filterMin, filterMax, filter)) return -1;
    // With `wait` and `takeQuit` true, Retrieve returns only with a message, so its result needs
    // no test.
    win32::Retrieve(msg, filter, true, true, true);
    return msg->message == WM_QUIT ? FALSE : TRUE;
}

BOOL PeekMessageA(MSG* msg, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags)
{
    if (msg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    win32::Filter filter;
    if (!win32::MakeFilter(window, filterMin, filterMax, filter)) return FALSE;
    return win32::Retrieve(msg, filter, (removeFlags & PM_REMOVE) != 0, false, true) ? TRUE : FALSE;
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessageA(const MSG* msg)
{
    if (msg == nullptr) return 0;
    if (msg->message == WM_TIMER && msg->lParam != 0) {
        // The table's lock is released again before the call, so the procedure may set or kill
        // timers, its own included.
        if (win32::detail::IsTimerProc(msg->hwnd, msg->wParam, msg->lParam))
            reinterpret_cast<TIMERPROC>(msg->lParam)(msg->hwnd, WM_TIMER, msg->wParam, GetTickCount());
        return 0;
    }
    if (msg->hwnd == nullptr) return 0;  // thread messages have no procedure
    std::shared_ptr<win32::detail::Queue> owner;
    WNDPROC proc = nullptr;
    if (!win32::detail::WindowTarget(msg->hwnd, &owner, &proc)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (owner != nullptr && owner.get() != win32::detail::ExistingQueue()) {
        SetLastError(ERROR_WINDOW_OF_OTHER_THREAD);
        return 0;
    }
    return proc != nullptr ? proc(msg->hwnd, msg->message, msg->wParam, msg->lParam) : 0;
}

// Sets a flag rather than posting, so a full queue can't refuse it, a second call just replaces
// the exit code, and posted messages are still delivered first.
void PostQuitMessage(int exitCode)
{
    std::shared_ptr<win32::detail::Queue> queue = win32::detail::CurrentQueue();
    {
        std::lock_guard<std::mutex> guard(queue->mu);
        queue->quit = true;
        queue->quitCode = exitCode;
    }
    win32::detail::Notify(*queue);
}

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds, DWORD)
{
    // One place is kept for the queue: with a maximum of 64, up to 63 handles can be passed.
    if (count >= MAXIMUM_WAIT_OBJECTS || (count > 0 && handles == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    HANDLE queueHandle = win32::AddKernelObject(std::make_shared<win32::QueueObject>(win32::detail::CurrentQueue()));
    std::vector<HANDLE> all(handles, handles + count);
    // Last in the list, so without `waitAll` an arrival is reported as WAIT_OBJECT_0 + count: with
    // two handles, WAIT_OBJECT_0 + 2.
    all.push_back(queueHandle);
    // Raised before the wait looks at its objects: a message already there is seen by CanTake, and
    // a later one finds the counter above 0 and wakes the wait.
    ++win32::detail::g_messageWaits;
    DWORD result = WaitForMultipleObjects(count + 1, all.data(), waitAll, milliseconds);
    --win32::detail::g_messageWaits;
    CloseHandle(queueHandle);
    return result;
}

UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC procedure)
{
    using namespace win32::detail;
    std::shared_ptr<Queue> queue;
    if (window != nullptr) {
        if (!WindowTarget(window, &queue, nullptr)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        if (queue == nullptr || queue.get() != ExistingQueue()) {  // only the window's own thread
            SetLastError(ERROR_ACCESS_DENIED);
            return 0;
        }
    } else {
        queue = CurrentQueue();
    }
    elapse = std::clamp<UINT>(elapse, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);

    std::vector<std::shared_ptr<Timer>> replaced;
    auto timer = std::make_shared<Timer>();
    {
        TimerTable& table = Timers();
        std::lock_guard<std::mutex> guard(table.mu);
        std::uint32_t windowId = HandleToId(window);
        if (window == nullptr) {
            auto mine = table.timers.find(TimerKey{0, id});
            // The asked id is kept only if it names a timer of this same thread, which is then
            // replaced. If 5 is asked for, no timer 5 exists and the counter is at 1, the timer
            // gets id 1, so callers must use the returned id.
            if (id == 0 || mine == table.timers.end() || mine->second->queue.lock() != queue) {
                // A new id for the thread timer, never 0 and never in use.
                do {
                    id = table.nextThreadTimer++;
                    if (table.nextThreadTimer > 0x7FFFFFFF) table.nextThreadTimer = 1;
                } while (table.timers.count(TimerKey{0, id}) != 0);
            }
        }
        auto it = table.timers.find(TimerKey{windowId, id});
        if (it != table.timers.end()) {
            replaced.push_back(it->second);
            table.timers.erase(it);
        }
        timer->hwnd = window;
        timer->id = id;
        timer->proc = procedure;
        timer->queue = queue;
        std::weak_ptr<Queue> weak = queue;
        timer->clock = std::make_unique<win32::ClockTimer>(
            [weak, window, id, procedure] { TimerTick(weak, window, id, procedure); });
        table.timers[TimerKey{windowId, id}] = timer;
    }
    // Before the start: DropTimerMessage goes by window and id alone and could otherwise remove
    // the new timer's first tick.
    StopTimers(replaced);
    timer->clock->Start(elapse);
    return id;
}

BOOL KillTimer(HWND window, UINT_PTR id)
{
    using namespace win32::detail;
    std::vector<std::shared_ptr<Timer>> stopped;
    {
        TimerTable& table = Timers();
        std::lock_guard<std::mutex> guard(table.mu);
        auto it = table.timers.find(TimerKey{HandleToId(window), id});
        if (it == table.timers.end()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        // This reference keeps the timer alive after it leaves the table, until StopTimers has
        // stopped it outside the lock.
        stopped.push_back(it->second);
        table.timers.erase(it);
    }
    StopTimers(stopped);
    return TRUE;
}
