/*
 * Connects a simulated bridge chip to a simulated USB host so that real driver images can be
 * loaded and run against it in tests. UsbBridge turns control, isochronous and bulk requests into
 * calls on the bridge model and its results back into USB answers. BridgeTest builds the chain
 * from the bottom up (registry parameters, bridge, USB adapter, host, driver, node, stream
 * device), and Stop takes it down in the reverse order. The audio driver attaches as a second
 * function to the same host and bridge, so it can start only after PlugBridge.
 */
#include "lumacord/testing/UsbBridge.h"

#include <algorithm>
#include <cstdio>

#include "kernel/virtual_time.h"
#include "win32/registry.h"

namespace lumacord::testing {

UsbBridge::UsbBridge(devices::lumacord::Bridge& bridge) : bridge_(bridge)
{
    bridge_.SetBulkListener([this] { DataReady(0x84); });
}

// The listener captures this object, while the bridge is only referenced and can outlive it, so
// the listener has to go before the object does.
UsbBridge::~UsbBridge() { bridge_.SetBulkListener(nullptr); }

usb::ControlAnswer UsbBridge::Control(UCHAR endpoint, const usb::Setup& setup, const std::vector<BYTE>& out)
{
    devices::lumacord::Setup s{setup.bmRequestType, setup.bRequest, setup.wValue, setup.wIndex, setup.wLength};
    std::vector<BYTE> data = setup.In() ? std::vector<BYTE>(setup.wLength) : out;
    // The bridge gets exactly wLength bytes in both directions. An OUT payload of 2 bytes with
    // wLength 4 is padded with two zeros.
    data.resize(setup.wLength);
    if (!bridge_.ControlTransfer(s, data.data())) return {usb::ControlAnswer::kStall, {}};
    return {usb::ControlAnswer::kAck, setup.In() ? data : std::vector<BYTE>{}};
}

usb::Packet UsbBridge::IsochronousIn(UCHAR endpoint, ULONG frame, ULONG maxPacket)
{
    // At least one byte is allocated so that data() is a usable pointer for a zero maxPacket; the
    // bridge is still told the real limit.
    std::vector<BYTE> data(std::max<ULONG>(maxPacket, 1));
    std::size_t length = 0;
    const bool ok = bridge_.IsoIn(endpoint, frame, data.data(), maxPacket, &length);
    data.resize(length);
    return {std::move(data), ok ? USBD_STATUS_SUCCESS : USBD_STATUS_CRC};
}

std::optional<usb::Packet> UsbBridge::BulkIn(UCHAR endpoint, ULONG maxLength)
{
    std::vector<BYTE> data(std::max<ULONG>(maxLength, 1));
    std::size_t length = 0;
    if (!bridge_.BulkIn(endpoint, data.data(), maxLength, &length)) return usb::Packet{{}, USBD_STATUS_DEV_NOT_RESPONDING};
    if (length == 0) return std::nullopt;  // waits for the bulk listener
    data.resize(length);
    return usb::Packet{std::move(data), USBD_STATUS_SUCCESS};
}

// ---- the fixture ----

BridgeTest::BridgeTest() : parameters_(setup::DefaultParameters()) { options_.model = devices::lumacord::ChipModel::K2206; }

BridgeTest::~BridgeTest() { Stop(); }

void BridgeTest::SetParameter(const std::string& name, std::vector<std::uint8_t> bytes)
{
    RemoveParameter(name);
    parameters_.push_back({name, std::move(bytes)});
}

void BridgeTest::RemoveParameter(const std::string& name)
{
    parameters_.erase(std::remove_if(parameters_.begin(), parameters_.end(), [&](const setup::Value& v) { return v.name == name; }),
                      parameters_.end());
}

NTSTATUS BridgeTest::Start() { return PlugBridge() ? StartVideoDriver() : STATUS_UNSUCCESSFUL; }

bool BridgeTest::PlugBridge()
{
    const std::string path = setup::DeviceKeyPath(options_.vendorId, options_.productId) + "Parameters";
    // Values left by an earlier test would otherwise survive into this installation. The result is
    // ignored because the key may not exist yet.
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, path.c_str());
    if (!setup::InstallDevice(options_.vendorId, options_.productId, parameters_, true)) return false;
    bridge_ = std::make_unique<devices::lumacord::Bridge>(options_);
    bridge_->AddI2cDevice(0x4A, std::make_unique<devices::lumacord::FrontEnd>(0x4A));
    usbBridge_ = std::make_unique<UsbBridge>(*bridge_);
    host_ = std::make_unique<usb::HostController>();
    port_ = &host_->Plug(*usbBridge_);
    return true;
}

NTSTATUS BridgeTest::StartVideoDriver()
{
    if (port_ == nullptr) return STATUS_DEVICE_NOT_READY;
    driver_ = kernel::DriverImage::Load(LUMACORDCAP_PATH, "LumacordCap");
    if (driver_ == nullptr) return STATUS_UNSUCCESSFUL;
    node_ = driver_->Install(*port_);
    const NTSTATUS status = node_->Start();
    // After a failed start device_ is left unset, while the driver and node stay loaded until they
    // are stopped.
    if (NT_SUCCESS(status)) device_ = std::make_unique<kernel::StreamDevice>(node_->Fdo());
    return status;
}

NTSTATUS BridgeTest::StartAudioDriver()
{
    if (bridge_ == nullptr || host_ == nullptr) return STATUS_DEVICE_NOT_READY;
    audioFunction_ = std::make_unique<BridgeAudioFunction>(*bridge_);
    char path[64];
    std::snprintf(path, sizeof path, "USB\\VID_%04X&PID_%04X&MI_01\\1", options_.vendorId, options_.productId);
    audioPort_ = &host_->Plug(*audioFunction_, path);
    audioDriver_ = kernel::DriverImage::Load(LUMACORDAUD_PATH, "LumacordAud");
    if (audioDriver_ == nullptr) return STATUS_UNSUCCESSFUL;
    audioNode_ = audioDriver_->Install(*audioPort_);
    const NTSTATUS status = audioNode_->Start();
    if (NT_SUCCESS(status)) audioDevice_ = std::make_unique<kernel::StreamDevice>(audioNode_->Fdo());
    return status;
}

void BridgeTest::StopAudioDriver()
{
    audioDevice_.reset();
    audioNode_.reset();
    audioDriver_.reset();
    // The host was given a reference to the audio function, so the port is removed before the
    // function is destroyed below.
    if (audioPort_ != nullptr && host_ != nullptr) host_->Remove(*audioPort_);
    audioPort_ = nullptr;
    audioFunction_.reset();
}

void BridgeTest::StopVideoDriver()
{
    device_.reset();
    node_.reset();
    driver_.reset();
}

void BridgeTest::Stop()
{
    // Audio goes first: its removal needs host_, and its function refers to bridge_.
    StopAudioDriver();
    device_.reset();
    node_.reset();
    driver_.reset();
    host_.reset();
    usbBridge_.reset();
    bridge_.reset();
}

long long SettingValue(const std::string& name)
{
    const std::string path = setup::DeviceKeyPath(setup::kVendorId, setup::kProductId) + "Settings";
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return -1;
    DWORD value = 0;
    DWORD size = sizeof value;
    const LONG rc = RegQueryValueExA(key, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    // The wide return type keeps -1 apart from stored data: a value of 0xFFFFFFFF comes back as
    // 4294967295.
    return rc == ERROR_SUCCESS ? static_cast<long long>(value) : -1;
}

void PutSettingValue(const std::string& name, DWORD value)
{
    const std::string path = setup::DeviceKeyPath(setup::kVendorId, setup::kProductId) + "Settings";
    HKEY key = nullptr;
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    RegSetValueExA(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
}

}  // namespace lumacord::testing
