// The device's filters without kernel-streaming pins of their own: the
// crossbar (IAMCrossbar over the crossbar property set) and the TV tuner
// (IAMTVTuner over the tuner property set). Their pins carry an analog
// signal between the device's filters and exist only as mediums, by which
// a graph builder joins tuner, crossbar and capture filter.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "dshow/basefilter.h"
#include "dshow/capture.h"
#include "dshow/ks.h"
#include "kernel/stream_client.h"

namespace dshow::ks {

// Which of the device's filters a proxy filter is.
enum class DeviceRole { Capture, Crossbar, Tuner };

// The role of a filter found through kernel-streaming category `category`
// (a device path's): the crossbar's and tuner's categories, else capture.
DeviceRole RoleOfCategory(const GUID& category);

// Whether the driver registered a filter of `role` for `physicalDevice`.
bool DriverRegistered(PDEVICE_OBJECT physicalDevice, DeviceRole role);

// A pin of the crossbar or tuner: no samples, no allocator; its medium says
// which pin of the device it is wired to.
class CKsAnalogPin final : public CBasePin, public IKsPin {
public:
    CKsAnalogPin(CBaseFilter* filter, CCritSec* lock, LPCWSTR name, PIN_DIRECTION direction, const GUID& majorType,
                 const KSPIN_MEDIUM& medium, HRESULT* phr);

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT GetMediaType(int position, CMediaType* pMediaType) override;
    STDMETHODIMP BeginFlush() override { return S_OK; }
    STDMETHODIMP EndFlush() override { return S_OK; }

    STDMETHODIMP KsQueryMediums(KSMULTIPLE_ITEM** MediumList) override;

private:
    const GUID m_majorType;
    const KSPIN_MEDIUM m_medium;
};

// The pins of the crossbar (inputs, then outputs, in the driver's order) or
// of the tuner (its video, TV audio and radio audio outputs), from the
// driver's answers; E_FAIL when it does not answer them.
HRESULT MakeAnalogPins(DeviceRole role, kernel::StreamDevice& device, CBaseFilter* filter, CCritSec* lock,
                       std::vector<std::unique_ptr<CKsAnalogPin>>* pins);

// IAMCrossbar over the crossbar property set. Lives in the filter, answers
// through its QueryInterface and shares its reference count.
class CrossbarControl final : public IAMCrossbar {
public:
    CrossbarControl(IUnknown* owner, kernel::StreamDevice& device) : m_owner(owner), m_device(device) {}

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return m_owner->QueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return m_owner->AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return m_owner->Release(); }

    STDMETHODIMP get_PinCounts(LONG* OutputPinCount, LONG* InputPinCount) override;
    // S_OK when the output can take the input (-1: audio muted), S_FALSE
    // when not; E_INVALIDARG for a pin the crossbar does not have.
    STDMETHODIMP CanRoute(LONG OutputPinIndex, LONG InputPinIndex) override;
    // A route the crossbar cannot make fails (the driver would take it
    // silently and change nothing).
    STDMETHODIMP Route(LONG OutputPinIndex, LONG InputPinIndex) override;
    STDMETHODIMP get_IsRoutedTo(LONG OutputPinIndex, LONG* InputPinIndex) override;
    STDMETHODIMP get_CrossbarPinInfo(BOOL IsInputPin, LONG PinIndex, LONG* PinIndexRelated,
                                     LONG* PhysicalType) override;

private:
    HRESULT Counts(LONG* outputs, LONG* inputs);
    HRESULT CheckPins(LONG output, LONG input);

    IUnknown* const m_owner;
    kernel::StreamDevice& m_device;
};

// IAMTVTuner over the tuner property set. A channel becomes the picture
// carrier's frequency through the country's channel plan for the input
// type (cable or antenna); the tuner is told the frequency with the
// channel and country.
class TunerControl final : public IAMTVTuner {
public:
    TunerControl(IUnknown* owner, kernel::StreamDevice& device) : m_owner(owner), m_device(device) {}

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return m_owner->QueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return m_owner->AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return m_owner->Release(); }

    // IAMTuner. In FM mode a channel is a frequency in Hz.
    STDMETHODIMP put_Channel(LONG lChannel, LONG lVideoSubChannel, LONG lAudioSubChannel) override;
    STDMETHODIMP get_Channel(LONG* plChannel, LONG* plVideoSubChannel, LONG* plAudioSubChannel) override;
    STDMETHODIMP ChannelMinMax(LONG* lChannelMin, LONG* lChannelMax) override;
    STDMETHODIMP put_CountryCode(LONG lCountryCode) override;
    STDMETHODIMP get_CountryCode(LONG* plCountryCode) override;
    STDMETHODIMP put_TuningSpace(LONG lTuningSpace) override;
    STDMETHODIMP get_TuningSpace(LONG* plTuningSpace) override;
    STDMETHODIMP Logon(HANDLE hCurrentUser) override;
    STDMETHODIMP Logout() override;
    STDMETHODIMP SignalPresent(LONG* plSignalStrength) override;
    STDMETHODIMP put_Mode(AMTunerModeType lMode) override;
    STDMETHODIMP get_Mode(AMTunerModeType* plMode) override;
    STDMETHODIMP GetAvailableModes(LONG* plModes) override;
    STDMETHODIMP RegisterNotificationCallBack(IAMTunerNotification* pNotify, LONG lEvents) override;
    STDMETHODIMP UnRegisterNotificationCallBack(IAMTunerNotification* pNotify) override;
    // IAMTVTuner
    STDMETHODIMP get_AvailableTVFormats(LONG* lAnalogVideoStandard) override;
    STDMETHODIMP get_TVFormat(LONG* plAnalogVideoStandard) override;
    STDMETHODIMP AutoTune(LONG lChannel, LONG* plFoundSignal) override;
    STDMETHODIMP StoreAutoTune() override;
    STDMETHODIMP get_NumInputConnections(LONG* plNumInputConnections) override;
    STDMETHODIMP put_InputType(LONG lIndex, TunerInputType InputType) override;
    STDMETHODIMP get_InputType(LONG lIndex, TunerInputType* pInputType) override;
    STDMETHODIMP put_ConnectInput(LONG lIndex) override;
    STDMETHODIMP get_ConnectInput(LONG* plIndex) override;
    STDMETHODIMP get_VideoFrequency(LONG* lFreq) override;
    STDMETHODIMP get_AudioFrequency(LONG* lFreq) override;

private:
    HRESULT Mode(ULONG* mode);
    HRESULT ModeCaps(ULONG mode, KSPROPERTY_TUNER_MODE_CAPS_S* caps);
    HRESULT Frequency(KSPROPERTY_TUNER_FREQUENCY_S* frequency);

    IUnknown* const m_owner;
    kernel::StreamDevice& m_device;

    std::mutex m_lock;  // guards the fields below
    LONG m_country = 1;
    LONG m_tuningSpace = 0;
    TunerInputType m_inputType = TunerInputCable;
    LONG m_channel = -1;  // the channel last tuned; -1 before any
};

}  // namespace dshow::ks
