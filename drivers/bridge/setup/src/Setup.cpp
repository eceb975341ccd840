/*
 * Creates a device's two registry keys and fills one of them with starting values. DeviceKeyPath
 * gives their common prefix, DefaultParameters a set the caller may change, and InstallDevice
 * writes whatever set it is handed. It can be run again, because creating a key that exists just
 * opens it and keeps its contents.
 */
#include "lumacord/Setup.h"

#include <cstdio>

#include "win32/registry.h"

namespace lumacord::setup {

// Ends with a backslash so that callers can append the key name directly. Ids are padded to four
// upper-case digits, as BuildParametersPath writes them; the result is 60 characters, which fits
// the buffer.
std::string DeviceKeyPath(std::uint16_t vendorId, std::uint16_t productId)
{
    char path[96];
    std::snprintf(path, sizeof path, "SYSTEM\\CurrentControlSet\\Services\\Kaldora\\VID_%04X&PID_%04X\\", vendorId,
                  productId);
    return path;
}

std::vector<Value> DefaultParameters(std::uint16_t asicVersion)
{
    // Numbers wider than a byte are stored low byte first: 0x2206 becomes 06 22, and 640 becomes
    // 80 02.
    return {
        {"AsicVersion", {static_cast<std::uint8_t>(asicVersion & 0xFF), static_cast<std::uint8_t>(asicVersion >> 8)}},
        {"SerialMode", {0, 0, 1, 0x4A}},                  // I2C, 8-bit registers, decoder at 0x4A
        {"InitValues0", {2, 0x02, 0xC0, 0x03, 0x33}},      // input 0's decoder set-up
        {"HorzOffset0", {1, 0, 0x00, 0x00}},               // one offset, the default: 0
        {"VertOffset0", {1, 0, 0x00, 0x00}},
        {"InputWindowSize0", {0x80, 0x02, 0xE0, 0x01}},    // 640 x 480
        {"MaxFrameRate0", {30}},
        {"VideoStandard0", {0x01, 0, 0, 0}},               // NTSC M
        {"VideoInput0", {2, 0, 0, 0, 1, 0x02, 0xC0}},      // composite
        {"ActivateAudio", {1, 16, 0, 0, 1}},               // PCM, 16 bits, mono, 16 kHz
        {"ActivateBulk", {1}},
    };
}

bool InstallDevice(std::uint16_t vendorId, std::uint16_t productId, const std::vector<Value>& values, bool overwrite,
                   std::string* detail)
{
    const std::string base = DeviceKeyPath(vendorId, productId);
    HKEY settings = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, (base + "Settings").c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, &settings, nullptr) != ERROR_SUCCESS) {
        if (detail != nullptr) *detail = "cannot create " + base + "Settings";
        return false;
    }
    // Settings only has to exist, so its handle is closed without writing a value.
    RegCloseKey(settings);
    HKEY parameters = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, (base + "Parameters").c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, &parameters, nullptr) != ERROR_SUCCESS) {
        if (detail != nullptr) *detail = "cannot create " + base + "Parameters";
        return false;
    }
    int written = 0;
    for (const Value& v : values) {
        // With no buffers the query just asks whether the name exists, so a present value is kept
        // whatever its type or content.
        if (!overwrite && RegQueryValueExA(parameters, v.name.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS) {
            continue;
        }
        RegSetValueExA(parameters, v.name.c_str(), 0, REG_BINARY, v.bytes.data(), static_cast<DWORD>(v.bytes.size()));
        ++written;
    }
    RegCloseKey(parameters);
    if (detail != nullptr) *detail = base + "Parameters: " + std::to_string(written) + " values written";
    return true;
}

}  // namespace lumacord::setup
