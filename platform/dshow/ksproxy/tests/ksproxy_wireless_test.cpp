// The wireless camera's driver behind the proxy, on the simulated bridge:
// the frames out of the proxy's capture pin are the simulated camera's
// pictures, byte for byte.
#include <gtest/gtest.h>

#include "com/objbase.h"
#include "dshow/capture.h"
#include "dshow/graph.h"
#include "dshow/ksproxy.h"
#include "dshow/testing/servers.h"
#include "dshow/testing/testfilters.h"
#include "devices/wireless_frames.h"
#include "kernel/virtual_time.h"
#include "sim_bridge.h"

namespace {

using com::ComPtr;
using dshow::testing::CTestSink;
using dshow::testing::ReceivedSample;

// The base fixture supplies the simulated device and its driver; this one adds the COM side, and
// TearDown lets go of it before the base takes the device down.
class KsProxyWireless : public wireless_testing::WirelessDriverTest {
protected:
    void SetUp() override
    {
        WirelessDriverTest::SetUp();
        ASSERT_TRUE(dshow::testing::RegisterServers());
    }
    void TearDown() override
    {
        // graph_ is still null when SetUp or an early assertion ended the test. Otherwise the
        // graph is stopped before its filters are released, so nothing streams into a sink that is
        // going away.
        if (graph_) {
            ComPtr<IMediaControl> control;
            if (graph_.As(IID_IMediaControl, &control) == S_OK) control->Stop();
        }
        sink_.Reset();
        graph_.Reset();
        proxy_.Reset();
        // The device goes after the proxy that was built on it, and before the base fixture tears
        // down the node whose Fdo() it was made from.
        device_.reset();
        WirelessDriverTest::TearDown();
    }

    // Declared first and so destroyed last, which keeps COM up until the interface pointers below
    // are gone.
    com::ComScope com_;
    std::shared_ptr<kernel::StreamDevice> device_;
    ComPtr<IBaseFilter> proxy_;
    ComPtr<IGraphBuilder> graph_;
    ComPtr<CTestSink> sink_;
};

TEST_F(KsProxyWireless, TheCapturePinDeliversTheSimulatedCamerasPictures)
{
    Plug({}, devices::WirelessSensor::OV9650);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    bridge_->SetBridgeRegister(0xBFC0, 0x04);  // raw YUY2 frames
    devices::WirelessFrameOptions options;
    options.kind = devices::WirelessFrameKind::Yuy2;
    options.width = 320;
    options.height = 240;
    devices::StreamWirelessFrames(*bridge_, options, 33);

    device_ = std::make_shared<kernel::StreamDevice>(node_->Fdo());
    ASSERT_EQ(dshow::ks::CreateProxyFilter(device_, proxy_.Put()), S_OK);
    ComPtr<IEnumPins> pins;
    ASSERT_EQ(proxy_->EnumPins(pins.Put()), S_OK);
    ComPtr<IPin> capture;
    ASSERT_EQ(pins->Next(1, capture.Put(), nullptr), S_OK);

    // YUY2 at the frames' size, through the pin's stream configuration.
    ComPtr<IAMStreamConfig> config;
    ASSERT_EQ(capture.As(IID_IAMStreamConfig, &config), S_OK);
    int count = 0, size = 0;
    ASSERT_EQ(config->GetNumberOfCapabilities(&count, &size), S_OK);
    std::vector<BYTE> caps(static_cast<size_t>(size));
    bool set = false;
    // Stops at the first capability whose SetFormat succeeds; a refused one is freed and the next
    // is tried.
    for (int i = 0; i < count && !set; ++i) {
        AM_MEDIA_TYPE* type = nullptr;
        ASSERT_EQ(config->GetStreamCaps(i, &type, caps.data()), S_OK);
        if (type->subtype == MEDIASUBTYPE_YUY2 && type->formattype == FORMAT_VideoInfo) {
            auto* video = reinterpret_cast<VIDEOINFOHEADER*>(type->pbFormat);
            video->bmiHeader.biWidth = options.width;
            video->bmiHeader.biHeight = options.height;
            // YUY2 takes two bytes a pixel, so 320 x 240 gives 153600 bytes.
            video->bmiHeader.biSizeImage = static_cast<DWORD>(options.width * options.height * 2);
            set = config->SetFormat(type) == S_OK;
        }
        DeleteMediaType(type);
    }
    ASSERT_TRUE(set) << "the driver makes YUY2 at 320 x 240";

    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, graph_.PutVoid()),
              S_OK);
    ASSERT_EQ(graph_->AddFilter(proxy_.Get(), u"Proxy"), S_OK);
    dshow::testing::TestSinkConfig sinkConfig;
    sinkConfig.requirements.cBuffers = 30;
    sink_ = CTestSink::Create(sinkConfig);
    ASSERT_EQ(graph_->AddFilter(sink_->Filter(), u"Sink"), S_OK);
    // A direct connection puts no converter between the pins, so the sink sees the proxy's own
    // bytes.
    ASSERT_EQ(graph_->ConnectDirect(capture.Get(), sink_->InputPin(), nullptr), S_OK);
    ComPtr<IMediaControl> control;
    ASSERT_EQ(graph_.As(IID_IMediaControl, &control), S_OK);
    ASSERT_TRUE(SUCCEEDED(control->Run()));
    kernel::Advance(600);
    ASSERT_TRUE(sink_->WaitForCount(3));
    ASSERT_EQ(control->Stop(), S_OK);

    // Each sample is a whole frame of the camera's, in order.
    const std::size_t offset = bridge_->Options().rawDataOffset;
    // Rebuilds frame n as the simulated camera makes it and cuts off the offset bytes ahead of the
    // pixels, leaving what a sample should hold.
    auto picture = [&](std::uint64_t n) {
        const devices::Bytes frame = devices::WirelessFrame(options, n, offset);
        return devices::Bytes(frame.begin() + static_cast<std::ptrdiff_t>(offset), frame.end());
    };
    std::uint64_t next = 0;
    for (const ReceivedSample& sample : sink_->Samples()) {
        const devices::Bytes got(sample.data.begin(), sample.data.begin() + sample.actualLength);
        bool found = false;
        // Up to three frames may be skipped before a sample, but none may repeat or go back. With
        // next at 0, a match on frame 2 sets next to 3, and the following sample is tried against
        // 3 to 6. After a miss next stays put.
        for (std::uint64_t n = next; n < next + 4 && !found; ++n) {
            if (got == picture(n)) {
                found = true;
                next = n + 1;
            }
        }
        EXPECT_TRUE(found) << "a sample of " << sample.actualLength << " bytes is no frame after frame " << next;
    }
}

}  // namespace
