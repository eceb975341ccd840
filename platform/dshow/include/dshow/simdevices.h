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
//
// Controls, as a TV capture device's driver gives them:
// - The video source has an input pin "Analog Video In" and, upstream of it
//   joined by mediums (dshow/ks.h, JoinUpstreamByMedium), a crossbar
//   ("Wireless Camera Crossbar", category AM_KSCATEGORY_CROSSBAR) and a TV
//   tuner ("Wireless Camera TV Tuner", AM_KSCATEGORY_TVTUNER). The crossbar
//   (IAMCrossbar) has the video outputs and inputs of a bridge with a tuner:
//   output 0 video decoder, 1 audio decoder; inputs 0 tuner video, 1
//   composite, 2 S-video, 3 tuner audio, 4 line audio; output 0 takes inputs
//   0-2, output 1 inputs 3-4 or -1 (mute); a refused route succeeds without
//   effect. The tuner (IAMTVTuner) has its channel range, channel, country
//   code and standard, and its IKsPropertySet answers PROPSETID_TUNER /
//   KSPROPERTY_TUNER_STATUS with the signal strength the script gives.
// - The video source gives IAMVideoProcAmp (brightness, contrast, hue,
//   saturation, sharpness and white balance with the camera's ranges; only
//   the first four can be set) and IVendorColorControl (dshow/vendorcolor.h)
//   over the same settings. The audio source gives IAMAudioInputMixer; its
//   mix level scales the tone and a disabled mixer is silent.
// - The controls are the hardware's: one DeviceScript for the process, kept
//   while the server is loaded and reached through ISimDeviceScript on any
//   of these filters, so tests decide what the device answers and see what
//   was asked of it.
#pragma once

#include <deque>
#include <mutex>

#include "com/unknown.h"
#include "win32/guid.h"
#include "win32/types.h"

DEFINE_GUID(CLSID_SimVideoCapture, 0x7C1E5A30, 0x4B2D, 0x4E88, 0x9F, 0x61, 0x2A, 0x3B, 0x7D, 0x50, 0xC1, 0x01);
DEFINE_GUID(CLSID_SimAudioCapture, 0x7C1E5A30, 0x4B2D, 0x4E88, 0x9F, 0x61, 0x2A, 0x3B, 0x7D, 0x50, 0xC1, 0x02);
DEFINE_GUID(CLSID_SimCrossbar, 0x7C1E5A30, 0x4B2D, 0x4E88, 0x9F, 0x61, 0x2A, 0x3B, 0x7D, 0x50, 0xC1, 0x03);
DEFINE_GUID(CLSID_SimTvTuner, 0x7C1E5A30, 0x4B2D, 0x4E88, 0x9F, 0x61, 0x2A, 0x3B, 0x7D, 0x50, 0xC1, 0x04);
DEFINE_GUID(IID_ISimDeviceScript, 0x7C1E5A30, 0x4B2D, 0x4E88, 0x9F, 0x61, 0x2A, 0x3B, 0x7D, 0x50, 0xC1, 0x10);

// The mediums joining tuner, crossbar and capture filter (id 0).
DEFINE_GUID(SIM_MEDIUM_AnalogVideo, 0x7C1E5A31, 0x4B2D, 0x4E88, 0x9F, 0x61, 0x2A, 0x3B, 0x7D, 0x50, 0xC1, 0x01);
DEFINE_GUID(SIM_MEDIUM_TunerVideo, 0x7C1E5A31, 0x4B2D, 0x4E88, 0x9F, 0x61, 0x2A, 0x3B, 0x7D, 0x50, 0xC1, 0x02);
DEFINE_GUID(SIM_MEDIUM_TunerAudio, 0x7C1E5A31, 0x4B2D, 0x4E88, 0x9F, 0x61, 0x2A, 0x3B, 0x7D, 0x50, 0xC1, 0x03);
DEFINE_GUID(SIM_MEDIUM_OtherInputs, 0x7C1E5A31, 0x4B2D, 0x4E88, 0x9F, 0x61, 0x2A, 0x3B, 0x7D, 0x50, 0xC1, 0x04);
DEFINE_GUID(SIM_MEDIUM_AudioDecoder, 0x7C1E5A31, 0x4B2D, 0x4E88, 0x9F, 0x61, 0x2A, 0x3B, 0x7D, 0x50, 0xC1, 0x05);

namespace dshow::sim {

inline constexpr const char16_t* kVideoDeviceName = u"usbqn740 Wireless Camera";
inline constexpr const char16_t* kAudioDeviceName = u"Wireless Camera";
inline constexpr const char16_t* kCrossbarName = u"Wireless Camera Crossbar";
inline constexpr const char16_t* kTunerName = u"Wireless Camera TV Tuner";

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

// One picture setting: what IAMVideoProcAmp::GetRange answers, and the
// value. `settable`: Set stores it (else it fails and changes nothing).
struct ProcAmpSetting {
    bool present;
    bool settable;
    LONG min;
    LONG max;
    LONG step;
    LONG defaultValue;
    LONG value;
};

// What the simulated hardware answers, and what was asked of it. Every
// field is guarded by `lock`.
struct DeviceScript {
    std::mutex lock;

    // Tuner.
    LONG channelMin = 1;
    LONG channelMax = 125;
    LONG channel = 1;
    LONG countryCode = 1;
    LONG tvFormat = 0x10;           // AnalogVideo_PAL_B
    LONG availableFormats = 0x11;   // PAL_B and NTSC_M
    HRESULT tuneResult = S_OK;      // what put_Channel and AutoTune answer
    LONG autoTuneCalls = 0;
    bool statusSupported = true;    // QuerySupported on the tuner status
    std::deque<ULONG> signalStrengths;  // each status read takes the next...
    ULONG signalStrength = 0;       // ...then this one
    LONG statusReads = 0;

    // Crossbar: the inputs routed to outputs 0 and 1 (-1: muted).
    LONG videoRoute = 0;
    LONG audioRoute = -1;
    LONG routesMade = 0;

    // Picture settings by VideoProcAmpProperty (0-9), and the sensor's
    // defaults that the colour record's operation 2 loads. The defaults are
    // the sensor's one set - the same the bridge reports to QNIOControl
    // (devices::ColorSpace) - and the camera starts at them; its frames show
    // the picture as designed there and follow the four settable controls.
    // (GetRange's defaults are the driver table's, which lie outside the
    // range.)
    ProcAmpSetting procAmp[10] = {
        {true, true, 0, 255, 128, 640, 128},   // brightness
        {true, true, 0, 255, 71, 284, 128},    // contrast
        {true, true, 0, 255, 0, 0, 0},         // hue
        {true, true, 0, 255, 64, 448, 128},    // saturation
        {true, false, 0, 255, 100, 700, 128},  // sharpness
        {}, {},
        {true, false, 0, 372, 11, 253, 253},   // white balance
        {}, {},
    };
    LONG defaultBrightness = 128;
    LONG defaultContrast = 128;
    LONG defaultSaturation = 128;
    LONG defaultHue = 0;
    LONG colorCalls = 0;            // ColorSetting calls so far
    LONG colorFailAt = -1;          // the call (from 0) that fails, -1 none
    HRESULT colorFailure = E_FAIL;  // ...with this result

    // Audio input mixer.
    BOOL mixerEnabled = TRUE;
    BOOL mixerMono = FALSE;
    double mixLevel = 1.0;
    double pan = 0.0;
    BOOL loudness = FALSE;
    double treble = 0.0;
    double bass = 0.0;
};

}  // namespace dshow::sim

struct ISimDeviceScript : IUnknown {
    // The process's one script (never null).
    STDMETHOD_(dshow::sim::DeviceScript*, Script)() PURE;

protected:
    ~ISimDeviceScript() = default;
};
