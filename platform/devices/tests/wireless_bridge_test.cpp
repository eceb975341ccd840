#include "devices/wireless_bridge.h"

#include <gtest/gtest.h>

namespace {

using devices::Bytes;
using devices::ControlOutcome;
using devices::RegisterWrite;
using devices::SetupPacket;
using devices::WirelessBridge;

SetupPacket In(std::uint8_t request, std::uint16_t value, std::uint16_t index, std::uint16_t length)
{
    return {0xC0, request, value, index, length};
}
SetupPacket Out(std::uint8_t request, std::uint16_t value, std::uint16_t index)
{
    return {0x40, request, value, index, 0};
}

// The configuration as a host parses it: every alternate setting has the
// same four endpoints, and the frame pipe's packet grows with the setting.
TEST(WirelessBridge, ConfigurationListsEightSettingsOfFourPipes)
{
    WirelessBridge bridge;
    const Bytes device = bridge.DeviceDescriptor();
    ASSERT_EQ(device.size(), 18u);
    EXPECT_EQ(device[0], 18);
    EXPECT_EQ(device[8] | device[9] << 8, 0x3274);

    const Bytes config = bridge.ConfigurationDescriptor();
    ASSERT_GT(config.size(), 64u);
    EXPECT_EQ(config[2] | config[3] << 8, static_cast<int>(config.size()));
    int settings = 0;
    std::vector<int> framePacket;
    for (std::size_t at = config[0]; at < config.size(); at += config[at]) {
        if (config[at + 1] == 4) {
            EXPECT_EQ(config[at + 3], settings);
            EXPECT_EQ(config[at + 4], 4);
            ++settings;
        } else if (config[at + 1] == 5 && config[at + 2] == 0x82) {
            EXPECT_EQ(config[at + 3] & 3, 1);  // isochronous
            framePacket.push_back(config[at + 4] | config[at + 5] << 8);
        }
    }
    EXPECT_EQ(settings, 8);
    EXPECT_EQ(framePacket, (std::vector<int>{0, 128, 256, 384, 512, 640, 896, 1023}));
}

// Register spaces answer through their own requests; unknown requests and
// non-vendor requests stall; the transfer-mode answer is the option's.
TEST(WirelessBridge, VendorRequestsReachTheirRegisterSpaces)
{
    devices::WirelessBridgeOptions options;
    options.transferModeAnswer = 5;
    WirelessBridge bridge(options);
    Bytes data;
    EXPECT_EQ(bridge.VendorRequest(In(0xAC, 0, 0, 1), data), ControlOutcome::Done);
    EXPECT_EQ(data, Bytes{5});

    EXPECT_EQ(bridge.VendorRequest(Out(0xA0, 0x5A, 0xB300), data), ControlOutcome::Done);
    EXPECT_EQ(bridge.VendorRequest(In(0xA1, 1, 0xB300, 1), data), ControlOutcome::Done);
    EXPECT_EQ(data, Bytes{0x5A});

    bridge.VendorRequest(Out(0xA5, 0xA001, 161), data);
    bridge.VendorRequest(Out(0xA5, 0x2533, 7), data);
    EXPECT_EQ(bridge.PageRegister(0xA0, 161), 1);
    bridge.VendorRequest(In(0xA6, 0xA000, 161, 1), data);
    EXPECT_EQ(data, Bytes{1});
    bridge.VendorRequest(In(0xA5, 0x2500, 7, 1), data);
    EXPECT_EQ(data, Bytes{0x33});

    bridge.VendorRequest(Out(0xA9, 0x1234, 9), data);
    bridge.VendorRequest(In(0xAA, 1, 9, 2), data);
    EXPECT_EQ(data, (Bytes{0x34, 0x12}));

    bridge.SetControlBytes(0x8A, 1, 2, 3);
    bridge.VendorRequest(In(0x8A, 0, 0, 3), data);
    EXPECT_EQ(data, (Bytes{1, 2, 3}));
    bridge.VendorRequest(Out(0x87, 0x11, 0x0847), data);
    EXPECT_EQ(bridge.ControlBytes(0x8A), (Bytes{0x11, 0x47, 0x08}));

    EXPECT_EQ(bridge.VendorRequest(In(0x99, 0, 0, 1), data), ControlOutcome::Stall);
    EXPECT_EQ(bridge.VendorRequest({0x80, 6, 0x100, 0, 18}, data), ControlOutcome::Stall);

    const auto writes = bridge.Writes();
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(writes[0], (RegisterWrite{RegisterWrite::Space::Bridge, 0xB300, 0x5A}));
    EXPECT_EQ(writes[1], (RegisterWrite{RegisterWrite::Space::PageA0, 161, 1}));
    EXPECT_EQ(writes[3], (RegisterWrite{RegisterWrite::Space::Wide, 9, 0x1234}));
    EXPECT_EQ(bridge.ControlLog().size(), 13u);
}

// The serial bus: a read or write reaches the device at the bus address in
// the width the bridge is set to; nobody at the address keeps it busy.
TEST(WirelessBridge, SerialBusReachesTheDeviceAtItsAddress)
{
    WirelessBridge bridge;
    auto sensor = std::make_shared<devices::RegisterBusDevice>(0xB0, true);
    sensor->Set(0x0A, 0x9649);
    bridge.AttachBusDevice(sensor);
    Bytes data;
    const auto write = [&](std::uint16_t reg, std::uint8_t v) { bridge.VendorRequest(Out(0xA0, v, reg), data); };

    write(0xB334, 2);
    write(0xB335, 0xB0);
    write(0xB33A, 0x0A);
    write(0xB339, 2);
    EXPECT_EQ(bridge.BridgeRegister(0xB33B), 0);
    EXPECT_EQ(bridge.BridgeRegister(0xB33C), 0x96);
    EXPECT_EQ(bridge.BridgeRegister(0xB33D), 0x49);

    write(0xB334, 1);  // 8-bit: the first byte on the wire
    write(0xB339, 2);
    EXPECT_EQ(bridge.BridgeRegister(0xB33C), 0x96);

    write(0xB334, 2);
    write(0xB33A, 0x20);
    write(0xB336, 0x12);
    write(0xB337, 0x34);
    write(0xB339, 1);
    EXPECT_EQ(sensor->Get(0x20), 0x1234);
    EXPECT_EQ(bridge.Writes().back(), (RegisterWrite{RegisterWrite::Space::Sensor, 0x20, 0x1234, 0xB0}));

    write(0xB335, 0x42);
    write(0xB339, 2);
    EXPECT_NE(bridge.BridgeRegister(0xB33B), 0);

    EXPECT_EQ(bridge.BridgeRegister(0xB33F) & 2, 2);
    bridge.SetBusReady(false);
    EXPECT_EQ(bridge.BridgeRegister(0xB33F) & 2, 0);
}

// A frame is cut into packets of the size the host asks for; a cut that
// would make a packet begin FF D8 inside the frame moves one byte earlier.
TEST(WirelessBridge, FramesAreCutIntoPacketsThatNeverLookLikeAFrameStart)
{
    WirelessBridge bridge;
    Bytes picture(20, 0x11);
    picture[6] = 0xFF;  // frame offset 10: the second packet would begin FF D8
    picture[7] = 0xD8;
    const Bytes frame = bridge.RawFrame(picture);
    ASSERT_EQ(frame.size(), 24u);
    bridge.QueueFrame(frame);
    bridge.QueuePacket({Bytes{1, 2, 3}, true});

    Bytes joined;
    std::vector<std::size_t> sizes;
    while (bridge.FramesSent() == 0) {
        const auto packet = bridge.NextIsoPacket(1, 0, 10);
        if (!joined.empty()) {
            EXPECT_FALSE(packet.data.size() >= 2 && packet.data[0] == 0xFF && packet.data[1] == 0xD8);
        }
        sizes.push_back(packet.data.size());
        joined.insert(joined.end(), packet.data.begin(), packet.data.end());
    }
    EXPECT_EQ(joined, frame);
    EXPECT_EQ(sizes, (std::vector<std::size_t>{9, 10, 5}));
    const auto error = bridge.NextIsoPacket(1, 0, 10);
    EXPECT_TRUE(error.error);
    EXPECT_TRUE(bridge.NextIsoPacket(1, 0, 10).data.empty());
    EXPECT_EQ(bridge.NextIsoPacket(2, 0, 1).data.size(), 1u);
}

// A frame source starts a frame at most once an interval.
TEST(WirelessBridge, FrameSourceKeepsItsInterval)
{
    WirelessBridge bridge;
    std::vector<std::uint64_t> made;
    bridge.SetFrameSource(
        [&](std::uint64_t n) {
            made.push_back(n);
            return bridge.RawFrame(Bytes(4, static_cast<std::uint8_t>(n)));
        },
        33);
    std::vector<std::uint64_t> starts;
    for (std::uint64_t ms = 0; ms < 100; ++ms) {
        const auto packet = bridge.NextIsoPacket(1, ms, 1023);
        if (!packet.data.empty()) starts.push_back(ms);
    }
    EXPECT_EQ(starts, (std::vector<std::uint64_t>{0, 33, 66, 99}));
    EXPECT_EQ(made.size(), 4u);
}

// Frames on the bulk IN pipe come in whole packets, as many as a read
// takes, and end with a short packet: a frame of whole packets ends with a
// zero-length one when the read had room for more, and with none when it
// filled the read exactly.
TEST(WirelessBridge, BulkFramesEndWithAShortPacket)
{
    WirelessBridge bridge;
    EXPECT_FALSE(bridge.NextBulkIn(4096).has_value()) << "nothing queued: the read waits";
    Bytes odd(200);
    for (std::size_t i = 0; i < odd.size(); ++i) odd[i] = static_cast<std::uint8_t>(i);
    bridge.QueueBulkFrame(odd);
    bridge.QueueBulkFrame(Bytes(128, 0xAA));  // two whole packets
    bridge.QueueBulkFrame(Bytes(128, 0xBB));
    bridge.QueueBulkFrame(Bytes(64, 0xCC));
    EXPECT_EQ(bridge.QueuedBulkFrames(), 4u);

    struct Step {
        std::size_t maxLength;
        std::size_t sent;
        std::uint8_t first;
    } steps[] = {
        {100, 64, 0},     // one whole packet of the 100 bytes asked
        {4096, 136, 64},  // the rest of the first frame: a short packet ends it
        {4096, 128, 0xAA},
        {3968, 0, 0},     // its end: a zero-length packet
        {128, 128, 0xBB}, // filling the read: no zero-length packet
        {4096, 64, 0xCC},
        {4032, 0, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.maxLength);
        const std::optional<Bytes> got = bridge.NextBulkIn(step.maxLength);
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(got->size(), step.sent);
        if (step.sent > 0) {
            EXPECT_EQ((*got)[0], step.first);
        }
    }
    EXPECT_EQ(bridge.QueuedBulkFrames(), 0u);
    EXPECT_FALSE(bridge.NextBulkIn(4096).has_value());
}

}  // namespace
