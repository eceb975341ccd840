// The cache's file writers and the BMP/DIB readers, on files made in the
// tests (and malformed ones), with ImageMagick and ffprobe reading what is
// written.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "BmpFiles.h"
#include "BmpWriter.h"
#include "Capabilities.h"
#include "StillSource.h"
#include "camward/command.h"
#include "source_fixture.h"
#include "win32/memory.h"
#include "win32/paths.h"

namespace fs = std::filesystem;
using stillsource_test::Picture;

namespace {

fs::path Folder()
{
    fs::path folder = win32::DriveFolder('c') / "files";
    fs::create_directories(folder);
    return folder;
}

std::vector<BYTE> ReadAll(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::vector<BYTE>(std::istreambuf_iterator<char>(in), {});
}

PictureParams Params(int width, int height, LONG audioBytes = 0)
{
    PictureParams p{};
    p.bmiHeader = {40, width, height, 1, 24, BI_RGB, static_cast<DWORD>(width * height * 3), 0, 0, 0, 0};
    p.audioBytes = audioBytes;
    p.waveFormat = {kWaveFormatMuLaw, 1, 8000, 8000, 1, 8};
    return p;
}

struct Read {
    HGLOBAL memory = nullptr;
    TW_UINT16 status = TWCC_SUCCESS;
    std::uint64_t position = 0;
};

Read Headers(const std::vector<BYTE>& bytes)
{
    CMemorySource source(bytes.data(), bytes.size());
    Read r;
    r.memory = ReadBmpHeaders(source, r.status);
    r.position = source.Tell();
    return r;
}

bmptest::BmpSpec Grey8(int width, int height)
{
    bmptest::BmpSpec spec;
    spec.width = width;
    spec.height = height;
    spec.bits = 8;
    spec.palette = bmptest::GreyPalette(256);
    spec.palette[5] = {1, 2, 3, 0};
    spec.pixels.assign(WidthBytes(width, 8) * height, 5);
    return spec;
}

}  // namespace

// A picture's cache file: the file header, the record's header as it
// stands and the pixels; 230,454 bytes for 320 x 240, read back by
// ImageMagick as the same picture.
TEST(CacheFiles, APicturesBmpFileIsTheRecordAndItsPixels)
{
    Picture picture = stillsource_test::MakePicture(320, 240, 4);
    const fs::path file = Folder() / "1.bmp";
    ASSERT_TRUE(WriteBmpFile(Params(320, 240), picture.bgr.data(), file.string()));
    EXPECT_EQ(fs::file_size(file), 230454u);
    EXPECT_EQ(camward_testing::CommandOutput("identify -format '%w %h %m' '" + file.string() + "'").substr(0, 11), "320 240 BMP");
    EXPECT_TRUE(stillsource_test::ReadWithImageMagick(file).bgr == picture.bgr);
}

// A clip of 8000 bytes makes an 8044-byte WAV file that ffprobe reads as
// one second of 8 kHz mono mu-law.
TEST(CacheFiles, ASoundClipsWavFileIsMuLawAtEightKilohertz)
{
    std::vector<BYTE> clip(8000);
    for (size_t i = 0; i < clip.size(); ++i) clip[i] = static_cast<BYTE>(i * 7);
    const fs::path file = Folder() / "1.wav";
    ASSERT_TRUE(WriteWavFile(Params(320, 240, 8000).waveFormat, 8000, clip.data(), file.string()));
    std::vector<BYTE> bytes = ReadAll(file);
    ASSERT_EQ(bytes.size(), 8044u);
    DWORD riff = 0, data = 0;
    std::memcpy(&riff, bytes.data() + 4, 4);
    std::memcpy(&data, bytes.data() + 40, 4);
    EXPECT_EQ(riff, 8036u);
    EXPECT_EQ(data, 8000u);
    EXPECT_TRUE(std::equal(clip.begin(), clip.end(), bytes.begin() + 44));
    const std::string probe = camward_testing::CommandOutput(
        "ffprobe -v error -show_entries stream=codec_name,sample_rate,channels:format=duration -of default=nw=1 '" +
        file.string() + "'");
    EXPECT_NE(probe.find("codec_name=pcm_mulaw"), std::string::npos) << probe;
    EXPECT_NE(probe.find("sample_rate=8000"), std::string::npos) << probe;
    EXPECT_NE(probe.find("channels=1"), std::string::npos) << probe;
    EXPECT_NE(probe.find("duration=1.000000"), std::string::npos) << probe;
}

// A cache file that cannot be made or written whole says so (a full disk
// must not look like a downloaded picture).
TEST(CacheFiles, FailedWritesAreReported)
{
    Picture picture = stillsource_test::MakePicture(320, 240, 1);
    std::vector<BYTE> clip(8000, 0x7F);
    for (const std::string& path : {std::string("C:\\no such folder\\1.bmp"), std::string("/dev/full")}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(WriteBmpFile(Params(320, 240), picture.bgr.data(), path));
        EXPECT_FALSE(WriteWavFile(Params(320, 240).waveFormat, 8000, clip.data(), path));
    }
}

// The transfer picture's file: rows padded to 4 bytes even where the
// width leaves them short, so any width makes a valid file; 3 when the
// file cannot be made or written.
TEST(CacheFiles, TheCurrentPictureIsWrittenAsAValidBmpOfAnyWidth)
{
    StillSourceState& s = Source();
    Picture odd = stillsource_test::MakePicture(5, 3, 2);
    s.width = 5;
    s.height = 3;
    std::copy(odd.bgr.begin(), odd.bgr.end(), s.picture.begin());
    const fs::path file = Folder() / "odd.bmp";
    ASSERT_EQ(WriteCurrentPictureBmp(file.string()), 0);
    EXPECT_EQ(fs::file_size(file), 54u + 16u * 3u);
    EXPECT_TRUE(stillsource_test::ReadWithImageMagick(file).bgr == odd.bgr);
    EXPECT_EQ(WriteCurrentPictureBmp("/dev/full"), 3);
    EXPECT_EQ(WriteCurrentPictureBmp("C:\\no such folder\\odd.bmp"), 3);
}

// The header reader: what it takes, what it makes of it, and what it
// refuses with TWCC_OPERATIONERROR.
TEST(BmpReaders, HeadersAreReadConvertedAndChecked)
{
    bmptest::BmpSpec rgb;
    rgb.width = 3;
    rgb.height = 2;
    rgb.pixels.assign(WidthBytes(3, 24) * 2, 9);
    {
        Read r = Headers(bmptest::MakeBmp(rgb));
        ASSERT_NE(r.memory, nullptr);
        BITMAPINFOHEADER h = CopyBitmapHeader(r.memory);
        EXPECT_EQ(h.biWidth, 3);
        EXPECT_EQ(h.biSizeImage, 24u);
        EXPECT_EQ(r.position, 54u) << "left at the pixels";
        GlobalFree(r.memory);
    }
    {
        // No file header: the information header is read where it starts.
        std::vector<BYTE> bytes = bmptest::MakeBmp(rgb);
        bytes.erase(bytes.begin(), bytes.begin() + 14);
        Read r = Headers(bytes);
        ASSERT_NE(r.memory, nullptr);
        EXPECT_EQ(CopyBitmapHeader(r.memory).biHeight, 2);
        EXPECT_EQ(r.position, 40u);
        GlobalFree(r.memory);
    }
    {
        // A core header becomes an information header; its 3-byte colour
        // table entries become 4-byte ones.
        bmptest::BmpSpec core = Grey8(4, 2);
        core.headerSize = 12;
        Read r = Headers(bmptest::MakeBmp(core));
        ASSERT_NE(r.memory, nullptr);
        BITMAPINFOHEADER h = CopyBitmapHeader(r.memory);
        EXPECT_EQ(h.biSize, 40u);
        EXPECT_EQ(h.biBitCount, 8);
        EXPECT_EQ(h.biClrUsed, 256u);
        EXPECT_EQ(GlobalSize(r.memory), 40u + 256u * 4u);
        const auto* table = reinterpret_cast<const RGBQUAD*>(static_cast<const BYTE*>(GlobalLock(r.memory)) + 40);
        EXPECT_EQ(table[5].rgbBlue, 1);
        EXPECT_EQ(table[5].rgbGreen, 2);
        EXPECT_EQ(table[5].rgbRed, 3);
        EXPECT_EQ(table[5].rgbReserved, 0);
        GlobalUnlock(r.memory);
        GlobalFree(r.memory);
    }

    auto refused = [](const char* what, std::vector<BYTE> bytes) {
        SCOPED_TRACE(what);
        Read r = Headers(bytes);
        EXPECT_EQ(r.memory, nullptr);
        EXPECT_EQ(r.status, TWCC_OPERATIONERROR);
        if (r.memory) GlobalFree(r.memory);
    };
    auto withField = [](std::vector<BYTE> bytes, size_t at, DWORD value, size_t size = 4) {
        std::memcpy(bytes.data() + at, &value, size);
        return bytes;
    };
    const std::vector<BYTE> grey = bmptest::MakeBmp(Grey8(4, 2));
    refused("a 64-byte header", withField(grey, 14, 64));
    refused("a version 4 header", withField(grey, 14, 108));
    refused("four billion colours", withField(grey, 14 + 32, 0xFFFFFFFF));
    refused("more colours than 8 bits index", withField(grey, 14 + 32, 257));
    refused("run-length pixels", withField(grey, 14 + 16, BI_RLE8));
    refused("no width", withField(grey, 14 + 4, 0));
    refused("no height", withField(grey, 14 + 8, 0));
    refused("7 bits a pixel", withField(grey, 14 + 14, 7, 2));
    refused("pixels beyond 2 GB", withField(withField(grey, 14 + 4, 0x7FFFFFFF), 14 + 8, 0x7FFFFFFF));
    refused("a colour table cut off", std::vector<BYTE>(grey.begin(), grey.begin() + 54 + 100));
    refused("nothing at all", {});
}

// The whole-DIB reader: a picture longer than its read chunks comes whole;
// pixels that are not in the file are refused before memory is taken.
TEST(BmpReaders, PackedDibsAreWholeOrRefused)
{
    Picture picture = stillsource_test::MakePicture(200, 100, 6);
    const fs::path file = Folder() / "long.bmp";
    stillsource_test::WriteBytes(file, stillsource_test::BmpBytes(picture));
    TW_UINT16 status = 99;
    HGLOBAL dib = LoadPackedDib(file.string(), status);
    ASSERT_NE(dib, nullptr);
    EXPECT_EQ(status, TWCC_SUCCESS);
    ASSERT_EQ(GlobalSize(dib), 40u + 60000u);
    const auto* bytes = static_cast<const BYTE*>(GlobalLock(dib));
    EXPECT_TRUE(std::equal(picture.bgr.begin(), picture.bgr.end(), bytes + 40));
    GlobalUnlock(dib);
    GlobalFree(dib);

    std::vector<BYTE> whole = stillsource_test::BmpBytes(picture);
    std::vector<BYTE> cut(whole.begin(), whole.end() - 1);
    stillsource_test::WriteBytes(file, cut);
    EXPECT_EQ(LoadPackedDib(file.string(), status), nullptr);
    EXPECT_EQ(status, TWCC_OPERATIONERROR);

    // A header that claims 1.2 GB of pixels in a file of 60 bytes.
    std::vector<BYTE> claims(whole.begin(), whole.begin() + 60);
    const LONG side = 20000;
    std::memcpy(claims.data() + 18, &side, 4);
    std::memcpy(claims.data() + 22, &side, 4);
    stillsource_test::WriteBytes(file, claims);
    EXPECT_EQ(LoadPackedDib(file.string(), status), nullptr);
    EXPECT_EQ(status, TWCC_OPERATIONERROR);

    // A pixel offset past the end of the file.
    std::vector<BYTE> far = whole;
    const DWORD offset = 0x10000000;
    std::memcpy(far.data() + 10, &offset, 4);
    stillsource_test::WriteBytes(file, far);
    EXPECT_EQ(LoadPackedDib(file.string(), status), nullptr);
    EXPECT_EQ(status, TWCC_OPERATIONERROR);

    EXPECT_EQ(LoadPackedDib("C:\\files\\missing.bmp", status), nullptr);
    EXPECT_EQ(status, TWCC_OPERATIONERROR);
}

// Damaged copies of valid files of every header, depth and compression:
// each is refused or read into a block that holds all it says it holds.
TEST(BmpReaders, DamagedFilesAreRefusedOrReadWhole)
{
    std::vector<std::vector<BYTE>> seeds;
    for (DWORD header : {12u, 40u, 108u}) {
        for (WORD bits : {1, 4, 8, 16, 24, 32}) {
            bmptest::BmpSpec spec;
            spec.headerSize = header;
            spec.width = 5;
            spec.height = 3;
            spec.bits = bits;
            if (bits <= 8) spec.palette = bmptest::GreyPalette(1 << bits);
            spec.pixels.assign(WidthBytes(5, bits) * 3, 0x5A);
            seeds.push_back(bmptest::MakeBmp(spec));
        }
    }
    int read = 0, refused = 0;
    std::uint32_t noise = 12345;
    for (const std::vector<BYTE>& seed : seeds) {
        std::vector<std::vector<BYTE>> variants;
        for (size_t length = 0; length < seed.size(); length += 3) variants.emplace_back(seed.begin(), seed.begin() + length);
        for (size_t at = 0; at < std::min<size_t>(seed.size(), 70); ++at)
            for (BYTE value : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
                std::vector<BYTE> v = seed;
                v[at] = value;
                variants.push_back(v);
            }
        for (int i = 0; i < 50; ++i) {
            std::vector<BYTE> v = seed;
            for (int k = 0; k < 4; ++k) {
                noise = noise * 1103515245u + 12345u;
                v[(noise >> 8) % v.size()] = static_cast<BYTE>(noise >> 24);
            }
            variants.push_back(v);
        }
        for (const std::vector<BYTE>& v : variants) {
            CMemorySource source(v.data(), v.size());
            TW_UINT16 status = 0;
            HGLOBAL dib = LoadPackedDib(source, status);
            if (dib == nullptr) {
                ++refused;
                EXPECT_NE(status, TWCC_SUCCESS);
                continue;
            }
            ++read;
            const BITMAPINFOHEADER h = CopyBitmapHeader(dib);
            EXPECT_GE(GlobalSize(dib), sizeof h + PaletteSize(h) + static_cast<std::uint64_t>(h.biSizeImage));
            EXPECT_EQ(static_cast<std::uint64_t>(h.biSizeImage),
                      DibImageBytes(h.biWidth, static_cast<std::uint64_t>(std::abs(static_cast<std::int64_t>(h.biHeight))),
                                    h.biBitCount));
            GlobalFree(dib);
        }
    }
    EXPECT_GT(read, 0);
    EXPECT_GT(refused, 0);
}

// The queue of chosen pictures: the last chosen first; a file the transfer
// cannot send is passed over; a file with rows missing is sent with black
// rows and its load status says so.
TEST(PictureQueue, PicturesLoadLastFirstAndUnsendableOnesArePassedOver)
{
    ResetNegotiation();
    StillSourceState& s = Source();
    const fs::path cache = win32::DriveFolder('c') / "queue";
    fs::create_directories(cache);
    s.cacheFolder = "C:\\queue";
    Picture good = stillsource_test::MakePicture(320, 240, 3);
    stillsource_test::WriteBytes(cache / "good.bmp", stillsource_test::BmpBytes(good));
    std::vector<BYTE> whole = stillsource_test::BmpBytes(stillsource_test::MakePicture(640, 480, 4));
    stillsource_test::WriteBytes(cache / "short.bmp", std::vector<BYTE>(whole.begin(), whole.begin() + 54 + 1920 * 100));
    stillsource_test::WriteBytes(cache / "grey.bmp", bmptest::MakeBmp(Grey8(8, 8)));
    stillsource_test::WriteBytes(cache / "big.bmp",
                                 stillsource_test::BmpBytes(stillsource_test::MakePicture(642, 480, 5)));
    std::vector<BYTE> topDown = stillsource_test::BmpBytes(good);
    const LONG negative = -240;
    std::memcpy(topDown.data() + 22, &negative, 4);
    stillsource_test::WriteBytes(cache / "topdown.bmp", topDown);

    const char* chosen[] = {"short.bmp", "good.bmp", "missing.bmp", "grey.bmp", "big.bmp", "topdown.bmp"};
    for (size_t i = 0; i < std::size(chosen); ++i) {
        s.transferTable[i].fill('\0');
        std::memcpy(s.transferTable[i].data(), chosen[i], std::strlen(chosen[i]));
    }
    s.pendingCount = static_cast<TW_UINT16>(std::size(chosen));

    ASSERT_TRUE(LoadNextCachedPicture());
    EXPECT_EQ(s.pendingCount, 1) << "four passed over, good.bmp loaded";
    EXPECT_EQ(s.width, 320);
    EXPECT_EQ(s.height, 240);
    EXPECT_EQ(s.pictureSize, 1);
    EXPECT_EQ(s.loadStatus, TWCC_SUCCESS);
    EXPECT_TRUE(std::equal(good.bgr.begin(), good.bgr.end(), s.picture.begin()));

    ASSERT_TRUE(LoadNextCachedPicture());
    EXPECT_EQ(s.pendingCount, 0);
    EXPECT_EQ(s.loadStatus, TWCC_OPERATIONERROR);
    EXPECT_EQ(s.width, 640);
    EXPECT_EQ(s.picture[0], whole[54]) << "the bottom rows are there";
    EXPECT_EQ(s.picture[static_cast<size_t>(640) * 3 * 479], 0) << "the top rows are black";

    EXPECT_FALSE(LoadNextCachedPicture());
}
