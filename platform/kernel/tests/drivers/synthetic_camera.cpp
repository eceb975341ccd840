// A small stream-class minidriver for the stream class's tests: one capture
// stream of 16 x 8 YUY2 frames made by a timer, a brightness property with
// its range and default, a still-button event, and some misbehaviour the
// stand-in must report, chosen by the driver key's "Misbehave" value:
// 1 completes every read twice, 2 leaks a pool block, 3 leaves its frame
// timer set at close, 4 waits at dispatch level in its frame DPC.
#include <cstring>

#include "kernel/kernel.h"
#include "kernel/ks_media.h"
#include "kernel/stream_class.h"

namespace {

constexpr ULONG kTag = MAKE_POOL_TAG('S', 'y', 'n', 'C');
constexpr LONG kWidth = 16;
constexpr LONG kHeight = 8;
// 16 x 8 pixels at 2 bytes each: 256 bytes.
constexpr ULONG kFrameBytes = kWidth * kHeight * 2;
// In units of 100 ns, so 333333 is about 33.3 ms.
constexpr LONGLONG kFrameInterval = 333333;  // 30 frames a second
constexpr DWORD kYuy2 = MAKEFOURCC('Y', 'U', 'Y', '2');

// The custom set: item 1 signals the still event, item 2 answers a list whose
// size the caller asks first, item 3 counts the time-out handler's calls
// and item 4 answers the power state.
DEFINE_GUID(PROPSETID_SYNTHETIC, 0x0B57A1E0, 0x1234, 0x4321, 0x80, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66);

// Lives in the device extension, whose size DriverEntry registers as DeviceExtensionSize; DeviceOf
// finds it from a request.
struct Device {
    ULONG misbehave;
    LONG brightness;
    KSPIN_LOCK lock;  // guards stream, queue and the stream's fields
    // The one open stream, or null. SRB_OPEN_STREAM refuses a second while it is set and
    // SRB_CLOSE_STREAM clears it.
    struct Stream* stream;
    PKSEVENT_ENTRY stillEvent;
    DEVICE_POWER_STATE power;
    PVOID leaked;
    LONG timeouts;  // calls of the time-out handler
};

// Lives in the stream object's extension. The timer and DPC are embedded in it, so they must be
// idle before the class frees that memory.
struct Stream {
    Device* device;
    PHW_STREAM_OBJECT object;
    KSSTATE state;
    LIST_ENTRY queue;  // pending reads, by SRBExtension
    KTIMER timer;
    KDPC dpc;
    HANDLE clock;
    // Advances on each run of FrameDpc, also when no read is waiting, so a gap between two
    // delivered numbers tells how many frames were missed.
    LONGLONG pictureNumber;
};

// Sits in the request's own extension, so queueing a read needs no allocation. The back pointer
// leads from a queue entry to its request.
struct ReadLink {
    LIST_ENTRY link;
    PHW_STREAM_REQUEST_BLOCK srb;
};

// Describes the single format offered. Smallest and largest output size are equal, so no scaling
// or cropping is on offer; FormatMatches and the data intersection both compare against this
// range.
KS_DATARANGE_VIDEO MakeRange()
{
    KS_DATARANGE_VIDEO range{};
    range.DataRange.FormatSize = sizeof range;
    range.DataRange.SampleSize = kFrameBytes;
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_VIDEO;
    range.DataRange.SubFormat = KsFourccSubtype(kYuy2);
    range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
    range.bFixedSizeSamples = TRUE;
    range.StreamDescriptionFlags = KS_VIDEOSTREAM_CAPTURE;
    range.ConfigCaps.guid = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
    range.ConfigCaps.InputSize = {kWidth, kHeight};
    range.ConfigCaps.MinOutputSize = {kWidth, kHeight};
    range.ConfigCaps.MaxOutputSize = {kWidth, kHeight};
    range.ConfigCaps.MinFrameInterval = kFrameInterval;
    range.ConfigCaps.MaxFrameInterval = kFrameInterval * 10;
    range.VideoInfoHeader.AvgTimePerFrame = kFrameInterval;
    range.VideoInfoHeader.bmiHeader.biSize = sizeof(KS_BITMAPINFOHEADER);
    range.VideoInfoHeader.bmiHeader.biWidth = kWidth;
    range.VideoInfoHeader.bmiHeader.biHeight = kHeight;
    range.VideoInfoHeader.bmiHeader.biPlanes = 1;
    range.VideoInfoHeader.bmiHeader.biBitCount = 16;
    range.VideoInfoHeader.bmiHeader.biCompression = kYuy2;
    range.VideoInfoHeader.bmiHeader.biSizeImage = kFrameBytes;
    return range;
}

KS_DATARANGE_VIDEO g_range = MakeRange();
// The cast works because the KSDATARANGE part comes first in the video range; its FormatSize tells
// a reader how long the whole structure is.
PKSDATAFORMAT g_formats[] = {reinterpret_cast<PKSDATAFORMAT>(&g_range)};

// Steps of 1 from 0 to 255, the same limits that DeviceProperty enforces on a set.
const KSPROPERTY_STEPPING_LONG g_brightnessRange = {1, 0, {{{0, 255}}}};
const LONG g_brightnessDefault = 128;
const KSPROPERTY_MEMBERSLIST g_brightnessMembers[] = {
    {{KSPROPERTY_MEMBER_RANGES, sizeof(g_brightnessRange), 1, 0}, &g_brightnessRange},
    {{KSPROPERTY_MEMBER_VALUES, sizeof(g_brightnessDefault), 1, KSPROPERTY_MEMBER_FLAG_DEFAULT}, &g_brightnessDefault},
};
// The count 2 must match g_brightnessMembers: one entry for the range and one for the default.
const KSPROPERTY_VALUES g_brightnessValues = {{{KSPROPTYPESETID_General, VT_I4, 0}}, 2, g_brightnessMembers};

KSPROPERTY_ITEM MakeItem(ULONG id, bool get, bool set, ULONG minProperty, ULONG minData,
                         const KSPROPERTY_VALUES* values = nullptr)
{
    KSPROPERTY_ITEM item{};
    item.PropertyId = id;
    item.GetSupported = get;
    item.MinProperty = minProperty;
    item.MinData = minData;
    item.SetSupported = set;
    item.Values = values;
    return item;
}

KSPROPERTY_ITEM g_procAmpItems[] = {MakeItem(KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, true, true,
                                             sizeof(KSPROPERTY_VIDEOPROCAMP_S), sizeof(KSPROPERTY_VIDEOPROCAMP_S),
                                             &g_brightnessValues)};
// Item 2 declares a minimum data size of 0, so that the empty buffer of a size query is not below
// the minimum.
KSPROPERTY_ITEM g_syntheticItems[] = {MakeItem(1, false, true, sizeof(KSPROPERTY), 0),
                                      MakeItem(2, true, false, sizeof(KSPROPERTY), 0),
                                      MakeItem(3, true, false, sizeof(KSPROPERTY), sizeof(ULONG)),
                                      MakeItem(4, true, false, sizeof(KSPROPERTY), sizeof(ULONG))};
// The counts 1 and 4 must match the item arrays, and the number of sets must match
// NumDevPropArrayEntries in SRB_GET_STREAM_INFO.
KSPROPERTY_SET g_deviceSets[] = {
    {&PROPSETID_VIDCAP_VIDEOPROCAMP, 1, g_procAmpItems, 0, nullptr},
    {&PROPSETID_SYNTHETIC, 4, g_syntheticItems, 0, nullptr},
};
KSPROPERTY_ITEM g_framingItems[] = {MakeItem(KSPROPERTY_CONNECTION_ALLOCATORFRAMING, true, false, sizeof(KSPROPERTY),
                                             sizeof(KSALLOCATOR_FRAMING))};
KSPROPERTY_SET g_streamSets[] = {{&KSPROPSETID_Connection, 1, g_framingItems, 0, nullptr}};

KSEVENT_ITEM g_stillItems[] = {{KSEVENT_VIDCAPTOSTI_EXT_TRIGGER, sizeof(KSEVENTDATA), 0, nullptr, nullptr, nullptr}};
KSEVENT_SET g_eventSets[] = {{&KSEVENTSETID_VIDCAPTOSTI, 1, g_stillItems}};

GUID g_categories[] = {KSCATEGORY_VIDEO, KSCATEGORY_CAPTURE};
KSTOPOLOGY g_topology = {2, g_categories, 0, nullptr, 0, nullptr, nullptr, 0};
GUID g_pinName = PINNAME_VIDEO_CAPTURE;

Device* DeviceOf(PHW_STREAM_REQUEST_BLOCK srb) { return static_cast<Device*>(srb->HwDeviceExtension); }

// Status and results must be written before the notification, which hands the request back to the
// class; after it the block may be reused or freed.
void CompleteStream(PHW_STREAM_REQUEST_BLOCK srb, NTSTATUS status)
{
    srb->Status = status;
    StreamClassStreamNotification(StreamRequestComplete, srb->StreamObject, srb);
}

void CompleteDevice(PHW_STREAM_REQUEST_BLOCK srb, NTSTATUS status)
{
    srb->Status = status;
    StreamClassDeviceNotification(DeviceRequestComplete, srb->HwDeviceExtension, srb);
}

// Returns 0, meaning normal behaviour, when the key or value is missing or the value is not a
// DWORD.
ULONG ReadMisbehaviour(PDEVICE_OBJECT pdo)
{
    HANDLE key;
    if (!NT_SUCCESS(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key))) return 0;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"Misbehave");
    // Room for the header and a four-byte value. The alignment is needed because the bytes are
    // read through a structure pointer.
    alignas(8) UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)];
    ULONG length;
    ULONG value = 0;
    if (NT_SUCCESS(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof buffer, &length))) {
        auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
        if (info->Type == REG_DWORD && info->DataLength == sizeof(ULONG)) std::memcpy(&value, info->Data, sizeof value);
    }
    ZwClose(key);
    return value;
}

// Makes a frame for the oldest read while the stream runs.
VOID FrameDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* stream = static_cast<Stream*>(context);
    Device* device = stream->device;
    if (device->misbehave == 4) {
        KEVENT never;
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        LARGE_INTEGER timeout;
        // Negative means relative: 10000 units of 100 ns, or 1 ms. A wait with a non-zero time-out
        // is not allowed at DISPATCH_LEVEL, which is the point of this mode.
        timeout.QuadPart = -10000;
        KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout);
    }
    // A DPC already runs at DISPATCH_LEVEL, so the form that does not raise the IRQL is enough.
    KeAcquireSpinLockAtDpcLevel(&device->lock);
    PHW_STREAM_REQUEST_BLOCK srb = nullptr;
    // Taking the read off the queue under the lock decides who completes it: CancelPacket will no
    // longer find it and leaves it alone. The state is checked too, because a DPC queued just
    // before the timer was cancelled can still run.
    if (stream->state == KSSTATE_RUN && !IsListEmpty(&stream->queue)) {
        auto* link = CONTAINING_RECORD(RemoveHeadList(&stream->queue), ReadLink, link);
        srb = link->srb;
    }
    LONGLONG picture = stream->pictureNumber++;
    HANDLE clock = stream->clock;
    // The lock is released before the request is completed, because completion may bring the next
    // read straight into ReceiveData, which takes the same lock.
    KeReleaseSpinLockFromDpcLevel(&device->lock);
    if (srb == nullptr) return;
    KSSTREAM_HEADER* header = srb->CommandData.DataBufferArray;
    auto* data = static_cast<UCHAR*>(header->Data);
    // Each byte is the picture number plus its offset, modulo 256, so a test can tell frames
    // apart: picture 3 starts 3, 4, 5 and its last byte, at offset 255, is 2.
    for (ULONG i = 0; i < kFrameBytes; ++i) data[i] = static_cast<UCHAR>(picture + i);
    header->DataUsed = kFrameBytes;
    header->Duration = kFrameInterval;
    header->OptionsFlags = KSSTREAM_HEADER_OPTIONSF_DURATIONVALID;
    // Without a master clock the frame goes out with no time, and TIMEVALID stays clear to say so.
    if (clock != nullptr) {
        HW_TIME_CONTEXT time{};
        time.HwDeviceExtension = device;
        time.HwStreamObject = stream->object;
        time.Function = TIME_GET_STREAM_TIME;
        StreamClassQueryMasterClockSync(clock, &time);
        header->PresentationTime.Time = static_cast<LONGLONG>(time.Time);
        // A ratio of 1/1 means the time is already in 100 ns units.
        header->PresentationTime.Numerator = header->PresentationTime.Denominator = 1;
        header->OptionsFlags |= KSSTREAM_HEADER_OPTIONSF_TIMEVALID;
    }
    // The frame information follows the header directly; the space exists because SRB_OPEN_STREAM
    // sets StreamHeaderMediaSpecific to its size.
    auto* info = reinterpret_cast<KS_FRAME_INFO*>(header + 1);
    info->ExtendedHeaderSize = sizeof(KS_FRAME_INFO);
    info->PictureNumber = picture;
    CompleteStream(srb, STATUS_SUCCESS);
    if (device->misbehave == 1) CompleteStream(srb, STATUS_SUCCESS);
}

// Queues a read and returns without completing it; FrameDpc or CancelPacket does that later. Reads
// are accepted in any stream state and wait until the stream runs.
VOID ReceiveData(PHW_STREAM_REQUEST_BLOCK srb)
{
    Device* device = DeviceOf(srb);
    auto* stream = static_cast<Stream*>(srb->StreamObject->HwStreamExtension);
    if (srb->Command != SRB_READ_DATA) return CompleteStream(srb, STATUS_NOT_IMPLEMENTED);
    // FrameDpc writes all 256 bytes without looking at the size again, so a smaller buffer has to
    // be turned away here.
    if (srb->CommandData.DataBufferArray->FrameExtent < kFrameBytes)
        return CompleteStream(srb, STATUS_INSUFFICIENT_RESOURCES);
    auto* link = static_cast<ReadLink*>(srb->SRBExtension);
    link->srb = srb;
    // Set before the read enters the queue: from then on FrameDpc may complete it at any moment
    // and the block must not be touched.
    srb->TimeoutCounter = srb->TimeoutOriginal = 9;
    KIRQL old;
    // Raises to DISPATCH_LEVEL, which keeps FrameDpc from interrupting on this processor and
    // spinning on a lock its own processor holds.
    KeAcquireSpinLock(&device->lock, &old);
    InsertTailList(&stream->queue, &link->link);
    KeReleaseSpinLock(&device->lock, old);
}

// Handles the stream's control requests, each completed before the call returns.
VOID ReceiveControl(PHW_STREAM_REQUEST_BLOCK srb)
{
    Device* device = DeviceOf(srb);
    auto* stream = static_cast<Stream*>(srb->StreamObject->HwStreamExtension);
    switch (srb->Command) {
    case SRB_SET_STREAM_STATE: {
        KIRQL old;
        KeAcquireSpinLock(&device->lock, &old);
        stream->state = srb->CommandData.StreamState;
        KeReleaseSpinLock(&device->lock, old);
        if (srb->CommandData.StreamState == KSSTATE_RUN) {
            LARGE_INTEGER due;
            // The first tick comes after 33 ms, given as a relative time in 100 ns units, and then
            // every 33 ms, as the period is in milliseconds.
            due.QuadPart = -33 * 10000;
            KeSetTimerEx(&stream->timer, due, 33, &stream->dpc);
        } else if (device->misbehave != 3) {
            KeCancelTimer(&stream->timer);
        }
        return CompleteStream(srb, STATUS_SUCCESS);
    }
    case SRB_GET_STREAM_STATE:
        srb->CommandData.StreamState = stream->state;
        srb->ActualBytesTransferred = sizeof(KSSTATE);
        // A live source has no data to preroll while paused, and this status says so; the state is
        // returned all the same.
        return CompleteStream(srb, stream->state == KSSTATE_PAUSE ? STATUS_NO_DATA_DETECTED : STATUS_SUCCESS);
    case SRB_INDICATE_MASTER_CLOCK:
        stream->clock = srb->CommandData.MasterClockHandle;
        return CompleteStream(srb, STATUS_SUCCESS);
    // The property is not examined, because allocator framing is the only one g_streamSets
    // declares.
    case SRB_GET_STREAM_PROPERTY: {
        auto* framing = static_cast<KSALLOCATOR_FRAMING*>(srb->CommandData.PropertyInfo->PropertyInfo);
        std::memset(framing, 0, sizeof *framing);
        framing->RequirementsFlags = KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY;
        framing->Frames = 3;
        framing->FrameSize = kFrameBytes;
        srb->ActualBytesTransferred = sizeof *framing;
        return CompleteStream(srb, STATUS_SUCCESS);
    }
    default:
        return CompleteStream(srb, STATUS_NOT_IMPLEMENTED);
    }
}

// The size is checked before the cast so the video header is not read past the end of a short
// format. Only subtype, width and height count: a height of -8 is refused, while a different frame
// interval passes.
bool FormatMatches(const KSDATAFORMAT* format)
{
    if (format == nullptr || format->FormatSize < sizeof(KS_DATAFORMAT_VIDEOINFOHEADER)) return false;
    auto* video = reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(format);
    return format->SubFormat == g_range.DataRange.SubFormat && video->VideoInfoHeader.bmiHeader.biWidth == kWidth &&
           video->VideoInfoHeader.bmiHeader.biHeight == kHeight;
}

NTSTATUS EventRoutine(PHW_EVENT_DESCRIPTOR descriptor)
{
    auto* device = static_cast<Device*>(descriptor->DeviceExtension);
    // Holds the entry of the latest enable and is null after a disable, which DeviceProperty
    // checks before signalling.
    device->stillEvent = descriptor->Enable ? descriptor->EventEntry : nullptr;
    return STATUS_SUCCESS;
}

// Brightness is recognised by its set; any other request is taken as the synthetic set and told
// apart by item number. That holds as long as g_deviceSets declares just these two sets.
void DeviceProperty(PHW_STREAM_REQUEST_BLOCK srb, bool set)
{
    Device* device = DeviceOf(srb);
    PSTREAM_PROPERTY_DESCRIPTOR info = srb->CommandData.PropertyInfo;
    if (info->Property->Set == PROPSETID_VIDCAP_VIDEOPROCAMP) {
        auto* record = static_cast<KSPROPERTY_VIDEOPROCAMP_S*>(info->PropertyInfo);
        if (set) {
            // 0 and 255 are accepted, -1 and 256 refused, and a refused value leaves the old
            // brightness in place.
            if (record->Value < 0 || record->Value > 255) return CompleteDevice(srb, STATUS_INVALID_PARAMETER);
            device->brightness = record->Value;
        } else {
            record->Value = device->brightness;
            record->Flags = record->Capabilities = KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
        }
        srb->ActualBytesTransferred = sizeof *record;
        return CompleteDevice(srb, STATUS_SUCCESS);
    }
    if (info->Property->Id == 1) {  // signal the still event, both ways a driver may
        // The first call names the event by set and id, the second by its entry, so one request
        // signals an enabled event twice.
        if (device->stillEvent != nullptr) {
            StreamClassDeviceNotification(SignalMultipleDeviceEvents, device, &KSEVENTSETID_VIDCAPTOSTI,
                                          KSEVENT_VIDCAPTOSTI_EXT_TRIGGER);
            StreamClassDeviceNotification(SignalDeviceEvent, device, device->stillEvent);
        }
        return CompleteDevice(srb, STATUS_SUCCESS);
    }
    // The compare-exchange of 0 with 0 changes nothing and serves as an atomic read of the counter
    // that TimeoutPacket increments.
    if (info->Property->Id == 3 || info->Property->Id == 4) {
        *static_cast<ULONG*>(info->PropertyInfo) = info->Property->Id == 3
                                                       ? static_cast<ULONG>(InterlockedCompareExchange(&device->timeouts, 0, 0))
                                                       : static_cast<ULONG>(device->power);
        srb->ActualBytesTransferred = sizeof(ULONG);
        return CompleteDevice(srb, STATUS_SUCCESS);
    }
    // Item 2: three ULONGs; an empty buffer asks for the size.
    constexpr ULONG kNeeded = 3 * sizeof(ULONG);
    // Three ULONGs need 12 bytes. Size 0 gets the overflow status with 12 as the byte count, 1 to
    // 11 is too small, and 12 or more receives 7, 8, 9.
    if (info->PropertyOutputSize == 0) {
        srb->ActualBytesTransferred = kNeeded;
        return CompleteDevice(srb, STATUS_BUFFER_OVERFLOW);
    }
    if (info->PropertyOutputSize < kNeeded) return CompleteDevice(srb, STATUS_BUFFER_TOO_SMALL);
    auto* values = static_cast<ULONG*>(info->PropertyInfo);
    values[0] = 7;
    values[1] = 8;
    values[2] = 9;
    srb->ActualBytesTransferred = kNeeded;
    CompleteDevice(srb, STATUS_SUCCESS);
}

// Handles device-level requests, including opening and closing the stream. Each is completed
// before the call returns, through the device notification even when it concerns a stream.
VOID ReceivePacket(PHW_STREAM_REQUEST_BLOCK srb)
{
    Device* device = DeviceOf(srb);
    switch (srb->Command) {
    case SRB_INITIALIZE_DEVICE: {
        PORT_CONFIGURATION_INFORMATION* config = srb->CommandData.ConfigInfo;
        // The camera is pure software, so a configuration with hardware ranges assigned is not its
        // device.
        if (config->NumberOfAccessRanges != 0) return CompleteDevice(srb, STATUS_NO_SUCH_DEVICE);
        KeInitializeSpinLock(&device->lock);
        device->brightness = 128;
        device->power = PowerDeviceD0;
        device->misbehave = ReadMisbehaviour(config->RealPhysicalDeviceObject);
        if (device->misbehave == 2) device->leaked = ExAllocatePoolWithTag(NonPagedPool, 77, kTag);
        // Must cover what SRB_GET_STREAM_INFO writes into the buffer: the header and one stream's
        // information. Another stream would need another HW_STREAM_INFORMATION here.
        config->StreamDescriptorSize = sizeof(HW_STREAM_HEADER) + sizeof(HW_STREAM_INFORMATION);
        return CompleteDevice(srb, STATUS_SUCCESS);
    }
    case SRB_GET_STREAM_INFO: {
        PHW_STREAM_DESCRIPTOR descriptor = srb->CommandData.StreamBuffer;
        HW_STREAM_HEADER& header = descriptor->StreamHeader;
        header.NumberOfStreams = 1;
        header.SizeOfHwStreamInformation = sizeof(HW_STREAM_INFORMATION);
        header.NumDevPropArrayEntries = 2;
        header.DevicePropertiesArray = g_deviceSets;
        header.NumDevEventArrayEntries = 1;
        header.DeviceEventsArray = g_eventSets;
        header.DeviceEventRoutine = EventRoutine;
        header.Topology = &g_topology;
        HW_STREAM_INFORMATION& info = descriptor->StreamInfo[0];
        info.NumberOfPossibleInstances = 1;
        info.DataFlow = KSPIN_DATAFLOW_OUT;
        info.DataAccessible = TRUE;
        info.NumberOfFormatArrayEntries = 1;
        info.StreamFormatsArray = g_formats;
        info.NumStreamPropArrayEntries = 1;
        info.StreamPropertiesArray = g_streamSets;
        info.Category = &g_pinName;
        info.Name = &g_pinName;
        return CompleteDevice(srb, STATUS_SUCCESS);
    }
    case SRB_OPEN_STREAM: {
        // Allows one open of stream 0 at a time, and only in the format from g_range.
        if (device->stream != nullptr || srb->StreamObject->StreamNumber != 0 || !FormatMatches(srb->CommandData.OpenFormat))
            return CompleteDevice(srb, STATUS_INVALID_PARAMETER);
        PHW_STREAM_OBJECT object = srb->StreamObject;
        auto* stream = static_cast<Stream*>(object->HwStreamExtension);
        stream->device = device;
        stream->object = object;
        stream->state = KSSTATE_STOP;
        InitializeListHead(&stream->queue);
        KeInitializeTimer(&stream->timer);
        KeInitializeDpc(&stream->dpc, FrameDpc, stream);
        object->ReceiveDataPacket = ReceiveData;
        object->ReceiveControlPacket = ReceiveControl;
        object->StreamHeaderMediaSpecific = sizeof(KS_FRAME_INFO);
        // Asks for buffers the processor can address, since FrameDpc fills them with ordinary
        // writes.
        object->Pio = TRUE;
        device->stream = stream;
        return CompleteDevice(srb, STATUS_SUCCESS);
    }
    case SRB_CLOSE_STREAM: {
        auto* stream = static_cast<Stream*>(srb->StreamObject->HwStreamExtension);
        // The timer must be stopped while the extension that holds it still exists; mode 3 skips
        // this on purpose. Reads need no handling here, because the class cancels them and waits
        // before it sends the close.
        if (device->misbehave != 3) KeCancelTimer(&stream->timer);
        device->stream = nullptr;
        return CompleteDevice(srb, STATUS_SUCCESS);
    }
    case SRB_GET_DATA_INTERSECTION: {
        PSTREAM_DATA_INTERSECT_INFO info = srb->CommandData.IntersectInfo;
        if (info->StreamNumber != 0) return CompleteDevice(srb, STATUS_INVALID_PARAMETER);
        if (info->DataRange->SubFormat != g_range.DataRange.SubFormat) return CompleteDevice(srb, STATUS_NO_MATCH);
        ULONG size = sizeof(KS_DATAFORMAT_VIDEOINFOHEADER);
        // Set ahead of the size checks, so both the size query and a too-small buffer come back
        // with the size that is needed.
        srb->ActualBytesTransferred = size;
        if (info->SizeOfDataFormatBuffer == 0) return CompleteDevice(srb, STATUS_BUFFER_OVERFLOW);
        if (info->SizeOfDataFormatBuffer < size) return CompleteDevice(srb, STATUS_BUFFER_TOO_SMALL);
        auto* format = static_cast<KS_DATAFORMAT_VIDEOINFOHEADER*>(info->DataFormatBuffer);
        format->DataFormat = g_range.DataRange;
        // The copied value is the size of the range structure, which differs from that of the
        // format returned here, so it is replaced.
        format->DataFormat.FormatSize = size;
        format->VideoInfoHeader = g_range.VideoInfoHeader;
        return CompleteDevice(srb, STATUS_SUCCESS);
    }
    case SRB_GET_DEVICE_PROPERTY:
    case SRB_SET_DEVICE_PROPERTY:
        return DeviceProperty(srb, srb->Command == SRB_SET_DEVICE_PROPERTY);
    case SRB_CHANGE_POWER_STATE:
        device->power = srb->CommandData.DeviceState;
        return CompleteDevice(srb, STATUS_SUCCESS);
    case SRB_INITIALIZATION_COMPLETE:
    case SRB_SURPRISE_REMOVAL:
        return CompleteDevice(srb, STATUS_SUCCESS);
    case SRB_UNINITIALIZE_DEVICE:
        return CompleteDevice(srb, STATUS_SUCCESS);
    default:
        return CompleteDevice(srb, STATUS_NOT_IMPLEMENTED);
    }
}

// Called at DISPATCH_LEVEL, as the lock calls require. Finding the read in the queue means this
// routine owns it and completes it; if it is not there, FrameDpc has already taken it and will
// complete it itself.
VOID CancelPacket(PHW_STREAM_REQUEST_BLOCK srb)
{
    Device* device = DeviceOf(srb);
    Stream* stream = device->stream;
    bool found = false;
    KeAcquireSpinLockAtDpcLevel(&device->lock);
    if (stream != nullptr)
        for (PLIST_ENTRY e = stream->queue.Flink; e != &stream->queue; e = e->Flink)
            if (CONTAINING_RECORD(e, ReadLink, link)->srb == srb) {
                RemoveEntryList(e);
                found = true;
                break;
            }
    KeReleaseSpinLockFromDpcLevel(&device->lock);
    // Completion again waits until the lock is released, as in FrameDpc.
    if (found) {
        srb->CommandData.DataBufferArray->DataUsed = 0;
        CompleteStream(srb, STATUS_CANCELLED);
    }
}

// A read waits as long as it takes: its time-out only starts over.
VOID TimeoutPacket(PHW_STREAM_REQUEST_BLOCK srb)
{
    // Interlocked because item 3 may read the count on another thread at the same time.
    InterlockedIncrement(&DeviceOf(srb)->timeouts);
    // Back to the 9 that ReceiveData set, so the read stays queued and its countdown begins again.
    srb->TimeoutCounter = srb->TimeoutOriginal;
}

}  // namespace

// Registers the routines and the extension sizes with the stream class; no device is touched until
// SRB_INITIALIZE_DEVICE arrives.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath)
{
    HW_INITIALIZATION_DATA init{};
    init.HwInitializationDataSize = sizeof init;
    init.HwReceivePacket = ReceivePacket;
    init.HwCancelPacket = CancelPacket;
    init.HwRequestTimeoutHandler = TimeoutPacket;
    // These three sizes must match the types the handlers cast the device, request and stream
    // extensions to; a smaller one would let them write past the end.
    init.DeviceExtensionSize = sizeof(Device);
    init.PerRequestExtensionSize = sizeof(ReadLink);
    init.PerStreamExtensionSize = sizeof(Stream);
    init.BufferAlignment = 3;
    // The class then does not serialise its calls into the driver, which is why the driver guards
    // its queue with its own spin lock.
    init.TurnOffSynchronization = TRUE;
    return StreamClassRegisterAdapter(driverObject, registryPath, &init);
}
