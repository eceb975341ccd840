// System threads and system work items.
//
// A system thread is a real thread that the stand-in knows as a kernel
// thread: it runs at PASSIVE_LEVEL, its waits and delays run on the
// injectable clock, and its object is signalled when it ends, so a driver
// can wait for it. Priorities are stored, not applied.
//
// Work items run at PASSIVE_LEVEL on the stand-in's worker threads, a new
// worker joining when every worker is busy (so one work item waiting for
// another never starves it). A work item routine must return at
// PASSIVE_LEVEL.
#pragma once

#include "kernel/object.h"
#include "kernel/sync.h"

inline constexpr KPRIORITY LOW_PRIORITY = 0;
inline constexpr KPRIORITY LOW_REALTIME_PRIORITY = 16;
inline constexpr KPRIORITY HIGH_PRIORITY = 31;

using PKSTART_ROUTINE = VOID (*)(PVOID startContext);
using KSTART_ROUTINE = VOID(PVOID startContext);

struct CLIENT_ID {
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
};
using PCLIENT_ID = CLIENT_ID*;

// Starts `startRoutine(startContext)` on a new system thread and opens a
// handle to it (closed with ZwClose). The thread ends when the routine
// returns or calls PsTerminateSystemThread.
NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ULONG desiredAccess, POBJECT_ATTRIBUTES objectAttributes,
                              HANDLE processHandle, PCLIENT_ID clientId, PKSTART_ROUTINE startRoutine,
                              PVOID startContext);
// Ends the calling system thread (a fault on any other thread).
[[noreturn]] NTSTATUS PsTerminateSystemThread(NTSTATUS exitStatus);

PKTHREAD KeGetCurrentThread();
PETHREAD PsGetCurrentThread();
KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority);
KPRIORITY KeQueryPriorityThread(PKTHREAD thread);

// ---- system work items ----

using PWORKER_THREAD_ROUTINE = VOID (*)(PVOID parameter);

struct WORK_QUEUE_ITEM {
    LIST_ENTRY List;
    PWORKER_THREAD_ROUTINE WorkerRoutine;
    PVOID Parameter;
};
using PWORK_QUEUE_ITEM = WORK_QUEUE_ITEM*;

enum WORK_QUEUE_TYPE { CriticalWorkQueue = 0, DelayedWorkQueue = 1, HyperCriticalWorkQueue = 2 };

inline void ExInitializeWorkItem(PWORK_QUEUE_ITEM item, PWORKER_THREAD_ROUTINE routine, PVOID parameter)
{
    item->WorkerRoutine = routine;
    item->Parameter = parameter;
    item->List.Flink = nullptr;
}

// Queues `item`; its routine runs once on a worker thread. The item must not
// be queued again or freed before its routine has started.
VOID ExQueueWorkItem(PWORK_QUEUE_ITEM item, WORK_QUEUE_TYPE queueType);
