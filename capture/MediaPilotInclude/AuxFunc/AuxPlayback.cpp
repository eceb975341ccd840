// The playback graph and the capture device's controls: tuner, crossbar,
// picture quality, audio volume and balance, sizes, and the vendor colour
// defaults.
#include <cmath>
#include <limits>

#include "AuxFunc.h"
#include "OverlayEffect.h"
#include "avifile/avifile.h"
#include "com/objbase.h"
#include "dshow/basefilter.h"
#include "dshow/graph.h"
#include "dshow/ks.h"
#include "dshow/vendorcolor.h"
#include "win32/clock.h"
#include "win32/window.h"

namespace {

// Besides muting, this value serves as the mark of a muted graph: SetAudioEnable takes a reading
// of it, after its own mute, as a sign that the saved volume must come back.
constexpr LONG kSilence = -10000;             // IBasicAudio's volume for none
constexpr REFERENCE_TIME kSecond = 10000000;  // 100-ns units
// Mono is made by shifting the balance, not by mixing the channels: a positive balance in
// hundredths of a decibel quietens the left channel, so 4000 takes it down by 40 dB.
constexpr LONG kMonoBalance = 4000;
constexpr LONG kLockedSignal = 2;
constexpr LONG kSignalPending = 1;
// Milliseconds slept in each retry of IsSignalLocked. The sleep blocks the calling thread.
constexpr DWORD kTunerRetryMs = 200;

// Nulling the pointer makes a second call harmless and lets the null tests on the engine's fields
// stand for "not built".
template <typename T>
void SafeRelease(T*& p)
{
    if (p != nullptr) p->Release();
    p = nullptr;
}

// An empty result covers both a null object and an interface that is not there, so callers need
// one test for the two. The reference is dropped when the returned pointer goes out of scope.
template <typename I>
com::ComPtr<I> Query(IUnknown* object, REFIID iid)
{
    com::ComPtr<I> result;
    if (object != nullptr) object->QueryInterface(iid, result.PutVoid());
    return result;
}

// The first input pin of a filter (with a reference), or null.
com::ComPtr<IPin> FirstInputPin(IBaseFilter* filter)
{
    return filter != nullptr ? dshow::FindPinByDirection(filter, PINDIR_INPUT) : com::ComPtr<IPin>();
}

// Takes the overlay back out of the playback graph.
void DropPlaybackOverlay()
{
    // May be called with nothing to drop, or twice in a row, because each field is tested and then
    // nulled. The effect goes before the filter since it was constructed on that filter.
    EngineState& e = g_Engine;
    if (e.pPlayEffect != nullptr) {
        e.pPlayEffect->Clear();
        delete e.pPlayEffect;
        e.pPlayEffect = nullptr;
    }
    // The filter has to leave the graph before our reference goes. TearDownPlaybackGraph therefore
    // calls this while pPlayGraph is still set.
    if (e.pPlayOverlayFilter != nullptr && e.pPlayGraph != nullptr) e.pPlayGraph->RemoveFilter(e.pPlayOverlayFilter);
    SafeRelease(e.pPlayOverlayFilter);
}

// Puts CaptionStamp between the renderer and the pin that feeds it. false
// only when the renderer has no upstream pin. When either connection fails
// the overlay goes and the renderer is fed as before, so playback keeps its
// picture.
bool SpliceOverlay(IBaseFilter* overlay)
{
    EngineState& e = g_Engine;
    com::ComPtr<IPin> rendererIn = FirstInputPin(e.pPlayRenderer);
    com::ComPtr<IPin> upstream;
    // The renderer's input pin must be connected, because the pin at its other end is where the
    // overlay will be fed from. A renderer that RenderFile left unconnected ends here, and the
    // build fails with it.
    if (!rendererIn || rendererIn->ConnectedTo(upstream.Put()) != S_OK || !upstream) return false;
    // Disconnect breaks one side of a connection, so both pins are told. With one side left
    // connected, the Connect calls below would be refused.
    e.pPlayGraph->Disconnect(upstream.Get());
    e.pPlayGraph->Disconnect(rendererIn.Get());
    com::ComPtr<IPin> overlayIn = dshow::FindPinByDirection(overlay, PINDIR_INPUT);
    com::ComPtr<IPin> overlayOut = dshow::FindPinByDirection(overlay, PINDIR_OUTPUT);
    // Upstream to overlay first, then overlay to renderer. Connect may put converting filters in
    // between when the formats differ, so the pins need not end up joined directly.
    if (overlayIn && overlayOut && SUCCEEDED(e.pPlayGraph->Connect(upstream.Get(), overlayIn.Get())) &&
        SUCCEEDED(e.pPlayGraph->Connect(overlayOut.Get(), rendererIn.Get())))
        return true;
    // This releases the overlay and deletes the effect built on it, so the overlay argument must
    // not be used after this line. The upstream and renderer pins stay valid through their own
    // references.
    DropPlaybackOverlay();  // removing the filter disconnects what it had
    e.pPlayGraph->Connect(upstream.Get(), rendererIn.Get());
    return true;
}

// The graph that the audio methods act on: the playback graph while in
// playback mode, else the capture graph.
IGraphBuilder* AudioGraph() { return g_Engine.fPlayMode ? g_Engine.pPlayGraph : g_Engine.pGraph; }

// Writes a volume to a graph's basic audio; false when it has none or
// refuses.
bool WriteVolume(IGraphBuilder* graph, LONG volume)
{
    // A null graph is allowed: the query then comes back empty and the result is false.
    com::ComPtr<IBasicAudio> audio = Query<IBasicAudio>(graph, IID_IBasicAudio);
    return audio && SUCCEEDED(audio->put_Volume(volume));
}

bool ReadVolume(IGraphBuilder* graph, LONG* volume)
{
    // On failure the result must not rely on the volume argument, so callers preset it or test the
    // return value first.
    com::ComPtr<IBasicAudio> audio = Query<IBasicAudio>(graph, IID_IBasicAudio);
    return audio && SUCCEEDED(audio->get_Volume(volume));
}

}  // namespace

// ---- Playback -------------------------------------------------------------------

namespace {

// The steps of BuildPlaybackGraph; false at the first failure.
bool BuildPlaybackSteps(const WCHAR* fileName)
{
    // Results go straight into the engine's fields, so a failure can simply return:
    // BuildPlaybackGraph then tears down whatever was set. An earlier playback graph must be gone
    // before this runs, as its pointers would be overwritten.
    EngineState& e = g_Engine;
    if (e.hOwnerWnd != nullptr) {
        // Changes the size and leaves place and stacking order alone. RunPlaybackGraph later fits
        // the video to whatever client area the window has by then.
        SetWindowPos(e.hOwnerWnd, nullptr, 0, 0, 240, 120, SWP_NOMOVE | SWP_NOZORDER);
        SetForegroundWindow(e.hOwnerWnd);
        UpdateWindow(e.hOwnerWnd);
    }

    if (FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                reinterpret_cast<void**>(&e.pPlayGraph))))
        return false;
    e.pPlayGraph->RenderFile(fileName, nullptr);  // what it could not render shows below
    if (FAILED(e.pPlayGraph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&e.pPlayControl))))
        return false;
    // Looks the renderer up by the name it carries in the graph. A file that brings in no filter
    // of that name, such as one with sound alone, fails the build here.
    if (FAILED(e.pPlayGraph->FindFilterByName(u"Video Renderer", &e.pPlayRenderer))) return false;

    DropPlaybackOverlay();
    IBaseFilter* overlay = nullptr;
    // The overlay is optional: when CaptionStamp cannot be created, the whole block is passed over
    // and playback goes on without captions.
    if (SUCCEEDED(CoCreateInstance(CLSID_CAPTIONSTAMP, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                   reinterpret_cast<void**>(&overlay)))) {
        // The engine takes over the reference from CoCreateInstance before AddFilter is tried, so
        // a refusal there still leaves the filter where the teardown finds and releases it.
        e.pPlayOverlayFilter = overlay;
        if (FAILED(e.pPlayGraph->AddFilter(overlay, u"Quentar Text Overlay"))) return false;
        // Has to exist before the splice, because a splice that falls back removes effect and
        // filter together through DropPlaybackOverlay.
        e.pPlayEffect = new COverlayEffect(overlay);
        if (!SpliceOverlay(overlay)) return false;
    }

    if (e.hNotifyWnd != nullptr) {
        // Graph events then reach the window as WM_PLAY_GRAPH_NOTIFY messages. A graph without the
        // event interface still plays, so this does not fail the build.
        com::ComPtr<IMediaEventEx> events = Query<IMediaEventEx>(e.pPlayGraph, IID_IMediaEventEx);
        if (events) events->SetNotifyWindow(HandleToId(e.hNotifyWnd), WM_PLAY_GRAPH_NOTIFY, 0);
    }

    if (FAILED(e.pPlayGraph->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&e.pPlaySeeking))))
        return false;
    // The length comes in the seeking interface's current time format, which need not be 100-ns
    // units. The conversion below exists because the other methods divide and multiply rtDuration
    // by kSecond.
    if (FAILED(e.pPlaySeeking->GetDuration(&e.rtDuration))) return false;
    GUID format = TIME_FORMAT_MEDIA_TIME;
    if (SUCCEEDED(e.pPlaySeeking->GetTimeFormat(&format)) &&
        (format == TIME_FORMAT_FRAME || format == TIME_FORMAT_SAMPLE)) {
        // For example, 250 frames at 25 frames a second become 100000000 units, which
        // GetPlaybackDuration reports as 10 seconds.
        LONGLONG mediaTime = 0;
        if (SUCCEEDED(e.pPlaySeeking->ConvertTimeFormat(&mediaTime, &TIME_FORMAT_MEDIA_TIME, e.rtDuration, &format)))
            e.rtDuration = mediaTime;
    }
    return true;
}

}  // namespace

void BuildPlaybackGraph(const WCHAR* fileName, LONG* lRetCode)
{
    EngineState& e = g_Engine;
    *lRetCode = -1;
    if (!BuildPlaybackSteps(fileName)) {
        // Nothing of a failed build stays: it would hold the file open and
        // answer run and stop as though there were something to play.
        TearDownPlaybackGraph();
        // The teardown does not touch the duration, so the length of an earlier file could
        // otherwise remain.
        e.rtDuration = 0;
        return;
    }
    // Set after the build has succeeded as a whole. From here on AudioGraph picks the playback
    // graph instead of the capture graph.
    e.fPlayMode = 1;
    *lRetCode = 1;
}

void RunPlaybackGraph(LONG* lRetCode)
{
    EngineState& e = g_Engine;
    *lRetCode = -1;
    if (e.pPlayGraph == nullptr) return;
    // Fetched on the first run and kept until the teardown, so later runs reuse the same
    // interface.
    if (e.pPlayVideoWindow == nullptr &&
        FAILED(e.pPlayGraph->QueryInterface(IID_IVideoWindow, reinterpret_cast<void**>(&e.pPlayVideoWindow))))
        return;
    if (e.pPlayControl == nullptr &&
        FAILED(e.pPlayGraph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&e.pPlayControl))))
        return;
    if (e.hOwnerWnd != nullptr) {
        RECT client{};
        GetClientRect(e.hOwnerWnd, &client);
        // The owner comes first so that the position below counts from the owner's client area
        // instead of the screen. Showing the window last keeps it from appearing at its old place.
        e.pPlayVideoWindow->put_Owner(HandleToId(e.hOwnerWnd));
        e.pPlayVideoWindow->put_WindowStyle(static_cast<LONG>(WS_CHILD | WS_CLIPCHILDREN));
        e.pPlayVideoWindow->SetWindowPosition(0, 0, client.right - client.left, client.bottom - client.top);
        e.pPlayVideoWindow->put_Visible(OATRUE);
    }
    // Run may return S_FALSE while the filters are still getting started, and that counts as
    // success here.
    if (SUCCEEDED(e.pPlayControl->Run())) *lRetCode = 1;
}

void PausePlayback(LONG* lRetCode)
{
    *lRetCode = 1;
    // There is no pause: the graph stops where it is.
    if (g_Engine.pPlayControl == nullptr || FAILED(g_Engine.pPlayControl->Stop())) *lRetCode = -1;
}

// Restarts the graph without touching the video window, unlike RunPlaybackGraph, which also sets
// owner, style and size.
void RunPlayback(LONG* lRetCode)
{
    *lRetCode = -1;
    if (g_Engine.pPlayControl == nullptr) return;  // no playback graph
    if (SUCCEEDED(g_Engine.pPlayControl->Run())) *lRetCode = 1;
}

void StopPlayback(LONG* lRetCode)
{
    EngineState& e = g_Engine;
    *lRetCode = 1;
    if (e.pPlayControl == nullptr || e.pPlaySeeking == nullptr) {
        *lRetCode = -1;
        return;
    }
    // Rewinds to the start and sets the stop position back to the full length, so the next run
    // plays the file from its beginning.
    LONGLONG start = 0, stop = e.rtDuration;
    if (FAILED(e.pPlaySeeking->SetPositions(&start, AM_SEEKING_AbsolutePositioning, &stop,
                                            AM_SEEKING_AbsolutePositioning)))
        *lRetCode = -1;
    // Tried even when the rewind failed, so the graph still gets its stop. Either failure is
    // enough for -1.
    if (FAILED(e.pPlayControl->Stop())) *lRetCode = -1;
}

void GetPlaybackDuration(LONG* seconds, LONG* lRetCode)
{
    *lRetCode = -1;
    if (g_Engine.pPlaySeeking == nullptr || g_Engine.rtDuration == 0) return;
    // Whole seconds, rounded down, with two exceptions: a file shorter than a second gives 1, and
    // a length beyond a LONG is held at its maximum. So 129000000 units give 12, and 5000000 give
    // 1.
    LONGLONG whole = g_Engine.rtDuration / kSecond;
    *seconds = whole == 0 ? 1 : static_cast<LONG>(std::min<LONGLONG>(whole, std::numeric_limits<LONG>::max()));
    *lRetCode = 1;
}

void GetPlaybackPosition(LONG* seconds, LONG* lRetCode)
{
    *lRetCode = -1;
    if (g_Engine.pPlaySeeking == nullptr || g_Engine.rtDuration == 0) return;
    // Rounded down without the duration's minimum of 1, so the first second of a file reads as 0.
    LONGLONG position = 0;
    if (FAILED(g_Engine.pPlaySeeking->GetCurrentPosition(&position))) return;
    *seconds = static_cast<LONG>(position / kSecond);
    *lRetCode = 1;
}

void SetPlaybackPosition(LONG seconds, LONG* lRetCode)
{
    EngineState& e = g_Engine;
    *lRetCode = -1;
    if (e.pPlaySeeking == nullptr || e.rtDuration == 0 || e.pPlayControl == nullptr) return;
    // The state before the seek decides what follows: a running graph just goes on from the new
    // position, a stopped one has to be cued by hand.
    OAFilterState state = State_Stopped;
    e.pPlayControl->GetState(100, &state);
    // Within the file: a second past the end is its end, one before the
    // start is its start.
    LONGLONG position = std::clamp<LONGLONG>(LONGLONG(seconds) * kSecond, 0, e.rtDuration);
    // The stop position is left as it is. With a length of 100000000 units, asking for second 15
    // seeks to 100000000 and asking for -3 seeks to 0.
    if (FAILED(e.pPlaySeeking->SetPositions(&position, AM_SEEKING_AbsolutePositioning, nullptr,
                                            AM_SEEKING_NoPositioning)))
        return;
    if (state == State_Stopped) {
        // Cue the frame at the new position so that it is shown, then stop
        // again.
        e.pPlayControl->Pause();
        OAFilterState reached = State_Stopped;
        // Pause can return before the frame has arrived. Waiting without a time limit lets the
        // renderer get it before the stop; stopping at once could leave the old picture on screen.
        e.pPlayControl->GetState(static_cast<LONG>(INFINITE), &reached);
        e.pPlayControl->Stop();
    }
    *lRetCode = 1;
}

void TearDownPlaybackGraph()
{
    EngineState& e = g_Engine;
    // Without a graph there is nothing to undo, so repeated calls do no harm. The duration and the
    // play mode are left as they are.
    if (e.pPlayGraph == nullptr) return;
    if (e.pPlayControl != nullptr) e.pPlayControl->Stop();
    if (e.pPlayVideoWindow != nullptr) {
        // Hidden before it loses its owner, or it would show for a moment as a window of its own.
        // The owner is cleared because a video window that is still owned goes on sending messages
        // to that window.
        e.pPlayVideoWindow->put_Visible(OAFALSE);
        e.pPlayVideoWindow->put_Owner(0);
    }
    DropPlaybackOverlay();
    // Every filter out of the graph before the graph goes.
    for (;;) {
        // A fresh enumerator for each pass, since removing a filter makes the existing one out of
        // date. Taking the first filter each time empties the graph.
        com::ComPtr<IEnumFilters> filters;
        IBaseFilter* next = nullptr;
        if (FAILED(e.pPlayGraph->EnumFilters(filters.Put())) || !filters || filters->Next(1, &next, nullptr) != S_OK)
            break;
        HRESULT removed = e.pPlayGraph->RemoveFilter(next);
        // Next handed over a reference, which is returned whether or not the removal worked.
        next->Release();
        // A filter that will not go would come up first again on the next pass, and the loop would
        // not end.
        if (FAILED(removed)) break;
    }
    // The graph goes last, after the interfaces that were obtained from it.
    SafeRelease(e.pPlayVideoWindow);
    SafeRelease(e.pPlayControl);
    SafeRelease(e.pPlaySeeking);
    SafeRelease(e.pPlayRenderer);
    SafeRelease(e.pPlayGraph);
}

void GetAviVideoSize(const WCHAR* fileName, LONG* width, LONG* height, LONG* lRetCode)
{
    *width = 0;
    *height = 0;
    *lRetCode = -1;
    // Paired with AVIFileExit at the end, which is reached on failure as well.
    AVIFileInit();
    PAVIFILE file = nullptr;
    if (SUCCEEDED(AVIFileOpenW(&file, fileName, OF_READ | OF_SHARE_DENY_WRITE, nullptr))) {
        AVIFILEINFOW info{};
        PAVISTREAM video = nullptr;
        // The size comes from the file's header, but it is reported only if the file also has a
        // video stream. Otherwise width and height stay 0 with -1.
        if (SUCCEEDED(AVIFileInfoW(file, &info, sizeof info)) &&
            SUCCEEDED(AVIFileGetStream(file, &video, streamtypeVIDEO, 0))) {
            *width = static_cast<LONG>(info.dwWidth);
            *height = static_cast<LONG>(info.dwHeight);
            *lRetCode = 1;
        }
        AVIStreamRelease(video);
        AVIFileRelease(file);
    }
    AVIFileExit();
}

// ---- Tuner ------------------------------------------------------------------------

void GetChannelRange(LONG* channelMax, LONG* channelMin, LONG* lRetCode)
{
    *lRetCode = -1;
    if (g_Engine.pTuner == nullptr) return;
    // A top channel below 95 is reported as 99: 69 becomes 99, while 125 stays 125. The lowest
    // channel is passed on unchanged.
    LONG low = 0, high = 0;
    if (FAILED(g_Engine.pTuner->ChannelMinMax(&low, &high))) return;
    *channelMax = high < 95 ? 99 : high;
    *channelMin = low;
    *lRetCode = 1;
}

void GetChannel(LONG* channel, LONG* lRetCode)
{
    *channel = 0;
    *lRetCode = -1;
    if (g_Engine.pTuner == nullptr) return;
    // The interface demands both subchannels, and they are dropped here.
    LONG videoSub = 0, audioSub = 0;
    if (SUCCEEDED(g_Engine.pTuner->get_Channel(channel, &videoSub, &audioSub))) *lRetCode = 1;
}

void GetCountryCode(LONG* countryCode, LONG* lRetCode)
{
    *lRetCode = -1;
    if (g_Engine.pTuner != nullptr && SUCCEEDED(g_Engine.pTuner->get_CountryCode(countryCode))) *lRetCode = 1;
}

void SetChannel(LONG channel, LONG* lRetCode)
{
    *lRetCode = -1;
    if (g_Engine.pTuner != nullptr &&
        SUCCEEDED(g_Engine.pTuner->put_Channel(channel, AMTUNER_SUBCHAN_DEFAULT, AMTUNER_SUBCHAN_DEFAULT)))
        *lRetCode = 1;
}

void PutCountryCode(LONG countryCode, LONG* lRetCode)
{
    *lRetCode = -1;
    if (g_Engine.pTuner != nullptr && SUCCEEDED(g_Engine.pTuner->put_CountryCode(countryCode))) *lRetCode = 1;
}

// Gives 0 when there is no tuner, no property set, no readable status or a failed read. Callers
// cannot tell these apart from a tuner that reports 0 itself.
LONG QueryTunerStatus()
{
    com::ComPtr<IKsPropertySet> ks = Query<IKsPropertySet>(g_Engine.pTuner, IID_IKsPropertySet);
    if (!ks) return 0;
    DWORD support = 0;
    // A driver may know the property and still not let it be read, so the GET bit is tested as
    // well as the call's success.
    if (FAILED(ks->QuerySupported(PROPSETID_TUNER, KSPROPERTY_TUNER_STATUS, &support)) ||
        (support & KSPROPERTY_SUPPORT_GET) == 0)
        return 0;
    KSPROPERTY_TUNER_STATUS_S status{};
    DWORD returned = 0;
    // The instance data passed in begins after the KSPROPERTY header, hence the offset and the
    // reduced size. The answer is written over the whole structure, header included.
    if (FAILED(ks->Get(PROPSETID_TUNER, KSPROPERTY_TUNER_STATUS, reinterpret_cast<BYTE*>(&status) + sizeof(KSPROPERTY),
                       sizeof status - sizeof(KSPROPERTY), &status, sizeof status, &returned)))
        return 0;
    return static_cast<LONG>(status.SignalStrength);
}

// Tunes to the channel as a side effect, and leaves the tuner there even when the answer is -1.
void IsSignalLocked(LONG channel, LONG* lRetCode)
{
    *lRetCode = -1;
    IAMTVTuner* tuner = g_Engine.pTuner;
    if (tuner == nullptr) return;
    LONG found = 0;
    if (FAILED(tuner->AutoTune(channel, &found))) return;
    LONG status = QueryTunerStatus();
    if (status == kLockedSignal) {
        *lRetCode = 1;
        return;
    }
    // Any other status gives up at once, including the 0 that QueryTunerStatus returns when it can
    // read nothing.
    if (status != kSignalPending) return;
    // Still locking: two more tries, a little apart.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Each try tunes again before it reads the status. A lock found on the first try costs one
        // sleep of 200 ms, and two tries without a lock cost 400 ms.
        if (FAILED(tuner->AutoTune(channel, &found))) return;
        status = QueryTunerStatus();
        Sleep(kTunerRetryMs);
        if (status == kLockedSignal) {
            *lRetCode = 1;
            return;
        }
    }
}

void GetTunerFormat(LONG* format, LONG* lRetCode)
{
    *format = 0;
    *lRetCode = -1;
    if (g_Engine.pTuner != nullptr && SUCCEEDED(g_Engine.pTuner->get_TVFormat(format))) *lRetCode = 1;
}

void PutTunerFormat(LONG format, LONG* lRetCode) { *lRetCode = g_Engine.pTuner != nullptr ? 1 : -1; }

// ---- Crossbar -----------------------------------------------------------------------

void GetCrossbarPinCounts(LONG* outputs, LONG* inputs, LONG* lRetCode)
{
    *lRetCode = -1;
    // Compared with S_OK instead of SUCCEEDED, so another success code also leaves the result at
    // -1.
    if (g_Engine.pCrossbar != nullptr && g_Engine.pCrossbar->get_PinCounts(outputs, inputs) == S_OK) *lRetCode = 1;
}

void RouteCrossbarPin(LONG index, LONG unused, LONG* lRetCode)
{
    *lRetCode = -1;
    // Output pin 0 is the one routed. CanRoute says no with S_FALSE, which SUCCEEDED would let
    // through, so both calls are compared with S_OK. The host's input 1 is crossbar pin 0.
    IAMCrossbar* crossbar = g_Engine.pCrossbar;
    if (crossbar == nullptr) return;
    // Inputs are counted from 1 by the host.
    if (crossbar->CanRoute(0, index - 1) == S_OK && crossbar->Route(0, index - 1) == S_OK) *lRetCode = 1;
}

// ---- Picture quality ------------------------------------------------------------------

void GetProcAmpRange(LONG property, LONG* min, LONG* max, LONG* step, LONG* defaultValue, LONG* lRetCode)
{
    *lRetCode = -1;
    // Needed for the call and then dropped: the host is not told whether the property can also run
    // automatically.
    LONG caps = 0;
    if (g_Engine.pProcAmp != nullptr && SUCCEEDED(g_Engine.pProcAmp->GetRange(property, min, max, step, defaultValue, &caps)))
        *lRetCode = 1;
}

void SetProcAmpValue(LONG property, LONG value, LONG* lRetCode)
{
    *lRetCode = -1;
    // The manual flag takes the property out of automatic control, so the driver does not readjust
    // the value just set.
    if (g_Engine.pProcAmp != nullptr && SUCCEEDED(g_Engine.pProcAmp->Set(property, value, VideoProcAmp_Flags_Manual)))
        *lRetCode = 1;
}

void GetProcAmpValue(LONG property, LONG* value, LONG* lRetCode)
{
    *lRetCode = -1;
    LONG flags = 0;
    if (g_Engine.pProcAmp != nullptr && SUCCEEDED(g_Engine.pProcAmp->Get(property, value, &flags))) *lRetCode = 1;
}

// ---- Audio ---------------------------------------------------------------------------

void SetAudioMono(VARIANT_BOOL mono, LONG* lRetCode)
{
    *lRetCode = 1;
    // Acts on the playback graph in play mode and on the capture graph otherwise. A balance of 0
    // brings back both channels evenly.
    com::ComPtr<IBasicAudio> audio = Query<IBasicAudio>(AudioGraph(), IID_IBasicAudio);
    if (!audio || FAILED(audio->put_Balance(mono ? kMonoBalance : 0))) *lRetCode = -1;
}

void GetAudioMono(VARIANT_BOOL* mono, LONG* lRetCode)
{
    *lRetCode = 1;
    IGraphBuilder* graph = g_Engine.pPlayGraph != nullptr ? g_Engine.pPlayGraph : g_Engine.pGraph;
    com::ComPtr<IBasicAudio> audio = Query<IBasicAudio>(graph, IID_IBasicAudio);
    // A balance other than 0 counts as mono, not just the value SetAudioMono writes. On failure
    // the mono argument is left untouched.
    LONG balance = 0;
    if (!audio || FAILED(audio->get_Balance(&balance))) {
        *lRetCode = -1;
        return;
    }
    *mono = balance != 0 ? 1 : 0;
}

void SetAudioEnable(VARIANT_BOOL enable, LONG* lRetCode)
{
    EngineState& e = g_Engine;
    *lRetCode = -1;
    if (e.pGraph == nullptr && e.pPlayGraph == nullptr) return;
    // The old state is kept because both branches must tell a real change from a repeated call.
    const bool wasEnabled = e.fAudioEnabled != 0;
    e.fAudioEnabled = enable ? 1 : 0;
    LONG lastRead = kSilence;
    // Both graphs are set, whichever mode is active, and one success is enough for 1. The playback
    // graph comes second, so where both can be read its volume is the one remembered.
    for (IGraphBuilder* graph : {e.pGraph, e.pPlayGraph}) {
        if (graph == nullptr) continue;
        LONG volume = kSilence;
        bool read = ReadVolume(graph, &volume);
        if (enable) {
            // A graph whose volume cannot be read is left alone, since there would be nothing
            // sound to write back.
            if (!read) continue;
            // A volume this control muted gets back what it had.
            if (!wasEnabled && volume == kSilence) volume = e.lVolumeBeforeMute;
            lastRead = volume;
            if (WriteVolume(graph, volume)) *lRetCode = 1;
        } else {
            // Saved on the first mute and not on a repeated one, which would read -10000 and lose
            // the real level. So -1500 is saved and muted to -10000, and the next enable brings
            // back -1500.
            if (read && wasEnabled) e.lVolumeBeforeMute = volume;
            if (WriteVolume(graph, kSilence)) *lRetCode = 1;
        }
    }
    e.lVolume = enable ? lastRead : kSilence;
}

// Answers whether an audio source is present. The mute flag that SetAudioEnable keeps plays no
// part.
void GetAudioEnable(VARIANT_BOOL* enable, LONG* lRetCode)
{
    *enable = g_Engine.pAudioSource != nullptr ? 1 : 0;
    *lRetCode = 1;
}

void GetRecordMixLevel(double* level, LONG* lRetCode)
{
    *lRetCode = 1;
    // While muted the graph would report silence, so the level comes from the stored volume. The
    // scale runs from -3000 as 0.0 to 0 as 1.0, and quieter volumes give negative levels.
    if (!g_Engine.fAudioEnabled) {
        *level = (g_Engine.lVolume + 3000) / 3000.0;
        return;
    }
    LONG volume = 0;
    if (!ReadVolume(AudioGraph(), &volume)) {
        *lRetCode = -1;
        return;
    }
    *level = (volume + 3000) / 3000.0;
}

void PutRecordMixLevel(double level, LONG* lRetCode)
{
    EngineState& e = g_Engine;
    *lRetCode = 1;
    // Truncated toward zero; a level too big for a volume (or not a number)
    // is held to the range a LONG can carry instead of overflowing.
    double scaled = std::isnan(level) ? 0.0 : level * 3000.0;
    // The lower bound leaves room for the 3000 subtracted below, so the smallest result is exactly
    // the LONG minimum. The upper bound needs no such margin.
    constexpr double kLow = std::numeric_limits<LONG>::min() + 3000.0;
    constexpr double kHigh = std::numeric_limits<LONG>::max();
    scaled = scaled < kLow ? kLow : (scaled > kHigh ? kHigh : scaled);
    // The inverse of GetRecordMixLevel: 0.5 gives 1500 - 3000 = -1500, and 1.0 gives 0. It is
    // stored even if no graph takes it, so the level is known later.
    e.lVolume = static_cast<LONG>(scaled) - 3000;
    // While muted the new level waits for the enable.
    if (!e.fAudioEnabled) e.lVolumeBeforeMute = e.lVolume;
    IGraphBuilder* graph = e.pPlayGraph != nullptr ? e.pPlayGraph : e.pGraph;
    // While muted, silence is written again instead of the new level, so moving the level does not
    // bring the sound back.
    if (graph == nullptr || !WriteVolume(graph, e.fAudioEnabled ? e.lVolume : kSilence)) *lRetCode = -1;
}

// ---- Sizes and colours --------------------------------------------------------------

void GetVideoSourceSize(LONG* width, LONG* height, LONG* lRetCode)
{
    EngineState& e = g_Engine;
    *width = 0;
    *height = 0;
    *lRetCode = -1;
    // An existing playback graph decides the answer: if its size cannot be read the result is -1,
    // with no fall back to the capture source.
    if (e.pPlayGraph != nullptr) {
        // The frame the renderer is fed.
        com::ComPtr<IPin> in = FirstInputPin(e.pPlayRenderer);
        CMediaType type;
        if (!in || FAILED(in->ConnectionMediaType(&type))) return;
        // The height loses its sign below because a negative one merely marks a top-down picture:
        // -480 is reported as 480.
        const BITMAPINFOHEADER* header = VideoBitmapHeader(type);
        if (header == nullptr) return;
        *width = header->biWidth;
        *height = std::abs(header->biHeight);
        *lRetCode = 1;
        return;
    }
    if (e.pGraph == nullptr || e.pVideoSource == nullptr) return;
    com::ComPtr<IAMStreamConfig> config;
    if (e.pBuilder != nullptr)
        e.pBuilder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, e.pVideoSource, IID_IAMStreamConfig,
                                  config.PutVoid());
    if (!config) return;
    AM_MEDIA_TYPE* format = nullptr;
    if (FAILED(config->GetFormat(&format)) || format == nullptr) return;
    // The format type and the block's size are both checked before the cast, since a shorter block
    // or another format would be read out of bounds or as the wrong fields.
    if (format->formattype == FORMAT_VideoInfo && format->cbFormat >= sizeof(VIDEOINFOHEADER) &&
        format->pbFormat != nullptr) {
        const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(format->pbFormat);
        *width = vih->bmiHeader.biWidth;
        *height = vih->bmiHeader.biHeight;
        *lRetCode = 1;
    }
    // GetFormat allocated the media type for the caller, so it is freed here whether or not the
    // format was one we read.
    DeleteMediaType(format);
}

void PutDisplayVideoSize(LONG width, LONG height, LONG* lRetCode)
{
    EngineState& e = g_Engine;
    *lRetCode = 1;
    com::ComPtr<IVideoWindow> window;
    if (e.pPlayGraph != nullptr)
        window = Query<IVideoWindow>(e.pPlayGraph, IID_IVideoWindow);
    else if (e.pGraph != nullptr)
        window = com::ComPtr<IVideoWindow>(e.pVideoWindow);
    // An empty pointer stands for no graph or no window interface, and gives -1 like a refused
    // move.
    if (!window || FAILED(window->SetWindowPosition(0, 0, width, height))) *lRetCode = -1;
}

void SetDefaultColorSpace(SHORT* brightness, SHORT* hue, SHORT* contrast, SHORT* saturation, LONG* lRetCode)
{
    *lRetCode = -1;
    com::ComPtr<IVendorColorControl> color = Query<IVendorColorControl>(g_Engine.pVideoSource, IID_IVendorColorControl);
    if (!color) return;
    QN_CAMERA_SETTING record{};
    // The defaults are loaded first, so the four reads below return the default values and not the
    // former settings.
    record.Operation = QN_SETTING_LOAD_DEFAULTS;
    HRESULT hr = color->ColorSetting(sizeof record, &record);
    // The driver's own error code goes back to the host here, whereas -1 means there was no such
    // control to ask.
    if (FAILED(hr)) {
        *lRetCode = hr;
        return;
    }
    struct Item {
        ULONG index;
        SHORT* out;
    };
    for (const Item& item : {Item{QN_SETTING_BRIGHTNESS, brightness}, Item{QN_SETTING_HUE, hue},
                             Item{QN_SETTING_CONTRAST, contrast}, Item{QN_SETTING_SATURATION, saturation}}) {
        // Cleared for each item, since the previous call's answer is still in the record. If a
        // later item fails, the outputs already filled keep their values.
        record = QN_CAMERA_SETTING{};
        record.Operation = QN_SETTING_GET;
        record.Index = item.index;
        hr = color->ColorSetting(sizeof record, &record);
        if (FAILED(hr)) {
            *lRetCode = hr;
            return;
        }
        // The 16 bits at offset 8: the low half of the value.
        *item.out = static_cast<SHORT>(record.Value & 0xFFFF);
    }
    *lRetCode = 1;
}
