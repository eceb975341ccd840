// LumacordCap loaded on the simulated bridge: the streams it offers, the
// filters it registers, state changes and reads through the stream client,
// power changes and an unplug mid-stream.
#include <gtest/gtest.h>

#include <cstring>

#include "kernel/stream_client.h"
#include "kernel/virtual_time.h"
#include "lumacord/testing/UsbBridge.h"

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

}  // namespace
