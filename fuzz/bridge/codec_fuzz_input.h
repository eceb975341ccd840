// How a fuzz input is read: four bytes of decoder parameters and the length
// of the first frame, then two frames decoded one after the other (the
// second leans on the first). Shared by the fuzz target and its seed writer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace codecfuzz {

inline constexpr int kWidths[16] = {16, 32, 48, 64, 80, 96, 112, 128, 176, 320, 336, 352, 384, 640, 672, 720};
inline constexpr std::size_t kParameterBytes = 5;

struct Parameters {
    int framing;  // 0 plain, 1 sync, 2 flash
    int width;
    int height;
    int rowsPerBand;
    int keyRowInterval;
    std::size_t firstFrameLength;
};

// byte 0: bits 0-1 framing (3 reads as sync), bits 2-5 width; byte 1: height 1..64;
// byte 2: bits 0-1 rows per band 1..4, bits 2-4 key-row interval; bytes 3-4: first frame length.
inline Parameters ReadParameters(const std::uint8_t* p)
{
    static constexpr int kIntervals[8] = {1, 2, 3, 4, 5, 8, 16, 0};  // 0: the height
    Parameters s;
    s.framing = (p[0] & 3) == 3 ? 1 : p[0] & 3;
    s.width = kWidths[(p[0] >> 2) & 15];
    s.height = 1 + p[1] % 64;
    s.rowsPerBand = 1 + (p[2] & 3);
    s.keyRowInterval = kIntervals[(p[2] >> 2) & 7];
    if (s.keyRowInterval == 0) s.keyRowInterval = s.height;
    s.firstFrameLength = p[3] | static_cast<std::size_t>(p[4]) << 8;
    return s;
}

}  // namespace codecfuzz
