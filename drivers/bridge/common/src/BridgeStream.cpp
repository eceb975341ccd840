/*
 * Runs the common life of a capture pin: it lists the ranges, checks and stores a format, opens
 * the chip path and passes read requests between the class driver and the chip. Reads wait in a
 * locked list until the chip pulls one through the ChipClient callbacks and returns it filled;
 * stop, close and a data timeout cancel those still queued. The callbacks find the stream through
 * Context and call its virtual methods, so a derived pin's overrides also serve the chip. The
 * state, running and suspended fields together decide whether the chip path works. Control
 * requests go through a second list, one after another, while reads bypass it.
 */
#include "lumacord/BridgeStream.h"

#include <cstring>

namespace {

const KSPROPERTY_ITEM kConnectionItems[] = {
    PropertyItem(KSPROPERTY_CONNECTION_ALLOCATORFRAMING, true, false, sizeof(KSPROPERTY), sizeof(KSALLOCATOR_FRAMING)),
};
// The property and its answer share one structure, which begins with the KSPROPERTY itself, so
// both minimum sizes are the same.
const KSPROPERTY_ITEM kDroppedFramesItems[] = {
    PropertyItem(KSPROPERTY_DROPPEDFRAMES_CURRENT, true, false, sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S),
                 sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S)),
};

// A GUID has no padding, so comparing its bytes is exact.
bool Same(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// Accepts the whole picture only, with zero standing for the full extent. For 640x480, {0,0,0,0}
// and {0,0,640,480} pass, while {0,0,320,240} fails.
bool RectOk(const RECT& r, LONG width, LONG height)
{
    return r.left == 0 && r.top == 0 && (r.right == 0 || r.right == width) && (r.bottom == 0 || r.bottom == height);
}

}  // namespace

ULONG DibSize(LONG width, LONG height, WORD bitCount)
{
    // A negative height, as in a top-down picture, counts by its size, and a negative width gives
    // 0.
    const LONG h = height < 0 ? -height : height;
    // Five pixels of 24 bits are 120 bits; (120 + 31) >> 5 is 4 words, so the row takes 16 bytes
    // rather than 15.
    const ULONGLONG stride = ((static_cast<ULONGLONG>(width < 0 ? 0 : width) * bitCount + 31) >> 5) * 4;
    return static_cast<ULONG>(stride * static_cast<ULONGLONG>(h));
}

CBridgeStream::CBridgeStream()
{
    HW_STREAM_INFORMATION& info = StreamInfo();
    info.NumberOfPossibleInstances = 1;
    info.DataFlow = KSPIN_DATAFLOW_OUT;
    info.DataAccessible = TRUE;
    // The class driver gets the address of the pointer array inside this object, so ranges added
    // later need only a new count.
    info.StreamFormatsArray = rangePointers_;
    // A derived constructor runs after this one and may replace these sets before InitStreamInfo
    // publishes them.
    streamSets_[0] = {&KSPROPSETID_Connection, 1, kConnectionItems, 0, nullptr};
    streamSets_[1] = {&PROPSETID_VIDCAP_DROPPEDFRAMES, 1, kDroppedFramesItems, 0, nullptr};
    streamSetCount_ = 2;
    client_.GetNextBuffer = ClientGetNextBuffer;
    client_.CompleteBuffer = ClientCompleteBuffer;
    client_.GetStreamTime = ClientStreamTime;
    client_.Flush = ClientFlush;
    // The chip calls back through this raw pointer, so the object must stay where it is while a
    // path is open.
    client_.Context = this;
}

VOID CBridgeStream::Bind(CBridgeAdapterHooks* adapter, CAsicBase* chip)
{
    adapter_ = adapter;
    chip_ = chip;
}

VOID CBridgeStream::InitStreamInfo(ULONG mediaSpecificSize)
{
    HW_STREAM_INFORMATION& info = StreamInfo();
    // Copies the counts as they stand, so the property sets must be final by now. Ranges added
    // later update their count themselves in AddRawRange.
    info.NumberOfFormatArrayEntries = rangeCount_;
    info.StreamFormatsArray = rangePointers_;
    info.NumStreamPropArrayEntries = streamSetCount_;
    info.StreamPropertiesArray = streamSets_;
    SetMediaSpecificSize(mediaSpecificSize);
}

// ---- ranges ----

PVOID CBridgeStream::AddRawRange(ULONG bytes)
{
    // Refusal leaves the list unchanged.
    if (rangeCount_ >= kRangeSlots || bytes > kRangeSlotBytes) return nullptr;
    BYTE* slot = rangeStorage_[rangeCount_];
    std::memset(slot, 0, kRangeSlotBytes);
    // The slot is listed while still zeroed; the caller has to fill in at least the format size
    // and the three GUIDs that the matching code compares.
    rangePointers_[rangeCount_] = reinterpret_cast<PKSDATAFORMAT>(slot);
    ++rangeCount_;
    StreamInfo().NumberOfFormatArrayEntries = rangeCount_;
    return slot;
}

namespace {

// Both video range types use the same member names, so one body fills either. The specifier passed
// in must belong to the type, because later casts are chosen by it.
template <typename Range>
void FillVideo(Range* range, const CBridgeStream::VideoRange& r, const GUID& specifier)
{
    // Rates of zero or below count as 1, since both are divisors further down.
    const LONG maxFps = r.maxFps > 0 ? r.maxFps : 1;
    const LONG minFps = r.minFps > 0 ? r.minFps : 1;
    KSDATARANGE& d = range->DataRange;
    d.FormatSize = sizeof(Range);
    // A default of 720x480 at 16 bits gives 691200 bytes.
    d.SampleSize = static_cast<ULONG>(r.defaultWidth * r.defaultHeight * r.bits / 8);
    d.MajorFormat = KSDATAFORMAT_TYPE_VIDEO;
    d.SubFormat = *r.subtype;
    d.Specifier = specifier;
    range->bFixedSizeSamples = r.fixedSize;
    range->bTemporalCompression = r.temporal;
    KS_VIDEO_STREAM_CONFIG_CAPS& caps = range->ConfigCaps;
    caps.guid = specifier;
    caps.VideoStandard = r.standards;
    caps.InputSize = {r.inputWidth, r.inputHeight};
    // Equal smallest and largest cropping sizes mean that no cropping is offered.
    caps.MinCroppingSize = caps.InputSize;
    caps.MaxCroppingSize = caps.InputSize;
    caps.MinOutputSize = {r.minWidth, r.minHeight};
    caps.MaxOutputSize = {r.maxWidth, r.maxHeight};
    caps.OutputGranularityX = r.granularityX;
    caps.OutputGranularityY = r.granularityY;
    // The highest rate gives the shortest interval: 30 frames per second become 333333 units of
    // 100 ns.
    caps.MinFrameInterval = 10000000 / maxFps;
    caps.MaxFrameInterval = 10000000 / minFps;
    caps.MinBitsPerSecond = r.minWidth * r.minHeight * r.bits;
    caps.MaxBitsPerSecond = r.maxWidth * r.maxHeight * maxFps * r.bits;
    auto& header = range->VideoInfoHeader;
    header.dwBitRate = static_cast<DWORD>(r.defaultWidth * r.defaultHeight * maxFps * r.bits);
    header.AvgTimePerFrame = 10000000 / maxFps;
    header.bmiHeader.biSize = sizeof(KS_BITMAPINFOHEADER);
    header.bmiHeader.biWidth = r.defaultWidth;
    header.bmiHeader.biHeight = r.defaultHeight;
    header.bmiHeader.biPlanes = 1;
    header.bmiHeader.biBitCount = r.bits;
    header.bmiHeader.biCompression = r.compression;
    header.bmiHeader.biSizeImage = d.SampleSize;
}

}  // namespace

VOID CBridgeStream::AddVideoRange(const VideoRange& r)
{
    auto* range = static_cast<KS_DATARANGE_VIDEO*>(AddRawRange(sizeof(KS_DATARANGE_VIDEO)));
    if (range != nullptr) FillVideo(range, r, KSDATAFORMAT_SPECIFIER_VIDEOINFO);
}

VOID CBridgeStream::AddVideoRange2(const VideoRange& r, DWORD interlaceFlags, DWORD aspectX, DWORD aspectY)
{
    auto* range = static_cast<KS_DATARANGE_VIDEO2*>(AddRawRange(sizeof(KS_DATARANGE_VIDEO2)));
    if (range == nullptr) return;
    FillVideo(range, r, KSDATAFORMAT_SPECIFIER_VIDEOINFO2);
    range->VideoInfoHeader.dwInterlaceFlags = interlaceFlags;
    range->VideoInfoHeader.dwPictAspectRatioX = aspectX;
    range->VideoInfoHeader.dwPictAspectRatioY = aspectY;
}

VOID CBridgeStream::AddAudioRange(ULONG maxChannels, ULONG minBits, ULONG maxBits, ULONG minFrequency, ULONG maxFrequency)
{
    auto* range = static_cast<KSDATARANGE_AUDIO*>(AddRawRange(sizeof(KSDATARANGE_AUDIO)));
    if (range == nullptr) return;
    // Covers the whole audio range, not just its head: the audio pin's intersection requires the
    // caller's size to be equal.
    range->DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
    range->DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range->DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    range->DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    range->MaximumChannels = maxChannels;
    range->MinimumBitsPerSample = minBits;
    range->MaximumBitsPerSample = maxBits;
    range->MinimumSampleFrequency = minFrequency;
    range->MaximumSampleFrequency = maxFrequency;
}

// ---- read queue ----

VOID CBridgeStream::QueueReadRequest(PHW_STREAM_REQUEST_BLOCK srb)
{
    // The link lives in the request's own extension, so queueing needs no allocation. A request
    // can therefore sit in only one list at a time.
    auto* link = static_cast<ReadLink*>(srb->SRBExtension);
    link->srb = srb;
    DwSpinLockHold hold(readLock_);
    reads_.InsertTail(link);
}

PHW_STREAM_REQUEST_BLOCK CBridgeStream::NextReadRequest()
{
    DwSpinLockHold hold(readLock_);
    // Once unlinked, the request is out of reach of CancelAllReads and CancelRequest, so whoever
    // took it must complete it.
    ReadLink* link = reads_.RemoveHead();
    return link != nullptr ? link->srb : nullptr;
}

ULONG CBridgeStream::QueuedReads()
{
    DwSpinLockHold hold(readLock_);
    return reads_.Count();
}

VOID CBridgeStream::ReceiveDataPacket(PHW_STREAM_REQUEST_BLOCK srb)
{
    if (srb->Command != SRB_READ_DATA) {
        DwStream::ReceiveDataPacket(srb);
        return;
    }
    // Acquired and paused streams do queue their reads, but GetNextBuffer holds them back until
    // the run state.
    if (state_ == KSSTATE_STOP) {
        // Nothing to fill while stopped: the read comes back empty at once.
        if (srb->CommandData.DataBufferArray != nullptr) srb->CommandData.DataBufferArray->DataUsed = 0;
        CompleteRead(srb, STATUS_SUCCESS);
        return;
    }
    QueueReadRequest(srb);
}

VOID CBridgeStream::CancelAllReads()
{
    // Unlinked under the lock, completed outside it.
    LIST_ENTRY done;
    // Completing outside the lock matters because a completion may bring in the next read, and
    // queueing that takes the same lock.
    InitializeListHead(&done);
    {
        DwSpinLockHold hold(readLock_);
        while (ReadLink* link = reads_.RemoveHead()) InsertTailList(&done, &link->link);
    }
    while (!IsListEmpty(&done)) {
        // The cast holds because the list entry is the first member of ReadLink.
        auto* link = reinterpret_cast<ReadLink*>(RemoveHeadList(&done));
        if (link->srb->CommandData.DataBufferArray != nullptr) link->srb->CommandData.DataBufferArray->DataUsed = 0;
        CompleteRead(link->srb, STATUS_CANCELLED);
    }
}

VOID CBridgeStream::CancelRequest(PHW_STREAM_REQUEST_BLOCK srb)
{
    ReadLink* found = nullptr;
    {
        // Search and removal share one hold of the lock, so the chip cannot pull the request in
        // between. Whoever unlinks it is the one that completes it.
        DwSpinLockHold hold(readLock_);
        found = reads_.Find([srb](ReadLink* link) { return link->srb == srb; });
        if (found != nullptr) reads_.Remove(found);
    }
    if (found == nullptr) return;  // not queued here: left alone
    if (srb->CommandData.DataBufferArray != nullptr) srb->CommandData.DataBufferArray->DataUsed = 0;
    CompleteRead(srb, STATUS_CANCELLED);
}

VOID CBridgeStream::RequestTimeout(PHW_STREAM_REQUEST_BLOCK srb)
{
    // Without the data-transfer flag this is a control request, and only the next one is asked
    // for. A data timeout cancels the whole read queue, not just the request that timed out.
    if ((srb->Flags & SRB_HW_FLAGS_DATA_TRANSFER) == 0) {
        ReadyForNextControlRequest();
        return;
    }
    CancelAllReads();
    ReadyForNextDataRequest();
}

// ---- the ChipClient callbacks ----

BOOLEAN CBridgeStream::GetNextBuffer(PUCHAR* buffer, PVOID* request, PULONG frameSize)
{
    *buffer = nullptr;
    *request = nullptr;
    *frameSize = 0;
    // SetState records the run state before it starts the chip, so buffers can already be pulled
    // during the start.
    if (state_ != KSSTATE_RUN) return FALSE;
    PHW_STREAM_REQUEST_BLOCK srb = NextReadRequest();
    if (srb == nullptr) return FALSE;
    PKSSTREAM_HEADER header = srb->CommandData.DataBufferArray;
    *request = srb;
    *buffer = static_cast<PUCHAR>(header->Data);
    // Whoever fills the buffer may write the pin's frame size, but never
    // more than the buffer holds.
    const ULONG size = GetFrameSize();
    *frameSize = size < header->FrameExtent ? size : header->FrameExtent;
    return TRUE;
}

VOID CBridgeStream::CompleteBuffer(PVOID request, ULONG bytesUsed, ULONGLONG value64, ULONG value32)
{
    auto* srb = static_cast<PHW_STREAM_REQUEST_BLOCK>(request);
    // The base ignores the two extra values; a pin that wants stamps in its stream header
    // overrides this method.
    srb->CommandData.DataBufferArray->DataUsed = bytesUsed;
    CompleteRead(srb, STATUS_SUCCESS);
}

BOOLEAN CBridgeStream::ClientGetNextBuffer(PVOID context, PUCHAR* buffer, PVOID* request, PULONG frameSize)
{
    return static_cast<CBridgeStream*>(context)->GetNextBuffer(buffer, request, frameSize);
}

VOID CBridgeStream::ClientCompleteBuffer(PVOID context, PVOID request, ULONG bytesUsed, ULONGLONG value64,
                                         ULONG value32)
{
    static_cast<CBridgeStream*>(context)->CompleteBuffer(request, bytesUsed, value64, value32);
}

ULONGLONG CBridgeStream::ClientStreamTime(PVOID context) { return static_cast<CBridgeStream*>(context)->GetStreamTime(); }

VOID CBridgeStream::ClientFlush(PVOID context) { static_cast<CBridgeStream*>(context)->CancelAllReads(); }

// Asks the master clock first and passes a non-zero answer on to the chip's audio time. Without a
// clock, or when it answers zero, the chip's own audio time is used, and without a chip the result
// is 0.
ULONGLONG CBridgeStream::GetStreamTime()
{
    if (MasterClock() != nullptr) {
        HW_TIME_CONTEXT context{};
        context.HwStreamObject = StreamObject();
        context.HwDeviceExtension = StreamObject() != nullptr ? StreamObject()->HwDeviceExtension : nullptr;
        context.Function = TIME_GET_STREAM_TIME;
        StreamClassQueryMasterClockSync(MasterClock(), &context);
        if (context.Time != 0) {
            if (chip_ != nullptr) chip_->SetAudioTime(context.Time);
            return context.Time;
        }
    }
    return chip_ != nullptr ? chip_->GetAudioTime() : 0;
}

// ---- state ----

NTSTATUS CBridgeStream::GetState(PKSSTATE state)
{
    *state = state_;
    // This status tells the graph that a live source delivers nothing while paused, so it does not
    // wait for a first buffer.
    return state_ == KSSTATE_PAUSE ? STATUS_NO_DATA_DETECTED : STATUS_SUCCESS;
}

VOID CBridgeStream::ResetCounters()
{
    pictureNumber_ = 0;
    dropCount_ = 0;
}

NTSTATUS CBridgeStream::StartStreaming()
{
    if (running_) return STATUS_SUCCESS;
    // Set before the chip starts and kept if the start fails, so StopStreaming or CloseStream
    // still sends the stop.
    running_ = true;
    client_.Running = 1;
    return chip_->StartVideo() != 0 ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS;
}

NTSTATUS CBridgeStream::StopStreaming()
{
    if (!running_) return STATUS_SUCCESS;
    // Both flags fall before the chip is stopped, so ClientRuns answers false from here on. A
    // second call returns success without touching the chip.
    running_ = false;
    client_.Running = 0;
    return chip_->StopVideo() != 0 ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS;
}

NTSTATUS CBridgeStream::SetState(KSSTATE state)
{
    const KSSTATE previous = state_;
    NTSTATUS status = STATUS_SUCCESS;
    switch (state) {
    case KSSTATE_STOP:
        // The chip stops first, then the state changes, and only then are the reads cancelled: a
        // read that arrives after the change is completed empty instead of queued. The state
        // becomes stop even when the chip reports a failure, which is still returned.
        status = StopStreaming();
        state_ = state;
        CancelAllReads();
        return status;
    case KSSTATE_ACQUIRE:
        state_ = state;
        return STATUS_SUCCESS;
    case KSSTATE_PAUSE:
        state_ = state;
        // On the way up, pausing only clears the counters, and the chip is not started yet. Coming
        // down from run it stops the chip but leaves queued reads in place for the next run.
        if (previous == KSSTATE_STOP || previous == KSSTATE_ACQUIRE) {
            ResetCounters();
            return STATUS_SUCCESS;
        }
        return StopStreaming();
    case KSSTATE_RUN:
        // From pause the counters stay: they were cleared on the way up, or they belong to a run
        // that now continues.
        if (previous != KSSTATE_PAUSE) ResetCounters();
        state_ = state;
        if (suspended_) {
            ResumeStream();
            return STATUS_SUCCESS;
        }
        return StartStreaming();
    }
    return STATUS_INVALID_PARAMETER;
}

VOID CBridgeStream::SuspendStream()
{
    // Remembered before StopStreaming clears the flag, because ResumeStream relies on it. The
    // state itself is left alone, so it still tells what the stream was asked to do.
    wasRunning_ = running_;
    if (running_) {
        StopStreaming();
        CancelAllReads();
    }
    // The adapter's count is given back here. The suspended flag records that, so CloseStream does
    // not release it a second time.
    if (opened_ && adapter_ != nullptr) adapter_->ReleaseOpenStream();
    suspended_ = true;
}

VOID CBridgeStream::ResumeStream()
{
    if (!suspended_) return;
    if (opened_) {
        // Same order as in OpenStream: the chip path, then the adapter's count, and only then the
        // start. The path is opened with the format stored earlier.
        OpenChipPath();
        if (adapter_ != nullptr) adapter_->AddOpenStream();
    }
    // Only a stream still meant to run starts again: one stopped or paused
    // while the device was down stays as it was told.
    if (wasRunning_ && state_ == KSSTATE_RUN) StartStreaming();
    wasRunning_ = false;
    suspended_ = false;
}

// ---- control requests, one at a time ----

bool CBridgeStream::EnterOrQueue(PHW_STREAM_REQUEST_BLOCK srb)
{
    // True means the request was queued and the caller must not touch it again. False makes the
    // caller the one handler, which must keep calling NextOrIdle until it returns null.
    DwSpinLockHold hold(controlLock_);
    if (controlBusy_) {
        auto* link = static_cast<ReadLink*>(srb->SRBExtension);
        link->srb = srb;
        controls_.InsertTail(link);
        return true;
    }
    controlBusy_ = true;
    return false;
}

PHW_STREAM_REQUEST_BLOCK CBridgeStream::NextOrIdle()
{
    DwSpinLockHold hold(controlLock_);
    // The empty check and the clearing of the busy flag share one hold of the lock. Otherwise a
    // request could be queued in between, with no thread left to take it.
    ReadLink* link = controls_.RemoveHead();
    if (link == nullptr) {
        controlBusy_ = false;
        return nullptr;
    }
    return link->srb;
}

VOID CBridgeStream::ReceiveControlPacket(PHW_STREAM_REQUEST_BLOCK srb)
{
    if (EnterOrQueue(srb)) return;  // the thread in progress takes it
    // One thread may complete requests that arrived on others. The next request comes from the
    // list, not from the one just completed, which is no longer this thread's to read.
    while (srb != nullptr) {
        // No exception leaves a request (kernel/entry.h): the queue goes on.
        CompleteRequest(srb, kernel::GuardDriverEntry("ReceiveControlPacket", [&] { return HandleControlPacket(srb); }));
        srb = NextOrIdle();
    }
}

// ---- properties ----

ULONG CBridgeStream::FramingPad() const
{
    // Pins without a video format keep a zero compression here and so get the 4 bytes.
    return bitmap_.biCompression == kFourccI420 || bitmap_.biCompression == kFourccYuy2 ? 0 : 4;
}

NTSTATUS CBridgeStream::GetStreamProperty(PHW_STREAM_REQUEST_BLOCK srb)
{
    PSTREAM_PROPERTY_DESCRIPTOR p = srb->CommandData.PropertyInfo;
    const KSPROPERTY& property = *p->Property;
    if (Same(property.Set, KSPROPSETID_Connection)) {
        if (property.Id != KSPROPERTY_CONNECTION_ALLOCATORFRAMING) return STATUS_NOT_SUPPORTED;
        if (p->PropertyOutputSize < sizeof(KSALLOCATOR_FRAMING)) return STATUS_BUFFER_TOO_SMALL;
        auto* framing = static_cast<KSALLOCATOR_FRAMING*>(p->PropertyInfo);
        // Kept so that a pin can later ask, through LastFramingPad, what padding was last
        // reported.
        lastFramingPad_ = FramingPad();
        *framing = {};
        framing->RequirementsFlags = KSALLOCATOR_REQUIREMENTF_PREFERENCES_ONLY | KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY |
                                     KSALLOCATOR_REQUIREMENTF_INPLACE_MODIFIER;
        framing->PoolType = 1;
        framing->Frames = GetFrameCount();
        // RGB24 at 320x240 needs 230400 bytes and reports 230404; YUY2 at 720x480 reports its
        // plain 691200.
        framing->FrameSize = GetFrameSize() + lastFramingPad_;
        srb->ActualBytesTransferred = sizeof(KSALLOCATOR_FRAMING);
        return STATUS_SUCCESS;
    }
    if (Same(property.Set, PROPSETID_VIDCAP_DROPPEDFRAMES)) {
        if (property.Id != KSPROPERTY_DROPPEDFRAMES_CURRENT) return STATUS_NOT_SUPPORTED;
        if (p->PropertyOutputSize < sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S)) return STATUS_BUFFER_TOO_SMALL;
        auto* dropped = static_cast<KSPROPERTY_DROPPEDFRAMES_CURRENT_S*>(p->PropertyInfo);
        // Only the fields behind the embedded property header are written.
        dropped->PictureNumber = pictureNumber_;
        dropped->DropCount = dropCount_;
        dropped->AverageFrameSize = GetFrameSize();
        srb->ActualBytesTransferred = sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S);
        return STATUS_SUCCESS;
    }
    return STATUS_NOT_SUPPORTED;
}

// ---- formats ----

LONG CBridgeStream::GetFormatCode() const
{
    switch (bitmap_.biCompression) {
    // Uncompressed RGB has compression 0, so the bit depth decides: 24 and 16 have codes, while 8
    // or 32 bits give kFormatOther.
    case 0:
        return bitmap_.biBitCount == 24 ? kFormatRgb24 : bitmap_.biBitCount == 16 ? kFormatRgb555 : kFormatOther;
    case kFourccYuy2:
        return kFormatYuy2;
    case kFourccI420:
        return kFormatI420;
    case kFourccVad1:
    case kFourccVad2:
    case kFourccVad3:
        return kFormatVad;
    default:
        return kFormatOther;
    }
}

BOOLEAN CBridgeStream::VerifyFormat(PKSDATAFORMAT format)
{
    // A range that fails a test only moves the search on, so several ranges with the same GUIDs
    // can each offer a different size.
    for (ULONG i = 0; i < rangeCount_; ++i) {
        const KSDATARANGE& range = *rangePointers_[i];
        if (!Same(range.MajorFormat, format->MajorFormat) || !Same(range.SubFormat, format->SubFormat) ||
            !Same(range.Specifier, format->Specifier)) {
            continue;
        }
        // For analog video the three GUIDs are enough; no size or picture field is examined.
        if (Same(format->Specifier, KSDATAFORMAT_SPECIFIER_ANALOGVIDEO)) return TRUE;
        const bool vih = Same(format->Specifier, KSDATAFORMAT_SPECIFIER_VIDEOINFO);
        const bool vih2 = Same(format->Specifier, KSDATAFORMAT_SPECIFIER_VIDEOINFO2);
        // VBI and audio formats do not pass this check, so such pins need a VerifyFormat of their
        // own.
        if (!vih && !vih2) continue;
        // The caller's format is outside input: it must hold what is read.
        if (format->FormatSize < (vih ? sizeof(KS_DATAFORMAT_VIDEOINFOHEADER) : sizeof(KS_DATAFORMAT_VIDEOINFOHEADER2))) {
            continue;
        }
        const KS_VIDEO_STREAM_CONFIG_CAPS& caps =
            vih ? reinterpret_cast<const KS_DATARANGE_VIDEO&>(range).ConfigCaps
                : reinterpret_cast<const KS_DATARANGE_VIDEO2&>(range).ConfigCaps;
        const KS_BITMAPINFOHEADER& bmi = vih ? reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(format)->VideoInfoHeader.bmiHeader
                                             : reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER2*>(format)->VideoInfoHeader2.bmiHeader;
        const RECT& source = vih ? reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(format)->VideoInfoHeader.rcSource
                                 : reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER2*>(format)->VideoInfoHeader2.rcSource;
        const RECT& target = vih ? reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(format)->VideoInfoHeader.rcTarget
                                 : reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER2*>(format)->VideoInfoHeader2.rcTarget;
        const LONG w = bmi.biWidth;
        const LONG h = bmi.biHeight;
        // A granularity of zero would make the remainder below divide by zero; 1 allows each width
        // in the range.
        const LONG gx = caps.OutputGranularityX > 0 ? caps.OutputGranularityX : 1;
        const LONG gy = caps.OutputGranularityY > 0 ? caps.OutputGranularityY : 1;
        // The image size must match exactly. I420 at 352x288 and 12 bits has rows of 528 bytes and
        // so needs 152064. Top-down pictures are refused.
        if (h < 0 || bmi.biSizeImage != DibSize(w, h, bmi.biBitCount)) continue;
        // With a granularity of 8, a width of 324 leaves 4 and is refused, while 320 passes.
        if (w < caps.MinOutputSize.cx || w > caps.MaxOutputSize.cx || w % gx != 0) continue;
        if (h < caps.MinOutputSize.cy || h > caps.MaxOutputSize.cy || h % gy != 0) continue;
        if (!RectOk(source, w, h) || !RectOk(target, w, h)) continue;
        return TRUE;
    }
    return FALSE;
}

NTSTATUS CBridgeStream::ProposeDataFormat(PKSDATAFORMAT format)
{
    // Only checks: the stored format stays in force.
    return VerifyFormat(format) ? STATUS_SUCCESS : STATUS_NO_MATCH;
}

// Expects a format that VerifyFormat has accepted, since the two video branches cast without a
// size check of their own. Only the part that matches the specifier is replaced; the others keep
// their earlier values.
VOID CBridgeStream::StoreFormat(PKSDATAFORMAT format)
{
    subtype_ = format->SubFormat;
    if (Same(format->Specifier, KSDATAFORMAT_SPECIFIER_VIDEOINFO)) {
        const KS_VIDEOINFOHEADER& vih = reinterpret_cast<KS_DATAFORMAT_VIDEOINFOHEADER*>(format)->VideoInfoHeader;
        // A missing or negative frame time becomes 1, so the duration stays above zero.
        frameDuration_ = vih.AvgTimePerFrame > 0 ? vih.AvgTimePerFrame : 1;
        bitmap_ = vih.bmiHeader;
        interlaced_ = false;
    } else if (Same(format->Specifier, KSDATAFORMAT_SPECIFIER_VIDEOINFO2)) {
        const KS_VIDEOINFOHEADER2& vih = reinterpret_cast<KS_DATAFORMAT_VIDEOINFOHEADER2*>(format)->VideoInfoHeader2;
        frameDuration_ = vih.AvgTimePerFrame > 0 ? vih.AvgTimePerFrame : 1;
        bitmap_ = vih.bmiHeader;
        // Bit 0 is the flag that marks interlaced content.
        interlaced_ = (vih.dwInterlaceFlags & 1) != 0;
    } else if (Same(format->Specifier, KSDATAFORMAT_SPECIFIER_VBI) && format->FormatSize >= sizeof(KS_DATAFORMAT_VBIINFOHEADER)) {
        vbi_ = reinterpret_cast<KS_DATAFORMAT_VBIINFOHEADER*>(format)->VBIInfoHeader;
    } else if (Same(format->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) &&
               format->FormatSize >= sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX)) {
        std::memcpy(&wave_, reinterpret_cast<BYTE*>(format) + sizeof(KSDATAFORMAT), sizeof wave_);
    }
}

NTSTATUS CBridgeStream::OpenStream(PKSDATAFORMAT format)
{
    // The order counts: the pointer and the basic size are checked before VerifyFormat reads the
    // GUIDs.
    if (format == nullptr || format->FormatSize < sizeof(KSDATAFORMAT) || !VerifyFormat(format)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Must precede OpenChipPath, which may build its parameters from the stored format, as the
    // audio pin does.
    StoreFormat(format);
    state_ = KSSTATE_STOP;
    running_ = false;
    suspended_ = false;
    client_.Running = 0;
    // A failure here leaves before the adapter's count is raised, so no release is owed.
    if (OpenChipPath() == 0) return STATUS_INSUFFICIENT_RESOURCES;
    if (adapter_ != nullptr) adapter_->AddOpenStream();
    opened_ = true;
    return STATUS_SUCCESS;
}

NTSTATUS CBridgeStream::CloseStream()
{
    // The chip is stopped whenever it runs for this stream, whatever the
    // state says: a path left running would keep the bridge streaming.
    if (running_) StopStreaming();
    // Set before the cancel, so that a read arriving now is completed empty and not queued behind
    // it.
    state_ = KSSTATE_STOP;
    CancelAllReads();
    if (opened_) {
        CloseChipPath();
        // A suspended stream has already given its count back in SuspendStream.
        if (!suspended_ && adapter_ != nullptr) adapter_->ReleaseOpenStream();
    }
    opened_ = false;
    suspended_ = false;
    return STATUS_SUCCESS;
}

NTSTATUS CBridgeStream::DataIntersection(PSTREAM_DATA_INTERSECT_INFO info, PULONG bytesReturned)
{
    return VideoIntersection(info, bytesReturned);
}

NTSTATUS CBridgeStream::VideoIntersection(PSTREAM_DATA_INTERSECT_INFO info, PULONG bytesReturned)
{
    *bytesReturned = 0;
    const KSDATARANGE* request = info->DataRange;
    const ULONG bufferSize = info->SizeOfDataFormatBuffer;
    // Serves the two size queries: an empty buffer gets the size as the byte count with an
    // overflow status, while a 4-byte buffer gets it written as a ULONG with success.
    auto sizeOnly = [&](ULONG size) {
        if (bufferSize == 0) {
            *bytesReturned = size;
            return STATUS_BUFFER_OVERFLOW;
        }
        *static_cast<ULONG*>(info->DataFormatBuffer) = size;
        *bytesReturned = sizeof(ULONG);
        return STATUS_SUCCESS;
    };
    for (ULONG i = 0; i < rangeCount_; ++i) {
        const KSDATARANGE& range = *rangePointers_[i];
        if (range.FormatSize != request->FormatSize || !Same(range.MajorFormat, request->MajorFormat) ||
            !Same(range.SubFormat, request->SubFormat) || !Same(range.Specifier, request->Specifier)) {
            continue;
        }
        const bool vih = Same(request->Specifier, KSDATAFORMAT_SPECIFIER_VIDEOINFO);
        const bool vih2 = Same(request->Specifier, KSDATAFORMAT_SPECIFIER_VIDEOINFO2);
        if (vih || vih2) {
            // The four flag words and the capabilities must be the range's.
            constexpr std::size_t kFlagsAndCaps = 4 * sizeof(ULONG) + sizeof(KS_VIDEO_STREAM_CONFIG_CAPS);
            // In a video range the flags and capabilities sit directly behind the KSDATARANGE
            // head, with the video header after them.
            const auto* a = reinterpret_cast<const BYTE*>(&range) + sizeof(KSDATARANGE);
            const auto* b = reinterpret_cast<const BYTE*>(request) + sizeof(KSDATARANGE);
            if (std::memcmp(a, b, kFlagsAndCaps) != 0) continue;
            const ULONG size = vih ? sizeof(KS_DATAFORMAT_VIDEOINFOHEADER) : sizeof(KS_DATAFORMAT_VIDEOINFOHEADER2);
            if (bufferSize == 0 || bufferSize == sizeof(ULONG)) return sizeOnly(size);
            if (bufferSize < size) return STATUS_BUFFER_TOO_SMALL;
            auto* out = static_cast<BYTE*>(info->DataFormatBuffer);
            // The answer is built from the caller's request, so its picture size and frame rate
            // are carried over as given. Whether they fit the capabilities is decided later, by
            // VerifyFormat.
            std::memcpy(out, request, sizeof(KSDATAFORMAT));
            reinterpret_cast<KSDATAFORMAT*>(out)->FormatSize = size;
            const BYTE* header = b + kFlagsAndCaps;
            // A format has no flags or capabilities, so the header moves up to directly behind the
            // head.
            std::memcpy(out + sizeof(KSDATAFORMAT), header, size - sizeof(KSDATAFORMAT));
            KS_BITMAPINFOHEADER& bmi = vih ? reinterpret_cast<KS_DATAFORMAT_VIDEOINFOHEADER*>(out)->VideoInfoHeader.bmiHeader
                                           : reinterpret_cast<KS_DATAFORMAT_VIDEOINFOHEADER2*>(out)->VideoInfoHeader2.bmiHeader;
            // Recomputed from the caller's dimensions, because VerifyFormat demands exactly this
            // value.
            bmi.biSizeImage = DibSize(bmi.biWidth, bmi.biHeight, bmi.biBitCount);
            reinterpret_cast<KSDATAFORMAT*>(out)->SampleSize = bmi.biSizeImage;
            *bytesReturned = size;
            return STATUS_SUCCESS;
        }
        const bool analog = Same(request->Specifier, KSDATAFORMAT_SPECIFIER_ANALOGVIDEO);
        const bool vbi = Same(request->Specifier, KSDATAFORMAT_SPECIFIER_VBI);
        // A matching range with another specifier ends the search at once.
        if (!analog && !vbi) return STATUS_NO_MATCH;
        constexpr ULONG kSize = 112;
        if (bufferSize == 0 || bufferSize == sizeof(ULONG)) return sizeOnly(kSize);
        if (bufferSize < kSize) return STATUS_BUFFER_TOO_SMALL;
        auto* out = static_cast<BYTE*>(info->DataFormatBuffer);
        // Clears whatever the copies below do not cover.
        std::memset(out, 0, kSize);
        if (analog) {
            // Stays inside the range's storage, as each slot has 320 bytes.
            std::memcpy(out, &range, kSize);
        } else {
            // Two copies are needed because the VBI header does not follow the head directly in
            // the range, but does in the format.
            std::memcpy(out, &range, sizeof(KSDATARANGE));
            std::memcpy(out + sizeof(KSDATARANGE), &reinterpret_cast<const KS_DATARANGE_VIDEO_VBI&>(range).VBIInfoHeader,
                        sizeof(KS_VBIINFOHEADER));
        }
        // The copied head still carries the range's size, which is replaced by the size of the
        // format.
        reinterpret_cast<KSDATAFORMAT*>(out)->FormatSize = kSize;
        *bytesReturned = kSize;
        return STATUS_SUCCESS;
    }
    return STATUS_NO_MATCH;
}
