// Size correction and resizing of the decoded planes, the output
// conversions' refusals, and the flip.
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "decoder_fixture.h"

namespace {

using bridge_frames::MakeBridgeFrame;
using bridge_frames::MakePicture;
using bridge_frames::Pattern;
using mjpg_test::Bytes;
using mjpg_test::Decoder;

struct PlaneSet {
    Bytes y, cb, cr;
};

PlaneSet Planes(const Decoder& d) { return {d.Y(), d.Cb(), d.Cr()}; }

Bytes Row(const Bytes& plane, int rowBytes, int row)
{
    return Bytes(plane.begin() + row * rowBytes, plane.begin() + (row + 1) * rowBytes);
}

Bytes Average(const Bytes& a, const Bytes& b)
{
    Bytes out(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) out[i] = static_cast<std::uint8_t>((a[i] + b[i]) >> 1);
    return out;
}

// The corrected plane as the bridge's rule builds it: an averaged row after
// each source row in `after`, every source row kept in order.
Bytes Corrected(const Bytes& plane, int rowBytes, int rows, const std::vector<int>& after)
{
    Bytes out;
    std::size_t next = 0;
    for (int r = 0; r < rows; ++r) {
        const Bytes row = Row(plane, rowBytes, r);
        out.insert(out.end(), row.begin(), row.end());
        if (next < after.size() && after[next] == r) {
            const Bytes avg = Average(row, Row(plane, rowBytes, r + 1));
            out.insert(out.end(), avg.begin(), avg.end());
            ++next;
        }
    }
    return out;
}

// Test-side bilinear (centre-aligned, edges repeated) for one plane.
Bytes Bilinear(const Bytes& src, int sw, int sh, int dw, int dh)
{
    Bytes out(static_cast<std::size_t>(dw) * dh);
    for (int y = 0; y < dh; ++y)
        for (int x = 0; x < dw; ++x) {
            double sx = std::clamp((x + 0.5) * sw / dw - 0.5, 0.0, sw - 1.0);
            double sy = std::clamp((y + 0.5) * sh / dh - 0.5, 0.0, sh - 1.0);
            int x0 = static_cast<int>(sx), y0 = static_cast<int>(sy);
            int x1 = std::min(x0 + 1, sw - 1), y1 = std::min(y0 + 1, sh - 1);
            double fx = sx - x0, fy = sy - y0;
            auto at = [&](int xx, int yy) { return static_cast<double>(src[static_cast<std::size_t>(yy) * sw + xx]); };
            double v = (at(x0, y0) * (1 - fx) + at(x1, y0) * fx) * (1 - fy) + (at(x0, y1) * (1 - fx) + at(x1, y1) * fx) * fy;
            out[static_cast<std::size_t>(y) * dw + x] = static_cast<std::uint8_t>(std::lround(v));
        }
    return out;
}

struct CorrectionCase {
    int width, height;
    std::vector<int> after;  // source rows followed by an averaged row
};

// Guards against inserting rows in the wrong places or averaging the wrong
// neighbours: the bridge's short frames gain 8 rows at fixed places in every
// plane (chroma at half width), and nothing is resized.
TEST(MjpgScale, ShortFramesGainAveragedRows)
{
    const CorrectionCase cases[] = {
        {320, 232, {13, 42, 71, 100, 129, 158, 187, 216}},
        {640, 472, {28, 87, 146, 205, 264, 323, 382, 441}},
    };
    for (const CorrectionCase& c : cases) {
        SCOPED_TRACE(c.width);
        Decoder d;
        ASSERT_TRUE(d.Decode(MakeBridgeFrame(MakePicture(c.width, c.height, Pattern::Lines))));
        const PlaneSet before = Planes(d);
        ASSERT_EQ(JpegScaleOutput(d.get(), static_cast<ULONG>(c.width), static_cast<ULONG>(c.height + 8)), 1);
        EXPECT_EQ(d->PlaneHeight, c.height + 8);
        EXPECT_EQ(d.Y(), Corrected(before.y, c.width, c.height, c.after));
        EXPECT_EQ(d.Cb(), Corrected(before.cb, c.width / 2, c.height, c.after));
        EXPECT_EQ(d.Cr(), Corrected(before.cr, c.width / 2, c.height, c.after));
    }
}

// The long 640 x 488 frame loses its bottom 8 rows.
TEST(MjpgScale, LongFrameIsCut)
{
    Decoder d;
    ASSERT_TRUE(d.Decode(MakeBridgeFrame(MakePicture(640, 488, Pattern::Lines))));
    const PlaneSet before = Planes(d);
    ASSERT_EQ(JpegScaleOutput(d.get(), 640, 480), 1);
    EXPECT_EQ(d->PlaneHeight, 480);
    EXPECT_EQ(d.Y(), Bytes(before.y.begin(), before.y.begin() + 640 * 480));
    EXPECT_EQ(d.Cb(), Bytes(before.cb.begin(), before.cb.begin() + 320 * 480));
}

// Guards against wrong factors or plane views in resizing: luma resized as
// a plane, each chroma plane as rows of two chroma rows side by side.
TEST(MjpgScale, ResizeFollowsTheLinearResize)
{
    struct Case {
        int sw, sh, dw, dh;
    };
    for (const Case& c : {Case{640, 480, 320, 240}, Case{320, 240, 720, 576}, Case{640, 480, 176, 144}}) {
        SCOPED_TRACE(std::to_string(c.dw) + "x" + std::to_string(c.dh));
        Decoder d;
        ASSERT_TRUE(d.Decode(MakeBridgeFrame(MakePicture(c.sw, c.sh, Pattern::Scene))));
        const PlaneSet before = Planes(d);
        ASSERT_EQ(JpegScaleOutput(d.get(), static_cast<ULONG>(c.dw), static_cast<ULONG>(c.dh)), 1);
        EXPECT_EQ(d->PlaneWidth, c.dw);
        EXPECT_EQ(d->PlaneHeight, c.dh);
        EXPECT_LE(mjpg_test::Compare(d.Y(), Bilinear(before.y, c.sw, c.sh, c.dw, c.dh)).max, 1);
        EXPECT_LE(mjpg_test::Compare(d.Cb(), Bilinear(before.cb, c.sw, c.sh / 2, c.dw, c.dh / 2)).max, 1);
        EXPECT_LE(mjpg_test::Compare(d.Cr(), Bilinear(before.cr, c.sw, c.sh / 2, c.dw, c.dh / 2)).max, 1);
    }
}

// A short frame asked for another size is corrected first, then resized.
TEST(MjpgScale, ShortFrameCorrectedThenResized)
{
    Decoder d;
    ASSERT_TRUE(d.Decode(MakeBridgeFrame(MakePicture(320, 232, Pattern::Scene))));
    const Bytes y = d.Y();
    ASSERT_EQ(JpegScaleOutput(d.get(), 640, 480), 1);
    const Bytes corrected = Corrected(y, 320, 232, {13, 42, 71, 100, 129, 158, 187, 216});
    EXPECT_LE(mjpg_test::Compare(d.Y(), Bilinear(corrected, 320, 240, 640, 480)).max, 1);
}

// Sizes off the list, and the one on it that the planes cannot hold, are
// refused without touching the planes; the decoded size needs nothing.
TEST(MjpgScale, RefusedAndTrivialSizes)
{
    Decoder d;
    ASSERT_TRUE(d.Decode(MakeBridgeFrame(MakePicture(640, 480, Pattern::Scene))));
    const PlaneSet before = Planes(d);
    struct Row {
        ULONG w, h;
        int result;
    };
    for (const Row& row : {Row{400, 300, 0}, Row{1600, 1200, 0}, Row{640, 481, 0}, Row{640, 480, 1}}) {
        SCOPED_TRACE(std::to_string(row.w) + "x" + std::to_string(row.h));
        EXPECT_EQ(JpegScaleOutput(d.get(), row.w, row.h), row.result);
        EXPECT_EQ(d->PlaneWidth, 640);
        EXPECT_EQ(d->PlaneHeight, 480);
        EXPECT_EQ(d.Y(), before.y);
        EXPECT_EQ(d.Cr(), before.cr);
    }
}

// Guards against a stale last chroma row: an odd target height resizes the
// chroma row pairs and repeats the last row.
TEST(MjpgScale, OddTargetHeightFillsTheLastChromaRow)
{
    Decoder d;
    std::memset(d->CbPlane, 0, JPEG_CHROMA_PLANE_BYTES);  // what was there before must not show
    ASSERT_TRUE(d.Decode(MakeBridgeFrame(MakePicture(640, 480, Pattern::Gradient))));
    ASSERT_EQ(JpegScaleOutput(d.get(), 720, 487), 1);
    const Bytes cb = d.Cb();
    EXPECT_EQ(Row(cb, 360, 486), Row(cb, 360, 485));
}

// Guards against writing past the caller's buffer or writing an unknown
// format: every refusal returns 0 and leaves the buffer alone.
TEST(MjpgConvert, RefusesWhatItCannotWrite)
{
    Decoder d;
    ASSERT_TRUE(d.Decode(MakeBridgeFrame(MakePicture(320, 240, Pattern::Scene))));
    struct Row {
        const char* what;
        DWORD subtype;
        std::size_t bytes;
        int result;
    };
    const Row rows[] = {
        {"I420 of the picture's size", JPEG_SUBTYPE_I420, 320 * 240 * 3 / 2, 1},
        {"I420 one byte short", JPEG_SUBTYPE_I420, 320 * 240 * 3 / 2 - 1, 0},
        {"YUY2 one byte short", JPEG_SUBTYPE_YUY2, 320 * 240 * 2 - 1, 0},
        {"RGB24 one byte short", JPEG_SUBTYPE_RGB24, 320 * 240 * 3 - 1, 0},
        {"RGB565 is not a decoder output", 0xE436EB7B, 320 * 240 * 3, 0},
        {"MJPG is passed through, never converted", MAKEFOURCC('M', 'J', 'P', 'G'), 320 * 240 * 3, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Bytes buffer(row.bytes, 0xEE);
        d->Output = buffer.data();
        d->OutputLength = static_cast<ULONG>(row.bytes);
        EXPECT_EQ(JpegConvertOutput(d.get(), row.subtype), row.result);
        if (row.result == 0) {
            EXPECT_EQ(buffer, Bytes(row.bytes, 0xEE));
        }
    }
    for (DWORD subtype : {JPEG_SUBTYPE_I420, JPEG_SUBTYPE_YUY2, JPEG_SUBTYPE_RGB24}) {
        d->Output = nullptr;
        d->OutputLength = 1 << 20;
        EXPECT_EQ(JpegConvertOutput(d.get(), subtype), 0);
    }
    // RGB24 bottom row first: the same rules.
    for (std::size_t bytes : {std::size_t{320 * 240 * 3 - 1}, std::size_t{0}}) {
        Bytes buffer(bytes, 0xEE);
        d->Output = bytes == 0 ? nullptr : buffer.data();
        d->OutputLength = bytes == 0 ? 1 << 20 : static_cast<ULONG>(bytes);
        EXPECT_EQ(JpegConvertRgb24BottomUp(d.get()), 0) << bytes;
        EXPECT_EQ(buffer, Bytes(bytes, 0xEE));
    }
}

// The flip turns every plane upside down, and twice gives the picture back.
TEST(MjpgFlip, TurnsThePlanesUpsideDown)
{
    Decoder d;
    ASSERT_TRUE(d.Decode(MakeBridgeFrame(MakePicture(320, 240, Pattern::Lines))));
    const PlaneSet before = Planes(d);
    ASSERT_EQ(JpegFlipPlanes(d.get()), 1);
    for (int row = 0; row < 240; ++row) {
        ASSERT_EQ(Row(d.Y(), 320, row), Row(before.y, 320, 239 - row));
        ASSERT_EQ(Row(d.Cb(), 160, row), Row(before.cb, 160, 239 - row));
        ASSERT_EQ(Row(d.Cr(), 160, row), Row(before.cr, 160, 239 - row));
    }
    ASSERT_EQ(JpegFlipPlanes(d.get()), 1);
    EXPECT_EQ(d.Y(), before.y);
}

}  // namespace
