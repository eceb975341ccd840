// The injectable clock: the single source of time for user-mode code. Tick
// counts, the date and time, sleeps, every timed wait of this library and
// the timers read the process-wide current clock, which is the real one
// unless a test installs a ManualClock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "win32/types.h"

namespace win32 {

// A deadline that never comes.
inline constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

class ClockTimer;
class TimerPump;
struct TimerRecord;

class Clock {
public:
    Clock();
    virtual ~Clock();
    Clock(const Clock&) = delete;
    Clock& operator=(const Clock&) = delete;

    // Milliseconds on a steady count that never goes back (GetTickCount).
    virtual std::int64_t NowMs() = 0;
    // The wall time: milliseconds since 1970-01-01 00:00 UTC.
    virtual std::int64_t UtcMs() = 0;
    // Local time minus UTC at the given instant, in milliseconds.
    virtual std::int64_t LocalOffsetMs(std::int64_t utcMs) = 0;
    // Blocks the calling thread for `ms` milliseconds of this clock.
    virtual void SleepMs(std::int64_t ms) = 0;
    // Waits on `cv` until `ready()` holds or NowMs() reaches `deadlineMs`;
    // returns ready(). `lock` holds the mutex that guards what ready()
    // reads; whoever changes that state notifies `cv` under that mutex.
    virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                           std::int64_t deadlineMs, const std::function<bool()>& ready) = 0;

protected:
    // For clock implementations: fires the timers of this clock that are due
    // by `nowMs`, earliest first, one call each (a late timer is not made up).
    // `direct` runs pump timers here too instead of handing them to their
    // pump. Returns the next due time (kNever when none).
    std::int64_t FireDueTimers(std::int64_t nowMs, bool direct);
    // The earliest due time of this clock's timers (kNever when none).
    std::int64_t NextTimerDue();
    // A timer was started or stopped; the host clock's thread re-plans.
    virtual void TimersChanged() {}

private:
    friend class ClockTimer;
    friend class TimerPump;
    std::vector<TimerRecord*> timers_;  // guarded by the timers' lock
};

// A clock that moves only when told to: tests set the date and time and
// advance it; sleeps, timed waits and timers then happen exactly when due,
// never earlier, whatever the host's speed.
class ManualClock final : public Clock {
public:
    // 2024-01-01 00:00:00 UTC.
    static constexpr std::int64_t kDefaultStartUtcMs = 1704067200000LL;

    explicit ManualClock(std::int64_t utcMs = kDefaultStartUtcMs, std::int64_t nowMs = 0);
    ~ManualClock() override;

    std::int64_t NowMs() override;
    std::int64_t UtcMs() override;
    std::int64_t LocalOffsetMs(std::int64_t utcMs) override;
    void SleepMs(std::int64_t ms) override;
    bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, std::int64_t deadlineMs,
                   const std::function<bool()>& ready) override;

    // Moves time forward, stopping at every deadline on the way: the timed
    // waits due at that moment wake (and this call waits until they have
    // left their wait), then the timers due fire, on this thread, in due
    // order. The wall time moves along.
    void Advance(std::int64_t ms);
    void AdvanceTo(std::int64_t nowMs);

    // Sets the wall time, like changing the PC's clock: the steady count does
    // not move and nothing wakes.
    void SetUtcMs(std::int64_t utcMs);
    // Sets the wall time from a local date and time (at the current offset).
    void SetLocalTime(const SYSTEMTIME& local);
    void SetLocalOffsetMinutes(int minutes);

    // When on, a thread that would block in a sleep or a timed wait moves the
    // clock to its deadline itself: single-threaded code that sleeps runs
    // through at once.
    void SetAutoAdvance(bool on);

    // Threads blocked in this clock's sleeps and waits right now.
    int Waiters();
    // Whether that thread is blocked in one of them: a test moving time for
    // one worker cannot tell it from the count while other threads come and
    // go (a capture thread leaving its frame wait for a device wait).
    bool Waiting(std::thread::id thread);
    // Blocks (in real time) until at least `count` threads wait on this
    // clock, so a test can advance after another thread has begun to wait.
    void WaitForWaiters(int count);
    // The earliest deadline of the waits and timers (kNever when none).
    std::int64_t NextDeadline();

private:
    struct Waiter;
    void WakeDue(std::unique_lock<std::mutex>& lock);

    std::mutex mu_;  // guards the fields below
    std::condition_variable_any changed_;  // waiters come and go
    std::int64_t now_;
    std::int64_t utcAtZero_;  // wall time minus steady count
    std::int64_t offsetMs_ = 0;
    bool autoAdvance_ = false;
    std::vector<Waiter*> waiters_;
};

// Where timers are delivered on a thread of one's own (a UI thread): the
// pump calls `wake` (from any thread) when one of its timers is due, and the
// owning thread then calls RunDue(). Under a ManualClock the timers fire
// inside Advance instead.
class TimerPump {
public:
    explicit TimerPump(std::function<void()> wake);
    ~TimerPump();
    TimerPump(const TimerPump&) = delete;
    TimerPump& operator=(const TimerPump&) = delete;

    // Runs the callbacks of this pump's due timers on the calling thread.
    void RunDue();

private:
    friend class Clock;
    friend class ClockTimer;
    std::function<void()> wake_;
    std::vector<TimerRecord*> attached_;  // guarded by the timers' lock
    std::vector<TimerRecord*> pending_;   // guarded by the timers' lock
};

// A periodic callback due at clock times. Started on the current clock, it
// fires every `intervalMs` until stopped; a late tick is not made up. With no
// pump the host clock fires it on its timer thread; with a pump it is
// delivered through the pump. Stop (and the destructor) wait for a callback
// running on another thread to finish.
class ClockTimer {
public:
    explicit ClockTimer(std::function<void()> callback, TimerPump* pump = nullptr);
    ~ClockTimer();
    ClockTimer(const ClockTimer&) = delete;
    ClockTimer& operator=(const ClockTimer&) = delete;

    // (Re)starts: first due `intervalMs` from now (at least 1 ms).
    void Start(std::int64_t intervalMs);
    void Stop();
    bool Running() const;
    std::int64_t IntervalMs() const;

private:
    std::unique_ptr<TimerRecord> record_;
};

// The host's clock.
Clock& SystemClock();

// The process-wide current clock (SystemClock() until one is set).
Clock& CurrentClock();
// Installs `clock` (null restores the system clock); returns the previous
// one. The clock must outlive its use.
Clock* SetClock(Clock* clock);

// Registers `listener`, called on the changing thread each time the current
// clock changes (SetClock, or a current ManualClock being destroyed), before
// the clock that stops being current is gone: code that keeps threads
// waiting on the clock moves their waits to the new one.
void AddClockChangeListener(std::function<void()> listener);

// Installs a clock for the life of a scope (tests).
class ScopedClock {
public:
    explicit ScopedClock(Clock& clock) : previous_(SetClock(&clock)) {}
    ~ScopedClock() { SetClock(previous_ == &SystemClock() ? nullptr : previous_); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

private:
    Clock* previous_;
};

// Conversions between the wall time and SYSTEMTIME / FILETIME.
SYSTEMTIME SystemTimeFromMs(std::int64_t ms);
std::int64_t MsFromSystemTime(const SYSTEMTIME& time);
FILETIME FileTimeFromMs(std::int64_t utcMs);
std::int64_t MsFromFileTime(const FILETIME& time);

// Days since 1970-01-01 of a proleptic Gregorian date, and back: the date
// arithmetic under SYSTEMTIME here and under the form library's TDateTime.
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day);
void CivilFromDays(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day);

}  // namespace win32

inline constexpr DWORD INFINITE = 0xFFFFFFFF;

DWORD GetTickCount();
ULONGLONG GetTickCount64();
void GetLocalTime(SYSTEMTIME* time);
void GetSystemTime(SYSTEMTIME* time);
void GetSystemTimeAsFileTime(FILETIME* time);
BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime);
BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime);
void Sleep(DWORD ms);
