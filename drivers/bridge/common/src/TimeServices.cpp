/*
 * Provides a blocking delay, a tick-based clock and a microsecond counter driven by the
 * processor's time stamp counter. The last needs CalibrateCpuClock to run first: it stores the
 * rate and the base count in two globals, which GetCpuMhz and GetCpuMicroseconds read without a
 * lock. Until then both return 0.
 */
#include "lumacord/TimeServices.h"

namespace {

ULONGLONG g_cpuHz = 0;
ULONGLONG g_tscBase = 0;

}  // namespace

VOID DelayMs(ULONG ms)
{
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    LARGE_INTEGER timeout;
    // Negative means relative, in 100 ns units: 200 ms becomes -2000000. Nothing signals the
    // event, so the timeout ends the wait.
    timeout.QuadPart = -static_cast<LONGLONG>(ms) * 10000;
    KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout);
}

ULONGLONG GetTime100ns()
{
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    return static_cast<ULONGLONG>(ticks.QuadPart) * KeQueryTimeIncrement();
}

ULONGLONG SnapCpuClock(ULONGLONG measuredHz)
{
    const auto measured = static_cast<LONGLONG>(measuredHz);
    auto near = [measured](LONGLONG nominal) {
        const LONGLONG d = nominal - measured;
        return d >= -9999999 && d <= 9999999;
    };
    static constexpr LONGLONG kOffsets[4] = {166666666, 200000000, 233333333, 250000000};
    for (LONGLONG k = 0; k <= 6; ++k) {
        for (LONGLONG offset : kOffsets) {
            if (near(k * 100000000 + offset)) return static_cast<ULONGLONG>(k * 100000000 + offset);
        }
    }
    // Tried after the grid, which ends at 850000000: 859000000 is within reach of both and has
    // already matched there.
    if (near(866666666)) return 866666666;
    return measuredHz;
}

ULONGLONG CalibrateCpuClock()
{
    KIRQL old;
    // At DISPATCH_LEVEL the thread cannot be preempted or moved to another processor, so both time
    // stamp readings come from the same counter.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    LARGE_INTEGER frequency;
    const LARGE_INTEGER pc0 = KeQueryPerformanceCounter(&frequency);
    const ULONGLONG tsc0 = ReadTimeStampCounter();
    for (int i = 0; i < 500000; ++i) {
        ReadTimeStampCounter();
        ReadTimeStampCounter();
    }
    const ULONGLONG tsc1 = ReadTimeStampCounter();
    const LARGE_INTEGER pc1 = KeQueryPerformanceCounter(nullptr);
    KeLowerIrql(old);
    // Timed in microseconds: the loop lasts a few tens of milliseconds, and
    // whole milliseconds would cut up to one off, more than the snapping
    // below forgives.
    const ULONGLONG us = frequency.QuadPart > 0
                             ? static_cast<ULONGLONG>(pc1.QuadPart - pc0.QuadPart) * 1000000 /
                                   static_cast<ULONGLONG>(frequency.QuadPart)
                             : 0;
    const ULONGLONG measured = us != 0 ? (tsc1 - tsc0) * 1000000 / us : 0;
    g_cpuHz = SnapCpuClock(measured);
    g_tscBase = ReadTimeStampCounter();
    return g_cpuHz;
}

ULONG GetCpuMhz() { return static_cast<ULONG>(g_cpuHz / 1000000); }

ULONGLONG GetCpuMicroseconds()
{
    // Whole megahertz: 866666666 Hz divides by 866, so 250 ms reads as about 250192.
    const ULONG mhz = GetCpuMhz();
    return mhz == 0 ? 0 : (ReadTimeStampCounter() - g_tscBase) / mhz;
}
