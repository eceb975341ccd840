/*
 * Offers the bridge's video, still, VBI and raw data to kernel streaming as output pins, with one
 * input pin that takes tuner-change records. InitializePin runs first: it binds the adapter and
 * chip, adds the data ranges that clients can choose from and ends with InitStreamInfo. For the
 * output pins, OpenChipPath then turns the chosen format into client_.Param values and opens the
 * matching path of the chip. CompleteBuffer takes a filled request, writes the stream header and
 * the frame information behind it, and completes the request. The picture counters live in the pin
 * and link one CompleteBuffer call to the next.
 */
#include "Pins.h"

#include <algorithm>
#include <cstring>

namespace {

// One capture format as it is offered. Codes 0 to 3 are the uncompressed formats and 4 the
// compressed one; the registry value DefaultCaptureFormat uses the same numbers.
struct FormatRow {
    LONG code;
    const GUID* subtype;
    DWORD compression;
    WORD bits;
    BOOL fixed;
    BOOL temporal;
};

// These have static storage because the format rows and ranges refer to them by address.
const GUID kSubtypeYuy2 = KsFourccSubtype(kFourccYuy2);
const GUID kSubtypeI420 = KsFourccSubtype(kFourccI420);
const GUID kSubtypeVad1 = KsFourccSubtype(kFourccVad1);
const GUID kSubtypeVad2 = KsFourccSubtype(kFourccVad2);
const GUID kSubtypeVad3 = KsFourccSubtype(kFourccVad3);
const GUID kSubtypeRaw8 = KsFourccSubtype(kFourccRaw8);

// The frame information lies directly behind the stream header, so header + 1 steps over exactly
// one KSSTREAM_HEADER. This holds only for pins that pass sizeof(KS_FRAME_INFO) to InitStreamInfo;
// the VBI pin has a different structure there.
KS_FRAME_INFO* FrameInfo(PVOID request)
{
    PKSSTREAM_HEADER header = static_cast<PHW_STREAM_REQUEST_BLOCK>(request)->CommandData.DataBufferArray;
    return reinterpret_cast<KS_FRAME_INFO*>(header + 1);
}

}  // namespace

// Only a read of exactly one byte counts. Any other result gives the fallback, whatever the read
// may have left in value.
UCHAR ReadByteParameter(CAsicBase* chip, PCWSTR name, UCHAR fallback)
{
    UCHAR value = fallback;
    return chip->ReadParameter(name, &value, 1) == 1 ? value : fallback;
}

// Merges the video inputs into one description: standards are ORed, while width, height and frame
// rate are each the largest found. The width and the height can therefore come from different
// inputs. Without device information the summary keeps its defaults.
DeviceSummary Summarise(CAsicBase* chip)
{
    DeviceSummary s;
    const BRIDGE_DEVICE_INFO* info = chip->GetDeviceInfo();
    if (info == nullptr) return s;
    for (ULONG i = 0; i < info->VideoInputs && i < 6; ++i) {
        const BRIDGE_VIDEO_INPUT_INFO& in = info->Input[i];
        s.standards |= in.StandardsMask;
        s.width = std::max<LONG>(s.width, static_cast<LONG>(in.WindowWidth));
        s.height = std::max<LONG>(s.height, static_cast<LONG>(in.WindowHeight));
        s.fps = std::max<LONG>(s.fps, static_cast<LONG>(in.MaxFrameRate));
    }
    return s;
}

// ---- capture ----

CVideoCapturePin::CVideoCapturePin()
{
    StreamInfo().Name = const_cast<GUID*>(&PINNAME_VIDEO_CAPTURE);
    StreamInfo().Category = const_cast<GUID*>(&PINNAME_VIDEO_CAPTURE);
}

namespace {

// Up to eight ranges of one format: four sizes with the standards mask (when
// there is one), then the same four with mask 0. `smallStep` is the step of
// the first size range (80 x 60, or 160 x 120 where the path needs it).
void AddSizeRanges(CBridgeStream& pin, const FormatRow& row, const DeviceSummary& s, bool vga, LONG tall, LONG minFps,
                   LONG maxFps, LONG smallStep = 80)
{
    for (int group = 0; group < 2; ++group) {
        if (group == 0 && s.standards == 0) continue;  // the masked group only with a mask
        const ULONG mask = group == 0 ? s.standards : 0;
        // The size fields start at zero and add() overwrites all eight of them before each range
        // is added, so nothing carries over from the range before.
        CBridgeStream::VideoRange r{row.subtype, row.compression, mask, s.width, s.height, 0, 0, 0, 0, 0, 0,
                                    0, 0, minFps, maxFps, row.fixed, row.temporal, row.bits};
        auto add = [&](LONG minW, LONG minH, LONG maxW, LONG maxH, LONG gx, LONG gy, LONG dw, LONG dh) {
            r.minWidth = minW;
            r.minHeight = minH;
            r.maxWidth = maxW;
            r.maxHeight = maxH;
            r.granularityX = gx;
            r.granularityY = gy;
            r.defaultWidth = dw;
            r.defaultHeight = dh;
            pin.AddVideoRange(r);
        };
        // With a step of 80 the heights step by 60, giving widths 160, 240, 320 and heights 120,
        // 180, 240. With a step of 160 only the two ends of each remain.
        add(160, 120, 320, 240, smallStep, smallStep * 3 / 4, 320, 240);
        add(176, 144, 352, 288, 176, 144, 352, 288);
        // This tests the device's standards and not the group's mask, so 352 x 240 appears in both
        // groups or in neither.
        if ((s.standards & 7) != 0) add(352, 240, 352, 240, 0, 0, 352, 240);
        // A tall of 480 gives two heights, 240 and 480; a tall of 240 makes the range a single
        // size.
        if (vga) add(640, 240, 640, tall, 640, 240, 640, tall);
    }
}

}  // namespace

VOID CVideoCapturePin::InitializePin(CPinOwner* adapter, CAsicBase* chip)
{
    Bind(adapter, chip);
    const DeviceSummary s = Summarise(chip);
    // The 640-wide sizes need both the registry switch and an input window at least 640 wide.
    const bool vga = ReadByteParameter(chip, u"VgaEnable", 0) != 0 && s.width >= 640;
    const LONG tall = s.height >= 480 ? 480 : 240;
    FormatRow rows[5] = {
        {0, &KSDATAFORMAT_SUBTYPE_RGB24, 0, 24, TRUE, TRUE},
        {1, &KSDATAFORMAT_SUBTYPE_RGB555, 0, 16, TRUE, TRUE},
        {2, &kSubtypeYuy2, kFourccYuy2, 16, TRUE, TRUE},
        {3, &kSubtypeI420, kFourccI420, 12, TRUE, TRUE},
        {4, &kSubtypeVad1, kFourccVad1, 8, FALSE, FALSE},
    };
    FormatRow table[5];
    ULONG count = 0;
    LONG defaultCode = 3;
    // A chip that delivers only uncompressed data offers YUY2 and I420, and the registry values
    // for VAD and the default format are not read. The default stays 3, so I420 is added first.
    if (chip->IsUncompressedOnly()) {
        table[count++] = rows[2];
        table[count++] = rows[3];
    } else {
        const UCHAR vad = ReadByteParameter(chip, u"VAD1Enable", 0);
        const ULONG variant = chip->GetCompressionVariant();
        // Variants 2 and 3 replace the compressed row, so a chip offers just the one compressed
        // subtype that fits it; other variants keep VAD1.
        if (variant == 2) rows[4] = {4, &kSubtypeVad2, kFourccVad2, 8, FALSE, FALSE};
        if (variant == 3) rows[4] = {4, &kSubtypeVad3, kFourccVad3, 8, FALSE, FALSE};
        for (const FormatRow& row : rows) {
            if (row.code == 4 && vad == 0) continue;
            if (row.code == 1 && chip->IsRgb555Disabled()) continue;
            table[count++] = row;
        }
        defaultCode = ReadByteParameter(chip, u"DefaultCaptureFormat", 3);
        // A byte from the registry can be anything up to 255. Values above 4 fall back to 3, and
        // so does 4 when the compressed format is not enabled.
        if ((defaultCode > 3 && defaultCode != 4) || (defaultCode == 4 && vad == 0)) defaultCode = 3;
    }
    // Uncompressed-only I420 comes from the bridge as whole 4:2:0 blocks (128
    // or 256 bytes): a width of 240 or a height of 180 leaves a part block
    // that the bridge never sends, so those sizes are not offered.
    auto smallStep = [&](const FormatRow& row) { return chip->IsUncompressedOnly() && row.code == 3 ? 160 : 80; };
    // Two passes put the ranges of the default format ahead of the others, which keep their table
    // order. If the default names a format left out of the table, such as 1 with RGB555 disabled,
    // the first pass adds nothing and the second adds them all.
    for (ULONG i = 0; i < count; ++i) {
        if (table[i].code == defaultCode) AddSizeRanges(*this, table[i], s, vga, tall, 1, s.fps, smallStep(table[i]));
    }
    for (ULONG i = 0; i < count; ++i) {
        if (table[i].code != defaultCode) AddSizeRanges(*this, table[i], s, vga, tall, 1, s.fps, smallStep(table[i]));
    }
    InitStreamInfo(sizeof(KS_FRAME_INFO));
}

ULONG CVideoCapturePin::OpenChipPath()
{
    client_.Param[0] = static_cast<ULONG>(Bitmap().biWidth);
    client_.Param[1] = static_cast<ULONG>(Bitmap().biHeight);
    // The frame duration is in units of 100 ns and must not be zero. The division truncates:
    // 400000 gives 25 frames a second, 333667 gives 29.
    client_.Param[2] = static_cast<ULONG>(10000000 / FrameDuration());
    client_.Param[3] = static_cast<ULONG>(GetFormatCode());
    client_.Param[5] = Interlaced() ? 1 : 0;
    // The counters are cleared before the chip path opens, so the first picture it delivers is
    // counted from zero.
    ResetCounters();
    chip_->SetAudioTime(0);
    return chip_->OpenCapture(&client_);
}

VOID CVideoCapturePin::ResetCounters()
{
    CBridgeStream::ResetCounters();
    delivered_ = 0;
    lastDrop_ = 0;
}

NTSTATUS CVideoCapturePin::StartStreaming()
{
    // The value -1 tells CompleteBuffer that there is no earlier picture to compare with. A
    // repeated start while the pin runs must not set it, or the numbering would lose its link to
    // the pictures already delivered.
    if (!Running()) {
        lastPicture_ = -1;
        firstTime_ = 0;
    }
    return CBridgeStream::StartStreaming();
}

// Derives the picture number from the capture time in value64 and the drop count from the gap
// between that number and the pictures delivered. Everything is written into the request before
// CompleteRead hands it back.
VOID CVideoCapturePin::CompleteBuffer(PVOID request, ULONG bytesUsed, ULONGLONG value64, ULONG value32)
{
    const LONGLONG t = static_cast<LONGLONG>(value64);
    const LONGLONG a = FrameDuration();
    // The time is divided by the frame duration and rounded up: with a duration of 400000, a time
    // of 800000 is picture 2 and 800001 is picture 3.
    LONGLONG pn = t / a + (t % a != 0 ? 1 : 0);
    // The first picture sets its own predecessor, so it keeps its computed number and none of the
    // corrections below applies to it.
    if (lastPicture_ == -1) {
        lastTime_ = t;
        lastPicture_ = pn - 1;
    }
    if (t - lastTime_ < a && pn - lastPicture_ > 1) --pn;
    // Jitter can put two pictures into one frame slot. With a duration of 400000, times 400001 and
    // 790000 both round up to 2, so the second becomes 3. Only a repeated time keeps a repeated
    // number.
    if (pn == lastPicture_ && t != lastTime_) ++pn;
    // After such a step the computed number can lag behind the last one given, so counting goes on
    // from there. Picture numbers never run backwards within a run.
    if (pn < lastPicture_) pn = lastPicture_ + 1;
    lastPicture_ = pn;
    lastTime_ = t;
    if (delivered_ == 0) firstTime_ = t;
    PKSSTREAM_HEADER header = Header(request);
    header->PresentationTime.Time = t;
    header->PresentationTime.Numerator = 1;
    header->PresentationTime.Denominator = 1;
    header->Duration = a;
    header->DataUsed = bytesUsed;
    // Plain assignment discards whatever flags the request arrived with; the splice point and
    // discontinuity bits are added to it further down.
    header->OptionsFlags = KSSTREAM_HEADER_OPTIONSF_TIMEVALID | KSSTREAM_HEADER_OPTIONSF_DURATIONVALID;
    const auto* data = static_cast<const UCHAR*>(header->Data);
    // An uncompressed picture stands alone and is always a splice point. A compressed one is when
    // the top bit of its byte 7 is set, and the length test keeps that read inside the data.
    const bool key = GetFormatCode() != kFormatVad || (bytesUsed > 7 && (data[7] & 0x80) != 0);
    if (key) header->OptionsFlags |= KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT;
    KS_FRAME_INFO* info = FrameInfo(request);
    info->ExtendedHeaderSize = sizeof(KS_FRAME_INFO);
    info->dwFrameFlags = 0;
    info->PictureNumber = pn;
    // delivered_ does not yet count this picture. After pictures 0, 1 and 2, a picture 5 gives 5 -
    // 3 = 2 drops and is marked as a discontinuity; picture 6 then gives 6 - 4 = 2, no change and
    // no mark.
    LONGLONG drop = pn - delivered_;
    if (drop != lastDrop_) {
        if (drop > lastDrop_) {
            header->OptionsFlags |= KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY;
            lastDrop_ = drop;
        } else {
            // The difference falls when a repeated time repeats the picture number while
            // delivered_ still advances.
            drop = lastDrop_;  // never reported lower
        }
    }
    info->DropCount = drop;
    pictureNumber_ = pn;
    dropCount_ = drop;
    ++delivered_;
    CompleteRead(static_cast<PHW_STREAM_REQUEST_BLOCK>(request), STATUS_SUCCESS);
}

// ---- preview ----

CVideoPreviewPin::CVideoPreviewPin()
{
    StreamInfo().Name = const_cast<GUID*>(&PINNAME_VIDEO_PREVIEW);
    StreamInfo().Category = const_cast<GUID*>(&PINNAME_VIDEO_PREVIEW);
}

// Offers YUY2 only, with the same grouping by standards mask as the capture pin. One record is
// reused for the sizes of a group, so every step has to set all eight size fields or it would
// inherit some from the step before.
VOID CVideoPreviewPin::InitializePin(CPinOwner* adapter, CAsicBase* chip)
{
    Bind(adapter, chip);
    const DeviceSummary s = Summarise(chip);
    const bool vga = ReadByteParameter(chip, u"VgaEnable", 0) != 0 && s.width >= 640;
    const bool interlace = ReadByteParameter(chip, u"InterlaceEnable", 0) != 0;
    const LONG tall = s.height >= 480 ? 480 : 240;
    const FormatRow yuy2{2, &kSubtypeYuy2, kFourccYuy2, 16, TRUE, TRUE};
    for (int group = 0; group < 2; ++group) {
        if (group == 0 && s.standards == 0) continue;
        const ULONG mask = group == 0 ? s.standards : 0;
        // One group at a time: its sizes, then the interlaced range.
        CBridgeStream::VideoRange r{yuy2.subtype, yuy2.compression, mask, s.width, s.height, 160, 120, 320, 240, 80, 60,
                                    320, 240, 1, s.fps, TRUE, TRUE, 16};
        AddVideoRange(r);
        r.minWidth = 176, r.minHeight = 144, r.maxWidth = 352, r.maxHeight = 288, r.granularityX = 176, r.granularityY = 144,
        r.defaultWidth = 352, r.defaultHeight = 288;
        AddVideoRange(r);
        if ((s.standards & 7) != 0) {
            r.minWidth = r.maxWidth = r.defaultWidth = 352;
            r.minHeight = r.maxHeight = r.defaultHeight = 240;
            r.granularityX = r.granularityY = 0;
            AddVideoRange(r);
        }
        if (vga) {
            r.minWidth = r.maxWidth = r.defaultWidth = 640;
            r.minHeight = 240;
            r.maxHeight = r.defaultHeight = tall;
            r.granularityX = 640;
            r.granularityY = 240;
            AddVideoRange(r);
        }
        if (interlace) {
            r.minWidth = r.maxWidth = r.defaultWidth = 640;
            r.minHeight = r.maxHeight = r.defaultHeight = 480;
            r.granularityX = r.granularityY = 0;
            // Each sample of this range is a single field. OpenChipPath therefore halves the
            // height for the chip, and CompleteBuffer reports which field it was.
            AddVideoRange2(r, KS_INTERLACE_IsInterlaced | KS_INTERLACE_1FieldPerSample, 4, 3);
        }
    }
    InitStreamInfo(sizeof(KS_FRAME_INFO));
}

ULONG CVideoPreviewPin::OpenChipPath()
{
    client_.Param[0] = static_cast<ULONG>(Bitmap().biWidth);
    // The format describes the whole frame while the chip path delivers fields: an interlaced 480
    // is opened as 240.
    client_.Param[1] = static_cast<ULONG>(Interlaced() ? Bitmap().biHeight / 2 : Bitmap().biHeight);
    client_.Param[2] = static_cast<ULONG>(10000000 / FrameDuration());
    client_.Param[3] = static_cast<ULONG>(GetFormatCode());
    client_.Param[5] = Interlaced() ? 1 : 0;
    return chip_->OpenPreview(&client_);
}

VOID CVideoPreviewPin::CompleteBuffer(PVOID request, ULONG bytesUsed, ULONGLONG value64, ULONG value32)
{
    PKSSTREAM_HEADER header = Header(request);
    // Preview pictures carry no time: TIMEVALID is left out of the flags, so the zero is not to be
    // read as a timestamp. The picture number simply counts completed buffers, and no drops are
    // reported.
    header->PresentationTime.Time = 0;
    header->PresentationTime.Numerator = 1;
    header->PresentationTime.Denominator = 1;
    header->Duration = FrameDuration();
    header->DataUsed = bytesUsed;
    header->OptionsFlags = KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT | KSSTREAM_HEADER_OPTIONSF_DURATIONVALID;
    KS_FRAME_INFO* info = FrameInfo(request);
    info->ExtendedHeaderSize = sizeof(KS_FRAME_INFO);
    // The capture engine passes the frame's field parity: odd is the first field.
    info->dwFrameFlags = !Interlaced() ? 0 : (value32 & 1) != 0 ? KS_VIDEO_FLAG_FIELD1 : KS_VIDEO_FLAG_FIELD2;
    info->PictureNumber = pictureNumber_++;
    info->DropCount = 0;
    CompleteRead(static_cast<PHW_STREAM_REQUEST_BLOCK>(request), STATUS_SUCCESS);
}

// ---- still ----

CVideoStillPin::CVideoStillPin()
{
    StreamInfo().Name = const_cast<GUID*>(&PINNAME_VIDEO_STILL);
    StreamInfo().Category = const_cast<GUID*>(&PINNAME_VIDEO_STILL);
    videoCaps_ = KS_VideoControlFlag_ExternalTriggerEnable | KS_VideoControlFlag_Trigger;
    // External triggering is on from the start, so OpenChipPath passes 1 in Param[4] unless the
    // mode has been changed before the pin opens.
    videoMode_ = KS_VideoControlFlag_ExternalTriggerEnable;
}

VOID CVideoStillPin::InitializePin(CPinOwner* adapter, CAsicBase* chip)
{
    Bind(adapter, chip);
    const DeviceSummary s = Summarise(chip);
    // The step of 320 x 240 equals the smallest size, which leaves widths 320 and 640 and heights
    // 240 and 480. The later ranges reuse the record and change only sizes and steps, so format,
    // standards and frame rate carry over.
    CBridgeStream::VideoRange r{&KSDATAFORMAT_SUBTYPE_RGB24, 0, s.standards, s.width, s.height, 320, 240, 640, 480, 320,
                                240, 320, 240, s.fps, s.fps, TRUE, TRUE, 24};
    AddVideoRange(r);
    r.minWidth = r.maxWidth = r.defaultWidth = 160;
    r.minHeight = r.maxHeight = r.defaultHeight = 120;
    r.granularityX = r.granularityY = 0;
    AddVideoRange(r);
    if (s.height > 240) {
        r.minWidth = r.maxWidth = r.defaultWidth = 768;
        r.minHeight = r.maxHeight = r.defaultHeight = 576;
        AddVideoRange(r);
    }
    InitStreamInfo(sizeof(KS_FRAME_INFO));
}

ULONG CVideoStillPin::OpenChipPath()
{
    client_.Param[0] = static_cast<ULONG>(Bitmap().biWidth);
    client_.Param[1] = static_cast<ULONG>(Bitmap().biHeight);
    client_.Param[4] = (videoMode_ & KS_VideoControlFlag_ExternalTriggerEnable) != 0 ? 1 : 0;
    return chip_->OpenStill(&client_);
}

// A zero counter turns off the stream class timeout. It is cleared before the request is queued,
// because once queued the request can be taken up.
VOID CVideoStillPin::QueueReadRequest(PHW_STREAM_REQUEST_BLOCK srb)
{
    srb->TimeoutCounter = 0;  // a still request waits as long as it takes
    CBridgeStream::QueueReadRequest(srb);
}

PHW_STREAM_REQUEST_BLOCK CVideoStillPin::NextReadRequest()
{
    PHW_STREAM_REQUEST_BLOCK srb = CBridgeStream::NextReadRequest();
    // The timeout starts again once the request is taken for filling, so it covers the transfer
    // and not the wait for a trigger.
    if (srb != nullptr) srb->TimeoutCounter = srb->TimeoutOriginal;
    return srb;
}

VOID CVideoStillPin::SetVideoControlMode(ULONG mode)
{
    videoMode_ = mode;
    // Updated here as well as in OpenChipPath, so that client_ also follows a mode change made
    // while the pin is open.
    client_.Param[4] = (mode & KS_VideoControlFlag_ExternalTriggerEnable) != 0 ? 1 : 0;
    if ((mode & KS_VideoControlFlag_Trigger) != 0) {
        chip_->TakeStill();
        // The trigger is a one-shot action and not a state: its bit is dropped once the still has
        // been requested, and the external trigger setting remains.
        videoMode_ &= ~KS_VideoControlFlag_Trigger;
    }
}

VOID CVideoStillPin::CompleteBuffer(PVOID request, ULONG bytesUsed, ULONGLONG value64, ULONG value32)
{
    PKSSTREAM_HEADER header = Header(request);
    // The time is made up from the count, so still n is stamped n frame durations, starting at 0.
    // It is computed before pictureNumber_ advances below, which keeps time and number in step.
    header->PresentationTime.Time = pictureNumber_ * FrameDuration();
    header->PresentationTime.Numerator = 1;
    header->PresentationTime.Denominator = 1;
    header->Duration = FrameDuration();
    header->DataUsed = bytesUsed;
    header->OptionsFlags = KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT | KSSTREAM_HEADER_OPTIONSF_TIMEVALID |
                           KSSTREAM_HEADER_OPTIONSF_DURATIONVALID;
    KS_FRAME_INFO* info = FrameInfo(request);
    info->ExtendedHeaderSize = sizeof(KS_FRAME_INFO);
    info->PictureNumber = pictureNumber_++;
    info->DropCount = 0;
    CompleteRead(static_cast<PHW_STREAM_REQUEST_BLOCK>(request), STATUS_SUCCESS);
}

// ---- analog video in ----

CAnalogVideoInPin::CAnalogVideoInPin()
{
    StreamInfo().Name = const_cast<GUID*>(&PINNAME_VIDEO_ANALOGVIDEOIN);
    StreamInfo().Category = const_cast<GUID*>(&PINNAME_VIDEO_ANALOGVIDEOIN);
    StreamInfo().DataFlow = KSPIN_DATAFLOW_IN;
}

VOID CAnalogVideoInPin::InitializePin(CPinOwner* adapter, CAsicBase* chip)
{
    Bind(adapter, chip);
    owner_ = adapter;
    auto* range = static_cast<KS_DATARANGE_ANALOGVIDEO*>(AddRawRange(sizeof(KS_DATARANGE_ANALOGVIDEO)));
    if (range != nullptr) {
        range->DataRange.FormatSize = sizeof(KS_DATARANGE_ANALOGVIDEO);
        range->DataRange.SampleSize = 16;
        range->DataRange.MajorFormat = KSDATAFORMAT_TYPE_ANALOGVIDEO;
        range->DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_NONE_VALUE;
        range->DataRange.Specifier = KSDATAFORMAT_SPECIFIER_ANALOGVIDEO;
        range->AnalogVideoInfo.rcSource = {0, 0, 720, 480};
        range->AnalogVideoInfo.rcTarget = {0, 0, 720, 480};
        range->AnalogVideoInfo.dwActiveWidth = 720;
        range->AnalogVideoInfo.dwActiveHeight = 480;
        range->AnalogVideoInfo.AvgTimePerFrame = 0;
    }
    SetMedium(adapter->MediumInstance());
    InitStreamInfo(0);
}

// Mediums connect only when set, id and flags agree, so the instance number keeps the pins of two
// devices apart. The stream information points at the member medium_, which must live as long as
// that information is in use.
VOID CAnalogVideoInPin::SetMedium(ULONG instance)
{
    medium_.Set = MEDIUM_BRIDGE_ANALOGVIDEO;
    medium_.Id = instance;
    medium_.Flags = 0;
    StreamInfo().MediumsCount = 1;
    StreamInfo().Mediums = &medium_;
}

NTSTATUS CAnalogVideoInPin::SetState(KSSTATE state)
{
    // Nothing flows through this pin: its state is only recorded.
    RecordState(state);
    return STATUS_SUCCESS;
}

// Takes a tuner-change record when both the buffer's extent and its used length fit one. Anything
// else is ignored, and the request still completes with success. The record is copied out first,
// so the owner does not work on the request's buffer.
VOID CAnalogVideoInPin::ReceiveWritePacket(PHW_STREAM_REQUEST_BLOCK srb)
{
    PKSSTREAM_HEADER header = srb->CommandData.DataBufferArray;
    if (header != nullptr && header->FrameExtent == sizeof(KS_TVTUNER_CHANGE_INFO) && header->Data != nullptr &&
        header->DataUsed >= sizeof(KS_TVTUNER_CHANGE_INFO)) {
        KS_TVTUNER_CHANGE_INFO record;
        std::memcpy(&record, header->Data, sizeof record);
        owner_->TunerChanged(record);
    }
    CompleteRequest(srb, STATUS_SUCCESS);
}

// ---- VBI ----

CVbiPin::CVbiPin()
{
    StreamInfo().Name = const_cast<GUID*>(&PINNAME_VIDEO_VBI);
    StreamInfo().Category = const_cast<GUID*>(&PINNAME_VIDEO_VBI);
}

VOID CVbiPin::InitializePin(CPinOwner* adapter, CAsicBase* chip)
{
    Bind(adapter, chip);
    auto* range = static_cast<KS_DATARANGE_VIDEO_VBI*>(AddRawRange(sizeof(KS_DATARANGE_VIDEO_VBI)));
    if (range != nullptr) {
        range->DataRange.FormatSize = sizeof(KS_DATARANGE_VIDEO_VBI);
        range->DataRange.SampleSize = 11264;
        range->DataRange.MajorFormat = KSDATAFORMAT_TYPE_VBI;
        range->DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_RAW8;
        range->DataRange.Specifier = KSDATAFORMAT_SPECIFIER_VBI;
        range->bFixedSizeSamples = TRUE;
        range->bTemporalCompression = TRUE;
        range->StreamDescriptionFlags = KS_VIDEOSTREAM_VBI;
        KS_VIDEO_STREAM_CONFIG_CAPS& caps = range->ConfigCaps;
        caps.guid = KSDATAFORMAT_SPECIFIER_VBI;
        caps.VideoStandard = KS_AnalogVideo_PAL_B;
        caps.InputSize = {704, 16};
        caps.MinCroppingSize = caps.MaxCroppingSize = caps.InputSize;
        caps.MinOutputSize = caps.MaxOutputSize = caps.InputSize;
        caps.OutputGranularityX = 8;
        caps.OutputGranularityY = 1;
        caps.MinFrameInterval = caps.MaxFrameInterval = 200000;
        caps.MinBitsPerSecond = caps.MaxBitsPerSecond = 11264;
        KS_VBIINFOHEADER& v = range->VBIInfoHeader;
        v = {6, 21, 13500000, 622, 888, 622, 5223, KS_AnalogVideo_PAL_B, 704, 704, 11264};
    }
    InitStreamInfo(sizeof(KS_VBI_FRAME_INFO));
}

BOOLEAN CVbiPin::VerifyFormat(PKSDATAFORMAT format)
{
    if (format->FormatSize < sizeof(KS_DATAFORMAT_VBIINFOHEADER)) return FALSE;
    const KS_VBIINFOHEADER& v = reinterpret_cast<const KS_DATAFORMAT_VBIINFOHEADER*>(format)->VBIInfoHeader;
    for (ULONG i = 0; i < RangeCount(); ++i) {
        const KSDATARANGE& r = *Range(i);
        if (std::memcmp(&r.MajorFormat, &format->MajorFormat, sizeof(GUID)) != 0 ||
            std::memcmp(&r.SubFormat, &format->SubFormat, sizeof(GUID)) != 0 ||
            std::memcmp(&r.Specifier, &format->Specifier, sizeof(GUID)) != 0) {
            continue;
        }
        // Rejecting an end before the start here keeps the unsigned line count below from
        // wrapping.
        if (v.StartLine < 6 || v.StartLine > 21 || v.EndLine < 6 || v.EndLine > 21 || v.EndLine < v.StartLine) continue;
        const ULONG lines = v.EndLine - v.StartLine + 1;
        // The two limits are tested before the product, so it is at most 16 * 704 and cannot
        // overflow.
        if (lines > 16 || v.SamplesPerLine > 704 || lines * v.SamplesPerLine != v.BufferSize) continue;
        return TRUE;
    }
    return FALSE;
}

ULONG CVbiPin::OpenChipPath()
{
    const KS_VBIINFOHEADER& v = Vbi();
    client_.Param[0] = v.SamplesPerLine;
    client_.Param[1] = v.EndLine - v.StartLine + 1;
    client_.Param[2] = v.StartLine;
    // Converts the line start from time to samples. 13500000 Hz gives a period of 74 ns, and a
    // start of 622 is 6220 ns, so the result is 84. A frequency of zero or above 1 GHz leaves a
    // period of 0, which the next line must not divide by.
    const ULONG period = v.SamplingFrequency != 0 ? 1000000000u / v.SamplingFrequency : 0;
    client_.Param[3] = period != 0 ? v.ActualLineStartTime * 10 / period : 0;
    return chip_->OpenVbi(&client_);
}

NTSTATUS CVbiPin::StartStreaming()
{
    if (Running()) return STATUS_SUCCESS;
    // The pin and its client are marked running before the chip starts, and StopStreaming clears
    // both marks before the chip stops. A repeated start or stop returns early and does not reach
    // the chip.
    MarkRunning(true);
    client_.Running = 1;
    return chip_->StartVbi() != 0 ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS;
}

NTSTATUS CVbiPin::StopStreaming()
{
    if (!Running()) return STATUS_SUCCESS;
    MarkRunning(false);
    client_.Running = 0;
    return chip_->StopVbi() != 0 ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS;
}

// The lock keeps record and pending flag consistent with CompleteBuffer. Only the latest change is
// held: a second one arriving before the next buffer replaces the first.
VOID CVbiPin::TunerChanged(const KS_TVTUNER_CHANGE_INFO& record)
{
    DwSpinLockHold hold(tunerLock_);
    tuner_ = record;
    tunerPending_ = true;
}

VOID CVbiPin::CompleteBuffer(PVOID request, ULONG bytesUsed, ULONGLONG value64, ULONG value32)
{
    PKSSTREAM_HEADER header = Header(request);
    header->PresentationTime.Time = pictureNumber_ * 200000;
    header->PresentationTime.Numerator = 1;
    header->PresentationTime.Denominator = 1;
    header->Duration = 200000;
    header->DataUsed = bytesUsed;
    header->OptionsFlags = KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT | KSSTREAM_HEADER_OPTIONSF_TIMEVALID |
                           KSSTREAM_HEADER_OPTIONSF_DURATIONVALID;
    auto* info = reinterpret_cast<KS_VBI_FRAME_INFO*>(header + 1);
    info->ExtendedHeaderSize = sizeof(KS_VBI_FRAME_INFO);
    // An even value32 gives 1 and an odd one 2. This assignment replaces the old flags, so the
    // tuner-change bit has to be added after it.
    info->dwFrameFlags = (value32 & 1) + 1;
    info->PictureNumber = pictureNumber_++;
    info->DropCount = 0;
    info->dwSamplingFrequency = 13500000;
    {
        // A pending record goes out with exactly one buffer. The inner block releases the lock
        // before CompleteRead, so the request is not completed with the spin lock held.
        DwSpinLockHold hold(tunerLock_);
        if (tunerPending_) {
            info->TvTunerChangeInfo = tuner_;
            info->dwFrameFlags |= KS_VBI_FLAG_TVTUNER_CHANGE;
            tunerPending_ = false;
        }
    }
    CompleteRead(static_cast<PHW_STREAM_REQUEST_BLOCK>(request), STATUS_SUCCESS);
}

// ---- raw ----

CRawDataPin::CRawDataPin()
{
    StreamInfo().Name = const_cast<GUID*>(&PINNAME_BRIDGE_RAW);
    StreamInfo().Category = const_cast<GUID*>(&PINNAME_BRIDGE_RAW);
    videoCaps_ = KS_VideoControlFlag_Trigger;
}

VOID CRawDataPin::InitializePin(CPinOwner* adapter, CAsicBase* chip)
{
    Bind(adapter, chip);
    // The video format is only a carrier for bytes. Widths are 32 or 64 and heights 16 to 64 in
    // steps of 16, so at 8 bits the default 32 x 32 holds 1024 bytes.
    CBridgeStream::VideoRange r{&kSubtypeRaw8, kFourccRaw8, 0xFFFF7, 64, 64, 32, 16, 64, 64, 32, 16,
                                32, 32, 100, 100, TRUE, TRUE, 8};
    AddVideoRange(r);
    InitStreamInfo(sizeof(KS_FRAME_INFO));
}

ULONG CRawDataPin::OpenChipPath()
{
    // The chip gets just the byte count of a buffer; width and height mean nothing to this path.
    client_.Param[0] = Bitmap().biSizeImage;
    return chip_->OpenBulk(&client_);
}

NTSTATUS CRawDataPin::StartStreaming()
{
    if (Running()) return STATUS_SUCCESS;
    MarkRunning(true);
    client_.Running = 1;
    return chip_->StartBulk() != 0 ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS;
}

NTSTATUS CRawDataPin::StopStreaming()
{
    if (!Running()) return STATUS_SUCCESS;
    MarkRunning(false);
    client_.Running = 0;
    return chip_->StopBulk() != 0 ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS;
}

VOID CRawDataPin::SetVideoControlMode(ULONG mode)
{
    videoMode_ = mode;
    if ((mode & KS_VideoControlFlag_Trigger) != 0) {
        // A software trigger services the bulk path once, and its bit is then cleared so that the
        // stored mode does not show it as still set.
        chip_->ServiceBulk();
        videoMode_ &= ~KS_VideoControlFlag_Trigger;
    }
}

VOID CRawDataPin::CompleteBuffer(PVOID request, ULONG bytesUsed, ULONGLONG value64, ULONG value32)
{
    PKSSTREAM_HEADER header = Header(request);
    header->PresentationTime.Time = pictureNumber_ * FrameDuration();
    header->PresentationTime.Numerator = 1;
    header->PresentationTime.Denominator = 1;
    header->Duration = FrameDuration();
    header->DataUsed = bytesUsed;
    header->OptionsFlags = KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT | KSSTREAM_HEADER_OPTIONSF_TIMEVALID |
                           KSSTREAM_HEADER_OPTIONSF_DURATIONVALID;
    // Here value64 is not a time, as it is for the capture pin: any non-zero value marks a break
    // in the data. The presentation time comes from the picture count instead.
    if (value64 != 0) header->OptionsFlags |= KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY;
    KS_FRAME_INFO* info = FrameInfo(request);
    info->ExtendedHeaderSize = sizeof(KS_FRAME_INFO);
    info->PictureNumber = pictureNumber_++;
    info->DropCount = 0;
    CompleteRead(static_cast<PHW_STREAM_REQUEST_BLOCK>(request), STATUS_SUCCESS);
}
