// The stand-in's own controls, for the loader, the simulated buses and
// tests: driver objects, the devices' registry keys, the device interfaces
// drivers registered, the WDM version on offer, and the list of what is
// still outstanding (for leak checks).
#pragma once

#include <string>
#include <vector>

#include "kernel/io.h"

namespace kernel {

// A driver object with every major function answering
// STATUS_INVALID_DEVICE_REQUEST; `name` like "\Driver\usbsim".
PDRIVER_OBJECT CreateDriverObject(const std::string& name);
// Frees it; its devices must have been deleted (a fault otherwise).
void DeleteDriverObject(PDRIVER_OBJECT driver);

// The keys IoOpenDeviceRegistryKey opens for a physical device: registry
// paths under HKEY_LOCAL_MACHINE ("SYSTEM\CurrentControlSet\..."). Whoever
// creates the physical device sets them; the keys are made when missing.
void SetDeviceRegistryKeys(PDEVICE_OBJECT physicalDevice, const std::string& hardwareKey,
                           const std::string& driverKey);
// Forgets them (when the physical device is deleted).
void ClearDeviceRegistryKeys(PDEVICE_OBJECT physicalDevice);

struct DeviceInterface {
    GUID interfaceClass;
    std::string symbolicLink;
    PDEVICE_OBJECT physicalDevice;
    bool enabled;
};
// The registered device interfaces, in registration order.
std::vector<DeviceInterface> DeviceInterfaces();

// The WDM version the system offers (default 1.20: major 1, minor 0x20).
void SetWdmVersion(UCHAR major, UCHAR minor);

// What is still outstanding, one line each: pool blocks (with tag and
// size), requests, open handles, set timers, queued DPCs, queued work
// items, running system threads, devices. With `module` (an address inside
// a loaded library), only what code of that library made or set.
std::vector<std::string> Outstanding(const void* module = nullptr);

// The base address of the library that holds `address` (null when none).
const void* ModuleOf(const void* address);

}  // namespace kernel
