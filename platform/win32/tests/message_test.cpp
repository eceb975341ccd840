#include "win32/message.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "window_fixture.h"
#include "win32/clock.h"
#include "win32/errors.h"
#include "win32/sync.h"

namespace {

using win32_test::MakeWindow;
using win32_test::Received;
using win32_test::Recorder;
using win32_test::ThreadId;

constexpr UINT kGraphEvent = 1139;  // what a graph posts to its notify window
constexpr UINT kDone = WM_USER + 99;

// Pumps the calling thread's queue until `done` holds after a dispatch.
void PumpUntil(const std::function<bool()>& done)
{
    MSG msg;
    while (!done() && GetMessageA(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

// ---- posting ----

// Graph events come from several streaming threads at once: every post
// arrives, on the window's own thread, and each sender's posts in the order
// it made them (a lost, duplicated or reordered event would show here).
TEST(PostMessage, PostsFromSeveralThreadsArriveInOrderPerSenderOnTheOwnerThread)
{
    Recorder recorder;
    HWND window = MakeWindow(recorder);
    ASSERT_NE(window, nullptr);
    recorder.Take();
    constexpr int kSenders = 4;
    constexpr int kEach = 2000;
    int received = 0;
    recorder.handler = [&](HWND, UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
        if (message == kGraphEvent) ++received;
        return std::nullopt;
    };
    std::vector<std::thread> senders;
    std::atomic<int> failures{0};
    for (int s = 0; s < kSenders; ++s)
        senders.emplace_back([&, s] {
            for (int i = 0; i < kEach; ++i)
                if (!PostMessageA(window, kGraphEvent, static_cast<WPARAM>(i), s)) ++failures;
        });
    PumpUntil([&] { return received == kSenders * kEach; });
    for (std::thread& t : senders) t.join();

    EXPECT_EQ(failures.load(), 0);
    std::vector<int> next(kSenders, 0);
    for (const Received& r : recorder.Only({kGraphEvent})) {
        ASSERT_EQ(r.thread, ThreadId()) << "ran on another thread";
        ASSERT_EQ(static_cast<int>(r.wParam), next[static_cast<size_t>(r.lParam)]++) << "sender " << r.lParam;
    }
    for (int s = 0; s < kSenders; ++s) EXPECT_EQ(next[static_cast<size_t>(s)], kEach);
    DestroyWindow(window);
}

// A window that is gone refuses posts and sends with the documented error,
// and what was queued for it before is dropped, not handed to a window made
// later.
TEST(PostMessage, DestroyedWindowRefusesPostsAndLosesItsQueuedMessages)
{
    Recorder first;
    HWND window = MakeWindow(first);
    ASSERT_TRUE(PostMessageA(window, WM_USER, 1, 0));
    ASSERT_TRUE(DestroyWindow(window));
    EXPECT_FALSE(IsWindow(window));

    SetLastError(0);
    EXPECT_FALSE(PostMessageA(window, WM_USER, 2, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    SetLastError(0);
    EXPECT_EQ(SendMessageA(window, WM_USER, 3, 0), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_FALSE(DestroyWindow(window));

    Recorder second;
    HWND next = MakeWindow(second);
    EXPECT_NE(next, window) << "a handle was reused at once";
    EXPECT_EQ(win32::DispatchPendingMessages(), 0);
    EXPECT_TRUE(second.Only({WM_USER}).empty());
    EXPECT_TRUE(first.Only({WM_USER}).empty());
    DestroyWindow(next);
}

// A stalled receiver cannot make a poster fill the memory: the queue takes
// its limit, then refuses with ERROR_NOT_ENOUGH_QUOTA until it is drained.
TEST(PostMessage, FullQueueRefusesFurtherPosts)
{
    Recorder recorder;
    HWND window = MakeWindow(recorder);
    for (size_t i = 0; i < kMaxPostedMessages; ++i) ASSERT_TRUE(PostMessageA(window, WM_USER, i, 0)) << i;
    EXPECT_FALSE(PostMessageA(window, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_QUOTA));
    EXPECT_EQ(win32::DispatchPendingMessages(), static_cast<int>(kMaxPostedMessages));
    EXPECT_TRUE(PostMessageA(window, WM_USER, 0, 0));
    DestroyWindow(window);
}

// A broadcast reaches every top-level window of the process, the hidden and
// the sender's own included, but no child and no message-only window.
TEST(PostMessage, BroadcastReachesEveryTopLevelWindowOnly)
{
    Recorder visible, hidden, child, messageOnly;
    HWND a = MakeWindow(visible, WS_POPUP | WS_VISIBLE);
    HWND b = MakeWindow(hidden, WS_OVERLAPPED);
    HWND c = MakeWindow(child, WS_CHILD | WS_VISIBLE, a);
    HWND d = MakeWindow(messageOnly, 0, HWND_MESSAGE);
    ASSERT_TRUE(a && b && c && d);
    UINT launched = RegisterWindowMessageA("CamWard has been launched!");
    ASSERT_TRUE(PostMessageA(HWND_BROADCAST, launched, reinterpret_cast<WPARAM>(a), 0));
    win32::DispatchPendingMessages();
    EXPECT_EQ(visible.Only({launched}).size(), 1u);
    EXPECT_EQ(hidden.Only({launched}).size(), 1u);
    EXPECT_TRUE(child.Only({launched}).empty());
    EXPECT_TRUE(messageOnly.Only({launched}).empty());
    DestroyWindow(a);
    DestroyWindow(b);
    DestroyWindow(d);
}

// Posts to another process's windows go to the transport once one is
// installed; without one they fail like a bad handle.
TEST(PostMessage, OtherProcessesWindowsGoThroughTheRemotePoster)
{
    Recorder recorder;
    HWND mine = MakeWindow(recorder);
    std::uint32_t slot = win32::ProcessSlot();
    ASSERT_GE(slot, 1u);
    ASSERT_EQ(win32::WindowSlot(mine), slot);
    std::uint32_t otherSlot = slot == 1 ? 2 : 1;
    HWND remote = HandleFromId<HWND>((otherSlot << 23) | 5);
    EXPECT_FALSE(PostMessageA(remote, 0x9502, 1, 2));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));

    std::vector<std::pair<HWND, UINT>> routed;
    win32::SetRemotePoster([&](HWND w, UINT m, WPARAM, LPARAM) {
        routed.emplace_back(w, m);
        return true;
    });
    EXPECT_TRUE(PostMessageA(remote, 0x9502, 1, 2));
    EXPECT_TRUE(PostMessageA(HWND_BROADCAST, 0xC123, 0, 0));
    // A dead window of this process is not sent elsewhere.
    DestroyWindow(mine);
    EXPECT_FALSE(PostMessageA(mine, WM_USER, 0, 0));
    win32::SetRemotePoster(nullptr);
    ASSERT_EQ(routed.size(), 2u);
    EXPECT_EQ(routed[0], std::make_pair(remote, 0x9502u));
    EXPECT_EQ(routed[1], std::make_pair(HWND_BROADCAST, 0xC123u));
}

// ---- sending ----

// A send from a streaming thread runs on the window's thread, and the sender
// gets the procedure's result.
TEST(SendMessage, FromAnotherThreadRunsOnTheOwnerAndReturnsItsResult)
{
    Recorder recorder;
    bool done = false;
    recorder.handler = [&](HWND, UINT message, WPARAM w, LPARAM l) -> std::optional<LRESULT> {
        if (message == kDone) done = true;
        if (message == WM_USER) return static_cast<LRESULT>(w) + l;
        return std::nullopt;
    };
    HWND window = MakeWindow(recorder);
    DWORD owner = ThreadId();
    std::atomic<LRESULT> result{0};
    std::thread sender([&] {
        result = SendMessageA(window, WM_USER, 20, 22);
        PostMessageA(window, kDone, 0, 0);
    });
    PumpUntil([&] { return done; });
    sender.join();
    EXPECT_EQ(result.load(), 42);
    std::vector<Received> sends = recorder.Only({WM_USER});
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].thread, owner);
    DestroyWindow(window);
}

// Two threads that send to each other's windows at the same moment both
// finish: each handles the other's send while it waits for its own.
TEST(SendMessage, TwoThreadsSendingToEachOtherDoNotDeadlock)
{
    Recorder mainRecorder, otherRecorder;
    bool otherDone = false;
    mainRecorder.handler = [&](HWND, UINT message, WPARAM w, LPARAM) -> std::optional<LRESULT> {
        if (message == kDone) otherDone = true;
        if (message == WM_USER) return static_cast<LRESULT>(w) * 2;
        return std::nullopt;
    };
    HWND mainWindow = MakeWindow(mainRecorder);

    std::mutex mu;
    std::condition_variable cv;
    HWND otherWindow = nullptr;
    int arrived = 0;
    auto meet = [&] {  // both threads send only once both are ready
        std::unique_lock<std::mutex> lock(mu);
        ++arrived;
        cv.notify_all();
        cv.wait(lock, [&] { return arrived >= 2 && otherWindow != nullptr; });
    };
    std::atomic<LRESULT> otherGot{0};
    std::thread other([&] {
        otherRecorder.handler = [&](HWND, UINT message, WPARAM w, LPARAM) -> std::optional<LRESULT> {
            // A nested send back to the first thread while it waits on us.
            if (message == WM_USER + 1) return SendMessageA(mainWindow, WM_USER, w, 0) + 1;
            return std::nullopt;
        };
        HWND made = MakeWindow(otherRecorder);
        {
            std::lock_guard<std::mutex> guard(mu);
            otherWindow = made;
        }
        meet();
        otherGot = SendMessageA(mainWindow, WM_USER, 5, 0);
        PostMessageA(mainWindow, kDone, 0, 0);
        // Stay, answering sends, until told to go.
        MSG msg;
        while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
        DestroyWindow(made);
    });
    meet();
    LRESULT mainGot = SendMessageA(otherWindow, WM_USER + 1, 7, 0);
    PumpUntil([&] { return otherDone; });
    PostThreadMessageA(GetWindowThreadProcessId(otherWindow, nullptr), WM_QUIT, 0, 0);
    other.join();
    EXPECT_EQ(mainGot, 15);  // 7 * 2 + 1, through a send back to this thread
    EXPECT_EQ(otherGot.load(), 10);
    for (const Received& r : mainRecorder.Only({WM_USER})) EXPECT_EQ(r.thread, ThreadId());
    DestroyWindow(mainWindow);
}

// A send to a thread that ends before answering returns 0 instead of
// hanging; the windows of an ended thread are gone.
TEST(SendMessage, ThreadThatEndsTakesItsWindowsAndAnswersWaitingSends)
{
    Recorder recorder;
    std::mutex mu;
    std::condition_variable cv;
    HWND window = nullptr;
    bool sendQueued = false;
    bool quit = false;
    DWORD threadId = 0;
    std::thread owner([&] {
        // Never pumps: it only learns, through its wake hook, that the send
        // has reached its queue, then ends.
        win32::SetMessageWakeHook([&] {
            std::lock_guard<std::mutex> guard(mu);
            sendQueued = true;
            cv.notify_all();
        });
        HWND made = MakeWindow(recorder);
        {
            std::lock_guard<std::mutex> guard(mu);
            window = made;
            threadId = ThreadId();
        }
        cv.notify_all();
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return quit; });
    });
    {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return window != nullptr; });
    }
    std::atomic<LRESULT> result{-1};
    std::thread sender([&] { result = SendMessageA(window, WM_USER, 1, 1); });
    {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return sendQueued; });
        quit = true;
    }
    cv.notify_all();
    owner.join();
    sender.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_FALSE(IsWindow(window));
    EXPECT_FALSE(PostMessageA(window, WM_USER, 0, 0));
    EXPECT_FALSE(PostThreadMessageA(threadId, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
}

// ---- retrieving ----

// Retrieval keeps Windows' rules: the quit message comes after what was
// posted before it, carries the exit code and ends GetMessageA; a window
// filter takes that window's and its children's messages only; PM_NOREMOVE
// leaves the message in place.
TEST(GetMessage, QuitFiltersAndPeekWithoutRemoving)
{
    Recorder parentRecorder, childRecorder, otherRecorder;
    HWND parent = MakeWindow(parentRecorder);
    HWND child = MakeWindow(childRecorder, WS_CHILD, parent);
    HWND other = MakeWindow(otherRecorder);
    PostMessageA(other, WM_USER, 1, 0);
    PostMessageA(child, WM_USER, 2, 0);
    PostMessageA(parent, WM_USER + 5, 3, 0);
    PostThreadMessageA(ThreadId(), WM_APP, 4, 0);

    MSG msg;
    ASSERT_TRUE(PeekMessageA(&msg, parent, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(msg.hwnd, child);
    ASSERT_TRUE(PeekMessageA(&msg, parent, WM_USER + 1, WM_USER + 10, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 3u);
    ASSERT_TRUE(PeekMessageA(&msg, reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1)), 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_APP);
    EXPECT_EQ(msg.hwnd, nullptr);
    EXPECT_FALSE(PeekMessageA(&msg, reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1)), 0, 0, PM_REMOVE));

    PostQuitMessage(7);
    std::vector<WPARAM> order;
    BOOL got;
    while ((got = GetMessageA(&msg, nullptr, 0, 0)) > 0) order.push_back(msg.wParam);
    EXPECT_EQ(got, FALSE);
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_EQ(msg.wParam, 7u);
    EXPECT_EQ(order, (std::vector<WPARAM>{1, 2}));
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) << "the quit message came twice";

    EXPECT_EQ(GetMessageA(&msg, HandleFromId<HWND>(0x7FFFFF), 0, 0), -1);
    DestroyWindow(parent);
    DestroyWindow(other);
}

// The event loop of a form library is woken by the hook, from the posting
// thread, for every kind of arrival; a hook set while messages wait runs at
// once, so nothing queued before it is stranded.
TEST(WakeHook, RunsOnEveryArrivalAndAtOnceWhenMessagesWait)
{
    Recorder recorder;
    HWND window = MakeWindow(recorder);
    PostMessageA(window, WM_USER, 0, 0);
    std::mutex mu;
    std::condition_variable cv;
    int wakes = 0;
    std::vector<DWORD> wakeThreads;
    win32::SetMessageWakeHook([&] {
        std::lock_guard<std::mutex> guard(mu);
        ++wakes;
        wakeThreads.push_back(ThreadId());
        cv.notify_all();
    });
    EXPECT_EQ(wakes, 1) << "a hook set with messages waiting must run at once";
    EXPECT_EQ(win32::DispatchPendingMessages(), 1);

    DWORD poster = 0;
    std::thread t([&] {
        poster = ThreadId();
        PostMessageA(window, kGraphEvent, 0, 0);
    });
    t.join();
    {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return wakes == 2; });
        EXPECT_EQ(wakeThreads.back(), poster);
    }
    EXPECT_EQ(win32::DispatchPendingMessages(), 1);

    win32::ManualClock clock;
    win32::ScopedClock use(clock);
    SetTimer(window, 1, 100, nullptr);
    clock.Advance(100);
    EXPECT_EQ(wakes, 3) << "a timer tick did not wake the loop";
    PostQuitMessage(0);
    EXPECT_EQ(wakes, 4);
    // The quit message comes before timer messages, and stops the draining.
    bool quit = false;
    EXPECT_EQ(win32::DispatchPendingMessages(&quit), 0);
    EXPECT_TRUE(quit);
    win32::SetMessageWakeHook(nullptr);
    KillTimer(window, 1);
    DestroyWindow(window);
    MSG msg;
    EXPECT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
}

// A thread that waits on objects and on its queue wakes for either: a post
// from another thread gives the queue's index, a set event its own; a
// time-out happens on the current clock.
TEST(MsgWaitForMultipleObjects, WakesForObjectsAndMessages)
{
    win32::ManualClock clock;
    win32::ScopedClock use(clock);
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    DWORD self = ThreadId();
    std::thread poster([&] {
        clock.WaitForWaiters(1);
        PostThreadMessageA(self, WM_APP, 0, 0);
    });
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, INFINITE, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
    poster.join();
    MSG msg;
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));

    SetEvent(event);
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, INFINITE, QS_ALLINPUT), WAIT_OBJECT_0);

    std::thread advancer([&] {
        clock.WaitForWaiters(1);
        clock.Advance(250);
    });
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, 250, QS_ALLINPUT), WAIT_TIMEOUT);
    advancer.join();
    EXPECT_EQ(clock.NowMs(), 250);
    CloseHandle(event);
}

// ---- timers ----

// Timers on the manual clock: each WM_TIMER comes exactly when due (not a
// millisecond early), in due order; a thread that pumps late gets one tick
// per timer, not a backlog.
TEST(SetTimer, FiresExactlyWhenDueInOrderOnTheManualClock)
{
    win32::ManualClock clock;
    win32::ScopedClock use(clock);
    Recorder recorder;
    HWND window = MakeWindow(recorder);
    ASSERT_EQ(SetTimer(window, 1, 1000, nullptr), 1u);
    ASSERT_EQ(SetTimer(window, 2, 1500, nullptr), 2u);
    recorder.Take();

    std::vector<std::pair<WPARAM, std::int64_t>> fired;
    recorder.handler = [&](HWND, UINT message, WPARAM id, LPARAM) -> std::optional<LRESULT> {
        if (message == WM_TIMER) fired.emplace_back(id, clock.NowMs());
        return std::nullopt;
    };
    for (int step = 0; step < 31; ++step) {  // 100 ms at a time up to 3.1 s, pumping each time
        clock.Advance(step == 0 ? 999 : (step == 1 ? 1 : 100));
        win32::DispatchPendingMessages();
    }
    std::vector<std::pair<WPARAM, std::int64_t>> expected = {{1, 1000}, {2, 1500}, {1, 2000},
                                                             {1, 3000}, {2, 3000}};
    EXPECT_EQ(fired, expected);

    fired.clear();
    clock.Advance(10000);  // nobody pumps meanwhile
    win32::DispatchPendingMessages();
    ASSERT_EQ(fired.size(), 2u) << "ticks piled up";
    EXPECT_EQ(fired[0].first, 1u);
    EXPECT_EQ(fired[1].first, 2u);

    // Setting the same id again restarts it with the new interval.
    fired.clear();
    SetTimer(window, 1, 300, nullptr);
    clock.Advance(299);
    win32::DispatchPendingMessages();
    EXPECT_TRUE(fired.empty());
    clock.Advance(1);
    win32::DispatchPendingMessages();
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0], std::make_pair(WPARAM{1}, clock.NowMs()));

    // A killed timer stops, and its waiting tick goes with it; so do the
    // timers of a destroyed window.
    clock.Advance(1500);
    fired.clear();
    EXPECT_TRUE(KillTimer(window, 1));
    EXPECT_FALSE(KillTimer(window, 1));
    win32::DispatchPendingMessages();
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].first, 2u);
    DestroyWindow(window);
    clock.Advance(5000);
    MSG msg;
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
}

std::vector<std::tuple<HWND, UINT, UINT_PTR, DWORD>> g_procCalls;
void CALLBACK OsdTimerProc(HWND hwnd, UINT message, UINT_PTR id, DWORD tick)
{
    g_procCalls.emplace_back(hwnd, message, id, tick);
}
void CALLBACK NeverCalled(HWND, UINT, UINT_PTR, DWORD) { ADD_FAILURE() << "a forged WM_TIMER ran a procedure"; }

// A thread timer without a window (the on-screen display's 4-second timer):
// a fresh id, the procedure called from the thread's own dispatch with the
// tick count; killing it before it is due means it never runs. A WM_TIMER
// posted with some other procedure address calls nothing.
TEST(SetTimer, ThreadTimerCallsItsProcedureFromTheMessageLoop)
{
    g_procCalls.clear();
    win32::ManualClock clock;
    win32::ScopedClock use(clock);
    UINT_PTR id = SetTimer(nullptr, 0, 4000, OsdTimerProc);
    ASSERT_NE(id, 0u);
    UINT_PTR second = SetTimer(nullptr, 0, 4000, OsdTimerProc);
    EXPECT_NE(second, id);
    KillTimer(nullptr, second);

    clock.Advance(4000);
    EXPECT_TRUE(g_procCalls.empty()) << "ran outside the thread's message loop";
    MSG msg;
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_TIMER);
    EXPECT_EQ(msg.hwnd, nullptr);
    DispatchMessageA(&msg);
    ASSERT_EQ(g_procCalls.size(), 1u);
    EXPECT_EQ(g_procCalls[0], std::make_tuple(HWND{nullptr}, WM_TIMER, id, DWORD{4000}));

    EXPECT_TRUE(KillTimer(nullptr, id));
    clock.Advance(8000);
    EXPECT_EQ(win32::DispatchPendingMessages(), 0);
    EXPECT_EQ(g_procCalls.size(), 1u);

    UINT_PTR live = SetTimer(nullptr, 0, 100000, OsdTimerProc);
    PostThreadMessageA(ThreadId(), WM_TIMER, live, reinterpret_cast<LPARAM>(&NeverCalled));
    EXPECT_EQ(win32::DispatchPendingMessages(), 1);
    KillTimer(nullptr, live);
}

// Only the window's own thread may put a timer on it.
TEST(SetTimer, RefusesAnotherThreadsWindow)
{
    Recorder recorder;
    HWND window = MakeWindow(recorder);
    UINT_PTR result = 1;
    DWORD error = 0;
    std::thread([&] {
        result = SetTimer(window, 1, 100, nullptr);
        error = GetLastError();
    }).join();
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    DestroyWindow(window);
}

// ---- registered messages ----

// The same name gives the same id whatever its case; different names differ;
// ids lie in 0xC000-0xFFFF; empty names are refused.
TEST(RegisterWindowMessage, SameNameSameIdInTheRange)
{
    UINT launched = RegisterWindowMessageA("CamWard has been launched!");
    UINT mate = RegisterWindowMessageA("Daemon of CamWard has been launched!");
    EXPECT_GE(launched, 0xC000u);
    EXPECT_LE(launched, 0xFFFFu);
    EXPECT_NE(launched, mate);
    EXPECT_EQ(RegisterWindowMessageA("CAMWARD HAS BEEN LAUNCHED!"), launched);
    EXPECT_EQ(RegisterWindowMessageA(""), 0u);
    EXPECT_EQ(RegisterWindowMessageA(nullptr), 0u);
}

// Two processes agree on the ids whatever order they register in: the
// companion registers the names in the other order and still gets this
// process's ids.
TEST(RegisterWindowMessage, TwoProcessesGetTheSameIds)
{
    UINT launched = RegisterWindowMessageA("CamWard has been launched!");
    win32_test::Child child({"register-messages", "Daemon of CamWard has been launched!",
                             "camward has been LAUNCHED!"});
    std::string first = child.ReadLine();
    std::string second = child.ReadLine();
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_EQ(second, std::to_string(launched));
    EXPECT_EQ(first, std::to_string(RegisterWindowMessageA("daemon of camward has been launched!")));
    EXPECT_NE(first, second);
}

}  // namespace
