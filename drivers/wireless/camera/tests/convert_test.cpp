#include "convert.h"

#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/pool.h"
#include "kernel/testing.h"

namespace {

using Bytes = std::vector<UCHAR>;

class Conversions : public kernel::testing::KernelTest {};

// U and V come from the average of a pixel pair's row and the row below;
// the second row gives only its Y.
TEST_F(Conversions, Yuy2ToI420AveragesChromaOverRowPairs)
{
    const Bytes yuy2 = {
        10, 100, 11, 200, 12, 102, 13, 202,  // row 0: Y0 U Y1 V, Y2 U Y3 V
        20, 110, 21, 210, 22, 113, 23, 213,  // row 1
    };
    Bytes i420(CamI420Bytes(4, 2), 0xEE);
    ASSERT_EQ(CamYuy2ToI420(i420.data(), yuy2.data(), 4, 2), 1);
    EXPECT_EQ(i420, (Bytes{10, 11, 12, 13, 20, 21, 22, 23, 105, 107, 205, 207}));
    EXPECT_EQ(CamYuy2ToI420(nullptr, yuy2.data(), 4, 2), 0);
}

// RGB24 comes out bottom row first with bytes B G R, each pixel as the
// video-range equations give it.
TEST_F(Conversions, Yuy2ToRgb24IsBottomUpBgr)
{
    const ULONG w = 4, h = 3;
    Bytes yuy2(CamYuy2Bytes(w, h));
    for (ULONG i = 0; i < w * h / 2; ++i) {
        yuy2[4 * i] = yuy2[4 * i + 2] = 126;  // grey
        yuy2[4 * i + 1] = yuy2[4 * i + 3] = 128;
    }
    yuy2[0] = 235;  // top-left pixel white,
    yuy2[3] = 240;  // its pair leaning red
    Bytes work(CamRgb24Bytes(w, h)), rgb(CamRgb24Bytes(w, h));
    ASSERT_EQ(CamYuy2ToRgb24(work.data(), static_cast<ULONG>(work.size()), rgb.data(), yuy2.data(), w, h), 1);
    const UCHAR* topLeft = &rgb[(h - 1) * w * 3];  // the last stored row
    const double luma = 1.164 * (235 - 16), cr = 240 - 128;
    EXPECT_NEAR(topLeft[2], std::fmin(255.0, luma + 1.596 * cr), 1.0);   // R
    EXPECT_NEAR(topLeft[1], std::fmax(0.0, luma - 0.813 * cr), 1.0);     // G
    EXPECT_NEAR(topLeft[0], std::fmin(255.0, luma), 1.0);                // B
    EXPECT_NEAR(rgb[0], 1.164 * (126 - 16), 1.0);  // the stored first row is the picture's bottom row
    EXPECT_EQ(CamYuy2ToRgb24(work.data(), 10, rgb.data(), yuy2.data(), w, h), 0);
}

// A uniform grey Bayer frame stays grey in every phase; row 0 becomes 128
// and the last row and the side columns are left as they were.
TEST_F(Conversions, BayerGreyStaysGreyInEveryPhase)
{
    const ULONG w = 8, h = 6;
    for (UCHAR phase = 0; phase < 4; ++phase) {
        Bytes raw(w * h, 90);
        Bytes rgb(CamRgb24Bytes(w, h), 7);
        ASSERT_EQ(CamRawBayerToRgb24(phase, nullptr, 0, rgb.data(), raw.data(), w, h), 1);
        for (ULONG y = 0; y < h; ++y) {
            for (ULONG x = 0; x < w; ++x) {
                for (int c = 0; c < 3; ++c) {
                    const UCHAR v = rgb[(y * w + x) * 3 + c];
                    const UCHAR want = y == 0 ? 128 : (y == h - 1 || x == 0 || x == w - 1) ? 7 : 90;
                    ASSERT_EQ(v, want) << "phase " << int(phase) << " at " << x << "," << y;
                }
            }
        }
    }
}

// The interpolation rules on a mosaic with distinct colour planes: blue
// sites 40, red sites 200, greens 100 in blue rows and 120 in red rows.
TEST_F(Conversions, BayerRulesPerSite)
{
    const ULONG w = 6, h = 6;
    struct Case {
        UCHAR phase;
    } cases[] = {{0}, {1}, {2}, {3}};
    for (const Case& c : cases) {
        const ULONG rowPhase = (c.phase >> 1) & 1, colPhase = c.phase & 1;
        Bytes raw(w * h);
        for (ULONG y = 0; y < h; ++y) {
            for (ULONG x = 0; x < w; ++x) {
                const bool blueRow = ((y + rowPhase) & 1) == 0, evenCol = ((x + colPhase) & 1) == 0;
                raw[y * w + x] = blueRow ? (evenCol ? 40 : 100) : (evenCol ? 120 : 200);
            }
        }
        Bytes rgb(CamRgb24Bytes(w, h), 0);
        CamBayerToRgb24(h, w, raw.data(), rgb.data(), rowPhase, colPhase);
        for (ULONG y = 1; y + 1 < h; ++y) {
            for (ULONG x = 1; x + 1 < w; ++x) {
                const bool blueRow = ((y + rowPhase) & 1) == 0, evenCol = ((x + colPhase) & 1) == 0;
                const UCHAR* px = &rgb[(y * w + x) * 3];
                if (blueRow && evenCol) {  // blue: neighbours green (100 W/E, 120 N/S), diagonals red
                    EXPECT_EQ(px[0], 40);
                    EXPECT_EQ(px[1], (100 + 100 + 120 + 120) >> 2);
                    EXPECT_EQ(px[2], 200);
                } else if (!blueRow && !evenCol) {  // red
                    EXPECT_EQ(px[0], 40);
                    EXPECT_EQ(px[1], 110);
                    EXPECT_EQ(px[2], 200);
                } else if (!blueRow) {  // green in a red row: W/E red, N/S blue, diagonals green 100
                    EXPECT_EQ(px[1], 120);
                    EXPECT_EQ(px[0], 60);   // 120 + (160 - 400) / 4
                    EXPECT_EQ(px[2], 220);  // 120 + (800 - 400) / 4
                } else {  // green in a blue row: W/E blue, N/S red, diagonals green 120
                    EXPECT_EQ(px[1], 100);
                    EXPECT_EQ(px[0], 20);   // 100 + (160 - 480) / 4
                    EXPECT_EQ(px[2], 180);  // 100 + (800 - 480) / 4
                }
            }
        }
    }
}

// 10-bit samples (16 bits, little-endian) are brought to 8 bits before the
// demosaic: 1023 gives 255.
TEST_F(Conversions, TenBitSamplesAreShiftedToBytes)
{
    const ULONG w = 4, h = 4;
    Bytes raw(w * h * 2);
    for (ULONG i = 0; i < w * h; ++i) {
        raw[2 * i] = 0xFF;
        raw[2 * i + 1] = 0x03;
    }
    Bytes work(w * h * 2), rgb(CamRgb24Bytes(w, h), 0);
    ASSERT_EQ(CamRawBayerToRgb24(0x10, work.data(), static_cast<ULONG>(work.size()), rgb.data(), raw.data(), w, h), 1);
    EXPECT_EQ(Bytes(raw.begin(), raw.begin() + w * h), Bytes(w * h, 255));
    EXPECT_EQ(rgb[(1 * w + 1) * 3], 255);
    EXPECT_EQ(CamRawBayerToRgb24(0x20, work.data(), 3, rgb.data(), raw.data(), w, h), 0);
}

// Two stacked fields of line-numbered rows: NTSC puts the first field on
// the odd lines, PAL on the even ones.
TEST_F(Conversions, WeaveOrderFollowsTheFrameSize)
{
    struct Case {
        ULONG lines;
        ULONG firstFieldLine0;  // where the first field's line 0 lands
    } cases[] = {{486, 1}, {576, 0}};
    for (const Case& c : cases) {
        const ULONG lineBytes = 720 * 2, length = lineBytes * c.lines;
        Bytes frame(length);
        for (ULONG line = 0; line < c.lines; ++line) {
            std::fill_n(frame.begin() + line * lineBytes, lineBytes, static_cast<UCHAR>(line));
        }
        CamWeaveFields(frame.data(), length, c.lines);
        const ULONG half = c.lines / 2;
        for (ULONG i = 0; i < half; ++i) {
            ASSERT_EQ(frame[(2 * i + c.firstFieldLine0) * lineBytes], static_cast<UCHAR>(i));
            ASSERT_EQ(frame[(2 * i + 1 - c.firstFieldLine0) * lineBytes + lineBytes - 1], static_cast<UCHAR>(half + i));
        }
    }
}

// Without memory for its copy the weave leaves the frame alone.
TEST_F(Conversions, WeaveWithoutMemoryLeavesTheFrame)
{
    Bytes frame(720 * 2 * 4);
    std::iota(frame.begin(), frame.end(), 0);
    const Bytes before = frame;
    kernel::FailNthPoolAllocation(0);
    CamWeaveFields(frame.data(), static_cast<ULONG>(frame.size()), 4);
    EXPECT_EQ(frame, before);
}

TEST_F(Conversions, RescaleKeepsAConstantPictureAndItsSize)
{
    const ULONG sw = 720, sh = 576, dw = 352, dh = 288;
    Bytes buffer(CamYuy2Bytes(sw, sh));
    for (std::size_t i = 0; i < buffer.size(); i += 4) {
        buffer[i] = 81;
        buffer[i + 1] = 90;
        buffer[i + 2] = 81;
        buffer[i + 3] = 240;
    }
    Bytes work(CamYuy2Bytes(dw, dh));
    ASSERT_EQ(CamRescaleYuy2(work.data(), static_cast<ULONG>(work.size()), buffer.data(), sw, sh, dw, dh), 1);
    for (std::size_t i = 0; i < CamYuy2Bytes(dw, dh); i += 4) {
        ASSERT_EQ(buffer[i], 81);
        ASSERT_EQ(buffer[i + 1], 90);
        ASSERT_EQ(buffer[i + 3], 240);
    }
    const Bytes before = buffer;
    EXPECT_EQ(CamRescaleYuy2(work.data(), 100, buffer.data(), sw, sh, dw, dh), 0);
    EXPECT_EQ(buffer, before);
}

TEST_F(Conversions, PostFilterAveragesEachRowWithTheOneBelow)
{
    Bytes rows = {10, 20, 30, 40, 20, 40, 60, 80, 0, 0, 0, 0};  // width 2: 4 bytes a row
    CamPostFilter(1, rows.data(), 2, 3);
    EXPECT_EQ(rows, (Bytes{15, 30, 45, 60, 10, 20, 30, 40, 0, 0, 0, 0}));
    Bytes narrow = {1, 2, 3, 4};
    CamPostFilter(1, narrow.data(), 1, 2);
    EXPECT_EQ(narrow, (Bytes{1, 2, 3, 4}));
}

}  // namespace
