// How picture settings become bridge registers: window and output size,
// scaling and decimation, memory layout, zoom, pan and tilt, the frame rate,
// the quality loop, recovery mode, the alternate setting, starting and
// stopping isochronous video, inputs and feature sets.
#include <algorithm>
#include <cstring>

#include "Asic.h"
#include "lumacord/TimeServices.h"

namespace {

// Converts picture settings into the register images and USB bandwidth the bridge runs with.
// Setters check a value, store it and recompute what depends on it; the window path writes
// registers at once only while video runs, and StartIsoVideo writes the full set otherwise. The
// cached sizes, offsets and rates are shared by nearly all of these methods, so output size,
// format and frame rate should be set before a start, which derives packet size and waiting time
// from them. Changing the alternate setting stops running video and starts it again. Feature
// values are stored in the registry per kind of video input.
USHORT OffsetEntry(const ParamBlock& table, ULONG index)
{
    // Skips the count and default bytes. Index 3 is at bytes 8 and 9, so the table must hold at
    // least 10 bytes; anything beyond its end reads as 0.
    const ULONG at = 2 + 2 * index;
    return table.size >= at + 2 ? static_cast<USHORT>(table.data[at] | table.data[at + 1] << 8) : 0;
}

// Trusts the stored count only as far as the data reaches: 8 bytes with a count of 10 give (8 - 2)
// / 2 = 3 entries.
ULONG TableCount(const ParamBlock& table) { return table.size >= 2 ? std::min<ULONG>(table.data[0], (table.size - 2) / 2) : 0; }

ULONG TableDefault(const ParamBlock& table) { return table.size >= 2 ? table.data[1] : 0; }

}  // namespace

// ---- output, window, format ----

LONG CAsic::SetOutputSize(ULONG width, ULONG height)
{
    if (width > 1024 || height > 1024) return ASIC_E_INVALID;
    outputWidth_ = width;
    outputHeight_ = height;
    // The three calls below work from the stored size, so both dimensions must be set first.
    UpdateFrameSize();
    ComputeBufferLayout();
    ComputeDecimation();
    return 0;
}

// Only stores the size. ApplyWindow writes the registers afterwards if video is running.
LONG CAsic::SetInputWindow(ULONG width, ULONG height)
{
    if (width > 1024 || height > 1024) return ASIC_E_INVALID;
    windowWidth_ = width;
    windowHeight_ = height;
    return 0;
}

LONG CAsic::SetOutputFormat(ULONG code)
{
    if (code != 3 && code != 20 && code != 96) return ASIC_E_INVALID;
    outputFormat_ = code;
    // Decimation is left out because it depends on the width and the chip model, not on the
    // format.
    UpdateFrameSize();
    ComputeBufferLayout();
    return 0;
}

VOID CAsic::UpdateFrameSize()
{
    const ULONG pixels = outputWidth_ * outputHeight_;
    // For 640 by 480, format 3 gives 614412 bytes, format 20 gives 460812 and format 96 gives
    // 307212, each including the 12 extra bytes.
    frameSize_ = (outputFormat_ == 3 ? pixels * 2 : outputFormat_ == 20 ? pixels * 3 / 2 : pixels) + 12;
}

UCHAR CAsic::ScalingCode() const
{
    if (windowWidth_ == 0 || windowHeight_ == 0) return 0;
    // Ratios are in thousandths, `a` vertical and `b` horizontal. A 640 by 480 window scaled to
    // 176 by 144 gives b = 275 and a = 300, so the code is horzFilter_[2] & 7 plus 16. Zero window
    // sizes were turned away above because of these divisions.
    const ULONG a = outputHeight_ * 1000 / windowHeight_;
    const ULONG b = outputWidth_ * 1000 / windowWidth_;
    UCHAR code = 0;
    if (b == 1000) {
        code = 0;
    } else if (b >= 500) {
        code = horzFilter_[0] & 7;
    } else if (b >= 333) {
        // The third filter entry serves 250 to 332; below 250 the horizontal code is fixed at 4.
        code = horzFilter_[1] & 7;
    } else if (b < 250) {
        code = 4;
    } else {
        code = horzFilter_[2] & 7;
    }
    if (a != 1000) code = static_cast<UCHAR>(code + (a < 500 ? 16 : (vertFilter_ & 3) * 8));
    return code;
}

LONG CAsic::ComputeDecimation()
{
    const ULONG w = outputWidth_;
    // A width of 160 gives code 2, which becomes 0xF2 on the two models below.
    UCHAR code = w > 192 ? 1 : w > 128 ? 2 : w > 96 ? 3 : w >= 78 ? 4 : 5;
    if (model_ == AsicModel::K2204 || model_ == AsicModel::K2214) code = static_cast<UCHAR>(code + 0xF0);
    decimation_ = code;
    output_[7] = code;
    return code;
}

VOID CAsic::ComputeBufferLayout()
{
    const LONG w = static_cast<LONG>(outputWidth_);
    const LONG h = static_cast<LONG>(outputHeight_);
    const bool compressed = outputFormat_ == 96;
    // Compressed 320 by 240 gives a = (115200 - 72) / 2 - 68 = 57496 and c = 113. Other formats
    // use the constant 511, and so c = 1.
    const LONG a = compressed ? (h * w * 3 / 2 - 72) / 2 - 68 : 511;
    const LONG c = a / 512 + 1;
    // Byte 0 carries the bits that don't fit elsewhere: bit 8 of c, and bits 16 and 17 of a.
    layout_[0] = static_cast<UCHAR>(0x42 + ((c & 0x100) != 0 ? 0x21 : 0) + ((a >> 16) & 3) * 8);
    layout_[1] = static_cast<UCHAR>(c);
    layout_[2] = 0xFF;
    layout_[3] = 0;
    layout_[4] = static_cast<UCHAR>(a);
    layout_[5] = static_cast<UCHAR>(a >> 8);
    layout_[6] = static_cast<UCHAR>(c);
    layout_[7] = 0xFF;
    const LONG m = (512 - c) / 2;
    const LONG f = h * w / (outputFormat_ == 20 ? 1365 : 1024);
    // For compressed 320 by 240, m = 199 and f = 75, so the result is 199 - 37 = 162. In the other
    // formats m is 255, which keeps the value within a byte. SetRecoveryMode sends it to the
    // bridge.
    recovery_[2] = static_cast<UCHAR>(compressed ? m - f / 2 : std::min(f, m));
}

VOID CAsic::ResetEncoder()
{
    // Control bit 0x04 is taken down before the 0x1C bits of register 18 are raised and lowered,
    // and set again last. Working on the stored images leaves the other bits of both registers as
    // they were.
    if ((control_ & 0x04) != 0) {
        control_ &= static_cast<UCHAR>(~0x04);
        WriteControl();
    }
    reg18_ |= 0x1C;
    WriteRegisterByte(18, reg18_);
    reg18_ &= static_cast<UCHAR>(~0x1C);
    WriteRegisterByte(18, reg18_);
    control_ |= 0x04;
    WriteControl();
}

// ---- window, zoom, pan, tilt ----

LONG CAsic::ApplyWindow()
{
    if (vbiMark_ != 0) return 0;
    const InputConfig& in = CurrentInputConfig();
    const LONG iw = in.windowWidth;
    const LONG ih = in.windowHeight;
    if (iw == 0 || ih == 0 || zoom_ <= 0) return ASIC_E_INVALID;
    const LONG oh = static_cast<LONG>(outputHeight_);
    // Zoom shrinks the window, but not below the output height. A 640 by 480 input at zoom 200
    // gives 320 by 240 for a 240-line output, yet stays 640 by 480 for a 480-line output.
    LONG wh = ih * 100 / zoom_;
    LONG ww = 0;
    if (wh < oh) {
        wh = oh;
        ww = iw * oh / ih;
    } else {
        ww = iw * 100 / zoom_;
    }
    // Replaces the zoomed width with five sixths of the input width while keeping its parity: 640
    // gives 533, rounded down to 532.
    if (lineDoubling_ != 0 && stillInProgress_ == 0) ww = ((iw * 5 / 6) & ~1) | (iw & 1);
    // Pan plus 50 is the percentage of the unused width placed before the window. With 640 and
    // 320, pan -50 adds 0, pan 0 adds 160 and pan 50 adds 320.
    LONG h = static_cast<LONG>(baseHorzOffset_) + (pan_ + 50) * (iw - ww) / 100;
    // The offset keeps the odd or even parity of its base: base 21 plus 163 is 184, which becomes
    // 185.
    h = (h & ~1) | static_cast<LONG>(baseHorzOffset_ & 1);
    LONG v = static_cast<LONG>(baseVertOffset_) + (tilt_ + 50) * (ih - wh) / 100;
    // A window larger than the input makes the spare space negative; clamping has to precede the
    // unsigned casts.
    h = std::max<LONG>(h, 0);
    v = std::max<LONG>(v, 0);
    const bool sizeChanged = static_cast<ULONG>(ww) != windowWidth_ || static_cast<ULONG>(wh) != windowHeight_;
    if (!sizeChanged && static_cast<ULONG>(h) == horzOffset_ && static_cast<ULONG>(v) == vertOffset_) return 0;
    horzOffset_ = static_cast<ULONG>(h);
    vertOffset_ = static_cast<ULONG>(v);
    if (sizeChanged) {
        SetInputWindow(static_cast<ULONG>(ww), static_cast<ULONG>(wh));
        // While video is stopped, only the stored values change, and StartIsoVideo writes them
        // later.
        if (videoRunning_) WriteOutputRegisters(false);
    }
    if (videoRunning_) WriteWindowRegisters(false);
    return 0;
}

// Writes the offset directly, past zoom and pan. The next ApplyWindow that gets as far as
// computing offsets replaces it with one derived from the base offset.
LONG CAsic::SetHorzOffset(ULONG value)
{
    if (value > 1024) return ASIC_E_RANGE;
    horzOffset_ = value;
    return WriteWindowRegisters(false);
}

LONG CAsic::SetVertOffset(ULONG value)
{
    if (value > 1024) return ASIC_E_RANGE;
    vertOffset_ = value;
    return WriteWindowRegisters(false);
}

// The same limits are checked in SetZoom, so change both together.
VOID CAsic::GetZoomRange(PLONG minimum, PLONG maximum, PLONG defaultValue)
{
    *minimum = 100;
    *maximum = 200;
    *defaultValue = 100;
}

// SetPan and SetTilt enforce these limits. ApplyWindow adds 50 to get a percentage, so the range
// must stay symmetrical around 0.
VOID CAsic::GetPanRange(PLONG minimum, PLONG maximum, PLONG defaultValue)
{
    *minimum = -50;
    *maximum = 50;
    *defaultValue = 0;
}

VOID CAsic::GetTiltRange(PLONG minimum, PLONG maximum, PLONG defaultValue) { GetPanRange(minimum, maximum, defaultValue); }

LONG CAsic::SetZoom(LONG percent)
{
    if (percent < 100 || percent > 200) return ASIC_E_RANGE;
    if (percent == zoom_) return 0;
    zoom_ = percent;
    return ApplyWindow();
}

LONG CAsic::SetPan(LONG value)
{
    if (value < -50 || value > 50) return ASIC_E_RANGE;
    if (value == pan_) return 0;
    pan_ = value;
    return ApplyWindow();
}

LONG CAsic::SetTilt(LONG value)
{
    if (value < -50 || value > 50) return ASIC_E_RANGE;
    if (value == tilt_) return 0;
    tilt_ = value;
    return ApplyWindow();
}

LONG CAsic::SetHorzOffsetIndex(ULONG index)
{
    const ParamBlock& table = CurrentInputConfig().horzOffsets;
    if (index >= TableCount(table)) return ASIC_E_RANGE;
    // Replaces the base that pan is added to, so the current pan position is kept relative to the
    // new offset.
    baseHorzOffset_ = OffsetEntry(table, index);
    return ApplyWindow();
}

LONG CAsic::SetVertOffsetIndex(ULONG index)
{
    const ParamBlock& table = CurrentInputConfig().vertOffsets;
    if (index >= TableCount(table)) return ASIC_E_RANGE;
    baseVertOffset_ = OffsetEntry(table, index);
    return ApplyWindow();
}

LONG CAsic::SelectVideoInput(ULONG input)
{
    if (input >= info_.VideoInputs) return ASIC_E_INVALID;
    currentInput_ = input;
    if (peripheral_ != nullptr) {
        const LONG result = peripheral_->SelectInput(input);
        if (result != 0) return result;
    }
    // Forces ApplyWindow to see a changed size. Without it, the offsets preset below could equal
    // the computed ones and the new input's window would be skipped as unchanged.
    windowWidth_ = 0xFFFF;
    windowHeight_ = 0xFFFF;
    const InputConfig& in = inputs_[input];
    baseHorzOffset_ = horzOffset_ = OffsetEntry(in.horzOffsets, TableDefault(in.horzOffsets));
    baseVertOffset_ = vertOffset_ = OffsetEntry(in.vertOffsets, TableDefault(in.vertOffsets));
    return ApplyWindow();
}

// ---- frame rate and quality ----

ULONG CAsic::InputMaxRate() const { return CurrentInputConfig().maxFrameRate; }

UCHAR CAsic::EncodeFrameRate(ULONG rate, ULONG maximum)
{
    // Expresses the rate in 32nds of the maximum, less one: 15 of 30 gives 15, and 30 of 30 gives
    // 31.
    return maximum == 0 ? 0 : static_cast<UCHAR>(rate * 32 / maximum - 1);
}

LONG CAsic::SetFrameRate(ULONG rate)
{
    const ULONG maximum = InputMaxRate();
    if (maximum == 0) return ASIC_E_INVALID;
    rate = std::clamp<ULONG>(rate, 1, maximum);
    frameRate_ = rate;
    // At rate 15 the period is 3, the budget 1000 / 15 - 1 = 65 packets per frame, and the sum
    // starts at 2 * 3 * 65 = 390, as though past frames had met the budget exactly.
    qualityPeriod_ = rate / 6 + 1;
    frameBudget_ = static_cast<LONG>(1000 / rate) - 1;
    packetSum_ = 2 * static_cast<LONG>(qualityPeriod_) * frameBudget_;
    return WriteRegisterByte(37, EncodeFrameRate(rate, maximum));
}

VOID CAsic::AccumulateFrameSize()
{
    // Packet size of the current alternate; the index check keeps the read inside the 16 entries,
    // and a size of 0 skips the frame since it would be the divisor.
    const ULONG packet = packetSizes_[currentAlternate_ < 16 ? currentAlternate_ : 0];
    if (packet == 0) return;
    const LONG p = static_cast<LONG>(lastFrameBytes_ / packet);
    const LONG n2 = 2 * static_cast<LONG>(qualityPeriod_);
    // Keeps a running average multiplied by n2. From 390 with n2 = 6, a frame of 80 packets gives
    // 390 + 80 - 65 = 405, an average of 67.
    packetSum_ = packetSum_ + p - packetSum_ / n2;
}

VOID CAsic::AdjustQuality()
{
    const LONG n2 = 2 * static_cast<LONG>(qualityPeriod_);
    // The level holds still when the average is 2 packets under budget. An average of 67 against a
    // budget of 65 raises it by (2 + 2) * 250 = 1000.
    const LONG level = static_cast<LONG>(qualityLevel_) + (packetSum_ / n2 - frameBudget_ + 2) * 250;
    qualityLevel_ = static_cast<ULONG>(std::clamp<LONG>(level, 0, 63000));
    WriteQuality();
}

VOID CAsic::WriteQuality()
{
    const ULONG level = qualityLevel_;
    // The top level of 63000 yields 20, 12, 255 and 43 for the four quotients, and level 0 yields
    // 4, 4, 0 and 0. The six bytes go out together, starting at register 56.
    quantiser_[0] = static_cast<UCHAR>(level / 3937 + 4);
    quantiser_[1] = static_cast<UCHAR>(level / 7875 + 4);
    quantiser_[2] = static_cast<UCHAR>((level / 247) & 0xFF);
    quantiser_[3] = static_cast<UCHAR>((level / 247) >> 8);
    quantiser_[4] = static_cast<UCHAR>((level / 1432) & 0xFF);
    quantiser_[5] = static_cast<UCHAR>((level / 1432) >> 8);
    WriteRegisters(56, quantiser_, 6);
}

LONG CAsic::SetRecoveryMode(ULONG on)
{
    if (on > 1) return ASIC_E_INVALID;
    // Changes only bit 0, but all four bytes are written, so the value ComputeBufferLayout left in
    // recovery_[2] reaches the bridge here too.
    recovery_[0] = static_cast<UCHAR>((recovery_[0] & ~1) | on);
    return WriteRegisters(46, recovery_, 4);
}

LONG CAsic::WriteRegister44(ULONG value)
{
    if (value > 255) return ASIC_E_INVALID;
    output_[6] = static_cast<UCHAR>(value);
    return WriteRegisterByte(44, output_[6]);
}

// ---- bandwidth ----

VOID CAsic::ParseAlternateSettings()
{
    ULONG length = 0;
    const UCHAR* d = usb_->ConfigurationDescriptor(&length);
    alternates_ = 0;
    if (d != nullptr && length >= 4) {
        // Bytes 2 and 3 hold the descriptor set's total length; the smaller of that and the buffer
        // length bounds the walk.
        const ULONG total = std::min<ULONG>(length, static_cast<ULONG>(d[2] | d[3] << 8));
        // The device's descriptors are outside input: a descriptor shorter
        // than its header ends the walk, and 16 alternates is all there is room for.
        for (ULONG at = 0; at + 2 <= total && alternates_ < 16;) {
            const ULONG size = d[at];
            if (size < 2 || at + size > total) break;
            // Picks endpoint descriptors (type 5) for IN endpoint 2. The nth match becomes
            // alternate n, so the indexes rely on each alternate listing this endpoint once.
            if (d[at + 1] == 5 && size >= 6 && d[at + 2] == 0x82) {
                packetSizes_[alternates_++] = static_cast<USHORT>((d[at + 4] | d[at + 5] << 8) & 0x7FF);
            }
            at += size;
        }
    }
    largestAlternate_ = 0;
    smallestAlternate_ = 0;
    bool anyNonzero = false;
    for (ULONG i = 0; i < alternates_; ++i) {
        if (packetSizes_[i] > packetSizes_[largestAlternate_]) largestAlternate_ = i;
        // Zero sizes can't be the smallest. Sizes 0, 1023, 512 and 256 give largest index 1 and
        // smallest index 3; if all are zero, both stay 0.
        if (packetSizes_[i] != 0 && (!anyNonzero || packetSizes_[i] < packetSizes_[smallestAlternate_])) {
            smallestAlternate_ = i;
            anyNonzero = true;
        }
    }
    maxAlternate_ = largestAlternate_;
    info_.Alternates = alternates_;
    for (ULONG i = 0; i < 16; ++i) info_.AlternatePacketSize[i] = i < alternates_ ? packetSizes_[i] : 0;
}

LONG CAsic::SelectIdleBandwidth(bool force)
{
    if (dynamicBandwidthDisable_ != 0 && !force) return 0;
    // Alternate 0 is the idle choice when it reserves no bandwidth. If its packet size is nonzero,
    // the smallest one found is used instead.
    return SelectAlternateSetting(alternates_ > 0 && packetSizes_[0] != 0 ? smallestAlternate_ : 0);
}

LONG CAsic::SelectStreamingBandwidth()
{
    if (dynamicBandwidthDisable_ != 0) return 0;
    const ULONG x = maxAlternate_;
    const ULONG y = smallestAlternate_;
    // The search below expects packet sizes to fall as the index rises from maxAlternate_ to
    // smallestAlternate_; if the two aren't in that order, the maximum is used.
    ULONG choice = x;
    if (x < y) {
        // Bytes each bus frame must carry; VBI sends two fields a frame, so
        // its rate counts twice in both places.
        const ULONG frame = outputFormat_ == 96 ? frameSize_ / 2 : frameSize_;
        // Capped at 999 so that the divisor 1000 - rate stays above zero.
        const ULONG rate = std::min<ULONG>(frameRate_ * (vbiMark_ != 0 ? 2 : 1), 999);
        // A frame of 153612 bytes at rate 5 needs 153612 * 5 / 995 = 771 bytes per packet. With
        // sizes 959, 895, 831 and 767 at indexes 1 to 4, the search goes down from the smallest
        // and settles on index 3.
        const ULONGLONG e = static_cast<ULONGLONG>(frame) * rate / (1000 - rate);
        choice = y;
        while (choice > x && e >= packetSizes_[choice]) --choice;
    }
    // If the host refuses this setting, the loop below tries smaller packets, stopping short of
    // smallestAlternate_.
    LONG result = SelectAlternateSetting(choice);
    while (result != 0 && choice + 1 < y) result = SelectAlternateSetting(++choice);
    return result;
}

LONG CAsic::SetMaxAlternate(ULONG index)
{
    if (index >= alternates_ || packetSizes_[index] == 0) return ASIC_E_INVALID;
    maxAlternate_ = index;
    // Higher indexes mean smaller packets, so running video that exceeds the new limit is switched
    // at once; otherwise the limit applies at the next selection.
    if (index > currentAlternate_ && videoRunning_) return SelectAlternateSetting(index);
    return 0;
}

LONG CAsic::SelectAlternateSetting(ULONG index)
{
    // Index 0 is allowed even when no alternates were found, so the default setting can still be
    // selected.
    if (index >= alternates_ && !(alternates_ == 0 && index == 0)) return ASIC_E_INVALID;
    if (stopReason_ != 0) return 0;
    // The pipes are about to be replaced, so running video is stopped first and started again at
    // the end.
    const bool videoRan = videoRunning_;
    if (videoRan) StopIsoVideo();
    videoPipe_.SetMaxTransferSize(20480);
    NTSTATUS status;
    {
        DwMutexHold hold(registerMutex_);
        DwUsbPipe* pipes[4];
        const ULONG count = Pipes(pipes);
        status = usb_->SelectInterface(0, static_cast<UCHAR>(index), pipes, count);
        settingSelected_ = NT_SUCCESS(status);
    }
    if (!NT_SUCCESS(status)) return ASIC_E_DEVICE;
    const ULONG p = index < 16 ? packetSizes_[index] : 0;
    // Sizes that follow 1023 - 64 * index need no override. A size of 512 at index 1, where 959 is
    // expected, writes 0x80 + (16 - 8) = 0x88; the next regular size puts the register back to 0.
    if (p != 0 && p != 1023 - 64 * index) {
        WriteRegisterByte(4, static_cast<UCHAR>(0x80 + (16 - (p + 1) / 64)));
        register4Override_ = true;
    } else if (register4Override_) {
        WriteRegisterByte(4, 0);
        register4Override_ = false;
    }
    currentAlternate_ = index;
    if (videoRan) StartIsoVideo();
    return 0;
}

// ---- isochronous video around the programming ----

LONG CAsic::StartIsoVideo()
{
    DwMutexHold hold(isoStartMutex_);
    // SelectAlternateSetting restarts video by calling this method if it finds it running, so a
    // running ring is stopped before the bandwidth is selected.
    if (videoRunning_) {
        const LONG result = StopIsoVideo();
        if (result != 0) return result;
    }
    SetRecoveryMode(1);
    LONG result = SelectStreamingBandwidth();
    if (result != 0) return result;
    const ULONG packet = packetSizes_[currentAlternate_ < 16 ? currentAlternate_ : 0];
    const ULONG rate = frameRate_ > 0 ? frameRate_ : 1;
    // Must follow the bandwidth selection, which decides the packet size. For 153612 bytes in
    // packets of 831 at rate 5, this is the larger of 184 + 10 and 1300 / 5, so 260 ms.
    frameWaitMs_ = std::max<ULONG>(packet > 0 ? frameSize_ / packet + 10 : 10, 1300 / rate);
    WriteLayoutRegisters();
    WriteWindowRegisters(false);
    WriteOutputRegisters(false);
    if (outputFormat_ == 96) {
        qualityLevel_ = 0;
        PostMessage(MSG_PERIODIC);
    }
    ResetEncoder();
    if (vbiMark_ != 0) input_[1] |= 0x22;
    input_[1] |= 0x80;
    WriteInputControl();
    WaitReady();
    recoveryMark_ = 1;
    // Cleared before the ring starts, so that a signal raised right after the start isn't lost.
    KeClearEvent(&quietEvent_);
    result = StartVideoIsoRing();
    if (result == 0) {
        LARGE_INTEGER timeout;
        // Waits at most twice the frame time, 520 ms in the example above, and goes on either way.
        // Input bit 0x80 stays set for that time and is cleared only afterwards.
        timeout.QuadPart = -static_cast<LONGLONG>(2 * frameWaitMs_) * 10000;
        KeWaitForSingleObject(&quietEvent_, Executive, KernelMode, FALSE, &timeout);
        input_[1] &= static_cast<UCHAR>(~0x80);
        WriteInputControl();
        if (stillInProgress_ != 0 && stillTwoFields_) {
            WaitBusy();
            input_[0] ^= 0x20;
            WriteRegisters(27, input_, 2);
        }
    }
    return result;
}

LONG CAsic::StopIsoVideo()
{
    if (Powered()) {
        // Goes back to the registry values with 0x80 set, which drops the VBI and still-image bits
        // added while streaming.
        input_[0] = vin1_;
        input_[1] = static_cast<UCHAR>(vin2_ | 0x80);
        WriteRegisters(27, input_, 2);
        WaitReady();
    }
    KeClearEvent(&quietEvent_);
    if (videoRunning_) StopVideoIsoRing();
    // Not forced, so with dynamic bandwidth disabled the setting chosen at power-up stays in
    // place.
    SelectIdleBandwidth(false);
    return 0;
}

// ---- inputs ----

LONG CAsic::SelectCrossbarInput(ULONG input)
{
    if (peripheral_ == nullptr) return ASIC_E_NOT_SUPPORTED;
    // Runs before the standard is selected, so the old input's feature values are saved under its
    // own names and the new input's are loaded.
    SwitchFeatureSet(input);
    return peripheral_->SelectStandard(input);
}

LONG CAsic::SelectAudioInput(ULONG input)
{
    if (input >= info_.CrossbarAudioInputs || crossbarAudio_[input].size < 8) return ASIC_E_RANGE;
    return WriteRegisterByte(6, crossbarAudio_[input].data[4] & 3);
}

// Uses the same register as SelectAudioInput and so overwrites the selection; ending the mute
// takes another SelectAudioInput call.
LONG CAsic::MuteAudioInput() { return WriteRegisterByte(6, audioInputMute_ & 3); }

LONG CAsic::DetectVideoStandard() { return peripheral_ != nullptr ? peripheral_->DetectStandard() : -1; }

// ---- features ----

LONG CAsic::ApplyFeature(ULONG feature, LONG step)
{
    return peripheral_ != nullptr ? peripheral_->SetFeature(feature, step) : ASIC_E_NOT_SUPPORTED;
}

// Only remembers the value; ApplyFeature is what passes a step to the peripheral. Indexes of 16
// and above are ignored here and read back as 0.
VOID CAsic::SetFeatureValue(ULONG feature, LONG value)
{
    if (feature < 16) featureValues_[feature] = value;
}

LONG CAsic::GetFeatureValue(ULONG feature) { return feature < 16 ? featureValues_[feature] : 0; }

// Joins "Feature", a four-character tag for the input type and the number: type 4 with feature 12
// gives "Feature_RGB12". The buffer needs at least 14 characters.
PWCHAR CAsic::GetFeatureName(ULONG feature, PWCHAR buffer)
{
    LONG set = currentFeatureSet_;
    // Before a feature set is active, the input index saved in the registry stands in, or 0 if it
    // can't be read.
    if (set < 0) {
        ULONG saved = 0;
        set = ReadSetting(u"VideoInputIndex", &saved) == 4 ? static_cast<LONG>(saved) : 0;
        if (set < 0) set = 0;
    }
    ULONG type = static_cast<ULONG>(set) < info_.CrossbarVideoInputs ? info_.CrossbarVideoType[set] : 0;
    // Keeps the index inside the tag table. Types that share a tag, such as 1, 2 and 3, also share
    // their stored feature values.
    if (type > 14) type = 0;
    static constexpr char16_t kTags[15][5] = {u"____", u"VTCS", u"VTCS", u"VTCS", u"_RGB", u"YRYB", u"_SD_", u"_PD_",
                                              u"SCSI", u"_AUX", u"1394", u"_USB", u"_VD_", u"_VE_", u"SCRT"};
    static constexpr char16_t kFeature[] = u"Feature";
    std::size_t n = 0;
    for (; kFeature[n] != 0; ++n) buffer[n] = kFeature[n];
    for (int i = 0; i < 4; ++i) buffer[n++] = kTags[type][i];
    if (feature >= 10) buffer[n++] = static_cast<WCHAR>(u'0' + feature / 10 % 10);
    buffer[n++] = static_cast<WCHAR>(u'0' + feature % 10);
    buffer[n] = 0;
    return buffer;
}

// The names depend on currentFeatureSet_, so this must be called before that changes.
VOID CAsic::SaveFeatures()
{
    WCHAR name[32];
    for (ULONG j = 0; j < info_.Features; ++j) WriteSetting(GetFeatureName(j, name), static_cast<ULONG>(GetFeatureValue(j)));
}

LONG CAsic::SwitchFeatureSet(ULONG input)
{
    if (static_cast<LONG>(input) == currentFeatureSet_) return 0;
    if (currentFeatureSet_ != -1) SaveFeatures();
    currentFeatureSet_ = static_cast<LONG>(input);
    WCHAR name[32];
    for (ULONG j = 0; j < info_.Features; ++j) {
        // The default step applies when no value is stored for this input's tag.
        ULONG value = info_.Feature[j].DefaultStep;
        ReadSetting(GetFeatureName(j, name), &value);
        SetFeatureValue(j, static_cast<LONG>(value));
        ApplyFeature(j, static_cast<LONG>(value));
    }
    return 0;
}
