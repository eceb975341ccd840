// Stills (begin, end, the work item of the still button), the interrupt
// pipe's device events, and the two polling threads: the still button and
// the TV decoder's standard.
#include "camera.h"

namespace {

constexpr ULONG kButtonPollMs = 500;
constexpr ULONG kTvPollMs = 1000;

bool SizeDiffers(const CAMERA_CONTEXT* context, ULONG width, ULONG height)
{
    return static_cast<ULONG>(CamReadField(context->SensorWidth)) != width ||
           static_cast<ULONG>(CamReadField(context->SensorHeight)) != height;
}

VOID Reinitialise(PCAMERA_CONTEXT context, ULONG width, ULONG height)
{
    // The new size is stored before the sensor is parked and initialised again, so code reached
    // from those calls already reads the new values.
    CamWriteField(context->SensorWidth, static_cast<LONG>(width));
    CamWriteField(context->SensorHeight, static_cast<LONG>(height));
    CamParkSensor(context);
    CamInitSensor(context);
}

VOID StillWork(PDEVICE_OBJECT, PVOID parameter)
{
    auto* context = static_cast<PCAMERA_CONTEXT>(parameter);
    // Time passes between queueing and running, so both conditions are tested again: the still pin
    // may have closed meanwhile.
    if (CamReadField(context->StillArmed) && CamReadField(context->StillPinOpen)) {
        // Disarming keeps further button presses from starting another still until CamEndStill
        // arms it again.
        CamWriteField(context->StillArmed, 0);
        CamBeginStill(context);
        CamWriteField(context->StillInProgress, 1);
    }
    // Cleared last and on every path, so CamQueueStillWork can't queue the item again while this
    // routine is still busy, and can do so afterwards.
    CamWriteField(context->StillWorkQueued, 0);
}

// Starts a system thread and keeps a reference to its object.
NTSTATUS StartThread(PKSTART_ROUTINE routine, PCAMERA_CONTEXT context, PKTHREAD* thread)
{
    HANDLE handle;
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine, context);
    if (!NT_SUCCESS(status)) return status;
    PVOID object = nullptr;
    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &object, nullptr);
    // The handle served only to get the object. The reference taken above keeps the thread object
    // valid after the thread has ended, so EndThread can still wait on it.
    ZwClose(handle);
    if (NT_SUCCESS(status)) {
        *thread = static_cast<PKTHREAD>(object);
        KeSetPriorityThread(*thread, LOW_REALTIME_PRIORITY);
    }
    return status;
}

// Waits without a time limit, so the caller must first have told the thread to stop, or know that
// it is leaving by itself. Null is accepted and the pointer is cleared afterwards, so a second
// call does nothing.
VOID EndThread(PKTHREAD* thread)
{
    if (*thread == nullptr) return;
    KeWaitForSingleObject(*thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(*thread);
    *thread = nullptr;
}

VOID ButtonThread(PVOID parameter)
{
    auto* context = static_cast<PCAMERA_CONTEXT>(parameter);
    for (;;) {
        LARGE_INTEGER wait;
        // A negative time is relative, in units of 100 ns: 500 ms is 500 x 10000 = 5000000 units.
        wait.QuadPart = -static_cast<LONGLONG>(kButtonPollMs) * 10000;
        const NTSTATUS waited = KeWaitForSingleObject(&context->ButtonWait, Executive, KernelMode, FALSE, &wait);
        // A timeout is the normal poll. CamStopButtonThread signals the event to cut the wait
        // short, and the stop flag then ends the loop.
        if (CamReadField(context->ButtonStop) || (waited != STATUS_TIMEOUT && waited != STATUS_SUCCESS)) break;
        UCHAR pressed = 0;
        if (context->ButtonBuffer == nullptr || !NT_SUCCESS(CamReadBridgeReg(context, 0xBFFF, &pressed))) break;
        if (pressed != 1) continue;
        context->ButtonBuffer[0] = 1;
        // Zero is written back after a press, so that the next poll doesn't take the same 1 for a
        // second press.
        CamWriteBridgeReg(context, 0xBFFF, 0);
        // One press can serve both pins: it queues a still if one is armed, and also asks for a
        // snapshot if the capture pin is open.
        if (CamReadField(context->StillArmed) && CamReadField(context->StillPinOpen)) CamQueueStillWork(context);
        if (CamReadField(context->CapturePinOpen)) {
            CamWriteField(context->ButtonStatus, 2);
            CamWriteField(context->SnapshotRequest, 1);
        } else {
            CamWriteField(context->ButtonStatus, 1);
        }
    }
    // Reached from every way out of the loop, so CamStartButtonThread can tell that a thread ended
    // by itself and start a new one.
    CamWriteField(context->ButtonThreadRunning, 0);
}

VOID TvStandardThread(PVOID parameter)
{
    auto* context = static_cast<PCAMERA_CONTEXT>(parameter);
    while (!CamReadField(context->TvStop)) {
        // The type is read anew each round; with a sensor that is no TV decoder the thread only
        // waits and looks again.
        const USHORT type = context->SensorType;
        if (CamIsTvDecoder(type)) {
            USHORT value = 0;
            const UCHAR reg = type == CAM_SENSOR_SA7113 ? 0x1F : 0x88;
            if (!CamReadSensorReg(context, reg, &value)) break;
            const bool bit5 = (value & 0x20) != 0;
            // Bit 5 has opposite meanings in the two registers. A value of 0x20 gives 1 for the
            // SA7113 and 0 for the other decoders.
            const LONG ntsc = (type == CAM_SENSOR_SA7113 ? bit5 : !bit5) ? 1 : 0;
            // The sensor is set up again only when the standard changes, because doing it each
            // second would keep disturbing the picture.
            if (ntsc != CamReadField(context->Ntsc)) {
                CamWriteField(context->Ntsc, ntsc);
                CamWriteBridgeReg(context, 0xB003, 0x19);
                CamDelayMs(100);
                CamInitSensor(context);
            }
        }
        LARGE_INTEGER wait;
        wait.QuadPart = -static_cast<LONGLONG>(kTvPollMs) * 10000;
        KeWaitForSingleObject(&context->TvWait, Executive, KernelMode, FALSE, &wait);
    }
}

}  // namespace

VOID CamBeginStill(PCAMERA_CONTEXT context)
{
    // When the sensor already runs at the still size, there is no new setup and no frames need
    // skipping.
    if (!SizeDiffers(context, context->StillWidth, context->StillHeight)) return;
    Reinitialise(context, context->StillWidth, context->StillHeight);
    // Two frames are skipped after the switch, five for the PO2130N at 1280 wide, and three at 320
    // wide for every sensor.
    LONG skip = 2;
    if (context->SensorType == CAM_SENSOR_PO2130N && context->StillWidth == 1280) skip = 5;
    if (context->StillWidth == 320) skip = 3;
    CamWriteField(context->StillSkipCount, skip);
}

VOID CamEndStill(PCAMERA_CONTEXT context)
{
    if (SizeDiffers(context, context->VideoWidth, context->VideoHeight)) {
        Reinitialise(context, context->VideoWidth, context->VideoHeight);
        // Two are added to the counts instead of replacing them, so drops still outstanding are
        // kept: 1 left becomes 3.
        CamWriteField(context->VideoDropCount, CamReadField(context->VideoDropCount) + 2);
        CamWriteField(context->StillSkipCount, CamReadField(context->StillSkipCount) + 2);
    }
    CamWriteField(context->StillInProgress, 0);
    CamWriteField(context->StillArmed, 1);
}

VOID CamStillPinClosed(PCAMERA_CONTEXT context)
{
    // Frames routed to a still pin that is gone would never come back to the
    // video pin: the still ends here.
    if (CamReadField(context->StillInProgress)) CamEndStill(context);
    CamWriteField(context->StillFlag, 0);
}

VOID CamQueueStillWork(PCAMERA_CONTEXT context)
{
    if (context->StillWorkItem == nullptr) return;
    // Only the caller that changes 0 to 1 queues the item, since a work item must not be queued
    // twice; StillWork sets it back to 0.
    if (InterlockedCompareExchange(&context->StillWorkQueued, 1, 0) != 0) return;
    IoQueueWorkItem(context->StillWorkItem, StillWork, DelayedWorkQueue, context);
}

NTSTATUS CamDeviceEventComplete(PVOID deviceContext, PVOID, NTSTATUS status)
{
    auto* context = static_cast<PCAMERA_CONTEXT>(deviceContext);
    // Only this status leads to a look at the buffer; every other one is ignored and still
    // answered with success.
    if (status != STATUS_MORE_PROCESSING_REQUIRED || context->EventBuffer == nullptr) return STATUS_SUCCESS;
    if (context->EventBuffer[0] != 0) CamWriteField(context->EventDropCount, 2);
    // Cleared so that an old event byte isn't taken for a new event next time.
    RtlZeroMemory(context->EventBuffer, CAM_EVENT_BUFFER_SIZE);
    return STATUS_SUCCESS;
}

NTSTATUS CamStartButtonThread(PCAMERA_CONTEXT context)
{
    CamWriteField(context->ButtonStatus, 0);
    if (!context->WideTransfer || CamReadField(context->ButtonThreadRunning)) return STATUS_SUCCESS;
    EndThread(&context->ButtonThread);  // one that ended by itself
    // A stop flag or signal left from the last run would end the new thread at its first check, so
    // both are reset before it starts.
    CamWriteField(context->ButtonStop, 0);
    KeResetEvent(&context->ButtonWait);
    // Set before the thread exists, because the thread clears it on leaving. Setting it afterwards
    // could mark a thread that had already ended as running.
    CamWriteField(context->ButtonThreadRunning, 1);
    NTSTATUS status = StartThread(ButtonThread, context, &context->ButtonThread);
    if (!NT_SUCCESS(status)) CamWriteField(context->ButtonThreadRunning, 0);
    return status;
}

VOID CamStopButtonThread(PCAMERA_CONTEXT context)
{
    // The flag goes first: a thread woken before it was set would find 0 and poll on. EndThread
    // then holds the caller until the thread no longer uses the context.
    CamWriteField(context->ButtonStop, 1);
    KeSetEvent(&context->ButtonWait, 0, FALSE);
    EndThread(&context->ButtonThread);
}

NTSTATUS CamStartTvStandardThread(PCAMERA_CONTEXT context)
{
    // The kept thread pointer is the mark of a started thread; CamStopTvStandardThread clears it
    // and so allows a new start.
    if (context->TvThread != nullptr) return STATUS_SUCCESS;
    CamWriteField(context->TvStop, 0);
    KeResetEvent(&context->TvWait);
    return StartThread(TvStandardThread, context, &context->TvThread);
}

VOID CamStopTvStandardThread(PCAMERA_CONTEXT context)
{
    CamWriteField(context->TvStop, 1);
    KeSetEvent(&context->TvWait, 0, FALSE);
    EndThread(&context->TvThread);
}
