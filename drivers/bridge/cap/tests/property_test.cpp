// LumacordCap's device property sets through the stream client, on the
// simulated bridge: picture features with their values kept per connector
// type, camera control, video control, the bridge's own set (device
// information, offsets, alternates, raw register and serial access) and the
// video decoder, with their sizes, ranges and refusals, and what survives a
// restart of the driver.
#include <gtest/gtest.h>

#include <cstring>

#include "Properties.h"
#include "kernel/stream_client.h"
#include "kernel/virtual_time.h"
#include "lumacord/testing/UsbBridge.h"
#include "win32/registry.h"

namespace {

using devices::lumacord::FrontEnd;
using lumacord::testing::BridgeTest;

// One register 0x0A with `steps` values starting at `first`, default `def`.
std::vector<std::uint8_t> Feature(std::uint8_t reg, std::uint8_t id, std::uint8_t steps, std::uint8_t def, std::uint8_t first)
{
    std::vector<std::uint8_t> d = {1, reg, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0, id, steps, def};
    for (std::uint8_t s = 0; s < steps; ++s) d.push_back(static_cast<std::uint8_t>(first + 0x10 * s));
    return d;
}

std::vector<std::uint8_t> Word(std::uint32_t type, const std::vector<std::uint8_t>& rest = {})
{
    std::vector<std::uint8_t> d(4 + rest.size());
    for (int i = 0; i < 4; ++i) d[i] = static_cast<std::uint8_t>(type >> (8 * i));
    for (std::size_t i = 0; i < rest.size(); ++i) d[4 + i] = rest[i];
    return d;
}

class PropertyTest : public BridgeTest {
protected:
    void SetUp() override
    {
        BridgeTest::SetUp();
        // Each test starts from an installer's empty Settings key.
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, (lumacord::setup::DeviceKeyPath(options_.vendorId, options_.productId) + "Settings").c_str());
    }
    void TearDown() override
    {
        Stop();
        BridgeTest::TearDown();
    }
    // The device stopped and started again (the Settings key stays).
    void Restart()
    {
        Stop();
        ASSERT_EQ(Start(), STATUS_SUCCESS);
    }
    FrontEnd& Decoder() { return *static_cast<FrontEnd*>(Bridge().I2c(0x4A)); }
    // A stream opened: the first-open work runs, and the chip powers up,
    // which wakes the serial front end (it takes no data before).
    std::unique_ptr<kernel::StreamPin> OpenStream()
    {
        std::vector<BYTE> format;
        EXPECT_EQ(Device().DataIntersection(0, *Device().Ranges(0)[0], &format), STATUS_SUCCESS);
        auto pin = Device().Open(0, format);
        EXPECT_NE(pin, nullptr);
        kernel::Advance(100);
        return pin;
    }
    // Opened and closed: the first-open and last-close work.
    void OpenAndClose()
    {
        auto pin = OpenStream();
        ASSERT_NE(pin, nullptr);
        EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
    }
    template <typename T>
    NTSTATUS Get(const GUID& set, ULONG id, T* record)
    {
        return Device().Get(set, id, record);
    }
    template <typename T>
    NTSTATUS Set(const GUID& set, ULONG id, T* record)
    {
        return Device().Set(set, id, record);
    }
    LONG ProcAmp(ULONG id, NTSTATUS* status = nullptr)
    {
        KSPROPERTY_VIDEOPROCAMP_S s{};
        const NTSTATUS st = Get(PROPSETID_VIDCAP_VIDEOPROCAMP, id, &s);
        if (status != nullptr) *status = st;
        return s.Value;
    }
    NTSTATUS SetProcAmp(ULONG id, LONG value)
    {
        KSPROPERTY_VIDEOPROCAMP_S s{};
        s.Value = value;
        s.Flags = KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
        return Set(PROPSETID_VIDCAP_VIDEOPROCAMP, id, &s);
    }
    NTSTATUS Route(ULONG input, ULONG output)
    {
        KSPROPERTY_CROSSBAR_ROUTE_S r{};
        r.IndexInputPin = input;
        r.IndexOutputPin = output;
        return Set(PROPSETID_VIDCAP_CROSSBAR, KSPROPERTY_CROSSBAR_ROUTE, &r);
    }
    NTSTATUS Bridge2(ULONG id, ULONG a, ULONG b = 0)
    {
        KSPROPERTY_BRIDGE_S s{};
        s.Value[0] = a;
        s.Value[1] = b;
        return Set(PROPSETID_BRIDGE_DEVICE, id, &s);
    }
};

// Two picture features on three crossbar inputs (composite, S-video, RGB):
// values are ranged by their steps, a refused one changes nothing, and each
// connector type keeps its own values, composite and S-video sharing one
// set; all of it is back after a restart.
TEST_F(PropertyTest, PictureFeaturesAreKeptPerConnectorType)
{
    SetParameter("Feature0", Feature(0x0A, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, 4, 2, 0x10));
    SetParameter("Feature1", Feature(0x0B, KSPROPERTY_VIDEOPROCAMP_CONTRAST, 3, 0, 0x50));
    SetParameter("VideoInput0", Word(2, {1, 0x02, 0xC0}));  // composite
    SetParameter("VideoInput1", Word(3, {1, 0x02, 0xC1}));  // S-video
    SetParameter("VideoInput2", Word(4, {1, 0x02, 0xC2}));  // RGB
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    // Without a stream the front end sleeps: a value cannot be applied.
    EXPECT_EQ(SetProcAmp(KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, 3), STATUS_INVALID_PARAMETER);
    auto pin = OpenStream();
    ASSERT_NE(pin, nullptr);

    KSPROPERTY_VIDEOPROCAMP_S s{};
    ASSERT_EQ(Get(PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, &s), STATUS_SUCCESS);
    EXPECT_EQ(s.Value, 2);
    EXPECT_EQ(s.Capabilities, KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL);
    EXPECT_EQ(s.Flags, 0u);  // nothing set yet
    NTSTATUS status = STATUS_SUCCESS;
    ProcAmp(KSPROPERTY_VIDEOPROCAMP_HUE, &status);
    EXPECT_NE(status, STATUS_SUCCESS);  // no such feature

    ASSERT_EQ(SetProcAmp(KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, 3), STATUS_SUCCESS);
    EXPECT_EQ(SetProcAmp(KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, 4), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(SetProcAmp(KSPROPERTY_VIDEOPROCAMP_CONTRAST, -1), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(SetProcAmp(KSPROPERTY_VIDEOPROCAMP_CONTRAST, 2), STATUS_SUCCESS);
    ASSERT_EQ(Get(PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, &s), STATUS_SUCCESS);
    EXPECT_EQ(s.Value, 3);
    EXPECT_EQ(s.Flags, KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL);

    // The worker commits them to the decoder while video runs; the last
    // close saves them under the composite input's tag.
    ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    kernel::Advance(2000);
    EXPECT_EQ(Decoder().Register(0x0A), 0x40);
    EXPECT_EQ(Decoder().Register(0x0B), 0x70);
    EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
    pin.reset();
    EXPECT_EQ(Setting("FeatureVTCS0"), 3);
    EXPECT_EQ(Setting("FeatureVTCS1"), 2);

    ASSERT_EQ(Route(1, 0), STATUS_SUCCESS);  // S-video: the same set
    EXPECT_EQ(ProcAmp(KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS), 3);
    ASSERT_EQ(Route(2, 0), STATUS_SUCCESS);  // RGB: its own set, at the defaults
    EXPECT_EQ(ProcAmp(KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS), 2);
    EXPECT_EQ(ProcAmp(KSPROPERTY_VIDEOPROCAMP_CONTRAST), 0);
    ASSERT_EQ(SetProcAmp(KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, 1), STATUS_SUCCESS);
    ASSERT_EQ(Route(0, 0), STATUS_SUCCESS);
    EXPECT_EQ(ProcAmp(KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS), 3);
    EXPECT_EQ(Setting("Feature_RGB0"), 1);

    Restart();
    EXPECT_EQ(ProcAmp(KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS), 3);
    EXPECT_EQ(ProcAmp(KSPROPERTY_VIDEOPROCAMP_CONTRAST), 2);
    Decoder().SetRegister(0x0A, 0);
    pin = OpenStream();
    ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    kernel::Advance(2000);
    EXPECT_EQ(Decoder().Register(0x0A), 0x40);
}

// Zoom, pan and tilt within the chip's ranges; a refused value keeps the
// old one; the values come back after a restart; "PanTiltDisable" leaves
// only zoom.
TEST_F(PropertyTest, CameraControlRangesRefusalsAndRestart)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    struct Case {
        ULONG id;
        LONG initial, good, bad;
    };
    const Case cases[] = {
        {KSPROPERTY_CAMERACONTROL_ZOOM, 100, 150, 201},
        {KSPROPERTY_CAMERACONTROL_PAN, 0, -50, 51},
        {KSPROPERTY_CAMERACONTROL_TILT, 0, 25, -51},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        KSPROPERTY_CAMERACONTROL_S s{};
        ASSERT_EQ(Get(PROPSETID_VIDCAP_CAMERACONTROL, c.id, &s), STATUS_SUCCESS);
        EXPECT_EQ(s.Value, c.initial);
        EXPECT_EQ(s.Capabilities, KSPROPERTY_CAMERACONTROL_FLAGS_MANUAL);
        s.Value = c.good;
        ASSERT_EQ(Set(PROPSETID_VIDCAP_CAMERACONTROL, c.id, &s), STATUS_SUCCESS);
        s.Value = c.bad;
        EXPECT_EQ(Set(PROPSETID_VIDCAP_CAMERACONTROL, c.id, &s), STATUS_INVALID_PARAMETER);
        ASSERT_EQ(Get(PROPSETID_VIDCAP_CAMERACONTROL, c.id, &s), STATUS_SUCCESS);
        EXPECT_EQ(s.Value, c.good);
    }
    OpenAndClose();
    EXPECT_EQ(Setting("ZoomIndex"), 150);
    EXPECT_EQ(static_cast<LONG>(Setting("PanIndex")), -50);
    Restart();
    auto pin = OpenStream();  // the saved values reach the chip at the first open
    for (const Case& c : cases) {
        KSPROPERTY_CAMERACONTROL_S s{};
        ASSERT_EQ(Get(PROPSETID_VIDCAP_CAMERACONTROL, c.id, &s), STATUS_SUCCESS);
        EXPECT_EQ(s.Value, c.good) << c.id;
    }

    pin.reset();
    Stop();
    SetParameter("PanTiltDisable", {1});
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    KSPROPERTY_CAMERACONTROL_S s{};
    EXPECT_EQ(Get(PROPSETID_VIDCAP_CAMERACONTROL, KSPROPERTY_CAMERACONTROL_ZOOM, &s), STATUS_SUCCESS);
    EXPECT_NE(Get(PROPSETID_VIDCAP_CAMERACONTROL, KSPROPERTY_CAMERACONTROL_PAN, &s), STATUS_SUCCESS);
}

// The frame-rate list of a 30-frame input, asked for its size, with too
// small a buffer and whole; the actual rate; the still pin's mode.
TEST_F(PropertyTest, VideoControlFrameRatesAndModes)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    KSPROPERTY_VIDEOCONTROL_FRAME_RATES_S request{};
    request.Property = {PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_FRAME_RATES, KSPROPERTY_TYPE_GET};
    ULONG returned = 0;
    EXPECT_EQ(Device().Property(&request, sizeof request, nullptr, 0, &returned), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(returned, 8u + 30 * 8);
    std::vector<BYTE> small(100);
    EXPECT_EQ(Device().Property(&request, sizeof request, small.data(), static_cast<ULONG>(small.size())), STATUS_BUFFER_TOO_SMALL);
    std::vector<BYTE> list(8 + 30 * 8);
    ASSERT_EQ(Device().Property(&request, sizeof request, list.data(), static_cast<ULONG>(list.size()), &returned), STATUS_SUCCESS);
    const auto* header = reinterpret_cast<const KSMULTIPLE_ITEM*>(list.data());
    EXPECT_EQ(header->Count, 30u);
    EXPECT_EQ(header->Size, 248u);
    const auto* intervals = reinterpret_cast<const LONGLONG*>(list.data() + 8);
    EXPECT_EQ(intervals[0], 10000000);
    EXPECT_EQ(intervals[29], 333333);

    KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S actual{};
    ASSERT_EQ(Get(PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE, &actual), STATUS_SUCCESS);
    EXPECT_EQ(actual.CurrentMaxAvailableFrameRate, 333333);

    KSPROPERTY_VIDEOCONTROL_CAPS_S caps{};
    caps.StreamIndex = 1;  // the still pin
    ASSERT_EQ(Get(PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_CAPS, &caps), STATUS_SUCCESS);
    EXPECT_EQ(caps.VideoControlCaps, 12u);
    KSPROPERTY_VIDEOCONTROL_MODE_S mode{};
    mode.StreamIndex = 1;
    ASSERT_EQ(Get(PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_MODE, &mode), STATUS_SUCCESS);
    EXPECT_EQ(mode.Mode, 4);
    mode.StreamIndex = 9;
    EXPECT_EQ(Get(PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_MODE, &mode), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Set(PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_MODE, &mode), STATUS_NOT_SUPPORTED);
}

// The bridge's own set: the device information (536 bytes, the tail
// zeroed), raw register and serial access that never reaches past the
// bytes the client gave, offsets and the alternate limit kept over a
// restart.
TEST_F(PropertyTest, BridgeDeviceItems)
{
    SetParameter("HorzOffset0", {3, 1, 0x10, 0, 0x20, 0, 0x30, 0});
    ASSERT_EQ(Start(), STATUS_SUCCESS);

    KSPROPERTY_BRIDGE_DEVICEINFO_S info{};
    std::memset(info.Words, 0xEE, sizeof info.Words);
    ULONG returned = 0;
    ASSERT_EQ(Device().Get(PROPSETID_BRIDGE_DEVICE, KSPROPERTY_BRIDGE_DEVICEINFO, &info, &returned), STATUS_SUCCESS);
    EXPECT_EQ(returned, 536u);
    EXPECT_EQ(info.Words[0], 1u);     // one input configuration
    EXPECT_EQ(info.Words[5], 0x01u);  // its standards mask
    EXPECT_EQ(info.Words[127], 0u);

    // Registers: select, write, read back.
    ASSERT_EQ(Bridge2(KSPROPERTY_BRIDGE_REGISTERSELECT, 20, 2), STATUS_SUCCESS);
    ASSERT_EQ(Bridge2(KSPROPERTY_BRIDGE_REGISTERDATA, 0x5AA5 & 0xFFFF), STATUS_SUCCESS);
    EXPECT_EQ(Bridge().Register(20), 0xA5);
    EXPECT_EQ(Bridge().Register(21), 0x5A);
    KSPROPERTY_BRIDGE_S s{};
    ASSERT_EQ(Get(PROPSETID_BRIDGE_DEVICE, KSPROPERTY_BRIDGE_REGISTERDATA, &s), STATUS_SUCCESS);
    EXPECT_EQ(s.Value[0] & 0xFFFF, 0x5AA5u);
    // Nine registers are more than a transfer carries: refused, nothing sent.
    Bridge().ClearRegisterLog();
    ASSERT_EQ(Bridge2(KSPROPERTY_BRIDGE_REGISTERSELECT, 10, 9), STATUS_SUCCESS);
    EXPECT_NE(Bridge2(KSPROPERTY_BRIDGE_REGISTERDATA, 0), STATUS_SUCCESS);
    EXPECT_TRUE(Bridge().RegisterWrites().empty());

    // Serial bytes to the decoder (awake while a stream is open); a count
    // beyond the bytes given is refused before anything goes out.
    auto pin = OpenStream();
    Decoder().ClearWrites();
    ASSERT_EQ(Bridge2(KSPROPERTY_BRIDGE_SERIALSELECT, 0x4A, 2), STATUS_SUCCESS);
    ASSERT_EQ(Bridge2(KSPROPERTY_BRIDGE_SERIALDATA, 0x77 << 8 | 0x05), STATUS_SUCCESS);
    EXPECT_EQ(Decoder().Register(0x05), 0x77);
    ASSERT_EQ(Bridge2(KSPROPERTY_BRIDGE_SERIALSELECT, 0x4A, 1), STATUS_SUCCESS);
    ASSERT_EQ(Bridge2(KSPROPERTY_BRIDGE_SERIALDATA, 0x05), STATUS_SUCCESS);  // the pointer
    ASSERT_EQ(Get(PROPSETID_BRIDGE_DEVICE, KSPROPERTY_BRIDGE_SERIALDATA, &s), STATUS_SUCCESS);
    EXPECT_EQ(s.Value[0] & 0xFF, 0x77u);
    Decoder().ClearWrites();
    ASSERT_EQ(Bridge2(KSPROPERTY_BRIDGE_SERIALSELECT, 0x4A, 12), STATUS_SUCCESS);
    EXPECT_EQ(Bridge2(KSPROPERTY_BRIDGE_SERIALDATA, 0x06), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Get(PROPSETID_BRIDGE_DEVICE, KSPROPERTY_BRIDGE_SERIALDATA, &s), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Decoder().Writes().empty());
    // A device that does not answer: the transfer's failure is reported.
    ASSERT_EQ(Bridge2(KSPROPERTY_BRIDGE_SERIALSELECT, 0x60, 1), STATUS_SUCCESS);
    EXPECT_EQ(Bridge2(KSPROPERTY_BRIDGE_SERIALDATA, 0x01), STATUS_UNSUCCESSFUL);

    // Offsets: three horizontal steps, a fourth is refused.
    ASSERT_EQ(Get(PROPSETID_BRIDGE_DEVICE, KSPROPERTY_BRIDGE_HORZOFFSET, &s), STATUS_SUCCESS);
    EXPECT_EQ(s.Value[0], 1u);
    ASSERT_EQ(Bridge2(KSPROPERTY_BRIDGE_HORZOFFSET, 2), STATUS_SUCCESS);
    EXPECT_EQ(Bridge2(KSPROPERTY_BRIDGE_HORZOFFSET, 3), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Bridge2(KSPROPERTY_BRIDGE_VIDEOINPUT, 4), STATUS_INVALID_PARAMETER);
    // The alternate limit: the largest packets (setting 1) at first; a
    // setting without bandwidth or past the last is refused.
    ASSERT_EQ(Get(PROPSETID_BRIDGE_DEVICE, KSPROPERTY_BRIDGE_MAXALTERNATE, &s), STATUS_SUCCESS);
    EXPECT_EQ(s.Value[0], 1u);
    ASSERT_EQ(Bridge2(KSPROPERTY_BRIDGE_MAXALTERNATE, 3), STATUS_SUCCESS);
    EXPECT_EQ(Bridge2(KSPROPERTY_BRIDGE_MAXALTERNATE, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Bridge2(KSPROPERTY_BRIDGE_MAXALTERNATE, 8), STATUS_INVALID_PARAMETER);
    pin.reset();
    EXPECT_EQ(Setting("HorzOffsetIndex0"), 2);
    EXPECT_EQ(Setting("MaxAlternate"), 3);
    Restart();
    ASSERT_EQ(Get(PROPSETID_BRIDGE_DEVICE, KSPROPERTY_BRIDGE_HORZOFFSET, &s), STATUS_SUCCESS);
    EXPECT_EQ(s.Value[0], 2u);
    pin = OpenStream();  // the limit reaches the chip at the first open
    ASSERT_EQ(Get(PROPSETID_BRIDGE_DEVICE, KSPROPERTY_BRIDGE_MAXALTERNATE, &s), STATUS_SUCCESS);
    EXPECT_EQ(s.Value[0], 3u);
}

// The decoder's standards: what the inputs offer, a standard no input
// covers refused with nothing changed, and the lines its front end locks to.
TEST_F(PropertyTest, VideoDecoderStandardsAndStatus)
{
    SetParameter("VideoStandard0", {0x01, 0, 0, 0});  // NTSC M
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    auto pin = OpenStream();
    KSPROPERTY_VIDEODECODER_CAPS_S caps{};
    ASSERT_EQ(Get(PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_CAPS, &caps), STATUS_SUCCESS);
    EXPECT_EQ(caps.StandardsSupported, 0x01u);
    EXPECT_EQ(caps.SettlingTime, 10u);
    KSPROPERTY_VIDEODECODER_S standard{};
    standard.Value = 0x10;  // PAL B: no input has it
    EXPECT_EQ(Set(PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_STANDARD, &standard), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(Get(PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_STANDARD, &standard), STATUS_SUCCESS);
    EXPECT_EQ(standard.Value, 0x01u);
    standard.Value = 0x01;
    EXPECT_EQ(Set(PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_STANDARD, &standard), STATUS_SUCCESS);

    for (int lines : {525, 625, 0}) {
        SCOPED_TRACE(lines);
        Decoder().SetSignal(lines);
        KSPROPERTY_VIDEODECODER_STATUS_S status{};
        ASSERT_EQ(Get(PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_STATUS, &status), STATUS_SUCCESS);
        EXPECT_EQ(status.NumberOfLines, static_cast<ULONG>(lines));
        EXPECT_EQ(status.SignalLocked, lines != 0 ? 1u : 0u);
    }
}

// Three input configurations: 0 PAL B with three horizontal and two
// vertical offsets, 1 NTSC M with three and two (its own), 2 without a
// standard with two and one.
class ConfigurationsTest : public PropertyTest {
protected:
    void SetUp() override
    {
        PropertyTest::SetUp();
        SetParameter("VideoStandard0", {0x10, 0, 0, 0});
        SetParameter("HorzOffset0", {3, 0, 0x10, 0, 0x20, 0, 0x30, 0});
        SetParameter("VertOffset0", {2, 0, 0x04, 0, 0x08, 0});
        const std::vector<std::uint8_t> window = {0x80, 0x02, 0xE0, 0x01};  // 640 x 480
        SetParameter("InitValues1", {1, 0x02, 0xC1});
        SetParameter("HorzOffset1", {3, 1, 0x40, 0, 0x50, 0, 0x60, 0});
        SetParameter("VertOffset1", {2, 0, 0x0C, 0, 0x10, 0});
        SetParameter("InputWindowSize1", window);
        SetParameter("MaxFrameRate1", {30});
        SetParameter("VideoStandard1", {0x01, 0, 0, 0});
        SetParameter("InitValues2", {1, 0x02, 0xC2});
        SetParameter("HorzOffset2", {2, 0, 0x70, 0, 0x80, 0});
        SetParameter("VertOffset2", {1, 0, 0x14, 0});
        SetParameter("InputWindowSize2", window);
        SetParameter("MaxFrameRate2", {25});
        SetParameter("VideoStandard2", {0, 0, 0, 0});
    }
    ULONG BridgeItem(ULONG id)
    {
        KSPROPERTY_BRIDGE_S s{};
        EXPECT_EQ(Get(PROPSETID_BRIDGE_DEVICE, id, &s), STATUS_SUCCESS) << id;
        return s.Value[0];
    }
};

// Each input configuration keeps its own offset indexes: read for every
// configuration at start (configuration 1's from an earlier run), the
// selected configuration's applied to the chip (its window starts at that
// offset when video runs), and every configuration's written back when the
// last stream closes.
TEST_F(ConfigurationsTest, EachInputConfigurationKeepsItsOffsets)
{
    PutSetting("HorzOffsetIndex1", 2);
    PutSetting("VertOffsetIndex1", 1);
    PutSetting("HorzOffsetIndex2", 1);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    auto pin = OpenStream();
    ASSERT_NE(pin, nullptr);
    ASSERT_EQ(Bridge2(KSPROPERTY_BRIDGE_VIDEOINPUT, 1), STATUS_SUCCESS);
    EXPECT_EQ(BridgeItem(KSPROPERTY_BRIDGE_HORZOFFSET), 2u);
    EXPECT_EQ(BridgeItem(KSPROPERTY_BRIDGE_VERTOFFSET), 1u);
    ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    kernel::Advance(100);
    EXPECT_EQ(Bridge().Register(33) | Bridge().Register(34) << 8, 0x60);  // the window's offsets
    EXPECT_EQ(Bridge().Register(35) | Bridge().Register(36) << 8, 0x10);
    ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    ASSERT_EQ(Bridge2(KSPROPERTY_BRIDGE_HORZOFFSET, 1), STATUS_SUCCESS);

    ASSERT_EQ(Bridge2(KSPROPERTY_BRIDGE_VIDEOINPUT, 2), STATUS_SUCCESS);
    EXPECT_EQ(BridgeItem(KSPROPERTY_BRIDGE_HORZOFFSET), 1u);
    EXPECT_EQ(BridgeItem(KSPROPERTY_BRIDGE_VERTOFFSET), 0u);
    ASSERT_EQ(Bridge2(KSPROPERTY_BRIDGE_HORZOFFSET, 0), STATUS_SUCCESS);
    ASSERT_EQ(Bridge2(KSPROPERTY_BRIDGE_VIDEOINPUT, 0), STATUS_SUCCESS);
    EXPECT_EQ(BridgeItem(KSPROPERTY_BRIDGE_HORZOFFSET), 0u);
    ASSERT_EQ(Bridge2(KSPROPERTY_BRIDGE_HORZOFFSET, 2), STATUS_SUCCESS);
    ASSERT_EQ(Bridge2(KSPROPERTY_BRIDGE_VERTOFFSET, 1), STATUS_SUCCESS);
    pin.reset();
    const std::pair<const char*, long long> saved[] = {{"HorzOffsetIndex0", 2}, {"VertOffsetIndex0", 1},
                                                       {"HorzOffsetIndex1", 1}, {"VertOffsetIndex1", 1},
                                                       {"HorzOffsetIndex2", 0}, {"VertOffsetIndex2", 0}};
    for (const auto& [name, value] : saved) EXPECT_EQ(Setting(name), value) << name;
}

// Without a serial peripheral: the decoder takes the first configuration
// whose standards hold the one asked for (configuration 1 for NTSC, past
// configuration 0), its status comes from that mask (525 or 625 lines and
// locked, none without a standard), and the bridge's serial items are not
// supported.
TEST_F(ConfigurationsTest, WithoutAPeripheralTheStandardComesFromTheConfiguration)
{
    SetParameter("SerialMode", {2, 0, 1, 0x4A});  // no peripheral of this type
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    auto pin = OpenStream();
    ASSERT_NE(pin, nullptr);
    struct Case {
        ULONG standard;  // 0: configuration 2 chosen through the bridge's item
        ULONG configuration;
        ULONG lines;
    };
    for (const Case& c : {Case{0x01, 1, 525}, Case{0x10, 0, 625}, Case{0, 2, 0}}) {
        SCOPED_TRACE(c.configuration);
        if (c.standard != 0) {
            KSPROPERTY_VIDEODECODER_S standard{};
            standard.Value = c.standard;
            ASSERT_EQ(Set(PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_STANDARD, &standard), STATUS_SUCCESS);
            ASSERT_EQ(Get(PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_STANDARD, &standard), STATUS_SUCCESS);
            EXPECT_EQ(standard.Value, c.standard);
        } else {
            ASSERT_EQ(Bridge2(KSPROPERTY_BRIDGE_VIDEOINPUT, c.configuration), STATUS_SUCCESS);
        }
        EXPECT_EQ(BridgeItem(KSPROPERTY_BRIDGE_VIDEOINPUT), c.configuration);
        KSPROPERTY_VIDEODECODER_STATUS_S status{};
        ASSERT_EQ(Get(PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_STATUS, &status), STATUS_SUCCESS);
        EXPECT_EQ(status.NumberOfLines, c.lines);
        EXPECT_EQ(status.SignalLocked, c.lines != 0 ? 1u : 0u);
    }
    ASSERT_EQ(Bridge2(KSPROPERTY_BRIDGE_SERIALSELECT, 0x4A, 1), STATUS_SUCCESS);
    EXPECT_EQ(Bridge2(KSPROPERTY_BRIDGE_SERIALDATA, 0x05), STATUS_NOT_SUPPORTED);
    KSPROPERTY_BRIDGE_S s{};
    EXPECT_EQ(Get(PROPSETID_BRIDGE_DEVICE, KSPROPERTY_BRIDGE_SERIALDATA, &s), STATUS_NOT_SUPPORTED);
}

// A tuner parameter set for NTSC M, its module at 0xC2.
std::vector<std::uint8_t> TunerSet()
{
    std::vector<std::uint8_t> d(35);
    auto put = [&d](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) d[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    d[0] = 0xC2;
    put(1, 0x01);
    put(5, 55250000);
    put(9, 801250000);
    put(13, 45750000);
    put(17, 160000000);
    put(21, 454000000);
    put(25, 87500000);
    return d;
}

// Every set of the filter in its order and every item of it through the
// client: which of get and set it takes, the property size below which it
// is refused, and the data size a client asking with no buffer is told.
TEST_F(PropertyTest, EveryItemHasItsSizesAndAccess)
{
    SetParameter("Feature0", Feature(0x0A, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, 4, 2, 0x10));
    SetParameter("Feature1", Feature(0x0B, KSPROPERTY_VIDEOPROCAMP_CONTRAST, 3, 0, 0x50));
    SetParameter("VideoInput0", Word(2, {1, 0x02, 0xC0}));
    SetParameter("VideoInput1", Word(1, {1, 0x02, 0xC1}));  // the tuner's video
    SetParameter("AudioInput0", Word(4096, {1, 0, 0, 0}));
    SetParameter("TunerParams0", TunerSet());
    ASSERT_EQ(Start(), STATUS_SUCCESS);

    const GUID* order[] = {&PROPSETID_VIDCAP_VIDEOPROCAMP, &PROPSETID_VIDCAP_CAMERACONTROL, &PROPSETID_VIDCAP_VIDEOCONTROL,
                           &PROPSETID_BRIDGE_RESERVED1,    &PROPSETID_BRIDGE_DEVICE,         &PROPSETID_VIDCAP_VIDEODECODER,
                           &PROPSETID_VIDCAP_CROSSBAR,     &PROPSETID_TUNER,                 &PROPSETID_BRIDGE_RESERVED2};
    const HW_STREAM_HEADER& header = Device().Header();
    ASSERT_EQ(header.NumDevPropArrayEntries, std::size(order));
    for (std::size_t i = 0; i < std::size(order); ++i) {
        EXPECT_EQ(std::memcmp(header.DevicePropertiesArray[i].Set, order[i], sizeof(GUID)), 0) << i;
    }
    EXPECT_EQ(header.DevicePropertiesArray[3].PropertiesCount, 0u);
    EXPECT_EQ(header.DevicePropertiesArray[8].PropertiesCount, 0u);

    struct Item {
        const GUID* set;
        ULONG id;
        bool get, set_;
        ULONG property, data;
    };
    const Item items[] = {
        {&PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, true, true, 40, 40},
        {&PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_CONTRAST, true, true, 40, 40},
        {&PROPSETID_VIDCAP_CAMERACONTROL, KSPROPERTY_CAMERACONTROL_ZOOM, true, true, 40, 40},
        {&PROPSETID_VIDCAP_CAMERACONTROL, KSPROPERTY_CAMERACONTROL_PAN, true, true, 40, 40},
        {&PROPSETID_VIDCAP_CAMERACONTROL, KSPROPERTY_CAMERACONTROL_TILT, true, true, 40, 40},
        {&PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_CAPS, true, false, 32, 32},
        {&PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE, true, false, 56, 56},
        {&PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_FRAME_RATES, true, false, 40, 8 + 30 * 8},  // told the list's size
        {&PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_MODE, true, true, 32, 32},
        {&PROPSETID_BRIDGE_DEVICE, KSPROPERTY_BRIDGE_DEVICEINFO, true, false, 536, 536},
        {&PROPSETID_BRIDGE_DEVICE, KSPROPERTY_BRIDGE_MAXALTERNATE, true, true, 32, 32},
        {&PROPSETID_BRIDGE_DEVICE, KSPROPERTY_BRIDGE_ALTERNATE, true, false, 32, 32},
        {&PROPSETID_BRIDGE_DEVICE, KSPROPERTY_BRIDGE_VIDEOINPUT, true, true, 32, 32},
        {&PROPSETID_BRIDGE_DEVICE, KSPROPERTY_BRIDGE_HORZOFFSET, true, true, 32, 32},
        {&PROPSETID_BRIDGE_DEVICE, KSPROPERTY_BRIDGE_VERTOFFSET, true, true, 32, 32},
        {&PROPSETID_BRIDGE_DEVICE, KSPROPERTY_BRIDGE_STILLTRIGGER, false, true, 32, 32},
        {&PROPSETID_BRIDGE_DEVICE, KSPROPERTY_BRIDGE_REGISTERSELECT, false, true, 32, 32},
        {&PROPSETID_BRIDGE_DEVICE, KSPROPERTY_BRIDGE_REGISTERDATA, true, true, 32, 32},
        {&PROPSETID_BRIDGE_DEVICE, KSPROPERTY_BRIDGE_SERIALSELECT, false, true, 32, 32},
        {&PROPSETID_BRIDGE_DEVICE, KSPROPERTY_BRIDGE_SERIALDATA, true, true, 32, 32},
        {&PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_CAPS, true, false, 40, 40},
        {&PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_STANDARD, true, true, 32, 32},
        {&PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_STATUS, true, false, 32, 32},
        {&PROPSETID_VIDCAP_CROSSBAR, KSPROPERTY_CROSSBAR_CAPS, true, false, 32, 32},
        {&PROPSETID_VIDCAP_CROSSBAR, KSPROPERTY_CROSSBAR_PININFO, true, false, 64, 64},
        {&PROPSETID_VIDCAP_CROSSBAR, KSPROPERTY_CROSSBAR_CAN_ROUTE, true, false, 40, 40},
        {&PROPSETID_VIDCAP_CROSSBAR, KSPROPERTY_CROSSBAR_ROUTE, true, true, 40, 40},
        {&PROPSETID_TUNER, KSPROPERTY_TUNER_CAPS, true, false, 104, 104},
        {&PROPSETID_TUNER, KSPROPERTY_TUNER_MODE_CAPS, true, false, 56, 56},
        {&PROPSETID_TUNER, KSPROPERTY_TUNER_MODE, true, true, 32, 32},
        {&PROPSETID_TUNER, KSPROPERTY_TUNER_STANDARD, true, false, 32, 32},
        {&PROPSETID_TUNER, KSPROPERTY_TUNER_FREQUENCY, true, true, 56, 56},
        {&PROPSETID_TUNER, KSPROPERTY_TUNER_STATUS, true, false, 40, 40},
    };
    for (const Item& item : items) {
        SCOPED_TRACE(testing::Message() << item.set->Data1 << " item " << item.id);
        std::vector<BYTE> record(600, 0);
        auto* property = reinterpret_cast<KSPROPERTY*>(record.data());
        property->Set = *item.set;
        property->Id = item.id;
        property->Flags = KSPROPERTY_TYPE_BASICSUPPORT;
        ULONG access = 0;
        ASSERT_EQ(Device().Property(property, item.property, &access, sizeof access), STATUS_SUCCESS);
        EXPECT_EQ(access, KSPROPERTY_TYPE_BASICSUPPORT | (item.get ? KSPROPERTY_TYPE_GET : 0u) | (item.set_ ? KSPROPERTY_TYPE_SET : 0u));
        property->Flags = item.get ? KSPROPERTY_TYPE_GET : KSPROPERTY_TYPE_SET;
        ULONG needed = 0;
        EXPECT_EQ(Device().Property(property, item.property, nullptr, 0, &needed), STATUS_BUFFER_OVERFLOW);
        EXPECT_EQ(needed, item.data);
        EXPECT_EQ(Device().Property(property, item.property - 1, record.data() + 8, item.data), STATUS_INVALID_BUFFER_SIZE);
        if (!item.get) {
            property->Flags = KSPROPERTY_TYPE_GET;
            EXPECT_NE(Device().Property(property, item.property, record.data() + 8, item.data), STATUS_SUCCESS);
        }
        if (!item.set_) {
            property->Flags = KSPROPERTY_TYPE_SET;
            EXPECT_NE(Device().Property(property, item.property, record.data() + 8, item.data), STATUS_SUCCESS);
        }
    }
}

// The picture and camera-control items describe their values: a stepped
// range from the feature's steps (or the chip's zoom, pan and tilt ranges)
// and the four-value list that reads as the default, the step, a reserved
// word and the minimum.
TEST_F(PropertyTest, PictureAndCameraItemsDescribeTheirRanges)
{
    SetParameter("Feature0", Feature(0x0A, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, 4, 2, 0x10));
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    struct Case {
        const GUID* set;
        ULONG id;
        ULONG delta;
        LONG minimum, maximum, fallback;
    };
    const Case cases[] = {
        {&PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, 1, 0, 3, 2},
        {&PROPSETID_VIDCAP_CAMERACONTROL, KSPROPERTY_CAMERACONTROL_ZOOM, 25, 100, 200, 100},
        {&PROPSETID_VIDCAP_CAMERACONTROL, KSPROPERTY_CAMERACONTROL_PAN, 1, -50, 50, 0},
        {&PROPSETID_VIDCAP_CAMERACONTROL, KSPROPERTY_CAMERACONTROL_TILT, 1, -50, 50, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        KSPROPERTY property{*c.set, c.id, KSPROPERTY_TYPE_BASICSUPPORT};
        ULONG size = 0;
        ASSERT_EQ(Device().Property(&property, sizeof property, nullptr, 0, &size), STATUS_BUFFER_OVERFLOW);
        std::vector<BYTE> description(size);
        ASSERT_EQ(Device().Property(&property, sizeof property, description.data(), size), STATUS_SUCCESS);
        const auto* d = reinterpret_cast<const KSPROPERTY_DESCRIPTION*>(description.data());
        EXPECT_EQ(d->AccessFlags, KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET);
        EXPECT_EQ(std::memcmp(&d->PropTypeSet.Set, &KSPROPTYPESETID_General, sizeof(GUID)), 0);
        EXPECT_EQ(d->PropTypeSet.Id, 3u);  // 32-bit signed
        ASSERT_EQ(d->MembersListCount, 2u);
        const BYTE* at = description.data() + sizeof(KSPROPERTY_DESCRIPTION);
        const auto* ranges = reinterpret_cast<const KSPROPERTY_MEMBERSHEADER*>(at);
        EXPECT_EQ(ranges->MembersFlags, KSPROPERTY_MEMBER_RANGES);
        ASSERT_EQ(ranges->MembersSize, sizeof(KSPROPERTY_STEPPING_LONG));
        ASSERT_EQ(ranges->MembersCount, 1u);
        const auto* stepping = reinterpret_cast<const KSPROPERTY_STEPPING_LONG*>(ranges + 1);
        EXPECT_EQ(stepping->SteppingDelta, c.delta);
        EXPECT_EQ(stepping->Bounds.SignedMinimum, c.minimum);
        EXPECT_EQ(stepping->Bounds.SignedMaximum, c.maximum);
        at = reinterpret_cast<const BYTE*>(stepping + 1);
        const auto* values = reinterpret_cast<const KSPROPERTY_MEMBERSHEADER*>(at);
        EXPECT_EQ(values->MembersFlags, KSPROPERTY_MEMBER_VALUES);
        EXPECT_EQ(values->Flags, KSPROPERTY_MEMBER_FLAG_DEFAULT);
        ASSERT_EQ(values->MembersSize, 4u);
        ASSERT_EQ(values->MembersCount, 4u);
        const auto* list = reinterpret_cast<const LONG*>(values + 1);
        EXPECT_EQ(list[0], c.fallback);
        EXPECT_EQ(list[1], static_cast<LONG>(c.delta));
        EXPECT_EQ(list[3], c.minimum);
    }
}

}  // namespace
