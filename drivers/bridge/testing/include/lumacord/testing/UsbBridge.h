// Test support for the bridge drivers: the simulated Lumacord bridge
// (devices/lumacord_bridge.h) as a USB device on the kernel stand-in's
// simulated host controller, and a fixture that installs the device's
// registry keys, plugs the bridge in and loads LumacordCap on it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "devices/lumacord_bridge.h"
#include "kernel/loader.h"
#include "kernel/stream_client.h"
#include "kernel/testing.h"
#include "lumacord/Setup.h"
#include "usb/sim.h"

namespace lumacord::testing {

// The bridge on a USB port: descriptors, the register protocol on its
// control endpoint, isochronous video and audio, bulk data.
class UsbBridge : public usb::SimDevice {
public:
    explicit UsbBridge(devices::lumacord::Bridge& bridge);
    ~UsbBridge() override;

    std::vector<BYTE> DeviceDescriptor() override { return bridge_.DeviceDescriptor(); }
    std::vector<BYTE> ConfigurationDescriptor(UCHAR index) override { return bridge_.ConfigurationDescriptor(index); }
    usb::ControlAnswer Control(UCHAR endpoint, const usb::Setup& setup, const std::vector<BYTE>& out) override;
    usb::Packet IsochronousIn(UCHAR endpoint, ULONG frame, ULONG maxPacket) override;
    std::optional<usb::Packet> BulkIn(UCHAR endpoint, ULONG maxLength) override;
    void ConfigurationSelected(UCHAR value) override { bridge_.SetConfiguration(value); }
    void InterfaceSelected(UCHAR interfaceNumber, UCHAR alternateSetting) override
    {
        bridge_.SetInterface(interfaceNumber, alternateSetting);
    }
    void EndpointHalt(UCHAR endpoint, bool halted) override { bridge_.SetEndpointHalt(endpoint, halted); }

private:
    devices::lumacord::Bridge& bridge_;
};

// The bridge's audio function as a bus shows it to LumacordAud: the
// bridge's descriptors and nothing else (the bridge itself belongs to
// LumacordCap).
class BridgeAudioFunction : public usb::SimDevice {
public:
    explicit BridgeAudioFunction(devices::lumacord::Bridge& bridge) : bridge_(bridge) {}
    std::vector<BYTE> DeviceDescriptor() override { return bridge_.DeviceDescriptor(); }
    std::vector<BYTE> ConfigurationDescriptor(UCHAR index) override { return bridge_.ConfigurationDescriptor(index); }

private:
    devices::lumacord::Bridge& bridge_;
};

// A Settings DWORD of the simulated bridge's device (-1 when missing), and
// one written as a previous run of the drivers would have.
long long SettingValue(const std::string& name);
void PutSettingValue(const std::string& name, DWORD value);

// A machine with the bridge plugged in and LumacordCap started on it.
class BridgeTest : public kernel::testing::KernelTest {
protected:
    BridgeTest();
    ~BridgeTest() override;

    // Before Start: the bridge's options and the Parameters values (the
    // installer's set, then these changed or added; an empty value removes one).
    devices::lumacord::Options options_;
    std::vector<setup::Value> parameters_;
    void SetParameter(const std::string& name, std::vector<std::uint8_t> bytes);
    void RemoveParameter(const std::string& name);

    // Installs the keys, plugs the bridge in (with a decoder at 0x4A),
    // loads LumacordCap and starts it; the status of the start.
    NTSTATUS Start();
    // Start's two halves: the keys and the bridge; LumacordCap on it.
    bool PlugBridge();
    NTSTATUS StartVideoDriver();
    // Removes the device and unloads the driver (leaks are faults).
    void Stop();
    // LumacordAud on the bridge's audio function (after Start); its status.
    NTSTATUS StartAudioDriver();
    // Removes LumacordAud's device and unloads it.
    void StopAudioDriver();
    // Removes LumacordCap's device and unloads it; the bridge stays.
    void StopVideoDriver();

    devices::lumacord::Bridge& Bridge() { return *bridge_; }
    usb::Port& Port() { return *port_; }
    kernel::DeviceNode& Node() { return *node_; }
    kernel::StreamDevice& Device() { return *device_; }
    // A Settings DWORD (-1 when missing).
    static long long Setting(const std::string& name) { return SettingValue(name); }
    static void PutSetting(const std::string& name, DWORD value) { PutSettingValue(name, value); }

    std::unique_ptr<devices::lumacord::Bridge> bridge_;
    std::unique_ptr<UsbBridge> usbBridge_;
    std::unique_ptr<usb::HostController> host_;
    usb::Port* port_ = nullptr;
    std::unique_ptr<kernel::DriverImage> driver_;
    std::unique_ptr<kernel::DeviceNode> node_;
    std::unique_ptr<kernel::StreamDevice> device_;
    std::unique_ptr<BridgeAudioFunction> audioFunction_;
    usb::Port* audioPort_ = nullptr;
    std::unique_ptr<kernel::DriverImage> audioDriver_;
    std::unique_ptr<kernel::DeviceNode> audioNode_;
    std::unique_ptr<kernel::StreamDevice> audioDevice_;
};

}  // namespace lumacord::testing
