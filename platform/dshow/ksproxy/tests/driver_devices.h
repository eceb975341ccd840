// The two drivers registered on the suite's simulated USB devices as the
// set-up step registers them ("usbqn740 Wireless Camera" and "Lumacord Video
// Capture"), for tests that reach them through the device enumerator. The
// including target defines USBQN740_W_PATH, LUMACORDCAP_PATH and SIMUSB_PATH
// (the built driver modules and ksproxy_simusb).
#pragma once

#include "dshow/ksdevices.h"

namespace ksproxy_testing {

inline constexpr const char* kWirelessPath = "USB\\VID_3274&PID_0740\\0000";
inline constexpr const char* kBridgePath = "USB\\VID_1B4C&PID_2206\\0000";
// The wireless camera's driver key, the first imaging device's, where its
// settings live.
inline constexpr const char* kWirelessDriverKey = "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0000";

inline dshow::ks::DeviceRegistration Wireless()
{
    return {kWirelessPath, "usbqn740_w", USBQN740_W_PATH, kWirelessDriverKey, u"usbqn740 Wireless Camera", SIMUSB_PATH,
            dshow::ks::kWirelessCameraModel};
}

inline dshow::ks::DeviceRegistration Bridge()
{
    return {kBridgePath, "LumacordCap", LUMACORDCAP_PATH, "", u"Lumacord Video Capture", SIMUSB_PATH,
            dshow::ks::kLumacordBridgeModel};
}

}  // namespace ksproxy_testing
