/*
 * Runs the audio and bulk pipes beside the video engine, and adapts memory layout, quality and
 * input selection to three related chip models. Isochronous audio transfers are put into bus
 * order, written to a byte ring and copied out to up to two clients; a single bulk transfer fills
 * a second ring for one client. Completions run at dispatch level and share the client pointers
 * and the audio positions with other threads under clientLock_. They cannot restart a failed
 * engine themselves, so they post a message on which HandleMessage rebuilds it. The two later
 * classes inherit all of this and override parameters, layout, encoder reset and quality.
 */
#include "Asic2204.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "FrameConverter.h"
#include "lumacord/ChipTable.h"
#include "lumacord/TimeServices.h"

namespace {

// Compares frame numbers by signed difference, so the order survives the counter's wrap: Later(2,
// 0xFFFFFFFE) sees a difference of 4 and is true. It holds while the two numbers are less than
// 2^31 apart.
bool Later(ULONG a, ULONG b) { return static_cast<LONG>(a - b) > 0; }

// The G.711 expansions, negated: the bridge's companded samples come out
// with the opposite sign of the standard's.
struct CompandTables {
    SHORT alaw[256];
    SHORT mulaw[256];
};

// Builds both tables once at load, indexed by the raw byte. A-law 0xAA becomes 0xFF after the XOR:
// mantissa 0xF0 plus 0x108 is 504, shifted by 6 gives 32256, stored as -32256. Mu-law 0x00 inverts
// to 0xFF: (120 + 132) << 7 is 32256, less the bias 132 gives 32124, and the two negations leave
// +32124.
CompandTables MakeCompandTables()
{
    CompandTables t{};
    for (int code = 0; code < 256; ++code) {
        int a = code ^ 0x55;
        int value = (a & 0x0F) << 4;
        const int segment = (a & 0x70) >> 4;
        // Segment 0 has no implied leading bit and gets just the half-step of 8; higher segments
        // add 0x100 as well. Segment 1 is not shifted, hence the test for more than 1 below.
        value += segment == 0 ? 8 : 0x108;
        if (segment > 1) value <<= segment - 1;
        const int alaw = (a & 0x80) != 0 ? value : -value;
        t.alaw[code] = static_cast<SHORT>(-alaw);
        const int u = ~code & 0xFF;
        int m = ((u & 0x0F) << 3) + 0x84;
        m <<= (u & 0x70) >> 4;
        const int mulaw = (u & 0x80) != 0 ? 0x84 - m : m - 0x84;
        t.mulaw[code] = static_cast<SHORT>(-mulaw);
    }
    return t;
}

const CompandTables g_compand = MakeCompandTables();

}  // namespace

SHORT CAsic2204::ALawSample(UCHAR code) { return g_compand.alaw[code]; }
SHORT CAsic2204::MuLawSample(UCHAR code) { return g_compand.mulaw[code]; }

// ---- construction ----

CAsic2204::CAsic2204(DwUsbDevice* usb, PCWSTR parametersPath, AsicModel model) : CAsic(usb, parametersPath, model)
{
    compressionVariant_ = 2;
    // A notification event stays signalled until it is cleared, so StartAudioIso clears it before
    // submitting; otherwise a signal from an earlier run would end its wait at once.
    KeInitializeEvent(&silenceEvent_, NotificationEvent, FALSE);
}

// Frees the rings when Start allocated them and Stop did not run; Stop sets both pointers to null,
// so nothing is freed twice.
CAsic2204::~CAsic2204()
{
    if (audioRing_ != nullptr) ExFreePoolWithTag(audioRing_, kAsicPoolTag);
    if (bulkRing_ != nullptr) ExFreePoolWithTag(bulkRing_, kAsicPoolTag);
}

// Appends to the base's list, so the caller's array needs room for two more entries. The answer
// depends on the loaded parameters, which is why Start loads them before it selects the
// configuration.
ULONG CAsic2204::Pipes(DwUsbPipe** pipes)
{
    ULONG n = CAsic::Pipes(pipes);
    if (audioEnabled_) pipes[n++] = &audioPipe_;
    if (activateBulk_ != 0) pipes[n++] = &bulkPipe_;
    return n;
}

LONG CAsic2204::LoadParameters()
{
    const LONG result = CAsic::LoadParameters();
    if (result != 0) return result;
    DwRegistryKey key;
    if (!NT_SUCCESS(key.Open(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services", paramsPath_, kDwRegistryRead))) {
        return ASIC_E_NOT_SUPPORTED;
    }
    // ReadParam leaves its target alone when a value is missing, so the bytes of an earlier start
    // are cleared first. Audio is then enabled by a non-zero return alone; Start judges the first
    // byte.
    std::memset(activateAudio_, 0, sizeof activateAudio_);
    audioEnabled_ = ReadParam(key, u"ActivateAudio", activateAudio_, 5) > 0;
    ReadParam(key, u"ActivateBulk", &activateBulk_, 1);
    ReadParam(key, u"KD2205I2cAddress", &kd2205Address_, 1);
    ReadParam(key, u"StripDataLimit", &stripDataLimit_, 1);
    ReadParam(key, u"DVIYUVReorder", &dviYuvReorder_, 1);
    ReadParam(key, u"MinDenominator", &minDenominator_, 1);
    ReadParam(key, u"Clock12Enable", &clock12Enable_, 1);
    ReadParam(key, u"Clock16Enable", &clock16Enable_, 1);
    // Depends on whether the value could be read and not on what it holds, so Start programs a
    // timeout of zero too.
    watchdogPresent_ = ReadParam(key, u"WatchDogTimeout", &watchdogTimeout_, 1) > 0;
    ReadParam(key, u"ExtendedDram", &extendedDram_, 1);
    return 0;
}

VOID CAsic2204::CreatePeripheral()
{
    CAsic::CreatePeripheral();
    if (peripheral_ != nullptr) peripheral_->Attach();
}

// ---- start and stop ----

NTSTATUS CAsic2204::Start()
{
    stopReason_ = 0;
    if (LoadParameters() != 0) return STATUS_UNSUCCESSFUL;
    const bool bulk = activateBulk_ != 0;
    // The configuration number encodes which extra pipes exist: 1 for neither, 2 for audio, 3 for
    // bulk, 4 for both.
    configurationValue_ = static_cast<UCHAR>(audioEnabled_ ? (bulk ? 4 : 2) : (bulk ? 3 : 1));
    if (audioEnabled_) {
        switch (activateAudio_[0]) {
        case 1:
            encoding_ = Encoding::Pcm;
            break;
        case 6:
            encoding_ = Encoding::ALaw;
            break;
        case 7:
            encoding_ = Encoding::MuLaw;
            break;
        default:
            // An audio format the ring code cannot expand or convert fails the whole start, before
            // any USB configuration is chosen.
            return STATUS_UNSUCCESSFUL;
        }
    }
    if (SelectConfigurationWith(configurationValue_) != 0) return STATUS_UNSUCCESSFUL;
    // The ring size must be settled before AllocateVideoRing below; changing it afterwards would
    // leave the size and the allocation in disagreement.
    if (extendedDram_ != 0) {
        frameBufferLimit_ = 0x200000;
        videoRingSize_ = kLargeFrameRingBytes;
    }
    if (uncompressedOnly_ != 0) videoRingSize_ = kLargeFrameRingBytes;
    if (!NT_SUCCESS(AllocateVideoRing())) return STATUS_INSUFFICIENT_RESOURCES;
    if (audioRing_ == nullptr) audioRing_ = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, kAudioRingBytes, kAsicPoolTag));
    if (bulkRing_ == nullptr) bulkRing_ = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, kBulkRingBytes, kAsicPoolTag));
    if (audioRing_ == nullptr || bulkRing_ == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(shadow_, 0, sizeof shadow_);
    ParseAlternateSettings();
    BuildDeviceInfo();
    if (info_.VideoInputs == 0) return STATUS_UNSUCCESSFUL;
    if (SelectIdleBandwidth(true) != 0) return STATUS_UNSUCCESSFUL;
    CreatePeripheral();
    if (watchdogPresent_) {
        control_ |= 0x01;
        WriteRegisterByte(53, watchdogTimeout_);
    }
    if (kd2205Address_ != 0) control_ |= 0x08;
    reg18_ = static_cast<UCHAR>((reg18_ & ~0x02) | (extendedDram_ != 0 ? 0x02 : 0));
    ResetEncoder();
    // The parameters are merged into the images so that bits owned by others survive. In
    // recovery_[3], bits 3 and 4 belong to ComputeBufferLayout: a reorder value of 3 with the
    // first clock flag set gives 0x43 on top of whatever 0x38 keeps.
    recovery_[0] = static_cast<UCHAR>((recovery_[0] & 0x0F) | (minDenominator_ << 4));
    recovery_[1] = static_cast<UCHAR>((recovery_[1] & 0x01) | (stripDataLimit_ << 1));
    recovery_[3] = static_cast<UCHAR>((recovery_[3] & 0x38) | (dviYuvReorder_ & 0x07) | (clock12Enable_ != 0 ? 0x40 : 0) |
                                      (clock16Enable_ != 0 ? 0x80 : 0));
    // Published as a handle of the chip table, never as an address.
    if (publishedHandle_ == 0) publishedHandle_ = LumacordPublishChip(this, paramsPath_);
    WriteSetting(u"KDEncoder", publishedHandle_);
    streamUsers_ = 0;
    return STATUS_SUCCESS;
}

LONG CAsic2204::Stop(ULONG reason)
{
    // LumacordAud loses the chip first, and no call of its is left inside.
    WriteSetting(u"KDEncoder", 0);
    if (publishedHandle_ != 0) LumacordRevokeChip(publishedHandle_);
    publishedHandle_ = 0;
    // The engines stop before the clients are flushed and closed, so no completion is still
    // filling a client's buffer while that client is told to give up.
    if (audioRunning_) StopAudioIso();
    if (bulkPipeRunning_) StopBulkPipe();
    // The pointers are copied under the lock and Flush is called without it: a client that closes
    // itself from Flush would take the same spin lock again and hang. The members are read afresh
    // afterwards, so such a client is not closed twice.
    ChipClient* clients[3];
    {
        DwSpinLockHold hold(clientLock_);
        clients[0] = audio_[0];
        clients[1] = audio_[1];
        clients[2] = bulk_;
    }
    for (ChipClient* c : clients) {
        if (c != nullptr && c->Flush != nullptr) c->Flush(c->Context);
    }
    if (audio_[0] != nullptr) CloseAudioClient(0);
    if (audio_[1] != nullptr) CloseAudioClient(1);
    if (bulk_ != nullptr) CloseBulk();
    CAsic::Stop(reason);
    // Freed last, because audio and bulk completions write into these rings until their engines
    // are down.
    if (audioRing_ != nullptr) ExFreePoolWithTag(audioRing_, kAsicPoolTag);
    if (bulkRing_ != nullptr) ExFreePoolWithTag(bulkRing_, kAsicPoolTag);
    audioRing_ = nullptr;
    bulkRing_ = nullptr;
    return 0;
}

// ---- the memory layout, quality, rate ----

VOID CAsic2204::ComputeBufferLayout()
{
    const LONG w = static_cast<LONG>(outputWidth_);
    const LONG h = static_cast<LONG>(outputHeight_);
    const bool compressed = outputFormat_ == 96;
    const LONG l = extendedDram_ != 0 ? 2047 : 511;
    const LONG a = compressed ? (h * w * 3 / 2 - 72) / 2 - 68 : l;
    const LONG c = a / 512 + 1;
    reg18_ = static_cast<UCHAR>((reg18_ & ~0xE0) | ((c >> 9) & 1) << 5 | (extendedDram_ != 0 ? 0xC0 : 0));
    // The upper bits of a and c that do not fit their own byte registers are packed here. For a =
    // 230296 and c = 450 that is 0x42 + 0x21 + 3 * 8 = 0x7B; bit 18 of a goes into bit 7 on the
    // next line.
    layout_[0] = static_cast<UCHAR>(0x42 + ((c & 0x100) != 0 ? 0x21 : 0) + ((a >> 16) & 3) * 8);
    layout_[0] = static_cast<UCHAR>((layout_[0] & 0x7F) | ((a >> 18) & 1) << 7);
    layout_[1] = static_cast<UCHAR>(c);
    layout_[2] = 0xFF;
    layout_[3] = 0;
    layout_[4] = static_cast<UCHAR>(a);
    layout_[5] = static_cast<UCHAR>(a >> 8);
    layout_[6] = static_cast<UCHAR>(c);
    layout_[7] = 0xFF;
    const LONG g = (l - c + 1) / 2;
    const LONG f = static_cast<LONG>(frameSize_ / 2048);
    const LONG v = compressed ? g - f : std::min(f, g);
    // A ten-bit value split over two images: the low byte here, bits 8 and 9 in bits 3 and 4 of
    // the next. A v of 300 gives 44 and 0x08. The mask keeps the reorder and clock bits that Start
    // put there.
    recovery_[2] = static_cast<UCHAR>(v);
    recovery_[3] = static_cast<UCHAR>((recovery_[3] & ~0x18) | ((v >> 8) & 3) << 3);
}

// Encodes a rate as a step count less one, with a flag for the base. 15 of 30 gives 14 | 0x20 =
// 0x2E, 5 of 25 gives 4 | 0x40 = 0x44, and 30 of 60 is scaled to 32 steps and gives 15. The rate
// must be at least 1; a maximum of 0 is answered with 0 to avoid the division.
UCHAR CAsic2204::EncodeFrameRate(ULONG rate, ULONG maximum)
{
    if (maximum == 0) return 0;
    const ULONG d = maximum == 25 ? 25 : maximum == 30 ? 30 : 32;
    UCHAR code = static_cast<UCHAR>((rate * d / maximum - 1) & 0x1F);
    if (maximum == 25) code |= 0x40;
    if (maximum == 30) code |= 0x20;
    return code;
}

// Derives six quantisers from the quality level, with finer steps above 352 pixels. Level 63000
// gives 20, 12, 255, 255, 43, 43 for a narrow picture and 28, 16, 255, 255, 87, 87 for a wide one.
// The division by 247 sets the range: above level 63231 its result no longer fits a byte.
VOID CAsic2204::WriteQuality()
{
    const ULONG level = qualityLevel_;
    ULONG divisor = 1432;
    // While recovery is on, quantisers 0 and 1 keep the raised values SetRecoveryMode gave them;
    // recomputing them here would undo the raise at the next quality change.
    const bool recovering = (recovery_[0] & 1) != 0;
    if (outputWidth_ <= 352) {
        if (!recovering) {
            quantiser_[0] = static_cast<UCHAR>(level / 3937 + 4);
            quantiser_[1] = static_cast<UCHAR>(level / 7875 + 4);
        }
    } else {
        divisor = 716;
        if (!recovering) {
            quantiser_[0] = static_cast<UCHAR>(level / 2625 + 4);
            quantiser_[1] = static_cast<UCHAR>(level / 5250 + 4);
        }
    }
    quantiser_[2] = static_cast<UCHAR>(level / 247);
    quantiser_[3] = static_cast<UCHAR>(level / 247);
    quantiser_[4] = static_cast<UCHAR>(level / divisor);
    quantiser_[5] = static_cast<UCHAR>(level / divisor);
    WriteRegisters(56, quantiser_, 6);
}

// Switches the recovery bit and, when switching on, coarsens the first two quantisers by 20. Each
// further call with 1 adds 20 again until a value reaches 100. Switching off lowers nothing
// directly: the next WriteQuality derives the values from the level.
LONG CAsic2204::SetRecoveryMode(ULONG on)
{
    if (on > 1) return ASIC_E_INVALID;
    // The bit has to change before AdjustQuality is called, since WriteQuality reads it to decide
    // whether quantisers 0 and 1 are recomputed.
    recovery_[0] = static_cast<UCHAR>((recovery_[0] & ~1) | on);
    if (on == 1) {
        for (int i = 0; i < 2; ++i) {
            if (quantiser_[i] < 100) quantiser_[i] = static_cast<UCHAR>(quantiser_[i] + 20);
        }
    }
    AdjustQuality();
    return WriteRegisters(46, recovery_, 4);
}

// ---- the alternate setting with audio and bulk ----

LONG CAsic2204::SelectAlternateSetting(ULONG index)
{
    // Index 0 is accepted while no alternates have been parsed; otherwise the index must be below
    // the count.
    if (index >= alternates_ && !(alternates_ == 0 && index == 0)) return ASIC_E_INVALID;
    if (stopReason_ != 0) return 0;
    // Remembered now, because the stop calls below clear both flags.
    const bool audioRan = audioRunning_;
    const bool bulkRan = bulkPipeRunning_;
    if (audioRan) StopAudioIso();
    if (bulkRan) StopBulkPipe();
    // Audio needs a setting with bandwidth, so a request for setting 0 becomes the smallest usable
    // one while audio was running.
    if (audioRan && index == 0) index = smallestAlternate_;
    audioPipe_.SetMaxTransferSize(20480);
    const LONG result = CAsic::SelectAlternateSetting(index);
    if (audioRan) StartAudioIso();
    if (bulkRan) StartBulkPipe();
    return result;
}

// ---- audio clients ----

ULONG CAsic2204::OpenAudioClient(int index, ChipClient* client)
{
    const ChipClient* other = audio_[1 - index];
    const ULONG channels = client->Param[1];
    const ULONG bits = client->Param[2];
    const ULONG rate = client->Param[3];
    if (other != nullptr && (channels != audioChannels_ || bits != audioBits_ || rate != audioRate_)) return 0;
    audioChannels_ = channels;
    audioBits_ = bits;
    audioRate_ = rate;
    {
        DwSpinLockHold hold(clientLock_);
        audio_[index] = client;
    }
    return static_cast<ULONG>(AddStreamUser());
}

// Completions deliver under the same lock, so once this returns no audio callback can reach the
// client. It does not stop the pipe; StopAudioClient does that.
VOID CAsic2204::CloseAudioClient(int index)
{
    ReleaseStreamUser();
    DwSpinLockHold hold(clientLock_);
    audioClientRunning_[index] = false;
    audio_[index] = nullptr;
}

// Joins one client to the shared engine, starting it if need be. The client is marked as running
// first, so that a restart or the other client's stop during the start sees it as a user.
LONG CAsic2204::StartAudioClient(int index)
{
    if (audio_[index] == nullptr) return ASIC_E_INVALID;
    {
        DwSpinLockHold hold(clientLock_);
        audioClientRunning_[index] = true;
        firstBuffer_[index] = true;
    }
    const LONG result = StartAudioPipe();
    if (result != 0) {
        // Not started: the engine must not count this client as running.
        DwSpinLockHold hold(clientLock_);
        audioClientRunning_[index] = false;
        return result;
    }
    DwSpinLockHold hold(clientLock_);
    // Starts the client at the newest whole sample instead of at old ring data, which matters when
    // the other client has been running for a while. With blockSize_ 4 and a write position of
    // 1002 it starts at 1000.
    audioRead_[index] = blockSize_ != 0 ? audioWrite_ / blockSize_ * blockSize_ : audioWrite_;
    return 0;
}

// Takes this client out; StopAudioPipe then stops the engine only if the other client is not
// running either.
LONG CAsic2204::StopAudioClient(int index)
{
    {
        DwSpinLockHold hold(clientLock_);
        audioClientRunning_[index] = false;
    }
    return StopAudioPipe();
}

// A missing companion or peripheral counts as success, so callers can treat any non-zero result as
// a real write failure.
LONG CAsic2204::WriteCompanion()
{
    if (kd2205Address_ == 0 || peripheral_ == nullptr) return 0;
    return peripheral_->Write(kd2205Address_, companion_, 2);
}

// Chooses bandwidth, sample format and companion settings for the first running client, then
// starts the engine. A second client finds it running and gets 0 at once, which is sound because
// OpenAudioClient has already matched the formats.
LONG CAsic2204::StartAudioPipe()
{
    if (audioRunning_) return 0;
    if (!audioEnabled_ || audioRing_ == nullptr) return ASIC_E_NOT_SUPPORTED;
    // Without video the chip may sit at idle bandwidth, so a setting for audio is selected first.
    // While video runs, its setting is left alone.
    if (!videoRunning_ && dynamicBandwidthDisable_ == 0) {
        const LONG result = SelectAlternateSetting(smallestAlternate_);
        if (result != 0) return result;
    }
    reg50_[0] = static_cast<UCHAR>((reg50_[0] & ~0x30) | (audioChannels_ == 2 ? 0x10 : 0) | (audioRate_ == 16000 ? 0x20 : 0));
    // Clients of up to 8 bits get 8-bit samples; wider ones get the depth from the second
    // ActivateAudio byte, or 16 when that byte is none of 8, 12, 14 and 16.
    deviceBits_ = audioBits_ <= 8 ? 8 : activateAudio_[1];
    if (deviceBits_ != 8 && deviceBits_ != 12 && deviceBits_ != 14 && deviceBits_ != 16) deviceBits_ = 16;
    // Whole samples: a block of the ring is one sample of every channel as
    // the ring holds it (companded bytes are expanded to 16 bits).
    const ULONG sampleBytes = encoding_ != Encoding::Pcm ? 2 : deviceBits_ <= 8 ? 1 : 2;
    // Read positions are rounded down to this unit so that channels and sample bytes stay in step:
    // 14-bit stereo gives 2 * 2 = 4, 8-bit PCM mono gives 1.
    blockSize_ = sampleBytes * std::max<ULONG>(audioChannels_, 1);
    const UCHAR width = deviceBits_ == 8 ? 0 : deviceBits_ == 12 ? 1 : deviceBits_ == 14 ? 2 : 3;
    reg50_[0] = static_cast<UCHAR>((reg50_[0] & ~0x0C) | width << 2);
    reg50_[1] = static_cast<UCHAR>(audioPipe_.MaxPacketSize() & 0xFF);
    if (kd2205Address_ != 0) {
        companion_[1] = static_cast<UCHAR>((companion_[1] & ~0x07) | 0x04 | (audioRate_ == 16000 ? 0x02 : 0) |
                                           (audioChannels_ == 2 ? 0x01 : 0));
        // A companion that did not take its format would deliver another:
        // no audio, and the bandwidth goes back.
        const LONG result = WriteCompanion();
        if (result != 0) {
            companion_[1] &= static_cast<UCHAR>(~0x04);
            if (!videoRunning_) SelectIdleBandwidth(false);
            return result;
        }
    }
    return StartAudioIso();
}

// Does nothing while either client still runs. Otherwise the engine stops first, then the
// companion, and the bandwidth is given back last, unless video is using it.
LONG CAsic2204::StopAudioPipe()
{
    if (!audioRunning_ || audioClientRunning_[0] || audioClientRunning_[1]) return 0;
    StopAudioIso();
    if (kd2205Address_ != 0) {
        companion_[1] &= static_cast<UCHAR>(~0x04);
        WriteCompanion();
    }
    if (!videoRunning_) SelectIdleBandwidth(false);
    return 0;
}

// ---- the audio clock ----

VOID CAsic2204::SetAudioTime(ULONGLONG time)
{
    audioTime_ = time;
    audioReference_ = GetTime100ns();
}

// The time last set plus what has passed since: set to 1000 when the system clock reads 5000, it
// returns 1300 at 5300.
ULONGLONG CAsic2204::GetAudioTime() { return audioTime_ + (GetTime100ns() - audioReference_); }

// ---- the audio engine ----

LONG CAsic2204::StartAudioIso()
{
    const ULONG packet = audioPipe_.MaxPacketSize();
    if (!audioPipe_.Present() || packet == 0) return STATUS_INVALID_PARAMETER;
    usb_->ResetPipe(audioPipe_);
    {
        DwSpinLockHold hold(clientLock_);
        audioWrite_ = 0;
        audioRead_[0] = audioRead_[1] = 0;
        firstBuffer_[0] = firstBuffer_[1] = true;
    }
    waitingForSilence_ = true;
    audioStopping_ = false;
    audioFailed_ = false;
    audioHeld_ = false;
    // Zero means that no transfer has been seen yet; TakeAudioTransfer then adopts the start frame
    // of the first one.
    audioExpected_ = 0;
    audioEmptyPackets_ = 0;
    audioCompletions_ = 0;
    KeClearEvent(&silenceEvent_);
    // The hold buffer is as large as a transfer's own buffer, so a whole early transfer can be
    // copied into it.
    const ULONG bytes = kAudioPackets * packet;
    audioHold_.data = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, bytes, kAsicPoolTag));
    const ULONG made = audioHold_.data != nullptr ? MakeIsoRing(audioNodes_, audioPipe_, kAudioPackets, packet) : 0;
    audioRunning_ = true;
    if (made < 2) {
        StopAudioIso();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const NTSTATUS submitted = SubmitIsoRing(audioNodes_, AudioCompletion);
    if (!NT_SUCCESS(submitted)) {
        StopAudioIso();
        return submitted;
    }
    LARGE_INTEGER timeout;
    // A negative timeout is relative and in units of 100 ns, so this is at most 500 ms.
    timeout.QuadPart = -500LL * 10000;
    KeWaitForSingleObject(&silenceEvent_, Executive, KernelMode, FALSE, &timeout);
    reg50_[0] |= 0x01;
    WriteAudioRegisters();
    return 0;
}

VOID CAsic2204::StopAudioIso()
{
    // Set before the transfers are taken down, so that their completions leave flight instead of
    // going out again. The hold buffer is freed after that, because a completion may still be
    // copying into it.
    audioStopping_ = true;
    TakeDownIsoRing(audioNodes_, 20);
    if (audioHold_.data != nullptr) ExFreePoolWithTag(audioHold_.data, kAsicPoolTag);
    audioHold_.data = nullptr;
    audioRunning_ = false;
    reg50_[0] &= static_cast<UCHAR>(~0x01);
    WriteAudioRegisters();
    KeClearEvent(&silenceEvent_);
}

// Marks the run as failed so that the second transfer's completion ends quietly, and leaves the
// restart to the worker, which is able to wait.
VOID CAsic2204::AudioFailed()
{
    audioFailed_ = true;
    PostMessage(MSG_RESTART_AUDIO);
}

// Handles one finished transfer at dispatch level: it either goes out again or leaves flight. A
// failed status is reported once; completions that find the engine stopping or already failed just
// end.
VOID CAsic2204::AudioCompletion(DwUsbTransfer* transfer, PVOID context)
{
    auto* node = static_cast<TransferNode*>(context);
    auto* self = static_cast<CAsic2204*>(node->owner);
    if (self->audioStopping_ || self->audioFailed_ || !NT_SUCCESS(transfer->Status())) {
        if (!self->audioStopping_ && !self->audioFailed_) self->AudioFailed();
        node->completions = 0;
        node->inFlight = false;
        return;
    }
    ULONG offsets[kAudioPackets];
    ULONG lengths[kAudioPackets];
    NTSTATUS statuses[kAudioPackets];
    IsoTransferResult result;
    result.startFrame = transfer->StartFrame();
    // The local arrays have kAudioPackets entries, so a larger packet count is cut to that.
    result.packets = std::min<ULONG>(transfer->PacketCount(), kAudioPackets);
    for (ULONG i = 0; i < result.packets; ++i) {
        offsets[i] = transfer->PacketOffset(i);
        lengths[i] = transfer->PacketLength(i);
        statuses[i] = transfer->PacketStatus(i);
    }
    result.offsets = offsets;
    result.lengths = lengths;
    result.statuses = statuses;
    result.data = transfer->Buffer();
    result.bytes = kAudioPackets * self->audioPipe_.MaxPacketSize();
    if (self->TakeAudioTransfer(*node, result) && NT_SUCCESS(transfer->Submit(AudioCompletion, node))) return;
    node->completions = 0;
    node->inFlight = false;
    self->AudioFailed();
}

// Restores bus order between the two transfers. If 1000 is expected and the one for 1020 completes
// first, it is held; when 1000 arrives it is parsed, then the held one, and 1040 is expected next.
// While one is held, a start other than the expected frame fails the engine.
bool CAsic2204::TakeAudioTransfer(TransferNode& node, const IsoTransferResult& r)
{
    ++node.completions;
    ++audioCompletions_;
    const ULONG start = r.startFrame;
    bool ok = true;
    ULONG parsedStart = start;
    if (audioHeld_) {
        ok = start == audioExpected_ && ParseAudioTransfer(r.packets, r.offsets, r.lengths, r.statuses, r.data);
        if (ok) {
            HeldTransfer& held = audioHold_;
            audioHeld_ = false;
            parsedStart = audioExpected_ + kAudioPackets;
            ok = ParseAudioTransfer(held.packets, held.offsets, held.lengths, held.statuses, held.data);
        }
    } else {
        if (audioExpected_ == 0) audioExpected_ = start;
        if (Later(start, audioExpected_)) {
            // Everything is copied, the data too, because returning true sends this transfer's
            // buffer straight out again.
            HeldTransfer& held = audioHold_;
            held.startFrame = start;
            held.packets = r.packets;
            std::memcpy(held.offsets, r.offsets, r.packets * sizeof(ULONG));
            std::memcpy(held.lengths, r.lengths, r.packets * sizeof(ULONG));
            std::memcpy(held.statuses, r.statuses, r.packets * sizeof(NTSTATUS));
            std::memcpy(held.data, r.data, r.bytes);
            audioHeld_ = true;
            return true;
        }
        ok = ParseAudioTransfer(r.packets, r.offsets, r.lengths, r.statuses, r.data);
    }
    // The transfers should complete in turn. When one is more than two completions ahead, the
    // other is taken to be stuck and the engine is restarted.
    const LONG spread = audioNodes_[0].completions.load() - audioNodes_[1].completions.load();
    if (!ok || spread < -2 || spread > 2) return false;
    audioExpected_ = parsedStart + kAudioPackets;
    return true;
}

// Copies in at most two pieces round the end of the ring: 32 bytes at 0x50030 go as 16 up to
// 0x50040 and 16 from the start. Readers are not checked here; DeliverAudio moves slow ones
// forward.
VOID CAsic2204::AudioRingWrite(const UCHAR* data, ULONG count)
{
    while (count > 0) {
        const ULONG n = std::min(count, kAudioRingBytes - audioWrite_);
        std::memcpy(audioRing_ + audioWrite_, data, n);
        audioWrite_ = (audioWrite_ + n) % kAudioRingBytes;
        data += n;
        count -= n;
    }
}

ULONG CAsic2204::AudioAvailable(int client) const
{
    // Adding the ring size keeps the unsigned difference from going below zero. Equal positions
    // mean empty, so at most kAudioRingBytes - 1 bytes can be reported.
    return (audioWrite_ + kAudioRingBytes - audioRead_[client]) % kAudioRingBytes;
}

// Stores PCM as it came, to be converted on delivery, but expands companded bytes at once into low
// byte then high byte. Forty companded bytes therefore take 80 in the ring, which is why
// blockSize_ counts two bytes for them.
VOID CAsic2204::WriteAudio(const UCHAR* data, ULONG count)
{
    if (encoding_ == Encoding::Pcm) {
        AudioRingWrite(data, count);
        return;
    }
    const SHORT* table = encoding_ == Encoding::ALaw ? g_compand.alaw : g_compand.mulaw;
    for (ULONG i = 0; i < count; ++i) {
        const auto v = static_cast<USHORT>(table[data[i]]);
        const UCHAR pair[2] = {static_cast<UCHAR>(v & 0xFF), static_cast<UCHAR>(v >> 8)};
        AudioRingWrite(pair, 2);
    }
}

// Turns device PCM into what clients expect: 8-bit samples change from signed to unsigned (0xFF
// becomes 0x7F) and wider ones swap from high byte first to low byte first. Expanded companded
// samples are already in order and are left alone.
VOID CAsic2204::ConvertPcm(PUCHAR buffer, ULONG count) const
{
    if (encoding_ != Encoding::Pcm) return;
    if (deviceBits_ <= 8) {
        for (ULONG i = 0; i < count / 4 * 4; ++i) buffer[i] ^= 0x80;
    } else {
        for (ULONG i = 0; i + 1 < count; i += 2) std::swap(buffer[i], buffer[i + 1]);
    }
}

bool CAsic2204::ParseAudioTransfer(ULONG packets, const ULONG* offsets, const ULONG* lengths, const NTSTATUS* statuses,
                                   PUCHAR data)
{
    // The caller is already at dispatch level, so the lock is taken without raising it. It is held
    // over ring writes and delivery together, so a client cannot close or move its position in
    // between.
    KeAcquireSpinLockAtDpcLevel(clientLock_.Native());
    for (ULONG i = 0; i < packets; ++i) {
        if (statuses[i] < 0) continue;
        const ULONG length = lengths[i];
        PUCHAR packet = data + offsets[i];
        // After a start, packets are discarded until the pipe has been empty for a while. The
        // count is tested before it is raised, so the 22nd empty packet in a row gives the signal;
        // a packet with data starts the count again, and failed packets do not touch it.
        if (waitingForSilence_) {
            if (length == 0) {
                if (audioEmptyPackets_ > 20) {
                    waitingForSilence_ = false;
                    KeSetEvent(&silenceEvent_, 0, FALSE);
                }
                ++audioEmptyPackets_;
            } else {
                audioEmptyPackets_ = 0;
            }
            continue;
        }
        if (length == 0) continue;
        if (encoding_ == Encoding::Pcm && (deviceBits_ == 12 || deviceBits_ == 14)) {
            // The low bits of every sample's second byte are zero: where
            // they are not, the ring has lost a byte and one is put back.
            const int first = audioClientRunning_[0] ? 0 : 1;
            // Finds where the second bytes of samples lie in this packet. An odd number of unread
            // bytes means the ring ends in half a sample, so the packet's first byte completes it
            // and the check starts at 0; otherwise it starts at 1.
            const ULONG start = AudioAvailable(first) % 2 != 0 ? 0 : 1;
            bool aligned = true;
            for (ULONG k = start; k < length && aligned; k += 2) aligned = (packet[k] & 0x03) == 0;
            if (!aligned) {
                const UCHAR zero = 0;
                AudioRingWrite(&zero, 1);
            }
        }
        WriteAudio(packet, length);
    }
    DeliverAudio();
    KeReleaseSpinLockFromDpcLevel(clientLock_.Native());
    return true;
}

// Fills client buffers from the ring for each running client. The caller holds clientLock_, and
// the client's callbacks run under it at dispatch level, so they must not wait or take that lock.
VOID CAsic2204::DeliverAudio()
{
    for (int c = 0; c < 2; ++c) {
        ChipClient* client = audio_[c];
        if (client == nullptr || !audioClientRunning_[c]) continue;
        const ULONG b = client->Param[0];
        if (b == 0) continue;
        // Strictly more than one buffer must be waiting: with 3200-byte buffers delivery starts at
        // 3201 bytes.
        while (AudioAvailable(c) > b) {
            PUCHAR buffer = nullptr;
            PVOID request = nullptr;
            ULONG size = 0;
            if (client->GetNextBuffer(client->Context, &buffer, &request, &size) == 0) break;
            // Never more than this request's buffer holds.
            const ULONG n = std::min(b, size);
            if (firstBuffer_[c]) {
                firstBuffer_[c] = false;
                // The first buffer is silence, and reading resumes at the newest whole sample, so
                // the start-up backlog is skipped instead of becoming a lasting delay.
                audioRead_[c] = blockSize_ != 0 ? audioWrite_ / blockSize_ * blockSize_ : audioWrite_;
                // Silence: the middle of the range for unsigned 8-bit samples.
                const bool eightBit = encoding_ == Encoding::Pcm && deviceBits_ <= 8;
                std::memset(buffer, eightBit ? 0x80 : 0x00, n);
            } else {
                const ULONG at = audioRead_[c];
                // The copy is split where the ring ends; when the data does not wrap, the second
                // part has length 0.
                const ULONG first = std::min(n, kAudioRingBytes - at);
                std::memcpy(buffer, audioRing_ + at, first);
                std::memcpy(buffer + first, audioRing_, n - first);
                audioRead_[c] = (at + n) % kAudioRingBytes;
                ConvertPcm(buffer, n);
            }
            client->CompleteBuffer(client->Context, request, n, 0, 0);
        }
        // A client that fetches nothing loses data instead of holding the writer.
        const ULONG limit = c == 0 ? b : 245808;
        if (AudioAvailable(c) > limit) audioRead_[c] = (audioRead_[c] + b) % kAudioRingBytes;
    }
}

// ---- bulk ----

ULONG CAsic2204::OpenBulk(ChipClient* client)
{
    {
        DwSpinLockHold hold(clientLock_);
        bulk_ = client;
    }
    return static_cast<ULONG>(AddStreamUser());
}

VOID CAsic2204::CloseBulk()
{
    ReleaseStreamUser();
    DwSpinLockHold hold(clientLock_);
    bulkRunning_ = false;
    bulk_ = nullptr;
}

// Prepares the companion, registers and endpoint for bulk data, then starts the transfer. A
// companion that refuses the write gets its old image back, and nothing else has been changed by
// then.
LONG CAsic2204::StartBulk()
{
    if (bulk_ == nullptr || activateBulk_ == 0) return ASIC_E_INVALID;
    if (kd2205Address_ != 0) {
        const UCHAR before = companion_[1];
        companion_[1] |= 0x80;
        // With the companion's audio side off, its rate and channel bits are cleared and bit 3 is
        // set, so 0x00 becomes 0x88. With audio on, its format must stay as it is.
        if ((companion_[1] & 0x04) == 0) companion_[1] = static_cast<UCHAR>((companion_[1] & ~0x03) | 0x08);
        const LONG result = WriteCompanion();
        if (result != 0) {
            companion_[1] = before;
            return result;
        }
    }
    // Must be set before StartBulkPipe, which returns 0 without doing anything while it is false.
    bulkRunning_ = true;
    WriteRegisterByte(52, 64);
    if (!audioRunning_) reg50_[0] &= static_cast<UCHAR>(~0x3C);
    reg50_[0] |= 0x02;
    WriteAudioRegisters();
    // Setting and then clearing a halt resets the endpoint's data toggle on the device;
    // StartBulkPipe resets the host's side of the pipe, so both begin in step.
    usb_->SetEndpointHalt(0x84, true);
    usb_->SetEndpointHalt(0x84, false);
    return StartBulkPipe();
}

LONG CAsic2204::StopBulk()
{
    // Cleared before the pipe stops, so that the ServiceBulk call at the end of StopBulkPipe hands
    // out nothing more. On a restart it stays true and the leftovers are delivered.
    bulkRunning_ = false;
    StopBulkPipe();
    reg50_[0] &= static_cast<UCHAR>(~0x02);
    WriteAudioRegisters();
    if (kd2205Address_ != 0) {
        companion_[1] &= static_cast<UCHAR>(~0x80);
        WriteCompanion();
    }
    return 0;
}

// Starts the one bulk transfer, or restarts it when the pipe is still marked as running. Without a
// running client it returns 0, so a restart message that arrives late is harmless.
LONG CAsic2204::StartBulkPipe()
{
    if (!bulkRunning_ || bulk_ == nullptr) return 0;
    const bool restart = bulkPipeRunning_;
    if (restart) StopBulkPipe();
    if (!bulkPipe_.Present()) return STATUS_INVALID_PARAMETER;
    usb_->ResetPipe(bulkPipe_);
    // A restart after a failure loses what the failed transfer brought and
    // what the clients did not take: the stream goes on after a gap, and
    // the next chunk says so instead of passing for what followed.
    bulkGap_ = restart && (bulkGap_ || bulkLossSeen_ || BulkAvailable() != 0);
    bulkLossSeen_ = false;
    // The positions count up freely and are reduced modulo the ring size on access. The size,
    // 0x8000, divides 2^32, so the index stays right when a counter wraps.
    bulkWrite_ = bulkRead_ = 0;
    bulkStopping_ = false;
    // At most half the ring, so a full transfer still fits beside one block that is waiting for
    // delivery. A parameter of 0 becomes 1 and 50000 becomes 16384.
    bulkTransferSize_ = std::clamp<ULONG>(bulk_->Param[0], 1, kBulkRingBytes / 2);
    bulkNode_.owner = this;
    bulkNode_.buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, bulkTransferSize_, kAsicPoolTag));
    if (bulkNode_.buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    bulkNode_.transfer = DwUsbTransfer::CreateBulk(*usb_, bulkPipe_, bulkNode_.buffer, bulkTransferSize_);
    bulkPipeRunning_ = true;
    if (bulkNode_.transfer == nullptr) {
        StopBulkPipe();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    bulkNode_.inFlight = true;
    const NTSTATUS status = bulkNode_.transfer->Submit(BulkCompletion, &bulkNode_);
    if (!NT_SUCCESS(status)) {
        StopBulkPipe();
        return status;
    }
    return 0;
}

// Cancels and polls every 10 ms until the completion reports the transfer out of flight; the
// transfer and its buffer may be released only then. What remains in the ring is offered to the
// client at the end.
VOID CAsic2204::StopBulkPipe()
{
    bulkStopping_ = true;
    while (bulkNode_.inFlight && bulkNode_.transfer != nullptr) {
        bulkNode_.transfer->Cancel();
        DelayMs(10);
    }
    if (bulkNode_.transfer != nullptr) DwUsbTransfer::Destroy(bulkNode_.transfer);
    if (bulkNode_.buffer != nullptr) ExFreePoolWithTag(bulkNode_.buffer, kAsicPoolTag);
    bulkNode_.transfer = nullptr;
    bulkNode_.buffer = nullptr;
    bulkPipeRunning_ = false;
    ServiceBulk();
}

// The caller must ask for no more than BulkAvailable, since the read position advances without a
// check.
VOID CAsic2204::BulkRead(PUCHAR out, ULONG count)
{
    for (ULONG i = 0; i < count; ++i) out[i] = bulkRing_[(bulkRead_ + i) % kBulkRingBytes];
    bulkRead_ += count;
}

// Moves received bytes into the ring, hands out full blocks and submits the transfer again. A
// failed transfer, or one that does not fit in the free space, is noted as a loss and not
// resubmitted; the worker restarts the pipe.
VOID CAsic2204::BulkCompletion(DwUsbTransfer* transfer, PVOID context)
{
    auto* node = static_cast<TransferNode*>(context);
    auto* self = static_cast<CAsic2204*>(node->owner);
    if (self->bulkStopping_) {
        node->inFlight = false;
        return;
    }
    const ULONG received = transfer->BytesTransferred();
    if (!NT_SUCCESS(transfer->Status()) || kBulkRingBytes - self->BulkAvailable() < received) {
        self->bulkLossSeen_ = true;
        node->inFlight = false;
        self->PostMessage(MSG_RESTART_BULK);
        return;
    }
    for (ULONG i = 0; i < received; ++i) self->bulkRing_[(self->bulkWrite_ + i) % kBulkRingBytes] = transfer->Buffer()[i];
    self->bulkWrite_ += received;
    KeAcquireSpinLockAtDpcLevel(self->clientLock_.Native());
    ChipClient* client = self->bulk_;
    // Needs more than one block, so exactly one block stays in the ring until more arrives or
    // ServiceBulk drains it.
    while (client != nullptr && self->BulkAvailable() > self->bulkTransferSize_) {
        PUCHAR buffer = nullptr;
        PVOID request = nullptr;
        ULONG size = 0;
        if (client->GetNextBuffer(client->Context, &buffer, &request, &size) == 0) break;
        const ULONG n = std::min(size, self->bulkTransferSize_);
        self->BulkRead(buffer, n);
        // The gap flag is passed with the first chunk after a loss and cleared in the same step,
        // so later chunks are not marked.
        client->CompleteBuffer(client->Context, request, n, std::exchange(self->bulkGap_, false) ? 1 : 0, 0);
    }
    KeReleaseSpinLockFromDpcLevel(self->clientLock_.Native());
    if (!NT_SUCCESS(transfer->Submit(BulkCompletion, node))) {
        node->inFlight = false;
        self->PostMessage(MSG_RESTART_BULK);
    }
}

// Drains the ring, including a last partial block, and flags each chunk with 1. With 5000 bytes
// waiting, blocks of 4096 and large client buffers, it delivers 4096 and then 904.
VOID CAsic2204::ServiceBulk()
{
    DwSpinLockHold hold(clientLock_);
    ChipClient* client = bulk_;
    while (bulkRunning_ && client != nullptr && BulkAvailable() > 0) {
        PUCHAR buffer = nullptr;
        PVOID request = nullptr;
        ULONG size = 0;
        if (client->GetNextBuffer(client->Context, &buffer, &request, &size) == 0) break;
        const ULONG n = std::min({size, bulkTransferSize_, BulkAvailable()});
        BulkRead(buffer, n);
        bulkGap_ = false;  // flagged as it is
        client->CompleteBuffer(client->Context, request, n, 1, 0);
    }
}

// ---- messages and the watchdog ----

VOID CAsic2204::HandleMessage(ULONG code)
{
    if (code == MSG_RESTART_AUDIO) {
        // The failed run's transfers go first, or they would stay in flight
        // beside the new ones.
        if (audioRunning_) StopAudioIso();
        // Clients may have stopped between the failure and this message, so the engine comes back
        // only if one still runs.
        if (audioClientRunning_[0] || audioClientRunning_[1]) StartAudioIso();
    } else if (code == MSG_RESTART_BULK) {
        StartBulkPipe();
    }
}

// Compares completion counts with those of the previous call: a running engine that made no
// progress is restarted. When the port status is zero or cannot be read, the device counts as gone
// and the clients are flushed instead.
VOID CAsic2204::CheckWatchdog()
{
    // Clients still waiting on engines that could not be restarted (the
    // device went while they ran) are told so too.
    const bool waiting = VideoPathWaits() || audioClientRunning_[0] || audioClientRunning_[1] || bulkRunning_;
    if (!videoRunning_ && !audioRunning_ && !waiting) return;
    ULONG status = 0;
    if (!NT_SUCCESS(usb_->GetPortStatus(&status))) status = 0;
    if (status != 0) {
        if (videoRunning_ && videoCompletions_ == lastWatchedVideoCompletions_ && stillInProgress_ == 0 &&
            !videoStopping_ && !videoFailed_) {
            PostMessage(MSG_RESTART_VIDEO);
        }
        // An engine that is stopping or has already failed is skipped: it makes no progress by
        // design, and a failed one has posted its restart.
        if (audioRunning_ && audioCompletions_ == lastWatchedAudio_ && !audioStopping_ && !audioFailed_) {
            PostMessage(MSG_RESTART_AUDIO);
        }
        lastWatchedVideoCompletions_ = videoCompletions_;
        lastWatchedAudio_ = audioCompletions_;
        return;
    }
    ChipClient* clients[7];
    {
        DwSpinLockHold hold(clientLock_);
        ChipClient* all[7] = {preview_, capture_, still_, vbi_, audio_[0], audio_[1], bulk_};
        std::copy(std::begin(all), std::end(all), clients);
    }
    for (ChipClient* c : clients) {
        if (c != nullptr && c->Flush != nullptr) c->Flush(c->Context);
    }
}

// ---- the 2214: standard rows ----

namespace {

// Builds a registry value name with a row digit: "Vin", row 2, suffix 1 gives "Vin21", and
// "SerialMode", row 3 without suffix gives "SerialMode3". The row must be a single digit, and the
// buffer must hold the name, two digits and the terminator.
void RowName(PWCHAR out, PCWSTR name, ULONG row, ULONG suffix, bool suffixFirst)
{
    std::size_t i = 0;
    for (; name[i] != 0; ++i) out[i] = name[i];
    out[i++] = static_cast<WCHAR>(u'0' + row);
    if (suffixFirst) out[i++] = static_cast<WCHAR>(u'0' + suffix);
    out[i] = 0;
}

}  // namespace

CAsic2214::CAsic2214(DwUsbDevice* usb, PCWSTR parametersPath) : CAsic2204(usb, parametersPath, AsicModel::K2214) {}

VOID CAsic2214::LoadInputParameters(DwRegistryKey& key, ULONG input)
{
    WCHAR name[32];
    RowName(name, u"Vin", input, 1, true);
    ReadParam(key, name, &rowVin1_[input], 1);
    RowName(name, u"Vin", input, 2, true);
    ReadParam(key, name, &rowVin2_[input], 1);
    RowName(name, u"SerialMode", input, 0, false);
    ReadParam(key, name, rowSerialMode_[input], 4);
    RowName(name, u"VideoInputPins", input, 0, false);
    ReadParam(key, name, &rowPins_[input], 1);
    // The first table's per-input values, except the standards mask.
    const ULONG standards = inputs_[input].standards;
    CAsic::LoadInputParameters(key, input);
    inputs_[input].standards = standards;
}

LONG CAsic2214::LoadParameters()
{
    const LONG result = CAsic2204::LoadParameters();
    if (result != 0) return result;
    DwRegistryKey key;
    if (!NT_SUCCESS(key.Open(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services", paramsPath_, kDwRegistryRead))) {
        return ASIC_E_NOT_SUPPORTED;
    }
    ULONG row = 0;
    ReadParam(key, u"VideoStandard", &row, 4);
    // A missing value leaves row 0, and one outside the six rows falls back to it, so standardRow_
    // can index the row tables unchecked.
    standardRow_ = row < 6 ? row : 0;
    vin1_ = rowVin1_[standardRow_];
    vin2_ = rowVin2_[standardRow_];
    for (ULONG r = 0; r < 6; ++r) {
        for (ULONG j = 0; j < 16; ++j) {
            // "Feature" + the row digit + the feature number.
            WCHAR name[32] = u"Feature";
            // Seven is the length of "Feature". The feature number has no leading zero: row 2
            // gives "Feature23" for feature 3 and "Feature213" for feature 13.
            std::size_t n = 7;
            name[n++] = static_cast<WCHAR>(u'0' + r);
            if (j >= 10) name[n++] = static_cast<WCHAR>(u'0' + j / 10);
            name[n++] = static_cast<WCHAR>(u'0' + j % 10);
            name[n] = 0;
            ReadParamBlock(key, name, &rowFeatures_[r][j]);
            rowFeatureViews_[r][j] = rowFeatures_[r][j].View();
        }
    }
    return 0;
}

VOID CAsic2214::FreeParameters()
{
    CAsic2204::FreeParameters();
    for (auto& row : rowFeatures_) {
        for (ParamBlock& b : row) FreeBlock(&b);
    }
    // The views point into the blocks freed above, so they are cleared with them.
    for (auto& row : rowFeatureViews_) {
        for (SerialTable& t : row) t = {};
    }
}

ULONG CAsic2214::Rows() const { return info_.VideoInputs; }

// Limits the rows to inputs that exist both as video and as crossbar inputs. Features are counted
// from row 0 up to the first block shorter than 16 bytes: with blocks 0 to 2 present and 3 missing
// the count is 3, even if block 4 exists.
VOID CAsic2214::BuildDeviceInfo()
{
    CAsic2204::BuildDeviceInfo();
    ULONG rows = 0;
    for (ULONG i = 0; i < info_.VideoInputs && i < info_.CrossbarVideoInputs; ++i) {
        info_.Input[i].StandardsMask = standardRow_;
        rows = i + 1;
    }
    info_.VideoInputs = rows;
    info_.CrossbarVideoInputs = rows;
    info_.Features = 0;
    for (ULONG j = 0; j < 16 && rowFeatures_[0][j].size >= 16; ++j) {
        const PUCHAR d = rowFeatures_[0][j].data;
        info_.Feature[j] = {d[13], d[15], d[14]};
        info_.Features = j + 1;
    }
}

VOID CAsic2214::CreatePeripheral()
{
    DeletePeripheral();
    peripheral_ = CreateMultiInputDevice(this, rowSerialMode_, Tables(), rowFeatureViews_);
    if (peripheral_ != nullptr) peripheral_->Attach();
}

// Switches to another row while the input control is held: pins, window offsets and output first,
// then the peripheral, then the row's own input control and features. An error from the peripheral
// is returned, but the remaining steps still run, so the chip is not left on hold.
LONG CAsic2214::SelectCrossbarInput(ULONG row)
{
    if (peripheral_ == nullptr) return ASIC_E_NOT_SUPPORTED;
    if (row >= Rows()) return ASIC_E_RANGE;
    input_[1] |= 0x80;
    WriteInputControl();
    standardRow_ = row;
    // Only bit 1 follows the row; the rest comes from the write shadow, so the audio selection in
    // bit 0 is kept.
    WriteRegisterByte(6, static_cast<UCHAR>((shadow_[6] & ~0x02) | (rowPins_[row] & 0x02)));
    windowWidth_ = windowHeight_ = 0xFFFF;
    currentInput_ = row;
    const InputConfig& in = inputs_[row];
    // Reads a 16-bit entry, low byte first, after a two-byte head whose second byte names the
    // default index. With index 1 the entry is bytes 4 and 5, so 0x10 0x00 gives 16. A table too
    // short for the entry gives 0.
    auto entry = [](const ParamBlock& t, ULONG i) {
        const ULONG at = 2 + 2 * i;
        return t.size >= at + 2 ? static_cast<ULONG>(t.data[at] | t.data[at + 1] << 8) : 0;
    };
    baseHorzOffset_ = entry(in.horzOffsets, in.horzOffsets.size >= 2 ? in.horzOffsets.data[1] : 0);
    baseVertOffset_ = entry(in.vertOffsets, in.vertOffsets.size >= 2 ? in.vertOffsets.data[1] : 0);
    ApplyWindow();
    WriteWindowRegisters(true);
    WriteOutputRegisters(true);
    LONG result = peripheral_->SelectInput(row);
    const LONG standard = peripheral_->SelectStandard(row);
    // The standard is selected even when the input failed; the first error is the one reported.
    if (result == 0) result = standard;
    vin1_ = rowVin1_[row];
    vin2_ = rowVin2_[row];
    // The row's own input control, which also ends the hold set above.
    input_[0] = vin1_;
    input_[1] = vin2_;
    WriteRegisters(27, input_, 2);
    for (ULONG j = 0; j < 16; ++j) {
        if (rowFeatures_[row][j].size >= 16) {
            const PUCHAR d = rowFeatures_[row][j].data;
            info_.Feature[j] = {d[13], d[15], d[14]};
        }
    }
    SwitchFeatureSet(row);
    return result;
}

LONG CAsic2214::SelectAudioInput(ULONG input)
{
    if (input >= info_.CrossbarAudioInputs || crossbarAudio_[input].size < 8) return ASIC_E_RANGE;
    // Register 6 carries both choices, so the video pin of the current row is written again along
    // with the new audio bit.
    return WriteRegisterByte(6, static_cast<UCHAR>((crossbarAudio_[input].data[4] & 1) | (rowPins_[standardRow_] & 2)));
}

// ---- the 2206 ----

CAsic2206::CAsic2206(DwUsbDevice* usb, PCWSTR parametersPath) : CAsic2204(usb, parametersPath, AsicModel::K2206)
{
    blockUnit_ = 128;
    // Runs after the base constructor and so replaces the 2 set there.
    compressionVariant_ = 3;
}

LONG CAsic2206::LoadParameters()
{
    const LONG result = CAsic2204::LoadParameters();
    // Extended memory is forced whatever the registry says, so Start takes the large frame ring
    // and the higher buffer limit.
    extendedDram_ = 1;
    return result;
}

NTSTATUS CAsic2206::Start()
{
    const NTSTATUS status = CAsic2204::Start();
    if (NT_SUCCESS(status)) WriteRegisterByte(66, 1);
    return status;
}

// Rejects frames with 0. One over the size limit asks for recovery; from then on frames are
// dropped until one has bit 7 set in byte 7, which ends recovery and is itself accepted. Frames
// under 8 bytes are dropped before that byte is read.
ULONG CAsic2206::ValidateFrame(PUCHAR frame, ULONG bytes)
{
    if (bytes > maxCompressedFrame_) {
        RequestRecovery(true);
        return 0;
    }
    if (recoveryMark_ != 0) {
        if (bytes < 8 || (frame[7] & 0x80) == 0) return 0;
        RequestRecovery(false);
    }
    return 1;
}

ULONG CAsic2206::AllocateFrameBuffers(ULONG width, ULONG height)
{
    // Rounds the width up to a multiple of 48: 640 becomes 672 and 720 stays. At 480 lines a width
    // of 640 thus allows compressed frames of 672 * 480 = 322560 bytes; the limit changes only
    // when the allocation succeeds.
    const ULONG rounded = (width + 47) / 48 * 48;
    const ULONG result = CAsic::AllocateFrameBuffers(rounded, height);
    if (result != 0) maxCompressedFrame_ = rounded * height;
    return result;
}

// The same idea as the base layout in units of 256. At 640 x 480 compressed, a = 230297 = 0x38399,
// so the first image is 3, the two address bytes are 0x99 and 0x83, and the next unit is 900,
// stored as 0x84. A frameSize_ of 20480 gives g = 1021 - 20 = 1001, split into 233 and 0x18.
VOID CAsic2206::ComputeBufferLayout()
{
    const LONG w = static_cast<LONG>(outputWidth_);
    const LONG h = static_cast<LONG>(outputHeight_);
    const bool compressed = outputFormat_ == 96;
    const LONG a = compressed ? (h * w * 3 / 2 - 72) / 2 - 67 : 255;
    layout_[0] = static_cast<UCHAR>(a >> 16);
    layout_[1] = 0;
    layout_[2] = static_cast<UCHAR>((((a >> 8) + 1) >> 4) | 0x0F);
    layout_[3] = 0;
    layout_[4] = static_cast<UCHAR>(a);
    layout_[5] = static_cast<UCHAR>(a >> 8);
    layout_[6] = static_cast<UCHAR>((a >> 8) + 1);
    layout_[7] = 0xFF;
    const LONG f = static_cast<LONG>(frameSize_);
    const LONG g = compressed ? 1021 - f / 1024 : std::min<LONG>(f / 2048, (4096 - ((a >> 8) + 1)) / 2);
    recovery_[2] = static_cast<UCHAR>(g);
    recovery_[3] = static_cast<UCHAR>((recovery_[3] & ~0x18) | ((g >> 8) & 3) << 3);
}

// Switches the encoder off, pulses the reset bits of register 18 and switches it on again. From
// 0xC0 the register gets 0xDC, 0xC0 and 0xC2; these must stay separate writes, since merging them
// would lose the pulse and the late rise of bit 1.
VOID CAsic2206::ResetEncoder()
{
    control_ |= 0x08;
    if ((control_ & 0x04) != 0) {
        control_ &= static_cast<UCHAR>(~0x04);
        WriteControl();
    }
    reg18_ = static_cast<UCHAR>((reg18_ | 0x1C) & ~0x02);
    WriteRegisterByte(18, reg18_);
    reg18_ &= static_cast<UCHAR>(~0x1C);
    WriteRegisterByte(18, reg18_);
    reg18_ |= 0x02;
    WriteRegisterByte(18, reg18_);
    control_ |= 0x04;
    WriteControl();
}

// Uses the base's divisors, but counts widths up to 384 as narrow and makes no exception for
// recovery, so quantisers raised by SetRecoveryMode last only until the next call here.
VOID CAsic2206::WriteQuality()
{
    const ULONG level = qualityLevel_;
    ULONG divisor = 1432;
    if (outputWidth_ <= 384) {
        quantiser_[0] = static_cast<UCHAR>(level / 3937 + 4);
        quantiser_[1] = static_cast<UCHAR>(level / 7875 + 4);
    } else {
        divisor = 716;
        quantiser_[0] = static_cast<UCHAR>(level / 2625 + 4);
        quantiser_[1] = static_cast<UCHAR>(level / 5250 + 4);
    }
    quantiser_[2] = quantiser_[3] = static_cast<UCHAR>(level / 247);
    quantiser_[4] = quantiser_[5] = static_cast<UCHAR>(level / divisor);
    WriteRegisters(56, quantiser_, 6);
}
