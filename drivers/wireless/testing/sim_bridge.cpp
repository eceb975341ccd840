#include "sim_bridge.h"

#include <cstring>

#include "kernel/virtual_time.h"
#include "win32/registry.h"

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
    const int pipe = endpoint == 0x82 ? 1 : endpoint == 0x83 ? 2 : 0;
    usb::Packet packet;
    if (pipe == 0) return packet;
    devices::IsoPacket sent = bridge_.NextIsoPacket(pipe, frame, maxPacket);
    packet.data = std::move(sent.data);
    if (sent.error) packet.status = USBD_STATUS_CRC;
    return packet;
}

std::optional<usb::Packet> SimBridgeDevice::BulkIn(UCHAR endpoint, ULONG maxLength)
{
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

void SimBridgeDevice::SendDeviceEvent(std::vector<BYTE> event)
{
    bridge_.QueueDeviceEvent(std::move(event));
    DataReady(0x81);
}

// ---- the fixture ----

void WirelessDriverTest::TearDown()
{
    Unload();
    host_.reset();
    device_.reset();
    bridge_.reset();
    sensor_.reset();
    KernelTest::TearDown();
}

void WirelessDriverTest::Plug(devices::WirelessBridgeOptions options, std::optional<devices::WirelessSensor> sensor)
{
    Unload();
    host_.reset();  // before the device its ports hold
    device_.reset();
    bridge_ = std::make_unique<devices::WirelessBridge>(options);
    if (sensor) {
        sensor_ = devices::MakeWirelessSensor(*sensor);
        bridge_->AttachBusDevice(sensor_);
    }
    device_ = std::make_unique<SimBridgeDevice>(*bridge_);
    host_ = std::make_unique<usb::HostController>();
    port_ = &host_->Plug(*device_);
    driver_ = kernel::DriverImage::Load(USBQN740_W_PATH, "usbqn740_w");
    ASSERT_NE(driver_, nullptr);
    node_ = driver_->Install(*port_);
}

NTSTATUS WirelessDriverTest::Start()
{
    NTSTATUS status = node_->Start();
    if (NT_SUCCESS(status)) stream_ = std::make_unique<kernel::StreamDevice>(node_->Fdo());
    return status;
}

void WirelessDriverTest::Unload()
{
    stream_.reset();
    node_.reset();
    driver_.reset();
}

void WirelessDriverTest::SetDword(const std::string& path, const std::string& name, DWORD value)
{
    HKEY key;
    const std::string full = node_->DriverKeyPath() + (path.empty() ? "" : "\\" + path);
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, full.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
}

bool WirelessDriverTest::GetDword(const std::string& path, const std::string& name, DWORD* value)
{
    HKEY key;
    const std::string full = node_->DriverKeyPath() + (path.empty() ? "" : "\\" + path);
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, full.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    DWORD size = sizeof *value;
    DWORD type = 0;
    const LONG result = RegQueryValueExA(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(key);
    return result == ERROR_SUCCESS && type == REG_DWORD;
}

std::vector<BYTE> WirelessDriverTest::FormatOf(ULONG stream, ULONG index)
{
    std::vector<BYTE> format;
    const auto ranges = stream_->Ranges(stream);
    EXPECT_LT(index, ranges.size());
    if (index >= ranges.size()) return format;
    EXPECT_EQ(stream_->DataIntersection(stream, *ranges[index], &format), STATUS_SUCCESS);
    return format;
}

std::vector<BYTE> WirelessDriverTest::Format(ULONG stream, const GUID& subtype, LONG width, LONG height)
{
    const auto ranges = stream_->Ranges(stream);
    for (ULONG i = 0; i < ranges.size(); ++i) {
        const auto* range = reinterpret_cast<const KS_DATARANGE_VIDEO*>(ranges[i]);
        if (range->DataRange.SubFormat == subtype && range->VideoInfoHeader.bmiHeader.biWidth == width &&
            range->VideoInfoHeader.bmiHeader.biHeight == height) {
            return FormatOf(stream, i);
        }
    }
    ADD_FAILURE() << "no range of that subtype and size on stream " << stream;
    return {};
}

}  // namespace wireless_testing
