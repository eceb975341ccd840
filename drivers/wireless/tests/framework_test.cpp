// The driver's camera framework through the whole stack: start-up on the
// simulated bridge, pipes and bandwidth, reads filled from isochronous
// packets, the engine's handling of bad packets, stalls, cancels and
// time-outs, and removal mid-stream. All on virtual time.
#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "devices/wireless_frames.h"
#include "kernel/system.h"
#include "kernel/virtual_time.h"
#include "sim_bridge.h"

namespace {

using devices::Bytes;
using devices::WirelessFrameKind;
using devices::WirelessFrameOptions;
using devices::WirelessSensor;

const GUID kI420 = KsFourccSubtype(MAKEFOURCC('I', '4', '2', '0'));

// I420 of a YUY2 picture: each pair's U and V the average of the pair in a
// row and the row below.
Bytes I420Of(const Bytes& yuy2, int width, int height)
{
    Bytes out(static_cast<std::size_t>(width * height * 3 / 2));
    BYTE* y = out.data();
    BYTE* u = y + width * height;
    BYTE* v = u + (width / 2) * (height / 2);
    for (int row = 0; row < height; ++row) {
        for (int x = 0; x < width; ++x) y[row * width + x] = yuy2[static_cast<std::size_t>((row * width + x) * 2)];
    }
    for (int row = 0; row + 1 < height; row += 2) {
        for (int pair = 0; pair < width / 2; ++pair) {
            const std::size_t a = static_cast<std::size_t>((row * width / 2 + pair) * 4);
            const std::size_t b = a + static_cast<std::size_t>(width * 2);
            u[row / 2 * (width / 2) + pair] = static_cast<BYTE>((yuy2[a + 1] + yuy2[b + 1]) >> 1);
            v[row / 2 * (width / 2) + pair] = static_cast<BYTE>((yuy2[a + 3] + yuy2[b + 3]) >> 1);
        }
    }
    return out;
}

class Framework : public wireless_testing::WirelessDriverTest {
protected:
    static constexpr int kWidth = 320;
    static constexpr int kHeight = 240;

    WirelessFrameOptions Raw() const
    {
        WirelessFrameOptions options;
        options.kind = WirelessFrameKind::Yuy2;
        options.width = kWidth;
        options.height = kHeight;
        return options;
    }

    // The I420 picture a read must hold for frame `n` of the raw stream.
    Bytes Expected(std::uint64_t n) const
    {
        return I420Of(devices::PictureToYuy2(devices::WirelessPicture(Raw(), n)), kWidth, kHeight);
    }

    // Opens the capture pin on I420 320 x 240 with `reads` reads and runs it.
    void OpenAndRun(int reads)
    {
        pin_ = stream_->Open(0, Format(0, kI420, kWidth, kHeight));
        ASSERT_NE(pin_, nullptr);
        ASSERT_EQ(pin_->IndicateMasterClock(&clock_), STATUS_SUCCESS);
        // Reads wait from pause on (a stopped pin answers them at once).
        ASSERT_EQ(pin_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
        for (int i = 0; i < reads; ++i) pin_->QueueRead(kWidth * kHeight * 3 / 2);
        clock_.Run();
        ASSERT_EQ(pin_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    }

    // The frame number each completed read holds (-1 for one that matches
    // none of the first `frames` frames).
    std::vector<int> FramesOf(const std::vector<std::shared_ptr<kernel::StreamRead>>& reads, int frames)
    {
        std::vector<Bytes> expected;
        for (int n = 0; n < frames; ++n) expected.push_back(Expected(static_cast<std::uint64_t>(n)));
        std::vector<int> found;
        for (const auto& read : reads) {
            int match = -1;
            const Bytes got(read->data.begin(), read->data.begin() + read->header.DataUsed);
            for (int n = 0; n < frames && match < 0; ++n) {
                if (got == expected[static_cast<std::size_t>(n)]) match = n;
            }
            found.push_back(match);
        }
        return found;
    }

    void TearDown() override
    {
        pin_.reset();
        WirelessDriverTest::TearDown();
    }

    std::unique_ptr<kernel::StreamPin> pin_;
    kernel::MasterClock clock_;
};

// The bridge's answer to request 0xAC picks the transfer mode: a stall or
// 0 the wide transfers (and the wide pin set), anything else the narrow
// ones. The answer is asked at start-up and again by the camera layer.
TEST_F(Framework, StartUpAsksTheTransferModeAndOffersItsPins)
{
    struct Case {
        std::optional<std::uint8_t> answer;
        std::size_t captureRanges;
    } cases[] = {{0, 19}, {std::nullopt, 19}, {1, 9}};
    for (const Case& c : cases) {
        devices::WirelessBridgeOptions options;
        options.transferModeAnswer = c.answer;
        Plug(options, WirelessSensor::OV9650);
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        EXPECT_EQ(stream_->StreamCount(), 2u);
        EXPECT_EQ(stream_->Ranges(0).size(), c.captureRanges);
        EXPECT_EQ(*stream_->Info(1).Name, PINNAME_VIDEO_STILL);
        int asked = 0;
        for (const auto& record : port_->ControlLog()) asked += record.setup.bRequest == 0xAC ? 1 : 0;
        EXPECT_EQ(asked, 2);
        Unload();
    }
}

// Bandwidth: the widest alternate setting the bus accepts, from 7 down; none
// accepted fails the open; closing gives it back.
TEST_F(Framework, BandwidthFallsBackFromSettingSevenDown)
{
    Plug();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    port_->RefuseAlternate(0, 7);
    port_->RefuseAlternate(0, 6);
    auto pin = stream_->Open(0, Format(0, kI420, kWidth, kHeight));
    ASSERT_NE(pin, nullptr);
    EXPECT_EQ(port_->SelectedAlternate(0), 5);
    EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
    EXPECT_EQ(port_->SelectedAlternate(0), 0);
    pin.reset();

    for (UCHAR setting = 1; setting <= 5; ++setting) port_->RefuseAlternate(0, setting);
    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_EQ(stream_->Open(0, Format(0, kI420, kWidth, kHeight), &status), nullptr);
    EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
}

// Frames of 151 packets each come together in the reads whole and in order,
// time-stamped on the master clock.
TEST_F(Framework, FramesAssembledAcrossPacketsArriveWholeAndInOrder)
{
    Plug();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    devices::StreamWirelessFrames(*bridge_, Raw(), 33);
    OpenAndRun(6);
    kernel::Advance(1200);
    const auto reads = pin_->TakeCompleted();
    ASSERT_GE(reads.size(), 5u);
    for (const auto& read : reads) {
        EXPECT_EQ(read->status, STATUS_SUCCESS);
        EXPECT_EQ(read->header.DataUsed, static_cast<ULONG>(kWidth * kHeight * 3 / 2));
        EXPECT_NE(read->header.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_TIMEVALID, 0u);
    }
    const std::vector<int> frames = FramesOf(reads, 12);
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i], static_cast<int>(i)) << "read " << i;
    for (std::size_t i = 1; i < reads.size(); ++i) {
        EXPECT_GT(reads[i]->header.PresentationTime.Time, reads[i - 1]->header.PresentationTime.Time);
    }
    EXPECT_EQ(pin_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(pin_->Close(), STATUS_SUCCESS);
}

// A frame with a packet the bus marks erroneous, or one cut short, is
// incomplete: it is dropped (its read comes back cancelled, with nothing)
// and the next whole frame goes to the next read.
TEST_F(Framework, ErroneousAndShortPacketsCostTheirFrameOnly)
{
    Plug();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    const std::size_t offset = bridge_->Options().rawDataOffset;
    const Bytes whole0 = devices::WirelessFrame(Raw(), 0, offset);
    const Bytes whole1 = devices::WirelessFrame(Raw(), 1, offset);
    const Bytes whole2 = devices::WirelessFrame(Raw(), 2, offset);
    bridge_->QueueFrame(whole0);
    // Frame 1 with an erroneous packet in its middle.
    bridge_->QueueFrame(Bytes(whole1.begin(), whole1.begin() + 40000));
    bridge_->QueuePacket({Bytes(1000, 0x77), true});
    bridge_->QueueFrame(Bytes(whole1.begin() + 41000, whole1.end()));
    // Frame 2 shorter than a picture.
    bridge_->QueueFrame(Bytes(whole2.begin(), whole2.end() - 5000));
    bridge_->QueueFrame(devices::WirelessFrame(Raw(), 3, offset));
    bridge_->QueueFrame(devices::WirelessFrame(Raw(), 4, offset));
    bridge_->QueueFrame(devices::WirelessFrame(Raw(), 5, offset));  // a frame ends when the next begins
    OpenAndRun(5);
    kernel::Advance(1500);
    const auto reads = pin_->TakeCompleted();
    ASSERT_EQ(reads.size(), 5u);
    const NTSTATUS statuses[5] = {STATUS_SUCCESS, STATUS_CANCELLED, STATUS_CANCELLED, STATUS_SUCCESS, STATUS_SUCCESS};
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(reads[i]->status, statuses[i]) << i;
    EXPECT_EQ(reads[1]->header.DataUsed, 0u);
    EXPECT_EQ(FramesOf(reads, 5), (std::vector<int>{0, -1, -1, 3, 4}));
}

// The bus stalls the frame pipe: the watchdog resets the stream (pipes
// aborted and reset, capture restarted) and frames flow again.
TEST_F(Framework, WatchdogResetsAStalledStream)
{
    Plug();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    devices::StreamWirelessFrames(*bridge_, Raw(), 33);
    OpenAndRun(12);
    kernel::Advance(400);
    const std::size_t before = pin_->TakeCompleted().size();
    EXPECT_GE(before, 1u);
    port_->Inject(0x82, {usb::Injection::kStall});
    kernel::Advance(3000);
    const auto after = pin_->TakeCompleted();
    ASSERT_GE(after.size(), 3u) << "frames come again after the reset";
    for (const auto& read : after) EXPECT_EQ(read->status, STATUS_SUCCESS);
    const std::vector<int> frames = FramesOf(after, 40);
    for (int frame : frames) EXPECT_GE(frame, 0) << "only whole frames";
}

// Reads wait for frames as long as it takes (the request time-out never
// fails them); a cancelled read comes back at once with nothing; a read on
// a stopped pin completes empty; a buffer shorter than the picture is
// refused.
TEST_F(Framework, PendingReadsNeverTimeOutAndCancelAtOnce)
{
    Plug();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    pin_ = stream_->Open(0, Format(0, kI420, kWidth, kHeight));
    ASSERT_NE(pin_, nullptr);
    auto stopped = pin_->QueueRead(kWidth * kHeight * 3 / 2);
    kernel::Settle();
    ASSERT_TRUE(stopped->completed);
    EXPECT_EQ(stopped->status, STATUS_SUCCESS);
    EXPECT_EQ(stopped->header.DataUsed, 0u);
    pin_->TakeCompleted();

    ASSERT_EQ(pin_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(pin_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    auto tooShort = pin_->QueueRead(1000);
    auto first = pin_->QueueRead(kWidth * kHeight * 3 / 2);
    auto second = pin_->QueueRead(kWidth * kHeight * 3 / 2);
    kernel::Advance(30000);
    EXPECT_EQ(tooShort->status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_FALSE(first->completed);
    EXPECT_FALSE(second->completed);

    EXPECT_TRUE(pin_->Cancel(first));
    kernel::Settle();
    EXPECT_EQ(first->status, STATUS_CANCELLED);
    EXPECT_EQ(first->header.DataUsed, 0u);

    bridge_->QueueFrame(devices::WirelessFrame(Raw(), 0, bridge_->Options().rawDataOffset));
    bridge_->QueueFrame(devices::WirelessFrame(Raw(), 1, bridge_->Options().rawDataOffset));
    kernel::Advance(1000);
    EXPECT_EQ(second->status, STATUS_SUCCESS);
    EXPECT_EQ(Bytes(second->data.begin(), second->data.end()), Expected(0));
}

// The bridge is pulled out mid-stream: every read comes back, later reads
// fail at once, and the driver leaves nothing behind.
TEST_F(Framework, SurpriseRemovalMidStreamCompletesEveryReadAndLeaksNothing)
{
    Plug();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    devices::StreamWirelessFrames(*bridge_, Raw(), 33);
    OpenAndRun(8);
    kernel::Advance(450);
    ASSERT_GT(pin_->Pending(), 0u);
    EXPECT_EQ(node_->Unplug(), STATUS_SUCCESS);
    kernel::Advance(1000);
    EXPECT_EQ(pin_->Pending(), 0u);
    const auto reads = pin_->TakeCompleted();
    ASSERT_EQ(reads.size(), 8u);
    for (const auto& read : reads) {
        EXPECT_TRUE(read->status == STATUS_SUCCESS || read->status == STATUS_CANCELLED) << std::hex << read->status;
    }
    auto late = pin_->QueueRead(kWidth * kHeight * 3 / 2);
    kernel::Settle();
    EXPECT_TRUE(late->completed);
    EXPECT_NE(late->status, STATUS_SUCCESS);
    EXPECT_EQ(pin_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(pin_->Close(), STATUS_SUCCESS);
    pin_.reset();
    stream_.reset();
    node_.reset();
    EXPECT_TRUE(kernel::Outstanding(driver_->Module()).empty());
}

}  // namespace

namespace {

// Power: down to D3 the stream stops with its reads kept; back at D0 it
// resumes (through a reset) and the reads fill again. Setting the state the
// device is in changes nothing.
TEST_F(Framework, PowerDownKeepsTheReadsAndPowerUpResumesTheStream)
{
    Plug();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    devices::StreamWirelessFrames(*bridge_, Raw(), 33);
    OpenAndRun(10);
    kernel::Advance(400);
    const std::size_t before = pin_->TakeCompleted().size();
    ASSERT_GE(before, 1u);
    EXPECT_EQ(node_->SetPower(PowerDeviceD0), STATUS_SUCCESS);
    ASSERT_EQ(node_->SetPower(PowerDeviceD3), STATUS_SUCCESS);
    kernel::Advance(1000);
    EXPECT_LE(pin_->TakeCompleted().size(), 1u) << "at most the frame under way when the power went";
    EXPECT_GT(pin_->Pending(), 0u);
    ASSERT_EQ(node_->SetPower(PowerDeviceD0), STATUS_SUCCESS);
    kernel::Advance(2000);
    const auto after = pin_->TakeCompleted();
    ASSERT_GE(after.size(), 3u);
    for (int frame : FramesOf(after, 40)) EXPECT_GE(frame, 0);
}

}  // namespace
