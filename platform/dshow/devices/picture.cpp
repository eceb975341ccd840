/*
 * Paints synthetic frames from just three colours: background, figure and bar. PaintFrame puts
 * each colour through the controls once, in RGB and in YUV, then Layout gives the ink of each
 * pixel row by row, and that ink indexes the colour tables. The cost of the colour arithmetic
 * therefore does not grow with the picture size.
 */
#include "picture.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "dshow/uuids.h"
#include "win32/bitmap.h"

namespace dshow::sim {

namespace {

// 5 x 7 figures, one row a byte, the leftmost column in bit 4.
using Glyph = std::array<BYTE, 7>;
constexpr Glyph kFigures[] = {
    {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},  // 1
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F},  // 2
    {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},  // 3
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02},  // 4
};
constexpr Glyph kNoCamera = {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00};  // a bar: no picture

struct Yuv {
    BYTE y, u, v;
};

// Integer BT.601 with coefficients scaled by 256; the 128 rounds before the shift. White gives
// (220 * 255 + 128) >> 8 = 219, plus 16 = 235. The U and V coefficients each sum to 0, so greys
// land on 128.
Yuv ToYuv(Rgb c)
{
    int r = c.r, g = c.g, b = c.b;
    return {static_cast<BYTE>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16),
            static_cast<BYTE>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128),
            static_cast<BYTE>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128)};
}

// Limits before rounding, so the result fits a BYTE.
BYTE Clamp(double v, double low, double high) { return static_cast<BYTE>(std::lround(std::clamp(v, low, high))); }

// The controls applied in YUV, as the sensor applies them before anything
// downstream sees the picture.
Yuv Apply(Yuv c, const PictureControls& k)
{
    if (k.AtDefaults()) return c;
    // A default of 0 or less cannot be a divisor, so 128 stands in for it.
    auto gain = [](LONG value, LONG neutral) { return static_cast<double>(value) / (neutral > 0 ? neutral : 128); };
    // Contrast pivots on black (16), which it leaves in place. With contrast 192 against 128 and
    // brightness 10 above its default, luma 116 becomes 16 + 100 * 1.5 + 10 = 176.
    const double y = 16.0 + (c.y - 16.0) * gain(k.contrast, k.defaultContrast) + (k.brightness - k.defaultBrightness);
    // A hue 64 above its default is a quarter turn, which takes (u, v) to (-v, u).
    const double angle = (k.hue - k.defaultHue) * 2.0 * 3.14159265358979323846 / 256.0;
    const double saturation = gain(k.saturation, k.defaultSaturation);
    const double u = c.u - 128.0, v = c.v - 128.0;
    return {Clamp(y, 16, 235), Clamp(128.0 + saturation * (u * std::cos(angle) - v * std::sin(angle)), 16, 240),
            Clamp(128.0 + saturation * (u * std::sin(angle) + v * std::cos(angle)), 16, 240)};
}

Rgb ToRgb(Yuv c)
{
    const double y = 1.164 * (c.y - 16), u = c.u - 128, v = c.v - 128;
    return {Clamp(y + 1.596 * v, 0, 255), Clamp(y - 0.392 * u - 0.813 * v, 0, 255), Clamp(y + 2.017 * u, 0, 255)};
}

// The values index the colour arrays in PaintFrame, so both must keep the same order.
enum Ink : BYTE { kBackground, kFigure, kBar };

// The ink of every pixel of one row.
class Layout {
public:
    Layout(LONG width, LONG height, LONGLONG index, int camera)
        : m_width(width), m_glyph(camera >= 0 && camera < 4 ? kFigures[camera] : kNoCamera)
    {
        // The figure takes about half the height: at 640 x 480 a cell is 240 / 7 = 34 pixels, so
        // the figure is 170 x 238 with its corner at (235, 121).
        m_cell = std::max<LONG>(1, height / 2 / 7);
        m_left = (width - 5 * m_cell) / 2;
        m_top = (height - 7 * m_cell) / 2;
        m_barLeft = BarLeft(index, width);
        m_barRight = m_barLeft + BarWidth(width);
        m_row.resize(static_cast<size_t>(width));
    }

    // Returns the one buffer that the next call overwrites, so use a row before asking for
    // another.
    const std::vector<Ink>& Row(LONG y)
    {
        LONG gy = y - m_top;
        BYTE bits = gy >= 0 && gy < 7 * m_cell ? m_glyph[static_cast<size_t>(gy / m_cell)] : 0;
        for (LONG x = 0; x < m_width; ++x) {
            Ink ink = kBackground;
            LONG gx = x - m_left;
            // The range test comes before the division, which truncates towards zero and would put
            // pixels just left of the figure in column 0.
            if (bits != 0 && gx >= 0 && gx < 5 * m_cell && (bits & (0x10 >> (gx / m_cell)))) ink = kFigure;
            // Tested last, so the bar covers the figure. A bar running past the right edge is cut
            // off, not wrapped.
            if (x >= m_barLeft && x < m_barRight) ink = kBar;
            m_row[static_cast<size_t>(x)] = ink;
        }
        return m_row;
    }

private:
    LONG m_width;
    Glyph m_glyph;
    LONG m_cell, m_left, m_top, m_barLeft, m_barRight;
    std::vector<Ink> m_row;
};

}  // namespace

Rgb CameraBackground(int camera)
{
    switch (camera) {
    case 0: return {16, 48, 160};   // blue
    case 1: return {16, 128, 48};   // green
    case 2: return {160, 32, 32};   // red
    case 3: return {112, 32, 144};  // purple
    default: return {96, 96, 96};   // grey
    }
}

// The shortcut at defaults spares the colour the rounding of a trip through YUV and back.
Rgb Adjusted(Rgb colour, const PictureControls& controls)
{
    return controls.AtDefaults() ? colour : ToRgb(Apply(ToYuv(colour), controls));
}

// The bar moves 4 pixels a frame: at width 640, frame 200 starts it at 800 % 640 = 160.
LONG BarLeft(LONGLONG index, LONG width) { return width > 0 ? static_cast<LONG>((index * 4) % width) : 0; }
LONG BarWidth(LONG width) { return std::max<LONG>(2, width / 32); }

// A subtype other than the three handled leaves the buffer untouched. The buffer must hold the
// whole picture, as its size is not passed in.
void PaintFrame(const GUID& subtype, LONG width, LONG height, LONGLONG index, int camera,
                const PictureControls& controls, BYTE* data)
{
    const Rgb designed[3] = {CameraBackground(camera), kFigureColour, kBarColour};
    const Rgb rgb[3] = {Adjusted(designed[0], controls), Adjusted(designed[1], controls), Adjusted(designed[2], controls)};
    const Yuv yuv[3] = {Apply(ToYuv(designed[0]), controls), Apply(ToYuv(designed[1]), controls),
                        Apply(ToYuv(designed[2]), controls)};
    Layout layout(width, height, index, camera);
    const size_t w = static_cast<size_t>(width);

    if (subtype == MEDIASUBTYPE_RGB24) {
        const size_t stride = static_cast<size_t>(WidthBytes(static_cast<DWORD>(width), 24));
        for (LONG y = 0; y < height; ++y) {
            // Bottom-up: the picture's top row is the buffer's last.
            BYTE* out = data + static_cast<size_t>(height - 1 - y) * stride;
            const std::vector<Ink>& row = layout.Row(y);
            for (size_t x = 0; x < w; ++x) {
                const Rgb& c = rgb[row[x]];
                out[3 * x] = c.b;
                out[3 * x + 1] = c.g;
                out[3 * x + 2] = c.r;
            }
            // Clears the row padding: at width 5, 15 bytes of pixels are followed by one zero
            // byte.
            std::memset(out + 3 * w, 0, stride - 3 * w);
        }
    } else if (subtype == MEDIASUBTYPE_YUY2) {
        for (LONG y = 0; y < height; ++y) {
            BYTE* out = data + static_cast<size_t>(y) * 2 * w;
            const std::vector<Ink>& row = layout.Row(y);
            // Two pixels share four bytes, Y U Y V, so their chroma is averaged, with halves
            // rounded up.
            for (size_t x = 0; x + 1 < w; x += 2) {
                const Yuv& a = yuv[row[x]];
                const Yuv& b = yuv[row[x + 1]];
                out[2 * x] = a.y;
                out[2 * x + 1] = static_cast<BYTE>((a.u + b.u + 1) / 2);
                out[2 * x + 2] = b.y;
                out[2 * x + 3] = static_cast<BYTE>((a.v + b.v + 1) / 2);
            }
        }
    } else if (subtype == MEDIASUBTYPE_I420) {
        BYTE* planeY = data;
        // The planes follow each other without gaps: at 640 x 480, U starts at 307200 and V 76800
        // bytes later, at 384000.
        BYTE* planeU = planeY + w * static_cast<size_t>(height);
        BYTE* planeV = planeU + (w / 2) * static_cast<size_t>(height / 2);
        for (LONG y = 0; y < height; ++y) {
            const std::vector<Ink>& row = layout.Row(y);
            BYTE* outY = planeY + static_cast<size_t>(y) * w;
            for (size_t x = 0; x < w; ++x) outY[x] = yuv[row[x]].y;
            if (y % 2 == 0) {
                // Chroma of each 2 x 2 block from its top-left pixel.
                BYTE* outU = planeU + static_cast<size_t>(y / 2) * (w / 2);
                BYTE* outV = planeV + static_cast<size_t>(y / 2) * (w / 2);
                for (size_t x = 0; x + 1 < w; x += 2) {
                    outU[x / 2] = yuv[row[x]].u;
                    outV[x / 2] = yuv[row[x]].v;
                }
            }
        }
    }
}

}  // namespace dshow::sim
