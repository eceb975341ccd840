/*
 * Builds the byte stream of simulated wireless camera frames, either as JPEG in the bridge's
 * layout or as raw picture bytes behind a fake JPEG start. WirelessFrame makes a test picture from
 * the options and frame number, then converts it by kind to YUY2, Bayer or stacked TV fields.
 * Stacking means that the rows of one field come first and those of the other follow;
 * TvJpegFirstFieldOdd picks the leading field for JPEG from the picture size. StreamWirelessFrames
 * hooks this generator to a bridge, which asks for frames by number.
 */
#include "devices/wireless_frames.h"

#include <algorithm>
#include <cmath>

namespace devices {

namespace {

// Rounds to the nearest integer before limiting to 0..255, so 235.045 becomes 235 and a negative
// chroma sum becomes 0 instead of wrapping.
std::uint8_t Clamp(double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// Rows are packed without padding, three bytes per pixel in R, G, B order. There is no bounds
// check: x and y must lie inside the picture.
const std::uint8_t* Pixel(const Picture& p, int x, int y)
{
    return &p.rgb[(static_cast<std::size_t>(y) * p.width + x) * 3];
}

}  // namespace

// Each pair of pixels becomes four bytes Y0 U Y1 V. The width must be even for every row to fill
// its 2 * width bytes. Luma uses the 16..235 video range: white gives 16 + 65.5 + 128.5 + 25.0,
// which is 235.
Bytes PictureToYuy2(const Picture& picture)
{
    Bytes out(static_cast<std::size_t>(picture.width) * picture.height * 2);
    std::size_t at = 0;
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x + 1 < picture.width; x += 2) {
            double u = 0, v = 0;
            std::uint8_t luma[2];
            for (int i = 0; i < 2; ++i) {
                const std::uint8_t* p = Pixel(picture, x + i, y);
                const double r = p[0], g = p[1], b = p[2];
                luma[i] = Clamp(16 + 0.257 * r + 0.504 * g + 0.098 * b);
                u += 128 - 0.148 * r - 0.291 * g + 0.439 * b;
                v += 128 + 0.439 * r - 0.368 * g - 0.071 * b;
            }
            out[at++] = luma[0];
            // u and v hold the sum over both pixels, offset of 128 included for each, so halving
            // gives the average chroma with the offset once.
            out[at++] = Clamp(u / 2);
            out[at++] = luma[1];
            out[at++] = Clamp(v / 2);
        }
    }
    return out;
}

// Keeps one colour channel per pixel. Bit 1 of phase shifts the pattern by a row and bit 0 by a
// column: phase 0 starts with B G over G R, phase 3 with R G over G B.
Bytes PictureToBayer(const Picture& picture, int phase, bool tenBit)
{
    const int rowPhase = (phase >> 1) & 1, columnPhase = phase & 1;
    Bytes out(static_cast<std::size_t>(picture.width) * picture.height * (tenBit ? 2 : 1));
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            const bool blueRow = ((y + rowPhase) & 1) == 0, evenColumn = ((x + columnPhase) & 1) == 0;
            const int channel = blueRow ? (evenColumn ? 2 : 1) : (evenColumn ? 1 : 0);  // B, G or R
            const std::uint8_t sample = Pixel(picture, x, y)[channel];
            const std::size_t i = static_cast<std::size_t>(y) * picture.width + x;
            if (tenBit) {
                // The 8-bit sample fills the upper eight of ten bits and the column number the
                // lower two. Sample 200 at x = 5 gives 801, stored low byte first as 0x21 0x03.
                const unsigned wide = static_cast<unsigned>(sample) << 2 | (x & 3);
                out[2 * i] = static_cast<std::uint8_t>(wide);
                out[2 * i + 1] = static_cast<std::uint8_t>(wide >> 8);
            } else {
                out[i] = sample;
            }
        }
    }
    return out;
}

// Six rows with firstOdd come out as 1, 3, 5, 0, 2, 4. rowBytes must not be zero. With an odd row
// count the last row is not copied and the end of the output stays zero.
Bytes StackFields(const Bytes& rows, std::size_t rowBytes, bool firstOdd)
{
    const std::size_t count = rows.size() / rowBytes;
    const std::size_t half = count / 2;
    Bytes out(rows.size());
    for (std::size_t i = 0; i < half; ++i) {
        const std::size_t first = 2 * i + (firstOdd ? 1 : 0);
        const std::size_t second = 2 * i + (firstOdd ? 0 : 1);
        std::copy_n(rows.begin() + static_cast<std::ptrdiff_t>(first * rowBytes), rowBytes,
                    out.begin() + static_cast<std::ptrdiff_t>(i * rowBytes));
        std::copy_n(rows.begin() + static_cast<std::ptrdiff_t>(second * rowBytes), rowBytes,
                    out.begin() + static_cast<std::ptrdiff_t>((half + i) * rowBytes));
    }
    return out;
}

Picture StackFields(const Picture& picture, bool firstOdd)
{
    Picture out = picture;
    out.rgb = StackFields(picture.rgb, static_cast<std::size_t>(picture.width) * 3, firstOdd);
    return out;
}

Picture WirelessPicture(const WirelessFrameOptions& options, std::uint64_t n)
{
    const bool tv = options.kind == WirelessFrameKind::TvFields;
    // TV frames ignore the width and height of the options; the 720 here must match the row size
    // WirelessFrame passes when it stacks the fields.
    const int width = tv ? 720 : options.width;
    const int height = tv ? (options.ntsc ? 486 : 576) : options.height;
    return bridge_frames::MakePicture(width, height, options.pattern, static_cast<unsigned>(n + 1));
}

Bytes WirelessFrame(const WirelessFrameOptions& options, std::uint64_t n, std::size_t rawDataOffset)
{
    const Picture picture = WirelessPicture(options, n);
    bridge_frames::EncodeOptions encode;
    encode.quality = options.quality;
    Bytes picturedBytes;
    switch (options.kind) {
    case WirelessFrameKind::Jpeg:
        // The JPEG kinds return here because the encoder's output is already a complete frame;
        // only raw kinds go on to the prefix below.
        return bridge_frames::MakeBridgeFrame(picture, encode);
    case WirelessFrameKind::JpegFields:
        return bridge_frames::MakeBridgeFrame(StackFields(picture, TvJpegFirstFieldOdd(picture.width, picture.height)),
                                              encode);
    case WirelessFrameKind::Yuy2:
        picturedBytes = PictureToYuy2(picture);
        break;
    case WirelessFrameKind::Bayer8:
    case WirelessFrameKind::Bayer10:
        picturedBytes = PictureToBayer(picture, options.bayerPhase, options.kind == WirelessFrameKind::Bayer10);
        break;
    case WirelessFrameKind::TvFields:
        picturedBytes = StackFields(PictureToYuy2(picture), 720 * 2, options.ntsc);
        break;
    }
    // The raw bytes start at rawDataOffset, with zeros after the two-byte JPEG start marker. The
    // minimum of 2 keeps room for the marker when the offset is smaller.
    Bytes frame(std::max<std::size_t>(rawDataOffset, 2), 0);
    frame[0] = 0xFF;
    frame[1] = 0xD8;
    frame.insert(frame.end(), picturedBytes.begin(), picturedBytes.end());
    return frame;
}

bool TvJpegFirstFieldOdd(int width, int height)
{
    // True for pictures smaller than 720 x 576: 720 x 486 gives 699840 bytes against 829440, so
    // the odd rows lead. At exactly 720 x 576 the even rows lead.
    return static_cast<std::size_t>(width) * height * 2 < 720u * 576 * 2;
}

// Stacks the fields before encoding, so the JPEG itself holds the two half-height pictures one
// above the other.
Bytes TvJpegFields(const Bytes& yuy2, int width, int height, int quality)
{
    const Bytes fields = StackFields(yuy2, static_cast<std::size_t>(width) * 2, TvJpegFirstFieldOdd(width, height));
    bridge_frames::EncodeOptions encode;
    encode.quality = quality;
    return bridge_frames::BridgeLayout(bridge_frames::ParseJpeg(bridge_frames::EncodeYuy2Jpeg(fields, width, height, encode)));
}

void StreamWirelessFrames(WirelessBridge& bridge, const WirelessFrameOptions& options, std::uint32_t intervalMs)
{
    const std::size_t offset = bridge.Options().rawDataOffset;
    // The lambda owns copies of the options and the offset, so the caller's options may go away. A
    // later change to either does not reach the running source.
    bridge.SetFrameSource([options, offset](std::uint64_t n) { return WirelessFrame(options, n, offset); },
                          intervalMs);
}

}  // namespace devices
