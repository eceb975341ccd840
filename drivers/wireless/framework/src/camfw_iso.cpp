// The camera framework's transfer engine for streams: channel prepare,
// start, stop and unprepare; two isochronous transfers in flight per
// streaming channel, each processed packet by packet through the camera
// layer and resubmitted 2 ms later; the frame thread that finishes frames;
// the watchdog that notices stalls and finishes stops; resets.
#include <cstring>

#include "camfw.h"

namespace {

ULONG PacketsPerTransfer(const CAMFW_DEVICE_EXTENSION* device)
{
    return device->WideTransfer ? CAMFW_WIDE_PACKETS : CAMFW_NARROW_PACKETS;
}

// A pipe index outside the interface, such as the -1 that stands for no sync pipe, gives a null
// handle here and a packet size of 0 in PipePacketSize. The sign is tested before the cast, since
// -1 cast to ULONG would become a huge index.
USBD_PIPE_HANDLE PipeHandle(const CAMFW_DEVICE_EXTENSION* device, LONG pipe)
{
    return pipe >= 0 && static_cast<ULONG>(pipe) < device->PipeCount ? device->Interface->Pipes[pipe].PipeHandle
                                                                      : nullptr;
}

ULONG PipePacketSize(const CAMFW_DEVICE_EXTENSION* device, LONG pipe)
{
    return pipe >= 0 && static_cast<ULONG>(pipe) < device->PipeCount ? device->Interface->Pipes[pipe].MaximumPacketSize
                                                                      : 0;
}

// Writes the whole URB anew each time, because the bus driver fills in status, lengths and packet
// results when the transfer completes. The URB ends in one descriptor per packet, so its size
// depends on the packet count and the caller's memory must hold GET_ISO_URB_SIZE(packets) bytes.
VOID BuildIsoUrb(PURB urb, USBD_PIPE_HANDLE pipe, PUCHAR buffer, ULONG packetSize, ULONG packets)
{
    const ULONG size = GET_ISO_URB_SIZE(packets);
    RtlZeroMemory(urb, size);
    auto& iso = urb->UrbIsochronousTransfer;
    iso.Hdr.Length = static_cast<USHORT>(size);
    iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    iso.PipeHandle = pipe;
    // Start-as-soon-as-possible is the default for both URBs; SubmitIsoTransfer takes the flag out
    // again when it has an explicit start frame.
    iso.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK | USBD_START_ISO_TRANSFER_ASAP;
    iso.NumberOfPackets = packets;
    iso.TransferBuffer = buffer;
    iso.TransferBufferLength = packets * packetSize;
    // Each packet gets a fixed slot of packetSize bytes, however little arrives in it: with
    // 960-byte packets the slots start at 0, 960, 1920 and so on. Short packets therefore leave
    // gaps, and the received data is not contiguous in the buffer.
    for (ULONG i = 0; i < packets; ++i) iso.IsoPacket[i].Offset = i * packetSize;
}

NTSTATUS IsoTransferComplete(PDEVICE_OBJECT, PIRP irp, PVOID context);

VOID PrepareIrp(CAMFW_TRANSFER_EXTENSION* transfer, PIRP irp, PURB urb)
{
    // Reusing the IRP wipes its earlier state, so it has to come before the stack location and the
    // completion routine are set. The IRP must be at rest at this point.
    IoReuseIrp(irp, STATUS_SUCCESS);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    // The routine is asked for on success, on error and on cancel, because each outcome has to
    // bring PendingCount down. An IRP that came back uncounted would keep the channel looking
    // busy.
    IoSetCompletionRoutine(irp, IsoTransferComplete, transfer, TRUE, TRUE, TRUE);
}

// The caller has already counted this IRP in PendingCount. After a normal send IsoTransferComplete
// takes the count back; on a removed device no send happens, so the count is taken back here.
VOID Submit(CAMFW_TRANSFER_EXTENSION* transfer, PIRP irp)
{
    CAMFW_DEVICE_EXTENSION* device = transfer->Device;
    if (device->DeviceState == CAMFW_DEVICE_REMOVED) {
        InterlockedExchange(&transfer->Channel->StreamError, 1);
        InterlockedDecrement(&transfer->PendingCount);
        return;
    }
    // A request that fails at once still comes back through its completion
    // routine, which counts it.
    if (IoCallDriver(device->LowerDevice, irp) != STATUS_PENDING) InterlockedExchange(&transfer->Channel->StreamError, 1);
}

// Rebuilds both URBs of a transfer and sends them: at `startFrame`, or as
// soon as possible when it is negative.
VOID SubmitIsoTransfer(CAMFW_CHANNEL_EXTENSION* channel, CAMFW_TRANSFER_EXTENSION* transfer, LONGLONG startFrame)
{
    CAMFW_DEVICE_EXTENSION* device = channel->Device;
    const ULONG packets = transfer->PacketCount;
    if (transfer->SyncIrp != nullptr) {
        // The sync pipe delivers one byte per packet, so PacketCount bytes are cleared and the
        // sync URB is built with a packet size of 1.
        RtlZeroMemory(transfer->SyncBuffer, packets);
        BuildIsoUrb(transfer->SyncUrb, PipeHandle(device, channel->SyncPipe), transfer->SyncBuffer, 1, packets);
    }
    BuildIsoUrb(transfer->DataUrb, PipeHandle(device, channel->DataPipe), transfer->DataBuffer,
                PipePacketSize(device, channel->DataPipe), packets);
    if (startFrame >= 0) {
        for (PURB urb : {transfer->SyncUrb, transfer->DataUrb}) {
            // SyncUrb points into the URB block even when the channel has no sync pipe, but then
            // it has not been built and is left alone.
            if (urb == transfer->SyncUrb && transfer->SyncIrp == nullptr) continue;
            urb->UrbIsochronousTransfer.TransferFlags &= ~USBD_START_ISO_TRANSFER_ASAP;
            // Both URBs get the same start frame, so that sync packet i and data packet i belong
            // to the same bus frame. CamFwProcessIsoPackets relies on this when it pairs them by
            // index.
            urb->UrbIsochronousTransfer.StartFrame = static_cast<ULONG>(startFrame);
        }
    }
    // The full count is set before the first IRP goes out, because that IRP can complete at once.
    // If each IRP were counted as it was sent, the sync completion could reach zero and process
    // the transfer while its data IRP was still unsent.
    InterlockedExchange(&transfer->PendingCount, transfer->SyncIrp != nullptr ? 2 : 1);
    if (transfer->SyncIrp != nullptr) {
        PrepareIrp(transfer, transfer->SyncIrp, transfer->SyncUrb);
        Submit(transfer, transfer->SyncIrp);
    }
    PrepareIrp(transfer, transfer->DataIrp, transfer->DataUrb);
    Submit(transfer, transfer->DataIrp);
}

VOID ResubmitIsoDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* transfer = static_cast<CAMFW_TRANSFER_EXTENSION*>(context);
    CAMFW_CHANNEL_EXTENSION* channel = transfer->Channel;
    // Taking the flag claims the resubmission. CamFwStartIsoStream and FreeIsoTransfer clear it
    // after cancelling the timer, so a DPC that was already queued finds 0 here and does not send
    // the transfer a second time.
    if (InterlockedExchange(&transfer->ResubmitArmed, 0) == 0) return;
    // A channel that stops, waits for idle or is in error leaves the
    // transfer at rest; a reset or a start sends it again.
    if ((channel->Flags & (CAMFW_CHANNEL_STOP_REQUESTED | CAMFW_CHANNEL_IDLE_WAIT)) != 0 || channel->StreamError ||
        !channel->Streaming) {
        return;
    }
    // A negative start frame means as soon as possible: the transfer queues up behind whatever is
    // already scheduled on the pipe.
    SubmitIsoTransfer(channel, transfer, -1);
}

bool UsbError(USBD_STATUS status) { return CamFwUsbError(status); }

// Runs once for each IRP of a transfer; the one that brings PendingCount to zero does the work for
// both. Each path returns STATUS_MORE_PROCESSING_REQUIRED, because the IRPs belong to this driver
// and are reused, so the I/O manager must not finish or free them.
NTSTATUS IsoTransferComplete(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto* transfer = static_cast<CAMFW_TRANSFER_EXTENSION*>(context);
    CAMFW_CHANNEL_EXTENSION* channel = transfer->Channel;
    if (!channel->Streaming) InterlockedExchange(&channel->StreamError, 1);
    if (InterlockedDecrement(&transfer->PendingCount) > 0) return STATUS_MORE_PROCESSING_REQUIRED;
    (void)irp;
    // A channel that is stopping, waiting for idle or in error drops the data and arms no resubmit
    // timer. The transfer then rests with PendingCount at 0, which is what the watchdog waits for.
    if ((channel->Flags & (CAMFW_CHANNEL_STOP_REQUESTED | CAMFW_CHANNEL_IDLE_WAIT)) != 0 || channel->StreamError) {
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    // The URB status and the IRP status are looked at separately for each pipe, and one bad value
    // among them fails the whole transfer. Errors of single packets are not tested here.
    const bool failed = UsbError(transfer->DataUrb->UrbHeader.Status) ||
                        !NT_SUCCESS(transfer->DataIrp->IoStatus.Status) ||
                        (transfer->SyncIrp != nullptr && (UsbError(transfer->SyncUrb->UrbHeader.Status) ||
                                                          !NT_SUCCESS(transfer->SyncIrp->IoStatus.Status)));
    if (failed) {
        InterlockedExchange(&channel->StreamError, 1);
        // The reset is queued rather than run here, since it waits on a semaphore and events, and
        // a completion routine can run at DISPATCH_LEVEL, where waiting is not allowed.
        // StreamError is set first, so the other transfer also stops going out.
        CamFwQueueReset(channel);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    CamFwProcessIsoPackets(channel, transfer);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS BuildIsoTransfer(CAMFW_CHANNEL_EXTENSION* channel, CAMFW_TRANSFER_EXTENSION* transfer)
{
    CAMFW_DEVICE_EXTENSION* device = channel->Device;
    const ULONG packets = PacketsPerTransfer(device);
    const ULONG packetSize = PipePacketSize(device, channel->DataPipe);
    RtlZeroMemory(transfer, sizeof *transfer);
    // Signature, timer and DPC are set up before anything is allocated. When an allocation below
    // fails, FreeIsoTransfer can thus recognise the half-built transfer and release whatever it
    // did get.
    transfer->Signature = CAMFW_TRANSFER_SIGNATURE;
    transfer->Device = device;
    transfer->Channel = channel;
    transfer->PacketCount = packets;
    // One block holds a sync byte per packet followed by the data slots. With 8 packets of 960
    // bytes that is 961 * 8 = 7688 bytes: 8 sync bytes, then 7680 bytes of data starting at offset
    // 8.
    transfer->BufferSize = (packetSize + 1) * packets;
    InitializeListHead(&transfer->ListEntry);
    KeInitializeTimer(&transfer->ResubmitTimer);
    KeInitializeDpc(&transfer->ResubmitDpc, ResubmitIsoDpc, transfer);
    transfer->SyncBuffer =
        static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, transfer->BufferSize, CAMFW_POOL_TAG));
    const ULONG urbSize = GET_ISO_URB_SIZE(packets);
    // Sync and data URB share one nonpaged block, sync first. Only the block is freed; the two URB
    // pointers are set into it once the allocations have succeeded.
    transfer->UrbBlock = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, 2 * urbSize, CAMFW_POOL_TAG));
    const CCHAR stack = static_cast<CCHAR>(device->LowerDevice->StackSize + 1);
    transfer->DataIrp = IoAllocateIrp(stack, FALSE);
    if (channel->SyncPipe >= 0) transfer->SyncIrp = IoAllocateIrp(stack, FALSE);
    if (transfer->SyncBuffer == nullptr || transfer->UrbBlock == nullptr || transfer->DataIrp == nullptr ||
        (channel->SyncPipe >= 0 && transfer->SyncIrp == nullptr)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    transfer->DataBuffer = transfer->SyncBuffer + packets;
    transfer->SyncUrb = reinterpret_cast<PURB>(transfer->UrbBlock);
    transfer->DataUrb = reinterpret_cast<PURB>(transfer->UrbBlock + urbSize);
    return STATUS_SUCCESS;
}

// Frees an isochronous transfer's memory. A request still out is cancelled
// and waited for first; one the bus never gives back is left allocated
// rather than freed under the bus.
VOID FreeIsoTransfer(CAMFW_TRANSFER_EXTENSION* transfer)
{
    // Makes the call harmless for a transfer that was never built or has already been freed, as
    // long as its memory is zeroed. The prepare error path relies on this when it runs over both
    // transfers.
    if (transfer->Signature != CAMFW_TRANSFER_SIGNATURE) return;
    KeCancelTimer(&transfer->ResubmitTimer);
    KeRemoveQueueDpc(&transfer->ResubmitDpc);
    InterlockedExchange(&transfer->ResubmitArmed, 0);
    if (transfer->PendingCount > 0) {
        if (transfer->SyncIrp != nullptr) IoCancelIrp(transfer->SyncIrp);
        if (transfer->DataIrp != nullptr) IoCancelIrp(transfer->DataIrp);
        // Waits in steps of 2 ms, 4000 times at most, which is about 8 seconds. The delay requires
        // a thread that is allowed to wait.
        for (int step = 0; transfer->PendingCount > 0 && step < 4000; ++step) {
            LARGE_INTEGER wait = CamFwRelativeMs(2);
            KeDelayExecutionThread(KernelMode, FALSE, &wait);
        }
        if (transfer->PendingCount > 0) return;
    }
    // Removing the DPC from the queue does not stop one already running on another processor. This
    // waits for it to end before the memory it uses is freed.
    KeFlushQueuedDpcs();
    if (transfer->SyncIrp != nullptr) IoFreeIrp(transfer->SyncIrp);
    if (transfer->DataIrp != nullptr) IoFreeIrp(transfer->DataIrp);
    if (transfer->UrbBlock != nullptr) ExFreePoolWithTag(transfer->UrbBlock, CAMFW_POOL_TAG);
    // DataBuffer lies inside this block and is not freed on its own.
    if (transfer->SyncBuffer != nullptr) ExFreePoolWithTag(transfer->SyncBuffer, CAMFW_POOL_TAG);
    transfer->SyncIrp = transfer->DataIrp = nullptr;
    transfer->UrbBlock = transfer->SyncBuffer = transfer->DataBuffer = nullptr;
    transfer->Signature = 0;
}

VOID WatchdogDpc(PKDPC, PVOID context, PVOID, PVOID);

LONG WatchdogPeriod(const CAMFW_CHANNEL_EXTENSION* channel)
{
    return channel->StreamNumber == CAMFW_VIDEO_STREAM ? CAMFW_VIDEO_WATCHDOG_MS : CAMFW_STILL_WATCHDOG_MS;
}

bool TransfersInFlight(const CAMFW_CHANNEL_EXTENSION* channel) { return CamFwTransfersInFlight(channel); }

VOID CompleteReadCancelled(CAMFW_CHANNEL_EXTENSION* channel, CAMFW_READ_EXTENSION* read)
{
    CamFwCompleteReadSrb(channel, read, STATUS_CANCELLED, 0);
}

// A one-shot timer that rearms itself while the channel is prepared. It acts on a streaming
// channel once nothing of it is in flight: it queues a reset after an error, cancels or keeps the
// reads on a stop or removal, and signals whoever waits in WaitForIdle or CamFwStopChannelLocked.
// While transfers are still out it just looks again one period later.
VOID WatchdogDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* channel = static_cast<CAMFW_CHANNEL_EXTENSION*>(context);
    CAMFW_DEVICE_EXTENSION* device = channel->Device;
    if ((channel->Flags & CAMFW_CHANNEL_TIMER_ARMED) == 0) return;
    // The flags are read once, so that the pass acts on one consistent state. A stop requested
    // after this line is left for the next run.
    const LONG flags = channel->Flags;
    const bool removed = device->SurpriseRemoved;
    if ((channel->StreamError || (flags & (CAMFW_CHANNEL_STOP_REQUESTED | CAMFW_CHANNEL_IDLE_WAIT)) != 0 || removed) &&
        !TransfersInFlight(channel) && channel->Streaming) {
        const bool stop = (flags & CAMFW_CHANNEL_STOP_REQUESTED) != 0;
        // Repeated runs while the error lasts queue no second reset, because CamFwQueueReset
        // refuses while one is pending for the stream. A requested stop wins over a reset.
        if (channel->StreamError && !removed && !stop) CamFwQueueReset(channel);
        // A stop by the camera keeps the pending reads queued, so that they can be filled after a
        // restart. Other stops, and removal in every case, cancel them.
        if ((stop && !channel->StoppedByCamera) || removed) {
            for (;;) {
                PLIST_ENTRY entry = ExInterlockedRemoveHeadList(&channel->PendingReads, &channel->PendingReadsLock);
                if (entry == nullptr) break;
                CompleteReadCancelled(channel, CONTAINING_RECORD(entry, CAMFW_READ_EXTENSION, ListEntry));
            }
        }
        if (stop || removed) {
            // CamFwProcessIsoPackets holds the same lock while it fills the current read, so the
            // read is detached here between transfers and not in the middle of one. The cancelled
            // read is completed after the lock is released.
            KeAcquireSpinLockAtDpcLevel(&device->CurrentReadLock);
            CAMFW_READ_EXTENSION* current = channel->CurrentRead;
            channel->CurrentRead = nullptr;
            if (current != nullptr && channel->StoppedByCamera && !removed) {
                KeAcquireSpinLockAtDpcLevel(&channel->PendingReadsLock);
                // The read goes back to the head because it was taken from there before those
                // still waiting, which keeps the reads in order. Its lock is taken inside
                // CurrentReadLock, the order used throughout this code.
                InsertHeadList(&channel->PendingReads, &current->ListEntry);
                KeReleaseSpinLockFromDpcLevel(&channel->PendingReadsLock);
                current = nullptr;
            }
            KeReleaseSpinLockFromDpcLevel(&device->CurrentReadLock);
            if (current != nullptr) CompleteReadCancelled(channel, current);
        }
        if ((flags & CAMFW_CHANNEL_IDLE_WAIT) != 0) {
            // The flag and the error are cleared before the event is set, since the waiter may
            // restart the stream as soon as it wakes.
            InterlockedAnd(&channel->Flags, ~CAMFW_CHANNEL_IDLE_WAIT);
            InterlockedExchange(&channel->StreamError, 0);
            KeSetEvent(&channel->IdleEvent, 0, FALSE);
        }
        if (stop) {
            InterlockedAnd(&channel->Flags, ~CAMFW_CHANNEL_STOP_REQUESTED);
            KeSetEvent(&channel->StopEvent, 0, FALSE);
        }
    }
    // The flag is read afresh instead of from the copy above, because CamFwUnprepareChannel may
    // have cleared it during this run and the timer should then stay off.
    if ((channel->Flags & CAMFW_CHANNEL_TIMER_ARMED) != 0) {
        KeSetTimer(&channel->Timer, CamFwRelativeMs(WatchdogPeriod(channel)), &channel->TimerDpc);
    }
}

NTSTATUS AbortChannelPipes(CAMFW_CHANNEL_EXTENSION* channel);

// Aborts the channel's pipes and waits until the watchdog finds its
// transfers idle (8 s at most). The channel says it waits before its pipes
// are aborted, so that nothing of it goes out again after the abort.
NTSTATUS WaitForIdle(CAMFW_CHANNEL_EXTENSION* channel)
{
    // The event is reset before the flag is raised. The watchdog can answer as soon as it sees the
    // flag, and a reset after that would wipe out its signal and leave this thread waiting for the
    // full timeout.
    KeResetEvent(&channel->IdleEvent);
    InterlockedOr(&channel->Flags, CAMFW_CHANNEL_IDLE_WAIT);
    if (!channel->VirtualStill) AbortChannelPipes(channel);
    if (channel->VirtualStill || !channel->Streaming) {
        // Nothing of this channel is on the bus; the watchdog only looks at
        // streaming channels.
        if (!TransfersInFlight(channel)) {
            InterlockedAnd(&channel->Flags, ~CAMFW_CHANNEL_IDLE_WAIT);
            InterlockedExchange(&channel->StreamError, 0);
            return STATUS_SUCCESS;
        }
    }
    LARGE_INTEGER timeout = CamFwRelativeMs(CAMFW_STOP_TIMEOUT_MS);
    if (KeWaitForSingleObject(&channel->IdleEvent, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
        // After a timeout the flag is withdrawn, but StreamError is left as it is, and the caller
        // must not assume that the transfers are idle.
        InterlockedAnd(&channel->Flags, ~CAMFW_CHANNEL_IDLE_WAIT);
        return STATUS_TIMEOUT;
    }
    return STATUS_SUCCESS;
}

NTSTATUS AbortChannelPipes(CAMFW_CHANNEL_EXTENSION* channel)
{
    CAMFW_DEVICE_EXTENSION* device = channel->Device;
    // The result is that of the data pipe; the outcome of aborting the sync pipe is not reported.
    NTSTATUS status = CamFwAbortPipe(device, channel->DataPipe);
    if (channel->SyncPipe >= 0) CamFwAbortPipe(device, channel->SyncPipe);
    return status;
}

// Carries the channel to the worker thread. It is allocated in CamFwQueueReset and freed by
// ResetWorkItem.
struct ResetWork {
    WORK_QUEUE_ITEM Item;
    CAMFW_CHANNEL_EXTENSION* Channel;
};

// Brings a channel back after a transfer error: idle, pipes reset, camera capture stopped and
// started, stream started again. ChannelSemaphore is held throughout, so prepare, start and stop
// cannot step in between. It waits, so it runs on a worker thread.
NTSTATUS ResetChannel(CAMFW_CHANNEL_EXTENSION* channel)
{
    CAMFW_DEVICE_EXTENSION* device = channel->Device;
    if (channel->VirtualStill || device->SurpriseRemoved) return STATUS_SUCCESS;
    KeWaitForSingleObject(&device->ChannelSemaphore, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = WaitForIdle(channel);
    // The test is for STATUS_SUCCESS itself, because NT_SUCCESS also accepts STATUS_TIMEOUT, and
    // after a timeout transfers may still be on the bus.
    if (status == STATUS_SUCCESS) {
        CamFwResetPipes(channel);
        // The channel may have been stopped while this thread waited for the semaphore; its pipes
        // are then reset but the stream is not restarted.
        if (channel->Streaming) {
            PVOID context = CamFwCameraContext(device);
            device->DeviceData.CamStopCaptureEx(device->LowerDevice, context, channel->StreamNumber);
            device->DeviceData.CamStartCaptureEx(device->LowerDevice, context, channel->StreamNumber);
            status = channel->DataPipeType == CAMFW_PIPE_ISOCHRONOUS ? CamFwStartIsoStream(channel)
                                                                      : CamFwStartBulkStream(channel);
        }
    }
    KeReleaseSemaphore(&device->ChannelSemaphore, 0, 1, FALSE);
    return status;
}

VOID ResetWorkItem(PVOID parameter)
{
    auto* work = static_cast<ResetWork*>(parameter);
    CAMFW_CHANNEL_EXTENSION* channel = work->Channel;
    // Number and device are read before the reset, so that the counter can be lowered afterwards
    // without touching the channel. The counter comes down last, which keeps further resets of the
    // stream out until this one is done.
    const ULONG number = channel->StreamNumber;
    CAMFW_DEVICE_EXTENSION* device = channel->Device;
    ExFreePoolWithTag(work, CAMFW_POOL_TAG);
    ResetChannel(channel);
    InterlockedDecrement(&device->ResetCounter[number]);
}

// ---- the frame thread ----

bool TakeLostStillFrame(CAMFW_DEVICE_EXTENSION* device)
{
    // Takes one lost still off the counter without losing an increment made at the same time. If
    // the thread reads 2 and another is added, the exchange returns 3 and changes nothing; the
    // loop then tries again from 3 to 2. It returns false when there is none to take.
    LONG lost = device->LostStillFrames;
    while (lost > 0) {
        const LONG seen = InterlockedCompareExchange(&device->LostStillFrames, lost - 1, lost);
        if (seen == lost) return true;
        lost = seen;
    }
    return false;
}

// Finishes frames at a level where the camera layer may take its time. FrameSemaphore is released
// once for each queued frame, for each lost still and for a stop, so each wake handles one thing;
// the flag, the list and the counter tell which.
VOID FrameThread(PVOID context)
{
    auto* device = static_cast<CAMFW_DEVICE_EXTENSION*>(context);
    PVOID camera = CamFwCameraContext(device);
    for (;;) {
        KeWaitForSingleObject(&device->FrameSemaphore, Executive, KernelMode, FALSE, nullptr);
        if (device->StopFrameThread) {
            // Frames queued but not yet finished are cancelled, so that no read is left without an
            // answer when the thread ends.
            for (;;) {
                PLIST_ENTRY entry = ExInterlockedRemoveHeadList(&device->FrameList, &device->FrameListLock);
                if (entry == nullptr) break;
                auto* read = CONTAINING_RECORD(entry, CAMFW_READ_EXTENSION, ListEntry);
                CamFwCompleteReadSrb(read->Channel, read, STATUS_CANCELLED, 0);
            }
            KeReleaseSemaphore(&device->FrameThreadStopped, 0, 1, FALSE);
            PsTerminateSystemThread(STATUS_SUCCESS);
        }
        PLIST_ENTRY entry = ExInterlockedRemoveHeadList(&device->FrameList, &device->FrameListLock);
        // A wake with an empty list can mean a still that found no read. The camera layer is then
        // called with no buffers and zero lengths, unless its control flags rule out raw
        // processing for stills.
        if (entry == nullptr) {
            if (TakeLostStillFrame(device) &&
                (device->ControlFlags & USBCAMD_CamControlFlag_NoStillRawProcessing) == 0) {
                ULONG none = 0;
                device->DeviceData.CamProcessRawVideoFrameEx(device->LowerDevice, camera, nullptr, nullptr, 0, nullptr,
                                                             0, 0, &none, 0, CAMFW_STILL_STREAM);
            }
            continue;
        }
        auto* read = CONTAINING_RECORD(entry, CAMFW_READ_EXTENSION, ListEntry);
        CAMFW_CHANNEL_EXTENSION* channel = read->Channel;
        if (read->DropFrame) {
            // The read is completed as a success with 0 bytes, without raw processing. Isochronous
            // frames marked as dropped do not take this way: CamFwProcessIsoPackets puts their
            // reads back on the pending list.
            CamFwCompleteReadSrb(channel, read, STATUS_SUCCESS, 0);
            continue;
        }
        PKSSTREAM_HEADER header = read->Srb->CommandData.DataBufferArray;
        // The byte count starts as the raw payload and the camera layer may replace it with the
        // size of the processed picture. With NoRawProcessing the payload size is what gets
        // reported.
        ULONG bytes = read->PayloadBytes;
        NTSTATUS status = STATUS_SUCCESS;
        if (!channel->NoRawProcessing) {
            status = device->DeviceData.CamProcessRawVideoFrameEx(
                device->LowerDevice, camera, CamFwFrameContext(read), header->Data, header->FrameExtent,
                read->RawBuffer, read->RawBufferSize, read->PacketCount, &bytes, read->PayloadBytes,
                read->StreamNumber);
        }
        CAMFW_READ_EXTENSION* stillCopy = nullptr;
        CAMFW_CHANNEL_EXTENSION* still = nullptr;
        if (read->StillFrame) {
            CamFwSignalStillEvent(device);
            KIRQL old;
            KeAcquireSpinLock(&device->CurrentReadLock, &old);
            still = device->Channels[CAMFW_STILL_STREAM];
            // A still taken from another channel's stream is also handed to the still channel, if
            // that one is streaming and has a read waiting. A still that already arrived on the
            // still channel needs no copy.
            if (still != nullptr && still != channel && still->Prepared && still->Streaming) {
                KeAcquireSpinLockAtDpcLevel(&still->PendingReadsLock);
                if (!IsListEmpty(&still->PendingReads)) {
                    auto* candidate =
                        CONTAINING_RECORD(RemoveHeadList(&still->PendingReads), CAMFW_READ_EXTENSION, ListEntry);
                    // Only the first waiting read is considered. For a picture of 614400 bytes a
                    // read with room for 460800 goes back to the head of the list and no copy is
                    // made.
                    if (candidate->Srb->CommandData.DataBufferArray->FrameExtent >= bytes) {
                        stillCopy = candidate;
                    } else {
                        InsertHeadList(&still->PendingReads, &candidate->ListEntry);
                    }
                }
                KeReleaseSpinLockFromDpcLevel(&still->PendingReadsLock);
            }
            KeReleaseSpinLock(&device->CurrentReadLock, old);
        }
        // The copy has to be made before the source read is completed, because its buffer is no
        // longer ours afterwards. No lock is needed here, as the still read has been taken off its
        // list.
        if (stillCopy != nullptr && bytes <= header->FrameExtent) {
            RtlCopyMemory(stillCopy->Srb->CommandData.DataBufferArray->Data, header->Data, bytes);
        }
        CamFwCompleteReadSrb(channel, read, status, bytes);
        if (stillCopy != nullptr) CamFwCompleteReadSrb(still, stillCopy, status, bytes);
    }
}

}  // namespace

// ---- channels ----

NTSTATUS CamFwPrepareChannel(CAMFW_CHANNEL_EXTENSION* channel, PVOID format)
{
    CAMFW_DEVICE_EXTENSION* device = channel->Device;
    PVOID context = CamFwCameraContext(device);
    KeWaitForSingleObject(&device->ChannelSemaphore, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (channel->Prepared || channel->Streaming) {
        KeReleaseSemaphore(&device->ChannelSemaphore, 0, 1, FALSE);
        return status;
    }
    ULONG rawLength = 0;
    status = device->DeviceData.CamAllocateBandwidthEx(device->LowerDevice, context, &rawLength, format,
                                                        channel->StreamNumber);
    if (NT_SUCCESS(status)) {
        status = device->DeviceData.CamStartCaptureEx(device->LowerDevice, context, channel->StreamNumber);
        // A camera that reports success but a raw frame length of 0 is treated as not connected,
        // and the bandwidth it was given is returned.
        if (NT_SUCCESS(status) && rawLength == 0) status = STATUS_DEVICE_NOT_CONNECTED;
        if (!NT_SUCCESS(status)) {
            device->DeviceData.CamStopCaptureEx(device->LowerDevice, context, channel->StreamNumber);
            device->DeviceData.CamFreeBandwidthEx(device->LowerDevice, context, channel->StreamNumber);
        }
    }
    if (NT_SUCCESS(status)) {
        channel->RawFrameLength = rawLength;
        // No sync pipe is the starting point, and only the isochronous branch may replace it. The
        // pipes must be set before the transfers are built, because the building reads them.
        channel->SyncPipe = -1;
        if (channel->VirtualStill) {
            // A virtual still channel shares the video channel's pipe and gets no transfers of its
            // own.
            CAMFW_CHANNEL_EXTENSION* video = device->Channels[CAMFW_VIDEO_STREAM];
            channel->DataPipe = video->DataPipe;
            channel->DataPipeType = video->DataPipeType;
        } else if (channel->StreamNumber == device->IsoStreamNumber && device->IsoPipe >= 0) {
            channel->DataPipeType = CAMFW_PIPE_ISOCHRONOUS;
            channel->DataPipe = device->IsoPipe;
            channel->SyncPipe = device->SyncPipe;
            for (auto& transfer : channel->Transfer) {
                // After a first failure the remaining transfer is not built. The cleanup below
                // runs over both and tells them apart by signature.
                if (NT_SUCCESS(status)) status = BuildIsoTransfer(channel, &transfer);
            }
            if (NT_SUCCESS(status)) status = CamFwStartFrameThread(device);
        } else if (channel->StreamNumber == device->BulkStreamNumber && device->BulkPipe >= 0) {
            channel->DataPipeType = CAMFW_PIPE_BULK;
            channel->DataPipe = device->BulkPipe;
            channel->BulkIndex = 0;
            for (auto& transfer : channel->Transfer) {
                if (NT_SUCCESS(status)) status = CamFwBuildBulkTransfer(channel, &transfer, rawLength);
            }
        } else {
            status = STATUS_INVALID_PARAMETER;
        }
        if (!NT_SUCCESS(status)) {
            for (auto& transfer : channel->Transfer) {
                if (channel->DataPipeType == CAMFW_PIPE_BULK) {
                    CamFwFreeBulkTransfer(&transfer);
                } else {
                    FreeIsoTransfer(&transfer);
                }
            }
            device->DeviceData.CamStopCaptureEx(device->LowerDevice, context, channel->StreamNumber);
            device->DeviceData.CamFreeBandwidthEx(device->LowerDevice, context, channel->StreamNumber);
        }
    }
    if (NT_SUCCESS(status)) {
        KeInitializeDpc(&channel->TimerDpc, WatchdogDpc, channel);
        // The flag is set before the timer starts. A watchdog run that found it clear would return
        // without rearming, and the channel would be left without a watchdog.
        InterlockedOr(&channel->Flags, CAMFW_CHANNEL_TIMER_ARMED);
        InterlockedExchange(&channel->Prepared, 1);
        KeSetTimer(&channel->Timer, CamFwRelativeMs(WatchdogPeriod(channel)), &channel->TimerDpc);
    }
    KeReleaseSemaphore(&device->ChannelSemaphore, 0, 1, FALSE);
    return status;
}

NTSTATUS CamFwUnprepareChannel(CAMFW_CHANNEL_EXTENSION* channel)
{
    CAMFW_DEVICE_EXTENSION* device = channel->Device;
    // The channel must have been stopped first; this function neither stops a stream nor waits for
    // one.
    if (!channel->Prepared || channel->Streaming) return STATUS_UNSUCCESSFUL;
    InterlockedAnd(&channel->Flags, ~CAMFW_CHANNEL_TIMER_ARMED);
    // A watchdog run under way may have seen the flag before it was cleared
    // and set the timer again as it ends: cancel once more after it has.
    for (int pass = 0; pass < 2; ++pass) {
        KeCancelTimer(&channel->Timer);
        KeRemoveQueueDpc(&channel->TimerDpc);
        KeFlushQueuedDpcs();
    }
    if (!channel->VirtualStill) {
        PVOID context = CamFwCameraContext(device);
        device->DeviceData.CamStopCaptureEx(device->LowerDevice, context, channel->StreamNumber);
        device->DeviceData.CamFreeBandwidthEx(device->LowerDevice, context, channel->StreamNumber);
        if (channel->DataPipeType == CAMFW_PIPE_ISOCHRONOUS) {
            // The transfers go before the frame thread, so that no completion can queue another
            // frame once the thread has begun to cancel what is left.
            for (auto& transfer : channel->Transfer) FreeIsoTransfer(&transfer);
            CamFwStopFrameThread(device);
        } else if (channel->DataPipeType == CAMFW_PIPE_BULK) {
            for (auto& transfer : channel->Transfer) CamFwFreeBulkTransfer(&transfer);
        }
    }
    InterlockedExchange(&channel->Prepared, 0);
    return STATUS_SUCCESS;
}

NTSTATUS CamFwStartChannel(CAMFW_CHANNEL_EXTENSION* channel)
{
    CAMFW_DEVICE_EXTENSION* device = channel->Device;
    KeWaitForSingleObject(&device->ChannelSemaphore, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (!channel->Streaming) {
        if (channel->VirtualStill) {
            CAMFW_CHANNEL_EXTENSION* video = device->Channels[CAMFW_VIDEO_STREAM];
            // A virtual still has nothing to send; it may stream only while the video stream it
            // draws on does.
            if (video != nullptr && video->Streaming) {
                InterlockedExchange(&channel->Streaming, 1);
                status = STATUS_SUCCESS;
            }
        } else if (channel->DataPipeType == CAMFW_PIPE_ISOCHRONOUS) {
            CamFwResetPipes(channel);
            status = CamFwStartIsoStream(channel);
        } else {
            status = CamFwStartBulkStream(channel);
        }
    }
    KeReleaseSemaphore(&device->ChannelSemaphore, 0, 1, FALSE);
    return status;
}

NTSTATUS CamFwStopChannel(CAMFW_CHANNEL_EXTENSION* channel)
{
    CAMFW_DEVICE_EXTENSION* device = channel->Device;
    KeWaitForSingleObject(&device->ChannelSemaphore, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = CamFwStopChannelLocked(channel);
    KeReleaseSemaphore(&device->ChannelSemaphore, 0, 1, FALSE);
    return status;
}

// For callers that already hold ChannelSemaphore; it is not recursive, so going through
// CamFwStopChannel would block them on themselves. Bandwidth and camera capture are kept until
// CamFwUnprepareChannel gives them up.
NTSTATUS CamFwStopChannelLocked(CAMFW_CHANNEL_EXTENSION* channel)
{
    if (!channel->Streaming) return STATUS_SUCCESS;
    // Isochronous and bulk streams alike: the stop flag keeps anything from
    // going out again, the abort brings back what is out, and the watchdog
    // finishes the stop (the pending reads with it) once nothing is.
    NTSTATUS status = STATUS_SUCCESS;
    KeResetEvent(&channel->StopEvent);
    InterlockedOr(&channel->Flags, CAMFW_CHANNEL_STOP_REQUESTED);
    if (!channel->VirtualStill) AbortChannelPipes(channel);
    LARGE_INTEGER timeout = CamFwRelativeMs(CAMFW_STOP_TIMEOUT_MS);
    // A virtual still has nothing in flight, so its stop is finished by the next watchdog run. The
    // timeout applies when transfers do not come back; the function then still marks the channel
    // as stopped and returns STATUS_TIMEOUT.
    if (KeWaitForSingleObject(&channel->StopEvent, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
        InterlockedAnd(&channel->Flags, ~CAMFW_CHANNEL_STOP_REQUESTED);
        status = STATUS_TIMEOUT;
    }
    InterlockedExchange(&channel->StreamError, 0);
    InterlockedExchange(&channel->BulkKept, 0);
    // Streaming is cleared after the wait and not before it, since the watchdog skips channels
    // that do not stream and would not set StopEvent.
    InterlockedExchange(&channel->Streaming, 0);
    return status;
}

NTSTATUS CamFwResetPipes(CAMFW_CHANNEL_EXTENSION* channel)
{
    CAMFW_DEVICE_EXTENSION* device = channel->Device;
    if (channel->SyncPipe >= 0) CamFwResetPipe(device, channel->SyncPipe);
    return CamFwResetPipe(device, channel->DataPipe);
}

NTSTATUS CamFwStartIsoStream(CAMFW_CHANNEL_EXTENSION* channel)
{
    CAMFW_DEVICE_EXTENSION* device = channel->Device;
    auto* urb = static_cast<PURB>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(_URB_GET_CURRENT_FRAME_NUMBER), CAMFW_POOL_TAG));
    ULONG frame = 0;
    if (urb != nullptr) {
        RtlZeroMemory(urb, sizeof(_URB_GET_CURRENT_FRAME_NUMBER));
        urb->UrbHeader.Length = sizeof(_URB_GET_CURRENT_FRAME_NUMBER);
        urb->UrbHeader.Function = URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
        if (NT_SUCCESS(CamFwCallUsbd(device, urb))) frame = urb->UrbGetCurrentFrameNumber.FrameNumber;
        ExFreePoolWithTag(urb, CAMFW_POOL_TAG);
    }
    // The start lies 10 frames ahead of the current one, which leaves time to get both transfers
    // to the bus. At frame 1000 with 8 packets per transfer, the first starts at 1010 and the
    // second at 1018, directly behind it.
    LONGLONG start = static_cast<LONGLONG>(frame) + 10;
    InterlockedExchange(&channel->StreamError, 0);
    // Error and streaming state are set before the first submit. IsoTransferComplete treats a
    // completion on a channel that is not streaming as an error, and a transfer can come back
    // before this loop ends.
    InterlockedExchange(&channel->Streaming, 1);
    for (auto& transfer : channel->Transfer) {
        // Leaves out transfers that were not built and those still on the bus, whose IRPs and URBs
        // must not be rebuilt under it.
        if (transfer.Signature != CAMFW_TRANSFER_SIGNATURE || transfer.PendingCount > 0) continue;
        KeCancelTimer(&transfer.ResubmitTimer);
        InterlockedExchange(&transfer.ResubmitArmed, 0);
        // The mask wraps the start to the bus's 32-bit frame number and keeps it non-negative, so
        // SubmitIsoTransfer does not take it for a request to start as soon as possible.
        SubmitIsoTransfer(channel, &transfer, start & 0xFFFFFFFF);
        start += transfer.PacketCount;
    }
    return channel->StreamError ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

// A virtual still has no transfers, a bulk channel keeps its own counter, and an isochronous
// channel is busy while either of its two transfers has an IRP out.
bool CamFwTransfersInFlight(const CAMFW_CHANNEL_EXTENSION* channel)
{
    if (channel->VirtualStill) return false;
    if (channel->DataPipeType == CAMFW_PIPE_BULK) return channel->BulkActive != 0;
    return channel->Transfer[0].PendingCount > 0 || channel->Transfer[1].PendingCount > 0;
}

// Takes no ChannelSemaphore, unlike ResetChannel. The channel is not restarted here, and its
// transfers stay at rest until something sends them again.
NTSTATUS CamFwQuiesceChannel(CAMFW_CHANNEL_EXTENSION* channel) { return WaitForIdle(channel); }

VOID CamFwQueueReset(CAMFW_CHANNEL_EXTENSION* channel)
{
    CAMFW_DEVICE_EXTENSION* device = channel->Device;
    const ULONG number = channel->StreamNumber;
    // The counter rests at -1. The first request raises it to 0 and goes on; a second raises it to
    // 1, sees that it is not first, lowers it to 0 and leaves. ResetWorkItem brings it back to -1
    // when the reset is done.
    if (InterlockedIncrement(&device->ResetCounter[number]) != 0) {
        InterlockedDecrement(&device->ResetCounter[number]);
        return;
    }
    auto* work = static_cast<ResetWork*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(ResetWork), CAMFW_POOL_TAG));
    // Without memory for the work item the counter is given back, so a later call, such as one
    // from the watchdog while the error lasts, can try again.
    if (work == nullptr) {
        InterlockedDecrement(&device->ResetCounter[number]);
        return;
    }
    work->Channel = channel;
    ExInitializeWorkItem(&work->Item, ResetWorkItem, work);
    ExQueueWorkItem(&work->Item, DelayedWorkQueue);
}

// ---- packets ----

VOID CamFwProcessIsoPackets(CAMFW_CHANNEL_EXTENSION* channel, CAMFW_TRANSFER_EXTENSION* transfer)
{
    CAMFW_DEVICE_EXTENSION* device = channel->Device;
    PVOID camera = CamFwCameraContext(device);
    auto& data = transfer->DataUrb->UrbIsochronousTransfer;
    const bool sync = transfer->SyncIrp != nullptr;
    const ULONG packetSize = PipePacketSize(device, channel->DataPipe);
    // What is left without the sync bytes: 7688 - 8 = 7680 in the case of 8 packets of 960 bytes.
    const ULONG dataArea = transfer->BufferSize - transfer->PacketCount;
    const ULONG packets = data.NumberOfPackets < transfer->PacketCount ? data.NumberOfPackets : transfer->PacketCount;

    KIRQL old;
    // Held for the whole loop, so that the watchdog and the frame thread see no half-switched
    // CurrentRead. The camera layer's packet and new-frame callbacks therefore run at
    // DISPATCH_LEVEL and must not wait.
    KeAcquireSpinLock(&device->CurrentReadLock, &old);
    for (ULONG i = 0; i < packets; ++i) {
        transfer->PacketFlags = 0;
        transfer->ValidDataOffset = 0;
        transfer->NewFrame = FALSE;
        CAMFW_CHANNEL_EXTENSION* still = device->Channels[CAMFW_STILL_STREAM];
        if (still == channel) still = nullptr;
        // While the still channel has a read open, the packets belong to that still and not to the
        // video read. It is looked up again for each packet, because a frame change in the same
        // transfer can switch it.
        CAMFW_READ_EXTENSION* target =
            still != nullptr && still->CurrentRead != nullptr ? still->CurrentRead : channel->CurrentRead;

        USBD_ISO_PACKET_DESCRIPTOR* packet = &data.IsoPacket[i];
        USBD_ISO_PACKET_DESCRIPTOR* syncPacket = sync ? &transfer->SyncUrb->UrbIsochronousTransfer.IsoPacket[i] : nullptr;
        // What the bus says it received is bounded by the packet's own slot.
        ULONG available = 0;
        if (packet->Offset < dataArea) {
            available = packet->Length < packetSize ? packet->Length : packetSize;
            if (available > dataArea - packet->Offset) available = dataArea - packet->Offset;
        }
        PUCHAR bytes = transfer->DataBuffer + (packet->Offset < dataArea ? packet->Offset : 0);
        // The camera layer sees the packet as it fits its slot.
        USBD_ISO_PACKET_DESCRIPTOR seen = *packet;
        seen.Length = available;
        ULONG payload = device->DeviceData.CamProcessUSBPacketEx(
            device->LowerDevice, camera, target != nullptr ? CamFwFrameContext(target) : nullptr, syncPacket,
            transfer->SyncBuffer + i, &seen, bytes, &transfer->NewFrame, &transfer->PacketFlags,
            &transfer->ValidDataOffset);
        const ULONG offset = transfer->ValidDataOffset;
        // Keeps the payload inside the bytes received. With 960 bytes available, an offset of 12
        // and a claimed payload of 960, 948 are kept; an offset past the end leaves nothing to
        // copy.
        if (offset > available) {
            payload = 0;
        } else if (payload > available - offset) {
            payload = available - offset;
        }
        const PUCHAR source = bytes + offset;

        if ((transfer->PacketFlags & USBCAMD_PROCESSPACKETEX_CurrentFrameIsStill) != 0) channel->CurrentFrameIsStill = 1;
        if ((transfer->PacketFlags & USBCAMD_PROCESSPACKETEX_DropFrame) != 0 && target != nullptr) {
            target->DropFrame = TRUE;
        }

        if (transfer->NewFrame) {
            if ((transfer->PacketFlags & USBCAMD_PROCESSPACKETEX_NextFrameIsStill) == 0) {
                // The first start of a frame has no complete frame before it and is not counted,
                // so three video frame starts give a count of 2. Starts of stills are not counted
                // either.
                if (channel->FirstFrame) {
                    channel->FirstFrame = FALSE;
                } else {
                    InterlockedIncrement64(&channel->FramesCaptured);
                }
            }
            // The frame that ends here.
            if (target != nullptr) {
                CAMFW_CHANNEL_EXTENSION* owner = target->Channel;
                // The read is detached before it moves to a list, so it is in one place at a time.
                owner->CurrentRead = nullptr;
                if (target->DropFrame) {
                    target->DropFrame = FALSE;
                    KeAcquireSpinLockAtDpcLevel(&owner->PendingReadsLock);
                    // A dropped frame's read returns to the head of its list without being
                    // completed. If the next frame is for the same channel, it takes this same
                    // read again and overwrites its data.
                    InsertHeadList(&owner->PendingReads, &target->ListEntry);
                    KeReleaseSpinLockFromDpcLevel(&owner->PendingReadsLock);
                } else {
                    target->FramesCaptured = channel->FramesCaptured;
                    CamFwQueueFrame(device, owner, target, channel->CurrentFrameIsStill != 0);
                }
            }
            // The still mark goes with the frame it was given for, delivered,
            // dropped or lost for want of a read: never to a later frame.
            channel->CurrentFrameIsStill = 0;
            // The frame that starts here.
            CAMFW_CHANNEL_EXTENSION* next =
                (transfer->PacketFlags & USBCAMD_PROCESSPACKETEX_NextFrameIsStill) != 0 ? still : channel;
            if (next != nullptr) {
                CAMFW_READ_EXTENSION* read = nullptr;
                KeAcquireSpinLockAtDpcLevel(&next->PendingReadsLock);
                if (!IsListEmpty(&next->PendingReads)) {
                    read = CONTAINING_RECORD(RemoveHeadList(&next->PendingReads), CAMFW_READ_EXTENSION, ListEntry);
                }
                KeReleaseSpinLockFromDpcLevel(&next->PendingReadsLock);
                // Null is stored too when no read is waiting. The packets that follow then find no
                // target, and the frame is lost as a whole rather than written into a later read.
                next->CurrentRead = read;
                if (read == nullptr && next == still) {
                    // The loss is counted before the semaphore is released, so that the frame
                    // thread finds it when it wakes to an empty list.
                    InterlockedIncrement(&device->LostStillFrames);
                    KeReleaseSemaphore(&device->FrameSemaphore, 0, 1, FALSE);
                }
                if (read != nullptr) {
                    read->PacketCount = 0;
                    read->PayloadBytes = 0;
                    read->WritePosition = 0;
                    read->DropFrame = FALSE;
                    // The camera layer is given the buffer size and may change the raw length for
                    // this frame through the pointer.
                    read->RawFrameLength = read->RawBufferSize;
                    device->DeviceData.CamNewVideoFrameEx(camera, CamFwFrameContext(read), next->StreamNumber,
                                                          &read->RawFrameLength);
                    // The packet that announces a new frame can already carry its first bytes;
                    // they go to the start of the new read and count as its first packet.
                    if (payload > 0 && payload <= read->RawBufferSize && read->RawBuffer != nullptr) {
                        RtlCopyMemory(read->RawBuffer, source, payload);
                        read->PacketCount = 1;
                        read->PayloadBytes = payload;
                        read->WritePosition = payload;
                    }
                }
            }
        } else if (payload > 0 && target != nullptr && target->RawBuffer != nullptr &&
                   target->WritePosition <= target->RawBufferSize &&
                   payload <= target->RawBufferSize - target->WritePosition) {
            RtlCopyMemory(target->RawBuffer + target->WritePosition, source, payload);
            target->WritePosition += payload;
            target->PayloadBytes += payload;
            target->PacketCount += 1;
        }
    }
    KeReleaseSpinLock(&device->CurrentReadLock, old);
    // The flag comes before the timer, since a DPC that found it clear would do nothing and the
    // transfer would drop out of the stream.
    InterlockedExchange(&transfer->ResubmitArmed, 1);
    KeSetTimer(&transfer->ResubmitTimer, CamFwRelativeMs(CAMFW_RESUBMIT_DELAY_MS), &transfer->ResubmitDpc);
}

VOID CamFwQueueFrame(CAMFW_DEVICE_EXTENSION* device, CAMFW_CHANNEL_EXTENSION* channel, CAMFW_READ_EXTENSION* read,
                     BOOLEAN still)
{
    // Channel, still mark and stream number are written before the read is queued, because the
    // frame thread may take it off the list at once. Queueing comes before the semaphore, so that
    // the wake finds the entry.
    read->Channel = channel;
    read->StillFrame = still;
    read->StreamNumber = channel->StreamNumber;
    ExInterlockedInsertTailList(&device->FrameList, &read->ListEntry, &device->FrameListLock);
    KeReleaseSemaphore(&device->FrameSemaphore, 0, 1, FALSE);
}

// ---- the frame thread's life ----

NTSTATUS CamFwStartFrameThread(CAMFW_DEVICE_EXTENSION* device)
{
    // A thread that is already running is kept, so a second call has no effect.
    if (device->FrameThread != nullptr) return STATUS_SUCCESS;
    // The stop flag is cleared before the thread exists; left over from an earlier stop, it would
    // make the new thread end at its first wake.
    device->StopFrameThread = FALSE;
    InterlockedExchange(&device->LostStillFrames, 0);
    HANDLE handle;
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, FrameThread, device);
    if (!NT_SUCCESS(status)) return status;
    PVOID thread = nullptr;
    // The reference keeps the thread object valid after its handle is closed, so that
    // CamFwStopFrameThread can wait on it. It is given back there.
    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr);
    ZwClose(handle);
    if (NT_SUCCESS(status)) {
        device->FrameThread = static_cast<PKTHREAD>(thread);
        KeSetPriorityThread(device->FrameThread, LOW_REALTIME_PRIORITY);
    }
    return status;
}

VOID CamFwStopFrameThread(CAMFW_DEVICE_EXTENSION* device)
{
    if (device->FrameThread == nullptr) return;
    // The flag is set before the semaphore is released, so that the thread sees it on this wake at
    // the latest.
    device->StopFrameThread = TRUE;
    KeReleaseSemaphore(&device->FrameSemaphore, 0, 1, FALSE);
    // Waiting is not allowed at DISPATCH_LEVEL, so there the thread is told to stop but not waited
    // for.
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
        KeWaitForSingleObject(&device->FrameThreadStopped, Executive, KernelMode, FALSE, nullptr);
        // The thread's object is signalled once it has really ended.
        KeWaitForSingleObject(device->FrameThread, Executive, KernelMode, FALSE, nullptr);
    }
    ObDereferenceObject(device->FrameThread);
    device->FrameThread = nullptr;
}
