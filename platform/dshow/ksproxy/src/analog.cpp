/*
 * Turns a stream driver's crossbar and TV tuner property sets into the DirectShow side of those
 * devices: analog pins that carry a medium and no samples, and the control interfaces that route
 * inputs and tune channels. A device path's category is first mapped to a role, which decides
 * which pins MakeAnalogPins reads from the driver. The control methods keep almost no state: each
 * question goes to the driver as a property record that is filled in, sent and read back. The
 * tuner itself remembers the country, input type, tuning space and last channel under m_lock, and
 * uses fixed channel tables to turn channel numbers into carrier frequencies and back.
 */
#include "analog.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "com/objbase.h"
#include "dshow/errors.h"
#include "host.h"
#include "kernel/ks.h"
#include "kernel/ks_media.h"

namespace dshow::ks {

namespace {

// IAMTuner's signal answers.
constexpr LONG kNoSignal = 0;
constexpr LONG kSignalPresent = 1;
// The tuner is asked for the exact frequency, not a fine-tuning step.
constexpr ULONG kTuneExact = 0x1;

// Channels first..last, each `spacing` Hz above the last, the first's
// picture carrier at `carrier` Hz.
struct Band {
    // Both ends belong to the band, so a band of one channel has first equal to last. The
    // frequencies are in Hz and must fit a LONG; the highest in the tables below, cable channel
    // 125, is 649250000 + 25 * 6000000 = 799250000.
    LONG first;
    LONG last;
    LONG carrier;
    LONG spacing;
};

// A country's channels for one input type, and where the sound carrier
// sits above the picture's.
struct ChannelPlan {
    // Channel numbers may not overlap between bands, since the lookups take the first band that
    // matches. A plan needs at least one band, because PlanRange starts from the front one.
    std::vector<Band> bands;
    // In Hz, added to the picture carrier by get_AudioFrequency.
    LONG soundOffset;
};

// North America: broadcast channels 2-69, cable channels 1-125 (the cable
// plan numbers its mid and super bands past 13 and its lower channels
// 95-99 and 1).
const ChannelPlan kAmericaAntenna{{{2, 4, 55250000, 6000000},
                                   {5, 6, 77250000, 6000000},
                                   {7, 13, 175250000, 6000000},
                                   {14, 69, 471250000, 6000000}},
                                  4500000};
// Carriers do not rise with the channel numbers here: channel 95 at 91.25 MHz lies below channel
// 14 at 121.25 MHz. Code that uses a plan must therefore search by band and not assume an order of
// frequencies.
const ChannelPlan kAmericaCable{{{1, 1, 73250000, 6000000},
                                 {2, 4, 55250000, 6000000},
                                 {5, 6, 77250000, 6000000},
                                 {7, 13, 175250000, 6000000},
                                 {14, 22, 121250000, 6000000},
                                 {23, 94, 217250000, 6000000},
                                 {95, 99, 91250000, 6000000},
                                 {100, 125, 649250000, 6000000}},
                                4500000};
// Western Europe's broadcast channels: VHF 2-12 at 7 MHz, UHF 21-69 at 8
// MHz (13-20 do not exist). Its cable systems are tuned on the same plan.
const ChannelPlan kEuropeAntenna{{{2, 4, 48250000, 7000000}, {5, 12, 175250000, 7000000}, {21, 69, 471250000, 8000000}},
                                 5500000};

// A country code that is neither 1 nor in this list has no plan, and put_CountryCode refuses it.
// Adding a code here is enough to give that country the European channels.
bool European(LONG country)
{
    for (LONG c : {31, 32, 34, 41, 43, 45, 46, 47, 49, 351, 358})
        if (c == country) return true;
    return false;
}

// The input type changes the plan for country 1 only. The result points at a constant table, so
// nobody frees it; null means the country has no plan, whatever the input type.
const ChannelPlan* PlanOf(LONG country, TunerInputType input)
{
    if (country == 1) return input == TunerInputCable ? &kAmericaCable : &kAmericaAntenna;
    if (European(country)) return &kEuropeAntenna;
    return nullptr;
}

// The picture carrier of `channel`; 0 when the plan has no such channel.
LONG CarrierOf(const ChannelPlan& plan, LONG channel)
{
    // With the American antenna plan, channel 20 falls in the band 14-69 and gives 471250000 + (20
    // - 14) * 6000000 = 507250000. Every real carrier is positive, which leaves 0 free to mean
    // that there is none.
    for (const Band& band : plan.bands)
        if (channel >= band.first && channel <= band.last) return band.carrier + (channel - band.first) * band.spacing;
    return 0;
}

// The channel whose carrier is `frequency`; -1 when none is.
LONG ChannelAt(const ChannelPlan& plan, LONG frequency)
{
    // Only an exact carrier matches; a frequency 1 Hz off gives -1. On the American cable plan
    // 127250000 is 121250000 + 1 * 6000000, the second channel of the band that starts at 14, so
    // the answer is 15.
    for (const Band& band : plan.bands)
        for (LONG c = band.first; c <= band.last; ++c)
            if (band.carrier + (c - band.first) * band.spacing == frequency) return c;
    return -1;
}

// Gives the lowest and highest channel over all bands, not a promise that each number between them
// exists: the European plan yields 2 to 69, yet CarrierOf answers 0 for 13 to 20.
void PlanRange(const ChannelPlan& plan, LONG* minimum, LONG* maximum)
{
    *minimum = plan.bands.front().first;
    *maximum = plan.bands.front().last;
    for (const Band& band : plan.bands) {
        *minimum = std::min(*minimum, band.first);
        *maximum = std::max(*maximum, band.last);
    }
}

// A driver that does not know the property answers STATUS_NOT_FOUND, which callers see as the
// property-set error for an unsupported id; other statuses take the common translation.
HRESULT Result(NTSTATUS status)
{
    return status == STATUS_NOT_FOUND ? E_PROP_ID_UNSUPPORTED : ResultFromStatus(status);
}

// The default branch relies on audio connector types being numbered from KS_PhysConn_Audio_Tuner
// upwards and video types below it, so an unlisted type still gets the right kind of name.
std::u16string ConnectorName(ULONG type)
{
    switch (type) {
    case KS_PhysConn_Video_Tuner: return u"Video Tuner";
    case KS_PhysConn_Video_Composite: return u"Video Composite";
    case KS_PhysConn_Video_SVideo: return u"Video SVideo";
    case KS_PhysConn_Video_RGB: return u"Video RGB";
    case KS_PhysConn_Video_YRYBY: return u"Video YRYBY";
    case KS_PhysConn_Video_SerialDigital: return u"Video SerialDigital";
    case KS_PhysConn_Video_ParallelDigital: return u"Video ParallelDigital";
    case KS_PhysConn_Video_SCSI: return u"Video SCSI";
    case KS_PhysConn_Video_AUX: return u"Video AUX";
    case KS_PhysConn_Video_1394: return u"Video 1394";
    case KS_PhysConn_Video_USB: return u"Video USB";
    case KS_PhysConn_Video_VideoDecoder: return u"Video Decoder";
    case KS_PhysConn_Video_VideoEncoder: return u"Video Encoder";
    case KS_PhysConn_Video_SCART: return u"Video SCART";
    case KS_PhysConn_Audio_Tuner: return u"Audio Tuner";
    case KS_PhysConn_Audio_Line: return u"Audio Line";
    case KS_PhysConn_Audio_Mic: return u"Audio Mic";
    case KS_PhysConn_Audio_AESDigital: return u"Audio AESDigital";
    case KS_PhysConn_Audio_SPDIFDigital: return u"Audio SPDIFDigital";
    case KS_PhysConn_Audio_SCSI: return u"Audio SCSI";
    case KS_PhysConn_Audio_AUX: return u"Audio AUX";
    case KS_PhysConn_Audio_1394: return u"Audio 1394";
    case KS_PhysConn_Audio_USB: return u"Audio USB";
    case KS_PhysConn_Audio_AudioDecoder: return u"Audio Decoder";
    default: return type >= KS_PhysConn_Audio_Tuner ? u"Audio" : u"Video";
    }
}

// Uses the same dividing value as ConnectorName's default branch, so a pin's name and its major
// type agree.
bool AudioConnector(ULONG type) { return type >= KS_PhysConn_Audio_Tuner; }

// The record is question and answer in one: direction and index tell the driver which pin is
// meant, and the driver fills in the rest. It is cleared first so that nothing from an earlier use
// reaches the driver.
NTSTATUS PinInfo(kernel::StreamDevice& device, bool input, ULONG index, KSPROPERTY_CROSSBAR_PININFO_S* info)
{
    *info = {};
    info->Direction = input ? KSPIN_DATAFLOW_IN : KSPIN_DATAFLOW_OUT;
    info->Index = index;
    return device.Get(PROPSETID_VIDCAP_CROSSBAR, KSPROPERTY_CROSSBAR_PININFO, info);
}

}  // namespace

// Any category other than the two tested counts as the capture filter, so an unknown category is
// not an error here.
DeviceRole RoleOfCategory(const GUID& category)
{
    if (category == KSCATEGORY_CROSSBAR) return DeviceRole::Crossbar;
    if (category == KSCATEGORY_TVTUNER) return DeviceRole::Tuner;
    return DeviceRole::Capture;
}

// The device is matched by the address of its physical device object, so the caller must pass the
// same object the driver registered with. Category and device must match in one entry; a tuner
// registered for another device does not count.
bool DriverRegistered(PDEVICE_OBJECT physicalDevice, DeviceRole role)
{
    const GUID& category = role == DeviceRole::Crossbar ? KSCATEGORY_CROSSBAR : KSCATEGORY_TVTUNER;
    // The capture role is never looked up in the list. It must be turned away here, because the
    // line above picks the tuner category for anything that is not a crossbar.
    if (role == DeviceRole::Capture || physicalDevice == nullptr) return false;
    for (const kernel::stream::RegisteredFilter& filter : kernel::stream::RegisteredFilters())
        if (filter.physicalDevice == physicalDevice && filter.category == category) return true;
    return false;
}

// ---- pins ----

CKsAnalogPin::CKsAnalogPin(CBaseFilter* filter, CCritSec* lock, LPCWSTR name, PIN_DIRECTION direction,
                           const GUID& majorType, const KSPIN_MEDIUM& medium, HRESULT* phr)
    : CBasePin("KsProxy analog", filter, lock, phr, name, direction), m_majorType(majorType), m_medium(medium)
{
}

// Adds IKsPin to the interfaces of the base pin, which is how a graph builder reaches the medium
// of this pin.
STDMETHODIMP CKsAnalogPin::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IKsPin) return GetInterface(static_cast<IKsPin*>(this), ppv);
    return CBasePin::NonDelegatingQueryInterface(riid, ppv);
}

// Only the major type decides; subtype and format are ignored, so two pins of the same kind can
// connect on the bare type GetMediaType offers.
HRESULT CKsAnalogPin::CheckMediaType(const CMediaType* pmt)
{
    if (pmt == nullptr) return E_POINTER;
    return pmt->majortype == m_majorType ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CKsAnalogPin::GetMediaType(int position, CMediaType* pMediaType)
{
    if (pMediaType == nullptr) return E_POINTER;
    if (position < 0) return E_INVALIDARG;
    // This is a success code, so a caller that lists types has to compare with S_OK; testing with
    // SUCCEEDED would not end the list.
    if (position > 0) return VFW_S_NO_MORE_ITEMS;
    CMediaType type;
    type.majortype = m_majorType;
    type.subtype = GUID_NULL;
    type.formattype = FORMAT_None;
    *pMediaType = type;
    return S_OK;
}

// The caller receives one task-memory block, the header followed directly by a single medium, and
// frees it with CoTaskMemFree. When the allocation fails the caller's pointer is left null.
STDMETHODIMP CKsAnalogPin::KsQueryMediums(KSMULTIPLE_ITEM** MediumList)
{
    if (MediumList == nullptr) return E_POINTER;
    const ULONG size = sizeof(KSMULTIPLE_ITEM) + sizeof(KSPIN_MEDIUM);
    auto* list = static_cast<KSMULTIPLE_ITEM*>(CoTaskMemAlloc(size));
    *MediumList = list;
    if (list == nullptr) return E_OUTOFMEMORY;
    list->Size = size;
    list->Count = 1;
    std::memcpy(list + 1, &m_medium, sizeof m_medium);
    return S_OK;
}

// Appends to pins in the order the filter will show them. On failure the pins made so far stay in
// the vector, so the caller has to treat a failed result as an unusable set.
HRESULT MakeAnalogPins(DeviceRole role, kernel::StreamDevice& device, CBaseFilter* filter, CCritSec* lock,
                       std::vector<std::unique_ptr<CKsAnalogPin>>* pins)
{
    HRESULT hr = S_OK;
    // A pin reports a constructor failure through hr, which is shared by all calls. The pin is
    // already in the vector when hr is tested, so a failing pin is kept there too.
    auto add = [&](const std::u16string& name, PIN_DIRECTION direction, const GUID& major, const KSPIN_MEDIUM& medium) {
        pins->push_back(std::make_unique<CKsAnalogPin>(filter, lock, reinterpret_cast<LPCWSTR>(name.c_str()), direction,
                                                       major, medium, &hr));
        return SUCCEEDED(hr);
    };
    // The three outputs are made whatever modes the tuner supports; their mediums come straight
    // from its capabilities.
    if (role == DeviceRole::Tuner) {
        KSPROPERTY_TUNER_CAPS_S caps{};
        if (!NT_SUCCESS(device.Get(PROPSETID_TUNER, KSPROPERTY_TUNER_CAPS, &caps))) return E_FAIL;
        if (!add(u"Analog Video", PINDIR_OUTPUT, MEDIATYPE_AnalogVideo, caps.VideoMedium) ||
            !add(u"Analog Audio", PINDIR_OUTPUT, MEDIATYPE_AnalogAudio, caps.TVAudioMedium) ||
            !add(u"Radio Audio", PINDIR_OUTPUT, MEDIATYPE_AnalogAudio, caps.RadioAudioMedium))
            return hr;
        return S_OK;
    }
    if (role != DeviceRole::Crossbar) return E_INVALIDARG;
    KSPROPERTY_CROSSBAR_CAPS_S caps{};
    if (!NT_SUCCESS(device.Get(PROPSETID_VIDCAP_CROSSBAR, KSPROPERTY_CROSSBAR_CAPS, &caps))) return E_FAIL;
    // Inputs come first, then outputs, and the index restarts at 0 for the outputs. With 3 inputs
    // and 2 outputs, output 1 becomes the fifth pin added.
    for (bool input : {true, false}) {
        const ULONG count = input ? caps.NumberOfInputs : caps.NumberOfOutputs;
        for (ULONG i = 0; i < count; ++i) {
            KSPROPERTY_CROSSBAR_PININFO_S info{};
            if (!NT_SUCCESS(PinInfo(device, input, i, &info))) return E_FAIL;
            std::u16string name;
            // The digits are plain ASCII, so each can be widened by a cast. Input 0 of type
            // composite ends up as "0: Video Composite In".
            for (char c : std::to_string(i)) name += static_cast<char16_t>(c);
            name += u": " + ConnectorName(info.PinType) + (input ? u" In" : u" Out");
            if (!add(name, input ? PINDIR_INPUT : PINDIR_OUTPUT,
                     AudioConnector(info.PinType) ? MEDIATYPE_AnalogAudio : MEDIATYPE_AnalogVideo, info.Medium))
                return hr;
        }
    }
    return S_OK;
}

// ---- crossbar ----

HRESULT CrossbarControl::Counts(LONG* outputs, LONG* inputs)
{
    // The counts are read from the driver on each call, and the caller's variables are written
    // only when that succeeds.
    KSPROPERTY_CROSSBAR_CAPS_S caps{};
    if (HRESULT hr = Result(m_device.Get(PROPSETID_VIDCAP_CROSSBAR, KSPROPERTY_CROSSBAR_CAPS, &caps)); FAILED(hr))
        return hr;
    *outputs = static_cast<LONG>(caps.NumberOfOutputs);
    *inputs = static_cast<LONG>(caps.NumberOfInputs);
    return S_OK;
}

// An input of -1 is allowed and stands for no input. With 2 outputs and 3 inputs, outputs 0 to 1
// and inputs -1 to 2 pass.
HRESULT CrossbarControl::CheckPins(LONG output, LONG input)
{
    LONG outputs = 0, inputs = 0;
    if (HRESULT hr = Counts(&outputs, &inputs); FAILED(hr)) return hr;
    return output >= 0 && output < outputs && input >= -1 && input < inputs ? S_OK : E_INVALIDARG;
}

STDMETHODIMP CrossbarControl::get_PinCounts(LONG* OutputPinCount, LONG* InputPinCount)
{
    if (OutputPinCount == nullptr || InputPinCount == nullptr) return E_POINTER;
    return Counts(OutputPinCount, InputPinCount);
}

// Has three outcomes: a failure for bad indexes or a driver error, S_FALSE for a route the driver
// rules out, and S_OK for a possible one. Callers must tell S_FALSE apart, as it is not a failure.
// An input of -1 reaches the driver as an index with all bits set.
STDMETHODIMP CrossbarControl::CanRoute(LONG OutputPinIndex, LONG InputPinIndex)
{
    if (HRESULT hr = CheckPins(OutputPinIndex, InputPinIndex); FAILED(hr)) return hr;
    KSPROPERTY_CROSSBAR_ROUTE_S route{};
    route.IndexInputPin = static_cast<ULONG>(InputPinIndex);
    route.IndexOutputPin = static_cast<ULONG>(OutputPinIndex);
    if (HRESULT hr = Result(m_device.Get(PROPSETID_VIDCAP_CROSSBAR, KSPROPERTY_CROSSBAR_CAN_ROUTE, &route)); FAILED(hr))
        return hr;
    return route.CanRoute != 0 ? S_OK : S_FALSE;
}

STDMETHODIMP CrossbarControl::Route(LONG OutputPinIndex, LONG InputPinIndex)
{
    HRESULT hr = CanRoute(OutputPinIndex, InputPinIndex);
    if (FAILED(hr)) return hr;
    // S_FALSE passes the FAILED test above, so without this line a route the driver has ruled out
    // would still be sent.
    if (hr != S_OK) return E_INVALIDARG;
    KSPROPERTY_CROSSBAR_ROUTE_S route{};
    route.IndexInputPin = static_cast<ULONG>(InputPinIndex);
    route.IndexOutputPin = static_cast<ULONG>(OutputPinIndex);
    if (hr = Result(m_device.Set(PROPSETID_VIDCAP_CROSSBAR, KSPROPERTY_CROSSBAR_ROUTE, &route)); FAILED(hr)) return hr;
    // What the driver holds now, not what was asked.
    LONG routed = 0;
    if (hr = get_IsRoutedTo(OutputPinIndex, &routed); FAILED(hr)) return hr;
    return routed == InputPinIndex ? S_OK : E_FAIL;
}

STDMETHODIMP CrossbarControl::get_IsRoutedTo(LONG OutputPinIndex, LONG* InputPinIndex)
{
    if (InputPinIndex == nullptr) return E_POINTER;
    // The -1 always passes the input check, so only the output index is really tested.
    if (HRESULT hr = CheckPins(OutputPinIndex, -1); FAILED(hr)) return hr;
    KSPROPERTY_CROSSBAR_ROUTE_S route{};
    route.IndexOutputPin = static_cast<ULONG>(OutputPinIndex);
    if (HRESULT hr = Result(m_device.Get(PROPSETID_VIDCAP_CROSSBAR, KSPROPERTY_CROSSBAR_ROUTE, &route)); FAILED(hr))
        return hr;
    *InputPinIndex = static_cast<LONG>(route.IndexInputPin);
    return S_OK;
}

// PinIndexRelated is the driver's own value; an index with all bits set comes out as -1.
STDMETHODIMP CrossbarControl::get_CrossbarPinInfo(BOOL IsInputPin, LONG PinIndex, LONG* PinIndexRelated,
                                                  LONG* PhysicalType)
{
    if (PinIndexRelated == nullptr || PhysicalType == nullptr) return E_POINTER;
    LONG outputs = 0, inputs = 0;
    if (HRESULT hr = Counts(&outputs, &inputs); FAILED(hr)) return hr;
    if (PinIndex < 0 || PinIndex >= (IsInputPin ? inputs : outputs)) return E_INVALIDARG;
    KSPROPERTY_CROSSBAR_PININFO_S info{};
    if (HRESULT hr = Result(PinInfo(m_device, IsInputPin != FALSE, static_cast<ULONG>(PinIndex), &info)); FAILED(hr))
        return hr;
    *PinIndexRelated = static_cast<LONG>(info.RelatedPinIndex);
    *PhysicalType = static_cast<LONG>(info.PinType);
    return S_OK;
}

// ---- tuner ----

HRESULT TunerControl::Mode(ULONG* mode)
{
    // Mode, ModeCaps and Frequency touch none of the remembered settings and do not take m_lock,
    // so methods that already hold it can call them.
    KSPROPERTY_TUNER_MODE_S record{};
    if (HRESULT hr = Result(m_device.Get(PROPSETID_TUNER, KSPROPERTY_TUNER_MODE, &record)); FAILED(hr)) return hr;
    *mode = record.Mode;
    return S_OK;
}

HRESULT TunerControl::ModeCaps(ULONG mode, KSPROPERTY_TUNER_MODE_CAPS_S* caps)
{
    *caps = {};
    // The mode is the question: the limits and standards that come back are those of this mode,
    // which need not be the current one.
    caps->Mode = mode;
    return Result(m_device.Get(PROPSETID_TUNER, KSPROPERTY_TUNER_MODE_CAPS, caps));
}

HRESULT TunerControl::Frequency(KSPROPERTY_TUNER_FREQUENCY_S* frequency)
{
    *frequency = {};
    return Result(m_device.Get(PROPSETID_TUNER, KSPROPERTY_TUNER_FREQUENCY, frequency));
}

// Works in a fixed order: find the frequency, check it against the limits of the current mode,
// send it, then read it back. For country 1 on cable, channel 23 becomes 217250000 Hz. A refused
// or failed tuning leaves the remembered channel as it was.
STDMETHODIMP TunerControl::put_Channel(LONG lChannel, LONG lVideoSubChannel, LONG lAudioSubChannel)
{
    std::lock_guard hold(m_lock);
    ULONG mode = 0;
    if (HRESULT hr = Mode(&mode); FAILED(hr)) return hr;
    LONG frequency = lChannel;  // a radio channel is its frequency
    if (mode == KSPROPERTY_TUNER_MODE_TV) {
        const ChannelPlan* plan = PlanOf(m_country, m_inputType);
        // A country without a plan and a channel missing from the plan both end as 0 and are
        // refused the same way.
        frequency = plan != nullptr ? CarrierOf(*plan, lChannel) : 0;
        if (frequency == 0) return E_INVALIDARG;
    }
    // A channel the tuner cannot reach is refused before anything moves.
    KSPROPERTY_TUNER_MODE_CAPS_S caps{};
    if (HRESULT hr = ModeCaps(mode, &caps); FAILED(hr)) return hr;
    // The sign is tested before the casts: a negative radio frequency would otherwise turn into a
    // huge unsigned number. Both limits are themselves allowed.
    if (frequency <= 0 || static_cast<ULONG>(frequency) < caps.MinFrequency ||
        static_cast<ULONG>(frequency) > caps.MaxFrequency)
        return E_INVALIDARG;

    KSPROPERTY_TUNER_FREQUENCY_S before{};
    if (HRESULT hr = Frequency(&before); FAILED(hr)) return hr;
    KSPROPERTY_TUNER_FREQUENCY_S record{};
    record.Frequency = static_cast<ULONG>(frequency);
    // The driver is told the frequency it is leaving as well as the new one, which is why the
    // current one is read first.
    record.LastFrequency = before.Frequency;
    record.TuningFlags = kTuneExact;
    record.VideoSubChannel = static_cast<ULONG>(lVideoSubChannel);
    record.AudioSubChannel = static_cast<ULONG>(lAudioSubChannel);
    record.Channel = static_cast<ULONG>(lChannel);
    record.Country = static_cast<ULONG>(m_country);
    if (HRESULT hr = Result(m_device.Set(PROPSETID_TUNER, KSPROPERTY_TUNER_FREQUENCY, &record)); FAILED(hr)) return hr;
    // A tuner that kept its frequency has not tuned the channel.
    KSPROPERTY_TUNER_FREQUENCY_S after{};
    if (HRESULT hr = Frequency(&after); FAILED(hr)) return hr;
    if (after.Frequency != static_cast<ULONG>(frequency)) return E_FAIL;
    // Set only once the driver is known to hold the new frequency. Outside TV mode this stores a
    // frequency, since that is what the channel number is there.
    m_channel = lChannel;
    return S_OK;
}

STDMETHODIMP TunerControl::get_Channel(LONG* plChannel, LONG* plVideoSubChannel, LONG* plAudioSubChannel)
{
    if (plChannel == nullptr || plVideoSubChannel == nullptr || plAudioSubChannel == nullptr) return E_POINTER;
    std::lock_guard hold(m_lock);
    KSPROPERTY_TUNER_FREQUENCY_S record{};
    if (HRESULT hr = Frequency(&record); FAILED(hr)) return hr;
    ULONG mode = 0;
    if (HRESULT hr = Mode(&mode); FAILED(hr)) return hr;
    LONG channel = static_cast<LONG>(record.Frequency);
    if (mode == KSPROPERTY_TUNER_MODE_TV) {
        // The channel last tuned while the tuner is still on it, else the
        // channel of the frequency the tuner is on.
        const ChannelPlan* plan = PlanOf(m_country, m_inputType);
        if (plan == nullptr) return E_UNEXPECTED;
        // The country or input type may have changed since the last tuning, and neither change
        // retunes. After American antenna channel 14 at 471250000, a switch to a European country
        // makes channel 14 unknown, and the search finds channel 21 at that frequency. If no
        // channel matches, the answer is -1 with S_OK.
        channel = m_channel >= 0 && CarrierOf(*plan, m_channel) == static_cast<LONG>(record.Frequency)
                      ? m_channel
                      : ChannelAt(*plan, static_cast<LONG>(record.Frequency));
    }
    *plChannel = channel;
    *plVideoSubChannel = static_cast<LONG>(record.VideoSubChannel);
    *plAudioSubChannel = static_cast<LONG>(record.AudioSubChannel);
    return S_OK;
}

STDMETHODIMP TunerControl::ChannelMinMax(LONG* lChannelMin, LONG* lChannelMax)
{
    if (lChannelMin == nullptr || lChannelMax == nullptr) return E_POINTER;
    std::lock_guard hold(m_lock);
    ULONG mode = 0;
    if (HRESULT hr = Mode(&mode); FAILED(hr)) return hr;
    // Outside TV mode channels are frequencies, so the limits are too, matching what put_Channel
    // accepts in that mode.
    if (mode != KSPROPERTY_TUNER_MODE_TV) {
        KSPROPERTY_TUNER_MODE_CAPS_S caps{};
        if (HRESULT hr = ModeCaps(mode, &caps); FAILED(hr)) return hr;
        *lChannelMin = static_cast<LONG>(caps.MinFrequency);
        *lChannelMax = static_cast<LONG>(caps.MaxFrequency);
        return S_OK;
    }
    const ChannelPlan* plan = PlanOf(m_country, m_inputType);
    if (plan == nullptr) return E_UNEXPECTED;
    PlanRange(*plan, lChannelMin, lChannelMax);
    return S_OK;
}

STDMETHODIMP TunerControl::put_CountryCode(LONG lCountryCode)
{
    // Whether a plan exists depends on the country alone, so either input type would do for this
    // test. The tuner stays on its frequency; the new plan counts from the next call that uses it.
    if (PlanOf(lCountryCode, TunerInputCable) == nullptr) return E_INVALIDARG;
    std::lock_guard hold(m_lock);
    m_country = lCountryCode;
    return S_OK;
}

STDMETHODIMP TunerControl::get_CountryCode(LONG* plCountryCode)
{
    if (plCountryCode == nullptr) return E_POINTER;
    std::lock_guard hold(m_lock);
    *plCountryCode = m_country;
    return S_OK;
}

// The value is only kept for get_TuningSpace; choosing a channel's frequency does not depend on
// it.
STDMETHODIMP TunerControl::put_TuningSpace(LONG lTuningSpace)
{
    std::lock_guard hold(m_lock);
    m_tuningSpace = lTuningSpace;
    return S_OK;
}

STDMETHODIMP TunerControl::get_TuningSpace(LONG* plTuningSpace)
{
    if (plTuningSpace == nullptr) return E_POINTER;
    std::lock_guard hold(m_lock);
    *plTuningSpace = m_tuningSpace;
    return S_OK;
}

// There is no session to open or close, so both succeed without touching the driver.
STDMETHODIMP TunerControl::Logon(HANDLE) { return S_OK; }
STDMETHODIMP TunerControl::Logout() { return S_OK; }

STDMETHODIMP TunerControl::SignalPresent(LONG* plSignalStrength)
{
    if (plSignalStrength == nullptr) return E_POINTER;
    KSPROPERTY_TUNER_STATUS_S status{};
    if (HRESULT hr = Result(m_device.Get(PROPSETID_TUNER, KSPROPERTY_TUNER_STATUS, &status)); FAILED(hr)) return hr;
    // A PLL that has locked has found a carrier.
    *plSignalStrength = status.Busy == 0 ? kSignalPresent : kNoSignal;
    return S_OK;
}

STDMETHODIMP TunerControl::put_Mode(AMTunerModeType lMode)
{
    // The interface's mode values are passed to the driver unchanged, apart from the default,
    // which is taken as TV.
    const ULONG wanted = lMode == AMTUNER_MODE_DEFAULT ? KSPROPERTY_TUNER_MODE_TV : static_cast<ULONG>(lMode);
    LONG modes = 0;
    if (HRESULT hr = GetAvailableModes(&modes); FAILED(hr)) return hr;
    // A value with more than one bit set is refused, since the tuner can be in one mode only: 3 &
    // 2 is 2, while 2 & 1 is 0. The single bit must also be among those the driver supports.
    if ((wanted & (wanted - 1)) != 0 || (static_cast<ULONG>(modes) & wanted) == 0) return E_INVALIDARG;
    std::lock_guard hold(m_lock);
    ULONG current = 0;
    if (HRESULT hr = Mode(&current); FAILED(hr)) return hr;
    // The mode already current is not sent again: the driver would then
    // hold its frequency through the next two tunings.
    if (current == wanted) return S_OK;
    KSPROPERTY_TUNER_MODE_S record{};
    record.Mode = wanted;
    return Result(m_device.Set(PROPSETID_TUNER, KSPROPERTY_TUNER_MODE, &record));
}

STDMETHODIMP TunerControl::get_Mode(AMTunerModeType* plMode)
{
    if (plMode == nullptr) return E_POINTER;
    ULONG mode = 0;
    if (HRESULT hr = Mode(&mode); FAILED(hr)) return hr;
    *plMode = static_cast<AMTunerModeType>(mode);
    return S_OK;
}

STDMETHODIMP TunerControl::GetAvailableModes(LONG* plModes)
{
    if (plModes == nullptr) return E_POINTER;
    KSPROPERTY_TUNER_CAPS_S caps{};
    if (HRESULT hr = Result(m_device.Get(PROPSETID_TUNER, KSPROPERTY_TUNER_CAPS, &caps)); FAILED(hr)) return hr;
    *plModes = static_cast<LONG>(caps.ModesSupported);
    return S_OK;
}

STDMETHODIMP TunerControl::RegisterNotificationCallBack(IAMTunerNotification*, LONG) { return E_NOTIMPL; }
STDMETHODIMP TunerControl::UnRegisterNotificationCallBack(IAMTunerNotification*) { return E_NOTIMPL; }

// Asks about TV mode explicitly, so the answer holds even while the tuner is in a radio mode.
STDMETHODIMP TunerControl::get_AvailableTVFormats(LONG* lAnalogVideoStandard)
{
    if (lAnalogVideoStandard == nullptr) return E_POINTER;
    KSPROPERTY_TUNER_MODE_CAPS_S caps{};
    if (HRESULT hr = ModeCaps(KSPROPERTY_TUNER_MODE_TV, &caps); FAILED(hr)) return hr;
    *lAnalogVideoStandard = static_cast<LONG>(caps.StandardsSupported);
    return S_OK;
}

STDMETHODIMP TunerControl::get_TVFormat(LONG* plAnalogVideoStandard)
{
    if (plAnalogVideoStandard == nullptr) return E_POINTER;
    KSPROPERTY_TUNER_STANDARD_S record{};
    if (HRESULT hr = Result(m_device.Get(PROPSETID_TUNER, KSPROPERTY_TUNER_STANDARD, &record)); FAILED(hr)) return hr;
    *plAnalogVideoStandard = static_cast<LONG>(record.Standard);
    return S_OK;
}

// Tunes the one channel and reads the signal once; it does not search nearby frequencies. A
// channel that cannot be tuned is a failure and leaves plFoundSignal unwritten, while a tuned
// channel without signal gives S_OK and 0. put_Channel takes m_lock itself, so it is not held
// here.
STDMETHODIMP TunerControl::AutoTune(LONG lChannel, LONG* plFoundSignal)
{
    if (plFoundSignal == nullptr) return E_POINTER;
    if (HRESULT hr = put_Channel(lChannel, AMTUNER_SUBCHAN_DEFAULT, AMTUNER_SUBCHAN_DEFAULT); FAILED(hr)) return hr;
    LONG signal = kNoSignal;
    if (HRESULT hr = SignalPresent(&signal); FAILED(hr)) return hr;
    *plFoundSignal = signal == kSignalPresent ? 1 : 0;
    return S_OK;
}

// The tuner tunes exact carriers: there is no fine tuning to keep.
STDMETHODIMP TunerControl::StoreAutoTune() { return S_OK; }

STDMETHODIMP TunerControl::get_NumInputConnections(LONG* plNumInputConnections)
{
    if (plNumInputConnections == nullptr) return E_POINTER;
    KSPROPERTY_TUNER_MODE_CAPS_S caps{};
    if (HRESULT hr = ModeCaps(KSPROPERTY_TUNER_MODE_TV, &caps); FAILED(hr)) return hr;
    *plNumInputConnections = static_cast<LONG>(caps.NumberOfInputs);
    return S_OK;
}

// The index is checked against the number of inputs but not stored: one input type serves them
// all. It picks the plan for later channel lookups and does not retune.
STDMETHODIMP TunerControl::put_InputType(LONG lIndex, TunerInputType InputType)
{
    LONG inputs = 0;
    if (HRESULT hr = get_NumInputConnections(&inputs); FAILED(hr)) return hr;
    if (lIndex < 0 || lIndex >= inputs || (InputType != TunerInputCable && InputType != TunerInputAntenna))
        return E_INVALIDARG;
    std::lock_guard hold(m_lock);
    m_inputType = InputType;
    return S_OK;
}

STDMETHODIMP TunerControl::get_InputType(LONG lIndex, TunerInputType* pInputType)
{
    if (pInputType == nullptr) return E_POINTER;
    LONG inputs = 0;
    if (HRESULT hr = get_NumInputConnections(&inputs); FAILED(hr)) return hr;
    if (lIndex < 0 || lIndex >= inputs) return E_INVALIDARG;
    std::lock_guard hold(m_lock);
    *pInputType = m_inputType;
    return S_OK;
}

STDMETHODIMP TunerControl::put_ConnectInput(LONG lIndex)
{
    LONG inputs = 0;
    if (HRESULT hr = get_NumInputConnections(&inputs); FAILED(hr)) return hr;
    // The tuner has its one input connected.
    return lIndex >= 0 && lIndex < inputs && lIndex == 0 ? S_OK : E_INVALIDARG;
}

// Answers without asking the driver, in step with put_ConnectInput, which accepts no index but 0.
STDMETHODIMP TunerControl::get_ConnectInput(LONG* plIndex)
{
    if (plIndex == nullptr) return E_POINTER;
    *plIndex = 0;
    return S_OK;
}

STDMETHODIMP TunerControl::get_VideoFrequency(LONG* lFreq)
{
    if (lFreq == nullptr) return E_POINTER;
    KSPROPERTY_TUNER_FREQUENCY_S record{};
    if (HRESULT hr = Frequency(&record); FAILED(hr)) return hr;
    *lFreq = static_cast<LONG>(record.Frequency);
    return S_OK;
}

// The driver reports the picture carrier only, so the sound carrier is worked out: American
// channel 2 gives 55250000 + 4500000 = 59750000. Outside TV mode, or without a plan, the offset is
// 0 and the tuned frequency itself is returned.
STDMETHODIMP TunerControl::get_AudioFrequency(LONG* lFreq)
{
    if (lFreq == nullptr) return E_POINTER;
    std::lock_guard hold(m_lock);
    KSPROPERTY_TUNER_FREQUENCY_S record{};
    if (HRESULT hr = Frequency(&record); FAILED(hr)) return hr;
    ULONG mode = 0;
    if (HRESULT hr = Mode(&mode); FAILED(hr)) return hr;
    const ChannelPlan* plan = PlanOf(m_country, m_inputType);
    const LONG offset = mode == KSPROPERTY_TUNER_MODE_TV && plan != nullptr ? plan->soundOffset : 0;
    *lFreq = static_cast<LONG>(record.Frequency) + offset;
    return S_OK;
}

}  // namespace dshow::ks
