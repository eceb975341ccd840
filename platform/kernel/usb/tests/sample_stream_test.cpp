// A small USB stream-class minidriver (tests/drivers/iso_sample_camera.cpp)
// streaming from the simulated isochronous camera through the stream client,
// as the drivers of the suite will: loaded, started, run at 30 pictures a
// second of virtual time, and unplugged mid-stream.
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kernel/kernel.h"
#include "kernel/loader.h"
#include "kernel/stream_client.h"
#include "kernel/system.h"
#include "kernel/testing.h"
#include "kernel/virtual_time.h"
#include "sample_device.h"
#include "usb/sim.h"

namespace {

using usb::testing::SampleCamera;

class SampleStreamTest : public kernel::testing::KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        host_ = std::make_unique<usb::HostController>();
        port_ = &host_->Plug(camera_);
        driver_ = kernel::DriverImage::Load(ISO_SAMPLE_CAMERA_PATH, "isosample");
        ASSERT_NE(driver_, nullptr);
        node_ = driver_->Install(*port_);
        ASSERT_EQ(node_->Start(), STATUS_SUCCESS);
        device_ = std::make_unique<kernel::StreamDevice>(node_->Fdo());
    }
    void TearDown() override
    {
        pin_.reset();
        device_.reset();
        node_.reset();
        driver_.reset();  // reports what the driver left behind
        host_.reset();
        KernelTest::TearDown();
    }

    void OpenAndRun(int reads)
    {
        std::vector<BYTE> format;
        ASSERT_EQ(device_->DataIntersection(0, *device_->Ranges(0)[0], &format), STATUS_SUCCESS);
        pin_ = device_->Open(0, format);
        ASSERT_NE(pin_, nullptr);
        ASSERT_EQ(pin_->IndicateMasterClock(&clock_), STATUS_SUCCESS);
        for (int i = 0; i < reads; ++i) pin_->QueueRead(SampleCamera::kPicture);
        ASSERT_EQ(pin_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
        clock_.Run();
        ASSERT_EQ(pin_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    }

    SampleCamera camera_;
    std::unique_ptr<usb::HostController> host_;
    usb::Port* port_ = nullptr;
    std::unique_ptr<kernel::DriverImage> driver_;
    std::unique_ptr<kernel::DeviceNode> node_;
    std::unique_ptr<kernel::StreamDevice> device_;
    std::unique_ptr<kernel::StreamPin> pin_;
    kernel::MasterClock clock_;
};

TEST_F(SampleStreamTest, PicturesArriveWholeAtThirtyASecondOfVirtualTime)
{
    OpenAndRun(40);
    EXPECT_EQ(port_->SelectedAlternate(0), 1) << "the stream took the bandwidth";
    kernel::Advance(1000);
    std::vector<std::shared_ptr<kernel::StreamRead>> pictures = pin_->TakeCompleted();
    ASSERT_GE(pictures.size(), 29u);
    ASSERT_LE(pictures.size(), 30u);
    LONGLONG previousNumber = -1, previousTime = -1;
    for (const auto& picture : pictures) {
        ASSERT_EQ(picture->status, STATUS_SUCCESS);
        ASSERT_EQ(picture->header.DataUsed, SampleCamera::kPicture);
        const KS_FRAME_INFO* info = picture->Extension<KS_FRAME_INFO>();
        ASSERT_NE(info, nullptr);
        LONGLONG number = info->PictureNumber;
        // Every byte as the camera sent it: byte j of picture k is (k + j) & 0xFF.
        for (ULONG j = 0; j < SampleCamera::kPicture; j += 97)
            ASSERT_EQ(picture->data[j], static_cast<BYTE>((number + j) & 0xFF)) << "picture " << number << " byte " << j;
        if (previousNumber >= 0) {
            EXPECT_EQ(number, previousNumber + 1) << "no picture lost";
            // A picture is stamped when the 8-packet transfer with its last
            // bytes completes: 33 1/3 ms apart, give or take a transfer.
            EXPECT_NEAR(picture->header.PresentationTime.Time - previousTime, 333333, 80000);
        }
        previousNumber = info->PictureNumber;
        previousTime = picture->header.PresentationTime.Time;
    }
    LONGLONG span = pictures.back()->header.PresentationTime.Time - pictures.front()->header.PresentationTime.Time;
    EXPECT_NEAR(static_cast<double>(span) / static_cast<double>(pictures.size() - 1), 333333.0, 5000.0);
    EXPECT_EQ(pin_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(pin_->Pending(), 0u) << "stop hands back every read";
    EXPECT_EQ(pin_->Close(), STATUS_SUCCESS);
    EXPECT_EQ(port_->SelectedAlternate(0), 0) << "and closing gives the bandwidth back";
}

TEST_F(SampleStreamTest, UnpluggedMidStreamEveryPendingReadCompletesAndNothingLeaks)
{
    OpenAndRun(10);
    kernel::Advance(200);  // the camera's pictures 1 to 5 or so
    std::size_t before = pin_->TakeCompleted().size();
    EXPECT_GE(before, 4u);
    ASSERT_GT(pin_->Pending(), 0u);
    EXPECT_EQ(node_->Unplug(), STATUS_SUCCESS);
    kernel::Settle();
    EXPECT_EQ(pin_->Pending(), 0u);
    std::vector<std::shared_ptr<kernel::StreamRead>> after = pin_->TakeCompleted();
    ASSERT_EQ(before + after.size(), 10u);
    for (const auto& read : after) EXPECT_EQ(read->status, STATUS_DEVICE_NOT_CONNECTED);
    // A read queued now fails at once; the client then closes as it would.
    auto late = pin_->QueueRead(SampleCamera::kPicture);
    kernel::Settle();
    EXPECT_EQ(late->status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(pin_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(pin_->Close(), STATUS_SUCCESS);
    node_.reset();
    EXPECT_TRUE(kernel::Outstanding(driver_->Module()).empty());
}

TEST_F(SampleStreamTest, AStreamThatGetsNoBandwidthDoesNotOpen)
{
    port_->RefuseAlternate(0, 1);
    std::vector<BYTE> format;
    ASSERT_EQ(device_->DataIntersection(0, *device_->Ranges(0)[0], &format), STATUS_SUCCESS);
    NTSTATUS status;
    EXPECT_EQ(device_->Open(0, format, &status), nullptr);
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
}

}  // namespace
