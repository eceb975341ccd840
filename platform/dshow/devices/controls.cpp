/*
 * Simulates the analog front end of a capture device: crossbar, TV tuner, picture controls and
 * audio mixer. Nearly all their state lives in one DeviceScript, reached through Script() and
 * guarded by its own lock, so a change made through one object is seen by the others; the tuner's
 * tuning space and input type are kept per filter under m_lock instead. Filters are created
 * through Make, which refuses when the bridge is not attached. Methods test the caller's pointers
 * first, then take the script's lock, then read or write it. The script can also inject failures
 * and signal strengths, and it counts some calls.
 */
#include "controls.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "com/objbase.h"
#include "devices/bridge_lines.h"
#include "dshow/errors.h"

namespace dshow::sim {

namespace {

constexpr LONG kVideoInputs = 3;  // tuner, composite, S-video
constexpr LONG kAudioInputs = 2;  // tuner audio, line
constexpr LONG kOutputs = 2;
// Indexed by crossbar input pin: video inputs first, then audio. The order has to agree with the
// input entries of kCrossbarPins, and CanRoute relies on the same split at kVideoInputs.
constexpr LONG kInputTypes[kVideoInputs + kAudioInputs] = {PhysConn_Video_Tuner, PhysConn_Video_Composite,
                                                           PhysConn_Video_SVideo, PhysConn_Audio_Tuner,
                                                           PhysConn_Audio_Line};
// A property the driver has but refuses to set (STATUS_NOT_SUPPORTED).
constexpr HRESULT kNotSupported = HRESULT_FROM_WIN32(50);
constexpr DWORD KSPROPERTY_TYPE_GET = 0x00000001;

// Common body of the CreateInstance functions. T supplies a static New() that returns null when
// memory runs out. *phr is written only on failure, so on success it keeps what the caller put
// there.
template <typename T>
CUnknown* Make(IUnknown* outer, HRESULT* phr)
{
    // Aggregation is refused before the hardware is looked at, so an outer object gets
    // CLASS_E_NOAGGREGATION whether or not the bridge is attached.
    if (outer != nullptr) {
        *phr = CLASS_E_NOAGGREGATION;
        return nullptr;
    }
    // The bridge's own hardware: gone with it.
    if (!devices::BridgeAttached()) {
        *phr = VFW_E_NO_CAPTURE_HARDWARE;
        return nullptr;
    }
    auto* made = T::New();
    if (made == nullptr) *phr = E_OUTOFMEMORY;
    return made;
}

// The frequency of a channel on the tuner's band plan (Hz): channel 2 at
// 55.25 MHz, 6 MHz apart.
LONG ChannelFrequency(LONG channel) { return 55250000 + (channel - 2) * 6000000; }

// The next signal strength the hardware reports; `take` consumes it.
ULONG NextStrength(DeviceScript& s, bool take)
{
    // The caller must hold s.lock, since the queue may be popped here. With 5 and 0 queued and
    // signalStrength at 9, peeks answer 5 until a read takes it; the next two reads take 0 and
    // then 9, and 9 stays the answer from there on because the fallback is not consumed.
    if (s.signalStrengths.empty()) return s.signalStrength;
    ULONG value = s.signalStrengths.front();
    if (take) s.signalStrengths.pop_front();
    return value;
}

}  // namespace

DeviceScript& Script()
{
    // Built on the first call, which the language makes safe between threads, and shared by the
    // whole process. That covers construction only: users of the fields still take script.lock.
    static DeviceScript script;
    return script;
}

// CSimAnalogPin ------------------------------------------------------------------

CSimAnalogPin::CSimAnalogPin(CBaseFilter* filter, CCritSec* lock, LPCWSTR name, PIN_DIRECTION direction,
                             const GUID& majorType, const GUID& medium)
    : CBasePin("CSimAnalogPin", filter, lock, nullptr, name, direction), m_majorType(majorType), m_medium{{medium, 0, 0}}
{
}

// Adds IKsPin to what the base pin offers, so that a graph builder can ask for the pin's medium
// through KsQueryMediums.
STDMETHODIMP CSimAnalogPin::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IKsPin) return GetInterface(static_cast<IKsPin*>(this), ppv);
    return CBasePin::NonDelegatingQueryInterface(riid, ppv);
}

// Only the major type is compared. Subtype and format are ignored, so an analog video pin takes a
// peer offering any analog video standard.
HRESULT CSimAnalogPin::CheckMediaType(const CMediaType* pmt)
{
    return *pmt->Type() == m_majorType ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

// Offers a single type, at position 0. Later positions answer VFW_S_NO_MORE_ITEMS, which is a
// success code, so an enumerating caller has to compare the value and not just test for failure.
HRESULT CSimAnalogPin::GetMediaType(int position, CMediaType* pMediaType)
{
    if (position < 0) return E_INVALIDARG;
    if (position > 0) return VFW_S_NO_MORE_ITEMS;
    pMediaType->InitMediaType();
    pMediaType->SetType(&m_majorType);
    // Video is offered as PAL B; for any other major type the major type itself doubles as the
    // subtype.
    const GUID subtype = m_majorType == MEDIATYPE_AnalogVideo ? MEDIASUBTYPE_AnalogVideo_PAL_B : m_majorType;
    pMediaType->SetSubtype(&subtype);
    pMediaType->SetFormatType(&FORMAT_None);
    return S_OK;
}

STDMETHODIMP CSimAnalogPin::KsQueryMediums(KSMULTIPLE_ITEM** MediumList)
{
    if (MediumList == nullptr) return E_POINTER;
    // One block holds the header and the single medium right behind it: 8 + 24 = 32 bytes. Size
    // counts the whole block, header included.
    const ULONG size = sizeof(KSMULTIPLE_ITEM) + sizeof(KSPIN_MEDIUM);
    // Ownership passes to the caller, who frees the list with CoTaskMemFree. When the allocation
    // fails the caller's pointer has already been set to null.
    auto* list = static_cast<KSMULTIPLE_ITEM*>(CoTaskMemAlloc(size));
    *MediumList = list;
    if (list == nullptr) return E_OUTOFMEMORY;
    list->Size = size;
    list->Count = 1;
    std::memcpy(list + 1, &m_medium, sizeof m_medium);
    return S_OK;
}

// CSimCrossbar -------------------------------------------------------------------

namespace {

// Outputs 0-1, then inputs 0-4.
const AnalogPinSpec kCrossbarPins[7] = {
    {u"0: Video Decoder Out", PINDIR_OUTPUT, &MEDIATYPE_AnalogVideo, &SIM_MEDIUM_AnalogVideo},
    {u"1: Audio Decoder Out", PINDIR_OUTPUT, &MEDIATYPE_AnalogAudio, &SIM_MEDIUM_AudioDecoder},
    {u"0: Video Tuner In", PINDIR_INPUT, &MEDIATYPE_AnalogVideo, &SIM_MEDIUM_TunerVideo},
    {u"1: Video Composite In", PINDIR_INPUT, &MEDIATYPE_AnalogVideo, &SIM_MEDIUM_OtherInputs},
    {u"2: Video SVideo In", PINDIR_INPUT, &MEDIATYPE_AnalogVideo, &SIM_MEDIUM_OtherInputs},
    {u"3: Audio Tuner In", PINDIR_INPUT, &MEDIATYPE_AnalogAudio, &SIM_MEDIUM_TunerAudio},
    {u"4: Audio Line In", PINDIR_INPUT, &MEDIATYPE_AnalogAudio, &SIM_MEDIUM_OtherInputs},
};

// The mediums are those of crossbar inputs 0 and 3, which is how the tuner's outputs are matched
// with the right crossbar pins. Changing a medium here means changing it in kCrossbarPins too.
const AnalogPinSpec kTunerPins[2] = {
    {u"Analog Video", PINDIR_OUTPUT, &MEDIATYPE_AnalogVideo, &SIM_MEDIUM_TunerVideo},
    {u"Analog Audio", PINDIR_OUTPUT, &MEDIATYPE_AnalogAudio, &SIM_MEDIUM_TunerAudio},
};

}  // namespace

CSimCrossbar::CSimCrossbar() : CSimAnalogFilter("CSimCrossbar", CLSID_SimCrossbar, kCrossbarPins) {}

CUnknown* CSimCrossbar::CreateInstance(IUnknown* outer, HRESULT* phr)
{
    // A struct local to a member function has that function's access rights, so New() can reach
    // the constructor even where the Make template could not. The nothrow form turns a failed
    // allocation into the null that Make reports as E_OUTOFMEMORY.
    struct Maker {
        static CSimCrossbar* New() { return new (std::nothrow) CSimCrossbar(); }
    };
    return Make<Maker>(outer, phr);
}

STDMETHODIMP CSimCrossbar::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IAMCrossbar) return GetInterface(static_cast<IAMCrossbar*>(this), ppv);
    if (riid == IID_ISimDeviceScript) return GetInterface(static_cast<ISimDeviceScript*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CSimCrossbar::get_PinCounts(LONG* OutputPinCount, LONG* InputPinCount)
{
    if (OutputPinCount == nullptr || InputPinCount == nullptr) return E_POINTER;
    *OutputPinCount = kOutputs;
    *InputPinCount = kVideoInputs + kAudioInputs;
    return S_OK;
}

// Output 0 takes inputs 0 to 2, output 1 takes inputs 3 and 4 or -1 for no input. So (1, 3) and
// (1, -1) give S_OK, while (0, -1) and (1, 2) give S_FALSE. S_FALSE is a success code: compare the
// result with S_OK, as Route does. Only constants are read, so no lock is needed.
STDMETHODIMP CSimCrossbar::CanRoute(LONG OutputPinIndex, LONG InputPinIndex)
{
    if (OutputPinIndex == 0) return InputPinIndex >= 0 && InputPinIndex < kVideoInputs ? S_OK : S_FALSE;
    if (OutputPinIndex == 1)
        return InputPinIndex == -1 || (InputPinIndex >= kVideoInputs && InputPinIndex < kVideoInputs + kAudioInputs)
                   ? S_OK
                   : S_FALSE;
    return S_FALSE;
}

STDMETHODIMP CSimCrossbar::Route(LONG OutputPinIndex, LONG InputPinIndex)
{
    // The driver answers a route it refuses with success and changes
    // nothing; callers ask CanRoute first.
    if (CanRoute(OutputPinIndex, InputPinIndex) != S_OK) return S_OK;
    DeviceScript& s = sim::Script();
    std::lock_guard hold(s.lock);
    (OutputPinIndex == 0 ? s.videoRoute : s.audioRoute) = InputPinIndex;
    // Counts accepted routes, including one that repeats the current route; refused ones returned
    // above without being counted.
    ++s.routesMade;
    return S_OK;
}

// For output 1 the answer may be -1, since Route accepts -1 there as "no input".
STDMETHODIMP CSimCrossbar::get_IsRoutedTo(LONG OutputPinIndex, LONG* InputPinIndex)
{
    if (InputPinIndex == nullptr) return E_POINTER;
    if (OutputPinIndex < 0 || OutputPinIndex >= kOutputs) return E_INVALIDARG;
    DeviceScript& s = sim::Script();
    std::lock_guard hold(s.lock);
    *InputPinIndex = OutputPinIndex == 0 ? s.videoRoute : s.audioRoute;
    return S_OK;
}

STDMETHODIMP CSimCrossbar::get_CrossbarPinInfo(BOOL IsInputPin, LONG PinIndex, LONG* PinIndexRelated,
                                               LONG* PhysicalType)
{
    // Both results are required, even by a caller who wants only one of them.
    if (PinIndexRelated == nullptr || PhysicalType == nullptr) return E_POINTER;
    if (IsInputPin) {
        if (PinIndex < 0 || PinIndex >= kVideoInputs + kAudioInputs) return E_INVALIDARG;
        *PhysicalType = kInputTypes[PinIndex];
        // The tuner's video goes with the tuner's audio, every other video
        // input with the line input, and back.
        switch (PinIndex) {
        case 0: *PinIndexRelated = 3; break;
        case 3: *PinIndexRelated = 0; break;
        case 4: *PinIndexRelated = 1; break;
        // Inputs 1 and 2 land here, as the range test above has removed everything else. The
        // relation is not symmetric: input 2 names 4, but input 4 can name only one partner and
        // names 1.
        default: *PinIndexRelated = 4; break;
        }
        return S_OK;
    }
    // The two outputs name each other: 0 answers 1 and 1 answers 0.
    if (PinIndex < 0 || PinIndex >= kOutputs) return E_INVALIDARG;
    *PhysicalType = PinIndex == 0 ? PhysConn_Video_VideoDecoder : PhysConn_Audio_AudioDecoder;
    *PinIndexRelated = PinIndex == 0 ? 1 : 0;
    return S_OK;
}

// CSimTvTuner --------------------------------------------------------------------

CSimTvTuner::CSimTvTuner() : CSimAnalogFilter("CSimTvTuner", CLSID_SimTvTuner, kTunerPins) {}

CUnknown* CSimTvTuner::CreateInstance(IUnknown* outer, HRESULT* phr)
{
    struct Maker {
        static CSimTvTuner* New() { return new (std::nothrow) CSimTvTuner(); }
    };
    return Make<Maker>(outer, phr);
}

STDMETHODIMP CSimTvTuner::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IAMTVTuner) return GetInterface(static_cast<IAMTVTuner*>(this), ppv);
    if (riid == IID_IAMTuner) return GetInterface(static_cast<IAMTuner*>(this), ppv);
    if (riid == IID_IKsPropertySet) return GetInterface(static_cast<IKsPropertySet*>(this), ppv);
    if (riid == IID_ISimDeviceScript) return GetInterface(static_cast<ISimDeviceScript*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

// The sub-channel arguments are ignored, which is why get_Channel answers -1 for both.
STDMETHODIMP CSimTvTuner::put_Channel(LONG lChannel, LONG, LONG)
{
    DeviceScript& s = sim::Script();
    std::lock_guard hold(s.lock);
    // A scripted failure comes before the range test, so it is returned even for a channel out of
    // range. Either refusal leaves the current channel as it was.
    if (FAILED(s.tuneResult)) return s.tuneResult;
    if (lChannel < s.channelMin || lChannel > s.channelMax) return E_INVALIDARG;
    s.channel = lChannel;
    return S_OK;
}

STDMETHODIMP CSimTvTuner::get_Channel(LONG* plChannel, LONG* plVideoSubChannel, LONG* plAudioSubChannel)
{
    if (plChannel == nullptr || plVideoSubChannel == nullptr || plAudioSubChannel == nullptr) return E_POINTER;
    DeviceScript& s = sim::Script();
    std::lock_guard hold(s.lock);
    *plChannel = s.channel;
    *plVideoSubChannel = -1;
    *plAudioSubChannel = -1;
    return S_OK;
}

STDMETHODIMP CSimTvTuner::ChannelMinMax(LONG* lChannelMin, LONG* lChannelMax)
{
    if (lChannelMin == nullptr || lChannelMax == nullptr) return E_POINTER;
    DeviceScript& s = sim::Script();
    std::lock_guard hold(s.lock);
    *lChannelMin = s.channelMin;
    *lChannelMax = s.channelMax;
    return S_OK;
}

STDMETHODIMP CSimTvTuner::put_CountryCode(LONG lCountryCode)
{
    if (lCountryCode <= 0) return E_INVALIDARG;
    DeviceScript& s = sim::Script();
    std::lock_guard hold(s.lock);
    s.countryCode = lCountryCode;
    return S_OK;
}

STDMETHODIMP CSimTvTuner::get_CountryCode(LONG* plCountryCode)
{
    if (plCountryCode == nullptr) return E_POINTER;
    DeviceScript& s = sim::Script();
    std::lock_guard hold(s.lock);
    *plCountryCode = s.countryCode;
    return S_OK;
}

// Kept in this filter under its own lock, unlike the channel and country code, which sit in the
// shared script. The value is stored and handed back without affecting the frequencies reported
// below.
STDMETHODIMP CSimTvTuner::put_TuningSpace(LONG lTuningSpace)
{
    CAutoLock lock(&m_lock);
    m_tuningSpace = lTuningSpace;
    return S_OK;
}

STDMETHODIMP CSimTvTuner::get_TuningSpace(LONG* plTuningSpace)
{
    if (plTuningSpace == nullptr) return E_POINTER;
    CAutoLock lock(&m_lock);
    *plTuningSpace = m_tuningSpace;
    return S_OK;
}

STDMETHODIMP CSimTvTuner::Logon(HANDLE) { return S_OK; }
STDMETHODIMP CSimTvTuner::Logout() { return S_OK; }

// Peeks at the next strength without consuming it, so polling here does not use up the values
// queued for the status property.
STDMETHODIMP CSimTvTuner::SignalPresent(LONG* plSignalStrength)
{
    if (plSignalStrength == nullptr) return E_POINTER;
    DeviceScript& s = sim::Script();
    std::lock_guard hold(s.lock);
    *plSignalStrength = static_cast<LONG>(NextStrength(s, false));
    return S_OK;
}

// TV is the one mode accepted, and nothing is stored, so get_Mode can answer with a constant. A
// combination of mode flags fails the equality test.
STDMETHODIMP CSimTvTuner::put_Mode(AMTunerModeType lMode) { return lMode == AMTUNER_MODE_TV ? S_OK : E_INVALIDARG; }

STDMETHODIMP CSimTvTuner::get_Mode(AMTunerModeType* plMode)
{
    if (plMode == nullptr) return E_POINTER;
    *plMode = AMTUNER_MODE_TV;
    return S_OK;
}

STDMETHODIMP CSimTvTuner::GetAvailableModes(LONG* plModes)
{
    if (plModes == nullptr) return E_POINTER;
    *plModes = AMTUNER_MODE_TV;
    return S_OK;
}

// The tuner sends no notifications.
STDMETHODIMP CSimTvTuner::RegisterNotificationCallBack(IAMTunerNotification*, LONG) { return E_NOTIMPL; }
STDMETHODIMP CSimTvTuner::UnRegisterNotificationCallBack(IAMTunerNotification*) { return E_NOTIMPL; }

STDMETHODIMP CSimTvTuner::get_AvailableTVFormats(LONG* lAnalogVideoStandard)
{
    if (lAnalogVideoStandard == nullptr) return E_POINTER;
    DeviceScript& s = sim::Script();
    std::lock_guard hold(s.lock);
    *lAnalogVideoStandard = s.availableFormats;
    return S_OK;
}

STDMETHODIMP CSimTvTuner::get_TVFormat(LONG* plAnalogVideoStandard)
{
    if (plAnalogVideoStandard == nullptr) return E_POINTER;
    DeviceScript& s = sim::Script();
    std::lock_guard hold(s.lock);
    *plAnalogVideoStandard = s.tvFormat;
    return S_OK;
}

// Tunes at once and reports whether the next scripted strength is non-zero, without consuming it.
// On a failure *plFoundSignal is not written.
STDMETHODIMP CSimTvTuner::AutoTune(LONG lChannel, LONG* plFoundSignal)
{
    if (plFoundSignal == nullptr) return E_POINTER;
    DeviceScript& s = sim::Script();
    std::lock_guard hold(s.lock);
    // Counted before the failure and range tests, so refused attempts are included; only a null
    // pointer escapes the count.
    ++s.autoTuneCalls;
    if (FAILED(s.tuneResult)) return s.tuneResult;
    if (lChannel < s.channelMin || lChannel > s.channelMax) return E_INVALIDARG;
    s.channel = lChannel;
    *plFoundSignal = NextStrength(s, false) != 0 ? 1 : 0;
    return S_OK;
}

// AutoTune has already put the channel into the script, so nothing remains to be stored.
STDMETHODIMP CSimTvTuner::StoreAutoTune() { return S_OK; }

STDMETHODIMP CSimTvTuner::get_NumInputConnections(LONG* plNumInputConnections)
{
    if (plNumInputConnections == nullptr) return E_POINTER;
    *plNumInputConnections = 1;
    return S_OK;
}

STDMETHODIMP CSimTvTuner::put_InputType(LONG lIndex, TunerInputType InputType)
{
    // The tuner has a single input, so index 0 is the only valid one here and in the other input
    // methods, in line with get_NumInputConnections.
    if (lIndex != 0) return E_INVALIDARG;
    CAutoLock lock(&m_lock);
    m_inputType = InputType;
    return S_OK;
}

STDMETHODIMP CSimTvTuner::get_InputType(LONG lIndex, TunerInputType* pInputType)
{
    if (pInputType == nullptr) return E_POINTER;
    if (lIndex != 0) return E_INVALIDARG;
    CAutoLock lock(&m_lock);
    *pInputType = m_inputType;
    return S_OK;
}

STDMETHODIMP CSimTvTuner::put_ConnectInput(LONG lIndex) { return lIndex == 0 ? S_OK : E_INVALIDARG; }

STDMETHODIMP CSimTvTuner::get_ConnectInput(LONG* plIndex)
{
    if (plIndex == nullptr) return E_POINTER;
    *plIndex = 0;
    return S_OK;
}

// Worked out from the current channel on each call, not stored. Channel 5 gives 55250000 + 3 *
// 6000000 = 73250000 Hz, and get_AudioFrequency then answers 77750000 Hz.
STDMETHODIMP CSimTvTuner::get_VideoFrequency(LONG* lFreq)
{
    if (lFreq == nullptr) return E_POINTER;
    DeviceScript& s = sim::Script();
    std::lock_guard hold(s.lock);
    *lFreq = ChannelFrequency(s.channel);
    return S_OK;
}

STDMETHODIMP CSimTvTuner::get_AudioFrequency(LONG* lFreq)
{
    if (lFreq == nullptr) return E_POINTER;
    DeviceScript& s = sim::Script();
    std::lock_guard hold(s.lock);
    *lFreq = ChannelFrequency(s.channel) + 4500000;  // the sound carrier
    return S_OK;
}

STDMETHODIMP CSimTvTuner::Set(REFGUID guidPropSet, DWORD dwPropID, LPVOID, DWORD, LPVOID, DWORD)
{
    // The two error codes tell the caller whether the whole property set is unknown or just this
    // property of a known set.
    if (guidPropSet != PROPSETID_TUNER) return E_PROP_SET_UNSUPPORTED;
    return E_PROP_ID_UNSUPPORTED;  // the status is read only; the rest goes through IAMTVTuner
}

// Answers the tuner status and nothing else. The record is built in a local and copied out at the
// end, so a refused call leaves the caller's buffer untouched, and instance data that lies inside
// that same buffer is read before it is overwritten.
STDMETHODIMP CSimTvTuner::Get(REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData, DWORD cbInstanceData,
                              LPVOID pPropData, DWORD cbPropData, DWORD* pcbReturned)
{
    if (guidPropSet != PROPSETID_TUNER) return E_PROP_SET_UNSUPPORTED;
    DeviceScript& s = sim::Script();
    std::lock_guard hold(s.lock);
    // Tested under the lock because statusSupported belongs to the script. With it off, the status
    // property looks like one the driver does not have, here and in QuerySupported.
    if (dwPropID != KSPROPERTY_TUNER_STATUS || !s.statusSupported) return E_PROP_ID_UNSUPPORTED;
    if (pPropData == nullptr) return E_POINTER;
    // The caller's record: the header, then its instance data.
    if (cbPropData < sizeof(KSPROPERTY_TUNER_STATUS_S) ||
        cbInstanceData > sizeof(KSPROPERTY_TUNER_STATUS_S) - sizeof(KSPROPERTY))
        return E_INVALIDARG;
    KSPROPERTY_TUNER_STATUS_S status{};
    // The size test above keeps this copy within status. The assignments that follow must stay
    // after it, or the caller's bytes would replace the values being reported.
    if (pInstanceData != nullptr && cbInstanceData != 0)
        std::memcpy(reinterpret_cast<BYTE*>(&status) + sizeof(KSPROPERTY), pInstanceData, cbInstanceData);
    status.Property = {{PROPSETID_TUNER, KSPROPERTY_TUNER_STATUS, KSPROPERTY_TYPE_GET}};
    status.CurrentFrequency = static_cast<ULONG>(ChannelFrequency(s.channel));
    status.PLLOffset = 0;
    // The one place that consumes a queued strength. It comes after all the tests, so a rejected
    // call does not use up a value or count as a status read.
    status.SignalStrength = NextStrength(s, true);
    status.Busy = 0;
    ++s.statusReads;
    std::memcpy(pPropData, &status, sizeof status);
    if (pcbReturned != nullptr) *pcbReturned = sizeof status;
    return S_OK;
}

STDMETHODIMP CSimTvTuner::QuerySupported(REFGUID guidPropSet, DWORD dwPropID, DWORD* pTypeSupport)
{
    if (guidPropSet != PROPSETID_TUNER) return E_PROP_SET_UNSUPPORTED;
    DeviceScript& s = sim::Script();
    std::lock_guard hold(s.lock);
    if (dwPropID != KSPROPERTY_TUNER_STATUS || !s.statusSupported) return E_PROP_ID_UNSUPPORTED;
    // The result pointer is optional: a null one still lets the caller learn from the return code
    // whether the property exists.
    if (pTypeSupport != nullptr) *pTypeSupport = KSPROPERTY_SUPPORT_GET;
    return S_OK;
}

// CSimPictureControls -------------------------------------------------------------

STDMETHODIMP CSimPictureControls::GetRange(LONG Property, LONG* pMin, LONG* pMax, LONG* pSteppingDelta,
                                           LONG* pDefault, LONG* pCapsFlags)
{
    if (pMin == nullptr || pMax == nullptr || pSteppingDelta == nullptr || pDefault == nullptr || pCapsFlags == nullptr)
        return E_POINTER;
    DeviceScript& s = sim::Script();
    std::lock_guard hold(s.lock);
    // The range test must stay first, as it guards the array index in the test of present. A
    // property the script marks as absent answers the same as one that does not exist.
    if (Property < 0 || Property >= 10 || !s.procAmp[Property].present) return E_PROP_ID_UNSUPPORTED;
    const ProcAmpSetting& p = s.procAmp[Property];
    *pMin = p.min;
    *pMax = p.max;
    *pSteppingDelta = p.step;
    *pDefault = p.defaultValue;
    *pCapsFlags = VideoProcAmp_Flags_Manual;
    return S_OK;
}

// The refusals have an order: an absent property, then flags other than manual, then a property
// that cannot be set. Callers can therefore tell "not there" from "there but fixed".
STDMETHODIMP CSimPictureControls::Set(LONG Property, LONG lValue, LONG Flags)
{
    DeviceScript& s = sim::Script();
    std::lock_guard hold(s.lock);
    if (Property < 0 || Property >= 10 || !s.procAmp[Property].present) return E_PROP_ID_UNSUPPORTED;
    if (Flags != VideoProcAmp_Flags_Manual) return E_INVALIDARG;  // the camera has no automatic mode
    ProcAmpSetting& p = s.procAmp[Property];
    // GetRange and Get still work for such a property; only the set fails, with 0x80070032.
    if (!p.settable) return kNotSupported;
    p.value = lValue;
    return S_OK;
}

STDMETHODIMP CSimPictureControls::Get(LONG Property, LONG* lValue, LONG* Flags)
{
    if (lValue == nullptr || Flags == nullptr) return E_POINTER;
    DeviceScript& s = sim::Script();
    std::lock_guard hold(s.lock);
    if (Property < 0 || Property >= 10 || !s.procAmp[Property].present) return E_PROP_ID_UNSUPPORTED;
    *lValue = s.procAmp[Property].value;
    *Flags = VideoProcAmp_Flags_Manual;
    return S_OK;
}

STDMETHODIMP CSimPictureControls::GetSettingSize(ULONG* pcbSetting)
{
    if (pcbSetting == nullptr) return E_POINTER;
    *pcbSetting = sizeof(QN_CAMERA_SETTING);
    return S_OK;
}

STDMETHODIMP CSimPictureControls::GetSettingCount(ULONG* pcSettings)
{
    if (pcSettings == nullptr) return E_POINTER;
    *pcSettings = QN_SETTING_COUNT;
    return S_OK;
}

// One entry point for reading, setting and loading defaults, chosen by the record's Operation. It
// works on the same procAmp values as Set and Get above, so a change made by either route shows in
// the other. The lock is held to the end because the helper below hands out pointers into the
// script.
STDMETHODIMP CSimPictureControls::ColorSetting(ULONG cbSetting, QN_CAMERA_SETTING* pSetting)
{
    if (pSetting == nullptr) return E_POINTER;
    if (cbSetting != sizeof(QN_CAMERA_SETTING)) return E_INVALIDARG;
    DeviceScript& s = sim::Script();
    std::lock_guard hold(s.lock);
    // The comparison uses the count from before this call: with colorCalls at 0 and colorFailAt at
    // 2, the third call fails. The count moves on even then, so the following call works again.
    // Calls turned away by the tests above are not counted.
    if (s.colorCalls++ == s.colorFailAt) return s.colorFailure;

    // The settings the record's indexes name, as the picture controls keep them.
    auto setting = [&s](ULONG index) -> LONG* {
        switch (index) {
        case QN_SETTING_HUE: return &s.procAmp[VideoProcAmp_Hue].value;
        case QN_SETTING_SATURATION: return &s.procAmp[VideoProcAmp_Saturation].value;
        case QN_SETTING_SHARPNESS: return &s.procAmp[VideoProcAmp_Sharpness].value;
        case QN_SETTING_CONTRAST: return &s.procAmp[VideoProcAmp_Contrast].value;
        case QN_SETTING_BRIGHTNESS: return &s.procAmp[VideoProcAmp_Brightness].value;
        case QN_SETTING_WHITEBALANCE: return &s.procAmp[VideoProcAmp_WhiteBalance].value;
        // Null marks an index with no picture control behind it; a get turns that into 0.
        default: return nullptr;
        }
    };
    // Each index listed here must also be known to setting(), because the set below dereferences
    // its result without a null test. Sharpness and white balance can be read but not set.
    auto settable = [](ULONG index) {
        return index == QN_SETTING_HUE || index == QN_SETTING_SATURATION || index == QN_SETTING_CONTRAST ||
               index == QN_SETTING_BRIGHTNESS;
    };

    switch (pSetting->Operation) {
    case QN_SETTING_GET:
        // Settings the camera does not have read as 0; an index outside
        // 1-18 leaves the value as it was.
        if (pSetting->Index >= 1 && pSetting->Index <= QN_SETTING_COUNT) {
            // The value lands in the caller's own record. For an index in range that setting()
            // does not know, the 0 overwrites whatever was there.
            LONG* value = setting(pSetting->Index);
            pSetting->Value = value != nullptr ? *value : 0;
        }
        return S_OK;
    case QN_SETTING_LOAD_DEFAULTS:
        // The sensor's defaults, applied through the caller's record: it is
        // left holding the last one set (hue), as a set.
        s.procAmp[VideoProcAmp_Brightness].value = s.defaultBrightness;
        s.procAmp[VideoProcAmp_Contrast].value = s.defaultContrast;
        s.procAmp[VideoProcAmp_Saturation].value = s.defaultSaturation;
        *pSetting = QN_CAMERA_SETTING{QN_SETTING_SET, QN_SETTING_HUE, s.defaultHue, {0, 0}};
        // The record now describes a set of hue, so the next case stores it: with defaultHue at 7,
        // the hue control becomes 7 and the caller's record reads set, hue, 7. Brightness,
        // contrast and saturation were written directly above.
        [[fallthrough]];
    case QN_SETTING_SET:
        // An index that cannot be set is ignored and still answers S_OK, so success does not prove
        // that a value changed. A get shows what is stored.
        if (settable(pSetting->Index)) *setting(pSetting->Index) = pSetting->Value;
        return S_OK;
    default:
        return E_INVALIDARG;
    }
}

// CSimAudioMixer -------------------------------------------------------------------

namespace {

// Copies one script field out under the lock, the field being chosen by a pointer to member. T is
// deduced from both arguments, so the caller's variable must have exactly the field's type. Each
// call locks on its own; two getters in a row are not one consistent snapshot.
template <typename T>
HRESULT Read(T DeviceScript::*field, T* out)
{
    if (out == nullptr) return E_POINTER;
    DeviceScript& s = Script();
    std::lock_guard hold(s.lock);
    *out = s.*field;
    return S_OK;
}

// The counterpart of Read. It stores whatever it is given, so range tests belong in the callers,
// before the call.
template <typename T>
HRESULT Write(T DeviceScript::*field, T value)
{
    DeviceScript& s = Script();
    std::lock_guard hold(s.lock);
    s.*field = value;
    return S_OK;
}

// Serves both as the limit that put_Treble and put_Bass enforce and as the range reported to
// callers, so the two cannot drift apart.
constexpr double kToneRange = 12.0;  // treble and bass, in decibels either way

}  // namespace

// Flags are reduced to TRUE or FALSE before they are stored: put_Enable(5) reads back as 1. The
// other flag setters do the same.
STDMETHODIMP CSimAudioMixer::put_Enable(BOOL fEnable) { return Write(&DeviceScript::mixerEnabled, fEnable ? TRUE : FALSE); }
STDMETHODIMP CSimAudioMixer::get_Enable(BOOL* pfEnable) { return Read(&DeviceScript::mixerEnabled, pfEnable); }
STDMETHODIMP CSimAudioMixer::put_Mono(BOOL fMono) { return Write(&DeviceScript::mixerMono, fMono ? TRUE : FALSE); }
STDMETHODIMP CSimAudioMixer::get_Mono(BOOL* pfMono) { return Read(&DeviceScript::mixerMono, pfMono); }

STDMETHODIMP CSimAudioMixer::put_MixLevel(double Level)
{
    // Written as a negated "in range" so that NaN is refused too: every comparison with NaN is
    // false. The tests on pan, treble and bass have this form for the same reason; turning them
    // into "below or above" would let NaN through.
    if (!(Level >= 0.0 && Level <= 1.0)) return E_INVALIDARG;
    return Write(&DeviceScript::mixLevel, Level);
}

STDMETHODIMP CSimAudioMixer::get_MixLevel(double* pLevel) { return Read(&DeviceScript::mixLevel, pLevel); }

STDMETHODIMP CSimAudioMixer::put_Pan(double Pan)
{
    if (!(Pan >= -1.0 && Pan <= 1.0)) return E_INVALIDARG;
    return Write(&DeviceScript::pan, Pan);
}

STDMETHODIMP CSimAudioMixer::get_Pan(double* pPan) { return Read(&DeviceScript::pan, pPan); }
STDMETHODIMP CSimAudioMixer::put_Loudness(BOOL fLoudness) { return Write(&DeviceScript::loudness, fLoudness ? TRUE : FALSE); }
STDMETHODIMP CSimAudioMixer::get_Loudness(BOOL* pfLoudness) { return Read(&DeviceScript::loudness, pfLoudness); }

STDMETHODIMP CSimAudioMixer::put_Treble(double Treble)
{
    // The limit itself is allowed on both sides: -12.0 and 12.0 pass, 12.5 is refused.
    if (!(std::fabs(Treble) <= kToneRange)) return E_INVALIDARG;
    return Write(&DeviceScript::treble, Treble);
}

STDMETHODIMP CSimAudioMixer::get_Treble(double* pTreble) { return Read(&DeviceScript::treble, pTreble); }

STDMETHODIMP CSimAudioMixer::get_TrebleRange(double* pRange)
{
    if (pRange == nullptr) return E_POINTER;
    *pRange = kToneRange;
    return S_OK;
}

STDMETHODIMP CSimAudioMixer::put_Bass(double Bass)
{
    if (!(std::fabs(Bass) <= kToneRange)) return E_INVALIDARG;
    return Write(&DeviceScript::bass, Bass);
}

STDMETHODIMP CSimAudioMixer::get_Bass(double* pBass) { return Read(&DeviceScript::bass, pBass); }

STDMETHODIMP CSimAudioMixer::get_BassRange(double* pRange)
{
    if (pRange == nullptr) return E_POINTER;
    *pRange = kToneRange;
    return S_OK;
}

// The mix level while the mixer is enabled, otherwise 0.0. Both fields are read under one lock, so
// a level is never paired with an enable flag from another moment. Pan, mono, loudness and tone
// play no part in the result.
double MixerGain()
{
    DeviceScript& s = Script();
    std::lock_guard hold(s.lock);
    return s.mixerEnabled ? s.mixLevel : 0.0;
}

}  // namespace dshow::sim
