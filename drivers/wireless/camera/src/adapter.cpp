// The camera layer's face towards the stream class: the adapter requests it
// sees first, the stream handlers it installs, and the completion of the
// device's initialisation.
#include <cstddef>

#include "camera.h"
#include "kernel/entry.h"

namespace {

// The final FALSE asks the framework only for the device context and leaves the request
// unprocessed, so the caller still has to finish it through Framework or Complete.
PCAMERA_CONTEXT ContextOf(PHW_STREAM_REQUEST_BLOCK srb)
{
    return static_cast<PCAMERA_CONTEXT>(
        USBCAMD_AdapterReceivePacket(srb, const_cast<USBCAMD_DEVICE_DATA2*>(&gCamDeviceData), nullptr, FALSE));
}

// The final TRUE hands the request over for processing and completion. A caller must not complete
// the same request again afterwards.
VOID Framework(PHW_STREAM_REQUEST_BLOCK srb)
{
    USBCAMD_AdapterReceivePacket(srb, const_cast<USBCAMD_DEVICE_DATA2*>(&gCamDeviceData), nullptr, TRUE);
}

VOID Complete(PHW_STREAM_REQUEST_BLOCK srb, NTSTATUS status)
{
    // The status has to be in place before the notification, which gives the request back to the
    // stream class.
    srb->Status = status;
    StreamClassDeviceNotification(DeviceRequestComplete, srb->HwDeviceExtension, srb);
}

// The cast is valid only for a format block that carries a video info header, so callers run
// CamIsFormatSupported on the format first.
const KS_VIDEOINFOHEADER& VideoInfo(const KSDATAFORMAT* format)
{
    return reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(format)->VideoInfoHeader;
}

VOID CamInitializeDevice(PCAMERA_CONTEXT context, PHW_STREAM_REQUEST_BLOCK srb)
{
    PORT_CONFIGURATION_INFORMATION* config = srb->CommandData.ConfigInfo;
    context->Fdo = config->ClassDeviceObject;
    context->Pdo = config->PhysicalDeviceObject;
    context->LowerDevice = config->PhysicalDeviceObject;
    // The real physical device is optional; without it the registry is reached through the
    // ordinary physical device object.
    context->RegistryPdo =
        config->RealPhysicalDeviceObject != nullptr ? config->RealPhysicalDeviceObject : config->PhysicalDeviceObject;
    KeInitializeMutex(&context->BusLock, 0);
    // Set only after the mutex is initialised, so a reader that sees TRUE finds a usable lock.
    context->BusLockReady = TRUE;
    KeInitializeEvent(&context->ButtonWait, NotificationEvent, FALSE);
    KeInitializeEvent(&context->TvWait, NotificationEvent, FALSE);
    USBCAMD_InitializeNewInterface(context, const_cast<USBCAMD_DEVICE_DATA2*>(&gCamDeviceData), USBCAMD_VERSION_200,
                                   USBCAMD_CamControlFlag_EnableDeviceEvents);
    context->FramePackets = context->BadPackets = context->FramesStarted = 0;
    context->LastFrameSize = context->CurrentFrameSize = 0;
}

// Returning STATUS_MORE_PROCESSING_REQUIRED stops further completion of the IRP, so
// CamQueryUsbcamdInterface still owns it and can read its status and free it.
NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID event)
{
    KeSetEvent(static_cast<PKEVENT>(event), 0, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Asks the framework, through the device's own stack, for its services.
NTSTATUS CamQueryUsbcamdInterface(PCAMERA_CONTEXT context, USBCAMD_INTERFACE* services)
{
    PIRP irp = IoAllocateIrp(context->Fdo->StackSize, FALSE);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_PNP;
    stack->MinorFunction = IRP_MN_QUERY_INTERFACE;
    stack->Parameters.QueryInterface.InterfaceType = &GUID_USBCAMD_INTERFACE;
    stack->Parameters.QueryInterface.Size = sizeof(USBCAMD_INTERFACE);
    stack->Parameters.QueryInterface.Version = USBCAMD_VERSION_200;
    stack->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(services);
    stack->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
    IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
    // A PnP request starts out as not supported, so if no driver in the stack answers, the query
    // fails instead of looking successful.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    // The event lives on this stack frame, so the routine must not return before completion has
    // signalled it. Without STATUS_PENDING the completion routine has already run and no wait is
    // needed.
    if (IoCallDriver(context->Fdo, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

}  // namespace

NTSTATUS CamInitializationComplete(PCAMERA_CONTEXT context)
{
    // Each call asks whether at least that WDM version is present, so the newest must be tested
    // first. Windows XP reports 1.20 and gets level 0, Windows 2000 reports 1.10 and gets 1,
    // Windows Me reports 1.05 and gets 2.
    if (IoIsWdmVersionAvailable(1, 0x20)) {
        context->OsLevel = 0;
    } else if (IoIsWdmVersionAvailable(1, 0x10)) {
        context->OsLevel = 1;
    } else if (IoIsWdmVersionAvailable(1, 0x05)) {
        context->OsLevel = 2;
    } else {
        context->OsLevel = 3;
    }

    auto* services = static_cast<USBCAMD_INTERFACE*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(USBCAMD_INTERFACE), CAM_POOL_TAG));
    if (services == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(services, sizeof *services);
    const NTSTATUS queried = CamQueryUsbcamdInterface(context, services);
    if (NT_SUCCESS(queried) && services->USBCAMD_SetIsoPipeState != nullptr) {
        // The table is taken over only if the query succeeded and the pipe-state service is filled
        // in. Otherwise it is zeroed, and Interface.Version 0 tells later code not to call through
        // it.
        context->Framework = *services;
    } else {
        RtlZeroMemory(&context->Framework, sizeof context->Framework);
    }
    ExFreePoolWithTag(services, CAM_POOL_TAG);

    if (context->Framework.Interface.Version != 0 && context->EventBuffer != nullptr) {
        // The framework fills EventBuffer from pipe 0 and reports to CamDeviceEventComplete. The
        // final TRUE makes it issue the wait again after each event, so the buffer must stay
        // allocated while the waits run.
        context->Framework.USBCAMD_WaitOnDeviceEvent(context, 0, context->EventBuffer, CAM_EVENT_BUFFER_SIZE,
                                                     CamDeviceEventComplete, context, TRUE);
    }
    CamStartButtonThread(context);
    const NTSTATUS tvStatus = CamStartTvStandardThread(context);
    // The check keeps an item that already exists from being overwritten and leaked;
    // CamUnInitialize frees it and clears the pointer.
    if (context->StillWorkItem == nullptr) context->StillWorkItem = IoAllocateWorkItem(context->Fdo);
    CamWriteField(context->StillInProgress, 0);
    CamWriteField(context->StillArmed, 1);
    CamWriteField(context->StillFlag, 0);
    CamWriteField(context->FailedStillFrames, 0);
    context->FramePackets = context->BadPackets = context->FramesStarted = 0;

    UCHAR value = 0;
    if (NT_SUCCESS(CamReadPageReg(context, 0xA0, 161, &value))) {
        if (context->OsLevel != 0) {
            if (value == 1) {
                CamWritePageReg(context, 0xA0, 161, 0);
                CamWriteBridgeReg(context, 0xB003, 0x80);
            } else if (value == 0) {
                CamWritePageReg(context, 0xA0, 161, 1);
            }
        } else if (value == 0) {
            // On OsLevel 0 the register is written only when it reads 0. A device that already
            // holds 1 gets neither this write nor the one to 0xB003.
            CamWritePageReg(context, 0xA0, 161, 1);
            CamWriteBridgeReg(context, 0xB003, 0x80);
        }
    }
    // Only the TV thread's status decides the result; failures of the framework query, the button
    // thread or the register accesses above do not fail initialisation.
    return tvStatus;
}

namespace {

// Routes one adapter request. Each path must finish the request exactly once, through Framework,
// Complete or the property dispatcher, and must not complete it again after that.
VOID CamAdapterReceivePacketUnguarded(PHW_STREAM_REQUEST_BLOCK srb)
{
    PCAMERA_CONTEXT context = ContextOf(srb);
    switch (srb->Command) {
    case SRB_GET_STREAM_INFO: {
        PHW_STREAM_DESCRIPTOR descriptor = srb->CommandData.StreamBuffer;
        // A pair number outside the table falls back to pair 0; with seven pairs, 6 is kept and 7
        // becomes 0.
        const ULONG pair = context->PinPair < CAM_PAIR_COUNT ? context->PinPair : 0;
        descriptor->StreamHeader.NumberOfStreams = context->StreamCount;
        for (ULONG stream = 0; stream < context->StreamCount && stream < 2; ++stream) {
            descriptor->StreamInfo[stream] = CamPairStreamInfo(pair, stream);
        }
        descriptor->StreamHeader.NumDevPropArrayEntries = 3;
        descriptor->StreamHeader.DevicePropertiesArray = gCamDevicePropertySets;
        Framework(srb);
        return;
    }
    case SRB_OPEN_STREAM: {
        PHW_STREAM_OBJECT object = srb->StreamObject;
        const ULONG stream = object->StreamNumber;
        object->ReceiveDataPacket = CamReceiveDataPacket;
        object->ReceiveControlPacket = CamReceiveCtrlPacket;
        const KSDATAFORMAT* format = srb->CommandData.OpenFormat;
        // The still stream can be opened only while the capture pin is open, and that flag is set
        // further down, after the framework has accepted a capture open.
        if (!CamIsFormatSupported(context, format, stream) ||
            (stream == 1 && !CamReadField(context->CapturePinOpen))) {
            Complete(srb, STATUS_INVALID_PARAMETER);
            return;
        }
        // Copied by value before the handover, so the sizes used below do not depend on the format
        // memory once the request is completed.
        const KS_VIDEOINFOHEADER video = VideoInfo(format);
        // The framework completes the request; it stays the class's until
        // this routine returns, so its status can still be read.
        Framework(srb);
        if (!NT_SUCCESS(srb->Status)) return;
        if (stream == 0) {
            context->VideoWidth = static_cast<ULONG>(video.bmiHeader.biWidth);
            context->VideoHeight = static_cast<ULONG>(video.bmiHeader.biHeight);
            LONGLONG interval = video.AvgTimePerFrame;
            // The interval is in 100 ns units and is held between 100000 (10 ms, 100 frames per
            // second) and 10000000 (one second). A value of 333333 passes unchanged, and 0 becomes
            // 100000.
            if (interval >= 10000000) interval = 10000000;
            if (interval <= 100000) interval = 100000;
            context->CaptureFrameInterval = interval;
            CamWriteField(context->CapturePinOpen, 1);
        } else {
            context->StillWidth = static_cast<ULONG>(video.bmiHeader.biWidth);
            context->StillHeight = static_cast<ULONG>(video.bmiHeader.biHeight);
            CamWriteField(context->StillPinOpen, 1);
        }
        return;
    }
    case SRB_CLOSE_STREAM: {
        const ULONG stream = srb->StreamObject->StreamNumber;
        // The still flag drops before the framework closes the stream and CamStillPinClosed ends a
        // still in progress afterwards, whereas the capture flag stays set until the framework has
        // returned.
        if (stream == 1) CamWriteField(context->StillPinOpen, 0);
        Framework(srb);
        if (stream == 1) {
            CamStillPinClosed(context);
        } else {
            CamWriteField(context->CapturePinOpen, 0);
        }
        return;
    }
    case SRB_GET_DEVICE_PROPERTY:
    case SRB_SET_DEVICE_PROPERTY:
        CamDevicePropertyDispatch(context, srb, srb->Command == SRB_SET_DEVICE_PROPERTY);
        return;
    case SRB_INITIALIZE_DEVICE:
        // The device objects, the bus lock and the wait events must be ready before the framework
        // gets the request, because the callbacks and polling threads rely on them.
        CamInitializeDevice(context, srb);
        Framework(srb);
        return;
    case SRB_CHANGE_POWER_STATE: {
        const DEVICE_POWER_STATE state = srb->CommandData.DeviceState;
        // Only direct moves between D0 and D3 do any work; other changes are just recorded.
        // CamRestoreState raises ReselectBandwidth when the capture pin is open, so the flag is
        // tested after it.
        if (state == PowerDeviceD0 && context->PowerState == PowerDeviceD3) {
            CamRestoreState(context->LowerDevice, context);
            if (CamReadField(context->ReselectBandwidth)) CamReselectBandwidth(context);
        } else if (state == PowerDeviceD3 && context->PowerState == PowerDeviceD0) {
            CamSaveState(context->LowerDevice, context);
        }
        // Updated after the comparisons above, which need the previous state.
        context->PowerState = state;
        Framework(srb);
        return;
    }
    case SRB_GET_DATA_INTERSECTION:
        Complete(srb, CamGetDataIntersection(context, srb));
        return;
    case SRB_INITIALIZATION_COMPLETE:
        Complete(srb, CamInitializationComplete(context));
        return;
    default:
        Framework(srb);
        return;
    }
}

}  // namespace

// No exception leaves the routine (kernel/entry.h).
VOID CamAdapterReceivePacket(PHW_STREAM_REQUEST_BLOCK srb)
{
    kernel::GuardRequest("CamAdapterReceivePacket", srb, [&] { CamAdapterReceivePacketUnguarded(srb); });
}

VOID CamReceiveDataPacket(PHW_STREAM_REQUEST_BLOCK) {}

// Answers format requests by setting the status only; unlike the adapter routine, it does not
// complete the request itself.
VOID CamReceiveCtrlPacket(PHW_STREAM_REQUEST_BLOCK srb)
{
    PCAMERA_CONTEXT context = ContextOf(srb);
    const ULONG stream = srb->StreamObject->StreamNumber;
    switch (srb->Command) {
    case SRB_PROPOSE_DATA_FORMAT:
        srb->Status = CamIsFormatSupported(context, srb->CommandData.OpenFormat, stream) ? STATUS_SUCCESS : STATUS_NO_MATCH;
        return;
    case SRB_SET_DATA_FORMAT: {
        const KSDATAFORMAT* format = srb->CommandData.OpenFormat;
        if (!CamIsFormatSupported(context, format, stream)) {
            srb->Status = STATUS_NO_MATCH;
            return;
        }
        srb->Status = STATUS_SUCCESS;
        if (context->Framework.Interface.Version != 0 && context->Framework.USBCAMD_SetVideoFormat(context, srb)) {
            srb->Status = STATUS_SUCCESS;
            // StillFlags compares these with VideoWidth and VideoHeight and drops video frames
            // while they differ.
            CamWriteField(context->SensorWidth, VideoInfo(format).bmiHeader.biWidth);
            CamWriteField(context->SensorHeight, VideoInfo(format).bmiHeader.biHeight);
        }
        return;
    }
    case SRB_GET_DATA_FORMAT:
        srb->Status = STATUS_NOT_IMPLEMENTED;
        return;
    default:
        return;  // the framework's
    }
}
