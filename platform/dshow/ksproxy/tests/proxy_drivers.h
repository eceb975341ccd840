// What the proxy's tests on the real drivers share: the pins found by
// category, a video format set through IAMStreamConfig, a graph of the proxy
// and test sinks, and fixtures with the proxy over usbqn740_w and over
// LumacordCap, each on its simulated device.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "com/objbase.h"
#include "dshow/capture.h"
#include "dshow/graph.h"
#include "dshow/ksproxy.h"
#include "dshow/testing/servers.h"
#include "dshow/testing/testfilters.h"
#include "devices/wireless_frames.h"
#include "kernel/virtual_time.h"
#include "lumacord/testing/UsbBridge.h"
#include "sim_bridge.h"

namespace ksproxy_testing {

using com::ComPtr;
using dshow::testing::CTestSink;
using dshow::testing::ReceivedSample;

// The filter's pin whose category (AMPROPSETID_Pin) is `category`.
inline ComPtr<IPin> PinOfCategory(IBaseFilter* filter, const GUID& category)
{
    ComPtr<IEnumPins> pins;
    if (filter->EnumPins(pins.Put()) != S_OK) return {};
    ComPtr<IPin> pin;
    while (pins->Next(1, pin.Put(), nullptr) == S_OK) {
        ComPtr<IKsPropertySet> properties;
        if (pin.As(IID_IKsPropertySet, &properties) != S_OK) continue;
        GUID got{};
        DWORD returned = 0;
        if (properties->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &got, sizeof got, &returned) == S_OK &&
            got == category)
            return pin;
    }
    return {};
}

// Sets the pin's format to the first range of `subtype`, sized w x h.
inline bool SetVideoFormat(IPin* pin, const GUID& subtype, LONG w, LONG h)
{
    ComPtr<IAMStreamConfig> config;
    if (ComPtr<IPin>(pin).As(IID_IAMStreamConfig, &config) != S_OK) return false;
    int count = 0, size = 0;
    if (config->GetNumberOfCapabilities(&count, &size) != S_OK) return false;
    std::vector<BYTE> caps(static_cast<size_t>(std::max(size, 1)));
    for (int i = 0; i < count; ++i) {
        AM_MEDIA_TYPE* type = nullptr;
        if (config->GetStreamCaps(i, &type, caps.data()) != S_OK) continue;
        bool set = false;
        if (type->subtype == subtype && type->formattype == FORMAT_VideoInfo) {
            auto* video = reinterpret_cast<VIDEOINFOHEADER*>(type->pbFormat);
            video->bmiHeader.biWidth = w;
            video->bmiHeader.biHeight = h;
            video->bmiHeader.biSizeImage = static_cast<DWORD>(((w * video->bmiHeader.biBitCount + 31) / 32) * 4 * h);
            type->lSampleSize = video->bmiHeader.biSizeImage;
            set = config->SetFormat(type) == S_OK;
        }
        DeleteMediaType(type);
        if (set) return true;
    }
    return false;
}

// A picture rather than an untouched buffer: the simulated cameras never
// send one flat colour.
inline bool NotFlat(const ReceivedSample& sample)
{
    const auto first = sample.data.begin();
    const auto end = first + sample.actualLength;
    return std::find_if(first, end, [&](BYTE b) { return b != *first; }) != end;
}

// A graph of the proxy and one sink per pin asked for.
class ProxyGraph {
public:
    explicit ProxyGraph(IBaseFilter* proxy)
    {
        EXPECT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, graph_.PutVoid()),
                  S_OK);
        EXPECT_EQ(graph_->AddFilter(proxy, u"Proxy"), S_OK);
        EXPECT_EQ(graph_.As(IID_IMediaControl, &control_), S_OK);
    }
    ~ProxyGraph()
    {
        if (control_) control_->Stop();
    }
    ComPtr<CTestSink> Sink(IPin* pin)
    {
        dshow::testing::TestSinkConfig config;
        config.requirements.cBuffers = 8;
        ComPtr<CTestSink> sink = CTestSink::Create(config);
        const std::u16string name = u"Sink " + std::u16string(1, static_cast<char16_t>(u'0' + sinks_++));
        EXPECT_EQ(graph_->AddFilter(sink->Filter(), name.c_str()), S_OK);
        EXPECT_EQ(graph_->ConnectDirect(pin, sink->InputPin(), nullptr), S_OK);
        return sink;
    }
    IMediaControl* Control() { return control_.Get(); }
    IGraphBuilder* Graph() { return graph_.Get(); }

private:
    ComPtr<IGraphBuilder> graph_;
    ComPtr<IMediaControl> control_;
    int sinks_ = 0;
};

// The proxy over usbqn740_w on the simulated bridge streaming 320 x 240
// YUY2 frames, with its capture and still pins.
class WirelessProxy : public wireless_testing::WirelessDriverTest {
protected:
    void SetUp() override
    {
        WirelessDriverTest::SetUp();
        ASSERT_TRUE(dshow::testing::RegisterServers());
        Plug({}, devices::WirelessSensor::OV9650);
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        bridge_->SetBridgeRegister(0xBFC0, 0x04);  // raw YUY2 frames
        options_.kind = devices::WirelessFrameKind::Yuy2;
        options_.width = 320;
        options_.height = 240;
        devices::StreamWirelessFrames(*bridge_, options_, 33);
        device_ = std::make_shared<kernel::StreamDevice>(node_->Fdo());
        ASSERT_EQ(dshow::ks::CreateProxyFilter(device_, proxy_.Put()), S_OK);
        capture_ = PinOfCategory(proxy_.Get(), PIN_CATEGORY_CAPTURE);
        still_ = PinOfCategory(proxy_.Get(), PIN_CATEGORY_STILL);
        ASSERT_TRUE(capture_);
        ASSERT_TRUE(still_);
    }
    void TearDown() override
    {
        capture_.Reset();
        still_.Reset();
        proxy_.Reset();
        device_.reset();
        WirelessDriverTest::TearDown();
    }

    com::ComScope com_;
    devices::WirelessFrameOptions options_;
    std::shared_ptr<kernel::StreamDevice> device_;
    ComPtr<IBaseFilter> proxy_;
    ComPtr<IPin> capture_;
    ComPtr<IPin> still_;
};

// The proxy over LumacordCap (MakeProxy, after the test has started the
// driver; the fixture keeps the device).
class BridgeProxy : public lumacord::testing::BridgeTest {
protected:
    void SetUp() override
    {
        BridgeTest::SetUp();
        ASSERT_TRUE(dshow::testing::RegisterServers());
    }
    void TearDown() override
    {
        proxy_.Reset();
        Stop();
        BridgeTest::TearDown();
    }
    // The proxy over the started driver (the fixture keeps the device).
    void MakeProxy()
    {
        std::shared_ptr<kernel::StreamDevice> device(&Device(), [](kernel::StreamDevice*) {});
        ASSERT_EQ(dshow::ks::CreateProxyFilter(device, proxy_.Put()), S_OK);
    }

    com::ComScope com_;
    ComPtr<IBaseFilter> proxy_;
};

}  // namespace ksproxy_testing
