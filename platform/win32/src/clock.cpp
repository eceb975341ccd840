#include "win32/clock.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

namespace win32 {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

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

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// 1601-01-01 to 1970-01-01 in milliseconds.
constexpr std::int64_t kFileTimeEpochMs = 11644473600000LL;

class HostClock final : public Clock {
public:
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
};

std::atomic<Clock*> g_current{nullptr};

}  // namespace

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

Clock* SetClock(Clock* clock)
{
    Clock* previous = g_current.exchange(clock, std::memory_order_acq_rel);
    return previous != nullptr ? previous : &SystemClock();
}

SYSTEMTIME SystemTimeFromMs(std::int64_t ms)
{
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

std::int64_t MsFromSystemTime(const SYSTEMTIME& t)
{
    std::int64_t days = DaysFromCivil(t.wYear, t.wMonth, t.wDay);
    return days * 86400000 + static_cast<std::int64_t>(t.wHour) * 3600000 + t.wMinute * 60000LL +
           t.wSecond * 1000LL + t.wMilliseconds;
}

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

DWORD GetTickCount() { return static_cast<DWORD>(win32::CurrentClock().NowMs()); }

ULONGLONG GetTickCount64() { return static_cast<ULONGLONG>(win32::CurrentClock().NowMs()); }

void GetLocalTime(SYSTEMTIME* time)
{
    if (time == nullptr) return;
    win32::Clock& clock = win32::CurrentClock();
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
    if (fileTime->dwHighDateTime & 0x80000000u) return FALSE;
    *systemTime = win32::SystemTimeFromMs(win32::MsFromFileTime(*fileTime));
    return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* t, FILETIME* fileTime)
{
    if (t == nullptr || fileTime == nullptr) return FALSE;
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (t->wYear < 1601 || t->wYear > 30827 || t->wMonth < 1 || t->wMonth > 12 || t->wDay < 1 ||
        t->wDay > kDays[t->wMonth - 1] || t->wHour > 23 || t->wMinute > 59 || t->wSecond > 59 ||
        t->wMilliseconds > 999)
        return FALSE;
    bool leap = (t->wYear % 4 == 0 && t->wYear % 100 != 0) || t->wYear % 400 == 0;
    if (t->wMonth == 2 && t->wDay == 29 && !leap) return FALSE;
    *fileTime = win32::FileTimeFromMs(win32::MsFromSystemTime(*t));
    return TRUE;
}

void Sleep(DWORD ms) { win32::CurrentClock().SleepMs(ms == INFINITE ? win32::kNever : static_cast<std::int64_t>(ms)); }
