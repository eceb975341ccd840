// The injectable clock: the single source of time for user-mode code. Tick
// counts, the date and time, sleeps, every timed wait of this library and
// the timers read the process-wide current clock, which is the real one
// unless a test installs a ManualClock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>

#include "win32/types.h"

namespace win32 {

// A deadline that never comes.
inline constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

class Clock {
public:
    virtual ~Clock() = default;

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
};

// The host's clock.
Clock& SystemClock();

// The process-wide current clock (SystemClock() until one is set).
Clock& CurrentClock();
// Installs `clock` (null restores the system clock); returns the previous
// one. The clock must outlive its use.
Clock* SetClock(Clock* clock);

// Conversions between the wall time and SYSTEMTIME / FILETIME.
SYSTEMTIME SystemTimeFromMs(std::int64_t ms);
std::int64_t MsFromSystemTime(const SYSTEMTIME& time);
FILETIME FileTimeFromMs(std::int64_t utcMs);
std::int64_t MsFromFileTime(const FILETIME& time);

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
