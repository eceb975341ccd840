// The camera layer's callbacks into the framework: initialisation, pipe
// configuration, bandwidth, capture start and stop, power state, and the
// packet routine that finds frame boundaries.
#include <cstring>

#include "camera.h"
#include "ipp/ippi.h"

namespace {

// Pipe roles: 0 device events (don't care), 1 video and still (multiplexed),
// 2 sync, 3 video and still (multiplexed).
const USBCAMD_Pipe_Config_Descriptor kPipeConfig[4] = {
    {0, USBCAMD_DONT_CARE_PIPE},
    {USBCAMD_VIDEO_STILL_STREAM, USBCAMD_MULTIPLEX_PIPE},
    {0, USBCAMD_SYNC_PIPE},
    {USBCAMD_VIDEO_STILL_STREAM, USBCAMD_MULTIPLEX_PIPE},
};

PCAMERA_CONTEXT Context(PVOID deviceContext) { return static_cast<PCAMERA_CONTEXT>(deviceContext); }

// Works on a partly allocated context and clears each pointer, so it serves both the failure paths
// of CamInitialize and the normal teardown, and a second call finds nothing to free.
VOID FreeBuffers(PCAMERA_CONTEXT context)
{
    if (context->Decoder != nullptr) {
        JpegFreeDecoder(context->Decoder);
        ExFreePoolWithTag(context->Decoder, CAM_POOL_TAG);
        context->Decoder = nullptr;
    }
    // The loop runs over the addresses of the fields, so the clearing reaches the context and not
    // a copy of the pointer.
    for (PUCHAR* buffer : {&context->EventBuffer, &context->ButtonBuffer, &context->WorkBuffer}) {
        if (*buffer != nullptr) ExFreePoolWithTag(*buffer, CAM_POOL_TAG);
        *buffer = nullptr;
    }
}

// Compression 0 means plain RGB, where 24 bits selects RGB24 and any other depth RGB565. A
// compression code not listed here is treated as YUY2.
ULONG SubtypeOf(const KS_BITMAPINFOHEADER& bitmap)
{
    switch (bitmap.biCompression) {
    case CAM_SUBTYPE_I420:
    case CAM_SUBTYPE_Y411:
    case CAM_SUBTYPE_MJPG:
        return bitmap.biCompression;
    case 0:
        return bitmap.biBitCount == 24 ? CAM_SUBTYPE_RGB24 : CAM_SUBTYPE_RGB565;
    default:
        return CAM_SUBTYPE_YUY2;
    }
}

// The setting is written into the kept interface copy before the framework is asked, so after a
// refusal the copy holds the refused number. The context's own AlternateSetting is updated only by
// SelectBandwidth, on success.
NTSTATUS SelectSetting(PCAMERA_CONTEXT context, ULONG setting)
{
    context->Interface->AlternateSetting = static_cast<UCHAR>(setting);
    return USBCAMD_SelectAlternateInterface(context, context->Interface);
}

// Bandwidth for the capture stream: the setting asked for, or the widest
// the bus accepts, from 7 down.
NTSTATUS SelectBandwidth(PCAMERA_CONTEXT context)
{
    if (context->Interface == nullptr) return STATUS_INVALID_DEVICE_STATE;
    const LONG asked = context->Settings.BandWidth;
    if (asked != 0) {
        // A request outside 1 to 7 is clamped: 9 becomes 7 and -3 becomes 1. A refusal is returned
        // as an error without trying a narrower setting.
        const ULONG setting = asked < 1 ? 1 : (asked > 7 ? 7 : static_cast<ULONG>(asked));
        if (NT_SUCCESS(SelectSetting(context, setting))) {
            context->AlternateSetting = setting;
            return STATUS_SUCCESS;
        }
        context->BandwidthFallback = 1;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    context->BandwidthFallback = 1;
    // Stops after 1, which also keeps the unsigned counter from wrapping. Setting 0 is not tried,
    // as it is the one CamFreeBandwidthEx returns to when capture ends.
    for (ULONG setting = 7; setting >= 1; --setting) {
        if (NT_SUCCESS(SelectSetting(context, setting))) {
            context->AlternateSetting = setting;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_INSUFFICIENT_RESOURCES;
}

// The raw data offset counts only for narrow transfers outside test mode. With an offset of 0x200
// the length is 0x281800 + 0x200 = 0x281A00; the other three cases are fixed sizes.
ULONG RawVideoLength(const CAMERA_CONTEXT* context)
{
    const bool testmode = CamReadField(context->Testmode) != 0;
    if (context->WideTransfer) return testmode ? CAM_RAW_WIDE_TESTMODE_LENGTH : CAM_RAW_WIDE_LENGTH;
    return testmode ? CAM_RAW_NARROW_TESTMODE_LENGTH : context->RawDataOffset + CAM_RAW_NARROW_LENGTH;
}

// FF D8 is the JPEG start-of-image marker. The length test comes first so that a one-byte packet
// is not read past its end.
bool StartsFrame(const UCHAR* data, ULONG length) { return length >= 2 && data[0] == 0xFF && data[1] == 0xD8; }

// The still rule at a new frame.
ULONG StillFlags(PCAMERA_CONTEXT context)
{
    // At the first boundary after a still begins, StillFlag is 0: it is set, the frame just ended
    // is dropped and the next one is sent to the still pin. Later boundaries keep returning the
    // still flag alone until StillInProgress is cleared.
    if (CamReadField(context->StillInProgress)) {
        if (CamReadField(context->StillFlag)) return USBCAMD_PROCESSPACKETEX_NextFrameIsStill;
        CamWriteField(context->StillFlag, 1);
        CamWriteField(context->FailedStillFrames, 0);
        return USBCAMD_PROCESSPACKETEX_DropFrame | USBCAMD_PROCESSPACKETEX_NextFrameIsStill;
    }
    // First boundary after a still has ended: the frame just finished is dropped and the next one
    // is ordinary video again.
    if (CamReadField(context->StillFlag)) {
        CamWriteField(context->StillFlag, 0);
        return USBCAMD_PROCESSPACKETEX_DropFrame;
    }
    // Frames whose sensor size does not match the open video format are kept away from the video
    // pin.
    if (static_cast<ULONG>(CamReadField(context->SensorWidth)) != context->VideoWidth ||
        static_cast<ULONG>(CamReadField(context->SensorHeight)) != context->VideoHeight) {
        return USBCAMD_PROCESSPACKETEX_DropFrame;
    }
    return 0;
}

}  // namespace

// Paged pool may be allocated and freed only below DISPATCH_LEVEL, so code that uses this pair
// must not run in the packet routine.
void* CamIppAllocate(std::size_t bytes) { return ExAllocatePoolWithTag(PagedPool, bytes, CAM_POOL_TAG); }
void CamIppFree(void* block) { ExFreePoolWithTag(block, CAM_POOL_TAG); }

NTSTATUS CamInitialize(PDEVICE_OBJECT, PVOID deviceContext)
{
    PCAMERA_CONTEXT context = Context(deviceContext);
    context->Decoder =
        static_cast<JpegDecoderState*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(JpegDecoderState), CAM_POOL_TAG));
    // The other allocations may still fail, and FreeBuffers would then pass this block to
    // JpegFreeDecoder, so it must not hold leftover pool contents.
    if (context->Decoder != nullptr) RtlZeroMemory(context->Decoder, sizeof(JpegDecoderState));
    context->EventBuffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, CAM_EVENT_BUFFER_SIZE, CAM_POOL_TAG));
    context->ButtonBuffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, CAM_EVENT_BUFFER_SIZE, CAM_POOL_TAG));
    context->WorkBuffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, CAM_WORK_BUFFER_SIZE, CAM_POOL_TAG));
    // The four allocations are checked together, since FreeBuffers skips those that are null.
    if (context->Decoder == nullptr || context->EventBuffer == nullptr || context->ButtonBuffer == nullptr ||
        context->WorkBuffer == nullptr) {
        FreeBuffers(context);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(context->EventBuffer, CAM_EVENT_BUFFER_SIZE);
    RtlZeroMemory(context->ButtonBuffer, CAM_EVENT_BUFFER_SIZE);
    if (JpegCreateDecoder(context->Decoder) != 1) {
        FreeBuffers(context);
        return STATUS_UNSUCCESSFUL;
    }

    UCHAR mode = 0;
    ULONG length = 1;
    const NTSTATUS asked = USBCAMD_ControlVendorCommand(context, 0xAC, 0, 0, &mode, &length, TRUE, nullptr, nullptr);
    // Wide transfer is the default: a failed request, an empty answer or a zero byte all select
    // it, and only a nonzero byte selects narrow.
    context->WideTransfer = (!NT_SUCCESS(asked) || length < 1 || mode == 0) ? 1 : 0;

    context->PowerState = PowerDeviceD0;
    // Test mode leaves the sensor alone, so it must be known before the bus
    // is probed; the settings load below reads it again with the rest.
    CamWriteField(context->Testmode, CamReadRegistryDword(context, u"Settings", u"Testmode", 0));
    CamWriteBridgeReg(context, 0xB300, 0x20);
    CamInitBridgeControl(context);
    CamDetectSensor(context);
    context->PinPair = CamChoosePinPair(context);
    const NTSTATUS status = CamLoadSettings(context, u"Settings");
    // Checked after the settings load, which reads Testmode again; test mode overrides the pair
    // chosen above.
    if (CamReadField(context->Testmode)) context->PinPair = 0;
    return status;
}

NTSTATUS CamUnInitialize(PDEVICE_OBJECT, PVOID deviceContext)
{
    PCAMERA_CONTEXT context = Context(deviceContext);
    // Both threads work on this context, so they must have stopped before its buffers and
    // interface copy are freed.
    CamStopTvStandardThread(context);
    CamStopButtonThread(context);
    if (context->StillWorkItem != nullptr) {
        // A still work item still queued finishes before its item goes.
        while (CamReadField(context->StillWorkQueued)) CamDelayMs(2);
        IoFreeWorkItem(context->StillWorkItem);
        context->StillWorkItem = nullptr;
    }
    FreeBuffers(context);
    if (context->Interface != nullptr) {
        ExFreePoolWithTag(context->Interface, CAM_POOL_TAG);
        context->Interface = nullptr;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CamConfigureEx(PDEVICE_OBJECT, PVOID deviceContext, PUSBD_INTERFACE_INFORMATION interface,
                        PUSB_CONFIGURATION_DESCRIPTOR, ULONG pipeConfigListSize,
                        PUSBCAMD_Pipe_Config_Descriptor pipeConfig, PUSB_DEVICE_DESCRIPTOR)
{
    PCAMERA_CONTEXT context = Context(deviceContext);
    // A null interface means there is no configuration to keep, so the old copy is released and
    // the call succeeds.
    if (interface == nullptr) {
        if (context->Interface != nullptr) ExFreePoolWithTag(context->Interface, CAM_POOL_TAG);
        context->Interface = nullptr;
        return STATUS_SUCCESS;
    }
    const ULONG pipes = interface->NumberOfPipes;
    // The stated length must cover the pipe array, because Pipes[0] is written below and Length
    // bytes are copied.
    if (pipes == 0 || interface->Length < GET_USBD_INTERFACE_SIZE(pipes)) return STATUS_INVALID_PARAMETER;
    context->Signature = CAM_CONTEXT_SIGNATURE;
    interface->AlternateSetting = 0;
    // Changed before the copy is made, so the framework's block and the kept one both carry the
    // limit of 0x18000 (98304) bytes.
    interface->Pipes[0].MaximumTransferSize = 0x18000;
    // The device can be configured more than once, so the earlier copy is released before its
    // pointer is replaced.
    if (context->Interface != nullptr) ExFreePoolWithTag(context->Interface, CAM_POOL_TAG);
    context->Interface =
        static_cast<PUSBD_INTERFACE_INFORMATION>(ExAllocatePoolWithTag(NonPagedPool, interface->Length, CAM_POOL_TAG));
    if (context->Interface == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(context->Interface, interface, interface->Length);
    context->StreamCount = 2;
    for (ULONG i = 0; i < pipeConfigListSize && pipeConfig != nullptr; ++i) {
        // The table describes four pipes; entries from index 4 on are marked as don't care. A null
        // list is left alone.
        pipeConfig[i] = i < 4 ? kPipeConfig[i] : USBCAMD_Pipe_Config_Descriptor{0, USBCAMD_DONT_CARE_PIPE};
    }
    return STATUS_SUCCESS;
}

NTSTATUS CamAllocateBandwidthEx(PDEVICE_OBJECT, PVOID deviceContext, PULONG rawFrameLength, PVOID format,
                                ULONG streamNumber)
{
    PCAMERA_CONTEXT context = Context(deviceContext);
    const KS_BITMAPINFOHEADER& bitmap =
        static_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(format)->VideoInfoHeader.bmiHeader;
    // The still stream shares the capture stream's pipe, so it selects no bandwidth and leaves the
    // sensor alone; only its size and raw buffer length are set.
    if (streamNumber == 1) {
        context->StillWidth = static_cast<ULONG>(bitmap.biWidth);
        context->StillHeight = static_cast<ULONG>(bitmap.biHeight);
        *rawFrameLength = context->RawDataOffset + CAM_RAW_NARROW_LENGTH;
        return STATUS_SUCCESS;
    }
    context->VideoWidth = static_cast<ULONG>(bitmap.biWidth);
    context->VideoHeight = static_cast<ULONG>(bitmap.biHeight);
    // Stored before CamInitSensor runs, since these fields hold the size the sensor is set up for.
    // They now equal the video size, so StillFlags lets frames through.
    CamWriteField(context->SensorWidth, bitmap.biWidth);
    CamWriteField(context->SensorHeight, bitmap.biHeight);
    context->OutputSubtype = SubtypeOf(bitmap);
    NTSTATUS status = SelectBandwidth(context);
    // On failure the raw frame length is not written and the sensor is not set up.
    if (!NT_SUCCESS(status)) return status;
    *rawFrameLength = RawVideoLength(context);
    CamInitSensor(context);
    return STATUS_SUCCESS;
}

NTSTATUS CamReselectBandwidth(PCAMERA_CONTEXT context)
{
    // Cleared before the work starts, so a request raised in the meantime is kept. A failed
    // selection is not retried until CamRestoreState raises the flag again.
    CamWriteField(context->ReselectBandwidth, 0);
    NTSTATUS status = SelectBandwidth(context);
    if (NT_SUCCESS(status)) CamInitSensor(context);
    return status;
}

NTSTATUS CamFreeBandwidthEx(PDEVICE_OBJECT, PVOID deviceContext, ULONG streamNumber)
{
    PCAMERA_CONTEXT context = Context(deviceContext);
    // Only the capture stream holds bandwidth. Once the interface copy is gone there is nothing to
    // give back, and that too counts as success.
    if (streamNumber != 0 || context->Interface == nullptr) return STATUS_SUCCESS;
    context->Interface->AlternateSetting = 0;
    CamParkSensor(context);
    return USBCAMD_SelectAlternateInterface(context, context->Interface);
}

NTSTATUS CamStartCaptureEx(PDEVICE_OBJECT, PVOID deviceContext, ULONG streamNumber)
{
    PCAMERA_CONTEXT context = Context(deviceContext);
    context->FramePackets = context->BadPackets = context->FramesStarted = 0;
    context->LastFrameSize = context->CurrentFrameSize = 0;
    // Only a capture start resets the still state; starting the still stream must not cancel a
    // still already under way.
    if (streamNumber == 0) {
        CamWriteField(context->StillInProgress, 0);
        CamWriteField(context->StillArmed, 1);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CamStopCaptureEx(PDEVICE_OBJECT, PVOID deviceContext, ULONG streamNumber)
{
    // Picture settings are saved when capture stops. The result of the save is ignored, so a
    // registry failure does not fail the stop.
    if (streamNumber == 0) CamSaveSettings(Context(deviceContext), u"Settings");
    return STATUS_SUCCESS;
}

NTSTATUS CamSaveState(PDEVICE_OBJECT, PVOID deviceContext)
{
    PCAMERA_CONTEXT context = Context(deviceContext);
    // The polling threads are stopped for power-down; CamRestoreState starts them again.
    CamStopTvStandardThread(context);
    CamStopButtonThread(context);
    return STATUS_SUCCESS;
}

NTSTATUS CamRestoreState(PDEVICE_OBJECT, PVOID deviceContext)
{
    PCAMERA_CONTEXT context = Context(deviceContext);
    // The bridge is set up again before the polling threads start.
    CamInitBridgeControl(context);
    CamStartButtonThread(context);
    CamStartTvStandardThread(context);
    // Only marks the work: the power request handler calls CamReselectBandwidth once this routine
    // has returned.
    if (CamReadField(context->CapturePinOpen)) CamWriteField(context->ReselectBandwidth, 1);
    return STATUS_SUCCESS;
}

VOID CamNewVideoFrameEx(PVOID, PVOID, ULONG, PULONG) {}

// Sorts one packet into the frame stream and returns how many of its bytes to keep. A start marker
// sets frameComplete for the frame before it, so the drop flag set at that point applies to that
// earlier frame, while the still flag applies to the one now beginning.
ULONG CamProcessUSBPacketEx(PDEVICE_OBJECT, PVOID deviceContext, PVOID, PUSBD_ISO_PACKET_DESCRIPTOR, PVOID,
                            PUSBD_ISO_PACKET_DESCRIPTOR dataPacket, PVOID dataBuffer, PBOOLEAN frameComplete,
                            PULONG packetFlag, PULONG validDataOffset)
{
    PCAMERA_CONTEXT context = Context(deviceContext);
    *validDataOffset = 0;
    *packetFlag = 0;
    *frameComplete = FALSE;
    const ULONG length = dataPacket->Length;
    // Status values from 0xC0000000 up are errors. Failed and empty packets are counted as bad and
    // add nothing to the frame.
    if (static_cast<ULONG>(dataPacket->Status) > 0xBFFFFFFFu || length == 0) {
        ++context->BadPackets;
        return 0;
    }
    const auto* data = static_cast<const UCHAR*>(dataBuffer);
    const bool start = StartsFrame(data, length);
    if (CamReadField(context->Mode) == CAM_MODE_JPEG) {
        if (start) {
            *frameComplete = TRUE;
            // The frame before never saw its end: it is dropped.
            if (context->FramesStarted > 0 && !CamReadField(context->JpegFrameComplete)) {
                *packetFlag = USBCAMD_PROCESSPACKETEX_DropFrame;
            }
            ++context->FramesStarted;
            CamWriteField(context->JpegFrameComplete, 0);
            // For packets of 800, 800 and 300 bytes CurrentFrameSize runs 800, 1600, 1900, and the
            // next start marker moves 1900 into LastFrameSize.
            context->LastFrameSize = context->CurrentFrameSize;
            context->CurrentFrameSize = length;
            context->FramePackets = 1;
            *packetFlag |= StillFlags(context);
        } else if (!CamReadField(context->JpegFrameComplete)) {
            // Data after the end marker is left out of the statistics until the next start, though
            // its length is still returned.
            context->CurrentFrameSize += length;
            ++context->FramePackets;
            // FF D9 is the JPEG end-of-image marker, looked for in the packet's last two bytes.
            // Seeing it keeps the next start from dropping this frame.
            if (length >= 2 && data[length - 2] == 0xFF && data[length - 1] == 0xD9) {
                CamWriteField(context->JpegFrameComplete, 1);
            }
        }
        return length;
    }
    if (start) {
        *frameComplete = TRUE;
        ++context->FramesStarted;
        context->LastFrameSize = context->CurrentFrameSize;
        context->CurrentFrameSize = length;
        context->FramePackets = 1;
        *packetFlag = StillFlags(context);
    } else {
        context->CurrentFrameSize += length;
        ++context->FramePackets;
    }
    return length;
}

// The entries are matched by position, so their order must follow the members of
// USBCAMD_DEVICE_DATA2. The adapter passes this table to the framework with each request.
const USBCAMD_DEVICE_DATA2 gCamDeviceData = {
    0,
    CamInitialize,
    CamUnInitialize,
    CamProcessUSBPacketEx,
    CamNewVideoFrameEx,
    CamProcessRawVideoFrameEx,
    CamStartCaptureEx,
    CamStopCaptureEx,
    CamConfigureEx,
    CamSaveState,
    CamRestoreState,
    CamAllocateBandwidthEx,
    CamFreeBandwidthEx,
};
