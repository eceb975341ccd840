#include "bridgecodec/FlashConvert.h"

#include <algorithm>
#include <cstddef>

namespace {

// The chroma terms of one sample pair, worked once for the four pixels
// (two in each row of a pair) that share them.
struct ChromaTerms {
    int blue;
    int green;
    int red;
};

inline ChromaTerms Terms(int u, int v)
{
    return {((u * 129) >> 6) - 277, 136 - ((u * 50) >> 7) - ((v * 104) >> 7), ((v * 204) >> 7) - 223};
}

inline BYTE Clamp(int value) { return static_cast<BYTE>(std::clamp(value, 0, 255)); }

inline void Put(BYTE* out, int y, const ChromaTerms& t)
{
    const int luma = (y * 149) >> 7;
    out[0] = Clamp(luma + t.blue);
    out[1] = Clamp(luma + t.green);
    out[2] = Clamp(luma + t.red);
}

}  // namespace

FlashBgr FlashYuvToBgr(BYTE y, BYTE u, BYTE v)
{
    BYTE bgr[3];
    Put(bgr, y, Terms(u, v));
    return {bgr[0], bgr[1], bgr[2]};
}

void ConvertYuv420ToRgb24(const CodecPlaneSet& planes, BYTE* out, LONG width, LONG height, LONG direction)
{
    if (width <= 0 || height <= 1 || direction == 0) return;
    const std::ptrdiff_t rowStep = 3 * static_cast<std::ptrdiff_t>(direction);
    BYTE* first = direction < 0 ? out - rowStep * (height - 1) : out;
    for (LONG r = 0; r + 1 < height; r += 2) {
        const BYTE* y0 = planes.Y[r];
        const BYTE* y1 = planes.Y[r + 1];
        const BYTE* u = planes.U[r];
        const BYTE* v = planes.V[r + 1];
        BYTE* out0 = first + rowStep * r;
        BYTE* out1 = out0 + rowStep;
        for (LONG x = 0; x + 1 < width; x += 2) {
            const ChromaTerms t = Terms(u[x / 2], v[x / 2]);
            Put(out0 + 3 * x, y0[x], t);
            Put(out0 + 3 * x + 3, y0[x + 1], t);
            Put(out1 + 3 * x, y1[x], t);
            Put(out1 + 3 * x + 3, y1[x + 1], t);
        }
    }
}

void ConvertYuy2ToRgb24(const BYTE* src, BYTE* dst, ULONG totalBytes, ULONG sourceRowBytes, LONG destinationSkip)
{
    if (sourceRowBytes < 8) return;
    BYTE* out = dst;
    for (ULONG used = 0; used < totalBytes; used += std::min(sourceRowBytes, totalBytes - used)) {
        const ULONG groups = std::min(sourceRowBytes, totalBytes - used) / 8;
        const BYTE* in = src + used;
        for (ULONG g = 0; g < groups; ++g, in += 8, out += 12) {
            const ChromaTerms first = Terms(in[1], in[3]);
            const ChromaTerms second = Terms(in[5], in[7]);
            Put(out, in[0], first);
            Put(out + 3, in[2], first);
            Put(out + 6, in[4], second);
            Put(out + 9, in[6], second);
        }
        out += destinationSkip;
    }
}
