/*
 * Exercises waits, events, semaphores, mutexes, spin locks, interlocked lists, work items and DPCs
 * under virtual time, checking both results and reported faults. The usual path is to start Waiter
 * threads or queue callbacks, let kernel::Settle or kernel::Advance bring the other threads to a
 * known point, and then read the shared state. kernel::TakeFaults empties the fault list, so a
 * later check sees new faults only. Kernel objects and contexts live on the test's stack, so
 * whatever uses them has to finish before the test returns.
 */
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kernel/kernel.h"
#include "kernel/system.h"
#include "kernel/testing.h"
#include "kernel/virtual_time.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A negative due time counts from now, in 100-ns units, while a positive one is an absolute time:
// 5 ms becomes -50000.
LARGE_INTEGER RelativeMs(std::int64_t ms)
{
    LARGE_INTEGER t;
    t.QuadPart = -ms * 10000;
    return t;
}

// A system thread that waits once on an object and records the outcome.
struct Waiter {
    PVOID object;
    LARGE_INTEGER timeout;
    bool useTimeout;
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    std::atomic<std::int64_t> at{-1};
    HANDLE handle = nullptr;

    static VOID Run(PVOID context)
    {
        auto* w = static_cast<Waiter*>(context);
        NTSTATUS s = KeWaitForSingleObject(w->object, Executive, KernelMode, FALSE, w->useTimeout ? &w->timeout : nullptr);
        // Stored before status, so a test that sees a final status also finds the matching time in
        // `at`.
        w->at = win32::CurrentClock().NowMs();
        w->status = s;
    }
    // A negative timeoutMs means an endless wait, and the computed timeout is then ignored. The
    // fields are filled before the thread exists because Run reads them as soon as it starts.
    void Start(PVOID waitFor, std::int64_t timeoutMs = -1)
    {
        object = waitFor;
        useTimeout = timeoutMs >= 0;
        timeout = RelativeMs(timeoutMs);
        ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Run, this), STATUS_SUCCESS);
    }
    // Waits for the thread object, which is signalled when the thread ends. KeWaitForSingleObject
    // takes an object, not a handle, so a referenced pointer is fetched first; reference and
    // handle are released separately. Blocks until the Waiter's own wait has ended.
    void Join()
    {
        PVOID thread;
        ASSERT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr),
                  STATUS_SUCCESS);
        kernel::Call([&] { KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr); });
        ObDereferenceObject(thread);
        ZwClose(handle);
    }
};

using SyncTest = kernel::testing::KernelTest;

// After 29999 ms one millisecond of the time-out is left, so the wait must still be pending. The
// recorded 30000 also relies on the clock reading 0 at the start.
TEST_F(SyncTest, ATimedWaitEndsExactlyWhenVirtualTimeReachesItsTimeout)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    Waiter waiter;
    waiter.Start(&event, 30000);
    kernel::Advance(29999);
    EXPECT_EQ(waiter.status.load(), STATUS_PENDING);
    kernel::Advance(1);
    EXPECT_EQ(waiter.status.load(), STATUS_TIMEOUT);
    EXPECT_EQ(waiter.at.load(), 30000);
    waiter.Join();
}

TEST_F(SyncTest, ASynchronisationEventWakesOneWaiterANotificationEventWakesAll)
{
    KEVENT oneAtATime, everyone;
    KeInitializeEvent(&oneAtATime, SynchronizationEvent, FALSE);
    KeInitializeEvent(&everyone, NotificationEvent, FALSE);
    Waiter a, b, c, d;
    a.Start(&oneAtATime);
    b.Start(&oneAtATime);
    c.Start(&everyone);
    d.Start(&everyone);
    // The waiters must be in place before the events are set; KeSetEvent returns the previous
    // state, hence the zeros below.
    kernel::Settle();
    EXPECT_EQ(KeSetEvent(&oneAtATime, 0, FALSE), 0);
    EXPECT_EQ(KeSetEvent(&everyone, 0, FALSE), 0);
    kernel::Settle();
    EXPECT_EQ((a.status == STATUS_SUCCESS) + (b.status == STATUS_SUCCESS), 1);
    EXPECT_EQ(KeReadStateEvent(&oneAtATime), 0) << "the wake took the signal";
    EXPECT_EQ(c.status.load(), STATUS_SUCCESS);
    EXPECT_EQ(d.status.load(), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&everyone), 1);
    // One of a and b is still blocked without a time-out; this second signal frees it, or its Join
    // would hang.
    KeSetEvent(&oneAtATime, 0, FALSE);
    for (Waiter* w : {&a, &b, &c, &d}) w->Join();
}

TEST_F(SyncTest, ASemaphoreCountsAndRefusesToPassItsLimit)
{
    KSEMAPHORE semaphore;
    KeInitializeSemaphore(&semaphore, 0, 2);
    Waiter first, second;
    first.Start(&semaphore);
    second.Start(&semaphore);
    kernel::Settle();
    EXPECT_EQ(KeReleaseSemaphore(&semaphore, 0, 1, FALSE), 0);
    kernel::Settle();
    EXPECT_EQ((first.status == STATUS_SUCCESS) + (second.status == STATUS_SUCCESS), 1);
    EXPECT_EQ(KeReleaseSemaphore(&semaphore, 0, 2, FALSE), 0);  // one goes to the other waiter
    // 0 + 2 released - 1 taken leaves 1. No Settle comes between, so the waiter's unit must be
    // gone when the release returns.
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 1);
    // 1 + 2 = 3 exceeds the limit, so nothing is added, not even the one unit that would fit.
    EXPECT_EQ(KeReleaseSemaphore(&semaphore, 0, 2, FALSE), 1) << "past the limit: refused";
    EXPECT_THAT(kernel::TakeFaults(), ElementsAre(HasSubstr("past its limit 2")));
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 1);
    first.Join();
    second.Join();
}

TEST_F(SyncTest, AMutexIsRecursiveForItsOwnerAndReleasedOnlyByIt)
{
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    // The lambda runs on a thread other than the test's, which is why the KeReleaseMutex at the
    // end is reported as coming from a non-owner.
    kernel::Call([&] {
        EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
        // A free mutex reads 1 and each acquisition takes one off: 1 - 2 = -1.
        EXPECT_EQ(KeReadStateMutex(&mutex), -1);
    });
    Waiter other;
    other.Start(&mutex, 100);
    kernel::Advance(100);
    EXPECT_EQ(other.status.load(), STATUS_TIMEOUT) << "another thread cannot take it";
    other.Join();
    KeReleaseMutex(&mutex, FALSE);
    EXPECT_THAT(kernel::TakeFaults(), ElementsAre(HasSubstr("which does not own it")));
}

TEST_F(SyncTest, WaitingAtDispatchLevelIsReported)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    struct Context {
        KEVENT* event;
        NTSTATUS status;
    } context{&event, STATUS_PENDING};
    KDPC dpc;
    KeInitializeDpc(
        &dpc,
        [](PKDPC, PVOID c, PVOID, PVOID) {
            auto* ctx = static_cast<Context*>(c);
            LARGE_INTEGER timeout = RelativeMs(10);
            // A wait with a non-zero time-out is not allowed at DISPATCH_LEVEL. It is reported and
            // returns STATUS_TIMEOUT, so the DPC can finish and Settle can return.
            ctx->status = KeWaitForSingleObject(ctx->event, Executive, KernelMode, FALSE, &timeout);
        },
        &context);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    kernel::Settle();
    EXPECT_EQ(context.status, STATUS_TIMEOUT) << "the wait does not block the DPC thread";
    EXPECT_THAT(kernel::TakeFaults(), ElementsAre(HasSubstr("wait at DISPATCH_LEVEL on DPC thread")));

    // A zero time-out only tests the object: allowed at any level.
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    EXPECT_TRUE(kernel::TakeFaults().empty());
    // Unlike the zero time-out, a 1 ms delay is a real wait, so it is reported; the lock must
    // still be held here for the text to mention it.
    LARGE_INTEGER delay = RelativeMs(1);
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    KeReleaseSpinLock(&lock, old);
    EXPECT_THAT(kernel::TakeFaults(), ElementsAre(HasSubstr("(holding a spin lock)")));
}

// Makes four mistakes in a row, each reported without stopping the thread, and matches the faults
// in the order they were made. Adding or moving a call changes that list.
TEST_F(SyncTest, SpinLockMisuseIsReported)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeAcquireSpinLockAtDpcLevel(&lock);  // a deadlock on the real system
    KeLowerIrql(PASSIVE_LEVEL);          // still holding it
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // One release frees the lock although it was taken twice: the second acquisition does not
    // nest, so the next release finds no holder.
    KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
    KeReleaseSpinLock(&lock, PASSIVE_LEVEL);  // nobody holds it now
    KSPIN_LOCK never;
    never = 0xA5A5A5A5A5A5A5A5;  // pool fill: never initialised
    KeAcquireSpinLock(&never, &old);
    KeReleaseSpinLock(&never, old);
    EXPECT_THAT(kernel::TakeFaults(),
                ElementsAre(HasSubstr("taken again by"), HasSubstr("below DISPATCH_LEVEL while holding a spin lock"),
                            HasSubstr("but nobody holds it"), HasSubstr("was never initialised")));
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(SyncTest, ASpinLockKeepsTwoThreadsOutOfEachOther)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    long counter = 0;  // guarded by lock
    // Read and write are separate steps, so without mutual exclusion both threads could read 7 and
    // both write 8, losing an increment. Two threads of 20000 rounds must give exactly 40000.
    auto work = [&] {
        for (int i = 0; i < 20000; ++i) {
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            long seen = counter;
            counter = seen + 1;
            KeReleaseSpinLock(&lock, old);
        }
    };
    std::thread other(work);
    work();
    other.join();
    EXPECT_EQ(counter, 40000);
}

TEST_F(SyncTest, UninitialisedObjectsAreReported)
{
    KEVENT event;
    std::memset(&event, 0xA5, sizeof event);  // as pool hands it out
    KeSetEvent(&event, 0, FALSE);
    EXPECT_THAT(kernel::TakeFaults(), ElementsAre(HasSubstr("was never initialised")));
}

TEST_F(SyncTest, InterlockedListsKeepOrderUnderTheirLock)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    LIST_ENTRY head;
    InitializeListHead(&head);
    struct Item {
        LIST_ENTRY link;
        int value;
    } items[3] = {{{}, 1}, {{}, 2}, {{}, 3}};
    // Each insert returns the entry that was at that end before, or null for an empty list. Values
    // 2 and 3 go to the tail and 1 to the head, giving 1, 2, 3.
    EXPECT_EQ(ExInterlockedInsertTailList(&head, &items[1].link, &lock), nullptr) << "empty before";
    EXPECT_EQ(ExInterlockedInsertTailList(&head, &items[2].link, &lock), &items[1].link);
    EXPECT_EQ(ExInterlockedInsertHeadList(&head, &items[0].link, &lock), &items[1].link);
    // Removal returns null once the list is empty, which ends the loop.
    std::vector<int> order;
    while (PLIST_ENTRY e = ExInterlockedRemoveHeadList(&head, &lock)) order.push_back(CONTAINING_RECORD(e, Item, link)->value);
    EXPECT_THAT(order, ElementsAre(1, 2, 3));
    LONG value = 5;
    EXPECT_EQ(InterlockedCompareExchange(&value, 9, 4), 5) << "no exchange when the comparand differs";
    EXPECT_EQ(InterlockedCompareExchange(&value, 9, 5), 5);
    EXPECT_EQ(value, 9);
}

// A kernel thread woken for something that is gone by the time it runs (a
// work item a busy worker took first, a DPC removed again) waits once more,
// and settling must see that rather than wait for it forever.
TEST_F(SyncTest, AThreadWokenForWorkThatIsGoneCountsAsWaitingAgain)
{
    struct Chain {
        WORK_QUEUE_ITEM first{};
        WORK_QUEUE_ITEM second{};
        std::atomic<int> done{0};
        static VOID Second(PVOID context) { ++static_cast<Chain*>(context)->done; }
        // Queues the next item while its own worker is still busy, so an
        // idle worker is woken for it and this one may take it first.
        static VOID First(PVOID context)
        {
            auto* chain = static_cast<Chain*>(context);
            ExInitializeWorkItem(&chain->second, Second, chain);
            ExQueueWorkItem(&chain->second, DelayedWorkQueue);
        }
    };
    // Two workers at least, so one is idle when the chain runs.
    KEVENT gate;
    KeInitializeEvent(&gate, NotificationEvent, FALSE);
    struct Blocker {
        WORK_QUEUE_ITEM item{};
        PKEVENT gate;
        static VOID Run(PVOID context)
        {
            KeWaitForSingleObject(static_cast<Blocker*>(context)->gate, Executive, KernelMode, FALSE, nullptr);
        }
    } blockers[2];
    // Each item blocks its worker on the gate, so both can be waiting only if a second worker
    // exists.
    for (Blocker& blocker : blockers) {
        blocker.gate = &gate;
        ExInitializeWorkItem(&blocker.item, Blocker::Run, &blocker);
        ExQueueWorkItem(&blocker.item, DelayedWorkQueue);
    }
    kernel::Settle();
    // A notification event stays set, so one call frees both blockers. The Settle after it lets
    // both workers go idle before the first round.
    KeSetEvent(&gate, 0, FALSE);
    kernel::Settle();

    for (int round = 0; round < 40; ++round) {
        Chain chain;
        ExInitializeWorkItem(&chain.first, Chain::First, &chain);
        ExQueueWorkItem(&chain.first, DelayedWorkQueue);
        ASSERT_TRUE(kernel::RunUntil([&] { return chain.done.load() == 1; })) << "round " << round;
        kernel::Settle();
        ASSERT_TRUE(kernel::TakeFaults().empty()) << "work, round " << round;
    }

    struct Counted {
        KDPC dpc;
        std::atomic<int> runs{0};
        static VOID Run(PKDPC, PVOID context, PVOID, PVOID) { ++static_cast<Counted*>(context)->runs; }
    } counted;
    KeInitializeDpc(&counted.dpc, Counted::Run, &counted);
    int queued = 0;
    for (int round = 0; round < 40; ++round) {
        ASSERT_TRUE(KeInsertQueueDpc(&counted.dpc, nullptr, nullptr));
        // Removal races with the DPC thread. TRUE means the DPC was still queued and will not run,
        // adding 0; FALSE means it was already taken, adding 1. The final run count must equal
        // this sum.
        queued += KeRemoveQueueDpc(&counted.dpc) ? 0 : 1;
        kernel::Settle();
        ASSERT_TRUE(kernel::TakeFaults().empty()) << "DPC, round " << round;
    }
    EXPECT_EQ(counted.runs.load(), queued);
}

TEST_F(SyncTest, SettlingCountsEveryIterationOfAPeriodicThread)
{
    struct Loop {
        std::atomic<int> rounds{0};
        std::atomic<bool> stop{false};
        static VOID Run(PVOID context)
        {
            auto* loop = static_cast<Loop*>(context);
            while (!loop->stop) {
                LARGE_INTEGER delay = RelativeMs(5);
                KeDelayExecutionThread(KernelMode, FALSE, &delay);
                ++loop->rounds;
            }
            PsTerminateSystemThread(STATUS_SUCCESS);
        }
    } loop;
    HANDLE handle;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Loop::Run, &loop),
              STATUS_SUCCESS);
    // A single Advance has to stop at every 5 ms expiry and let the thread start its next delay:
    // 100 / 5 = 20 rounds. Jumping straight to the end would wake it once.
    kernel::Advance(100);
    EXPECT_EQ(loop.rounds.load(), 20);
    EXPECT_THAT(kernel::Outstanding(), Contains(AllOf(HasSubstr("system thread"), HasSubstr("running"))));
    // The thread is inside a delay due at 105 ms and reads stop only after it, so it needs 5 more
    // milliseconds to end. Until then it still uses loop, which is on the stack.
    loop.stop = true;
    kernel::Advance(5);
    EXPECT_THAT(kernel::Outstanding(), Not(Contains(HasSubstr("running"))));
    ZwClose(handle);
}

}  // namespace
