/*
 * Sends request packets through small test drivers and checks how they are completed, cancelled,
 * forwarded and freed, along with work items, device interfaces and the WDM version test. A
 * request enters through IoCallDriver, waits in the lower device's queue and leaves through its
 * cancel routine or a DPC; both end in IoCompleteRequest, which runs the sender's completion
 * routine. The queue and its lock live in the device extension, so the fixture prepares them
 * before a request is sent. After queueing a DPC or work item directly, a test calls
 * kernel::Settle before it reads the results.
 */
#include <atomic>
#include <string>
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

// A lower driver that keeps every request it gets in a queue, with a cancel
// routine, and completes the oldest from a DPC.
struct Lower {
    KSPIN_LOCK lock;        // guards queue
    LIST_ENTRY queue;
    KDPC completeDpc;
    NTSTATUS completeWith = STATUS_SUCCESS;
    bool brokenCompletion = false;  // completes without taking the cancel routine back
};

// The cast runs no constructor, so a field that needs a start value other than what IoCreateDevice
// leaves in the extension has to be set in SetUp.
Lower* LowerOf(PDEVICE_OBJECT device) { return static_cast<Lower*>(device->DeviceExtension); }

VOID LowerCancel(PDEVICE_OBJECT device, PIRP irp)
{
    Lower* lower = LowerOf(device);
    // A cancel routine is entered with the system's cancel spin lock held, and CancelIrql is the
    // level to return to. Releasing it before taking the queue lock keeps the two from nesting and
    // lets the request be completed with neither held.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    KIRQL old;
    KeAcquireSpinLock(&lower->lock, &old);
    // Unless brokenCompletion is set, the entry is still linked here, because LowerCompleteOldest
    // unlinks a request only after taking its cancel routine back.
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&lower->lock, old);
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS LowerDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    Lower* lower = LowerOf(device);
    // Marked before the request is visible in the queue: from then on a DPC or a cancel may
    // complete it at once, while the sender is told STATUS_PENDING either way.
    IoMarkIrpPending(irp);
    KIRQL old;
    KeAcquireSpinLock(&lower->lock, &old);
    InsertTailList(&lower->queue, &irp->Tail.Overlay.ListEntry);
    // Set after the insert and under the queue lock, so a cancel routine that starts immediately
    // waits for the lock and then finds the entry linked.
    IoSetCancelRoutine(irp, LowerCancel);
    KeReleaseSpinLock(&lower->lock, old);
    return STATUS_PENDING;
}

VOID LowerCompleteOldest(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* lower = static_cast<Lower*>(context);
    // A DPC already runs at DISPATCH_LEVEL, so the lock is taken without raising the IRQL.
    KeAcquireSpinLockAtDpcLevel(&lower->lock);
    PIRP irp = nullptr;
    // Oldest first, since LowerDispatch inserts at the tail. In an empty queue Flink points back
    // at the head, so the loop ends at once and irp stays null.
    for (PLIST_ENTRY e = lower->queue.Flink; e != &lower->queue; e = e->Flink) {
        PIRP candidate = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
        // The cancel routine owns a request whose routine is gone.
        if (lower->brokenCompletion || IoSetCancelRoutine(candidate, nullptr) != nullptr) {
            RemoveEntryList(e);
            irp = candidate;
            break;
        }
    }
    KeReleaseSpinLockFromDpcLevel(&lower->lock);
    // Null also when each queued request is already being cancelled; LowerCancel then does the
    // completing.
    if (irp == nullptr) return;
    irp->IoStatus.Status = lower->completeWith;
    // The forwarding test depends on this value: UpperDispatch adds 1 and the sender's status
    // block must show 8.
    irp->IoStatus.Information = 7;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// The requests' owner: counts completions and keeps the request.
struct Owner {
    std::atomic<int> completions{0};
    // Starts as STATUS_PENDING so that a completion routine that never ran cannot pass for success
    // or cancellation.
    std::atomic<NTSTATUS> status{STATUS_PENDING};
};

NTSTATUS OwnerComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    auto* owner = static_cast<Owner*>(context);
    EXPECT_EQ(device, nullptr) << "the top location has no device";
    // The request may be completed from the DPC or from IoCancelIrp on the test's own thread; the
    // level is expected to be the same on both paths.
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    owner->status = irp->IoStatus.Status;
    ++owner->completions;
    // Stops completion here, so the request stays with the test, which frees it with IoFreeIrp.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

class IrpTest : public kernel::testing::KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        driver_ = kernel::CreateDriverObject("\\Driver\\lowertest");
        driver_->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = LowerDispatch;
        ASSERT_EQ(IoCreateDevice(driver_, sizeof(Lower), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device_),
                  STATUS_SUCCESS);
        lower_ = LowerOf(device_);
        KeInitializeSpinLock(&lower_->lock);
        InitializeListHead(&lower_->queue);
        KeInitializeDpc(&lower_->completeDpc, LowerCompleteOldest, lower_);
        // Cleared last, once the lock, queue and DPC are ready for a request.
        device_->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    void TearDown() override
    {
        // Lets a DPC that is still running finish first, since it uses the extension that goes
        // away with the device.
        kernel::Settle();
        IoDeleteDevice(device_);
        kernel::DeleteDriverObject(driver_);
        KernelTest::TearDown();
    }

    PIRP Send(Owner& owner)
    {
        // StackSize covers the lower device but adds no location for the sender, which is why
        // OwnerComplete sees a null device. The owner must outlive the completion, because its
        // address is the routine's context.
        PIRP irp = IoAllocateIrp(device_->StackSize, FALSE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        IoSetCompletionRoutine(irp, OwnerComplete, &owner, TRUE, TRUE, TRUE);
        EXPECT_EQ(IoCallDriver(device_, irp), STATUS_PENDING);
        return irp;
    }
    // Only queues the DPC; the request may still be in the queue when this returns.
    void CompleteOldest() { KeInsertQueueDpc(&lower_->completeDpc, nullptr, nullptr); }

    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
    Lower* lower_ = nullptr;
};

TEST_F(IrpTest, CompletionRacingCancelCompletesEachRequestOnce)
{
    // The DPC thread completes while this thread cancels, in real time.
    constexpr int kRounds = 300;
    int cancelled = 0;
    for (int round = 0; round < kRounds; ++round) {
        Owner owner;
        PIRP irp = Send(owner);
        CompleteOldest();
        // Either side may win. If the DPC has taken the cancel routine back, this call finds none
        // and the status is success; otherwise LowerCancel unlinks and completes the request.
        IoCancelIrp(irp);
        // The owner ends with this round and the request is freed below, so both paths must have
        // finished.
        kernel::Settle();
        ASSERT_EQ(owner.completions.load(), 1) << "round " << round;
        EXPECT_TRUE(owner.status == STATUS_SUCCESS || owner.status == STATUS_CANCELLED);
        cancelled += owner.status == STATUS_CANCELLED;
        IoFreeIrp(irp);
    }
    // The split between the two outcomes depends on timing, so it is recorded and not checked.
    RecordProperty("cancelled", cancelled);
}

TEST_F(IrpTest, ACompletionThatIgnoresTheCancelRoutineIsReportedAsADoubleCompletion)
{
    // Without this the DPC would skip the relinked request, whose cancel routine is already gone,
    // and no second completion would happen.
    lower_->brokenCompletion = true;
    Owner owner;
    PIRP irp = Send(owner);
    // True means a cancel routine was found and called. LowerCancel completes the request inside
    // this call, so the status can be read without settling.
    EXPECT_TRUE(IoCancelIrp(irp));
    EXPECT_EQ(owner.status.load(), STATUS_CANCELLED);
    // A driver that kept a stale link to the request completes it again.
    InsertTailList(&lower_->queue, &irp->Tail.Overlay.ListEntry);
    CompleteOldest();
    kernel::Settle();
    EXPECT_EQ(owner.completions.load(), 1);
    EXPECT_THAT(kernel::TakeFaults(), ElementsAre(HasSubstr("completed twice")));
    IoFreeIrp(irp);
}

TEST_F(IrpTest, CompletingWithTheCancelRoutineSetIsReported)
{
    lower_->brokenCompletion = true;
    Owner owner;
    PIRP irp = Send(owner);
    CompleteOldest();
    kernel::Settle();
    // The misuse is recorded as a fault, yet the request still completes with the driver's status.
    EXPECT_EQ(owner.status.load(), STATUS_SUCCESS);
    EXPECT_THAT(kernel::TakeFaults(), ElementsAre(HasSubstr("cancel routine")));
    IoFreeIrp(irp);
}

// An upper driver forwards a request down and waits for it (the
// synchronous forward): its routine stops completion and signals, then it
// finishes the request itself.
struct Upper {
    PDEVICE_OBJECT lower;
    std::atomic<bool> sawPending{false};
    std::atomic<int> routineDeviceMatches{0};
};

NTSTATUS UpperRoutine(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    auto* event = static_cast<PKEVENT>(context);
    // The device is the upper one here, not null as in OwnerComplete, because the driver that set
    // this routine has a stack location of its own.
    auto* upper = static_cast<Upper*>(device->DeviceExtension);
    upper->sawPending = irp->PendingReturned != FALSE;
    ++upper->routineDeviceMatches;
    // Comes after the last use of the request and the extension, since the waiting dispatch
    // routine may go on to complete the request as soon as the event is set.
    KeSetEvent(event, 0, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS UpperDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    auto* upper = static_cast<Upper*>(device->DeviceExtension);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // Must precede IoSetCompletionRoutine, which writes into the same next location.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, UpperRoutine, &done, TRUE, TRUE, TRUE);
    // With another status the lower driver has already completed the request and UpperRoutine has
    // run, so there is nothing to wait for.
    if (IoCallDriver(upper->lower, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    // Read before IoCompleteRequest, after which the request is no longer this driver's to touch.
    NTSTATUS status = irp->IoStatus.Status;
    irp->IoStatus.Information += 1;  // the upper layer adds its part
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

TEST_F(IrpTest, ASynchronousForwardGetsTheRequestBackAndTheIoManagerFinishesIt)
{
    PDRIVER_OBJECT upperDriver = kernel::CreateDriverObject("\\Driver\\uppertest");
    upperDriver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = UpperDispatch;
    PDEVICE_OBJECT upperDevice;
    ASSERT_EQ(IoCreateDevice(upperDriver, sizeof(Upper), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &upperDevice),
              STATUS_SUCCESS);
    auto* upper = static_cast<Upper*>(upperDevice->DeviceExtension);
    upper->lower = IoAttachDeviceToDeviceStack(upperDevice, device_);
    EXPECT_EQ(upper->lower, device_);
    EXPECT_EQ(upperDevice->StackSize, 2);

    KEVENT finished;
    KeInitializeEvent(&finished, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status = STATUS_PENDING;
    // The lower driver holds the request until its DPC completes it, 5 ms on.
    KTIMER timer;
    KeInitializeTimer(&timer);
    LARGE_INTEGER due;
    // A negative due time is relative and counts units of 100 ns, so 10000 units make 1 ms.
    due.QuadPart = -5 * 10000;
    KeSetTimer(&timer, due, &lower_->completeDpc);
    kernel::Call([&] {
        // TRUE selects the internal device control code that both drivers handle. Completion fills
        // iosb, signals finished and releases a request built this way, so there is no IoFreeIrp
        // here.
        PIRP irp = IoBuildDeviceIoControlRequest(0x220003, upperDevice, nullptr, 0, nullptr, 0, TRUE, &finished, &iosb);
        status = IoCallDriver(upperDevice, irp);
    });
    EXPECT_EQ(win32::CurrentClock().NowMs(), 5) << "the call waited for the lower driver's completion";
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&finished), 1);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 8u);
    EXPECT_TRUE(upper->sawPending.load()) << "the lower driver returned STATUS_PENDING";
    EXPECT_EQ(upper->routineDeviceMatches.load(), 1);
    IoDetachDevice(device_);
    IoDeleteDevice(upperDevice);
    kernel::DeleteDriverObject(upperDriver);
}

TEST_F(IrpTest, MisusedRequestsAreReported)
{
    // A request from IoAllocateIrp whose completion nobody stops.
    PIRP irp = IoAllocateIrp(1, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    IoCallDriver(device_, irp);
    CompleteOldest();
    kernel::Settle();
    EXPECT_THAT(kernel::TakeFaults(), ElementsAre(HasSubstr("reached the top")));
    // Sent further down than it has locations for.
    IoReuseIrp(irp, STATUS_SUCCESS);
    // Uses up the only location, so the next IoCallDriver fails instead of returning
    // LowerDispatch's STATUS_PENDING.
    IoSetNextIrpStackLocation(irp);
    EXPECT_EQ(IoCallDriver(device_, irp), STATUS_INVALID_PARAMETER);
    IoFreeIrp(irp);
    // Used after it was freed.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    EXPECT_THAT(kernel::TakeFaults(), ElementsAre(HasSubstr("no stack location left"), HasSubstr("after it was freed")));
}

TEST_F(IrpTest, ALeakedRequestIsListedAsOutstanding)
{
    PIRP irp = IoAllocateIrp(1, FALSE);
    EXPECT_THAT(kernel::Outstanding(), Contains(HasSubstr("not freed")));
    IoFreeIrp(irp);
}

struct WorkContext {
    KEVENT secondRan;
    std::atomic<int> order{0};
    // -1 means the item has not run; otherwise this holds the number it drew from order.
    std::atomic<int> firstSaw{-1};
    std::atomic<int> secondSaw{-1};
    PDEVICE_OBJECT device = nullptr;
    std::atomic<bool> rightDevice{false};
    std::atomic<bool> passive{false};
};

TEST_F(IrpTest, WorkItemsRunAtPassiveLevelAndOneMayWaitForAnother)
{
    WorkContext context;
    context.device = device_;
    KeInitializeEvent(&context.secondRan, NotificationEvent, FALSE);
    PIO_WORKITEM first = IoAllocateWorkItem(device_);
    PIO_WORKITEM second = IoAllocateWorkItem(device_);
    IoQueueWorkItem(
        first,
        [](PDEVICE_OBJECT device, PVOID c) {
            auto* ctx = static_cast<WorkContext*>(c);
            ctx->rightDevice = device == ctx->device && __atomic_load_n(&device->ReferenceCount, __ATOMIC_SEQ_CST) > 0;
            ctx->passive = KeGetCurrentIrql() == PASSIVE_LEVEL;
            // If items ran strictly one after another, the second could not start and this wait
            // would never end.
            KeWaitForSingleObject(&ctx->secondRan, Executive, KernelMode, FALSE, nullptr);
            ctx->firstSaw = ++ctx->order;
        },
        DelayedWorkQueue, &context);
    IoQueueWorkItem(
        second,
        [](PDEVICE_OBJECT, PVOID c) {
            auto* ctx = static_cast<WorkContext*>(c);
            // Drawn before the event is set, so this item gets 1 and the waiting one gets 2.
            ctx->secondSaw = ++ctx->order;
            KeSetEvent(&ctx->secondRan, 0, FALSE);
        },
        DelayedWorkQueue, &context);
    kernel::Settle();
    EXPECT_EQ(context.secondSaw.load(), 1);
    EXPECT_EQ(context.firstSaw.load(), 2);
    EXPECT_TRUE(context.rightDevice.load());
    EXPECT_TRUE(context.passive.load());
    IoFreeWorkItem(first);
    IoFreeWorkItem(second);
}

DEFINE_GUID(kImageInterface, 0x6BDD1FC6, 0x810F, 0x11D0, 0xBE, 0xC7, 0x08, 0x00, 0x2B, 0xE2, 0x09, 0x2F);

TEST_F(IrpTest, DeviceInterfacesAreRegisteredOnceAndEnabledByLink)
{
    UNICODE_STRING link1, link2;
    ASSERT_EQ(IoRegisterDeviceInterface(device_, &kImageInterface, nullptr, &link1), STATUS_SUCCESS);
    ASSERT_EQ(IoRegisterDeviceInterface(device_, &kImageInterface, nullptr, &link2), STATUS_SUCCESS);
    // Both registrations name the same link, but each call hands back its own string, so both are
    // freed.
    EXPECT_TRUE(RtlEqualUnicodeString(&link1, &link2, FALSE));
    EXPECT_THAT(kernel::ToUtf8(&link1), HasSubstr("{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}"));
    ASSERT_EQ(IoSetDeviceInterfaceState(&link1, TRUE), STATUS_SUCCESS);
    std::vector<kernel::DeviceInterface> interfaces = kernel::DeviceInterfaces();
    ASSERT_EQ(interfaces.size(), 1u);
    EXPECT_TRUE(interfaces[0].enabled);
    EXPECT_EQ(interfaces[0].physicalDevice, device_);
    UNICODE_STRING unknown = kernel::View(u"\\??\\nothing");
    EXPECT_EQ(IoSetDeviceInterfaceState(&unknown, TRUE), STATUS_OBJECT_NAME_NOT_FOUND);
    RtlFreeUnicodeString(&link1);
    RtlFreeUnicodeString(&link2);
}

TEST_F(IrpTest, TheWdmVersionTestAnswersUpToTheConfiguredVersion)
{
    // Relies on 1.20 being configured at the start, the value the last line puts back for later
    // tests.
    EXPECT_TRUE(IoIsWdmVersionAvailable(1, 0x20));
    EXPECT_FALSE(IoIsWdmVersionAvailable(1, 0x30));
    kernel::SetWdmVersion(1, 0x05);
    EXPECT_FALSE(IoIsWdmVersionAvailable(1, 0x10));
    EXPECT_TRUE(IoIsWdmVersionAvailable(1, 0x05));
    EXPECT_TRUE(IoIsWdmVersionAvailable(1, 0x00));
    kernel::SetWdmVersion(1, 0x20);
}

}  // namespace
