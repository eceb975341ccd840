// What an installer writes for a Lumacord bridge: the device's Parameters
// key with the values the drivers read at start, and the empty Settings key
// the drivers write back to (they open both keys, never create them).
// camward-install runs it for the bridge the suite simulates; tests run it
// for their own machine roots and then change what they need.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lumacord::setup {

// The simulated bridge's USB ids.
inline constexpr std::uint16_t kVendorId = 0x1B4C;
inline constexpr std::uint16_t kProductId = 0x2206;

struct Value {
    std::string name;
    std::vector<std::uint8_t> bytes;
};

// "SYSTEM\CurrentControlSet\Services\Kaldora\VID_xxxx&PID_xxxx\" under
// HKEY_LOCAL_MACHINE, then "Parameters" or "Settings".
std::string DeviceKeyPath(std::uint16_t vendorId, std::uint16_t productId);

// The smallest useful set: one video input (its init table, offsets,
// window and frame rate), the serial mode of its decoder, one crossbar
// input, audio and bulk, and the chip model.
std::vector<Value> DefaultParameters(std::uint16_t asicVersion = 0x2206);

// Makes both keys and writes `values` (REG_BINARY) into Parameters; with
// `overwrite` false, values already there are kept. False on a registry error.
bool InstallDevice(std::uint16_t vendorId, std::uint16_t productId, const std::vector<Value>& values, bool overwrite,
                   std::string* detail = nullptr);

}  // namespace lumacord::setup
