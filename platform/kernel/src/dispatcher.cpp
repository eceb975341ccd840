// The dispatcher: thread records, blocking waits, events, semaphores,
// mutexes, IRQL and spin locks, and virtual time for tests.
#include "dispatcher.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "kernel/faults.h"
#include "kernel/virtual_time.h"

namespace kernel::detail {

namespace {

// One lock covers these lists and also the headers and wait lists of the dispatcher objects, so
// testing an object, taking it and joining its wait list form one step.
struct DispatcherState {
    std::mutex lock;
    std::condition_variable settled;       // a kernel thread blocked or ended
    std::condition_variable leftClock;     // a thread left its clock wait
    std::vector<ThreadRecord*> kernelThreads;  // tracked, guarded by lock
    std::vector<ThreadRecord*> clockWaiters;   // every thread blocked on a clock, guarded by lock
    std::vector<_KTHREAD*> foreignObjects;     // objects of threads the kernel did not start
};

// Declared ahead because State() registers it as a listener while it builds the state.
void MoveWaitsToNewClock();

DispatcherState& State()
{
    // The initialiser of a function-local static runs once even when several threads arrive
    // together, so the listener is registered once.
    static DispatcherState* state = [] {
        auto* s = new DispatcherState;  // lives for the process: threads may outlive main
        win32::AddClockChangeListener(MoveWaitsToNewClock);
        return s;
    }();
    return *state;
}

// The current clock changed: every thread blocked on another clock leaves
// that wait (and blocks again on the new one) before the old clock may go.
void MoveWaitsToNewClock()
{
    DispatcherState& s = State();
    std::unique_lock lock(s.lock);
    win32::Clock* current = &win32::CurrentClock();
    // Compares clocks rather than looking at the clockMoved flags, because a thread may have
    // cleared its flag and joined the list again on the new clock before this check runs.
    auto onOld = [&] {
        for (ThreadRecord* t : s.clockWaiters)
            if (t->waitClock != current) return true;
        return false;
    };
    for (ThreadRecord* t : s.clockWaiters)
        if (t->waitClock != current) {
            // Without this flag the woken thread would find its own condition still false and go
            // back to sleep on the old clock.
            t->clockMoved = true;
            t->cv.notify_all();
        }
    // The wait gives up the lock, which the woken threads need to leave the list. Block signals
    // leftClock after each one has left.
    s.leftClock.wait(lock, [&] { return !onOld(); });
}

// Starts at 1 because a spin lock holding 0 is free; a thread numbered 0 could not mark a lock as
// its own.
std::atomic<int> g_nextThreadNumber{1};
// Spin lock owner marks are thread numbers; anything at or above this is
// not one (an uninitialised lock).
constexpr ULONG_PTR kThreadNumberLimit = 1u << 24;

// The calling thread's record: either one bound by BindCurrentThread or the one t_foreign owns.
// The second kind is freed when its thread exits.
thread_local ThreadRecord* t_self = nullptr;
thread_local std::unique_ptr<ThreadRecord> t_foreign;

// Lives on the waiting thread's stack while linked into an object's wait list, so it must be
// unlinked before KeWaitForSingleObject returns.
struct WaitBlock {
    LIST_ENTRY link;
    ThreadRecord* thread;
};

const char* TypeName(const DISPATCHER_HEADER* header)
{
    switch (static_cast<ObjectType>(header->Type)) {
    case ObjectType::NotificationEvent:
        return "notification event";
    case ObjectType::SynchronizationEvent:
        return "synchronization event";
    case ObjectType::Mutex:
        return "mutex";
    case ObjectType::Semaphore:
        return "semaphore";
    case ObjectType::Thread:
        return "thread";
    case ObjectType::NotificationTimer:
        return "notification timer";
    case ObjectType::SynchronizationTimer:
        return "synchronization timer";
    }
    return "object";
}

std::string Address(const void* p)
{
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

// Whether this thread could take the object now. A mutex that is not signalled still counts as
// available to its owner, which is what lets the owner take it again without blocking.
bool SignaledFor(const DISPATCHER_HEADER* header, ThreadRecord& thread)
{
    if (header->SignalState > 0) return true;
    if (static_cast<ObjectType>(header->Type) == ObjectType::Mutex) {
        const auto* mutex = reinterpret_cast<const KMUTEX*>(header);
        return mutex->OwnerThread != nullptr && mutex->OwnerThread == thread.object;
    }
    return false;
}

// Takes the object for `thread`; call it only after SignaledFor has said yes, under the same hold
// of the lock. Notification events, notification timers and threads fall to the default case and
// stay signalled for everyone.
void Acquire(DISPATCHER_HEADER* header, ThreadRecord& thread)
{
    switch (static_cast<ObjectType>(header->Type)) {
    case ObjectType::SynchronizationEvent:
    case ObjectType::SynchronizationTimer:
        header->SignalState = 0;
        break;
    case ObjectType::Semaphore:
        --header->SignalState;
        break;
    case ObjectType::Mutex: {
        // The waiter's object was made (CurrentThreadObject) before it waited.
        auto* mutex = reinterpret_cast<KMUTEX*>(header);
        // A mutex counts down from 1 (free): 0 is owned once, -1 owned twice. KeReleaseMutex
        // counts back up by the same steps.
        --header->SignalState;
        mutex->OwnerThread = thread.object;
        break;
    }
    default:
        break;
    }
}

// True when each tracked thread is blocked with its deadline still ahead. A thread whose deadline
// has come counts as busy even if it has not woken yet, since it is about to run. The caller holds
// the dispatcher lock.
bool Quiescent(std::int64_t now)
{
    for (ThreadRecord* t : State().kernelThreads)
        if (!t->blocked || t->deadline <= now) return false;
    return true;
}

void NotifySettle() { State().settled.notify_all(); }

}  // namespace

std::mutex& DispatcherLock() { return State().lock; }

// A thread that meets the kernel for the first time gets an untracked record here, so Settle never
// waits for it.
ThreadRecord& Self()
{
    if (t_self == nullptr) {
        t_foreign = std::make_unique<ThreadRecord>();
        t_foreign->number = g_nextThreadNumber.fetch_add(1);
        t_foreign->name = "thread " + std::to_string(t_foreign->number);
        t_self = t_foreign.get();
    }
    return *t_self;
}

// Takes no lock itself although it changes the guarded list, so the caller must hold the
// dispatcher lock.
ThreadRecord* NewKernelThread(std::string name, const void* origin)
{
    auto* record = new ThreadRecord;
    record->tracked = true;
    record->number = g_nextThreadNumber.fetch_add(1);
    record->name = std::move(name);
    record->origin = origin;
    State().kernelThreads.push_back(record);
    return record;
}

void BindCurrentThread(ThreadRecord* record) { t_self = record; }

// Only takes the record off the list; it does not free it. Settle is woken because this may have
// been the last thread it was waiting for.
void EndKernelThread(ThreadRecord* record)
{
    auto& list = State().kernelThreads;
    list.erase(std::remove(list.begin(), list.end(), record), list.end());
    record->tracked = false;
    NotifySettle();
}

// Makes the object on first use, so threads that never need one do not get one. The new object may
// go on foreignObjects, so the lock must be held.
_KTHREAD* CurrentThreadObject()
{
    ThreadRecord& self = Self();
    if (self.object == nullptr) {
        auto* thread = new _KTHREAD;
        InitHeader(&thread->Header, ObjectType::Thread, 0);
        thread->Record = &self;
        thread->Name = self.name;
        self.object = thread;
        // Threads the kernel did not start keep their object for the
        // process's life: a mutex may still name it as its owner.
        if (!self.tracked) State().foreignObjects.push_back(thread);
    }
    return self.object;
}

// Only objects marked System are deleted at the last reference; others stay, whatever their count.
void ReleaseThreadObject(_KTHREAD* thread)
{
    if (--thread->References == 0 && thread->System) delete thread;
}

// Sleeps until `ready` holds (true) or `deadline` passes (false). The caller holds the dispatcher
// lock, and `ready` must depend on state changed under that lock, with a Wake after the change, or
// the sleeper will not look again.
bool Block(std::unique_lock<std::mutex>& lock, std::int64_t deadline, const std::string& activity,
           const std::function<bool()>& ready)
{
    ThreadRecord& self = Self();
    DispatcherState& s = State();
    self.blocked = true;
    self.deadline = deadline;
    self.activity = activity;
    // This may be the last thread Settle is waiting for. Untracked threads do not count there, so
    // they need not announce themselves.
    if (self.tracked) NotifySettle();
    bool ok;
    for (;;) {
        win32::Clock& clock = win32::CurrentClock();
        // Registered before the wait begins, so a clock change can find this thread and move it.
        self.waitClock = &clock;
        s.clockWaiters.push_back(&self);
        ok = clock.WaitUntil(lock, self.cv, deadline, [&] {
            if (self.clockMoved || ready()) return true;
            // Woken for something another thread took first (work, a DPC
            // removed again): blocked once more, and Settle must see it so.
            if (!self.blocked) {
                self.blocked = true;
                if (self.tracked) NotifySettle();
            }
            return false;
        });
        // Off the list before leftClock is signalled: MoveWaitsToNewClock scans the list to decide
        // whether the old clock is still in use.
        std::erase(s.clockWaiters, &self);
        self.waitClock = nullptr;
        if (!self.clockMoved) break;
        self.clockMoved = false;
        s.leftClock.notify_all();
        // The object may have been granted just as the clock changed; the wait is then over and
        // need not start again. Otherwise the loop goes round with the same deadline, now read
        // against the new clock.
        if (ready()) {
            ok = true;
            break;
        }
    }
    self.blocked = false;
    self.deadline = win32::kNever;
    return ok;
}

// Marks the thread as running before it has actually run. Otherwise Settle could see it still
// blocked in the gap between the notification and its wake-up, and time would move on too early.
// Call with the dispatcher lock held.
void Wake(ThreadRecord* thread)
{
    thread->blocked = false;
    thread->cv.notify_all();
}

std::int64_t NowMs() { return win32::CurrentClock().NowMs(); }

// System time counts 100-ns units from 1601, so the Unix epoch (UtcMs() of 0) comes out as
// 116444736000000000.
std::int64_t SystemTime100ns()
{
    constexpr std::int64_t kEpochDifferenceMs = 11644473600000LL;  // 1601-01-01 to 1970-01-01
    return (win32::CurrentClock().UtcMs() + kEpochDifferenceMs) * 10000;
}

// Turns a kernel time-out into a point on the clock in milliseconds. With the clock at 100, -15000
// (1.5 ms) rounds up to 2 ms and gives 102. Null gives kNever.
std::int64_t DeadlineFrom(const LARGE_INTEGER* timeout)
{
    if (timeout == nullptr) return win32::kNever;
    std::int64_t now = NowMs();
    std::int64_t t = timeout->QuadPart;
    std::int64_t relative;
    if (t < 0) {
        relative = -t;
    } else {
        relative = t - SystemTime100ns();
        // An absolute time already past becomes a deadline of now rather than one behind the
        // clock.
        if (relative < 0) relative = 0;
    }
    // Whole milliseconds, rounded up so a wait never ends early.
    std::int64_t ms = relative / 10000 + (relative % 10000 != 0 ? 1 : 0);
    // Compared by subtraction so that now + ms cannot overflow; a time-out that long is treated as
    // endless.
    if (ms >= win32::kNever - now) return win32::kNever;
    return now + ms;
}

void InitHeader(DISPATCHER_HEADER* header, ObjectType type, LONG signalState)
{
    header->Type = static_cast<UCHAR>(type);
    header->Absolute = 0;
    header->Size = 0x5A;  // the stand-in's mark of an initialised object
    header->Inserted = 0;
    header->SignalState = signalState;
    InitializeListHead(&header->WaitListHead);
}

// Memory that is all zeros fails both tests. After reporting, the callers leave the object alone
// and return a neutral value.
bool CheckHeader(const DISPATCHER_HEADER* header, const char* what)
{
    if (header == nullptr) {
        Fault(std::string(what) + ": null object");
        return false;
    }
    if (header->Size != 0x5A || header->WaitListHead.Flink == nullptr) {
        Fault(std::string(what) + ": object " + Address(header) + " was never initialised");
        return false;
    }
    return true;
}

// Hands the object to waiters in the order they came, until one cannot have it. A notification
// event releases them all; a synchronization event falls back to 0 after the first; a semaphore
// raised from 0 to 2 with three waiting releases two. The caller holds the dispatcher lock.
void SignalWaiters(DISPATCHER_HEADER* header)
{
    PLIST_ENTRY entry = header->WaitListHead.Flink;
    while (entry != &header->WaitListHead) {
        auto* block = CONTAINING_RECORD(entry, WaitBlock, link);
        // Saved now because the entry's links are cleared below.
        PLIST_ENTRY next = entry->Flink;
        if (!SignaledFor(header, *block->thread)) break;
        Acquire(header, *block->thread);
        RemoveEntryList(entry);
        entry->Flink = entry->Blink = nullptr;
        // The object has already been taken in the waiter's name, so no other thread can slip in
        // before it runs. This flag is what its wait condition tests.
        block->thread->satisfied = true;
        Wake(block->thread);
        entry = next;
    }
}

// A zero time-out only polls, so it passes at any level. A null one may sleep for ever and is held
// to the same rule as a timed wait.
bool MayBlock(const LARGE_INTEGER* timeout, const char* what)
{
    if (timeout != nullptr && timeout->QuadPart == 0) return true;
    ThreadRecord& self = Self();
    if (self.irql >= DISPATCH_LEVEL) {
        Fault(std::string(what) + ": wait at DISPATCH_LEVEL on " + self.name +
              (self.spinLocksHeld > 0 ? " (holding a spin lock)" : ""));
        return false;
    }
    return true;
}

void Fault(const std::string& message) { kernel::ReportFault(message); }

// Reads the tag from its lowest byte up, so 0x64636261 prints as tag 'abcd'. Bytes outside
// printable ASCII show as '?', which keeps messages to one readable line.
std::string TagText(ULONG tag)
{
    std::string text = "tag '";
    for (int i = 0; i < 4; ++i) {
        char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        text += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return text + "'";
}

}  // namespace kernel::detail

using namespace kernel::detail;

// ---- IRQL ----

KIRQL KeGetCurrentIrql() { return Self().irql; }

// The level belongs to the calling thread's own record, so no lock is needed. An equal level is
// allowed; only a lower one is reported.
VOID KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql)
{
    ThreadRecord& self = Self();
    if (newIrql < self.irql)
        Fault("KeRaiseIrql: raise to " + std::to_string(newIrql) + " from the higher " + std::to_string(self.irql));
    *oldIrql = self.irql;
    self.irql = newIrql;
}

VOID KeLowerIrql(KIRQL newIrql)
{
    ThreadRecord& self = Self();
    if (newIrql > self.irql)
        Fault("KeLowerIrql: lower to " + std::to_string(newIrql) + " from the lower " + std::to_string(self.irql));
    // Counts the spin locks this thread holds, so a release must come before the lowering, as
    // KeReleaseSpinLock does it.
    if (newIrql < DISPATCH_LEVEL && self.spinLocksHeld > 0)
        Fault("KeLowerIrql: below DISPATCH_LEVEL while holding a spin lock, on " + self.name);
    self.irql = newIrql;
}

KIRQL KeRaiseIrqlToDpcLevel()
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

namespace kernel {

void CheckPagedCode(const char* where)
{
    ThreadRecord& self = Self();
    if (self.irql > APC_LEVEL)
        Fault(std::string("paged code ") + where + " called at IRQL " + std::to_string(self.irql) + " on " + self.name);
}

void ReportAssertion(const char* expression, const char* file, int line)
{
    Fault(std::string("assertion failed: ") + expression + " at " + file + ":" + std::to_string(line));
}

}  // namespace kernel

// ---- spin locks ----

namespace {

// The lock word is 0 when free and otherwise the owner's thread number, which is how a second
// acquisition and a foreign release are recognised. Leaves the IRQL to the callers.
void AcquireRaw(PKSPIN_LOCK lock, const char* what)
{
    ThreadRecord& self = Self();
    auto mine = static_cast<ULONG_PTR>(self.number);
    // A relaxed read is enough: only this thread ever writes its own number, so seeing it means
    // this thread holds the lock.
    if (__atomic_load_n(lock, __ATOMIC_RELAXED) == mine) {
        Fault(std::string(what) + ": spin lock " + Address(lock) + " taken again by " + self.name +
              ", which holds it (a deadlock)");
        return;
    }
    for (unsigned spins = 0;; ++spins) {
        // Reset on every round, since a failed exchange overwrites it with the value it found.
        ULONG_PTR expected = 0;
        if (__atomic_compare_exchange_n(lock, &expected, mine, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) break;
        if (expected >= kThreadNumberLimit) {
            Fault(std::string(what) + ": spin lock " + Address(lock) + " was never initialised");
            // Clears the stray value so the next round can take the lock. It is an exchange, not a
            // plain store, so that a thread which has meanwhile cleared and taken the lock keeps
            // its mark.
            __atomic_compare_exchange_n(lock, &expected, 0, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
            continue;
        }
        // After about a hundred tries, gives up the processor so that an owner which is not
        // running can get to its release.
        if (spins > 100) std::this_thread::yield();
    }
    ++self.spinLocksHeld;
}

void ReleaseRaw(PKSPIN_LOCK lock, const char* what)
{
    ThreadRecord& self = Self();
    auto mine = static_cast<ULONG_PTR>(self.number);
    ULONG_PTR held = __atomic_load_n(lock, __ATOMIC_RELAXED);
    if (held != mine) {
        Fault(std::string(what) + ": spin lock " + Address(lock) + " released by " + self.name +
              (held == 0 ? ", but nobody holds it" : ", which does not hold it"));
        return;
    }
    // Pairs with the acquiring exchange in AcquireRaw: the next owner sees everything written
    // while the lock was held.
    __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
    --self.spinLocksHeld;
}

}  // namespace

VOID KeInitializeSpinLock(PKSPIN_LOCK spinLock) { __atomic_store_n(spinLock, 0, __ATOMIC_RELEASE); }

VOID KeAcquireSpinLock(PKSPIN_LOCK spinLock, PKIRQL oldIrql)
{
    ThreadRecord& self = Self();
    if (self.irql > DISPATCH_LEVEL)
        Fault("KeAcquireSpinLock: called at IRQL " + std::to_string(self.irql) + " on " + self.name);
    *oldIrql = self.irql;
    // Raised before spinning, so the thread is at DISPATCH_LEVEL for the whole time it holds the
    // lock.
    self.irql = DISPATCH_LEVEL;
    AcquireRaw(spinLock, "KeAcquireSpinLock");
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK spinLock)
{
    KIRQL old;
    KeAcquireSpinLock(spinLock, &old);
    return old;
}

// `newIrql` should be the level the acquire handed back. The lock goes first, because KeLowerIrql
// reports a drop below DISPATCH_LEVEL while one is held.
VOID KeReleaseSpinLock(PKSPIN_LOCK spinLock, KIRQL newIrql)
{
    ReleaseRaw(spinLock, "KeReleaseSpinLock");
    KeLowerIrql(newIrql);
}

// Checks the level but neither saves nor changes it, so its partner is
// KeReleaseSpinLockFromDpcLevel, which leaves the level alone too.
VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK spinLock)
{
    ThreadRecord& self = Self();
    if (self.irql < DISPATCH_LEVEL)
        Fault("KeAcquireSpinLockAtDpcLevel: called at IRQL " + std::to_string(self.irql) + " on " + self.name);
    AcquireRaw(spinLock, "KeAcquireSpinLockAtDpcLevel");
}

VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK spinLock) { ReleaseRaw(spinLock, "KeReleaseSpinLockFromDpcLevel"); }

namespace {

// The interlocked list calls hold the lock as if interrupts were off: at any
// level, without changing it.
template <typename F>
auto UnderLock(PKSPIN_LOCK lock, const char* what, F&& body)
{
    AcquireRaw(lock, what);
    // Kept in a local so the lock is free again before the result goes back to the caller.
    auto result = body();
    ReleaseRaw(lock, what);
    return result;
}

}  // namespace

// Returns the entry that was first before, or null when the list was empty, so a caller can tell
// that it added the first one. It has to be read before the insertion changes it.
PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY listHead, PLIST_ENTRY listEntry, PKSPIN_LOCK lock)
{
    return UnderLock(lock, "ExInterlockedInsertHeadList", [&] {
        PLIST_ENTRY first = IsListEmpty(listHead) ? nullptr : listHead->Flink;
        InsertHeadList(listHead, listEntry);
        return first;
    });
}

PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY listHead, PLIST_ENTRY listEntry, PKSPIN_LOCK lock)
{
    return UnderLock(lock, "ExInterlockedInsertTailList", [&] {
        PLIST_ENTRY last = IsListEmpty(listHead) ? nullptr : listHead->Blink;
        InsertTailList(listHead, listEntry);
        return last;
    });
}

PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY listHead, PKSPIN_LOCK lock)
{
    // The test for empty sits under the same lock as the removal; otherwise another thread could
    // take the last entry in between and RemoveHeadList would return the head.
    return UnderLock(lock, "ExInterlockedRemoveHeadList",
                     [&]() -> PLIST_ENTRY { return IsListEmpty(listHead) ? nullptr : RemoveHeadList(listHead); });
}

PSINGLE_LIST_ENTRY ExInterlockedPushEntryList(PSINGLE_LIST_ENTRY listHead, PSINGLE_LIST_ENTRY listEntry,
                                              PKSPIN_LOCK lock)
{
    return UnderLock(lock, "ExInterlockedPushEntryList", [&] {
        PSINGLE_LIST_ENTRY first = listHead->Next;
        PushEntryList(listHead, listEntry);
        return first;
    });
}

PSINGLE_LIST_ENTRY ExInterlockedPopEntryList(PSINGLE_LIST_ENTRY listHead, PKSPIN_LOCK lock)
{
    return UnderLock(lock, "ExInterlockedPopEntryList", [&] { return PopEntryList(listHead); });
}

// ---- events, semaphores, mutexes ----

VOID KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state)
{
    std::lock_guard guard(DispatcherLock());
    InitHeader(&event->Header,
               type == SynchronizationEvent ? ObjectType::SynchronizationEvent : ObjectType::NotificationEvent,
               state ? 1 : 0);
}

// The state is 1 at most, so setting an event twice does not release two waiters of a
// synchronization event. If such an event has a waiter, it is back at 0 when this returns. The
// increment and wait arguments are ignored.
LONG KeSetEvent(PRKEVENT event, KPRIORITY, BOOLEAN)
{
    std::lock_guard guard(DispatcherLock());
    if (!CheckHeader(&event->Header, "KeSetEvent")) return 0;
    LONG previous = event->Header.SignalState;
    event->Header.SignalState = 1;
    SignalWaiters(&event->Header);
    return previous;
}

// Only later waits are affected: threads that a set has already released keep their success.
LONG KeResetEvent(PRKEVENT event)
{
    std::lock_guard guard(DispatcherLock());
    if (!CheckHeader(&event->Header, "KeResetEvent")) return 0;
    LONG previous = event->Header.SignalState;
    event->Header.SignalState = 0;
    return previous;
}

VOID KeClearEvent(PRKEVENT event)
{
    std::lock_guard guard(DispatcherLock());
    if (CheckHeader(&event->Header, "KeClearEvent")) event->Header.SignalState = 0;
}

LONG KeReadStateEvent(PRKEVENT event)
{
    std::lock_guard guard(DispatcherLock());
    return CheckHeader(&event->Header, "KeReadStateEvent") ? event->Header.SignalState : 0;
}

VOID KeInitializeSemaphore(PRKSEMAPHORE semaphore, LONG count, LONG limit)
{
    std::lock_guard guard(DispatcherLock());
    InitHeader(&semaphore->Header, ObjectType::Semaphore, count);
    semaphore->Limit = limit;
}

// SignalState is the count. With a count of 3 and a limit of 5, an adjustment of 2 is accepted and
// 3 is refused.
LONG KeReleaseSemaphore(PRKSEMAPHORE semaphore, KPRIORITY, LONG adjustment, BOOLEAN)
{
    std::lock_guard guard(DispatcherLock());
    if (!CheckHeader(&semaphore->Header, "KeReleaseSemaphore")) return 0;
    LONG previous = semaphore->Header.SignalState;
    // Added in 64 bits, since the sum of two large LONG values could overflow before it is
    // compared with the limit.
    if (adjustment < 0 || static_cast<std::int64_t>(previous) + adjustment > semaphore->Limit) {
        Fault("KeReleaseSemaphore: semaphore " + Address(semaphore) + " released past its limit " +
              std::to_string(semaphore->Limit) + " (count " + std::to_string(previous) + " + " +
              std::to_string(adjustment) + ")");
        return previous;
    }
    semaphore->Header.SignalState = previous + adjustment;
    SignalWaiters(&semaphore->Header);
    return previous;
}

LONG KeReadStateSemaphore(PRKSEMAPHORE semaphore)
{
    std::lock_guard guard(DispatcherLock());
    return CheckHeader(&semaphore->Header, "KeReadStateSemaphore") ? semaphore->Header.SignalState : 0;
}

// Starts at 1, free and without an owner; the level argument is ignored.
VOID KeInitializeMutex(PRKMUTEX mutex, ULONG)
{
    std::lock_guard guard(DispatcherLock());
    InitHeader(&mutex->Header, ObjectType::Mutex, 1);
    mutex->OwnerThread = nullptr;
}

LONG KeReleaseMutex(PRKMUTEX mutex, BOOLEAN)
{
    std::lock_guard guard(DispatcherLock());
    if (!CheckHeader(&mutex->Header, "KeReleaseMutex")) return 0;
    _KTHREAD* self = CurrentThreadObject();
    LONG previous = mutex->Header.SignalState;
    // `self` is never null, so this also catches a mutex that nobody owns.
    if (mutex->OwnerThread != self) {
        Fault("KeReleaseMutex: mutex " + Address(mutex) + " released by " + Self().name +
              (mutex->OwnerThread == nullptr ? ", but nobody owns it" : ", which does not own it"));
        return previous;
    }
    // Only the release that brings the count back to 1 frees the mutex: taken twice it stands at
    // -1, and the first release leaves it owned at 0. The owner is cleared before SignalWaiters,
    // which may write the next owner there.
    if (++mutex->Header.SignalState == 1) {
        mutex->OwnerThread = nullptr;
        SignalWaiters(&mutex->Header);
    }
    return previous;
}

LONG KeReadStateMutex(PRKMUTEX mutex)
{
    std::lock_guard guard(DispatcherLock());
    return CheckHeader(&mutex->Header, "KeReadStateMutex") ? mutex->Header.SignalState : 0;
}

// ---- waits ----

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER timeout)
{
    // The answer is used only if the object is not available: an object already signalled is still
    // taken at DISPATCH_LEVEL, after the fault has been reported.
    bool mayBlock = MayBlock(timeout, "KeWaitForSingleObject");
    auto* header = static_cast<DISPATCHER_HEADER*>(object);
    std::unique_lock lock(DispatcherLock());
    if (!CheckHeader(header, "KeWaitForSingleObject")) return STATUS_INVALID_PARAMETER;
    ThreadRecord& self = Self();
    // Makes sure this thread has an object, since Acquire records it as the owner, whether here or
    // later from the thread that releases the mutex.
    if (static_cast<ObjectType>(header->Type) == ObjectType::Mutex) CurrentThreadObject();
    if (SignaledFor(header, self)) {
        Acquire(header, self);
        return STATUS_SUCCESS;
    }
    if (!mayBlock || (timeout != nullptr && timeout->QuadPart == 0)) return STATUS_TIMEOUT;
    std::int64_t deadline = DeadlineFrom(timeout);
    WaitBlock block{{nullptr, nullptr}, &self};
    InsertTailList(&header->WaitListHead, &block.link);
    // Cleared under the lock before sleeping, or the success of an earlier wait would end this one
    // at once.
    self.satisfied = false;
    bool ok = Block(lock, deadline, std::string("waits for ") + TypeName(header) + " " + Address(header),
                    [&] { return self.satisfied; });
    if (!ok) {
        // On a time-out nobody has unlinked the block, and it must not stay in the list once this
        // stack frame is gone. On success SignalWaiters has removed it already.
        RemoveEntryList(&block.link);
        return STATUS_TIMEOUT;
    }
    return STATUS_SUCCESS;
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER interval)
{
    if (!MayBlock(interval, "KeDelayExecutionThread")) return STATUS_SUCCESS;
    std::unique_lock lock(DispatcherLock());
    std::int64_t deadline = DeadlineFrom(interval);
    // Reached with a null interval, or with one so long that DeadlineFrom makes it endless; the
    // thread would never wake.
    if (deadline == win32::kNever) {
        Fault("KeDelayExecutionThread: no interval on " + Self().name);
        return STATUS_INVALID_PARAMETER;
    }
    // The condition never holds, so only the deadline ends the sleep.
    Block(lock, deadline, "delays", [] { return false; });
    return STATUS_SUCCESS;
}

// ---- virtual time ----

namespace kernel {

namespace {

win32::ManualClock* CurrentManualClock() { return dynamic_cast<win32::ManualClock*>(&win32::CurrentClock()); }

// Expects the dispatcher lock to be held, which lets Settle call it in the middle of its wait.
std::string DescribeLocked()
{
    std::ostringstream text;
    std::int64_t now = NowMs();
    for (ThreadRecord* t : State().kernelThreads) {
        text << "  " << t->name << ": ";
        if (!t->blocked) {
            text << "running";
        } else {
            text << t->activity;
            if (t->deadline != win32::kNever) text << " until " << t->deadline << " ms";
            if (t->deadline <= now) text << " (due)";
        }
        text << "\n";
    }
    return text.str();
}

}  // namespace

std::string DescribeThreads()
{
    std::lock_guard guard(DispatcherLock());
    return DescribeLocked();
}

// Must not be called from a tracked thread: the caller itself is running, so the kernel would
// never look settled.
void Settle()
{
    std::unique_lock lock(DispatcherLock());
    // Measured in real time, because virtual time stands still while this waits.
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!Quiescent(NowMs())) {
        // Tested once more after the time-out, since the last thread may have blocked just as the
        // minute ran out.
        if (State().settled.wait_until(lock, giveUp) == std::cv_status::timeout && !Quiescent(NowMs())) {
            std::string threads = DescribeLocked();
            lock.unlock();
            Fault("kernel::Settle: the kernel's threads did not settle within a minute:\n" + threads);
            return;
        }
    }
}

void AdvanceTo(std::int64_t target)
{
    win32::ManualClock* clock = CurrentManualClock();
    if (clock == nullptr) {
        Fault("kernel::Advance: the current clock is not a ManualClock");
        return;
    }
    // Settling comes first so that the threads have registered their waits before the next
    // deadline is read. From 0 to a target of 100 with one deadline at 30, time goes to 30,
    // settles, goes to 100 and settles again before returning.
    for (;;) {
        Settle();
        std::int64_t now = clock->NowMs();
        if (now >= target) return;
        clock->AdvanceTo(std::min(clock->NextDeadline(), target));
    }
}

void Advance(std::int64_t ms)
{
    win32::ManualClock* clock = CurrentManualClock();
    if (clock == nullptr) {
        Fault("kernel::Advance: the current clock is not a ManualClock");
        return;
    }
    // A negative `ms` counts as 0: time stays put and the threads only settle.
    AdvanceTo(clock->NowMs() + std::max<std::int64_t>(0, ms));
}

bool RunUntil(const std::function<bool()>& done, std::int64_t limitMs)
{
    win32::ManualClock* clock = CurrentManualClock();
    if (clock == nullptr) {
        auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (!done()) {
            if (std::chrono::steady_clock::now() >= giveUp) return false;
            // Under a real clock nothing signals that `done` may have changed, so it is polled
            // about every millisecond.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    std::int64_t limit = clock->NowMs() + limitMs;
    for (;;) {
        Settle();
        // Tested before the limit, so a condition that comes true at the very last instant still
        // counts as success.
        if (done()) return true;
        std::int64_t now = clock->NowMs();
        if (now >= limit) return false;
        std::int64_t next = clock->NextDeadline();
        // Everything is blocked without a deadline, so moving time could not change the outcome.
        if (next == win32::kNever) return false;
        clock->AdvanceTo(std::min(next, limit));
    }
}

void Call(const std::function<void()>& work)
{
    // A tracked thread must run the work itself: waiting in RunUntil, it would keep Settle from
    // ever finishing.
    if (Self().tracked || CurrentManualClock() == nullptr) {
        work();
        return;
    }
    // Shared with the worker so the flag outlives whichever side finishes first. `work` is
    // captured by reference, which holds because this function does not return before the work
    // has.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    QueueSystemWork(
        [&work, finished] {
            work();
            finished->store(true);
        },
        nullptr, nullptr, "kernel::Call");
    if (!RunUntil([&] { return finished->load(); })) {
        std::string threads = DescribeThreads();
        Fault("kernel::Call: the call never returned (nothing left that time could bring, or " +
              std::to_string(kDefaultRunLimitMs / 1000) + " s of virtual time passed):\n" + threads);
        std::fprintf(stderr, "kernel::Call: giving up; the process ends here\n");
        std::abort();
    }
}

}  // namespace kernel
