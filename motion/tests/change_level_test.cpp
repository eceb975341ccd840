// The change statistic on small frames, against values worked by hand from
// its formula, and against a plain pixel-by-pixel evaluation on random
// frames.
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "ChangeLevel.h"

namespace {

struct Frames {
    std::vector<BYTE> reference;
    std::vector<BYTE> current;
    std::vector<BYTE> mask;
};

// 1-byte pixels in one row: reference 100, current 100 + difference.
Frames Row(const std::vector<int>& differences, const std::vector<BYTE>& mask = {})
{
    Frames f;
    f.reference.assign(differences.size(), 100);
    for (int d : differences) f.current.push_back(BYTE(100 + d));
    f.mask = mask;
    return f;
}

double Level(const Frames& f, int width, int height, int bytes, const std::vector<DetectRect>* rects = nullptr)
{
    ChangeLevelInput in;
    in.reference = f.reference.data();
    in.current = f.current.data();
    in.width = width;
    in.height = height;
    in.bytesPerPixel = bytes;
    in.haveRects = rects != nullptr;
    in.rects = rects ? rects->data() : nullptr;
    in.rectCount = rects ? rects->size() : 0;
    in.mask = f.mask.empty() ? nullptr : f.mask.data();
    return CalcChangeLevel(in);
}

// The whole-frame statistic with the mask packed as the engine keeps it.
double PackedLevel(const Frames& f, int width, int height, int bytes)
{
    const std::vector<BYTE> packed = PackWholeFrameMask(f.mask.data(), width, height, bytes);
    ChangeLevelInput in;
    in.reference = f.reference.data();
    in.current = f.current.data();
    in.width = width;
    in.height = height;
    in.bytesPerPixel = bytes;
    in.mask = f.mask.data();
    in.packedMask = packed.data();
    return CalcChangeLevel(in);
}

// Runs `check` on every kernel this processor has, then goes back to the
// widest.
template <typename Check>
void EachKernel(Check check)
{
    for (ChangeLevelKernel kernel :
         {ChangeLevelKernel::Scalar, ChangeLevelKernel::Sse2, ChangeLevelKernel::Ssse3, ChangeLevelKernel::Avx2}) {
        if (!UseChangeLevelKernel(kernel)) continue;
        SCOPED_TRACE(ChangeLevelKernelName());
        check();
    }
    UseChangeLevelKernel(BestChangeLevelKernel());
}

TEST(CalcChangeLevel, WholeFrameValuesWorkedByHand)
{
    struct Case {
        const char* name;
        std::vector<int> differences;
        std::vector<BYTE> mask;
        double level;
    };
    const Case cases[] = {
        {"identical frames", {0, 0, 0, 0}, {}, 0.0},
        {"the same change everywhere", {9, 9, 9, 9}, {}, 0.0},
        {"one pixel of four changes by 4: mean 1, sqrt(12/3)", {0, 0, 0, 4}, {}, 2.0},
        {"negative differences count by size", {0, 0, 0, -4}, {}, 2.0},
        // The mask keeps pixels 0 and 1 (non-zero bytes); N stays 4:
        // mean 8/4 = 2, squares 2^2 + 2^2 = 8.
        {"mask keeps where its byte is not 0", {4, 4, 2, 0}, {1, 7, 0, 0}, std::sqrt(8.0 / 3.0)},
        // Nothing kept: mean 0, no squares.
        {"mask keeps nothing", {4, 4, 2, 0}, {0, 0, 0, 0}, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(Level(Row(c.differences, c.mask), 4, 1, 1), c.level);
    }
}

TEST(CalcChangeLevel, RectangleValuesWorkedByHand)
{
    const Frames f = Row({4, 4, 2, 0}, {1, 7, 0, 0});
    Frames unmasked = f;
    unmasked.mask.clear();
    const std::vector<DetectRect> all = {{0, 0, 4, 1}};
    // Inside rectangles the mask keeps where its byte is 0: pixels 2 and 3;
    // mean 2/4 = 0.5, squares 1.5^2 + 0.5^2 = 2.5.
    EXPECT_DOUBLE_EQ(Level(f, 4, 1, 1, &all), std::sqrt(2.5 / 3.0));
    // Without a mask the rectangle over everything is the whole frame:
    // mean 10/4 = 2.5, squares 1.5^2 * 2 + 0.5^2 + 2.5^2 = 11.
    EXPECT_DOUBLE_EQ(Level(unmasked, 4, 1, 1, &all), std::sqrt(11.0 / 3.0));
    EXPECT_DOUBLE_EQ(Level(unmasked, 4, 1, 1), std::sqrt(11.0 / 3.0));
    // Overlapping rectangles count their pixels once each: pixels 0,1 then
    // 1,2: d = 4,4,4,2, N 4, mean 3.5, squares 0.25 * 3 + 2.25 = 3.
    const std::vector<DetectRect> overlapping = {{0, 0, 2, 1}, {1, 0, 3, 1}};
    EXPECT_DOUBLE_EQ(Level(unmasked, 4, 1, 1, &overlapping), 1.0);
    // An inverted rectangle adds nothing, to the pixels or to N.
    const std::vector<DetectRect> inverted = {{0, 0, 2, 1}, {3, 0, 1, 1}, {2, 1, 4, 0}};
    // d = 4, 4: mean 4, level 0.
    EXPECT_DOUBLE_EQ(Level(unmasked, 4, 1, 1, &inverted), 0.0);
}

TEST(CalcChangeLevel, EmptyRectangleArrayIsMinusZeroAndOnePixelIsNotANumber)
{
    const Frames f = Row({5, 0, 0, 0});
    const std::vector<DetectRect> none;
    const double empty = Level(f, 4, 1, 1, &none);
    EXPECT_EQ(empty, 0.0);
    EXPECT_TRUE(std::signbit(empty));
    const std::vector<DetectRect> one = {{0, 0, 1, 1}};
    EXPECT_TRUE(std::isnan(Level(f, 4, 1, 1, &one)));
}

TEST(CalcChangeLevel, MissingFramesAndEmptyDimensionsGiveZero)
{
    const Frames f = Row({5, 0, 0, 0});
    EXPECT_EQ(Level(f, 0, 1, 1), 0.0);
    EXPECT_EQ(Level(f, 4, 0, 1), 0.0);
    EXPECT_EQ(Level(f, 4, 1, 0), 0.0);
    EXPECT_EQ(Level(f, -4, 1, 1), 0.0);
    ChangeLevelInput in;
    in.current = f.current.data();
    in.width = 4;
    in.height = 1;
    in.bytesPerPixel = 1;
    EXPECT_EQ(CalcChangeLevel(in), 0.0);
}

// RGB24 frames: only the first byte of each pixel is compared; whole-frame
// rows are padded DIB rows, rectangle rows exactly 3 x w bytes.
TEST(CalcChangeLevel, RowStridesOfEachMode)
{
    const int w = 5, h = 2;
    const std::size_t padded = 16;
    Frames f;
    f.reference.assign(padded * h, 50);
    f.current = f.reference;
    // Noise the statistic must not see: second and third bytes, padding.
    for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
            f.current[y * padded + 3 * x + 1] = 0;
            f.current[y * padded + 3 * x + 2] = 255;
        }
        f.current[y * padded + 15] = 0;
    }
    // Whole frame: pixel (1, 1) differs by 8: mean 8/10, squares
    // 9 * 0.64 + 7.2^2 = 57.6.
    Frames whole = f;
    whole.current[padded + 3] = 58;
    EXPECT_DOUBLE_EQ(Level(whole, w, h, 3), std::sqrt(57.6 / 9.0));

    // Rectangles read row 1 at 15 + 3x, not 16 + 3x.
    const std::vector<DetectRect> all = {{0, 0, w, h}};
    Frames rect;
    rect.reference.assign(padded * h, 50);
    rect.current = rect.reference;
    rect.current[15 + 3] = 58;
    EXPECT_DOUBLE_EQ(Level(rect, w, h, 3, &all), std::sqrt(57.6 / 9.0));
    rect.current[15 + 3] = 50;
    rect.current[16 + 3] = 58;
    EXPECT_DOUBLE_EQ(Level(rect, w, h, 3, &all), 0.0);
}

// The same result as summing pixel by pixel in extended precision, on
// random frames, with and without rectangles and mask.
long double Plain(const Frames& f, int w, int h, int s, const std::vector<DetectRect>* rects)
{
    std::vector<int> counted;
    long double n = 0;
    auto consider = [&](std::size_t offset, bool maskKeeps) {
        if (f.mask.empty() || maskKeeps) counted.push_back(std::abs(int(f.reference[offset]) - int(f.current[offset])));
    };
    if (rects) {
        for (const DetectRect& r : *rects) {
            n += (long double)(r.bottom - r.top) * (r.right - r.left);
            for (int y = r.top; y < r.bottom; ++y)
                for (int x = r.left; x < r.right; ++x) {
                    const std::size_t o = std::size_t(y) * w * s + std::size_t(x) * s;
                    consider(o, !f.mask.empty() && f.mask[o] == 0);
                }
        }
    } else {
        const std::size_t stride = std::size_t(WidthBytes(w, s * 8));
        n = (long double)w * h;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const std::size_t o = y * stride + std::size_t(x) * s;
                consider(o, !f.mask.empty() && f.mask[o] != 0);
            }
    }
    long double sum = 0;
    for (int d : counted) sum += d;
    const double mean = double(sum / n);
    long double squares = 0;
    for (int d : counted) squares += (d - (long double)mean) * (d - (long double)mean);
    return std::sqrt(squares / (n - 1));
}

TEST(CalcChangeLevel, AgreesWithAPixelByPixelSumOnRandomFrames)
{
    std::mt19937 random(7);
    for (int round = 0; round < 80; ++round) {
        // Rows long enough for the 16-pixel steps and their tails.
        const int w = 1 + int(random() % 300);
        const int h = 1 + int(random() % 23);
        const int s = 1 + round % 4;
        const std::size_t bytes = std::size_t(WidthBytes(w, s * 8)) * h;
        Frames f;
        f.reference.resize(bytes);
        f.current.resize(bytes);
        for (std::size_t i = 0; i < bytes; ++i) {
            f.reference[i] = BYTE(random());
            // Mostly small changes, as between video frames.
            f.current[i] = BYTE(f.reference[i] + (random() % 5 == 0 ? random() : random() % 7));
        }
        if (round % 3 == 0) {
            f.mask.resize(bytes);
            for (auto& m : f.mask) m = random() % 3 == 0 ? 0 : 255;
        }
        std::vector<DetectRect> rects;
        const bool withRects = (round / 4) % 2 == 1;
        if (withRects) {
            for (int i = 0; i < 3; ++i) {
                const int l = int(random() % w), t = int(random() % h);
                rects.push_back({l, t, l + 1 + int(random() % (w - l)), t + 1 + int(random() % (h - t))});
            }
        }
        SCOPED_TRACE(testing::Message() << "round " << round << " " << w << "x" << h << "x" << s);
        const double plain = double(Plain(f, w, h, s, withRects ? &rects : nullptr));
        EachKernel([&] {
            const double level = Level(f, w, h, s, withRects ? &rects : nullptr);
            if (std::isnan(plain)) {
                EXPECT_TRUE(std::isnan(level));
            } else {
                EXPECT_DOUBLE_EQ(level, plain);
            }
            if (!f.mask.empty() && !withRects) {
                EXPECT_DOUBLE_EQ(PackedLevel(f, w, h, s), plain);
            }
        });
    }
}

}  // namespace

namespace {

// Rows longer than the counters of one pass hold (255 steps of 16 pixels).
TEST(CalcChangeLevel, LongRowsCountEveryPixel)
{
    std::mt19937 random(11);
    for (int s : {1, 3}) {
        for (bool masked : {false, true}) {
            const int w = 20000, h = 2;
            const std::size_t bytes = std::size_t(WidthBytes(w, s * 8)) * h;
            Frames f;
            f.reference.resize(bytes);
            f.current.resize(bytes);
            for (std::size_t i = 0; i < bytes; ++i) {
                f.reference[i] = BYTE(random());
                f.current[i] = BYTE(random());
            }
            if (masked) {
                f.mask.resize(bytes);
                // Mostly clear, so the counts of clear bytes run high.
                for (auto& m : f.mask) m = random() % 8 == 0 ? 1 : 0;
            }
            const std::vector<DetectRect> rects = {{3, 0, w - 1, h}};
            SCOPED_TRACE(testing::Message() << s << " " << masked);
            EachKernel([&] {
                EXPECT_DOUBLE_EQ(Level(f, w, h, s), double(Plain(f, w, h, s, nullptr)));
                EXPECT_DOUBLE_EQ(Level(f, w, h, s, &rects), double(Plain(f, w, h, s, &rects)));
                if (masked) {
                    EXPECT_DOUBLE_EQ(PackedLevel(f, w, h, s), double(Plain(f, w, h, s, nullptr)));
                }
            });
        }
    }
}

}  // namespace
