// Stream-class drivers on their simulated USB devices as capture devices:
// registered by the set-up step as an installer would, listed by the system
// device enumerator under their own names, and loaded in the process that
// makes one of their filters.
//
// Registering a device (RegisterDevice) writes
//   HKLM\SYSTEM\CurrentControlSet\Enum\<instance path>   (its hardware key)
//       "Service"          the driver's service name
//       "Driver"           its driver key (under ...\Control\Class)
//       "FriendlyName"     the device's name in every device list
//       "SimulatedDevice"  the library of its simulated USB device
//       "SimulatedModel"   the model that library makes
//       "LoadWith"         a device to load beside it (may be empty)
//   HKLM\SYSTEM\CurrentControlSet\Services\<service>     "ImagePath": the driver library
// then starts the driver on the device once, as the first start after an
// installation does, and lists its capture filter (CLSID_KsProxy) in the
// category of each of its topology's categories that a capture device is
// found by (video: the video input devices, audio: the audio input
// devices), and the filters without pins of their own the driver registered
// for the device (a crossbar in AM_KSCATEGORY_CROSSBAR as "<name> Crossbar",
// a TV tuner in AM_KSCATEGORY_TVTUNER as "<name> TV Tuner"). The entry holds
// "FriendlyName", "CLSID", "GUID" and "DevicePath"
// ("\\?\<instance path, '\' as '#', lower case>#{category}\global"; the
// crossbar's and tuner's name their kernel-streaming category).
//
// Binding an entry's moniker makes CLSID_KsProxy and loads it from the
// entry's property bag (IPersistPropertyBag, "DevicePath"): the device is
// loaded in this process when no filter of it is alive (the driver library
// loaded once per service, the simulated device made and plugged into a
// simulated host controller of its own, the driver installed at its driver
// key and started), and unloaded when the last of its filters goes.
//
// The simulated device library exports, as C,
//     usb::SimDevice* CreateSimulatedUsbDevice(const char* model,
//                                              UnpluggedFunction unplugged, void* context);
// a new device of that model (null for one it does not make, or cannot
// now), deleted once the device is unloaded; it calls unplugged(context)
// when it is pulled out, and the device leaves its bus.
#pragma once

#include <string>
#include <string_view>

#include "win32/guid.h"
#include "win32/types.h"

namespace usb {
class SimDevice;
}

extern "C" {
using UnpluggedFunction = void (*)(void* context);
using CreateSimulatedUsbDeviceFunction = usb::SimDevice* (*)(const char* model, UnpluggedFunction unplugged,
                                                             void* context);
}

namespace dshow::ks {

inline constexpr const char* kCreateSimulatedUsbDevice = "CreateSimulatedUsbDevice";
// The models of the suite's simulated device library (ksproxy_simusb).
inline constexpr const char* kWirelessCameraModel = "usbqn740";
inline constexpr const char* kLumacordBridgeModel = "lumacord";
// The Lumacord bridge's audio function, which LumacordAud drives while the
// bridge itself ("lumacord") is LumacordCap's.
inline constexpr const char* kLumacordAudioModel = "lumacord audio";

struct DeviceRegistration {
    std::string instancePath;   // "USB\VID_3274&PID_0740\0000"
    std::string service;        // the driver's service name ("usbqn740_w")
    std::string driverLibrary;  // the driver module the loader opens
    // The driver key under SYSTEM\CurrentControlSet\Control\Class\, where
    // the driver keeps its settings ("{class}\0000"); empty: the image
    // class and a key named after the device.
    std::string driverKey;
    std::u16string friendlyName;
    std::string simulatedDevice;  // the simulated device's library
    std::string simulatedModel;
    // The instance path of a registered device loaded beside this one and
    // kept while it is: for a driver that borrows another's hardware
    // (LumacordAud forwards to LumacordCap's chip). Empty: none.
    std::string loadWith = {};
};

// Registers the device as above; S_OK, or the failure with `detail` saying
// what (a key that cannot be written, a driver that does not load or start).
// A device registered again has its entries made afresh.
HRESULT RegisterDevice(const DeviceRegistration& device, std::string* detail = nullptr);
// Takes the device's entries out of every category and its registration
// out of its hardware key; S_FALSE when it had none.
HRESULT UnregisterDevice(const std::string& instancePath);

// The device path of a filter of the device, and back.
std::u16string DevicePath(const std::string& instancePath, const GUID& category);
bool ParseDevicePath(std::u16string_view path, std::string* instancePath, GUID* category);

// Whether the device is loaded in this process now.
bool DeviceLoaded(const std::string& instancePath);
// Pulls a device loaded in this process out (surprise removal): its
// filters' streams end with EC_DEVICE_LOST and binding fails until its
// filters are gone. False when it is not loaded.
bool UnplugDevice(const std::string& instancePath);

}  // namespace dshow::ks
