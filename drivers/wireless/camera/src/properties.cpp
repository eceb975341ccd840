// The device's property sets: the picture controls, the video controls
// (still trigger, frame rates) and the camera's own set (raw vendor
// requests, register access, driver switches, settings by index, the still
// button and the snapshot trigger).
#include <cstddef>
#include <cstring>

#include "camera.h"
#include "custom_property.h"
#include "kernel/probe.h"
#include "registry.h"

namespace {

// ---- the declarations given to the stream class ----

struct ControlValues {
    // The stepping and default value that lists and values point at, kept in the same struct so
    // that they live exactly as long as the pointers to them.
    KSPROPERTY_STEPPING_LONG stepping;
    LONG defaultValue;
    KSPROPERTY_MEMBERSLIST lists[2];
    KSPROPERTY_VALUES values;
};

// Builds a control's description from the inside out: the range and the default first, then two
// member lists pointing at them, then the values header pointing at the lists. The pointers lead
// back into v itself, so v must already be at its final address. A copy of it would still point
// into the old one.
void MakeValues(ControlValues& v, ULONG delta, LONG minimum, LONG maximum, LONG defaultValue)
{
    v.stepping = {};
    v.stepping.SteppingDelta = delta;
    v.stepping.Bounds.SignedMinimum = minimum;
    v.stepping.Bounds.SignedMaximum = maximum;
    v.defaultValue = defaultValue;
    // Each list describes one member: this one the stepped range, the next one a single LONG,
    // which the DEFAULT flag marks as the control's default and not as one more allowed value.
    v.lists[0] = {{KSPROPERTY_MEMBER_STEPPEDRANGES, sizeof(KSPROPERTY_STEPPING_LONG), 1, 0}, &v.stepping};
    v.lists[1] = {{KSPROPERTY_MEMBER_VALUES, sizeof(LONG), 1, KSPROPERTY_MEMBER_FLAG_DEFAULT}, &v.defaultValue};
    v.values = {};
    v.values.PropTypeSet.Set = KSPROPTYPESETID_General;
    v.values.PropTypeSet.Id = VT_I4;
    // Must match the length of lists, since a reader of the description walks that many entries
    // from MembersList.
    v.values.MembersListCount = 2;
    v.values.MembersList = v.lists;
}

// Builds one entry of a property table. minProperty is the least input size and minData the least
// data size for the request. Most handlers below cast PropertyInfo straight to their structure
// without testing its length, so these minimums must stay at least as large as the structures the
// handlers touch. A null values means no range is described.
KSPROPERTY_ITEM Item(ULONG id, bool get, bool set, ULONG minProperty, ULONG minData, const KSPROPERTY_VALUES* values)
{
    KSPROPERTY_ITEM item{};
    item.PropertyId = id;
    item.GetSupported = get;
    item.SetSupported = set;
    item.MinProperty = minProperty;
    item.MinData = minData;
    item.Values = values;
    return item;
}

// The picture controls' defaults lie inside their ranges and are the
// values the driver itself starts from (its registry defaults).
struct Declarations {
    // The items in the arrays below hold pointers to the values inside these members, so a
    // Declarations object must stay where it was constructed. TheDeclarations keeps the single
    // instance and hands it out by reference for that reason.
    ControlValues brightness, sharpness, saturation, contrast, hue, whiteBalance, custom;
    // The lengths of these three arrays are repeated as the counts in gCamDevicePropertySets. An
    // entry added here needs both changed.
    KSPROPERTY_ITEM procAmp[6];
    KSPROPERTY_ITEM videoControl[4];
    KSPROPERTY_ITEM camera[8];

    Declarations()
    {
        MakeValues(brightness, 128, 0, 255, 20);
        MakeValues(sharpness, 100, 0, 255, 0);
        MakeValues(saturation, 64, 0, 255, 50);
        MakeValues(contrast, 71, 0, 255, 20);
        MakeValues(hue, 0, 0, 255, 0);
        MakeValues(whiteBalance, 11, 0, 372, 253);
        MakeValues(custom, 1, 0, 255, 0);
        const ULONG amp = sizeof(KSPROPERTY_VIDEOPROCAMP_S);
        procAmp[0] = Item(KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, true, true, amp, amp, &brightness.values);
        procAmp[1] = Item(KSPROPERTY_VIDEOPROCAMP_SHARPNESS, true, true, amp, amp, &sharpness.values);
        procAmp[2] = Item(KSPROPERTY_VIDEOPROCAMP_SATURATION, true, true, amp, amp, &saturation.values);
        procAmp[3] = Item(KSPROPERTY_VIDEOPROCAMP_CONTRAST, true, true, amp, amp, &contrast.values);
        procAmp[4] = Item(KSPROPERTY_VIDEOPROCAMP_HUE, true, true, amp, amp, &hue.values);
        procAmp[5] = Item(KSPROPERTY_VIDEOPROCAMP_WHITEBALANCE, true, true, amp, amp, &whiteBalance.values);
        videoControl[0] = Item(KSPROPERTY_VIDEOCONTROL_CAPS, true, false, sizeof(KSPROPERTY_VIDEOCONTROL_CAPS_S),
                               sizeof(KSPROPERTY_VIDEOCONTROL_CAPS_S), nullptr);
        videoControl[1] = Item(KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE, true, false,
                               sizeof(KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S),
                               sizeof(KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S), nullptr);
        // The minimum data size is 0 here, because the handler answers a request with an empty
        // buffer by giving the size the caller must allocate. A larger minimum would stand in the
        // way of that query.
        videoControl[2] = Item(KSPROPERTY_VIDEOCONTROL_FRAME_RATES, true, false,
                               sizeof(KSPROPERTY_VIDEOCONTROL_FRAME_RATES_S), 0, nullptr);
        videoControl[3] = Item(KSPROPERTY_VIDEOCONTROL_MODE, true, true, sizeof(KSPROPERTY_VIDEOCONTROL_MODE_S),
                               sizeof(KSPROPERTY_VIDEOCONTROL_MODE_S), nullptr);
        const ULONG record = sizeof(QN_CAMERA_PROPERTY);
        ULONG n = 0;
        // The running index n spans both loops: the first fills slots 0 to 4 with ids that share
        // the custom range, the second fills slots 5 to 7 with ids that describe no range.
        // Together they use up the array exactly.
        for (ULONG id : {1u, 2u, 7u, 8u, 3u}) camera[n++] = Item(id, true, true, record, record, &custom.values);
        for (ULONG id : {4u, 5u, 6u}) camera[n++] = Item(id, true, true, record, record, nullptr);
    }
};

const Declarations& TheDeclarations()
{
    // Built on the first call, so the initialiser of gCamDevicePropertySets finds it complete
    // whatever the order of static initialisation, and the addresses it takes stay valid for as
    // long as the driver is loaded.
    static const Declarations declarations;
    return declarations;
}

// ---- picture controls ----

struct DecoderRegister {
    // Register number in the decoder's own address space, passed to CamWriteSensorReg.
    UCHAR reg;
    bool flipLowByte;  // unsigned 0..255 to the decoder's signed form
};

// [setting][decoder]: brightness, contrast, saturation, hue; SA7113, TVP5150.
const DecoderRegister kDecoderRegisters[4][2] = {
    {{0x0A, false}, {0x09, false}},
    {{0x0B, true}, {0x0C, false}},
    {{0x0C, true}, {0x0A, false}},
    {{0x0D, true}, {0x0B, true}},
};

// The values are the row numbers of kDecoderRegisters, so a change of order here must be made in
// that table too.
enum PictureSetting { kBrightness = 0, kContrast = 1, kSaturation = 2, kHue = 3 };

// Gives the address of the stored value, so SetPicture can update any of the four settings through
// one path. Hue is reached through the default label, which means a new enumerator without its own
// case would also land on hue.
LONG* SettingField(PCAMERA_CONTEXT context, PictureSetting setting)
{
    switch (setting) {
    case kBrightness:
        return &context->Settings.Brightness;
    case kContrast:
        return &context->Settings.Contrast;
    case kSaturation:
        return &context->Settings.Saturation;
    default:
        return &context->Settings.Hue;
    }
}

// Shared by the standard picture controls and by CamSensorSettingByIndex. The new value is kept in
// Settings first, whatever the sensor, so later reads return it. Only a TV decoder then also gets
// a register write.
VOID SetPicture(PCAMERA_CONTEXT context, PictureSetting setting, LONG value)
{
    *SettingField(context, setting) = value;
    // For other sensors the stored value is the whole effect of this call.
    if (!CamIsTvDecoder(context->SensorType)) return;
    // Column 0 is the SA7113. Every other type that CamIsTvDecoder accepts uses column 1.
    const DecoderRegister& r = kDecoderRegisters[setting][context->SensorType == CAM_SENSOR_SA7113 ? 0 : 1];
    ULONG v = static_cast<ULONG>(value);
    // Adds 0x80 to the low byte, dropping the carry, and leaves the higher bits alone. This moves
    // the middle of the unsigned range to zero: 128 becomes 0x00, 0 becomes 0x80 (-128 as a signed
    // byte) and 255 becomes 0x7F (+127).
    if (r.flipLowByte) v = (v & ~0xFFu) | ((v + 0x80) & 0xFF);
    CamWriteSensorReg(context, r.reg, static_cast<USHORT>(v));
}

// Maps a property id to a row of the register table. On false, *setting is left unwritten, so the
// caller must test the result before using it.
bool ProcAmpSetting(ULONG id, PictureSetting* setting)
{
    switch (id) {
    case KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS:
        *setting = kBrightness;
        return true;
    case KSPROPERTY_VIDEOPROCAMP_CONTRAST:
        *setting = kContrast;
        return true;
    case KSPROPERTY_VIDEOPROCAMP_SATURATION:
        *setting = kSaturation;
        return true;
    case KSPROPERTY_VIDEOPROCAMP_HUE:
        *setting = kHue;
        return true;
    default:
        return false;
    }
}

// Answers from the values stored in Settings and does not touch the hardware. An unknown id
// returns before the output buffer is written.
NTSTATUS CamGetProcAmp(PCAMERA_CONTEXT context, PSTREAM_PROPERTY_DESCRIPTOR info, PULONG returned)
{
    LONG value;
    switch (info->Property->Id) {
    case KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS:
        value = context->Settings.Brightness;
        break;
    case KSPROPERTY_VIDEOPROCAMP_CONTRAST:
        value = context->Settings.Contrast;
        break;
    case KSPROPERTY_VIDEOPROCAMP_HUE:
        value = context->Settings.Hue;
        break;
    case KSPROPERTY_VIDEOPROCAMP_SATURATION:
        value = context->Settings.Saturation;
        break;
    case KSPROPERTY_VIDEOPROCAMP_SHARPNESS:
        value = context->Settings.Sharpness;
        break;
    case KSPROPERTY_VIDEOPROCAMP_WHITEBALANCE:
        value = context->Settings.WhiteBalance;
        break;
    default:
        return STATUS_NOT_SUPPORTED;
    }
    auto* out = static_cast<KSPROPERTY_VIDEOPROCAMP_S*>(info->PropertyInfo);
    // The structure starts with the property header, which is cleared along with the rest. The
    // reply therefore carries just the value, the flags and the capabilities.
    RtlZeroMemory(out, sizeof *out);
    out->Value = value;
    out->Flags = KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
    out->Capabilities = KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
    *returned = sizeof *out;
    return STATUS_SUCCESS;
}

NTSTATUS CamSetProcAmp(PCAMERA_CONTEXT context, PSTREAM_PROPERTY_DESCRIPTOR info, PULONG returned)
{
    PictureSetting setting;
    // The id is checked before the data is read, so a control without a table row changes nothing.
    if (!ProcAmpSetting(info->Property->Id, &setting)) return STATUS_NOT_SUPPORTED;
    const LONG value = static_cast<const KSPROPERTY_VIDEOPROCAMP_S*>(info->PropertyInfo)->Value;
    // Every control's range is 0..255.
    if (value < 0 || value > 255) return STATUS_INVALID_PARAMETER;
    // Stores the value and, on a TV decoder, writes it to the chip as well. The result of that
    // register write is not reported back, so the request succeeds once the value is in range.
    SetPicture(context, setting, value);
    *returned = sizeof(KSPROPERTY_VIDEOPROCAMP_S);
    return STATUS_SUCCESS;
}

// ---- video controls ----

ULONG StreamIndexOf(PSTREAM_PROPERTY_DESCRIPTOR info)
{
    // The stream index is the ULONG right behind the KSPROPERTY header: with a 24-byte header the
    // input must have at least 28 bytes. A shorter request counts as stream 0, the video pin.
    if (info->PropertyInputSize < sizeof(KSPROPERTY) + sizeof(ULONG)) return 0;
    return *reinterpret_cast<const ULONG*>(reinterpret_cast<const UCHAR*>(info->Property) + sizeof(KSPROPERTY));
}

// Stream 1 is the still pin, as in the frame pipeline. Each case sets *returned to the bytes it
// wrote. The frame rate list is the exception, since it also reports a size without writing
// anything.
NTSTATUS CamGetVideoControl(PCAMERA_CONTEXT context, PSTREAM_PROPERTY_DESCRIPTOR info, PULONG returned)
{
    const ULONG stream = StreamIndexOf(info);
    switch (info->Property->Id) {
    case KSPROPERTY_VIDEOCONTROL_CAPS: {
        // Triggers exist on the still pin alone, so capabilities are refused for any other stream.
        if (stream != 1) return STATUS_NOT_SUPPORTED;
        auto* out = static_cast<KSPROPERTY_VIDEOCONTROL_CAPS_S*>(info->PropertyInfo);
        out->StreamIndex = stream;
        out->VideoControlCaps = KS_VideoControlFlag_ExternalTriggerEnable | KS_VideoControlFlag_Trigger;
        *returned = sizeof *out;
        return STATUS_SUCCESS;
    }
    case KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE: {
        auto* out = static_cast<KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S*>(info->PropertyInfo);
        out->StreamIndex = stream;
        if (stream == 1) {
            // Rates are given as frame intervals in units of 100 ns, so 10,000,000 is one frame a
            // second. The 100,000 given below for the other streams is 10 ms.
            out->CurrentActualFrameRate = 10000000;
            out->CurrentMaxAvailableFrameRate = 10000000;
        } else {
            out->CurrentActualFrameRate = context->CaptureFrameInterval;
            out->CurrentMaxAvailableFrameRate = 100000;
        }
        *returned = sizeof *out;
        return STATUS_SUCCESS;
    }
    case KSPROPERTY_VIDEOCONTROL_FRAME_RATES: {
        // Dimensions lies beyond the plain property header, so the full request structure must be
        // present before it is read.
        if (info->PropertyInputSize < sizeof(KSPROPERTY_VIDEOCONTROL_FRAME_RATES_S)) return STATUS_INVALID_PARAMETER;
        const auto* request = reinterpret_cast<const KSPROPERTY_VIDEOCONTROL_FRAME_RATES_S*>(info->Property);
        // Intervals in 100 ns units: about 30, 15 and 6 frames a second.
        static const LONGLONG kRates[3] = {333333, 666666, 1666666};
        const bool small = request->Dimensions.cx <= 800;
        const ULONG count = small ? 3 : 2;
        // Pictures wider than 800 skip the first entry, the fastest rate. A width of 640 gets all
        // three, while 1280 gets only 666666 and 1666666.
        const LONGLONG* rates = small ? kRates : kRates + 1;
        // The header's size counts the items only.
        const ULONG needed = static_cast<ULONG>(sizeof(KSMULTIPLE_ITEM) + count * sizeof(LONGLONG));
        *returned = needed;
        // An empty output buffer is a question about size: *returned keeps the needed bytes, and
        // the overflow status tells the caller to come back with a buffer. With the 8-byte header
        // that is 32 bytes for three rates and 24 for two.
        if (info->PropertyOutputSize == 0) return STATUS_BUFFER_OVERFLOW;
        if (info->PropertyOutputSize < needed) {
            *returned = 0;
            return STATUS_BUFFER_TOO_SMALL;
        }
        auto* out = static_cast<PUCHAR>(info->PropertyInfo);
        KSMULTIPLE_ITEM header{static_cast<ULONG>(count * sizeof(LONGLONG)), count};
        std::memcpy(out, &header, sizeof header);
        std::memcpy(out + sizeof header, rates, count * sizeof(LONGLONG));
        return STATUS_SUCCESS;
    }
    case KSPROPERTY_VIDEOCONTROL_MODE: {
        auto* out = static_cast<KSPROPERTY_VIDEOCONTROL_MODE_S*>(info->PropertyInfo);
        out->StreamIndex = stream;
        out->Mode = KS_VideoControlFlag_ExternalTriggerEnable | KS_VideoControlFlag_Trigger;
        *returned = sizeof *out;
        return STATUS_SUCCESS;
    }
    default:
        return STATUS_NOT_SUPPORTED;
    }
}

// Starts a still when the still pin is open, armed and not already busy. A request that fails one
// of these tests is ignored but still answered with success, so the status does not tell whether a
// still was started.
NTSTATUS CamSetVideoControl(PCAMERA_CONTEXT context, PSTREAM_PROPERTY_DESCRIPTOR info, PULONG returned)
{
    if (info->Property->Id != KSPROPERTY_VIDEOCONTROL_MODE) return STATUS_NOT_SUPPORTED;
    const auto* in = static_cast<const KSPROPERTY_VIDEOCONTROL_MODE_S*>(info->PropertyInfo);
    const ULONG triggers = KS_VideoControlFlag_ExternalTriggerEnable | KS_VideoControlFlag_Trigger;
    // A still needs its pin: with the still pin closed its frames would have
    // nowhere to go and the video pin would lose them all.
    if (in->StreamIndex == 1 && (static_cast<ULONG>(in->Mode) & triggers) != 0 &&
        !CamReadField(context->StillInProgress) && CamReadField(context->StillArmed) &&
        CamReadField(context->StillPinOpen)) {
        // Disarmed first, so a trigger that arrives while CamBeginStill runs finds StillArmed at
        // zero and is ignored. StillInProgress is raised last because CamProcessRawStillFrame
        // converts frames only while it is set, and the set-up must be finished by then. If 16
        // still frames fail, that function clears StillInProgress and arms the pin again.
        CamWriteField(context->StillArmed, 0);
        CamBeginStill(context);
        CamWriteField(context->StillInProgress, 1);
    }
    *returned = sizeof(KSPROPERTY_VIDEOCONTROL_MODE_S);
    return STATUS_SUCCESS;
}

// ---- the camera's own set ----

// Caller memory named by a 32-bit field, checked for `length` bytes.
template <typename T = UCHAR>
T* CallerMemory(ULONG id, ULONG length, bool write, NTSTATUS* status)
{
    // *status is written only on failure, together with a null result, so callers set it to
    // success beforehand. T decides just the type of the returned pointer: the range probed is
    // length bytes, which must cover whatever the caller goes on to touch.
    PVOID address = kernel::CallerAddress(id);
    try {
        if (write) {
            ProbeForWrite(address, length, 1);
        } else {
            ProbeForRead(address, length, 1);
        }
    } catch (const kernel::ProbeException&) {
        *status = STATUS_INVALID_PARAMETER;
        return nullptr;
    }
    return static_cast<T*>(address);
}

// Reads the register chosen by an earlier select request, see CamCustomPropertySet. The result
// replaces only the low byte or low word of Value: reading the byte 0xAB into 0x12345678 gives
// 0x123456AB. Kind 0 passes on the status of its read. The other kinds that read hardware leave
// Value unchanged when the read fails and still return success.
NTSTATUS ReadRegister(PCAMERA_CONTEXT context, QN_CAMERA_PROPERTY* record)
{
    const USHORT address = context->SelectedRegister;
    UCHAR byte = 0;
    USHORT word = 0;
    NTSTATUS status = STATUS_SUCCESS;
    switch (context->RegisterKind) {
    case 0:
        status = CamReadBridgeReg(context, address, &byte);
        if (NT_SUCCESS(status)) record->Value = (record->Value & ~0xFFu) | byte;
        return status;
    case 1:
        // Sensor registers have 8-bit addresses. Without this test the cast below would silently
        // pick another register: 0x10A would become 0x0A.
        if (address > 0xFF) return STATUS_INVALID_PARAMETER;
        if (CamReadSensorReg(context, static_cast<UCHAR>(address), &word)) {
            record->Value = (record->Value & ~0xFFFFu) | word;
        }
        return STATUS_SUCCESS;
    case 2:
    case 3:
    case 5:
    case 6: {
        // Indexed by register kind. Only kinds 2, 3, 5 and 6 get here, so the zero entries merely
        // keep the positions. The page values must stay the same as those in WriteRegister.
        static const UCHAR kPages[7] = {0, 0, 0xA0, 0x4A, 0, 0x25, 0x26};
        if (NT_SUCCESS(CamReadPageReg(context, kPages[context->RegisterKind], address, &byte))) {
            record->Value = (record->Value & ~0xFFu) | byte;
        }
        return STATUS_SUCCESS;
    }
    case 7:
        if (NT_SUCCESS(CamReadWideReg(context, address, &word))) record->Value = (record->Value & ~0xFFFFu) | word;
        return STATUS_SUCCESS;
    default:  // 4: switches have nothing to read
        return STATUS_SUCCESS;
    }
}

// The counterpart of ReadRegister, using the same selected kind and address. Value is cut to the
// width of the register, so for a byte register 0x1234 writes 0x34.
NTSTATUS WriteRegister(PCAMERA_CONTEXT context, ULONG value)
{
    const USHORT address = context->SelectedRegister;
    switch (context->RegisterKind) {
    case 0:
        return CamWriteBridgeReg(context, address, static_cast<UCHAR>(value));
    case 1:
        if (address > 0xFF) return STATUS_INVALID_PARAMETER;
        CamWriteSensorReg(context, static_cast<UCHAR>(address), static_cast<USHORT>(value));
        return STATUS_SUCCESS;
    case 2:
        CamWritePageReg(context, 0xA0, address, static_cast<UCHAR>(value));
        return STATUS_SUCCESS;
    case 3:
        CamWritePageReg(context, 0x4A, address, static_cast<UCHAR>(value));
        return STATUS_SUCCESS;
    case 4:
        // Kind 4 addresses switches in the driver and not hardware registers. Addresses other than
        // the two handled here are accepted and do nothing.
        if (address == 0xF001) {
            // While this is nonzero, the video path leaves VideoDropCount alone, the still path
            // leaves StillSkipCount alone, and CamSensorSettingByIndex does not apply the picture
            // settings after loading the defaults.
            CamWriteField(context->Testmode, static_cast<LONG>(value));
            return STATUS_SUCCESS;
        }
        if (address == 0xF002) return CamSaveSettings(context, u"Settings");
        return STATUS_SUCCESS;
    case 5:
        CamWritePageReg(context, 0x25, address, static_cast<UCHAR>(value));
        return STATUS_SUCCESS;
    case 6:
        CamWritePageReg(context, 0x26, address, static_cast<UCHAR>(value));
        return STATUS_SUCCESS;
    // Kind 7, the wide registers: the select request lets no higher kind into the context.
    default:
        CamWriteWideReg(context, address, static_cast<USHORT>(value));
        return STATUS_SUCCESS;
    }
}

NTSTATUS VendorCommandItem(PCAMERA_CONTEXT context, const QN_CAMERA_PROPERTY* record)
{
    if (record->ParameterBlock == 0) return STATUS_NOT_SUPPORTED;
    NTSTATUS status = STATUS_SUCCESS;
    // Probed for writing because the block is both input and output: the request may fill Data,
    // and Length is updated at the end.
    auto* block = CallerMemory<QN_CAMERA_VENDOR_COMMAND>(record->ParameterBlock, sizeof(QN_CAMERA_VENDOR_COMMAND),
                                                         true, &status);
    if (block == nullptr) return status;
    if (block->Length > sizeof block->Data) return STATUS_INVALID_PARAMETER;
    ULONG length = block->Length;
    status = USBCAMD_ControlVendorCommand(context, static_cast<UCHAR>(block->Request),
                                          static_cast<USHORT>(block->Value), static_cast<USHORT>(block->Index),
                                          length > 0 ? block->Data : nullptr, length > 0 ? &length : nullptr,
                                          block->GetData != 0, nullptr, nullptr);
    // Replaces the requested length with the count the transfer left in length. After a failed
    // transfer the caller's Length stays as it was.
    if (NT_SUCCESS(status)) block->Length = length;
    return status;
}

// Turns Direction and the low byte of Request into one vendor request. Each listed pair fixes
// whether data goes along and which value and index are sent. Only request 1 of direction 0 takes
// value, index and data from the record. A pair that is not listed sends nothing and returns
// success.
NTSTATUS RawRequestItem(PCAMERA_CONTEXT context, const QN_CAMERA_PROPERTY* record)
{
    const UCHAR request = static_cast<UCHAR>(record->Request);
    NTSTATUS status = STATUS_SUCCESS;
    // A request without a data stage, where value and index carry all the information.
    const auto out = [&](USHORT value, USHORT index) {
        return USBCAMD_ControlVendorCommand(context, request, value, index, nullptr, nullptr, FALSE, nullptr, nullptr);
    };
    // Reads a single byte straight into the caller's DataPointer. If the probe fails, its status
    // is returned and no request is sent.
    const auto readByte = [&](USHORT index) {
        PUCHAR data = CallerMemory(record->DataPointer, 1, true, &status);
        if (data == nullptr) return status;
        ULONG length = 1;
        return USBCAMD_ControlVendorCommand(context, request, 0, index, data, &length, TRUE, nullptr, nullptr);
    };
    if (record->Direction == 0) {
        switch (request) {
        case 1: {
            // A control transfer carries at most 64 KiB.
            if (record->DataLength > 0xFFFF) return STATUS_INVALID_PARAMETER;
            PUCHAR data = nullptr;
            // With no data the pointer is not looked at, and the request goes out with null data
            // and null length.
            if (record->DataLength > 0) {
                data = CallerMemory(record->DataPointer, record->DataLength, false, &status);
                if (data == nullptr) return status;
            }
            ULONG length = record->DataLength;
            return USBCAMD_ControlVendorCommand(context, request, record->RequestValue, record->RequestIndex, data,
                                                length > 0 ? &length : nullptr, FALSE, nullptr, nullptr);
        }
        case 2:
        case 3:
        case 6:
            return out(0, 0);
        case 4:
        case 5:
        case 135:
            return readByte(0);
        default:
            return STATUS_SUCCESS;
        }
    }
    if (record->Direction == 1) {
        switch (request) {
        case 6:
        case 168:
            return out(0, 0);
        case 128: {
            PUCHAR data = CallerMemory(record->DataPointer, 1, false, &status);
            if (data == nullptr) return status;
            // The caller's byte travels as the request's value and not as data: a byte of 5 sends
            // value 5, index 0.
            return out(data[0], 0);
        }
        case 135:
            // Same request number as in direction 0, but with index 1 in place of 0.
            return readByte(1);
        default:
            return STATUS_SUCCESS;
        }
    }
    return STATUS_SUCCESS;
}

// The record serves as input and output, and each case fills in only its own fields. *returned is
// set on success alone, so a refused request reports no bytes.
NTSTATUS CamCustomPropertyGet(PCAMERA_CONTEXT context, PSTREAM_PROPERTY_DESCRIPTOR info, PULONG returned)
{
    auto* record = static_cast<QN_CAMERA_PROPERTY*>(info->PropertyInfo);
    NTSTATUS status;
    switch (info->Property->Id) {
    case 2:
        status = ReadRegister(context, record);
        break;
    case 3:
        // Clears just the first four bytes. The rest of the record goes back as the caller sent
        // it.
        std::memset(record, 0, 4);
        status = STATUS_SUCCESS;
        break;
    case 8:
        // Read and clear in one atomic step, so a button event is reported to one reader only, and
        // one that arrives just after the exchange is kept for the next poll.
        record->Value = static_cast<ULONG>(InterlockedExchange(&context->ButtonStatus, 0));
        // Tells the caller in the same reply whether the capture pin is open: 2 for open, 1 for
        // closed.
        record->Operation = CamReadField(context->CapturePinOpen) ? 2 : 1;
        status = STATUS_SUCCESS;
        break;
    default:
        status = STATUS_NOT_SUPPORTED;
        break;
    }
    if (NT_SUCCESS(status)) *returned = sizeof(QN_CAMERA_PROPERTY);
    return status;
}

NTSTATUS CamCustomPropertySet(PCAMERA_CONTEXT context, PSTREAM_PROPERTY_DESCRIPTOR info, PULONG returned)
{
    const auto* record = static_cast<const QN_CAMERA_PROPERTY*>(info->PropertyInfo);
    NTSTATUS status;
    switch (info->Property->Id) {
    case 1:
        status = VendorCommandItem(context, record);
        break;
    case 2:
        // Register access takes two requests. A set with any Operation but 1 stores the kind and
        // takes Value as the address. A later set with Operation 1 writes Value there, while a get
        // reads from there. To write 0x01 to bridge register 0xBFC0, send kind 0 with Value
        // 0xBFC0, then Operation 1 with Value 0x01.
        if (record->Operation == 1) {
            status = WriteRegister(context, record->Value);
        } else if (record->RegisterKind > 7 || record->Value > 0xFFFF) {
            // A kind that does not exist, or an address no register has.
            status = STATUS_INVALID_PARAMETER;
        } else {
            // The selection stays in the context until the next select replaces it. The limit of 7
            // checked above is what ReadRegister and WriteRegister rely on when they switch on the
            // kind.
            context->RegisterKind = record->RegisterKind;
            context->SelectedRegister = static_cast<USHORT>(record->Value);
            status = STATUS_SUCCESS;
        }
        break;
    case 4:
        status = RawRequestItem(context, record);
        break;
    case 7: {
        if (record->ParameterBlock == 0) {
            status = STATUS_NOT_SUPPORTED;
            break;
        }
        status = STATUS_SUCCESS;
        auto* block = CallerMemory<QN_CAMERA_SETTING>(record->ParameterBlock, sizeof(QN_CAMERA_SETTING), true, &status);
        // The setting block is used in place, so a value read by CamSensorSettingByIndex lands
        // directly in the caller's memory.
        if (block != nullptr) status = CamSensorSettingByIndex(context, block);
        break;
    }
    case 8:
        // Only leaves a flag, which the frame pipeline takes with an atomic exchange when it next
        // has a suitable frame. Several requests before that frame yield one snapshot. In JPEG
        // mode that video frame is used up by the snapshot and not delivered. In raw mode it is
        // delivered as well.
        CamWriteField(context->SnapshotRequest, 1);
        status = STATUS_SUCCESS;
        break;
    default:
        status = STATUS_NOT_SUPPORTED;
        break;
    }
    if (NT_SUCCESS(status)) *returned = sizeof(QN_CAMERA_PROPERTY);
    return status;
}

}  // namespace

// The table of sets handed to the stream class. Each count must equal the length of its array in
// Declarations, and each set listed needs a branch in CamDevicePropertyDispatch.
KSPROPERTY_SET gCamDevicePropertySets[3] = {
    {&PROPSETID_VIDCAP_VIDEOPROCAMP, 6, TheDeclarations().procAmp, 0, nullptr},
    {&PROPSETID_VIDCAP_VIDEOCONTROL, 4, TheDeclarations().videoControl, 0, nullptr},
    {&PROPSETID_QN_CAMERA, 8, TheDeclarations().camera, 0, nullptr},
};

// Operation 0 reads a setting, 1 changes one, and 2 first loads the default set and then goes on
// to change one like 1. Other operations do nothing and succeed.
NTSTATUS CamSensorSettingByIndex(PCAMERA_CONTEXT context, QN_CAMERA_SETTING* block)
{
    if (block->Operation == 2) {
        CAM_REGISTRY_PATH path;
        const USHORT type = context->SensorType;
        bool built;
        // These types keep their defaults below their own sensor key, the others in a common
        // DefaultSet key.
        if (type <= 13 || CamIsTvDecoder(type)) {
            CAM_REGISTRY_PATH sensorKey;
            const WCHAR* parts[] = {sensorKey.Text, u"DefaultSet"};
            // parts already holds the address of sensorKey.Text, but the text is filled in only by
            // CamSensorKeyPath. The && makes sure that happens before CamJoinPath reads it, and
            // skips the join if it fails.
            built = CamSensorKeyPath(context, &sensorKey) && CamJoinPath(&path, parts, 2);
        } else {
            const WCHAR* parts[] = {u"DefaultSet"};
            built = CamJoinPath(&path, parts, 1);
        }
        // Without a path the current settings are kept, and the operation continues with them.
        if (built) CamLoadSettings(context, path.Text);
        if (!CamReadField(context->Testmode)) CamApplyPictureSettingsWith(context, block);
    }
    if (block->Operation == 1 || block->Operation == 2) {
        // These numbers are the same as the positions in the values table below, so a setting is
        // read and written under one index. Any other index is accepted without changing anything.
        switch (block->Index) {
        case 2:
            SetPicture(context, kHue, block->Value);
            break;
        case 3:
            SetPicture(context, kSaturation, block->Value);
            break;
        case 5:
            SetPicture(context, kContrast, block->Value);
            break;
        case 6:
            SetPicture(context, kBrightness, block->Value);
            break;
        default:
            break;
        }
        return STATUS_SUCCESS;
    }
    if (block->Operation == 0) {
        const CAM_PICTURE_SETTINGS& s = context->Settings;
        // Entry 0 is a filler that lets Index be used directly, from 1 for gamma to 18 for
        // bandwidth. Entry 17 is not a stored picture setting but the sensor's current width.
        const LONG values[19] = {0,           s.Gamma,     s.Hue,     s.Saturation,   s.Sharpness,
                                 s.Contrast,  s.Brightness, s.Antiflicker, s.Gain,     s.Shutter,
                                 s.Rgain,     s.Ggain,     s.Bgain,   s.WhiteBalance, s.AutoExposure,
                                 s.Mirror,    s.Vertical,  CamReadField(context->SensorWidth), s.BandWidth};
        // An index outside 1 to 18 leaves Value as the caller sent it, and the operation still
        // succeeds.
        if (block->Index >= 1 && block->Index <= 18) block->Value = values[block->Index];
    }
    return STATUS_SUCCESS;
}

// Chooses the handler by property set and direction, then completes the request before returning,
// whatever the result. Handlers report their byte count through returned, which starts at 0 so
// that a handler that fails early reports nothing transferred.
VOID CamDevicePropertyDispatch(PCAMERA_CONTEXT context, PHW_STREAM_REQUEST_BLOCK srb, BOOLEAN set)
{
    PSTREAM_PROPERTY_DESCRIPTOR info = srb->CommandData.PropertyInfo;
    const GUID& group = info->Property->Set;
    ULONG returned = 0;
    NTSTATUS status;
    if (group == PROPSETID_VIDCAP_VIDEOPROCAMP) {
        status = set ? CamSetProcAmp(context, info, &returned) : CamGetProcAmp(context, info, &returned);
    } else if (group == PROPSETID_VIDCAP_VIDEOCONTROL) {
        status = set ? CamSetVideoControl(context, info, &returned) : CamGetVideoControl(context, info, &returned);
    } else if (group == PROPSETID_QN_CAMERA) {
        status = set ? CamCustomPropertySet(context, info, &returned) : CamCustomPropertyGet(context, info, &returned);
    } else {
        status = STATUS_NOT_SUPPORTED;
    }
    // Copied for failures too, because the size query for frame rates returns its needed size
    // along with an overflow status.
    srb->ActualBytesTransferred = returned;
    srb->Status = status;
    // Must come last: it gives the request block back to the stream class, so the status and byte
    // count have to be in place and srb must not be touched afterwards.
    StreamClassDeviceNotification(DeviceRequestComplete, srb->HwDeviceExtension, srb);
}
