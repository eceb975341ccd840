// Deferred procedure calls, timers and the kernel's clocks.
//
// DPCs run one at a time, in the order they were queued, on the stand-in's
// DPC thread at DISPATCH_LEVEL. Timers expire on that thread too: when the
// process's injectable clock reaches a timer's due time the timer is
// signalled and its DPC queued, so timers and DPCs run in the order of
// virtual time, each before time moves on (kernel/virtual_time.h).
//
// The clocks all read the injectable clock: the tick count is in
// milliseconds (KeQueryTimeIncrement() = 10000), the system time is the
// clock's wall time, the interrupt time and the performance counter follow
// the steady count. The time-stamp counter and the performance counter also
// move a little with every read, as a processor's do, so a driver that
// calibrates one against the other measures the simulated processor clock
// (kernel::SetProcessorClockHz) without time passing.
#pragma once

#include <cstdint>

#include "kernel/sync.h"

struct KDPC;
using PKDPC = KDPC*;
using PRKDPC = KDPC*;

using PKDEFERRED_ROUTINE = VOID (*)(PKDPC dpc, PVOID deferredContext, PVOID systemArgument1, PVOID systemArgument2);
using KDEFERRED_ROUTINE = VOID(PKDPC dpc, PVOID deferredContext, PVOID systemArgument1, PVOID systemArgument2);

struct KDPC {
    UCHAR Type;
    UCHAR Importance;
    USHORT Number;
    LIST_ENTRY DpcListEntry;
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    PVOID DpcData;  // non-null while queued
};

VOID KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE deferredRoutine, PVOID deferredContext);
// TRUE when queued; FALSE when it was queued already (the arguments of the
// first insertion stay).
BOOLEAN KeInsertQueueDpc(PRKDPC dpc, PVOID systemArgument1, PVOID systemArgument2);
// TRUE when it was queued and is not any more.
BOOLEAN KeRemoveQueueDpc(PRKDPC dpc);
// Returns once every DPC queued before the call has run (PASSIVE_LEVEL).
VOID KeFlushQueuedDpcs();

enum TIMER_TYPE { NotificationTimer = 0, SynchronizationTimer = 1 };

struct KTIMER {
    DISPATCHER_HEADER Header;
    ULARGE_INTEGER DueTime;  // clock milliseconds while set
    LIST_ENTRY TimerListEntry;
    PKDPC Dpc;
    LONG Period;  // milliseconds; 0 = once
};
using PKTIMER = KTIMER*;

VOID KeInitializeTimer(PKTIMER timer);
VOID KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type);
// Sets (or re-sets) the timer to expire at `dueTime` (negative: relative,
// 100-ns units; positive: absolute system time), then every `period`
// milliseconds when period is nonzero; `dpc`, when given, is queued at every
// expiry. TRUE when the timer was set already.
BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc);
BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER dueTime, LONG period, PKDPC dpc);
// TRUE when the timer was set. A DPC already queued by an expiry stays
// queued.
BOOLEAN KeCancelTimer(PKTIMER timer);
BOOLEAN KeReadStateTimer(PKTIMER timer);

VOID KeQuerySystemTime(PLARGE_INTEGER currentTime);
VOID KeQueryTickCount(PLARGE_INTEGER tickCount);
ULONG KeQueryTimeIncrement();
ULONGLONG KeQueryInterruptTime();
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER performanceFrequency);
// The processor's time-stamp counter, in cycles of the simulated processor.
ULONGLONG ReadTimeStampCounter();

namespace kernel {

// The simulated processor's clock (default 866,666,666 Hz) and how many
// cycles each read of the time-stamp counter or the performance counter
// takes (default 30).
void SetProcessorClockHz(std::uint64_t hz);
void SetCyclesPerCounterRead(std::uint64_t cycles);
// The performance counter's frequency: 3,579,545 Hz.
inline constexpr std::int64_t kPerformanceFrequency = 3579545;

}  // namespace kernel
