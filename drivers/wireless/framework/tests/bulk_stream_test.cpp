// Frame streams on a bulk data pipe: the bridge sends each frame on its
// bulk IN pipe in 64-byte packets ending with a short one, the framework
// reads it in chunks of the pipe's largest transfer into one of its two
// frame buffers and hands it to the first waiting read through the camera
// layer. Reads are cancelled, the pipe stalls and is reset, the stream is
// stopped, powered down and up, and the device is pulled out mid-stream.
#include <gtest/gtest.h>

#include "test_camera_fixture.h"

namespace {

using camfw_testing::Bytes;
using test_camera::kBulk;

class BulkStream : public camfw_testing::TestCameraTest {
protected:
    void SetUp() override
    {
        TestCameraTest::SetUp();
        Plug(kBulk);
        ASSERT_EQ(Start(), STATUS_SUCCESS);
    }

    void TearDown() override
    {
        pin_.reset();
        TestCameraTest::TearDown();
    }

    void QueueFrames(int first, int count)
    {
        for (int n = first; n < first + count; ++n) device_->QueueBulkFrame(Frame(n));
    }

    std::vector<int> PicturesOf(const std::vector<std::shared_ptr<kernel::StreamRead>>& reads)
    {
        std::vector<int> pictures;
        for (const auto& read : reads) pictures.push_back(read->status == STATUS_SUCCESS ? PictureOf(*read) : -2);
        return pictures;
    }

    std::unique_ptr<kernel::StreamPin> pin_;
    kernel::MasterClock clock_;
};

// Each frame comes whole into the read that was first, in order and stamped
// on the master clock; a frame that finds no read is let go, and the next
// read takes the next frame.
TEST_F(BulkStream, FramesAreAssembledFromChunksInOrder)
{
    EXPECT_EQ(stream_->StreamCount(), 2u);
    QueueFrames(0, 6);
    pin_ = OpenAndRun(0, 5, &clock_);
    ASSERT_NE(pin_, nullptr);
    kernel::Advance(1000);
    const auto reads = pin_->TakeCompleted();
    EXPECT_EQ(PicturesOf(reads), (std::vector<int>{0, 1, 2, 3, 4}));
    for (std::size_t i = 0; i < reads.size(); ++i) {
        EXPECT_NE(reads[i]->header.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_TIMEVALID, 0u);
        if (i > 0) {
            EXPECT_GT(reads[i]->header.PresentationTime.Time, reads[i - 1]->header.PresentationTime.Time);
        }
    }
    EXPECT_EQ(bridge_->QueuedBulkFrames(), 0u);
    EXPECT_EQ(Counter(test_camera::kFramesWithoutRead), 1) << "frame 5 found no read";

    auto next = pin_->QueueRead(test_camera::kPictureBytes);
    QueueFrames(6, 1);
    kernel::Advance(200);
    ASSERT_TRUE(next->completed);
    EXPECT_EQ(PictureOf(*next), 6);
    EXPECT_EQ(pin_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(pin_->Close(), STATUS_SUCCESS);
}

// A read cancelled while it waits comes back at once, empty; the stream
// goes on and its next frame goes to the next read.
TEST_F(BulkStream, ACancelledReadLeavesTheStreamAlone)
{
    pin_ = OpenAndRun(0, 0);
    ASSERT_NE(pin_, nullptr);
    auto first = pin_->QueueRead(test_camera::kPictureBytes);
    auto second = pin_->QueueRead(test_camera::kPictureBytes);
    auto third = pin_->QueueRead(test_camera::kPictureBytes);
    kernel::Advance(300);
    EXPECT_FALSE(first->completed);
    EXPECT_TRUE(pin_->Cancel(first));
    kernel::Settle();
    EXPECT_EQ(first->status, STATUS_CANCELLED);
    EXPECT_EQ(first->header.DataUsed, 0u);
    QueueFrames(0, 2);
    kernel::Advance(200);
    ASSERT_TRUE(second->completed);
    ASSERT_TRUE(third->completed);
    EXPECT_EQ(PictureOf(*second), 0);
    EXPECT_EQ(PictureOf(*third), 1);
}

// The bulk pipe stalls in the middle of a frame: the stream is reset once
// (its pipe aborted and reset, the capture started again) and the next
// frames come whole. The frame cut by the stall is never delivered as one.
TEST_F(BulkStream, AStalledPipeIsResetAndFramesComeAgain)
{
    QueueFrames(0, 2);
    pin_ = OpenAndRun(0, 2);
    ASSERT_NE(pin_, nullptr);
    kernel::Advance(300);
    ASSERT_EQ(PicturesOf(pin_->TakeCompleted()), (std::vector<int>{0, 1}));
    const long starts = Counter(test_camera::kStartCapture);

    for (int i = 0; i < 8; ++i) pin_->QueueRead(test_camera::kPictureBytes);
    // The read waiting now takes the first chunk; the chunk after it stalls.
    port_->Inject(0x83, {usb::Injection::kStall});
    QueueFrames(2, 1);
    kernel::Advance(1000);
    EXPECT_EQ(Counter(test_camera::kStartCapture), starts + 1) << "one reset";
    QueueFrames(3, 4);
    kernel::Advance(1000);
    const std::vector<int> pictures = PicturesOf(pin_->TakeCompleted());
    ASSERT_GE(pictures.size(), 4u);
    EXPECT_EQ(std::vector<int>(pictures.end() - 4, pictures.end()), (std::vector<int>{3, 4, 5, 6}));
    for (int picture : pictures) EXPECT_NE(picture, -1) << "never a cut frame";
}

// Stopping completes the waiting reads; run again, the stream reads on. A
// power-down keeps the stream (its reads wait, the bridge's frames stay
// unread) and the power-up starts it again.
TEST_F(BulkStream, StopAndPowerDownKeepTheStreamResumable)
{
    QueueFrames(0, 2);
    pin_ = OpenAndRun(0, 2);
    ASSERT_NE(pin_, nullptr);
    kernel::Advance(200);
    ASSERT_EQ(PicturesOf(pin_->TakeCompleted()), (std::vector<int>{0, 1}));

    for (int i = 0; i < 3; ++i) pin_->QueueRead(test_camera::kPictureBytes);
    kernel::Advance(100);
    ASSERT_EQ(pin_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    const auto stopped = pin_->TakeCompleted();
    ASSERT_EQ(stopped.size(), 3u);
    for (const auto& read : stopped) EXPECT_EQ(read->status, STATUS_CANCELLED);

    ASSERT_EQ(pin_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    for (int i = 0; i < 2; ++i) pin_->QueueRead(test_camera::kPictureBytes);
    ASSERT_EQ(pin_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    QueueFrames(2, 2);
    kernel::Advance(200);
    ASSERT_EQ(PicturesOf(pin_->TakeCompleted()), (std::vector<int>{2, 3}));

    for (int i = 0; i < 2; ++i) pin_->QueueRead(test_camera::kPictureBytes);
    ASSERT_EQ(node_->SetPower(PowerDeviceD3), STATUS_SUCCESS);
    QueueFrames(4, 2);
    kernel::Advance(1000);
    EXPECT_TRUE(pin_->TakeCompleted().empty());
    EXPECT_EQ(bridge_->QueuedBulkFrames(), 2u);
    ASSERT_EQ(node_->SetPower(PowerDeviceD0), STATUS_SUCCESS);
    kernel::Advance(500);
    EXPECT_EQ(PicturesOf(pin_->TakeCompleted()), (std::vector<int>{4, 5}));
    EXPECT_EQ(pin_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(pin_->Close(), STATUS_SUCCESS);
}

// The bridge is pulled out with a read on the bus and reads waiting: every
// read comes back, a later one fails at once, and the driver leaves
// nothing behind.
TEST_F(BulkStream, UnplugMidStreamCompletesEveryReadAndLeaksNothing)
{
    QueueFrames(0, 3);
    pin_ = OpenAndRun(0, 6);
    ASSERT_NE(pin_, nullptr);
    kernel::Advance(300);
    ASSERT_EQ(pin_->Pending(), 3u);
    EXPECT_EQ(node_->Unplug(), STATUS_SUCCESS);
    kernel::Advance(1000);
    EXPECT_EQ(pin_->Pending(), 0u);
    const auto reads = pin_->TakeCompleted();
    ASSERT_EQ(reads.size(), 6u);
    EXPECT_EQ(PicturesOf(reads), (std::vector<int>{0, 1, 2, -2, -2, -2}));
    for (std::size_t i = 3; i < reads.size(); ++i) EXPECT_EQ(reads[i]->status, STATUS_CANCELLED);
    auto late = pin_->QueueRead(test_camera::kPictureBytes);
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
