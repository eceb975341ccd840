// The simulated flash camera and the bridge's bulk pipe over it: the
// register protocol, uploads on the clock, erase timing, a camera that does
// not answer or stops part way, and the pipe's 4096-byte rule with its
// trigger flush and its lost bytes.
#include "devices/bulk_pipe.h"
#include "devices/flash_camera.h"

#include <gtest/gtest.h>

#include "win32/clock.h"

namespace {

using devices::BridgeBulkPipe;
using devices::FlashCamera;
using devices::Transfer;

// Runs the camera on a manual clock, so bytes are sent and erases progress only when a test calls
// Advance. Each test starts from a reset bridge and camera.
class FlashCameraTest : public testing::Test {
protected:
    void SetUp() override
    {
        devices::ResetBridge();
        camera_.Reset();
    }

    // A flash of `used` bytes (byte i = i * 7 + 1), sent exactly.
    void LoadPattern(std::size_t used)
    {
        std::vector<std::uint8_t> image(used);
        // The pattern repeats after 256 bytes, since 7 is odd. A byte therefore shows its flash
        // offset modulo 256, which lets tests detect skipped or repeated data.
        for (std::size_t i = 0; i < used; ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 1);
        camera_.LoadFlash(image);
        camera_.SetUploadExtent(FlashCamera::UploadExtent::UsedFlash);
    }

    BYTE Read(BYTE reg)
    {
        // Starts from a value the tests do not expect, so a read that reports success without
        // storing anything is noticed.
        BYTE value = 0xEE;
        EXPECT_TRUE(camera_.ReadRegister(reg, value));
        return value;
    }

    // An upload needs two writes in this order: the enable bit in register 7, then the command.
    // Register 7 is read first to keep its other bits, so 0x30 becomes 0xB0. The log test relies
    // on exactly these three accesses.
    void StartUpload()
    {
        ASSERT_TRUE(camera_.WriteRegister(FlashCamera::kBulkControlRegister, 0x80 | Read(7)));
        ASSERT_TRUE(camera_.WriteRegister(FlashCamera::kFlashCommandRegister, FlashCamera::kCommandUpload));
    }

    // The member order matters: the clock must exist before use_ takes it, and the camera,
    // declared last, is destroyed before both.
    win32::ManualClock clock_;
    win32::ScopedClock use_{clock_};
    FlashCamera camera_;
};

TEST_F(FlashCameraTest, UploadSendsTheFlashAtItsRateThenReadsIdle)
{
    LoadPattern(5000);
    camera_.SetBytesPerMs(1000);
    EXPECT_EQ(Read(7), FlashCamera::kPowerOnBulkControl);

    // Without the bulk enable bit the command does nothing.
    ASSERT_TRUE(camera_.WriteRegister(0x42, 2));
    EXPECT_EQ(Read(0x42), 0);
    EXPECT_EQ(camera_.BulkWaiting(), 0u);

    StartUpload();
    EXPECT_EQ(Read(7), 0x80 | FlashCamera::kPowerOnBulkControl) << "the serial mode bits stay";
    EXPECT_EQ(Read(0x42), 2);
    // 4500 bytes at 1000 per ms take 4.5 ms, rounded up to 5.
    EXPECT_EQ(camera_.BulkDueMs(4500), 5);
    clock_.Advance(2);
    EXPECT_EQ(camera_.BulkWaiting(), 2000u);
    std::vector<std::uint8_t> got(3000);
    ASSERT_EQ(camera_.TakeBulk(got.data(), 1500), 1500u);
    EXPECT_EQ(camera_.BulkDueMs(600), 3) << "1500 taken: 600 more by 2100 sent";
    // The clock is now at 12 ms, well past the 5 ms that 5000 bytes need.
    clock_.Advance(10);
    EXPECT_EQ(Read(0x42), 0) << "everything sent";
    // 1500 of the 5000 bytes are taken, so 3500 remain. A wait for 3501 can never end.
    EXPECT_EQ(camera_.BulkDueMs(3501), win32::kNever);
    std::size_t offset = 0;
    ASSERT_EQ(camera_.TakeBulk(got.data(), got.size(), &offset), 3000u);
    // The offset is the position in the flash of the first byte taken, not a count within this
    // call.
    EXPECT_EQ(offset, 1500u);
    EXPECT_EQ(got[0], static_cast<std::uint8_t>(1500 * 7 + 1));
    EXPECT_EQ(camera_.BulkWaiting(), 500u);
}

TEST_F(FlashCameraTest, StopCommandAndClearedEnableBitEndTheUpload)
{
    for (bool byCommand : {true, false}) {
        SCOPED_TRACE(byCommand ? "command 4" : "bit 0x80 cleared");
        camera_.Reset();
        StartUpload();
        // The rate is not set here; the default of 1000 bytes per ms gives the 3000 bytes expected
        // below.
        clock_.Advance(3);
        if (byCommand) {
            ASSERT_TRUE(camera_.WriteRegister(0x42, 4));
        } else {
            ASSERT_TRUE(camera_.WriteRegister(7, FlashCamera::kPowerOnBulkControl));
        }
        EXPECT_EQ(Read(0x42), 0);
        // Time goes on after the stop to show that the count stays frozen, not just that the state
        // reads idle.
        clock_.Advance(100);
        EXPECT_EQ(camera_.BytesSent(), 3000u) << "nothing more after the stop";
    }
}

// A whole-chip upload sends 2 MiB whatever the directory says; a camera
// that does not answer, or stops part way, reads busy until stopped, and so
// does one made to stay busy after its last byte.
TEST_F(FlashCameraTest, ExtentSilenceAndStallsShapeWhatIsSent)
{
    struct Case {
        const char* name;
        FlashCamera::UploadExtent extent;
        bool answering;
        std::size_t limit;
        bool staysBusy;
        std::size_t sent;
        BYTE state;
    } const cases[] = {
        {"whole chip", FlashCamera::UploadExtent::WholeChip, true, SIZE_MAX, false, devices::kFlashChipBytes, 0},
        {"used flash", FlashCamera::UploadExtent::UsedFlash, true, SIZE_MAX, false, 6000, 0},
        {"silent", FlashCamera::UploadExtent::WholeChip, false, SIZE_MAX, false, 0, 2},
        {"stops part way", FlashCamera::UploadExtent::UsedFlash, true, 2500, false, 2500, 2},
        {"busy after its last byte", FlashCamera::UploadExtent::UsedFlash, true, SIZE_MAX, true, 6000, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        camera_.Reset();
        LoadPattern(6000);
        // Must come after LoadPattern, which itself selects the used flash as the extent.
        camera_.SetUploadExtent(c.extent);
        camera_.SetAnswering(c.answering);
        camera_.StopSendingAfter(c.limit);
        camera_.SetBusyAfterUpload(c.staysBusy);
        StartUpload();
        // Long enough for the largest case: 2 MiB at 1000 bytes per ms takes about 2.1 seconds.
        clock_.Advance(5000);
        EXPECT_EQ(camera_.BytesSent(), c.sent);
        EXPECT_EQ(Read(0x42), c.state);
        // Command 4 has to bring every case to idle, including those that would stay busy by
        // themselves.
        ASSERT_TRUE(camera_.WriteRegister(0x42, 4));
        EXPECT_EQ(Read(0x42), 0);
    }
}

TEST_F(FlashCameraTest, EraseIsBusyForItsTimeThenLeavesAnEmptyFlash)
{
    LoadPattern(3000);
    camera_.SetEraseMs(2500);
    StartUpload();
    ASSERT_TRUE(camera_.WriteRegister(0x42, 3));
    EXPECT_EQ(Read(0x42), 3) << "the upload stops, the erase runs";
    clock_.Advance(2499);
    EXPECT_EQ(Read(0x42), 3);
    // The old contents stay readable until the last millisecond of the erase; they are replaced at
    // its end, not gradually.
    EXPECT_EQ(camera_.Flash()[5], 5 * 7 + 1);
    clock_.Advance(1);
    EXPECT_EQ(Read(0x42), 0);
    const std::vector<std::uint8_t> flash = camera_.Flash();
    EXPECT_EQ(std::count(flash.begin(), flash.end(), 0xFF), static_cast<long>(flash.size()));

    // The next exact upload sends the empty directory alone.
    StartUpload();
    clock_.Advance(100);
    EXPECT_EQ(camera_.BytesSent(), devices::kFlashDirectoryBytes);

    // A negative time means the erase never completes, so even 1000 seconds later the state is
    // still 3.
    camera_.SetEraseMs(-1);
    ASSERT_TRUE(camera_.WriteRegister(0x42, 3));
    clock_.Advance(1000000);
    EXPECT_EQ(Read(0x42), 3) << "an erase that never finishes";
}

TEST_F(FlashCameraTest, LogRecordsEveryTransferAndAnUnpluggedBridgeFailsThem)
{
    StartUpload();
    const std::vector<FlashCamera::RegisterAccess> expected = {
        {Transfer::Read, 7, 0x30, 0}, {Transfer::Write, 7, 0xB0, 0}, {Transfer::Write, 0x42, 2, 0}};
    EXPECT_EQ(camera_.RegisterLog(), expected);

    devices::AttachBridge(false);
    BYTE value = 0;
    EXPECT_FALSE(camera_.ReadRegister(0x42, value));
    EXPECT_FALSE(camera_.WriteRegister(0x42, 4));
    // Failed transfers leave no entry in the log.
    EXPECT_EQ(camera_.RegisterLog().size(), expected.size());
    // The attachment belongs to the bridge, not to this camera, and the fixture has no TearDown,
    // so the test puts it back.
    devices::AttachBridge(true);
}

// Transfers come in 4096 bytes only while more than that waits; the rest of
// an upload waits for the trigger and then comes flagged.
TEST_F(FlashCameraTest, PipeHoldsTheLastBytesUntilTheTrigger)
{
    // 10000 bytes split into two full transfers of 4096 and a rest of 1808.
    LoadPattern(10000);
    camera_.SetBytesPerMs(1000);
    BridgeBulkPipe pipe(camera_);
    pipe.Open();
    StartUpload();
    BridgeBulkPipe::Transfer t;
    // A full transfer needs more than 4096 bytes waiting. The 4097th byte arrives during the fifth
    // millisecond.
    EXPECT_EQ(pipe.NextTransferDueMs(), 5) << "4097 bytes by 5 ms";
    EXPECT_TRUE(pipe.HostIdle());
    clock_.Advance(4);
    EXPECT_FALSE(pipe.TakeTransfer(t)) << "exactly 4000 waiting";
    clock_.Advance(1);
    EXPECT_FALSE(pipe.HostIdle());
    ASSERT_TRUE(pipe.TakeTransfer(t));
    EXPECT_EQ(t.bytes.size(), 4096u);
    EXPECT_FALSE(t.discontinuity);
    EXPECT_EQ(t.bytes[1], 8);
    EXPECT_FALSE(pipe.HostIdle()) << "being handed on";
    // Each transfer taken must be ended with TransferDone; until then the host counts as busy.
    pipe.TransferDone();
    clock_.Advance(100);
    ASSERT_TRUE(pipe.TakeTransfer(t));
    pipe.TransferDone();
    EXPECT_FALSE(pipe.TakeTransfer(t)) << "1808 bytes stay in the ring";
    // The upload is over and 1808 bytes are below the limit, so time alone brings no further
    // transfer.
    EXPECT_EQ(pipe.NextTransferDueMs(), win32::kNever);
    EXPECT_TRUE(pipe.HostIdle());

    // Flush releases the rest regardless of its size. The pipe is busy again until that transfer
    // is taken and done.
    pipe.Flush();
    EXPECT_FALSE(pipe.HostIdle());
    ASSERT_TRUE(pipe.TakeTransfer(t));
    EXPECT_EQ(t.bytes.size(), 1808u);
    EXPECT_TRUE(t.discontinuity);
    EXPECT_EQ(t.bytes[0], static_cast<std::uint8_t>(8192 * 7 + 1));
    pipe.TransferDone();
    EXPECT_FALSE(pipe.TakeTransfer(t));
    EXPECT_TRUE(pipe.HostIdle());
}

TEST_F(FlashCameraTest, PipeFlagsTheTransferAfterLostBytes)
{
    LoadPattern(20000);
    BridgeBulkPipe pipe(camera_);
    // Drops 100 bytes from offset 5000 on, so 19900 of the 20000 arrive.
    pipe.LoseBytes(5000, 100);
    pipe.Open();
    StartUpload();
    clock_.Advance(100);
    std::vector<std::uint8_t> all;
    std::vector<bool> flags;
    BridgeBulkPipe::Transfer t;
    // Stops when 2612 bytes are left, too few for a full transfer; the flush below brings them.
    while (pipe.TakeTransfer(t)) {
        all.insert(all.end(), t.bytes.begin(), t.bytes.end());
        flags.push_back(t.discontinuity);
        pipe.TransferDone();
    }
    pipe.Flush();
    while (pipe.TakeTransfer(t)) {
        all.insert(all.end(), t.bytes.begin(), t.bytes.end());
        flags.push_back(t.discontinuity);
        pipe.TransferDone();
    }
    ASSERT_EQ(all.size(), 19900u);
    EXPECT_EQ(all[4999], static_cast<std::uint8_t>(4999 * 7 + 1));
    // Byte 5000 received is flash byte 5100, with value 117. Without the loss it would be 185.
    EXPECT_EQ(all[5000], static_cast<std::uint8_t>(5100 * 7 + 1));
    // 4096, the 904 before the loss at once, the flagged transfer after it,
    // two more, and the flushed rest.
    const std::vector<bool> expected = {false, false, true, false, false, true};
    EXPECT_EQ(flags, expected);
}

TEST_F(FlashCameraTest, ClosedPipeTakesNothingAndDropsWhatCameBefore)
{
    LoadPattern(20000);
    BridgeBulkPipe pipe(camera_);
    StartUpload();
    clock_.Advance(6);
    BridgeBulkPipe::Transfer t;
    EXPECT_FALSE(pipe.TakeTransfer(t));
    EXPECT_TRUE(pipe.HostIdle());
    pipe.Open();
    EXPECT_FALSE(pipe.TakeTransfer(t)) << "the 6000 bytes before the pipe ran are gone";
    // Another 5000 bytes arrive, enough for one full transfer. It starts at flash byte 6000, where
    // the sending stood when the pipe opened.
    clock_.Advance(5);
    ASSERT_TRUE(pipe.TakeTransfer(t));
    EXPECT_EQ(t.bytes[0], static_cast<std::uint8_t>(6000 * 7 + 1));
}

}  // namespace
