#include "usbqn740/Setup.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "win32/registry.h"

namespace usbqn740::setup {

namespace {

// The sensors the driver detects, by the names of their keys.
const char* const kSensorNames[] = {"OV9640", "ICM108T",   "PO2130N",    "MI1310", "MI360",  "7131R",
                                    "OV7649", "PAS302BCW", "OV7660",     "PO3130NC", "PO1030KC", "MI1310_SOC",
                                    "OV9650", "S5K532",    "SA7113",     "TVP5150"};

using Values = std::vector<std::pair<const char*, DWORD>>;

// The values the driver takes when a key has none.
const Values kDefaults = {{"Testmode", 0}, {"Brightness", 20}, {"Contrast", 20}, {"Hue", 18}, {"Saturation", 50}};

// A TV decoder's own defaults: the control values the driver turns into
// the decoder's power-on picture registers (hue, and on the SA7113
// contrast and saturation, have 128 added to the byte written), so the
// picture is sent as it comes in.
Values SensorDefaults(const std::string& name)
{
    if (name == "SA7113") return {{"Testmode", 0}, {"Brightness", 128}, {"Contrast", 199}, {"Hue", 128}, {"Saturation", 192}};
    if (name == "TVP5150") return {{"Testmode", 0}, {"Brightness", 128}, {"Contrast", 128}, {"Hue", 128}, {"Saturation", 128}};
    return kDefaults;
}

bool WriteKey(const std::string& path, Values values, bool withMode, bool overwrite, int* written, std::string* detail)
{
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                        nullptr, &key, nullptr) != ERROR_SUCCESS) {
        if (detail != nullptr) *detail = "cannot create " + path;
        return false;
    }
    if (withMode) values.emplace_back("IS_MJPG", 0);
    bool ok = true;
    for (const auto& [name, value] : values) {
        if (!overwrite && RegQueryValueExA(key, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS) continue;
        if (RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value) !=
            ERROR_SUCCESS) {
            if (detail != nullptr) *detail = "cannot write " + path + "\\" + name;
            ok = false;
            break;
        }
        ++*written;
    }
    RegCloseKey(key);
    return ok;
}

}  // namespace

std::string DriverKeyPath(int instance)
{
    char number[8];
    std::snprintf(number, sizeof number, "%04d", instance);
    return std::string("SYSTEM\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\") + number;
}

bool InstallDriverTables(const std::string& driverKey, bool overwrite, std::string* detail)
{
    int written = 0;
    if (!WriteKey(driverKey + "\\Settings", kDefaults, true, overwrite, &written, detail)) return false;
    if (!WriteKey(driverKey + "\\DefaultSet", kDefaults, false, overwrite, &written, detail)) return false;
    for (const char* name : kSensorNames) {
        if (!WriteKey(driverKey + "\\ChipConfig\\SupportSensor\\" + name + "\\DefaultSet", SensorDefaults(name), false,
                      overwrite, &written, detail)) {
            return false;
        }
    }
    if (detail != nullptr) *detail = driverKey + ": " + std::to_string(written) + " values written";
    return true;
}

}  // namespace usbqn740::setup
