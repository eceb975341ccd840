// The proxy's controls over the drivers' property sets, on usbqn740_w and
// LumacordCap each loaded on its simulated device: IAMCameraControl (the
// bridge's zoom, pan and tilt, kept across sessions by the driver) and
// IAMVideoControl (each pin's capabilities and mode, the still trigger, the
// frame-rate lists of both drivers' layouts).
#include "proxy_drivers.h"

namespace {

using namespace ksproxy_testing;
using WirelessControls = WirelessProxy;
using BridgeControls = BridgeProxy;

std::vector<LONGLONG> FrameRates(IAMVideoControl* control, IPin* pin, SIZE size, HRESULT* hr)
{
    long count = -1;
    LONGLONG* rates = nullptr;
    *hr = control->GetFrameRateList(pin, 0, size, &count, &rates);
    std::vector<LONGLONG> list;
    if (rates != nullptr) list.assign(rates, rates + count);
    CoTaskMemFree(rates);
    // Asked for the count alone, the same count.
    long alone = -1;
    if (SUCCEEDED(*hr) && (control->GetFrameRateList(pin, 0, size, &alone, nullptr) != S_OK || alone != count))
        ADD_FAILURE() << "the count alone is " << alone << ", the list has " << count;
    return list;
}

// A graph of the proxy and one sink per pin asked for.

// ---- usbqn740_w ----

TEST_F(WirelessControls, VideoControlAnswersPerPinAndThereIsNoCameraControl)
{
    ComPtr<IAMCameraControl> camera;
    EXPECT_EQ(proxy_.As(IID_IAMCameraControl, &camera), E_NOINTERFACE) << "the driver has no camera-control set";
    ComPtr<IAMVideoControl> video;
    ASSERT_EQ(proxy_.As(IID_IAMVideoControl, &video), S_OK);

    long caps = -1;
    ASSERT_EQ(video->GetCaps(still_.Get(), &caps), S_OK);
    EXPECT_EQ(caps, VideoControlFlag_ExternalTriggerEnable | VideoControlFlag_Trigger);
    EXPECT_TRUE(FAILED(video->GetCaps(capture_.Get(), &caps))) << "the capture pin has no trigger";
    long mode = -1;
    ASSERT_EQ(video->GetMode(still_.Get(), &mode), S_OK);
    EXPECT_EQ(mode, VideoControlFlag_ExternalTriggerEnable | VideoControlFlag_Trigger);

    LONGLONG rate = 0;
    ASSERT_EQ(video->GetMaxAvailableFrameRate(capture_.Get(), 0, SIZE{320, 240}, &rate), S_OK);
    EXPECT_EQ(rate, 100000);
    ASSERT_EQ(video->GetMaxAvailableFrameRate(still_.Get(), 0, SIZE{320, 240}, &rate), S_OK);
    EXPECT_EQ(rate, 10000000);

    // The driver's list header counts only the items' bytes.
    struct Case {
        SIZE size;
        std::vector<LONGLONG> rates;
    };
    const Case cases[] = {
        {{320, 240}, {333333, 666666, 1666666}},
        {{800, 600}, {333333, 666666, 1666666}},
        {{1280, 1024}, {666666, 1666666}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size.cx);
        HRESULT hr = E_FAIL;
        EXPECT_EQ(FrameRates(video.Get(), capture_.Get(), c.size, &hr), c.rates);
        EXPECT_EQ(hr, S_OK);
    }

    // A pin that is not the proxy's, and no pin at all.
    dshow::testing::TestSinkConfig config;
    ComPtr<CTestSink> sink = CTestSink::Create(config);
    EXPECT_EQ(video->GetMode(sink->InputPin(), &mode), E_INVALIDARG);
    EXPECT_EQ(video->SetMode(nullptr, VideoControlFlag_Trigger), E_POINTER);
    long count = 0;
    EXPECT_EQ(video->GetFrameRateList(capture_.Get(), -1, SIZE{320, 240}, &count, nullptr), E_INVALIDARG);
}

// The trigger through the still pin's mode: while the graph runs, the
// still pin delivers one still, a whole RGB24 picture, and the capture pin
// goes on.
TEST_F(WirelessControls, TheTriggerTakesAStillOnTheStillPin)
{
    ASSERT_TRUE(SetVideoFormat(capture_.Get(), MEDIASUBTYPE_YUY2, 320, 240));
    ASSERT_TRUE(SetVideoFormat(still_.Get(), MEDIASUBTYPE_RGB24, 320, 240));
    ComPtr<IAMVideoControl> video;
    ASSERT_EQ(proxy_.As(IID_IAMVideoControl, &video), S_OK);
    ProxyGraph graph(proxy_.Get());
    ComPtr<CTestSink> captured = graph.Sink(capture_.Get());
    ComPtr<CTestSink> stills = graph.Sink(still_.Get());
    ASSERT_TRUE(SUCCEEDED(graph.Control()->Run()));
    kernel::Advance(600);
    ASSERT_TRUE(captured->WaitForCount(2));
    EXPECT_TRUE(stills->Samples().empty()) << "no still before the trigger";

    ASSERT_EQ(video->SetMode(still_.Get(), VideoControlFlag_Trigger), S_OK);
    kernel::Advance(1000);
    ASSERT_TRUE(stills->WaitForCount(1));
    const size_t before = captured->Samples().size();
    kernel::Advance(600);
    EXPECT_TRUE(captured->WaitForCount(before + 2)) << "video goes on after the still";
    ASSERT_EQ(graph.Control()->Stop(), S_OK);

    const std::vector<ReceivedSample> got = stills->Samples();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].actualLength, 320 * 240 * 3);
    EXPECT_TRUE(NotFlat(got[0]));
}

// ---- LumacordCap ----


// Zoom, pan and tilt with the driver's ranges; a value out of range is
// refused and the last good one stays; the driver keeps the values at its
// last stream's close, and a new session starts with them.
TEST_F(BridgeControls, CameraControlReachesTheBridgeAndPersists)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    MakeProxy();
    ComPtr<IAMCameraControl> camera;
    ASSERT_EQ(proxy_.As(IID_IAMCameraControl, &camera), S_OK);
    struct Range {
        LONG property, minimum, maximum, stepping, defaultValue;
    };
    for (const Range& r : {Range{CameraControl_Zoom, 100, 200, 25, 100}, Range{CameraControl_Pan, -50, 50, 1, 0},
                           Range{CameraControl_Tilt, -50, 50, 1, 0}}) {
        SCOPED_TRACE(r.property);
        LONG minimum = 0, maximum = 0, stepping = 0, defaultValue = 0, caps = 0;
        ASSERT_EQ(camera->GetRange(r.property, &minimum, &maximum, &stepping, &defaultValue, &caps), S_OK);
        EXPECT_EQ(minimum, r.minimum);
        EXPECT_EQ(maximum, r.maximum);
        EXPECT_EQ(stepping, r.stepping);
        EXPECT_EQ(defaultValue, r.defaultValue);
        EXPECT_EQ(caps, CameraControl_Flags_Manual);
    }
    LONG minimum, maximum, stepping, defaultValue, caps;
    EXPECT_EQ(camera->GetRange(CameraControl_Roll, &minimum, &maximum, &stepping, &defaultValue, &caps),
              E_PROP_ID_UNSUPPORTED);

    ASSERT_EQ(camera->Set(CameraControl_Zoom, 150, CameraControl_Flags_Manual), S_OK);
    ASSERT_EQ(camera->Set(CameraControl_Pan, -20, CameraControl_Flags_Manual), S_OK);
    EXPECT_EQ(camera->Set(CameraControl_Zoom, 250, CameraControl_Flags_Manual), E_INVALIDARG);
    EXPECT_EQ(camera->Set(CameraControl_Roll, 1, CameraControl_Flags_Manual), E_PROP_ID_UNSUPPORTED);
    LONG value = 0, flags = 0;
    ASSERT_EQ(camera->Get(CameraControl_Zoom, &value, &flags), S_OK);
    EXPECT_EQ(value, 150);
    EXPECT_EQ(flags, CameraControl_Flags_Manual);
    ASSERT_EQ(camera->Get(CameraControl_Pan, &value, &flags), S_OK);
    EXPECT_EQ(value, -20);

    // A session: the capture pin connects (the first open) and goes (the
    // last close), when the driver writes its values back.
    {
        ProxyGraph graph(proxy_.Get());
        ComPtr<IPin> capture = PinOfCategory(proxy_.Get(), PIN_CATEGORY_CAPTURE);
        ASSERT_TRUE(capture);
        ComPtr<CTestSink> sink = graph.Sink(capture.Get());
        ASSERT_EQ(graph.Graph()->RemoveFilter(sink->Filter()), S_OK);
    }
    EXPECT_EQ(Setting("ZoomIndex"), 150);
    EXPECT_EQ(Setting("PanIndex"), static_cast<DWORD>(-20));
    EXPECT_EQ(Setting("TiltIndex"), 0);

    // The driver started afresh starts from them.
    // The driver started afresh gives the bridge the kept values when its
    // first stream opens.
    camera.Reset();
    proxy_.Reset();
    StopVideoDriver();
    ASSERT_EQ(StartVideoDriver(), STATUS_SUCCESS);
    MakeProxy();
    ASSERT_EQ(proxy_.As(IID_IAMCameraControl, &camera), S_OK);
    ProxyGraph graph(proxy_.Get());
    ComPtr<CTestSink> sink = graph.Sink(PinOfCategory(proxy_.Get(), PIN_CATEGORY_CAPTURE).Get());
    ASSERT_EQ(camera->Get(CameraControl_Zoom, &value, &flags), S_OK);
    EXPECT_EQ(value, 150);
    ASSERT_EQ(camera->Get(CameraControl_Pan, &value, &flags), S_OK);
    EXPECT_EQ(value, -20);
}

// Without pan and tilt the driver lists zoom alone.
TEST_F(BridgeControls, ACameraWithoutPanAndTiltHasZoomAlone)
{
    SetParameter("PanTiltDisable", {1});
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    MakeProxy();
    ComPtr<IAMCameraControl> camera;
    ASSERT_EQ(proxy_.As(IID_IAMCameraControl, &camera), S_OK);
    LONG minimum, maximum, stepping, defaultValue, caps;
    EXPECT_EQ(camera->GetRange(CameraControl_Zoom, &minimum, &maximum, &stepping, &defaultValue, &caps), S_OK);
    EXPECT_EQ(camera->GetRange(CameraControl_Pan, &minimum, &maximum, &stepping, &defaultValue, &caps),
              E_PROP_ID_UNSUPPORTED);
    EXPECT_EQ(camera->Set(CameraControl_Tilt, 5, CameraControl_Flags_Manual), E_PROP_ID_UNSUPPORTED);
}

// Each pin's capabilities and mode, the input's frame rates (the driver's
// list header counts itself), and the still pin's trigger taking one
// still that is delivered downstream while the trigger reads back clear.
TEST_F(BridgeControls, VideoControlOnTheBridgesPinsAndTheStillTrigger)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    MakeProxy();
    ComPtr<IAMVideoControl> video;
    ASSERT_EQ(proxy_.As(IID_IAMVideoControl, &video), S_OK);
    ComPtr<IPin> capture = PinOfCategory(proxy_.Get(), PIN_CATEGORY_CAPTURE);
    ComPtr<IPin> still = PinOfCategory(proxy_.Get(), PIN_CATEGORY_STILL);
    ComPtr<IPin> raw = PinOfCategory(proxy_.Get(), PIN_CATEGORY_BULK);
    ASSERT_TRUE(capture);
    ASSERT_TRUE(still);
    ASSERT_TRUE(raw);
    struct Pin {
        IPin* pin;
        long caps, mode;
    };
    for (const Pin& p : {Pin{capture.Get(), 0, 0},
                         Pin{still.Get(), VideoControlFlag_ExternalTriggerEnable | VideoControlFlag_Trigger,
                             VideoControlFlag_ExternalTriggerEnable},
                         Pin{raw.Get(), VideoControlFlag_Trigger, 0}}) {
        long caps = -1, mode = -1;
        EXPECT_EQ(video->GetCaps(p.pin, &caps), S_OK);
        EXPECT_EQ(caps, p.caps);
        EXPECT_EQ(video->GetMode(p.pin, &mode), S_OK);
        EXPECT_EQ(mode, p.mode);
    }

    HRESULT hr = E_FAIL;
    const std::vector<LONGLONG> rates = FrameRates(video.Get(), capture.Get(), SIZE{320, 240}, &hr);
    ASSERT_EQ(hr, S_OK);
    ASSERT_FALSE(rates.empty());
    for (size_t k = 1; k <= rates.size(); ++k) EXPECT_EQ(rates[k - 1], 10000000 / static_cast<LONGLONG>(k)) << k;
    LONGLONG fastest = 0;
    ASSERT_EQ(video->GetMaxAvailableFrameRate(capture.Get(), 0, SIZE{320, 240}, &fastest), S_OK);
    EXPECT_EQ(fastest, rates.back());

    ASSERT_TRUE(SetVideoFormat(still.Get(), MEDIASUBTYPE_RGB24, 320, 240));
    ProxyGraph graph(proxy_.Get());
    ComPtr<CTestSink> stills = graph.Sink(still.Get());
    ASSERT_TRUE(SUCCEEDED(graph.Control()->Run()));
    kernel::Advance(300);
    EXPECT_TRUE(stills->Samples().empty()) << "no still before the trigger";
    ASSERT_EQ(video->SetMode(still.Get(), VideoControlFlag_ExternalTriggerEnable | VideoControlFlag_Trigger), S_OK);
    long mode = -1;
    ASSERT_EQ(video->GetMode(still.Get(), &mode), S_OK);
    EXPECT_EQ(mode, VideoControlFlag_ExternalTriggerEnable) << "the trigger reads back clear";
    kernel::Advance(300);
    ASSERT_TRUE(stills->WaitForCount(1));
    ASSERT_EQ(graph.Control()->Stop(), S_OK);
    const std::vector<ReceivedSample> got = stills->Samples();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].actualLength, 320 * 240 * 3);
    EXPECT_TRUE(NotFlat(got[0]));
}

}  // namespace
