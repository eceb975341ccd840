// Inside the kernel stand-in: the dispatcher lock, the record of every
// thread that touches the kernel, and the blocking wait that all waits,
// delays and the kernel's own threads go through.
//
// One lock (the dispatcher lock) guards every dispatcher object, the DPC
// queue, the timer list, the work queues and the thread records' wait
// fields, as on the real system. A thread that waits registers its deadline
// and blocks on the injectable clock; whoever satisfies its wait marks it
// running at once (under the lock), so Settle never sees a moment where a
// woken thread looks blocked.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kernel/irql.h"
#include "kernel/sync.h"
#include "win32/clock.h"

namespace kernel::detail {

std::mutex& DispatcherLock();

enum class ObjectType : UCHAR {
    NotificationEvent = 0,
    SynchronizationEvent = 1,
    Mutex = 2,
    Semaphore = 5,
    Thread = 6,
    NotificationTimer = 8,
    SynchronizationTimer = 9,
};

struct ThreadRecord;

}  // namespace kernel::detail

// A thread object: waitable, signalled when the thread ends.
struct _KTHREAD {
    DISPATCHER_HEADER Header;
    // Guarded by the dispatcher lock:
    LONG References = 1;  // the running thread's own reference
    kernel::detail::ThreadRecord* Record = nullptr;  // null once ended
    KPRIORITY Priority = 8;
    bool System = false;  // started by PsCreateSystemThread
    const void* Origin = nullptr;
    std::string Name;
};

namespace kernel::detail {

struct ThreadRecord {
    std::condition_variable_any cv;
    // Guarded by the dispatcher lock:
    bool tracked = false;  // a kernel thread: Settle waits for it
    bool blocked = false;  // in a wait nothing has satisfied yet
    bool satisfied = false;
    std::int64_t deadline = win32::kNever;
    std::string name;
    std::string activity;  // what it waits for, for messages
    win32::Clock* waitClock = nullptr;  // the clock it is blocked on
    bool clockMoved = false;            // the current clock changed under its wait
    const void* origin = nullptr;  // the routine it runs (module checks)
    _KTHREAD* object = nullptr;    // its thread object
    // Only the thread itself touches these:
    int number = 0;  // small id, the owner mark of the spin locks it holds
    KIRQL irql = PASSIVE_LEVEL;
    int spinLocksHeld = 0;
};

// The calling thread's record (made on first use for threads the kernel did
// not start).
ThreadRecord& Self();
// A record for a thread about to be started: tracked and running from now,
// so Settle waits for it. Lock held.
ThreadRecord* NewKernelThread(std::string name, const void* origin);
// Called first on the new thread.
void BindCurrentThread(ThreadRecord* record);
// The thread is ending: it stops counting. Lock held. The record is freed
// by the caller afterwards.
void EndKernelThread(ThreadRecord* record);

// The calling thread's object (made on first use for other threads).
// Lock held.
_KTHREAD* CurrentThreadObject();
// Drops a reference; frees the object with the last. Lock held.
void ReleaseThreadObject(_KTHREAD* thread);

// Blocks the calling thread (lock held on entry and exit) until `ready()`
// holds or the clock reaches `deadline`; returns ready().
bool Block(std::unique_lock<std::mutex>& lock, std::int64_t deadline, const std::string& activity,
           const std::function<bool()>& ready);
// Marks a thread that waits as running again and wakes it. Lock held.
void Wake(ThreadRecord* thread);

// The clock's milliseconds, and a deadline in them from a kernel time-out
// (null: never; negative: relative 100-ns; positive: absolute system time).
std::int64_t NowMs();
std::int64_t DeadlineFrom(const LARGE_INTEGER* timeout);
// System time (100-ns units since 1601) of the clock's wall time.
std::int64_t SystemTime100ns();

// Dispatcher objects. Lock held for all of them.
void InitHeader(DISPATCHER_HEADER* header, ObjectType type, LONG signalState);
bool CheckHeader(const DISPATCHER_HEADER* header, const char* what);  // a fault when not initialised
void SignalWaiters(DISPATCHER_HEADER* header);                        // after the object became signalled

// A fault when the calling thread may not wait here (at DISPATCH_LEVEL or
// above with a time-out other than zero). True when it may block.
bool MayBlock(const LARGE_INTEGER* timeout, const char* what);

// For the pool: faults for live objects (set timers, queued DPCs, waited-for
// objects, queued work items) inside a block about to be freed. Lock not held.
void CheckFreedBlock(const void* begin, std::size_t size, ULONG tag);
void CheckFreedBlock(const void* begin, std::size_t size, const std::string& what);
void CheckFreedTimersAndDpcs(const void* begin, const void* end, const std::string& block);
void CheckFreedWorkItems(const void* begin, const void* end, const std::string& block);

// Starts the DPC thread when it does not run yet. Lock held.
void EnsureDpcThread();

// The kernel's own threads for the stand-in's work: `work` runs at
// PASSIVE_LEVEL on a worker thread (system work items, kernel::Call).
void QueueSystemWork(std::function<void()> work, const void* origin, void* key, std::string what);

// What is outstanding, each with the code it came from (for Outstanding).
using OutstandingList = std::vector<std::pair<const void*, std::string>>;
void ListPoolBlocks(OutstandingList& out);
void ListTimersAndDpcs(OutstandingList& out);
void ListWorkAndThreads(OutstandingList& out);
void ListIoObjects(OutstandingList& out);

// Faults go here with their text.
void Fault(const std::string& message);

// "tag 'Wdm '" for messages.
std::string TagText(ULONG tag);
// The name of a routine for messages ("CamFwTimeoutDpc in libx.so").
std::string RoutineName(const void* address);

}  // namespace kernel::detail
