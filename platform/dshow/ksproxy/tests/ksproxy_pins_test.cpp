// The still pin and the bridge's raw bulk pin through the proxy: stills
// taken by the camera's button after the pin has waited longer than the
// stream class's time-out, and the flash camera's upload out of
// LumacordCap's raw pin byte for byte, its tail handed over by the trigger.
#include "proxy_drivers.h"

#include "devices/flash_camera.h"
#include "kaldora/KDAsicIo.h"
#include "kernel/stream_class.h"

namespace {

using namespace ksproxy_testing;

constexpr std::int64_t kLongerThanTheTimeOutMs = (kStreamClassDefaultTimeoutSeconds + 5) * 1000;

using WirelessPins = WirelessProxy;

TEST_F(WirelessPins, TheStillButtonGivesOneStillAfterALongWait)
{
    ASSERT_TRUE(SetVideoFormat(capture_.Get(), MEDIASUBTYPE_YUY2, 320, 240));
    ASSERT_TRUE(SetVideoFormat(still_.Get(), MEDIASUBTYPE_RGB24, 320, 240));
    ProxyGraph graph(proxy_.Get());
    ComPtr<CTestSink> captured = graph.Sink(capture_.Get());
    ComPtr<CTestSink> stills = graph.Sink(still_.Get());
    ASSERT_TRUE(SUCCEEDED(graph.Control()->Run()));
    kernel::Advance(kLongerThanTheTimeOutMs);
    ASSERT_TRUE(captured->WaitForCount(2));
    EXPECT_TRUE(stills->Samples().empty()) << "no still before the button";

    bridge_->PressStillButton();
    kernel::Advance(2000);
    ASSERT_TRUE(stills->WaitForCount(1));
    ASSERT_EQ(graph.Control()->Stop(), S_OK);
    const std::vector<ReceivedSample> got = stills->Samples();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].actualLength, 320 * 240 * 3);
    EXPECT_TRUE(NotFlat(got[0]));
    EXPECT_EQ(got[0].mediaTimeResult, S_OK) << "the still's number comes as its media time";
}

class BridgePins : public BridgeProxy {
protected:
    void TearDown() override
    {
        if (bridge_ != nullptr) bridge_->AttachFlashCamera(nullptr);
        BridgeProxy::TearDown();
    }
    devices::FlashCamera camera_;
};

// The still pin waits through the stream class's time-out; the button then
// takes one picture, delivered downstream.
TEST_F(BridgePins, TheStillButtonGivesOneStillAfterALongWait)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    MakeProxy();
    ComPtr<IPin> still = PinOfCategory(proxy_.Get(), PIN_CATEGORY_STILL);
    ASSERT_TRUE(still);
    ASSERT_TRUE(SetVideoFormat(still.Get(), MEDIASUBTYPE_RGB24, 320, 240));
    ProxyGraph graph(proxy_.Get());
    ComPtr<CTestSink> stills = graph.Sink(still.Get());
    ASSERT_TRUE(SUCCEEDED(graph.Control()->Run()));
    kernel::Advance(kLongerThanTheTimeOutMs);
    EXPECT_TRUE(stills->Samples().empty()) << "no still before the button";

    Bridge().PressStillButton();
    kernel::Advance(600);
    ASSERT_TRUE(stills->WaitForCount(1));
    ASSERT_EQ(graph.Control()->Stop(), S_OK);
    const std::vector<ReceivedSample> got = stills->Samples();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].actualLength, 320 * 240 * 3);
    EXPECT_TRUE(NotFlat(got[0]));
}

// The flash camera uploads through the bridge's bulk pipe: the raw pin
// delivers it in chunks of its format's size while more waits, and the
// trigger hands over the tail, marked as following a gap. Joined, the
// chunks are the flash.
TEST_F(BridgePins, TheRawPinCarriesTheFlashCamerasUpload)
{
    constexpr size_t kFlash = 10000;
    std::vector<std::uint8_t> flash(kFlash);
    for (size_t i = 0; i < flash.size(); ++i) flash[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    camera_.SetChipBytes(kFlash);
    camera_.LoadFlash(flash);
    ASSERT_TRUE(PlugBridge());
    Bridge().AttachFlashCamera(&camera_);
    ASSERT_EQ(StartVideoDriver(), STATUS_SUCCESS);
    MakeProxy();

    ComPtr<IPin> raw = PinOfCategory(proxy_.Get(), PIN_CATEGORY_BULK);
    ASSERT_TRUE(raw);
    ASSERT_TRUE(SetVideoFormat(raw.Get(), MEDIASUBTYPE_RAW8, 64, 64));  // 4096-byte chunks
    ProxyGraph graph(proxy_.Get());
    ComPtr<CTestSink> sink = graph.Sink(raw.Get());
    ASSERT_TRUE(SUCCEEDED(graph.Control()->Run()));
    kernel::Advance(50);

    // The upload is started as the still-picture library starts it: bridge
    // registers written through the filter's register items.
    KDAsicIo* made = nullptr;
    ASSERT_EQ(NewKDAsicIo(proxy_.Get(), &made), S_OK);
    std::unique_ptr<KDAsicIo> registers(made);
    BYTE control = devices::FlashCamera::kPowerOnBulkControl | devices::FlashCamera::kBulkEnable;
    BYTE upload = devices::FlashCamera::kCommandUpload;
    ASSERT_EQ(registers->WriteRegister(devices::FlashCamera::kBulkControlRegister, &control, 1), S_OK);
    ASSERT_EQ(registers->WriteRegister(devices::FlashCamera::kFlashCommandRegister, &upload, 1), S_OK);
    BYTE state = 0;
    ASSERT_EQ(registers->ReadRegister(devices::FlashCamera::kFlashCommandRegister, &state, 1), S_OK);
    EXPECT_EQ(state, devices::FlashCamera::kStateUploading);
    kernel::Advance(100);
    ASSERT_TRUE(sink->WaitForCount(2));
    ASSERT_FALSE(camera_.Uploading());

    ComPtr<IAMVideoControl> video;
    ASSERT_EQ(proxy_.As(IID_IAMVideoControl, &video), S_OK);
    ASSERT_EQ(video->SetMode(raw.Get(), VideoControlFlag_Trigger), S_OK);
    kernel::Advance(50);
    ASSERT_TRUE(sink->WaitForCount(3));
    ASSERT_EQ(graph.Control()->Stop(), S_OK);

    const std::vector<ReceivedSample> got = sink->Samples();
    ASSERT_EQ(got.size(), 3u);
    std::vector<std::uint8_t> joined;
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].actualLength, i < 2 ? 4096 : static_cast<LONG>(kFlash - 8192));
        EXPECT_EQ(got[i].discontinuity, i == 2) << "the tail follows a gap";
        joined.insert(joined.end(), got[i].data.begin(), got[i].data.begin() + got[i].actualLength);
    }
    EXPECT_TRUE(joined == flash);
}

}  // namespace
