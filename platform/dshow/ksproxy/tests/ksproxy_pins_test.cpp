// The proxy's pins beyond capture: stills taken by the camera's button
// after the still pin has waited longer than the stream class's time-out,
// the flash camera's upload out of LumacordCap's raw pin byte for byte (its
// tail handed over by the trigger), and LumacordCap's analog video input
// with its medium, joined to the device's upstream filter.
#include "proxy_drivers.h"

#include <cstring>
#include <mutex>

#include "devices/flash_camera.h"
#include "dshow/basefilter.h"
#include "dshow/ks.h"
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

    // The bridge with `flash` in its flash camera, the proxy on LumacordCap,
    // and its raw pin in 4096-byte chunks; null (with the failure recorded)
    // when any step fails.
    ComPtr<IPin> RawPinOverFlash(const std::vector<std::uint8_t>& flash)
    {
        camera_.SetChipBytes(flash.size());
        camera_.LoadFlash(flash);
        if (!PlugBridge()) {
            ADD_FAILURE() << "the bridge did not plug in";
            return {};
        }
        Bridge().AttachFlashCamera(&camera_);
        const NTSTATUS started = StartVideoDriver();
        EXPECT_EQ(started, STATUS_SUCCESS);
        if (started != STATUS_SUCCESS) return {};
        MakeProxy();
        ComPtr<IPin> raw = PinOfCategory(proxy_.Get(), PIN_CATEGORY_BULK);
        EXPECT_TRUE(raw);
        if (!raw || !SetVideoFormat(raw.Get(), MEDIASUBTYPE_RAW8, 64, 64)) return {};
        return raw;
    }

    // Starts the upload as the still-picture library starts it: bridge
    // registers written through the filter's register items.
    std::unique_ptr<KDAsicIo> StartUpload()
    {
        KDAsicIo* made = nullptr;
        EXPECT_EQ(NewKDAsicIo(proxy_.Get(), &made), S_OK);
        std::unique_ptr<KDAsicIo> registers(made);
        if (!registers) return registers;
        BYTE control = devices::FlashCamera::kPowerOnBulkControl | devices::FlashCamera::kBulkEnable;
        BYTE upload = devices::FlashCamera::kCommandUpload;
        EXPECT_EQ(registers->WriteRegister(devices::FlashCamera::kBulkControlRegister, &control, 1), S_OK);
        EXPECT_EQ(registers->WriteRegister(devices::FlashCamera::kFlashCommandRegister, &upload, 1), S_OK);
        return registers;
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
    ComPtr<IPin> raw = RawPinOverFlash(flash);
    ASSERT_TRUE(raw);
    ProxyGraph graph(proxy_.Get());
    ComPtr<CTestSink> sink = graph.Sink(raw.Get());
    ASSERT_TRUE(SUCCEEDED(graph.Control()->Run()));
    kernel::Advance(50);

    std::unique_ptr<KDAsicIo> registers = StartUpload();
    ASSERT_TRUE(registers);
    ASSERT_FALSE(HasFailure());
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

// A graph that falls behind the raw pin (its thread held while the whole
// upload comes in) still gets every chunk, in order, none flagged: the
// chunks are one byte stream, not pictures of which the newest will do.
TEST_F(BridgePins, TheRawPinLosesNothingToAGraphThatFallsBehind)
{
    constexpr size_t kFlash = 64 * 1024 + 100;
    std::vector<std::uint8_t> flash(kFlash);
    for (size_t i = 0; i < flash.size(); ++i) flash[i] = static_cast<std::uint8_t>(i * 13 + i / 4096);
    ComPtr<IPin> raw = RawPinOverFlash(flash);
    ASSERT_TRUE(raw);
    ProxyGraph graph(proxy_.Get());
    ComPtr<CTestSink> sink = graph.Sink(raw.Get());
    std::mutex held;
    std::unique_lock<std::mutex> holding(held);
    sink->SetOnReceive([&held](IMediaSample*) { std::lock_guard wait(held); });
    ASSERT_TRUE(SUCCEEDED(graph.Control()->Run()));
    kernel::Advance(50);

    std::unique_ptr<KDAsicIo> registers = StartUpload();
    ASSERT_TRUE(registers);
    ASSERT_FALSE(HasFailure());
    // The whole upload passes the driver while the graph's thread waits on
    // the first chunk.
    kernel::Advance(200);
    ASSERT_FALSE(camera_.Uploading());
    holding.unlock();
    ASSERT_TRUE(sink->WaitForCount(16));
    ComPtr<IAMVideoControl> video;
    ASSERT_EQ(proxy_.As(IID_IAMVideoControl, &video), S_OK);
    ASSERT_EQ(video->SetMode(raw.Get(), VideoControlFlag_Trigger), S_OK);
    kernel::Advance(50);
    ASSERT_TRUE(sink->WaitForCount(17));
    ASSERT_EQ(graph.Control()->Stop(), S_OK);

    const std::vector<ReceivedSample> got = sink->Samples();
    ASSERT_EQ(got.size(), 17u);
    std::vector<std::uint8_t> joined;
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].discontinuity, i == 16) << "only the tail the trigger brings follows a gap";
        joined.insert(joined.end(), got[i].data.begin(), got[i].data.begin() + got[i].actualLength);
    }
    EXPECT_TRUE(joined == flash);
}

}  // namespace

namespace {

// A device's upstream filter (its crossbar, say) as far as the graph
// builder needs one: an analog video output answering one medium.
class CMediumSource final : public CBaseFilter {
public:
    explicit CMediumSource(const KSPIN_MEDIUM& medium)
        : CBaseFilter("medium source", nullptr, &m_lock, GUID_NULL), m_pin(this, &m_lock, medium)
    {
    }
    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }
    IPin* Output() { return &m_pin; }

private:
    class Pin final : public CBaseOutputPin, public IKsPin {
    public:
        Pin(CBaseFilter* filter, CCritSec* lock, const KSPIN_MEDIUM& medium)
            : CBaseOutputPin("medium output", filter, lock, &m_hr, u"Video Decoder Out"), m_medium(medium)
        {
        }
        DECLARE_IUNKNOWN
        STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override
        {
            if (riid == IID_IKsPin) return GetInterface(static_cast<IKsPin*>(this), ppv);
            return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
        }
        HRESULT CheckMediaType(const CMediaType* pmt) override
        {
            return pmt->majortype == MEDIATYPE_AnalogVideo ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
        }
        HRESULT GetMediaType(int position, CMediaType* pMediaType) override
        {
            if (position != 0) return VFW_S_NO_MORE_ITEMS;
            CMediaType type;
            type.majortype = MEDIATYPE_AnalogVideo;
            type.formattype = FORMAT_None;
            *pMediaType = type;
            return S_OK;
        }
        HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* request) override
        {
            ALLOCATOR_PROPERTIES want = *request, actual{};
            want.cBuffers = std::max<LONG>(want.cBuffers, 1);
            want.cbBuffer = std::max<LONG>(want.cbBuffer, 16);
            want.cbAlign = std::max<LONG>(want.cbAlign, 1);
            return alloc->SetProperties(&want, &actual);
        }
        STDMETHODIMP KsQueryMediums(KSMULTIPLE_ITEM** list) override
        {
            auto* made = static_cast<KSMULTIPLE_ITEM*>(CoTaskMemAlloc(sizeof(KSMULTIPLE_ITEM) + sizeof m_medium));
            made->Size = sizeof(KSMULTIPLE_ITEM) + sizeof m_medium;
            made->Count = 1;
            std::memcpy(made + 1, &m_medium, sizeof m_medium);
            *list = made;
            return S_OK;
        }

    private:
        HRESULT m_hr = S_OK;
        KSPIN_MEDIUM m_medium;
    };
    CCritSec m_lock;
    Pin m_pin;
};

// LumacordCap's analog video input is an input pin with the bridge's
// medium; the graph builder's join by mediums connects the device's
// upstream filter to it, and nothing else.
TEST_F(BridgePins, TheAnalogInputIsAPinWithTheBridgesMedium)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    MakeProxy();
    ComPtr<IPin> input = dshow::FindPinByDirection(proxy_.Get(), PINDIR_INPUT);
    ASSERT_TRUE(input);
    const std::vector<KSPIN_MEDIUM> mediums = dshow::PinMediums(input.Get());
    ASSERT_EQ(mediums.size(), 1u);
    // The bridge's analog video medium, a small per-adapter id, no flags.
    const GUID bridgeAnalogVideo = {0x66A49500, 0x5F97, 0x2B2C, {0x3A, 0x9E, 0xE7, 0xF9, 0x0B, 0x5A, 0x9C, 0x60}};
    EXPECT_EQ(mediums[0].Set, bridgeAnalogVideo);
    EXPECT_NE(mediums[0].Id, 0u);
    EXPECT_EQ(mediums[0].Flags, 0u);

    ProxyGraph graph(proxy_.Get());
    KSPIN_MEDIUM other = mediums[0];
    other.Id += 1;  // another adapter's
    ComPtr<CMediumSource> stranger(new CMediumSource(other));
    ComPtr<CMediumSource> upstream(new CMediumSource(mediums[0]));
    ASSERT_EQ(graph.Graph()->AddFilter(stranger.Get(), u"Another device"), S_OK);
    ASSERT_EQ(graph.Graph()->AddFilter(upstream.Get(), u"This device"), S_OK);
    ASSERT_EQ(dshow::JoinUpstreamByMedium(graph.Graph(), proxy_.Get()), S_OK);
    ComPtr<IPin> peer;
    ASSERT_EQ(input->ConnectedTo(peer.Put()), S_OK);
    EXPECT_EQ(peer.Get(), upstream->Output());
    ComPtr<IPin> strangerPeer;
    EXPECT_EQ(stranger->Output()->ConnectedTo(strangerPeer.Put()), VFW_E_NOT_CONNECTED);

    // Capture still runs with the input joined.
    ComPtr<IPin> capture = PinOfCategory(proxy_.Get(), PIN_CATEGORY_CAPTURE);
    ASSERT_TRUE(capture);
    ComPtr<CTestSink> sink = graph.Sink(capture.Get());
    ASSERT_TRUE(SUCCEEDED(graph.Control()->Run()));
    kernel::Advance(500);
    EXPECT_TRUE(sink->WaitForCount(2));
    ASSERT_EQ(graph.Control()->Stop(), S_OK);
}

}  // namespace
