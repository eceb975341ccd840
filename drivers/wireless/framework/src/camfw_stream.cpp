// The camera framework's stream side: opening and closing the two streams
// with their channels, reads and their completion with time stamps, the
// serialised control requests, stream properties, cancel and time-outs.
#include <cstddef>
#include <cstring>

#include "camfw.h"
#include "kernel/entry.h"

namespace {

// Both limits are in seconds and go into the SRB's time-out fields when a read arrives. 4100
// seconds is 68 minutes and 20 seconds, because a still read waits until a picture is taken.
// Neither limit fails a read, since CamFwTimeoutPacket reloads the counter.
constexpr ULONG kCaptureReadTimeoutSeconds = 9;
constexpr ULONG kStillReadTimeoutSeconds = 4100;

// The channel lives in the stream object's extension, so the pointer is there before
// CamFwOpenStream has filled the channel in. The signature tells whether it is in use.
CAMFW_CHANNEL_EXTENSION* ChannelOf(PHW_STREAM_REQUEST_BLOCK srb)
{
    return static_cast<CAMFW_CHANNEL_EXTENSION*>(srb->StreamObject->HwStreamExtension);
}

// Each SRB brings its own extension, so queueing a read needs no allocation. Control requests use
// the same extension as their queue link. It goes away with the SRB, so nothing may touch it after
// completion.
CAMFW_READ_EXTENSION* ReadOf(PHW_STREAM_REQUEST_BLOCK srb)
{
    return static_cast<CAMFW_READ_EXTENSION*>(srb->SRBExtension);
}

// The video-info header of a format, when the format is long enough to hold
// it and its bitmap header; else null.
const KS_VIDEOINFOHEADER* VideoInfoOf(const KSDATAFORMAT* format, ULONG* copySize)
{
    // The fixed part must be there before biSize can be read from it.
    if (format == nullptr || format->FormatSize < sizeof(KS_DATAFORMAT_VIDEOINFOHEADER)) return nullptr;
    const auto* video = &reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(format)->VideoInfoHeader;
    const ULONG bitmap = video->bmiHeader.biSize;
    // biSize is used later as a copy and compare length, so it must cover at least the base bitmap
    // header.
    if (bitmap < sizeof(KS_BITMAPINFOHEADER)) return nullptr;
    // The size runs up to the end of the bitmap header as biSize gives it. With biSize 40 it is 48
    // + 40 = 88 bytes, and the format must then have at least 64 + 88 = 152.
    const ULONG size = static_cast<ULONG>(offsetof(KS_VIDEOINFOHEADER, bmiHeader)) + bitmap;
    if (format->FormatSize < sizeof(KSDATAFORMAT) + size) return nullptr;
    *copySize = size;
    return video;
}

KS_VIDEOINFOHEADER* CopyVideoInfo(const KS_VIDEOINFOHEADER* video, ULONG size)
{
    // The caller owns the copy and frees it with the same tag. Null means that the pool gave no
    // memory.
    auto* copy = static_cast<KS_VIDEOINFOHEADER*>(ExAllocatePoolWithTag(NonPagedPool, size, CAMFW_POOL_TAG));
    if (copy != nullptr) RtlCopyMemory(copy, video, size);
    return copy;
}

ULONG ImageSize(const CAMFW_CHANNEL_EXTENSION* channel)
{
    // A channel without a format counts as having pictures of 0 bytes, so callers need no null
    // check of their own.
    return channel->VideoInfoHeader != nullptr ? channel->VideoInfoHeader->bmiHeader.biSizeImage : 0;
}

VOID FreeRawBuffer(CAMFW_CHANNEL_EXTENSION* channel, CAMFW_READ_EXTENSION* read)
{
    // RawBuffer belongs to the framework only when QueueRead allocated it. With NoRawProcessing it
    // points into the caller's own data buffer, which must not go back to the pool, and a bulk
    // read has none.
    if (!channel->NoRawProcessing && channel->DataPipeType != CAMFW_PIPE_BULK && read->RawBuffer != nullptr) {
        ExFreePoolWithTag(read->RawBuffer, CAMFW_POOL_TAG);
    }
    // Clearing the pointer makes a second call for the same read free nothing.
    read->RawBuffer = nullptr;
}

// The read must already be off every list and out of CurrentRead, else another path could complete
// it a second time. The raw buffer goes first, because the read may not be touched once its SRB is
// completed.
VOID CompleteCancelled(CAMFW_CHANNEL_EXTENSION* channel, CAMFW_READ_EXTENSION* read)
{
    FreeRawBuffer(channel, read);
    PHW_STREAM_REQUEST_BLOCK srb = read->Srb;
    srb->CommandData.DataBufferArray->DataUsed = 0;
    srb->ActualBytesTransferred = 0;
    CamFwCompleteStreamSrb(srb, STATUS_CANCELLED);
}

// Completes every read still pending on the channel with STATUS_CANCELLED.
VOID CancelPendingReads(CAMFW_CHANNEL_EXTENSION* channel)
{
    for (;;) {
        KIRQL old;
        // The lock covers only the removal of one read. Completion calls into the class driver and
        // so runs after the release, and the list is looked at afresh on each turn.
        KeAcquireSpinLock(&channel->PendingReadsLock, &old);
        CAMFW_READ_EXTENSION* read = nullptr;
        if (!IsListEmpty(&channel->PendingReads)) {
            read = CONTAINING_RECORD(RemoveHeadList(&channel->PendingReads), CAMFW_READ_EXTENSION, ListEntry);
        }
        KeReleaseSpinLock(&channel->PendingReadsLock, old);
        if (read == nullptr) return;
        CompleteCancelled(channel, read);
    }
}

// STATUS_PENDING means that the queue now holds the read and another thread may complete it at any
// moment. With any other status the read was not queued and the caller completes the SRB.
NTSTATUS QueueRead(CAMFW_CHANNEL_EXTENSION* channel, CAMFW_READ_EXTENSION* read, PKSSTREAM_HEADER header)
{
    if (channel->RawFrameLength == 0) return STATUS_INSUFFICIENT_RESOURCES;
    if (channel->DataPipeType == CAMFW_PIPE_BULK) {
        read->RawBuffer = nullptr;
        read->RawBufferSize = channel->RawFrameLength;
        read->RawFrameLength = channel->RawFrameLength;
    } else if (channel->NoRawProcessing) {
        // The raw frame goes straight into the caller's buffer here, so a picture must be at least
        // as large as a raw frame. With a raw frame of 153600 bytes and biSizeImage 115200 the
        // read is refused. ReceiveData has already checked FrameExtent against the picture size.
        if (ImageSize(channel) < channel->RawFrameLength) return STATUS_INSUFFICIENT_RESOURCES;
        read->RawBuffer = static_cast<PUCHAR>(header->Data);
        read->RawBufferSize = header->FrameExtent;
    } else {
        read->RawBuffer =
            static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, channel->RawFrameLength, CAMFW_POOL_TAG));
        if (read->RawBuffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        read->RawBufferSize = channel->RawFrameLength;
    }
    // This must be the last step that touches the read. Reads join at the tail and
    // CancelPendingReads takes them from the head, so they leave in order of arrival.
    ExInterlockedInsertTailList(&channel->PendingReads, &read->ListEntry, &channel->PendingReadsLock);
    return STATUS_PENDING;
}

NTSTATUS BulkWriteDone(PVOID, PVOID context, NTSTATUS status);

NTSTATUS ReceiveData(CAMFW_CHANNEL_EXTENSION* channel, PHW_STREAM_REQUEST_BLOCK srb)
{
    CAMFW_DEVICE_EXTENSION* device = channel->Device;
    CAMFW_READ_EXTENSION* read = ReadOf(srb);
    PKSSTREAM_HEADER header = srb->CommandData.DataBufferArray;
    switch (srb->Command) {
    case SRB_READ_DATA: {
        // A read on a stopped stream succeeds at once with no data. This test comes before the
        // parameter checks, so here the header may be null.
        if (channel->State == KSSTATE_STOP) {
            if (header != nullptr) header->DataUsed = 0;
            return STATUS_SUCCESS;
        }
        if (device->SurpriseRemoved) return STATUS_CANCELLED;
        if (header == nullptr || srb->NumberOfBuffers == 0) return STATUS_INVALID_PARAMETER;
        // Clearing the extension drops whatever an earlier use left in it, such as an old
        // RawBuffer pointer or list links.
        RtlZeroMemory(read, sizeof *read);
        read->Signature = CAMFW_READ_SIGNATURE;
        read->Irp = srb->Irp;
        read->Srb = srb;
        read->StreamNumber = channel->StreamNumber;
        read->Channel = channel;
        // Both pins deliver whole pictures of the format's size: a shorter
        // buffer would be written past.
        if (header->Data == nullptr || header->FrameExtent < ImageSize(channel)) return STATUS_INSUFFICIENT_RESOURCES;
        // TimeoutCounter is the running value and TimeoutOriginal the one it is reloaded from, so
        // both need the same start.
        srb->TimeoutOriginal = srb->TimeoutCounter =
            channel->StreamNumber == CAMFW_VIDEO_STREAM ? kCaptureReadTimeoutSeconds : kStillReadTimeoutSeconds;
        read->TimeoutOriginal = srb->TimeoutOriginal;
        return QueueRead(channel, read, header);
    }
    case SRB_WRITE_DATA: {
        if (channel->StreamNumber != CAMFW_STILL_STREAM) return STATUS_NOT_IMPLEMENTED;
        // -1 stands for no pipe found, as 0 is a valid index. The loop does not stop at a match,
        // so the last bulk OUT pipe wins: with such pipes at 1 and 3 it takes 3.
        LONG bulkOut = -1;
        for (ULONG i = 0; i < device->PipeCount; ++i) {
            if (device->Pipes[i].PipeType == CAMFW_PIPE_BULK && !device->Pipes[i].DirectionIn) bulkOut = static_cast<LONG>(i);
        }
        if (bulkOut < 0) return STATUS_NOT_IMPLEMENTED;
        if (header == nullptr || header->Data == nullptr || header->DataUsed == 0) return STATUS_INVALID_PARAMETER;
        RtlZeroMemory(read, sizeof *read);
        read->Signature = CAMFW_READ_SIGNATURE;
        read->Irp = srb->Irp;
        read->Srb = srb;
        read->StreamNumber = channel->StreamNumber;
        read->Channel = channel;
        // The camera layer gets the address of this local copy. What it writes there does not
        // change the transfer, which takes its length from the header.
        ULONG length = header->DataUsed;
        device->DeviceData.CamNewVideoFrameEx(CamFwCameraContext(device), CamFwFrameContext(read),
                                              channel->StreamNumber, &length);
        // The SRB travels as the context, so BulkWriteDone can complete it. After a successful
        // start the caller gets STATUS_PENDING and must leave the SRB alone.
        NTSTATUS status = CamFwStartBulkTransfer(device, nullptr, nullptr, static_cast<ULONG>(bulkOut), header->Data,
                                                 header->DataUsed, BulkWriteDone, srb, FALSE);
        return NT_SUCCESS(status) ? STATUS_PENDING : status;
    }
    default:
        return STATUS_NOT_IMPLEMENTED;
    }
}

NTSTATUS BulkWriteDone(PVOID, PVOID context, NTSTATUS status)
{
    auto* srb = static_cast<PHW_STREAM_REQUEST_BLOCK>(context);
    // STATUS_MORE_PROCESSING_REQUIRED is no failure of the transfer, so the writer sees it as
    // success. Other statuses pass through unchanged.
    CamFwCompleteStreamSrb(srb, status == STATUS_MORE_PROCESSING_REQUIRED ? STATUS_SUCCESS : status);
    return STATUS_SUCCESS;
}

// The camera layer sees a request first: it claims one by setting a status
// other than STATUS_PENDING, which the framework then completes.
bool CameraClaims(PHW_RECEIVE_STREAM_CONTROL_SRB handler, PHW_STREAM_REQUEST_BLOCK srb)
{
    if (handler == nullptr) return false;
    // The status is preset so that a value left over from before cannot pass for a claim. A
    // handler that leaves it alone hands the request on to the framework.
    srb->Status = STATUS_PENDING;
    handler(srb);
    return srb->Status != STATUS_PENDING;
}

NTSTATUS SetState(CAMFW_CHANNEL_EXTENSION* channel, KSSTATE state)
{
    CAMFW_DEVICE_EXTENSION* device = channel->Device;
    NTSTATUS status = STATUS_SUCCESS;
    // A virtual still pin has no data flow of its own and lives on the video stream's packets.
    // Without an open video channel no state change is accepted, not even a stop.
    if (channel->StreamNumber == CAMFW_STILL_STREAM && channel->VirtualStill &&
        device->Channels[CAMFW_VIDEO_STREAM] == nullptr) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        switch (state) {
        case KSSTATE_STOP:
            // The Streaming flag makes a repeated stop harmless, and likewise a repeated run
            // below. Going from run to pause leaves the channel streaming.
            if (channel->Streaming) status = CamFwStopChannel(channel);
            break;
        case KSSTATE_ACQUIRE:
            break;
        case KSSTATE_PAUSE:
            // Only the way up from stop or acquire starts a new count. A pause that follows a run
            // keeps the numbers, so picture numbering goes on when the stream runs again.
            if (channel->State == KSSTATE_STOP || channel->State == KSSTATE_ACQUIRE) {
                channel->FrameInfo.PictureNumber = 0;
                channel->FrameInfo.DropCount = 0;
                channel->FrameInfo.dwFrameFlags = 0;
                InterlockedExchange64(&channel->FramesCaptured, 0);
                channel->FirstFrame = TRUE;
            }
            break;
        case KSSTATE_RUN:
            if (!channel->Streaming) status = CamFwStartChannel(channel);
            break;
        default:
            status = STATUS_NOT_IMPLEMENTED;
            break;
        }
    }
    channel->State = state;
    return status;
}

NTSTATUS GetStreamProperty(CAMFW_CHANNEL_EXTENSION* channel, PHW_STREAM_REQUEST_BLOCK srb)
{
    PSTREAM_PROPERTY_DESCRIPTOR info = srb->CommandData.PropertyInfo;
    const KSPROPERTY* property = info->Property;
    if (property->Set == KSPROPSETID_Connection && property->Id == KSPROPERTY_CONNECTION_ALLOCATORFRAMING) {
        // The frame size comes from the stored format, so without one there is no answer to give.
        if (channel->VideoInfoHeader == nullptr || info->PropertyOutputSize < sizeof(KSALLOCATOR_FRAMING)) {
            return STATUS_INVALID_PARAMETER;
        }
        auto* framing = static_cast<KSALLOCATOR_FRAMING*>(info->PropertyInfo);
        RtlZeroMemory(framing, sizeof *framing);
        framing->RequirementsFlags = KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY |
                                     KSALLOCATOR_REQUIREMENTF_INPLACE_MODIFIER |
                                     KSALLOCATOR_REQUIREMENTF_PREFERENCES_ONLY;
        framing->PoolType = PagedPool;
        // The video pin asks for 5 buffers so that reads can wait while one is being filled. A
        // still pin asks for one.
        framing->Frames = channel->StreamNumber == CAMFW_VIDEO_STREAM ? 5 : 1;
        framing->FrameSize = ImageSize(channel);
        srb->ActualBytesTransferred = sizeof(KSALLOCATOR_FRAMING);
        return STATUS_SUCCESS;
    }
    if (property->Set == PROPSETID_VIDCAP_DROPPEDFRAMES && property->Id == KSPROPERTY_DROPPEDFRAMES_CURRENT &&
        channel->StreamNumber == CAMFW_VIDEO_STREAM) {
        if (info->PropertyOutputSize < sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S)) return STATUS_INVALID_PARAMETER;
        auto* dropped = static_cast<KSPROPERTY_DROPPEDFRAMES_CURRENT_S*>(info->PropertyInfo);
        // These are the figures CamFwCompleteReadSrb stored with the last timed read, not a fresh
        // count. Without a master clock they stay as the last reset left them. AverageFrameSize is
        // the format's picture size, not a measured mean.
        dropped->PictureNumber = channel->FrameInfo.PictureNumber;
        dropped->DropCount = channel->FrameInfo.DropCount;
        dropped->AverageFrameSize = ImageSize(channel);
        srb->ActualBytesTransferred = sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S);
        return STATUS_SUCCESS;
    }
    return STATUS_NOT_IMPLEMENTED;
}

// CamFwReceiveCtrlPacket calls this for one request of a stream at a time, so a state change needs
// no lock against another one on the same stream. The SRB is completed on both paths and may not
// be used afterwards.
VOID ProcessControl(PHW_STREAM_REQUEST_BLOCK srb)
{
    CAMFW_CHANNEL_EXTENSION* channel = ChannelOf(srb);
    if (CameraClaims(channel->CamControlHandler, srb)) {
        CamFwCompleteStreamSrb(srb, srb->Status);
        return;
    }
    NTSTATUS status;
    switch (srb->Command) {
    case SRB_GET_STREAM_STATE:
        srb->CommandData.StreamState = channel->State;
        srb->ActualBytesTransferred = sizeof(KSSTATE);
        // The state is returned in either case. The special status in pause tells the caller that
        // a live source delivers no data before it runs, so it does not wait for a first picture.
        status = channel->State == KSSTATE_PAUSE ? STATUS_NO_DATA_DETECTED : STATUS_SUCCESS;
        break;
    case SRB_SET_STREAM_STATE:
        status = SetState(channel, srb->CommandData.StreamState);
        break;
    case SRB_GET_STREAM_PROPERTY:
        status = GetStreamProperty(channel, srb);
        break;
    case SRB_INDICATE_MASTER_CLOCK:
        // Only the video stream keeps the clock. A still channel's MasterClock stays null, and its
        // pictures therefore go out without valid time stamps.
        channel->MasterClock =
            channel->StreamNumber == CAMFW_VIDEO_STREAM ? srb->CommandData.MasterClockHandle : nullptr;
        status = STATUS_SUCCESS;
        break;
    default:
        status = STATUS_NOT_IMPLEMENTED;
        break;
    }
    CamFwCompleteStreamSrb(srb, status);
}

// The still reads the video stream's packets were filling, or that wait for
// the frame thread, leave with their channel.
VOID TakeBackStillReads(CAMFW_DEVICE_EXTENSION* device, CAMFW_CHANNEL_EXTENSION* still)
{
    LIST_ENTRY taken;
    InitializeListHead(&taken);
    KIRQL old;
    // CurrentReadLock is taken first and FrameListLock inside it. The first already raises the
    // IRQL, so the inner one can use the DPC-level form. Code that needs both must keep this
    // order, or two threads can block each other.
    KeAcquireSpinLock(&device->CurrentReadLock, &old);
    if (still->CurrentRead != nullptr) {
        // The current read is on no list, so its ListEntry is free to link it here.
        InsertTailList(&taken, &still->CurrentRead->ListEntry);
        still->CurrentRead = nullptr;
    }
    KeAcquireSpinLockAtDpcLevel(&device->FrameListLock);
    for (PLIST_ENTRY entry = device->FrameList.Flink; entry != &device->FrameList;) {
        // The successor is fetched first, because moving the entry to the other list overwrites
        // its links.
        PLIST_ENTRY next = entry->Flink;
        auto* read = CONTAINING_RECORD(entry, CAMFW_READ_EXTENSION, ListEntry);
        if (read->Channel == still) {
            RemoveEntryList(entry);
            InsertTailList(&taken, entry);
            // The frame semaphore keeps its count: the frame thread finds
            // nothing for it and waits again.
        }
        entry = next;
    }
    // The channel disappears under the same locks that guard its reads, so code that looks it up
    // while holding one of them cannot hand it a new read after the sweep.
    device->Channels[CAMFW_STILL_STREAM] = nullptr;
    KeReleaseSpinLockFromDpcLevel(&device->FrameListLock);
    KeReleaseSpinLock(&device->CurrentReadLock, old);
    // The reads are now on a private list, so they can be completed without a lock held.
    while (!IsListEmpty(&taken)) {
        CompleteCancelled(still, CONTAINING_RECORD(RemoveHeadList(&taken), CAMFW_READ_EXTENSION, ListEntry));
    }
}

}  // namespace

// The class driver owns the SRB again after this call, together with its extension. Callers must
// have finished with both.
VOID CamFwCompleteStreamSrb(PHW_STREAM_REQUEST_BLOCK srb, NTSTATUS status)
{
    srb->Status = status;
    StreamClassStreamNotification(StreamRequestComplete, srb->StreamObject, srb);
}

NTSTATUS CamFwOpenStream(PHW_STREAM_REQUEST_BLOCK srb)
{
    auto* device = static_cast<CAMFW_DEVICE_EXTENSION*>(srb->HwDeviceExtension);
    PHW_STREAM_OBJECT object = srb->StreamObject;
    const ULONG number = object->StreamNumber;
    auto* channel = static_cast<CAMFW_CHANNEL_EXTENSION*>(object->HwStreamExtension);
    // Each stream can be open only once. The channel pointer and the open count are both checked,
    // since the pointer is set during preparation and the count only when the open has succeeded.
    if (number >= device->NumberOfStreams || number >= CAMFW_MAX_STREAMS || device->Channels[number] != nullptr ||
        device->OpenCount[number] != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG videoInfoSize = 0;
    const KS_VIDEOINFOHEADER* videoInfo = VideoInfoOf(srb->CommandData.OpenFormat, &videoInfoSize);
    if (videoInfo == nullptr) return STATUS_INVALID_PARAMETER;

    LONG virtualStill = 0;
    // A multiplexed still stream takes its pictures from the video stream, so video must be opened
    // first.
    if (number == CAMFW_STILL_STREAM && device->StillMultiplexed) {
        CAMFW_CHANNEL_EXTENSION* video = device->Channels[CAMFW_VIDEO_STREAM];
        if (video == nullptr) return STATUS_INVALID_PARAMETER;
        // With this flag both streams must use the same bitmap header, byte for byte: a 640 by 480
        // still on a 320 by 240 video is refused. The sizes are compared first, so the memory
        // compare stays within both headers.
        if ((device->ControlFlags & USBCAMD_CamControlFlag_AssociatedFormat) != 0 &&
            (video->VideoInfoHeader == nullptr ||
             video->VideoInfoHeader->bmiHeader.biSize != videoInfo->bmiHeader.biSize ||
             !RtlEqualMemory(&video->VideoInfoHeader->bmiHeader, &videoInfo->bmiHeader, videoInfo->bmiHeader.biSize))) {
            return STATUS_INVALID_PARAMETER;
        }
        virtualStill = 1;
    }

    KeWaitForSingleObject(&device->ChannelSemaphore, Executive, KernelMode, FALSE, nullptr);
    // A channel that is still prepared holds resources, and the zeroing below would lose track of
    // them.
    if (channel->Signature == CAMFW_CHANNEL_SIGNATURE && channel->Prepared) {
        KeReleaseSemaphore(&device->ChannelSemaphore, 0, 1, FALSE);
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    RtlZeroMemory(channel, sizeof *channel);
    channel->Signature = CAMFW_CHANNEL_SIGNATURE;
    channel->Device = device;
    channel->StreamObject = object;
    channel->StreamNumber = static_cast<UCHAR>(number);
    channel->VirtualStill = virtualStill;
    // Each stream has its own bit in ControlFlags: stream 0 tests the value 1 and stream 1 the
    // value 2.
    channel->NoRawProcessing = (device->ControlFlags & (1u << number)) != 0;
    // -1 means no pipe chosen yet, since 0 is a valid pipe index.
    channel->SyncPipe = -1;
    channel->DataPipe = -1;
    channel->State = KSSTATE_STOP;
    InitializeListHead(&channel->PendingReads);
    KeInitializeSpinLock(&channel->PendingReadsLock);
    KeInitializeEvent(&channel->IdleEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&channel->StopEvent, NotificationEvent, FALSE);
    KeInitializeTimer(&channel->Timer);
    channel->VideoInfoHeader = CopyVideoInfo(videoInfo, videoInfoSize);
    KeReleaseSemaphore(&device->ChannelSemaphore, 0, 1, FALSE);
    if (channel->VideoInfoHeader == nullptr) return STATUS_INSUFFICIENT_RESOURCES;

    // The engine finds the channel through the device while it prepares.
    device->Channels[number] = channel;
    NTSTATUS status = CamFwPrepareChannel(channel, srb->CommandData.OpenFormat);
    if (!NT_SUCCESS(status)) {
        // The failed open is undone, so that a later one finds the slot free. The caller sees
        // STATUS_INVALID_PARAMETER whatever the engine reported.
        device->Channels[number] = nullptr;
        ExFreePoolWithTag(channel->VideoInfoHeader, CAMFW_POOL_TAG);
        channel->VideoInfoHeader = nullptr;
        channel->Signature = 0;
        return STATUS_INVALID_PARAMETER;
    }

    // The camera layer's handlers are kept for CameraClaims and the framework's own put in their
    // place. This happens only after a successful preparation, so a failed open leaves the stream
    // object's handlers as they were.
    channel->CamDataHandler = object->ReceiveDataPacket;
    channel->CamControlHandler = object->ReceiveControlPacket;
    object->ReceiveDataPacket = CamFwReceiveDataPacket;
    object->ReceiveControlPacket = CamFwReceiveCtrlPacket;
    object->HwClockObject = {};
    object->Dma = FALSE;
    object->Pio = TRUE;
    // This asks for room behind each stream header, where CamFwCompleteReadSrb writes the frame
    // information.
    object->StreamHeaderMediaSpecific = sizeof(KS_FRAME_INFO);
    device->OpenCount[number] = 1;
    return STATUS_SUCCESS;
}

NTSTATUS CamFwCloseStream(PHW_STREAM_REQUEST_BLOCK srb)
{
    auto* device = static_cast<CAMFW_DEVICE_EXTENSION*>(srb->HwDeviceExtension);
    auto* channel = static_cast<CAMFW_CHANNEL_EXTENSION*>(srb->StreamObject->HwStreamExtension);
    const ULONG number = channel->StreamNumber;
    if (channel->Signature != CAMFW_CHANNEL_SIGNATURE || device->Channels[number] != channel) {
        return STATUS_INVALID_PARAMETER;
    }
    // The stream is stopped before its resources are released, and only then are the reads taken
    // back, so that no running transfer is still filling them.
    if (channel->Streaming) CamFwStopChannel(channel);
    if (channel->Prepared) CamFwUnprepareChannel(channel);
    if (channel->VirtualStill) {
        TakeBackStillReads(device, channel);
    } else {
        KIRQL old;
        // Whoever swaps CurrentRead to null under this lock owns the read. A cancel at the same
        // moment finds it gone and does not complete it again.
        KeAcquireSpinLock(&device->CurrentReadLock, &old);
        CAMFW_READ_EXTENSION* current = channel->CurrentRead;
        channel->CurrentRead = nullptr;
        KeReleaseSpinLock(&device->CurrentReadLock, old);
        if (current != nullptr) CompleteCancelled(channel, current);
    }
    CancelPendingReads(channel);
    // -1 is the idle value of the counter. The channel must stay intact until it is reached, so
    // the wait comes before the format is freed. The thread sleeps in steps of 2 ms and therefore
    // has to run at PASSIVE_LEVEL.
    while (device->ResetCounter[number] != -1) {
        LARGE_INTEGER step = CamFwRelativeMs(2);
        KeDelayExecutionThread(KernelMode, FALSE, &step);
    }
    if (channel->VideoInfoHeader != nullptr) ExFreePoolWithTag(channel->VideoInfoHeader, CAMFW_POOL_TAG);
    channel->VideoInfoHeader = nullptr;
    device->Channels[number] = nullptr;
    device->OpenCount[number] = 0;
    // From here on a late cancel stops at its signature check.
    channel->Signature = 0;
    // If the device was removed while streams were open, the last close finishes the removal. With
    // one stream still open nothing happens here.
    if (device->Channels[0] == nullptr && device->Channels[1] == nullptr && device->DeviceState == CAMFW_DEVICE_REMOVED) {
        CamFwRemoveDevice(device);
    }
    return STATUS_SUCCESS;
}

namespace {

VOID CamFwReceiveDataPacketUnguarded(PHW_STREAM_REQUEST_BLOCK srb)
{
    CAMFW_CHANNEL_EXTENSION* channel = ChannelOf(srb);
    if (CameraClaims(channel->CamDataHandler, srb)) {
        CamFwCompleteStreamSrb(srb, srb->Status);
        return;
    }
    NTSTATUS status = ReceiveData(channel, srb);
    // On STATUS_PENDING the SRB may already have been completed by another thread, so it is not
    // touched again.
    if (status != STATUS_PENDING) CamFwCompleteStreamSrb(srb, status);
}

}  // namespace

// No exception leaves the routine (kernel/entry.h).
VOID CamFwReceiveDataPacket(PHW_STREAM_REQUEST_BLOCK srb)
{
    kernel::GuardRequest("CamFwReceiveDataPacket", srb, [&] { CamFwReceiveDataPacketUnguarded(srb); });
}

VOID CamFwReceiveCtrlPacket(PHW_STREAM_REQUEST_BLOCK srb)
{
    CAMFW_CHANNEL_EXTENSION* channel = ChannelOf(srb);
    CAMFW_DEVICE_EXTENSION* device = channel->Device;
    const ULONG number = channel->StreamNumber;
    CAMFW_READ_EXTENSION* link = ReadOf(srb);
    KIRQL old;
    KeAcquireSpinLock(&device->ControlQueueLock, &old);
    // The flag and the queue are kept per stream, so a slow video request does not hold up the
    // still stream. If B arrives while A is being processed, B is queued and its thread returns at
    // once. A's thread then takes B before it clears the flag.
    if (device->ControlInWork[number]) {
        // The thread in work handles it after its own, in order.
        link->Srb = srb;
        InsertTailList(&device->ControlQueue[number], &link->ListEntry);
        KeReleaseSpinLock(&device->ControlQueueLock, old);
        return;
    }
    device->ControlInWork[number] = 1;
    KeReleaseSpinLock(&device->ControlQueueLock, old);
    for (;;) {
        // No exception leaves a request (kernel/entry.h): the queue goes on.
        kernel::GuardRequest("CamFwReceiveCtrlPacket", srb, [&] { ProcessControl(srb); });
        // The empty test and the clearing of the flag share one lock hold. Otherwise a request
        // queued between the two would find a thread in work that is about to leave, and nobody
        // would process it.
        KeAcquireSpinLock(&device->ControlQueueLock, &old);
        if (IsListEmpty(&device->ControlQueue[number])) {
            device->ControlInWork[number] = 0;
            KeReleaseSpinLock(&device->ControlQueueLock, old);
            return;
        }
        srb = CONTAINING_RECORD(RemoveHeadList(&device->ControlQueue[number]), CAMFW_READ_EXTENSION, ListEntry)->Srb;
        KeReleaseSpinLock(&device->ControlQueueLock, old);
    }
}

// The read must already be off its list and out of CurrentRead. The header is filled in first,
// then the raw buffer is released, and the completion comes last because it gives up both read and
// header.
VOID CamFwCompleteReadSrb(CAMFW_CHANNEL_EXTENSION* channel, CAMFW_READ_EXTENSION* read, NTSTATUS status,
                          ULONG bytesReturned)
{
    PHW_STREAM_REQUEST_BLOCK srb = read->Srb;
    PKSSTREAM_HEADER header = srb->CommandData.DataBufferArray;
    const LONGLONG duration = channel->VideoInfoHeader != nullptr ? channel->VideoInfoHeader->AvgTimePerFrame : 0;
    // The reported length never exceeds the buffer: 115200 bytes returned for an extent of 100000
    // give 100000.
    header->DataUsed = bytesReturned < header->FrameExtent ? bytesReturned : header->FrameExtent;
    header->PresentationTime.Numerator = 1;
    header->PresentationTime.Denominator = 1;
    header->Duration = duration;
    header->PresentationTime.Time = 0;
    // A cancelled read carries no picture, so it must not move the last presentation time or the
    // drop count.
    if (channel->StreamNumber == CAMFW_VIDEO_STREAM && channel->MasterClock != nullptr && status != STATUS_CANCELLED) {
        HW_TIME_CONTEXT time{};
        time.HwDeviceExtension = channel->Device;
        time.HwStreamObject = channel->StreamObject;
        time.Function = TIME_GET_STREAM_TIME;
        StreamClassQueryMasterClockSync(channel->MasterClock, &time);
        LONGLONG now = static_cast<LONGLONG>(time.Time);
        // Time stamps must rise from frame to frame. With a last time of 1000000, a duration of
        // 333333 and a clock at 900000, the frame gets 1333333. The first frame is exempt, because
        // the stored time may come from an earlier run.
        if (read->FramesCaptured != 1 && now <= channel->LastPresentationTime) {
            now = channel->LastPresentationTime + duration;
        }
        channel->LastPresentationTime = now;
        // A format without a frame duration gives no drop count.
        LONGLONG dropped = 0;
        // The clock tells how many frames were due, and the captured ones are taken off. At time
        // 3333330 with a duration of 333333, 10 frames were due; with 7 captured, 3 count as
        // dropped and the picture number is 10.
        if (duration > 0 && now >= duration) dropped = now / duration - read->FramesCaptured;
        // More frames than were due, as from a device running slightly fast, count as no drop.
        if (dropped < 0) dropped = 0;
        channel->FrameInfo.DropCount = dropped;
        channel->FrameInfo.PictureNumber = read->FramesCaptured + dropped;
        header->PresentationTime.Time = now;
    }
    // Flags that are already set are kept. Otherwise the picture is marked as one that can be
    // decoded by itself.
    if (header->OptionsFlags == 0) header->OptionsFlags = KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT;
    constexpr ULONG kTimed = KSSTREAM_HEADER_OPTIONSF_TIMEVALID | KSSTREAM_HEADER_OPTIONSF_DURATIONVALID;
    if (channel->MasterClock != nullptr) {
        header->OptionsFlags |= kTimed;
    } else {
        header->OptionsFlags &= ~kTimed;
    }
    // The frame information goes directly behind the header, and only when the header's own Size
    // says that there is room for it.
    if (channel->StreamNumber == CAMFW_VIDEO_STREAM && header->Size >= sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO)) {
        channel->FrameInfo.ExtendedHeaderSize = sizeof(KS_FRAME_INFO);
        RtlCopyMemory(header + 1, &channel->FrameInfo, sizeof(KS_FRAME_INFO));
    }
    FreeRawBuffer(channel, read);
    srb->ActualBytesTransferred = header->DataUsed;
    CamFwCompleteStreamSrb(srb, status);
}

namespace {

VOID CamFwCancelPacketUnguarded(PHW_STREAM_REQUEST_BLOCK srb)
{
    // Only stream requests have a channel and a read to look for.
    if ((srb->Flags & SRB_HW_FLAGS_STREAM_REQUEST) == 0 || srb->StreamObject == nullptr) return;
    CAMFW_CHANNEL_EXTENSION* channel = ChannelOf(srb);
    if (channel->Signature != CAMFW_CHANNEL_SIGNATURE) return;
    CAMFW_DEVICE_EXTENSION* device = channel->Device;
    CAMFW_READ_EXTENSION* read = ReadOf(srb);
    bool found = false;
    KIRQL old;
    // The lock order is CurrentReadLock, then PendingReadsLock. Holding the outer one throughout
    // keeps a read from being missed while it moves from the pending list to CurrentRead under
    // that lock.
    KeAcquireSpinLock(&device->CurrentReadLock, &old);
    if (channel->CurrentRead == read) {
        channel->CurrentRead = nullptr;
        found = true;
    } else {
        KeAcquireSpinLockAtDpcLevel(&channel->PendingReadsLock);
        // The list is searched by address instead of unlinking the entry directly, as the SRB may
        // be a control request or a read that has already left the list.
        for (PLIST_ENTRY entry = channel->PendingReads.Flink; entry != &channel->PendingReads; entry = entry->Flink) {
            if (entry == &read->ListEntry) {
                RemoveEntryList(entry);
                found = true;
                break;
            }
        }
        KeReleaseSpinLockFromDpcLevel(&channel->PendingReadsLock);
    }
    KeReleaseSpinLock(&device->CurrentReadLock, old);
    // A request in neither place is in the hands of another path, which completes it.
    if (!found) return;
    // A bulk stream's read is never being filled: its frame comes into the
    // channel's own buffer and a read takes it only once it is whole. So a
    // cancelled read leaves the stream alone; the frame goes to the next.
    CompleteCancelled(channel, read);
}

}  // namespace

// No exception leaves the routine (kernel/entry.h).
VOID CamFwCancelPacket(PHW_STREAM_REQUEST_BLOCK srb)
{
    kernel::GuardRoutine("CamFwCancelPacket", [&] { CamFwCancelPacketUnguarded(srb); });
}

namespace {

// The class driver counts TimeoutCounter down and calls this when it runs out. The reload gives a
// video read another 9 seconds and a still read another 4100.
VOID CamFwTimeoutPacketUnguarded(PHW_STREAM_REQUEST_BLOCK srb)
{
    // A read waits for as many frames as it takes: the time-out never fails it.
    srb->TimeoutCounter = srb->TimeoutOriginal;
}

}  // namespace

// No exception leaves the routine (kernel/entry.h).
VOID CamFwTimeoutPacket(PHW_STREAM_REQUEST_BLOCK srb)
{
    kernel::GuardRoutine("CamFwTimeoutPacket", [&] { CamFwTimeoutPacketUnguarded(srb); });
}

BOOLEAN USBCAMD_SetVideoFormat(PVOID deviceContext, PHW_STREAM_REQUEST_BLOCK srb)
{
    (void)deviceContext;
    CAMFW_CHANNEL_EXTENSION* channel = ChannelOf(srb);
    const KSDATAFORMAT* format = srb->CommandData.OpenFormat;
    ULONG size = 0;
    const KS_VIDEOINFOHEADER* video = VideoInfoOf(format, &size);
    // VideoInfoOf accepts a null format, so it can run before this test. The specifier must match
    // as well, because length alone does not prove that a video-info header follows.
    if (format == nullptr || format->Specifier != KSDATAFORMAT_SPECIFIER_VIDEOINFO || video == nullptr) {
        srb->Status = STATUS_INVALID_PARAMETER;
        return FALSE;
    }
    // The new copy is made before the old format is given up, so the channel keeps its old one
    // when memory is short. On success srb->Status is left as it was, and TRUE is the answer.
    KS_VIDEOINFOHEADER* copy = CopyVideoInfo(video, size);
    if (copy == nullptr) {
        srb->Status = STATUS_INSUFFICIENT_RESOURCES;
        return FALSE;
    }
    if (channel->VideoInfoHeader != nullptr) ExFreePoolWithTag(channel->VideoInfoHeader, CAMFW_POOL_TAG);
    channel->VideoInfoHeader = copy;
    return TRUE;
}
