// What an installer writes for the wireless camera driver under the device's
// driver key: the picture settings' defaults in "Settings", and each sensor's
// "DefaultSet" (plus the "DefaultSet" the driver falls back to for a type
// without a key of its own); a TV decoder's holds the controls that give
// its picture registers their power-on, neutral values. No register tables: a sensor without one is set
// up by the bridge's own defaults. camward-install runs it for the first
// imaging device; tests run it on the driver key the loader made.
#pragma once

#include <string>

namespace usbqn740::setup {

// "SYSTEM\CurrentControlSet\Control\Class\{imaging class}\NNNN", relative
// to HKEY_LOCAL_MACHINE.
std::string DriverKeyPath(int instance = 0);

// Writes the defaults under `driverKey`; with `overwrite` false a value
// already there is kept. False (with `detail`) on a registry error.
bool InstallDriverTables(const std::string& driverKey, bool overwrite, std::string* detail = nullptr);

}  // namespace usbqn740::setup
