// The simulated device's controls (see dshow/simdevices.h): the analog pins
// joined by mediums, the crossbar and TV tuner filters upstream of the video
// source, and the picture and colour controls the video source gives. They
// all act on the process's one DeviceScript, the simulated hardware.
#pragma once

#include <memory>

#include "dshow/basefilter.h"
#include "dshow/capture.h"
#include "dshow/ks.h"
#include "dshow/simdevices.h"
#include "dshow/vendorcolor.h"

namespace dshow::sim {

// The process's simulated hardware.
DeviceScript& Script();

// A filter's way to the script: answer IID_ISimDeviceScript with this.
class CScriptAccess : public ISimDeviceScript {
public:
    STDMETHODIMP_(DeviceScript*) Script() override { return &sim::Script(); }
};

// A pin that carries an analog signal between the device's filters: no
// samples, no allocator; its medium says which pin it is wired to.
class CSimAnalogPin final : public CBasePin, public IKsPin {
public:
    CSimAnalogPin(CBaseFilter* filter, CCritSec* lock, LPCWSTR name, PIN_DIRECTION direction, const GUID& majorType,
                  const GUID& medium);

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT GetMediaType(int position, CMediaType* pMediaType) override;
    // No data flows between these pins.
    STDMETHODIMP BeginFlush() override { return S_OK; }
    STDMETHODIMP EndFlush() override { return S_OK; }

    STDMETHODIMP KsQueryMediums(KSMULTIPLE_ITEM** MediumList) override;

private:
    GUID m_majorType;
    KSPIN_MEDIUM m_medium;
};

// One analog pin of a filter made of them.
struct AnalogPinSpec {
    LPCWSTR name;
    PIN_DIRECTION direction;
    const GUID* majorType;
    const GUID* medium;
};

// What the crossbar and the tuner share: a filter whose pins are all analog
// ones, made from a table, under the filter's one lock.
template <int Pins>
class CSimAnalogFilter : public CBaseFilter {
public:
    int GetPinCount() override { return Pins; }
    CBasePin* GetPin(int n) override { return n >= 0 && n < Pins ? m_pins[n].get() : nullptr; }

protected:
    CSimAnalogFilter(const char* name, REFCLSID clsid, const AnalogPinSpec (&pins)[Pins])
        : CBaseFilter(name, nullptr, &m_lock, clsid)
    {
        for (int i = 0; i < Pins; ++i)
            m_pins[i] = std::make_unique<CSimAnalogPin>(this, &m_lock, pins[i].name, pins[i].direction,
                                                        *pins[i].majorType, *pins[i].medium);
    }

    CCritSec m_lock;

private:
    std::unique_ptr<CSimAnalogPin> m_pins[Pins];
};

// The crossbar: outputs 0 (video decoder) and 1 (audio decoder), inputs 0
// tuner video, 1 composite, 2 S-video, 3 tuner audio, 4 line audio.
class CSimCrossbar final : public CSimAnalogFilter<7>, public IAMCrossbar, public CScriptAccess {
public:
    static CUnknown* CreateInstance(IUnknown* outer, HRESULT* phr);

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    STDMETHODIMP get_PinCounts(LONG* OutputPinCount, LONG* InputPinCount) override;
    // S_OK when the output can take the input, else S_FALSE.
    STDMETHODIMP CanRoute(LONG OutputPinIndex, LONG InputPinIndex) override;
    STDMETHODIMP Route(LONG OutputPinIndex, LONG InputPinIndex) override;
    STDMETHODIMP get_IsRoutedTo(LONG OutputPinIndex, LONG* InputPinIndex) override;
    STDMETHODIMP get_CrossbarPinInfo(BOOL IsInputPin, LONG PinIndex, LONG* PinIndexRelated,
                                     LONG* PhysicalType) override;

private:
    CSimCrossbar();
};

// The TV tuner: output pins "Analog Video" and "Analog Audio".
class CSimTvTuner final : public CSimAnalogFilter<2>, public IAMTVTuner, public IKsPropertySet, public CScriptAccess {
public:
    static CUnknown* CreateInstance(IUnknown* outer, HRESULT* phr);

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IAMTuner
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

    // IKsPropertySet: PROPSETID_TUNER, status only (read).
    STDMETHODIMP Set(REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData, DWORD cbInstanceData,
                     LPVOID pPropData, DWORD cbPropData) override;
    STDMETHODIMP Get(REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData, DWORD cbInstanceData,
                     LPVOID pPropData, DWORD cbPropData, DWORD* pcbReturned) override;
    STDMETHODIMP QuerySupported(REFGUID guidPropSet, DWORD dwPropID, DWORD* pTypeSupport) override;

private:
    CSimTvTuner();

    LONG m_tuningSpace = 0;                         // guarded by m_lock
    TunerInputType m_inputType = TunerInputCable;   // guarded by m_lock
};

// The video source's picture (IAMVideoProcAmp) and colour
// (IVendorColorControl) controls over the script's settings.
class CSimPictureControls : public IAMVideoProcAmp, public IVendorColorControl {
public:
    STDMETHODIMP GetRange(LONG Property, LONG* pMin, LONG* pMax, LONG* pSteppingDelta, LONG* pDefault,
                          LONG* pCapsFlags) override;
    STDMETHODIMP Set(LONG Property, LONG lValue, LONG Flags) override;
    STDMETHODIMP Get(LONG Property, LONG* lValue, LONG* Flags) override;

    STDMETHODIMP GetSettingSize(ULONG* pcbSetting) override;
    STDMETHODIMP GetSettingCount(ULONG* pcSettings) override;
    STDMETHODIMP ColorSetting(ULONG cbSetting, QN_CAMERA_SETTING* pSetting) override;
};

// The audio source's input mixer over the script's mixer values.
class CSimAudioMixer : public IAMAudioInputMixer {
public:
    STDMETHODIMP put_Enable(BOOL fEnable) override;
    STDMETHODIMP get_Enable(BOOL* pfEnable) override;
    STDMETHODIMP put_Mono(BOOL fMono) override;
    STDMETHODIMP get_Mono(BOOL* pfMono) override;
    STDMETHODIMP put_MixLevel(double Level) override;
    STDMETHODIMP get_MixLevel(double* pLevel) override;
    STDMETHODIMP put_Pan(double Pan) override;
    STDMETHODIMP get_Pan(double* pPan) override;
    STDMETHODIMP put_Loudness(BOOL fLoudness) override;
    STDMETHODIMP get_Loudness(BOOL* pfLoudness) override;
    STDMETHODIMP put_Treble(double Treble) override;
    STDMETHODIMP get_Treble(double* pTreble) override;
    STDMETHODIMP get_TrebleRange(double* pRange) override;
    STDMETHODIMP put_Bass(double Bass) override;
    STDMETHODIMP get_Bass(double* pBass) override;
    STDMETHODIMP get_BassRange(double* pRange) override;
};

// The gain the mixer gives the audio now (0 while disabled).
double MixerGain();

}  // namespace dshow::sim
