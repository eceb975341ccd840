// The simulated wireless bridge (platform/devices) as a device on the
// kernel stand-in's simulated host controller: what the driver's tests,
// its benchmark and the proxy's tests plug in.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "devices/wireless_bridge.h"
#include "usb/sim.h"

namespace wireless_testing {

// The bridge as a USB device: descriptors, vendor requests, the frames of
// its isochronous pipe, the device events of its interrupt pipe.
class SimBridgeDevice : public usb::SimDevice {
public:
    explicit SimBridgeDevice(devices::WirelessBridge& bridge) : bridge_(bridge) {}

    std::vector<BYTE> DeviceDescriptor() override { return bridge_.DeviceDescriptor(); }
    std::vector<BYTE> ConfigurationDescriptor(UCHAR index) override;
    usb::ControlAnswer Control(UCHAR endpoint, const usb::Setup& setup, const std::vector<BYTE>& out) override;
    usb::Packet IsochronousIn(UCHAR endpoint, ULONG frame, ULONG maxPacket) override;
    std::optional<usb::Packet> BulkIn(UCHAR endpoint, ULONG maxLength) override;
    USBD_STATUS BulkOut(UCHAR endpoint, const std::vector<BYTE>& data) override;
    void InterfaceSelected(UCHAR interfaceNumber, UCHAR alternateSetting) override;

    // A device event on the interrupt pipe (8 bytes).
    void SendDeviceEvent(std::vector<BYTE> event);

    // What the bulk IN pipe (0x83, with the bridge's bulk pipe 2) answers a
    // read that may take `maxLength` more bytes: a packet, or nothing while
    // the device has no data. Without a source it sends the bridge's bulk
    // frames (QueueBulkFrame).
    using BulkInSource = std::function<std::optional<usb::Packet>(ULONG maxLength)>;
    void SetBulkInSource(BulkInSource source);
    // A frame for the bulk IN pipe; a read waiting on the pipe takes it.
    void QueueBulkFrame(devices::Bytes frame);
    // The source has data for a read waiting on the pipe.
    void BulkInReady() { DataReady(0x83); }

private:
    devices::WirelessBridge& bridge_;
    std::mutex bulkLock_;  // guards bulkIn_
    BulkInSource bulkIn_;
};

}  // namespace wireless_testing
