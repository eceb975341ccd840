// The flash contents the simulated camera stores: the directory layout, the
// picture headers, pictures compressed as the camera does it (read back by
// the block codec's own decoder), and mu-law clips (read back by ffmpeg).
#include "devices/flash_image.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <numbers>
#include <stdexcept>

#include <gtest/gtest.h>

#include "bridgecodec/SequenceRealCoDec.h"
#include "camward/command.h"

namespace {

using namespace devices;

// Reads a 24-bit value, low byte first: 00 04 00 gives 1024. The caller must make sure that three
// bytes exist at the position.
std::uint32_t Get24(const std::vector<std::uint8_t>& b, std::size_t at)
{
    return b[at] | static_cast<std::uint32_t>(b[at + 1]) << 8 | static_cast<std::uint32_t>(b[at + 2]) << 16;
}

// The decoder's planes for a compressed picture, or a failure message.
testing::AssertionResult DecodesTo(const std::vector<std::uint8_t>& picture, const FlashYuvPicture& source)
{
    CSequenceRealCoDec decoder;
    if (!decoder.Init(static_cast<USHORT>(source.width), static_cast<USHORT>(source.height), 24, 1, 4,
                      CodecFraming::Flash))
        return testing::AssertionFailure() << "the decoder takes no " << source.width << " x " << source.height;
    if (decoder.Decode(picture.data(), static_cast<ULONG>(picture.size())) != 1)
        return testing::AssertionFailure() << "the picture does not decode";
    // The planes belong to the decoder, so they are compared while it is still in scope.
    const CodecPlaneSet& planes = decoder.DecodedPicture();
    for (int r = 0; r < source.height; ++r) {
        if (std::memcmp(planes.Y[r], source.Y(r), static_cast<std::size_t>(source.width)) != 0)
            return testing::AssertionFailure() << "luma row " << r << " differs";
        // The source keeps one half-width chroma row per picture row, U on even rows and V on odd
        // ones. The decoder's plane pointers are indexed by the full row number too, so r is not
        // halved.
        const BYTE* chroma = (r % 2 == 0 ? planes.U : planes.V)[r];
        if (std::memcmp(chroma, source.C(r), static_cast<std::size_t>(source.width / 2)) != 0)
            return testing::AssertionFailure() << "chroma row " << r << " differs";
    }
    return testing::AssertionSuccess();
}

TEST(FlashImage, DirectoryRecordsAndItemsLieWhereTheReaderLooks)
{
    const std::vector<std::uint8_t> picture(2000, 0x11);
    const std::vector<std::uint8_t> shortPicture(10, 0x22);
    const std::vector<std::uint8_t> clip(300, 0x33);
    const std::vector<std::uint8_t> noSound;
    // The argument puts three 0xFF bytes in front of the first record, so records start at offset
    // 3.
    FlashImageBuilder b(3);
    const FlashRecord first = b.Add(picture, &clip);
    b.Skip(1);
    const FlashRecord second = b.Add(shortPicture, nullptr);
    // An empty clip is not the same as no clip: a null pointer stores kFlashNoClip, while an empty
    // vector gives an end equal to its start.
    const FlashRecord third = b.Add(picture, &noSound);
    const std::vector<std::uint8_t> image = b.Build();

    EXPECT_EQ(first.image, 1024u);
    // The items follow each other directly: 1024 + 2000 is 3024, and 300 bytes of clip end at
    // 3324. Skip then moves the next picture to 3325.
    EXPECT_EQ(first.audio, 3024u);
    EXPECT_EQ(first.next, 3324u);
    EXPECT_EQ(second.image, 3325u) << "after the skipped byte: an odd offset";
    EXPECT_EQ(second.audio, 3325u + kFlashMinPictureBytes) << "a short picture is padded";
    EXPECT_EQ(second.next, kFlashNoClip);
    EXPECT_EQ(third.next, third.audio) << "an empty clip";
    ASSERT_EQ(image.size(), third.next);

    for (int i = 0; i < 3; ++i) EXPECT_EQ(image[static_cast<std::size_t>(i)], 0xFF);
    const FlashRecord records[] = {first, second, third};
    for (std::size_t i = 0; i < 3; ++i) {
        // A record takes ten bytes: a marker that is not 0xFF, then three 24-bit offsets. The
        // second record is thus at 13 and the third at 23.
        const std::size_t at = 3 + 10 * i;
        EXPECT_NE(image[at], 0xFF);
        EXPECT_EQ(Get24(image, at + 1), records[i].image);
        EXPECT_EQ(Get24(image, at + 4), records[i].audio);
        EXPECT_EQ(Get24(image, at + 7), records[i].next);
    }
    EXPECT_EQ(image[33], 0xFF) << "the list ends with a 0xFF marker";
    EXPECT_EQ(image[1023], 0xFF);
    EXPECT_EQ(image[first.image], 0x11);
    EXPECT_EQ(image[first.audio], 0x33);
    EXPECT_EQ(image[3324], 0xFF) << "skipped";
    EXPECT_EQ(image[second.image + 10], 0x00) << "padding";

    // 1000 leading bytes and three records of ten need 1030 bytes, more than the 1024 in front of
    // the first item. Adding them is accepted; Build is what throws.
    FlashImageBuilder full(1000);
    full.AddRecord({});
    full.AddRecord({});
    full.AddRecord({});
    EXPECT_THROW(full.Build(), std::length_error);
}

TEST(FlashImage, PictureHeaderCarriesFlagFormatAndSize)
{
    const auto h = FlashPictureHeader(true, 32, 672, 480);
    // Byte 6 joins the compressed flag 0x40 with the format 32, giving 0x60. Width and height
    // follow at bytes 8 and 10, low byte first: 672 is 0x02A0, stored as A0 02.
    const std::uint8_t expected[12] = {0x55, 0xAA, 0x0C, 0, 0, 0, 0x60, 0, 0xA0, 0x02, 0xE0, 0x01};
    EXPECT_EQ(std::memcmp(h.data(), expected, 12), 0);
    // Without the flag the format number stands alone in byte 6.
    EXPECT_EQ(FlashPictureHeader(false, 3, 320, 240)[6], 3);
    EXPECT_EQ(FlashPictureHeader(false, 20, 320, 240)[6], 20);
}

// Every size the camera stores comes back exactly through the codec's flash
// framing, whatever mix of DPCM steps, literals and row copies it took.
TEST(FlashImage, CompressedPicturesDecodeToTheirPlanes)
{
    const int sizes[][2] = {{320, 240}, {336, 240}, {640, 480}, {672, 480}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(std::to_string(s[0]) + " x " + std::to_string(s[1]));
        FlashYuvPicture p = SyntheticYuvPicture(s[0], s[1], s[0] + s[1]);
        // A stretch of rows equal to the rows above, and noise that no step
        // covers, so that copies and literals both occur.
        for (int r = 41; r < 44; ++r) {
            std::memcpy(p.Y(r), p.Y(40), static_cast<std::size_t>(p.width));
            // Chroma rows alternate between U and V, so the row above of the same kind is two rows
            // up. Luma has no such alternation and copies row 40 directly.
            std::memcpy(p.C(r), p.C(r - 2), static_cast<std::size_t>(p.width / 2));
        }
        for (int x = 0; x < p.width; x += 7) p.Y(100)[x] = static_cast<std::uint8_t>(x * 37);
        const std::vector<std::uint8_t> picture = CompressFlashPicture(p);
        EXPECT_EQ(picture[6], 0x40 | kFlashFormatCompressed);
        // The comparison is exact, so the compression must lose nothing for these pictures.
        EXPECT_TRUE(DecodesTo(picture, p));
        // Far smaller than the planes: the ramps go as one code per pixel.
        EXPECT_LT(picture.size(), p.y.size() + p.c.size());
    }
}

TEST(FlashImage, DemoContentHoldsEveryKindWithValidRecords)
{
    const FlashContent demo = DemoFlashContent();
    ASSERT_EQ(demo.records.size(), demo.items.size());
    // Stops the test if the image is too big for the chip, before the records are used to index
    // into it.
    ASSERT_LE(demo.image.size(), kFlashChipBytes);
    int compressed = 0, uncompressed = 0, clips = 0, noClip = 0, emptyClip = 0;
    for (std::size_t i = 0; i < demo.items.size(); ++i) {
        SCOPED_TRACE(i);
        const FlashRecord& r = demo.records[i];
        const FlashSourceItem& item = demo.items[i];
        // The reader's own validity rules.
        EXPECT_GT(r.audio, r.image + 1000);
        EXPECT_LE(r.audio, kFlashChipBytes);
        if (r.next != kFlashNoClip) {
            EXPECT_GE(r.next, r.audio);
            EXPECT_LE(r.next, demo.image.size());
            // Must hold before the contents are compared, as the comparison reads as many bytes as
            // the source clip has.
            ASSERT_EQ(r.next - r.audio, item.clip.size());
            EXPECT_TRUE(std::equal(item.clip.begin(), item.clip.end(), demo.image.begin() + r.audio));
            item.clip.empty() ? ++emptyClip : ++clips;
        } else {
            ++noClip;
        }
        // Takes everything from the picture header up to the clip, including padding if there is
        // any.
        const std::vector<std::uint8_t> stored(demo.image.begin() + r.image, demo.image.begin() + r.audio);
        EXPECT_EQ(stored[8] | stored[9] << 8, item.storedWidth);
        EXPECT_EQ(stored[10] | stored[11] << 8, item.height);
        if (item.compressed) {
            ++compressed;
            EXPECT_TRUE(DecodesTo(stored, item.yuv));
        } else {
            ++uncompressed;
            EXPECT_EQ(stored[6], kFlashFormatYuy2);
            // An uncompressed picture is its 12-byte header and the YUY2 bytes, with nothing after
            // them.
            ASSERT_EQ(stored.size(), 12 + item.yuy2.size());
            EXPECT_EQ(std::memcmp(stored.data() + 12, item.yuy2.data(), item.yuy2.size()), 0);
        }
    }
    EXPECT_EQ(compressed, 4);
    EXPECT_EQ(uncompressed, 2);
    EXPECT_GE(clips, 2);
    EXPECT_GE(noClip, 1);
    // Both kinds without sound must occur: the record with no clip at all and the one with a clip
    // of zero length.
    EXPECT_EQ(emptyClip, 1);
}

TEST(FlashImage, MuLawMatchesTheStandardCodePoints)
{
    struct Case {
        std::int16_t sample;
        // The codes are stored inverted with the sign in bit 7, so 1000 and -1000 differ only in
        // that bit. For 1000, adding the bias of 132 gives 1132, which is segment 3, step 1: 0x31,
        // inverted 0xCE. The sample -32768 matters because its magnitude does not fit in 16 bits.
        std::uint8_t code;
    } const cases[] = {{0, 0xFF}, {-1, 0x7F}, {32767, 0x80}, {-32768, 0x00}, {1000, 0xCE}, {-1000, 0x4E}};
    for (const Case& c : cases) EXPECT_EQ(MuLawEncode(c.sample), c.code) << c.sample;
}

// ffmpeg reads the clip as mu-law and hears the tone it was made from.
TEST(FlashImage, MuLawToneDecodesToItsSine)
{
    // 8000 samples at 8000 per second make one second of a 440 Hz tone at half of full scale.
    const std::vector<std::uint8_t> clip = MuLawTone(8000, 440.0, 0.5);
    // The process id keeps test processes that run at the same time out of each other's files.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("mulaw-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::filesystem::path in = dir / "clip.ul", out = dir / "clip.s16";
    // The stream is a temporary, so the file is closed and complete before ffmpeg opens it.
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(clip.data()), static_cast<std::streamsize>(clip.size()));
    // The clip has no header, so the format, rate and channel count must be given on the command
    // line.
    ASSERT_EQ(camward_testing::RunCommand("ffmpeg -v error -y -f mulaw -ar 8000 -ac 1 -i '" + in.string() +
                                          "' -f s16le -acodec pcm_s16le '" + out.string() + "'"),
              0);
    std::ifstream pcm(out, std::ios::binary);
    std::vector<std::int16_t> samples(8000);
    pcm.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
    // One second is 8000 samples of two bytes each; a shorter file would leave zeros at the end of
    // the samples.
    ASSERT_EQ(pcm.gcount(), 16000);
    double worst = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double v = 0.5 * 32767.0 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / 8000.0);
        // mu-law keeps about 3% of the magnitude (and a step near zero).
        worst = std::max(worst, std::abs(samples[i] - v) / (std::abs(v) + 64.0));
    }
    EXPECT_LT(worst, 0.04);
    std::filesystem::remove_all(dir);
}

}  // namespace
