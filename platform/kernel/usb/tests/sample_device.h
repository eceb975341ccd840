// A simulated isochronous camera for the USB tests and benchmarks: 64 x 48
// YUY2 pictures at 30 a second on endpoint 0x81 (alternate setting 1, 512-byte
// packets; alternate 0 has no bandwidth). Picture k starts in frame
// ceil(k * 100 / 3) with a packet that begins {0xA5, 0x5A, k low, k high};
// its 6144 bytes (byte j is (k + j) & 0xFF) follow in that packet and the next
// ones; the frames after it until the next picture carry empty packets.
#pragma once

#include <atomic>

#include "usb/sim.h"

namespace usb::testing {

class SampleCamera : public SimDevice {
public:
    static constexpr USHORT kVendor = 0xF055;
    static constexpr USHORT kProduct = 0x0C0A;
    static constexpr UCHAR kEndpoint = 0x81;
    static constexpr USHORT kPacket = 512;
    static constexpr LONG kWidth = 64;
    static constexpr LONG kHeight = 48;
    static constexpr ULONG kPicture = kWidth * kHeight * 2;
    static constexpr ULONG kHeader = 4;

    std::vector<BYTE> DeviceDescriptor() override { return MakeDeviceDescriptor(kVendor, kProduct); }

    std::vector<BYTE> ConfigurationDescriptor(UCHAR index) override
    {
        if (index != 0) return {};
        return MakeConfigurationDescriptor(
            1, {{0,
                 {{0, {{kEndpoint, USB_ENDPOINT_TYPE_ISOCHRONOUS, 0}}},
                  {1, {{kEndpoint, USB_ENDPOINT_TYPE_ISOCHRONOUS, kPacket}}}}}});
    }

    Packet IsochronousIn(UCHAR endpoint, ULONG frame, ULONG maxPacket) override
    {
        Packet packet;
        if (endpoint != kEndpoint || maxPacket < kPacket) return packet;
        ULONG picture = frame * 3 / 100;
        ULONG start = (picture * 100 + 2) / 3;
        ULONG offset = (frame - start) * kPacket;  // into header + picture
        if (offset >= kHeader + kPicture) return packet;
        ULONG end = std::min<ULONG>(offset + kPacket, kHeader + kPicture);
        for (ULONG at = offset; at < end; ++at) {
            BYTE byte;
            if (at == 0)
                byte = 0xA5;
            else if (at == 1)
                byte = 0x5A;
            else if (at == 2)
                byte = static_cast<BYTE>(picture & 0xFF);
            else if (at == 3)
                byte = static_cast<BYTE>((picture >> 8) & 0xFF);
            else
                byte = static_cast<BYTE>((picture + (at - kHeader)) & 0xFF);
            packet.data.push_back(byte);
        }
        ++packetsSent;
        return packet;
    }

    std::atomic<ULONG> packetsSent{0};
};

}  // namespace usb::testing
