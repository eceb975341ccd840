// The isochronous engine's frame thread and resets, with a camera layer
// that does what the driver's own never does: it calls a frame a still
// (packet flag 0x08), so that the still pin gets a copy of a video frame
// and the still event is signalled; and it takes its time over a frame, so
// that frames wait in the thread's queue when the stream closes.
#include <gtest/gtest.h>

#include "test_camera_fixture.h"

namespace {

using test_camera::kIsochronous;

class FrameThread : public camfw_testing::TestCameraTest {
protected:
    void SetUp() override
    {
        TestCameraTest::SetUp();
        Plug(kIsochronous);
        ASSERT_EQ(Start(), STATUS_SUCCESS);
    }

    void TearDown() override
    {
        still_.reset();
        video_.reset();
        TestCameraTest::TearDown();
    }

    // Frames every 33 ms; those whose number gives `stillEvery` a remainder
    // of 3 carry the still mark.
    void StreamFrames(int stillEvery = 0)
    {
        bridge_->SetFrameSource(
            [stillEvery](std::uint64_t n) {
                const int frame = static_cast<int>(n);
                return Frame(frame, stillEvery > 0 && frame % stillEvery == 3);
            },
            33);
    }

    std::unique_ptr<kernel::StreamPin> video_;
    std::unique_ptr<kernel::StreamPin> still_;
};

// A frame the camera layer calls a still reaches the video read as any
// frame does, the waiting still read gets a copy of it, and the still event
// is signalled. A still frame no video read took is lost with its mark:
// the still read waits for the next still frame, never taking a later
// frame for one. Once the event is disabled a still signals nothing (the
// entry it was given is not used again).
TEST_F(FrameThread, AStillFrameIsCopiedToTheStillPinAndSignalled)
{
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    const ULONG event = stream_->EnableEvent(KSEVENTSETID_VIDCAPTOSTI, KSEVENT_VIDCAPTOSTI_EXT_TRIGGER, &status);
    ASSERT_NE(event, 0u) << std::hex << status;
    StreamFrames(10);  // frames 3, 13, 23, 33 ... are stills
    video_ = OpenAndRun(0, 10);
    ASSERT_NE(video_, nullptr);
    still_ = OpenAndRun(1, 0);
    ASSERT_NE(still_, nullptr);
    auto still = still_->QueueRead(test_camera::kPictureBytes);
    kernel::Advance(100);
    EXPECT_EQ(stream_->Signals(event), 0u) << "no still frame yet";
    kernel::Advance(700);  // past frame 23: the reads ran out before 13

    ASSERT_TRUE(still->completed);
    EXPECT_EQ(still->status, STATUS_SUCCESS);
    EXPECT_EQ(PictureOf(*still), 3);
    const ULONG signals = stream_->Signals(event);
    EXPECT_GT(signals, 0u);
    std::vector<int> pictures;
    for (const auto& read : video_->TakeCompleted()) {
        EXPECT_EQ(read->status, STATUS_SUCCESS);
        pictures.push_back(PictureOf(*read));
    }
    EXPECT_EQ(pictures, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9})) << "a copy, not the video's frame";

    auto next = still_->QueueRead(test_camera::kPictureBytes);
    for (int i = 0; i < 4; ++i) video_->QueueRead(test_camera::kPictureBytes);
    kernel::Advance(300);
    EXPECT_FALSE(next->completed) << "the video's frames since are no stills";
    EXPECT_EQ(stream_->Signals(event), signals);

    ASSERT_EQ(stream_->DisableEvent(event), STATUS_SUCCESS);
    for (int i = 0; i < 12; ++i) video_->QueueRead(test_camera::kPictureBytes);
    kernel::Advance(700);
    ASSERT_TRUE(next->completed);
    EXPECT_EQ(PictureOf(*next), 33);
    for (auto* pin : {still_.get(), video_.get()}) {
        EXPECT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
        EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
    }
}

// The camera layer takes a second over a frame; meanwhile the next frame
// waits in the frame thread's queue. Here the frames are stills sent to
// the still pin, whose reads the video pin's closing does not wait for: the
// video pin closes, its stream ends the frame thread, the frame in work is
// delivered and the one still queued comes back cancelled; nothing is left
// behind.
TEST_F(FrameThread, StoppingTheThreadCancelsTheFramesItHasQueued)
{
    SetProcessMs(1000);
    SetStillRouting(test_camera::kStillFrameToStillPin);
    bridge_->SetFrameSource([](std::uint64_t n) { return Frame(static_cast<int>(n), n < 2); }, 33);
    video_ = OpenAndRun(0, 0);
    ASSERT_NE(video_, nullptr);
    still_ = OpenAndRun(1, 2);
    ASSERT_NE(still_, nullptr);
    kernel::Advance(400);  // frame 0 in work, frame 1 queued
    EXPECT_EQ(still_->Pending(), 2u);
    ASSERT_EQ(video_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    ASSERT_EQ(video_->Close(), STATUS_SUCCESS);
    const auto reads = still_->TakeCompleted();
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0]->status, STATUS_SUCCESS);
    EXPECT_EQ(PictureOf(*reads[0]), 0);
    EXPECT_EQ(reads[1]->status, STATUS_CANCELLED);
    EXPECT_EQ(reads[1]->header.DataUsed, 0u);
    EXPECT_EQ(Counter(test_camera::kFramesProcessed), 1);
    EXPECT_EQ(still_->Close(), STATUS_SUCCESS);
    still_.reset();
    video_.reset();
    stream_.reset();
    node_.reset();
    EXPECT_TRUE(kernel::Outstanding(driver_->Module()).empty());
}

// A failed transfer asks for a reset, and the watchdog asks again while that
// reset waits for the stream to go idle: the second request is dropped, so
// the stream is reset (its capture started again) once, and frames come
// again.
TEST_F(FrameThread, ASecondResetRequestWhileOneIsPendingIsDropped)
{
    StreamFrames();
    video_ = OpenAndRun(0, 4);
    ASSERT_NE(video_, nullptr);
    kernel::Advance(400);
    ASSERT_GE(video_->TakeCompleted().size(), 1u);
    const long starts = Counter(test_camera::kStartCapture);
    port_->Inject(0x82, {usb::Injection::kError});
    kernel::Advance(2000);
    EXPECT_EQ(Counter(test_camera::kStartCapture), starts + 1);
    for (int i = 0; i < 4; ++i) video_->QueueRead(test_camera::kPictureBytes);
    kernel::Advance(1000);
    int whole = 0;
    for (const auto& read : video_->TakeCompleted()) whole += read->status == STATUS_SUCCESS && PictureOf(*read) >= 0;
    EXPECT_GE(whole, 4);
}

}  // namespace
