/*
 * Supplies a steady millisecond count, UTC and local time, either from the host or from a manual
 * clock that stands still until it is advanced, and runs repeating timers on both. The Win32 time
 * calls at the end read the clock chosen with SetClock, or the host's when none is set. Starting a
 * timer puts its record on the current clock; FireDueTimers then runs the callback itself or
 * queues the record on the timer's pump until RunDue is called. One lock guards the timer state of
 * all clocks and pumps and is released around callbacks, so a callback may start, stop or destroy
 * timers.
 */
#include "win32/clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

namespace win32 {

namespace {

// Division rounding down, where C++ rounds toward zero: FloorDiv(-1, 1000) is -1, not 0. Times
// before 1970 depend on it to land in the right second and day.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// 1601-01-01 to 1970-01-01 in milliseconds.
constexpr std::int64_t kFileTimeEpochMs = 11644473600000LL;

class HostClock final : public Clock {
public:
    ~HostClock() override
    {
        {
            std::lock_guard<std::mutex> guard(threadMu_);
            quit_ = true;
            // The waits in RunTimers test replan_ alone, so quit_ by itself would leave the thread
            // asleep and the join below would hang.
            replan_ = true;
        }
        wakeThread_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    std::int64_t NowMs() override
    {
        using namespace std::chrono;
        return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    }

    std::int64_t UtcMs() override
    {
        using namespace std::chrono;
        return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    }

    std::int64_t LocalOffsetMs(std::int64_t utcMs) override
    {
        // localtime_r takes whole seconds; the offset it finds is the one in force at that moment,
        // so it follows daylight saving time.
        std::time_t t = static_cast<std::time_t>(FloorDiv(utcMs, 1000));
        std::tm local{};
        if (localtime_r(&t, &local) == nullptr) return 0;
        return static_cast<std::int64_t>(local.tm_gmtoff) * 1000;
    }

    void SleepMs(std::int64_t ms) override
    {
        if (ms <= 0) {
            std::this_thread::yield();
            return;
        }
        if (ms == kNever)
            for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }

    // Called with `lock` held. The condition is tested before the deadline, so one that is met
    // counts as success even when the time has already run out.
    bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, std::int64_t deadlineMs,
                   const std::function<bool()>& ready) override
    {
        using namespace std::chrono;
        if (deadlineMs == kNever) {
            cv.wait(lock, ready);
            return true;
        }
        // Wait in slices of at most a day so a far deadline cannot overflow
        // the host's time point.
        constexpr std::int64_t kSlice = 24LL * 3600 * 1000;
        while (!ready()) {
            std::int64_t now = NowMs();
            if (now >= deadlineMs) return false;
            std::int64_t until = deadlineMs - now > kSlice ? now + kSlice : deadlineMs;
            cv.wait_until(lock, steady_clock::time_point(milliseconds(until)));
        }
        return true;
    }

protected:
    // The thread is created with the first timer started. Setting replan_ under the lock means a
    // timer started while RunTimers is busy firing is still noticed before it sleeps.
    void TimersChanged() override
    {
        std::lock_guard<std::mutex> guard(threadMu_);
        replan_ = true;
        if (!thread_.joinable()) thread_ = std::thread([this] { RunTimers(); });
        wakeThread_.notify_all();
    }

private:
    // The timer thread: fires the timers when due, sleeping in between.
    void RunTimers()
    {
        std::unique_lock<std::mutex> lock(threadMu_);
        while (!quit_) {
            replan_ = false;
            // FireDueTimers runs callbacks, and a callback that starts a timer comes back through
            // TimersChanged, which takes threadMu_; holding it here would deadlock.
            lock.unlock();
            std::int64_t next = FireDueTimers(NowMs(), false);
            lock.lock();
            // A timer was started, or the clock is closing, while the lock was free: `next` may be
            // too late by now, so compute it again.
            if (replan_) continue;
            if (next == kNever)
                wakeThread_.wait(lock, [&] { return replan_; });
            else
                wakeThread_.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::milliseconds(next)),
                                       [&] { return replan_; });
        }
    }

    std::mutex threadMu_;  // guards the fields below
    std::condition_variable wakeThread_;
    bool replan_ = false;
    bool quit_ = false;
    std::thread thread_;
};

// Not owned; null stands for the host clock.
std::atomic<Clock*> g_current{nullptr};

}  // namespace

// ---- timers ----

struct TimerRecord {
    std::function<void()> callback;
    TimerPump* pump = nullptr;
    Clock* clock = nullptr;  // the clock it runs on; null while stopped
    std::int64_t interval = 0;
    std::int64_t due = 0;
    std::uint64_t order = 0;  // start order: breaks ties between equal due times
    bool pending = false;     // handed to its pump, not yet run
    int running = 0;          // callbacks in progress
    // The thread inside the callback. It lets Stop tell a call from within the callback, which
    // must not wait, from a call on another thread, which must.
    std::thread::id runner;
    bool orphaned = false;  // its ClockTimer was destroyed inside the callback
};

namespace {

// One lock for the timers of every clock and pump: timer changes are rare,
// and one lock keeps moving a timer between clocks simple.
std::mutex& TimerLock()
{
    // Never freed, so timers that are stopped or destroyed during process exit still find it.
    static std::mutex* mu = new std::mutex;
    return *mu;
}

// Signalled after each callback returns; Stop waits on it.
std::condition_variable& TimerIdle()
{
    static std::condition_variable* cv = new std::condition_variable;
    return *cv;
}

std::uint64_t g_timerOrder = 0;  // guarded by TimerLock()

template <typename T>
void Erase(std::vector<T*>& list, T* item)
{
    list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

// Runs a timer's callback with the lock released (TimerLock held on entry
// and exit). Returns false when the timer was freed.
bool RunCallback(std::unique_lock<std::mutex>& lock, TimerRecord* t)
{
    // Counted before the lock is released, so a Stop on another thread sees the callback and waits
    // for it, and a ClockTimer destroyed meanwhile leaves the record alive.
    ++t->running;
    std::thread::id previous = t->runner;
    t->runner = std::this_thread::get_id();
    lock.unlock();
    t->callback();
    lock.lock();
    // Callbacks can nest, for instance when one advances a manual clock; restoring the outer
    // runner keeps Stop from waiting for its own thread.
    t->runner = previous;
    --t->running;
    TimerIdle().notify_all();
    if (t->running == 0 && t->orphaned) {
        delete t;
        return false;
    }
    return true;
}

}  // namespace

Clock::Clock() = default;

// Timers still on this clock become stopped ones. Their records belong to their ClockTimers, which
// may outlive the clock and be started again on another.
Clock::~Clock()
{
    std::lock_guard<std::mutex> guard(TimerLock());
    for (TimerRecord* t : timers_) {
        t->clock = nullptr;
        if (t->pump != nullptr && t->pending) {
            Erase(t->pump->pending_, t);
            t->pending = false;
        }
    }
    timers_.clear();
}

// The earliest due time on this clock, or kNever without timers. A result at or before the present
// means a timer is overdue.
std::int64_t Clock::NextTimerDue()
{
    std::lock_guard<std::mutex> guard(TimerLock());
    std::int64_t next = kNever;
    for (TimerRecord* t : timers_) next = std::min(next, t->due);
    return next;
}

// Fires what is due at `nowMs`, earliest first and in start order on a tie, and returns the next
// due time. With `direct`, callbacks run on the calling thread even for timers with a pump. The
// search starts afresh each round because the list may have changed while the lock was released.
std::int64_t Clock::FireDueTimers(std::int64_t nowMs, bool direct)
{
    std::unique_lock<std::mutex> lock(TimerLock());
    for (;;) {
        TimerRecord* t = nullptr;
        for (TimerRecord* c : timers_)
            if (c->due <= nowMs && (t == nullptr || c->due < t->due || (c->due == t->due && c->order < t->order)))
                t = c;
        if (t == nullptr) break;
        // The next due time is set before the callback runs, so a Start inside the callback is not
        // overwritten. With interval 100, due 1000 and now 1350, the sum 1100 has passed already,
        // so the timer is next due at 1450 and fires once, not four times.
        t->due += t->interval;
        if (t->due <= nowMs) t->due = nowMs + t->interval;  // a late tick is not made up
        if (t->pump != nullptr && !direct) {
            // A timer still waiting in its pump is not queued twice: ticks that a slow pump misses
            // merge into one callback.
            if (!t->pending) {
                t->pending = true;
                t->pump->pending_.push_back(t);
                // Copied under the lock and called without it, so the wake function may itself use
                // timers or take locks of its own.
                std::function<void()> wake = t->pump->wake_;
                lock.unlock();
                if (wake) wake();
                lock.lock();
            }
            continue;
        }
        RunCallback(lock, t);
    }
    std::int64_t next = kNever;
    for (TimerRecord* t : timers_) next = std::min(next, t->due);
    return next;
}

TimerPump::TimerPump(std::function<void()> wake) : wake_(std::move(wake)) {}

// Clearing the records' pump pointer keeps a ClockTimer that is destroyed later from reaching into
// the freed pump.
TimerPump::~TimerPump()
{
    std::lock_guard<std::mutex> guard(TimerLock());
    for (TimerRecord* t : attached_) {
        // Its thread is going away: the timer stops rather than fire elsewhere.
        if (t->clock != nullptr) Erase(t->clock->timers_, t);
        t->clock = nullptr;
        t->pending = false;
        t->pump = nullptr;
    }
    attached_.clear();
    pending_.clear();
}

// Runs the queued callbacks on the calling thread until the queue is empty, including those queued
// meanwhile.
void TimerPump::RunDue()
{
    std::unique_lock<std::mutex> lock(TimerLock());
    while (!pending_.empty()) {
        TimerRecord* t = pending_.front();
        pending_.erase(pending_.begin());
        // Cleared before the callback, so a tick that falls due while it runs is queued again
        // instead of being lost.
        t->pending = false;
        if (t->clock == nullptr) continue;
        RunCallback(lock, t);
    }
}

// `pump` may be null; callbacks then run on the thread that fires the clock's timers. The pump
// keeps a list of its timers so that its destructor can detach them.
ClockTimer::ClockTimer(std::function<void()> callback, TimerPump* pump) : record_(new TimerRecord)
{
    record_->callback = std::move(callback);
    record_->pump = pump;
    if (pump != nullptr) {
        std::lock_guard<std::mutex> guard(TimerLock());
        pump->attached_.push_back(record_.get());
    }
}

ClockTimer::~ClockTimer()
{
    // Waits out a callback on another thread, so if one is still running below, it is this
    // thread's own.
    Stop();
    std::lock_guard<std::mutex> guard(TimerLock());
    if (record_->pump != nullptr) Erase(record_->pump->attached_, record_.get());
    if (record_->running > 0) {
        // Destroyed inside its own callback: freed when the callback returns.
        record_->orphaned = true;
        // Ownership passes to RunCallback, which deletes the record once the last running callback
        // has returned.
        record_.release();
    }
}

// Starts or restarts the timer on the clock current at this moment; a later SetClock does not move
// it. A restart drops a tick still queued in the pump and counts the full interval from now.
void ClockTimer::Start(std::int64_t intervalMs)
{
    Clock& clock = CurrentClock();
    std::int64_t now = clock.NowMs();
    {
        std::lock_guard<std::mutex> guard(TimerLock());
        TimerRecord* t = record_.get();
        if (t->clock != nullptr) Erase(t->clock->timers_, t);
        if (t->pending && t->pump != nullptr) Erase(t->pump->pending_, t);
        t->pending = false;
        if (!t->callback) return;
        // At least 1 ms: with an interval of 0 the due time would never pass `nowMs`, and
        // FireDueTimers would loop forever.
        t->interval = std::max<std::int64_t>(1, intervalMs);
        t->due = now + t->interval;
        t->order = ++g_timerOrder;
        t->clock = &clock;
        clock.timers_.push_back(t);
    }
    // Called after TimerLock is released; the host clock takes its thread lock here, so the two
    // are not held together.
    clock.TimersChanged();
}

// When this returns, no other thread is inside the callback. The caller must therefore hold no
// lock that the callback needs, or both wait forever. Called from within the callback, it returns
// at once and the callback runs on to its end.
void ClockTimer::Stop()
{
    std::unique_lock<std::mutex> lock(TimerLock());
    TimerRecord* t = record_.get();
    if (t->clock != nullptr) Erase(t->clock->timers_, t);
    t->clock = nullptr;
    if (t->pending && t->pump != nullptr) Erase(t->pump->pending_, t);
    t->pending = false;
    TimerIdle().wait(lock, [&] { return t->running == 0 || t->runner == std::this_thread::get_id(); });
}

bool ClockTimer::Running() const
{
    std::lock_guard<std::mutex> guard(TimerLock());
    return record_->clock != nullptr;
}

// The interval after the 1 ms minimum was applied. It survives Stop and is 0 before the first
// Start.
std::int64_t ClockTimer::IntervalMs() const
{
    std::lock_guard<std::mutex> guard(TimerLock());
    return record_->interval;
}

// ---- the manual clock ----

struct ManualClock::Waiter {
    std::condition_variable_any* cv;
    std::int64_t deadline;
    std::thread::id thread;
};

namespace {

// Both a caller's lock and the clock's, taken and released together by the
// condition variable so that neither a state change nor a clock move can
// slip in between the check and the wait.
struct BothLocks {
    std::unique_lock<std::mutex>& outer;
    std::unique_lock<std::mutex>& clock;
    // The caller's lock first, then the clock's, the same order as in WaitUntil; the reverse order
    // could deadlock.
    void lock()
    {
        outer.lock();
        clock.lock();
    }
    void unlock()
    {
        clock.unlock();
        outer.unlock();
    }
};

}  // namespace

// UTC is stored as its value at steady time 0, so it moves along with now_. With utcMs 5000 and
// nowMs 200 the base is 4800; after advancing by 100, UTC reads 5100.
ManualClock::ManualClock(std::int64_t utcMs, std::int64_t nowMs) : now_(nowMs), utcAtZero_(utcMs - nowMs) {}

namespace {

std::mutex& ClockListenerLock()
{
    static std::mutex* mu = new std::mutex;
    return *mu;
}

std::vector<std::function<void()>>& ClockListeners()
{
    static auto* listeners = new std::vector<std::function<void()>>;  // guarded by ClockListenerLock()
    return *listeners;
}

void NotifyClockChanged()
{
    std::vector<std::function<void()>> listeners;
    {
        std::lock_guard<std::mutex> guard(ClockListenerLock());
        // Listeners are called from a copy with the lock released, so one may add a listener or
        // switch clocks.
        listeners = ClockListeners();
    }
    for (auto& listener : listeners) listener();
}

}  // namespace

// A listener stays registered for the rest of the process, so whatever it refers to must live as
// long.
void AddClockChangeListener(std::function<void()> listener)
{
    std::lock_guard<std::mutex> guard(ClockListenerLock());
    ClockListeners().push_back(std::move(listener));
}

ManualClock::~ManualClock()
{
    // A failed exchange overwrites its first argument, hence the local copy. Only a clock that is
    // current is replaced by the host clock.
    Clock* self = this;
    if (g_current.compare_exchange_strong(self, nullptr)) NotifyClockChanged();
}

std::int64_t ManualClock::NowMs()
{
    std::lock_guard<std::mutex> guard(mu_);
    return now_;
}

std::int64_t ManualClock::UtcMs()
{
    std::lock_guard<std::mutex> guard(mu_);
    return utcAtZero_ + now_;
}

// The same offset at all times: there is no daylight saving time here.
std::int64_t ManualClock::LocalOffsetMs(std::int64_t)
{
    std::lock_guard<std::mutex> guard(mu_);
    return offsetMs_;
}

// Shifts the wall time only. The steady time stands still, so no timer or wait comes due through
// this.
void ManualClock::SetUtcMs(std::int64_t utcMs)
{
    std::lock_guard<std::mutex> guard(mu_);
    utcAtZero_ = utcMs - now_;
}

// Uses the offset set so far: 12:00 with an offset of 60 minutes stores 11:00 UTC. Changing the
// offset afterwards changes the local time, not UTC, so set the offset first.
void ManualClock::SetLocalTime(const SYSTEMTIME& local)
{
    std::lock_guard<std::mutex> guard(mu_);
    utcAtZero_ = MsFromSystemTime(local) - offsetMs_ - now_;
}

void ManualClock::SetLocalOffsetMinutes(int minutes)
{
    std::lock_guard<std::mutex> guard(mu_);
    offsetMs_ = static_cast<std::int64_t>(minutes) * 60000;
}

// When on, a wait with a finite deadline moves the clock there itself instead of blocking. Threads
// that already wait are not woken by the switch.
void ManualClock::SetAutoAdvance(bool on)
{
    std::lock_guard<std::mutex> guard(mu_);
    autoAdvance_ = on;
}

int ManualClock::Waiters()
{
    std::lock_guard<std::mutex> guard(mu_);
    return static_cast<int>(waiters_.size());
}

bool ManualClock::Waiting(std::thread::id thread)
{
    std::lock_guard<std::mutex> guard(mu_);
    return std::any_of(waiters_.begin(), waiters_.end(), [&](const Waiter* w) { return w->thread == thread; });
}

// Blocks until at least `count` threads wait on this clock, so a test can be sure they are asleep
// before it advances the time.
void ManualClock::WaitForWaiters(int count)
{
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return static_cast<int>(waiters_.size()) >= count; });
}

std::int64_t ManualClock::NextDeadline()
{
    // Takes and releases the timer lock before mu_ is taken, so the two are not nested.
    std::int64_t next = NextTimerDue();
    std::lock_guard<std::mutex> guard(mu_);
    for (Waiter* w : waiters_) next = std::min(next, w->deadline);
    return next;
}

void ManualClock::SleepMs(std::int64_t ms)
{
    if (ms <= 0) return;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> lock(mu);
    std::int64_t now = NowMs();
    // Compared by subtraction because now + ms could overflow; a sleep reaching that far lasts
    // forever.
    std::int64_t deadline = ms >= kNever - now ? kNever : now + ms;
    WaitUntil(lock, cv, deadline, [] { return false; });
}

// Called with `lock` held, and returns with it held. The thread stays in waiters_ across wake-ups
// that find neither the condition nor the deadline met, and leaves the list before returning.
bool ManualClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                            std::int64_t deadlineMs, const std::function<bool()>& ready)
{
    Waiter self{&cv, deadlineMs, std::this_thread::get_id()};
    std::unique_lock<std::mutex> clock(mu_, std::defer_lock);
    bool registered = false;
    auto leave = [&] {  // clock lock held
        if (!registered) return;
        Erase(waiters_, &self);
        registered = false;
        changed_.notify_all();
    };
    for (;;) {
        // ready() runs under the caller's lock only, so it may use the clock.
        if (ready()) {
            clock.lock();
            leave();
            clock.unlock();
            return true;
        }
        clock.lock();
        if (now_ >= deadlineMs) {
            leave();
            clock.unlock();
            return false;
        }
        if (autoAdvance_ && deadlineMs != kNever) {
            // Leave the list first: WakeDue waits for due waiters to go, and this thread would be
            // waiting for itself. The caller's lock is released because timer callbacks and other
            // waiters may need it.
            leave();
            clock.unlock();
            lock.unlock();
            AdvanceTo(deadlineMs);
            lock.lock();
            continue;
        }
        if (!registered) {
            waiters_.push_back(&self);
            registered = true;
            changed_.notify_all();
        }
        BothLocks both{lock, clock};
        cv.wait(both);
        // The wait returns with both locks held; ready() must run without the clock's.
        clock.unlock();
    }
}

// A woken thread needs its caller's lock to leave, so whoever moves the clock must not hold the
// lock of a thread that is due.
void ManualClock::WakeDue(std::unique_lock<std::mutex>& lock)
{
    auto anyDue = [&] {
        for (Waiter* w : waiters_)
            if (w->deadline <= now_) return true;
        return false;
    };
    for (Waiter* w : waiters_)
        if (w->deadline <= now_) w->cv->notify_all();
    // Wait until each of them has seen the time and left its wait.
    changed_.wait(lock, [&] { return !anyDue(); });
}

void ManualClock::Advance(std::int64_t ms)
{
    std::int64_t target;
    {
        std::lock_guard<std::mutex> guard(mu_);
        // Stops just short of kNever, so waits without a deadline do not come due. A negative step
        // counts as 0, which still fires whatever is due now.
        target = ms >= kNever - now_ ? kNever - 1 : now_ + std::max<std::int64_t>(0, ms);
    }
    AdvanceTo(target);
}

// Moves in steps, stopping at each due time on the way. From 0 to 100 with a timer every 30 and a
// waiter at 50, the clock stops at 30, 50, 60, 90 and 100, so callbacks and woken threads find the
// time they asked for.
void ManualClock::AdvanceTo(std::int64_t target)
{
    for (;;) {
        std::int64_t timerDue = NextTimerDue();
        std::unique_lock<std::mutex> lock(mu_);
        std::int64_t next = std::min(target, timerDue);
        for (Waiter* w : waiters_)
            if (w->deadline > now_ && w->deadline < next) next = w->deadline;
        // An overdue timer can make `next` lie in the past; the clock never runs backwards.
        if (next > now_) now_ = next;
        WakeDue(lock);
        std::int64_t now = now_;
        lock.unlock();
        // Runs without mu_, so callbacks can read the clock, and on this thread rather than
        // through pumps, so their effects are complete when Advance returns.
        FireDueTimers(now, true);
        if (now >= target && NextTimerDue() > now) return;
    }
}

Clock& SystemClock()
{
    static HostClock* clock = new HostClock;  // never destroyed: timers may run during exit
    return *clock;
}

Clock& CurrentClock()
{
    Clock* clock = g_current.load(std::memory_order_acquire);
    return clock != nullptr ? *clock : SystemClock();
}

// Null selects the host clock. The caller keeps ownership, and the result is never null, so it can
// be passed back to restore the previous clock. Timers already started stay on their old clock.
Clock* SetClock(Clock* clock)
{
    Clock* previous = g_current.exchange(clock, std::memory_order_acq_rel);
    if (previous != clock) NotifyClockChanged();
    return previous != nullptr ? previous : &SystemClock();
}

// Days since 1970-01-01. Years are counted from March, which puts the leap day at the end. For
// 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468
// is 0.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil. Day 59 becomes 719527, so era 4, doe 135139, yoe 370, doy 0 and mp
// 0, which gives 1970-03-01.
void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d)
{
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

SYSTEMTIME SystemTimeFromMs(std::int64_t ms)
{
    // Rounding down keeps inDay between 0 and 86399999: -1 ms is day -1 with 86399999 left, that
    // is 1969-12-31 23:59:59.999.
    std::int64_t days = FloorDiv(ms, 86400000);
    std::int64_t inDay = ms - days * 86400000;
    std::int64_t y;
    unsigned m, d;
    CivilFromDays(days, y, m, d);
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(y);
    st.wMonth = static_cast<WORD>(m);
    st.wDay = static_cast<WORD>(d);
    // 1970-01-01 was a Thursday.
    std::int64_t weekday = (days % 7 + 7 + 4) % 7;
    st.wDayOfWeek = static_cast<WORD>(weekday);
    st.wHour = static_cast<WORD>(inDay / 3600000);
    st.wMinute = static_cast<WORD>(inDay / 60000 % 60);
    st.wSecond = static_cast<WORD>(inDay / 1000 % 60);
    st.wMilliseconds = static_cast<WORD>(inDay % 1000);
    return st;
}

// wDayOfWeek is ignored and ranges are not checked; SystemTimeToFileTime checks them before
// calling.
std::int64_t MsFromSystemTime(const SYSTEMTIME& t)
{
    std::int64_t days = DaysFromCivil(t.wYear, t.wMonth, t.wDay);
    return days * 86400000 + static_cast<std::int64_t>(t.wHour) * 3600000 + t.wMinute * 60000LL +
           t.wSecond * 1000LL + t.wMilliseconds;
}

// File times count units of 100 ns from 1601, 10000 to the millisecond, split into two 32-bit
// halves. The way back drops anything below a millisecond.
FILETIME FileTimeFromMs(std::int64_t utcMs)
{
    std::uint64_t ticks = static_cast<std::uint64_t>(utcMs + kFileTimeEpochMs) * 10000u;
    return FILETIME{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}

std::int64_t MsFromFileTime(const FILETIME& time)
{
    std::uint64_t ticks = (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    return static_cast<std::int64_t>(ticks / 10000u) - kFileTimeEpochMs;
}

}  // namespace win32

// Wraps to 0 after 2^32 ms, about 49.7 days. Unsigned subtraction still gives the right span
// across one wrap: 0x10 - 0xFFFFFFF0 is 32.
DWORD GetTickCount() { return static_cast<DWORD>(win32::CurrentClock().NowMs()); }

ULONGLONG GetTickCount64() { return static_cast<ULONGLONG>(win32::CurrentClock().NowMs()); }

void GetLocalTime(SYSTEMTIME* time)
{
    if (time == nullptr) return;
    win32::Clock& clock = win32::CurrentClock();
    // Read once, so that the offset belongs to the same moment as the time it is added to.
    std::int64_t utc = clock.UtcMs();
    *time = win32::SystemTimeFromMs(utc + clock.LocalOffsetMs(utc));
}

void GetSystemTime(SYSTEMTIME* time)
{
    if (time == nullptr) return;
    *time = win32::SystemTimeFromMs(win32::CurrentClock().UtcMs());
}

void GetSystemTimeAsFileTime(FILETIME* time)
{
    if (time == nullptr) return;
    *time = win32::FileTimeFromMs(win32::CurrentClock().UtcMs());
}

BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime)
{
    if (fileTime == nullptr || systemTime == nullptr) return FALSE;
    // File times with the top bit set, negative when read as signed, are refused.
    if (fileTime->dwHighDateTime & 0x80000000u) return FALSE;
    *systemTime = win32::SystemTimeFromMs(win32::MsFromFileTime(*fileTime));
    return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* t, FILETIME* fileTime)
{
    if (t == nullptr || fileTime == nullptr) return FALSE;
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is checked before it indexes kDays. The table allows 29 days in February; the leap
    // test below then refuses that day in years such as 1900 but not 2000.
    if (t->wYear < 1601 || t->wYear > 30827 || t->wMonth < 1 || t->wMonth > 12 || t->wDay < 1 ||
        t->wDay > kDays[t->wMonth - 1] || t->wHour > 23 || t->wMinute > 59 || t->wSecond > 59 ||
        t->wMilliseconds > 999)
        return FALSE;
    bool leap = (t->wYear % 4 == 0 && t->wYear % 100 != 0) || t->wYear % 400 == 0;
    if (t->wMonth == 2 && t->wDay == 29 && !leap) return FALSE;
    *fileTime = win32::FileTimeFromMs(win32::MsFromSystemTime(*t));
    return TRUE;
}

// INFINITE must be translated, as it would otherwise be a finite sleep of 2^32 - 1 ms. On a manual
// clock the thread sleeps until the clock is advanced far enough.
void Sleep(DWORD ms) { win32::CurrentClock().SleepMs(ms == INFINITE ? win32::kNever : static_cast<std::int64_t>(ms)); }
