#include "devices/bridge_lines.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using devices::LineRegister;
using devices::LineWords;
using devices::Transfer;

class BridgeLines : public testing::Test {
protected:
    void SetUp() override { devices::ResetBridge(); }
    void TearDown() override { devices::ResetBridge(); }

    // Mode and direction drive all four select lines, as the camera switch
    // leaves them.
    static void DriveSelectLines()
    {
        devices::PresetLineRegister(LineRegister::Mode, {0, 0x0007, 0x0008});
        devices::PresetLineRegister(LineRegister::Direction, {0, 0x0007, 0x0008});
    }
};

// The selected camera follows the line table; a line that is not driven, or
// two low lines at once, select nothing.
TEST_F(BridgeLines, SelectedCameraFollowsTheDrivenLowLine)
{
    struct Case {
        LineWords level;
        int camera;
    } cases[] = {
        {{0, 0x0043, 0x0008}, 0},  // second bit 2 low
        {{0, 0x0047, 0x0000}, 1},  // third bit 3 low
        {{0, 0x0046, 0x0008}, 2},  // second bit 0 low
        {{0, 0x0045, 0x0008}, 3},  // second bit 1 low
        {{0, 0x0047, 0x0008}, -1},  // all high
        {{0, 0x0042, 0x0008}, -1},  // cameras 1 and 3 low together
        {{0xFFFF, 0xFFFB, 0xFFFF}, 0},  // other bits do not matter
    };
    DriveSelectLines();
    for (const Case& c : cases) {
        devices::PresetLineRegister(LineRegister::Level, c.level);
        EXPECT_EQ(devices::SelectedCamera(), c.camera) << std::hex << c.level.second << " " << c.level.third;
    }
}

TEST_F(BridgeLines, UndrivenLinesSelectNothing)
{
    devices::PresetLineRegister(LineRegister::Level, {0, 0x0043, 0x0008});
    EXPECT_EQ(devices::SelectedCamera(), -1);  // power-on: inputs
    devices::PresetLineRegister(LineRegister::Mode, {0, 0x0007, 0x0008});
    EXPECT_EQ(devices::SelectedCamera(), -1);  // vendor mode but still inputs
    devices::PresetLineRegister(LineRegister::Direction, {0, 0x0007, 0x0008});
    EXPECT_EQ(devices::SelectedCamera(), 0);
}

// Injected faults fail exactly the transfers asked for and change nothing.
TEST_F(BridgeLines, InjectedFaultsFailOnlyTheirTransfers)
{
    LineWords words{1, 2, 3};
    devices::FailLineTransfers(LineRegister::Level, Transfer::Read, 2);
    devices::PresetLineRegister(LineRegister::Level, {7, 8, 9});
    EXPECT_FALSE(devices::ReadLineRegister(LineRegister::Level, words));
    EXPECT_EQ(words, (LineWords{1, 2, 3}));
    EXPECT_TRUE(devices::WriteLineRegister(LineRegister::Level, {4, 5, 6}));  // writes unaffected
    EXPECT_TRUE(devices::ReadLineRegister(LineRegister::Mode, words));        // other registers too
    EXPECT_FALSE(devices::ReadLineRegister(LineRegister::Level, words));
    EXPECT_TRUE(devices::ReadLineRegister(LineRegister::Level, words));
    EXPECT_EQ(words, (LineWords{4, 5, 6}));
    EXPECT_EQ(devices::LineTransferCount(LineRegister::Level, Transfer::Read), 1);

    devices::FailLineTransfers(LineRegister::Direction, Transfer::Write, -1);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(devices::WriteLineRegister(LineRegister::Direction, {1, 1, 1}));
    EXPECT_EQ(devices::PeekLineRegister(LineRegister::Direction), (LineWords{}));
    devices::FailLineTransfers(LineRegister::Direction, Transfer::Write, 0);
    EXPECT_TRUE(devices::WriteLineRegister(LineRegister::Direction, {1, 1, 1}));
}

TEST_F(BridgeLines, DetachedBridgeFailsEveryTransfer)
{
    devices::AttachBridge(false);
    LineWords words;
    devices::ColorSpace colors;
    EXPECT_FALSE(devices::ReadLineRegister(LineRegister::Mode, words));
    EXPECT_FALSE(devices::WriteLineRegister(LineRegister::Level, {1, 1, 1}));
    EXPECT_FALSE(devices::ReadDefaultColorSpace(colors));
    devices::AttachBridge(true);
    devices::PresetDefaultColorSpace({10, 20, 30, 40});
    ASSERT_TRUE(devices::ReadDefaultColorSpace(colors));
    EXPECT_EQ(colors, (devices::ColorSpace{10, 20, 30, 40}));
}

// The capture source reads the selection on a streaming thread while the UI
// thread switches: every read sees a whole register, never half a write.
TEST_F(BridgeLines, ConcurrentReadersSeeWholeWrites)
{
    DriveSelectLines();
    // A level selecting camera 0 before the reader starts: the power-on level
    // (all lines low) rightly selects nothing.
    devices::PresetLineRegister(LineRegister::Level, {0, 0x0043, 0x0008});
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!stop) {
            int camera = devices::SelectedCamera();
            if (camera != 0 && camera != 1) ++bad;
        }
    });
    for (int i = 0; i < 20000; ++i)
        devices::WriteLineRegister(LineRegister::Level, i % 2 ? LineWords{0, 0x0047, 0x0000} : LineWords{0, 0x0043, 0x0008});
    stop = true;
    reader.join();
    EXPECT_EQ(bad, 0);
}

}  // namespace
