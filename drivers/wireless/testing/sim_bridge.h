// The simulated wireless bridge (platform/devices) plugged into the kernel
// stand-in's simulated host controller, and a fixture that loads the driver
// on it and talks to it as the capture proxy does.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "devices/wireless_sensors.h"
#include "kernel/loader.h"
#include "kernel/stream_client.h"
#include "kernel/testing.h"
#include "sim_device.h"
#include "usb/sim.h"

namespace wireless_testing {

// A test of the whole driver: loaded by the kernel's loader on a simulated
// bridge, started, and reached through the stream client.
class WirelessDriverTest : public kernel::testing::KernelTest {
protected:
    void TearDown() override;

    // Makes the bridge (with `sensor` on its bus, unless none), plugs it in
    // and installs the driver; Start() then starts the device.
    void Plug(devices::WirelessBridgeOptions options = {},
              std::optional<devices::WirelessSensor> sensor = devices::WirelessSensor::OV9650);
    NTSTATUS Start();
    // Removes the device and unloads the driver (what it left behind fails
    // the test).
    void Unload();

    // Registry values under the device's driver key.
    void SetDword(const std::string& path, const std::string& name, DWORD value);
    bool GetDword(const std::string& path, const std::string& name, DWORD* value);

    // The intersection of the capture (or still) pin's range `index`.
    std::vector<BYTE> FormatOf(ULONG stream, ULONG index);
    // The range of stream `stream` with this subtype and size.
    std::vector<BYTE> Format(ULONG stream, const GUID& subtype, LONG width, LONG height);

    std::unique_ptr<devices::WirelessBridge> bridge_;
    std::unique_ptr<SimBridgeDevice> device_;
    std::shared_ptr<devices::RegisterBusDevice> sensor_;
    std::unique_ptr<usb::HostController> host_;
    usb::Port* port_ = nullptr;
    std::unique_ptr<kernel::DriverImage> driver_;
    std::unique_ptr<kernel::DeviceNode> node_;
    std::unique_ptr<kernel::StreamDevice> stream_;
};

}  // namespace wireless_testing
