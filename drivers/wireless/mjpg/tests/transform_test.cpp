// The integer transform and the colour conversion against floating point,
// and their vector forms against the portable ones.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "jpeg_internal.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// The bridge's luma table in natural order and its pre-scaled multipliers.
struct LumaTable {
    int q[64];
    USHORT multipliers[64];
    LumaTable()
    {
        for (int k = 0; k < 64; ++k) q[mjpg::kNaturalOrder[k]] = mjpg::kDefaultQuantZigZag[0][k];
        mjpg::JpegLoadQuantTable(multipliers, mjpg::kDefaultQuantZigZag[0]);
    }
};

// The inverse DCT of T.81 A.3.3 in double precision, level-shifted and rounded.
void ReferenceIdct(const SHORT coefficients[64], const int q[64], int out[64])
{
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            double sum = 0;
            for (int v = 0; v < 8; ++v)
                for (int u = 0; u < 8; ++u) {
                    const double cu = u == 0 ? std::sqrt(0.5) : 1.0, cv = v == 0 ? std::sqrt(0.5) : 1.0;
                    sum += cu * cv * coefficients[v * 8 + u] * q[v * 8 + u] * std::cos((2 * x + 1) * u * kPi / 16) *
                           std::cos((2 * y + 1) * v * kPi / 16);
                }
            out[y * 8 + x] = static_cast<int>(std::clamp(std::lround(sum / 4 + 128), 0L, 255L));
        }
}

// Coefficients as a camera picture gives them: large at low frequencies,
// mostly zero at high ones.
void RandomBlock(std::mt19937& rng, SHORT coefficients[64])
{
    for (int i = 0; i < 64; ++i) {
        const int row = i / 8, col = i % 8;
        const int range = i == 0 ? 40 : std::max(0, 12 - 2 * (row + col));
        coefficients[i] = static_cast<SHORT>(range ? static_cast<int>(rng() % (2 * range + 1)) - range : 0);
    }
}

// Guards against wrong butterflies, constants, scaling or output shift: the
// transform must stay within 2 of the exact inverse DCT.
TEST(MjpgTransform, IdctIsCloseToTheExactTransform)
{
    const LumaTable table;
    std::mt19937 rng(7);
    int worst = 0;
    double total = 0;
    for (int block = 0; block < 2000; ++block) {
        SHORT coefficients[64];
        RandomBlock(rng, coefficients);
        BYTE ours[64];
        int exact[64];
        mjpg::JpegIdct8x8(coefficients, table.multipliers, ours, 8);
        ReferenceIdct(coefficients, table.q, exact);
        for (int i = 0; i < 64; ++i) {
            worst = std::max(worst, std::abs(ours[i] - exact[i]));
            total += std::abs(ours[i] - exact[i]);
        }
    }
    EXPECT_LE(worst, 2);
    EXPECT_LE(total / (2000 * 64), 0.6);
}

// Guards against the vector form drifting from the portable one (lane
// order, transposes, saturation): same bytes for any input, including
// coefficients and multipliers that saturate 16 bits.
TEST(MjpgTransform, VectorAndPortableFormsAgree)
{
    std::mt19937 rng(11);
    for (int block = 0; block < 20000; ++block) {
        SHORT coefficients[64];
        USHORT quant[64];
        const int range = block % 3 == 0 ? 2047 : (block % 3 == 1 ? 200 : 20);
        for (int i = 0; i < 64; ++i) {
            coefficients[i] = static_cast<SHORT>(static_cast<int>(rng() % (2 * range + 1)) - range);
            quant[i] = static_cast<USHORT>(1 + rng() % 1962);  // up to 255 x the largest scale
        }
        BYTE vector[8 * 10], portable[8 * 10];
        std::fill(std::begin(vector), std::end(vector), 0xEE);
        std::fill(std::begin(portable), std::end(portable), 0xEE);
        mjpg::JpegIdct8x8(coefficients, quant, vector, 10);
        mjpg::JpegIdct8x8Portable(coefficients, quant, portable, 10);
        ASSERT_EQ(0, std::memcmp(vector, portable, sizeof(vector))) << "block " << block;
    }

    // The scan's pairs of dequantised blocks, side by side in one plane (a
    // luma pair) and apart (Cb and Cr), whichever form the processor takes
    // and the block-by-block one.
    for (int round = 0; round < 5000; ++round) {
        SHORT coefficients[2][64];
        USHORT quant[2][64];
        alignas(32) SHORT pair[8 * mjpg::kPairStride];
        const int range = round % 3 == 0 ? 2047 : (round % 3 == 1 ? 200 : 20);
        for (int b = 0; b < 2; ++b)
            for (int i = 0; i < 64; ++i) {
                coefficients[b][i] = static_cast<SHORT>(static_cast<int>(rng() % (2 * range + 1)) - range);
                quant[b][i] = static_cast<USHORT>(1 + rng() % 1962);
                const long product = static_cast<long>(coefficients[b][i]) * quant[b][i];
                pair[(i / 8) * mjpg::kPairStride + b * 8 + i % 8] = static_cast<SHORT>(std::clamp(product, -32768L, 32767L));
            }
        BYTE portable[8 * 24], sideBySide[8 * 24], apart[2][8 * 10], byBlock[2][8 * 10];
        std::fill(std::begin(portable), std::end(portable), 0xEE);
        std::fill(std::begin(sideBySide), std::end(sideBySide), 0xEE);
        mjpg::JpegIdct8x8Portable(coefficients[0], quant[0], portable, 24);
        mjpg::JpegIdct8x8Portable(coefficients[1], quant[1], portable + 8, 24);
        mjpg::JpegIdctPair(pair, sideBySide, 24, sideBySide + 8, 24);
        ASSERT_EQ(0, std::memcmp(sideBySide, portable, sizeof(portable))) << "round " << round;
        for (auto* out : {apart, byBlock}) std::fill(&out[0][0], &out[0][0] + sizeof(apart), 0xEE);
        mjpg::JpegIdctPair(pair, apart[0], 10, apart[1], 10);
        mjpg::JpegIdctPairByBlock(pair, byBlock[0], 10, byBlock[1], 10);
        for (int b = 0; b < 2; ++b) {
            BYTE alone[8 * 10];
            std::fill(std::begin(alone), std::end(alone), 0xEE);
            mjpg::JpegIdct8x8Portable(coefficients[b], quant[b], alone, 10);
            ASSERT_EQ(0, std::memcmp(apart[b], alone, sizeof(alone))) << "round " << round << " block " << b;
            ASSERT_EQ(0, std::memcmp(byBlock[b], alone, sizeof(alone))) << "round " << round << " block " << b;
        }
    }

    // Rows of every chroma pair and a spread of luma values; odd lengths
    // leave a tail to the portable code.
    for (int width : {512, 520, 24, 40, 56, 72, 1288}) {
        std::vector<BYTE> y(static_cast<std::size_t>(width)), cb(static_cast<std::size_t>(width / 2)),
            cr(static_cast<std::size_t>(width / 2));
        std::vector<BYTE> a(static_cast<std::size_t>(width) * 3), b(a.size());
        for (int round = 0; round < 300; ++round) {
            for (auto& v : y) v = static_cast<BYTE>(rng());
            for (auto& v : cb) v = static_cast<BYTE>(rng());
            for (auto& v : cr) v = static_cast<BYTE>(rng());
            mjpg::JpegRgb24Row(y.data(), cb.data(), cr.data(), a.data(), static_cast<ULONG>(width));
            mjpg::JpegRgb24RowPortable(y.data(), cb.data(), cr.data(), b.data(), static_cast<ULONG>(width));
            ASSERT_EQ(a, b) << width;
            mjpg::JpegRgb24RowSse2(y.data(), cb.data(), cr.data(), a.data(), static_cast<ULONG>(width));
            ASSERT_EQ(a, b) << width << " (SSE2)";
        }
    }
}

// Guards against wrong colour factors or channel order: every chroma pair at
// a spread of luma values is within one step of the JFIF equations.
TEST(MjpgTransform, Rgb24FollowsTheJfifEquations)
{
    constexpr int kWidth = 512;  // 256 pixel pairs: every Cb with one Cr
    std::vector<BYTE> y(kWidth), cb(kWidth / 2), cr(kWidth / 2), out(kWidth * 3);
    int worst = 0;
    for (int luma = 0; luma < 256; luma += 15) {
        std::fill(y.begin(), y.end(), static_cast<BYTE>(luma));
        for (int v = 0; v < 256; ++v) {
            for (int u = 0; u < 256; ++u) cb[static_cast<std::size_t>(u)] = static_cast<BYTE>(u);
            std::fill(cr.begin(), cr.end(), static_cast<BYTE>(v));
            mjpg::JpegRgb24Row(y.data(), cb.data(), cr.data(), out.data(), kWidth);
            for (int x = 0; x < kWidth; ++x) {
                const double u = x / 2 - 128.0, w = v - 128.0;
                const double want[3] = {luma + 1.772 * u, luma - 0.344 * u - 0.714 * w, luma + 1.402 * w};  // B G R
                for (int c = 0; c < 3; ++c) {
                    const long exact = std::clamp(std::lround(want[c]), 0L, 255L);
                    worst = std::max(worst, static_cast<int>(std::labs(out[static_cast<std::size_t>(3 * x + c)] - exact)));
                }
            }
        }
    }
    EXPECT_LE(worst, 1);
}

// The AAN scale table is the published one: 16384 s(i) s(j), s(0) = 1,
// s(k) = sqrt(2) cos(k pi / 16).
TEST(MjpgTransform, AanScaleTable)
{
    auto s = [](int k) { return k == 0 ? 1.0 : std::sqrt(2.0) * std::cos(k * kPi / 16); };
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(mjpg::kAanScale[i], std::lround(16384 * s(i / 8) * s(i % 8))) << i;
}

}  // namespace
