#include "record_session.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <thread>

#include "AuxFunc.h"
#include "CaptionStamp/iCaptionStamp.h"
#include "MediaPilotCtl.h"
#include "SoundTune/iSoundTune.h"
#include "StillTap/iStillTap.h"
#include "com/oleauto.h"
#include "dshow/basefilter.h"
#include "dshow/graph.h"
#include "dshow/refclock.h"
#include "dshow/simdevices.h"
#include "dshow/uuids.h"
#include "dshow/testing/servers.h"
#include "log.h"
#include "win32/paths.h"

namespace recordtest {

namespace {

constexpr std::int64_t kFrameMs = 40;  // the simulated camera's 25 frames a second

// A BSTR for the length of a call.
class Text {
public:
    explicit Text(const std::u16string& text) : bstr_(SysAllocString(text.c_str())) {}
    ~Text() { SysFreeString(bstr_); }
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    operator BSTR() const { return bstr_; }

private:
    BSTR bstr_;
};

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The clock of the engine's capture graph, once it has one.
com::ComPtr<IReferenceClock> GraphClock()
{
    com::ComPtr<IReferenceClock> clock;
    com::ComPtr<IMediaFilter> filter;
    if (g_Engine.pGraph == nullptr ||
        FAILED(g_Engine.pGraph->QueryInterface(IID_IMediaFilter, filter.PutVoid())))
        return clock;
    filter->GetSyncSource(clock.Put());
    return clock;
}

IBaseFilter* MakeFilter(REFCLSID clsid)
{
    IBaseFilter* filter = nullptr;
    if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                reinterpret_cast<void**>(&filter))))
        return nullptr;
    return filter;
}

bool Link(IBaseFilter* from, int output, IBaseFilter* to)
{
    com::ComPtr<IPin> out = dshow::FindPinByDirection(from, PINDIR_OUTPUT, output);
    com::ComPtr<IPin> in = dshow::FindPinByDirection(to, PINDIR_INPUT, 0);
    return out && in && SUCCEEDED(g_Engine.pGraph->Connect(out.Get(), in.Get()));
}

// The preview graph as the engine keeps it: the video source through
// CaptionStamp and StillTap into a Smart Tee whose preview output feeds
// the video renderer, the audio source through SoundTune into a Smart Tee
// whose preview output feeds the audio renderer; both capture outputs
// free. Built here from the same system filters, so the record part is
// tested on its own.
bool BuildPreview(bool video, bool audio)
{
    EngineState& e = g_Engine;
    if (FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                reinterpret_cast<void**>(&e.pGraph))) ||
        FAILED(e.pGraph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&e.pMediaControl))) ||
        FAILED(e.pGraph->QueryInterface(IID_IMediaEventEx, reinterpret_cast<void**>(&e.pMediaEvent))))
        return false;
    if (video) {
        CreateFilterByFriendlyName(CLSID_VideoInputDeviceCategory, e.szVideoDevice, &e.pVideoSource);
        e.pTitleOVerlayFilter = MakeFilter(CLSID_CAPTIONSTAMP);
        e.pStlTap = MakeFilter(CLSID_StillTap);
        e.pVideoTee = MakeFilter(CLSID_SmartTee);
        e.pVideoRenderer = MakeFilter(CLSID_VideoRenderer);
        if (e.pVideoSource == nullptr || e.pTitleOVerlayFilter == nullptr || e.pStlTap == nullptr ||
            e.pVideoTee == nullptr || e.pVideoRenderer == nullptr)
            return false;
        e.pGraph->AddFilter(e.pVideoSource, u"Video Campture");
        e.pGraph->AddFilter(e.pTitleOVerlayFilter, u"Text Overlay");
        e.pGraph->AddFilter(e.pStlTap, u"Image Graber");
        e.pGraph->AddFilter(e.pVideoTee, u"Video SmarTee");
        e.pGraph->AddFilter(e.pVideoRenderer, u"Video Render");
        if (!Link(e.pVideoSource, 0, e.pTitleOVerlayFilter) || !Link(e.pTitleOVerlayFilter, 0, e.pStlTap) ||
            !Link(e.pStlTap, 0, e.pVideoTee) || !Link(e.pVideoTee, 1, e.pVideoRenderer))
            return false;
    }
    if (audio) {
        CreateFilterByFriendlyName(CLSID_AudioInputDeviceCategory, e.szAudioDevice, &e.pAudioSource);
        e.pSoundTune = MakeFilter(CLSID_SoundTune);
        e.pAudioTee = MakeFilter(CLSID_SmartTee);
        e.pAudioRenderer = MakeFilter(CLSID_AudioRender);
        if (e.pAudioSource == nullptr || e.pSoundTune == nullptr || e.pAudioTee == nullptr ||
            e.pAudioRenderer == nullptr)
            return false;
        e.pGraph->AddFilter(e.pAudioSource, u"Audio Campture");
        e.pGraph->AddFilter(e.pSoundTune, u"Sound Tuner");
        e.pGraph->AddFilter(e.pAudioTee, u"Audio SmarTee");
        e.pGraph->AddFilter(e.pAudioRenderer, u"Audio Render");
        if (!Link(e.pAudioSource, 0, e.pSoundTune) || !Link(e.pSoundTune, 0, e.pAudioTee) ||
            !Link(e.pAudioTee, 1, e.pAudioRenderer))
            return false;
    }
    return true;
}

}  // namespace

bool RegisterRecordServers()
{
    return dshow::testing::RegisterServers({"dshow_devices", "dshow_tee", "dshow_renderers", "dshow_avi",
                                            "dshow_codecs", "CaptionStamp", "StillTap", "SoundTune",
                                            "PictureTune", "FlowTune"});
}

Session::Session(bool video, bool audio) : video_(video), audio_(audio)
{
    std::filesystem::create_directories(win32::DriveFolder('c'));
    use_ = std::make_unique<win32::ScopedClock>(clock_);
    HRESULT hr = S_OK;
    CUnknown* object = CMediaPilotCtrl::CreateInstance(nullptr, &hr);
    object->NonDelegatingAddRef();
    control_ = static_cast<CMediaPilotCtrl*>(object);
    LONG ret = 0;
    control_->initDShow(0, 0, &ret);
    control_->setVideoDevice(Text(video ? dshow::sim::kVideoDeviceName : u""));
    control_->setAudioDevice(Text(audio ? dshow::sim::kAudioDeviceName : u""));
    control_->setCapVideoFormat(352, 288, 0);
}

Session::~Session()
{
    control_->ReleaseDS();
    control_->NonDelegatingRelease();
    use_.reset();
}

LONG Session::StartPreview()
{
    // As initPrvFilter does: the last graph goes first, and with it a
    // recording's file is closed.
    control_->ReleaseDS();
    if (!BuildPreview(video_, audio_)) return -1;
    return SUCCEEDED(g_Engine.pMediaControl->Run()) ? 1 : -1;
}

LONG Session::StartRecording(const std::string& file)
{
    LONG ret = 0;
    control_->initDsRec(Text(Wide(file)), &ret);
    return ret;
}

// Both sources wait on the graph clock for their next sample, and the
// clock's own thread waits for the earliest of them, in the future: what
// was due has been handed on.
bool Session::Settled()
{
    com::ComPtr<IReferenceClock> clock = GraphClock();
    if (!clock) return true;
    const size_t sources = (video_ ? 1u : 0u) + (audio_ ? 1u : 0u);
    const std::int64_t next = clock_.NextDeadline();
    return static_cast<CSystemClock*>(clock.Get())->PendingAdvises() >= sources && next != win32::kNever &&
           next > clock_.NowMs();
}

bool Session::Run(std::int64_t ms)
{
    for (std::int64_t done = 0; done < ms; done += kFrameMs) {
        clock_.Advance(std::min(kFrameMs, ms - done));
        // A bound on patience with a stuck graph, not a timing.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!Settled()) {
            if (std::chrono::steady_clock::now() > giveUp) return false;
            std::this_thread::yield();
        }
    }
    return true;
}

}  // namespace recordtest
