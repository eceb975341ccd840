// The preview graph against the simulated devices, the system renderers
// and Smart Tee, and the suite's CaptionStamp, StillTap and SoundTune: its
// filters and connections, the audio negotiation, frames with text stamps
// reaching the renderer, stills read by ImageMagick, the failure statuses
// and log lines, and the on-screen display's timer.
#include <gtest/gtest.h>

#include "camward/command.h"
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "AuxFunc.h"
#include "OverlayEffect.h"
#include "StillTap/iStillTap.h"
#include "camward/threads.h"
#include "com/live.h"
#include "com/objbase.h"
#include "devices/bridge_lines.h"
#include "dshow/basefilter.h"
#include "dshow/mediatype.h"
#include "dshow/renderers.h"
#include "dshow/simdevices.h"
#include "dshow/testing/servers.h"
#include "dshow/testing/testfilters.h"
#include "gdi/gdi.h"
#include "log.h"
#include "win32/clock.h"
#include "win32/message.h"
#include "win32/paths.h"
#include "win32/strings.h"
#include "win32/window.h"

namespace {

namespace fs = std::filesystem;
using com::ComPtr;
using com::ComScope;
using dshow::testing::CTestSink;

std::u16string NameOf(IBaseFilter* filter)
{
    FILTER_INFO info{};
    if (filter == nullptr || FAILED(filter->QueryFilterInfo(&info))) return u"";
    if (info.pGraph != nullptr) info.pGraph->Release();
    return info.achName;
}

// The name of the filter the pin is connected to; "" when it is free.
std::u16string PeerName(IPin* pin)
{
    ComPtr<IPin> peer;
    if (pin == nullptr || pin->ConnectedTo(peer.Put()) != S_OK) return u"";
    return NameOf(dshow::PeerFilter(pin).Get());
}

std::string Shell(const std::string& command) { return camward_testing::CommandOutput(command + " 2>&1"); }

class Preview : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dshow::testing::RegisterServers(
            {"dshow_devices", "dshow_renderers", "dshow_tee", "CaptionStamp", "StillTap", "SoundTune"}));
        fs::create_directories(win32::DriveFolder('c'));
        fs::remove(win32::DriveFolder('c') / "dslog.log");
        SetLogMask(LOG_LEVEL_ERROR);
        devices::AttachBridge(true);
        g_Engine = EngineState{};
        LONG rc = 0;
        ResetEngineDefaults(nullptr, &rc);
        StoreVideoDeviceName(dshow::sim::kVideoDeviceName);
        StoreAudioDeviceName(dshow::sim::kAudioDeviceName);
    }
    void TearDown() override
    {
        TearDownGraphs();
        if (window_ != nullptr) DestroyWindow(window_);
    }

    static std::string LogText()
    {
        std::ifstream in(win32::DriveFolder('c') / "dslog.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    HWND Window()
    {
        if (window_ == nullptr)
            window_ = CreateWindowExA(0, "STATIC", "host", WS_POPUP, 0, 0, 352, 288, nullptr, nullptr, nullptr, nullptr);
        return window_;
    }

    HWND window_ = nullptr;
    ComScope com_;
};

// ---- The graph ----------------------------------------------------------------------

// Every filter under its name, joined in the order of the overlay placement;
// the tee's capture outputs stay free for recording.
TEST_F(Preview, BuildsTheFiltersAndConnectionsForBothOverlayPlacements)
{
    for (BOOL overlayOnRecording : {TRUE, FALSE}) {
        SCOPED_TRACE(overlayOnRecording ? "stamp on the recording" : "stamp on the preview only");
        TearDownGraphs();
        g_Engine.fRecOverlayText = overlayOnRecording;
        LONG rc = 0;
        InitPreview(&rc);
        ASSERT_EQ(rc, 1) << LogText();
        EngineState& e = g_Engine;
        const std::pair<IBaseFilter*, const char16_t*> named[] = {
            {e.pVideoSource, u"Video Campture"}, {e.pTitleOVerlayFilter, u"Text Overlay"},
            {e.pStlTap, u"Image Graber"},        {e.pVideoRenderer, u"Video Render"},
            {e.pVideoTee, u"Video SmarTee"},     {e.pAudioSource, u"Audio Campture"},
            {e.pAudioTee, u"Audio SmarTee"},     {e.pAudioRenderer, u"Audio Render"},
            {e.pSoundTune, u"Sound Tuner"},
        };
        for (const auto& [filter, name] : named) {
            ASSERT_NE(filter, nullptr) << win32::ToUtf8(name);
            EXPECT_EQ(NameOf(filter), name);
        }
        if (overlayOnRecording) {
            EXPECT_EQ(PeerName(GetOutPin(e.pVideoSource, 0)), u"Text Overlay");
            EXPECT_EQ(PeerName(GetOutPin(e.pTitleOVerlayFilter, 0)), u"Image Graber");
            EXPECT_EQ(PeerName(GetOutPin(e.pVideoTee, 1)), u"Video Render");
        } else {
            EXPECT_EQ(PeerName(GetOutPin(e.pVideoSource, 0)), u"Image Graber");
            EXPECT_EQ(PeerName(GetOutPin(e.pVideoTee, 1)), u"Text Overlay");
            EXPECT_EQ(PeerName(GetOutPin(e.pTitleOVerlayFilter, 0)), u"Video Render");
        }
        EXPECT_EQ(PeerName(GetOutPin(e.pStlTap, 0)), u"Video SmarTee");
        EXPECT_EQ(PeerName(GetOutPin(e.pVideoTee, 0)), u"") << "capture output left for recording";
        EXPECT_EQ(PeerName(GetOutPin(e.pAudioSource, 0)), u"Sound Tuner");
        EXPECT_EQ(PeerName(GetOutPin(e.pSoundTune, 0)), u"Audio SmarTee");
        EXPECT_EQ(PeerName(GetOutPin(e.pAudioTee, 0)), u"");
        EXPECT_EQ(PeerName(GetOutPin(e.pAudioTee, 1)), u"Audio Render");

        // The interfaces the other parts use, and the device's controls
        // (the crossbar found once, not leaked by the second lookup).
        EXPECT_NE(e.pVideoWindow, nullptr);
        EXPECT_NE(e.pMediaEvent, nullptr);
        EXPECT_NE(e.pMediaControl, nullptr);
        EXPECT_NE(e.pStlTapGrab, nullptr);
        EXPECT_NE(e.pCaptureEffect, nullptr);
        EXPECT_NE(e.pCrossbar, nullptr);
        EXPECT_NE(e.pTuner, nullptr);
        EXPECT_NE(e.pProcAmp, nullptr);
        EXPECT_NE(e.pAudioMixer, nullptr);
        OAFilterState state = -1;
        e.pMediaControl->GetState(0, &state);
        EXPECT_EQ(state, State_Stopped) << "building does not run";
    }
    // After the teardown nothing of either graph is alive, the crossbar
    // and tuner the builder brought in included.
    TearDownGraphs();
    EXPECT_EQ(com::LiveObjects::Count("CBaseFilter"), 0) << com::LiveObjects::Report();
    EXPECT_EQ(com::LiveObjects::Count("CFilterGraph"), 0) << com::LiveObjects::Report();
    EXPECT_FALSE(EngineHoldsObjects());
}

// The capture format reaches the source with layout fields that agree
// with the subtype (a subtype change alone would leave a type that
// contradicts itself).
TEST_F(Preview, CaptureFormatTakesSubtypeSizeAndLayout)
{
    struct Case {
        LONG mediaType;
        WORD bits;
        DWORD compression;
        DWORD imageSize;
    } const cases[] = {
        {0, 16, MAKEFOURCC('Y', 'U', 'Y', '2'), 320 * 240 * 2},
        {1, 24, BI_RGB, 320 * 240 * 3},
    };
    for (const Case& c : cases) {
        TearDownGraphs();
        g_Engine.lCapWidth = 320;
        g_Engine.lCapHeight = 240;
        g_Engine.lMediaType = c.mediaType;
        LONG rc = 0;
        InitPreview(&rc);
        ASSERT_EQ(rc, 1) << LogText();
        ComPtr<IAMStreamConfig> config;
        ASSERT_EQ(GetOutPin(g_Engine.pVideoSource, 0)->QueryInterface(IID_IAMStreamConfig, config.PutVoid()), S_OK);
        AM_MEDIA_TYPE* mt = nullptr;
        ASSERT_EQ(config->GetFormat(&mt), S_OK);
        const VIDEOINFOHEADER* vih = VideoInfo(*mt);
        ASSERT_NE(vih, nullptr);
        EXPECT_EQ(mt->subtype, CaptureSubtypes[c.mediaType]);
        EXPECT_EQ(vih->AvgTimePerFrame, 400000);
        EXPECT_EQ(vih->bmiHeader.biWidth, 320);
        EXPECT_EQ(vih->bmiHeader.biHeight, 240);
        EXPECT_EQ(vih->bmiHeader.biBitCount, c.bits);
        EXPECT_EQ(vih->bmiHeader.biCompression, c.compression);
        EXPECT_EQ(vih->bmiHeader.biSizeImage, c.imageSize);
        DeleteMediaType(mt);
    }
}

// The source's buffers are a twentieth of a second of 16-bit audio, and
// its format is the engine's rate and channels as 16-bit PCM.
TEST_F(Preview, AudioNegotiationWritesTheWaveFormat)
{
    struct Case {
        LONG rate, channels;
    } const cases[] = {{44100, 2}, {22050, 1}, {8000, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz x " + std::to_string(c.channels));
        TearDownGraphs();
        StoreVideoDeviceName(u"");
        StoreCaptureAudioFormat(c.rate, c.channels);
        LONG rc = 0;
        InitPreview(&rc);
        ASSERT_EQ(rc, 1) << LogText();
        IPin* out = GetOutPin(g_Engine.pAudioSource, 0);
        ComPtr<IAMStreamConfig> config;
        ASSERT_EQ(out->QueryInterface(IID_IAMStreamConfig, config.PutVoid()), S_OK);
        AM_MEDIA_TYPE* mt = nullptr;
        ASSERT_EQ(config->GetFormat(&mt), S_OK);
        ASSERT_GE(mt->cbFormat, sizeof(WAVEFORMATEX));
        const auto* wfx = reinterpret_cast<const WAVEFORMATEX*>(mt->pbFormat);
        EXPECT_EQ(wfx->wFormatTag, WAVE_FORMAT_PCM);
        EXPECT_EQ(wfx->nChannels, c.channels);
        EXPECT_EQ(wfx->nSamplesPerSec, static_cast<DWORD>(c.rate));
        EXPECT_EQ(wfx->wBitsPerSample, 16);
        EXPECT_EQ(wfx->nBlockAlign, c.channels * 2);
        EXPECT_EQ(wfx->nAvgBytesPerSec, static_cast<DWORD>(c.rate * c.channels * 2));
        DeleteMediaType(mt);
        // The connection took the suggested buffers.
        ComPtr<IMemInputPin> input;
        ComPtr<IPin> peer;
        ASSERT_EQ(out->ConnectedTo(peer.Put()), S_OK);
        ASSERT_EQ(peer->QueryInterface(IID_IMemInputPin, input.PutVoid()), S_OK);
        ComPtr<IMemAllocator> allocator;
        ASSERT_EQ(input->GetAllocator(allocator.Put()), S_OK);
        ALLOCATOR_PROPERTIES props{};
        ASSERT_EQ(allocator->GetProperties(&props), S_OK);
        EXPECT_EQ(props.cBuffers, 16);
        // The device keeps whole sample frames of what was suggested.
        const LONG suggested = c.rate * c.channels * 2 / 20;
        EXPECT_EQ(props.cbBuffer, suggested - suggested % (c.channels * 2));
    }
}

// Unknown devices, missing ones and a graph without video: the statuses
// and log lines the host sees.
TEST_F(Preview, FailuresAndMissingDevicesAnswerAsTheHostExpects)
{
    LONG rc = 0;
    StoreVideoDeviceName(u"No Such Camera");
    InitPreview(&rc);
    EXPECT_EQ(rc, -1);
    std::string log = LogText();
    EXPECT_NE(log.find("Create Video Source Failed"), std::string::npos) << log;
    EXPECT_NE(log.find("No Such Camera"), std::string::npos) << log;

    TearDownGraphs();
    fs::remove(win32::DriveFolder('c') / "dslog.log");
    StoreVideoDeviceName(dshow::sim::kVideoDeviceName);
    StoreAudioDeviceName(u"No Such Microphone");
    InitPreview(&rc);
    EXPECT_EQ(rc, -1);
    log = LogText();
    EXPECT_NE(log.find("Create Audio Source Failed"), std::string::npos) << log;
    EXPECT_NE(log.find("No Such Microphone"), std::string::npos) << log;

    // No names: no devices, an empty graph, and success.
    TearDownGraphs();
    StoreVideoDeviceName(u"");
    StoreAudioDeviceName(u"");
    InitPreview(&rc);
    EXPECT_EQ(rc, 1);
    ASSERT_NE(g_Engine.pGraph, nullptr);
    ComPtr<IEnumFilters> filters;
    ASSERT_EQ(g_Engine.pGraph->EnumFilters(filters.Put()), S_OK);
    IBaseFilter* f = nullptr;
    EXPECT_NE(filters->Next(1, &f, nullptr), S_OK) << "the graph is empty";

    // Audio only: there is no video window to show.
    TearDownGraphs();
    StoreAudioDeviceName(dshow::sim::kAudioDeviceName);
    InitPreview(&rc);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(g_Engine.pVideoWindow, nullptr);
    AttachVideoWindow(Window(), &rc);
    EXPECT_EQ(rc, -1);
    AttachVideoWindow(nullptr, &rc);
    EXPECT_EQ(rc, -1);

    // IYUV is no format the camera gives.
    TearDownGraphs();
    StoreVideoDeviceName(dshow::sim::kVideoDeviceName);
    g_Engine.lMediaType = 2;
    fs::remove(win32::DriveFolder('c') / "dslog.log");
    InitPreview(&rc);
    EXPECT_EQ(rc, -1);
    EXPECT_NE(LogText().find("Set Video Media Type Failed"), std::string::npos);
}

// ---- Text stamps ---------------------------------------------------------------------

// An overlay interface that records what it was given.
class CRecordingStamp final : public ICaptionStamp {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_ICaptionStamp) {
            *ppv = static_cast<ICaptionStamp*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
    STDMETHODIMP AddEffect(int* id) override
    {
        *id = 0;
        return S_OK;
    }
    STDMETHODIMP ModifyEffectData(int, DATAITEMTYPE type, DWORD value) override
    {
        values[type] = value;
        return refuse == type ? S_FALSE : S_OK;
    }
    STDMETHODIMP ModifyEffectData(int, DATAITEMTYPE type, BYTE* data, DWORD size) override
    {
        blocks[type].assign(data, data + size);
        return refuse == type ? S_FALSE : S_OK;
    }
    STDMETHODIMP ShowEffect(int) override { return S_OK; }
    STDMETHODIMP HideEffect(int) override { return S_FALSE; }
    STDMETHODIMP DeleteEffect(int) override { return S_OK; }

    ULONG refs = 1;
    int refuse = -1;
    std::map<int, DWORD> values;
    std::map<int, std::vector<BYTE>> blocks;
};

// A filter that hands out the recording stamp.
class CStampHolder final : public CBaseFilter {
public:
    explicit CStampHolder(ICaptionStamp* stamp) : CBaseFilter("CStampHolder", nullptr, &m_lock, GUID_NULL), m_stamp(stamp) {}
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_ICaptionStamp) return m_stamp->QueryInterface(riid, ppv);
        return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
    }
    int GetPinCount() override { return 0; }
    CBasePin* GetPin(int) override { return nullptr; }

private:
    CCritSec m_lock;
    ICaptionStamp* m_stamp;
};

struct Font {
    explicit Font(int height, const char* face = "Arial Narrow")
        : handle(CreateFontA(-height, 0, 0, 0, 400, 0, 0, 0, 0, 0, 0, 0, 0, face))
    {
    }
    ~Font() { DeleteObject(handle); }
    LONG Id() const { return static_cast<LONG>(reinterpret_cast<std::uintptr_t>(handle)); }
    HFONT handle;
};

SIZE Measure(HFONT font, const char16_t* text)
{
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, font);
    SIZE size{};
    GetTextExtentPoint32W(dc, text, static_cast<int>(std::u16string_view(text).size()), &size);
    SelectObject(dc, old);
    DeleteDC(dc);
    return size;
}

// The bitmap has the measured text's size with padded rows; only the text
// colour is keyed opaque; the background is white for dark colours and
// black for light ones, so the key never takes the background.
TEST_F(Preview, TextStampBitmapKeyTableAndBackground)
{
    CRecordingStamp stamp;
    ComPtr<IBaseFilter> holder(new CStampHolder(&stamp));
    COverlayEffect effect(holder.Get());
    Font font(20);
    ASSERT_NE(font.handle, nullptr);
    const char16_t* text = u"CAM 1 2024-01-01 12:00:07";
    const SIZE size = Measure(font.handle, text);
    ASSERT_GT(size.cx, 0);

    struct Case {
        COLORREF colour;
        BYTE background;  // every channel of the background
    } const cases[] = {{0x0000FF, 255}, {0x000000, 255}, {0x888887, 255}, {0x888888, 0}, {0xFFFFFF, 0}, {0x00FF00, 255}, {0xFF0000, 0}};
    // (The value is compared, not the brightness: green 0x00FF00 is below
    // the switch, blue 0xFF0000 above it.)
    for (const Case& c : cases) {
        SCOPED_TRACE(c.colour);
        stamp.blocks.clear();
        ASSERT_EQ(effect.AttachText(3, text, c.colour, font.handle), 1);
        EXPECT_EQ(stamp.values[DATAITEM_WIDTH], static_cast<DWORD>(size.cx));
        EXPECT_EQ(stamp.values[DATAITEM_HEIGHT], static_cast<DWORD>(size.cy));
        const size_t stride = (3 * static_cast<size_t>(size.cx) + 3) & ~size_t{3};
        const std::vector<BYTE>& bits = stamp.blocks[DATAITEM_BITMAP];
        ASSERT_EQ(bits.size(), stride * static_cast<size_t>(size.cy));
        const std::vector<BYTE> key = {1, 255, 0, GetRValue(c.colour), GetGValue(c.colour), GetBValue(c.colour)};
        EXPECT_EQ(stamp.blocks[DATAITEM_KEYTABLE], key);
        // Each pixel is the text colour or the background: nothing between.
        size_t textPixels = 0, backgroundPixels = 0;
        for (LONG y = 0; y < size.cy; ++y)
            for (LONG x = 0; x < size.cx; ++x) {
                const BYTE* p = &bits[static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 3];
                if (p[0] == GetBValue(c.colour) && p[1] == GetGValue(c.colour) && p[2] == GetRValue(c.colour))
                    ++textPixels;
                else if (p[0] == c.background && p[1] == c.background && p[2] == c.background)
                    ++backgroundPixels;
            }
        EXPECT_GT(textPixels, 0u);
        EXPECT_GT(backgroundPixels, textPixels);
        EXPECT_EQ(textPixels + backgroundPixels, static_cast<size_t>(size.cx) * static_cast<size_t>(size.cy));
    }

    // Bad arguments, a refusing filter, and no interface at all.
    EXPECT_EQ(effect.AttachText(0, text, 0xFF, nullptr), kEffectBadArgument);
    EXPECT_EQ(effect.AttachText(0, nullptr, 0xFF, font.handle), kEffectBadArgument);
    EXPECT_EQ(effect.AttachText(0, u"", 0xFF, font.handle), kGdiSectionFailed) << "an empty text has no bitmap";
    stamp.refuse = DATAITEM_HEIGHT;
    EXPECT_EQ(effect.AttachText(0, text, 0xFF, font.handle), kEffectFilterRefused);
    stamp.refuse = DATAITEM_YPOS;
    EXPECT_EQ(effect.SetPosition(0, 5, 6), kEffectFilterRefused);
    stamp.refuse = -1;
    EXPECT_EQ(effect.SetPosition(0, 5, 6), 1);
    EXPECT_EQ(stamp.values[DATAITEM_XPOS], 5u);
    EXPECT_EQ(stamp.values[DATAITEM_YPOS], 6u);
    EXPECT_EQ(effect.ShowEffect(0), 1);
    EXPECT_EQ(effect.HideEffect(0), 0) << "the filter refused";
    effect.Clear();
    EXPECT_EQ(effect.AddEffect(), kEffectNoInterface);
    EXPECT_EQ(effect.SetPosition(0, 1, 1), kEffectNoInterface);
    EXPECT_EQ(effect.ShowEffect(0), 0);
    EXPECT_EQ(gdi::LiveObjects(), 1u) << "only the test's font is left";
}

// The dispatch glue: without any wrapper the methods answer their
// no-graph values.
TEST_F(Preview, OverlayMethodsWithoutAGraph)
{
    LONG value = 7;
    AddOverlayEffect(VARIANT_TRUE, &value);
    EXPECT_EQ(value, -1);
    AttachOverlayText(0, u"x", 0, 1, &value);
    EXPECT_EQ(value, 0);
    SetOverlayPosition(0, 1, 1, &value);
    EXPECT_EQ(value, 0);
    ShowOverlayEffect(0, &value);
    EXPECT_EQ(value, -1);
    HideOverlayEffect(0, &value);
    EXPECT_EQ(value, -1);
    GrabStillToBmp(u"C:\\still.bmp", &value);
    EXPECT_EQ(value, -1);
    EXPECT_FALSE(fs::exists(win32::DriveFolder('c') / "still.bmp"));
}

// ---- Running -------------------------------------------------------------------------

class RunningPreview : public Preview {
protected:
    void SetUp() override
    {
        Preview::SetUp();
        use_ = std::make_unique<win32::ScopedClock>(clock_);
    }
    void TearDown() override
    {
        Preview::TearDown();
        use_.reset();
    }

    // Builds and shows the preview, with a sink on the video tee's capture
    // output that sees every frame StillTap passed.
    void Start()
    {
        LONG rc = 0;
        InitPreview(&rc);
        ASSERT_EQ(rc, 1) << LogText();
        capture_ = CTestSink::Create();
        ASSERT_EQ(g_Engine.pGraph->AddFilter(capture_->Filter(), u"Capture Sink"), S_OK);
        ASSERT_EQ(g_Engine.pGraph->Connect(GetOutPin(g_Engine.pVideoTee, 0), capture_->InputPin()), S_OK);
        ASSERT_EQ(g_Engine.pVideoRenderer->QueryInterface(IID_IRenderedSamples, rendered_.PutVoid()), S_OK);
        AttachVideoWindow(Window(), &rc);
        ASSERT_EQ(rc, 1);
        clock_.Advance(10);
    }

    // Moves the clock on a frame at a time until the renderer counts
    // `frames` more.
    void Frames(LONGLONG frames)
    {
        LONGLONG rendered = 0, dropped = 0;
        rendered_->GetCounts(&rendered, &dropped);
        const LONGLONG target = rendered + frames;
        for (int i = 0; i < 200 && rendered < target; ++i) {
            clock_.Advance(40);
            rendered_->WaitForRendered(rendered + 1, 100);
            rendered_->GetCounts(&rendered, &dropped);
        }
        ASSERT_GE(rendered, target);
    }

    // Runs `work` on another thread while the clock moves on, as a frame
    // time passes for each round.
    void WhileTimePasses(const std::function<void()>& work)
    {
        // The streaming threads wait on the clock between frames; time moves
        // only while the worker waits on it and every other thread is
        // blocked too, so it cannot run past a worker that has not begun to
        // wait nor past a frame on its way, however slowly it travels.
        std::atomic<bool> done{false};
        std::thread worker([&] {
            work();
            done = true;
        });
        const std::thread::id id = worker.get_id();
        while (!done) {
            if (clock_.Waiting(id) && camward_testing::OtherThreadsBlocked())
                clock_.Advance(10);
            else
                std::this_thread::yield();
        }
        worker.join();
    }

    std::vector<BYTE> LastRendered(CMediaType* type)
    {
        LONG size = 0;
        rendered_->GetLastSample(nullptr, nullptr, &size);
        std::vector<BYTE> bytes(static_cast<size_t>(size));
        rendered_->GetLastSample(type, bytes.data(), &size);
        return bytes;
    }

    win32::ManualClock clock_;
    std::unique_ptr<win32::ScopedClock> use_;
    ComPtr<CTestSink> capture_;
    ComPtr<IRenderedSamples> rendered_;
};

// Three stamps over the preview: after their show the renderer's frames
// carry exactly the text colour's pixels in each stamp's place, as many as
// the text has, and none anywhere else.
TEST_F(RunningPreview, FramesReachTheRendererWithTheStamps)
{
    for (BOOL overlayOnRecording : {TRUE, FALSE}) {
        SCOPED_TRACE(overlayOnRecording ? "stamp on the recording" : "stamp on the preview only");
        TearDownGraphs();
        g_Engine.fRecOverlayText = overlayOnRecording;
        Start();
        Frames(2);
        Font font(18);
        struct Stamp {
            const char16_t* text;
            COLORREF colour;
            LONG x, y;
        } const stamps[] = {{u"CAM 1", 0x00FF00FF, 8, 8}, {u"12:00:07", 0x0000FFFF, 200, 8}, {u"2024-01-01", 0x00FFFF00, 8, 250}};
        for (const Stamp& s : stamps) {
            LONG id = -1, rc = 0;
            AddOverlayEffect(VARIANT_TRUE, &id);
            ASSERT_GE(id, 0);
            AttachOverlayText(id, s.text, static_cast<LONG>(s.colour), font.Id(), &rc);
            ASSERT_EQ(rc, 1);
            SetOverlayPosition(id, s.x, s.y, &rc);
            ASSERT_EQ(rc, 1);
            ShowOverlayEffect(id, &rc);
            ASSERT_EQ(rc, 1);
        }
        Frames(3);

        CMediaType type;
        std::vector<BYTE> frame = LastRendered(&type);
        const VIDEOINFOHEADER* vih = VideoInfo(type);
        ASSERT_NE(vih, nullptr);
        ASSERT_EQ(*type.Subtype(), MEDIASUBTYPE_RGB24);
        const LONG w = vih->bmiHeader.biWidth, h = vih->bmiHeader.biHeight;
        const size_t stride = (static_cast<size_t>(w) * 3 + 3) & ~size_t{3};
        for (const Stamp& s : stamps) {
            SCOPED_TRACE(win32::ToUtf8(s.text));
            // The same text drawn apart tells how many pixels are text.
            CRecordingStamp reference;
            ComPtr<IBaseFilter> holder(new CStampHolder(&reference));
            COverlayEffect effect(holder.Get());
            ASSERT_EQ(effect.AttachText(0, s.text, s.colour, font.handle), 1);
            const std::vector<BYTE>& bits = reference.blocks[DATAITEM_BITMAP];
            const SIZE size = Measure(font.handle, s.text);
            const size_t bitsStride = (static_cast<size_t>(size.cx) * 3 + 3) & ~size_t{3};
            size_t expected = 0;
            for (LONG y = 0; y < size.cy; ++y)
                for (LONG x = 0; x < size.cx; ++x) {
                    const BYTE* p = &bits[static_cast<size_t>(y) * bitsStride + static_cast<size_t>(x) * 3];
                    if (p[0] == GetBValue(s.colour) && p[1] == GetGValue(s.colour) && p[2] == GetRValue(s.colour))
                        ++expected;
                }
            size_t inside = 0, outside = 0;
            for (LONG row = 0; row < h; ++row)
                for (LONG x = 0; x < w; ++x) {
                    const BYTE* p = &frame[static_cast<size_t>(h - 1 - row) * stride + static_cast<size_t>(x) * 3];
                    if (p[0] != GetBValue(s.colour) || p[1] != GetGValue(s.colour) || p[2] != GetRValue(s.colour))
                        continue;
                    const bool in = x >= s.x && x < s.x + size.cx && row >= s.y && row < s.y + size.cy;
                    ++(in ? inside : outside);
                }
            EXPECT_EQ(inside, expected);
            EXPECT_EQ(outside, 0u);
        }
        LONGLONG rendered = 0, dropped = 0;
        rendered_->GetCounts(&rendered, &dropped);
        EXPECT_EQ(dropped, 0);
    }
}

// Grabbed stills are the frame StillTap passed, as a BMP ImageMagick reads:
// RGB24 exactly, YUY2 within its conversion's rounding; a grab that got no
// frame writes nothing.
TEST_F(RunningPreview, StillsAreTheFrameAsBmpFiles)
{
    struct Case {
        LONG mediaType;
        LONG width, height;
        const char* file;
    } const cases[] = {
        {1, 352, 288, "still_rgb.bmp"},
        {1, 174, 144, "still_odd.bmp"},  // rows need padding
        {0, 352, 288, "still_yuy2.bmp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        TearDownGraphs();
        g_Engine.lMediaType = c.mediaType;
        g_Engine.lCapWidth = c.width;
        g_Engine.lCapHeight = c.height;
        Start();
        Frames(2);
        capture_->Clear();
        const fs::path bmp = win32::DriveFolder('c') / c.file;
        fs::remove(bmp);
        const std::u16string path = u"C:\\" + win32::ToUtf16(c.file);
        LONG rc = 0;
        WhileTimePasses([&] { GrabStillToBmp(path.c_str(), &rc); });
        ASSERT_EQ(rc, 1);
        ASSERT_TRUE(fs::exists(bmp));
        const size_t rowBytes = (static_cast<size_t>(c.width) * 3 + 3) & ~size_t{3};
        EXPECT_EQ(fs::file_size(bmp), rowBytes * static_cast<size_t>(c.height) + 54);
        EXPECT_EQ(Shell("identify -format '%m %w %h' " + bmp.string()),
                  "BMP3 " + std::to_string(c.width) + " " + std::to_string(c.height));

        // The frame: one of those the capture output saw after the grab
        // was armed. Each is written as a picture ImageMagick reads, and
        // the still must match one of them.
        std::vector<dshow::testing::ReceivedSample> frames = capture_->Samples();
        ASSERT_FALSE(frames.empty());
        bool matched = false;
        std::string report;
        for (size_t i = 0; i < frames.size() && !matched; ++i) {
            const fs::path ref = win32::DriveFolder('c') / ("ref_" + std::to_string(i) + ".png");
            const fs::path raw = win32::DriveFolder('c') / "frame.raw";
            std::ofstream(raw, std::ios::binary)
                .write(reinterpret_cast<const char*>(frames[i].data.data()),
                       static_cast<std::streamsize>(frames[i].data.size()));
            const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
            std::string made;
            // ffmpeg makes the reference picture from the raw frame.
            const std::string input = c.mediaType == 1 ? "-pix_fmt bgr24" : "-pix_fmt yuyv422";
            const std::string filter = c.mediaType == 1 ? "vflip" : "scale=in_range=full:out_range=full";
            made = Shell("ffmpeg -v error -y -f rawvideo " + input + " -s " + size + " -i " + raw.string() + " -vf " +
                         filter + " -pix_fmt rgb24 " + ref.string());
            // RGB24 must be exact; YUY2 differs only by the rounding and
            // the chroma filter of the two conversions.
            std::string metric = Shell("compare -metric PSNR " + bmp.string() + " " + ref.string() + " null:");
            report += made + metric + "\n";
            const double psnr = metric.find("inf") != std::string::npos ? 1e9 : std::atof(metric.c_str());
            matched = c.mediaType == 1 ? psnr >= 1e9 : psnr > 30.0;
        }
        EXPECT_TRUE(matched) << report;
    }

    // A stopped graph gives no frame: nothing is written.
    const fs::path none = win32::DriveFolder('c') / "stopped.bmp";
    g_Engine.pMediaControl->Stop();
    LONG rc = 0;
    GrabStillToBmp(u"C:\\stopped.bmp", &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_FALSE(fs::exists(none));
}

// The host asks for a still in a format it does not write (IYUV), or with
// no frame coming: -1 and no file.
TEST_F(RunningPreview, StillWithoutFramesWritesNothing)
{
    Start();
    Frames(1);
    // Unplugged, the camera sends no more frames: the grab times out.
    // Once the video source reports the loss, no frame of its is on the
    // way: it reports when it next wakes for a frame.
    devices::AttachBridge(false);
    clock_.Advance(100);
    OAEVENT handle = 0;
    ASSERT_EQ(g_Engine.pMediaEvent->GetEventHandle(&handle), S_OK);
    ComPtr<IUnknown> video;
    g_Engine.pVideoSource->QueryInterface(IID_IUnknown, video.PutVoid());
    bool lost = false;
    while (!lost) {
        ASSERT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(handle), INFINITE), WAIT_OBJECT_0);
        LONG code = 0;
        LONG_PTR p1 = 0, p2 = 0;
        while (!lost && g_Engine.pMediaEvent->GetEvent(&code, &p1, &p2, 0) == S_OK) {
            lost = code == EC_DEVICE_LOST &&
                   reinterpret_cast<IUnknown*>(p1) == video.Get();
            g_Engine.pMediaEvent->FreeEventParams(code, p1, p2);
        }
    }
    capture_->Clear();
    const fs::path bmp = win32::DriveFolder('c') / "lost.bmp";
    LONG rc = 0;
    WhileTimePasses([&] { GrabStillToBmp(u"C:\\lost.bmp", &rc); });
    EXPECT_EQ(rc, -1) << capture_->Count() << " frames came";
    EXPECT_FALSE(fs::exists(bmp));
    devices::AttachBridge(true);
}

// The YUY2 writer's conversion on hand-computed values.
TEST(StillConversion, FullRangeCoefficientsClampedAndTruncated)
{
    struct Case {
        BYTE y, u, v;
        BYTE b, g, r;
    } const cases[] = {
        {128, 128, 128, 128, 128, 128},
        {0, 128, 128, 0, 0, 0},
        {255, 128, 128, 255, 255, 255},
        {76, 85, 255, 0, 0, 254},     // R = 76 + 1.402 x 127 = 254.05; G = 76 - 90.68 + 14.79 = 0.11
        {100, 200, 50, 227, 130, 0},  // B = 100 + 1.772 x 72 = 227.58; G = 100 + 55.69 - 24.77 = 130.9
        {29, 255, 107, 254, 0, 0},    // B = 29 + 225.04 = 254.04; G = 29 + 14.99 - 43.69 = 0.3
    };
    for (const Case& c : cases) {
        BYTE bgr[3];
        YuvToRgb24(c.y, c.u, c.v, bgr);
        EXPECT_EQ(bgr[0], c.b) << int(c.y) << "," << int(c.u) << "," << int(c.v);
        EXPECT_EQ(bgr[1], c.g) << int(c.y) << "," << int(c.u) << "," << int(c.v);
        EXPECT_EQ(bgr[2], c.r) << int(c.y) << "," << int(c.u) << "," << int(c.v);
    }
}

// A still written where a link was left at its name (the thumbnails' names
// in the program folder are fixed and known) replaces the link: the file
// the link points at stays as it was, a dangling link makes nothing where
// it points, and the still is a picture ImageMagick reads. Both writers.
TEST(StillFiles, ALinkAtTheNameIsReplacedNotWrittenThrough)
{
    const fs::path folder = win32::DriveFolder('c') / "Program Files" / "CamWard";
    const fs::path name = folder / "Camera1.bmp";
    const fs::path victim = win32::MachineRoot() / "victim.txt";
    const fs::path elsewhere = win32::MachineRoot() / "made-elsewhere.bmp";
    const std::vector<BYTE> rgb(6 * 4 * 3, 0x40);
    const std::vector<BYTE> yuy2(6 * 4 * 2, 0x80);
    struct Case {
        const char* what;
        bool dangling;
        bool yuy2;
    } const cases[] = {{"RGB24 over a link to a file", false, false},
                       {"RGB24 over a dangling link", true, false},
                       {"YUY2 over a link to a file", false, true},
                       {"YUY2 over a dangling link", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder);
        fs::create_directories(folder);
        std::ofstream(victim) << "keep me";
        fs::remove(elsewhere);
        fs::create_symlink(c.dangling ? elsewhere : victim, name);
        const char16_t* path = u"C:\\Program Files\\CamWard\\Camera1.bmp";
        if (c.yuy2) ASSERT_EQ(Yuy2ToBmp(path, yuy2.data(), 6, 4), 0);
        else ASSERT_TRUE(WriteRgb24Bmp(path, rgb.data(), 6, 4));
        EXPECT_FALSE(fs::is_symlink(name));
        EXPECT_EQ(Shell("identify -format '%m %w %h' '" + name.string() + "'"), "BMP3 6 4");
        std::ifstream in(victim);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
        EXPECT_FALSE(fs::exists(elsewhere));
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << "no temporary left";
    }
}

// ---- On-screen display ---------------------------------------------------------------

// Enable and disable each start the 4-second timer whose expiry hides the
// text; the flag follows the call.
TEST_F(Preview, OsdTimerHidesTheTextAfterFourSeconds)
{
    win32::ManualClock clock;
    win32::ScopedClock use(clock);
    LONG rc = 0;
    g_Engine.hOwnerWnd = Window();
    DisableOsd(&rc);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(g_Engine.fOsdEnabled, 0);
    EXPECT_NE(g_Engine.nOsdTimer, 0u);
    EnableOsd(&rc);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(g_Engine.fOsdEnabled, 1);
    const UINT_PTR timer = g_Engine.nOsdTimer;
    EXPECT_NE(timer, 0u);
    clock.Advance(3999);
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    EXPECT_EQ(g_Engine.nOsdTimer, timer);
    clock.Advance(1);
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    EXPECT_EQ(g_Engine.nOsdTimer, 0u) << "the expiry hid the text and killed the timer";
    EXPECT_EQ(gdi::LiveObjects(), 0u) << "nothing of the drawing is left";
}

}  // namespace
