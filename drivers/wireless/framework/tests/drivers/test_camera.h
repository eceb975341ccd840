// The framework's test camera layer (drivers/test_camera.cpp): what its
// frames look like and the switches a test turns through the functions the
// module exports (found with dlsym once the loader has loaded it).
#pragma once

#include <cstdint>

namespace test_camera {

// The one format of both pins: YUY2 64 x 48.
inline constexpr int kWidth = 64;
inline constexpr int kHeight = 48;
inline constexpr std::uint32_t kPictureBytes = kWidth * kHeight * 2;
// A frame on the wire: FF D8, a mark byte, a filler byte, the picture.
inline constexpr std::uint32_t kHeaderBytes = 4;
inline constexpr std::uint8_t kStillMark = 0x5A;  // the mark of a frame the camera layer calls a still
// What a bulk stream reads at most for a frame.
inline constexpr std::uint32_t kRawFrameLength = kHeaderBytes + kPictureBytes + 1024;

// Its data pipe: the isochronous pipe 1 (with the sync pipe 2), or the
// bulk IN pipe 2 (the bridge's pipe 2 made a bulk pipe).
enum DataPipe : int { kIsochronous = 1, kBulk = 2 };

// Counters of what the framework called.
enum Counter : int {
    kStartCapture,
    kStopCapture,
    kFramesProcessed,  // raw frames handed on with buffers
    kFramesWithoutRead,  // raw frames without buffers (no read took them)
    kCounterCount,
};

// What the camera layer makes of a frame with the still mark: a still the
// video read carries and the still pin gets a copy of (packet flag 0x08),
// or a frame that goes to the still pin instead (packet flag 0x04 at its
// start).
enum StillRouting : int { kStillCopy = 0, kStillFrameToStillPin = 1 };

// The exported functions, by name.
using SetDataPipeFn = void (*)(int pipe);
using SetStillRoutingFn = void (*)(int routing);
using SetProcessMsFn = void (*)(int milliseconds);  // each raw frame takes this long
using CounterFn = long (*)(int counter);
using ResetCountersFn = void (*)();
inline constexpr const char* kSetDataPipe = "TestCameraSetDataPipe";
inline constexpr const char* kSetProcessMs = "TestCameraSetProcessMs";
inline constexpr const char* kSetStillRouting = "TestCameraSetStillRouting";
inline constexpr const char* kCounter = "TestCameraCounter";
inline constexpr const char* kResetCounters = "TestCameraResetCounters";

}  // namespace test_camera
