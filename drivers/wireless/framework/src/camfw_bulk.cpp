// The camera framework's bulk and interrupt transfers: the camera layer's
// own reads and writes (USBCAMD_BulkReadWrite, USBCAMD_WaitOnDeviceEvent),
// the frames of a stream whose data pipe is a bulk pipe, their cancelling,
// and keeping them across an alternate setting or a power-down.
#include <cstring>

#include "camfw.h"

namespace {

constexpr LONG kCancelRetryMs = 100;

struct TransferWork {
    WORK_QUEUE_ITEM Item;
    CAMFW_DEVICE_EXTENSION* Device;
    ULONG PipeIndex;
    PVOID Buffer;
    ULONG Length;
    PCOMMAND_COMPLETE_FUNCTION Complete;
    PVOID Context;
    BOOLEAN LoopBack;
};

NTSTATUS BulkComplete(PDEVICE_OBJECT, PIRP irp, PVOID context);

// What a bulk or interrupt record holds besides itself: its request, its
// URB, its bounce buffer and (a bulk stream's) frame buffer.
VOID FreeRecordParts(CAMFW_TRANSFER_EXTENSION* transfer)
{
    if (transfer->DataIrp != nullptr) IoFreeIrp(transfer->DataIrp);
    if (transfer->UrbBlock != nullptr) ExFreePoolWithTag(transfer->UrbBlock, CAMFW_POOL_TAG);
    if (transfer->BounceBuffer != nullptr) ExFreePoolWithTag(transfer->BounceBuffer, CAMFW_POOL_TAG);
    if (transfer->DataBuffer != nullptr) ExFreePoolWithTag(transfer->DataBuffer, CAMFW_POOL_TAG);
    transfer->DataIrp = nullptr;
    transfer->UrbBlock = transfer->BounceBuffer = transfer->DataBuffer = nullptr;
    transfer->DataUrb = nullptr;
    transfer->Signature = 0;
}

NTSTATUS InitRecord(CAMFW_DEVICE_EXTENSION* device, CAMFW_TRANSFER_EXTENSION* transfer)
{
    RtlZeroMemory(transfer, sizeof *transfer);
    transfer->Signature = CAMFW_TRANSFER_SIGNATURE;
    transfer->Device = device;
    InitializeListHead(&transfer->ListEntry);
    KeInitializeEvent(&transfer->CancelEvent, NotificationEvent, FALSE);
    transfer->UrbBlock = static_cast<PUCHAR>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), CAMFW_POOL_TAG));
    transfer->DataIrp = IoAllocateIrp(static_cast<CCHAR>(device->LowerDevice->StackSize + 1), FALSE);
    if (transfer->UrbBlock == nullptr || transfer->DataIrp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    transfer->DataUrb = reinterpret_cast<PURB>(transfer->UrbBlock);
    return STATUS_SUCCESS;
}

VOID FreeTransfer(CAMFW_TRANSFER_EXTENSION* transfer)
{
    FreeRecordParts(transfer);
    ExFreePoolWithTag(transfer, CAMFW_POOL_TAG);
}

CAMFW_TRANSFER_EXTENSION* NewTransfer(CAMFW_DEVICE_EXTENSION* device)
{
    auto* transfer = static_cast<CAMFW_TRANSFER_EXTENSION*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(CAMFW_TRANSFER_EXTENSION), CAMFW_POOL_TAG));
    if (transfer == nullptr) return nullptr;
    if (!NT_SUCCESS(InitRecord(device, transfer))) {
        FreeTransfer(transfer);
        return nullptr;
    }
    return transfer;
}

// A record is on its pipe's in-flight list from its first submission
// until the framework lets go of it (it is freed, or a canceller takes it),
// between chunks and between the turns of a loop-back transfer too, so that
// a canceller always finds it. A canceller marks it; whoever holds it next
// (its completion, a work item, a new submission) sees the mark under the
// pipe's lock, takes it off the list and sets its cancel event: from then on
// the record is the canceller's.

bool OnList(const CAMFW_TRANSFER_EXTENSION* transfer) { return transfer->ListEntry.Flink != &transfer->ListEntry; }

VOID UnlinkLocked(CAMFW_TRANSFER_EXTENSION* transfer)
{
    if (!OnList(transfer)) return;
    RemoveEntryList(&transfer->ListEntry);
    InitializeListHead(&transfer->ListEntry);
}

// Takes the record off its pipe: true when the caller owns it now, false
// when a canceller has it (handed over).
bool TakeRecord(CAMFW_TRANSFER_EXTENSION* transfer)
{
    CAMFW_PIPE_RECORD& pipe = transfer->Device->Pipes[transfer->PipeIndex];
    KIRQL old;
    KeAcquireSpinLock(&pipe.Lock, &old);
    const bool cancelling = (transfer->StateFlags & CAMFW_TRANSFER_CANCELLING) != 0;
    UnlinkLocked(transfer);
    KeReleaseSpinLock(&pipe.Lock, old);
    if (cancelling) KeSetEvent(&transfer->CancelEvent, 0, FALSE);
    return !cancelling;
}

// Sends the next chunk of a transfer. STATUS_SUCCESS once it is on its
// way (the record may be finished by the time this returns); STATUS_CANCELLED
// when a canceller took it; any other failure leaves the record with the
// caller (still on its pipe's list when it was).
NTSTATUS SendChunk(CAMFW_TRANSFER_EXTENSION* transfer)
{
    CAMFW_DEVICE_EXTENSION* device = transfer->Device;
    CAMFW_PIPE_RECORD& pipe = device->Pipes[transfer->PipeIndex];
    const USBD_PIPE_INFORMATION& info = device->Interface->Pipes[transfer->PipeIndex];
    const ULONG maxPacket = pipe.MaximumPacketSize;
    ULONG chunk = transfer->Remaining;
    if (info.MaximumTransferSize != 0 && chunk > info.MaximumTransferSize) chunk = info.MaximumTransferSize;
    transfer->Bounce = FALSE;
    if (pipe.DirectionIn && maxPacket != 0) {
        if (chunk < maxPacket) {
            if (transfer->BounceBuffer == nullptr) {
                transfer->BounceBuffer =
                    static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, maxPacket, CAMFW_POOL_TAG));
                if (transfer->BounceBuffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
            }
            transfer->Bounce = TRUE;
            transfer->SavedPosition = transfer->Position;
            chunk = maxPacket;
        }
        chunk -= chunk % maxPacket;
    }
    transfer->ChunkLength = chunk;
    PURB urb = transfer->DataUrb;
    RtlZeroMemory(urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER));
    auto& bulk = urb->UrbBulkOrInterruptTransfer;
    bulk.Hdr.Length = sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER);
    bulk.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    bulk.PipeHandle = info.PipeHandle;
    bulk.TransferFlags = USBD_SHORT_TRANSFER_OK | (pipe.DirectionIn ? USBD_TRANSFER_DIRECTION_IN : 0);
    bulk.TransferBufferLength = chunk;
    bulk.TransferBuffer = transfer->Bounce ? transfer->BounceBuffer : transfer->Position;

    PIRP irp = transfer->DataIrp;
    IoReuseIrp(irp, STATUS_SUCCESS);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(irp, BulkComplete, transfer, TRUE, TRUE, TRUE);

    if (device->DeviceState == CAMFW_DEVICE_REMOVED) return STATUS_DEVICE_NOT_CONNECTED;
    KIRQL old;
    KeAcquireSpinLock(&pipe.Lock, &old);
    if ((transfer->StateFlags & CAMFW_TRANSFER_CANCELLING) != 0) {
        // Cancelled between two chunks: not sent again; the canceller has it.
        UnlinkLocked(transfer);
        KeReleaseSpinLock(&pipe.Lock, old);
        KeSetEvent(&transfer->CancelEvent, 0, FALSE);
        return STATUS_CANCELLED;
    }
    InterlockedExchange(&transfer->PendingCount, 1);
    if (!OnList(transfer)) InsertTailList(&pipe.InFlight, &transfer->ListEntry);
    KeReleaseSpinLock(&pipe.Lock, old);
    // A failure comes back through the completion routine as well, which
    // may finish the record before the call returns: it is not touched here
    // any more.
    IoCallDriver(device->LowerDevice, irp);
    return STATUS_SUCCESS;
}

bool DevicePresent(const CAMFW_DEVICE_EXTENSION* device)
{
    return device->DeviceState != CAMFW_DEVICE_REMOVED && !device->SurpriseRemoved;
}

// ---- bulk streams ----

bool ChannelHalted(const CAMFW_CHANNEL_EXTENSION* channel)
{
    return (channel->Flags & (CAMFW_CHANNEL_STOP_REQUESTED | CAMFW_CHANNEL_IDLE_WAIT)) != 0 || channel->StreamError ||
           !channel->Streaming;
}

// The chain of a bulk stream ends here: nothing of it is out any more. The
// last thing done with the channel (a stop or close may go on at once).
VOID EndBulkChain(CAMFW_CHANNEL_EXTENSION* channel, bool failed)
{
    if (failed) InterlockedExchange(&channel->StreamError, 1);
    InterlockedExchange(&channel->BulkActive, 0);
}

// Sends a chunk of a bulk stream's read. A stop or idle wait that began
// while it went out (and whose abort it may have missed) gets it back.
NTSTATUS SendStreamChunk(CAMFW_TRANSFER_EXTENSION* transfer)
{
    CAMFW_CHANNEL_EXTENSION* channel = transfer->Channel;
    PIRP irp = transfer->DataIrp;
    const NTSTATUS sent = SendChunk(transfer);
    if (sent == STATUS_SUCCESS &&
        (channel->Flags & (CAMFW_CHANNEL_STOP_REQUESTED | CAMFW_CHANNEL_IDLE_WAIT)) != 0) {
        IoCancelIrp(irp);
    }
    return sent;
}

// Starts the read of the next frame into the record `BulkIndex` names.
NTSTATUS StartFrameRead(CAMFW_CHANNEL_EXTENSION* channel)
{
    CAMFW_TRANSFER_EXTENSION* transfer = &channel->Transfer[channel->BulkIndex];
    transfer->Channel = channel;
    transfer->PipeIndex = static_cast<ULONG>(channel->DataPipe);
    transfer->Buffer = transfer->DataBuffer;
    transfer->Length = channel->RawFrameLength;
    transfer->Remaining = channel->RawFrameLength;
    transfer->BytesDone = 0;
    transfer->Position = transfer->DataBuffer;
    transfer->CompletionRoutine = nullptr;
    transfer->CompletionContext = nullptr;
    transfer->LoopBack = FALSE;
    return SendStreamChunk(transfer);
}

CAMFW_READ_EXTENSION* TakePendingRead(CAMFW_CHANNEL_EXTENSION* channel)
{
    PLIST_ENTRY entry = ExInterlockedRemoveHeadList(&channel->PendingReads, &channel->PendingReadsLock);
    return entry != nullptr ? CONTAINING_RECORD(entry, CAMFW_READ_EXTENSION, ListEntry) : nullptr;
}

// A frame of a bulk stream is in: the channel's first pending read gets it
// (through the camera layer), then the next frame is read into the other
// buffer. Runs at PASSIVE_LEVEL, one at a time per channel.
VOID BulkFrameWorkItem(PVOID parameter)
{
    auto* channel = static_cast<CAMFW_CHANNEL_EXTENSION*>(parameter);
    CAMFW_DEVICE_EXTENSION* device = channel->Device;
    PVOID camera = CamFwCameraContext(device);
    CAMFW_TRANSFER_EXTENSION* transfer = &channel->Transfer[channel->BulkIndex];
    const ULONG received = transfer->BytesDone;

    CAMFW_READ_EXTENSION* read = TakePendingRead(channel);
    if (read == nullptr) {
        LARGE_INTEGER pause = CamFwRelativeMs(5);
        KeDelayExecutionThread(KernelMode, FALSE, &pause);
        read = TakePendingRead(channel);
    }
    const LONGLONG captured = InterlockedIncrement64(&channel->FramesCaptured);
    if (read != nullptr) {
        read->FramesCaptured = captured;
        read->PayloadBytes = received;
        read->RawFrameLength = channel->RawFrameLength;
        device->DeviceData.CamNewVideoFrameEx(camera, CamFwFrameContext(read), channel->StreamNumber,
                                              &read->RawFrameLength);
        PKSSTREAM_HEADER header = read->Srb->CommandData.DataBufferArray;
        NTSTATUS status = STATUS_SUCCESS;
        ULONG bytes = received;
        if (!channel->NoRawProcessing) {
            status = device->DeviceData.CamProcessRawVideoFrameEx(
                device->LowerDevice, camera, CamFwFrameContext(read), header->Data, header->FrameExtent,
                transfer->DataBuffer, channel->RawFrameLength, 0, &bytes, received, channel->StreamNumber);
        } else {
            // Nobody turns the frame into the read's format: it is the frame.
            if (bytes > header->FrameExtent) bytes = header->FrameExtent;
            RtlCopyMemory(header->Data, transfer->DataBuffer, bytes);
        }
        CamFwCompleteReadSrb(channel, read, status, bytes);
    } else if (!channel->NoRawProcessing) {
        ULONG none = 0;
        device->DeviceData.CamProcessRawVideoFrameEx(device->LowerDevice, camera, nullptr, nullptr, 0, nullptr, 0, 0,
                                                     &none, 0, channel->StreamNumber);
    }

    channel->BulkIndex ^= 1;
    if (ChannelHalted(channel) || !DevicePresent(device)) {
        EndBulkChain(channel, false);
        return;
    }
    const NTSTATUS sent = StartFrameRead(channel);
    if (sent != STATUS_SUCCESS) EndBulkChain(channel, true);
}

// A chunk of a bulk stream's read came back.
VOID ChannelTransferComplete(CAMFW_TRANSFER_EXTENSION* transfer, bool failed, USBD_STATUS, NTSTATUS)
{
    CAMFW_CHANNEL_EXTENSION* channel = transfer->Channel;
    TakeRecord(transfer);  // a stream's records are never a canceller's: its flags stop it
    if (!channel->Streaming) {
        EndBulkChain(channel, true);
        return;
    }
    if ((channel->Flags & (CAMFW_CHANNEL_STOP_REQUESTED | CAMFW_CHANNEL_IDLE_WAIT)) != 0) {
        EndBulkChain(channel, false);
        return;
    }
    if (failed) {
        // A stall, an error or a cancel nobody asked for: the watchdog
        // resets the stream.
        EndBulkChain(channel, true);
        return;
    }
    ULONG received = transfer->DataUrb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    if (received > transfer->ChunkLength) received = transfer->ChunkLength;
    ULONG counted = received;
    if (transfer->Bounce) {
        if (counted > transfer->Remaining) counted = transfer->Remaining;
        RtlCopyMemory(transfer->SavedPosition, transfer->BounceBuffer, counted);
    }
    transfer->BytesDone += counted;
    transfer->Position += counted;
    transfer->Remaining -= counted;
    if (transfer->Remaining != 0 && received >= transfer->ChunkLength && received != 0) {
        if (SendStreamChunk(transfer) != STATUS_SUCCESS) EndBulkChain(channel, true);
        return;
    }
    // The frame ended (a short packet, or the buffer is full).
    ExInitializeWorkItem(&channel->BulkFrameItem, BulkFrameWorkItem, channel);
    ExQueueWorkItem(&channel->BulkFrameItem, DelayedWorkQueue);
}

// A stand-alone transfer the caller owns (off its pipe) ends: its
// completion routine hears `status`, the record is freed.
VOID FinishStandAlone(CAMFW_TRANSFER_EXTENSION* transfer, NTSTATUS status)
{
    if (transfer->CompletionRoutine != nullptr) {
        transfer->CompletionRoutine(CamFwCameraContext(transfer->Device), transfer->CompletionContext, status);
    }
    FreeTransfer(transfer);
}

VOID RearmWorkItem(PVOID parameter);

// A loop-back transfer that failed goes out again, after a pause (a device
// that keeps failing must not keep the bus busy) and a reset of its pipe (a
// stall halts it), from a work item: the device's events (the still button)
// must not end with one bad transfer.
VOID Rearm(CAMFW_TRANSFER_EXTENSION* transfer)
{
    ExInitializeWorkItem(&transfer->RearmItem, RearmWorkItem, transfer);
    ExQueueWorkItem(&transfer->RearmItem, DelayedWorkQueue);
}

VOID RearmWorkItem(PVOID parameter)
{
    auto* transfer = static_cast<CAMFW_TRANSFER_EXTENSION*>(parameter);
    CAMFW_DEVICE_EXTENSION* device = transfer->Device;
    LARGE_INTEGER pause = CamFwRelativeMs(CAMFW_REARM_DELAY_MS);
    KeDelayExecutionThread(KernelMode, FALSE, &pause);
    if ((transfer->StateFlags & CAMFW_TRANSFER_CANCELLING) == 0 && DevicePresent(device)) {
        CamFwResetPipe(device, static_cast<LONG>(transfer->PipeIndex));
    }
    if (!DevicePresent(device)) {
        if (TakeRecord(transfer)) FreeTransfer(transfer);
        return;
    }
    transfer->Remaining = transfer->Length;
    transfer->BytesDone = 0;
    transfer->Position = static_cast<PUCHAR>(transfer->Buffer);
    const NTSTATUS sent = SendChunk(transfer);
    if (sent == STATUS_SUCCESS || sent == STATUS_CANCELLED) return;
    if (sent == STATUS_DEVICE_NOT_CONNECTED) {
        if (TakeRecord(transfer)) FreeTransfer(transfer);
        return;
    }
    Rearm(transfer);
}

VOID StandAloneComplete(CAMFW_TRANSFER_EXTENSION* transfer, bool failed, USBD_STATUS urbStatus, NTSTATUS irpStatus)
{
    CAMFW_DEVICE_EXTENSION* device = transfer->Device;
    if (failed) {
        const NTSTATUS reported = urbStatus == USBD_STATUS_CANCELED || irpStatus == STATUS_CANCELLED
                                      ? STATUS_CANCELLED
                                      : (NT_SUCCESS(irpStatus) ? STATUS_UNSUCCESSFUL : irpStatus);
        if (transfer->LoopBack && DevicePresent(device)) {
            // The caller hears of the failure; the loop goes on.
            if (transfer->CompletionRoutine != nullptr) {
                transfer->CompletionRoutine(CamFwCameraContext(device), transfer->CompletionContext, reported);
            }
            Rearm(transfer);
            return;
        }
        if (TakeRecord(transfer)) FinishStandAlone(transfer, reported);
        return;
    }

    ULONG received = transfer->DataUrb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    if (received > transfer->ChunkLength) received = transfer->ChunkLength;
    ULONG counted = received;
    if (transfer->Bounce) {
        // A whole packet may come back when fewer bytes were wanted: only
        // those are kept.
        if (counted > transfer->Remaining) counted = transfer->Remaining;
        RtlCopyMemory(transfer->SavedPosition, transfer->BounceBuffer, counted);
    }
    transfer->BytesDone += counted;
    transfer->Position += counted;
    transfer->Remaining -= counted;
    if (transfer->Remaining != 0 && received >= transfer->ChunkLength && received != 0) {
        const NTSTATUS sent = SendChunk(transfer);
        if (sent != STATUS_SUCCESS && sent != STATUS_CANCELLED && TakeRecord(transfer)) FinishStandAlone(transfer, sent);
        return;
    }
    if (transfer->LoopBack && DevicePresent(device)) {
        if (transfer->CompletionRoutine != nullptr) {
            transfer->CompletionRoutine(CamFwCameraContext(device), transfer->CompletionContext,
                                        STATUS_MORE_PROCESSING_REQUIRED);
        }
        transfer->Remaining = transfer->Length;
        transfer->BytesDone = 0;
        transfer->Position = static_cast<PUCHAR>(transfer->Buffer);
        const NTSTATUS sent = SendChunk(transfer);
        if (sent == STATUS_SUCCESS || sent == STATUS_CANCELLED) return;
        if (sent != STATUS_DEVICE_NOT_CONNECTED && DevicePresent(device)) {
            Rearm(transfer);
        } else if (TakeRecord(transfer)) {
            FreeTransfer(transfer);
        }
        return;
    }
    if (TakeRecord(transfer)) FinishStandAlone(transfer, STATUS_MORE_PROCESSING_REQUIRED);
}

NTSTATUS BulkComplete(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto* transfer = static_cast<CAMFW_TRANSFER_EXTENSION*>(context);
    CAMFW_DEVICE_EXTENSION* device = transfer->Device;
    CAMFW_PIPE_RECORD& pipe = device->Pipes[transfer->PipeIndex];
    KeAcquireSpinLockAtDpcLevel(&pipe.Lock);
    InterlockedExchange(&transfer->PendingCount, 0);
    const bool cancelling = (transfer->StateFlags & CAMFW_TRANSFER_CANCELLING) != 0;
    if (cancelling) UnlinkLocked(transfer);
    KeReleaseSpinLockFromDpcLevel(&pipe.Lock);
    if (cancelling) {
        // The canceller keeps or finishes the record.
        KeSetEvent(&transfer->CancelEvent, 0, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    const USBD_STATUS urbStatus = transfer->DataUrb->UrbHeader.Status;
    const NTSTATUS irpStatus = irp->IoStatus.Status;
    const bool failed = CamFwUsbError(urbStatus) || !NT_SUCCESS(irpStatus);
    if (transfer->Channel != nullptr) {
        ChannelTransferComplete(transfer, failed, urbStatus, irpStatus);
    } else {
        StandAloneComplete(transfer, failed, urbStatus, irpStatus);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS CheckTransfer(CAMFW_DEVICE_EXTENSION* device, ULONG pipeIndex, PVOID buffer, ULONG length, UCHAR type)
{
    if (device->SurpriseRemoved) return STATUS_FILE_CLOSED;
    if (device->Pipes == nullptr || pipeIndex >= device->PipeCount) return STATUS_INVALID_PARAMETER;
    CAMFW_PIPE_RECORD& pipe = device->Pipes[pipeIndex];
    KIRQL old;
    KeAcquireSpinLock(&pipe.Lock, &old);
    const bool busy = !IsListEmpty(&pipe.InFlight);
    KeReleaseSpinLock(&pipe.Lock, old);
    if (busy || pipe.PipeType != type || buffer == nullptr || length < pipe.MaximumPacketSize) {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

VOID TransferWorkItem(PVOID parameter)
{
    auto* work = static_cast<TransferWork*>(parameter);
    const NTSTATUS status = CamFwStartBulkTransfer(work->Device, nullptr, nullptr, work->PipeIndex, work->Buffer,
                                                   work->Length, work->Complete, work->Context, work->LoopBack);
    // The caller was told the transfer is pending: a start that failed is
    // its completion.
    if (!NT_SUCCESS(status) && status != STATUS_CANCELLED && work->Complete != nullptr) {
        work->Complete(CamFwCameraContext(work->Device), work->Context, status);
    }
    ExFreePoolWithTag(work, CAMFW_POOL_TAG);
}

NTSTATUS StartOrQueue(CAMFW_DEVICE_EXTENSION* device, ULONG pipeIndex, PVOID buffer, ULONG length,
                      PCOMMAND_COMPLETE_FUNCTION complete, PVOID context, BOOLEAN loopBack)
{
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        auto* work = static_cast<TransferWork*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(TransferWork), CAMFW_POOL_TAG));
        if (work == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        *work = TransferWork{{}, device, pipeIndex, buffer, length, complete, context, loopBack};
        ExInitializeWorkItem(&work->Item, TransferWorkItem, work);
        ExQueueWorkItem(&work->Item, CriticalWorkQueue);
        return STATUS_PENDING;
    }
    return CamFwStartBulkTransfer(device, nullptr, nullptr, pipeIndex, buffer, length, complete, context, loopBack);
}

}  // namespace

// ---- bulk streams ----

NTSTATUS CamFwBuildBulkTransfer(CAMFW_CHANNEL_EXTENSION* channel, CAMFW_TRANSFER_EXTENSION* transfer, ULONG length)
{
    NTSTATUS status = InitRecord(channel->Device, transfer);
    transfer->Channel = channel;
    transfer->PipeIndex = static_cast<ULONG>(channel->DataPipe);
    if (NT_SUCCESS(status)) {
        transfer->DataBuffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, length, CAMFW_POOL_TAG));
        if (transfer->DataBuffer == nullptr) status = STATUS_INSUFFICIENT_RESOURCES;
    }
    transfer->BufferSize = length;
    return status;
}

VOID CamFwFreeBulkTransfer(CAMFW_TRANSFER_EXTENSION* transfer)
{
    if (transfer->Signature != CAMFW_TRANSFER_SIGNATURE) return;
    CAMFW_CHANNEL_EXTENSION* channel = transfer->Channel;
    if (channel != nullptr && channel->BulkActive) {
        // A stop that timed out left the chain running (a read the bus never
        // gives back): ask for it once more and wait a while.
        IoCancelIrp(transfer->DataIrp);
        for (int step = 0; channel->BulkActive && step < 4000; ++step) {
            LARGE_INTEGER wait = CamFwRelativeMs(2);
            KeDelayExecutionThread(KernelMode, FALSE, &wait);
        }
        // Still out: left allocated rather than freed under the bus.
        if (channel->BulkActive) return;
    }
    FreeRecordParts(transfer);
}

NTSTATUS CamFwStartBulkStream(CAMFW_CHANNEL_EXTENSION* channel)
{
    if (channel->BulkActive) return STATUS_SUCCESS;  // its chain is still running
    InterlockedExchange(&channel->StreamError, 0);
    InterlockedExchange(&channel->BulkKept, 0);
    InterlockedExchange(&channel->Streaming, 1);
    InterlockedExchange(&channel->BulkActive, 1);
    const NTSTATUS sent = StartFrameRead(channel);
    if (sent != STATUS_SUCCESS) {
        EndBulkChain(channel, true);
        return sent == STATUS_CANCELLED ? STATUS_UNSUCCESSFUL : sent;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CamFwStartBulkTransfer(CAMFW_DEVICE_EXTENSION* device, CAMFW_CHANNEL_EXTENSION* channel,
                                CAMFW_TRANSFER_EXTENSION* transfer, ULONG pipeIndex, PVOID buffer, ULONG length,
                                PCOMMAND_COMPLETE_FUNCTION completion, PVOID context, BOOLEAN loopBack)
{
    if (transfer == nullptr) {
        transfer = NewTransfer(device);
        if (transfer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    }
    transfer->Channel = channel;
    transfer->PipeIndex = pipeIndex;
    transfer->Buffer = buffer;
    transfer->Length = length;
    transfer->Remaining = length;
    transfer->BytesDone = 0;
    transfer->Position = static_cast<PUCHAR>(buffer);
    transfer->CompletionRoutine = completion;
    transfer->CompletionContext = context;
    transfer->LoopBack = loopBack;
    transfer->Interrupt = device->Pipes[pipeIndex].PipeType == CAMFW_PIPE_INTERRUPT;
    NTSTATUS status = SendChunk(transfer);
    if (!NT_SUCCESS(status) && status != STATUS_CANCELLED && channel == nullptr) FreeTransfer(transfer);
    return status;
}

NTSTATUS USBCAMD_WaitOnDeviceEvent(PVOID deviceContext, ULONG pipeIndex, PVOID buffer, ULONG bufferLength,
                                   PCOMMAND_COMPLETE_FUNCTION eventComplete, PVOID eventContext, BOOLEAN loopBack)
{
    CAMFW_DEVICE_EXTENSION* device = CamFwDeviceFromContext(deviceContext);
    NTSTATUS status = CheckTransfer(device, pipeIndex, buffer, bufferLength, CAMFW_PIPE_INTERRUPT);
    if (!NT_SUCCESS(status)) return status;
    return StartOrQueue(device, pipeIndex, buffer, bufferLength, eventComplete, eventContext, loopBack);
}

NTSTATUS USBCAMD_BulkReadWrite(PVOID deviceContext, USHORT pipeIndex, PVOID buffer, ULONG bufferLength,
                               PCOMMAND_COMPLETE_FUNCTION commandComplete, PVOID commandContext)
{
    CAMFW_DEVICE_EXTENSION* device = CamFwDeviceFromContext(deviceContext);
    NTSTATUS status = CheckTransfer(device, pipeIndex, buffer, bufferLength, CAMFW_PIPE_BULK);
    if (!NT_SUCCESS(status)) return status;
    return StartOrQueue(device, pipeIndex, buffer, bufferLength, commandComplete, commandContext, FALSE);
}

NTSTATUS USBCAMD_CancelBulkReadWrite(PVOID deviceContext, ULONG pipeIndex)
{
    CAMFW_DEVICE_EXTENSION* device = CamFwDeviceFromContext(deviceContext);
    if (device->Pipes == nullptr || pipeIndex >= device->PipeCount) return STATUS_INVALID_PARAMETER;
    CAMFW_PIPE_RECORD& pipe = device->Pipes[pipeIndex];
    KIRQL old;
    KeAcquireSpinLock(&pipe.Lock, &old);
    const bool idle = IsListEmpty(&pipe.InFlight);
    KeReleaseSpinLock(&pipe.Lock, old);
    if (idle) return STATUS_SUCCESS;
    if ((pipe.PipeType == CAMFW_PIPE_BULK || pipe.PipeType == CAMFW_PIPE_INTERRUPT) &&
        KeGetCurrentIrql() < DISPATCH_LEVEL) {
        return CamFwCancelPipeTransfers(device, pipeIndex, FALSE);
    }
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS CamFwCancelPipeTransfers(CAMFW_DEVICE_EXTENSION* device, ULONG pipeIndex, BOOLEAN keep)
{
    if (device->Pipes == nullptr || pipeIndex >= device->PipeCount) return STATUS_INVALID_PARAMETER;
    CAMFW_PIPE_RECORD& pipe = device->Pipes[pipeIndex];
    NTSTATUS status = STATUS_SUCCESS;
    // A stream on the pipe: its pipe aborted and its chain waited for; kept,
    // it starts again with the kept transfers.
    for (CAMFW_CHANNEL_EXTENSION* channel : device->Channels) {
        if (channel == nullptr || channel->VirtualStill || channel->DataPipeType != CAMFW_PIPE_BULK ||
            channel->DataPipe != static_cast<LONG>(pipeIndex) || !channel->Streaming) {
            continue;
        }
        const NTSTATUS quiet = CamFwQuiesceChannel(channel);
        if (quiet != STATUS_SUCCESS) status = quiet;
        InterlockedExchange(&channel->BulkKept, keep ? 1 : 0);
    }
    for (;;) {
        KIRQL old;
        KeAcquireSpinLock(&pipe.Lock, &old);
        CAMFW_TRANSFER_EXTENSION* transfer = nullptr;
        for (PLIST_ENTRY entry = pipe.InFlight.Flink; entry != &pipe.InFlight; entry = entry->Flink) {
            auto* candidate = CONTAINING_RECORD(entry, CAMFW_TRANSFER_EXTENSION, ListEntry);
            // A stream's own records end with its chain, never here.
            if ((candidate->StateFlags & CAMFW_TRANSFER_CANCELLING) == 0 && candidate->Channel == nullptr) {
                transfer = candidate;
                break;
            }
        }
        if (transfer != nullptr) {
            InterlockedOr(&transfer->StateFlags, CAMFW_TRANSFER_CANCELLING);
            KeResetEvent(&transfer->CancelEvent);
        }
        KeReleaseSpinLock(&pipe.Lock, old);
        if (transfer == nullptr) break;
        // The request may be on its way down again: cancel until it is back.
        for (;;) {
            IoCancelIrp(transfer->DataIrp);
            LARGE_INTEGER wait = CamFwRelativeMs(kCancelRetryMs);
            if (KeWaitForSingleObject(&transfer->CancelEvent, Executive, KernelMode, FALSE, &wait) != STATUS_TIMEOUT) {
                break;
            }
        }
        if (keep) {
            KeAcquireSpinLock(&pipe.Lock, &old);
            InsertTailList(&pipe.Waiting, &transfer->ListEntry);
            KeReleaseSpinLock(&pipe.Lock, old);
        } else {
            if (transfer->CompletionRoutine != nullptr) {
                transfer->CompletionRoutine(CamFwCameraContext(device), transfer->CompletionContext, STATUS_CANCELLED);
            }
            FreeTransfer(transfer);
        }
    }
    if (!keep) {
        // Transfers kept earlier (a power-down) end with the pipe.
        for (;;) {
            KIRQL old;
            KeAcquireSpinLock(&pipe.Lock, &old);
            CAMFW_TRANSFER_EXTENSION* transfer = nullptr;
            if (!IsListEmpty(&pipe.Waiting)) {
                transfer = CONTAINING_RECORD(RemoveHeadList(&pipe.Waiting), CAMFW_TRANSFER_EXTENSION, ListEntry);
            }
            KeReleaseSpinLock(&pipe.Lock, old);
            if (transfer == nullptr) break;
            if (transfer->CompletionRoutine != nullptr) {
                transfer->CompletionRoutine(CamFwCameraContext(device), transfer->CompletionContext, STATUS_CANCELLED);
            }
            FreeTransfer(transfer);
        }
    }
    return status;
}

NTSTATUS CamFwStopAllPipes(CAMFW_DEVICE_EXTENSION* device, BOOLEAN keep)
{
    if (device->Pipes == nullptr) return STATUS_SUCCESS;
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < device->PipeCount; ++i) {
        const UCHAR type = device->Pipes[i].PipeType;
        if (type != CAMFW_PIPE_BULK && type != CAMFW_PIPE_INTERRUPT) continue;
        NTSTATUS stopped = CamFwCancelPipeTransfers(device, i, keep);
        if (!NT_SUCCESS(stopped)) status = stopped;
    }
    return status;
}

NTSTATUS CamFwRestartKeptTransfers(CAMFW_DEVICE_EXTENSION* device)
{
    if (device->Pipes == nullptr) return STATUS_SUCCESS;
    for (CAMFW_CHANNEL_EXTENSION* channel : device->Channels) {
        if (channel != nullptr && channel->BulkKept && channel->Streaming && channel->DataPipeType == CAMFW_PIPE_BULK) {
            CamFwStartBulkStream(channel);
        }
    }
    for (ULONG i = 0; i < device->PipeCount; ++i) {
        CAMFW_PIPE_RECORD& pipe = device->Pipes[i];
        for (;;) {
            KIRQL old;
            KeAcquireSpinLock(&pipe.Lock, &old);
            CAMFW_TRANSFER_EXTENSION* transfer = nullptr;
            if (!IsListEmpty(&pipe.Waiting)) {
                transfer = CONTAINING_RECORD(RemoveHeadList(&pipe.Waiting), CAMFW_TRANSFER_EXTENSION, ListEntry);
                InitializeListHead(&transfer->ListEntry);
            }
            KeReleaseSpinLock(&pipe.Lock, old);
            if (transfer == nullptr) break;
            InterlockedAnd(&transfer->StateFlags, ~CAMFW_TRANSFER_CANCELLING);
            transfer->Remaining = transfer->Length;
            transfer->BytesDone = 0;
            transfer->Position = static_cast<PUCHAR>(transfer->Buffer);
            const NTSTATUS sent = SendChunk(transfer);
            if (sent == STATUS_SUCCESS || sent == STATUS_CANCELLED) continue;
            if (transfer->Channel != nullptr) {
                InterlockedExchange(&transfer->Channel->StreamError, 1);
            } else if (transfer->LoopBack && DevicePresent(device) && sent != STATUS_DEVICE_NOT_CONNECTED) {
                Rearm(transfer);
            } else if (TakeRecord(transfer)) {
                FinishStandAlone(transfer, sent);
            }
        }
    }
    return STATUS_SUCCESS;
}
