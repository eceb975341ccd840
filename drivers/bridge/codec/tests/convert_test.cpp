// FlashCamLink's converters: values worked by hand, chroma pairing,
// orientation and crop, agreement between the two, and a stored picture
// decoded and converted as the camera reader does it.
#include <random>
#include <gtest/gtest.h>

#include "bridgecodec/FlashConvert.h"
#include "codec_test_util.h"

namespace codectest {
namespace {

// Planes as the decoder lays them out: rows `width` bytes, U in the U plane's
// even rows, V in the V plane's odd rows.
struct TestPlanes {
    int width;
    int height;
    std::vector<BYTE> y, u, v;
    std::vector<BYTE*> yRows, uRows, vRows;

    TestPlanes(int w, int h, BYTE fill = 0)
        : width(w), height(h), y(w * h, fill), u(w * h, fill), v(w * h, fill)
    {
        for (int r = 0; r < h; ++r) {
            yRows.push_back(&y[r * w]);
            uRows.push_back(&u[r * w]);
            vRows.push_back(&v[r * w]);
        }
    }
    CodecPlaneSet Set() { return {yRows.data(), uRows.data(), vRows.data()}; }
    // The U sample of the row pair holding row r, and its V sample.
    BYTE& U(int r, int x) { return uRows[r & ~1][x / 2]; }
    BYTE& V(int r, int x) { return vRows[r | 1][x / 2]; }
};

std::vector<int> Pixel(const BYTE* p) { return {p[0], p[1], p[2]}; }

struct HandCase {
    const char* what;
    BYTE y, u, v;
    int b, g, r;
};

void PrintTo(const HandCase& c, std::ostream* os) { *os << c.what; }

class ConverterValues : public testing::TestWithParam<HandCase> {};

// Each colour through the equation, the planar converter and the interleaved one.
TEST_P(ConverterValues, BothConvertersGiveTheHandWorkedPixel)
{
    const HandCase& c = GetParam();
    const std::vector<int> expected = {c.b, c.g, c.r};
    const FlashBgr direct = FlashYuvToBgr(c.y, c.u, c.v);
    EXPECT_EQ((std::vector<int>{direct.b, direct.g, direct.r}), expected);

    TestPlanes planes(8, 2);
    std::fill(planes.y.begin(), planes.y.end(), c.y);
    std::fill(planes.u.begin(), planes.u.end(), c.u);
    std::fill(planes.v.begin(), planes.v.end(), c.v);
    std::vector<BYTE> planar(8 * 2 * 3);
    ConvertYuv420ToRgb24(planes.Set(), planar.data(), 8, 2, -8);

    std::vector<BYTE> yuy2;
    for (int i = 0; i < 8; ++i) yuy2.insert(yuy2.end(), {c.y, c.u, c.y, c.v});
    std::vector<BYTE> interleaved(8 * 2 * 3);
    ConvertYuy2ToRgb24(yuy2.data(), interleaved.data() + 8 * 3, 32, 16, -6 * 8);

    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(Pixel(&planar[3 * i]), expected) << "planar pixel " << i;
        EXPECT_EQ(Pixel(&interleaved[3 * i]), expected) << "interleaved pixel " << i;
    }
}

// Y' = (Y × 149) >> 7; B = Y' + ((U × 129) >> 6) − 277; R = Y' + ((V × 204) >> 7) − 223;
// G = Y' − ((U × 50) >> 7) + 136 − ((V × 104) >> 7); clamped.
INSTANTIATE_TEST_SUITE_P(Colours, ConverterValues,
                         testing::Values(
                             // 18 + 258 − 277 = −1 → 0; 18 + 204 − 223 = −1 → 0; 18 − 50 + 136 − 104 = 0
                             HandCase{"black", 16, 128, 128, 0, 0, 0},
                             // Y' 273: 273 + 258 − 277 = 254; 273 − 50 + 136 − 104 = 255; 273 + 204 − 223 = 254
                             HandCase{"white", 235, 128, 128, 254, 255, 254},
                             // Y' 0: B −277 → 0, G 136, R −223 → 0
                             HandCase{"zeros", 0, 0, 0, 0, 136, 0},
                             // Y' 296: 296 + 513 − 277 → 255; 296 − 99 + 136 − 207 = 126; 296 + 406 − 223 → 255
                             HandCase{"ones", 255, 255, 255, 255, 126, 255},
                             // Y' 94: 94 + 181 − 277 = −2 → 0; 94 − 35 + 136 − 195 = 0; 94 + 382 − 223 = 253
                             HandCase{"red", 81, 90, 240, 0, 0, 253},
                             // Y' 47: 47 + 483 − 277 = 253; 47 − 93 + 136 − 89 = 1; 47 + 175 − 223 = −1 → 0
                             HandCase{"blue", 41, 240, 110, 253, 1, 0}),
                         [](const testing::TestParamInfo<HandCase>& info) { return info.param.what; });

// A pair of rows takes U from the U plane's row r and V from the V plane's row
// r + 1, one sample per two pixels; the planes' other rows hold nothing.
TEST(PlanarConverter, ChromaComesFromTheRowPairsOwnRows)
{
    TestPlanes planes(16, 2, 0x33);  // 0x33 stands where no sample is
    for (int x = 0; x < 16; ++x) {
        planes.y[x] = static_cast<BYTE>(40 + 10 * x);
        planes.y[16 + x] = static_cast<BYTE>(200 - 9 * x);
    }
    for (int i = 0; i < 8; ++i) {
        planes.uRows[0][i] = static_cast<BYTE>(60 + 20 * i);
        planes.vRows[1][i] = static_cast<BYTE>(220 - 20 * i);
    }
    std::vector<BYTE> out(16 * 2 * 3);
    ConvertYuv420ToRgb24(planes.Set(), out.data(), 16, 2, 16);  // top-down
    for (int r = 0; r < 2; ++r) {
        for (int x = 0; x < 16; ++x) {
            const FlashBgr e = FlashYuvToBgr(planes.yRows[r][x], planes.uRows[0][x / 2], planes.vRows[1][x / 2]);
            EXPECT_EQ(Pixel(&out[3 * (16 * r + x)]), (std::vector<int>{e.b, e.g, e.r})) << "row " << r << " x " << x;
        }
    }
}

// A 336-wide picture converted 320 wide: the columns past 320 (a marker
// colour here) never show, and bottom-up puts the top row in the last 960
// bytes; top-down puts it first. The buffer is exactly 320 × 240 × 3.
TEST(PlanarConverter, OrientationAndCropOfA336WidePicture)
{
    TestPlanes planes(336, 240, 128);
    for (int r = 0; r < 240; ++r) {
        for (int x = 0; x < 336; ++x) planes.yRows[r][x] = x >= 320 ? 255 : r == 0 ? 235 : 16;
        for (int i = 160; i < 168; ++i) planes.uRows[r][i] = planes.vRows[r][i] = 255;
    }
    const std::vector<int> white = {254, 255, 254};
    const std::vector<int> black = {0, 0, 0};
    for (LONG direction : {-320, 320}) {
        std::unique_ptr<BYTE[]> out(new BYTE[320 * 240 * 3]);
        ConvertYuv420ToRgb24(planes.Set(), out.get(), 320, 240, direction);
        const int topRow = direction < 0 ? 239 : 0;
        for (int row = 0; row < 240; ++row) {
            for (int x = 0; x < 320; ++x) {
                ASSERT_EQ(Pixel(&out[3 * (320 * row + x)]), row == topRow ? white : black)
                    << "direction " << direction << " output row " << row << " x " << x;
            }
        }
    }
}

// The same samples as 4:2:0 planes and as interleaved 4:2:2 rows give equal pixels.
TEST(Converters, PlanarAndInterleavedAgree)
{
    const int w = 64;
    const int h = 8;
    TestPlanes planes(w, h);
    std::mt19937 rng(21);
    for (auto* plane : {&planes.y, &planes.u, &planes.v}) {
        for (BYTE& b : *plane) b = static_cast<BYTE>(rng());
    }
    std::vector<BYTE> yuy2;
    for (int r = 0; r < h; ++r) {
        for (int x = 0; x < w; x += 2) yuy2.insert(yuy2.end(), {planes.yRows[r][x], planes.U(r, x), planes.yRows[r][x + 1], planes.V(r, x)});
    }
    std::vector<BYTE> planar(w * h * 3);
    std::vector<BYTE> interleaved(w * h * 3);
    ConvertYuv420ToRgb24(planes.Set(), planar.data(), w, h, -w);
    ConvertYuy2ToRgb24(yuy2.data(), interleaved.data() + 3 * w * (h - 1), 2 * w * h, 2 * w, -6 * w);
    EXPECT_EQ(planar, interleaved);
}

// The interleaved converter stops when the bytes given are used up and adds
// the destination skip after each row.
TEST(InterleavedConverter, StopsAfterTotalBytesAndSkipsBetweenRows)
{
    std::vector<BYTE> yuy2(2 * 8 * 4, 128);
    for (int r = 0; r < 4; ++r) yuy2[r * 16] = static_cast<BYTE>(16 + 73 * r);  // Y0 of each row
    std::vector<BYTE> out(24 * 4 + 24 * 3, 0x77);  // rows of 24 bytes with 24-byte gaps
    ConvertYuy2ToRgb24(yuy2.data(), out.data(), 16 * 3, 16, 24);
    for (int r = 0; r < 3; ++r) {
        const FlashBgr e = FlashYuvToBgr(static_cast<BYTE>(16 + 73 * r), 128, 128);
        EXPECT_EQ(Pixel(&out[48 * r]), (std::vector<int>{e.b, e.g, e.r})) << "row " << r;
        EXPECT_EQ(out[48 * r + 24], 0x77) << "gap after row " << r;
    }
    EXPECT_TRUE(std::all_of(out.begin() + 48 * 3, out.end(), [](BYTE b) { return b == 0x77; }));
}

// A stored 336 × 240 picture decoded with the flash framing and converted
// 320 wide, bottom-up, as the camera reader hands it out.
TEST(Converters, StoredPictureDecodesAndConverts)
{
    const Geometry g{336, 240, 1, 4};
    std::mt19937 rng(33);
    const ModeMix mix{{1, 2, 1, 3}, 0.1};
    const Picture zero = Picture::Zero(g);
    const ModePlan plan = RandomModes(g, mix, rng);
    const Picture target = MakePicture(g, zero, plan, mix, rng);
    EncodeOptions options{Framing::Flash};
    options.zeroBeforeBandPercent = 30;
    const Encoded stored = Encode(g, target, zero, plan, options);

    CSequenceRealCoDec decoder;
    ASSERT_TRUE(decoder.Init(336, 240, 24, 1, 4, CodecFraming::Flash));
    ASSERT_EQ(DecodeExact(decoder, stored.bytes), 1);
    std::unique_ptr<BYTE[]> out(new BYTE[320 * 240 * 3]);
    ConvertYuv420ToRgb24(decoder.DecodedPicture(), out.get(), 320, 240, -320);
    for (int r = 0; r < 240; ++r) {
        for (int x = 0; x < 320; ++x) {
            const FlashBgr e = FlashYuvToBgr(target.Y(r)[x], target.C(r & ~1)[x / 2], target.C(r | 1)[x / 2]);
            ASSERT_EQ(Pixel(&out[3 * (320 * (239 - r) + x)]), (std::vector<int>{e.b, e.g, e.r}))
                << "row " << r << " x " << x;
        }
    }
}

}  // namespace
}  // namespace codectest

namespace codectest {
namespace {

// Runs `convert` on every kernel this processor has and expects the scalar
// kernel's bytes from each; then goes back to the widest.
template <typename Convert>
void EachKernelGivesTheScalarBytes(Convert convert)
{
    ASSERT_TRUE(UseFlashKernel(FlashKernel::Scalar));
    const std::vector<BYTE> scalar = convert();
    for (FlashKernel kernel : {FlashKernel::Sse2, FlashKernel::Avx2}) {
        if (!UseFlashKernel(kernel)) continue;
        const std::vector<BYTE> vector = convert();
        ASSERT_EQ(vector.size(), scalar.size());
        for (size_t i = 0; i < scalar.size(); ++i)
            ASSERT_EQ(vector[i], scalar[i]) << FlashKernelName() << " byte " << i;
    }
    UseFlashKernel(BestFlashKernel());
}

// Every chroma pair with lumas across the range, and widths that leave
// every remainder of the 16- and 32-pixel steps; both directions.
TEST(Converters, VectorKernelsGiveTheScalarBytes)
{
    std::mt19937 rng(26);
    struct Size {
        int planeWidth, width, height;
    };
    for (const Size s : {Size{512, 512, 256}, Size{8, 8, 2}, Size{24, 24, 4}, Size{40, 40, 2}, Size{56, 56, 6},
                         Size{336, 320, 8}, Size{640, 640, 4}, Size{672, 640, 2}}) {
        TestPlanes planes(s.planeWidth, s.height);
        if (s.width == 512) {
            // 256 x 128 chroma pairs: every (U, V) once.
            for (int r = 0; r < s.height; ++r)
                for (int x = 0; x < s.planeWidth; ++x) {
                    planes.yRows[r][x] = static_cast<BYTE>(x * 5 + r * 3);
                    const int pair = (r / 2) * 256 + x / 2;
                    planes.U(r, x) = static_cast<BYTE>(pair);
                    planes.V(r, x) = static_cast<BYTE>(pair >> 8);
                }
        } else {
            for (auto* plane : {&planes.y, &planes.u, &planes.v})
                for (BYTE& b : *plane) b = static_cast<BYTE>(rng());
        }
        SCOPED_TRACE(testing::Message() << s.planeWidth << " " << s.width << "x" << s.height);
        for (LONG direction : {-s.width, s.width}) {
            EachKernelGivesTheScalarBytes([&] {
                std::vector<BYTE> out(3 * s.width * s.height, 0x5A);
                ConvertYuv420ToRgb24(planes.Set(), out.data(), s.width, s.height, direction);
                return out;
            });
        }
        // The same samples interleaved, rows of the plane width; the last
        // row cut short by the total.
        std::vector<BYTE> yuy2;
        for (int r = 0; r < s.height; ++r)
            for (int x = 0; x < s.planeWidth; x += 2)
                yuy2.insert(yuy2.end(), {planes.yRows[r][x], planes.U(r, x), planes.yRows[r][x + 1], planes.V(r, x)});
        for (ULONG total : {static_cast<ULONG>(yuy2.size()), static_cast<ULONG>(yuy2.size() - 8 * (s.planeWidth / 8))}) {
            EachKernelGivesTheScalarBytes([&] {
                std::vector<BYTE> out((3 * s.planeWidth + 16) * s.height, 0x5A);
                ConvertYuy2ToRgb24(yuy2.data(), out.data(), total, 2 * s.planeWidth, 16);
                return out;
            });
        }
    }
}

}  // namespace
}  // namespace codectest
