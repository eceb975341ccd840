// DPCs, timers and the clocks. One DPC thread stands for the processor's
// dispatch level: it expires the timers that are due (signalling them and
// queueing their DPCs) and runs the queued DPCs in order, each at
// DISPATCH_LEVEL, then waits on the clock for the next due time.
#include <atomic>
#include <cstdio>
#include <thread>
#include <unordered_map>

#include "dispatcher.h"
#include "kernel/system.h"
#include "kernel/timer.h"

namespace kernel::detail {

namespace {

// Both lists are intrusive: their links sit inside the caller's own KDPC and KTIMER objects, so an
// object must stay alive and unmoved while it is linked. The list heads start out pointing at
// themselves, so this struct must not be copied or moved either.
struct DpcState {
    LIST_ENTRY queue;   // KDPC.DpcListEntry, in queueing order
    LIST_ENTRY timers;  // KTIMER.TimerListEntry, by due time, then setting order
    ThreadRecord* thread = nullptr;
    bool replan = false;  // the earliest due time changed
    std::unordered_map<const void*, const void*> timerOrigin;  // set timer -> the code that set it
    std::unordered_map<const void*, const void*> dpcOrigin;    // queued DPC -> its routine

    DpcState()
    {
        InitializeListHead(&queue);
        InitializeListHead(&timers);
    }
};

// Guarded by the dispatcher lock.
DpcState& Dpcs()
{
    // Allocated once and never deleted, because the detached DPC thread may still use it while
    // static objects are being destroyed at process exit.
    static DpcState* state = new DpcState;
    return *state;
}

std::string Address(const void* p)
{
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

// DpcData doubles as the queued mark. Queueing a DPC that is already queued returns false and
// leaves the first call's arguments in place, so several requests can end in a single run.
bool QueueDpcLocked(PRKDPC dpc, PVOID argument1, PVOID argument2)
{
    DpcState& s = Dpcs();
    if (dpc->DpcData != nullptr) return false;
    dpc->SystemArgument1 = argument1;
    dpc->SystemArgument2 = argument2;
    dpc->DpcData = &s;
    InsertTailList(&s.queue, &dpc->DpcListEntry);
    s.dpcOrigin[dpc] = reinterpret_cast<const void*>(dpc->DeferredRoutine);
    // Must come before Wake, since s.thread is null until the first DPC or timer needs the thread.
    EnsureDpcThread();
    Wake(s.thread);
    return true;
}

// Keeps the list sorted by due time. The walk stops only at a strictly later timer, so equal times
// keep their setting order: with 100, 200, 300 in the list, a new 200 goes in before 300. When
// nothing is later, `at` ends as the list head, and inserting before the head appends.
void InsertTimerLocked(PKTIMER timer)
{
    DpcState& s = Dpcs();
    PLIST_ENTRY at = s.timers.Flink;
    while (at != &s.timers) {
        auto* other = CONTAINING_RECORD(at, KTIMER, TimerListEntry);
        if (other->DueTime.QuadPart > timer->DueTime.QuadPart) break;
        at = at->Flink;
    }
    // Insert before `at`.
    InsertTailList(at, &timer->TimerListEntry);
    timer->Header.Inserted = 1;
    // Only a new earliest timer shortens the DPC thread's wait; any other is covered by the wait
    // already planned. The replan flag makes the wait's condition true, without which the thread
    // would go on sleeping towards the old due time.
    if (s.timers.Flink == &timer->TimerListEntry) {
        s.replan = true;
        EnsureDpcThread();
        Wake(s.thread);
    }
}

void RemoveTimerLocked(PKTIMER timer)
{
    RemoveEntryList(&timer->TimerListEntry);
    timer->TimerListEntry.Flink = timer->TimerListEntry.Blink = nullptr;
    timer->Header.Inserted = 0;
}

// Due times and periods are in the clock's milliseconds. The list is sorted, so the loop ends at
// the first timer not yet due. A periodic timer goes back in with a due time after `now`, which
// keeps this loop from meeting it again.
void ExpireTimersLocked(std::int64_t now)
{
    DpcState& s = Dpcs();
    while (!IsListEmpty(&s.timers)) {
        auto* timer = CONTAINING_RECORD(s.timers.Flink, KTIMER, TimerListEntry);
        if (static_cast<std::int64_t>(timer->DueTime.QuadPart) > now) break;
        RemoveTimerLocked(timer);
        timer->Header.SignalState = 1;
        SignalWaiters(&timer->Header);
        if (timer->Period > 0) {
            std::int64_t due = static_cast<std::int64_t>(timer->DueTime.QuadPart) + timer->Period;
            // With period 10 and due time 100, expiry at 105 gives 110, which keeps the rhythm.
            // Expiry at 125 also gives 110 first, but that has passed, so the next due time
            // becomes 135 and the rhythm shifts.
            if (due <= now) due = now + timer->Period;  // a late tick is not made up
            timer->DueTime.QuadPart = static_cast<ULONGLONG>(due);
            InsertTimerLocked(timer);
        } else {
            s.timerOrigin.erase(timer);
        }
        if (timer->Dpc != nullptr) {
            LARGE_INTEGER time;
            time.QuadPart = SystemTime100ns();
            // The DPC gets the low and high halves of the system time as its two arguments. If it
            // is still queued from an earlier tick, this call changes nothing and the tick adds no
            // extra run.
            QueueDpcLocked(timer->Dpc, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(time.u.LowPart)),
                           reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(static_cast<ULONG>(time.u.HighPart))));
        }
    }
}

// Each pass expires due timers and then runs at most one DPC, so timers that fall due during a
// long queue are still handled between DPCs. The lock is held except while a routine runs and
// while Block sleeps.
void DpcLoop()
{
    DpcState& s = Dpcs();
    ThreadRecord& self = Self();
    std::unique_lock lock(DispatcherLock());
    for (;;) {
        ExpireTimersLocked(NowMs());
        if (!IsListEmpty(&s.queue)) {
            PLIST_ENTRY entry = RemoveHeadList(&s.queue);
            auto* dpc = CONTAINING_RECORD(entry, KDPC, DpcListEntry);
            // Cleared before the routine runs, so the routine can queue its own DPC again. The
            // fields are copied out under the lock because once it is released the object may be
            // requeued with other arguments, or freed by its routine.
            dpc->DpcData = nullptr;
            s.dpcOrigin.erase(dpc);
            PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
            PVOID context = dpc->DeferredContext;
            PVOID argument1 = dpc->SystemArgument1;
            PVOID argument2 = dpc->SystemArgument2;
            // The routine will call kernel functions that take this same non-recursive lock, so
            // holding it here would deadlock.
            lock.unlock();
            self.irql = DISPATCH_LEVEL;
            routine(dpc, context, argument1, argument2);
            // A routine must return at DISPATCH_LEVEL with no spin lock held. After the fault both
            // values are reset, so the next DPC doesn't inherit them.
            if (self.irql != DISPATCH_LEVEL || self.spinLocksHeld != 0)
                Fault("DPC " + RoutineName(reinterpret_cast<const void*>(routine)) + " returned at IRQL " +
                      std::to_string(self.irql) +
                      (self.spinLocksHeld != 0 ? " holding " + std::to_string(self.spinLocksHeld) + " spin lock(s)"
                                               : std::string()));
            self.irql = DISPATCH_LEVEL;
            self.spinLocksHeld = 0;
            lock.lock();
            continue;
        }
        std::int64_t next = IsListEmpty(&s.timers)
                                ? win32::kNever
                                : static_cast<std::int64_t>(
                                      CONTAINING_RECORD(s.timers.Flink, KTIMER, TimerListEntry)->DueTime.QuadPart);
        // Cleared under the same lock hold that read `next`, so a timer inserted from here on sets
        // it again and its wake-up is not lost.
        s.replan = false;
        // The DPC thread is the processor at dispatch level: it never waits
        // for a driver, only for work. Its own wait is not a driver's wait.
        self.irql = PASSIVE_LEVEL;
        // The result is not needed: whether work arrived or the deadline passed, the top of the
        // loop looks at both lists again.
        Block(lock, next, "waits for DPCs and timers", [&] { return !IsListEmpty(&s.queue) || s.replan; });
        self.irql = DISPATCH_LEVEL;
    }
}

}  // namespace

void EnsureDpcThread()
{
    DpcState& s = Dpcs();
    if (s.thread != nullptr) return;
    // The record is stored before the thread starts and under the caller's lock, so a second call
    // finds it and starts no second thread. The one thread is what gives DPCs their strict order.
    s.thread = NewKernelThread("DPC thread", nullptr);
    ThreadRecord* record = s.thread;
    std::thread([record] {
        BindCurrentThread(record);
        record->irql = DISPATCH_LEVEL;
        DpcLoop();
    }).detach();
}

// The range is half open: `end` itself is outside. A timer that lies outside the block is disarmed
// too when its DPC lies inside, because its expiry would queue the freed DPC.
void CheckFreedTimersAndDpcs(const void* begin, const void* end, const std::string& block)
{
    auto inside = [&](const void* p) { return p >= begin && p < end; };
    std::lock_guard guard(DispatcherLock());
    DpcState& s = Dpcs();
    for (PLIST_ENTRY at = s.timers.Flink; at != &s.timers;) {
        auto* timer = CONTAINING_RECORD(at, KTIMER, TimerListEntry);
        // Step on before the removal below, which nulls the entry's links.
        at = at->Flink;
        if (inside(timer) || (timer->Dpc != nullptr && inside(timer->Dpc))) {
            Fault("block " + block + " freed while timer " + Address(timer) + " in it is set" +
                  (timer->Dpc != nullptr
                       ? " (DPC " + RoutineName(reinterpret_cast<const void*>(timer->Dpc->DeferredRoutine)) + ")"
                       : std::string()));
            // Disarmed, so the freed memory is never touched again.
            RemoveTimerLocked(timer);
            s.timerOrigin.erase(timer);
        }
    }
    for (PLIST_ENTRY at = s.queue.Flink; at != &s.queue;) {
        auto* dpc = CONTAINING_RECORD(at, KDPC, DpcListEntry);
        at = at->Flink;
        if (inside(dpc)) {
            Fault("block " + block + " freed while DPC " +
                  RoutineName(reinterpret_cast<const void*>(dpc->DeferredRoutine)) + " in it is queued");
            RemoveEntryList(&dpc->DpcListEntry);
            s.dpcOrigin.erase(dpc);
        }
    }
}

void ListTimersAndDpcs(std::vector<std::pair<const void*, std::string>>& out)
{
    std::lock_guard guard(DispatcherLock());
    DpcState& s = Dpcs();
    for (PLIST_ENTRY at = s.timers.Flink; at != &s.timers; at = at->Flink) {
        auto* timer = CONTAINING_RECORD(at, KTIMER, TimerListEntry);
        // Looked up with count first, because operator[] alone would add an entry for an unknown
        // timer.
        const void* origin = s.timerOrigin.count(timer) ? s.timerOrigin[timer] : nullptr;
        // The DPC routine takes precedence over the address that set the timer, so the entry is
        // charged to the code that would run.
        if (timer->Dpc != nullptr) origin = reinterpret_cast<const void*>(timer->Dpc->DeferredRoutine);
        out.emplace_back(origin, "timer " + Address(timer) + " set" +
                                     (timer->Dpc != nullptr ? " with DPC " + RoutineName(origin) : std::string()));
    }
    for (PLIST_ENTRY at = s.queue.Flink; at != &s.queue; at = at->Flink) {
        auto* dpc = CONTAINING_RECORD(at, KDPC, DpcListEntry);
        const void* origin = reinterpret_cast<const void*>(dpc->DeferredRoutine);
        out.emplace_back(origin, "DPC " + RoutineName(origin) + " queued");
    }
}

}  // namespace kernel::detail

using namespace kernel::detail;

// ---- DPCs ----

VOID KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE deferredRoutine, PVOID deferredContext)
{
    // KeInsertQueueDpc checks this value to tell an initialised DPC.
    dpc->Type = 0x13;
    dpc->Importance = 1;
    dpc->Number = 0;
    dpc->DpcListEntry.Flink = dpc->DpcListEntry.Blink = nullptr;
    dpc->DeferredRoutine = deferredRoutine;
    dpc->DeferredContext = deferredContext;
    dpc->SystemArgument1 = dpc->SystemArgument2 = nullptr;
    // Marks the DPC as not queued without unlinking it, so the DPC must not be in the queue when
    // it is initialised.
    dpc->DpcData = nullptr;
}

BOOLEAN KeInsertQueueDpc(PRKDPC dpc, PVOID systemArgument1, PVOID systemArgument2)
{
    std::lock_guard guard(DispatcherLock());
    if (dpc->Type != 0x13 || dpc->DeferredRoutine == nullptr) {
        Fault("KeInsertQueueDpc: DPC " + Address(dpc) + " was never initialised");
        return FALSE;
    }
    return QueueDpcLocked(dpc, systemArgument1, systemArgument2) ? TRUE : FALSE;
}

// Returns FALSE once the DPC thread has taken the DPC off the queue, even if its routine is still
// running. It does not wait for that routine; KeFlushQueuedDpcs does.
BOOLEAN KeRemoveQueueDpc(PRKDPC dpc)
{
    std::lock_guard guard(DispatcherLock());
    if (dpc->DpcData == nullptr) return FALSE;
    RemoveEntryList(&dpc->DpcListEntry);
    dpc->DpcData = nullptr;
    Dpcs().dpcOrigin.erase(dpc);
    return TRUE;
}

// Queues a marker DPC at the tail and waits for it. As one thread runs DPCs in order, every DPC
// queued earlier has returned by the time the marker runs; later ones are not waited for. The
// marker and event live on this stack, so the wait has no time-out.
VOID KeFlushQueuedDpcs()
{
    if (!MayBlock(nullptr, "KeFlushQueuedDpcs")) return;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    KDPC marker;
    KeInitializeDpc(
        &marker, [](PKDPC, PVOID event, PVOID, PVOID) { KeSetEvent(static_cast<PKEVENT>(event), 0, FALSE); }, &done);
    KeInsertQueueDpc(&marker, nullptr, nullptr);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
}

// ---- timers ----

VOID KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type)
{
    std::lock_guard guard(DispatcherLock());
    // The memory may hold leftover bytes before initialisation, so Inserted counts only when Size
    // matches as well. A set timer is unlinked first, since clearing its links in place would
    // break the timer list.
    if (timer->Header.Size == 0x5A && timer->Header.Inserted) {
        Fault("KeInitializeTimer: timer " + Address(timer) + " initialised again while set");
        RemoveTimerLocked(timer);
        Dpcs().timerOrigin.erase(timer);
    }
    InitHeader(&timer->Header,
               type == SynchronizationTimer ? ObjectType::SynchronizationTimer : ObjectType::NotificationTimer, 0);
    timer->DueTime.QuadPart = 0;
    timer->TimerListEntry.Flink = timer->TimerListEntry.Blink = nullptr;
    timer->Dpc = nullptr;
    timer->Period = 0;
}

VOID KeInitializeTimer(PKTIMER timer) { KeInitializeTimerEx(timer, NotificationTimer); }

namespace {

// Sets or re-sets a timer and returns whether it was set before. A due time already past is not
// expired here: the timer goes to the front region of the list and the DPC thread expires it.
BOOLEAN SetTimer(PKTIMER timer, LARGE_INTEGER dueTime, LONG period, PKDPC dpc, const void* caller)
{
    std::lock_guard guard(DispatcherLock());
    if (!CheckHeader(&timer->Header, "KeSetTimer")) return FALSE;
    auto type = static_cast<ObjectType>(timer->Header.Type);
    if (type != ObjectType::NotificationTimer && type != ObjectType::SynchronizationTimer) {
        Fault("KeSetTimer: object " + Address(timer) + " is not a timer");
        return FALSE;
    }
    BOOLEAN wasSet = timer->Header.Inserted ? TRUE : FALSE;
    // Unlink before changing DueTime: the list is sorted by it, and inserting a linked entry twice
    // would corrupt the list.
    if (wasSet) RemoveTimerLocked(timer);
    // A relative time of -50000 (100-ns units) is 5 ms, so at clock time 1000 the timer is due at
    // 1005.
    std::int64_t due = DeadlineFrom(&dueTime);
    timer->DueTime.QuadPart = static_cast<ULONGLONG>(due);
    // A zero or negative period makes a one-shot timer.
    timer->Period = period > 0 ? period : 0;
    timer->Dpc = dpc;
    timer->Header.SignalState = 0;
    Dpcs().timerOrigin[timer] = caller;
    InsertTimerLocked(timer);
    return wasSet;
}

}  // namespace

BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc)
{
    // The return address is taken here, not in SetTimer, where it would point into this function
    // instead of the caller.
    return SetTimer(timer, dueTime, 0, dpc, __builtin_return_address(0));
}

BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER dueTime, LONG period, PKDPC dpc)
{
    return SetTimer(timer, dueTime, period, dpc, __builtin_return_address(0));
}

// Returns FALSE for a one-shot timer that has expired. A DPC the timer has already queued stays
// queued and needs KeRemoveQueueDpc; the signal state is left as it was.
BOOLEAN KeCancelTimer(PKTIMER timer)
{
    std::lock_guard guard(DispatcherLock());
    if (!CheckHeader(&timer->Header, "KeCancelTimer")) return FALSE;
    if (!timer->Header.Inserted) return FALSE;
    RemoveTimerLocked(timer);
    Dpcs().timerOrigin.erase(timer);
    return TRUE;
}

BOOLEAN KeReadStateTimer(PKTIMER timer)
{
    std::lock_guard guard(DispatcherLock());
    return CheckHeader(&timer->Header, "KeReadStateTimer") && timer->Header.SignalState > 0 ? TRUE : FALSE;
}

// ---- clocks ----

namespace {

std::atomic<std::uint64_t> g_processorHz{866666666};
std::atomic<std::uint64_t> g_cyclesPerRead{30};
std::atomic<std::uint64_t> g_counterReads{0};

// Clock time turned into cycles, plus a fixed cost for each read so far, so the count advances
// even while the clock stands still. With the defaults, the first read at 3 ms gives 2599999 + 30
// = 2600029. The product is formed in 128 bits because it can outgrow 64.
std::uint64_t ProcessorCycles()
{
    std::uint64_t reads = g_counterReads.fetch_add(1) + 1;
    auto ms = static_cast<unsigned __int128>(NowMs());
    return static_cast<std::uint64_t>(ms * g_processorHz.load() / 1000) + reads * g_cyclesPerRead.load();
}

}  // namespace

VOID KeQuerySystemTime(PLARGE_INTEGER currentTime) { currentTime->QuadPart = SystemTime100ns(); }

VOID KeQueryTickCount(PLARGE_INTEGER tickCount) { tickCount->QuadPart = NowMs(); }

// 10000 units of 100 ns are 1 ms, matching KeQueryTickCount, which counts milliseconds.
ULONG KeQueryTimeIncrement() { return 10000; }

ULONGLONG KeQueryInterruptTime() { return static_cast<ULONGLONG>(NowMs()) * 10000; }

// Scales the same cycle count as ReadTimeStampCounter, so the two agree on elapsed time, and each
// call to either counts as a read.
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER performanceFrequency)
{
    if (performanceFrequency != nullptr) performanceFrequency->QuadPart = kernel::kPerformanceFrequency;
    LARGE_INTEGER counter;
    counter.QuadPart = static_cast<LONGLONG>(static_cast<unsigned __int128>(ProcessorCycles()) *
                                             kernel::kPerformanceFrequency / g_processorHz.load());
    return counter;
}

ULONGLONG ReadTimeStampCounter() { return ProcessorCycles(); }

namespace kernel {

// Zero becomes 1 because KeQueryPerformanceCounter divides by this value. A change rescales the
// whole count since clock zero, not just the time from now on.
void SetProcessorClockHz(std::uint64_t hz) { g_processorHz.store(hz == 0 ? 1 : hz); }
// The cost applies to all reads made so far, so lowering it later can make the count go backwards.
void SetCyclesPerCounterRead(std::uint64_t cycles) { g_cyclesPerRead.store(cycles); }

}  // namespace kernel
