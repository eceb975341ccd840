// The capture graph builder over the simulated capture devices, made
// through COM as an application makes it.
#include <gtest/gtest.h>

#include "com/objbase.h"
#include "dshow/capture.h"
#include "dshow/graph.h"
#include "dshow/simdevices.h"
#include "dshow/testing/servers.h"
#include "dshow/testing/testfilters.h"
#include "dshow/testing/mediatypes.h"

namespace {

using com::ComPtr;
using com::ComScope;

class CaptureBuilder : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dshow::testing::RegisterServers({"dshow_devices"}));
        ASSERT_EQ(CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_ICaptureGraphBuilder2, builder.PutVoid()),
                  S_OK);
        ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                   graph.PutVoid()),
                  S_OK);
        ASSERT_EQ(builder->SetFiltergraph(graph.Get()), S_OK);
        ASSERT_EQ(CoCreateInstance(CLSID_SimVideoCapture, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                   video.PutVoid()),
                  S_OK);
        graph->AddFilter(video.Get(), u"Video Campture");
    }

    ComScope com_;
    ComPtr<ICaptureGraphBuilder2> builder;
    ComPtr<IGraphBuilder> graph;
    ComPtr<IBaseFilter> video;
};

// One builder, one graph; without one it makes its own.
TEST_F(CaptureBuilder, WorksOnTheGraphItWasGiven)
{
    EXPECT_EQ(builder->SetFiltergraph(graph.Get()), E_UNEXPECTED);
    ComPtr<IGraphBuilder> got;
    ASSERT_EQ(builder->GetFiltergraph(got.Put()), S_OK);
    EXPECT_EQ(got.Get(), graph.Get());

    ComPtr<ICaptureGraphBuilder2> fresh;
    ASSERT_EQ(CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER, IID_ICaptureGraphBuilder2,
                               fresh.PutVoid()),
              S_OK);
    ASSERT_EQ(fresh->GetFiltergraph(got.Put()), S_OK);
    EXPECT_TRUE(got);
    EXPECT_NE(got.Get(), graph.Get());
}

// The capture pin of the category and major type answers first; another
// major type finds no pin and so nothing; a missing interface is missing.
TEST_F(CaptureBuilder, FindInterfaceLooksOnTheCategoryPinThenAround)
{
    ComPtr<IAMStreamConfig> config;
    EXPECT_EQ(builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, video.Get(), IID_IAMStreamConfig,
                                     config.PutVoid()),
              S_OK);
    EXPECT_TRUE(config);
    EXPECT_TRUE(FAILED(builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Interleaved, video.Get(),
                                              IID_IAMStreamConfig, config.PutVoid())));
    EXPECT_FALSE(config);
    EXPECT_TRUE(FAILED(builder->FindInterface(&PIN_CATEGORY_PREVIEW, nullptr, video.Get(), IID_IAMStreamConfig,
                                              config.PutVoid())));
    EXPECT_EQ(builder->FindInterface(nullptr, nullptr, video.Get(), IID_IAMStreamConfig, config.PutVoid()), S_OK)
        << "no category: the filter, then each pin";
    ComPtr<IAMCrossbar> crossbar;
    EXPECT_EQ(builder->FindInterface(nullptr, nullptr, video.Get(), IID_IMediaControl, crossbar.PutVoid()),
              E_NOINTERFACE);
    EXPECT_FALSE(crossbar);
    EXPECT_EQ(builder->FindInterface(nullptr, nullptr, nullptr, IID_IAMCrossbar, crossbar.PutVoid()), E_POINTER);
}

// The device's crossbar and tuner are filters of their own upstream of the
// capture filter: looking for them brings them into the graph (once), as
// a host that asks for the crossbar on the capture pin expects.
TEST_F(CaptureBuilder, FindInterfaceBringsInTheDevicesCrossbarAndTuner)
{
    ComPtr<IAMCrossbar> crossbar;
    ASSERT_EQ(builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, video.Get(), IID_IAMCrossbar,
                                     crossbar.PutVoid()),
              S_OK);
    ComPtr<IAMTVTuner> tuner;
    ASSERT_EQ(builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, video.Get(), IID_IAMTVTuner,
                                     tuner.PutVoid()),
              S_OK);
    ComPtr<IAMCrossbar> again;
    ASSERT_EQ(builder->FindInterface(nullptr, nullptr, video.Get(), IID_IAMCrossbar, again.PutVoid()), S_OK);
    EXPECT_EQ(again.Get(), crossbar.Get()) << "the same crossbar, not a second one";

    int filters = 0;
    ComPtr<IEnumFilters> e;
    ASSERT_EQ(graph->EnumFilters(e.Put()), S_OK);
    IBaseFilter* f = nullptr;
    while (e->Next(1, &f, nullptr) == S_OK) {
        ++filters;
        f->Release();
    }
    EXPECT_EQ(filters, 3) << "capture filter, crossbar, tuner";
    ComPtr<IBaseFilter> named;
    EXPECT_EQ(graph->FindFilterByName(dshow::sim::kCrossbarName, named.Put()), S_OK);
    EXPECT_EQ(graph->FindFilterByName(dshow::sim::kTunerName, named.Put()), S_OK);
    ComPtr<IAMTVTuner> none;
    EXPECT_EQ(builder->FindInterface(&LOOK_DOWNSTREAM_ONLY, nullptr, video.Get(), IID_IAMTVTuner, none.PutVoid()),
              E_NOINTERFACE);
}

// Upstream of a filter the builder walks back to the source's pin and
// filter; LOOK_DOWNSTREAM_ONLY goes the other way only.
TEST_F(CaptureBuilder, FindInterfaceWalksUpAndDownTheConnections)
{
    auto sink = dshow::testing::CTestSink::Create();
    graph->AddFilter(sink->Filter(), u"Sink");
    ComPtr<IPin> capture;
    ASSERT_EQ(builder->FindPin(video.Get(), PINDIR_OUTPUT, &PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, TRUE, 0,
                               capture.Put()),
              S_OK);
    ASSERT_EQ(graph->Connect(capture.Get(), sink->InputPin()), S_OK);

    ComPtr<IAMStreamConfig> config;
    EXPECT_EQ(builder->FindInterface(&LOOK_UPSTREAM_ONLY, nullptr, sink->Filter(), IID_IAMStreamConfig,
                                     config.PutVoid()),
              S_OK);
    EXPECT_EQ(builder->FindInterface(&LOOK_DOWNSTREAM_ONLY, nullptr, sink->Filter(), IID_IAMStreamConfig,
                                     config.PutVoid()),
              E_NOINTERFACE);
    ComPtr<IMemInputPin> input;
    EXPECT_EQ(builder->FindInterface(&LOOK_DOWNSTREAM_ONLY, nullptr, video.Get(), IID_IMemInputPin,
                                     input.PutVoid()),
              S_OK)
        << "the sink's input pin";
    EXPECT_EQ(builder->FindPin(video.Get(), PINDIR_OUTPUT, &PIN_CATEGORY_CAPTURE, nullptr, TRUE, 0, capture.Put()),
              E_FAIL)
        << "the only capture pin is taken now";
}

// Stream control needs a pin of the category that controls its stream;
// the simulated devices' pins stream whenever the graph runs.
TEST_F(CaptureBuilder, ControlStreamReachesOnlyPinsThatControlTheirStream)
{
    REFERENCE_TIME never = MAXLONGLONG;
    EXPECT_EQ(builder->ControlStream(&PIN_CATEGORY_CAPTURE, nullptr, nullptr, &never, nullptr, 0, 0), E_NOINTERFACE);
    EXPECT_EQ(builder->ControlStream(&PIN_CATEGORY_PREVIEW, nullptr, video.Get(), nullptr, &never, 0, 0), E_FAIL);
}

// RenderStream takes the capture pin into a renderer the caller gives.
TEST_F(CaptureBuilder, RenderStreamJoinsTheCapturePinToARenderer)
{
    auto sink = dshow::testing::CTestSink::Create();
    graph->AddFilter(sink->Filter(), u"Sink");
    EXPECT_EQ(builder->RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, video.Get(), nullptr, sink->Filter()),
              S_OK);
    ComPtr<IPin> peer;
    EXPECT_EQ(sink->InputPin()->ConnectedTo(peer.Put()), S_OK);
    EXPECT_EQ(builder->RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, video.Get(), nullptr, sink->Filter()),
              E_FAIL)
        << "no free capture pin is left";
}

}  // namespace
