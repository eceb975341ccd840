// The Smart Tee, made through COM and streaming on real threads.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "com/objbase.h"
#include "dshow/graph.h"
#include "dshow/testing/mediatypes.h"
#include "dshow/testing/servers.h"
#include "dshow/testing/testfilters.h"

namespace {

using com::ComPtr;
using com::ComScope;
using dshow::testing::CTestSink;
using dshow::testing::CTestSource;
using dshow::testing::ReceivedSample;
using dshow::testing::TestSourceConfig;
using dshow::testing::VideoType;

constexpr REFERENCE_TIME kFrame = 400000;

class SmartTee : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dshow::testing::RegisterServers({"dshow_tee"}));
        ASSERT_EQ(dshow::CreateFilterGraph(graph.Put()), S_OK);
        graph.As(IID_IMediaControl, &control);
        ASSERT_EQ(CoCreateInstance(CLSID_SmartTee, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, tee.PutVoid()),
                  S_OK);
        TestSourceConfig c;
        c.mediaType = VideoType(MEDIASUBTYPE_RGB24, 16, 8, 24);
        c.queued = true;
        source = CTestSource::Create(c);
        graph->AddFilter(source.Get(), u"Source");
        graph->AddFilter(tee.Get(), u"Video SmarTee");
        graph->AddFilter(capture->Filter(), u"Capture Sink");
        graph->AddFilter(preview->Filter(), u"Preview Sink");
    }
    void TearDown() override
    {
        if (control) control->Stop();
    }

    ComPtr<IPin> Pin(PIN_DIRECTION dir, int index) { return dshow::FindPinByDirection(tee.Get(), dir, index); }

    void ConnectAll()
    {
        ASSERT_EQ(graph->ConnectDirect(source->OutputPin(), Pin(PINDIR_INPUT, 0).Get(), nullptr), S_OK);
        ASSERT_EQ(graph->ConnectDirect(Pin(PINDIR_OUTPUT, 0).Get(), capture->InputPin(), nullptr), S_OK);
        ASSERT_EQ(graph->ConnectDirect(Pin(PINDIR_OUTPUT, 1).Get(), preview->InputPin(), nullptr), S_OK);
    }

    static std::vector<BYTE> Frame(BYTE value) { return std::vector<BYTE>(16 * 8 * 3, value); }

    ComScope com_;
    ComPtr<IGraphBuilder> graph;
    ComPtr<IMediaControl> control;
    ComPtr<IBaseFilter> tee;
    ComPtr<CTestSource> source;
    ComPtr<CTestSink> capture = CTestSink::Create();
    ComPtr<CTestSink> preview = CTestSink::Create();
};

// Input, then "Capture" (output 0) and "Preview" (output 1), which connect
// only once the input has, and with its type.
TEST_F(SmartTee, OutputsFollowTheInput)
{
    PIN_INFO info{};
    Pin(PINDIR_OUTPUT, 0)->QueryPinInfo(&info);
    info.pFilter->Release();
    EXPECT_EQ(std::u16string(info.achName), u"Capture");
    Pin(PINDIR_OUTPUT, 1)->QueryPinInfo(&info);
    info.pFilter->Release();
    EXPECT_EQ(std::u16string(info.achName), u"Preview");

    EXPECT_TRUE(FAILED(graph->ConnectDirect(Pin(PINDIR_OUTPUT, 0).Get(), capture->InputPin(), nullptr)));
    ConnectAll();
    EXPECT_TRUE(capture->ConnectedType() == VideoType(MEDIASUBTYPE_RGB24, 16, 8, 24));
    EXPECT_TRUE(preview->ConnectedType() == VideoType(MEDIASUBTYPE_RGB24, 16, 8, 24));

    // The input comes back only with the type its outputs carry on.
    ComPtr<IPin> input = Pin(PINDIR_INPUT, 0);
    CMediaType other = VideoType(MEDIASUBTYPE_RGB24, 32, 8, 24);
    EXPECT_EQ(input->QueryAccept(&other), S_FALSE);
    CMediaType same = VideoType(MEDIASUBTYPE_RGB24, 16, 8, 24);
    EXPECT_EQ(input->QueryAccept(&same), S_OK);
}

// The capture keeps times and media times; the preview's copy has none, so
// a renderer shows it at once. Both carry the frame's bytes.
TEST_F(SmartTee, CaptureKeepsTimesPreviewLosesThem)
{
    ConnectAll();
    ASSERT_EQ(control->Run(), S_OK);
    for (BYTE k = 0; k < 3; ++k) {
        source->Stream()->Push(Frame(static_cast<BYTE>(10 + k)));
        ASSERT_TRUE(preview->WaitForCount(k + 1u));
    }
    ASSERT_TRUE(capture->WaitForCount(3));
    std::vector<ReceivedSample> c = capture->Samples();
    std::vector<ReceivedSample> p = preview->Samples();
    ASSERT_EQ(c.size(), 3u);
    ASSERT_EQ(p.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(c[k].data, Frame(static_cast<BYTE>(10 + k)));
        EXPECT_EQ(p[k].data, c[k].data);
        EXPECT_EQ(c[k].timeResult, S_OK);
        EXPECT_EQ(c[k].start, static_cast<REFERENCE_TIME>(k) * kFrame);
        EXPECT_EQ(c[k].mediaTimeResult, S_OK);
        EXPECT_EQ(p[k].timeResult, VFW_E_SAMPLE_TIME_NOT_SET);
        EXPECT_EQ(p[k].mediaTimeResult, VFW_E_MEDIA_TIME_NOT_SET);
    }
    control->Stop();
}

// A preview that is held up drops frames in between (the newest waiting
// one goes on when it is free again) while the capture gets every frame.
TEST_F(SmartTee, SlowPreviewDropsFramesButNeverHoldsUpTheCapture)
{
    std::mutex lock;
    std::condition_variable changed;
    bool stuck = false, release = false;
    preview->SetOnReceive([&](IMediaSample*) {
        std::unique_lock hold(lock);
        stuck = true;
        changed.notify_all();
        changed.wait(hold, [&] { return release; });
    });
    // Six frames, then the end of the stream, which the capture hears only
    // once the tee has handed on the last frame.
    TestSourceConfig c;
    c.mediaType = VideoType(MEDIASUBTYPE_RGB24, 16, 8, 24);
    c.queued = true;
    c.frameCount = 6;
    graph->RemoveFilter(source.Get());
    source = CTestSource::Create(c);
    graph->AddFilter(source.Get(), u"Source");
    ConnectAll();
    ASSERT_EQ(control->Run(), S_OK);
    source->Stream()->Push(Frame(0));
    {
        std::unique_lock hold(lock);
        changed.wait(hold, [&] { return stuck; });
    }
    for (BYTE k = 1; k < 6; ++k) source->Stream()->Push(Frame(k));
    ASSERT_TRUE(capture->WaitForEndOfStream()) << "the capture went on while the preview was stuck on frame 0";
    EXPECT_EQ(capture->Count(), 6u);
    {
        std::lock_guard hold(lock);
        release = true;
    }
    changed.notify_all();
    ASSERT_TRUE(preview->WaitForEndOfStream());
    control->Stop();
    std::vector<ReceivedSample> p = preview->Samples();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].data, Frame(0));
    EXPECT_EQ(p[1].data, Frame(5)) << "the newest frame, not a stale one";
    EXPECT_TRUE(p[1].discontinuity) << "frames were left out before it";
}

// End-of-stream reaches both outputs, the preview's after its last frame.
TEST_F(SmartTee, EndOfStreamFollowsTheLastPreviewFrame)
{
    TestSourceConfig c;
    c.mediaType = VideoType(MEDIASUBTYPE_RGB24, 16, 8, 24);
    c.frameCount = 4;
    auto finite = CTestSource::Create(c);
    graph->RemoveFilter(source.Get());
    source = finite;
    graph->AddFilter(source.Get(), u"Source");
    ConnectAll();
    ASSERT_EQ(control->Run(), S_OK);
    ASSERT_TRUE(capture->WaitForEndOfStream());
    ASSERT_TRUE(preview->WaitForEndOfStream());
    EXPECT_EQ(capture->Count(), 4u);
    std::vector<ReceivedSample> p = preview->Samples();
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(p.back().data[0], static_cast<BYTE>(3)) << "the last frame reached the preview before its end";
}

}  // namespace
