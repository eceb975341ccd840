#include "ColorConvert.h"

#include <cstdint>

namespace {

// The terms of every byte value, and the clamp that halves the doubled
// scale: index v + kClampBias for sums v in -768..1279.
struct ConvertTables {
    int y[256];
    int redV[256];
    int blueU[256];
    int greenU[256];  // before the common shift
    int greenV[256];
    BYTE clamp[2048];
};
constexpr int kClampBias = 768;

ConvertTables BuildTables()
{
    ConvertTables t{};
    for (int x = 0; x < 256; ++x) {
        // >> on negative ints is arithmetic here (C++20).
        t.y[x] = (76309 * (x - 16)) >> 15;
        t.redV[x] = (104597 * (x - 128)) >> 15;
        t.blueU[x] = (132201 * (x - 128)) >> 15;
        t.greenU[x] = 25675 * (x - 128);
        t.greenV[x] = 53279 * (x - 128);
    }
    for (int v = -kClampBias; v < 2048 - kClampBias; ++v) {
        BYTE out;
        if (v < 0) {
            out = 0;
        } else if (v <= 510) {
            out = static_cast<BYTE>(v >> 1);
        } else {
            out = 255;
        }
        t.clamp[v + kClampBias] = out;
    }
    return t;
}

const ConvertTables& Tables()
{
    static const ConvertTables tables = BuildTables();
    return tables;
}

}  // namespace

CColorConvert::CColorConvert() { (void)Tables(); }

bool CColorConvert::I420ToRGB24(const BYTE* i420, BYTE* rgb, int w, int h) const
{
    if (!i420 || !rgb || !SizeSupported(w, h)) return false;
    const ConvertTables& t = Tables();
    const BYTE* clamp = t.clamp + kClampBias;
    const std::size_t width = static_cast<std::size_t>(w);
    const std::size_t height = static_cast<std::size_t>(h);
    const std::size_t outStride = 3 * width;
    const BYTE* uPlane = i420 + width * height;
    const BYTE* vPlane = uPlane + (width / 2) * (height / 2);

    for (std::size_t y = 0; y < height; y += 2) {
        const BYTE* y0 = i420 + y * width;
        const BYTE* y1 = y0 + width;
        const BYTE* u = uPlane + (y / 2) * (width / 2);
        const BYTE* v = vPlane + (y / 2) * (width / 2);
        // Picture row y is output row h-1-y.
        BYTE* out0 = rgb + (height - 1 - y) * outStride;
        BYTE* out1 = out0 - outStride;
        // Four pixels of both rows per step: two chroma pairs.
        for (std::size_t x = 0; x < width; x += 4) {
            for (std::size_t half = 0; half < 4; half += 2) {
                const std::size_t c = (x + half) / 2;
                const int redV = t.redV[v[c]];
                const int blueU = t.blueU[u[c]];
                const int green = (t.greenU[u[c]] + t.greenV[v[c]]) >> 15;
                for (std::size_t i = 0; i < 2; ++i) {
                    const std::size_t px = x + half + i;
                    const int ya = t.y[y0[px]];
                    const int yb = t.y[y1[px]];
                    out0[3 * px + 0] = clamp[ya + blueU];
                    out0[3 * px + 1] = clamp[ya - green];
                    out0[3 * px + 2] = clamp[ya + redV];
                    out1[3 * px + 0] = clamp[yb + blueU];
                    out1[3 * px + 1] = clamp[yb - green];
                    out1[3 * px + 2] = clamp[yb + redV];
                }
            }
        }
    }
    return true;
}
