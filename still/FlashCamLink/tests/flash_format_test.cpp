// The flash directory, the picture headers and the pictures as FlashCamLink
// reads them, on images built in the test: which records stand, what the
// headers say, the record handed to the host, and pictures decoded from
// every stored kind into bottom-up BGR.
#include "FlashFormat.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridgecodec/FlashConvert.h"
#include "devices/lumacord_encoder.h"
#include "devices/flash_image.h"
#include "flashcam_testing.h"

namespace {

using flashcam_testing::ExpectedBgr;

// Builds a flash image whose directory holds the given records after `leadingFill` bytes of fill,
// by handing each record to the builder in order. The two directory tests that parse an image
// start from it and then patch single bytes where they need a layout the builder does not give.
std::vector<BYTE> Directory(int leadingFill, const std::vector<devices::FlashRecord>& records)
{
    devices::FlashImageBuilder b(leadingFill);
    for (const devices::FlashRecord& r : records) b.AddRecord(r);
    return b.Build();
}

// Each case parses a whole image and compares how the parse ended, how many items stand, and
// whether a diagnostic was written. The limits are probed from both sides: with the image at 1024,
// audio at 2024 is refused and 2025 is accepted. A bad record ends the list, so the good record
// after the one at 5000 (audio only 500 further on) is not counted.
TEST(FlashDirectory, RecordsStandUntilTheFirstBadOne)
{
    // Passes every limit the cases probe: audio 3000 lies beyond 1024 + 1000 = 2024, and the next
    // image at 5000 lies beyond the audio.
    const devices::FlashRecord good{0x01, 1024, 3000, 5000};
    struct Case {
        const char* name;
        int leadingFill;
        std::vector<devices::FlashRecord> records;
        std::size_t items;
        DirectoryEnd end;
    } const cases[] = {
        {"no fill", 0, {good, good}, 2, DirectoryEnd::Complete},
        {"three 0xFF first", 3, {good}, 1, DirectoryEnd::Complete},
        {"all 0xFF", 0, {}, 0, DirectoryEnd::Complete},
        {"audio = image + 1000", 0, {{1, 1024, 2024, 3000}}, 0, DirectoryEnd::BadRecord},
        {"audio = image + 1001", 0, {{1, 1024, 2025, 3000}}, 1, DirectoryEnd::Complete},
        {"next < image + 1000", 0, {{1, 1024, 3000, 2023}}, 0, DirectoryEnd::BadRecord},
        {"next < audio", 0, {{1, 1024, 3000, 2999}}, 0, DirectoryEnd::BadRecord},
        {"no clip", 0, {{1, 1024, 3000, 0x3FFFFF}}, 1, DirectoryEnd::Complete},
        {"empty clip", 0, {{1, 1024, 3000, 3000}}, 1, DirectoryEnd::Complete},
        {"image past 2 MiB", 0, {{1, 0x200001, 0x201000, 0x3FFFFF}}, 0, DirectoryEnd::BadRecord},
        {"audio past 2 MiB", 0, {{1, 0x100000, 0x200001, 0x3FFFFF}}, 0, DirectoryEnd::BadRecord},
        {"bad record in the middle", 0, {good, {1, 5000, 5500, 9000}, good}, 1, DirectoryEnd::BadRecord},
        // A last record that starts at 1020 runs 6 bytes past the directory.
        {"record at 1020", 1020, {good}, 1, DirectoryEnd::Complete},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fill is held to 1000 for the case that asks for 1020; the image built for that case
        // is thrown away just below and replaced by hand.
        std::vector<BYTE> image = Directory(std::min(c.leadingFill, 1000), c.records);
        if (c.leadingFill > 1000) {
            // Put the record by hand: the builder keeps records inside 1024.
            image.assign(1100, 0xFF);
            // A record is ten bytes: the byte 0x01, then image, audio and next offset, three bytes
            // each with the low byte first. 0xB8, 0x0B, 0x00 is thus 0x000BB8 = 3000. The image of
            // 1100 bytes leaves room for the record's end at 1029.
            image[1020] = 0x01;
            image[1021] = 0x00;
            image[1022] = 0x04;
            image[1023] = 0x00;  // 1024
            image[1024] = 0xB8;
            image[1025] = 0x0B;
            image[1026] = 0x00;  // 3000
            image[1027] = 0x88;
            image[1028] = 0x13;
            image[1029] = 0x00;  // 5000
        }
        std::vector<FlashDirectoryItem> items;
        std::string diagnostic;
        EXPECT_EQ(ParseDirectory(image.data(), image.size(), false, items, &diagnostic), c.end);
        ASSERT_EQ(items.size(), c.items);
        // Only the first item is compared, which works because the first record is a sound one in
        // every case that expects items.
        if (!items.empty()) {
            EXPECT_EQ(items[0].imageOffset, c.records.empty() ? 0u : c.records[0].image);
            EXPECT_EQ(items[0].nextImageOffset, c.records.empty() ? 0u : c.records[0].next);
        }
        EXPECT_EQ(diagnostic.empty(), c.end != DirectoryEnd::BadRecord);
    }
}

// Fifteen bytes hold the first ten-byte record and half of the second. The third argument decides
// what the cut means: false asks for more bytes and leaves the list empty, true accepts the one
// whole record as the complete list.
TEST(FlashDirectory, RecordPastTheBytesGivenWaitsUnlessFinal)
{
    std::vector<BYTE> image = Directory(0, {{1, 1024, 3000, 5000}, {1, 5000, 7000, 0x3FFFFF}});
    std::vector<FlashDirectoryItem> items;
    EXPECT_EQ(ParseDirectory(image.data(), 15, false, items), DirectoryEnd::NeedMore);
    EXPECT_TRUE(items.empty()) << "nothing is kept from a read that needs more";
    EXPECT_EQ(ParseDirectory(image.data(), 15, true, items), DirectoryEnd::Complete);
    EXPECT_EQ(items.size(), 1u) << "final: the record cut off ends the list";
    items.clear();
    EXPECT_EQ(ParseDirectory(image.data(), 0, false, items), DirectoryEnd::NeedMore);
    // Offsets are 24 bits masked to 22.
    image[1] = 0x00;
    image[2] = 0x04;
    // The three bytes now read 0xC00400; masking with 0x3FFFFF drops the two top bits and leaves
    // 0x000400 = 1024.
    image[3] = 0xC0;
    items.clear();
    ParseDirectory(image.data(), image.size(), false, items);
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items[0].imageOffset, 1024u);
}

TEST(FlashDirectory, RejectionsTellTheirNumbers)
{
    // The texts are matched to the letter because the camera tests look for the same messages in
    // the debug output; a change of wording has to be made there too.
    EXPECT_STREQ(flashInfo::EbadItemData(1024, 2024, 3000).what(),
                 "EX - Internal error: image offset is 1024 audio offset is 2024 next image offset is 3000");
    EXPECT_STREQ(flashInfo::EbadImgData(352, 288).what(), "EX - Internal error: width is 352 height is 288");
}

// Width and height are accepted as a pair: 320 x 480 and 640 x 240 are refused although each
// number occurs in an accepted size.
TEST(PictureHeader, OnlyTheFourStoredSizesAreRead)
{
    struct Case {
        int width, height;
        bool accepted;
    } const cases[] = {{320, 240, true},  {336, 240, true},  {640, 480, true},  {672, 480, true},
                       {352, 288, false}, {320, 480, false}, {640, 240, false}, {0, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        const auto h = devices::FlashPictureHeader(true, 32, c.width, c.height);
        if (!c.accepted) {
            // A refused header throws, so there are no fields to compare and the case ends here.
            EXPECT_THROW(ReadPictureHeader(h.data()), flashInfo::EbadImgData);
            continue;
        }
        const PictureHeaderInfo info = ReadPictureHeader(h.data());
        EXPECT_EQ(info.compressed, 1);
        EXPECT_EQ(info.formatCode, 32);
        EXPECT_EQ(info.storedWidth, c.width);
        EXPECT_EQ(info.height, c.height);
    }
    auto h = devices::FlashPictureHeader(false, 3, 320, 240);
    h[6] |= 0x80;  // bit 7 means nothing
    const PictureHeaderInfo info = ReadPictureHeader(h.data());
    EXPECT_EQ(info.compressed, 0);
    EXPECT_EQ(info.formatCode, 3);
}

// The record is checked byte by byte at fixed offsets and not through its members, so a reordered
// field or added padding fails the test even where the members hold the right values. Stored
// widths 336 and 672 must be reported as 320 and 640, and the image size follows the reported
// width: 320 * 240 * 3 = 230400.
TEST(PictureParamsRecord, FilledAsTheHostReadsIt)
{
    struct Case {
        int storedWidth, height;
        std::uint32_t clip;
        LONG width;
        DWORD image;
    } const cases[] = {{336, 240, 8000, 320, 230400}, {320, 240, 0, 320, 230400}, {672, 480, 123, 640, 921600},
                       {640, 480, 0, 640, 921600}};
    for (const Case& c : cases) {
        PictureParams p;
        // Filling with a nonzero pattern first makes a field that is left unwritten show up, above
        // all those expected to be zero.
        std::memset(&p, 0xCC, sizeof p);
        // The header's initializer takes height before stored width, the reverse of the order in
        // `Case`; all are integers, so a swap would still compile.
        FillPictureParams({1, 32, c.height, c.storedWidth}, c.clip, &p);
        const BYTE* raw = reinterpret_cast<const BYTE*>(&p);
        // Assembles the value low byte first. The top byte is cast to unsigned before the shift,
        // since shifting a byte of 0x80 or more by 24 does not fit a signed int.
        auto u32 = [raw](int at) { return raw[at] | raw[at + 1] << 8 | raw[at + 2] << 16 | static_cast<std::uint32_t>(raw[at + 3]) << 24; };
        auto u16 = [raw](int at) { return raw[at] | raw[at + 1] << 8; };
        EXPECT_EQ(u32(0), 40u);
        EXPECT_EQ(static_cast<LONG>(u32(4)), c.width);
        EXPECT_EQ(static_cast<int>(u32(8)), c.height) << "positive: bottom-up";
        EXPECT_EQ(u16(12), 1);
        EXPECT_EQ(u16(14), 24);
        EXPECT_EQ(u32(16), 0u);
        EXPECT_EQ(u32(20), c.image);
        for (int at = 24; at < 40; at += 4) EXPECT_EQ(u32(at), 0u) << at;
        EXPECT_EQ(u32(40), c.clip);
        // From offset 44 the record follows the layout of WAVEFORMATEX: mu-law (7), one channel,
        // 8000 samples and 8000 bytes a second, one byte per block, 8 bits per sample.
        const std::uint16_t wave[] = {7, 1};
        EXPECT_EQ(u16(44), wave[0]);
        EXPECT_EQ(u16(46), wave[1]);
        EXPECT_EQ(u32(48), 8000u);
        EXPECT_EQ(u32(52), 8000u);
        EXPECT_EQ(u16(56), 1);
        EXPECT_EQ(u16(58), 8);
    }
}

// BT.601 studio range in floating point, as a check the converters' own
// arithmetic does not take part in.
void ExpectNearBt601(const BYTE* bgr, BYTE y, BYTE u, BYTE v)
{
    auto clamp = [](double c) { return std::min(255.0, std::max(0.0, c)); };
    // The bytes are promoted to int, so the differences may be negative. Luma 16 with both chromas
    // at 128 gives 0; luma 255 gives about 278, which the clamp brings to 255. The tolerance of 3
    // leaves room for rounding in the converters.
    const double yy = 1.164 * (y - 16);
    EXPECT_NEAR(bgr[2], clamp(yy + 1.596 * (v - 128)), 3.0);
    EXPECT_NEAR(bgr[1], clamp(yy - 0.391 * (u - 128) - 0.813 * (v - 128)), 3.0);
    EXPECT_NEAR(bgr[0], clamp(yy + 2.018 * (u - 128)), 3.0);
}

// Pictures made by the codec's test encoder with every block mode, steps
// and literals, bands with and without their leading 0x00, come out as
// their samples convert.
TEST(PictureDecode, CompressedPicturesComeOutAsTheirSamples)
{
    const int sizes[][2] = {{320, 240}, {336, 240}, {640, 480}, {672, 480}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(std::to_string(s[0]) + " x " + std::to_string(s[1]));
        codectest::Geometry g{s[0], s[1], 1, 4};
        // The seed depends only on the size (320 x 240 gives 2480), so a failure repeats exactly.
        // The mode plan and then the picture draw from this one generator; swapping those calls
        // changes the test data.
        std::mt19937 rng(static_cast<unsigned>(s[0] * 7 + s[1]));
        codectest::ModeMix mix;
        mix.escapeRate = 0.05;
        // The same zero picture has to go to both `MakePicture` and `Encode`, as it is the
        // reference the modes are worked out against.
        const codectest::Picture zero = codectest::Picture::Zero(g);
        const codectest::ModePlan plan = codectest::RandomModes(g, mix, rng);
        const codectest::Picture picture = codectest::MakePicture(g, zero, plan, mix, rng);
        codectest::EncodeOptions options;
        options.framing = codectest::Framing::Flash;
        options.zeroBeforeBandPercent = 30;
        const codectest::Encoded encoded = codectest::Encode(g, picture, zero, plan, options);

        const PictureHeaderInfo header = ReadPictureHeader(encoded.bytes.data());
        const int width = OutputWidth(s[0]);
        // Rows are packed at the output width, so a 336-wide picture fills 320 * 240 * 3 bytes and
        // its last 16 columns do not appear.
        std::vector<BYTE> out(static_cast<std::size_t>(width) * s[1] * 3, 0xAB);
        ASSERT_EQ(DecodePicture(header, encoded.bytes.data(), encoded.bytes.size(), out.data()), S_OK);
        // Two rows and two columns share one chroma pair, with U on the even chroma row and V on
        // the odd one after it. Pixel (17, 5) takes luma from row 5, U from chroma row 4 and V
        // from chroma row 5, both at index 8.
        auto samples = [&](int x, int r, BYTE& y, BYTE& u, BYTE& v) {
            y = picture.Y(r)[x];
            u = picture.C(r & ~1)[x / 2];
            v = picture.C((r & ~1) + 1)[x / 2];
        };
        EXPECT_TRUE(out == ExpectedBgr(s[0], s[1], samples));
        // The top row is the last in memory; spot checks against BT.601.
        for (int x : {0, 1, 17, width - 1}) {
            BYTE y, u, v;
            samples(x, 0, y, u, v);
            // Row 0 begins after all the other rows: for 320 x 240 that is 239 * 960 = 229440, and
            // x = 17 adds 51.
            ExpectNearBt601(&out[(static_cast<std::size_t>(s[1]) - 1) * width * 3 + 3 * x], y, u, v);
        }
    }
}

TEST(PictureDecode, Yuy2RowsComeOutBottomUp)
{
    for (int width : {320, 640}) {
        const int height = width == 320 ? 240 : 480;
        const std::vector<std::uint8_t> rows = devices::SyntheticYuy2Picture(width, height, 9);
        const std::vector<std::uint8_t> picture = devices::UncompressedFlashPicture(rows, width, height);
        const PictureHeaderInfo header = ReadPictureHeader(picture.data());
        std::vector<BYTE> out(static_cast<std::size_t>(width) * height * 3);
        ASSERT_EQ(DecodePicture(header, picture.data(), picture.size(), out.data()), S_OK);
        auto samples = [&](int x, int r, BYTE& y, BYTE& u, BYTE& v) {
            // Four bytes carry two pixels as Y0 U Y1 V. Pixels 100 and 101 both use the group at
            // byte 200 of their row, the even one taking byte 0 and the odd one byte 2 as luma.
            const std::uint8_t* pair = rows.data() + static_cast<std::size_t>(r) * width * 2 + (x / 2) * 4;
            y = pair[x % 2 == 0 ? 0 : 2];
            u = pair[1];
            v = pair[3];
        };
        EXPECT_TRUE(out == ExpectedBgr(width, height, samples)) << width;
        BYTE y, u, v;
        samples(100, 0, y, u, v);
        // The 300 is three bytes times the x of 100 sampled above; the two must change together.
        ExpectNearBt601(&out[(static_cast<std::size_t>(height) - 1) * width * 3 + 300], y, u, v);
    }
}

// Data that do not decode, or do not fit the picture's extent, fail the
// picture without a read past it (ASan watches); layouts no reader takes are
// not implemented, whatever their code.
TEST(PictureDecode, BrokenShortAndUnsupportedPicturesFail)
{
    const devices::FlashYuvPicture yuv = devices::SyntheticYuvPicture(320, 240, 4);
    const std::vector<std::uint8_t> compressed = devices::CompressFlashPicture(yuv);
    std::vector<std::uint8_t> keyRowCopy = compressed;
    // Row 0's first luma mode (byte 16, after the band header and its pad)
    // becomes 2: a copy from above on a key row.
    keyRowCopy[16] = static_cast<std::uint8_t>((keyRowCopy[16] & 0x3F) | 0x80);
    const std::vector<std::uint8_t> yuy2 =
        devices::UncompressedFlashPicture(devices::SyntheticYuy2Picture(320, 240, 1), 320, 240);

    struct Case {
        const char* name;
        const std::vector<std::uint8_t>* bytes;
        std::size_t length;
        int formatCode;  // -1: as stored
        HRESULT result;
    } const cases[] = {
        {"compressed, whole", &compressed, compressed.size(), -1, S_OK},
        {"compressed, cut mid-row", &compressed, compressed.size() / 2, -1, E_FAIL},
        {"compressed, header only", &compressed, 12, -1, E_FAIL},
        {"mode 2 on a key row", &keyRowCopy, keyRowCopy.size(), -1, E_FAIL},
        {"yuy2, whole", &yuy2, yuy2.size(), -1, S_OK},
        {"yuy2, one byte short", &yuy2, yuy2.size() - 1, -1, E_FAIL},
        {"yuy2, header cut", &yuy2, 5, -1, E_FAIL},
        {"format 20", &yuy2, yuy2.size(), 20, E_NOTIMPL},
        {"format 5", &yuy2, yuy2.size(), 5, E_NOTIMPL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The bytes the decoder may see and not one more, so ASan catches a
        // read beyond them.
        std::vector<BYTE> exact(c.bytes->begin(), c.bytes->begin() + static_cast<std::ptrdiff_t>(c.length));
        // The header is read from the full bytes, not the cut copy, because the reader takes only
        // a pointer and could not tell that five bytes are too few. `DecodePicture` gets the real
        // length and has to refuse it.
        PictureHeaderInfo header = ReadPictureHeader(c.bytes->data());
        // Changes only the parsed header, so the same sound YUY2 bytes serve to show that the
        // format code alone leads to E_NOTIMPL.
        if (c.formatCode >= 0) header.formatCode = c.formatCode;
        std::vector<BYTE> out(320 * 240 * 3, 0x5A);
        EXPECT_EQ(DecodePicture(header, exact.data(), exact.size(), out.data()), c.result);
    }
}

// The braces give image, audio and next offset, without the leading byte of a directory record. A
// next offset of 0x3FFFFF means no clip, so the item ends where its audio would begin, at 3000;
// otherwise the clip is the span between the two, 5000 - 3000 = 2000.
TEST(FlashExtents, ItemsEndAtTheirClipOrTheirAudio)
{
    EXPECT_EQ(ItemEnd({1024, 3000, 5000}), 5000u);
    EXPECT_EQ(ItemEnd({1024, 3000, 0x3FFFFF}), 3000u);
    EXPECT_EQ(ClipBytes({1024, 3000, 5000}), 2000u);
    EXPECT_EQ(ClipBytes({1024, 3000, 0x3FFFFF}), 0u);
    EXPECT_EQ(FlashImageSize({}), 0u);
    EXPECT_EQ(FlashImageSize({{1024, 3000, 5000}, {5000, 7000, 0x3FFFFF}}), 7000u) << "the last item's end";
    // 0x3FFFF0 is not the no-clip value, so it counts as a real end and only the cap brings it
    // down to 0x200000.
    EXPECT_EQ(FlashImageSize({{1024, 3000, 0x3FFFF0}}), 0x200000u) << "capped at 2 MiB";
}

}  // namespace
