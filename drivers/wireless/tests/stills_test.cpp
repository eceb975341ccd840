// Stills and snapshots on the simulated camera: the still button and the
// still pin, the video pin going on around a still (and when the still pin
// closes in the middle of one), and the snapshot file, read back by
// ImageMagick and never written through a link planted in its place.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include <gtest/gtest.h>

#include "camera.h"
#include "camward/command.h"
#include "convert.h"
#include "custom_property.h"
#include "devices/wireless_frames.h"
#include "kernel/system.h"
#include "kernel/virtual_time.h"
#include "sim_bridge.h"
#include "win32/paths.h"
#include "win32/registry.h"

namespace {

namespace fs = std::filesystem;
using devices::Bytes;
using devices::WirelessFrameKind;
using devices::WirelessFrameOptions;
using devices::WirelessSensor;

const GUID kYuy2 = KsFourccSubtype(MAKEFOURCC('Y', 'U', 'Y', '2'));
constexpr int kWidth = 320;
constexpr int kHeight = 240;

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class Stills : public wireless_testing::WirelessDriverTest {
protected:
    void SetUp() override
    {
        WirelessDriverTest::SetUp();
        snapshotFolder_ = *win32::MapPath("C:\\WINDOWS\\usbqn740_w");
        std::error_code ec;
        fs::remove_all(snapshotFolder_, ec);
        Plug({}, WirelessSensor::OV9650);
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        bridge_->SetBridgeRegister(0xBFC0, 0x04);  // raw YUY2
        options_.kind = WirelessFrameKind::Yuy2;
        options_.width = kWidth;
        options_.height = kHeight;
        devices::StreamWirelessFrames(*bridge_, options_, 33);
    }

    void TearDown() override
    {
        video_.reset();
        still_.reset();
        WirelessDriverTest::TearDown();
    }

    // The video pin on YUY2 and the still pin on RGB24, both running, the
    // video pin with `reads` reads.
    void OpenPins(int reads)
    {
        video_ = stream_->Open(0, Format(0, kYuy2, kWidth, kHeight));
        ASSERT_NE(video_, nullptr);
        still_ = stream_->Open(1, Format(1, KSDATAFORMAT_SUBTYPE_RGB24, kWidth, kHeight));
        ASSERT_NE(still_, nullptr);
        for (auto* pin : {video_.get(), still_.get()}) {
            ASSERT_EQ(pin->IndicateMasterClock(&clock_), STATUS_SUCCESS);
            ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
        }
        for (int i = 0; i < reads; ++i) video_->QueueRead(CamYuy2Bytes(kWidth, kHeight));
        clock_.Run();
        for (auto* pin : {video_.get(), still_.get()}) ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    }

    // The RGB24 picture (bottom row first) of raw frame n.
    Bytes Rgb24Of(std::uint64_t n) const
    {
        const Bytes frame = devices::WirelessFrame(options_, n, bridge_->Options().rawDataOffset);
        const Bytes yuy2(frame.begin() + bridge_->Options().rawDataOffset, frame.end());
        Bytes out(CamRgb24Bytes(kWidth, kHeight));
        Bytes work(CAM_WORK_BUFFER_SIZE);
        EXPECT_EQ(CamYuy2ToRgb24(work.data(), CAM_WORK_BUFFER_SIZE, out.data(), yuy2.data(), kWidth, kHeight), 1);
        return out;
    }

    // Whether `picture` is the RGB24 picture of one of the first frames.
    bool IsAFrame(const Bytes& picture, int frames = 16) const
    {
        for (int n = 0; n < frames; ++n) {
            if (picture == Rgb24Of(static_cast<std::uint64_t>(n))) return true;
        }
        return false;
    }

    // The still pin's trigger, as a capture program sends it.
    void Trigger()
    {
        KSPROPERTY_VIDEOCONTROL_MODE_S mode{};
        mode.StreamIndex = 1;
        mode.Mode = KS_VideoControlFlag_Trigger;
        ASSERT_EQ(stream_->Set(PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_MODE, &mode), STATUS_SUCCESS);
    }

    // Sensor set-ups since start (each begins with 0xB003 = 0x19).
    int SensorRestarts()
    {
        int restarts = 0;
        for (const auto& w : bridge_->Writes()) {
            restarts += w.space == devices::RegisterWrite::Space::Bridge && w.address == 0xB003 && w.value == 0x19;
        }
        return restarts;
    }

    QN_CAMERA_PROPERTY StillItem()
    {
        QN_CAMERA_PROPERTY record{};
        record.Property.Set = PROPSETID_QN_CAMERA;
        EXPECT_EQ(stream_->Get(PROPSETID_QN_CAMERA, 8, &record), STATUS_SUCCESS);
        return record;
    }

    WirelessFrameOptions options_;
    fs::path snapshotFolder_;
    kernel::MasterClock clock_;
    std::unique_ptr<kernel::StreamPin> video_;
    std::unique_ptr<kernel::StreamPin> still_;
};

// The button with both pins open: one still on the still pin (a whole frame
// in RGB24), a snapshot of a video frame in the driver's folder, the button
// status for a tool, and the video pin going on throughout.
TEST_F(Stills, ButtonTakesAStillAndASnapshotWhileVideoGoesOn)
{
    OpenPins(10);
    auto still = still_->QueueRead(CamRgb24Bytes(kWidth, kHeight));
    kernel::Advance(300);
    bridge_->PressStillButton();
    kernel::Advance(2000);

    ASSERT_TRUE(still->completed);
    ASSERT_EQ(still->status, STATUS_SUCCESS);
    ASSERT_EQ(still->header.DataUsed, CamRgb24Bytes(kWidth, kHeight));
    EXPECT_TRUE(IsAFrame(Bytes(still->data.begin(), still->data.begin() + still->header.DataUsed)));
    EXPECT_EQ(bridge_->BridgeRegister(0xBFFF), 0) << "the driver clears the button";

    const auto video = video_->TakeCompleted();
    EXPECT_GE(video.size(), 8u);
    for (const auto& read : video) EXPECT_EQ(read->status, STATUS_SUCCESS);

    const QN_CAMERA_PROPERTY first = StillItem();
    EXPECT_EQ(first.Value, 2u) << "pressed with the capture pin open";
    EXPECT_EQ(first.Operation, 2u);
    EXPECT_EQ(StillItem().Value, 0u) << "the status is read once";

    // The snapshot: header, then B G R bottom row first; ImageMagick turns
    // it upright.
    const fs::path file = snapshotFolder_ / "qnimg.raw";
    const std::string bytes = ReadFile(file);
    ASSERT_EQ(bytes.size(), 24u + CamRgb24Bytes(kWidth, kHeight));
    EXPECT_EQ(bytes.substr(0, 8), "JQRBJ457");
    EXPECT_EQ(bytes.substr(8, 8), std::string(8, '\0'));
    ULONG size[2];
    std::memcpy(size, bytes.data() + 16, sizeof size);
    EXPECT_EQ(size[0], static_cast<ULONG>(kWidth));
    EXPECT_EQ(size[1], static_cast<ULONG>(kHeight));
    const Bytes body(bytes.begin() + 24, bytes.end());
    EXPECT_TRUE(IsAFrame(body));

    const fs::path ppm = *win32::MapPath("C:\\snapshot.ppm");  // the test's own machine root
    const std::string command = "tail -c +25 '" + file.string() + "' | convert -size " + std::to_string(kWidth) + "x" +
                                std::to_string(kHeight) + " -depth 8 bgr:- -flip '" + ppm.string() + "' 2>&1";
    std::string output;
    ASSERT_EQ(camward_testing::RunCommand(command, &output), 0) << output;
    const std::string image = ReadFile(ppm);
    const std::string header = "P6\n" + std::to_string(kWidth) + " " + std::to_string(kHeight) + "\n255\n";
    ASSERT_EQ(image.substr(0, header.size()), header);
    // The PPM's top row, R G B, is the snapshot's last row, B G R.
    const std::size_t row = kWidth * 3;
    for (std::size_t x = 0; x < row; x += 3) {
        const std::size_t stored = body.size() - row + x;
        ASSERT_EQ(static_cast<BYTE>(image[header.size() + x]), body[stored + 2]) << x;
        ASSERT_EQ(static_cast<BYTE>(image[header.size() + x + 2]), body[stored]) << x;
    }
    fs::remove(ppm);
}

// A still that has begun while no still read waits loses its frames to the
// still pin; closing the still pin ends it, and the video pin gets frames
// again.
TEST_F(Stills, ClosingTheStillPinMidStillLetsVideoGoOn)
{
    OpenPins(0);
    KSPROPERTY_VIDEOCONTROL_MODE_S mode{};
    mode.StreamIndex = 1;
    mode.Mode = KS_VideoControlFlag_Trigger;
    ASSERT_EQ(stream_->Set(PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_MODE, &mode), STATUS_SUCCESS);
    kernel::Advance(300);
    ASSERT_EQ(still_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    ASSERT_EQ(still_->Close(), STATUS_SUCCESS);
    still_.reset();
    for (int i = 0; i < 5; ++i) video_->QueueRead(CamYuy2Bytes(kWidth, kHeight));
    kernel::Advance(1500);
    const auto video = video_->TakeCompleted();
    ASSERT_GE(video.size(), 4u);
    for (const auto& read : video) EXPECT_EQ(read->status, STATUS_SUCCESS);
}

// A link planted where the snapshot goes is refused, and so is a link in
// place of the driver's folder: the file they name stays as it was.
TEST_F(Stills, SnapshotNeverFollowsAPlantedLink)
{
    const fs::path victim = *win32::MapPath("C:\\victim.txt");
    const fs::path link = snapshotFolder_ / "qnimg.raw";
    struct Case {
        const char* name;
        bool linkFolder;
    } cases[] = {{"link in the folder", false}, {"link for the folder", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(snapshotFolder_, ec);
        fs::create_directories(victim.parent_path());
        {
            std::ofstream(victim, std::ios::binary) << "keep";
        }
        ASSERT_EQ(ReadFile(victim), "keep");
        const fs::path elsewhere = *win32::MapPath("C:\\elsewhere");
        fs::remove_all(elsewhere, ec);
        if (c.linkFolder) {
            fs::create_directories(elsewhere);
            fs::create_symlink(elsewhere, snapshotFolder_);
            fs::create_symlink(victim, elsewhere / "qnimg.raw");
        } else {
            fs::create_directories(snapshotFolder_);
            fs::create_symlink(victim, link);
        }
        video_ = stream_->Open(0, Format(0, kYuy2, kWidth, kHeight));
        ASSERT_NE(video_, nullptr);
        ASSERT_EQ(video_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
        for (int i = 0; i < 3; ++i) video_->QueueRead(CamYuy2Bytes(kWidth, kHeight));
        ASSERT_EQ(video_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        QN_CAMERA_PROPERTY snapshot{};
        snapshot.Property.Set = PROPSETID_QN_CAMERA;
        ASSERT_EQ(stream_->Set(PROPSETID_QN_CAMERA, 8, &snapshot), STATUS_SUCCESS);
        kernel::Advance(800);
        EXPECT_GE(video_->TakeCompleted().size(), 2u) << "the frame is still delivered";
        EXPECT_EQ(ReadFile(victim), "keep");
        EXPECT_TRUE(fs::is_symlink(c.linkFolder ? snapshotFolder_ : link));
        ASSERT_EQ(video_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
        ASSERT_EQ(video_->Close(), STATUS_SUCCESS);
        video_.reset();
        fs::remove(snapshotFolder_, ec);
        fs::remove_all(snapshotFolder_, ec);
        fs::remove_all(elsewhere, ec);
    }
    fs::remove(victim);
}

// A still read shorter than the still picture is refused at once, and the
// still pin takes the next one that fits.
TEST_F(Stills, ShortStillBufferIsRefused)
{
    OpenPins(4);
    auto tooShort = still_->QueueRead(CamRgb24Bytes(kWidth, kHeight) - 1);
    kernel::Settle();
    ASSERT_TRUE(tooShort->completed);
    EXPECT_EQ(tooShort->status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(tooShort->header.DataUsed, 0u);
    auto still = still_->QueueRead(CamRgb24Bytes(kWidth, kHeight));
    bridge_->PressStillButton();
    kernel::Advance(1500);
    ASSERT_TRUE(still->completed);
    EXPECT_EQ(still->status, STATUS_SUCCESS);
}

// A device event on the interrupt pipe costs the next two video frames.
TEST_F(Stills, DeviceEventDropsTheNextTwoFrames)
{
    OpenPins(0);
    for (int i = 0; i < 3; ++i) video_->QueueRead(CamYuy2Bytes(kWidth, kHeight));
    kernel::Advance(500);
    const auto before = video_->TakeCompleted();
    ASSERT_GE(before.size(), 1u);
    for (const auto& read : before) EXPECT_EQ(read->status, STATUS_SUCCESS);
    // Only the reads queued after the event.
    for (int i = 0; i < 6; ++i) video_->QueueRead(CamYuy2Bytes(kWidth, kHeight));
    device_->SendDeviceEvent({1, 0, 0, 0, 0, 0, 0, 0});
    kernel::Advance(1500);
    int cancelled = 0;
    for (const auto& read : video_->TakeCompleted()) cancelled += read->status == STATUS_CANCELLED ? 1 : 0;
    EXPECT_EQ(cancelled, 2);
}

// The still pin's trigger while that pin is closed takes no still: the
// video pin goes on with every frame and the sensor is left alone; the
// still stays armed for when the still pin is open.
TEST_F(Stills, TriggerWithTheStillPinClosedLeavesTheVideoAlone)
{
    video_ = stream_->Open(0, Format(0, kYuy2, kWidth, kHeight));
    ASSERT_NE(video_, nullptr);
    ASSERT_EQ(video_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(video_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    kernel::Advance(300);
    bridge_->TakeWrites();
    Trigger();
    for (int i = 0; i < 6; ++i) video_->QueueRead(CamYuy2Bytes(kWidth, kHeight));
    kernel::Advance(5000);
    const auto video = video_->TakeCompleted();
    ASSERT_EQ(video.size(), 6u);
    for (const auto& read : video) {
        EXPECT_EQ(read->status, STATUS_SUCCESS);
        EXPECT_EQ(read->header.DataUsed, CamYuy2Bytes(kWidth, kHeight));
    }
    EXPECT_EQ(SensorRestarts(), 0);

    still_ = stream_->Open(1, Format(1, KSDATAFORMAT_SUBTYPE_RGB24, kWidth, kHeight));
    ASSERT_NE(still_, nullptr);
    ASSERT_EQ(still_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(still_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    auto still = still_->QueueRead(CamRgb24Bytes(kWidth, kHeight));
    for (int i = 0; i < 3; ++i) video_->QueueRead(CamYuy2Bytes(kWidth, kHeight));
    Trigger();
    kernel::Advance(1500);
    ASSERT_TRUE(still->completed) << "still armed";
    EXPECT_EQ(still->status, STATUS_SUCCESS);
    EXPECT_TRUE(IsAFrame(Bytes(still->data.begin(), still->data.begin() + still->header.DataUsed), 80));
}

// A still begun while no still read waits: each still frame that finds no
// read counts as a failed still frame, so after sixteen the still is given
// up and the video pin gets its frames again; the next still is taken.
TEST_F(Stills, AStillWithNoStillReadIsGivenUpAndVideoGoesOn)
{
    OpenPins(0);
    kernel::Advance(300);
    Trigger();
    for (int i = 0; i < 5; ++i) video_->QueueRead(CamYuy2Bytes(kWidth, kHeight));
    kernel::Advance(5000);
    const auto video = video_->TakeCompleted();
    ASSERT_EQ(video.size(), 5u);
    for (const auto& read : video) EXPECT_EQ(read->status, STATUS_SUCCESS);

    auto still = still_->QueueRead(CamRgb24Bytes(kWidth, kHeight));
    Trigger();
    kernel::Advance(1500);
    ASSERT_TRUE(still->completed) << "armed again";
    EXPECT_EQ(still->status, STATUS_SUCCESS);
}

// The interrupt pipe's read is sent again after every event, and after a
// transfer the pipe failed or stalled as well: each of three events costs
// its two frames, the fault before the second one included.
TEST_F(Stills, DeviceEventsOutliveAFailedInterruptTransfer)
{
    struct Case {
        const char* name;
        usb::Injection fault;
    } cases[] = {{"error", {usb::Injection::kError}}, {"stall", {usb::Injection::kStall}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plug({}, WirelessSensor::OV9650);
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        bridge_->SetBridgeRegister(0xBFC0, 0x04);
        devices::StreamWirelessFrames(*bridge_, options_, 33);
        OpenPins(0);
        for (int i = 0; i < 3; ++i) video_->QueueRead(CamYuy2Bytes(kWidth, kHeight));
        kernel::Advance(500);
        ASSERT_GE(video_->TakeCompleted().size(), 1u);
        // The read sent again after the first event is the one that fails.
        port_->Inject(0x81, c.fault);
        for (int event = 0; event < 3; ++event) {
            SCOPED_TRACE(event);
            for (int i = 0; i < 6; ++i) video_->QueueRead(CamYuy2Bytes(kWidth, kHeight));
            device_->SendDeviceEvent({1, 0, 0, 0, 0, 0, 0, 0});
            kernel::Advance(1500);
            int cancelled = 0;
            for (const auto& read : video_->TakeCompleted()) cancelled += read->status == STATUS_CANCELLED ? 1 : 0;
            EXPECT_EQ(cancelled, 2);
        }
        for (auto* pin : {still_.get(), video_.get()}) {
            EXPECT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
            EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
        }
        still_.reset();
        video_.reset();
    }
}

// A failed interrupt transfer waiting to go out again when the device is
// removed, or pulled out, ends with it: nothing is left behind.
TEST_F(Stills, AnInterruptTransferWaitingToGoOutAgainEndsWithTheDevice)
{
    struct Case {
        const char* name;
        bool unplug;
    } cases[] = {{"removed", false}, {"pulled out", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plug({}, WirelessSensor::OV9650);
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        kernel::Advance(100);
        port_->Inject(0x81, {usb::Injection::kError});
        device_->SendDeviceEvent({1, 0, 0, 0, 0, 0, 0, 0});
        kernel::Advance(20);  // the failed read waits to go out again
        if (c.unplug) {
            EXPECT_EQ(node_->Unplug(), STATUS_SUCCESS);
        }
        stream_.reset();
        node_.reset();
        EXPECT_TRUE(kernel::Outstanding(driver_->Module()).empty());
        Unload();
    }
}

// ---- a still of another size than the video ----

// The camera's frames follow the size its sensor is set up for; the test
// moves it as the driver does.
struct SensorSize {
    std::atomic<int> width{kWidth};
    std::atomic<int> height{kHeight};
};

class StillSizes : public Stills {
protected:
    void SetUp() override
    {
        Stills::SetUp();
        const WirelessFrameOptions options = options_;
        const std::size_t offset = bridge_->Options().rawDataOffset;
        std::shared_ptr<SensorSize> size = size_;
        bridge_->SetFrameSource(
            [options, offset, size](std::uint64_t n) {
                WirelessFrameOptions now = options;
                now.width = size->width;
                now.height = size->height;
                return devices::WirelessFrame(now, n, offset);
            },
            33);
    }

    // The video pin on YUY2 320 x 240, the still pin on RGB24 640 x 480.
    void OpenPins(int reads)
    {
        video_ = stream_->Open(0, Format(0, kYuy2, kWidth, kHeight));
        ASSERT_NE(video_, nullptr);
        still_ = stream_->Open(1, Format(1, KSDATAFORMAT_SUBTYPE_RGB24, 640, 480));
        ASSERT_NE(still_, nullptr);
        for (auto* pin : {video_.get(), still_.get()}) ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
        for (int i = 0; i < reads; ++i) video_->QueueRead(CamYuy2Bytes(kWidth, kHeight));
        for (auto* pin : {video_.get(), still_.get()}) ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    }

    Bytes Rgb24Of(const Bytes& frame, ULONG width, ULONG height) const
    {
        const Bytes yuy2(frame.begin() + bridge_->Options().rawDataOffset, frame.end());
        Bytes out(CamRgb24Bytes(width, height));
        Bytes work(CAM_WORK_BUFFER_SIZE);
        EXPECT_EQ(CamYuy2ToRgb24(work.data(), CAM_WORK_BUFFER_SIZE, out.data(), yuy2.data(), width, height), 1);
        return out;
    }

    std::shared_ptr<SensorSize> size_ = std::make_shared<SensorSize>();
};

// A 640 x 480 still while the video runs at 320 x 240: the sensor is set up
// for the still's size and back again, the still is a whole 640 x 480
// picture, and the video pin goes on at its own size, losing the two frames
// after the still.
TEST_F(StillSizes, StillOfAnotherSizeSetsTheSensorUpForItAndBack)
{
    OpenPins(4);
    kernel::Advance(400);
    bridge_->TakeWrites();
    ASSERT_GE(video_->TakeCompleted().size(), 1u);
    // The frames skipped while the sensor settles each take a still read
    // and give it back empty.
    std::vector<std::shared_ptr<kernel::StreamRead>> stills;
    for (int i = 0; i < 6; ++i) stills.push_back(still_->QueueRead(CamRgb24Bytes(640, 480)));
    Trigger();
    EXPECT_EQ(SensorRestarts(), 1) << "set up for the still";
    size_->width = 640;
    size_->height = 480;
    std::shared_ptr<kernel::StreamRead> still;
    ASSERT_TRUE(kernel::RunUntil(
        [&] {
            for (const auto& read : stills)
                if (read->completed && read->status == STATUS_SUCCESS) still = read;
            return still != nullptr;
        },
        5000));
    size_->width = kWidth;
    size_->height = kHeight;
    EXPECT_EQ(SensorRestarts(), 2) << "and back for the video";
    int skipped = 0;
    for (const auto& read : stills) {
        if (read == still) break;
        EXPECT_EQ(read->status, STATUS_CANCELLED);
        ++skipped;
    }
    EXPECT_GE(skipped, 2);
    ASSERT_EQ(still->header.DataUsed, CamRgb24Bytes(640, 480));
    const Bytes picture(still->data.begin(), still->data.begin() + still->header.DataUsed);
    WirelessFrameOptions big = options_;
    big.width = 640;
    big.height = 480;
    bool found = false;
    for (std::uint64_t n = 0; n < 40 && !found; ++n) {
        found = picture == Rgb24Of(devices::WirelessFrame(big, n, bridge_->Options().rawDataOffset), 640, 480);
    }
    EXPECT_TRUE(found) << "a whole frame of the still's size";

    video_->TakeCompleted();
    for (int i = 0; i < 6; ++i) video_->QueueRead(CamYuy2Bytes(kWidth, kHeight));
    ASSERT_TRUE(kernel::RunUntil([&] { return video_->Pending() == 0; }, 3000));
    const auto video = video_->TakeCompleted();
    ASSERT_GE(video.size(), 6u);
    int dropped = 0;
    for (const auto& read : video) {
        if (read->status == STATUS_CANCELLED) {
            ++dropped;
            continue;
        }
        ASSERT_EQ(read->status, STATUS_SUCCESS);
        EXPECT_EQ(read->header.DataUsed, CamYuy2Bytes(kWidth, kHeight));
    }
    EXPECT_GE(dropped, 2);
    EXPECT_EQ(video.back()->status, STATUS_SUCCESS);
    for (const auto& read : stills) EXPECT_EQ(read->completed, read == still || skipped-- > 0) << "one still";
}

// A still whose frames never fit (the camera keeps sending video-sized
// frames) is given up after 16 still frames without success; the video pin
// gets frames again and a new still can be asked for.
TEST_F(StillSizes, StillIsGivenUpAfterSixteenFailedFramesAndArmedAgain)
{
    OpenPins(0);
    std::vector<std::shared_ptr<kernel::StreamRead>> stills;
    for (int i = 0; i < 24; ++i) stills.push_back(still_->QueueRead(CamRgb24Bytes(640, 480)));
    const auto taken = [&] {
        int n = 0;
        for (const auto& read : stills) n += read->completed ? 1 : 0;
        return n;
    };
    Trigger();
    kernel::Advance(5000);
    const int failed = taken();
    // The frame under way when the 16th fails has gone to the still pin
    // already: it counts as one more.
    EXPECT_GE(failed, 16);
    EXPECT_LE(failed, 17);
    for (const auto& read : stills) {
        if (!read->completed) continue;
        EXPECT_EQ(read->status, STATUS_CANCELLED);
        EXPECT_EQ(read->header.DataUsed, 0u);
    }
    for (int i = 0; i < 4; ++i) video_->QueueRead(CamYuy2Bytes(kWidth, kHeight));
    kernel::Advance(1500);
    EXPECT_EQ(taken(), failed) << "given up: the still pin takes no more frames";
    int delivered = 0;
    for (const auto& read : video_->TakeCompleted()) delivered += read->status == STATUS_SUCCESS ? 1 : 0;
    EXPECT_GE(delivered, 2) << "the video pin goes on";

    Trigger();
    kernel::Advance(1000);
    EXPECT_GT(taken(), failed) << "armed again";
}

// JPEG frames (narrow transfers) on the still pin: one of the still's size
// is decoded into it, bottom row first; one of another size (the camera
// still at the video's size) is never written into the still's buffer,
// which is exactly the still picture long, but dropped as a failed still.
class JpegStills : public wireless_testing::WirelessDriverTest {};

TEST_F(JpegStills, OnlyAFrameOfTheStillsSizeIsTaken)
{
    struct Case {
        const char* name;
        int frameWidth, frameHeight;
        bool taken;
    } cases[] = {{"the still's size", 160, 120, true}, {"larger than the still", 320, 240, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        devices::WirelessBridgeOptions narrow;
        narrow.transferModeAnswer = 1;
        Plug(narrow, WirelessSensor::OV9650);
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        WirelessFrameOptions options;
        options.kind = WirelessFrameKind::Jpeg;
        options.width = c.frameWidth;
        options.height = c.frameHeight;
        devices::StreamWirelessFrames(*bridge_, options, 33);
        auto video = stream_->Open(0, Format(0, KSDATAFORMAT_SUBTYPE_RGB24, kWidth, kHeight));
        ASSERT_NE(video, nullptr);
        auto still = stream_->Open(1, Format(1, KSDATAFORMAT_SUBTYPE_RGB24, 160, 120));
        ASSERT_NE(still, nullptr);
        for (auto* pin : {video.get(), still.get()}) ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
        std::vector<std::shared_ptr<kernel::StreamRead>> stills;
        for (int i = 0; i < 4; ++i) stills.push_back(still->QueueRead(CamRgb24Bytes(160, 120)));
        for (auto* pin : {video.get(), still.get()}) ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        KSPROPERTY_VIDEOCONTROL_MODE_S mode{};
        mode.StreamIndex = 1;
        mode.Mode = KS_VideoControlFlag_Trigger;
        ASSERT_EQ(stream_->Set(PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_MODE, &mode), STATUS_SUCCESS);
        kernel::Advance(1500);
        int taken = 0;
        for (const auto& read : stills) {
            if (!read->completed) continue;
            if (read->status != STATUS_SUCCESS) {
                EXPECT_EQ(read->status, STATUS_CANCELLED);
                EXPECT_EQ(read->header.DataUsed, 0u);
                EXPECT_EQ(read->data, Bytes(read->data.size(), read->data[0])) << "nothing written";
                continue;
            }
            ++taken;
            ASSERT_EQ(read->header.DataUsed, CamRgb24Bytes(160, 120));
            const std::size_t row = 160 * 3;
            bool found = false;
            for (std::uint64_t n = 0; n < 60 && !found; ++n) {
                Bytes expected = bridge_frames::ReferenceBgr(devices::WirelessFrame(options, n, 0));
                for (std::size_t r = 0; r < 60; ++r) {
                    std::swap_ranges(expected.begin() + static_cast<std::ptrdiff_t>(r * row),
                                     expected.begin() + static_cast<std::ptrdiff_t>((r + 1) * row),
                                     expected.begin() + static_cast<std::ptrdiff_t>((119 - r) * row));
                }
                int worst = 0;
                for (std::size_t i = 0; i < expected.size(); ++i) {
                    worst = std::max(worst, std::abs(read->data[i] - expected[i]));
                }
                found = worst <= 3;
            }
            EXPECT_TRUE(found) << "libjpeg-turbo's picture of a frame, bottom row first";
        }
        EXPECT_EQ(taken, c.taken ? 1 : 0);
        for (auto* pin : {still.get(), video.get()}) {
            EXPECT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
            EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
        }
        video.reset();
        still.reset();
        Unload();
    }
}

// ---- the polling threads ----

class Threads : public wireless_testing::WirelessDriverTest {
protected:
    void SetBinary(const std::string& path, const std::string& name, const Bytes& data)
    {
        HKEY key;
        const std::string full = node_->DriverKeyPath() + "\\" + path;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, full.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExA(key, name.c_str(), 0, REG_BINARY, data.data(), static_cast<DWORD>(data.size()));
        RegCloseKey(key);
    }
};

// The TV decoder's standard is polled once a second: a change re-runs the
// set-up with the new standard's register table; a failed poll ends the
// polling for good.
TEST_F(Threads, TvStandardChangeSetsTheDecoderUpAgain)
{
    Plug({}, WirelessSensor::SA7113);
    devices::SetTvStandard(*sensor_, WirelessSensor::SA7113, false);
    // Each table marks bridge register 0xB6F0 with its standard.
    SetBinary("ChipConfig\\SupportSensor\\SA7113", "Init_PAL_YUV", {0xB6, 0xF0, 'P', 0xCC});
    SetBinary("ChipConfig\\SupportSensor\\SA7113", "Init_NTSC_YUV", {0xB6, 0xF0, 'N', 0xCC});
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    auto pin = stream_->Open(0, Format(0, KsFourccSubtype(MAKEFOURCC('Y', 'U', 'Y', '2')), 320, 240));
    ASSERT_NE(pin, nullptr);
    kernel::Advance(1500);
    EXPECT_EQ(bridge_->BridgeRegister(0xB6F0), 'P');

    devices::SetTvStandard(*sensor_, WirelessSensor::SA7113, true);
    kernel::Advance(1200);
    EXPECT_EQ(bridge_->BridgeRegister(0xB6F0), 'N') << "within a poll and its pause";
    bool restarted = false;
    for (const auto& w : bridge_->Writes()) {
        restarted |= w.space == devices::RegisterWrite::Space::Bridge && w.address == 0xB003 && w.value == 0x19;
    }
    EXPECT_TRUE(restarted);

    bridge_->SetBusReady(false);  // the next poll fails
    kernel::Advance(1200);
    bridge_->SetBusReady(true);
    devices::SetTvStandard(*sensor_, WirelessSensor::SA7113, false);
    kernel::Advance(3000);
    EXPECT_EQ(bridge_->BridgeRegister(0xB6F0), 'N') << "nobody polls any more";
    EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
}

// In narrow mode nothing polls the still button: a press stays unseen (the
// driver never clears it), no still is taken, and the button item reads 0.
TEST_F(Threads, NarrowModeHasNoStillButton)
{
    devices::WirelessBridgeOptions narrow;
    narrow.transferModeAnswer = 1;
    Plug(narrow, WirelessSensor::OV9650);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    WirelessFrameOptions options;
    options.kind = WirelessFrameKind::Jpeg;
    devices::StreamWirelessFrames(*bridge_, options, 33);
    auto video = stream_->Open(0, Format(0, KSDATAFORMAT_SUBTYPE_RGB24, kWidth, kHeight));
    ASSERT_NE(video, nullptr);
    auto still = stream_->Open(1, Format(1, KSDATAFORMAT_SUBTYPE_RGB24, 160, 120));
    ASSERT_NE(still, nullptr);
    for (auto* pin : {video.get(), still.get()}) ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    for (int i = 0; i < 3; ++i) video->QueueRead(CamRgb24Bytes(kWidth, kHeight));
    auto read = still->QueueRead(CamRgb24Bytes(160, 120));
    for (auto* pin : {video.get(), still.get()}) ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    bridge_->PressStillButton();
    kernel::Advance(2000);
    EXPECT_EQ(bridge_->BridgeRegister(0xBFFF), 1);
    EXPECT_FALSE(read->completed);
    QN_CAMERA_PROPERTY record{};
    record.Property.Set = PROPSETID_QN_CAMERA;
    ASSERT_EQ(stream_->Get(PROPSETID_QN_CAMERA, 8, &record), STATUS_SUCCESS);
    EXPECT_EQ(record.Value, 0u);
    EXPECT_GE(video->TakeCompleted().size(), 2u) << "the video runs meanwhile";
    for (auto* pin : {still.get(), video.get()}) {
        EXPECT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
        EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
    }
}

}  // namespace
