// How a fuzz input for the wireless camera's MJPG decoder is read. Shared by
// the fuzz target and its seed writer.
//
// byte 0, flags:
//   bit 0     spliced: the target writes a bridge header itself (SOF0 from
//             bytes 2-3, the default tables) and the rest is the scan data;
//             otherwise the rest is the whole frame
//   bit 1     the Huffman-cached flag is cleared before the (first) frame
//   bits 2-3  output: 0 a still (RGB24 without scaling), 1 I420, 2 YUY2, 3 RGB24
//   bit 4     the planes are flipped before converting (the snapshot path)
//   bit 5     the output buffer is one byte short
//   bit 6     two frames (not spliced): bytes 2-3 give the first one's length
// byte 1: the size asked of JpegScaleOutput, an index into kRequestedSizes
// bytes 2-3: spliced: width 16 x (1 + byte 2 % 80), height 8 x (1 + byte 3 % 128);
//            two frames: the first frame's length, little-endian
#pragma once

#include <cstddef>
#include <cstdint>

namespace mjpgfuzz {

inline constexpr std::size_t kParameterBytes = 4;

struct RequestedSize {
    unsigned width;
    unsigned height;
};

// The sizes a pin may ask for, and one the decoder must refuse.
inline constexpr RequestedSize kRequestedSizes[16] = {
    {1600, 1200}, {1440, 900}, {1280, 1024}, {1280, 960}, {1280, 800}, {1024, 768}, {800, 600}, {640, 480},
    {720, 576},   {720, 486},  {720, 487},   {352, 288},  {320, 240},  {176, 144},  {160, 120}, {400, 300},
};

enum Output { kStill = 0, kI420 = 1, kYuy2 = 2, kRgb24 = 3 };

struct Parameters {
    bool spliced;
    bool clearCache;
    Output output;
    bool flip;
    bool shortOutput;
    bool twoFrames;
    RequestedSize size;
    unsigned width;   // spliced frames
    unsigned height;
    std::size_t firstFrameLength;
};

inline Parameters ReadParameters(const std::uint8_t* p)
{
    Parameters s;
    s.spliced = p[0] & 1;
    s.clearCache = p[0] & 2;
    s.output = static_cast<Output>((p[0] >> 2) & 3);
    s.flip = p[0] & 16;
    s.shortOutput = p[0] & 32;
    s.twoFrames = !s.spliced && (p[0] & 64);
    s.size = kRequestedSizes[p[1] & 15];
    s.width = 16u * (1u + p[2] % 80u);
    s.height = 8u * (1u + p[3] % 128u);
    s.firstFrameLength = p[2] | static_cast<std::size_t>(p[3]) << 8;
    return s;
}

}  // namespace mjpgfuzz
