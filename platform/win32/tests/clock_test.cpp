#include "win32/clock.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using win32::ManualClock;

// A thread sleeping 8 s on a manual clock wakes exactly when 8 s have
// passed: not at 7.999 s, and at 8 s without any real waiting (an engine
// or watchdog that woke early or late would pass unnoticed otherwise).
TEST(ManualClock, SleeperWakesExactlyWhenDue)
{
    ManualClock clock;
    win32::ScopedClock use(clock);
    std::atomic<DWORD> wokeAt{0};
    std::thread sleeper([&] {
        Sleep(8000);
        wokeAt = GetTickCount();
    });
    clock.WaitForWaiters(1);
    clock.Advance(7999);
    EXPECT_EQ(clock.Waiters(), 1) << "woke before its time";
    EXPECT_TRUE(clock.Waiting(sleeper.get_id()));
    EXPECT_FALSE(clock.Waiting(std::this_thread::get_id()));
    clock.Advance(1);
    const std::thread::id gone = sleeper.get_id();
    sleeper.join();
    EXPECT_EQ(wokeAt.load(), 8000u);
    EXPECT_FALSE(clock.Waiting(gone));
}

// Timed waits on a condition: the condition ends the wait at once; with no
// signal the wait times out exactly at its deadline.
TEST(ManualClock, TimedWaitEndsBySignalOrDeadline)
{
    ManualClock clock;
    std::mutex mu;
    std::condition_variable_any cv;
    bool signalled = false;
    std::atomic<int> result{-1};
    std::thread waiter([&] {
        std::unique_lock<std::mutex> lock(mu);
        result = clock.WaitUntil(lock, cv, 5000, [&] { return signalled; }) ? 1 : 0;
    });
    clock.WaitForWaiters(1);
    {
        std::lock_guard<std::mutex> guard(mu);
        signalled = true;
    }
    cv.notify_all();
    waiter.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(clock.NowMs(), 0);

    signalled = false;
    std::thread timeout([&] {
        std::unique_lock<std::mutex> lock(mu);
        result = clock.WaitUntil(lock, cv, 5000, [&] { return signalled; }) ? 1 : 0;
    });
    clock.WaitForWaiters(1);
    clock.Advance(4999);
    EXPECT_EQ(clock.Waiters(), 1);
    clock.Advance(10000);
    timeout.join();
    EXPECT_EQ(result.load(), 0);
}

// Timers fire inside Advance, in due order, each seeing the clock at its
// own due time: the 1000 ms engine and the 1200 ms switch timer interleave
// as they would in real time.
TEST(ManualClock, TimersFireInDueOrderAtTheirTimes)
{
    ManualClock clock;
    win32::ScopedClock use(clock);
    std::vector<std::string> log;
    win32::ClockTimer engine([&] { log.push_back("A" + std::to_string(GetTickCount())); });
    win32::ClockTimer sw([&] { log.push_back("B" + std::to_string(GetTickCount())); });
    engine.Start(1000);
    sw.Start(1200);
    clock.Advance(3600);
    EXPECT_EQ(log, (std::vector<std::string>{"A1000", "B1200", "A2000", "B2400", "A3000", "B3600"}));

    log.clear();
    sw.Stop();
    EXPECT_FALSE(sw.Running());
    clock.Advance(1000);
    EXPECT_EQ(log, (std::vector<std::string>{"A4000"}));
}

// A callback may stop, restart or destroy its own timer (VCL handlers turn
// their timer off and on); none of it may deadlock or touch freed memory.
TEST(ManualClock, CallbacksMayStopRestartOrDestroyTheirTimer)
{
    ManualClock clock;
    win32::ScopedClock use(clock);
    int ticks = 0;
    win32::ClockTimer* self = nullptr;
    win32::ClockTimer restarting([&] {
        ++ticks;
        self->Stop();
        self->Start(500);
    });
    self = &restarting;
    restarting.Start(100);
    clock.Advance(1100);  // 100, 600, 1100
    EXPECT_EQ(ticks, 3);

    int once = 0;
    auto* doomed = new win32::ClockTimer(nullptr);
    delete doomed;
    win32::ClockTimer* dying = nullptr;
    dying = new win32::ClockTimer([&] {
        ++once;
        delete dying;
    });
    dying->Start(10);
    clock.Advance(100);
    EXPECT_EQ(once, 1);
}

// Auto-advance: single-threaded code that sleeps runs through at once, and
// the timers due meanwhile fire.
TEST(ManualClock, AutoAdvanceLetsOneThreadSleep)
{
    ManualClock clock;
    win32::ScopedClock use(clock);
    clock.SetAutoAdvance(true);
    int ticks = 0;
    win32::ClockTimer timer([&] { ++ticks; });
    timer.Start(1000);
    Sleep(5500);
    EXPECT_EQ(GetTickCount(), 5500u);
    EXPECT_EQ(ticks, 5);
}

// The date and time come from the clock: local time at the set offset, the
// date rolling over at midnight, the tick count wrapping like a DWORD.
TEST(ManualClock, DateAndTimeFollowTheClock)
{
    ManualClock clock(0, 0xFFFFFF00u);
    win32::ScopedClock use(clock);
    clock.SetLocalOffsetMinutes(120);
    SYSTEMTIME set{2024, 2, 0, 29, 23, 59, 59, 500};
    clock.SetLocalTime(set);

    SYSTEMTIME local, utc;
    GetLocalTime(&local);
    GetSystemTime(&utc);
    EXPECT_EQ(local.wYear, 2024);
    EXPECT_EQ(local.wDay, 29);
    EXPECT_EQ(local.wDayOfWeek, 4);  // a Thursday
    EXPECT_EQ(local.wHour, 23);
    EXPECT_EQ(utc.wHour, 21);

    clock.Advance(0x200);  // 512 ms: past midnight, past the DWORD wrap
    GetLocalTime(&local);
    EXPECT_EQ(local.wMonth, 3);
    EXPECT_EQ(local.wDay, 1);
    EXPECT_EQ(local.wHour, 0);
    EXPECT_EQ(local.wMilliseconds, 12);
    EXPECT_EQ(GetTickCount(), 0x100u);
    EXPECT_EQ(GetTickCount64(), 0x100000100ull);
}

TEST(Clock, SystemTimeAndFileTimeConversions)
{
    struct Case {
        std::int64_t ms;
        SYSTEMTIME st;
    } cases[] = {
        {0, {1970, 1, 4, 1, 0, 0, 0, 0}},
        {951782400000LL, {2000, 2, 2, 29, 0, 0, 0, 0}},
        {-11644473600000LL, {1601, 1, 1, 1, 0, 0, 0, 0}},
        {4102444799999LL, {2099, 12, 4, 31, 23, 59, 59, 999}},
    };
    for (const Case& c : cases) {
        SYSTEMTIME st = win32::SystemTimeFromMs(c.ms);
        EXPECT_EQ(std::memcmp(&st, &c.st, sizeof st), 0) << c.ms;
        EXPECT_EQ(win32::MsFromSystemTime(c.st), c.ms);
        FILETIME ft;
        ASSERT_TRUE(SystemTimeToFileTime(&c.st, &ft));
        SYSTEMTIME back;
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
        EXPECT_EQ(std::memcmp(&back, &c.st, sizeof back), 0) << c.ms;
    }
    FILETIME ft;
    SYSTEMTIME feb30{2023, 2, 0, 30, 0, 0, 0, 0};
    SYSTEMTIME feb29{2023, 2, 0, 29, 0, 0, 0, 0};
    EXPECT_FALSE(SystemTimeToFileTime(&feb30, &ft));
    EXPECT_FALSE(SystemTimeToFileTime(&feb29, &ft));
}

// The host clock fires its timers on its own thread, and pump timers on the
// pump's thread when it runs them.
TEST(HostClock, TimersFireOnTheTimerThreadAndThroughPumps)
{
    std::mutex mu;
    std::condition_variable cv;
    int threadTicks = 0;
    int wakes = 0;
    std::thread::id firedOn;
    win32::ClockTimer onThread([&] {
        std::lock_guard<std::mutex> guard(mu);
        ++threadTicks;
        firedOn = std::this_thread::get_id();
        cv.notify_all();
    });
    win32::TimerPump pump([&] {
        std::lock_guard<std::mutex> guard(mu);
        ++wakes;
        cv.notify_all();
    });
    std::thread::id pumpedOn;
    win32::ClockTimer viaPump([&] { pumpedOn = std::this_thread::get_id(); }, &pump);
    onThread.Start(5);
    viaPump.Start(5);
    {
        std::unique_lock<std::mutex> lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return threadTicks >= 3 && wakes >= 1; }));
    }
    onThread.Stop();
    EXPECT_NE(firedOn, std::this_thread::get_id());
    EXPECT_EQ(pumpedOn, std::thread::id()) << "a pump timer ran before its pump was run";
    pump.RunDue();
    EXPECT_EQ(pumpedOn, std::this_thread::get_id());
}

}  // namespace
