// MediaPilot's engine: one process-wide record of graphs, interfaces and
// settings (EngineState), shared by every control the host makes, and the
// plain functions that build, drive and tear down its graphs.
//
// The engine runs on the control's thread and starts no thread of its own.
// It tells the control what it finds and what its graphs report through
// messages 1135-1140 sent to hNotifyWnd (the control's notify window):
// enumeration results are sent synchronously, so they arrive inside the
// enumerating call; the graphs post their notices.
//
// Every interface pointer in the record holds one reference, taken when it
// is set and dropped by TearDownGraphs, which also clears it. Names,
// settings and hNotifyWnd survive the teardown.
//
// The functions are grouped as the engine's parts: state, enumeration and
// teardown (AuxFunc.cpp); the preview graph (AuxPreview.cpp); the record
// part and encoder settings (AuxRecord.cpp); playback and the device
// controls (AuxPlayback.cpp); overlays, on-screen display and stills
// (AuxOverlay.cpp). Every function with an lRetCode writes 1 (success) or
// -1 (failure) there unless its comment says otherwise.
#pragma once

#include "com/oleauto.h"
#include "com/unknown.h"
#include "dshow/capture.h"
#include "dshow/graphcontrol.h"
#include "dshow/interfaces.h"
#include "dshow/vmr.h"
#include "win32/types.h"

class COverlayEffect;

// The engine's notices to hNotifyWnd.
inline constexpr UINT WM_ENUM_VIDEO_DEVICE = 1135;   // wParam CaptureDeviceRecord*, lParam const GUID*
inline constexpr UINT WM_ENUM_AUDIO_DEVICE = 1136;   // wParam CaptureDeviceRecord*, lParam const GUID*
inline constexpr UINT WM_ENUM_VIDEO_ENCODER = 1137;  // wParam const WCHAR* name, lParam const GUID*
inline constexpr UINT WM_ENUM_AUDIO_ENCODER = 1138;  // wParam const WCHAR* name, lParam const GUID*
inline constexpr UINT WM_GRAPH_NOTIFY = 1139;        // the capture graph has events
inline constexpr UINT WM_PLAY_GRAPH_NOTIFY = 1140;   // the playback graph has events

inline constexpr size_t kNameChars = 260;      // a stored friendly name, its terminator included
inline constexpr size_t kPathKeyChars = 129;   // a PID or VID text, its terminator not included

// What messages 1135 and 1136 carry; valid only during the send.
struct CaptureDeviceRecord {
    const WCHAR* szName;
    WCHAR szPID[kPathKeyChars + 1];
    WCHAR szVID[kPathKeyChars + 1];
};

// The media types of lMediaType 0, 1 and 2.
inline constexpr size_t kCaptureSubtypeCount = 3;
extern const GUID CaptureSubtypes[kCaptureSubtypeCount];  // YUY2, RGB24, IYUV

struct EngineState {
    // The capture graph; pGraph's existence means a capture graph exists.
    ICaptureGraphBuilder2* pBuilder;
    IGraphBuilder* pGraph;
    IMediaControl* pMediaControl;
    IMediaEventEx* pMediaEvent;
    IVideoWindow* pVideoWindow;
    IBaseFilter* pVideoSource;         // "Video Campture"
    IBaseFilter* pAudioSource;         // "Audio Campture"
    IBaseFilter* pTitleOVerlayFilter;  // CaptionStamp, "Text Overlay"
    COverlayEffect* pCaptureEffect;    // its overlay wrapper
    IBaseFilter* pStlTap;              // StillTap, "Image Graber"
    IUnknown* pStlTapGrab;             // its IViewCrateStillTap
    IBaseFilter* pVideoTee;            // "Video SmarTee"
    IBaseFilter* pVideoRenderer;       // "Video Render"
    IBaseFilter* pAudioTee;            // "Audio SmarTee"
    IBaseFilter* pAudioRenderer;       // "Audio Render"
    IBaseFilter* pSoundTune;           // "Sound Tuner"
    IAMAudioInputMixer* pAudioMixer;
    IAMCrossbar* pCrossbar;
    IAMTVTuner* pTuner;
    IAMVideoProcAmp* pProcAmp;

    // The record part.
    IBaseFilter* pPictureTune;  // "Picture Tuner"
    IUnknown* pPictureTuneRate;  // its IPictureTune
    IBaseFilter* pVideoEncoder;  // under its friendly name
    IUnknown* pEncoderConfig;    // its IVideoEncoderConfig
    IBaseFilter* pAudioEncoder;
    IBaseFilter* pFlowTune;      // "Audio Flow Tuner"
    IBaseFilter* pAviMux;        // "AVI MUX"
    IBaseFilter* pFileWriter;    // "AVI File"
    IUnknown* pEncoderParams;    // the ffdshow settings interface
    BOOL fEncoderPrepared;

    // The playback graph.
    IGraphBuilder* pPlayGraph;
    IMediaControl* pPlayControl;
    IMediaSeeking* pPlaySeeking;
    IVideoWindow* pPlayVideoWindow;
    IBaseFilter* pPlayRenderer;       // "Video Renderer"
    IBaseFilter* pPlayOverlayFilter;  // CaptionStamp, "Quentar Text Overlay"
    COverlayEffect* pPlayEffect;
    REFERENCE_TIME rtDuration;
    BOOL fPlayMode;

    // Settings.
    LONG lCapWidth;
    LONG lCapHeight;
    LONG lMediaType;  // index into CaptureSubtypes
    LONG lRecShowWidth;
    LONG lRecShowHeight;
    LONG lCompressQuality;
    LONG lIFrameInterval;
    LONG lRecFrameRate;
    LONG lSampleRate;
    LONG lChannels;
    LONG lAudioBitRate;
    BOOL fRecOverlayText;
    BOOL fDropExtraAudio;
    BOOL fAudioEnabled;
    LONG lVolume;
    LONG lVolumeBeforeMute;  // the volume a disable muted, given back by the enable
    WCHAR szVideoDevice[kNameChars];
    WCHAR szAudioDevice[kNameChars];
    WCHAR szVideoEncoder[kNameChars];  // empty: no compressor
    WCHAR szAudioEncoder[kNameChars];  // empty: no compressor

    // Windows.
    HWND hNotifyWnd;
    HWND hOwnerWnd;

    // On-screen display.
    NORMALIZEDRECT rcOsd[2];  // by position type
    BOOL fOsdEnabled;
    UINT_PTR nOsdTimer;
};

// All zero at load.
extern EngineState g_Engine;

// Whether the engine holds any graph object (the library must then stay).
bool EngineHoldsObjects();

// ---- State, enumeration and teardown (AuxFunc.cpp) -------------------------

// Walks one device category and sends `message` once per device that binds
// as a filter: with the capture-device record (name, PID, VID from the
// "DevicePath") when withDevicePath, else with the name. lRetCode -1 when
// there is no enumerator or the category is empty, else 1.
void EnumDeviceCategory(REFCLSID category, UINT message, LONG* lRetCode, bool withDevicePath);
void EnumVideoDevices(LONG* lRetCode);
void EnumAudioDevices(LONG* lRetCode);
void EnumVideoEncoders(LONG* lRetCode);
void EnumAudioEncoders(LONG* lRetCode);

// Copies the value of `key` ("PID" or "VID", any case) out of a device path
// into `output` (kPathKeyChars + 1 characters): from after the key and its
// separator up to the next "&" or the path's end, at most kPathKeyChars
// characters. Empty when the key does not occur.
void ExtractDevicePathKey(const WCHAR* path, const WCHAR* key, WCHAR* output);

// The first device of the category whose friendly name is exactly `name`
// and that binds, as a filter with one reference; null when none.
void CreateFilterByFriendlyName(REFCLSID category, const WCHAR* name, IBaseFilter** filter);

// The first pin of the filter with that direction (with a reference).
void FindPinByDirection(IBaseFilter* filter, PIN_DIRECTION direction, IPin** pin, LONG* lRetCode);

// Names are cut to kNameChars - 1 characters; a null name stores "".
void StoreVideoDeviceName(const WCHAR* name);
void StoreAudioDeviceName(const WCHAR* name);
void StoreVideoEncoderName(const WCHAR* name);
void StoreAudioEncoderName(const WCHAR* name);
// Width and height are stored as given; a media type outside 0-2 is refused
// (kept as it was) with a log line, since it indexes CaptureSubtypes.
void StoreCaptureVideoFormat(LONG width, LONG height, LONG mediaType);
void StoreRecordShowSize(LONG width, LONG height);
void StoreCaptureAudioFormat(LONG sampleRate, LONG channels);
void SetEngineNotifyWindow(HWND window);

// For each connected output pin of the filter: tears down what lies
// downstream of its peer, disconnects both pins and removes the peer's
// filter from pGraph. The filter itself stays.
void RemoveDownstream(IBaseFilter* filter);
// Stops and empties both graphs in the one fixed order; also the body of
// ReleaseDS.
void TearDownGraphs();

// ---- The preview graph (AuxPreview.cpp) -------------------------------------

// The defaults of every setting, the owner window, no notify window.
void ResetEngineDefaults(HWND ownerWindow, LONG* lRetCode);
// Builds the preview graph (after the caller's ReleaseDS).
void InitPreview(LONG* lRetCode);
// 1 built, 0 failed (logged; what was built stays for the next teardown).
int BuildPreviewGraph();
// The video source's capture format: 25 frames per second at this subtype
// and size (the layout fields follow the subtype). -1 without the source's
// stream configuration or when the source refuses it.
void SetCaptureFormat(const GUID& subtype, LONG width, LONG height, LONG* lRetCode);
// The index-th pin of that direction with one reference: E_POINTER without
// a filter, the enumeration's failure, or E_FAIL when there are fewer.
HRESULT GetPinByIndex(IBaseFilter* filter, PIN_DIRECTION direction, int index, IPin** pin);
// The same pin without a reference of its own (valid while the filter
// holds it), or null.
IPin* GetInPin(IBaseFilter* filter, int index);
IPin* GetOutPin(IBaseFilter* filter, int index);
// Makes the window the video's owner and runs the capture graph (or places
// the playback graph's video, which runs later).
void AttachVideoWindow(HWND window, LONG* lRetCode);
// Runs the playback graph, else the capture graph, then shows the owner.
void RunCaptureGraph(LONG* lRetCode);

// ---- The record part and the encoder settings (AuxRecord.cpp) -------------

void InitRecord(const WCHAR* fileName, LONG* lRetCode);
void StoreCompressQuality(LONG quality, LONG* lRetCode);
// lRetCode is always -1; the size is lCapWidth x lCapHeight while a video
// compressor is in the graph, else 0 x 0.
void GetRecordShowSize(LONG* width, LONG* height, LONG* lRetCode);
void WriteEncoderResize(LONG width, LONG height, LONG* lRetCode);
void WriteEncoderCodecId(LONG formatId, LONG* lRetCode);
void PrepareEncoder(LONG* lRetCode);
void StoreIFrameInterval(LONG interval);
void SetRecordFrameRate(LONG frameRate, LONG* lRetCode);
void StoreDropExtraAudio(BOOL drop, LONG* lRetCode);

// ---- Playback and device controls (AuxPlayback.cpp) ------------------------

void BuildPlaybackGraph(const WCHAR* fileName, LONG* lRetCode);
void RunPlaybackGraph(LONG* lRetCode);
void PausePlayback(LONG* lRetCode);
void RunPlayback(LONG* lRetCode);
void StopPlayback(LONG* lRetCode);
void GetPlaybackDuration(LONG* seconds, LONG* lRetCode);
void GetPlaybackPosition(LONG* seconds, LONG* lRetCode);
void SetPlaybackPosition(LONG seconds, LONG* lRetCode);
// Stops and releases the playback graph; the first step of TearDownGraphs.
void TearDownPlaybackGraph();
void GetAviVideoSize(const WCHAR* fileName, LONG* width, LONG* height, LONG* lRetCode);

void GetChannelRange(LONG* channelMax, LONG* channelMin, LONG* lRetCode);
void GetChannel(LONG* channel, LONG* lRetCode);
void GetCountryCode(LONG* countryCode, LONG* lRetCode);
void SetChannel(LONG channel, LONG* lRetCode);
void PutCountryCode(LONG countryCode, LONG* lRetCode);
void IsSignalLocked(LONG channel, LONG* lRetCode);
// The tuner's signal strength from its status property; 0 on any failure.
LONG QueryTunerStatus();
void GetTunerFormat(LONG* format, LONG* lRetCode);
void PutTunerFormat(LONG format, LONG* lRetCode);
void GetCrossbarPinCounts(LONG* outputs, LONG* inputs, LONG* lRetCode);
void RouteCrossbarPin(LONG index, LONG unused, LONG* lRetCode);
void GetProcAmpRange(LONG property, LONG* min, LONG* max, LONG* step, LONG* defaultValue, LONG* lRetCode);
void SetProcAmpValue(LONG property, LONG value, LONG* lRetCode);
void GetProcAmpValue(LONG property, LONG* value, LONG* lRetCode);
void SetAudioMono(VARIANT_BOOL mono, LONG* lRetCode);
void GetAudioMono(VARIANT_BOOL* mono, LONG* lRetCode);
void SetAudioEnable(VARIANT_BOOL enable, LONG* lRetCode);
void GetAudioEnable(VARIANT_BOOL* enable, LONG* lRetCode);
void GetRecordMixLevel(double* level, LONG* lRetCode);
void PutRecordMixLevel(double level, LONG* lRetCode);
void GetVideoSourceSize(LONG* width, LONG* height, LONG* lRetCode);
void PutDisplayVideoSize(LONG width, LONG height, LONG* lRetCode);
// lRetCode: 1, -1, or the device's failing result code.
void SetDefaultColorSpace(SHORT* brightness, SHORT* hue, SHORT* contrast, SHORT* saturation, LONG* lRetCode);

// ---- Overlays, on-screen display and stills (AuxOverlay.cpp) ----------------

// The overlay methods answer with an id or a negative code (lRetValue).
void AddOverlayEffect(VARIANT_BOOL capture, LONG* lRetValue);
void AttachOverlayText(LONG id, const WCHAR* text, LONG colour, LONG font, LONG* lRetValue);
void SetOverlayPosition(LONG id, LONG left, LONG top, LONG* lRetValue);
void ShowOverlayEffect(LONG id, LONG* lRetCode);
void HideOverlayEffect(LONG id, LONG* lRetCode);
// Grabs the next frame from StillTap into a 24-bit BMP file; -1 and no
// file unless a frame came and its layout is the capture format's (RGB24
// or YUY2; IYUV frames are not written).
void GrabStillToBmp(const WCHAR* path, LONG* lRetCode);
// A bottom-up RGB24 frame as a BMP file (rows padded to 4 bytes).
bool WriteRgb24Bmp(const WCHAR* path, const BYTE* frame, LONG width, LONG height);
// A top-down YUY2 frame as a BMP file; 0 written, 1 no memory (or no
// frame), 2 the file could not be written.
int Yuy2ToBmp(const WCHAR* path, const BYTE* frame, LONG width, LONG height);
// Full-range conversion of one pixel into blue, green, red.
void YuvToRgb24(BYTE y, BYTE u, BYTE v, BYTE* bgr);
void EnableOsd(LONG* lRetCode);
void DisableOsd(LONG* lRetCode);
// The display's text in rcOsd[type], through the graph's mixer bitmap when
// it has one (the plain Video Renderer has none); nothing while disabled.
void DrawOsdText(const WCHAR* text, int type);
void HideOsdText();
// A thread timer whose expiry hides the display's text (nOsdTimer).
void StartOsdTimer(UINT milliseconds);
