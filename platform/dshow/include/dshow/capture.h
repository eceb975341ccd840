// The interfaces of capture devices and of the capture graph builder, in
// their method order: stream configuration, buffer negotiation and stream
// control on the capture pins, the pin category property set, the
// crossbar, the TV tuner, the video proc amp (picture quality), the camera
// control and the audio input mixer; and the capture graph builder (CLSID_CaptureGraphBuilder2,
// served by dshow_system).
#pragma once

#include "com/objbase.h"
#include "com/unknown.h"
#include "dshow/interfaces.h"
#include "dshow/mediatype.h"

DEFINE_GUID(IID_IAMStreamConfig, 0xC6E13340, 0x30AC, 0x11D0, 0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56);
DEFINE_GUID(IID_IAMBufferNegotiation, 0x56ED71A0, 0xAF5F, 0x11D0, 0xB3, 0xF0, 0x00, 0xAA, 0x00, 0x37, 0x61, 0xC5);
DEFINE_GUID(IID_IKsPropertySet, 0x31EFAC30, 0x515C, 0x11D0, 0xA9, 0xAA, 0x00, 0xAA, 0x00, 0x61, 0xBE, 0x93);
DEFINE_GUID(IID_IAMCrossbar, 0xC6E13380, 0x30AC, 0x11D0, 0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56);
DEFINE_GUID(IID_IAMTuner, 0x211A8761, 0x03AC, 0x11D1, 0x8D, 0x13, 0x00, 0xAA, 0x00, 0xBD, 0x83, 0x39);
DEFINE_GUID(IID_IAMTVTuner, 0x211A8766, 0x03AC, 0x11D1, 0x8D, 0x13, 0x00, 0xAA, 0x00, 0xBD, 0x83, 0x39);
DEFINE_GUID(IID_IAMVideoProcAmp, 0xC6E13360, 0x30AC, 0x11D0, 0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56);
DEFINE_GUID(IID_IAMAudioInputMixer, 0x54C39221, 0x8380, 0x11D0, 0xB3, 0xF0, 0x00, 0xAA, 0x00, 0x37, 0x61, 0xC5);
DEFINE_GUID(IID_ICaptureGraphBuilder2, 0x93E5A4E0, 0x2D50, 0x11D2, 0xAB, 0xFA, 0x00, 0xA0, 0xC9, 0xC6, 0xE3, 0x8D);
DEFINE_GUID(CLSID_CaptureGraphBuilder2, 0xBF87B6E1, 0x8C27, 0x11D0, 0xB3, 0xF0, 0x00, 0xAA, 0x00, 0x37, 0x61, 0xC5);
DEFINE_GUID(IID_IAMStreamControl, 0x36B73881, 0xC2C8, 0x11CF, 0x8B, 0x46, 0x00, 0x80, 0x5F, 0x6C, 0xEF, 0x60);
DEFINE_GUID(IID_IAMVideoControl, 0x6A2E0670, 0x28E4, 0x11D0, 0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56);

// Categories of ICaptureGraphBuilder2::FindInterface that search only one
// way from the filter.
DEFINE_GUID(LOOK_UPSTREAM_ONLY, 0xAC798BE0, 0x98E3, 0x11D1, 0xB3, 0xF1, 0x00, 0xAA, 0x00, 0x37, 0x61, 0xC5);
DEFINE_GUID(LOOK_DOWNSTREAM_ONLY, 0xAC798BE1, 0x98E3, 0x11D1, 0xB3, 0xF1, 0x00, 0xAA, 0x00, 0x37, 0x61, 0xC5);

// The property set every capture pin answers with its category
// (PIN_CATEGORY_CAPTURE, PIN_CATEGORY_PREVIEW, ...): property
// AMPROPERTY_PIN_CATEGORY, a GUID, read only.
DEFINE_GUID(AMPROPSETID_Pin, 0x9B00F101, 0x1567, 0x11D1, 0xB3, 0xF1, 0x00, 0xAA, 0x00, 0x37, 0x61, 0xC5);
inline constexpr DWORD AMPROPERTY_PIN_CATEGORY = 0;
inline constexpr DWORD KSPROPERTY_SUPPORT_GET = 1;
inline constexpr DWORD KSPROPERTY_SUPPORT_SET = 2;
// IKsPropertySet for a set or a property the object does not have.
inline constexpr HRESULT E_PROP_ID_UNSUPPORTED = HRESULT_FROM_WIN32(1168);
inline constexpr HRESULT E_PROP_SET_UNSUPPORTED = HRESULT_FROM_WIN32(1170);

struct IFileSinkFilter;
struct IAMCopyCaptureFileProgress;
struct IAMTunerNotification;

// What a video capture pin can do with one of its types (128 bytes).
struct VIDEO_STREAM_CONFIG_CAPS {
    GUID guid;  // format type
    ULONG VideoStandard;
    SIZE InputSize;
    SIZE MinCroppingSize;
    SIZE MaxCroppingSize;
    int CropGranularityX;
    int CropGranularityY;
    int CropAlignX;
    int CropAlignY;
    SIZE MinOutputSize;
    SIZE MaxOutputSize;
    int OutputGranularityX;
    int OutputGranularityY;
    int StretchTapsX;
    int StretchTapsY;
    int ShrinkTapsX;
    int ShrinkTapsY;
    LONGLONG MinFrameInterval;  // 100-ns units
    LONGLONG MaxFrameInterval;
    LONG MinBitsPerSecond;
    LONG MaxBitsPerSecond;
};
static_assert(sizeof(VIDEO_STREAM_CONFIG_CAPS) == 128);

struct AUDIO_STREAM_CONFIG_CAPS {
    GUID guid;
    ULONG MinimumChannels;
    ULONG MaximumChannels;
    ULONG ChannelsGranularity;
    ULONG MinimumBitsPerSample;
    ULONG MaximumBitsPerSample;
    ULONG BitsPerSampleGranularity;
    ULONG MinimumSampleFrequency;
    ULONG MaximumSampleFrequency;
    ULONG SampleFrequencyGranularity;
};
static_assert(sizeof(AUDIO_STREAM_CONFIG_CAPS) == 52);

struct IAMStreamConfig : IUnknown {
    // The pin's format from now on; a connected pin reconnects with it.
    STDMETHOD(SetFormat)(AM_MEDIA_TYPE* pmt) PURE;
    // The current format, a CreateMediaType copy the caller deletes.
    STDMETHOD(GetFormat)(AM_MEDIA_TYPE** ppmt) PURE;
    // The number of types and the size of one capability record.
    STDMETHOD(GetNumberOfCapabilities)(int* piCount, int* piSize) PURE;
    STDMETHOD(GetStreamCaps)(int iIndex, AM_MEDIA_TYPE** ppmt, BYTE* pSCC) PURE;

protected:
    ~IAMStreamConfig() = default;
};

struct IAMBufferNegotiation : IUnknown {
    // Fields below 0 leave the pin's own choice.
    STDMETHOD(SuggestAllocatorProperties)(const ALLOCATOR_PROPERTIES* pprop) PURE;
    STDMETHOD(GetAllocatorProperties)(ALLOCATOR_PROPERTIES* pprop) PURE;

protected:
    ~IAMBufferNegotiation() = default;
};

inline constexpr LONGLONG MAXLONGLONG = 0x7FFFFFFFFFFFFFFFLL;

struct AM_STREAM_INFO {
    REFERENCE_TIME tStart;
    REFERENCE_TIME tStop;
    DWORD dwStartCookie;
    DWORD dwStopCookie;
    DWORD dwFlags;
};

// Starting and stopping one pin's stream at stream times (null: now,
// MAXLONGLONG: never).
struct IAMStreamControl : IUnknown {
    STDMETHOD(StartAt)(const REFERENCE_TIME* ptStart, DWORD dwCookie) PURE;
    STDMETHOD(StopAt)(const REFERENCE_TIME* ptStop, BOOL bSendExtra, DWORD dwCookie) PURE;
    STDMETHOD(GetInfo)(AM_STREAM_INFO* pInfo) PURE;

protected:
    ~IAMStreamControl() = default;
};

struct IKsPropertySet : IUnknown {
    STDMETHOD(Set)(REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData, DWORD cbInstanceData, LPVOID pPropData,
                   DWORD cbPropData) PURE;
    STDMETHOD(Get)(REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData, DWORD cbInstanceData, LPVOID pPropData,
                   DWORD cbPropData, DWORD* pcbReturned) PURE;
    STDMETHOD(QuerySupported)(REFGUID guidPropSet, DWORD dwPropID, DWORD* pTypeSupport) PURE;

protected:
    ~IKsPropertySet() = default;
};

struct IAMCrossbar : IUnknown {
    STDMETHOD(get_PinCounts)(LONG* OutputPinCount, LONG* InputPinCount) PURE;
    STDMETHOD(CanRoute)(LONG OutputPinIndex, LONG InputPinIndex) PURE;
    STDMETHOD(Route)(LONG OutputPinIndex, LONG InputPinIndex) PURE;
    STDMETHOD(get_IsRoutedTo)(LONG OutputPinIndex, LONG* InputPinIndex) PURE;
    STDMETHOD(get_CrossbarPinInfo)(BOOL IsInputPin, LONG PinIndex, LONG* PinIndexRelated, LONG* PhysicalType) PURE;

protected:
    ~IAMCrossbar() = default;
};

enum AMTunerModeType { AMTUNER_MODE_DEFAULT = 0, AMTUNER_MODE_TV = 0x1, AMTUNER_MODE_FM_RADIO = 0x2,
                       AMTUNER_MODE_AM_RADIO = 0x4, AMTUNER_MODE_DSS = 0x8 };
enum TunerInputType { TunerInputCable = 0, TunerInputAntenna = 1 };
inline constexpr LONG AMTUNER_SUBCHAN_DEFAULT = -2;

struct IAMTuner : IUnknown {
    STDMETHOD(put_Channel)(LONG lChannel, LONG lVideoSubChannel, LONG lAudioSubChannel) PURE;
    STDMETHOD(get_Channel)(LONG* plChannel, LONG* plVideoSubChannel, LONG* plAudioSubChannel) PURE;
    STDMETHOD(ChannelMinMax)(LONG* lChannelMin, LONG* lChannelMax) PURE;
    STDMETHOD(put_CountryCode)(LONG lCountryCode) PURE;
    STDMETHOD(get_CountryCode)(LONG* plCountryCode) PURE;
    STDMETHOD(put_TuningSpace)(LONG lTuningSpace) PURE;
    STDMETHOD(get_TuningSpace)(LONG* plTuningSpace) PURE;
    STDMETHOD(Logon)(HANDLE hCurrentUser) PURE;
    STDMETHOD(Logout)() PURE;
    STDMETHOD(SignalPresent)(LONG* plSignalStrength) PURE;
    STDMETHOD(put_Mode)(AMTunerModeType lMode) PURE;
    STDMETHOD(get_Mode)(AMTunerModeType* plMode) PURE;
    STDMETHOD(GetAvailableModes)(LONG* plModes) PURE;
    STDMETHOD(RegisterNotificationCallBack)(IAMTunerNotification* pNotify, LONG lEvents) PURE;
    STDMETHOD(UnRegisterNotificationCallBack)(IAMTunerNotification* pNotify) PURE;

protected:
    ~IAMTuner() = default;
};

struct IAMTVTuner : IAMTuner {
    STDMETHOD(get_AvailableTVFormats)(LONG* lAnalogVideoStandard) PURE;
    STDMETHOD(get_TVFormat)(LONG* plAnalogVideoStandard) PURE;
    STDMETHOD(AutoTune)(LONG lChannel, LONG* plFoundSignal) PURE;
    STDMETHOD(StoreAutoTune)() PURE;
    STDMETHOD(get_NumInputConnections)(LONG* plNumInputConnections) PURE;
    STDMETHOD(put_InputType)(LONG lIndex, TunerInputType InputType) PURE;
    STDMETHOD(get_InputType)(LONG lIndex, TunerInputType* pInputType) PURE;
    STDMETHOD(put_ConnectInput)(LONG lIndex) PURE;
    STDMETHOD(get_ConnectInput)(LONG* plIndex) PURE;
    STDMETHOD(get_VideoFrequency)(LONG* lFreq) PURE;
    STDMETHOD(get_AudioFrequency)(LONG* lFreq) PURE;

protected:
    ~IAMTVTuner() = default;
};

// Picture-quality properties and flags.
enum VideoProcAmpProperty {
    VideoProcAmp_Brightness = 0,
    VideoProcAmp_Contrast = 1,
    VideoProcAmp_Hue = 2,
    VideoProcAmp_Saturation = 3,
    VideoProcAmp_Sharpness = 4,
    VideoProcAmp_Gamma = 5,
    VideoProcAmp_ColorEnable = 6,
    VideoProcAmp_WhiteBalance = 7,
    VideoProcAmp_BacklightCompensation = 8,
    VideoProcAmp_Gain = 9,
};
inline constexpr LONG VideoProcAmp_Flags_Auto = 0x1;
inline constexpr LONG VideoProcAmp_Flags_Manual = 0x2;

struct IAMVideoProcAmp : IUnknown {
    STDMETHOD(GetRange)(LONG Property, LONG* pMin, LONG* pMax, LONG* pSteppingDelta, LONG* pDefault,
                        LONG* pCapsFlags) PURE;
    STDMETHOD(Set)(LONG Property, LONG lValue, LONG Flags) PURE;
    STDMETHOD(Get)(LONG Property, LONG* lValue, LONG* Flags) PURE;

protected:
    ~IAMVideoProcAmp() = default;
};

// Camera controls (pan, tilt, zoom, ...): the same calls as the picture's.
DEFINE_GUID(IID_IAMCameraControl, 0xC6E13370, 0x30AC, 0x11D0, 0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56);
enum CameraControlProperty {
    CameraControl_Pan = 0,
    CameraControl_Tilt = 1,
    CameraControl_Roll = 2,
    CameraControl_Zoom = 3,
    CameraControl_Exposure = 4,
    CameraControl_Iris = 5,
    CameraControl_Focus = 6,
};
inline constexpr LONG CameraControl_Flags_Auto = 0x1;
inline constexpr LONG CameraControl_Flags_Manual = 0x2;

struct IAMCameraControl : IUnknown {
    STDMETHOD(GetRange)(LONG Property, LONG* pMin, LONG* pMax, LONG* pSteppingDelta, LONG* pDefault,
                        LONG* pCapsFlags) PURE;
    STDMETHOD(Set)(LONG Property, LONG lValue, LONG Flags) PURE;
    STDMETHOD(Get)(LONG Property, LONG* lValue, LONG* Flags) PURE;

protected:
    ~IAMCameraControl() = default;
};

struct IAMAudioInputMixer : IUnknown {
    STDMETHOD(put_Enable)(BOOL fEnable) PURE;
    STDMETHOD(get_Enable)(BOOL* pfEnable) PURE;
    STDMETHOD(put_Mono)(BOOL fMono) PURE;
    STDMETHOD(get_Mono)(BOOL* pfMono) PURE;
    STDMETHOD(put_MixLevel)(double Level) PURE;
    STDMETHOD(get_MixLevel)(double* pLevel) PURE;
    STDMETHOD(put_Pan)(double Pan) PURE;
    STDMETHOD(get_Pan)(double* pPan) PURE;
    STDMETHOD(put_Loudness)(BOOL fLoudness) PURE;
    STDMETHOD(get_Loudness)(BOOL* pfLoudness) PURE;
    STDMETHOD(put_Treble)(double Treble) PURE;
    STDMETHOD(get_Treble)(double* pTreble) PURE;
    STDMETHOD(get_TrebleRange)(double* pRange) PURE;
    STDMETHOD(put_Bass)(double Bass) PURE;
    STDMETHOD(get_Bass)(double* pBass) PURE;
    STDMETHOD(get_BassRange)(double* pRange) PURE;

protected:
    ~IAMAudioInputMixer() = default;
};

struct ICaptureGraphBuilder2 : IUnknown {
    STDMETHOD(SetFiltergraph)(IGraphBuilder* pfg) PURE;
    STDMETHOD(GetFiltergraph)(IGraphBuilder** ppfg) PURE;
    STDMETHOD(SetOutputFileName)(const GUID* pType, LPCOLESTR lpstrFile, IBaseFilter** ppf,
                                 IFileSinkFilter** ppSink) PURE;
    STDMETHOD(FindInterface)(const GUID* pCategory, const GUID* pType, IBaseFilter* pf, REFIID riid,
                             void** ppint) PURE;
    STDMETHOD(RenderStream)(const GUID* pCategory, const GUID* pType, IUnknown* pSource, IBaseFilter* pfCompressor,
                            IBaseFilter* pfRenderer) PURE;
    STDMETHOD(ControlStream)(const GUID* pCategory, const GUID* pType, IBaseFilter* pFilter, REFERENCE_TIME* pstart,
                             REFERENCE_TIME* pstop, WORD wStartCookie, WORD wStopCookie) PURE;
    STDMETHOD(AllocCapFile)(LPCOLESTR lpstr, DWORDLONG dwlSize) PURE;
    STDMETHOD(CopyCaptureFile)(LPOLESTR lpwstrOld, LPOLESTR lpwstrNew, int fAllowEscAbort,
                               IAMCopyCaptureFileProgress* pCallback) PURE;
    STDMETHOD(FindPin)(IUnknown* pSource, PIN_DIRECTION pindir, const GUID* pCategory, const GUID* pType,
                       BOOL fUnconnected, int num, IPin** ppPin) PURE;

protected:
    ~ICaptureGraphBuilder2() = default;
};

// A capture filter's per-pin video control: flips, and the trigger of a
// still or raw pin (the flags of the pin's mode).
enum VideoControlFlags : long {
    VideoControlFlag_FlipHorizontal = 0x0001,
    VideoControlFlag_FlipVertical = 0x0002,
    VideoControlFlag_ExternalTriggerEnable = 0x0004,
    VideoControlFlag_Trigger = 0x0008,
};

struct IAMVideoControl : IUnknown {
    STDMETHOD(GetCaps)(IPin* pPin, long* pCapsFlags) PURE;
    STDMETHOD(SetMode)(IPin* pPin, long Mode) PURE;
    STDMETHOD(GetMode)(IPin* pPin, long* Mode) PURE;
    STDMETHOD(GetCurrentActualFrameRate)(IPin* pPin, LONGLONG* ActualFrameRate) PURE;
    STDMETHOD(GetMaxAvailableFrameRate)(IPin* pPin, long iIndex, SIZE Dimensions, LONGLONG* MaxAvailableFrameRate) PURE;
    // *FrameRates from CoTaskMemAlloc, freed by the caller.
    STDMETHOD(GetFrameRateList)(IPin* pPin, long iIndex, SIZE Dimensions, long* ListSize, LONGLONG** FrameRates) PURE;

protected:
    ~IAMVideoControl() = default;
};

class CUnknown;

namespace dshow {

// The class factory's creation function for CLSID_CaptureGraphBuilder2.
// FindInterface with a pin category looks on that pin of the filter, then
// the filter, then upstream and downstream of it (a filter without such a
// pin has nothing to find); before looking upstream it joins the device's
// crossbar and tuner by their mediums (JoinUpstreamByMedium). ControlStream
// reaches the category's pins that give IAMStreamControl; RenderStream
// joins a source pin through a compressor to a renderer (or renders it);
// SetOutputFileName, AllocCapFile and CopyCaptureFile are not offered
// (E_NOTIMPL).
CUnknown* CreateCaptureGraphBuilderInstance(IUnknown* outer, HRESULT* phr);

}  // namespace dshow
