// LumacordCap loaded on the simulated bridge: the streams it offers, the
// filters it registers, state changes and reads through the stream client,
// power changes and an unplug mid-stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "Pins.h"
#include "Properties.h"
#include "kernel/stream_client.h"
#include "kernel/virtual_time.h"
#include "lumacord/testing/UsbBridge.h"
#include "win32/registry.h"

namespace {

using lumacord::testing::BridgeTest;

class StartupTest : public BridgeTest {
protected:
    void TearDown() override
    {
        Stop();
        BridgeTest::TearDown();
    }
    // The first range of `stream` with this subtype and size, as a format.
    std::vector<BYTE> Format(ULONG stream, DWORD fourcc, LONG width, LONG height)
    {
        for (const KSDATARANGE* r : Device().Ranges(stream)) {
            const auto* v = reinterpret_cast<const KS_DATARANGE_VIDEO*>(r);
            if (r->FormatSize != sizeof(KS_DATARANGE_VIDEO) || v->VideoInfoHeader.bmiHeader.biCompression != fourcc) continue;
            std::vector<BYTE> format;
            if (Device().DataIntersection(stream, *r, &format) != STATUS_SUCCESS) continue;
            auto* f = reinterpret_cast<KS_DATAFORMAT_VIDEOINFOHEADER*>(format.data());
            if (width < f->VideoInfoHeader.bmiHeader.biWidth && width < v->ConfigCaps.MinOutputSize.cx) continue;
            if (width > v->ConfigCaps.MaxOutputSize.cx || height > v->ConfigCaps.MaxOutputSize.cy) continue;
            KS_BITMAPINFOHEADER& bmi = f->VideoInfoHeader.bmiHeader;
            bmi.biWidth = width;
            bmi.biHeight = height;
            bmi.biSizeImage = width * height * bmi.biBitCount / 8;
            f->DataFormat.SampleSize = bmi.biSizeImage;
            return format;
        }
        return {};
    }
    ULONG StreamNamed(const GUID& name)
    {
        for (ULONG i = 0; i < Device().StreamCount(); ++i) {
            if (std::memcmp(Device().Info(i).Name, &name, sizeof name) == 0) return i;
        }
        return ~0u;
    }
};

TEST_F(StartupTest, OffersItsStreamsAndRegistersItsFilters)
{
    SetParameter("PreviewEnable", {1});
    const std::size_t before = kernel::stream::RegisteredFilters().size();  // the process's list
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    // Capture, still, preview, analog in (a crossbar input is described),
    // audio, raw; no VBI without a tuner.
    const GUID* expected[] = {&PINNAME_VIDEO_CAPTURE, &PINNAME_VIDEO_STILL, &PINNAME_VIDEO_PREVIEW,
                              &PINNAME_VIDEO_ANALOGVIDEOIN};
    ASSERT_EQ(Device().StreamCount(), 6u);
    for (ULONG i = 0; i < 4; ++i) EXPECT_EQ(std::memcmp(Device().Info(i).Name, expected[i], sizeof(GUID)), 0) << i;
    EXPECT_EQ(Device().Info(3).DataFlow, KSPIN_DATAFLOW_IN);
    const auto all = kernel::stream::RegisteredFilters();
    ASSERT_EQ(all.size(), before + 2);
    const std::vector<kernel::stream::RegisteredFilter> filters(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    EXPECT_EQ(std::memcmp(&filters[0].category, &KSCATEGORY_CROSSBAR, sizeof(GUID)), 0);
    EXPECT_EQ(std::memcmp(&filters[1].category, &KSCATEGORY_CAPTURE, sizeof(GUID)), 0);
    ASSERT_EQ(filters[1].pinDirections.size(), 6u);
    EXPECT_FALSE(filters[1].pinDirections[3]);  // the analog-in pin is an input
    EXPECT_EQ(std::memcmp(&filters[1].mediums[3].Set, &Device().Info(3).Mediums[0].Set, sizeof(GUID)), 0);
}

// A read while stopped comes back at once; pause answers "no data" with
// the state; reads queued while running are cancelled by stop.
TEST_F(StartupTest, StreamStatesAndReads)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    const std::vector<BYTE> format = Format(0, MAKEFOURCC('I', '4', '2', '0'), 320, 240);
    ASSERT_FALSE(format.empty());
    auto pin = Device().Open(0, format);
    ASSERT_NE(pin, nullptr);
    auto early = pin->QueueRead(320 * 240 * 3 / 2);
    kernel::Settle();
    auto done = pin->TakeCompleted();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]->status, STATUS_SUCCESS);
    EXPECT_EQ(done[0]->header.DataUsed, 0u);
    ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    KSSTATE state = KSSTATE_STOP;
    EXPECT_EQ(pin->GetState(&state), STATUS_NO_DATA_DETECTED);
    EXPECT_EQ(state, KSSTATE_PAUSE);
    for (int i = 0; i < 3; ++i) pin->QueueRead(320 * 240 * 3 / 2);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_TRUE(Bridge().Powered());
    kernel::Advance(400);
    done = pin->TakeCompleted();
    ASSERT_EQ(done.size(), 3u);
    for (const auto& read : done) {
        EXPECT_EQ(read->status, STATUS_SUCCESS);
        EXPECT_EQ(read->header.DataUsed, 320u * 240 * 3 / 2);
    }
    for (int i = 0; i < 2; ++i) pin->QueueRead(320 * 240 * 3 / 2);
    ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    done = pin->TakeCompleted();
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0]->status, STATUS_CANCELLED);
    EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
}

// Pulled out mid-stream: the reads held come back, nothing is left
// behind when the device goes and the driver unloads.
TEST_F(StartupTest, UnplugMidStreamLeavesNothingBehind)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    auto pin = Device().Open(0, Format(0, MAKEFOURCC('I', '4', '2', '0'), 320, 240));
    ASSERT_NE(pin, nullptr);
    ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    for (int i = 0; i < 4; ++i) pin->QueueRead(320 * 240 * 3 / 2);
    kernel::Advance(300);
    for (int i = 0; i < 4; ++i) pin->QueueRead(320 * 240 * 3 / 2);
    Node().SurpriseRemoval();
    Port().Unplug();
    kernel::Advance(1000);
    EXPECT_EQ(pin->Pending(), 0u);
    pin.reset();
    Stop();
}

// The device powered down and up again: the streams that ran run again.
TEST_F(StartupTest, PowerCycleResumesTheStream)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    auto pin = Device().Open(0, Format(0, MAKEFOURCC('I', '4', '2', '0'), 176, 144));
    ASSERT_NE(pin, nullptr);
    ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(Node().SetPower(PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_FALSE(Bridge().Powered());
    ASSERT_EQ(Node().SetPower(PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_TRUE(Bridge().Powered());
    for (int i = 0; i < 3; ++i) pin->QueueRead(176 * 144 * 3 / 2);
    kernel::Advance(400);
    const auto done = pin->TakeCompleted();
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(done[2]->header.DataUsed, 176u * 144 * 3 / 2);
}

// A stream stopped while the device is powered down stays stopped when the
// power comes back (the bridge sends it nothing), its close leaves the chip
// idle, and the same pin opened again and run gets its frames.
TEST_F(StartupTest, AStreamStoppedWhilePoweredDownStaysStoppedAndRunsAgainLater)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    const std::vector<BYTE> format = Format(0, MAKEFOURCC('I', '4', '2', '0'), 176, 144);
    ASSERT_FALSE(format.empty());
    auto pin = Device().Open(0, format);
    ASSERT_NE(pin, nullptr);
    ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    kernel::Advance(200);
    ASSERT_EQ(Node().SetPower(PowerDeviceD3), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    ASSERT_EQ(Node().SetPower(PowerDeviceD0), STATUS_SUCCESS);
    const std::size_t sentBefore = Bridge().SentFrames().size();
    kernel::Advance(500);
    EXPECT_EQ(Bridge().SentFrames().size(), sentBefore);  // no video for a stopped pin
    EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
    pin.reset();

    pin = Device().Open(0, format);
    ASSERT_NE(pin, nullptr);
    ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    for (int i = 0; i < 3; ++i) pin->QueueRead(176 * 144 * 3 / 2);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    kernel::Advance(500);
    const auto done = pin->TakeCompleted();
    ASSERT_EQ(done.size(), 3u);
    for (const auto& read : done) {
        EXPECT_EQ(read->status, STATUS_SUCCESS);
        EXPECT_EQ(read->header.DataUsed, 176u * 144 * 3 / 2);
    }
    EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
}

// A queued read the client cancels comes back at once, cancelled and
// empty, and only that one; reads the driver holds past their time-out
// (here: queued while paused, nothing fills them) come back cancelled when
// it runs out, not before.
TEST_F(StartupTest, QueuedReadsComeBackCancelledByTheirCancelOrTheirTimeOut)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    auto pin = Device().Open(0, Format(0, MAKEFOURCC('I', '4', '2', '0'), 176, 144));
    ASSERT_NE(pin, nullptr);
    ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    auto first = pin->QueueRead(176 * 144 * 3 / 2);
    auto second = pin->QueueRead(176 * 144 * 3 / 2);
    auto third = pin->QueueRead(176 * 144 * 3 / 2);
    ASSERT_TRUE(pin->Cancel(second));
    auto done = pin->TakeCompleted();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0], second);
    EXPECT_EQ(done[0]->status, STATUS_CANCELLED);
    EXPECT_EQ(done[0]->header.DataUsed, 0u);
    EXPECT_EQ(pin->Pending(), 2u);

    kernel::Advance(kStreamClassDefaultTimeoutSeconds * 1000 - 1500);
    EXPECT_EQ(pin->Pending(), 2u);
    kernel::Advance(2500);
    done = pin->TakeCompleted();
    ASSERT_EQ(done.size(), 2u);
    for (const auto& read : done) {
        EXPECT_EQ(read->status, STATUS_CANCELLED);
        EXPECT_EQ(read->header.DataUsed, 0u);
    }
    EXPECT_EQ(pin->Pending(), 0u);
    EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
}

// Run with every streaming alternate setting refused by the bus: the
// chip's video start fails and the state change says so; once the bus
// takes them again the stream runs.
TEST_F(StartupTest, AVideoStartTheChipFailsFailsTheRun)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    auto pin = Device().Open(0, Format(0, MAKEFOURCC('I', '4', '2', '0'), 176, 144));
    ASSERT_NE(pin, nullptr);
    const auto alternates = static_cast<UCHAR>(options_.videoPacketSizes.size());
    for (UCHAR a = 1; a < alternates; ++a) Port().RefuseAlternate(0, a);
    ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    EXPECT_EQ(pin->SetState(KSSTATE_RUN), STATUS_IO_DEVICE_ERROR);
    ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);

    for (UCHAR a = 1; a < alternates; ++a) Port().RefuseAlternate(0, a, false);
    ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    for (int i = 0; i < 2; ++i) pin->QueueRead(176 * 144 * 3 / 2);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    kernel::Advance(400);
    EXPECT_EQ(pin->TakeCompleted().size(), 2u);
    EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
}

// Video flowing for the preview while the capture pin is paused: the
// capture's queued reads are not filled until it runs.
TEST_F(StartupTest, NoBufferIsFilledForAStreamThatDoesNotRun)
{
    SetParameter("PreviewEnable", {1});
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    const ULONG preview = StreamNamed(PINNAME_VIDEO_PREVIEW);
    ASSERT_NE(preview, ~0u);
    auto capture = Device().Open(0, Format(0, MAKEFOURCC('I', '4', '2', '0'), 320, 240));
    ASSERT_NE(capture, nullptr);
    auto previewPin = Device().Open(preview, Format(preview, MAKEFOURCC('Y', 'U', 'Y', '2'), 320, 240));
    ASSERT_NE(previewPin, nullptr);
    ASSERT_EQ(capture->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    for (int i = 0; i < 3; ++i) capture->QueueRead(320 * 240 * 3 / 2);
    ASSERT_EQ(previewPin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(previewPin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    for (int i = 0; i < 3; ++i) previewPin->QueueRead(320 * 240 * 2);
    kernel::Advance(400);
    EXPECT_EQ(previewPin->TakeCompleted().size(), 3u);  // frames were coming
    EXPECT_TRUE(capture->TakeCompleted().empty());
    EXPECT_EQ(capture->Pending(), 3u);
    ASSERT_EQ(capture->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    kernel::Advance(400);
    EXPECT_EQ(capture->TakeCompleted().size(), 3u);
    EXPECT_EQ(capture->Close(), STATUS_SUCCESS);
    EXPECT_EQ(previewPin->Close(), STATUS_SUCCESS);
}

// A power-up whose chip start fails (the device's Parameters key is gone)
// is a failure, and the stream stays suspended; once the key is back the
// next power-up succeeds and the stream runs again.
TEST_F(StartupTest, APowerUpWhoseChipStartFailsIsAFailure)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    auto pin = Device().Open(0, Format(0, MAKEFOURCC('I', '4', '2', '0'), 176, 144));
    ASSERT_NE(pin, nullptr);
    ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(Node().SetPower(PowerDeviceD3), STATUS_SUCCESS);
    const std::string parameters = lumacord::setup::DeviceKeyPath(options_.vendorId, options_.productId) + "Parameters";
    ASSERT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, parameters.c_str()), ERROR_SUCCESS);
    EXPECT_EQ(Node().SetPower(PowerDeviceD0), STATUS_IO_DEVICE_ERROR);
    for (int i = 0; i < 2; ++i) pin->QueueRead(176 * 144 * 3 / 2);
    kernel::Advance(400);
    EXPECT_FALSE(Bridge().Powered());
    EXPECT_TRUE(pin->TakeCompleted().empty());

    ASSERT_TRUE(lumacord::setup::InstallDevice(options_.vendorId, options_.productId, parameters_, true));
    ASSERT_EQ(Node().SetPower(PowerDeviceD0), STATUS_SUCCESS);
    kernel::Advance(400);
    EXPECT_TRUE(Bridge().Powered());
    EXPECT_EQ(pin->TakeCompleted().size(), 2u);
    EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
}

// Powered down while running with reads queued: every read the stream held
// comes back cancelled at once.
TEST_F(StartupTest, APowerDownHandsBackTheQueuedReads)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    auto pin = Device().Open(0, Format(0, MAKEFOURCC('I', '4', '2', '0'), 176, 144));
    ASSERT_NE(pin, nullptr);
    ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    kernel::Advance(200);
    for (int i = 0; i < 4; ++i) pin->QueueRead(176 * 144 * 3 / 2);
    ASSERT_EQ(Node().SetPower(PowerDeviceD3), STATUS_SUCCESS);
    const auto done = pin->TakeCompleted();
    ASSERT_EQ(done.size(), 4u);
    for (const auto& read : done) EXPECT_EQ(read->status, STATUS_CANCELLED);
    EXPECT_EQ(pin->Pending(), 0u);
    EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
}

// The system's version string, as the first Windows 98 release and its
// successors leave it (empty: none).
void SetWindowsVersion(const std::u16string& version)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion", 0, nullptr,
                              REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    if (version.empty()) {
        RegDeleteValueW(key, u"VersionNumber");
    } else {
        RegSetValueExW(key, u"VersionNumber", 0, REG_SZ, reinterpret_cast<const BYTE*>(version.c_str()),
                       static_cast<DWORD>((version.size() + 1) * sizeof(char16_t)));
    }
    RegCloseKey(key);
}

// Every medium of the capture filter carries one instance id: 0 on the
// first Windows 98 release, else a number of the adapter's own that no
// other adapter shares.
TEST_F(StartupTest, MediumIdsAreZeroOnlyOnTheFirstWindows98Release)
{
    struct Case {
        std::u16string version;
        bool zero;
    } cases[] = {{u"4.10.1998", true}, {u"4.10.2222", false}, {u"", false}, {u"4.90.3000", false}};
    std::vector<ULONG> ids;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.version.begin(), c.version.end()));
        SetWindowsVersion(c.version);
        const std::size_t before = kernel::stream::RegisteredFilters().size();
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        const auto all = kernel::stream::RegisteredFilters();
        ASSERT_GT(all.size(), before);
        const auto& capture = all.back();
        ASSERT_EQ(std::memcmp(&capture.category, &KSCATEGORY_CAPTURE, sizeof(GUID)), 0);
        ASSERT_FALSE(capture.mediums.empty());
        for (const KSPIN_MEDIUM& m : capture.mediums) EXPECT_EQ(m.Id, capture.mediums[0].Id);
        EXPECT_EQ(capture.mediums[0].Id == 0, c.zero);
        if (!c.zero) ids.push_back(capture.mediums[0].Id);
        Stop();
    }
    SetWindowsVersion(u"");
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

// Pulled out while capture, audio and raw data all stream: every read
// comes back, and nothing of the chip (transfers, rings, threads, pool) is
// left once the device and the driver are gone.
TEST_F(StartupTest, UnplugWithEveryStreamRunningLeavesNothingBehind)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    std::vector<std::unique_ptr<kernel::StreamPin>> pins;
    auto capture = Device().Open(0, Format(0, MAKEFOURCC('I', '4', '2', '0'), 320, 240));
    ASSERT_NE(capture, nullptr);
    for (ULONG i = 0; i < Device().StreamCount(); ++i) {
        const GUID& name = *reinterpret_cast<const GUID*>(Device().Info(i).Name);
        if (std::memcmp(&name, &PINNAME_VIDEO_CAPTURE, sizeof(GUID)) == 0) continue;
        if (std::memcmp(&name, &PINNAME_VIDEO_STILL, sizeof(GUID)) == 0) continue;
        if (std::memcmp(&name, &PINNAME_VIDEO_ANALOGVIDEOIN, sizeof(GUID)) == 0) continue;
        if (std::memcmp(&name, &PINNAME_VIDEO_PREVIEW, sizeof(GUID)) == 0) continue;
        // Audio and raw: their first range as the format.
        // (the audio pin answers only a buffer of its format's exact size)
        std::vector<BYTE> format;
        const KSDATARANGE& range = *Device().Ranges(i)[0];
        if (Device().DataIntersection(i, range, &format) != STATUS_SUCCESS) {
            ULONG size = 0;
            Device().DataIntersection(i, range, &format, 0, &size);
            ASSERT_EQ(Device().DataIntersection(i, range, &format, size), STATUS_SUCCESS);
        }
        auto pin = Device().Open(i, format);
        if (pin != nullptr) pins.push_back(std::move(pin));
    }
    ASSERT_EQ(pins.size(), 2u);  // audio and raw
    pins.push_back(std::move(capture));
    for (auto& pin : pins) {
        ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
        ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        for (int i = 0; i < 4; ++i) pin->QueueRead(320 * 240 * 3 / 2);
    }
    Bridge().QueueBulk(std::vector<std::uint8_t>(4096, 0x5A));
    kernel::Advance(300);
    EXPECT_FALSE(pins.back()->TakeCompleted().empty());  // frames were flowing
    EXPECT_EQ(Bridge().Register(50) & 0x03, 0x03);       // and audio and bulk were on
    Node().SurpriseRemoval();
    Port().Unplug();
    kernel::Advance(1000);
    for (auto& pin : pins) EXPECT_EQ(pin->Pending(), 0u);
    pins.clear();
    Stop();
}

// A tuner parameter set (NTSC M, its module at 0xC2) for the cases below.
std::vector<std::uint8_t> TunerParameters()
{
    std::vector<std::uint8_t> d(35);
    auto put = [&](std::size_t at, std::uint32_t v) {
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
    d[29] = 0xA0;
    d[30] = 0x90;
    d[31] = 0x30;
    d[32] = 0xA4;
    d[33] = 1;
    d[34] = 20;
    return d;
}

// The streams, the device's property sets and the filter's categories
// follow what the device has: the analog-in pin and the crossbar's set and
// category only with a crossbar input, the tuner's two sets and category
// only with a tuner, VBI only with a tuner on a model that has it, audio and
// raw only on a model with those pipes. A set or category is never offered
// in place of another that is missing.
TEST_F(StartupTest, StreamsSetsAndCategoriesFollowWhatTheDeviceHas)
{
    struct Case {
        const char* what;
        bool generic, crossbar, tuner, preview;
        std::vector<GUID> streams;
        std::vector<GUID> sets;  // after the five every device has
        std::vector<GUID> categories;  // after video, capture and still
    } cases[] = {
        {"no crossbar", false, false, false, false,
         {PINNAME_VIDEO_CAPTURE, PINNAME_VIDEO_STILL, PINNAME_BRIDGE_AUDIO, PINNAME_BRIDGE_RAW},
         {PROPSETID_VIDCAP_VIDEODECODER},
         {}},
        {"crossbar", false, true, false, false,
         {PINNAME_VIDEO_CAPTURE, PINNAME_VIDEO_STILL, PINNAME_VIDEO_ANALOGVIDEOIN, PINNAME_BRIDGE_AUDIO, PINNAME_BRIDGE_RAW},
         {PROPSETID_VIDCAP_VIDEODECODER, PROPSETID_VIDCAP_CROSSBAR},
         {KSCATEGORY_CROSSBAR}},
        {"crossbar and preview", false, true, false, true,
         {PINNAME_VIDEO_CAPTURE, PINNAME_VIDEO_STILL, PINNAME_VIDEO_PREVIEW, PINNAME_VIDEO_ANALOGVIDEOIN,
          PINNAME_BRIDGE_AUDIO, PINNAME_BRIDGE_RAW},
         {PROPSETID_VIDCAP_VIDEODECODER, PROPSETID_VIDCAP_CROSSBAR},
         {KSCATEGORY_CROSSBAR}},
        {"tuner, 2204", false, true, true, false,
         {PINNAME_VIDEO_CAPTURE, PINNAME_VIDEO_STILL, PINNAME_VIDEO_ANALOGVIDEOIN, PINNAME_BRIDGE_AUDIO, PINNAME_BRIDGE_RAW},
         {PROPSETID_VIDCAP_VIDEODECODER, PROPSETID_VIDCAP_CROSSBAR, PROPSETID_TUNER, PROPSETID_BRIDGE_RESERVED2},
         {KSCATEGORY_CROSSBAR, KSCATEGORY_TVTUNER}},
        {"tuner, generic", true, true, true, false,
         {PINNAME_VIDEO_CAPTURE, PINNAME_VIDEO_STILL, PINNAME_VIDEO_ANALOGVIDEOIN, PINNAME_VIDEO_VBI},
         {PROPSETID_VIDCAP_VIDEODECODER, PROPSETID_VIDCAP_CROSSBAR, PROPSETID_TUNER, PROPSETID_BRIDGE_RESERVED2},
         {KSCATEGORY_CROSSBAR, KSCATEGORY_TVTUNER}},
    };
    const GUID everySet[] = {PROPSETID_VIDCAP_VIDEOPROCAMP, PROPSETID_VIDCAP_CAMERACONTROL, PROPSETID_VIDCAP_VIDEOCONTROL,
                             PROPSETID_BRIDGE_RESERVED1, PROPSETID_BRIDGE_DEVICE};
    const GUID everyCategory[] = {KSCATEGORY_VIDEO, KSCATEGORY_CAPTURE, PINNAME_VIDEO_STILL};
    auto same = [](const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        parameters_ = lumacord::setup::DefaultParameters(c.generic ? 0x1234 : 0x2204);
        options_.model = c.generic ? devices::lumacord::ChipModel::Generic : devices::lumacord::ChipModel::K2204;
        if (c.generic) {
            RemoveParameter("ActivateAudio");
            RemoveParameter("ActivateBulk");
        }
        if (!c.crossbar) RemoveParameter("VideoInput0");
        if (c.tuner) {
            SetParameter("VideoInput1", {1, 0, 0, 0, 1, 0x02, 0xC2});  // the tuner's video
            SetParameter("AudioInput0", {0, 0x10, 0, 0, 1, 0, 0, 0});    // the tuner's sound
            SetParameter("TunerParams0", TunerParameters());
        }
        if (c.preview) SetParameter("PreviewEnable", {1});
        ASSERT_TRUE(PlugBridge());
        if (c.tuner) Bridge().AddI2cDevice(0xC2, std::make_unique<devices::lumacord::PllModule>());
        const std::size_t filtersBefore = kernel::stream::RegisteredFilters().size();
        ASSERT_EQ(StartVideoDriver(), STATUS_SUCCESS);

        ASSERT_EQ(Device().StreamCount(), c.streams.size());
        for (ULONG i = 0; i < Device().StreamCount(); ++i) {
            EXPECT_TRUE(same(*reinterpret_cast<const GUID*>(Device().Info(i).Name), c.streams[i])) << "stream " << i;
        }
        const HW_STREAM_HEADER& header = Device().Header();
        std::vector<GUID> sets(std::begin(everySet), std::end(everySet));
        sets.insert(sets.end(), c.sets.begin(), c.sets.end());
        ASSERT_EQ(header.NumDevPropArrayEntries, sets.size());
        for (ULONG i = 0; i < header.NumDevPropArrayEntries; ++i) {
            EXPECT_TRUE(same(*header.DevicePropertiesArray[i].Set, sets[i])) << "set " << i;
        }
        std::vector<GUID> categories(std::begin(everyCategory), std::end(everyCategory));
        categories.insert(categories.end(), c.categories.begin(), c.categories.end());
        ASSERT_NE(header.Topology, nullptr);
        ASSERT_EQ(header.Topology->CategoriesCount, categories.size());
        for (ULONG i = 0; i < header.Topology->CategoriesCount; ++i) {
            EXPECT_TRUE(same(header.Topology->Categories[i], categories[i])) << "category " << i;
        }
        // The capture filter's mediums: the analog-in pin's is the bridge's
        // own, an input; every other is the standard one, an output.
        const auto all = kernel::stream::RegisteredFilters();
        ASSERT_GT(all.size(), filtersBefore);
        const auto& capture = all.back();
        ASSERT_EQ(capture.mediums.size(), c.streams.size());
        for (std::size_t i = 0; i < c.streams.size(); ++i) {
            const bool analogIn = same(c.streams[i], PINNAME_VIDEO_ANALOGVIDEOIN);
            EXPECT_TRUE(same(capture.mediums[i].Set, analogIn ? MEDIUM_BRIDGE_ANALOGVIDEO : GUID_NULL)) << i;
            EXPECT_EQ(capture.pinDirections[i] != FALSE, !analogIn) << i;
        }
        Stop();
    }
}

}  // namespace
