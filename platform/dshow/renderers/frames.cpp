/*
 * Decodes uncompressed video frames into top-down 32-bit pixels with blue in the lowest byte.
 * FrameSize is the gate for the rest: IsDisplayable adds the layout and chroma rules, FrameBytes
 * derives the byte count from size and layout, and ToScreenPixels checks both before it reads any
 * data. The functions keep no state between calls. A new layout needs a case in LayoutOf,
 * FrameBytes and ToScreenPixels, and in IsDisplayable if its chroma is shared between pixels.
 */
#include "frames.h"

#include <algorithm>
#include <cstdlib>

#include "dshow/uuids.h"
#include "win32/bitmap.h"

namespace dshow::renderers {

namespace {

enum class Layout { None, Rgb24, Rgb32, Rgb565, Rgb555, Yuy2, Uyvy, I420, Yv12 };

Layout LayoutOf(const AM_MEDIA_TYPE& type)
{
    const GUID& s = type.subtype;
    if (s == MEDIASUBTYPE_RGB24) return Layout::Rgb24;
    if (s == MEDIASUBTYPE_RGB32) return Layout::Rgb32;
    if (s == MEDIASUBTYPE_RGB565) return Layout::Rgb565;
    if (s == MEDIASUBTYPE_RGB555) return Layout::Rgb555;
    if (s == MEDIASUBTYPE_YUY2) return Layout::Yuy2;
    if (s == MEDIASUBTYPE_UYVY) return Layout::Uyvy;
    if (s == MEDIASUBTYPE_I420 || s == MEDIASUBTYPE_IYUV) return Layout::I420;
    if (s == MEDIASUBTYPE_YV12) return Layout::Yv12;
    return Layout::None;
}

// Inputs outside the video range overshoot: y = 255 with neutral chroma comes to 278 and has to
// become 255 rather than wrap round to 22.
std::uint8_t Clamp(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

// BT.601, video range, in 16.16 fixed point.
std::uint32_t YuvToPixel(int y, int u, int v)
{
    // 76309 is 255/219 in 16.16, stretching 16..235 to 0..255: y = 235 gives 219 * 76309, which
    // rounds to 255.
    int c = (y - 16) * 76309;
    int d = u - 128;
    int e = v - 128;
    // Adding 32768, half of 65536, rounds to the nearest value before the shift. Negative sums
    // stay negative and are clamped to 0.
    int r = (c + 104597 * e + 32768) >> 16;
    int g = (c - 25675 * d - 53279 * e + 32768) >> 16;
    int b = (c + 132201 * d + 32768) >> 16;
    return static_cast<std::uint32_t>(Clamp(b)) | static_cast<std::uint32_t>(Clamp(g)) << 8 |
           static_cast<std::uint32_t>(Clamp(r)) << 16;
}

std::uint32_t Pixel(std::uint8_t r, std::uint8_t g, std::uint8_t b)
{
    return static_cast<std::uint32_t>(b) | static_cast<std::uint32_t>(g) << 8 | static_cast<std::uint32_t>(r) << 16;
}

}  // namespace

bool FrameSize(const AM_MEDIA_TYPE& type, int* width, int* height)
{
    const BITMAPINFOHEADER* bih = VideoBitmapHeader(type);
    // The outputs are written only on success, so callers preset them to 0.
    if (bih == nullptr || bih->biWidth <= 0 || bih->biHeight == 0) return false;
    if (bih->biWidth > 16384 || std::abs(bih->biHeight) > 16384) return false;
    *width = bih->biWidth;
    *height = std::abs(bih->biHeight);
    return true;
}

bool IsDisplayable(const AM_MEDIA_TYPE& type)
{
    int w = 0, h = 0;
    if (type.majortype != MEDIATYPE_Video || !FrameSize(type, &w, &h)) return false;
    Layout layout = LayoutOf(type);
    if (layout == Layout::None) return false;
    // Chroma is shared by pixel pairs, and by row pairs for the planar ones.
    if ((layout == Layout::Yuy2 || layout == Layout::Uyvy) && w % 2 != 0) return false;
    // An odd height would break the plane arithmetic: with h = 3 each chroma plane has h / 2 = 1
    // row, but luma row 2 would look for chroma row 1.
    if ((layout == Layout::I420 || layout == Layout::Yv12) && (w % 2 != 0 || h % 2 != 0)) return false;
    return true;
}

size_t FrameBytes(const AM_MEDIA_TYPE& type)
{
    int w = 0, h = 0;
    if (!FrameSize(type, &w, &h)) return 0;
    // The products are formed in 64 bits, so they cannot overflow before the cast.
    auto uw = static_cast<std::uint64_t>(w), uh = static_cast<std::uint64_t>(h);
    switch (LayoutOf(type)) {
    case Layout::Rgb24: return static_cast<size_t>(DibImageBytes(uw, uh, 24));
    case Layout::Rgb32: return static_cast<size_t>(uw * uh * 4);
    case Layout::Rgb565:
    case Layout::Rgb555: return static_cast<size_t>(DibImageBytes(uw, uh, 16));
    case Layout::Yuy2:
    case Layout::Uyvy: return static_cast<size_t>(uw * uh * 2);
    case Layout::I420:
    // A full luma plane plus two quarter-size chroma planes: 4 x 4 gives 16 + 4 + 4 = 24 bytes.
    case Layout::Yv12: return static_cast<size_t>(uw * uh * 3 / 2);
    case Layout::None: break;
    }
    // 0 means the type is unusable, not that an empty buffer will do; ToScreenPixels therefore
    // tests IsDisplayable before it compares sizes.
    return 0;
}

bool ToScreenPixels(const AM_MEDIA_TYPE& type, const BYTE* data, size_t size, std::vector<std::uint32_t>* pixels)
{
    if (!IsDisplayable(type) || data == nullptr || size < FrameBytes(type)) return false;
    int w = 0, h = 0;
    FrameSize(type, &w, &h);
    // The loops below write exactly w * h pixels through `out`, so old contents need no clearing,
    // and a vector reused for equal frames does not reallocate.
    pixels->resize(static_cast<size_t>(w) * static_cast<size_t>(h));
    std::uint32_t* out = pixels->data();
    const BITMAPINFOHEADER* bih = VideoBitmapHeader(type);
    // RGB frames with a positive height are stored bottom-up.
    bool bottomUp = bih->biHeight > 0;
    // Maps a screen row to its stored row: with h = 2 and bottom-up storage, y = 0 reads stored
    // row 1.
    auto rgbRow = [&](int y, size_t stride) { return data + stride * static_cast<size_t>(bottomUp ? h - 1 - y : y); };
    const auto uw = static_cast<size_t>(w);

    switch (LayoutOf(type)) {
    case Layout::Rgb24: {
        size_t stride = WidthBytes(uw, 24);
        for (int y = 0; y < h; ++y) {
            const BYTE* p = rgbRow(y, stride);
            // Bytes are stored blue, green, red, hence the reversed indexes. Taking p from rgbRow
            // on each row skips the padding.
            for (size_t x = 0; x < uw; ++x, p += 3) *out++ = Pixel(p[2], p[1], p[0]);
        }
        break;
    }
    case Layout::Rgb32:
        for (int y = 0; y < h; ++y) {
            const BYTE* p = rgbRow(y, uw * 4);
            for (size_t x = 0; x < uw; ++x, p += 4) *out++ = Pixel(p[2], p[1], p[0]);
        }
        break;
    case Layout::Rgb565:
    case Layout::Rgb555: {
        bool six = LayoutOf(type) == Layout::Rgb565;
        size_t stride = WidthBytes(uw, 16);
        for (int y = 0; y < h; ++y) {
            const BYTE* p = rgbRow(y, stride);
            for (size_t x = 0; x < uw; ++x, p += 2) {
                // The 16-bit value is built from its bytes, low byte first, so the data needs no
                // particular alignment.
                unsigned v = static_cast<unsigned>(p[0]) | static_cast<unsigned>(p[1]) << 8;
                unsigned r = six ? (v >> 11) & 31 : (v >> 10) & 31;
                unsigned g = six ? (v >> 5) & 63 : (v >> 5) & 31;
                // Scaling by 255/31 (255/63 for six-bit green) makes full intensity exactly 255,
                // which a plain shift would not: 31 << 3 is 248. A middle value of 16 becomes 131.
                unsigned b = v & 31;
                *out++ = Pixel(static_cast<std::uint8_t>(r * 255 / 31),
                               static_cast<std::uint8_t>(six ? g * 255 / 63 : g * 255 / 31),
                               static_cast<std::uint8_t>(b * 255 / 31));
            }
        }
        break;
    }
    case Layout::Yuy2:
    case Layout::Uyvy: {
        // Packed YUV is top-down whatever the height's sign.
        bool yuy2 = LayoutOf(type) == Layout::Yuy2;
        for (int y = 0; y < h; ++y) {
            const BYTE* p = data + uw * 2 * static_cast<size_t>(y);
            // Each 4-byte group holds two luma values and one shared U and V, so the loop relies
            // on the even width IsDisplayable demands.
            for (size_t x = 0; x < uw; x += 2, p += 4) {
                int y0 = yuy2 ? p[0] : p[1], y1 = yuy2 ? p[2] : p[3];
                int u = yuy2 ? p[1] : p[0], v = yuy2 ? p[3] : p[2];
                *out++ = YuvToPixel(y0, u, v);
                *out++ = YuvToPixel(y1, u, v);
            }
        }
        break;
    }
    case Layout::I420:
    case Layout::Yv12: {
        const BYTE* luma = data;
        // For a 4 x 4 frame, luma fills bytes 0 to 15, the first chroma plane 16 to 19 and the
        // second 20 to 23. I420 and YV12 differ only in which of the two is U.
        const BYTE* first = data + uw * static_cast<size_t>(h);
        const BYTE* second = first + uw / 2 * static_cast<size_t>(h / 2);
        const BYTE* uPlane = LayoutOf(type) == Layout::I420 ? first : second;
        const BYTE* vPlane = LayoutOf(type) == Layout::I420 ? second : first;
        for (int y = 0; y < h; ++y) {
            const BYTE* yr = luma + uw * static_cast<size_t>(y);
            const BYTE* ur = uPlane + uw / 2 * static_cast<size_t>(y / 2);
            const BYTE* vr = vPlane + uw / 2 * static_cast<size_t>(y / 2);
            // Halving both coordinates gives each 2 x 2 block one chroma sample: pixels 2 and 3 of
            // rows 0 and 1 all use chroma column 1, row 0.
            for (size_t x = 0; x < uw; ++x) *out++ = YuvToPixel(yr[x], ur[x / 2], vr[x / 2]);
        }
        break;
    }
    case Layout::None: return false;
    }
    return true;
}

}  // namespace dshow::renderers
