// The overlay arithmetic: converters and blends on small pictures worked by
// hand, and the fast blends checked against the value-by-value ones.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "EffectProcess.h"

namespace {

using Bytes = std::vector<BYTE>;

// A bottom-up 24-bit bitmap from pixels given top row first, as {B, G, R}.
Bytes Bitmap(DWORD width, const std::vector<std::vector<std::array<BYTE, 3>>>& rowsTopFirst)
{
    DWORD stride = effect::RgbStride(width);
    Bytes bmp(stride * rowsTopFirst.size(), 0xEE);  // padding made visible
    for (size_t r = 0; r < rowsTopFirst.size(); ++r) {
        BYTE* row = bmp.data() + (rowsTopFirst.size() - 1 - r) * stride;
        for (size_t c = 0; c < width; ++c)
            for (int k = 0; k < 3; ++k) row[3 * c + k] = rowsTopFirst[r][c][k];
    }
    return bmp;
}

struct Converted {
    BYTE* picture = nullptr;
    BYTE* keys = nullptr;
    ~Converted()
    {
        std::free(picture);
        std::free(keys);
    }
};

constexpr std::array<BYTE, 3> kRed{0, 0, 255}, kBlue{255, 0, 0}, kGreen{0, 255, 0}, kWhite{255, 255, 255},
    kBlack{0, 0, 0};

// The colour formulas floor their shifts: a truncating shift turns red's
// U of -37.85 into 91 instead of 90, and a green pair's U into 55, not 54.
TEST(Converter, KeyColoursAndPairsFollowTheFlooredFormulas)
{
    const BYTE key[] = {3, 255, 0, 255, 255, 255, 10, 0, 0, 0, 20, 255, 0, 0};  // white, black, red
    Bytes bmp = Bitmap(2, {{kRed, kBlue}, {kGreen, kGreen}});
    Converted out;
    RGB24ToYUY2(&out.picture, 2, 2, bmp.data(), 2, 2, &out.keys, key);
    ASSERT_NE(out.picture, nullptr);
    const BYTE keys[] = {3, 255, 0, 235, 128, 128, 10, 16, 128, 128, 20, 81, 90, 239};
    EXPECT_EQ(Bytes(out.keys, out.keys + 14), Bytes(keys, keys + 14));
    // Top row first: red, blue share U ((112*255 - 38*255) >> 9) and V.
    const BYTE yuy2[] = {81, 164, 40, 174, 144, 54, 144, 34};
    EXPECT_EQ(Bytes(out.picture, out.picture + 8), Bytes(yuy2, yuy2 + 8));
}

TEST(Converter, I420ReadsTwoRowsPerBlockAndShiftsTheFourPixelSumsByTen)
{
    const BYTE key[] = {0, 128};
    // 4 x 2: block 0 red, blue / green, green; block 1 white, white / black, black.
    Bytes bmp = Bitmap(4, {{kRed, kBlue, kWhite, kWhite}, {kGreen, kGreen, kBlack, kBlack}});
    Converted out;
    RGB24ToI420(&out.picture, 4, 2, bmp.data(), 4, 2, &out.keys, key);
    ASSERT_NE(out.picture, nullptr);
    const BYTE expected[] = {
        81, 40, 235, 235,  // Y, top row
        144, 144, 16, 16,  // Y, second row
        // U of block 0: ((112*255 - 74*510 - 38*255) >> 10) + 128 = floor(-18.4) + 128
        109, 128,
        // V of block 0: ((112*255 - 94*510 - 18*255) >> 10) + 128 = floor(-23.6) + 128
        104, 128,
    };
    EXPECT_EQ(Bytes(out.picture, out.picture + 12), Bytes(expected, expected + 12));
    EXPECT_EQ(out.keys[0], 0);
    EXPECT_EQ(out.keys[1], 128);
}

TEST(Converter, ReadsTheBitmapWithItsOwnStrideFromTheTopDown)
{
    // A 3-pixel-wide bitmap (stride 12) converted as the 2-pixel-wide item it
    // was rounded to: the third column and the padding are never read.
    const BYTE key[] = {0, 0};
    Bytes bmp = Bitmap(3, {{kWhite, kWhite, kRed}, {kBlack, kBlack, kRed}, {kRed, kRed, kRed}});
    Converted out;
    RGB24ToYUY2(&out.picture, 2, 2, bmp.data(), 3, 3, &out.keys, key);
    const BYTE expected[] = {235, 128, 235, 128, 16, 128, 16, 128};
    EXPECT_EQ(Bytes(out.picture, out.picture + 8), Bytes(expected, expected + 8));
}

TEST(Converter, NeedsEveryInput)
{
    const BYTE key[] = {0, 0};
    Bytes bmp = Bitmap(2, {{kRed, kRed}});
    Converted out;
    RGB24ToYUY2(&out.picture, 2, 1, bmp.data(), 2, 1, &out.keys, nullptr);
    RGB24ToYUY2(&out.picture, 2, 1, nullptr, 2, 1, &out.keys, key);
    RGB24ToI420(&out.picture, 0, 2, bmp.data(), 2, 1, &out.keys, key);
    EXPECT_EQ(out.picture, nullptr);
    EXPECT_EQ(out.keys, nullptr);
}

// The reciprocal must give exactly the truncated quotient for every product
// a blend can form.
TEST(Blend, ReciprocalDivisionIsExact)
{
    EXPECT_EQ(effect::BlendValue(200, 100, 128), 149);  // 100 + 49
    for (int a = 0; a < 256; ++a)
        for (int f = 0; f < 256; ++f)
            for (int i = 0; i < 256; i += 3) {
                int expected = f * a / 255 + i * (255 - a) / 255;
                ASSERT_EQ(effect::BlendValue(static_cast<BYTE>(f), static_cast<BYTE>(i), static_cast<BYTE>(a)), expected)
                    << f << " " << i << " " << a;
            }
}

// The one-multiplication form the blends compute with must be the truncated
// quotient for every value and alpha (a rounding or off-by-one constant
// shows at a few pairs only).
TEST(Blend, FrameShareIsTheTruncatedQuotientForEveryPair)
{
    for (int v = 0; v < 256; ++v)
        for (int a = 0; a < 256; ++a) {
            ASSERT_EQ(effect::FrameShare(static_cast<BYTE>(v), static_cast<BYTE>(a)), v * a / 255) << v << " " << a;
            ASSERT_EQ(effect::ItemShare(static_cast<BYTE>(v), static_cast<BYTE>(a)), v * (255 - a) / 255)
                << v << " " << a;
        }
}

using Process = void (*)(const BYTE*, DWORD, DWORD, DWORD, DWORD, BYTE*, DWORD, DWORD, const BYTE*);

void RgbProcess(const BYTE* item, DWORD x, DWORD y, DWORD w, DWORD h, BYTE* frame, DWORD fw, DWORD fh, const BYTE* key)
{
    RGB24EffectProcess(item, x, y, w, h, frame, fw, fh, key);
}
void RgbReference(const BYTE* item, DWORD x, DWORD y, DWORD w, DWORD h, BYTE* frame, DWORD fw, DWORD fh,
                  const BYTE* key)
{
    effect::RGB24EffectProcessReference(item, x, y, w, h, frame, fw, fh, key);
}

struct Kernels {
    const char* name;
    bool portable;
};

class Processes : public ::testing::TestWithParam<Kernels> {
protected:
    void SetUp() override { effect::UsePortableKernels(GetParam().portable); }
    void TearDown() override { effect::UsePortableKernels(false); }
};

// The text key on RGB24: only pixels of exactly the text colour are drawn,
// opaque, at the frame row the bottom-up mapping gives.
TEST_P(Processes, RgbTextKeyDrawsOnlyTheExactColourAtTheMappedRow)
{
    for (Process process : {&RgbProcess, &RgbReference}) {
        const DWORD W = 4, H = 3;
        Bytes frame(effect::RgbStride(W) * H, 50);
        // Item 2 x 1 at (1, 0): a text pixel (red) and a pixel one off it.
        Bytes item = Bitmap(2, {{{0, 0, 255}, {0, 1, 255}}});
        const BYTE key[] = {1, 255, 0, 255, 0, 0};  // {alpha 0, R 255, G 0, B 0}
        process(item.data(), 1, 0, 2, 1, frame.data(), W, H, key);
        Bytes expected(frame.size(), 50);
        BYTE* top = expected.data() + 2 * effect::RgbStride(W);  // frame row H - 0 - 1
        top[3] = 0;
        top[4] = 0;
        top[5] = 255;
        EXPECT_EQ(frame, expected);
    }
}

TEST_P(Processes, EmptyKeyTableUsesTheDefaultAlpha)
{
    const DWORD W = 2, H = 2;
    Bytes item = Bitmap(2, {{kRed, kBlue}, {kGreen, kWhite}});
    const BYTE keep[] = {0, 255}, take[] = {0, 0};
    Bytes frame(effect::RgbStride(W) * H, 0xEE);  // the padding value Bitmap uses
    RGB24EffectProcess(item.data(), 0, 0, 2, 2, frame.data(), W, H, keep);
    EXPECT_EQ(frame, Bytes(frame.size(), 0xEE));
    RGB24EffectProcess(item.data(), 0, 0, 2, 2, frame.data(), W, H, take);
    EXPECT_EQ(frame, item);
}

TEST_P(Processes, TopDownRgbFramesTakeRowsInOrder)
{
    const DWORD W = 2, H = 3;
    Bytes item = Bitmap(1, {{kRed}, {kBlue}});
    const BYTE key[] = {0, 0};
    Bytes frame(effect::RgbStride(W) * H, 0);
    RGB24EffectProcess(item.data(), 1, 1, 1, 2, frame.data(), W, H, key, true);
    const BYTE* row1 = frame.data() + effect::RgbStride(W);
    const BYTE* row2 = frame.data() + 2 * effect::RgbStride(W);
    EXPECT_EQ(Bytes(row1 + 3, row1 + 6), Bytes(kRed.begin(), kRed.end()));
    EXPECT_EQ(Bytes(row2 + 3, row2 + 6), Bytes(kBlue.begin(), kBlue.end()));
}

// YUY2 keys compare Y only, and each drawn pixel blends its pair's chroma
// once more: 200 -> 149 -> 123 with alpha 128 against item 100.
TEST_P(Processes, Yuy2MatchesYOnlyAndBlendsPairChromaPerDrawnPixel)
{
    const DWORD W = 4, H = 1;
    Bytes frame = {200, 200, 200, 200, 200, 200, 200, 200};
    const Bytes item = {100, 100, 100, 100};                // one pair: Y0 U Y1 V
    const BYTE key[] = {1, 255, 128, 100, 1, 2};            // Y 100 at alpha 128, whatever U and V
    YUY2EffectProcess(item.data(), 2, 0, 2, 1, frame.data(), W, H, key);
    EXPECT_EQ(frame, (Bytes{200, 200, 200, 200, 149, 123, 149, 123}));

    Bytes half = {200, 200, 200, 200};
    const Bytes oneDrawn = {100, 100, 99, 100};  // only the first pixel's Y matches
    YUY2EffectProcess(oneDrawn.data(), 0, 0, 2, 1, half.data(), 2, 1, key);
    EXPECT_EQ(half, (Bytes{149, 149, 200, 149}));
}

// I420: a 2x2 block's chroma is blended by each of its four drawn pixels:
// 200 -> 149 -> 123 -> 110 -> 104.
TEST_P(Processes, I420BlendsBlockChromaOncePerDrawnPixel)
{
    const DWORD W = 4, H = 2;
    Bytes frame(W * H * 3 / 2, 200);
    Bytes item = {100, 100, 100, 100, /*U*/ 100, /*V*/ 100};  // 2 x 2
    const BYTE key[] = {0, 128};
    I420EffectProcess(item.data(), 2, 0, 2, 2, frame.data(), W, H, key);
    EXPECT_EQ(frame, (Bytes{200, 200, 149, 149, 200, 200, 149, 149, /*U*/ 200, 104, /*V*/ 200, 104}));

    Bytes frame2(W * H * 3 / 2, 200);
    Bytes oneRow = {100, 100, 7, 7, 100, 100};
    // Y 100 at 128, everything else copied: the top row's two blends come
    // before the bottom row's two copies (200 -> 149 -> 123 -> 100 -> 100).
    const BYTE keyed[] = {1, 0, 128, 100, 128, 128};
    I420EffectProcess(oneRow.data(), 0, 0, 2, 2, frame2.data(), W, H, keyed);
    EXPECT_EQ(frame2, (Bytes{149, 149, 200, 200, 7, 7, 200, 200, /*U*/ 100, 200, /*V*/ 100, 200}));
}

INSTANTIATE_TEST_SUITE_P(Kernels, Processes, ::testing::Values(Kernels{"vector", false}, Kernels{"portable", true}),
                         [](const ::testing::TestParamInfo<Kernels>& info) { return std::string(info.param.name); });

// The fast blends against the value-by-value ones on random pictures: every
// width around the vector sizes, odd positions where the format allows,
// key tables of several entries with their colours present in the item.
TEST(FastBlends, GiveTheReferenceBytes)
{
    std::mt19937 rng(20240601);
    auto byte = [&] { return static_cast<BYTE>(rng() & 0xFF); };
    for (bool portable : {false, true}) {
        effect::UsePortableKernels(portable);
        for (int round = 0; round < 400; ++round) {
            DWORD W = 2 + 2 * (rng() % 60), H = 2 + 2 * (rng() % 6);
            DWORD w = 2 * (1 + rng() % (W / 2)), h = 2 * (1 + rng() % (H / 2));
            DWORD x = 2 * (rng() % ((W - w) / 2 + 1)), y = 2 * (rng() % ((H - h) / 2 + 1));
            int n = static_cast<int>(rng() % 4);
            // A palette the item draws from, so that keys match often.
            std::vector<std::array<BYTE, 3>> palette(6);
            for (auto& c : palette) c = {byte(), byte(), byte()};
            Bytes key = {static_cast<BYTE>(n), static_cast<BYTE>(rng() % 3 == 0 ? 255 : byte())};
            for (int e = 0; e < n; ++e) {
                const auto& c = palette[rng() % palette.size()];
                BYTE alpha = rng() % 3 == 0 ? 0 : (rng() % 3 == 0 ? 255 : byte());
                key.insert(key.end(), {alpha, c[2], c[1], c[0]});
            }

            // RGB24 (any x, any size).
            {
                DWORD rx = rng() % (W - w + 1);
                Bytes item(effect::RgbSize(w, h));
                for (DWORD r = 0; r < h; ++r)
                    for (DWORD c = 0; c < w; ++c) {
                        const auto& p = palette[rng() % palette.size()];
                        std::copy(p.begin(), p.end(), item.begin() + r * effect::RgbStride(w) + 3 * c);
                    }
                Bytes frame(effect::RgbSize(W, H));
                for (BYTE& b : frame) b = byte();
                Bytes expected = frame;
                bool topDown = rng() % 2 == 0;
                RGB24EffectProcess(item.data(), rx, y, w, h, frame.data(), W, H, key.data(), topDown);
                effect::RGB24EffectProcessReference(item.data(), rx, y, w, h, expected.data(), W, H, key.data(), topDown);
                ASSERT_EQ(frame, expected) << "RGB24 round " << round << (portable ? " portable" : "");
            }
            // YUY2 and I420, keys on Y.
            Bytes yuvKey = key;
            for (int e = 0; e < n; ++e) yuvKey[3 + 4 * e] = palette[rng() % palette.size()][0];
            {
                Bytes item(w * h * 2);
                for (DWORD k = 0; k < item.size(); ++k) item[k] = k % 2 == 0 ? palette[rng() % palette.size()][0] : byte();
                Bytes frame(W * H * 2);
                for (BYTE& b : frame) b = byte();
                Bytes expected = frame;
                YUY2EffectProcess(item.data(), x, y, w, h, frame.data(), W, H, yuvKey.data());
                effect::YUY2EffectProcessReference(item.data(), x, y, w, h, expected.data(), W, H, yuvKey.data());
                ASSERT_EQ(frame, expected) << "YUY2 round " << round;
            }
            {
                Bytes item(w * h * 3 / 2);
                for (DWORD k = 0; k < item.size(); ++k) item[k] = k < w * h ? palette[rng() % palette.size()][0] : byte();
                Bytes frame(W * H * 3 / 2);
                for (BYTE& b : frame) b = byte();
                Bytes expected = frame;
                I420EffectProcess(item.data(), x, y, w, h, frame.data(), W, H, yuvKey.data());
                effect::I420EffectProcessReference(item.data(), x, y, w, h, expected.data(), W, H, yuvKey.data());
                ASSERT_EQ(frame, expected) << "I420 round " << round;
            }
        }
    }
    effect::UsePortableKernels(false);
}

// An I420 plan stores one byte per pixel when the item's Y values map to
// few (alpha, share) pairs besides the default alpha's; the byte must decode
// to the right pair even where a keyed pixel's share is also some default
// pixel's share, and an item with too many pairs must still blend right.
TEST(FastBlends, I420PlansDecodeEveryPixelsAlphaAndShare)
{
    struct Case {
        const char* name;
        Bytes key;             // {n, default, {alpha, Y, U, V}...}
        std::vector<BYTE> ys;  // the item's Y values
        bool coded;
    };
    const Case cases[] = {
        // A default pixel of Y 83 has the share 83 * 155 / 255 = 50, the
        // keyed pixel's share (alpha 0 keeps its Y 50).
        {"keyed share met by a default share", {1, 100, 0, 50, 0, 0}, {83, 50, 200, 17}, true},
        {"four pairs", {4, 200, 0, 10, 0, 0, 30, 20, 0, 0, 255, 30, 0, 0, 128, 40, 0, 0}, {10, 20, 30, 40, 50, 99}, true},
        {"five pairs", {5, 200, 0, 10, 0, 0, 30, 20, 0, 0, 255, 30, 0, 0, 128, 40, 0, 0, 7, 50, 0, 0},
         {10, 20, 30, 40, 50, 99},
         false},
        {"entries at the default alpha take no code",
         {5, 60, 60, 10, 0, 0, 60, 20, 0, 0, 60, 30, 0, 0, 0, 40, 0, 0, 255, 50, 0, 0},
         {10, 20, 30, 40, 50, 99},
         true},
    };
    std::mt19937 rng(31);
    auto byte = [&] { return static_cast<BYTE>(rng() & 0xFF); };
    const DWORD W = 100, H = 8;
    for (const Case& c : cases) {
        for (DWORD w : {70u, 48u}) {
            const DWORD h = 6;
            Bytes item(w * h * 3 / 2);
            for (DWORD k = 0; k < item.size(); ++k) item[k] = k < w * h ? c.ys[rng() % c.ys.size()] : byte();
            effect::BlendPlan plan;
            ASSERT_TRUE(plan.MakeI420(item.data(), w, h, c.key.data()));
            EXPECT_EQ(plan.coded(), c.coded) << c.name;
            for (bool portable : {false, true}) {
                effect::UsePortableKernels(portable);
                Bytes frame(W * H * 3 / 2);
                for (BYTE& b : frame) b = byte();
                Bytes expected = frame;
                I420EffectProcess(item.data(), 2, 2, w, h, frame.data(), W, H, c.key.data());
                effect::I420EffectProcessReference(item.data(), 2, 2, w, h, expected.data(), W, H, c.key.data());
                EXPECT_EQ(frame, expected) << c.name << ", width " << w << ", " << effect::KernelName();
            }
        }
    }
    effect::UsePortableKernels(false);
}

// Every frame value against every alpha, through the vector lanes and the
// padded rests alike: a 256 x 256 item whose column c has alpha c (the key
// table's 255 entries, and the default 255 for the last column) over a frame
// whose value runs down the rows. A kernel that is wrong for a few
// value/alpha pairs only (the shares' ends: 0, 254, 255) shows here.
TEST(FastBlends, EveryFrameValueMeetsEveryAlpha)
{
    const DWORD N = 256;
    std::mt19937 rng(99);
    auto byte = [&] { return static_cast<BYTE>(rng() & 0xFF); };
    // RGB24: column c's colour {B c, G 7c, R 255 - c} is entry c.
    Bytes rgbKey = {255, 255};
    for (DWORD c = 0; c < 255; ++c)
        rgbKey.insert(rgbKey.end(), {static_cast<BYTE>(c), static_cast<BYTE>(255 - c), static_cast<BYTE>(7 * c),
                                     static_cast<BYTE>(c)});
    Bytes rgbItem(effect::RgbSize(N, N));
    for (DWORD r = 0; r < N; ++r)
        for (DWORD c = 0; c < N; ++c) {
            BYTE* p = rgbItem.data() + r * effect::RgbStride(N) + 3 * c;
            p[0] = static_cast<BYTE>(c);
            p[1] = static_cast<BYTE>(7 * c);
            p[2] = static_cast<BYTE>(255 - c);
        }
    // YUY2 and I420: Y c is entry c, whatever the chroma.
    Bytes yuvKey = {255, 255};
    for (DWORD c = 0; c < 255; ++c)
        yuvKey.insert(yuvKey.end(), {static_cast<BYTE>(c), static_cast<BYTE>(c), byte(), byte()});
    Bytes yuy2Item(N * N * 2), i420Item(N * N * 3 / 2);
    for (DWORD k = 0; k < yuy2Item.size(); ++k) yuy2Item[k] = k % 2 == 0 ? static_cast<BYTE>(k / 2 % N) : byte();
    for (DWORD k = 0; k < i420Item.size(); ++k) i420Item[k] = k < N * N ? static_cast<BYTE>(k % N) : byte();

    for (bool portable : {false, true}) {
        effect::UsePortableKernels(portable);
        SCOPED_TRACE(effect::KernelName());
        Bytes frame(effect::RgbSize(N, N));
        for (DWORD k = 0; k < frame.size(); ++k) frame[k] = static_cast<BYTE>(k / (3 * N) + 85 * (k % 3));
        Bytes expected = frame;
        RGB24EffectProcess(rgbItem.data(), 0, 0, N, N, frame.data(), N, N, rgbKey.data());
        effect::RGB24EffectProcessReference(rgbItem.data(), 0, 0, N, N, expected.data(), N, N, rgbKey.data());
        EXPECT_EQ(frame, expected) << "RGB24";

        frame.resize(N * N * 2);
        for (DWORD k = 0; k < frame.size(); ++k) frame[k] = static_cast<BYTE>(k / (2 * N) + 3 * (k % 2) * k);
        expected = frame;
        YUY2EffectProcess(yuy2Item.data(), 0, 0, N, N, frame.data(), N, N, yuvKey.data());
        effect::YUY2EffectProcessReference(yuy2Item.data(), 0, 0, N, N, expected.data(), N, N, yuvKey.data());
        EXPECT_EQ(frame, expected) << "YUY2";

        frame.resize(N * N * 3 / 2);
        for (DWORD k = 0; k < frame.size(); ++k) frame[k] = k < N * N ? static_cast<BYTE>(k / N) : byte();
        expected = frame;
        I420EffectProcess(i420Item.data(), 0, 0, N, N, frame.data(), N, N, yuvKey.data());
        effect::I420EffectProcessReference(i420Item.data(), 0, 0, N, N, expected.data(), N, N, yuvKey.data());
        EXPECT_EQ(frame, expected) << "I420";
    }
    effect::UsePortableKernels(false);
}

// A plan is made once and applied to frame after frame: applying must not
// change it, and it must follow the position it is given.
TEST(BlendPlans, OnePlanDrawsEveryFrameAndPositionAsTheProcessDoes)
{
    std::mt19937 rng(5);
    auto byte = [&] { return static_cast<BYTE>(rng() & 0xFF); };
    const DWORD W = 100, H = 20, w = 70, h = 6;
    const Bytes key = {2, 100, 0, 10, 20, 30, 200, 40, 50, 60};  // entries {alpha, R|Y, G|U, B|V}
    Bytes rgb(effect::RgbSize(w, h)), yuy2(w * h * 2), i420(w * h * 3 / 2);
    // Pixels of a few colours (values for YUV), so that both entries match.
    const BYTE colours[4][3] = {{30, 20, 10}, {60, 50, 40}, {1, 2, 3}, {30, 20, 11}};  // {B, G, R}
    for (DWORD r = 0; r < h; ++r)
        for (DWORD c = 0; c < w; ++c)
            std::copy_n(colours[rng() % 4], 3, rgb.begin() + r * effect::RgbStride(w) + 3 * c);
    const BYTE values[4] = {10, 40, 77, 30};
    for (BYTE& b : yuy2) b = values[rng() % 4];
    for (BYTE& b : i420) b = values[rng() % 4];
    effect::BlendPlan rgbPlan, yuy2Plan, i420Plan;
    ASSERT_TRUE(rgbPlan.MakeRgb24(rgb.data(), w, h, key.data()));
    ASSERT_TRUE(yuy2Plan.MakeYuy2(yuy2.data(), w, h, key.data()));
    ASSERT_TRUE(i420Plan.MakeI420(i420.data(), w, h, key.data()));
    for (DWORD pass = 0; pass < 3; ++pass) {
        DWORD x = 2 * pass * 7, y = 2 * pass * 3;
        Bytes frame(effect::RgbSize(W, H));
        for (BYTE& b : frame) b = byte();
        Bytes expected = frame;
        rgbPlan.Apply(x + 1, y, frame.data(), W, H);
        effect::RGB24EffectProcessReference(rgb.data(), x + 1, y, w, h, expected.data(), W, H, key.data());
        EXPECT_EQ(frame, expected) << "RGB24 pass " << pass;

        frame.assign(W * H * 2, 0);
        for (BYTE& b : frame) b = byte();
        expected = frame;
        yuy2Plan.Apply(x, y, frame.data(), W, H);
        effect::YUY2EffectProcessReference(yuy2.data(), x, y, w, h, expected.data(), W, H, key.data());
        EXPECT_EQ(frame, expected) << "YUY2 pass " << pass;

        frame.assign(W * H * 3 / 2, 0);
        for (BYTE& b : frame) b = byte();
        expected = frame;
        i420Plan.Apply(x, y, frame.data(), W, H);
        effect::I420EffectProcessReference(i420.data(), x, y, w, h, expected.data(), W, H, key.data());
        EXPECT_EQ(frame, expected) << "I420 pass " << pass;
    }
}

// An overlay of several items against the value-by-value processes run on
// the items one after another: items that share their columns (blended in
// one pass from a woven stream) and items that do not, rows where several,
// one or none of a pass draw, widths around the kernels' units, key tables
// with few and many alphas (RGB24 classes or not, I420 codes or not), and
// the same overlay kept over frames while items change under it.
TEST(Overlays, GiveTheBytesOfTheItemsOneAfterAnother)
{
    using Format = effect::BlendPlan::Format;
    std::mt19937 rng(77);
    auto byte = [&] { return static_cast<BYTE>(rng() & 0xFF); };
    struct Item {
        DWORD x = 0, y = 0, w = 0, h = 0;
        Bytes picture, key;  // RGB24: bottom-up bitmap and RGB keys; else the converted picture and Y keys
        effect::BlendPlan plan;
    };
    // A picture of a few colours with a key table whose entries match them.
    auto makeItem = [&](Item& item, Format format) {
        const int colours = 2 + static_cast<int>(rng() % 8);
        std::vector<std::array<BYTE, 3>> palette(static_cast<size_t>(colours));
        for (auto& c : palette) c = {byte(), byte(), byte()};
        // Up to 20 entries: more than 16 alphas leaves RGB24 without classes,
        // more than four keyed colours I420 without codes.
        const int n = static_cast<int>(rng() % 3 == 0 ? rng() % 21 : rng() % 4);
        item.key = {static_cast<BYTE>(n), rng() % 4 == 0 ? BYTE{255} : byte()};
        for (int e = 0; e < n; ++e) {
            const auto& c = palette[rng() % palette.size()];
            const BYTE alpha = rng() % 3 == 0 ? 0 : rng() % 3 == 0 ? 255 : byte();
            if (format == Format::Rgb24)
                item.key.insert(item.key.end(), {alpha, c[2], c[1], c[0]});
            else
                item.key.insert(item.key.end(), {alpha, c[0], byte(), byte()});
        }
        const bool sparse = rng() % 4 == 0;  // rows and chunks that draw nothing
        auto colour = [&]() -> const std::array<BYTE, 3>& {
            static const std::array<BYTE, 3> none{1, 2, 3};
            return sparse && rng() % 8 != 0 ? none : palette[rng() % palette.size()];
        };
        switch (format) {
        case Format::Rgb24:
            item.picture.assign(effect::RgbSize(item.w, item.h), 0);
            for (DWORD r = 0; r < item.h; ++r)
                for (DWORD c = 0; c < item.w; ++c) {
                    const auto& p = colour();
                    std::copy(p.begin(), p.end(), item.picture.begin() + r * effect::RgbStride(item.w) + 3 * c);
                }
            if (sparse) item.key = {1, 255, 0, 9, 9, 9};
            ASSERT_TRUE(item.plan.MakeRgb24(item.picture.data(), item.w, item.h, item.key.data()));
            break;
        case Format::Yuy2:
            item.picture.resize(item.w * item.h * 2);
            for (DWORD k = 0; k < item.picture.size(); ++k) item.picture[k] = k % 2 == 0 ? colour()[0] : byte();
            if (sparse) item.key = {1, 255, 0, 9, 0, 0};
            ASSERT_TRUE(item.plan.MakeYuy2(item.picture.data(), item.w, item.h, item.key.data()));
            break;
        default:
            item.picture.resize(item.w * item.h * 3 / 2);
            for (DWORD k = 0; k < item.picture.size(); ++k) item.picture[k] = k < item.w * item.h ? colour()[0] : byte();
            if (sparse) item.key = {1, 255, 0, 9, 0, 0};
            ASSERT_TRUE(item.plan.MakeI420(item.picture.data(), item.w, item.h, item.key.data()));
            break;
        }
    };
    auto reference = [](const Item& item, Format format, Bytes& frame, DWORD W, DWORD H, bool topDown) {
        if (format == Format::Rgb24)
            effect::RGB24EffectProcessReference(item.picture.data(), item.x, item.y, item.w, item.h, frame.data(), W, H,
                                                item.key.data(), topDown);
        else if (format == Format::Yuy2)
            effect::YUY2EffectProcessReference(item.picture.data(), item.x, item.y, item.w, item.h, frame.data(), W, H,
                                               item.key.data());
        else
            effect::I420EffectProcessReference(item.picture.data(), item.x, item.y, item.w, item.h, frame.data(), W,
                                               H, item.key.data());
    };

    for (bool portable : {false, true}) {
        effect::UsePortableKernels(portable);
        for (int round = 0; round < 150; ++round) {
            const Format format = round % 3 == 0 ? Format::Rgb24 : round % 3 == 1 ? Format::Yuy2 : Format::I420;
            const bool yuv = format != Format::Rgb24;
            const DWORD W = 2 + 2 * (rng() % 90), H = 2 + 2 * (rng() % 5);
            const bool topDown = format == Format::Rgb24 && rng() % 2 == 0;
            // Items in runs over the same columns, now and then one of its own.
            std::vector<Item> items(1 + rng() % 10);
            DWORD x = 0, w = 0;
            for (size_t k = 0; k < items.size(); ++k) {
                Item& item = items[k];
                if (k == 0 || rng() % 4 == 0) {
                    w = yuv ? 2 * (1 + rng() % (W / 2)) : 1 + rng() % W;
                    x = yuv ? 2 * (rng() % ((W - w) / 2 + 1)) : rng() % (W - w + 1);
                }
                item.x = x;
                item.w = w;
                item.h = format == Format::I420 ? 2 * (1 + rng() % (H / 2)) : 1 + rng() % H;
                item.y = format == Format::I420 ? 2 * (rng() % ((H - item.h) / 2 + 1)) : rng() % (H - item.h + 1);
                makeItem(item, format);
            }
            const size_t frameBytes = format == Format::Rgb24  ? effect::RgbSize(W, H)
                                      : format == Format::Yuy2 ? W * H * 2
                                                               : W * H * 3 / 2;
            effect::Overlay overlay;
            for (int frameNo = 0; frameNo < 3; ++frameNo) {
                if (frameNo == 2) {
                    // One item changes its picture, another its row.
                    makeItem(items[rng() % items.size()], format);
                    Item& moved = items[rng() % items.size()];
                    const DWORD step = format == Format::I420 ? 2 : 1, places = (H - moved.h) / step + 1;
                    if (places > 1) moved.y = (moved.y / step + 1 + rng() % (places - 1)) % places * step;
                }
                std::vector<effect::PlacedPlan> placed;
                for (const Item& item : items) placed.push_back({&item.plan, item.x, item.y});
                if (rng() % 5 == 0) placed.push_back({nullptr, 0, 0});  // a slot with nothing to draw
                Bytes frame(frameBytes);
                for (BYTE& b : frame) b = byte();
                Bytes expected = frame;
                overlay.Apply(placed.data(), placed.size(), frame.data(), W, H, topDown);
                for (const Item& item : items) reference(item, format, expected, W, H, topDown);
                ASSERT_EQ(frame, expected) << "format " << static_cast<int>(format) << ", round " << round << ", frame "
                                           << frameNo << ", " << items.size() << " items, " << effect::KernelName();
            }
        }
    }
    effect::UsePortableKernels(false);
}

// A YUV item of odd size has no whole pairs or blocks to draw: its plan is
// refused and leaves nothing behind, rather than blending half a pair.
TEST(BlendPlans, OddYuvSizesAreRefused)
{
    const Bytes key = {0, 0};
    const Bytes item(8 * 8 * 2, 100);
    effect::BlendPlan plan;
    ASSERT_TRUE(plan.MakeI420(item.data(), 4, 4, key.data()));
    EXPECT_FALSE(plan.MakeYuy2(item.data(), 3, 2, key.data()));
    EXPECT_EQ(plan.format(), effect::BlendPlan::Format::None);
    EXPECT_FALSE(plan.MakeI420(item.data(), 4, 3, key.data()));
    EXPECT_FALSE(plan.MakeI420(item.data(), 4, 4, nullptr));
    Bytes frame(8 * 8 * 2, 7);
    plan.Apply(0, 0, frame.data(), 8, 8);
    EXPECT_EQ(frame, Bytes(8 * 8 * 2, 7));
}

}  // namespace

// Stacks of items over the same columns, as the overlay draws them in one
// pass, against the value-by-value processes run item after item, with every
// frame value at every place: frame k holds (k + place) & 255, so each byte
// of the frame meets each of the 256 values once. Scenes: translucent items
// (nothing copied), some opaque colours, items that keep most of the frame,
// and key tables of many alphas; each in RGB24, YUY2 and I420, with rows
// ending in a part of a chunk and items that cover part of the rows only.
TEST(Overlays, StacksGiveTheReferenceBytesForEveryFrameValue)
{
    using Format = effect::BlendPlan::Format;
    static const std::array<BYTE, 3> palette[] = {{0, 0, 255},   {255, 255, 255}, {16, 200, 30},
                                                  {90, 90, 90},  {200, 10, 10},   {0, 0, 0}};  // {B, G, R}
    struct Scene {
        const char* name;
        int items;
        Bytes key;        // RGB key table: {n, default, {alpha, R, G, B}...}
        bool partRows;    // items over some of the rows only
    };
    const Scene scenes[] = {
        {"translucent", 8, {2, 128, 64, 255, 0, 0, 255, 0, 0, 0}, false},
        {"some opaque", 8, {2, 128, 0, 255, 0, 0, 255, 0, 0, 0}, false},
        {"mostly kept", 5, {2, 255, 100, 255, 0, 0, 30, 255, 255, 255}, true},
        {"many alphas", 6, {5, 200, 10, 255, 0, 0, 250, 0, 0, 0, 128, 255, 255, 255, 77, 30, 200, 16, 3, 90, 90, 90}, true},
        {"two items", 2, {1, 100, 0, 0, 0, 0}, false},
    };
    const DWORD W = 70, H = 6;
    std::mt19937 rng(2024);
    for (const Scene& scene : scenes) {
        struct Item {
            DWORD y = 0, h = 0;
            Bytes bitmap, yuy2, yuy2Key, i420, i420Key;
            effect::BlendPlan rgb, yuy2Plan, i420Plan;
        };
        std::vector<Item> items(static_cast<size_t>(scene.items));
        for (size_t k = 0; k < items.size(); ++k) {
            Item& item = items[k];
            item.h = scene.partRows && k % 2 == 1 ? 4 : H;
            item.y = scene.partRows && k % 3 == 1 ? 2 : 0;
            if (item.y + item.h > H) item.y = 0;
            item.bitmap.assign(effect::RgbSize(W, item.h), 0);
            for (DWORD r = 0; r < item.h; ++r)
                for (DWORD c = 0; c < W; ++c) {
                    const auto& p = palette[rng() % std::size(palette)];
                    std::copy(p.begin(), p.end(), item.bitmap.begin() + r * effect::RgbStride(W) + 3 * c);
                }
            Converted yuy2, i420;
            RGB24ToYUY2(&yuy2.picture, W, item.h, item.bitmap.data(), W, item.h, &yuy2.keys, scene.key.data());
            RGB24ToI420(&i420.picture, W, item.h, item.bitmap.data(), W, item.h, &i420.keys, scene.key.data());
            const size_t keyBytes = effect::KeyTableSize(scene.key[0]);
            item.yuy2.assign(yuy2.picture, yuy2.picture + W * item.h * 2);
            item.yuy2Key.assign(yuy2.keys, yuy2.keys + keyBytes);
            item.i420.assign(i420.picture, i420.picture + W * item.h * 3 / 2);
            item.i420Key.assign(i420.keys, i420.keys + keyBytes);
            ASSERT_TRUE(item.rgb.MakeRgb24(item.bitmap.data(), W, item.h, scene.key.data()));
            ASSERT_TRUE(item.yuy2Plan.MakeYuy2(item.yuy2.data(), W, item.h, item.yuy2Key.data()));
            ASSERT_TRUE(item.i420Plan.MakeI420(item.i420.data(), W, item.h, item.i420Key.data()));
        }
        for (Format format : {Format::Rgb24, Format::Yuy2, Format::I420})
            for (bool portable : {false, true}) {
                effect::UsePortableKernels(portable);
                std::vector<effect::PlacedPlan> placed;
                for (const Item& item : items)
                    placed.push_back({format == Format::Rgb24  ? &item.rgb
                                      : format == Format::Yuy2 ? &item.yuy2Plan
                                                               : &item.i420Plan,
                                      0, item.y});
                const size_t bytes = format == Format::Rgb24  ? effect::RgbSize(W, H)
                                     : format == Format::Yuy2 ? W * H * 2
                                                              : W * H * 3 / 2;
                effect::Overlay overlay;
                for (int k = 0; k < 256; ++k) {
                    Bytes frame(bytes);
                    for (size_t p = 0; p < bytes; ++p) frame[p] = static_cast<BYTE>(k + p);
                    Bytes expected = frame;
                    overlay.Apply(placed.data(), placed.size(), frame.data(), W, H);
                    for (const Item& item : items) {
                        if (format == Format::Rgb24)
                            effect::RGB24EffectProcessReference(item.bitmap.data(), 0, item.y, W, item.h,
                                                                expected.data(), W, H, scene.key.data());
                        else if (format == Format::Yuy2)
                            effect::YUY2EffectProcessReference(item.yuy2.data(), 0, item.y, W, item.h,
                                                               expected.data(), W, H, item.yuy2Key.data());
                        else
                            effect::I420EffectProcessReference(item.i420.data(), 0, item.y, W, item.h,
                                                               expected.data(), W, H, item.i420Key.data());
                    }
                    ASSERT_EQ(frame, expected) << scene.name << ", format " << static_cast<int>(format) << ", frame "
                                               << k << ", " << effect::KernelName();
                }
            }
    }
    effect::UsePortableKernels(false);
}
