// The decoder's bytes against the reference scan (testing/reference_scan.h)
// and the plain forms of the conversions, exactly: over camera pictures at
// the bridge's sizes and qualities, other Huffman tables, the default
// tables, grey pictures, damaged and cut frames, and random tables with
// random data. Any faster way of decoding must keep every byte.
#include <algorithm>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "decoder_fixture.h"
#include "jpeg_internal.h"
#include "reference_scan.h"

namespace {

using bridge_frames::EncodeOptions;
using bridge_frames::MakeBridgeFrame;
using bridge_frames::MakePicture;
using bridge_frames::Pattern;
using mjpg_test::Bytes;
using mjpg_test::Decoder;

// What the planes hold before a scan, so that a block written where the
// reference leaves the plane alone shows.
constexpr BYTE kStale = 0x5A;

// The part of the planes a scan of the state's geometry may write, and one
// MCU row more.
struct Planes {
    explicit Planes(const JpegDecoderState& s)
        : lumaBytes(std::min<std::size_t>(JPEG_LUMA_PLANE_BYTES, std::size_t{s.Width} * (s.McuRows + 1) * 8)),
          chromaBytes(std::min<std::size_t>(JPEG_CHROMA_PLANE_BYTES, std::size_t{s.Width / 2u} * (s.McuRows + 1) * 8)),
          y(lumaBytes, kStale), cb(chromaBytes, kStale), cr(chromaBytes, kStale)
    {
    }
    std::size_t lumaBytes, chromaBytes;
    Bytes y, cb, cr;
};

// The outputs made the plain way from the reference's planes.
Bytes PlainI420(const Planes& p, ULONG w, ULONG h)
{
    Bytes out(p.y.begin(), p.y.begin() + static_cast<std::ptrdiff_t>(w * h));
    for (const Bytes* chroma : {&p.cb, &p.cr})
        for (ULONG row = 0; row < h; row += 2) {
            const auto at = chroma->begin() + static_cast<std::ptrdiff_t>(row * (w / 2));
            out.insert(out.end(), at, at + static_cast<std::ptrdiff_t>(w / 2));
        }
    return out;
}

Bytes PlainYuy2(const Planes& p, ULONG w, ULONG h)
{
    Bytes out;
    for (ULONG row = 0; row < h; ++row)
        for (ULONG x = 0; x < w; x += 2) {
            const ULONG c = row * (w / 2) + x / 2;
            out.insert(out.end(), {p.y[row * w + x], p.cb[c], p.y[row * w + x + 1], p.cr[c]});
        }
    return out;
}

Bytes PlainRgb24(const Planes& p, ULONG w, ULONG h)
{
    Bytes out(static_cast<std::size_t>(w) * h * 3);
    for (ULONG row = 0; row < h; ++row)
        mjpg::JpegRgb24RowPortable(&p.y[row * w], &p.cb[row * (w / 2)], &p.cr[row * (w / 2)], &out[row * w * 3], w);
    return out;
}

// Scans `length` bytes of `frame` (its header already taken) with both and
// compares the planes, the answer and the error flag; a good frame's three
// output formats are compared too.
void ExpectScanAsReference(Decoder& d, const Bytes& frame, std::size_t length)
{
    d->Input = frame.data();
    d->InputLength = static_cast<ULONG>(length);
    Planes ref(*d.get());
    const int expected = mjpg_reference::DecodeScan(*d.get(), ref.y.data(), ref.cb.data(), ref.cr.data());
    std::memset(d->LumaPlane, kStale, ref.lumaBytes);
    std::memset(d->CbPlane, kStale, ref.chromaBytes);
    std::memset(d->CrPlane, kStale, ref.chromaBytes);
    d->ErrorFlag = FALSE;
    ASSERT_EQ(JpegDecodeScan(d.get()), expected);
    EXPECT_EQ(d->ErrorFlag != FALSE, expected == 0);
    ASSERT_EQ(0, std::memcmp(d->LumaPlane, ref.y.data(), ref.lumaBytes)) << "luma";
    ASSERT_EQ(0, std::memcmp(d->CbPlane, ref.cb.data(), ref.chromaBytes)) << "Cb";
    ASSERT_EQ(0, std::memcmp(d->CrPlane, ref.cr.data(), ref.chromaBytes)) << "Cr";
    if (expected == 0) return;

    const ULONG w = d->PlaneWidth, h = d->PlaneHeight;
    EXPECT_EQ(d.Convert(JPEG_SUBTYPE_I420, w * h + 2 * (w / 2) * (h / 2)), PlainI420(ref, w, h)) << "I420";
    EXPECT_EQ(d.Convert(JPEG_SUBTYPE_YUY2, w * h * 2), PlainYuy2(ref, w, h)) << "YUY2";
    const Bytes rgb = PlainRgb24(ref, w, h);
    EXPECT_EQ(d.Convert(JPEG_SUBTYPE_RGB24, w * h * 3), rgb) << "RGB24";
    Bytes bottomUp(rgb.size());
    for (ULONG row = 0; row < h; ++row)
        std::copy_n(rgb.begin() + static_cast<std::ptrdiff_t>(row * w * 3), w * 3,
                    bottomUp.begin() + static_cast<std::ptrdiff_t>((h - 1 - row) * w * 3));
    Bytes got(rgb.size());
    d->Output = got.data();
    d->OutputLength = static_cast<ULONG>(got.size());
    EXPECT_EQ(JpegConvertRgb24BottomUp(d.get()), 1);
    EXPECT_EQ(got, bottomUp) << "RGB24 bottom row first";
}

// Guards every fast path of the scan, the transform and the conversions
// against changing a byte of a camera's picture: every size the bridge
// sends, pictures from flat to noise, qualities from coarse (few
// coefficients, long runs) to 100 (large values, long codes).
TEST(MjpgExact, CameraPicturesDecodeAsTheReference)
{
    struct Case {
        int width, height;
        Pattern pattern;
        int quality;
    };
    const Case cases[] = {
        {16, 8, Pattern::Noise, 100},     {48, 20, Pattern::Scene, 75},      {160, 120, Pattern::Gradient, 5},
        {176, 144, Pattern::Noise, 95},   {320, 232, Pattern::Lines, 75},    {320, 240, Pattern::Scene, 100},
        {352, 288, Pattern::Bars, 50},    {640, 472, Pattern::Gradient, 50}, {640, 480, Pattern::Scene, 75},
        {640, 480, Pattern::Scene, 25},   {640, 480, Pattern::Noise, 90},    {640, 488, Pattern::Bars, 30},
        {720, 576, Pattern::Lines, 85},   {1280, 1024, Pattern::Scene, 75},  {1280, 1024, Pattern::Noise, 100},
    };
    Decoder decoder;
    ASSERT_TRUE(decoder.created());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " pattern " +
                     std::to_string(static_cast<int>(c.pattern)) + " q" + std::to_string(c.quality));
        EncodeOptions options;
        options.quality = c.quality;
        const Bytes frame = MakeBridgeFrame(MakePicture(c.width, c.height, c.pattern), options);
        decoder->HuffmanCached = FALSE;
        ASSERT_EQ(decoder.Header(frame), 1);
        ExpectScanAsReference(decoder, frame, frame.size());
    }
}

// The same for the frames that take other paths through the tables: other
// symbols at Annex K's codes, the default tables (no DQT, no DHT), a grey
// picture (luma blocks only).
TEST(MjpgExact, OtherTablesAndGreyDecodeAsTheReference)
{
    const auto picture = MakePicture(320, 240, Pattern::Scene);
    EncodeOptions shuffled;
    shuffled.shuffledHuffman = true;
    EncodeOptions grey;
    grey.components = 1;
    bridge_frames::LayoutOptions bare;
    bare.quantTables = false;
    bare.huffmanTables = false;
    struct Case {
        const char* what;
        Bytes frame;
    };
    const Case cases[] = {
        {"shuffled symbols", MakeBridgeFrame(picture, shuffled)},
        {"default tables", MakeBridgeFrame(picture, {}, bare)},
        {"grey", MakeBridgeFrame(picture, grey)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Decoder decoder;  // its own, so that the default tables are the ones in use
        ASSERT_EQ(decoder.Header(c.frame), 1);
        ExpectScanAsReference(decoder, c.frame, c.frame.size());
    }
}

// Damaged data must fail at the same block, leave the same partial planes
// and raise the same flag: bytes changed at random in the scan data (codes
// no table holds, categories above 11, runs past the block's end, markers),
// and frames cut short anywhere.
TEST(MjpgExact, DamagedFramesFailAsTheReference)
{
    const Bytes good = MakeBridgeFrame(MakePicture(160, 120, Pattern::Scene));
    Decoder decoder;
    ASSERT_EQ(decoder.Header(good), 1);
    std::mt19937 rng(3);
    const std::size_t data = good.size() - JPEG_SCAN_DATA_OFFSET;
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Bytes frame = good;
        const int changes = 1 + round % 4;
        for (int i = 0; i < changes; ++i)
            frame[JPEG_SCAN_DATA_OFFSET + rng() % data] = round % 5 == 0 ? 0xFF : static_cast<BYTE>(rng());
        const std::size_t length = round % 3 == 0 ? JPEG_SCAN_DATA_OFFSET + rng() % data : frame.size();
        ExpectScanAsReference(decoder, frame, length);
    }
}

// Counts for 16 code lengths, at most `slots` codes: a complete code (a
// random tree, every leaf a code), or one with codes missing.
std::vector<std::uint8_t> RandomCounts(std::mt19937& rng, int slots, bool complete)
{
    std::vector<int> leaves = {0};  // their lengths
    const std::size_t wanted = 2 + rng() % static_cast<unsigned>(slots - 1);
    while (leaves.size() < wanted) {
        int& leaf = leaves[rng() % leaves.size()];
        if (leaf == 16) continue;
        ++leaf;
        leaves.push_back(leaf);
    }
    std::vector<std::uint8_t> counts(16, 0);
    for (int length : leaves) ++counts[static_cast<std::size_t>(length - 1)];
    if (!complete)
        for (auto& c : counts) c = static_cast<std::uint8_t>(c > 0 && rng() % 3 == 0 ? c - 1 : c);
    return counts;
}

// Guards the lookups of long and short codes, the fallback past them, and
// every symbol (zero runs without a value, sizes above 11): random tables,
// complete or not, with random scan data, each compared with the reference
// wherever its blocks end.
TEST(MjpgExact, RandomTablesAndDataDecodeAsTheReference)
{
    std::mt19937 rng(5);
    Decoder decoder;
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Mostly tables a picture could have; now and then any symbol.
        const bool anySymbol = round % 8 == 0, complete = round % 4 != 0;
        std::vector<std::uint8_t> dcSymbols(12), acSymbols(162);
        for (auto& s : dcSymbols) s = static_cast<std::uint8_t>(anySymbol ? rng() % 16 : rng() % 12);
        for (auto& s : acSymbols) {
            s = static_cast<std::uint8_t>(anySymbol ? rng() : (rng() % 16) << 4 | rng() % 12);
            if (!anySymbol && rng() % 4 == 0) s &= 0x13;  // short runs and small values, as pictures have
        }
        const Bytes dht = mjpg_test::Concat({mjpg_test::DhtTable(0x00, RandomCounts(rng, 12, complete), dcSymbols),
                                             mjpg_test::DhtTable(0x01, RandomCounts(rng, 12, complete), dcSymbols),
                                             mjpg_test::DhtTable(0x10, RandomCounts(rng, 162, complete), acSymbols),
                                             mjpg_test::DhtTable(0x11, RandomCounts(rng, 162, complete), acSymbols)});
        Bytes entropy(256 + rng() % 6000);
        for (auto& b : entropy) b = static_cast<BYTE>(rng() % 8 == 0 ? (rng() % 2 ? 0x00 : 0xFF) : rng());
        for (std::size_t i = 0; i + 1 < entropy.size(); ++i)
            if (entropy[i] == 0xFF && rng() % 64 != 0) entropy[i + 1] = 0x00;  // mostly stuffed, now and then a marker
        const int width = 16 * (1 + static_cast<int>(rng() % 4)), height = 8 * (1 + static_cast<int>(rng() % 3));
        const Bytes frame = mjpg_test::HandmadeFrame(dht, entropy, width, height);
        decoder->HuffmanCached = FALSE;
        ASSERT_EQ(decoder.Header(frame), 1);
        ExpectScanAsReference(decoder, frame, frame.size());
    }
}

}  // namespace
