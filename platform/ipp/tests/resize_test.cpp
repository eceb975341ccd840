#include "ipp/ippi.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Plane {
    int width;
    int height;
    std::vector<Ipp8u> bytes;
    Ipp8u at(int x, int y) const { return bytes[static_cast<std::size_t>(y * width + x)]; }
};

Plane RandomPlane(int width, int height, unsigned seed)
{
    std::mt19937 rng(seed);
    Plane p{width, height, std::vector<Ipp8u>(static_cast<std::size_t>(width * height))};
    for (auto& b : p.bytes) b = static_cast<Ipp8u>(rng() & 0xFF);
    return p;
}

// Bilinear sampling written independently in floating point: centre-aligned
// mapping, edges replicated.
double Sample(const Plane& p, double sx, double sy)
{
    sx = std::fmin(std::fmax(sx, 0.0), p.width - 1.0);
    sy = std::fmin(std::fmax(sy, 0.0), p.height - 1.0);
    int x0 = static_cast<int>(sx), y0 = static_cast<int>(sy);
    int x1 = std::min(x0 + 1, p.width - 1), y1 = std::min(y0 + 1, p.height - 1);
    double fx = sx - x0, fy = sy - y0;
    double a = p.at(x0, y0) * (1 - fx) + p.at(x1, y0) * fx;
    double b = p.at(x0, y1) * (1 - fx) + p.at(x1, y1) * fx;
    return a * (1 - fy) + b * fy;
}

IppStatus Resize(const Plane& src, Plane& dst)
{
    return ippiResize_8u_C1R(src.bytes.data(), {src.width, src.height}, src.width, {0, 0, src.width, src.height},
                             dst.bytes.data(), dst.width, {dst.width, dst.height},
                             static_cast<double>(dst.width) / src.width, static_cast<double>(dst.height) / src.height,
                             IPPI_INTER_LINEAR);
}

// Guards against wrong source positions or weights: every destination pixel
// must round the floating-point bilinear value (within 0.65), for up- and
// down-scaling by unrelated factors (the sizes the camera driver asks for).
TEST(IppResize, MatchesFloatingPointBilinearForDriverSizes)
{
    struct Case {
        int sw, sh, dw, dh;
    };
    const Case cases[] = {{640, 480, 320, 240}, {320, 240, 640, 480}, {640, 480, 720, 576}, {640, 480, 176, 144},
                          {1280, 1024, 1600, 1200}, {320, 120, 352, 144}, {33, 7, 5, 91}};
    for (const Case& c : cases) {
        Plane src = RandomPlane(c.sw, c.sh, static_cast<unsigned>(c.sw * 7 + c.dh));
        Plane dst{c.dw, c.dh, std::vector<Ipp8u>(static_cast<std::size_t>(c.dw * c.dh))};
        ASSERT_EQ(Resize(src, dst), ippStsNoErr);
        const double fx = static_cast<double>(c.dw) / c.sw, fy = static_cast<double>(c.dh) / c.sh;
        double worst = 0;
        for (int y = 0; y < c.dh; ++y)
            for (int x = 0; x < c.dw; ++x) {
                double want = Sample(src, (x + 0.5) / fx - 0.5, (y + 0.5) / fy - 0.5);
                worst = std::max(worst, std::fabs(dst.at(x, y) - want));
            }
        EXPECT_LE(worst, 0.65) << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh;
    }
}

// Exact cases a reader can check by hand: factor 1 copies, halving gives the
// rounded mean of each 2 x 2 cell, a constant plane stays constant.
TEST(IppResize, ExactCases)
{
    Plane src = RandomPlane(64, 48, 1);
    Plane same{64, 48, std::vector<Ipp8u>(64 * 48)};
    ASSERT_EQ(Resize(src, same), ippStsNoErr);
    EXPECT_EQ(same.bytes, src.bytes);

    Plane half{32, 24, std::vector<Ipp8u>(32 * 24)};
    ASSERT_EQ(Resize(src, half), ippStsNoErr);
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 32; ++x) {
            int sum = src.at(2 * x, 2 * y) + src.at(2 * x + 1, 2 * y) + src.at(2 * x, 2 * y + 1) +
                      src.at(2 * x + 1, 2 * y + 1);
            ASSERT_EQ(half.at(x, y), (sum + 2) / 4) << x << "," << y;
        }

    Plane flat{50, 30, std::vector<Ipp8u>(50 * 30, 77)};
    Plane big{173, 91, std::vector<Ipp8u>(173 * 91)};
    ASSERT_EQ(Resize(flat, big), ippStsNoErr);
    for (Ipp8u b : big.bytes) ASSERT_EQ(b, 77);
}

// Guards against ignoring the ROI or the steps: only the ROI is read, only
// the destination ROI is written, bytes past it in each row stay.
TEST(IppResize, HonoursRoiAndSteps)
{
    // 8 x 4 image whose right half is 200 and left half 10; the ROI is the right half.
    std::vector<Ipp8u> src(10 * 4, 0);  // step 10: two unused bytes a row
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x) src[static_cast<std::size_t>(y * 10 + x)] = x < 4 ? 10 : 200;
    std::vector<Ipp8u> dst(12 * 8, 0xEE);  // step 12, ROI 8 x 8
    ASSERT_EQ(ippiResize_8u_C1R(src.data(), {8, 4}, 10, {4, 0, 4, 4}, dst.data(), 12, {8, 8}, 2.0, 2.0,
                                IPPI_INTER_LINEAR),
              ippStsNoErr);
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) EXPECT_EQ(dst[static_cast<std::size_t>(y * 12 + x)], 200) << x << "," << y;
        for (int x = 8; x < 12; ++x) EXPECT_EQ(dst[static_cast<std::size_t>(y * 12 + x)], 0xEE);
    }
}

// Guards against accepting arguments that would read or write out of bounds:
// each refusal names its cause and leaves the destination untouched.
TEST(IppResize, RefusesBadArguments)
{
    std::vector<Ipp8u> src(16 * 16, 1), dst(16 * 16, 0xEE);
    struct Case {
        const char* what;
        const Ipp8u* src;
        IppiSize srcSize;
        int srcStep;
        IppiRect roi;
        Ipp8u* dst;
        int dstStep;
        IppiSize dstSize;
        double fx, fy;
        int interpolation;
        IppStatus want;
    };
    const Case cases[] = {
        {"null source", nullptr, {16, 16}, 16, {0, 0, 16, 16}, dst.data(), 16, {16, 16}, 1, 1, IPPI_INTER_LINEAR, ippStsNullPtrErr},
        {"null destination", src.data(), {16, 16}, 16, {0, 0, 16, 16}, nullptr, 16, {16, 16}, 1, 1, IPPI_INTER_LINEAR, ippStsNullPtrErr},
        {"empty source", src.data(), {0, 16}, 16, {0, 0, 16, 16}, dst.data(), 16, {16, 16}, 1, 1, IPPI_INTER_LINEAR, ippStsSizeErr},
        {"empty destination", src.data(), {16, 16}, 16, {0, 0, 16, 16}, dst.data(), 16, {16, 0}, 1, 1, IPPI_INTER_LINEAR, ippStsSizeErr},
        {"source step below width", src.data(), {16, 16}, 15, {0, 0, 16, 16}, dst.data(), 16, {16, 16}, 1, 1, IPPI_INTER_LINEAR, ippStsStepErr},
        {"destination step below width", src.data(), {16, 16}, 16, {0, 0, 16, 16}, dst.data(), 8, {16, 16}, 1, 1, IPPI_INTER_LINEAR, ippStsStepErr},
        {"zero factor", src.data(), {16, 16}, 16, {0, 0, 16, 16}, dst.data(), 16, {16, 16}, 0, 1, IPPI_INTER_LINEAR, ippStsResizeFactorErr},
        {"NaN factor", src.data(), {16, 16}, 16, {0, 0, 16, 16}, dst.data(), 16, {16, 16}, 1, std::nan(""), IPPI_INTER_LINEAR, ippStsResizeFactorErr},
        {"other interpolation", src.data(), {16, 16}, 16, {0, 0, 16, 16}, dst.data(), 16, {16, 16}, 1, 1, 4, ippStsInterpolationErr},
        {"ROI outside the image", src.data(), {16, 16}, 16, {16, 0, 4, 4}, dst.data(), 16, {16, 16}, 1, 1, IPPI_INTER_LINEAR, ippStsResizeNoOperationErr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ippiResize_8u_C1R(c.src, c.srcSize, c.srcStep, c.roi, c.dst, c.dstStep, c.dstSize, c.fx, c.fy,
                                    c.interpolation),
                  c.want)
            << c.what;
        for (Ipp8u b : dst) ASSERT_EQ(b, 0xEE) << c.what;
    }
}

}  // namespace
