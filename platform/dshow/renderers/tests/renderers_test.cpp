// The system's renderers and colour converter, reached as an application
// reaches them: through the registry, COM and the graph manager's
// intelligent connection and rendering.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "com/live.h"
#include "com/objbase.h"
#include "dshow/graph.h"
#include "dshow/graphcontrol.h"
#include "dshow/renderers.h"
#include "dshow/testing/mediatypes.h"
#include "dshow/testing/servers.h"
#include "dshow/testing/testfilters.h"
#include "win32/clock.h"
#include "win32/message.h"
#include "win32/surface.h"
#include "win32/window.h"

namespace {

using com::ComPtr;
using com::ComScope;
using dshow::testing::CTestSink;
using dshow::testing::CTestSource;
using dshow::testing::PcmType;
using dshow::testing::ReceivedSample;
using dshow::testing::TestSinkConfig;
using dshow::testing::TestSourceConfig;
using dshow::testing::VideoType;

constexpr DWORD kPatience = 10000;  // ms of real time a streaming thread may take

class Renderers : public ::testing::Test {
protected:
    // Tests on a manual clock keep it until the graph, whose clock thread
    // waits on it, is gone.
    void UseManualClock()
    {
        clock_ = std::make_unique<win32::ManualClock>();
        use_ = std::make_unique<win32::ScopedClock>(*clock_);
    }

    void SetUp() override
    {
        ASSERT_TRUE(dshow::testing::RegisterServers({"dshow_renderers"}));
        ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                   graph.PutVoid()),
                  S_OK);
        graph.As(IID_IMediaControl, &control);
        graph.As(IID_IMediaEventEx, &events);
    }
    void TearDown() override
    {
        if (control) control->Stop();
    }

    void Add(IBaseFilter* f, const char16_t* name) { ASSERT_TRUE(SUCCEEDED(graph->AddFilter(f, name))); }

    ComPtr<IBaseFilter> Named(const char16_t* name)
    {
        ComPtr<IBaseFilter> f;
        graph->FindFilterByName(name, f.Put());
        return f;
    }

    std::vector<std::u16string> FilterNames()
    {
        std::vector<std::u16string> names;
        ComPtr<IEnumFilters> e;
        graph->EnumFilters(e.Put());
        IBaseFilter* f = nullptr;
        while (e->Next(1, &f, nullptr) == S_OK) {
            FILTER_INFO info{};
            f->QueryFilterInfo(&info);
            if (info.pGraph != nullptr) info.pGraph->Release();
            names.emplace_back(info.achName);
            f->Release();
        }
        return names;
    }

    static ComPtr<IBaseFilter> Make(REFCLSID clsid)
    {
        ComPtr<IBaseFilter> f;
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, f.PutVoid()), S_OK);
        return f;
    }

    static ComPtr<IRenderedSamples> Stats(IBaseFilter* f)
    {
        ComPtr<IRenderedSamples> stats;
        EXPECT_EQ(f->QueryInterface(IID_IRenderedSamples, stats.PutVoid()), S_OK);
        return stats;
    }

    static std::vector<BYTE> LastSample(IRenderedSamples* stats, CMediaType* type = nullptr)
    {
        LONG size = 0;
        if (stats->GetLastSample(nullptr, nullptr, &size) != S_OK) return {};
        std::vector<BYTE> bytes(static_cast<size_t>(size));
        EXPECT_EQ(stats->GetLastSample(type, bytes.data(), &size), S_OK);
        return bytes;
    }

    std::unique_ptr<win32::ManualClock> clock_;
    std::unique_ptr<win32::ScopedClock> use_;
    ComScope com_;
    ComPtr<IGraphBuilder> graph;
    ComPtr<IMediaControl> control;
    ComPtr<IMediaEventEx> events;
};

// One I420 frame of a single colour.
TestSourceConfig I420Frames(LONGLONG count, BYTE y, BYTE u, BYTE v)
{
    TestSourceConfig c;
    c.mediaType = VideoType(MEDIASUBTYPE_I420, 16, 8, 12);
    c.frameCount = count;
    c.fill = [=](LONGLONG, BYTE* data, LONG size) {
        std::memset(data, y, 16 * 8);
        std::memset(data + 16 * 8, u, 8 * 4);
        std::memset(data + 16 * 8 + 8 * 4, v, static_cast<size_t>(size) - 16 * 8 - 8 * 4);
    };
    return c;
}

TestSinkConfig Accepting(const GUID& subtype)
{
    TestSinkConfig c;
    c.accept = [subtype](const CMediaType& mt) { return *mt.Subtype() == subtype ? S_OK : S_FALSE; };
    return c;
}

// ---- Intelligent connection ----------------------------------------------------------

// A YUV source and an input that takes only RGB24 meet through the colour
// converter the graph finds in the registry; the frames arrive converted.
TEST_F(Renderers, ConnectPutsTheColourConverterBetweenYuvAndRgbOnly)
{
    auto source = CTestSource::Create(I420Frames(2, 81, 90, 240));  // BT.601 red
    auto sink = CTestSink::Create(Accepting(MEDIASUBTYPE_RGB24));
    Add(source.Get(), u"Source");
    Add(sink.Get(), u"Sink");
    ASSERT_EQ(graph->Connect(source->OutputPin(), sink->InputPin()), S_OK);

    ComPtr<IBaseFilter> converter = Named(u"Color Space Converter");
    ASSERT_TRUE(converter) << "added under its friendly name";
    CLSID clsid{};
    converter->GetClassID(&clsid);
    EXPECT_EQ(clsid, CLSID_Colour);
    EXPECT_EQ(*sink->ConnectedType().Subtype(), MEDIASUBTYPE_RGB24);

    ASSERT_EQ(control->Run(), S_OK);
    ASSERT_TRUE(sink->WaitForEndOfStream());
    std::vector<ReceivedSample> got = sink->Samples();
    ASSERT_EQ(got.size(), 2u);
    ASSERT_EQ(got[0].data.size(), 16u * 8 * 3);
    for (size_t i = 0; i < got[0].data.size(); i += 3) {
        EXPECT_LE(got[0].data[i], 2) << i;          // blue
        EXPECT_LE(got[0].data[i + 1], 2) << i;      // green
        EXPECT_GE(got[0].data[i + 2], 252) << i;    // red
    }
}

// A connection no registered filter can make leaves the graph as it was:
// every filter tried on the way is taken out again.
TEST_F(Renderers, ConnectThatCannotBeMadeLeavesNothingBehind)
{
    auto source = CTestSource::Create(I420Frames(1, 16, 128, 128));
    auto sink = CTestSink::Create(Accepting(MEDIASUBTYPE_MJPG));
    Add(source.Get(), u"Source");
    Add(sink.Get(), u"Sink");
    EXPECT_EQ(graph->Connect(source->OutputPin(), sink->InputPin()), VFW_E_CANNOT_CONNECT);
    EXPECT_EQ(FilterNames().size(), 2u);
    ComPtr<IPin> peer;
    EXPECT_EQ(source->OutputPin()->ConnectedTo(peer.Put()), VFW_E_NOT_CONNECTED);

    // Pins that take each other are joined directly, nothing between.
    auto yuvSink = CTestSink::Create(Accepting(MEDIASUBTYPE_I420));
    Add(yuvSink.Get(), u"YUV Sink");
    ASSERT_EQ(graph->Connect(source->OutputPin(), yuvSink->InputPin()), S_OK);
    EXPECT_EQ(FilterNames().size(), 3u);
    EXPECT_EQ(graph->Connect(source->OutputPin(), sink->InputPin()), VFW_E_ALREADY_CONNECTED);
}

// ---- Rendering ---------------------------------------------------------------------------

TEST_F(Renderers, RenderEndsVideoAndAudioInTheirRenderers)
{
    UseManualClock();
    TestSourceConfig video;
    video.mediaType = VideoType(MEDIASUBTYPE_YUY2, 16, 8, 16);
    video.frameCount = 3;
    TestSourceConfig audio;
    audio.mediaType = PcmType(2, 8000, 16);
    audio.frameCount = 2;
    auto v = CTestSource::Create(video);
    auto a = CTestSource::Create(audio);
    Add(v.Get(), u"Video");
    Add(a.Get(), u"Audio");
    ASSERT_EQ(graph->Render(v->OutputPin()), S_OK);
    ASSERT_EQ(graph->Render(a->OutputPin()), S_OK);
    ComPtr<IBaseFilter> videoRenderer = Named(u"Video Renderer");
    ComPtr<IBaseFilter> audioRenderer = Named(u"Audio Renderer");
    ASSERT_TRUE(videoRenderer);
    ASSERT_TRUE(audioRenderer);
    EXPECT_EQ(FilterNames().size(), 4u) << "YUY2 needs no converter";

    // Time moves only between polls, so a busy machine cannot make a frame
    // late and have the renderer drop it.
    ASSERT_EQ(control->Run(), S_OK);
    LONG code = 0;
    HRESULT done = E_ABORT;
    for (int step = 0; step < 10000 && done != S_OK; ++step) {
        clock_->Advance(5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        done = events->WaitForCompletion(0, &code);
    }
    ASSERT_EQ(done, S_OK);
    EXPECT_EQ(code, EC_COMPLETE) << "after both renderers finished";
    LONGLONG rendered = 0, dropped = 0;
    Stats(videoRenderer.Get())->GetCounts(&rendered, &dropped);
    EXPECT_EQ(rendered, 3);
    Stats(audioRenderer.Get())->GetCounts(&rendered, &dropped);
    EXPECT_EQ(rendered, 2);

    // The last video frame is kept as it came, with its type.
    CMediaType type;
    std::vector<BYTE> last = LastSample(Stats(videoRenderer.Get()).Get(), &type);
    ASSERT_EQ(last.size(), 16u * 8 * 2);
    EXPECT_EQ(last[7], static_cast<BYTE>(2 + 7)) << "frame 2, byte 7";
    EXPECT_EQ(*type.Subtype(), MEDIASUBTYPE_YUY2);
}

TEST_F(Renderers, RenderOfWhatNothingTakesAddsNothing)
{
    TestSourceConfig text;
    text.mediaType.SetType(&MEDIATYPE_Text);
    text.mediaType.SetSubtype(&GUID_NULL);
    text.mediaType.SetFormatType(&FORMAT_None);
    text.mediaType.SetSampleSize(64);
    auto source = CTestSource::Create(text);
    Add(source.Get(), u"Text");
    EXPECT_EQ(graph->Render(source->OutputPin()), VFW_E_CANNOT_RENDER);
    EXPECT_EQ(FilterNames().size(), 1u);
}

// RenderEx with AM_RENDEREX_RENDERTOEXISTINGRENDERERS takes only filters
// already in the graph; plain rendering also tries those first.
TEST_F(Renderers, RenderToExistingRenderersOnly)
{
    TestSourceConfig video;
    video.mediaType = VideoType(MEDIASUBTYPE_RGB24, 16, 8, 24);
    auto first = CTestSource::Create(video);
    auto second = CTestSource::Create(video);
    Add(first.Get(), u"First");
    Add(second.Get(), u"Second");
    ComPtr<IFilterGraph2> graph2;
    ASSERT_EQ(graph.As(IID_IFilterGraph2, &graph2), S_OK);
    EXPECT_EQ(graph2->RenderEx(first->OutputPin(), AM_RENDEREX_RENDERTOEXISTINGRENDERERS, nullptr),
              VFW_E_CANNOT_RENDER);
    EXPECT_EQ(FilterNames().size(), 2u);

    auto sink = CTestSink::Create();
    Add(sink.Get(), u"Sink");
    EXPECT_EQ(graph2->RenderEx(first->OutputPin(), AM_RENDEREX_RENDERTOEXISTINGRENDERERS, nullptr), S_OK);
    EXPECT_EQ(sink->InputPin()->ConnectedTo(ComPtr<IPin>().Put()), S_OK);
    EXPECT_EQ(graph->Render(second->OutputPin()), S_OK);
    EXPECT_TRUE(Named(u"Video Renderer")) << "the sink was taken, so a renderer came from the registry";
    EXPECT_EQ(graph->Render(second->OutputPin()), VFW_E_ALREADY_CONNECTED);
}

// ---- The video renderer ---------------------------------------------------------------------

// Frames with times are shown when the clock reaches them; frames more
// than the late limit behind are dropped; frames without times at once.
TEST_F(Renderers, VideoFramesAreShownOnTimeAndLateOnesDropped)
{
    UseManualClock();
    win32::ManualClock& clock = *clock_;
    TestSourceConfig c;
    c.mediaType = VideoType(MEDIASUBTYPE_RGB24, 16, 8, 24);
    c.queued = true;
    c.stamp = [](LONGLONG index, IMediaSample* sample) {
        // Frame 1 is 300 ms late when it comes at 400 ms; frame 3 has no time.
        REFERENCE_TIME starts[] = {0, 1000000, 4000000, 0};
        REFERENCE_TIME start = starts[index % 4], stop = start + 400000;
        if (index % 4 == 3)
            sample->SetTime(nullptr, nullptr);
        else
            sample->SetTime(&start, &stop);
    };
    auto source = CTestSource::Create(c);
    ComPtr<IBaseFilter> renderer = Make(CLSID_VideoRenderer);
    Add(source.Get(), u"Source");
    Add(renderer.Get(), u"Video Renderer");
    ASSERT_EQ(graph->Connect(source->OutputPin(), dshow::FindPinByDirection(renderer.Get(), PINDIR_INPUT).Get()), S_OK);
    ComPtr<IRenderedSamples> stats = Stats(renderer.Get());
    ASSERT_EQ(control->Run(), S_OK);  // stream time 0 at clock 10 ms

    std::vector<BYTE> frame(16 * 8 * 3, 1);
    source->Stream()->Push(frame);
    clock.Advance(10);
    ASSERT_EQ(stats->WaitForRendered(1, kPatience), S_OK);
    clock.Advance(400);  // stream time 400 ms
    source->Stream()->Push(frame);  // due at 100 ms: too late
    source->Stream()->Push(frame);  // due at 400 ms: now
    ASSERT_EQ(stats->WaitForRendered(2, kPatience), S_OK);
    source->Stream()->Push(frame);  // no time
    ASSERT_EQ(stats->WaitForRendered(3, kPatience), S_OK);
    LONGLONG rendered = 0, dropped = 0;
    stats->GetCounts(&rendered, &dropped);
    EXPECT_EQ(rendered, 3);
    EXPECT_EQ(dropped, 1);
}

// Paused, the renderer holds the first frame and finishes its transition
// only then; a stop lets go of it.
TEST_F(Renderers, PauseCuesTheFirstFrame)
{
    UseManualClock();
    TestSourceConfig c;
    c.mediaType = VideoType(MEDIASUBTYPE_RGB24, 16, 8, 24);
    c.queued = true;
    auto source = CTestSource::Create(c);
    ComPtr<IBaseFilter> renderer = Make(CLSID_VideoRenderer);
    Add(source.Get(), u"Source");
    Add(renderer.Get(), u"Video Renderer");
    ASSERT_EQ(graph->Connect(source->OutputPin(), dshow::FindPinByDirection(renderer.Get(), PINDIR_INPUT).Get()), S_OK);
    ASSERT_EQ(control->Pause(), S_OK);
    OAFilterState state = 0;
    EXPECT_EQ(control->GetState(0, &state), VFW_S_STATE_INTERMEDIATE);
    EXPECT_EQ(state, State_Paused);
    source->Stream()->Push(std::vector<BYTE>(16 * 8 * 3, 9));
    EXPECT_EQ(control->GetState(INFINITE, &state), S_OK);
    // The picture shows where playback stands (a seek while stopped pauses
    // to show its frame), once: running on does not show it again.
    LONGLONG rendered = 0, dropped = 0;
    Stats(renderer.Get())->GetCounts(&rendered, &dropped);
    EXPECT_EQ(rendered, 1) << "a paused picture shows its cue";
    ASSERT_EQ(control->Run(), S_OK);
    source->Stream()->Push(std::vector<BYTE>(16 * 8 * 3, 10));
    clock_->Advance(100);  // past the second frame's time
    ASSERT_EQ(Stats(renderer.Get())->WaitForRendered(2, 5000), S_OK);
    Stats(renderer.Get())->GetCounts(&rendered, &dropped);
    EXPECT_EQ(rendered, 2) << "the cue counted once";
    EXPECT_EQ(control->Stop(), S_OK);
}

// A surface that records what it is shown.
class CRecordingSurface final : public win32::Surface {
public:
    void ShowPicture(const RECT& where, int width, int height, const std::uint32_t* pixels) override
    {
        std::lock_guard hold(lock);
        shown = {where.left, where.top, where.right, where.bottom};
        size = {width, height};
        picture.assign(pixels, pixels + width * height);
        ++shows;
    }
    void HidePicture() override
    {
        std::lock_guard hold(lock);
        ++hides;
    }

    std::mutex lock;
    std::vector<LONG> shown;
    std::pair<int, int> size;
    std::vector<std::uint32_t> picture;
    int shows = 0;
    int hides = 0;
};

// The graph's video window reaches the renderer; frames go to the owner's
// surface in the window's rectangle while it is visible, and the picture
// goes away when it is hidden.
TEST_F(Renderers, VideoWindowShowsFramesOnTheOwnersSurface)
{
    TestSourceConfig c;
    c.mediaType = VideoType(MEDIASUBTYPE_YUY2, 4, 2, 16);
    c.queued = true;
    c.setTimes = false;  // as the Smart Tee's preview gives them: shown at once
    c.setMediaTimes = false;
    auto source = CTestSource::Create(c);
    Add(source.Get(), u"Source");
    ASSERT_EQ(graph->Render(source->OutputPin()), S_OK);
    ComPtr<IVideoWindow> window;
    ASSERT_EQ(graph.As(IID_IVideoWindow, &window), S_OK);
    LONG left = -1, top = -1, width = 0, height = 0;
    ASSERT_EQ(window->GetWindowPosition(&left, &top, &width, &height), S_OK);
    EXPECT_EQ(width, 4) << "the video's own size until placed";
    EXPECT_EQ(height, 2);

    HWND owner = CreateWindowExA(0, "STATIC", "", 0, 0, 0, 320, 240, nullptr, nullptr, nullptr, nullptr);
    auto surface = std::make_shared<CRecordingSurface>();
    win32::SetWindowSurface(owner, surface);
    EXPECT_EQ(window->put_Owner(static_cast<OAHWND>(reinterpret_cast<LONG_PTR>(owner))), S_OK);
    EXPECT_EQ(window->put_Owner(12345), E_INVALIDARG) << "not a window";
    EXPECT_EQ(window->put_WindowStyle(static_cast<LONG>(WS_CHILD)), S_OK);
    EXPECT_EQ(window->put_WindowStyle(static_cast<LONG>(WS_CHILD | WS_MAXIMIZE)), E_INVALIDARG);
    EXPECT_EQ(window->SetWindowPosition(10, 20, 160, 120), S_OK);
    EXPECT_EQ(window->SetWindowPosition(0, 0, 0, 120), E_INVALIDARG);

    ASSERT_EQ(control->Run(), S_OK);
    LONG visible = 0;
    window->get_Visible(&visible);
    EXPECT_EQ(visible, OATRUE) << "auto-shown when the graph runs";
    // Y 235 (white) and Y 16 (black) pixel pairs, neutral chroma.
    source->Stream()->Push({235, 128, 235, 128, 16, 128, 16, 128, 16, 128, 16, 128, 235, 128, 235, 128});
    ComPtr<IBaseFilter> renderer = Named(u"Video Renderer");
    ASSERT_EQ(Stats(renderer.Get())->WaitForRendered(1, kPatience), S_OK);
    {
        std::lock_guard hold(surface->lock);
        EXPECT_EQ(surface->shows, 1);
        EXPECT_EQ(surface->shown, (std::vector<LONG>{10, 20, 170, 140}));
        EXPECT_EQ(surface->size, std::make_pair(4, 2));
        ASSERT_EQ(surface->picture.size(), 8u);
        EXPECT_EQ(surface->picture[0] & 0xFFFFFF, 0xFFFFFFu);
        EXPECT_EQ(surface->picture[2] & 0xFFFFFF, 0x000000u);
        EXPECT_EQ(surface->picture[6] & 0xFFFFFF, 0xFFFFFFu);
    }

    EXPECT_EQ(window->put_Visible(OAFALSE), S_OK);
    source->Stream()->Push(std::vector<BYTE>(16, 128));
    ASSERT_EQ(Stats(renderer.Get())->WaitForRendered(2, kPatience), S_OK);
    {
        std::lock_guard hold(surface->lock);
        EXPECT_EQ(surface->hides, 1);
        EXPECT_EQ(surface->shows, 1) << "a hidden window shows nothing";
    }
    control->Stop();
    DestroyWindow(owner);
    EXPECT_FALSE(win32::WindowSurface(owner)) << "the surface goes with its window";
}

// Without a video renderer the graph's video window answers E_NOINTERFACE;
// its basic audio reaches every audio renderer.
TEST_F(Renderers, GraphInterfacesReachTheirRenderers)
{
    ComPtr<IVideoWindow> window;
    ASSERT_EQ(graph.As(IID_IVideoWindow, &window), S_OK);
    LONG visible = 0;
    EXPECT_EQ(window->get_Visible(&visible), E_NOINTERFACE);
    ComPtr<IBasicAudio> audio;
    ASSERT_EQ(graph.As(IID_IBasicAudio, &audio), S_OK);
    EXPECT_EQ(audio->put_Volume(-100), E_NOINTERFACE);

    ComPtr<IBaseFilter> one = Make(CLSID_AudioRender);
    ComPtr<IBaseFilter> two = Make(CLSID_AudioRender);
    Add(one.Get(), u"One");
    Add(two.Get(), u"Two");
    EXPECT_EQ(audio->put_Volume(-2500), S_OK);
    EXPECT_EQ(audio->put_Balance(600), S_OK);
    EXPECT_EQ(audio->put_Volume(1), E_INVALIDARG);
    EXPECT_EQ(audio->put_Balance(-10001), E_INVALIDARG);
    for (IBaseFilter* f : {one.Get(), two.Get()}) {
        ComPtr<IBasicAudio> own;
        ASSERT_EQ(f->QueryInterface(IID_IBasicAudio, own.PutVoid()), S_OK);
        LONG volume = 0, balance = 0;
        own->get_Volume(&volume);
        own->get_Balance(&balance);
        EXPECT_EQ(volume, -2500);
        EXPECT_EQ(balance, 600);
    }
    // The interfaces are the graph's own: they keep it alive and lead back.
    ComPtr<IGraphBuilder> back;
    EXPECT_EQ(audio.As(IID_IGraphBuilder, &back), S_OK);
    EXPECT_EQ(back.Get(), graph.Get());
}

// ---- The audio renderer -----------------------------------------------------------------------

// What would reach the sound device: volume in hundredths of a decibel,
// balance taking the far side down.
TEST_F(Renderers, AudioIsPlayedWithVolumeAndBalance)
{
    struct Case {
        LONG volume, balance;
        int left, right;  // expected output for input 10000 on both channels
    };
    const Case cases[] = {
        {0, 0, 10000, 10000},
        {-10000, 0, 0, 0},
        {-600, 0, 5012, 5012},     // -6 dB
        {0, 10000, 0, 10000},      // right only
        {0, -600, 10000, 5012},    // right side down 6 dB
        {-600, 600, 2512, 5012},   // both
    };
    for (const Case& k : cases) {
        ComPtr<IGraphBuilder> g;
        ASSERT_EQ(dshow::CreateFilterGraph(g.Put()), S_OK);
        TestSourceConfig c;
        c.mediaType = PcmType(2, 8000, 16);
        c.frameCount = 1;
        c.bufferSize = 8;
        c.fill = [](LONGLONG, BYTE* data, LONG size) {
            for (LONG i = 0; i + 1 < size; i += 2) {
                data[i] = 10000 & 0xFF;
                data[i + 1] = 10000 >> 8;
            }
        };
        auto source = CTestSource::Create(c);
        ComPtr<IBaseFilter> renderer = Make(CLSID_AudioRender);
        g->AddFilter(source.Get(), u"Source");
        g->AddFilter(renderer.Get(), u"Audio Renderer");
        ASSERT_EQ(g->Connect(source->OutputPin(), dshow::FindPinByDirection(renderer.Get(), PINDIR_INPUT).Get()), S_OK);
        ComPtr<IBasicAudio> audio;
        renderer->QueryInterface(IID_IBasicAudio, audio.PutVoid());
        audio->put_Volume(k.volume);
        audio->put_Balance(k.balance);
        ComPtr<IMediaControl> run;
        g.As(IID_IMediaControl, &run);
        ASSERT_EQ(run->Run(), S_OK);
        ComPtr<IRenderedSamples> stats = Stats(renderer.Get());
        ASSERT_EQ(stats->WaitForRendered(1, kPatience), S_OK);
        run->Stop();
        std::vector<BYTE> played = LastSample(stats.Get());
        ASSERT_EQ(played.size(), 8u);
        auto at = [&](size_t i) { return static_cast<std::int16_t>(played[2 * i] | played[2 * i + 1] << 8); };
        EXPECT_NEAR(at(0), k.left, 2) << k.volume << " " << k.balance;
        EXPECT_NEAR(at(1), k.right, 2) << k.volume << " " << k.balance;
        EXPECT_NEAR(at(2), k.left, 2);
    }
}

TEST_F(Renderers, AudioRendererTakesOnlyPlayablePcm)
{
    ComPtr<IBaseFilter> renderer = Make(CLSID_AudioRender);
    ComPtr<IPin> pin = dshow::FindPinByDirection(renderer.Get(), PINDIR_INPUT);
    struct Case {
        CMediaType type;
        HRESULT accepted;
    };
    const Case cases[] = {
        {PcmType(2, 44100, 16), S_OK},
        {PcmType(1, 8000, 8), S_OK},
        {PcmType(6, 44100, 16), S_FALSE},
        {PcmType(2, 44100, 24), S_FALSE},
        {VideoType(MEDIASUBTYPE_RGB24, 16, 8, 24), S_FALSE},
    };
    for (const Case& c : cases) EXPECT_EQ(pin->QueryAccept(&c.type), c.accepted);
}

}  // namespace
