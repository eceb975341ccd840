/*
 * Forwards the host controller's calls to the simulated bridge and turns the bridge's answers into
 * USB packets and statuses. Reads pull: the controller asks for a packet, and an empty optional
 * means that there is no data for now. The two senders at the end push instead, queueing data in
 * the bridge and then announcing it on the endpoint.
 */
#include "sim_device.h"

namespace wireless_testing {

// ---- the device ----

std::vector<BYTE> SimBridgeDevice::ConfigurationDescriptor(UCHAR index)
{
    if (index != 0) return {};
    return bridge_.ConfigurationDescriptor();
}

usb::ControlAnswer SimBridgeDevice::Control(UCHAR, const usb::Setup& setup, const std::vector<BYTE>& out)
{
    devices::SetupPacket packet{setup.bmRequestType, setup.bRequest, setup.wValue, setup.wIndex, setup.wLength};
    // A copy, since the bridge takes the buffer by reference and an IN request's answer is read
    // back from it.
    devices::Bytes data = out;
    usb::ControlAnswer answer;
    switch (bridge_.VendorRequest(packet, data)) {
    case devices::ControlOutcome::Done:
        answer.kind = usb::ControlAnswer::kAck;
        if (setup.In()) answer.data = data;
        break;
    case devices::ControlOutcome::Stall:
        answer.kind = usb::ControlAnswer::kStall;
        break;
    case devices::ControlOutcome::NoAnswer:
        answer.kind = usb::ControlAnswer::kNeverComplete;
        break;
    }
    return answer;
}

usb::Packet SimBridgeDevice::IsochronousIn(UCHAR endpoint, ULONG frame, ULONG maxPacket)
{
    // Endpoint 0x82 is the bridge's pipe 1 and 0x83 its pipe 2; 0 marks an endpoint without
    // isochronous data, answered with an empty packet.
    const int pipe = endpoint == 0x82 ? 1 : endpoint == 0x83 ? 2 : 0;
    usb::Packet packet;
    if (pipe == 0) return packet;
    devices::IsoPacket sent = bridge_.NextIsoPacket(pipe, frame, maxPacket);
    packet.data = std::move(sent.data);
    // The erroneous packet keeps its bytes; just its status tells the host.
    if (sent.error) packet.status = USBD_STATUS_CRC;
    return packet;
}

std::optional<usb::Packet> SimBridgeDevice::BulkIn(UCHAR endpoint, ULONG maxLength)
{
    if (endpoint == 0x83) {
        {
            std::lock_guard guard(bulkLock_);
            // An installed source replaces the bridge's queued frames, even when it returns
            // nothing. It runs under bulkLock_, so it must not call SetBulkInSource.
            if (bulkIn_) return bulkIn_(maxLength);
        }
        std::optional<devices::Bytes> data = bridge_.NextBulkIn(maxLength);
        if (!data) return std::nullopt;
        usb::Packet packet;
        packet.data = std::move(*data);
        return packet;
    }
    if (endpoint != 0x81) return std::nullopt;
    std::optional<devices::Bytes> event = bridge_.NextDeviceEvent(maxLength);
    if (!event) return std::nullopt;
    usb::Packet packet;
    packet.data = std::move(*event);
    return packet;
}

USBD_STATUS SimBridgeDevice::BulkOut(UCHAR, const std::vector<BYTE>& data)
{
    bridge_.BulkOut(data);
    return USBD_STATUS_SUCCESS;
}

void SimBridgeDevice::InterfaceSelected(UCHAR, UCHAR alternateSetting) { bridge_.SetAlternateSetting(alternateSetting); }

void SimBridgeDevice::SetBulkInSource(BulkInSource source)
{
    std::lock_guard guard(bulkLock_);
    bulkIn_ = std::move(source);
}

void SimBridgeDevice::QueueBulkFrame(devices::Bytes frame)
{
    bridge_.QueueBulkFrame(std::move(frame));
    // Announced after queueing, so that a read woken by this finds the frame.
    DataReady(0x83);
}

void SimBridgeDevice::SendDeviceEvent(std::vector<BYTE> event)
{
    bridge_.QueueDeviceEvent(std::move(event));
    DataReady(0x81);
}

}  // namespace wireless_testing
