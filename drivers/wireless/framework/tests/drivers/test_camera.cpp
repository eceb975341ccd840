// A camera layer of the framework's own tests: the least a camera
// minidriver does on the simulated wireless bridge, so that the framework's
// paths the driver's own camera layer never takes can be run. Its frames
// are a small YUY2 picture behind a 4-byte header starting FF D8; its data
// pipe is the isochronous pipe or the bulk IN pipe, as the test says; it
// calls a frame whose header carries the still mark a still (packet flag
// 0x08) or sends it to the still pin (0x04), as the test says; its
// raw-frame routine takes as long as the test says; it counts
// what the framework calls.
#include <atomic>
#include <cstring>

#include "test_camera.h"
#include "usbcamd.h"

namespace {

using namespace test_camera;

// Tags the saved interface description; ExFreePoolWithTag has to be given the same tag that the
// allocation used.
constexpr ULONG kTag = MAKEFOURCC('T', 'c', 'a', 'm');

// These switches and the counters belong to the module, not to a device, and are atomic because a
// test changes or reads them while callbacks may run. The data pipe is read in Configure and again
// when bandwidth is taken and given back, so it has to be set before the device is configured and
// stay put while streaming.
std::atomic<int> gDataPipe{kIsochronous};
std::atomic<int> gProcessMs{0};
std::atomic<int> gStillRouting{kStillCopy};
std::atomic<long> gCounters[kCounterCount];

// The framework gets only the size of this type, so no constructor here runs. Configure tests
// Interface before anything here has written it, which means the memory must arrive zeroed.
struct Context {
    PUSBD_INTERFACE_INFORMATION Interface;  // kept to select alternate settings
    bool StillFrame;                        // the frame now arriving carries the still mark
};

Context* ContextOf(PVOID deviceContext) { return static_cast<Context*>(deviceContext); }

// Describes one fixed format: minimum and maximum sizes and intervals are equal, so there is
// nothing to negotiate. A picture is 64 * 48 * 2 = 6144 bytes.
KS_DATARANGE_VIDEO MakeRange()
{
    KS_DATARANGE_VIDEO range{};
    range.DataRange.FormatSize = sizeof range;
    range.DataRange.SampleSize = kPictureBytes;
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_VIDEO;
    range.DataRange.SubFormat = KsFourccSubtype(MAKEFOURCC('Y', 'U', 'Y', '2'));
    range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
    range.bFixedSizeSamples = TRUE;
    range.StreamDescriptionFlags = KS_VIDEOSTREAM_CAPTURE;
    range.ConfigCaps.guid = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
    range.ConfigCaps.InputSize = range.ConfigCaps.MinOutputSize = range.ConfigCaps.MaxOutputSize = {kWidth, kHeight};
    // In units of 100 ns: 333333 is 33.3 ms, about 30 frames a second.
    range.ConfigCaps.MinFrameInterval = range.ConfigCaps.MaxFrameInterval = 333333;
    range.VideoInfoHeader.AvgTimePerFrame = 333333;
    KS_BITMAPINFOHEADER& bitmap = range.VideoInfoHeader.bmiHeader;
    bitmap.biSize = sizeof(KS_BITMAPINFOHEADER);
    bitmap.biWidth = kWidth;
    bitmap.biHeight = kHeight;
    bitmap.biPlanes = 1;
    bitmap.biBitCount = 16;
    bitmap.biCompression = MAKEFOURCC('Y', 'U', 'Y', '2');
    bitmap.biSizeImage = kPictureBytes;
    return range;
}

// Both streams offer this range and Intersect builds its answer from it, so what is advertised and
// what is agreed cannot differ.
KS_DATARANGE_VIDEO gRange = MakeRange();
PKSDATAFORMAT gFormats[] = {reinterpret_cast<PKSDATAFORMAT>(&gRange)};
GUID gCaptureName = PINNAME_VIDEO_CAPTURE;
GUID gStillName = PINNAME_VIDEO_STILL;

// Writes the setting into the kept description before selecting it. Before Configure has
// succeeded, or after UnInitialize, there is no description and the call fails.
NTSTATUS SelectSetting(Context* context, UCHAR setting)
{
    if (context->Interface == nullptr) return STATUS_INVALID_DEVICE_STATE;
    context->Interface->AlternateSetting = setting;
    return USBCAMD_SelectAlternateInterface(context, context->Interface);
}

// ---- the callbacks ----

NTSTATUS Initialize(PDEVICE_OBJECT, PVOID) { return STATUS_SUCCESS; }

// Clearing the pointer makes a second call harmless and keeps a later Configure from freeing the
// block again.
NTSTATUS UnInitialize(PDEVICE_OBJECT, PVOID deviceContext)
{
    Context* context = ContextOf(deviceContext);
    if (context->Interface != nullptr) ExFreePoolWithTag(context->Interface, kTag);
    context->Interface = nullptr;
    return STATUS_SUCCESS;
}

NTSTATUS Configure(PDEVICE_OBJECT, PVOID deviceContext, PUSBD_INTERFACE_INFORMATION interface,
                   PUSB_CONFIGURATION_DESCRIPTOR, ULONG pipes, PUSBCAMD_Pipe_Config_Descriptor config,
                   PUSB_DEVICE_DESCRIPTOR)
{
    Context* context = ContextOf(deviceContext);
    if (interface == nullptr) return UnInitialize(nullptr, deviceContext);
    if (context->Interface != nullptr) ExFreePoolWithTag(context->Interface, kTag);
    // The structure ends in an array with an entry per pipe, so its own Length, not sizeof, gives
    // the bytes to allocate and copy.
    context->Interface =
        static_cast<PUSBD_INTERFACE_INFORMATION>(ExAllocatePoolWithTag(NonPagedPool, interface->Length, kTag));
    // The old block is already gone here; the null pointer left behind makes SelectSetting refuse.
    if (context->Interface == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(context->Interface, interface, interface->Length);
    const bool bulk = gDataPipe == kBulk;
    for (ULONG i = 0; i < pipes; ++i) {
        // The default for a pipe, overwritten below where it has a use. With three pipes,
        // isochronous gives unused, data, sync; bulk gives unused, unused, data.
        config[i] = {0, USBCAMD_DONT_CARE_PIPE};
        // Both streams on the data pipe, the still one sharing it.
        if (i == (bulk ? 2u : 1u)) config[i] = {USBCAMD_VIDEO_STILL_STREAM, USBCAMD_MULTIPLEX_PIPE};
        if (i == 2 && !bulk) config[i] = {0, USBCAMD_SYNC_PIPE};
    }
    return STATUS_SUCCESS;
}

// Reports 4 + 6144 + 1024 = 7172 bytes for either stream. Only stream 0 changes the alternate
// setting; starting the still stream leaves it as it is.
NTSTATUS AllocateBandwidth(PDEVICE_OBJECT, PVOID deviceContext, PULONG rawFrameLength, PVOID, ULONG stream)
{
    *rawFrameLength = kRawFrameLength;
    // Frames on the isochronous pipe need a setting with packets; the bulk
    // pipe has its packets in every setting.
    if (stream == 0 && gDataPipe == kIsochronous) return SelectSetting(ContextOf(deviceContext), 7);
    return STATUS_SUCCESS;
}

// Tests the same condition as AllocateBandwidth, so setting 7 is undone only by the stream that
// chose it, even if the still stream is open.
NTSTATUS FreeBandwidth(PDEVICE_OBJECT, PVOID deviceContext, ULONG stream)
{
    if (stream == 0 && gDataPipe == kIsochronous) return SelectSetting(ContextOf(deviceContext), 0);
    return STATUS_SUCCESS;
}

NTSTATUS StartCapture(PDEVICE_OBJECT, PVOID, ULONG)
{
    ++gCounters[kStartCapture];
    return STATUS_SUCCESS;
}

NTSTATUS StopCapture(PDEVICE_OBJECT, PVOID, ULONG)
{
    ++gCounters[kStopCapture];
    return STATUS_SUCCESS;
}

NTSTATUS SaveOrRestoreState(PDEVICE_OBJECT, PVOID) { return STATUS_SUCCESS; }

// Looks for a header only at the start of a packet. Offset stays 0 and the whole length is
// returned, so the header remains in the raw frame, where ProcessRawFrame checks and skips it.
ULONG ProcessPacket(PDEVICE_OBJECT, PVOID deviceContext, PVOID, PUSBD_ISO_PACKET_DESCRIPTOR, PVOID,
                    PUSBD_ISO_PACKET_DESCRIPTOR packet, PVOID buffer, PBOOLEAN newFrame, PULONG flags, PULONG offset)
{
    Context* context = ContextOf(deviceContext);
    *newFrame = FALSE;
    *flags = 0;
    *offset = 0;
    // Status values from 0xC0000000 up are errors; such a packet, like an empty one, adds nothing
    // to the frame.
    if (static_cast<ULONG>(packet->Status) > 0xBFFFFFFFu || packet->Length == 0) return 0;
    const auto* data = static_cast<const UCHAR*>(buffer);
    if (packet->Length >= kHeaderBytes && data[0] == 0xFF && data[1] == 0xD8) {
        *newFrame = TRUE;
        // Remembered until the next header, since later packets carry no mark. For a marked frame
        // of three packets, still copy gives flags 0, 0x08, 0x08; routing to the still pin gives
        // 0x04, 0, 0.
        context->StillFrame = data[2] == kStillMark;
        if (context->StillFrame && gStillRouting == kStillFrameToStillPin) {
            *flags = USBCAMD_PROCESSPACKETEX_NextFrameIsStill;
        }
    } else if (context->StillFrame && gStillRouting == kStillCopy) {
        *flags = USBCAMD_PROCESSPACKETEX_CurrentFrameIsStill;  // marks the frame that is arriving
    }
    return packet->Length;
}

VOID NewFrame(PVOID, PVOID, ULONG, PULONG) {}

NTSTATUS ProcessRawFrame(PDEVICE_OBJECT, PVOID, PVOID, PVOID frame, ULONG frameLength, PVOID raw, ULONG rawLength,
                         ULONG, PULONG bytesReturned, ULONG received, ULONG)
{
    *bytesReturned = 0;
    // Leaves before the delay, so a frame without buffers costs no time and is counted apart from
    // the processed ones.
    if (frame == nullptr || raw == nullptr) {
        ++gCounters[kFramesWithoutRead];
        return STATUS_CANCELLED;
    }
    if (gProcessMs > 0) {
        LARGE_INTEGER wait;
        // A negative time is relative, in units of 100 ns: 1000 ms becomes -10000000.
        wait.QuadPart = -static_cast<LONGLONG>(gProcessMs) * 10000;
        KeDelayExecutionThread(KernelMode, FALSE, &wait);
    }
    // Counted after the delay but before the checks, so a frame still waiting is not included and
    // a damaged one is.
    ++gCounters[kFramesProcessed];
    const auto* bytes = static_cast<const UCHAR*>(raw);
    // The length tests come first so that the header bytes are read only when at least 4 + 6144 =
    // 6148 bytes are there. A refused frame returns 0 bytes.
    if (received > rawLength || received < kHeaderBytes + kPictureBytes || frameLength < kPictureBytes ||
        bytes[0] != 0xFF || bytes[1] != 0xD8) {
        return STATUS_CANCELLED;
    }
    std::memcpy(frame, bytes + kHeaderBytes, kPictureBytes);
    *bytesReturned = kPictureBytes;
    return STATUS_SUCCESS;
}

// Filled by position, so the order must follow the structure's members; one function serves both
// saving and restoring state.
const USBCAMD_DEVICE_DATA2 gDeviceData = {
    0,           Initialize,   UnInitialize,       ProcessPacket,      NewFrame,          ProcessRawFrame, StartCapture,
    StopCapture, Configure,    SaveOrRestoreState, SaveOrRestoreState, AllocateBandwidth, FreeBandwidth,
};

// ---- adapter requests ----

VOID Complete(PHW_STREAM_REQUEST_BLOCK srb, NTSTATUS status)
{
    // The status must be in place before the notification, after which the request is no longer
    // ours to touch.
    srb->Status = status;
    StreamClassDeviceNotification(DeviceRequestComplete, srb->HwDeviceExtension, srb);
}

NTSTATUS Intersect(PHW_STREAM_REQUEST_BLOCK srb)
{
    PSTREAM_DATA_INTERSECT_INFO info = srb->CommandData.IntersectInfo;
    const KSDATARANGE* asked = info->DataRange;
    // Only the subtype is compared; a caller asking for another picture size still gets the one
    // format.
    if (asked == nullptr || asked->SubFormat != gRange.DataRange.SubFormat) return STATUS_NOT_FOUND;
    constexpr ULONG size = sizeof(KS_DATAFORMAT_VIDEOINFOHEADER);
    // Set before the size checks so that a caller passing an empty buffer learns how much to
    // allocate.
    srb->ActualBytesTransferred = size;
    if (info->SizeOfDataFormatBuffer == 0) return STATUS_BUFFER_OVERFLOW;
    if (info->SizeOfDataFormatBuffer < size) return STATUS_BUFFER_TOO_SMALL;
    auto* format = static_cast<KS_DATAFORMAT_VIDEOINFOHEADER*>(info->DataFormatBuffer);
    std::memset(format, 0, size);
    format->DataFormat = gRange.DataRange;
    // The copied range carries the size of the larger range structure, which has to be replaced by
    // that of the format.
    format->DataFormat.FormatSize = size;
    format->VideoInfoHeader = gRange.VideoInfoHeader;
    return STATUS_SUCCESS;
}

VOID ReceivePacket(PHW_STREAM_REQUEST_BLOCK srb)
{
    auto* data = const_cast<USBCAMD_DEVICE_DATA2*>(&gDeviceData);
    // With FALSE this call only fetches the device context; the call at the end, with TRUE, hands
    // the request to the framework.
    PVOID context = USBCAMD_AdapterReceivePacket(srb, data, nullptr, FALSE);
    switch (srb->Command) {
    case SRB_INITIALIZE_DEVICE:
        USBCAMD_InitializeNewInterface(context, data, USBCAMD_VERSION_200, USBCAMD_CamControlFlag_EnableDeviceEvents);
        break;
    case SRB_GET_STREAM_INFO: {
        PHW_STREAM_DESCRIPTOR descriptor = srb->CommandData.StreamBuffer;
        // Index 0 is capture and 1 is still, the same stream numbers the bandwidth callbacks
        // receive.
        for (ULONG i = 0; i < 2; ++i) {
            HW_STREAM_INFORMATION& info = descriptor->StreamInfo[i];
            info.NumberOfFormatArrayEntries = 1;
            info.StreamFormatsArray = gFormats;
            info.Category = i == 0 ? &gCaptureName : &gStillName;
        }
        break;
    }
    case SRB_GET_DATA_INTERSECTION:
        // Requests answered here return at once; falling through to the framework as well would
        // complete them twice.
        Complete(srb, Intersect(srb));
        return;
    case SRB_INITIALIZATION_COMPLETE:
        Complete(srb, STATUS_SUCCESS);
        return;
    default:
        break;
    }
    USBCAMD_AdapterReceivePacket(srb, data, nullptr, TRUE);
}

}  // namespace

// Sets the size of the per-device context to Context; the per-frame context is a mere ULONG that
// no callback here uses.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath)
{
    return static_cast<NTSTATUS>(
        USBCAMD_DriverEntry(driverObject, registryPath, sizeof(Context), sizeof(ULONG), ReceivePacket));
}

// C linkage keeps these names unmangled, so that dlsym finds them by the strings in the header.
extern "C" void TestCameraSetDataPipe(int pipe) { gDataPipe = pipe; }
extern "C" void TestCameraSetProcessMs(int milliseconds) { gProcessMs = milliseconds; }
extern "C" void TestCameraSetStillRouting(int routing) { gStillRouting = routing; }
// An index outside the counters reads as 0 instead of running past the array.
extern "C" long TestCameraCounter(int counter) { return counter >= 0 && counter < kCounterCount ? gCounters[counter].load() : 0; }
extern "C" void TestCameraResetCounters()
{
    for (auto& counter : gCounters) counter = 0;
}
