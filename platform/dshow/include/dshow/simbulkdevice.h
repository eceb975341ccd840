// The simulated capture device of the Lumacord bridge with a flash camera
// behind it, as the system device enumerator lists it until the bridge's own
// driver takes its place: "Lumacord Video Capture" in the video input device
// category, served by dshow_flashcam (apart from dshow_devices, so that the
// wireless camera's device list stays as it is where only that server is
// registered).
//
// Its one output pin is the bridge's raw pin: category and name
// PINNAME_BRIDGE_RAW (dshow/bridgedevice.h), media type video RAW8 with a
// video-info format of 8 bits per pixel, 32 x 16 to 64 x 64 in steps of
// 32 x 16 (32 x 32 until set through IAMStreamConfig), fixed-size samples
// of the image size. While the graph runs each sample is one transfer of
// the bridge's bulk pipe over the process's simulated flash camera
// (devices/bulk_pipe.h, devices/flash_camera.h): image-size transfers only
// while more waits, and the rest when IAMVideoControl::SetMode sets
// VideoControlFlag_Trigger on the pin, flagged as discontinuities. The
// filter's IKsPropertySet answers PROPSETID_BRIDGE_DEVICE's register items:
// REGISTERSELECT (set) and REGISTERDATA (get and set), on the camera's
// registers. Unplugging the bridge (devices::AttachBridge(false)) fails
// the register items and makes a running pin send EC_DEVICE_LOST once.
#pragma once

#include "win32/guid.h"

DEFINE_GUID(CLSID_SimBulkCapture, 0x7C1E5A30, 0x4B2D, 0x4E88, 0x9F, 0x61, 0x2A, 0x3B, 0x7D, 0x50, 0xC1, 0x05);

namespace dshow::sim {

inline constexpr const char16_t* kBulkDeviceName = u"Lumacord Video Capture";
inline constexpr const char16_t* kBulkDevicePath =
    u"\\\\?\\usb#vid_1b4c&pid_2206&mi_00#7&1a2b3c4d&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global";

}  // namespace dshow::sim
