/*
 * Offers an audio capture filter with two listed streams: a preview pin that delivers samples and
 * an analog input that only completes the topology. CAudioDriver builds the adapter inside the
 * device extension, and InitializeDevice creates the one CAsicProxy that the pins share for their
 * chip calls. Opening the preview pin sets half-second buffers, the first usable read may change
 * that size, and CompleteBuffer stamps times from it. A power-down ends the wait thread, suspends
 * the streams and stops the proxy, in that order. A power-up starts a thread that polls for the
 * chip and then resumes the streams.
 */
#include "AudioAdapter.h"

#include <cstring>
#include <new>

#include "lumacord/TimeServices.h"

namespace {

bool Same(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

constexpr ULONG kFilterNode = 0xFFFFFFFF;

const KSPROPERTY_ITEM kAudioItems[] = {
    PropertyItem(KSPROPERTY_AUDIO_LATENCY, true, false, 32, sizeof(LONGLONG)),
    PropertyItem(KSPROPERTY_AUDIO_POSITION, true, false, sizeof(KSPROPERTY), sizeof(KSAUDIO_POSITION)),
};
const KSPROPERTY_ITEM kReservedItems[] = {
    PropertyItem(0, false, false, 0, 0),
};

}  // namespace

// ---- the audio preview pin ----

CAudioPreviewPin::CAudioPreviewPin() { buffersPerSecond_ = 2; }

VOID CAudioPreviewPin::InitializePin(CBridgeAdapterHooks* adapter, CAsicBase* chip)
{
    CAudioCapturePin::InitializePin(adapter, chip, &PINNAME_VIDEO_CAPTURE, &PINNAME_VIDEO_CAPTURE);
}

// Rounds down to a multiple of nBlockAlign: with 4-byte blocks, 1003 bytes become 1000. A block
// size of 0 counts as 1 to avoid dividing by zero.
ULONG CAudioPreviewPin::WholeSamples(ULONG bytes) const
{
    const ULONG block = Wave().nBlockAlign != 0 ? Wave().nBlockAlign : 1;
    return bytes / block * block;
}

ULONG CAudioPreviewPin::GetFrameSize()
{
    // Before the first open bufferBytes_ is 0 and half a second of the current format is reported:
    // 192000 bytes per second give 96000.
    return bufferBytes_ != 0 ? bufferBytes_ : WholeSamples(Wave().nAvgBytesPerSec / 2);
}

ULONG CAudioPreviewPin::OpenChipPath()
{
    buffersPerSecond_ = 2;
    bufferBytes_ = WholeSamples(Wave().nAvgBytesPerSec / 2);
    client_.Param[0] = bufferBytes_;
    client_.Param[1] = Wave().nChannels;
    client_.Param[2] = Wave().wBitsPerSample;
    client_.Param[3] = Wave().nSamplesPerSec;
    // Each open lets the first usable read choose the buffer size again.
    durationFixed_ = false;
    ResetCounters();
    buffers_ = 0;
    chip_->SetAudioTime(0);
    return chip_->OpenAudioPreview(&client_);
}

NTSTATUS CAudioPreviewPin::StartStreaming()
{
    if (Running()) return STATUS_SUCCESS;
    // Set before the chip is started, so the client is already marked as running when the chip
    // begins, and taken back if the start fails.
    client_.Running = 1;
    // Durations count 100 ns units, so this is half a second. A duration already fixed by a read
    // is kept.
    if (!durationFixed_) bufferDuration_ = 10000000 / 2;
    const LONG result = chip_->StartAudioPreview();
    if (result != 0) {
        client_.Running = 0;
        return STATUS_IO_DEVICE_ERROR;
    }
    startMicroseconds_ = GetCpuMicroseconds();
    MarkRunning(true);
    return STATUS_SUCCESS;
}

NTSTATUS CAudioPreviewPin::StopStreaming()
{
    if (!Running()) return STATUS_SUCCESS;
    client_.Running = 0;
    // The pin counts as stopped even when the chip call below reports an error.
    MarkRunning(false);
    return chip_->StopAudioPreview() != 0 ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS;
}

VOID CAudioPreviewPin::ReceiveDataPacket(PHW_STREAM_REQUEST_BLOCK srb)
{
    PKSSTREAM_HEADER header = srb->CommandData.DataBufferArray;
    // Only one read per open fixes the size. If no usable size comes out of it, durationFixed_
    // stays false and a later read tries again.
    if (srb->Command == SRB_READ_DATA && State() != KSSTATE_STOP && !durationFixed_ && header != nullptr &&
        header->FrameExtent != 0) {
        // The downstream allocator's buffers set the size the chip fills:
        // from the request's duration, or from its extent less the framing
        // margin this pin asked for. Whole samples, never past the extent.
        const ULONG avg = Wave().nAvgBytesPerSec;
        const auto duration = static_cast<ULONG>(header->Duration);
        ULONGLONG wanted = 0;
        if (duration != 0) {
            // At 192000 bytes per second, a duration of 2000000 (0.2 s) asks for 38400 bytes. The
            // product is 384000000000, which needs the 64-bit multiplication.
            wanted = static_cast<ULONGLONG>(avg) * duration / 10000000;
        } else if (header->FrameExtent > LastFramingPad()) {
            wanted = header->FrameExtent - LastFramingPad();
        }
        const ULONG bytes = WholeSamples(static_cast<ULONG>(wanted < header->FrameExtent ? wanted : header->FrameExtent));
        if (bytes != 0 && avg != 0) {
            // If those 38400 bytes meet an extent of 20000, bytes is 20000 and no longer equals
            // wanted, so the duration becomes 20000 * 10000000 / 192000 = 1041666 instead of
            // 2000000.
            bufferBytes_ = bytes;
            // A duration the buffer cannot hold lasts as long as its bytes.
            bufferDuration_ = duration != 0 && bytes == wanted
                                  ? duration
                                  : static_cast<LONGLONG>(static_cast<ULONGLONG>(bytes) * 10000000 / avg);
            client_.Param[0] = bytes;
            durationFixed_ = true;
        }
    }
    // The base class gets the request in every case, after the size has been settled.
    CAudioCapturePin::ReceiveDataPacket(srb);
}

BOOLEAN CAudioPreviewPin::GetNextBuffer(PUCHAR* buffer, PVOID* request, PULONG frameSize)
{
    const BOOLEAN got = CBridgeStream::GetNextBuffer(buffer, request, frameSize);
    // A smaller buffer than the fixed size still ends on a whole sample, so
    // the next one starts on one.
    if (got) *frameSize = WholeSamples(*frameSize);
    return got;
}

VOID CAudioPreviewPin::CompleteBuffer(PVOID request, ULONG bytesUsed, ULONGLONG value64, ULONG value32)
{
    PKSSTREAM_HEADER header = Header(request);
    header->DataUsed = bytesUsed;
    // A header that already carries a valid time keeps its time and duration.
    if ((header->OptionsFlags & KSSTREAM_HEADER_OPTIONSF_TIMEVALID) == 0) {
        // A buffer shorter than the fixed size lasts as long as its bytes.
        LONGLONG duration = bufferDuration_;
        if (bytesUsed != bufferBytes_ && Wave().nAvgBytesPerSec != 0) {
            // For example, 48000 bytes at 192000 per second last 2500000 units, a quarter of a
            // second.
            duration = static_cast<LONGLONG>(static_cast<ULONGLONG>(bytesUsed) * 10000000 / Wave().nAvgBytesPerSec);
        }
        const ULONGLONG now = GetStreamTime();
        // The stream time now marks the end of the buffer, so its start lies one duration earlier.
        // The comparison keeps the unsigned subtraction from wrapping: at 3000000 with a duration
        // of 5000000 the start is 0.
        header->PresentationTime.Time = now > static_cast<ULONGLONG>(duration) ? static_cast<LONGLONG>(now) - duration : 0;
        // A ratio of 1/1 means that Time is in 100 ns units.
        header->PresentationTime.Numerator = 1;
        header->PresentationTime.Denominator = 1;
        header->Duration = duration;
        header->OptionsFlags |= KSSTREAM_HEADER_OPTIONSF_TIMEVALID | KSSTREAM_HEADER_OPTIONSF_DURATIONVALID;
    }
    ++buffers_;
    bytesDelivered_ += bytesUsed;
    // Comes last because it gives up the request through which the header was reached.
    CompleteRead(static_cast<PHW_STREAM_REQUEST_BLOCK>(request), STATUS_SUCCESS);
}

// ---- the analog audio input ----

CAnalogAudioInPin::CAnalogAudioInPin()
{
    HW_STREAM_INFORMATION& info = StreamInfo();
    // With no possible instances the pin is visible to graph building but cannot be opened.
    info.NumberOfPossibleInstances = 0;
    info.DataFlow = KSPIN_DATAFLOW_IN;
    info.DataAccessible = FALSE;
    info.Name = const_cast<GUID*>(&KSNODETYPE_BRIDGE_AUDIO_IN);
    info.Category = const_cast<GUID*>(&KSNODETYPE_BRIDGE_AUDIO_IN);
}

VOID CAnalogAudioInPin::InitializePin(CBridgeAdapterHooks* adapter, CAsicBase* chip)
{
    Bind(adapter, chip);
    auto* range = static_cast<KSDATARANGE*>(AddRawRange(sizeof(KSDATARANGE)));
    if (range != nullptr) {
        range->FormatSize = sizeof(KSDATARANGE);
        range->MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        range->SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
        range->Specifier = KSDATAFORMAT_SPECIFIER_NONE;
    }
    InitStreamInfo(0);
}

BOOLEAN CAnalogAudioInPin::VerifyFormat(PKSDATAFORMAT format)
{
    // Range(0) is read only if a range was added, and the size test ensures that the three GUIDs
    // compared below lie inside the caller's format.
    if (RangeCount() == 0 || format->FormatSize < sizeof(KSDATAFORMAT)) return FALSE;
    const KSDATARANGE& range = *Range(0);
    return Same(range.MajorFormat, format->MajorFormat) && Same(range.SubFormat, format->SubFormat) &&
           Same(range.Specifier, format->Specifier);
}

// ---- the driver ----

NTSTATUS CAudioDriver::DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    // Runs at driver load, before there is a pin that could call GetCpuMicroseconds.
    CalibrateCpuClock();
    Registration r;
    // CreateAdapter constructs the adapter in this extension, so the size has to cover the whole
    // object.
    r.deviceExtensionSize = sizeof(CAudioAdapter);
    r.perRequestExtensionSize = sizeof(ReadLink);
    r.perStreamExtensionSize = sizeof(PVOID);
    r.bufferAlignment = 3;
    return RegisterAdapter(driver, registryPath, r);
}

NTSTATUS CAudioDriver::CreateAdapter(PPORT_CONFIGURATION_INFORMATION config, PVOID extension)
{
    if (extension == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    auto* adapter = new (extension) CAudioAdapter(config);
    return adapter->InitializeDevice();
}

// ---- the adapter ----

CAudioAdapter::CAudioAdapter(PPORT_CONFIGURATION_INFORMATION config) : DwStreamAdapter(config)
{
    // A notification event stays set until it is cleared, which StartWaitThread does before each
    // new wait.
    KeInitializeEvent(&removing_, NotificationEvent, FALSE);
    categories_[0] = KSCATEGORY_AUDIO;
    categories_[1] = KSCATEGORY_CAPTURE;
    nodes_[0] = KSNODETYPE_BRIDGE_AUDIO_IN;
    // Filter pin 1 feeds node 0, and node 0 feeds filter pin 0. These pin numbers are positions in
    // streamList_: 1 is the analog input, 0 the preview pin.
    connections_[0] = {kFilterNode, 1, 0, 1};
    connections_[1] = {0, 0, kFilterNode, 0};
    topology_.CategoriesCount = 2;
    // The topology points into the adapter's own arrays, so they must live as long as it is in
    // use.
    topology_.Categories = categories_;
    topology_.TopologyNodesCount = 1;
    topology_.TopologyNodes = nodes_;
    topology_.TopologyConnectionsCount = 2;
    topology_.TopologyConnections = connections_;
    propertySets_[0] = {&KSPROPSETID_Audio, 2, kAudioItems, 0, nullptr};
    propertySets_[1] = {&PROPSETID_BRIDGE_AUDIO_RESERVED, 1, kReservedItems, 0, nullptr};
}

CAudioAdapter::~CAudioAdapter()
{
    // The thread calls proxy_, so it has to be gone before the proxy is destroyed.
    StopWaitThread();
    if (proxy_ != nullptr) proxy_->Destroy(TRUE);
    proxy_ = nullptr;
}

NTSTATUS CAudioAdapter::InitializeDevice()
{
    proxy_ = CAsicProxy::Create(LowerDevice());
    // An unreadable device descriptor ends here too, since Create returns null for it as well.
    if (proxy_ == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    if (!NT_SUCCESS(proxy_->Start())) {
        proxy_->Destroy(TRUE);
        proxy_ = nullptr;
        return STATUS_IO_DEVICE_ERROR;
    }
    analogIn_.InitializePin(this, proxy_);
    preview_.InitializePin(this, proxy_);
    capture_.InitializePin(this, proxy_, &PINNAME_BRIDGE_AUDIO_CAPTURE, &PINNAME_VIDEO_CAPTURE);
    streamCount_ = 0;
    // This order gives the pins their numbers; connections_ and directions_ (TRUE for preview,
    // FALSE for analog in) have to follow it.
    streamList_[streamCount_++] = &preview_;
    streamList_[streamCount_++] = &analogIn_;
    SetStreams(streamList_, streamCount_);
    SetPropertySets(propertySets_, 2);
    SetTopology(&topology_);
    powerState_ = PowerDeviceD0;
    return STATUS_SUCCESS;
}

NTSTATUS CAudioAdapter::InitializationComplete()
{
    if (proxy_ == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    return RegisterFilter(&KSCATEGORY_CAPTURE, streamCount_, directions_, mediums_);
}

NTSTATUS CAudioAdapter::GetDeviceProperty(PHW_STREAM_REQUEST_BLOCK srb)
{
    PSTREAM_PROPERTY_DESCRIPTOR p = srb->CommandData.PropertyInfo;
    if (!Same(p->Property->Set, KSPROPSETID_Audio)) return STATUS_NOT_SUPPORTED;
    ULONG returned = 0;
    // The audio properties are answered by preview_, the listed pin that carries data.
    const NTSTATUS status = preview_.GetAudioItem(p->Property->Id, p->PropertyInfo, p->PropertyOutputSize, &returned);
    srb->ActualBytesTransferred = returned;
    return status;
}

NTSTATUS CAudioAdapter::ChangePowerState(DEVICE_POWER_STATE state)
{
    // InitializeDevice sets D0, so a D0 request right after it starts no wait.
    if (state == powerState_) return STATUS_SUCCESS;
    if (state == PowerDeviceD0) {
        // Only starts the thread, so the power-up does not have to wait for the chip to appear.
        StartWaitThread();
        powerState_ = PowerDeviceD0;
        return STATUS_SUCCESS;
    }
    if (state == PowerDeviceD3) {
        // A wait still running would resume the streams after this.
        StopWaitThread();
        // The streams suspend while the proxy can still reach the chip; Stop then closes whatever
        // client is still open.
        for (ULONG i = 0; i < streamCount_; ++i) ListedStream(i)->SuspendStream();
        const LONG result = proxy_->Stop(0);
        // Recorded even when Stop fails, so the next D0 request still starts the wait.
        powerState_ = PowerDeviceD3;
        return result == 0 ? STATUS_SUCCESS : STATUS_IO_DEVICE_ERROR;
    }
    // The states between D0 and D3 are refused.
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS CAudioAdapter::HandleOtherRequest(PHW_STREAM_REQUEST_BLOCK srb)
{
    if (srb->Command == SRB_SURPRISE_REMOVAL) {
        for (ULONG i = 0; i < streamCount_; ++i) ListedStream(i)->CancelAllReads();
        return STATUS_SUCCESS;
    }
    if (srb->Command == SRB_UNKNOWN_DEVICE_COMMAND && srb->Irp != nullptr) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(srb->Irp);
        if (stack->MajorFunction == IRP_MJ_POWER && stack->MinorFunction == IRP_MN_QUERY_POWER) return STATUS_SUCCESS;
    }
    return STATUS_NOT_IMPLEMENTED;
}

// ---- the wait for LumacordCap ----

VOID CAudioAdapter::StartWaitThread()
{
    if (waitRunning_ != 0) return;
    if (waitThread_ != nullptr) {
        // The last wait ended by itself: its thread object goes.
        KeWaitForSingleObject(waitThread_, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(waitThread_);
        waitThread_ = nullptr;
    }
    // StopWaitThread leaves the event set, which would end the new wait at its first sleep.
    KeClearEvent(&removing_);
    // Both flags are set before the thread exists, so they cannot overwrite what a thread that
    // finishes quickly writes at its end.
    waitRunning_ = 1;
    waitEnded_ = 0;
    HANDLE thread = nullptr;
    if (!NT_SUCCESS(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, WaitThreadEntry, this))) {
        waitRunning_ = 0;
        waitEnded_ = 1;
        return;
    }
    // The object pointer keeps the thread object valid after the handle is closed; it is what
    // later waits use and what ObDereferenceObject releases.
    ObReferenceObjectByHandle(thread, THREAD_ALL_ACCESS, nullptr, KernelMode, &waitThread_, nullptr);
    ZwClose(thread);
}

VOID CAudioAdapter::StopWaitThread()
{
    if (waitThread_ == nullptr) return;
    if (waitRunning_ != 0) {
        // Cuts short the sleep in WaitForVideoDriver, which then returns without resuming streams.
        KeSetEvent(&removing_, 0, FALSE);
        while (waitEnded_ == 0) DelayMs(5);
    }
    // The thread sets waitEnded_ before it terminates, so the flag alone does not prove that it
    // has left the driver's code.
    KeWaitForSingleObject(waitThread_, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(waitThread_);
    waitThread_ = nullptr;
    waitRunning_ = 0;
}

VOID CAudioAdapter::WaitThreadEntry(PVOID context)
{
    static_cast<CAudioAdapter*>(context)->WaitForVideoDriver();
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// Looks for the chip up to ten times with half a second between looks, about five seconds in all,
// and once more after the loop. If the chip has not appeared by then, the streams are not resumed.
VOID CAudioAdapter::WaitForVideoDriver()
{
    proxy_->Start();
    for (int i = 0; i < 10; ++i) {
        if (proxy_->IsPresent()) break;
        LARGE_INTEGER timeout;
        // A negative value is relative time in 100 ns units: 5000000 is 0.5 s.
        timeout.QuadPart = -5000000;
        // STATUS_SUCCESS means the event was set; an elapsed sleep returns STATUS_TIMEOUT and the
        // loop looks again.
        if (KeWaitForSingleObject(&removing_, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS) {
            waitRunning_ = 0;
            waitEnded_ = 1;
            return;
        }
    }
    // Streams that ran before the power-down run again.
    if (proxy_->IsPresent()) {
        // IsPresent has just refreshed the proxy's cached handle, so the audio clock can reach the
        // chip again when the streams restart.
        for (ULONG i = 0; i < streamCount_; ++i) ListedStream(i)->ResumeStream();
    }
    waitRunning_ = 0;
    // Written last, because StopWaitThread spins until it sees this flag.
    waitEnded_ = 1;
}
