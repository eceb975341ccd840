// The proxy over real stream-class drivers: the kernel stand-in's sample
// isochronous camera on its simulated USB camera (pins, formats, streaming,
// loss, unplugging) and the synthetic camera (the picture control and the
// device's property sets), in a filter graph as an application builds one.
#include <gtest/gtest.h>

#include "com/objbase.h"
#include "dshow/capture.h"
#include "dshow/errors.h"
#include "dshow/graph.h"
#include "dshow/ksproxy.h"
#include "dshow/testing/servers.h"
#include "dshow/testing/testfilters.h"
#include "kernel/loader.h"
#include "kernel/stream_client.h"
#include "kernel/testing.h"
#include "kernel/virtual_time.h"
#include "sample_device.h"
#include "usb/sim.h"

namespace {

using com::ComPtr;
using dshow::testing::CTestSink;
using dshow::testing::ReceivedSample;
using usb::testing::SampleCamera;

// Walks the filter's own enumerator and returns the first pin of the wanted direction, or an empty
// pointer when the filter cannot enumerate or has no such pin. With several output pins, the
// enumeration order decides which one a test gets.
ComPtr<IPin> PinOf(IBaseFilter* filter, PIN_DIRECTION wanted)
{
    ComPtr<IEnumPins> pins;
    if (filter->EnumPins(pins.Put()) != S_OK) return {};
    ComPtr<IPin> pin;
    while (pins->Next(1, pin.Put(), nullptr) == S_OK) {
        PIN_DIRECTION direction;
        pin->QueryDirection(&direction);
        if (direction == wanted) return pin;
    }
    return {};
}

int PinCount(IBaseFilter* filter)
{
    ComPtr<IEnumPins> pins;
    filter->EnumPins(pins.Put());
    int count = 0;
    ComPtr<IPin> pin;
    while (pins->Next(1, pin.Put(), nullptr) == S_OK) ++count;
    return count;
}

const BITMAPINFOHEADER* Bitmap(const AM_MEDIA_TYPE& type) { return VideoBitmapHeader(type); }

// Byte j of the sample camera's picture k is (k + j) & 0xFF.
void ExpectPicture(const ReceivedSample& sample)
{
    // The length is checked before the bytes because the loop below indexes up to kPicture. A
    // failed ASSERT leaves just this helper, so the calling test goes on to its next statement.
    ASSERT_EQ(sample.actualLength, static_cast<LONG>(SampleCamera::kPicture));
    ASSERT_EQ(sample.mediaTimeResult, S_OK) << "the picture number comes as the media time";
    // The picture says which bytes it must hold: its media start is its number k. For picture 300,
    // byte 61 must be (300 + 61) & 0xFF = 105.
    const LONGLONG number = sample.mediaStart;
    EXPECT_EQ(sample.mediaStop, number + 1);
    // Looking at one byte in 61 keeps the check short and still shows a shifted picture: each byte
    // differs from its neighbour by one, so a slip by anything but a multiple of 256 fails at byte
    // 0.
    for (ULONG j = 0; j < SampleCamera::kPicture; j += 61)
        ASSERT_EQ(sample.data[j], static_cast<BYTE>((number + j) & 0xFF)) << "picture " << number << " byte " << j;
}

// Builds the whole chain from simulated camera to filter graph, and leaves the capture pin
// unconnected. A test picks its buffer count with Connect, then uses Run and Stop; time passes for
// the driver when the test calls kernel::Advance.
class KsProxyTest : public kernel::testing::KernelTest {
protected:
    // Each step needs the one before: the driver is installed on the port the camera is plugged
    // into, the stream device wraps the started node's device object, and the proxy is made over
    // that. A fatal failure here skips the test body, but TearDown still runs.
    void SetUp() override
    {
        KernelTest::SetUp();
        ASSERT_TRUE(dshow::testing::RegisterServers());
        host_ = std::make_unique<usb::HostController>();
        // Plug returns a reference, so the fixture just borrows the port and must not use the
        // pointer once host_ is reset.
        port_ = &host_->Plug(camera_);
        driver_ = kernel::DriverImage::Load(ISO_SAMPLE_CAMERA_PATH, "isosample");
        ASSERT_NE(driver_, nullptr);
        node_ = driver_->Install(*port_);
        ASSERT_EQ(node_->Start(), STATUS_SUCCESS);
        device_ = std::make_shared<kernel::StreamDevice>(node_->Fdo());
        ASSERT_EQ(dshow::ks::CreateProxyFilter(device_, proxy_.Put()), S_OK);
        ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, graph_.PutVoid()),
                  S_OK);
        ASSERT_EQ(graph_->AddFilter(proxy_.Get(), u"Proxy"), S_OK);
        capture_ = PinOf(proxy_.Get(), PINDIR_OUTPUT);
        ASSERT_TRUE(capture_);
    }
    void TearDown() override
    {
        // The graph is missing when SetUp failed early. When there is one, it is stopped before
        // anything is released, so that a test that left early on a failed ASSERT does not tear
        // down a running stream.
        if (graph_) {
            ComPtr<IMediaControl> control;
            if (graph_.As(IID_IMediaControl, &control) == S_OK) control->Stop();
        }
        // Released from the application's end towards the hardware: pin, sink and graph before the
        // proxy, the proxy before its device, the node before the driver image whose code it runs,
        // and the host controller last.
        capture_.Reset();
        sink_.Reset();
        graph_.Reset();
        proxy_.Reset();
        device_.reset();
        node_.reset();
        driver_.reset();
        host_.reset();
        KernelTest::TearDown();
    }

    // A sink that asks for `buffers` buffers, connected to the capture pin.
    void Connect(LONG buffers)
    {
        dshow::testing::TestSinkConfig config;
        config.requirements.cBuffers = buffers;
        sink_ = CTestSink::Create(config);
        ASSERT_EQ(graph_->AddFilter(sink_->Filter(), u"Sink"), S_OK);
        // The null media type leaves the two pins to agree on a format, so a format set on the
        // capture pin beforehand can take effect here.
        ASSERT_EQ(graph_->ConnectDirect(capture_.Get(), sink_->InputPin(), nullptr), S_OK);
    }

    // Run may answer S_FALSE while filters are still changing state, which is why the tests check
    // it with SUCCEEDED and not against S_OK.
    HRESULT Run()
    {
        ComPtr<IMediaControl> control;
        if (graph_.As(IID_IMediaControl, &control) != S_OK) return E_NOINTERFACE;
        return control->Run();
    }
    HRESULT Stop()
    {
        ComPtr<IMediaControl> control;
        if (graph_.As(IID_IMediaControl, &control) != S_OK) return E_NOINTERFACE;
        return control->Stop();
    }

    // Members are destroyed in reverse order, so being first keeps this alive until after the
    // interface pointers below have gone.
    com::ComScope com_;
    // Declared before host_, which is given a reference to it, so the camera outlives the
    // controller.
    SampleCamera camera_;
    std::unique_ptr<usb::HostController> host_;
    usb::Port* port_ = nullptr;
    std::unique_ptr<kernel::DriverImage> driver_;
    std::unique_ptr<kernel::DeviceNode> node_;
    std::shared_ptr<kernel::StreamDevice> device_;
    ComPtr<IBaseFilter> proxy_;
    ComPtr<IGraphBuilder> graph_;
    ComPtr<IPin> capture_;
    ComPtr<CTestSink> sink_;
};

TEST_F(KsProxyTest, TheDriversStreamIsACapturePinOfferingItsRangeAsTheDriverMakesIt)
{
    EXPECT_EQ(PinCount(proxy_.Get()), 1);
    PIN_INFO info{};
    ASSERT_EQ(capture_->QueryPinInfo(&info), S_OK);
    // QueryPinInfo hands out a counted reference to the filter; without this Release the proxy
    // would outlive TearDown's reset of it.
    if (info.pFilter != nullptr) info.pFilter->Release();
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(info.achName)), u"Capture");

    ComPtr<IKsPropertySet> pinProperties;
    ASSERT_EQ(capture_.As(IID_IKsPropertySet, &pinProperties), S_OK);
    GUID category{};
    DWORD returned = 0;
    // The category item takes no instance data, hence the null pointer and zero length before the
    // output buffer.
    ASSERT_EQ(pinProperties->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &category, sizeof category, &returned),
              S_OK);
    EXPECT_EQ(category, PIN_CATEGORY_CAPTURE);

    ComPtr<IAMStreamConfig> config;
    ASSERT_EQ(capture_.As(IID_IAMStreamConfig, &config), S_OK);
    int count = 0, size = 0;
    ASSERT_EQ(config->GetNumberOfCapabilities(&count, &size), S_OK);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(size, static_cast<int>(sizeof(VIDEO_STREAM_CONFIG_CAPS)));
    AM_MEDIA_TYPE* type = nullptr;
    VIDEO_STREAM_CONFIG_CAPS caps{};
    // The media type comes back allocated and belongs to the caller; DeleteMediaType below frees
    // both it and its format block.
    ASSERT_EQ(config->GetStreamCaps(0, &type, reinterpret_cast<BYTE*>(&caps)), S_OK);
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(type->majortype, MEDIATYPE_Video);
    EXPECT_EQ(type->subtype, MEDIASUBTYPE_YUY2);
    ASSERT_NE(Bitmap(*type), nullptr);
    EXPECT_EQ(Bitmap(*type)->biWidth, SampleCamera::kWidth);
    EXPECT_EQ(Bitmap(*type)->biHeight, SampleCamera::kHeight);
    EXPECT_EQ(type->lSampleSize, SampleCamera::kPicture);
    EXPECT_EQ(caps.MaxOutputSize.cx, SampleCamera::kWidth);
    // One past the last capability gives S_FALSE, which SUCCEEDED would count as success, so a
    // caller looping over the capabilities has to compare exactly.
    EXPECT_EQ(config->GetStreamCaps(1, &type, reinterpret_cast<BYTE*>(&caps)), S_FALSE);
    DeleteMediaType(type);

    // A size the camera does not make is refused by the pin, and the format
    // set while stopped is what it connects with.
    AM_MEDIA_TYPE* current = nullptr;
    ASSERT_EQ(config->GetFormat(&current), S_OK);
    // CMediaType copies the format block too, so the width changed below leaves the pin's current
    // format intact for the later SetFormat.
    CMediaType wrong(*current);
    reinterpret_cast<VIDEOINFOHEADER*>(wrong.pbFormat)->bmiHeader.biWidth = 320;
    // The two refusals differ: QueryAccept answers no with S_FALSE, which is not an error code,
    // while SetFormat fails outright.
    EXPECT_EQ(capture_->QueryAccept(&wrong), S_FALSE);
    EXPECT_EQ(config->SetFormat(&wrong), VFW_E_INVALIDMEDIATYPE);
    EXPECT_EQ(config->SetFormat(current), S_OK);
    DeleteMediaType(current);
    Connect(4);
    AM_MEDIA_TYPE connected{};
    ASSERT_EQ(capture_->ConnectionMediaType(&connected), S_OK);
    EXPECT_EQ(connected.subtype, MEDIASUBTYPE_YUY2);
    // This type lives on the stack, so just its format block is freed; DeleteMediaType would try
    // to free the structure as well.
    FreeMediaType(connected);
    // Nothing has called Run yet: the alternate setting is taken by connecting and given back by
    // disconnecting, not by starting and stopping the graph.
    EXPECT_EQ(port_->SelectedAlternate(0), 1) << "the stream is open with the driver, its bandwidth taken";
    ASSERT_EQ(graph_->Disconnect(capture_.Get()), S_OK);
    EXPECT_EQ(port_->SelectedAlternate(0), 0) << "disconnecting closes the stream";
}

// Every picture of a second reaches the sink whole, in order, stamped with
// the driver's times; stopping gives every read back to the proxy.
TEST_F(KsProxyTest, RunningDeliversTheCamerasPicturesDownstream)
{
    Connect(40);  // room for every picture of the second: none is lost
    ASSERT_TRUE(SUCCEEDED(Run()));
    kernel::Advance(1000);
    // Pictures come about 33.3 ms apart, so a second holds 30 at most, and 29 when one falls
    // across its edge.
    ASSERT_TRUE(sink_->WaitForCount(29));
    std::vector<ReceivedSample> samples = sink_->Samples();
    ASSERT_GE(samples.size(), 29u);
    ASSERT_LE(samples.size(), 30u);
    for (size_t i = 0; i < samples.size(); ++i) {
        SCOPED_TRACE(i);
        ExpectPicture(samples[i]);
        EXPECT_EQ(samples[i].mediaStart, samples[0].mediaStart + static_cast<LONGLONG>(i)) << "no picture lost";
        EXPECT_FALSE(samples[i].discontinuity);
        EXPECT_TRUE(samples[i].syncPoint);
        ASSERT_EQ(samples[i].timeResult, S_OK);
        if (i > 0) {
            // Times are in units of 100 ns: 333333 is 33.3 ms, and gaps from about 25.3 to 41.3 ms
            // pass. A skipped picture would make a gap near 66.7 ms and fail.
            EXPECT_NEAR(static_cast<double>(samples[i].start - samples[i - 1].start), 333333.0, 80000.0);
        }
    }
    ASSERT_EQ(Stop(), S_OK);
    EXPECT_EQ(port_->Queued(SampleCamera::kEndpoint), 0u) << "stopping ends the transfers";

    // Running again starts afresh with the same connection.
    sink_->Clear();
    // The sink was cleared first, so the five pictures awaited below can only come from this
    // second run; 200 ms has room for about six.
    ASSERT_TRUE(SUCCEEDED(Run()));
    kernel::Advance(200);
    ASSERT_TRUE(sink_->WaitForCount(5));
    for (const ReceivedSample& sample : sink_->Samples()) ExpectPicture(sample);
}

// A graph that falls behind for a moment loses nothing: the pin keeps
// eight pictures in hand (reads queued, and completed ones), as a camera's
// own driver does, whatever few buffers the graph asked for. One that falls
// further behind loses the oldest pictures, keeps the newest, and the
// first picture after the loss says so.
TEST_F(KsProxyTest, AGraphThatFallsBehindGetsTheNewestPicturesAfterAMarkedBreak)
{
    struct Case {
        const char* name;
        int holdMs;  // the first picture held in the sink so long
        bool lost;   // pictures lost while it was held
    };
    // At 33.3 ms a picture, 200 ms brings about six, which fit in the eight the pin keeps; a
    // second brings about 30, which do not.
    const Case cases[] = {
        {"held for 200 ms: the pictures meanwhile kept", 200, false},
        {"held for a second: the eight newest kept", 1000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // On the second pass the previous sink is still connected. Removing it from the stopped
        // graph frees the capture pin for the next Connect.
        if (sink_) {
            ASSERT_EQ(Stop(), S_OK);
            ASSERT_EQ(graph_->RemoveFilter(sink_->Filter()), S_OK);
        }
        Connect(3);  // the graph asks for three buffers
        std::mutex lock;
        std::condition_variable changed;
        bool release = false;  // guarded by lock
        bool holding = false;  // guarded by lock
        // Runs on the thread that delivers to the sink, so blocking here is what makes the graph
        // fall behind. The wait gives up the lock while it sleeps, which lets the test read
        // holding and set release; holding stays true, so later pictures pass straight through.
        sink_->SetOnReceive([&](IMediaSample*) {
            std::unique_lock hold(lock);
            if (holding) return;  // only the first is held
            holding = true;
            changed.notify_all();
            changed.wait(hold, [&] { return release; });
        });
        ASSERT_TRUE(SUCCEEDED(Run()));
        kernel::Advance(50);  // the first picture, held in the sink
        {
            // Waits in real time, not virtual time, for the delivering thread to arrive in the
            // callback. Advancing before that could let the hold time pass with no picture held
            // yet.
            std::unique_lock hold(lock);
            ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(30), [&] { return holding; }));
        }
        kernel::Advance(c.holdMs);
        {
            // Set under the lock, so the callback cannot miss it between testing its condition and
            // going to sleep.
            std::lock_guard hold(lock);
            release = true;
        }
        changed.notify_all();
        // With loss, the held picture and eight kept ones make nine. Without, the held one and at
        // least five of the six or so due in 200 ms make six.
        ASSERT_TRUE(sink_->WaitForCount(c.lost ? 9 : 6));
        kernel::Settle();
        std::vector<ReceivedSample> samples = sink_->Samples();
        for (const ReceivedSample& sample : samples) ExpectPicture(sample);
        if (c.lost) {
            ASSERT_EQ(samples.size(), 9u) << "the held one and the eight newest";
            EXPECT_TRUE(samples[1].discontinuity);
            // Of about 30 pictures due in the second the last eight stay, so the first kept is
            // some 22 after the held one; 20 leaves slack for timing. Had the oldest been kept,
            // the difference would be 1.
            EXPECT_GE(samples[1].mediaStart, samples[0].mediaStart + 20) << "the newest, not the oldest";
        } else {
            ASSERT_GE(samples.size(), 6u);
            EXPECT_LE(samples.size(), 9u);
            EXPECT_FALSE(samples[1].discontinuity);
            EXPECT_EQ(samples[1].mediaStart, samples[0].mediaStart + 1);
        }
        // Index 1 was judged above, as the one place where a break may be; from there on both
        // cases must run without a gap.
        for (size_t i = 2; i < samples.size(); ++i) {
            EXPECT_EQ(samples[i].mediaStart, samples[i - 1].mediaStart + 1);
            EXPECT_FALSE(samples[i].discontinuity);
        }
    }
}

TEST_F(KsProxyTest, UnpluggingTheCameraWhileRunningReportsTheDeviceLostOnce)
{
    Connect(4);
    ASSERT_TRUE(SUCCEEDED(Run()));
    kernel::Advance(200);
    ASSERT_TRUE(sink_->WaitForCount(4));
    ASSERT_EQ(node_->Unplug(), STATUS_SUCCESS);
    kernel::Settle();
    ASSERT_TRUE(sink_->WaitForEndOfStream());
    ComPtr<IMediaEvent> events;
    ASSERT_EQ(graph_.As(IID_IMediaEvent, &events), S_OK);
    int lost = 0;
    LONG code;
    LONG_PTR first, second;
    // A time-out of zero empties the event queue without waiting, so the loop ends at the first
    // call that finds nothing. Other events may be queued too, so just the loss is counted.
    while (events->GetEvent(&code, &first, &second, 0) == S_OK) {
        if (code == EC_DEVICE_LOST) {
            ++lost;
            // EC_DEVICE_LOST carries the lost device's filter in its first parameter; a second
            // parameter of 0 means removed, 1 would mean available again.
            EXPECT_EQ(reinterpret_cast<IUnknown*>(first), static_cast<IUnknown*>(proxy_.Get()));
            EXPECT_EQ(second, 0);
        }
        // Called for each event fetched, whatever its code, and after the comparison, since it
        // releases what the parameters refer to.
        events->FreeEventParams(code, first, second);
    }
    EXPECT_EQ(lost, 1);
    // Counted after the end of the stream; a camera still delivering would add about six pictures
    // in the next 200 ms.
    const size_t delivered = sink_->Count();
    kernel::Advance(200);
    EXPECT_EQ(sink_->Count(), delivered) << "nothing after the loss";
    EXPECT_EQ(Stop(), S_OK);
}

// The synthetic camera serves the picture set (brightness) and a custom set.
class KsProxyControlsTest : public kernel::testing::KernelTest {
protected:
    // No graph, sink or USB host is needed: the property calls go to the proxy directly, and the
    // driver is installed on a root device instead of a port.
    void SetUp() override
    {
        KernelTest::SetUp();
        driver_ = kernel::DriverImage::Load(SYNTHETIC_CAMERA_PATH, "synthetic");
        ASSERT_NE(driver_, nullptr);
        bus_ = std::make_unique<kernel::RootDevice>("ROOT\\IMAGE\\0000");
        node_ = driver_->Install(*bus_);
        ASSERT_EQ(node_->Start(), STATUS_SUCCESS);
        device_ = std::make_shared<kernel::StreamDevice>(node_->Fdo());
        ASSERT_EQ(dshow::ks::CreateProxyFilter(device_, proxy_.Put()), S_OK);
    }
    void TearDown() override
    {
        // The reverse of SetUp: the proxy lets go of the device first, and the node goes before
        // the bus it was installed on and the driver image it runs.
        proxy_.Reset();
        device_.reset();
        node_.reset();
        bus_.reset();
        driver_.reset();
        KernelTest::TearDown();
    }

    std::unique_ptr<kernel::DriverImage> driver_;
    std::unique_ptr<kernel::RootDevice> bus_;
    std::unique_ptr<kernel::DeviceNode> node_;
    std::shared_ptr<kernel::StreamDevice> device_;
    ComPtr<IBaseFilter> proxy_;
};

TEST_F(KsProxyControlsTest, ThePictureControlReachesTheDriversSet)
{
    ComPtr<IAMVideoProcAmp> amp;
    ASSERT_EQ(proxy_.As(IID_IAMVideoProcAmp, &amp), S_OK);
    // Starting from -1, a value none of the checks expects, shows up an output that was never
    // written; a start of 0 would pass as the minimum.
    LONG min = -1, max = -1, step = -1, def = -1, caps = -1;
    ASSERT_EQ(amp->GetRange(VideoProcAmp_Brightness, &min, &max, &step, &def, &caps), S_OK);
    EXPECT_EQ(min, 0);
    EXPECT_EQ(max, 255);
    EXPECT_EQ(step, 1);
    EXPECT_EQ(def, 128);
    EXPECT_EQ(caps, VideoProcAmp_Flags_Manual);
    ASSERT_EQ(amp->Set(VideoProcAmp_Brightness, 200, VideoProcAmp_Flags_Manual), S_OK);
    LONG value = 0, flags = 0;
    ASSERT_EQ(amp->Get(VideoProcAmp_Brightness, &value, &flags), S_OK);
    EXPECT_EQ(value, 200);
    EXPECT_EQ(flags, VideoProcAmp_Flags_Manual);
    // 300 lies above the maximum of 255. The read that follows shows that a refused value is
    // neither stored nor clamped: the setting is still 200.
    EXPECT_EQ(amp->Set(VideoProcAmp_Brightness, 300, VideoProcAmp_Flags_Manual), E_INVALIDARG) << "the driver refuses it";
    ASSERT_EQ(amp->Get(VideoProcAmp_Brightness, &value, &flags), S_OK);
    EXPECT_EQ(value, 200);
    // The interface exists because the driver serves brightness; an item it does not serve fails
    // one by one, with the property set's own error code.
    EXPECT_EQ(amp->Get(VideoProcAmp_Contrast, &value, &flags), E_PROP_ID_UNSUPPORTED);
    EXPECT_EQ(amp->GetRange(VideoProcAmp_Contrast, &min, &max, &step, &def, &caps), E_PROP_ID_UNSUPPORTED);

    // The same control through the device's property set.
    ComPtr<IKsPropertySet> properties;
    ASSERT_EQ(proxy_.As(IID_IKsPropertySet, &properties), S_OK);
    DWORD support = 0;
    ASSERT_EQ(properties->QuerySupported(PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, &support), S_OK);
    EXPECT_EQ(support, KSPROPERTY_SUPPORT_GET | KSPROPERTY_SUPPORT_SET);
    KSPROPERTY_VIDEOPROCAMP_S record{};
    DWORD returned = 0;
    // The record starts with a KSPROPERTY header, which IKsPropertySet takes as separate
    // arguments. The instance data is therefore what follows the header, while the output buffer
    // is the whole record, header included. Reading 200 shows that both interfaces reach the same
    // setting.
    ASSERT_EQ(properties->Get(PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS,
                              reinterpret_cast<BYTE*>(&record) + sizeof(KSPROPERTY), sizeof record - sizeof(KSPROPERTY),
                              &record, sizeof record, &returned),
              S_OK);
    EXPECT_EQ(record.Value, 200);
    EXPECT_EQ(returned, sizeof record);
    // A set the driver does not have, and an item of one it has that it
    // does not serve.
    EXPECT_EQ(properties->QuerySupported(PROPSETID_VIDCAP_CAMERACONTROL, 0, &support), E_PROP_SET_UNSUPPORTED);
    // The two errors tell a missing set from a missing item: here the set is known, and just the
    // gamma item is not served.
    EXPECT_EQ(properties->QuerySupported(PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_GAMMA, &support),
              E_PROP_ID_UNSUPPORTED);
}

// The sample camera's driver has no picture set, so asking for the picture control fails at
// QueryInterface, not at its first call. The general property set interface is there all the same
// and reports the set as unsupported.
TEST_F(KsProxyTest, ADeviceWithoutThePictureSetHasNoPictureControl)
{
    ComPtr<IAMVideoProcAmp> amp;
    EXPECT_EQ(proxy_.As(IID_IAMVideoProcAmp, &amp), E_NOINTERFACE);
    ComPtr<IKsPropertySet> properties;
    ASSERT_EQ(proxy_.As(IID_IKsPropertySet, &properties), S_OK);
    DWORD support = 0;
    EXPECT_EQ(properties->QuerySupported(PROPSETID_VIDCAP_VIDEOPROCAMP, 0, &support), E_PROP_SET_UNSUPPORTED);
}

}  // namespace
