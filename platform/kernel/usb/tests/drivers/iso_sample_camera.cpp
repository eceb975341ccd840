// A small stream-class minidriver on USB, for the USB stack's tests and
// benchmarks: it configures the device, selects the alternate setting with
// bandwidth when its one stream opens, keeps two isochronous transfers of 8
// packets in flight while the stream runs, finds each picture by the header
// its first packet carries (tests/sample_device.h), fills the oldest read
// with it, and completes the read stamped by the master clock. On surprise
// removal every read it holds completes at once.
#include <cstring>

#include "kernel/kernel.h"
#include "kernel/ks_media.h"
#include "kernel/stream_class.h"
#include "usb/usb.h"

namespace {

constexpr ULONG kTag = MAKE_POOL_TAG('S', 'm', 'p', 'C');
constexpr LONG kWidth = 64;
constexpr LONG kHeight = 48;
// YUY2 takes two bytes a pixel, so a picture is 64 * 48 * 2 = 6144 bytes. FinishPicture runs once
// this many have been stored.
constexpr ULONG kPicture = kWidth * kHeight * 2;
constexpr ULONG kPackets = 8;
// With its 4-byte header a picture is 6148 bytes, or 12 full packets and 4 bytes more. A transfer
// holds 8 packets, so a picture spans more than one and its state has to live in Device.
constexpr ULONG kPacketSize = 512;
// In units of 100 ns: about 33.3 ms, or 30 pictures a second.
constexpr LONGLONG kFrameInterval = 333333;
constexpr DWORD kYuy2 = MAKEFOURCC('Y', 'U', 'Y', '2');

// Lives in the SRB's own extension, sized by PerRequestExtensionSize in DriverEntry, so queueing a
// read allocates nothing and cannot fail.
struct Read {
    LIST_ENTRY link;
    PHW_STREAM_REQUEST_BLOCK srb;
};

struct Device;

// One IRP, URB and buffer that travel together and are reused for each round trip. The structure
// is also the completion routine's context, so it must stay in place until the transfer has been
// counted out of inFlight.
struct Transfer {
    Device* device;
    PIRP irp;
    PURB urb;
    BYTE* buffer;
};

// The per-device extension. SRB_INITIALIZE_DEVICE sets up a few of the fields; the others, such as
// stream and transfers, are expected to start at zero.
struct Device {
    PDEVICE_OBJECT lower;
    PHW_STREAM_OBJECT stream;
    USBD_CONFIGURATION_HANDLE configuration;
    // Replaced by each successful SelectAlternate. Submit and the abort in StopStreaming both read
    // it, so the alternate must not change while transfers are in flight.
    USBD_PIPE_HANDLE pipe;
    KSPIN_LOCK lock;  // guards everything below
    LIST_ENTRY reads;
    PHW_STREAM_REQUEST_BLOCK current;  // the read being filled
    // Bytes stored for the current picture, and so the offset where the next packet goes.
    ULONG filled;
    LONGLONG picture;
    KSSTATE state;
    HANDLE clock;
    // Tells completions not to send their transfer again; StartStreaming clears it.
    bool stopping;
    bool removed;
    // Transfers not yet retired. One that is being sent again stays counted, so the number does
    // not dip between completion and resubmission.
    LONG inFlight;
    KEVENT idle;  // set when no transfer is in flight
    Transfer transfers[2];
};

// Describes a single fixed format: minimum and maximum are equal for both size and frame interval.
// The same record later supplies the answer to SRB_GET_DATA_INTERSECTION.
KS_DATARANGE_VIDEO MakeRange()
{
    KS_DATARANGE_VIDEO range{};
    range.DataRange.FormatSize = sizeof range;
    range.DataRange.SampleSize = kPicture;
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_VIDEO;
    range.DataRange.SubFormat = KsFourccSubtype(kYuy2);
    range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
    range.bFixedSizeSamples = TRUE;
    range.StreamDescriptionFlags = KS_VIDEOSTREAM_CAPTURE;
    range.ConfigCaps.guid = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
    range.ConfigCaps.InputSize = range.ConfigCaps.MinOutputSize = range.ConfigCaps.MaxOutputSize = {kWidth, kHeight};
    range.ConfigCaps.MinFrameInterval = range.ConfigCaps.MaxFrameInterval = kFrameInterval;
    range.VideoInfoHeader.AvgTimePerFrame = kFrameInterval;
    range.VideoInfoHeader.bmiHeader.biSize = sizeof(KS_BITMAPINFOHEADER);
    range.VideoInfoHeader.bmiHeader.biWidth = kWidth;
    range.VideoInfoHeader.bmiHeader.biHeight = kHeight;
    range.VideoInfoHeader.bmiHeader.biPlanes = 1;
    range.VideoInfoHeader.bmiHeader.biBitCount = 16;
    range.VideoInfoHeader.bmiHeader.biCompression = kYuy2;
    range.VideoInfoHeader.bmiHeader.biSizeImage = kPicture;
    return range;
}

KS_DATARANGE_VIDEO g_range = MakeRange();
// The stream information takes an array of general format pointers. The cast works because the
// video range begins with the general part, whose FormatSize gives the length of the whole record.
PKSDATAFORMAT g_formats[] = {reinterpret_cast<PKSDATAFORMAT>(&g_range)};
GUID g_categories[] = {KSCATEGORY_VIDEO, KSCATEGORY_CAPTURE};
KSTOPOLOGY g_topology = {2, g_categories, 0, nullptr, 0, nullptr, nullptr, 0};
GUID g_pinName = PINNAME_VIDEO_CAPTURE;

Device* DeviceOf(PHW_STREAM_REQUEST_BLOCK srb) { return static_cast<Device*>(srb->HwDeviceExtension); }

// For requests that arrive through ReceivePacket. The SRB goes back to the class driver here, so
// it must not be touched afterwards.
void CompleteDevice(PHW_STREAM_REQUEST_BLOCK srb, NTSTATUS status)
{
    srb->Status = status;
    StreamClassDeviceNotification(DeviceRequestComplete, srb->HwDeviceExtension, srb);
}

// The counterpart for requests that arrive through the stream's own two entry points; the
// notification needs the stream object, not the device extension. The SRB is likewise gone after
// the call.
void CompleteStream(PHW_STREAM_REQUEST_BLOCK srb, NTSTATUS status)
{
    srb->Status = status;
    StreamClassStreamNotification(StreamRequestComplete, srb->StreamObject, srb);
}

// Sends a URB down and waits for it (PASSIVE_LEVEL).
NTSTATUS CallUsb(Device* device, PURB urb)
{
    KEVENT done;
    // The event and the status block are on this stack frame, so the function may not return
    // before the request has completed.
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, device->lower, nullptr, 0, nullptr, 0, TRUE,
                                             &done, &iosb);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // This control code has no input or output buffer; the lower driver takes the URB from
    // Argument1.
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
    if (IoCallDriver(device->lower, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    // The final status is read from the block in both cases, since IoCallDriver may have answered
    // just STATUS_PENDING. The I/O manager frees the IRP.
    return iosb.Status;
}

// Switches interface 0 to the given alternate and takes the handle of its first pipe. On failure
// device->pipe keeps its old value. CallUsb waits, so this must run at PASSIVE_LEVEL.
NTSTATUS SelectAlternate(Device* device, UCHAR alternate)
{
    ULONG size = GET_SELECT_INTERFACE_REQUEST_SIZE(1);
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, kTag));
    if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(urb, 0, size);
    UsbBuildSelectInterfaceRequest(urb, static_cast<USHORT>(size), device->configuration, 0, alternate);
    NTSTATUS status = CallUsb(device, urb);
    // The handle is returned inside the URB, so it is copied out before the URB is freed.
    if (NT_SUCCESS(status)) device->pipe = urb->UrbSelectInterface.Interface.Pipes[0].PipeHandle;
    ExFreePoolWithTag(urb, kTag);
    return status;
}

// Reads the device descriptor, then the configuration in two steps, and selects interface 0 at
// alternate 0. No transfer can start before this has stored the configuration handle, which
// SelectAlternate needs.
NTSTATUS StartDevice(Device* device)
{
    USB_DEVICE_DESCRIPTOR descriptor{};
    URB urb{};
    UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                                 &descriptor, nullptr, sizeof descriptor, nullptr);
    NTSTATUS status = CallUsb(device, &urb);
    if (!NT_SUCCESS(status)) return status;
    // The configuration's length is not known beforehand. The fixed head is read first, and its
    // wTotalLength sizes the second, full read.
    USB_CONFIGURATION_DESCRIPTOR head{};
    UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0,
                                 &head, nullptr, sizeof head, nullptr);
    status = CallUsb(device, &urb);
    if (!NT_SUCCESS(status)) return status;
    auto* configuration =
        static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(ExAllocatePoolWithTag(NonPagedPool, head.wTotalLength, kTag));
    if (configuration == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0,
                                 configuration, nullptr, head.wTotalLength, nullptr);
    status = CallUsb(device, &urb);
    PURB select = nullptr;
    if (NT_SUCCESS(status)) {
        // The second entry stays zero and ends the list.
        USBD_INTERFACE_LIST_ENTRY list[2] = {};
        list[0].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(configuration, configuration, 0, 0, -1, -1, -1);
        select = list[0].InterfaceDescriptor != nullptr ? USBD_CreateConfigurationRequestEx(configuration, list) : nullptr;
        // A missing interface and a failed allocation both leave select null and are reported with
        // the same status.
        status = select == nullptr ? STATUS_INSUFFICIENT_RESOURCES : CallUsb(device, select);
        if (NT_SUCCESS(status)) device->configuration = select->UrbSelectConfiguration.ConfigurationHandle;
    }
    // The URB carries the tag of the library function that made it, so it is freed without naming
    // one.
    if (select != nullptr) ExFreePool(select);
    ExFreePoolWithTag(configuration, kTag);
    return status;
}

// Hands the picture being filled to its read. Lock held.
void FinishPicture(Device* device)
{
    PHW_STREAM_REQUEST_BLOCK srb = device->current;
    // Detached before completion, so that a later packet cannot be written into a buffer the
    // driver has given back.
    device->current = nullptr;
    if (srb == nullptr) return;
    KSSTREAM_HEADER* header = srb->CommandData.DataBufferArray;
    header->DataUsed = device->filled;
    header->Duration = kFrameInterval;
    header->OptionsFlags = KSSTREAM_HEADER_OPTIONSF_DURATIONVALID;
    // Without a master clock the read still completes, but TIMEVALID stays clear and the
    // presentation time is not written.
    if (device->clock != nullptr) {
        HW_TIME_CONTEXT time{};
        time.HwDeviceExtension = device;
        time.HwStreamObject = device->stream;
        time.Function = TIME_GET_STREAM_TIME;
        StreamClassQueryMasterClockSync(device->clock, &time);
        header->PresentationTime.Time = static_cast<LONGLONG>(time.Time);
        // A ratio of 1/1 leaves the time in its 100 ns units.
        header->PresentationTime.Numerator = header->PresentationTime.Denominator = 1;
        header->OptionsFlags |= KSSTREAM_HEADER_OPTIONSF_TIMEVALID;
    }
    // The frame information directly follows the stream header. SRB_OPEN_STREAM asks for this room
    // through StreamHeaderMediaSpecific.
    auto* info = reinterpret_cast<KS_FRAME_INFO*>(header + 1);
    info->ExtendedHeaderSize = sizeof(KS_FRAME_INFO);
    info->PictureNumber = device->picture;
    CompleteStream(srb, STATUS_SUCCESS);
}

// Copies one packet's bytes into the picture being filled. Lock held.
void TakePacket(Device* device, const BYTE* data, ULONG length)
{
    // The bytes A5 5A 1E 00 open picture 30: two marker bytes, then the number with its low byte
    // first. The length test comes first because a picture's last packet can be very short.
    if (length >= 4 && data[0] == 0xA5 && data[1] == 0x5A) {
        // A new picture: an unfinished one is lost, its read kept for this one.
        if (device->current == nullptr && !IsListEmpty(&device->reads))
            device->current = CONTAINING_RECORD(RemoveHeadList(&device->reads), Read, link)->srb;
        device->filled = 0;
        device->picture = data[2] | (data[3] << 8);
        // The header is not picture data, so a full first packet adds 508 bytes, not 512.
        data += 4;
        length -= 4;
    }
    PHW_STREAM_REQUEST_BLOCK srb = device->current;
    // With no read waiting at the header, current stays null and the packets are dropped until a
    // later header finds one. A read therefore does not begin in the middle of a picture.
    if (srb == nullptr) return;
    KSSTREAM_HEADER* header = srb->CommandData.DataBufferArray;
    // Both values are unsigned, so they are compared before subtracting; a full buffer gives 0
    // instead of a huge number.
    ULONG room = header->FrameExtent > device->filled ? header->FrameExtent - device->filled : 0;
    ULONG n = length < room ? length : room;
    std::memcpy(static_cast<BYTE*>(header->Data) + device->filled, data, n);
    device->filled += n;
    // For an unbroken picture: 508 + 11 * 512 = 6140 bytes after twelve packets, and the last 4
    // bring it to 6144.
    if (device->filled >= kPicture) FinishPicture(device);
}

NTSTATUS TransferComplete(PDEVICE_OBJECT, PIRP irp, PVOID context);

// Rebuilds the IRP and URB for another trip. The transfer must already be counted in inFlight, and
// the lock must not be held: the lower driver may complete the IRP inside IoCallDriver, and
// TransferComplete takes the lock.
void Submit(Transfer* transfer)
{
    Device* device = transfer->device;
    // The completion routine stopped the IRP's completion half way, so its state and stack
    // location have to be reset before it is sent again.
    IoReuseIrp(transfer->irp, STATUS_NOT_SUPPORTED);
    PURB urb = transfer->urb;
    ULONG size = GET_ISO_URB_SIZE(kPackets);
    // Clears the packet lengths and statuses left from the previous trip.
    std::memset(urb, 0, size);
    urb->UrbIsochronousTransfer.Hdr.Length = static_cast<USHORT>(size);
    urb->UrbIsochronousTransfer.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    urb->UrbIsochronousTransfer.PipeHandle = device->pipe;
    urb->UrbIsochronousTransfer.TransferFlags =
        USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK | USBD_START_ISO_TRANSFER_ASAP;
    urb->UrbIsochronousTransfer.TransferBuffer = transfer->buffer;
    urb->UrbIsochronousTransfer.TransferBufferLength = kPackets * kPacketSize;
    urb->UrbIsochronousTransfer.NumberOfPackets = kPackets;
    // Packets land at fixed places, packet 3 at 1536 for example. Short ones leave gaps, so the
    // data has to be read by offset and length.
    for (ULONG i = 0; i < kPackets; ++i) urb->UrbIsochronousTransfer.IsoPacket[i].Offset = i * kPacketSize;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(transfer->irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    // Called on success, error and cancellation alike; a missed call would leave inFlight too high
    // and StopStreaming waiting forever.
    IoSetCompletionRoutine(transfer->irp, TransferComplete, transfer, TRUE, TRUE, TRUE);
    IoCallDriver(device->lower, transfer->irp);
}

// Takes the packets of one transfer, then either sends it again or retires it. The DPC-level lock
// calls require it to be entered at DISPATCH_LEVEL.
NTSTATUS TransferComplete(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto* transfer = static_cast<Transfer*>(context);
    Device* device = transfer->device;
    _URB_ISOCH_TRANSFER& iso = transfer->urb->UrbIsochronousTransfer;
    KeAcquireSpinLockAtDpcLevel(&device->lock);
    // Decided under the lock that StopStreaming uses to set stopping, so a completion that gets
    // the lock after that retires its transfer. A failed transfer is retired too.
    bool again = NT_SUCCESS(irp->IoStatus.Status) && !device->stopping && !device->removed;
    if (NT_SUCCESS(irp->IoStatus.Status))
        for (ULONG i = 0; i < iso.NumberOfPackets; ++i)
            if (USBD_SUCCESS(iso.IsoPacket[i].Status) && iso.IsoPacket[i].Length > 0)
                TakePacket(device, transfer->buffer + iso.IsoPacket[i].Offset, iso.IsoPacket[i].Length);
    // The count drops just for a transfer that is not sent again; the last to retire, going from 1
    // to 0, wakes StopStreaming.
    if (!again && --device->inFlight == 0) KeSetEvent(&device->idle, 0, FALSE);
    KeReleaseSpinLockFromDpcLevel(&device->lock);
    // Done after the lock is released, since Submit can lead straight back into this routine.
    if (again) Submit(transfer);
    // The driver allocated this IRP and keeps it for reuse, so the I/O manager must not carry its
    // completion any further.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void StartStreaming(Device* device)
{
    KIRQL old;
    KeAcquireSpinLock(&device->lock, &old);
    device->stopping = false;
    // Both transfers are counted before the first is sent. If the count followed each Submit, a
    // quick failure of the first could signal idle while the second was still to go.
    device->inFlight = 2;
    KeClearEvent(&device->idle);
    KeReleaseSpinLock(&device->lock, old);
    for (Transfer& transfer : device->transfers) Submit(&transfer);
}

// Order matters: stopping is set first so aborted transfers are not sent again, then the pipe is
// aborted, then the count is waited out. Needs PASSIVE_LEVEL. FreeTransfers relies on this having
// run.
void StopStreaming(Device* device)
{
    KIRQL old;
    KeAcquireSpinLock(&device->lock, &old);
    device->stopping = true;
    // The count can already be 0 while the stream state is RUN, for instance when failures or a
    // removal retired both transfers; then there is nothing to abort.
    bool busy = device->inFlight > 0;
    KeReleaseSpinLock(&device->lock, old);
    if (!busy) return;
    _URB_PIPE_REQUEST abort{};
    abort.Hdr.Length = sizeof abort;
    abort.Hdr.Function = URB_FUNCTION_ABORT_PIPE;
    abort.PipeHandle = device->pipe;
    CallUsb(device, reinterpret_cast<PURB>(&abort));
    // The abort request finishing is not enough; the completion routines must also have counted
    // both transfers out.
    KeWaitForSingleObject(&device->idle, Executive, KernelMode, FALSE, nullptr);
}

// Completes every read the driver holds with `status`.
void FlushReads(Device* device, NTSTATUS status)
{
    // Reads are gathered here under the lock and completed after it is released, so CompleteStream
    // does not run with the lock held.
    LIST_ENTRY done;
    InitializeListHead(&done);
    KIRQL old;
    KeAcquireSpinLock(&device->lock, &old);
    if (device->current != nullptr) {
        // The current read was taken off the queue by TakePacket, so its link is free to use. It
        // goes first because it is the oldest.
        auto* read = static_cast<Read*>(device->current->SRBExtension);
        InsertTailList(&done, &read->link);
        device->current = nullptr;
    }
    while (!IsListEmpty(&device->reads)) InsertTailList(&done, RemoveHeadList(&device->reads));
    KeReleaseSpinLock(&device->lock, old);
    while (!IsListEmpty(&done)) {
        PHW_STREAM_REQUEST_BLOCK srb = CONTAINING_RECORD(RemoveHeadList(&done), Read, link)->srb;
        srb->CommandData.DataBufferArray->DataUsed = 0;
        CompleteStream(srb, status);
    }
}

// On false some of the pieces may have been allocated; the caller must then run FreeTransfers.
bool AllocateTransfers(Device* device)
{
    for (Transfer& transfer : device->transfers) {
        transfer.device = device;
        // The IRP goes directly to the lower device and this driver uses no stack location of its
        // own, so the lower device's depth is enough.
        transfer.irp = IoAllocateIrp(device->lower->StackSize, FALSE);
        transfer.urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, GET_ISO_URB_SIZE(kPackets), kTag));
        transfer.buffer = static_cast<BYTE*>(ExAllocatePoolWithTag(NonPagedPool, kPackets * kPacketSize, kTag));
        if (transfer.irp == nullptr || transfer.urb == nullptr || transfer.buffer == nullptr) return false;
    }
    return true;
}

// Accepts partly allocated transfers, and clearing each one makes a repeated call harmless. No
// transfer may be in flight.
void FreeTransfers(Device* device)
{
    for (Transfer& transfer : device->transfers) {
        if (transfer.irp != nullptr) IoFreeIrp(transfer.irp);
        if (transfer.urb != nullptr) ExFreePoolWithTag(transfer.urb, kTag);
        if (transfer.buffer != nullptr) ExFreePoolWithTag(transfer.buffer, kTag);
        transfer = {};
    }
}

// Just queues the read. It stays pending until FinishPicture, FlushReads or CancelPacket completes
// it.
VOID ReceiveData(PHW_STREAM_REQUEST_BLOCK srb)
{
    Device* device = DeviceOf(srb);
    if (srb->Command != SRB_READ_DATA) return CompleteStream(srb, STATUS_NOT_IMPLEMENTED);
    // In a smaller buffer the stored count could not reach kPicture, so the read would never be
    // finished by a picture.
    if (srb->CommandData.DataBufferArray->FrameExtent < kPicture) return CompleteStream(srb, STATUS_INVALID_PARAMETER);
    auto* read = static_cast<Read*>(srb->SRBExtension);
    read->srb = srb;
    KIRQL old;
    KeAcquireSpinLock(&device->lock, &old);
    // The flag is tested and the read queued under one lock. Removal sets the flag before it
    // flushes, so a read is either queued in time to be flushed or turned away here.
    bool removed = device->removed;
    if (!removed) InsertTailList(&device->reads, &read->link);
    KeReleaseSpinLock(&device->lock, old);
    if (removed) CompleteStream(srb, STATUS_DEVICE_NOT_CONNECTED);
}

VOID ReceiveControl(PHW_STREAM_REQUEST_BLOCK srb)
{
    Device* device = DeviceOf(srb);
    switch (srb->Command) {
    case SRB_SET_STREAM_STATE: {
        KSSTATE state = srb->CommandData.StreamState;
        // Work is done on the change into or out of RUN, so a repeated RUN does not submit
        // transfers that are already in flight.
        if (state == KSSTATE_RUN && device->state != KSSTATE_RUN && !device->removed) StartStreaming(device);
        if (state != KSSTATE_RUN && device->state == KSSTATE_RUN) StopStreaming(device);
        // Runs after the transfers have stopped. Pausing does not reach this, so queued reads wait
        // for the next RUN.
        if (state == KSSTATE_STOP) FlushReads(device, STATUS_CANCELLED);
        device->state = state;
        return CompleteStream(srb, STATUS_SUCCESS);
    }
    case SRB_GET_STREAM_STATE:
        srb->CommandData.StreamState = device->state;
        srb->ActualBytesTransferred = sizeof(KSSTATE);
        return CompleteStream(srb, STATUS_SUCCESS);
    case SRB_INDICATE_MASTER_CLOCK: {
        KIRQL old;
        KeAcquireSpinLock(&device->lock, &old);
        // FinishPicture uses the handle from the completion path, hence the lock.
        device->clock = srb->CommandData.MasterClockHandle;
        KeReleaseSpinLock(&device->lock, old);
        return CompleteStream(srb, STATUS_SUCCESS);
    }
    default:
        return CompleteStream(srb, STATUS_NOT_IMPLEMENTED);
    }
}

VOID ReceivePacket(PHW_STREAM_REQUEST_BLOCK srb)
{
    Device* device = DeviceOf(srb);
    switch (srb->Command) {
    case SRB_INITIALIZE_DEVICE: {
        PORT_CONFIGURATION_INFORMATION* config = srb->CommandData.ConfigInfo;
        device->lower = config->PhysicalDeviceObject;
        KeInitializeSpinLock(&device->lock);
        InitializeListHead(&device->reads);
        // Starts signalled because no transfer is in flight yet.
        KeInitializeEvent(&device->idle, NotificationEvent, TRUE);
        device->state = KSSTATE_STOP;
        // Tells the class driver how large a buffer SRB_GET_STREAM_INFO needs: the header and one
        // stream.
        config->StreamDescriptorSize = sizeof(HW_STREAM_HEADER) + sizeof(HW_STREAM_INFORMATION);
        return CompleteDevice(srb, StartDevice(device));
    }
    case SRB_GET_STREAM_INFO: {
        PHW_STREAM_DESCRIPTOR descriptor = srb->CommandData.StreamBuffer;
        descriptor->StreamHeader.NumberOfStreams = 1;
        descriptor->StreamHeader.SizeOfHwStreamInformation = sizeof(HW_STREAM_INFORMATION);
        descriptor->StreamHeader.Topology = &g_topology;
        HW_STREAM_INFORMATION& info = descriptor->StreamInfo[0];
        info.NumberOfPossibleInstances = 1;
        info.DataFlow = KSPIN_DATAFLOW_OUT;
        info.DataAccessible = TRUE;
        info.NumberOfFormatArrayEntries = 1;
        info.StreamFormatsArray = g_formats;
        info.Category = info.Name = &g_pinName;
        return CompleteDevice(srb, STATUS_SUCCESS);
    }
    case SRB_OPEN_STREAM: {
        // One stream, numbered 0, and one opener at a time; device->stream doubles as the open
        // mark.
        if (device->stream != nullptr || srb->StreamObject->StreamNumber != 0) return CompleteDevice(srb, STATUS_INVALID_PARAMETER);
        NTSTATUS status = SelectAlternate(device, 1);
        if (!NT_SUCCESS(status)) return CompleteDevice(srb, STATUS_INSUFFICIENT_RESOURCES);
        if (!AllocateTransfers(device)) {
            // Undoes the partial open, ending at alternate 0 so the bandwidth is given back.
            FreeTransfers(device);
            SelectAlternate(device, 0);
            return CompleteDevice(srb, STATUS_INSUFFICIENT_RESOURCES);
        }
        PHW_STREAM_OBJECT stream = srb->StreamObject;
        stream->ReceiveDataPacket = ReceiveData;
        stream->ReceiveControlPacket = ReceiveControl;
        stream->StreamHeaderMediaSpecific = sizeof(KS_FRAME_INFO);
        device->stream = stream;
        return CompleteDevice(srb, STATUS_SUCCESS);
    }
    case SRB_CLOSE_STREAM:
        // A stream may be closed while running. The transfers must be stopped before their memory
        // is freed below.
        if (device->state == KSSTATE_RUN) StopStreaming(device);
        FlushReads(device, STATUS_CANCELLED);
        FreeTransfers(device);
        // A removed device can no longer take the request.
        if (!device->removed) SelectAlternate(device, 0);
        device->stream = nullptr;
        device->state = KSSTATE_STOP;
        return CompleteDevice(srb, STATUS_SUCCESS);
    case SRB_GET_DATA_INTERSECTION: {
        PSTREAM_DATA_INTERSECT_INFO info = srb->CommandData.IntersectInfo;
        ULONG size = sizeof(KS_DATAFORMAT_VIDEOINFOHEADER);
        if (info->DataRange->SubFormat != g_range.DataRange.SubFormat) return CompleteDevice(srb, STATUS_NO_MATCH);
        // Set before the size test, so a caller whose buffer is too small learns how much to
        // bring.
        srb->ActualBytesTransferred = size;
        if (info->SizeOfDataFormatBuffer < size) return CompleteDevice(srb, STATUS_BUFFER_TOO_SMALL);
        auto* format = static_cast<KS_DATAFORMAT_VIDEOINFOHEADER*>(info->DataFormatBuffer);
        format->DataFormat = g_range.DataRange;
        // The copied range holds its own, different length, so the size is set again for the
        // format.
        format->DataFormat.FormatSize = size;
        format->VideoInfoHeader = g_range.VideoInfoHeader;
        return CompleteDevice(srb, STATUS_SUCCESS);
    }
    case SRB_SURPRISE_REMOVAL: {
        KIRQL old;
        KeAcquireSpinLock(&device->lock, &old);
        // Set before the flush, so no new read can slip in behind it. Transfers are not stopped
        // here: their completions see the flag and retire them.
        device->removed = true;
        KeReleaseSpinLock(&device->lock, old);
        FlushReads(device, STATUS_DEVICE_NOT_CONNECTED);
        return CompleteDevice(srb, STATUS_SUCCESS);
    }
    case SRB_INITIALIZATION_COMPLETE:
    case SRB_UNINITIALIZE_DEVICE:
    case SRB_CHANGE_POWER_STATE:
        return CompleteDevice(srb, STATUS_SUCCESS);
    default:
        return CompleteDevice(srb, STATUS_NOT_IMPLEMENTED);
    }
}

// Looks for the read in both places the driver can hold it. The DPC-level lock calls require
// DISPATCH_LEVEL.
VOID CancelPacket(PHW_STREAM_REQUEST_BLOCK srb)
{
    Device* device = DeviceOf(srb);
    bool found = false;
    KeAcquireSpinLockAtDpcLevel(&device->lock);
    if (device->current == srb) {
        device->current = nullptr;
        found = true;
    } else {
        for (PLIST_ENTRY e = device->reads.Flink; e != &device->reads; e = e->Flink)
            if (CONTAINING_RECORD(e, Read, link)->srb == srb) {
                RemoveEntryList(e);
                found = true;
                break;
            }
    }
    KeReleaseSpinLockFromDpcLevel(&device->lock);
    // A read found in neither place has been taken by another path, which completes it; completing
    // it here too would do so twice.
    if (found) {
        srb->CommandData.DataBufferArray->DataUsed = 0;
        CompleteStream(srb, STATUS_CANCELLED);
    }
}

// Winds the counter back, so a read that waits long for a picture is not given up.
VOID TimeoutPacket(PHW_STREAM_REQUEST_BLOCK srb) { srb->TimeoutCounter = srb->TimeoutOriginal; }

}  // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath)
{
    HW_INITIALIZATION_DATA init{};
    init.HwInitializationDataSize = sizeof init;
    init.HwReceivePacket = ReceivePacket;
    init.HwCancelPacket = CancelPacket;
    init.HwRequestTimeoutHandler = TimeoutPacket;
    init.DeviceExtensionSize = sizeof(Device);
    init.PerRequestExtensionSize = sizeof(Read);
    init.BufferAlignment = 3;
    // The class driver then does not serialize calls into this driver, which is why shared state
    // is guarded by the device's own lock.
    init.TurnOffSynchronization = TRUE;
    return StreamClassRegisterAdapter(driverObject, registryPath, &init);
}
