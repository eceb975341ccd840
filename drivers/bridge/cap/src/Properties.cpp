/*
 * Implements the property sets that clients use to read and change the bridge chip: picture
 * features, camera control, video control, the bridge's own set and the video decoder. For the
 * sets that keep values, Start takes the chip's ranges or device information and the stored
 * settings, ApplyOnFirstOpen pushes the held values into the chip, and SaveOnLastClose writes them
 * back. In between, Get and Set turn one property request into chip calls and KS status codes.
 * Start must come first, because the other methods use the chip pointer it keeps. Video control is
 * different: it stores nothing and reaches individual streams through its owner.
 */
#include "Properties.h"

#include <algorithm>
#include <cstring>

#include "Serial.h"

namespace {

// Accepts the setting only when ReadSetting reports exactly 4 bytes, the size of a ULONG, so a
// missing or odd-sized value gives the fallback. Negative numbers survive the unsigned storage: -5
// is written as 0xFFFFFFFB and the cast here turns it back into -5.
LONG SettingOr(CAsicBase* chip, PCWSTR name, LONG fallback)
{
    ULONG value = 0;
    return chip->ReadSetting(name, &value) == 4 ? static_cast<LONG>(value) : fallback;
}

// Appends one decimal digit, so n must stay below 10; callers pass 0 to 5. The buffer needs room
// for the name, the digit and the terminator: HorzOffsetIndex with 3 becomes HorzOffsetIndex3, 17
// characters with the terminator, in the callers' 32.
void NumberedName(PWCHAR out, PCWSTR name, ULONG n)
{
    std::size_t i = 0;
    for (; name[i] != 0; ++i) out[i] = name[i];
    out[i++] = static_cast<WCHAR>(u'0' + n);
    out[i] = 0;
}

}  // namespace

// Fills a KS value description made of a stepped range and a default value. The block ends up
// holding pointers to its own fields, and the property items point at it in turn, so it must not
// be moved or copied after this call.
VOID ValueBlock::Describe(LONG minimum, LONG maximum, LONG delta, LONG value)
{
    defaultValue = value;
    stepping.SteppingDelta = static_cast<ULONG>(delta);
    stepping.Reserved = 0;
    stepping.Bounds.SignedMinimum = minimum;
    stepping.Bounds.SignedMaximum = maximum;
    // One stepping entry carries both bounds and the step.
    lists[0].MembersHeader = {KSPROPERTY_MEMBER_RANGES, sizeof(KSPROPERTY_STEPPING_LONG), 1, 0};
    lists[0].Members = &stepping;
    lists[1].MembersHeader = {KSPROPERTY_MEMBER_VALUES, sizeof(LONG), 4, KSPROPERTY_MEMBER_FLAG_DEFAULT};
    lists[1].Members = &defaultValue;
    values.PropTypeSet.Set = KSPROPTYPESETID_General;
    values.PropTypeSet.Id = VT_I4;
    values.PropTypeSet.Flags = 0;
    values.MembersListCount = 2;
    values.MembersList = lists;
}

// ---- picture features ----

VOID CProcAmpProps::Start(CAsicBase* chip)
{
    // Index i means the same feature in the chip's list, in items_ and in blocks_. Set and Get
    // rely on this when they pass Find's result straight to the chip.
    chip_ = chip;
    const BRIDGE_DEVICE_INFO* info = chip->GetDeviceInfo();
    // Features beyond the first 16 are not published, and Find will not know them.
    count_ = std::min<ULONG>(info->Features, 16);
    WCHAR name[32];
    for (ULONG i = 0; i < count_; ++i) {
        const BRIDGE_FEATURE_INFO& f = info->Feature[i];
        const LONG steps = static_cast<LONG>(f.Steps);
        // Steps is a count, so the highest value is one less: 256 steps give the range 0 to 255. A
        // count of zero gives the range 0 to 0 instead of a maximum of -1.
        blocks_[i].Describe(0, steps > 0 ? steps - 1 : 0, 1, static_cast<LONG>(f.DefaultStep));
        items_[i] = PropertyItem(f.Identifier, true, true, sizeof(KSPROPERTY_VIDEOPROCAMP_S), sizeof(KSPROPERTY_VIDEOPROCAMP_S),
                                 &blocks_[i].values, sizeof(ULONG));
        // The default goes in first, so the feature has a value even when no usable 4-byte setting
        // was saved; a saved value then replaces it.
        chip->SetFeatureValue(i, static_cast<LONG>(f.DefaultStep));
        ULONG saved = 0;
        if (chip->ReadSetting(chip->GetFeatureName(i, name), &saved) == 4) chip->SetFeatureValue(i, static_cast<LONG>(saved));
    }
}

// Maps a property id to the feature's index, or -1 when this device did not publish that feature.
// If two features shared an id, the first would answer for both.
LONG CProcAmpProps::Find(ULONG id) const
{
    for (ULONG i = 0; i < count_; ++i) {
        if (items_[i].PropertyId == id) return static_cast<LONG>(i);
    }
    return -1;
}

NTSTATUS CProcAmpProps::Set(const PropertyRequest& r)
{
    const LONG i = Find(r.property.Id);
    auto* s = r.As<KSPROPERTY_VIDEOPROCAMP_S>();
    if (i < 0) return STATUS_NOT_SUPPORTED;
    if (s == nullptr) return STATUS_BUFFER_TOO_SMALL;
    // The chip is asked first. If it refuses the value, the remembered value and flags stay as
    // they were, so Get and the next first open still use the last accepted ones.
    if (chip_->ApplyFeature(static_cast<ULONG>(i), s->Value) != 0) return STATUS_INVALID_PARAMETER;
    chip_->SetFeatureValue(static_cast<ULONG>(i), s->Value);
    blocks_[i].lastFlags = s->Flags;
    return STATUS_SUCCESS;
}

NTSTATUS CProcAmpProps::Get(const PropertyRequest& r)
{
    const LONG i = Find(r.property.Id);
    auto* s = r.As<KSPROPERTY_VIDEOPROCAMP_S>();
    if (i < 0) return STATUS_NOT_SUPPORTED;
    if (s == nullptr) return STATUS_BUFFER_TOO_SMALL;
    s->Value = chip_->GetFeatureValue(static_cast<ULONG>(i));
    // Returns the flags from the last successful Set, while the capabilities below offer manual
    // control only.
    s->Flags = blocks_[i].lastFlags;
    s->Capabilities = KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
    r.Returned(sizeof *s);
    return STATUS_SUCCESS;
}

// Start only records feature values; this is where they are handed to ApplyFeature, one by one. A
// refusal is ignored, so one bad feature does not stop the rest.
VOID CProcAmpProps::ApplyOnFirstOpen()
{
    for (ULONG i = 0; i < count_; ++i) chip_->ApplyFeature(i, chip_->GetFeatureValue(i));
}

VOID CProcAmpProps::SaveOnLastClose() { chip_->SaveFeatures(); }

// ---- camera control ----

VOID CCameraControlProps::Start(CAsicBase* chip)
{
    chip_ = chip;
    LONG minimum = 0, maximum = 0, defaultValue = 0;
    chip->GetZoomRange(&minimum, &maximum, &defaultValue);
    // Zoom moves in steps of 25, while pan and tilt move in steps of 1.
    blocks_[0].Describe(minimum, maximum, 25, defaultValue);
    zoom_ = SettingOr(chip, u"ZoomIndex", defaultValue);
    chip->GetPanRange(&minimum, &maximum, &defaultValue);
    blocks_[1].Describe(minimum, maximum, 1, defaultValue);
    pan_ = SettingOr(chip, u"PanIndex", defaultValue);
    chip->GetTiltRange(&minimum, &maximum, &defaultValue);
    blocks_[2].Describe(minimum, maximum, 1, defaultValue);
    tilt_ = SettingOr(chip, u"TiltIndex", defaultValue);
    // Zoom has to stay first in this table and in blocks_: when pan and tilt are disabled, the set
    // is cut down to its first item.
    static constexpr ULONG kIds[3] = {KSPROPERTY_CAMERACONTROL_ZOOM, KSPROPERTY_CAMERACONTROL_PAN, KSPROPERTY_CAMERACONTROL_TILT};
    for (int i = 0; i < 3; ++i) {
        items_[i] = PropertyItem(kIds[i], true, true, sizeof(KSPROPERTY_CAMERACONTROL_S), sizeof(KSPROPERTY_CAMERACONTROL_S),
                                 &blocks_[i].values, sizeof(ULONG));
    }
    // Preset to zero so that a missing parameter leaves pan and tilt enabled.
    UCHAR panTiltDisable = 0;
    chip->ReadParameter(u"PanTiltDisable", &panTiltDisable, 1);
    count_ = panTiltDisable != 0 ? 1 : 3;
}

// Each position is remembered only after the chip accepts it, so a refused value is never the one
// saved on last close or reapplied on first open.
NTSTATUS CCameraControlProps::Set(const PropertyRequest& r)
{
    auto* s = r.As<KSPROPERTY_CAMERACONTROL_S>();
    if (s == nullptr) return STATUS_BUFFER_TOO_SMALL;
    LONG result = 0;
    switch (r.property.Id) {
    case KSPROPERTY_CAMERACONTROL_PAN:
        result = chip_->SetPan(s->Value);
        if (result == 0) pan_ = s->Value;
        break;
    case KSPROPERTY_CAMERACONTROL_TILT:
        result = chip_->SetTilt(s->Value);
        if (result == 0) tilt_ = s->Value;
        break;
    case KSPROPERTY_CAMERACONTROL_ZOOM:
        result = chip_->SetZoom(s->Value);
        if (result == 0) zoom_ = s->Value;
        break;
    default:
        return STATUS_NOT_SUPPORTED;
    }
    return result != 0 ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
}

// Reads positions from the chip, not from the remembered pan_, tilt_ and zoom_. An unknown id
// still gets flags and a returned size, but the status reports it as unsupported.
NTSTATUS CCameraControlProps::Get(const PropertyRequest& r)
{
    auto* s = r.As<KSPROPERTY_CAMERACONTROL_S>();
    if (s == nullptr) return STATUS_BUFFER_TOO_SMALL;
    NTSTATUS status = STATUS_SUCCESS;
    switch (r.property.Id) {
    case KSPROPERTY_CAMERACONTROL_PAN:
        s->Value = chip_->GetPan();
        break;
    case KSPROPERTY_CAMERACONTROL_TILT:
        s->Value = chip_->GetTilt();
        break;
    case KSPROPERTY_CAMERACONTROL_ZOOM:
        s->Value = chip_->GetZoom();
        break;
    default:
        status = STATUS_NOT_SUPPORTED;
        break;
    }
    s->Flags = KSPROPERTY_CAMERACONTROL_FLAGS_MANUAL;
    s->Capabilities = KSPROPERTY_CAMERACONTROL_FLAGS_MANUAL;
    r.Returned(sizeof *s);
    return status;
}

VOID CCameraControlProps::ApplyOnFirstOpen()
{
    chip_->SetZoom(zoom_);
    chip_->SetPan(pan_);
    chip_->SetTilt(tilt_);
}

// Saves the last accepted positions under the same names that Start reads; renaming one here alone
// would lose the saved position.
VOID CCameraControlProps::SaveOnLastClose()
{
    chip_->WriteSetting(u"ZoomIndex", static_cast<ULONG>(zoom_));
    chip_->WriteSetting(u"PanIndex", static_cast<ULONG>(pan_));
    chip_->WriteSetting(u"TiltIndex", static_cast<ULONG>(tilt_));
}

// ---- video control ----

const KSPROPERTY_ITEM* CVideoControlProps::Items()
{
    // The two flags say whether an item can be read and written, and they must match the cases in
    // Get and Set. FRAME_RATES has a minimum data size of 0 so that a client can send an empty
    // buffer to learn the size it needs.
    static const KSPROPERTY_ITEM items[4] = {
        PropertyItem(KSPROPERTY_VIDEOCONTROL_CAPS, true, false, 32, 32),
        PropertyItem(KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE, true, false, 56, 56),
        PropertyItem(KSPROPERTY_VIDEOCONTROL_FRAME_RATES, true, false, 40, 0),
        PropertyItem(KSPROPERTY_VIDEOCONTROL_MODE, true, true, 32, 32),
    };
    return items;
}

VOID CVideoControlProps::Start(CPropertyOwner* owner, CAsicBase* chip)
{
    owner_ = owner;
    chip_ = chip;
}

// Gives the selected input's highest frame rate, or 0 when there is no device information or the
// input index is out of range. Callers must handle 0, since they divide by the rate or count up to
// it.
ULONG CVideoControlProps::CurrentMaxRate() const
{
    const BRIDGE_DEVICE_INFO* info = chip_->GetDeviceInfo();
    const LONG input = chip_->GetVideoInput();
    if (info == nullptr || input < 0 || static_cast<ULONG>(input) >= info->VideoInputs) return 0;
    return info->Input[input].MaxFrameRate;
}

NTSTATUS CVideoControlProps::Get(const PropertyRequest& r)
{
    switch (r.property.Id) {
    case KSPROPERTY_VIDEOCONTROL_CAPS: {
        auto* s = r.As<KSPROPERTY_VIDEOCONTROL_CAPS_S>();
        if (s == nullptr) return STATUS_BUFFER_TOO_SMALL;
        // The client supplies the stream index, so a null stream means there is none at that index
        // and must be checked before use.
        CBridgeStream* stream = owner_->StreamAt(s->StreamIndex);
        if (stream == nullptr) return STATUS_NOT_SUPPORTED;
        s->VideoControlCaps = stream->GetVideoControlCaps();
        r.Returned(sizeof *s);
        return STATUS_SUCCESS;
    }
    case KSPROPERTY_VIDEOCONTROL_MODE: {
        auto* s = r.As<KSPROPERTY_VIDEOCONTROL_MODE_S>();
        if (s == nullptr) return STATUS_BUFFER_TOO_SMALL;
        CBridgeStream* stream = owner_->StreamAt(s->StreamIndex);
        if (stream == nullptr) return STATUS_NOT_SUPPORTED;
        s->Mode = static_cast<LONG>(stream->GetVideoControlMode());
        r.Returned(sizeof *s);
        return STATUS_SUCCESS;
    }
    case KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE: {
        auto* s = r.As<KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S>();
        if (s == nullptr) return STATUS_BUFFER_TOO_SMALL;
        const ULONG rate = CurrentMaxRate();
        s->CurrentActualFrameRate = 0;
        // Converts frames per second into a frame interval in 100 ns units: 30 gives 333333. A
        // rate of 0 reports 0 and avoids dividing by zero.
        s->CurrentMaxAvailableFrameRate = rate != 0 ? 10000000 / rate : 0;
        r.Returned(sizeof *s);
        return STATUS_SUCCESS;
    }
    case KSPROPERTY_VIDEOCONTROL_FRAME_RATES: {
        const ULONG n = CurrentMaxRate();
        // One 8-byte interval for every whole rate from 1 to n, after the 8-byte KSMULTIPLE_ITEM
        // header. A top rate of 30 needs 248 bytes; a rate of 0 gives the header alone.
        const ULONG size = 8 * n + 8;
        // A size query: the client sends an empty buffer, gets the needed size with
        // STATUS_BUFFER_OVERFLOW, then asks again with enough room.
        if (r.size == 0) {
            r.Returned(size);
            return STATUS_BUFFER_OVERFLOW;
        }
        if (r.size < size) return STATUS_BUFFER_TOO_SMALL;
        auto* list = static_cast<KSMULTIPLE_ITEM*>(r.data);
        list->Size = size;
        list->Count = n;
        auto* intervals = reinterpret_cast<LONGLONG*>(list + 1);
        // Slot k - 1 holds the interval for k frames per second, so the list runs from 10000000 at
        // 1 fps down to the shortest interval at the top rate.
        for (ULONG k = 1; k <= n; ++k) intervals[k - 1] = 10000000 / static_cast<LONGLONG>(k);
        r.Returned(size);
        return STATUS_SUCCESS;
    }
    default:
        return STATUS_NOT_SUPPORTED;
    }
}

// Only the mode can be written. It goes to the stream the client named, and pins may override
// SetVideoControlMode, as the still and raw pins do.
NTSTATUS CVideoControlProps::Set(const PropertyRequest& r)
{
    if (r.property.Id != KSPROPERTY_VIDEOCONTROL_MODE) return STATUS_NOT_SUPPORTED;
    auto* s = r.As<KSPROPERTY_VIDEOCONTROL_MODE_S>();
    if (s == nullptr) return STATUS_BUFFER_TOO_SMALL;
    CBridgeStream* stream = owner_->StreamAt(s->StreamIndex);
    if (stream == nullptr) return STATUS_NOT_SUPPORTED;
    stream->SetVideoControlMode(static_cast<ULONG>(s->Mode));
    return STATUS_SUCCESS;
}

// ---- the bridge's own set ----

const KSPROPERTY_ITEM* CBridgeDeviceProps::Items()
{
    static const KSPROPERTY_ITEM items[11] = {
        PropertyItem(KSPROPERTY_BRIDGE_DEVICEINFO, true, false, 536, 536),
        PropertyItem(KSPROPERTY_BRIDGE_MAXALTERNATE, true, true, 32, 32),
        PropertyItem(KSPROPERTY_BRIDGE_ALTERNATE, true, false, 32, 32),
        PropertyItem(KSPROPERTY_BRIDGE_VIDEOINPUT, true, true, 32, 32),
        PropertyItem(KSPROPERTY_BRIDGE_HORZOFFSET, true, true, 32, 32),
        PropertyItem(KSPROPERTY_BRIDGE_VERTOFFSET, true, true, 32, 32),
        PropertyItem(KSPROPERTY_BRIDGE_STILLTRIGGER, false, true, 32, 32),
        PropertyItem(KSPROPERTY_BRIDGE_REGISTERSELECT, false, true, 32, 32),
        PropertyItem(KSPROPERTY_BRIDGE_REGISTERDATA, true, true, 32, 32),
        PropertyItem(KSPROPERTY_BRIDGE_SERIALSELECT, false, true, 32, 32),
        PropertyItem(KSPROPERTY_BRIDGE_SERIALDATA, true, true, 32, 32),
    };
    return items;
}

VOID CBridgeDeviceProps::Start(CAsicBase* chip)
{
    chip_ = chip;
    Refresh();
    const BRIDGE_DEVICE_INFO* info = chip->GetDeviceInfo();
    WCHAR name[32];
    // Each input keeps its own pair of offsets, for at most six inputs. Without a saved setting,
    // an input starts from the defaults in its device information.
    for (ULONG n = 0; n < info->VideoInputs && n < 6; ++n) {
        NumberedName(name, u"HorzOffsetIndex", n);
        horzIndex_[n] = static_cast<ULONG>(SettingOr(chip, name, static_cast<LONG>(info->Input[n].HorzOffsetDefault)));
        NumberedName(name, u"VertOffsetIndex", n);
        vertIndex_[n] = static_cast<ULONG>(SettingOr(chip, name, static_cast<LONG>(info->Input[n].VertOffsetDefault)));
    }
    maxAlternate_ = static_cast<ULONG>(SettingOr(chip, u"MaxAlternate", static_cast<LONG>(chip->GetMaxAlternate())));
    // -1 marks the offsets as not yet sent to the chip. The first Get, Set or ApplyOnFirstOpen
    // loads them, once the selected input can be asked for.
    configuration_ = -1;
}

// Caches the chip's register and peripheral interfaces. Either may be null, and the data requests
// check for that before using them.
VOID CBridgeDeviceProps::Refresh()
{
    registers_ = chip_->GetRegisterAccess();
    peripheral_ = chip_->GetPeripheral();
}

// Sends the selected input's remembered offsets to the chip and records which input they belong
// to. Call it after every input change made here, or the chip would keep the previous input's
// offsets. An index outside 0 to 5 leaves the chip's offsets alone, and a negative one makes the
// next request try again.
VOID CBridgeDeviceProps::LoadOffsetIndexes()
{
    configuration_ = chip_->GetVideoInput();
    if (configuration_ < 0 || configuration_ >= 6) return;
    chip_->SetHorzOffsetIndex(horzIndex_[configuration_]);
    chip_->SetVertOffsetIndex(vertIndex_[configuration_]);
}

NTSTATUS CBridgeDeviceProps::Get(const PropertyRequest& r)
{
    if (configuration_ < 0) LoadOffsetIndexes();
    if (r.property.Id == KSPROPERTY_BRIDGE_DEVICEINFO) {
        auto* s = r.As<KSPROPERTY_BRIDGE_DEVICEINFO_S>();
        if (s == nullptr) return STATUS_BUFFER_TOO_SMALL;
        // Clearing first means that words beyond the end of BRIDGE_DEVICE_INFO reach the client as
        // zero and not as leftover data. That structure must keep fitting in Words, because the
        // copy uses its full size.
        std::memset(s->Words, 0, sizeof s->Words);
        std::memcpy(s->Words, chip_->GetDeviceInfo(), sizeof(BRIDGE_DEVICE_INFO));
        r.Returned(sizeof *s);
        return STATUS_SUCCESS;
    }
    auto* s = r.As<KSPROPERTY_BRIDGE_S>();
    if (s == nullptr) return STATUS_BUFFER_TOO_SMALL;
    // Falls back to input 0's offsets when no valid input is recorded, which keeps the array index
    // in range.
    const LONG config = configuration_ >= 0 && configuration_ < 6 ? configuration_ : 0;
    auto* bytes = reinterpret_cast<PUCHAR>(s->Value);
    // The bytes left after the KSPROPERTY header: a 32-byte request leaves 8. The subtraction
    // cannot wrap, because a request too small for the structure has already been turned away.
    const ULONG room = r.size - sizeof(KSPROPERTY);
    LONG result = 0;
    switch (r.property.Id) {
    case KSPROPERTY_BRIDGE_MAXALTERNATE:
        s->Value[0] = chip_->GetMaxAlternate();
        break;
    case KSPROPERTY_BRIDGE_ALTERNATE:
        s->Value[0] = chip_->GetAlternateSetting();
        break;
    case KSPROPERTY_BRIDGE_VIDEOINPUT:
        s->Value[0] = static_cast<ULONG>(chip_->GetVideoInput());
        break;
    case KSPROPERTY_BRIDGE_HORZOFFSET:
        s->Value[0] = horzIndex_[config];
        break;
    case KSPROPERTY_BRIDGE_VERTOFFSET:
        s->Value[0] = vertIndex_[config];
        break;
    case KSPROPERTY_BRIDGE_REGISTERDATA:
        // The bytes land in the request's own data words, never beyond.
        if (registerCount_ > room) return STATUS_INVALID_PARAMETER;
        result = registers_ != nullptr ? registers_->ReadRegisters(register_, bytes, registerCount_) : STATUS_NOT_SUPPORTED;
        break;
    case KSPROPERTY_BRIDGE_SERIALDATA:
        if (peripheral_ == nullptr) return STATUS_NOT_SUPPORTED;
        if (serialCount_ > room) return STATUS_INVALID_PARAMETER;
        result = peripheral_->Read(serialAddress_, bytes, serialCount_);
        break;
    default:
        return STATUS_NOT_SUPPORTED;
    }
    r.Returned(sizeof *s);
    // Any negative result becomes STATUS_UNSUCCESSFUL, including the one set when there is no
    // register access.
    return result < 0 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

// Register and serial access take two requests: a select stores the address and byte count, then a
// data request uses them. The selection stays until the next select, so the same place can be read
// or written again.
NTSTATUS CBridgeDeviceProps::Set(const PropertyRequest& r)
{
    if (configuration_ < 0) LoadOffsetIndexes();
    auto* s = r.As<KSPROPERTY_BRIDGE_S>();
    if (s == nullptr) return STATUS_BUFFER_TOO_SMALL;
    const ULONG value = s->Value[0];
    const LONG config = configuration_ >= 0 && configuration_ < 6 ? configuration_ : 0;
    auto* bytes = reinterpret_cast<PUCHAR>(s->Value);
    const ULONG room = r.size - sizeof(KSPROPERTY);
    LONG result = 0;
    switch (r.property.Id) {
    case KSPROPERTY_BRIDGE_MAXALTERNATE:
        // The limit is remembered, and later saved, only if the chip accepts it.
        if (chip_->SetMaxAlternate(value) != 0) return STATUS_INVALID_PARAMETER;
        maxAlternate_ = value;
        return STATUS_SUCCESS;
    case KSPROPERTY_BRIDGE_VIDEOINPUT:
        if (chip_->SelectVideoInput(value) != 0) return STATUS_INVALID_PARAMETER;
        // The offsets belong to an input, so the new input's own pair must replace the old one's.
        LoadOffsetIndexes();
        return STATUS_SUCCESS;
    case KSPROPERTY_BRIDGE_HORZOFFSET:
        if (chip_->SetHorzOffsetIndex(value) != 0) return STATUS_INVALID_PARAMETER;
        horzIndex_[config] = value;
        return STATUS_SUCCESS;
    case KSPROPERTY_BRIDGE_VERTOFFSET:
        if (chip_->SetVertOffsetIndex(value) != 0) return STATUS_INVALID_PARAMETER;
        vertIndex_[config] = value;
        return STATUS_SUCCESS;
    case KSPROPERTY_BRIDGE_STILLTRIGGER:
        chip_->TakeStill();
        return STATUS_SUCCESS;
    case KSPROPERTY_BRIDGE_REGISTERSELECT:
        // The count is stored unchecked here, because the size that limits it is that of the later
        // data request. Both register paths compare it with their room before touching any bytes.
        register_ = s->Value[0];
        registerCount_ = s->Value[1];
        return STATUS_SUCCESS;
    case KSPROPERTY_BRIDGE_REGISTERDATA:
        if (registerCount_ > room) return STATUS_INVALID_PARAMETER;
        result = registers_ != nullptr ? registers_->WriteRegisters(register_, bytes, registerCount_) : STATUS_NOT_SUPPORTED;
        return result < 0 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
    case KSPROPERTY_BRIDGE_SERIALSELECT:
        // Only the low 8 bits are kept as the address: 0x1A0 selects 0xA0.
        serialAddress_ = static_cast<UCHAR>(s->Value[0] & 0xFF);
        serialCount_ = s->Value[1];
        return STATUS_SUCCESS;
    case KSPROPERTY_BRIDGE_SERIALDATA:
        if (peripheral_ == nullptr) return STATUS_NOT_SUPPORTED;
        // The count the client chose must fit the bytes it gave.
        if (serialCount_ > room) return STATUS_INVALID_PARAMETER;
        result = peripheral_->Write(serialAddress_, bytes, serialCount_);
        return result < 0 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
    default:
        return STATUS_NOT_SUPPORTED;
    }
}

VOID CBridgeDeviceProps::ApplyOnFirstOpen()
{
    LoadOffsetIndexes();
    chip_->SetMaxAlternate(maxAlternate_);
}

// Uses the same names and the same limit of six inputs as Start, so every value written here is
// found again on the next start.
VOID CBridgeDeviceProps::SaveOnLastClose()
{
    const BRIDGE_DEVICE_INFO* info = chip_->GetDeviceInfo();
    WCHAR name[32];
    for (ULONG n = 0; n < info->VideoInputs && n < 6; ++n) {
        NumberedName(name, u"HorzOffsetIndex", n);
        chip_->WriteSetting(name, horzIndex_[n]);
        NumberedName(name, u"VertOffsetIndex", n);
        chip_->WriteSetting(name, vertIndex_[n]);
    }
    chip_->WriteSetting(u"MaxAlternate", maxAlternate_);
}

// ---- the video decoder ----

const KSPROPERTY_ITEM* CVideoDecoderProps::Items()
{
    static const KSPROPERTY_ITEM items[3] = {
        PropertyItem(KSPROPERTY_VIDEODECODER_CAPS, true, false, 40, 40),
        PropertyItem(KSPROPERTY_VIDEODECODER_STANDARD, true, true, 32, 32),
        PropertyItem(KSPROPERTY_VIDEODECODER_STATUS, true, false, 32, 32),
    };
    return items;
}

// supported_ joins the standards of all inputs, up to six. current_ holds an input index, not a
// standard, despite the name of the setting it comes from.
VOID CVideoDecoderProps::Start(CAsicBase* chip)
{
    chip_ = chip;
    const BRIDGE_DEVICE_INFO* info = chip->GetDeviceInfo();
    supported_ = 0;
    for (ULONG n = 0; n < info->VideoInputs && n < 6; ++n) supported_ |= info->Input[n].StandardsMask;
    current_ = static_cast<ULONG>(SettingOr(chip, u"VideoStandardIndex", 0));
}

// A standard is chosen by switching to an input that offers it. Inputs are tried in order, and one
// must have every requested bit and be accepted by the chip. With masks 0x7 and 0x70, a request
// for 0x10 picks input 1, while 0x11 fits neither and fails.
NTSTATUS CVideoDecoderProps::Set(const PropertyRequest& r)
{
    if (r.property.Id != KSPROPERTY_VIDEODECODER_STANDARD) return STATUS_NOT_SUPPORTED;
    auto* s = r.As<KSPROPERTY_VIDEODECODER_S>();
    if (s == nullptr) return STATUS_BUFFER_TOO_SMALL;
    const BRIDGE_DEVICE_INFO* info = chip_->GetDeviceInfo();
    for (ULONG n = 0; n < info->VideoInputs && n < 6; ++n) {
        if ((info->Input[n].StandardsMask & s->Value) == s->Value && chip_->SelectVideoInput(n) == 0) {
            current_ = n;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS CVideoDecoderProps::Get(const PropertyRequest& r)
{
    const BRIDGE_DEVICE_INFO* info = chip_->GetDeviceInfo();
    const LONG input = chip_->GetVideoInput();
    // An input index out of range yields an empty mask, which Get then reports as no standard.
    const ULONG mask = input >= 0 && static_cast<ULONG>(input) < info->VideoInputs ? info->Input[input].StandardsMask : 0;
    switch (r.property.Id) {
    case KSPROPERTY_VIDEODECODER_CAPS: {
        auto* s = r.As<KSPROPERTY_VIDEODECODER_CAPS_S>();
        if (s == nullptr) return STATUS_BUFFER_TOO_SMALL;
        s->StandardsSupported = supported_;
        s->Capabilities = 4;
        s->SettlingTime = 10;
        s->HSyncPerVSync = 6;
        r.Returned(sizeof *s);
        return STATUS_SUCCESS;
    }
    case KSPROPERTY_VIDEODECODER_STANDARD: {
        auto* s = r.As<KSPROPERTY_VIDEODECODER_S>();
        if (s == nullptr) return STATUS_BUFFER_TOO_SMALL;
        // Reports everything the selected input supports, which may be more bits than the client
        // asked for in Set.
        s->Value = mask;
        r.Returned(sizeof *s);
        return STATUS_SUCCESS;
    }
    case KSPROPERTY_VIDEODECODER_STATUS: {
        auto* s = r.As<KSPROPERTY_VIDEODECODER_STATUS_S>();
        if (s == nullptr) return STATUS_BUFFER_TOO_SMALL;
        LONG lines = chip_->DetectVideoStandard();
        // When the chip returns -1, the line count is taken from the input's mask: none for an
        // empty mask, 525 if any of the low three bits is set, otherwise 625. A mask of 0x10
        // therefore gives 625.
        if (lines == -1) lines = mask == 0 ? 0 : (mask & 7) != 0 ? 525 : 625;
        // Other negative results become 0 lines, and the signal counts as locked only when the
        // line count is above zero.
        s->NumberOfLines = static_cast<ULONG>(lines < 0 ? 0 : lines);
        s->SignalLocked = lines > 0 ? 1 : 0;
        r.Returned(sizeof *s);
        return STATUS_SUCCESS;
    }
    default:
        return STATUS_NOT_SUPPORTED;
    }
}

// Selects the remembered input again; current_ changes only when Set succeeds, so this is the last
// input chosen through this set, or the one saved earlier.
VOID CVideoDecoderProps::ApplyOnFirstOpen() { chip_->SelectVideoInput(current_); }

VOID CVideoDecoderProps::SaveOnLastClose() { chip_->WriteSetting(u"VideoStandardIndex", current_); }
