/*
 * Builds a simulated camera bridge on a USB host, loads the driver against it, and gives tests
 * access to the driver's registry values and stream formats. Plug comes first, since the registry
 * helpers need the node it installs; Start then creates the stream object that the format helpers
 * query. Release runs from the driver down to the simulated hardware.
 */
#include "sim_bridge.h"

#include <cstring>

#include "kernel/virtual_time.h"
#include "win32/registry.h"

namespace wireless_testing {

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

// A repeated call takes down the previous setup before building the next. With no sensor given,
// nothing is attached to the bridge's bus.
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
    // A failed assertion returns from Plug alone, so node_ stays null while the calling test
    // carries on.
    ASSERT_NE(driver_, nullptr);
    node_ = driver_->Install(*port_);
}

NTSTATUS WirelessDriverTest::Start()
{
    NTSTATUS status = node_->Start();
    // After a failed start stream_ is not set, so the format helpers must not be called.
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
    // An empty path means the driver key itself; "Settings" gives that key plus "\Settings".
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
    // A value of another type that fits four bytes has already been copied to *value when this
    // returns false.
    return result == ERROR_SUCCESS && type == REG_DWORD;
}

std::vector<BYTE> WirelessDriverTest::FormatOf(ULONG stream, ULONG index)
{
    std::vector<BYTE> format;
    const auto ranges = stream_->Ranges(stream);
    EXPECT_LT(index, ranges.size());
    // EXPECT_LT only records the failure, so this return prevents the out-of-range access: with 3
    // ranges, index 3 gives an empty format.
    if (index >= ranges.size()) return format;
    EXPECT_EQ(stream_->DataIntersection(stream, *ranges[index], &format), STATUS_SUCCESS);
    return format;
}

std::vector<BYTE> WirelessDriverTest::Format(ULONG stream, const GUID& subtype, LONG width, LONG height)
{
    const auto ranges = stream_->Ranges(stream);
    for (ULONG i = 0; i < ranges.size(); ++i) {
        const auto* range = reinterpret_cast<const KS_DATARANGE_VIDEO*>(ranges[i]);
        // Height is compared with its sign, so 240 does not match -240; the first match wins.
        if (range->DataRange.SubFormat == subtype && range->VideoInfoHeader.bmiHeader.biWidth == width &&
            range->VideoInfoHeader.bmiHeader.biHeight == height) {
            return FormatOf(stream, i);
        }
    }
    ADD_FAILURE() << "no range of that subtype and size on stream " << stream;
    return {};
}

}  // namespace wireless_testing
