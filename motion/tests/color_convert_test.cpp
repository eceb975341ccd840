// I420 to RGB24: hand-worked pixels of the fixed-point arithmetic, the
// BT.601 equations within rounding, the bottom-up layout and the sizes it
// refuses.
#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "ColorConvert.h"

namespace {

// A w x h I420 frame of one colour.
std::vector<BYTE> Solid(int w, int h, BYTE y, BYTE u, BYTE v)
{
    std::vector<BYTE> frame(std::size_t(w) * h * 3 / 2);
    std::fill(frame.begin(), frame.begin() + w * h, y);
    std::fill(frame.begin() + w * h, frame.begin() + w * h + w * h / 4, u);
    std::fill(frame.begin() + w * h + w * h / 4, frame.end(), v);
    return frame;
}

std::vector<BYTE> Convert(const std::vector<BYTE>& i420, int w, int h)
{
    std::vector<BYTE> rgb(std::size_t(w) * h * 3, 0xEE);
    CColorConvert convert;
    EXPECT_TRUE(convert.I420ToRGB24(i420.data(), rgb.data(), w, h));
    return rgb;
}

TEST(I420ToRGB24, PixelsWorkedByHand)
{
    struct Case {
        BYTE y, u, v;
        BYTE b, g, r;
    };
    const Case cases[] = {
        {16, 128, 128, 0, 0, 0},        // black: every term 0
        {235, 128, 128, 254, 254, 254}, // white: 76309 * 219 >> 15 = 509, halved
        {126, 128, 128, 128, 128, 128}, // 76309 * 110 >> 15 = 256
        // Y 151, red V 357, blue U -154 (the shift floors), green 152.
        {81, 90, 240, 0, 0, 254},
        {0, 0, 0, 0, 135, 0},           // Y -38, green -309: G 271, halved; B, R below 0
        {255, 255, 255, 255, 125, 255}, // B 1068 and R 961 clamped; G 556 - 306 halved
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.y) << "," << int(c.u) << "," << int(c.v));
        const auto rgb = Convert(Solid(4, 2, c.y, c.u, c.v), 4, 2);
        for (std::size_t p = 0; p < 8; ++p) {
            EXPECT_EQ(rgb[3 * p], c.b);
            EXPECT_EQ(rgb[3 * p + 1], c.g);
            EXPECT_EQ(rgb[3 * p + 2], c.r);
        }
    }
}

// Within 2 of the BT.601 studio-range equations for every luma and a grid
// of chroma values.
TEST(I420ToRGB24, FollowsTheStudioRangeEquations)
{
    CColorConvert convert;
    for (int u = 0; u < 256; u += 15) {
        for (int v = 0; v < 256; v += 15) {
            // 256 lumas across a 256 x 2 frame; chroma solid.
            const int w = 256, h = 2;
            std::vector<BYTE> frame(std::size_t(w) * h * 3 / 2);
            for (int x = 0; x < w; ++x) frame[x] = frame[w + x] = BYTE(x);
            std::fill(frame.begin() + w * h, frame.begin() + w * h + w * h / 4, BYTE(u));
            std::fill(frame.begin() + w * h + w * h / 4, frame.end(), BYTE(v));
            std::vector<BYTE> rgb(std::size_t(w) * h * 3);
            ASSERT_TRUE(convert.I420ToRGB24(frame.data(), rgb.data(), w, h));
            for (int y = 0; y < 256; ++y) {
                const double l = 1.164383 * (y - 16);
                const double expected[3] = {l + 2.017232 * (u - 128), l - 0.391762 * (u - 128) - 0.812968 * (v - 128),
                                            l + 1.596027 * (v - 128)};
                for (int c = 0; c < 3; ++c) {
                    const double clamped = std::clamp(expected[c], 0.0, 255.0);
                    ASSERT_NEAR(rgb[3 * y + c], clamped, 2.0) << "y " << y << " u " << u << " v " << v << " c " << c;
                }
            }
        }
    }
}

// The first picture row is the last output row; each 2 x 2 block shares
// its chroma; output rows are exactly 3 x w bytes.
TEST(I420ToRGB24, BottomUpRowsAndSharedChroma)
{
    const int w = 8, h = 4;
    std::vector<BYTE> frame = Solid(w, h, 126, 128, 128);
    frame[0] = 235;                  // luma (0, 0): white
    BYTE* u = frame.data() + w * h;
    BYTE* v = u + w * h / 4;
    v[1] = 240;                      // chroma block (1, 0): pixels x 2..3, y 0..1
    u[1] = 90;
    const auto rgb = Convert(frame, w, h);
    const std::size_t row = 3 * w;
    // Picture (0, 0) is in the last output row.
    EXPECT_EQ(rgb[(h - 1) * row + 0], 254);
    EXPECT_EQ(rgb[0], 128);
    // The reddened block covers picture rows 0 and 1 at x 2 and 3 only.
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const BYTE red = rgb[std::size_t(h - 1 - y) * row + 3 * x + 2];
            const bool inBlock = y < 2 && (x == 2 || x == 3);
            if (inBlock) {
                EXPECT_GT(red, 200) << x << "," << y;
            } else if (!(x == 0 && y == 0)) {
                EXPECT_EQ(red, 128) << x << "," << y;
            }
        }
    }
}

// The vector kernel gives the tables' bytes: every chroma pair with lumas
// across the range, then noise at widths that leave every remainder of
// the kernel's 32-column step.
TEST(I420ToRGB24, VectorKernelGivesTheTablesBytes)
{
    CColorConvert convert;
    auto same = [&](const std::vector<BYTE>& frame, int w, int h) {
        std::vector<BYTE> fast(std::size_t(w) * h * 3, 0xEE), tables(std::size_t(w) * h * 3, 0x11);
        ASSERT_TRUE(convert.I420ToRGB24(frame.data(), fast.data(), w, h));
        ASSERT_TRUE(convert.I420ToRGB24Tables(frame.data(), tables.data(), w, h));
        for (std::size_t i = 0; i < fast.size(); ++i)
            ASSERT_EQ(fast[i], tables[i]) << w << "x" << h << " byte " << i << " (" << CColorConvert::KernelName() << ")";
    };
    {
        // 512 x 128 chroma samples: every (U, V) once; each block's four
        // lumas spread over 0..255.
        const int w = 1024, h = 256;
        std::vector<BYTE> frame(std::size_t(w) * h * 3 / 2);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) frame[std::size_t(y) * w + x] = BYTE(x * 7 + y * 61 + (x & y));
        BYTE* u = frame.data() + w * h;
        BYTE* v = u + w * h / 4;
        for (int i = 0; i < w * h / 4; ++i) {
            u[i] = BYTE(i);
            v[i] = BYTE(i >> 8);
        }
        same(frame, w, h);
    }
    std::mt19937 random(26);
    for (const int w : {4, 8, 28, 32, 36, 60, 64, 100, 724}) {
        for (const int h : {2, 6}) {
            std::vector<BYTE> frame(std::size_t(w) * h * 3 / 2);
            for (BYTE& b : frame) b = BYTE(random());
            same(frame, w, h);
        }
    }
}

TEST(I420ToRGB24, RefusesSizesItCannotStep)
{
    CColorConvert convert;
    std::vector<BYTE> in(64 * 64 * 2), out(64 * 64 * 3, 0xEE);
    struct Size {
        int w, h;
    };
    for (const Size s : {Size{6, 4}, Size{8, 3}, Size{0, 4}, Size{8, 0}, Size{-8, 4}, Size{2, 2}}) {
        EXPECT_FALSE(convert.I420ToRGB24(in.data(), out.data(), s.w, s.h)) << s.w << "x" << s.h;
    }
    EXPECT_EQ(out[0], 0xEE);
    EXPECT_FALSE(convert.I420ToRGB24(nullptr, out.data(), 8, 4));
    EXPECT_FALSE(convert.I420ToRGB24(in.data(), nullptr, 8, 4));
}

}  // namespace
