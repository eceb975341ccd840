/*
 * Answers the kernel streaming property requests for the crossbar and the TV tuner that belong to
 * a bridge chip. For both, Start must come first: it reads the device info and the saved settings
 * into pin, medium and parameter tables, which Register then publishes and Get reports. Set passes
 * a route or a frequency on to the hardware and remembers it; ApplyOnFirstOpen sends the
 * remembered state to the hardware, and SaveOnLastClose stores it. Crossbar input pins are
 * numbered video first, then audio, while the chip and the saved settings count audio inputs from
 * 0. The tuner does nothing useful without at least one parameter set.
 */
#include "CrossbarTuner.h"

#include <algorithm>
#include <cstring>

#include "Serial.h"

namespace {

// Pins of two filters are joined when set and id of their mediums agree, so the crossbar and the
// tuner below must use the same value for the same signal.
DEFINE_GUID(MEDIUM_ANALOG_VIDEO, 0x66A49500, 0x5F97, 0x2B2C, 0x3A, 0x9E, 0xE7, 0xF9, 0x0B, 0x5A, 0x9C, 0x60);
DEFINE_GUID(MEDIUM_TUNER_VIDEO, 0x66A49501, 0x5F97, 0x2B2C, 0x3A, 0x9E, 0xE7, 0xF9, 0x0B, 0x5A, 0x9C, 0x60);
DEFINE_GUID(MEDIUM_TUNER_TV_AUDIO, 0x66A49502, 0x5F97, 0x2B2C, 0x3A, 0x9E, 0xE7, 0xF9, 0x0B, 0x5A, 0x9C, 0x60);
DEFINE_GUID(MEDIUM_TUNER_RADIO_AUDIO, 0x66A49503, 0x5F97, 0x2B2C, 0x3A, 0x9E, 0xE7, 0xF9, 0x0B, 0x5A, 0x9C, 0x60);
DEFINE_GUID(MEDIUM_OTHER_INPUT, 0x66A49504, 0x5F97, 0x2B2C, 0x3A, 0x9E, 0xE7, 0xF9, 0x0B, 0x5A, 0x9C, 0x60);
DEFINE_GUID(MEDIUM_AUDIO_DECODER, 0x66A49505, 0x5F97, 0x2B2C, 0x3A, 0x9E, 0xE7, 0xF9, 0x0B, 0x5A, 0x9C, 0x60);

// The instance becomes the id, which keeps the pins of one instance from matching those of another
// with the same set.
KSPIN_MEDIUM Medium(const GUID& set, ULONG id)
{
    KSPIN_MEDIUM m{};
    m.Set = set;
    m.Id = id;
    m.Flags = 0;
    return m;
}

// Accepts a setting when exactly the 4 bytes of a ULONG were read. A stored 0xFFFFFFFF comes back
// as -1, which is how a muted audio input survives being saved.
LONG SettingOr(CAsicBase* chip, PCWSTR name, LONG fallback)
{
    ULONG value = 0;
    return chip->ReadSetting(name, &value) == 4 ? static_cast<LONG>(value) : fallback;
}

}  // namespace

// ---- crossbar ----

const KSPROPERTY_ITEM* CCrossbarProps::Items()
{
    // The sizes cover the request header and the data together: the caps need 24 bytes of
    // KSPROPERTY and two ULONGs, which makes 32. The route is the one property here that can be
    // set.
    static const KSPROPERTY_ITEM items[4] = {
        PropertyItem(KSPROPERTY_CROSSBAR_CAPS, true, false, 32, 32),
        PropertyItem(KSPROPERTY_CROSSBAR_CAN_ROUTE, true, false, 40, 40),
        PropertyItem(KSPROPERTY_CROSSBAR_ROUTE, true, true, 40, 40),
        PropertyItem(KSPROPERTY_CROSSBAR_PININFO, true, false, 64, 64),
    };
    return items;
}

// Audio inputs are filled in before video inputs, because a video pin names its related audio pin
// and those indexes must be known by then.
VOID CCrossbarProps::Start(CAsicBase* chip, ULONG mediumInstance)
{
    chip_ = chip;
    const BRIDGE_DEVICE_INFO* info = chip->GetDeviceInfo();
    // The counts are cut to the size of the tables here, and the loops below rely on it.
    videoInputs_ = std::min<ULONG>(info->CrossbarVideoInputs, kMaxVideo);
    audioInputs_ = std::min<ULONG>(info->CrossbarAudioInputs, kMaxAudio);
    outputs_ = audioInputs_ != 0 ? 2 : 1;
    // Related pins of outputs are output indexes: picture and sound point at each other, and a
    // lone video output gives 0, its own index.
    outputPins_[0] = {KS_PhysConn_Video_VideoDecoder, audioInputs_ != 0 ? 1 : 0, Medium(MEDIUM_ANALOG_VIDEO, mediumInstance)};
    outputPins_[1] = {KS_PhysConn_Audio_AudioDecoder, 0, Medium(MEDIUM_AUDIO_DECODER, mediumInstance)};
    LONG firstTunerAudio = -1;
    LONG firstLine = -1;
    ULONG tunerSounds = 0;
    for (ULONG j = 0; j < audioInputs_; ++j) {
        // Audio inputs follow the video inputs: with 3 video inputs, audio input 0 is pin 3.
        PinRecord& pin = inputs_[videoInputs_ + j];
        pin.type = info->CrossbarAudioType[j];
        pin.related = -1;
        pin.medium = Medium(MEDIUM_OTHER_INPUT, mediumInstance);
        if (pin.type == KS_PhysConn_Audio_Tuner) {
            // The tuner's sound joins the tuner filter's sound pins by
            // medium, as its picture joins the tuner video input: the first
            // tuner sound input takes its TV sound, a second (FM radio) its
            // radio sound.
            if (tunerSounds == 0) pin.medium = Medium(MEDIUM_TUNER_TV_AUDIO, mediumInstance);
            // A third tuner sound input would keep MEDIUM_OTHER_INPUT.
            if (tunerSounds == 1) pin.medium = Medium(MEDIUM_TUNER_RADIO_AUDIO, mediumInstance);
            ++tunerSounds;
        }
        if (pin.type == KS_PhysConn_Audio_Tuner && firstTunerAudio < 0) firstTunerAudio = static_cast<LONG>(videoInputs_ + j);
        if (pin.type == KS_PhysConn_Audio_Line && firstLine < 0) firstLine = static_cast<LONG>(videoInputs_ + j);
    }
    for (ULONG i = 0; i < videoInputs_; ++i) {
        PinRecord& pin = inputs_[i];
        pin.type = info->CrossbarVideoType[i];
        pin.medium = Medium(pin.type == KS_PhysConn_Video_Tuner ? MEDIUM_TUNER_VIDEO : MEDIUM_OTHER_INPUT, mediumInstance);
        // Pairs the tuner picture with the first tuner sound and other pictures with the first
        // line input. With video inputs tuner, composite and S-video, and audio inputs tuner and
        // line, the related pins are 3, 4 and 4. It stays -1 where no such sound exists.
        pin.related = audioInputs_ == 0 ? -1 : pin.type == KS_PhysConn_Video_Tuner ? firstTunerAudio : firstLine;
    }
    // Registration order: outputs, video inputs, audio inputs. Only the
    // outputs' directions and the mediums' set and id are written; every
    // input stays an input and every medium's flags 0.
    for (ULONG o = 0; o < outputs_; ++o) {
        directions_[o] = TRUE;
        mediums_[o].Set = outputPins_[o].medium.Set;
        mediums_[o].Id = outputPins_[o].medium.Id;
    }
    for (ULONG i = 0; i < videoInputs_ + audioInputs_; ++i) {
        mediums_[outputs_ + i].Set = inputs_[i].medium.Set;
        mediums_[outputs_ + i].Id = inputs_[i].medium.Id;
    }
    // The saved values are not checked against the input counts here; ApplyOnFirstOpen does that
    // before it uses them. Audio is muted (-1) when nothing was saved.
    currentVideo_ = SettingOr(chip, u"VideoInputIndex", 0);
    currentAudio_ = SettingOr(chip, u"AudioInputIndex", -1);
}

NTSTATUS CCrossbarProps::Register(PDEVICE_OBJECT device)
{
    // Pin count, directions and mediums all come from Start and must be in the same order: outputs
    // first, then inputs.
    return StreamClassRegisterFilterWithNoKSPins(device, &KSCATEGORY_CROSSBAR, PinCount(), directions_, mediums_, nullptr);
}

// With 3 video and 2 audio inputs, output 0 takes pins 0 to 2, and output 1 takes pins 3 and 4 or
// -1 for mute.
bool CCrossbarProps::CanRoute(LONG input, ULONG output) const
{
    if (output == 0) return videoInputs_ != 0 && input >= 0 && static_cast<ULONG>(input) < videoInputs_;
    if (output == 1) {
        // Other negative inputs become huge when cast to unsigned and fail the upper bound.
        return audioInputs_ != 0 && (input == -1 || (static_cast<ULONG>(input) >= videoInputs_ &&
                                                      static_cast<ULONG>(input) < videoInputs_ + audioInputs_));
    }
    return false;
}

NTSTATUS CCrossbarProps::Get(const PropertyRequest& r)
{
    switch (r.property.Id) {
    case KSPROPERTY_CROSSBAR_CAPS: {
        auto* s = r.As<KSPROPERTY_CROSSBAR_CAPS_S>();
        if (s == nullptr) return STATUS_BUFFER_TOO_SMALL;
        s->NumberOfInputs = videoInputs_ + audioInputs_;
        s->NumberOfOutputs = outputs_;
        r.Returned(sizeof *s);
        return STATUS_SUCCESS;
    }
    case KSPROPERTY_CROSSBAR_PININFO: {
        auto* s = r.As<KSPROPERTY_CROSSBAR_PININFO_S>();
        if (s == nullptr) return STATUS_BUFFER_TOO_SMALL;
        const PinRecord* pin = nullptr;
        if (s->Direction == KSPIN_DATAFLOW_IN) {
            if (s->Index >= videoInputs_ + audioInputs_) return STATUS_INVALID_PARAMETER;
            pin = &inputs_[s->Index];
        } else {
            if (s->Index >= outputs_) return STATUS_INVALID_PARAMETER;
            pin = &outputPins_[s->Index];
        }
        s->PinType = pin->type;
        // A pin without a partner reports -1, that is 0xFFFFFFFF.
        s->RelatedPinIndex = static_cast<ULONG>(pin->related);
        s->Medium = pin->medium;
        r.Returned(sizeof *s);
        return STATUS_SUCCESS;
    }
    case KSPROPERTY_CROSSBAR_CAN_ROUTE: {
        auto* s = r.As<KSPROPERTY_CROSSBAR_ROUTE_S>();
        if (s == nullptr) return STATUS_BUFFER_TOO_SMALL;
        s->CanRoute = CanRoute(static_cast<LONG>(s->IndexInputPin), s->IndexOutputPin) ? 1 : 0;
        r.Returned(sizeof *s);
        return STATUS_SUCCESS;
    }
    case KSPROPERTY_CROSSBAR_ROUTE: {
        auto* s = r.As<KSPROPERTY_CROSSBAR_ROUTE_S>();
        if (s == nullptr) return STATUS_BUFFER_TOO_SMALL;
        if (s->IndexOutputPin == 0) {
            s->IndexInputPin = static_cast<ULONG>(currentVideo_);
            s->CanRoute = videoInputs_ != 0;
        } else if (s->IndexOutputPin == 1) {
            // Turns the audio index back into a pin index: audio input 1 behind 3 video inputs is
            // pin 4. The mute value must not be shifted and is passed as it is.
            s->IndexInputPin = currentAudio_ < 0 ? static_cast<ULONG>(-1) : static_cast<ULONG>(currentAudio_) + videoInputs_;
            s->CanRoute = audioInputs_ != 0;
        } else {
            // An output that does not exist is answered with "cannot route" rather than an error.
            s->CanRoute = 0;
        }
        r.Returned(sizeof *s);
        return STATUS_SUCCESS;
    }
    default:
        return STATUS_NOT_SUPPORTED;
    }
}

// Routes one output. After CanRoute has agreed, the output is 0 or 1, and an input of -1 can only
// mean muting the audio output.
NTSTATUS CCrossbarProps::Set(const PropertyRequest& r)
{
    if (r.property.Id != KSPROPERTY_CROSSBAR_ROUTE) return STATUS_NOT_SUPPORTED;
    auto* s = r.As<KSPROPERTY_CROSSBAR_ROUTE_S>();
    if (s == nullptr) return STATUS_BUFFER_TOO_SMALL;
    const LONG input = static_cast<LONG>(s->IndexInputPin);
    if (!CanRoute(input, s->IndexOutputPin)) return STATUS_SUCCESS;  // refused without effect
    if (s->IndexOutputPin == 0) {
        chip_->SelectCrossbarInput(static_cast<ULONG>(input));
        currentVideo_ = input;
    } else if (input == -1) {
        chip_->MuteAudioInput();
        currentAudio_ = -1;
    } else {
        // The chip counts audio inputs from 0, so the video pins are taken off: pin 4 behind 3
        // video inputs is audio input 1.
        chip_->SelectAudioInput(static_cast<ULONG>(input) - videoInputs_);
        currentAudio_ = input - static_cast<LONG>(videoInputs_);
    }
    return STATUS_SUCCESS;
}

// Brings the chip to the remembered routes. A video index out of range leaves the chip's input
// alone, while an audio index out of range mutes.
VOID CCrossbarProps::ApplyOnFirstOpen()
{
    if (videoInputs_ == 0) return;
    if (currentVideo_ >= 0 && static_cast<ULONG>(currentVideo_) < videoInputs_) {
        chip_->SelectCrossbarInput(static_cast<ULONG>(currentVideo_));
    }
    if (audioInputs_ == 0) return;
    if (currentAudio_ < 0 || static_cast<ULONG>(currentAudio_) >= audioInputs_) {
        chip_->MuteAudioInput();
    } else {
        chip_->SelectAudioInput(static_cast<ULONG>(currentAudio_));
    }
}

VOID CCrossbarProps::SaveOnLastClose()
{
    if (videoInputs_ == 0) return;
    // Muted audio is stored as 0xFFFFFFFF, which SettingOr reads back as -1.
    chip_->WriteSetting(u"VideoInputIndex", static_cast<ULONG>(currentVideo_));
    chip_->WriteSetting(u"AudioInputIndex", static_cast<ULONG>(currentAudio_));
}

// ---- tuner ----

const KSPROPERTY_ITEM* CTunerProps::Items()
{
    // Mode and frequency are the two properties that can be set. Sizes include padding: the caps
    // hold 24 bytes of header, 4 of modes and three mediums of 24, which makes 100, rounded up to
    // 104 for alignment.
    static const KSPROPERTY_ITEM items[6] = {
        PropertyItem(KSPROPERTY_TUNER_CAPS, true, false, 104, 104),
        PropertyItem(KSPROPERTY_TUNER_MODE, true, true, 32, 32),
        PropertyItem(KSPROPERTY_TUNER_MODE_CAPS, true, false, 56, 56),
        PropertyItem(KSPROPERTY_TUNER_STANDARD, true, false, 32, 32),
        PropertyItem(KSPROPERTY_TUNER_FREQUENCY, true, true, 56, 56),
        PropertyItem(KSPROPERTY_TUNER_STATUS, true, false, 40, 40),
    };
    return items;
}

// Leaves sets_ at 0 when the crossbar has no tuner input or no parameter set can be read; the
// methods that tune or save test it to do nothing in that case.
VOID CTunerProps::Start(CAsicBase* chip, ULONG mediumInstance)
{
    chip_ = chip;
    sets_ = 0;
    const BRIDGE_DEVICE_INFO* info = chip->GetDeviceInfo();
    bool tunerInput = false;
    for (ULONG k = 0; k < info->CrossbarVideoInputs && k < 6; ++k) tunerInput |= info->CrossbarVideoType[k] == KS_PhysConn_Video_Tuner;
    if (!tunerInput) return;
    for (ULONG n = 0; n < 6; ++n) {
        WCHAR name[32] = u"TunerParams0";
        // Position 11 is the digit in the name, so the loop reads TunerParams0 to TunerParams5. It
        // stops at the first set that is missing or of the wrong size, so the numbers must have no
        // gap.
        name[11] = static_cast<WCHAR>(u'0' + n);
        TunerParams& set = params_[n];
        if (chip->ReadParameter(name, set.bytes, sizeof set.bytes) != sizeof set.bytes) break;
        UCHAR ex[9] = {};
        // The buffer starts with the values the set already has, so whatever the second read
        // leaves untouched is written back unchanged. Its layout is 4 bytes of intermediate
        // frequency, 4 of step and 1 of offset base.
        std::memcpy(ex, &set.fmIntermediate, 4);
        std::memcpy(ex + 4, &set.fmStep, 4);
        ex[8] = set.offsetBase;
        WCHAR exName[32] = u"TunerParamsEx0";
        exName[13] = static_cast<WCHAR>(u'0' + n);
        chip->ReadParameter(exName, ex, sizeof ex);
        std::memcpy(&set.fmIntermediate, ex, 4);
        std::memcpy(&set.fmStep, ex + 4, 4);
        set.offsetBase = ex[8];
        sets_ = n + 1;
    }
    if (sets_ == 0) return;
    mediums_[0] = Medium(MEDIUM_TUNER_VIDEO, mediumInstance);
    mediums_[1] = Medium(MEDIUM_TUNER_TV_AUDIO, mediumInstance);
    mediums_[2] = Medium(MEDIUM_TUNER_RADIO_AUDIO, mediumInstance);
    standards_ = 0;
    // Starts from the first set; the loop then widens the limits until they span all sets and
    // gathers their standards.
    lowestTv_ = params_[0].Word(5);
    highestTv_ = params_[0].Word(9);
    lowestFm_ = params_[0].Word(25);
    for (ULONG n = 0; n < sets_; ++n) {
        standards_ |= params_[n].Word(1);
        lowestTv_ = std::min(lowestTv_, params_[n].Word(5));
        highestTv_ = std::max(highestTv_, params_[n].Word(9));
        lowestFm_ = std::min(lowestFm_, params_[n].Word(25));
    }
    ULONG tunerAudio = 0;
    for (ULONG j = 0; j < info->CrossbarAudioInputs && j < 4; ++j) tunerAudio += info->CrossbarAudioType[j] == KS_PhysConn_Audio_Tuner;
    // FM radio is offered when there is a second tuner sound input, the one the crossbar gives the
    // radio medium.
    modesSupported_ = static_cast<ULONG>(KSPROPERTY_TUNER_MODE_TV) | (tunerAudio > 1 ? static_cast<ULONG>(KSPROPERTY_TUNER_MODE_FM_RADIO) : 0u);
    Refresh();
    mode_ = static_cast<ULONG>(SettingOr(chip, u"TunerMode", KSPROPERTY_TUNER_MODE_TV));
    // TV and FM each keep a frequency of their own; without a saved one, the lowest of the first
    // set is used.
    tvFrequency_ = static_cast<ULONG>(SettingOr(chip, u"TunerTVFrequency", static_cast<LONG>(params_[0].Word(5))));
    fmFrequency_ = static_cast<ULONG>(SettingOr(chip, u"TunerFMFrequency", static_cast<LONG>(params_[0].Word(25))));
    frequency_ = mode_ == KSPROPERTY_TUNER_MODE_FM_RADIO ? fmFrequency_ : tvFrequency_;
}

NTSTATUS CTunerProps::Register(PDEVICE_OBJECT device)
{
    // The three mediums are picture, TV sound and radio sound, in that order, and are filled in
    // once Start has found a parameter set.
    return StreamClassRegisterFilterWithNoKSPins(device, &KSCATEGORY_TVTUNER, 3, directions_, mediums_, nullptr);
}

// Picks the set whose standards equal those of the chip's current video input, and notes that
// input for OnConfigurationChanged. The match is exact: a set that covers these standards and more
// does not count.
const TunerParams& CTunerProps::CurrentSet()
{
    const BRIDGE_DEVICE_INFO* info = chip_->GetDeviceInfo();
    const LONG input = chip_->GetVideoInput();
    lastConfiguration_ = input;
    const ULONG mask = input >= 0 && static_cast<ULONG>(input) < info->VideoInputs ? info->Input[input].StandardsMask : 0;
    for (ULONG n = 0; n < sets_; ++n) {
        if (params_[n].Word(1) == mask) return params_[n];
    }
    // No set names this configuration's standards: the first set serves,
    // rather than one past the last that was read.
    return params_[0];
}

// Builds the four tuner bytes for a frequency in the current mode and sends them: two of divider,
// one of control bits, one for the band. It also stores the frequency as the last one of that
// mode, which TuneCurrentMode has to allow for.
VOID CTunerProps::ProgramPll(ULONG frequency)
{
    if (peripheral_ == nullptr || sets_ == 0) return;
    const TunerParams& s = CurrentSet();
    LONG step = 62500;
    LONG intermediate = 0;
    if (mode_ == KSPROPERTY_TUNER_MODE_TV) {
        const LONG f = static_cast<LONG>(frequency);
        // The band byte depends on two limits: below Word(17), from there to below Word(21), and
        // from Word(21) up. A frequency equal to a limit belongs to the higher band.
        pll_[3] = f < static_cast<LONG>(s.Word(17)) ? s.bytes[29] : f < static_cast<LONG>(s.Word(21)) ? s.bytes[30] : s.bytes[31];
        // Both step bits on is the code for 62500, the same that the FM branch derives.
        pll_[2] |= 0x06;
        intermediate = static_cast<LONG>(s.Word(13));
        tvFrequency_ = frequency;
    } else {
        pll_[3] = s.bytes[32];
        step = static_cast<LONG>(s.fmStep);
        // The code goes into bits 1 and 2: a step of 31250 gives 0x02, 62500 gives 0x06, and other
        // steps leave both clear.
        const UCHAR bits = step == 31250 ? 1 : step == 62500 ? 3 : 0;
        pll_[2] = static_cast<UCHAR>((pll_[2] & ~0x06) | bits << 1);
        intermediate = static_cast<LONG>(s.fmIntermediate);
        fmFrequency_ = frequency;
    }
    // Guards the division; nothing is sent for an FM step of 0.
    if (step == 0) return;
    // In TV mode, 175250000 with an intermediate frequency of 38900000 gives 214150000 / 62500 =
    // 3426, the fraction dropped. That is 0x0D62, so 0x0D goes into the first byte and 0x62 into
    // the second.
    const LONG divider = (static_cast<LONG>(frequency) + intermediate) / step;
    pll_[2] = static_cast<UCHAR>((pll_[2] & ~0x40) | (s.bytes[33] & 1) << 6);
    // The divider has 15 bits; the top bit of this byte is not part of it and is kept.
    pll_[0] = static_cast<UCHAR>((pll_[0] & 0x80) | ((divider >> 8) & 0x7F));
    pll_[1] = static_cast<UCHAR>(divider & 0xFF);
    peripheral_->Write(s.bytes[0], pll_, 4);  // a failed write is not the caller's to hear
}

VOID CTunerProps::TuneCurrentMode()
{
    if (mode_ == KSPROPERTY_TUNER_MODE_TV) {
        frequency_ = tvFrequency_;
        ProgramPll(frequency_);
        return;
    }
    // On the way to FM the tuner is first set to the highest TV frequency of the current set.
    // mode_ must read TV for that call, so that TV band and step are used, and the call overwrites
    // tvFrequency_, so the user's value is put back afterwards.
    const ULONG tv = tvFrequency_;
    mode_ = KSPROPERTY_TUNER_MODE_TV;
    ProgramPll(CurrentSet().Word(9));
    mode_ = KSPROPERTY_TUNER_MODE_FM_RADIO;
    tvFrequency_ = tv;
    frequency_ = fmFrequency_;
    ProgramPll(frequency_);
}

NTSTATUS CTunerProps::Set(const PropertyRequest& r)
{
    switch (r.property.Id) {
    case KSPROPERTY_TUNER_MODE: {
        auto* s = r.As<KSPROPERTY_TUNER_MODE_S>();
        if (s == nullptr) return STATUS_BUFFER_TOO_SMALL;
        const ULONG m = s->Mode;
        if (m != KSPROPERTY_TUNER_MODE_TV && !(m == KSPROPERTY_TUNER_MODE_FM_RADIO && (modesSupported_ & m) != 0)) {
            return STATUS_INVALID_PARAMETER;
        }
        // Setting the mode that is already active makes the next two frequency requests repeat the
        // current frequency instead of taking their own; the third is obeyed again.
        if (m == mode_) skip_ = 2;
        mode_ = m;
        TuneCurrentMode();
        return STATUS_SUCCESS;
    }
    case KSPROPERTY_TUNER_FREQUENCY: {
        auto* s = r.As<KSPROPERTY_TUNER_FREQUENCY_S>();
        if (s == nullptr) return STATUS_BUFFER_TOO_SMALL;
        if (skip_ > 0) {
            --skip_;
        } else {
            frequency_ = s->Frequency;
        }
        // Runs for a skipped request too, which sends the current frequency once more.
        ProgramPll(frequency_);
        return STATUS_SUCCESS;
    }
    default:
        return STATUS_NOT_SUPPORTED;
    }
}

NTSTATUS CTunerProps::Get(const PropertyRequest& r)
{
    const TunerParams& set = CurrentSet();
    switch (r.property.Id) {
    case KSPROPERTY_TUNER_CAPS: {
        auto* s = r.As<KSPROPERTY_TUNER_CAPS_S>();
        if (s == nullptr) return STATUS_BUFFER_TOO_SMALL;
        s->ModesSupported = modesSupported_;
        s->VideoMedium = mediums_[0];
        s->TVAudioMedium = mediums_[1];
        s->RadioAudioMedium = mediums_[2];
        r.Returned(sizeof *s);
        return STATUS_SUCCESS;
    }
    case KSPROPERTY_TUNER_MODE_CAPS: {
        auto* s = r.As<KSPROPERTY_TUNER_MODE_CAPS_S>();
        if (s == nullptr) return STATUS_BUFFER_TOO_SMALL;
        // The mode asked about decides, not the one in use; anything but FM radio gets the TV
        // answer. The lower and upper TV limits span all sets, whereas the settling time and the
        // FM step come from the current one.
        if (s->Mode == KSPROPERTY_TUNER_MODE_FM_RADIO) {
            s->StandardsSupported = 0;
            s->MinFrequency = lowestFm_;
            s->MaxFrequency = 108100000;
            s->TuningGranularity = set.fmStep;
        } else {
            s->StandardsSupported = standards_;
            s->MinFrequency = lowestTv_;
            s->MaxFrequency = highestTv_;
            s->TuningGranularity = 62500;
        }
        s->NumberOfInputs = 1;
        s->SettlingTime = set.bytes[34];
        s->Strategy = 1;
        r.Returned(sizeof *s);
        return STATUS_SUCCESS;
    }
    case KSPROPERTY_TUNER_MODE: {
        auto* s = r.As<KSPROPERTY_TUNER_MODE_S>();
        if (s == nullptr) return STATUS_BUFFER_TOO_SMALL;
        s->Mode = mode_;
        r.Returned(sizeof *s);
        return STATUS_SUCCESS;
    }
    case KSPROPERTY_TUNER_STANDARD: {
        auto* s = r.As<KSPROPERTY_TUNER_STANDARD_S>();
        if (s == nullptr) return STATUS_BUFFER_TOO_SMALL;
        s->Standard = set.Word(1);
        r.Returned(sizeof *s);
        return STATUS_SUCCESS;
    }
    case KSPROPERTY_TUNER_FREQUENCY: {
        auto* s = r.As<KSPROPERTY_TUNER_FREQUENCY_S>();
        if (s == nullptr) return STATUS_BUFFER_TOO_SMALL;
        s->Frequency = frequency_;
        s->VideoSubChannel = static_cast<ULONG>(-1);
        s->AudioSubChannel = static_cast<ULONG>(-1);
        // Country and channel come from the last record given to RecordTunerChange, not from the
        // frequency request. In FM mode the frequency itself stands in for the channel.
        s->Country = lastChange_.dwCountryCode;
        s->Channel = mode_ == KSPROPERTY_TUNER_MODE_TV ? lastChange_.dwChannel : frequency_;
        r.Returned(sizeof *s);
        return STATUS_SUCCESS;
    }
    case KSPROPERTY_TUNER_STATUS: {
        auto* s = r.As<KSPROPERTY_TUNER_STATUS_S>();
        if (s == nullptr) return STATUS_BUFFER_TOO_SMALL;
        s->CurrentFrequency = frequency_;
        s->SignalStrength = 0;
        // Busy is assumed first, so a missing peripheral or a failed read is reported as not
        // locked.
        s->Busy = 1;
        UCHAR status = 0;
        // The read address is the write address plus 1, as is usual on a two-wire serial bus.
        if (peripheral_ != nullptr && peripheral_->Read(static_cast<UCHAR>(set.bytes[0] + 1), &status, 1) == 0) {
            // The low three bits are an offset around offsetBase, and bit 6 reports lock. With a
            // base of 2, a status of 0x43 gives an offset of 1 and not busy; 0x01 gives -1 and
            // busy.
            s->PLLOffset = static_cast<ULONG>(static_cast<LONG>(status & 7) - set.offsetBase);
            s->Busy = (status & 0x40) == 0 ? 1 : 0;
        }
        r.Returned(sizeof *s);
        return STATUS_SUCCESS;
    }
    default:
        return STATUS_NOT_SUPPORTED;
    }
}

// Does not tune; the record is kept for Get to report.
VOID CTunerProps::RecordTunerChange(const KS_TVTUNER_CHANGE_INFO& record) { lastChange_ = record; }

VOID CTunerProps::OnConfigurationChanged()
{
    if (sets_ == 0) return;
    // Another input may select another parameter set with its own intermediate frequency and band
    // limits, so the same TV frequency has to be programmed again.
    if (chip_->GetVideoInput() != lastConfiguration_ && mode_ == KSPROPERTY_TUNER_MODE_TV) ProgramPll(frequency_);
}

VOID CTunerProps::ApplyOnFirstOpen()
{
    // Goes through TuneCurrentMode rather than ProgramPll, so a saved FM mode also gets its TV
    // step first.
    if (sets_ != 0) TuneCurrentMode();
}

VOID CTunerProps::SaveOnLastClose()
{
    if (sets_ == 0) return;
    chip_->WriteSetting(u"TunerMode", mode_);
    // Both frequencies are saved whatever the mode, so a later change of mode finds its own last
    // value.
    chip_->WriteSetting(u"TunerTVFrequency", tvFrequency_);
    chip_->WriteSetting(u"TunerFMFrequency", fmFrequency_);
}
