// System threads, the worker threads behind work items and kernel::Call,
// and thread objects.
#include <algorithm>
#include <deque>
#include <string>
#include <dlfcn.h>
#include <thread>
#include <vector>

#include "dispatcher.h"
#include "handles.h"
#include "kernel/entry.h"
#include "kernel/faults.h"
#include "kernel/thread.h"
#include "win32/entry.h"

namespace kernel::detail {

namespace {

// Thrown by PsTerminateSystemThread; caught where the thread began.
struct ThreadExit {};

// One queued call: `origin` is the code address that leftover work is listed under, `key` the
// block address that CheckFreedWorkItems compares with freed memory, and `what` the text used in
// faults and lists.
struct Work {
    std::function<void()> run;
    const void* origin;
    void* key;  // the driver's work item, for the checks
    std::string what;
};

struct WorkerPool {
    std::deque<Work> queue;
    std::vector<ThreadRecord*> idle;
    std::vector<ThreadRecord*> all;
    // Points at the `work` local of each busy WorkerLoop, so an entry must be erased under the
    // lock before that local goes out of scope.
    std::vector<Work*> running;  // guarded too: for the leak list
};

// Guarded by the dispatcher lock.
WorkerPool& Pool()
{
    // Allocated once and not destroyed, so the detached workers can still use it while the process
    // runs its static destructors.
    static WorkerPool* pool = new WorkerPool;
    return *pool;
}

// Enough that work waiting for other work never starves; beyond this,
// items wait for a free worker.
constexpr std::size_t kMaxWorkers = 64;

// Threads made by PsCreateSystemThread that have not ended; guarded by the dispatcher lock. A
// thread is added at creation and erases itself as it ends.
std::vector<_KTHREAD*>& SystemThreads()
{
    static auto* threads = new std::vector<_KTHREAD*>;
    return *threads;
}

// Takes items in queue order until the queue is empty, then joins the idle list and blocks. The
// dispatcher lock is held except while an item runs, since the item may itself queue work or use
// other calls that need the lock.
void WorkerLoop(ThreadRecord* self)
{
    WorkerPool& pool = Pool();
    std::unique_lock lock(DispatcherLock());
    for (;;) {
        if (!pool.queue.empty()) {
            Work work = std::move(pool.queue.front());
            pool.queue.pop_front();
            pool.running.push_back(&work);
            lock.unlock();
            self->irql = PASSIVE_LEVEL;
            work.run();
            // An item must leave its worker as it found it: at PASSIVE_LEVEL with no spin lock
            // held. After reporting, both values are reset so that one item's mistake is not
            // blamed on the next item this worker runs.
            if (self->irql != PASSIVE_LEVEL || self->spinLocksHeld != 0)
                Fault("work item " + work.what + " returned at IRQL " + std::to_string(self->irql) +
                      (self->spinLocksHeld != 0 ? " holding a spin lock" : ""));
            self->irql = PASSIVE_LEVEL;
            self->spinLocksHeld = 0;
            lock.lock();
            std::erase(pool.running, &work);
            continue;
        }
        pool.idle.push_back(self);
        Block(lock, win32::kNever, "waits for work", [&] {
            if (!pool.queue.empty()) return true;
            // Woken for work a running worker took first: idle again, so
            // the next item wakes this worker rather than a new one.
            if (std::find(pool.idle.begin(), pool.idle.end(), self) == pool.idle.end()) pool.idle.push_back(self);
            return false;
        });
        // QueueSystemWork has usually removed the worker already when it woke it. If the wait
        // ended because the queue had work anyway, the entry is still there and would mark a busy
        // worker as idle.
        std::erase(pool.idle, self);
    }
}

}  // namespace

// Queues first and then finds a thread: an idle worker is woken, or else a new one is started,
// which finds the item on its first pass. At 64 workers the item stays queued until one of them
// loops round.
void QueueSystemWork(std::function<void()> work, const void* origin, void* key, std::string what)
{
    WorkerPool& pool = Pool();
    std::lock_guard guard(DispatcherLock());
    pool.queue.push_back(Work{std::move(work), origin, key, std::move(what)});
    if (!pool.idle.empty()) {
        ThreadRecord* worker = pool.idle.back();
        // Removed here and not by the worker when it wakes, so a second item queued before then
        // picks another worker.
        pool.idle.pop_back();
        Wake(worker);
        return;
    }
    if (pool.all.size() >= kMaxWorkers) return;
    ThreadRecord* record = NewKernelThread("worker " + std::to_string(pool.all.size() + 1), nullptr);
    pool.all.push_back(record);
    std::thread([record] {
        BindCurrentThread(record);
        WorkerLoop(record);
    }).detach();
}

// Reports queued items whose key lies in the half-open range from `begin` up to `end`. Running
// items are left out because the worker has a copy of the routine and parameter and no longer
// reads the driver's item.
void CheckFreedWorkItems(const void* begin, const void* end, const std::string& block)
{
    std::lock_guard guard(DispatcherLock());
    for (const Work& work : Pool().queue)
        if (work.key != nullptr && work.key >= begin && work.key < end)
            Fault("block " + block + " freed while work item " + work.what + " in it is queued");
}

void ListWorkAndThreads(std::vector<std::pair<const void*, std::string>>& out)
{
    std::lock_guard guard(DispatcherLock());
    for (const Work& work : Pool().queue) out.emplace_back(work.origin, "work item " + work.what + " queued");
    for (const Work* work : Pool().running) out.emplace_back(work->origin, "work item " + work->what + " running");
    for (_KTHREAD* thread : SystemThreads())
        if (thread->Record != nullptr) out.emplace_back(thread->Origin, thread->Name + " running");
}

// Gives an address a readable name for messages: an address 16 bytes past symbol `Foo` in
// /lib/cam.so becomes "Foo+16 in cam.so". Without a symbol the hex address stands in, and without
// a known library the " in" part is dropped.
std::string RoutineName(const void* address)
{
    if (address == nullptr) return "(none)";
    Dl_info info{};
    std::string text;
    char hex[32];
    std::snprintf(hex, sizeof hex, "%p", address);
    if (dladdr(address, &info) != 0 && info.dli_sname != nullptr) {
        text = info.dli_sname;
        auto offset = static_cast<const char*>(address) - static_cast<const char*>(info.dli_saddr);
        if (offset != 0) text += "+" + std::to_string(offset);
    }
    if (text.empty()) text = hex;
    if (info.dli_fname != nullptr) {
        std::string file = info.dli_fname;
        auto slash = file.rfind('/');
        text += " in " + (slash == std::string::npos ? file : file.substr(slash + 1));
    }
    return text;
}

}  // namespace kernel::detail

using namespace kernel::detail;

// Creates the object and its record and publishes the handle before the host thread starts, so the
// routine can already use the handle its creator stored.
NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ULONG, POBJECT_ATTRIBUTES, HANDLE, PCLIENT_ID clientId,
                              PKSTART_ROUTINE startRoutine, PVOID startContext)
{
    if (Self().irql != PASSIVE_LEVEL)
        Fault("PsCreateSystemThread: called at IRQL " + std::to_string(Self().irql));
    if (startRoutine == nullptr) return STATUS_INVALID_PARAMETER;
    const void* origin = reinterpret_cast<const void*>(startRoutine);
    _KTHREAD* object;
    ThreadRecord* record;
    {
        std::lock_guard guard(DispatcherLock());
        object = new _KTHREAD;
        InitHeader(&object->Header, ObjectType::Thread, 0);
        object->System = true;
        object->Origin = origin;
        object->Name = "system thread " + RoutineName(origin);
        // ReleaseThreadObject drops the thread's own reference at its end; the handle's keeps the
        // object valid for waits after that.
        object->References = 2;  // the thread's own and the handle's
        record = NewKernelThread(object->Name, origin);
        record->object = object;
        object->Record = record;
        SystemThreads().push_back(object);
    }
    *threadHandle = InsertHandle(HandleKind::Thread, object, origin, object->Name);
    // The record is read here, before the thread starts, because the thread deletes it when the
    // routine ends.
    if (clientId != nullptr) {
        clientId->UniqueProcess = nullptr;
        clientId->UniqueThread = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(record->number));
    }
    std::thread([record, object, startRoutine, startContext] {
        BindCurrentThread(record);
        try {
            startRoutine(startContext);
        } catch (const ThreadExit&) {
        }
        if (record->irql != PASSIVE_LEVEL || record->spinLocksHeld != 0)
            Fault(object->Name + " ended at IRQL " + std::to_string(record->irql));
        // Ending happens under one hold of the lock, so others see the thread either running or
        // signalled and unlisted. The object is released only after its last use here, and the
        // record is deleted last.
        std::lock_guard guard(DispatcherLock());
        object->Header.SignalState = 1;
        SignalWaiters(&object->Header);
        object->Record = nullptr;
        std::erase(SystemThreads(), object);
        EndKernelThread(record);
        ReleaseThreadObject(object);
        delete record;
    }).detach();
    return STATUS_SUCCESS;
}

// Ends the thread by unwinding to the catch in PsCreateSystemThread's lambda, so destructors in
// the driver's frames run. The check has its own scope so that the lock is released before the
// throw.
NTSTATUS PsTerminateSystemThread(NTSTATUS)
{
    {
        std::lock_guard guard(DispatcherLock());
        _KTHREAD* object = Self().object;
        if (object == nullptr || !object->System)
            Fault("PsTerminateSystemThread: called on " + Self().name + ", which is not a system thread");
    }
    throw ThreadExit{};
}

PKTHREAD KeGetCurrentThread()
{
    std::lock_guard guard(DispatcherLock());
    return CurrentThreadObject();
}

PETHREAD PsGetCurrentThread() { return KeGetCurrentThread(); }

// Only stores the value and returns the previous one; the host thread's scheduling is not changed
// here.
KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority)
{
    std::lock_guard guard(DispatcherLock());
    KPRIORITY old = thread->Priority;
    thread->Priority = priority;
    return old;
}

KPRIORITY KeQueryPriorityThread(PKTHREAD thread)
{
    std::lock_guard guard(DispatcherLock());
    return thread->Priority;
}

VOID ExQueueWorkItem(PWORK_QUEUE_ITEM item, WORK_QUEUE_TYPE)
{
    if (item->WorkerRoutine == nullptr) {
        Fault("ExQueueWorkItem: work item was never initialised");
        return;
    }
    // Routine and parameter are copied out now, so the queued call does not read the item again
    // and a routine may free its own item. The item's address goes along as the key for
    // CheckFreedWorkItems.
    PWORKER_THREAD_ROUTINE routine = item->WorkerRoutine;
    PVOID parameter = item->Parameter;
    const void* origin = reinterpret_cast<const void*>(routine);
    QueueSystemWork([routine, parameter] { routine(parameter); }, origin, item, RoutineName(origin));
}

// ---- the barrier at driver entry points (kernel/entry.h) ----

__attribute__((noinline)) bool kernel::EntryExceptionCaught(const char* entry)
{
    // Must be called from inside a catch handler, because a bare rethrow with no current exception
    // terminates the process. ThreadExit yields false and no report: it is a thread ending, not a
    // failure.
    try {
        throw;
    } catch (const kernel::detail::ThreadExit&) {
        return false;
    } catch (...) {
    }
    Dl_info info{};
    // The return address lies in the code that caught the exception, which identifies the driver's
    // library; this is why the function must not be inlined.
    const char* library = dladdr(__builtin_return_address(0), &info) != 0 && info.dli_fname != nullptr
                              ? info.dli_fname
                              : "?";
    ReportFault(std::string(entry != nullptr ? entry : "a driver entry") + " of " + library + ": " +
                win32::CurrentExceptionText() + " left the driver's code; answered STATUS_UNSUCCESSFUL");
    return true;
}

// Answers a request whose handler threw, so that its sender does not wait for ever. The flag
// decides whether it is completed as a stream or a device request; null is ignored.
void kernel::CompleteFailedRequest(PHW_STREAM_REQUEST_BLOCK srb)
{
    if (srb == nullptr) return;
    srb->Status = STATUS_UNSUCCESSFUL;
    if ((srb->Flags & SRB_HW_FLAGS_STREAM_REQUEST) != 0)
        StreamClassStreamNotification(StreamRequestComplete, srb->StreamObject, srb);
    else
        StreamClassDeviceNotification(DeviceRequestComplete, srb->HwDeviceExtension, srb);
}
