// The preview graph: the engine's defaults, building the graph, the
// capture format, attaching the video window and running.
#include "AuxFunc.h"

#include <cstdint>
#include <cstdlib>

#include "OverlayEffect.h"
#include "SoundTune/iSoundTune.h"
#include "StillTap/iStillTap.h"
#include "com/objbase.h"
#include "dshow/basefilter.h"
#include "dshow/mediatype.h"
#include "log.h"
#include "win32/window.h"

// Builds and runs the DirectShow capture preview around one shared record, g_Engine, where
// settings are read and interface pointers are left for later steps. The defaults come first,
// because BuildPreviewGraph finds the devices by their stored names and sets the video format
// before a pin is connected. Video goes from source to renderer through the overlay, the still tap
// and a Smart Tee; audio goes through an optional sound filter and a tee of its own.
// AttachVideoWindow then places the picture in a host window and starts the graph through
// RunCaptureGraph. A build stops at its first failure and leaves what it made in g_Engine.
void ResetEngineDefaults(HWND ownerWindow, LONG* lRetCode)
{
    EngineState& e = g_Engine;
    e.hOwnerWnd = ownerWindow;
    e.lCapWidth = 352;
    e.lCapHeight = 288;
    // An index into CaptureSubtypes, not a subtype itself; BuildVideoPart looks it up.
    e.lMediaType = 1;
    e.lRecShowWidth = 352;
    e.lRecShowHeight = 288;
    e.lIFrameInterval = 300;
    // In kbit/s: the record part multiplies it by 1000, so 2000 asks the compressor for 2,000,000
    // bit/s.
    e.lCompressQuality = 2000;
    e.lRecFrameRate = 25;
    e.lSampleRate = 44100;
    e.lChannels = 2;
    e.lAudioBitRate = 128;
    // 1 puts the SoundTune filter between the audio source and its tee; any other value wires the
    // two directly.
    e.fDropExtraAudio = 1;
    // Decides where the overlay sits. With 1 it comes before the still tap and the tee, so the
    // text is in the stills and the recording too; with 0 it comes after the tee and only the
    // preview shows it.
    e.fRecOverlayText = 1;
    e.fAudioEnabled = 1;
    e.lVolume = 0;
    e.fOsdEnabled = 1;
    e.fPlayMode = 0;
    e.rcOsd[0] = {0.65f, 0.01f, 0.98f, 0.18f};
    e.rcOsd[1] = {0.02f, 0.01f, 0.2f, 0.18f};
    StoreVideoDeviceName(u"Default USB Camera");
    StoreAudioDeviceName(u"Default USB Microphone");
    StoreVideoEncoderName(u"");
    StoreAudioEncoderName(u"");
    e.hNotifyWnd = nullptr;
    *lRetCode = 1;
}

// ---- Pins ----------------------------------------------------------------------

HRESULT GetPinByIndex(IBaseFilter* filter, PIN_DIRECTION direction, int index, IPin** pin)
{
    // Cleared before the argument check, so a caller finds null after any failure, a null filter
    // included.
    if (pin != nullptr) *pin = nullptr;
    if (filter == nullptr || pin == nullptr) return E_POINTER;
    IEnumPins* pins = nullptr;
    HRESULT hr = filter->EnumPins(&pins);
    if (FAILED(hr)) return hr;
    IPin* next = nullptr;
    // Next gives S_FALSE once the pins run out, so only S_OK means that a pin was delivered.
    while (pins->Next(1, &next, nullptr) == S_OK) {
        PIN_DIRECTION dir;
        // The index counts down only on pins of the wanted direction, because the tests before it
        // cut the expression short. With pins in, out, out and output index 1, the input is passed
        // over, the first output takes the index from 1 to 0, and the second one matches.
        if (SUCCEEDED(next->QueryDirection(&dir)) && dir == direction && index-- == 0) {
            *pin = next;
            // The reference that Next added passes to the caller with the pin, so only the
            // enumerator is released here.
            pins->Release();
            return S_OK;
        }
        next->Release();
    }
    pins->Release();
    // Reached when the filter has too few pins of that direction.
    return E_FAIL;
}

namespace {

// The filter keeps its pins for its life, so the pointer outlives the
// reference given back here.
IPin* BorrowPin(IBaseFilter* filter, PIN_DIRECTION direction, int index)
{
    IPin* pin = nullptr;
    if (FAILED(GetPinByIndex(filter, direction, index, &pin))) return nullptr;
    pin->Release();
    return pin;
}

}  // namespace

// The pointer carries no reference: don't release it, and use it only while the filter is held. It
// is null when the filter is null or has no such pin, which ConnectPins takes as a failed
// connection.
IPin* GetInPin(IBaseFilter* filter, int index) { return BorrowPin(filter, PINDIR_INPUT, index); }
IPin* GetOutPin(IBaseFilter* filter, int index) { return BorrowPin(filter, PINDIR_OUTPUT, index); }

// ---- The capture format --------------------------------------------------------

namespace {

// The layout fields a subtype implies, so that the type handed to the
// driver describes its own pictures.
struct Layout {
    WORD bitCount;
    DWORD compression;
};

// On false the layout is untouched, and SetCaptureFormat then leaves the driver's bit count,
// compression and sizes as they were.
bool LayoutOf(const GUID& subtype, Layout* layout)
{
    if (subtype == MEDIASUBTYPE_RGB24) {
        *layout = {24, BI_RGB};
        return true;
    }
    if (subtype == MEDIASUBTYPE_YUY2) {
        *layout = {16, MAKEFOURCC('Y', 'U', 'Y', '2')};
        return true;
    }
    // Twelve bits per pixel on average: 8 for luma, and 2 for each of the two chroma planes, which
    // hold one byte per 2x2 block.
    if (subtype == MEDIASUBTYPE_IYUV) {
        *layout = {12, MAKEFOURCC('I', 'Y', 'U', 'V')};
        return true;
    }
    return false;
}

}  // namespace

// Edits the format that the capture pin reports now and hands it back, so fields not named here
// keep the driver's values. It needs the builder and the video source in place. A format block of
// another kind is left alone and still gives 1.
void SetCaptureFormat(const GUID& subtype, LONG width, LONG height, LONG* lRetCode)
{
    EngineState& e = g_Engine;
    *lRetCode = 1;
    IAMStreamConfig* config = nullptr;
    if (e.pBuilder == nullptr || e.pVideoSource == nullptr ||
        FAILED(e.pBuilder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, e.pVideoSource, IID_IAMStreamConfig,
                                         reinterpret_cast<void**>(&config))) ||
        config == nullptr) {
        *lRetCode = -1;
        return;
    }
    AM_MEDIA_TYPE* mt = nullptr;
    if (FAILED(config->GetFormat(&mt)) || mt == nullptr) {
        config->Release();
        *lRetCode = -1;
        return;
    }
    // The format type says what the block holds and cbFormat how much of it there is; both must
    // fit before the cast, or the writes below would land outside the block.
    if (mt->formattype == FORMAT_VideoInfo && mt->cbFormat >= sizeof(VIDEOINFOHEADER) && mt->pbFormat != nullptr) {
        auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt->pbFormat);
        // The unit is 100 ns: 10,000,000 / 25 = 400,000.
        vih->AvgTimePerFrame = 400000;  // 25 frames per second
        vih->bmiHeader.biWidth = width;
        vih->bmiHeader.biHeight = height;
        mt->subtype = subtype;
        // The bit count, compression and sizes follow the subtype: a type
        // that keeps the old ones contradicts itself, and a driver would
        // size its buffers for the old pictures.
        Layout layout{};
        if (LayoutOf(subtype, &layout)) {
            vih->bmiHeader.biBitCount = layout.bitCount;
            vih->bmiHeader.biCompression = layout.compression;
            // A negative height marks a top-down bitmap, so the byte count uses magnitudes, in 64
            // bits so that the product can't overflow an int. For 352x288, IYUV needs 352 * 288 *
            // 3 / 2 = 152,064 bytes. YUY2 rows are 704 bytes and already a multiple of four, which
            // gives 202,752.
            const std::uint64_t w = static_cast<std::uint64_t>(std::abs(width));
            const std::uint64_t h = static_cast<std::uint64_t>(std::abs(height));
            // Planar IYUV has no row padding; the packed layouts have DIB rows.
            vih->bmiHeader.biSizeImage = static_cast<DWORD>(
                subtype == MEDIASUBTYPE_IYUV ? w * h * 3 / 2 : DibImageBytes(w, h, layout.bitCount));
            mt->lSampleSize = vih->bmiHeader.biSizeImage;
            mt->bFixedSizeSamples = TRUE;
        }
        if (FAILED(config->SetFormat(mt))) *lRetCode = -1;
    }
    // GetFormat allocated both the structure and its format block for the caller; this frees the
    // two, whether or not SetFormat took them.
    DeleteMediaType(mt);
    config->Release();
}

// ---- Building -----------------------------------------------------------------

namespace {

// Takes the pointer by reference and nulls it, so an engine field can be released twice without
// harm and later null tests hold.
template <typename T>
void SafeRelease(T*& p)
{
    if (p != nullptr) p->Release();
    p = nullptr;
}

// On failure the engine field is null, never a stale pointer; on success it owns one reference.
bool Create(REFCLSID clsid, DWORD context, IBaseFilter** filter)
{
    if (SUCCEEDED(CoCreateInstance(clsid, nullptr, context, IID_IBaseFilter, reinterpret_cast<void**>(filter))) &&
        *filter != nullptr)
        return true;
    *filter = nullptr;
    return false;
}

// Creates a filter and adds it to the graph; false with the log line when
// it cannot be made, false without one when the graph refuses it.
bool CreateAndAdd(REFCLSID clsid, DWORD context, IBaseFilter** filter, const WCHAR* name, const char* failure)
{
    if (!Create(clsid, context, filter)) {
        LOG_FAILURE(failure);
        return false;
    }
    // The graph takes its own reference. The engine's stays in the field even when the graph
    // refuses the filter.
    return SUCCEEDED(g_Engine.pGraph->AddFilter(*filter, name));
}

// Connect may put other filters, such as a colour converter, between the two pins when they share
// no media type. Null pins are allowed, so callers can pass GetOutPin and GetInPin results
// unchecked.
bool ConnectPins(IPin* out, IPin* in) { return out != nullptr && in != nullptr && SUCCEEDED(g_Engine.pGraph->Connect(out, in)); }

// T must be the interface that iid names, since the result passes through a void pointer. The
// reference found belongs to the caller.
template <typename T>
T* FindOnCapturePin(const GUID* type, REFIID iid)
{
    void* found = nullptr;
    if (FAILED(g_Engine.pBuilder->FindInterface(&PIN_CATEGORY_CAPTURE, type, g_Engine.pVideoSource, iid, &found)))
        return nullptr;
    return static_cast<T*>(found);
}

// The device's crossbar, TV tuner and picture controls, where it has them.
void FindDeviceControls()
{
    // Interleaved is asked for first for the crossbar and tuner, and plain video only if that
    // finds nothing; the picture controls go the other way round. What the device lacks stays
    // null, and users of these fields must test for it.
    EngineState& e = g_Engine;
    e.pCrossbar = FindOnCapturePin<IAMCrossbar>(&MEDIATYPE_Interleaved, IID_IAMCrossbar);
    if (e.pCrossbar == nullptr) e.pCrossbar = FindOnCapturePin<IAMCrossbar>(&MEDIATYPE_Video, IID_IAMCrossbar);
    e.pTuner = FindOnCapturePin<IAMTVTuner>(&MEDIATYPE_Interleaved, IID_IAMTVTuner);
    if (e.pTuner == nullptr) e.pTuner = FindOnCapturePin<IAMTVTuner>(&MEDIATYPE_Video, IID_IAMTVTuner);
    // A second look without category or type; it replaces the first
    // crossbar only when it finds one, and the first is let go then.
    IAMCrossbar* crossbar = nullptr;
    if (SUCCEEDED(e.pBuilder->FindInterface(nullptr, nullptr, e.pVideoSource, IID_IAMCrossbar,
                                            reinterpret_cast<void**>(&crossbar))) &&
        crossbar != nullptr) {
        SafeRelease(e.pCrossbar);
        e.pCrossbar = crossbar;
    }
    e.pProcAmp = FindOnCapturePin<IAMVideoProcAmp>(&MEDIATYPE_Video, IID_IAMVideoProcAmp);
    if (e.pProcAmp == nullptr)
        e.pProcAmp = FindOnCapturePin<IAMVideoProcAmp>(&MEDIATYPE_Interleaved, IID_IAMVideoProcAmp);
}

bool BuildVideoPart()
{
    EngineState& e = g_Engine;
    LONG ret = 0;
    // Set while the source is still unconnected, so that the connections below are agreed on the
    // new format.
    SetCaptureFormat(CaptureSubtypes[e.lMediaType], e.lCapWidth, e.lCapHeight, &ret);
    if (ret != 1) {
        LOG_FAILURE("Set Video Media Type Failed");
        return false;
    }
    if (FAILED(e.pGraph->AddFilter(e.pVideoSource, u"Video Campture"))) return false;

    if (!CreateAndAdd(CLSID_CAPTIONSTAMP, CLSCTX_INPROC, &e.pTitleOVerlayFilter, u"Text Overlay",
                      "Create CLSID_CAPTIONSTAMP Failed"))
        return false;
    // Wraps the overlay filter, so it can only be made once that filter exists.
    e.pCaptureEffect = new COverlayEffect(e.pTitleOVerlayFilter);
    if (!CreateAndAdd(CLSID_StillTap, CLSCTX_INPROC, &e.pStlTap, u"Image Graber", "Create CLSID_StillTap Failed"))
        return false;
    if (!CreateAndAdd(CLSID_VideoRenderer, CLSCTX_INPROC, &e.pVideoRenderer, u"Video Render",
                      "Create CLSID_VideoRenderer Failed"))
        return false;
    if (!CreateAndAdd(CLSID_SmartTee, CLSCTX_INPROC, &e.pVideoTee, u"Video SmarTee", "Create CLSID_SmartTee Failed"))
        return false;

    // The graph object itself answers for the window, event and control interfaces. Each query
    // adds a reference that the engine keeps, and a failed one leaves the field null.
    if (FAILED(e.pGraph->QueryInterface(IID_IVideoWindow, reinterpret_cast<void**>(&e.pVideoWindow)))) {
        e.pVideoWindow = nullptr;
        LOG_FAILURE("QueryInterface(IID_IVideoWindow)  Failed");
        return false;
    }
    if (FAILED(e.pGraph->QueryInterface(IID_IMediaEventEx, reinterpret_cast<void**>(&e.pMediaEvent)))) {
        e.pMediaEvent = nullptr;
        LOG_FAILURE("QueryInterface(IID_IMediaEventEx)  Failed");
        return false;
    }
    // Returns nothing because a plain camera has no crossbar or tuner, and that is no reason to
    // stop the build.
    FindDeviceControls();
    if (FAILED(e.pStlTap->QueryInterface(IID_IViewCrateStillTap, reinterpret_cast<void**>(&e.pStlTapGrab)))) {
        e.pStlTapGrab = nullptr;
        LOG_FAILURE("QueryInterface(IID_IViewCrateStillTap)  Failed");
        return false;
    }
    if (FAILED(e.pGraph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&e.pMediaControl)))) {
        e.pMediaControl = nullptr;
        LOG_FAILURE("QueryInterface(IID_IMediaControl)  Failed");
        return false;
    }
    // Capture streams: first held back for ever, then on from now until
    // ever; the second call is what stays.
    REFERENCE_TIME never = MAXLONGLONG;
    e.pBuilder->ControlStream(&PIN_CATEGORY_CAPTURE, nullptr, nullptr, &never, nullptr, 0, 0);
    e.pBuilder->ControlStream(&PIN_CATEGORY_CAPTURE, nullptr, nullptr, nullptr, &never, 0, 0);

    // The open end of the chain: each stage connects to it and then moves it on. With
    // fRecOverlayText 1 the order is source, overlay, still tap, tee, renderer; with 0 it is
    // source, still tap, tee, overlay, renderer.
    IPin* out = GetOutPin(e.pVideoSource, 0);
    if (e.fRecOverlayText == 1) {
        if (!ConnectPins(out, GetInPin(e.pTitleOVerlayFilter, 0))) {
            LOG_FAILURE("Connect pTitleOVerlayFilter to Video Source  Failed");
            return false;
        }
        out = GetOutPin(e.pTitleOVerlayFilter, 0);
    }
    if (!ConnectPins(out, GetInPin(e.pStlTap, 0))) {
        LOG_FAILURE("Connect pStlTap to Upper Filter  Failed");
        return false;
    }
    if (!ConnectPins(GetOutPin(e.pStlTap, 0), GetInPin(e.pVideoTee, 0))) {
        LOG_FAILURE("Connect Video SmartTee to Upper Filter  Failed");
        return false;
    }
    // The tee's capture output (0) stays free for the record part.
    out = GetOutPin(e.pVideoTee, 1);
    if (e.fRecOverlayText == 0) {
        if (!ConnectPins(out, GetInPin(e.pTitleOVerlayFilter, 0))) {
            LOG_FAILURE("Connect pTitleOVerlayFilter to Upper Filter  Failed");
            return false;
        }
        out = GetOutPin(e.pTitleOVerlayFilter, 0);
    }
    if (!ConnectPins(out, GetInPin(e.pVideoRenderer, 0))) {
        LOG_FAILURE("Connect Video Render to Upper Filter  Failed");
        return false;
    }
    return true;
}

// The wave format the engine records: 16-bit PCM at its rate and channels.
void WriteWaveFormat(WAVEFORMATEX* wfx)
{
    // The fields must agree with each other: the block is channels times two bytes, and the byte
    // rate is the block times the sample rate. Stereo at 44,100 Hz gives a block of 4 and 176,400
    // bytes per second.
    const EngineState& e = g_Engine;
    wfx->wFormatTag = WAVE_FORMAT_PCM;
    wfx->nChannels = static_cast<WORD>(e.lChannels);
    wfx->nSamplesPerSec = static_cast<DWORD>(e.lSampleRate);
    wfx->wBitsPerSample = 16;
    wfx->nBlockAlign = static_cast<WORD>(e.lChannels * 2);
    wfx->nAvgBytesPerSec = static_cast<DWORD>(e.lChannels * e.lSampleRate * 2);
}

bool BuildAudioPart()
{
    EngineState& e = g_Engine;
    if (FAILED(e.pGraph->AddFilter(e.pAudioSource, u"Audio Campture"))) return false;
    if (!CreateAndAdd(CLSID_SmartTee, CLSCTX_INPROC, &e.pAudioTee, u"Audio SmarTee", "Create Audio SmartTee  Failed"))
        return false;
    if (!CreateAndAdd(CLSID_AudioRender, CLSCTX_INPROC_SERVER, &e.pAudioRenderer, u"Audio Render",
                      "Create Audio Render  Failed"))
        return false;

    IPin* sourceOut = GetOutPin(e.pAudioSource, 0);
    com::ComPtr<IAMBufferNegotiation> negotiation;
    if (sourceOut == nullptr ||
        FAILED(sourceOut->QueryInterface(IID_IAMBufferNegotiation, negotiation.PutVoid()))) {
        LOG_FAILURE("QueryInterface(IID_IAMBufferNegotiation)  Failed");
        return false;
    }
    // Sixteen buffers of a twentieth of a second of 16-bit audio each.
    ALLOCATOR_PROPERTIES props{16, (e.lChannels * e.lSampleRate * 2) / 20, 1, 0};
    // The suggestion counts only before the pin is connected, because the buffers are agreed
    // during Connect. Stereo at 44,100 Hz gives 176,400 / 20 = 8,820 bytes a buffer, and sixteen
    // of them hold 0.8 seconds; small buffers keep the delay short.
    if (FAILED(negotiation->SuggestAllocatorProperties(&props))) {
        LOG_FAILURE("SuggestAllocatorProperties  Failed");
        return false;
    }
    com::ComPtr<IAMStreamConfig> config;
    if (FAILED(sourceOut->QueryInterface(IID_IAMStreamConfig, config.PutVoid()))) {
        LOG_FAILURE("QueryInterface(IID_IAMStreamConfig)  Failed");
        return false;
    }
    AM_MEDIA_TYPE* mt = nullptr;
    if (FAILED(config->GetFormat(&mt)) || mt == nullptr) {
        LOG_FAILURE("Get Audio Format  Failed");
        return false;
    }
    // Only a format block that holds a wave format is written to.
    if (mt->formattype == FORMAT_WaveFormatEx && mt->cbFormat >= sizeof(WAVEFORMATEX) && mt->pbFormat != nullptr) {
        WriteWaveFormat(reinterpret_cast<WAVEFORMATEX*>(mt->pbFormat));
        // The result is not looked at: a device that refuses the format does not stop the build.
        config->SetFormat(mt);
    }
    DeleteMediaType(mt);

    // The mixer is optional. Where there is one, the input level goes to 1.0, the full setting;
    // otherwise the field is null.
    if (SUCCEEDED(e.pAudioSource->QueryInterface(IID_IAMAudioInputMixer, reinterpret_cast<void**>(&e.pAudioMixer))) &&
        e.pAudioMixer != nullptr)
        e.pAudioMixer->put_MixLevel(1.0);
    else
        e.pAudioMixer = nullptr;

    // As in the video part, this is the open end of the chain, moved on when the sound filter goes
    // in.
    IPin* out = sourceOut;
    if (e.fDropExtraAudio == 1) {
        if (!Create(CLSID_SoundTune, CLSCTX_INPROC_SERVER, &e.pSoundTune)) {
            LOG_FAILURE("Create Sound Tuner Failed");
            return false;
        }
        e.pGraph->AddFilter(e.pSoundTune, u"Sound Tuner");
        if (!ConnectPins(out, GetInPin(e.pSoundTune, 0))) {
            LOG_FAILURE("Connect Sound Tuner Failed");
            return false;
        }
        out = GetOutPin(e.pSoundTune, 0);
    }
    if (!ConnectPins(out, GetInPin(e.pAudioTee, 0))) {
        LOG_FAILURE("Connect Audio Source to SmartTee  Failed");
        return false;
    }
    // Output 1 is the tee's preview side. Output 0 stays free, since the record part starts its
    // audio branch there.
    if (!ConnectPins(GetOutPin(e.pAudioTee, 1), GetInPin(e.pAudioRenderer, 0))) {
        LOG_FAILURE("Connect Audio Render to Audio SmartTee  Failed");
        return false;
    }
    return true;
}

}  // namespace

// Gives 1 or 0. The graph and the two sources are reused when they already exist, while the
// builder and the sound filter are made anew each time.
int BuildPreviewGraph()
{
    EngineState& e = g_Engine;
    // The old sound filter must leave the graph before the engine's pointer to it goes, or the
    // graph would keep a filter that nobody here can reach.
    if (e.pSoundTune != nullptr && e.pGraph != nullptr) e.pGraph->RemoveFilter(e.pSoundTune);
    SafeRelease(e.pSoundTune);
    SafeRelease(e.pBuilder);

    if (FAILED(CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC, IID_ICaptureGraphBuilder2,
                                reinterpret_cast<void**>(&e.pBuilder)))) {
        e.pBuilder = nullptr;
        LOG_FAILURE("Create Capture Builder Failed");
        return 0;
    }
    if (e.pGraph == nullptr && FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC, IID_IGraphBuilder,
                                                       reinterpret_cast<void**>(&e.pGraph)))) {
        e.pGraph = nullptr;
        LOG_FAILURE("Create Filter Graph Failed");
        return 0;
    }
    // The builder has to know the graph before the video part asks it for interfaces and stream
    // control.
    e.pBuilder->SetFiltergraph(e.pGraph);

    if (e.pVideoSource == nullptr)
        CreateFilterByFriendlyName(CLSID_VideoInputDeviceCategory, e.szVideoDevice, &e.pVideoSource);
    if (e.pAudioSource == nullptr)
        CreateFilterByFriendlyName(CLSID_AudioInputDeviceCategory, e.szAudioDevice, &e.pAudioSource);
    // An empty name means the host has no such device.
    if (e.pVideoSource == nullptr && e.szVideoDevice[0] != 0) {
        LOG_FAILURE("Create Video Source Failed");
        LOG_WIDE_TEXT(LOG_LEVEL_ERROR, e.szVideoDevice);
        return 0;
    }
    if (e.pAudioSource == nullptr && e.szAudioDevice[0] != 0) {
        LOG_FAILURE("Create Audio Source Failed");
        LOG_WIDE_TEXT(LOG_LEVEL_ERROR, e.szAudioDevice);
        return 0;
    }
    // A part without a source is skipped, so a host with only a camera or only a microphone still
    // gets a graph.
    if (e.pVideoSource != nullptr && !BuildVideoPart()) return 0;
    if (e.pAudioSource != nullptr && !BuildAudioPart()) return 0;
    return 1;
}

// Turns the builder's 1 or 0 into the 1 or -1 that callers of this interface expect.
void InitPreview(LONG* lRetCode) { *lRetCode = BuildPreviewGraph() == 1 ? 1 : -1; }

// ---- The video window ---------------------------------------------------------

void AttachVideoWindow(HWND window, LONG* lRetCode)
{
    *lRetCode = 1;
    if (window == nullptr) {
        *lRetCode = -1;
        return;
    }
    EngineState& e = g_Engine;
    // Stored before anything runs, because RunCaptureGraph shows and repaints this window.
    e.hOwnerWnd = window;
    RECT client{};
    GetClientRect(window, &client);
    // Stops event messages while the window changes hands; the capture branch turns them on again
    // before it runs the graph. The playback branch leaves them off.
    if (e.pMediaEvent != nullptr) e.pMediaEvent->SetNotifyWindow(0, 0, 0);
    const auto owner = reinterpret_cast<OAHWND>(window);

    // Playback goes before capture: while its window exists, the capture window is not touched.
    if (e.pPlayVideoWindow != nullptr) {
        // The playback graph keeps its own notification and runs later.
        IVideoWindow* w = e.pPlayVideoWindow;
        w->put_Owner(owner);
        w->SetWindowPosition(0, 0, client.right, client.bottom);
        w->put_WindowStyle(WS_CHILD);
        w->put_Visible(OATRUE);
        w->put_AutoShow(OATRUE);
        return;
    }
    if (e.pVideoWindow != nullptr) {
        // With any output count other than 1, output 0 is routed to input 0; a crossbar with a
        // single output keeps its present routing.
        LONG outputs = 0, inputs = 0;
        if (e.pCrossbar != nullptr && SUCCEEDED(e.pCrossbar->get_PinCounts(&outputs, &inputs)) && outputs != 1)
            e.pCrossbar->Route(0, 0);
        IVideoWindow* w = e.pVideoWindow;
        w->put_Owner(owner);
        // A client rectangle starts at 0,0, so its right and bottom are the width and height asked
        // for here.
        w->SetWindowPosition(0, 0, client.right, client.bottom);
        w->put_WindowStyle(WS_CHILD);
        w->put_Visible(OATRUE);
        if (e.pMediaEvent != nullptr)
            e.pMediaEvent->SetNotifyWindow(reinterpret_cast<OAHWND>(e.hNotifyWnd), WM_GRAPH_NOTIFY, 0);
        // Overwrites the 1 set at the top, so the caller learns whether the graph really started.
        RunCaptureGraph(lRetCode);
        return;
    }
    *lRetCode = -1;
}

void RunCaptureGraph(LONG* lRetCode)
{
    EngineState& e = g_Engine;
    *lRetCode = -1;
    // The playback graph is preferred when there is one. With neither control there is nothing to
    // start, and the call still shows the window and gives 1.
    IMediaControl* control = e.pPlayControl != nullptr ? e.pPlayControl : e.pMediaControl;
    if (control != nullptr && FAILED(control->Run())) return;
    if (e.hOwnerWnd != nullptr) {
        // Comes after Run, so a graph that fails to start leaves the window as it was.
        ShowWindow(e.hOwnerWnd, SW_SHOWNORMAL);
        UpdateWindow(e.hOwnerWnd);
    }
    *lRetCode = 1;
}
