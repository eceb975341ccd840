// The decoder against libjpeg-turbo decoding the same bytes (its fast
// integer transform, no fancy upsampling).
#include <cstring>

#include <gtest/gtest.h>

#include "decoder_fixture.h"
#include "jpeg_internal.h"

namespace {

using bridge_frames::EncodeOptions;
using bridge_frames::LayoutOptions;
using bridge_frames::MakeBridgeFrame;
using bridge_frames::MakePicture;
using bridge_frames::Pattern;
using mjpg_test::Bytes;
using mjpg_test::Compare;
using mjpg_test::Decoder;

// Tolerances: both sides run an AAN integer transform on 16-bit values, with
// other constants and rounding (seen: max 1, mean below 0.1). In RGB24 a
// plane step becomes up to 1.772 steps in blue, and the conversions'
// fixed-point factors differ (seen: max 3, mean below 0.3 on noise).
constexpr int kPlaneMaxDiff = 2;
constexpr double kPlaneMeanDiff = 0.2;
constexpr int kRgbMaxDiff = 3;
constexpr double kRgbMeanDiff = 0.35;

struct Case {
    int width;
    int height;
    Pattern pattern;
    int quality;
};

std::string Name(const Case& c)
{
    static const char* names[] = {"gradient", "noise", "bars", "lines", "scene"};
    return std::to_string(c.width) + "x" + std::to_string(c.height) + " " + names[static_cast<int>(c.pattern)] +
           " q" + std::to_string(c.quality);
}

// The sizes the bridge sends (including its short and long frames) and
// pictures that stress different parts: smooth areas, edges, noise that
// needs long codes and the tree, distinct rows.
const Case kCases[] = {
    {320, 240, Pattern::Scene, 75},   {320, 232, Pattern::Lines, 75},    {640, 472, Pattern::Gradient, 50},
    {640, 480, Pattern::Bars, 90},    {640, 488, Pattern::Scene, 30},    {720, 576, Pattern::Noise, 75},
    {1280, 1024, Pattern::Scene, 75}, {176, 144, Pattern::Noise, 95},    {160, 120, Pattern::Gradient, 25},
    {352, 288, Pattern::Lines, 60},
};

// Guards against faults anywhere in header, Huffman, block, transform or
// placement: the planes must match libjpeg's raw planes of the same bytes.
TEST(MjpgDecode, PlanesMatchLibjpeg)
{
    Decoder decoder;
    ASSERT_TRUE(decoder.created());
    for (const Case& c : kCases) {
        SCOPED_TRACE(Name(c));
        EncodeOptions options;
        options.quality = c.quality;
        const Bytes frame = MakeBridgeFrame(MakePicture(c.width, c.height, c.pattern), options);
        // Each frame brings its own tables: let its DHT be read.
        decoder->HuffmanCached = FALSE;
        ASSERT_TRUE(decoder.Decode(frame));
        EXPECT_EQ(decoder->PlaneWidth, c.width);
        EXPECT_EQ(decoder->PlaneHeight, c.height);
        const bridge_frames::Planes ref = bridge_frames::ReferencePlanes(frame);
        for (auto [name, ours, theirs] : {std::tuple{"Y", decoder.Y(), ref.y}, std::tuple{"Cb", decoder.Cb(), ref.cb},
                                          std::tuple{"Cr", decoder.Cr(), ref.cr}}) {
            const auto d = Compare(ours, theirs);
            EXPECT_LE(d.max, kPlaneMaxDiff) << name;
            EXPECT_LE(d.mean, kPlaneMeanDiff) << name;
        }
    }
}

// Guards against wrong colour equations, channel order, chroma pairing or
// row order in RGB24: B G R bytes, top row first, as libjpeg gives them.
TEST(MjpgDecode, Rgb24MatchesLibjpeg)
{
    Decoder decoder;
    for (const Case& c : {kCases[0], kCases[3], kCases[5], kCases[6]}) {
        SCOPED_TRACE(Name(c));
        EncodeOptions options;
        options.quality = c.quality;
        const Bytes frame = MakeBridgeFrame(MakePicture(c.width, c.height, c.pattern), options);
        decoder->HuffmanCached = FALSE;
        ASSERT_TRUE(decoder.Decode(frame));
        const Bytes rgb = decoder.Convert(JPEG_SUBTYPE_RGB24, static_cast<std::size_t>(c.width) * c.height * 3);
        const auto d = Compare(rgb, bridge_frames::ReferenceBgr(frame));
        EXPECT_LE(d.max, kRgbMaxDiff);
        EXPECT_LE(d.mean, kRgbMeanDiff);
    }
}

// Guards against layout faults in I420 (plane order, even chroma rows) and
// YUY2 (byte order Y0 Cb Y1 Cr): both built from libjpeg's planes.
TEST(MjpgDecode, I420AndYuy2MatchLibjpegPlanes)
{
    Decoder decoder;
    const int w = 640, h = 480;
    const Bytes frame = MakeBridgeFrame(MakePicture(w, h, Pattern::Bars));
    ASSERT_TRUE(decoder.Decode(frame));
    const bridge_frames::Planes ref = bridge_frames::ReferencePlanes(frame);

    Bytes i420 = ref.y;
    for (const Bytes* chroma : {&ref.cb, &ref.cr})
        for (int row = 0; row < h; row += 2)
            i420.insert(i420.end(), chroma->begin() + row * (w / 2), chroma->begin() + (row + 1) * (w / 2));
    const auto di420 = Compare(decoder.Convert(JPEG_SUBTYPE_I420, static_cast<std::size_t>(w) * h * 3 / 2), i420);
    EXPECT_LE(di420.max, kPlaneMaxDiff);
    EXPECT_LE(di420.mean, kPlaneMeanDiff);

    Bytes yuy2;
    for (int row = 0; row < h; ++row)
        for (int x = 0; x < w; x += 2) {
            const std::size_t at = static_cast<std::size_t>(row) * w + static_cast<std::size_t>(x);
            const std::size_t chroma = static_cast<std::size_t>(row) * (w / 2) + static_cast<std::size_t>(x / 2);
            yuy2.insert(yuy2.end(), {ref.y[at], ref.cb[chroma], ref.y[at + 1], ref.cr[chroma]});
        }
    const auto dyuy2 = Compare(decoder.Convert(JPEG_SUBTYPE_YUY2, static_cast<std::size_t>(w) * h * 2), yuy2);
    EXPECT_LE(dyuy2.max, kPlaneMaxDiff);
    EXPECT_LE(dyuy2.mean, kPlaneMeanDiff);
}

// The bridge's quantisation tables in natural order (Annex K x 15/8, one
// exception), as libjpeg needs them to code a frame that relies on them.
std::vector<std::uint8_t> DefaultQuantNatural(int slot)
{
    std::vector<std::uint8_t> table(64);
    for (int k = 0; k < 64; ++k) table[mjpg::kNaturalOrder[k]] = mjpg::kDefaultQuantZigZag[slot][k];
    return table;
}

// Guards against wrong default tables: a frame without DQT and DHT, coded
// with the bridge's defaults, decodes as libjpeg decodes the same frame
// with those tables written out.
TEST(MjpgDecode, FrameWithoutTablesUsesTheDefaults)
{
    const auto luma = DefaultQuantNatural(0), chroma = DefaultQuantNatural(1);
    EncodeOptions options;
    options.quantNatural[0] = luma.data();
    options.quantNatural[1] = chroma.data();
    const auto parsed = bridge_frames::ParseJpeg(bridge_frames::EncodeJpeg(MakePicture(640, 480, Pattern::Scene), options));
    const Bytes withTables = bridge_frames::BridgeLayout(parsed);
    LayoutOptions bare;
    bare.quantTables = false;
    bare.huffmanTables = false;
    const Bytes withoutTables = bridge_frames::BridgeLayout(parsed, bare);

    // The default DHT is Annex K's, byte for byte as libjpeg writes it.
    const Bytes body = bridge_frames::HuffmanBody(parsed);
    ASSERT_EQ(body.size(), 0x01A2u - 2);
    EXPECT_EQ(0, std::memcmp(body.data(), mjpg::kDefaultDhtSegment + 2, body.size()));

    Decoder decoder;
    ASSERT_TRUE(decoder.Decode(withoutTables));
    const bridge_frames::Planes ref = bridge_frames::ReferencePlanes(withTables);
    EXPECT_LE(Compare(decoder.Y(), ref.y).max, kPlaneMaxDiff);
    EXPECT_LE(Compare(decoder.Cb(), ref.cb).max, kPlaneMaxDiff);
    EXPECT_LE(Compare(decoder.Cr(), ref.cr).max, kPlaneMaxDiff);
}

// The values the bridge's default quantisation tables must hold (zig-zag order).
TEST(MjpgDecode, DefaultQuantisationValues)
{
    const int firstLuma[8] = {30, 21, 23, 26, 23, 19, 30, 26};
    for (int k = 0; k < 8; ++k) EXPECT_EQ(mjpg::kDefaultQuantZigZag[0][k], firstLuma[k]) << k;
    EXPECT_EQ(mjpg::kDefaultQuantZigZag[1][12], 104);
    for (int k = 14; k < 64; ++k) EXPECT_EQ(mjpg::kDefaultQuantZigZag[1][k], 186) << k;
}

// Guards against grey frames taking chroma from stale planes: with one
// component the chroma planes are neutral.
TEST(MjpgDecode, GreyFrameHasNeutralChroma)
{
    Decoder decoder;
    // Stale colour in the planes from an earlier frame.
    ASSERT_TRUE(decoder.Decode(MakeBridgeFrame(MakePicture(320, 240, Pattern::Bars))));
    EncodeOptions grey;
    grey.components = 1;
    const Bytes frame = MakeBridgeFrame(MakePicture(320, 240, Pattern::Scene), grey);
    decoder->HuffmanCached = FALSE;
    ASSERT_EQ(decoder.Header(frame), 1);
    JpegDecodeScan(decoder.get());  // the bridge never sends grey; only the chroma matters here
    EXPECT_EQ(decoder->Components, 1);
    for (const Bytes& chroma : {decoder.Cb(), decoder.Cr()})
        for (std::uint8_t b : chroma) ASSERT_EQ(b, 0x80);
}

// The frame pipeline passes the raw buffer's whole size, not the bytes
// received: whatever follows the frame must not count as damage, and a
// frame whose data stops without EOI at the end of the input still decodes.
TEST(MjpgDecode, BytesAfterTheFrameAreNotDamage)
{
    const Bytes frame = MakeBridgeFrame(MakePicture(320, 240, Pattern::Scene));
    Bytes inBuffer = frame;
    inBuffer.resize(frame.size() + 8192, 0xA5);
    Decoder decoder;
    decoder->ErrorFlag = FALSE;
    ASSERT_TRUE(decoder.Decode(inBuffer));
    EXPECT_FALSE(decoder->ErrorFlag);
    const Bytes first = decoder.Y();
    ASSERT_TRUE(decoder.Decode(frame, frame.size() - 2));  // without its EOI
    EXPECT_EQ(decoder.Y(), first);
}

// Guards against damaged frames passing as good ones (the pipeline drops a
// frame only when told), and against reads past the tables or the input:
// each frame here fails its scan and sets the error flag, and a good frame
// decodes right after it.
TEST(MjpgDecode, DamagedFramesAreReported)
{
    using mjpg_test::DhtTable;
    using mjpg_test::HandmadeFrame;
    const Bytes good = MakeBridgeFrame(MakePicture(320, 240, Pattern::Scene));
    const std::size_t half = 640 + (good.size() - 640) / 2;
    Bytes cutByMarker(good.begin(), good.begin() + static_cast<long>(half));
    cutByMarker.insert(cutByMarker.end(), {0xFF, 0xD9});
    Bytes allOnes;
    for (int i = 0; i < 32; ++i) allOnes.insert(allOnes.end(), {0xFF, 0x00});

    struct Row {
        const char* what;
        Bytes frame;
        std::size_t length;
    };
    const Row rows[] = {
        {"DC magnitude category 15", HandmadeFrame(DhtTable(0x00, {2}, {15, 0}), Bytes(32, 0)), SIZE_MAX},
        {"AC magnitude category 12",
         HandmadeFrame(mjpg_test::Concat({DhtTable(0x00, {1}, {0}), DhtTable(0x10, {1}, {0x0C})}), Bytes(32, 0)),
         SIZE_MAX},
        {"a code no table holds (all one bits)", HandmadeFrame({}, allOnes), SIZE_MAX},
        {"data cut short by a marker", cutByMarker, SIZE_MAX},
        {"data cut short by the input length", good, half},
    };
    Decoder decoder;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        decoder->HuffmanCached = FALSE;
        decoder->ErrorFlag = FALSE;
        ASSERT_EQ(decoder.Header(row.frame, row.length), 1);
        EXPECT_EQ(JpegDecodeScan(decoder.get()), 0);
        EXPECT_TRUE(decoder->ErrorFlag);
        decoder->HuffmanCached = FALSE;
        decoder->ErrorFlag = FALSE;
        EXPECT_TRUE(decoder.Decode(good));
        EXPECT_FALSE(decoder->ErrorFlag);
    }
}

}  // namespace
