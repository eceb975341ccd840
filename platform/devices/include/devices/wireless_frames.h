// What the simulated wireless camera sends as frames: pictures made by the
// MJPG decoder's test frame maker (drivers/wireless/mjpg/testing), encoded
// as the bridge sends them in its two packet modes: JPEG pictures in the
// bridge's layout, or raw frames (YUY2, 8- or 10-bit Bayer, or a TV
// decoder's two stacked 720-wide fields) behind the raw data offset.
//
// A TV decoder sends its two fields one after the other: an NTSC frame its
// odd lines first, a PAL frame its even lines first.
#pragma once

#include <cstdint>
#include <functional>

#include "bridge_frames.h"
#include "devices/wireless_bridge.h"

namespace devices {

using Picture = bridge_frames::Picture;

// Packed YUY2 (Y0 U Y1 V, video range), each pair's chroma the average of
// its two pixels.
Bytes PictureToYuy2(const Picture& picture);
// One sample a pixel in the given colour phase (0 B G / G R, 1 G B / R G,
// 2 G R / B G, 3 R G / G B); 10-bit samples as 16-bit little-endian values
// (the byte << 2).
Bytes PictureToBayer(const Picture& picture, int phase, bool tenBit);
// The rows of a picture (each `rowBytes` long) rearranged into two stacked
// fields; `firstOdd` puts the odd rows in the first field.
Bytes StackFields(const Bytes& rows, std::size_t rowBytes, bool firstOdd);
Picture StackFields(const Picture& picture, bool firstOdd);

enum class WirelessFrameKind {
    Jpeg,       // a JPEG picture in the bridge's layout
    JpegFields, // a JPEG picture of two stacked fields (a TV decoder in JPEG mode)
    Yuy2,       // raw YUY2 at the picture's size
    Bayer8,
    Bayer10,
    TvFields,   // raw: two stacked YUY2 fields of a 720-wide picture
};

struct WirelessFrameOptions {
    WirelessFrameKind kind = WirelessFrameKind::Jpeg;
    int width = 320;
    int height = 240;
    bridge_frames::Pattern pattern = bridge_frames::Pattern::Scene;
    int bayerPhase = 0;
    bool ntsc = false;  // TV fields: the field order
    int quality = 75;
};

// Frame `n` of a moving scene: the picture, and its bytes as the bridge
// sends them (raw frames behind `rawDataOffset` bytes starting FF D8).
Picture WirelessPicture(const WirelessFrameOptions& options, std::uint64_t n);
Bytes WirelessFrame(const WirelessFrameOptions& options, std::uint64_t n, std::size_t rawDataOffset);

// A TV decoder in JPEG mode: the field order of a picture of that size
// (PAL's full frame its even lines first, anything smaller its odd lines
// first), and a YUY2 picture (top row first, video range) as the decoder
// sends it, its two fields stacked in one JPEG picture in the bridge's
// layout whose planes are the picture's own samples.
bool TvJpegFirstFieldOdd(int width, int height);
Bytes TvJpegFields(const Bytes& yuy2, int width, int height, int quality = 75);

// Makes `bridge` stream such frames, one every `intervalMs` milliseconds.
void StreamWirelessFrames(WirelessBridge& bridge, const WirelessFrameOptions& options, std::uint32_t intervalMs);

}  // namespace devices
