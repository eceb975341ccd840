// The simulated capture devices of the wireless camera bridge, as the
// system device enumerator lists them until the bridge's own driver takes
// their place: a video source and an audio source, registered by the
// dshow_devices server in the video and audio input device categories under
// the names CamWard looks for.
//
// Video: one capture pin offering YUY2, RGB24 and I420 at any size from
// 16 x 16 to 4096 x 4096 (even widths; even heights for I420) and any frame
// duration from 100000 to 10000000 (100 to 1 frames per second), set through
// IAMStreamConfig (352 x 288 YUY2 at 25 frames per second until then). Each
// frame shows the camera the bridge's I/O lines select (devices/
// bridge_lines.h): the camera's own background colour with its number in
// large figures (grey with a bar when no single camera is selected), and a
// white bar that moves 4 pixels a frame. Frames come while the graph runs,
// each when the stream time reaches its start; start and stop times are
// stream times, media times are frame numbers.
//
// Audio: one capture pin of 16-bit PCM, 1 or 2 channels at 8000 to 48000
// samples per second (44100 stereo until set), a 440 Hz tone; buffers of a
// tenth of a second unless IAMBufferNegotiation asked otherwise. A buffer is
// delivered when the stream time reaches its end; media times count samples
// from 0.
//
// Both pins answer IKsPropertySet with PIN_CATEGORY_CAPTURE. Unplugging the
// bridge (devices::AttachBridge(false)) makes a running source send
// EC_DEVICE_LOST (the filter's IUnknown, 0) once and deliver nothing more;
// while it is unplugged, binding a device moniker to either source fails.
#pragma once

#include "win32/guid.h"

DEFINE_GUID(CLSID_SimVideoCapture, 0x7C1E5A30, 0x4B2D, 0x4E88, 0x9F, 0x61, 0x2A, 0x3B, 0x7D, 0x50, 0xC1, 0x01);
DEFINE_GUID(CLSID_SimAudioCapture, 0x7C1E5A30, 0x4B2D, 0x4E88, 0x9F, 0x61, 0x2A, 0x3B, 0x7D, 0x50, 0xC1, 0x02);

namespace dshow::sim {

inline constexpr const char16_t* kVideoDeviceName = u"usbqn740 Wireless Camera";
inline constexpr const char16_t* kAudioDeviceName = u"Wireless Camera";

// The device paths in the property bags: a USB path with the bridge's ids.
inline constexpr const char16_t* kVideoDevicePath =
    u"\\\\?\\usb#vid_3274&pid_0740&mi_00#6&2b4f1c7d&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global";
inline constexpr const char16_t* kAudioDevicePath =
    u"\\\\?\\usb#vid_3274&pid_0740&mi_01#6&2b4f1c7d&0&0001#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\global";

// Limits of the video formats.
inline constexpr long kMinVideoSide = 16;
inline constexpr long kMaxVideoSide = 4096;
inline constexpr long long kMinFrameDuration = 100000;
inline constexpr long long kMaxFrameDuration = 10000000;

}  // namespace dshow::sim
