// The frame converter's constants: term-table entries worked out by hand
// from their definitions (8 fractional bits, truncated toward zero), the
// three entries one smaller in magnitude than their exact products, and the
// clamp tables' edges; and its RGB outputs byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "FrameConverter.h"
#include "RgbKernels.h"

namespace {

TEST(ConverterTables, TermsAreTheTruncatedProductsBarThreeEntries)
{
    const ColourTerms& t = Terms();
    struct Entry {
        const char* name;
        LONG value;
        LONG expected;
    };
    const Entry entries[] = {
        {"L(0) = -16 x 1.164 x 256", t.L[0], -4767},
        {"L(16)", t.L[16], 0},
        {"L(255) = 239 x 297.984", t.L[255], 71218},
        {"L(141): exactly 37248, stored one less", t.L[141], 37247},
        {"T1(0) = -128 x 1.596 x 256", t.T1[0], -52297},
        {"T1(3): exactly -51072, stored as it is", t.T1[3], -51072},
        {"T1(255)", t.T1[255], 51889},
        {"T2(0) = -128 x 0.813 x 256", t.T2[0], -26640},
        {"T2(3): exactly -26016, stored one less in magnitude", t.T2[3], -26015},
        {"T2(253): exactly 26016, stored one less", t.T2[253], 26015},
        {"T2(128)", t.T2[128], 0},
        {"T3(0) = -128 x 0.391 x 256", t.T3[0], -12812},
        {"T3(255)", t.T3[255], 12712},
        {"T4(0) = -128 x 2.018 x 256", t.T4[0], -66125},
        {"T4(255)", t.T4[255], 65609},
    };
    for (const Entry& e : entries) EXPECT_EQ(e.value, e.expected) << e.name;
}

TEST(ConverterTables, ClampsHoldTheirEdges)
{
    BuildClampTables();
    struct Case {
        LONG index;
        ULONG eight;
        ULONG five;
    };
    for (const Case& c : {Case{-128, 0, 0}, Case{-1, 0, 0}, Case{0, 0, 0}, Case{31, 31, 31}, Case{32, 32, 31},
                          Case{159, 159, 31}, Case{255, 255, 31}, Case{256, 255, 31}, Case{1279, 255, 31}, Case{-1024, 0, 0}}) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(Clamp8(c.index), c.eight);
        if (c.index >= -128 && c.index <= 159) {
            EXPECT_EQ(Clamp5(c.index), c.five);
        }
    }
}

}  // namespace

// ---- the RGB outputs, byte for byte ----
//
// The converter's RGB24 and RGB555 output of a decoded picture compared
// whole with a pixel-at-a-time conversion built here from the tables'
// definitions (terms truncated toward zero bar three entries, sums shifted
// and clamped), for a table of sizes (output narrower than the decoded
// picture, the 240-to-288 stretch, widths that end off any vector's width)
// and pictures (noise; every pair of chroma samples; the values next to the
// tables' thresholds), with every kernel the processor has. Bytes past the
// output must stay as they were.

namespace {

struct ReferenceTerms {
    LONG L[256], T1[256], T2[256], T3[256], T4[256];
};

const ReferenceTerms& Reference()
{
    static const ReferenceTerms t = [] {
        ReferenceTerms r{};
        for (LONG x = 0; x < 256; ++x) {
            r.L[x] = (x - 16) * 297984 / 1000;
            r.T1[x] = (x - 128) * 408576 / 1000;
            r.T2[x] = (x - 128) * 208128 / 1000;
            r.T3[x] = (x - 128) * 100096 / 1000;
            r.T4[x] = (x - 128) * 516608 / 1000;
        }
        r.L[141] = 37247;
        r.T2[3] = -26015;
        r.T2[253] = 26015;
        return r;
    }();
    return t;
}

struct RgbSize {
    const char* name;
    ULONG decodedWidth;
    ULONG decodedHeight;
    ULONG outWidth;
    bool lineDoubling;
};

// Bottom-up, blue from Cb (the U plane's even rows), red from Cr (the V
// plane's odd rows); stretched, rows 235, 230, ..., 0 are written twice.
std::vector<UCHAR> ReferenceRgb(const CodecPlaneSet& p, const RgbSize& s, bool rgb555, std::vector<UCHAR> out)
{
    const ReferenceTerms& t = Reference();
    const ULONG rows = s.lineDoubling ? 288 : s.decodedHeight;
    const ULONG bytes = rgb555 ? 2 : 3;
    auto clamp = [](LONG sum, int shift, LONG top) { return static_cast<ULONG>(std::clamp<LONG>(sum >> shift, 0, top)); };
    for (ULONG o = 0; o < rows; ++o) {
        const ULONG r = s.lineDoubling ? 239 - ((o / 6) * 5 + std::min<ULONG>(o % 6, 4)) : s.decodedHeight - 1 - o;
        UCHAR* line = out.data() + static_cast<std::size_t>(o) * s.outWidth * bytes;
        // RGB555 goes two pixels at a time: an odd width's last pixel is left.
        const ULONG pixels = rgb555 ? s.outWidth & ~1u : s.outWidth;
        for (ULONG x = 0; x < pixels; ++x) {
            const LONG l = t.L[p.Y[r][x]];
            const UCHAR u = p.U[r & ~1u][x / 2];
            const UCHAR v = p.V[r | 1u][x / 2];
            const LONG sums[3] = {l + t.T4[u], l - t.T2[v] - t.T3[u], l + t.T1[v]};
            if (rgb555) {
                const ULONG pixel = clamp(sums[0], 11, 31) | clamp(sums[1], 11, 31) << 5 | clamp(sums[2], 11, 31) << 10;
                line[2 * x] = static_cast<UCHAR>(pixel);
                line[2 * x + 1] = static_cast<UCHAR>(pixel >> 8);
            } else {
                for (int c = 0; c < 3; ++c) line[3 * x + c] = static_cast<UCHAR>(clamp(sums[c], 8, 255));
            }
        }
    }
    return out;
}

enum class RgbPicture { Noise, EveryChromaPair, Thresholds };

// Fills every row of the decoded planes.
void Paint(const CodecPlaneSet& p, ULONG width, ULONG height, RgbPicture picture)
{
    std::mt19937 rng(static_cast<unsigned>(width * 7 + height));
    // Each side of the luma term's and the chroma terms' odd entries and of
    // the clamps' ends.
    static constexpr UCHAR kLumaEdges[] = {0, 1, 15, 16, 17, 78, 79, 140, 141, 142, 203, 204, 235, 254, 255};
    static constexpr UCHAR kChromaEdges[] = {0, 1, 2, 3, 4, 5, 124, 127, 128, 129, 131, 240, 252, 253, 254, 255};
    for (ULONG r = 0; r < height; ++r) {
        for (ULONG x = 0; x < width; ++x) {
            switch (picture) {
            case RgbPicture::Noise:
            case RgbPicture::EveryChromaPair:
                p.Y[r][x] = static_cast<UCHAR>(rng());
                p.U[r][x] = static_cast<UCHAR>(rng());
                p.V[r][x] = static_cast<UCHAR>(rng());
                break;
            case RgbPicture::Thresholds:
                p.Y[r][x] = kLumaEdges[rng() % std::size(kLumaEdges)];
                p.U[r][x] = kChromaEdges[rng() % std::size(kChromaEdges)];
                p.V[r][x] = kChromaEdges[rng() % std::size(kChromaEdges)];
                break;
            }
        }
    }
    if (picture == RgbPicture::EveryChromaPair) {
        // Sample j of chroma row i: u counts up, v steps at each wrap.
        for (ULONG i = 0; 2 * i + 1 < height; ++i) {
            for (ULONG j = 0; j < width / 2; ++j) {
                const ULONG n = i * (width / 2) + j;
                p.U[2 * i][j] = static_cast<UCHAR>(n);
                p.V[2 * i + 1][j] = static_cast<UCHAR>(n >> 8);
            }
        }
    }
}

TEST(ConverterOutput, RgbMatchesThePixelByPixelConversion)
{
    BuildClampTables();
    const RgbSize sizes[] = {
        {"640x480", 640, 480, 640, false},
        {"320 of 336 decoded", 336, 240, 320, false},
        {"352x240 stretched", 352, 240, 352, true},
        {"352 of 384 stretched", 384, 240, 352, true},
        {"176x144", 176, 144, 176, false},
        {"200 of 208", 208, 120, 200, false},
        {"odd width 157 of 160", 160, 120, 157, false},
    };
    const std::pair<RgbPicture, const char*> pictures[] = {
        {RgbPicture::Noise, "noise"}, {RgbPicture::EveryChromaPair, "every chroma pair"}, {RgbPicture::Thresholds, "thresholds"}};
    for (const RgbSize& s : sizes) {
        CFrameConverter converter(s.decodedWidth, s.decodedHeight);
        converter.SetupConverter(s.decodedWidth, s.decodedHeight, s.lineDoubling, 0xF1, 2);
        ASSERT_TRUE(converter.IsInitialised()) << s.name;
        for (const auto& [picture, pictureName] : pictures) {
            Paint(converter.DecodedPicture(), s.decodedWidth, s.decodedHeight, picture);
            for (LONG format : {0, 1}) {
                converter.SelectConversion(format, CFrameConverter::kCaptureSlot, s.outWidth);
                const ULONG bytes = (s.lineDoubling ? 288 : s.decodedHeight) * s.outWidth * (format == 0 ? 3 : 2);
                ASSERT_EQ(converter.OutputBytes(CFrameConverter::kCaptureSlot), bytes);
                const std::vector<UCHAR> expected =
                    ReferenceRgb(converter.DecodedPicture(), s, format == 1, std::vector<UCHAR>(bytes + 64, 0xA5));
                for (RgbKernel kernel : {RgbKernel::Scalar, RgbKernel::Sse2, RgbKernel::Avx2, RgbKernel::Avx512}) {
                    if (!UseRgbKernel(kernel)) continue;  // not on this processor
                    SCOPED_TRACE(std::string(s.name) + ", " + pictureName + (format == 0 ? ", RGB24, " : ", RGB555, ") +
                                 RgbKernelName());
                    std::vector<UCHAR> out(bytes + 64, 0xA5);
                    EXPECT_EQ(converter.ConvertCapture(out.data(), static_cast<ULONG>(out.size())), bytes);
                    // The offset of the first byte that differs; the size when none does.
                    const auto differs = std::mismatch(out.begin(), out.end(), expected.begin()).first;
                    EXPECT_EQ(differs - out.begin(), static_cast<std::ptrdiff_t>(out.size()));
                }
                UseRgbKernel(BestRgbKernel());
            }
        }
    }
}

}  // namespace
