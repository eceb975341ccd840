// Spin locks and the dispatcher objects a thread can wait for: events,
// semaphores, mutexes (and timers and threads, kernel/timer.h and
// kernel/thread.h). Waits and delays run on the process's injectable clock
// (win32/clock.h), so under a ManualClock a 30-second time-out passes when
// the test moves time, not before.
//
// Rules the stand-in checks (kernel/faults.h): a wait with a time-out other
// than zero at DISPATCH_LEVEL; an object used before its initialisation; a
// spin lock taken twice by one thread, released by a thread that does not
// hold it, or taken at DISPATCH_LEVEL through the raising call's "at DPC
// level" sibling from a lower level; a mutex released by a thread that does
// not own it; a semaphore released past its limit.
#pragma once

#include "kernel/irql.h"
#include "kernel/types.h"

// ---- spin locks ----

using KSPIN_LOCK = ULONG_PTR;
using PKSPIN_LOCK = KSPIN_LOCK*;

VOID KeInitializeSpinLock(PKSPIN_LOCK spinLock);
// Raises to DISPATCH_LEVEL and takes the lock; the previous level goes to
// *oldIrql for the release.
VOID KeAcquireSpinLock(PKSPIN_LOCK spinLock, PKIRQL oldIrql);
VOID KeReleaseSpinLock(PKSPIN_LOCK spinLock, KIRQL newIrql);
KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK spinLock);
// The caller is at DISPATCH_LEVEL already.
VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK spinLock);
VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK spinLock);

// List operations under a spin lock, usable at any level.
PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY listHead, PLIST_ENTRY listEntry, PKSPIN_LOCK lock);
PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY listHead, PLIST_ENTRY listEntry, PKSPIN_LOCK lock);
PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY listHead, PKSPIN_LOCK lock);
PSINGLE_LIST_ENTRY ExInterlockedPushEntryList(PSINGLE_LIST_ENTRY listHead, PSINGLE_LIST_ENTRY listEntry,
                                              PKSPIN_LOCK lock);
PSINGLE_LIST_ENTRY ExInterlockedPopEntryList(PSINGLE_LIST_ENTRY listHead, PKSPIN_LOCK lock);

// ---- dispatcher objects ----

// The common head of every object a thread can wait for. Its fields belong
// to the stand-in.
struct DISPATCHER_HEADER {
    UCHAR Type;
    UCHAR Absolute;
    UCHAR Size;
    UCHAR Inserted;
    LONG SignalState;
    LIST_ENTRY WaitListHead;
};

enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 };

struct KEVENT {
    DISPATCHER_HEADER Header;
};
using PKEVENT = KEVENT*;
using PRKEVENT = KEVENT*;

struct KSEMAPHORE {
    DISPATCHER_HEADER Header;
    LONG Limit;
};
using PKSEMAPHORE = KSEMAPHORE*;
using PRKSEMAPHORE = KSEMAPHORE*;

struct _KTHREAD;
using PKTHREAD = _KTHREAD*;
using PRKTHREAD = _KTHREAD*;
using PETHREAD = _KTHREAD*;

// A mutex may be taken again by the thread that owns it; each acquisition
// needs its release.
struct KMUTEX {
    DISPATCHER_HEADER Header;
    PKTHREAD OwnerThread;
};
using PKMUTEX = KMUTEX*;
using PRKMUTEX = KMUTEX*;

VOID KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state);
// The previous state. A synchronisation event wakes one waiter and resets.
LONG KeSetEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait);
LONG KeResetEvent(PRKEVENT event);
VOID KeClearEvent(PRKEVENT event);
LONG KeReadStateEvent(PRKEVENT event);

VOID KeInitializeSemaphore(PRKSEMAPHORE semaphore, LONG count, LONG limit);
// The previous count. Raising the count past the limit is a fault and
// leaves the count as it was.
LONG KeReleaseSemaphore(PRKSEMAPHORE semaphore, KPRIORITY increment, LONG adjustment, BOOLEAN wait);
LONG KeReadStateSemaphore(PRKSEMAPHORE semaphore);

VOID KeInitializeMutex(PRKMUTEX mutex, ULONG level);
LONG KeReleaseMutex(PRKMUTEX mutex, BOOLEAN wait);
LONG KeReadStateMutex(PRKMUTEX mutex);

// Waits for an event, semaphore, mutex, timer or thread. `timeout`: null
// waits without end; a negative value is relative, in 100-ns units; a
// positive one is an absolute system time; zero only tests the object.
// STATUS_SUCCESS when the object was signalled (and taken, for the kinds
// that are taken), STATUS_TIMEOUT when the time passed first.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON waitReason, KPROCESSOR_MODE waitMode, BOOLEAN alertable,
                               PLARGE_INTEGER timeout);
#define KeWaitForMutexObject KeWaitForSingleObject

// Sleeps the calling thread for `interval` (relative when negative).
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE waitMode, BOOLEAN alertable, PLARGE_INTEGER interval);
