// The BMP reader and the DIB helpers: every header, depth and compression on
// tiny files made here, checked against hand-worked bytes and against
// ImageMagick's reading of the same files; malformed files never load.
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BmpWriter.h"
#include "Dib.h"
#include "camward/command.h"

namespace {

using bmptest::BmpSpec;
using bmptest::MakeBmp;
using bmptest::PackRows;

// A loaded DIB, copied out of its block and freed.
struct Dib {
    // Copied straight off the front of the block; its biClrUsed and biSizeImage tell TakeDib how
    // much follows.
    BITMAPINFOHEADER header{};
    // Holds biClrUsed entries, so it is empty for 24-bit results, where Rgb reads the colour from
    // the pixel bytes instead.
    std::vector<RGBQUAD> table;
    // Rows as stored: the bottom row of the picture first, each with its padding, biSizeImage
    // bytes in all.
    std::vector<BYTE> pixels;
    // GlobalSize of the block, kept so a test can tell that header, table and pixels account for
    // the whole allocation.
    std::size_t blockSize = 0;

    // Bytes from one stored row to the next, padding included: 5 pixels at 24 bits are 15 bytes,
    // rounded up to 16.
    std::size_t Row() const { return static_cast<std::size_t>(WidthBytes(header.biWidth, header.biBitCount)); }
    // The colour of pixel (x, y), y counted from the top of the picture.
    std::array<BYTE, 3> Rgb(int x, int y) const
    {
        // Rows lie bottom first, so the top row y = 0 is the last one stored; with biHeight 3 it
        // starts at 2 * Row().
        const BYTE* line = pixels.data() + Row() * std::size_t(header.biHeight - 1 - y);
        // Pixel bytes lie blue, green, red, so they are picked in reverse to give RGB.
        if (header.biBitCount == 24) return {line[3 * x + 2], line[3 * x + 1], line[3 * x]};
        unsigned index = 0;
        switch (header.biBitCount) {
        // The leftmost pixel is the highest bit: x = 0 shifts by 7, x = 7 by 0.
        case 1: index = (line[x / 8] >> (7 - x % 8)) & 1; break;
        // Two pixels share a byte, the even x in the high half: 0x3C is index 3, then index 12.
        case 4: index = (line[x / 2] >> (x % 2 ? 0 : 4)) & 0xF; break;
        case 8: index = line[x]; break;
        }
        // at() throws for an index beyond the table, so a bad index fails the test instead of
        // reading stray memory.
        const RGBQUAD& q = table.at(index);
        return {q.rgbRed, q.rgbGreen, q.rgbBlue};
    }
};

// Takes ownership of the block: it is freed here and must not be used by the caller afterwards. A
// null block gives nullopt, so a test can pass a reader's result straight in and assert on the
// optional.
std::optional<Dib> TakeDib(HGLOBAL block)
{
    if (!block) return std::nullopt;
    Dib dib;
    auto* base = static_cast<BYTE*>(GlobalLock(block));
    // The ASSERT macros return without a value and so do not compile in a function that returns
    // something; EXPECT is what can be used here.
    EXPECT_NE(base, nullptr);
    std::memcpy(&dib.header, base, sizeof dib.header);
    // Relies on the block's biClrUsed being the real number of table entries. A count of 0
    // standing for a full table would make the copy take colours for pixels.
    const std::size_t entries = dib.header.biClrUsed;
    dib.table.resize(entries);
    if (entries) std::memcpy(dib.table.data(), base + 40, entries * 4);
    // The pixels start right behind the 40-byte header and the 4-byte colours: at 256 entries that
    // is byte 1064.
    dib.pixels.assign(base + 40 + entries * 4, base + 40 + entries * 4 + dib.header.biSizeImage);
    // Has to be asked before GlobalFree, while the handle is still valid.
    dib.blockSize = GlobalSize(block);
    GlobalUnlock(block);
    GlobalFree(block);
    return dib;
}

// Runs the reader on bytes in memory. The caller owns the returned block and passes it to TakeDib
// or GlobalFree.
HGLOBAL ReadBlock(const std::vector<BYTE>& file)
{
    // fmemopen takes a pointer to non-const memory, so the stream is opened on a copy that lives
    // until fclose.
    std::vector<BYTE> copy = file;
    std::FILE* f = fmemopen(copy.data(), copy.size(), "rb");
    // A C library may refuse a buffer of size 0. The null result is then the same answer the empty
    // file is expected to give.
    if (!f) return nullptr;
    HGLOBAL block = DibReadFile(f);
    // The file is still open after DibReadFile returns; closing it is the caller's part.
    std::fclose(f);
    return block;
}

std::optional<Dib> Read(const std::vector<BYTE>& file) { return TakeDib(ReadBlock(file)); }

std::filesystem::path TempFolder()
{
    auto folder = win32::MachineRoot() / "tmp";
    // Does nothing when the folder is already there, so each helper can call TempFolder without
    // checking first.
    std::filesystem::create_directories(folder);
    return folder;
}

// ImageMagick's reading of a file: top-down RGB, 8 bits a channel.
// ImageMagick's picture `input` (a file, or its own picture syntax with
// options) as top-down RGB, 8 bits a channel.
std::vector<BYTE> ImageMagickRgbOf(const std::string& input, const std::string& name)
{
    const std::string out = (TempFolder() / (name + ".rgb")).string();
    // The input goes in unquoted because it may carry options as well as a picture; a caller with
    // a plain path adds its own quotes. Joining the error stream to the output puts the tool's
    // messages into the failure text.
    const std::string command = "/usr/bin/convert " + input + " -depth 8 'rgb:" + out + "' 2>&1";
    std::string said;
    // A failed run is recorded but does not stop here. If no output was written the vector comes
    // back empty, and the size check in ExpectColours stops the comparison.
    EXPECT_EQ(camward_testing::RunCommand(command, &said), 0) << command << "\n" << said;
    std::ifstream f(out, std::ios::binary);
    return std::vector<BYTE>(std::istreambuf_iterator<char>(f), {});
}

// ImageMagick's reading of a file.
std::vector<BYTE> ImageMagickRgb(const std::vector<BYTE>& file, const std::string& name)
{
    // The name picks both the .bmp written here and the .rgb written by ImageMagickRgbOf, so a
    // second call with the same name overwrites the first one's files. The bytes are already in
    // memory by then.
    const std::string in = (TempFolder() / (name + ".bmp")).string();
    bmptest::WriteFile(in, file);
    return ImageMagickRgbOf("'" + in + "'", name);
}

// Every pixel's colour of the file as the reader loads it agrees with
// `reference` (top-down RGB); `keepBits` compares only the top bits of each
// channel (16-bit files: ImageMagick scales 5 bits to 8 by repeating them,
// the reader by shifting).
void ExpectColours(const std::vector<BYTE>& file, const std::vector<BYTE>& reference, const std::string& name,
                   int keepBits = 8)
{
    auto dib = Read(file);
    // ASSERT leaves this function only; the test that called it goes on with its next case.
    ASSERT_TRUE(dib) << name;
    const int w = dib->header.biWidth;
    const int h = dib->header.biHeight;
    // Guards the indexing below: a wrong width or height, or an empty reference, ends the check
    // here.
    ASSERT_EQ(reference.size(), std::size_t(w) * std::size_t(h) * 3) << name;
    // With keepBits 5 the shift gives 0x7F8, cut to 0xF8 by the cast. A full 5-bit channel is 0xF8
    // from the reader and 0xFF from ImageMagick, and both become 0xF8 under the mask.
    const BYTE keep = BYTE(0xFF << (8 - keepBits));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const auto ours = dib->Rgb(x, y);
            for (int c = 0; c < 3; ++c) {
                const BYTE theirs = reference[(std::size_t(y) * w + x) * 3 + c];
                ASSERT_EQ(ours[c] & keep, theirs & keep) << name << " pixel (" << x << "," << y << ") channel " << c;
            }
        }
    }
}

// Every pixel's colour agrees with ImageMagick's reading of the same file.
void ExpectSameAsImageMagick(const std::vector<BYTE>& file, const std::string& name, int keepBits = 8)
{
    ExpectColours(file, ImageMagickRgb(file, name), name, keepBits);
}

// The C++ standard fixes the output of mt19937 for a given seed, so the same seed gives the same
// file on every run and a failure can be repeated.
std::vector<std::uint32_t> RandomValues(std::size_t count, std::uint32_t mask, unsigned seed)
{
    std::mt19937 random(seed);
    std::vector<std::uint32_t> values(count);
    // The mask keeps each value inside the pixel depth; 0xF, for example, leaves indexes 0 to 15.
    for (auto& v : values) v = random() & mask;
    return values;
}

std::vector<RGBQUAD> RandomPalette(int entries, unsigned seed)
{
    std::mt19937 random(seed);
    std::vector<RGBQUAD> palette(entries);
    // Values in a braced list are evaluated left to right, so which random number becomes which
    // channel is fixed. The last member, the reserved byte, stays 0.
    for (auto& q : palette) q = RGBQUAD{BYTE(random()), BYTE(random()), BYTE(random()), 0};
    return palette;
}

// Uncompressed files of every header size and palette depth, odd widths so
// the row padding matters.
TEST(DibReadFile, UncompressedFilesOfEveryHeaderAndDepthMatchImageMagick)
{
    // At 7 pixels a row takes 1, 4, 7 or 21 bytes for the four depths, stored as 4, 4, 8 and 24.
    // Three of the four therefore carry padding that the reader must step over.
    for (DWORD headerSize : {12u, 40u, 108u, 124u}) {
        for (WORD bits : {1, 4, 8, 24}) {
            BmpSpec spec;
            spec.headerSize = headerSize;
            spec.width = 7;
            spec.height = 3;
            spec.bits = bits;
            const std::uint32_t mask = bits == 24 ? 0xFFFFFF : (1u << bits) - 1;
            // 21 values are 7 * 3 pixels. The seed mixes depth and header size, so no two of these
            // files share their pixels by design.
            spec.pixels = PackRows(RandomValues(21, mask, bits * 1000 + headerSize), 7, 3, bits);
            if (bits <= 8) spec.palette = RandomPalette(1 << bits, bits + headerSize);
            const std::string name = "plain-" + std::to_string(headerSize) + "-" + std::to_string(bits);
            SCOPED_TRACE(name);
            ExpectSameAsImageMagick(MakeBmp(spec), name);
        }
    }
}

// The output header: 40 bytes, BI_RGB, the DIB image size, a full colour
// table for palette depths, resolutions and important colours as in the
// file, 16 and 32 bits turned into 24.
TEST(DibReadFile, OutputHeaderFollowsTheFile)
{
    struct Case {
        DWORD headerSize;
        WORD bits;
        DWORD compression;
        // 0 stands for the full table of the depth. The case with 3 colours still expects 16 in
        // the output.
        DWORD clrUsed;
        WORD outBits;
        DWORD outClrUsed;
        // The specs below set no resolution, so this is what the file gets by default, or 0 where
        // the header has no field for it.
        LONG outPels;
        DWORD outImportant;
    };
    const Case cases[] = {
        {40, 1, BI_RGB, 0, 1, 2, 2835, 7},
        {40, 4, BI_RGB, 3, 4, 16, 2835, 7},
        {40, 8, BI_RGB, 0, 8, 256, 2835, 7},
        {40, 24, BI_RGB, 0, 24, 0, 2835, 7},
        {108, 16, BI_BITFIELDS, 0, 24, 0, 2835, 7},
        {124, 32, BI_RGB, 0, 24, 0, 2835, 7},
        // A core header has no resolution; important colours are 2^bits.
        {12, 4, BI_RGB, 0, 4, 16, 0, 16},
        {12, 24, BI_RGB, 0, 24, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.headerSize << "/" << c.bits);
        BmpSpec spec;
        spec.headerSize = c.headerSize;
        spec.width = 5;
        spec.height = 2;
        spec.bits = c.bits;
        spec.compression = c.compression;
        spec.clrUsed = c.clrUsed;
        // Written for each case, but a 12-byte header has no place for it; that is why those rows
        // expect 16 or 0 and not 7.
        spec.clrImportant = 7;
        if (c.compression == BI_BITFIELDS) {
            spec.writeMasks = true;
            spec.masks[0] = 0x7C00;
            spec.masks[1] = 0x03E0;
            spec.masks[2] = 0x001F;
        }
        // The table written has as many entries as the header declares, 3 for the short one and
        // 2^bits for the others, so the pixel data starts where the reader looks for it.
        if (c.bits <= 8) spec.palette = RandomPalette(c.clrUsed ? int(c.clrUsed) : 1 << c.bits, 3);
        // Enough bytes for both padded rows. Their value does not matter, since this test looks at
        // the header and the block size.
        spec.pixels.assign(static_cast<std::size_t>(DibImageBytes(5, 2, c.bits)), 0x11);
        auto dib = Read(MakeBmp(spec));
        ASSERT_TRUE(dib);
        const BITMAPINFOHEADER& h = dib->header;
        EXPECT_EQ(h.biSize, 40u);
        EXPECT_EQ(h.biWidth, 5);
        EXPECT_EQ(h.biHeight, 2);
        EXPECT_EQ(h.biPlanes, 1);
        EXPECT_EQ(h.biBitCount, c.outBits);
        EXPECT_EQ(h.biCompression, BI_RGB);
        EXPECT_EQ(h.biSizeImage, DibImageBytes(5, 2, c.outBits));
        EXPECT_EQ(h.biXPelsPerMeter, c.outPels);
        EXPECT_EQ(h.biYPelsPerMeter, c.outPels);
        EXPECT_EQ(h.biClrUsed, c.outClrUsed);
        EXPECT_EQ(h.biClrImportant, c.outImportant);
        // The block has no slack. The 8-bit case is 40 + 4 * 256 + 2 rows of 8 = 1080 bytes, the
        // 24-bit ones 40 + 0 + 32 = 72.
        EXPECT_EQ(dib->blockSize, 40 + 4 * c.outClrUsed + h.biSizeImage);
    }
}

// A file with fewer colours than its depth holds: the table is filled from
// the file's entries and the rest stays 0.
TEST(DibReadFile, ShortColourTableFillsTheFirstEntries)
{
    BmpSpec spec;
    spec.bits = 8;
    spec.width = 2;
    spec.clrUsed = 3;
    // The members run blue, green, red, reserved, so the red of entry 2 is 9. The 99 in the
    // reserved byte is there to show that the reader does not copy it.
    spec.palette = {{1, 2, 3, 99}, {4, 5, 6, 99}, {7, 8, 9, 99}};
    spec.pixels = PackRows({2, 1}, 2, 1, 8);
    auto dib = Read(MakeBmp(spec));
    ASSERT_TRUE(dib);
    ASSERT_EQ(dib->table.size(), 256u);
    EXPECT_EQ(dib->table[2].rgbRed, 9);
    EXPECT_EQ(dib->table[0].rgbReserved, 0);  // the reserved byte is cleared
    EXPECT_EQ(dib->table[3].rgbBlue, 0);
    EXPECT_EQ(dib->table[255].rgbRed, 0);
    EXPECT_EQ(dib->pixels[0], 2);
}

// Green in 5-6-5 files has 6 bits, but it is compared at 5 like the other channels; its lowest bit
// is covered by the hand-worked values in SixteenBitChannelArithmetic.
TEST(DibReadFile, SixteenAndThirtyTwoBitFilesMatchImageMagick)
{
    const std::uint32_t masks565[3] = {0xF800, 0x07E0, 0x001F};
    const std::uint32_t masks555[3] = {0x7C00, 0x03E0, 0x001F};
    const std::uint32_t masks888[3] = {0xFF0000, 0xFF00, 0xFF};
    struct Case {
        const char* name;
        DWORD headerSize;
        WORD bits;
        DWORD compression;
        // Null for files without bit fields, where the reader has to use the default layout of the
        // depth.
        const std::uint32_t* masks;
        int keepBits;
    };
    const Case cases[] = {
        {"rgb555", 40, 16, BI_RGB, nullptr, 5},
        {"fields565-40", 40, 16, BI_BITFIELDS, masks565, 5},
        {"fields555-40", 40, 16, BI_BITFIELDS, masks555, 5},
        // Masks inside the longer headers, pixels straight behind them.
        {"fields565-v4", 108, 16, BI_BITFIELDS, masks565, 5},
        {"fields565-v5", 124, 16, BI_BITFIELDS, masks565, 5},
        {"rgb32", 40, 32, BI_RGB, nullptr, 8},
        {"fields32-v5", 124, 32, BI_BITFIELDS, masks888, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BmpSpec spec;
        spec.headerSize = c.headerSize;
        spec.width = 5;
        spec.height = 3;
        spec.bits = c.bits;
        spec.compression = c.compression;
        if (c.masks) {
            spec.writeMasks = true;
            for (int i = 0; i < 3; ++i) spec.masks[i] = c.masks[i];
        }
        // Compares the pointers, not the mask values: 5-6-5 uses all 16 bits, while the 5-5-5
        // files leave the top bit 0 and the 32-bit files the top byte. Bits outside the masks are
        // thus never set here.
        const std::uint32_t valueMask = c.bits == 16 ? (c.masks == masks565 ? 0xFFFF : 0x7FFF) : 0xFFFFFF;
        spec.pixels = PackRows(RandomValues(15, valueMask, c.headerSize + c.bits), 5, 3, c.bits);
        ExpectSameAsImageMagick(MakeBmp(spec), c.name, c.keepBits);
    }
}

// The exact channel arithmetic, as worked by hand.
TEST(DibReadFile, SixteenBitChannelArithmetic)
{
    struct Case {
        const char* name;
        DWORD headerSize;
        DWORD compression;
        std::uint32_t masks[3];
        std::uint32_t pixel;
        // The three bytes as stored, blue first, unlike the RGB order of Dib::Rgb.
        std::array<BYTE, 3> bgr;
    };
    const Case cases[] = {
        {"555 red", 40, BI_RGB, {}, 0x7C00, {0x00, 0x00, 0xF8}},
        {"555 green", 40, BI_RGB, {}, 0x03E0, {0x00, 0xF8, 0x00}},
        {"555 blue", 40, BI_RGB, {}, 0x001F, {0xF8, 0x00, 0x00}},
        {"565 white", 40, BI_BITFIELDS, {0xF800, 0x07E0, 0x001F}, 0xFFFF, {0xF8, 0xFC, 0xF8}},
        {"565 white in a V5 header", 124, BI_BITFIELDS, {0xF800, 0x07E0, 0x001F}, 0xFFFF, {0xF8, 0xFC, 0xF8}},
        {"565 green", 108, BI_BITFIELDS, {0xF800, 0x07E0, 0x001F}, 0x07E0, {0x00, 0xFC, 0x00}},
        // A 4-bit channel: shifted to the top of the byte.
        {"444", 40, BI_BITFIELDS, {0x0F00, 0x00F0, 0x000F}, 0x0A53, {0x30, 0x50, 0xA0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BmpSpec spec;
        spec.headerSize = c.headerSize;
        spec.bits = 16;
        spec.compression = c.compression;
        // For the uncompressed cases the masks are empty and stay out of the file; the reader must
        // fall back to 5-5-5.
        spec.writeMasks = c.compression == BI_BITFIELDS;
        for (int i = 0; i < 3; ++i) spec.masks[i] = c.masks[i];
        // Full red 0x7C00 is 31 in five bits, and 31 << 3 is 0xF8. Full 6-bit green is 63 << 2 =
        // 0xFC. In 0x0A53 the red nibble A becomes 0xA0, green 5 becomes 0x50 and blue 3 becomes
        // 0x30.
        spec.pixels = PackRows({c.pixel}, 1, 1, 16);
        auto dib = Read(MakeBmp(spec));
        ASSERT_TRUE(dib);
        EXPECT_EQ(dib->pixels[0], c.bgr[0]);
        EXPECT_EQ(dib->pixels[1], c.bgr[1]);
        EXPECT_EQ(dib->pixels[2], c.bgr[2]);
    }
}

// Short 16- and 32-bit pixel data is not an error: missing bytes read as
// 0xFF.
TEST(DibReadFile, ShortSixteenAndThirtyTwoBitDataReadsAsFF)
{
    // This leniency belongs to 16 and 32 bits; at 8 and 24 bits the same shortage gives no bitmap,
    // as MalformedFilesGiveNoBitmap checks.
    BmpSpec spec;
    spec.bits = 16;
    spec.width = 2;
    spec.height = 2;
    spec.pixels = {0x00, 0x7C};  // the first pixel only: pure red
    auto dib = Read(MakeBmp(spec));
    ASSERT_TRUE(dib);
    const std::size_t row = dib->Row();
    EXPECT_EQ(dib->pixels[2], 0xF8);
    EXPECT_EQ(dib->pixels[0], 0x00);
    // A missing pixel reads as 0xFFFF, whose 5-bit channels are 31 each and so 0xF8, not 0xFF.
    // Bytes 3 to 5 are the second pixel; row and row + 5 are the first and last colour bytes of
    // the other row.
    for (std::size_t i : {std::size_t(3), std::size_t(4), std::size_t(5), row, row + 5})
        EXPECT_EQ(dib->pixels[i], 0xF8) << i;

    spec.bits = 32;
    // The first pixel is whole and its fourth byte is dropped. The second has only its blue byte,
    // 5; green and red are filled with 0xFF. Width and height are still 2 from above.
    spec.pixels = {1, 2, 3, 4, 5};
    dib = Read(MakeBmp(spec));
    ASSERT_TRUE(dib);
    EXPECT_EQ(dib->pixels[0], 1);
    EXPECT_EQ(dib->pixels[2], 3);
    EXPECT_EQ(dib->pixels[3], 5);
    EXPECT_EQ(dib->pixels[4], 0xFF);
    EXPECT_EQ(dib->pixels[row + 5], 0xFF);
}

// Run-length data: encoded runs, absolute runs (odd lengths, padded), end of
// line, delta, and an end of bitmap that leaves the rest 0.
std::vector<BYTE> Rle8Stream()
{
    // After a 0, the values 0, 1 and 2 are codes, so an absolute run holds at least 3 pixels. It
    // is padded to an even number of bytes, hence the 0 behind 7 8 9. The delta starts at column 0
    // of row 1, so row 1 stays empty.
    return {
        3, 5,              // row 0: 5 5 5
        0, 3, 7, 8, 9, 0,  // absolute 7 8 9, padded
        0, 0,              // end of line
        0, 2, 2, 1,        // delta: right 2, down 1 -> (2, 2)
        2, 4,              // 4 4 at (2..3, 2)
        0, 0,              // end of line -> row 3
        6, 1,              // 1 x6
        0, 1,              // end of bitmap: row 4 stays 0
    };
}

std::vector<BYTE> Rle4Stream()
{
    // Counts are pixels, not bytes, and an encoded run alternates the two halves of its byte. The
    // first run ends at the odd column 5, so the absolute pixels behind it land half a byte off:
    // 0x34 0x50 is stored as 0x13 0x45.
    return {
        5, 0x12,           // 1 2 1 2 1
        0, 3, 0x34, 0x50,  // absolute 3 4 5, 2 bytes: even, no pad
        0, 0,              // end of line
        0, 5, 0x67, 0x89, 0xA0, 0,  // absolute 6 7 8 9 A: 3 bytes + pad
        0, 2, 1, 1,        // delta: right 1, down 1 -> (6, 2)
        2, 0xBC,           // B C
        0, 1,              // end of bitmap
    };
}

// Pixels the streams skip must come out as colour 0 of the table in both readings. The random
// palettes make a misplaced index visible as a wrong colour.
TEST(DibReadFile, RunLengthFilesMatchImageMagick)
{
    {
        BmpSpec spec;
        spec.bits = 8;
        spec.width = 6;
        spec.height = 5;
        spec.compression = BI_RLE8;
        spec.palette = RandomPalette(256, 8);
        spec.pixels = Rle8Stream();
        // ImageMagick reads a byte past the end-of-bitmap code.
        spec.pixels.insert(spec.pixels.end(), {0, 0});
        ExpectSameAsImageMagick(MakeBmp(spec), "rle8");
    }
    {
        BmpSpec spec;
        spec.bits = 4;
        spec.width = 8;
        spec.height = 3;
        spec.compression = BI_RLE4;
        spec.palette = RandomPalette(16, 4);
        spec.pixels = Rle4Stream();
        spec.pixels.insert(spec.pixels.end(), {0, 0});
        ExpectSameAsImageMagick(MakeBmp(spec), "rle4");
    }
}

// A file ImageMagick writes from `input` (its own picture syntax, with any
// options before it).
std::vector<BYTE> ImageMagickWrites(const std::string& input, const std::string& name)
{
    const std::string out = (TempFolder() / (name + ".bmp")).string();
    // The options stand behind the input so that they apply to the finished picture. BMP3 asks for
    // the Windows 3 format with its 40-byte header, and the other two for a palette picture in
    // run-length form.
    const std::string command = "/usr/bin/convert " + input + " -type Palette -compress RLE 'BMP3:" + out + "' 2>&1";
    std::string said;
    EXPECT_EQ(camward_testing::RunCommand(command, &said), 0) << command << "\n" << said;
    std::ifstream f(out, std::ios::binary);
    return std::vector<BYTE>(std::istreambuf_iterator<char>(f), {});
}

// Masks as ImageMagick writes them: RLE8 runs that cover each row's padding
// as well as its pixels, at widths that are not a multiple of 4. They load
// as ImageMagick reads them back, and two-colour masks as the picture it
// drew (its reader misplaces its own rows at widths 1 and 2, so there the
// drawn picture is the only reference).
TEST(DibReadFile, RunLengthMasksWrittenByImageMagickMatchItsReading)
{
    // Each case sets at least one of the two flags, so every file is compared with some reference.
    struct Case {
        const char* name;
        std::string input;
        bool readsBack;
        bool exactColours;  // no quantising: the drawn picture is the file's
    };
    // The gradient and plasma pictures are reduced to a set number of colours, so the file no
    // longer equals the drawn picture and only the reading back can serve. The plasma ones carry a
    // seed to draw the same picture each time.
    const Case cases[] = {
        {"im-mask-13x9", "-size 13x9 xc:black -fill white -draw 'rectangle 2,1 8,4' -fill gray -draw 'point 12,8'",
         true, true},
        {"im-mask-6x3", "-size 6x3 xc:black -fill white -draw 'rectangle 0,0 5,0'", true, true},
        {"im-mask-3x4", "-size 3x4 xc:white -fill black -draw 'point 2,1'", true, true},
        {"im-gradient-7x12", "-size 7x12 gradient:red-blue -colors 40", true, false},
        {"im-plasma-11x7", "-seed 3 -size 11x7 plasma: -colors 60", true, false},
        {"im-plasma-30x17", "-seed 5 -size 30x17 plasma: -colors 200", true, false},
        {"im-mask-1x5", "-size 1x5 xc:white -fill black -draw 'point 0,2'", false, true},
        {"im-mask-2x3", "-size 2x3 xc:white -fill black -draw 'point 1,1'", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = ImageMagickWrites(c.input, c.name);
        // 14 bytes of file header and 40 of information header; this also makes the access to byte
        // 30 below valid.
        ASSERT_GT(file.size(), 54u);
        // Byte 30 is the low byte of the compression field, 16 bytes into the information header.
        // Without this check a file written uncompressed would pass and test nothing about runs.
        ASSERT_EQ(file[30], BI_RLE8) << "ImageMagick wrote no RLE8 file";
        if (c.exactColours) ExpectColours(file, ImageMagickRgbOf(c.input, std::string(c.name) + "-drawn"), c.name);
        if (c.readsBack) ExpectSameAsImageMagick(file, c.name);
    }
}

// RLE4 the way the common writers encode it (ImageMagick writes run-length
// files at 8 bits only): every row's padded stride of nibbles in encoded
// runs, mixed stretches as absolute runs, an end of line per row.
std::vector<BYTE> EncodeRle4CoveringThePadding(const std::vector<BYTE>& indexes, int width, int height)
{
    // Nibbles in a padded row: width 5 takes 20 bits, rounded up to 4 bytes, so 8 nibbles of which
    // 3 are padding.
    const int strideNibbles = int(WidthBytes(width, 4)) * 2;
    std::vector<BYTE> out;
    // The indexes come top row first while the file stores the bottom row first, so the rows are
    // walked backwards.
    for (int y = height - 1; y >= 0; --y) {
        // Padding nibbles are 0 and take part in the run search, so a row ending in index 0 gives
        // one run that crosses the width.
        std::vector<BYTE> row(strideNibbles, 0);
        for (int x = 0; x < width; ++x) row[x] = indexes[std::size_t(y) * width + x];
        for (int x = 0; x < strideNibbles;) {
            int run = 1;
            while (x + run < strideNibbles && run < 255 && row[x + run] == row[x]) ++run;
            // An absolute run cannot be shorter than 3, because 0 followed by 0, 1 or 2 is a code.
            // With fewer than three nibbles left, an encoded run is therefore used even for a
            // single one.
            if (run >= 3 || strideNibbles - x < 3) {
                out.push_back(BYTE(run));
                out.push_back(BYTE(row[x] << 4 | row[x]));
                x += run;
                continue;
            }
            // A mixed stretch: up to the next run of three.
            int n = 0;
            // At least three nibbles remain here, so n always reaches 3. The limit of 254 keeps
            // the count within its byte and even.
            while (x + n < strideNibbles && n < 254) {
                const int left = strideNibbles - (x + n);
                // Stops once the stretch is long enough to be legal and three equal nibbles
                // follow; the test on left keeps the look-ahead inside the row. For 1 2 3 4 4 4 it
                // stops at n = 3, leaving the fours to an encoded run.
                if (n >= 3 && left >= 3 && row[x + n] == row[x + n + 1] && row[x + n] == row[x + n + 2]) break;
                ++n;
            }
            out.push_back(0);
            out.push_back(BYTE(n));
            std::size_t bytes = 0;
            // Packs two nibbles to a byte, the first in the high half; an odd last one gets 0 as
            // its partner.
            for (int i = 0; i < n; i += 2, ++bytes)
                out.push_back(BYTE(row[x + i] << 4 | (i + 1 < n ? row[x + i + 1] : 0)));
            // Absolute data must fill an even number of bytes: 5 nibbles take 3 bytes and need one
            // more, 7 take 4 and need none.
            if (bytes & 1) out.push_back(0);
            x += n;
        }
        // Written after the last row as well, so the end of bitmap is met one row below the
        // picture. The reader has to accept that position as long as nothing is drawn there.
        out.push_back(0);
        out.push_back(0);
    }
    out.push_back(0);
    out.push_back(1);
    return out;
}

// ImageMagick spills such RLE4 runs into the next row, so the reference is
// its reading of the same picture stored uncompressed.
TEST(DibReadFile, RunLengthFourBitMasksCoveringThePaddingLoadAsTheirPicture)
{
    // None of these widths fills its row, so each has padding nibbles, from 7 at width 1 down to 1
    // at width 7.
    for (int width : {1, 3, 5, 7, 9, 13, 21}) {
        const int height = 4;
        std::vector<std::uint32_t> indexes(std::size_t(width) * height);
        std::mt19937 random{unsigned(width)};
        for (std::size_t i = 0; i < indexes.size(); ++i)
            indexes[i] = i % 5 == 0 ? random() % 16 : (i / 4) % 16;  // runs and mixed stretches
        BmpSpec spec;
        spec.bits = 4;
        spec.width = width;
        spec.height = height;
        spec.palette = RandomPalette(16, unsigned(width));
        // PackRows takes the bottom row first.
        std::vector<std::uint32_t> bottomUp;
        // Copies whole rows from last to first; EncodeRle4CoveringThePadding does its own turning
        // and takes the top-down order.
        for (int y = height - 1; y >= 0; --y)
            bottomUp.insert(bottomUp.end(), indexes.begin() + std::ptrdiff_t(y) * width,
                            indexes.begin() + std::ptrdiff_t(y + 1) * width);
        spec.pixels = PackRows(bottomUp, width, height, 4);
        const std::string name = "rle4-padded-" + std::to_string(width);
        SCOPED_TRACE(name);
        // Must be taken before the compression changes below. Both files share palette and size,
        // so any difference comes from the run-length decoding.
        const std::vector<BYTE> picture = ImageMagickRgb(MakeBmp(spec), name + "-plain");

        spec.compression = BI_RLE4;
        // Narrows each index to a byte; the values are below 16, so nothing is lost.
        std::vector<BYTE> topDown(indexes.begin(), indexes.end());
        spec.pixels = EncodeRle4CoveringThePadding(topDown, width, height);
        ExpectColours(MakeBmp(spec), picture, name);
    }
}

// Looks at stored indexes instead of colours, so it needs neither ImageMagick nor the palette to
// be right.
TEST(DibReadFile, RunLengthIndexesAsWorkedByHand)
{
    BmpSpec spec;
    spec.bits = 8;
    spec.width = 6;
    spec.height = 5;
    spec.compression = BI_RLE8;
    spec.palette = bmptest::GreyPalette(256);
    spec.pixels = Rle8Stream();
    auto dib = Read(MakeBmp(spec));
    ASSERT_TRUE(dib);
    const std::size_t row = dib->Row();  // 8
    // Listed in stored order, so the first entry is the bottom row of the picture. Only 6 of the 8
    // bytes in a row are compared; the other 2 are padding.
    const std::vector<BYTE> expected[5] = {
        {5, 5, 5, 7, 8, 9}, {0, 0, 0, 0, 0, 0}, {0, 0, 4, 4, 0, 0}, {1, 1, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 0}};
    for (int y = 0; y < 5; ++y)
        EXPECT_EQ(std::vector<BYTE>(dib->pixels.begin() + y * row, dib->pixels.begin() + y * row + 6), expected[y])
            << "row " << y;

    spec.bits = 4;
    spec.width = 8;
    spec.height = 3;
    spec.compression = BI_RLE4;
    spec.palette = bmptest::GreyPalette(16);
    spec.pixels = Rle4Stream();
    dib = Read(MakeBmp(spec));
    ASSERT_TRUE(dib);
    // Three rows of 4 bytes. The third has only B and C, at columns 6 and 7, which share its last
    // byte.
    const std::vector<BYTE> packed = {0x12, 0x12, 0x13, 0x45, 0x67, 0x89, 0xA0, 0x00, 0x00, 0x00, 0x00, 0xBC};
    EXPECT_EQ(std::vector<BYTE>(dib->pixels.begin(), dib->pixels.begin() + 12), packed);
}

// Nothing is drawn, yet the file is valid: the picture is two rows of 3 pixels padded to 4, so 8
// zero bytes.
TEST(DibReadFile, EndOfBitmapFirstGivesAllZero)
{
    BmpSpec spec;
    spec.bits = 8;
    spec.width = 3;
    spec.height = 2;
    spec.compression = BI_RLE8;
    spec.palette = bmptest::GreyPalette(256);
    spec.pixels = {0, 1};
    auto dib = Read(MakeBmp(spec));
    ASSERT_TRUE(dib);
    EXPECT_EQ(dib->pixels, std::vector<BYTE>(8, 0));
}

// An OS/2 file: 12-byte header, 16 three-byte colours, as a 4-bit DIB with
// 16 four-byte colours; even one too small to hold a 40-byte header.
TEST(DibReadFile, CoreHeaderFile)
{
    BmpSpec spec;
    spec.headerSize = 12;
    spec.bits = 4;
    spec.width = 2;
    spec.palette = RandomPalette(16, 12);
    // One byte holds both pixels, index 3 on the left and 12 on the right; the zeros pad the row
    // to 4 bytes.
    spec.pixels = {0x3C, 0, 0, 0};
    const auto file = MakeBmp(spec);
    // Shows that the short header and three-byte colours were really written: 14 + 12 + 48 + 4 is
    // 78 bytes, below the 106 compared with.
    ASSERT_LT(file.size(), 14u + 40u + 48u + 4u);
    auto dib = Read(file);
    ASSERT_TRUE(dib);
    EXPECT_EQ(dib->header.biBitCount, 4);
    ASSERT_EQ(dib->table.size(), 16u);
    EXPECT_EQ(dib->table[3].rgbRed, spec.palette[3].rgbRed);
    EXPECT_EQ(dib->table[12].rgbBlue, spec.palette[12].rgbBlue);
    EXPECT_EQ(dib->Rgb(1, 0)[0], spec.palette[12].rgbRed);

    // 14 + 12 + 6 + 4 = 36 bytes, fewer than the 54 of a file header and a 40-byte header. A
    // reader that fetched 40 header bytes before looking at the size would fail here.
    BmpSpec tiny;
    tiny.headerSize = 12;
    tiny.bits = 1;
    tiny.palette = {{0, 0, 0, 0}, {255, 255, 255, 0}};
    // The single pixel is the top bit of 0x80, so it has index 1, white.
    tiny.pixels = {0x80, 0, 0, 0};
    auto one = Read(MakeBmp(tiny));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->Rgb(0, 0)[1], 255);
}

TEST(DibReadFile, RowsOfAFiveWideTwentyFourBitOutputAreSixteenBytes)
{
    BmpSpec spec;
    spec.bits = 32;
    spec.width = 5;
    spec.height = 2;
    // Two rows of five 4-byte pixels. On output each row shrinks to 15 colour bytes, so byte 14 is
    // the last one and byte 15 the padding.
    spec.pixels.assign(40, 0x22);
    auto dib = Read(MakeBmp(spec));
    ASSERT_TRUE(dib);
    EXPECT_EQ(dib->Row(), 16u);
    EXPECT_EQ(dib->header.biSizeImage, 32u);
    // The row padding stays 0.
    EXPECT_EQ(dib->pixels[15], 0);
    EXPECT_EQ(dib->pixels[14], 0x22);
}

// The reader starts where the file stands; the pixel offset counts from the
// file header.
TEST(DibReadFile, ReadsFromTheCurrentPosition)
{
    BmpSpec spec;
    spec.bits = 24;
    spec.width = 2;
    spec.pixels = PackRows({0x010203, 0x040506}, 2, 1, 24);
    // Filler ahead of the bitmap. Counting the pixel offset from the start of the stream would
    // land 37 bytes too early.
    std::vector<BYTE> file(37, 0xEE);
    const auto bmp = MakeBmp(spec);
    file.insert(file.end(), bmp.begin(), bmp.end());
    std::FILE* f = fmemopen(file.data(), file.size(), "rb");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 37, SEEK_SET);
    auto dib = TakeDib(DibReadFile(f));
    std::fclose(f);
    ASSERT_TRUE(dib);
    EXPECT_EQ(dib->Rgb(1, 0), (std::array<BYTE, 3>{4, 5, 6}));
}

// The sound file that the malformed cases damage one spot at a time. It is 4 pixels wide, so its
// rows have no padding and every one of the 8 pixel bytes is needed.
std::vector<BYTE> Valid8Bit()
{
    BmpSpec spec;
    spec.bits = 8;
    spec.width = 4;
    spec.height = 2;
    spec.palette = bmptest::GreyPalette(256);
    spec.pixels.assign(8, 1);
    return MakeBmp(spec);
}

// Takes the stream as it is and adds no end of bitmap, so a caller can leave the code out on
// purpose. At the default width of 4 a row has no padding.
BmpSpec Rle8Spec(std::vector<BYTE> stream, LONG width = 4, LONG height = 2)
{
    BmpSpec spec;
    spec.bits = 8;
    spec.width = width;
    spec.height = height;
    spec.compression = BI_RLE8;
    spec.palette = bmptest::GreyPalette(256);
    spec.pixels = std::move(stream);
    return spec;
}

// A row of 4 pixels uses 2 bytes and is padded to 4, so the row has room for 8 nibbles; the delta
// cases depend on that.
BmpSpec Rle4Spec(std::vector<BYTE> stream)
{
    BmpSpec spec;
    spec.bits = 4;
    spec.width = 4;
    spec.height = 2;
    spec.compression = BI_RLE4;
    spec.palette = bmptest::GreyPalette(16);
    spec.pixels = std::move(stream);
    return spec;
}

// One pixel with the masks given. The four data bytes would be enough for a 32-bit pixel too, so
// changing the depth does not make the data short.
BmpSpec Fields16(DWORD headerSize, DWORD r, DWORD g, DWORD b)
{
    BmpSpec spec;
    spec.headerSize = headerSize;
    spec.bits = 16;
    spec.compression = BI_BITFIELDS;
    spec.writeMasks = true;
    spec.masks[0] = r;
    spec.masks[1] = g;
    spec.masks[2] = b;
    spec.pixels = {0xFF, 0xFF, 0, 0};
    return spec;
}

// Runs that reach into a row's padding, or past it: the pixels past the
// width are dropped, nothing spills into the next row, and the padding
// stays 0.
TEST(DibReadFile, RunsPastTheWidthAreCutAtTheRow)
{
    struct Case {
        const char* name;
        WORD bits;
        LONG width;
        std::vector<BYTE> stream;
        std::vector<BYTE> pixels;  // both rows, bottom first, as stored
    };
    // In the second case six 9s start a row of 3 pixels: three are stored, three dropped, and the
    // end of line then moves on just one row. In the first RLE4 case, 0x12 over 8 pixels is cut
    // after 1 2 1, which leaves 0x12 0x10.
    const Case cases[] = {
        {"RLE8 run over the padding", 8, 3, {4, 9, 0, 0, 4, 7, 0, 1}, {9, 9, 9, 0, 7, 7, 7, 0}},
        {"RLE8 run past the stride", 8, 3, {6, 9, 0, 0, 2, 7, 0, 1}, {9, 9, 9, 0, 7, 7, 0, 0}},
        {"RLE8 run past the row after pixels", 8, 4, {3, 1, 2, 2, 0, 1}, {1, 1, 1, 2, 0, 0, 0, 0}},
        {"RLE8 absolute run past the row", 8, 4, {0, 5, 1, 2, 3, 4, 5, 0, 0, 1}, {1, 2, 3, 4, 0, 0, 0, 0}},
        {"RLE8 runs past the stride, then the next row", 8, 3,
         {5, 1, 3, 2, 0, 0, 0, 3, 4, 5, 6, 0, 0, 1}, {1, 1, 1, 0, 4, 5, 6, 0}},
        {"RLE4 run over the padding", 4, 3, {8, 0x12, 0, 0, 8, 0x30, 0, 1}, {0x12, 0x10, 0, 0, 0x30, 0x30, 0, 0}},
        {"RLE4 run past the row", 4, 4, {5, 0x11, 0, 1}, {0x11, 0x11, 0, 0, 0, 0, 0, 0}},
        {"RLE4 absolute run past the row", 4, 4, {0, 5, 0x12, 0x34, 0x50, 0, 0, 1},
         {0x12, 0x34, 0, 0, 0, 0, 0, 0}},
        {"RLE4 absolute run over the padding", 4, 1, {0, 8, 0x9A, 0xBC, 0xDE, 0xF1, 0, 1},
         {0x90, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BmpSpec spec = c.bits == 8 ? Rle8Spec(c.stream, c.width) : Rle4Spec(c.stream);
        // Rle4Spec has a fixed width of 4, so the width of the case is set here for both depths.
        spec.width = c.width;
        auto dib = Read(MakeBmp(spec));
        ASSERT_TRUE(dib);
        EXPECT_EQ(dib->pixels, c.pixels);
    }
}

// Malformed files: every one gives no bitmap, without a crash, an overrun
// (the sanitizers watch) or a hang.
TEST(DibReadFile, MalformedFilesGiveNoBitmap)
{
    std::vector<std::pair<std::string, std::vector<BYTE>>> corpus;
    auto add = [&](const std::string& name, const BmpSpec& spec) { corpus.emplace_back(name, MakeBmp(spec)); };
    // Overwrites bytes of the sound file, counted from the file's start: 14 is the header size, 18
    // the width, 22 the height, 28 the bit count, 30 the compression and 46 the colours used.
    // Values are little-endian, so {1, 1, 0, 0} is 257.
    auto patched = [&](const std::string& name, std::size_t offset, std::vector<BYTE> bytes) {
        auto file = Valid8Bit();
        std::copy(bytes.begin(), bytes.end(), file.begin() + offset);
        corpus.emplace_back(name, file);
    };
    corpus.emplace_back("empty", std::vector<BYTE>{});
    corpus.emplace_back("short file header", std::vector<BYTE>{'B', 'M', 0, 0});
    {
        auto file = Valid8Bit();
        // Keeps the 14-byte file header and only 16 bytes of the information header.
        file.resize(30);
        corpus.emplace_back("short information header", file);
    }
    patched("not BM", 0, {'M', 'B'});
    patched("header size 64", 14, {64, 0, 0, 0});
    patched("header size 0", 14, {0, 0, 0, 0});
    patched("width 0", 18, {0, 0, 0, 0});
    patched("height 0", 22, {0, 0, 0, 0});
    patched("negative height (top-down)", 22, {0xFE, 0xFF, 0xFF, 0xFF});
    patched("negative width", 18, {0xFC, 0xFF, 0xFF, 0xFF});
    patched("bit count 2", 28, {2, 0});
    patched("bit count 0", 28, {0, 0});
    patched("compression JPEG", 30, {4, 0, 0, 0});
    patched("compression 6", 30, {6, 0, 0, 0});
    patched("RLE4 on 8 bits", 30, {2, 0, 0, 0});
    patched("bit fields on 8 bits", 30, {3, 0, 0, 0});
    patched("colours used 0xFFFFFFFF", 46, {0xFF, 0xFF, 0xFF, 0xFF});
    patched("colours used 257", 46, {1, 1, 0, 0});
    {
        BmpSpec spec;
        spec.bits = 4;
        spec.clrUsed = 17;
        // All 17 colours are present, so the table is not short; the count itself, above the 16
        // that 4 bits can address, is what must be refused.
        spec.palette = bmptest::GreyPalette(17);
        spec.pixels.assign(4, 0);
        add("17 colours on 4 bits", spec);
    }
    {
        BmpSpec spec;
        spec.bits = 24;
        // A row is 300000 bytes, and 100000 of them make 30,000,000,000, far above the
        // 4,294,967,295 that biSizeImage can hold.
        spec.width = 100000;
        spec.height = 100000;
        add("24-bit image size over 32 bits", spec);
        spec.bits = 1;
        spec.palette = bmptest::GreyPalette(2);
        spec.width = 0x7FFFFFFF;
        spec.height = 0x7FFFFFFF;
        add("1-bit image size over 32 bits", spec);
        spec.palette.clear();
        // Missing 16-bit data is read as 0xFF instead of refused, so the lack of pixels cannot
        // reject this file; the size has to, with rows of 210000 output bytes times 70000.
        spec.bits = 16;
        spec.width = 70000;
        spec.height = 70000;
        add("16-bit image size over 32 bits", spec);
        // The stream is complete, so only the 4,900,000,000 bytes of output stand against it. The
        // same stream at 3000 x 3000 loads among the controls.
        add("RLE8 image size over 32 bits", Rle8Spec({0, 1}, 70000, 70000));
        BmpSpec wide;
        wide.bits = 24;
        // 0x40000000 pixels of 24 bits are 0x600000000 bits, whose low 32 bits are all 0. Row
        // arithmetic in 32 bits would see an empty row and let the file through.
        wide.width = 0x40000000;
        wide.height = 4;
        add("row bytes over 32 bits", wide);
    }
    {
        BmpSpec spec;
        spec.bits = 8;
        spec.palette = bmptest::GreyPalette(100);
        auto file = MakeBmp(spec);
        corpus.emplace_back("short colour table", file);
        // A core header has no colours-used field, so 8 bits mean 256 three-byte colours and a
        // table of 100 ends too early.
        spec.headerSize = 12;
        corpus.emplace_back("short core colour table", MakeBmp(spec));
    }
    {
        auto spec = Fields16(40, 0xF800, 0x07E0, 0x001F);
        auto file = MakeBmp(spec);
        // Leaves two of the three 4-byte masks behind the header.
        file.resize(14 + 40 + 8);
        corpus.emplace_back("short masks", file);
    }
    add("zero red mask", Fields16(40, 0, 0x07E0, 0x001F));
    add("zero blue mask in a V4 header", Fields16(108, 0xF800, 0x07E0, 0));
    add("zero masks in a V5 header", Fields16(124, 0, 0, 0));
    {
        BmpSpec spec = Fields16(40, 0xFF, 0xFF00, 0xFF0000);
        spec.bits = 32;
        // A whole pixel is present, so the masks are the defect. Red 0xFF0000, green 0xFF00 and
        // blue 0xFF load at 32 bits in an earlier test; the next two cases each depart from that
        // layout.
        spec.pixels.assign(4, 0);
        add("32-bit masks with red in the low byte", spec);
        spec.masks[0] = 0xFF0000;
        spec.masks[1] = 0xFF00;
        spec.masks[2] = 0xFC;
        add("32-bit blue mask of 6 bits", spec);
        // The masks are the regular ones again after the blue is restored, leaving the pairing of
        // bit fields with 24 bits as the fault in the file.
        spec.bits = 24;
        spec.masks[2] = 0xFF;
        add("bit fields on 24 bits", spec);
    }
    {
        auto file = Valid8Bit();
        file.pop_back();
        corpus.emplace_back("short 8-bit pixels", file);
        BmpSpec spec;
        spec.bits = 24;
        spec.width = 3;
        spec.height = 3;
        // Rows of 9 bytes are padded to 12, so three rows need 36; this is one byte short. The
        // next case has all 36 but an offset that points beyond them.
        spec.pixels.assign(35, 0);
        add("short 24-bit pixels", spec);
        spec.pixels.assign(36, 0);
        spec.offBits = 1000;
        add("pixel offset past the end", spec);
    }
    // Both rows are drawn before the data ends; the missing 0, 1 alone must make the file fail.
    // The three cases after it end inside a code.
    add("RLE8 without end of bitmap", Rle8Spec({2, 1, 0, 0, 4, 1}));
    add("RLE8 cut inside a pair", Rle8Spec({2, 1, 0}));
    add("RLE8 cut inside an absolute run", Rle8Spec({0, 4, 1, 2}));
    add("RLE8 cut inside a delta", Rle8Spec({0, 2, 1}));
    // Two ends of line lead to row 2 of a picture with rows 0 and 1. Standing there is allowed,
    // but drawing even one pixel is not.
    add("RLE8 run past the last row", Rle8Spec({0, 0, 0, 0, 1, 1, 0, 1}));
    add("RLE8 runs forever down", Rle8Spec({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 7, 0, 1}));
    add("RLE8 delta past the row", Rle8Spec({0, 2, 5, 0, 0, 1}));
    add("RLE8 delta past the bitmap", Rle8Spec({0, 2, 0, 3, 0, 1}));
    add("RLE8 delta then a run past the bitmap", Rle8Spec({0, 2, 0, 2, 1, 1, 0, 1}));
    add("RLE8 absolute run below the last row", Rle8Spec({0, 0, 0, 0, 0, 3, 1, 2, 3, 0, 0, 1}));
    add("RLE4 delta past the padded row", Rle4Spec({0, 2, 9, 0, 0, 1}));
    add("RLE4 run below the last row", Rle4Spec({0, 2, 0, 2, 2, 0x11, 0, 1}));
    add("RLE4 delta past the bitmap", Rle4Spec({0, 2, 0, 200, 0, 1}));
    add("RLE4 without end of bitmap", Rle4Spec({2, 0x11}));

    for (const auto& [name, file] : corpus) {
        SCOPED_TRACE(name);
        // Uses the bare block instead of Read, since a null handle is the whole expectation; a
        // block returned by mistake is freed so that it does not show up as a leak as well.
        HGLOBAL block = ReadBlock(file);
        EXPECT_EQ(block, nullptr);
        if (block) GlobalFree(block);
    }

    // The files the defects were made from load: each case above fails for
    // its own defect.
    const BmpSpec controls[] = {
        Rle8Spec({2, 1, 0, 0, 4, 1, 0, 1}),
        Rle8Spec({0, 4, 1, 2, 3, 4, 0, 0, 0, 1}),
        Rle8Spec({0, 2, 4, 1, 0, 1}),
        Rle8Spec({0, 2, 0, 2, 0, 1}),
        Rle8Spec({0, 1}, 3000, 3000),
        Rle4Spec({4, 0x11, 0, 0, 0, 4, 0x12, 0x34, 0, 1}),
        Rle4Spec({0, 2, 4, 1, 0, 1}),
        Rle4Spec({0, 2, 8, 0, 0, 1}),
        Fields16(40, 0xF800, 0x07E0, 0x001F),
        Fields16(108, 0xF800, 0x07E0, 0x001F),
        Fields16(124, 0xF800, 0x07E0, 0x001F),
    };
    // Several controls sit right at a limit: a delta of 4 columns loads where 5 fails, 2 rows down
    // loads where 3 fails, and in RLE4 8 columns load where 9 fails, because the padded row has 8
    // nibbles.
    for (const BmpSpec& spec : controls) {
        HGLOBAL block = ReadBlock(MakeBmp(spec));
        EXPECT_NE(block, nullptr) << spec.width << " " << spec.compression;
        if (block) GlobalFree(block);
    }
    HGLOBAL valid = ReadBlock(Valid8Bit());
    EXPECT_NE(valid, nullptr);
    GlobalFree(valid);
}

TEST(DibReadFile, NullFileGivesNoBitmap) { EXPECT_EQ(DibReadFile(nullptr), nullptr); }

TEST(DibLoadFile, LoadsByWindowsPathUnderTheMachineRoot)
{
    // DriveFolder gives the host folder that stands for drive C:, so a file put there must be
    // found under its Windows path, backslashes and capital drive letter included.
    std::filesystem::create_directories(win32::DriveFolder('c') / "masks");
    bmptest::WriteFile((win32::DriveFolder('c') / "masks" / "area.bmp").string(), Valid8Bit());
    auto dib = TakeDib(DibLoadFile("C:\\masks\\area.bmp"));
    ASSERT_TRUE(dib);
    EXPECT_EQ(dib->header.biWidth, 4);
    // A missing file, an empty path and a null path each give null, so a caller needs one check
    // for all of them.
    EXPECT_EQ(DibLoadFile("C:\\masks\\missing.bmp"), nullptr);
    EXPECT_EQ(DibLoadFile(""), nullptr);
    EXPECT_EQ(DibLoadFile(nullptr), nullptr);
}

TEST(DibCreate, BlankBitmaps)
{
    // The fourth argument ends up in both resolution fields. Two rows of 3 pixels, each padded to
    // 4 bytes, give the image size of 8.
    auto grey = TakeDib(DibCreate(3, 2, 8, 1234));
    ASSERT_TRUE(grey);
    EXPECT_EQ(grey->header.biSize, 40u);
    EXPECT_EQ(grey->header.biBitCount, 8);
    EXPECT_EQ(grey->header.biCompression, BI_RGB);
    EXPECT_EQ(grey->header.biSizeImage, 8u);
    EXPECT_EQ(grey->header.biXPelsPerMeter, 1234);
    EXPECT_EQ(grey->header.biYPelsPerMeter, 1234);
    EXPECT_EQ(grey->header.biClrUsed, 256u);
    EXPECT_EQ(grey->header.biClrImportant, 256u);
    // The table is a grey ramp in which entry i has the level i, so a pixel's index is also its
    // brightness.
    for (int i = 0; i < 256; ++i) {
        const RGBQUAD& q = grey->table[i];
        ASSERT_TRUE(q.rgbBlue == i && q.rgbGreen == i && q.rgbRed == i && q.rgbReserved == 0) << i;
    }
    EXPECT_EQ(grey->pixels, std::vector<BYTE>(8, 0));

    auto colour = TakeDib(DibCreate(5, 1, 24, 0));
    ASSERT_TRUE(colour);
    EXPECT_EQ(colour->header.biClrUsed, 0u);
    EXPECT_EQ(colour->header.biSizeImage, 16u);
    // 40 bytes of header, no colour table and one row of 15 bytes padded to 16.
    EXPECT_EQ(colour->blockSize, 56u);

    // Zero or negative sizes, a depth of 4 and an image size beyond 32 bits all give null.
    EXPECT_EQ(DibCreate(0, 2, 8, 0), nullptr);
    EXPECT_EQ(DibCreate(2, -1, 24, 0), nullptr);
    EXPECT_EQ(DibCreate(2, 2, 4, 0), nullptr);
    EXPECT_EQ(DibCreate(100000, 100000, 24, 0), nullptr);
}

TEST(DibResample, NearestNeighbourOfTwentyFourBits)
{
    // 4 x 2 to 2 x 1 takes source pixels (0, 0) and (2, 0) of the first DIB row.
    HGLOBAL source = DibCreate(4, 2, 24, 77);
    ASSERT_NE(source, nullptr);
    auto* header = static_cast<BITMAPINFOHEADER*>(GlobalLock(source));
    BYTE* pixels = DibPixels(header);
    // Each byte gets its own value, so the expected numbers show which source pixel was taken.
    // Four pixels of 3 bytes fill a 12-byte row without padding.
    for (int i = 0; i < 12; ++i) pixels[i] = BYTE(i + 1);
    for (int i = 0; i < 12; ++i) pixels[12 + i] = BYTE(100 + i);  // rows of 12 bytes
    GlobalUnlock(source);

    // The result is a new block that TakeDib frees; the source stays with the test, which uses it
    // again below.
    auto small = TakeDib(DibResample(source, 2, 1));
    ASSERT_TRUE(small);
    EXPECT_EQ(small->header.biXPelsPerMeter, 77);
    EXPECT_EQ(std::vector<BYTE>(small->pixels.begin(), small->pixels.begin() + 6),
              (std::vector<BYTE>{1, 2, 3, 7, 8, 9}));

    // Up: 4 x 2 to 8 x 4, each source pixel twice in each direction.
    auto big = TakeDib(DibResample(source, 8, 4));
    ASSERT_TRUE(big);
    // Target columns 0 and 1 both come from source column 0, so byte 3 is 1 again, and column 2 at
    // byte 6 begins with source byte 4. Target row 2, at 2 * 24, comes from source row 1, which
    // starts with 100.
    EXPECT_EQ(big->pixels[3], 1);
    EXPECT_EQ(big->pixels[6], 4);
    EXPECT_EQ(big->pixels[2 * 24], 100);

    // The source stays as it was.
    auto* again = static_cast<BITMAPINFOHEADER*>(GlobalLock(source));
    EXPECT_EQ(again->biWidth, 4);
    EXPECT_EQ(DibPixels(again)[4], 5);
    GlobalUnlock(source);
    GlobalFree(source);
}

TEST(DibResample, EightBitsKeepTheGreyTableAndIndexes)
{
    auto file = Valid8Bit();
    HGLOBAL source = ReadBlock(file);
    ASSERT_NE(source, nullptr);
    // Going from 4 x 2 to 3 x 3 shrinks one way and grows the other. Rows of 3 are padded to 4, so
    // 2 * 4 + 2 is the last pixel of the last row.
    auto out = TakeDib(DibResample(source, 3, 3));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->header.biBitCount, 8);
    EXPECT_EQ(out->table[200].rgbGreen, 200);
    EXPECT_EQ(out->pixels[0], 1);
    EXPECT_EQ(out->pixels[2 * 4 + 2], 1);
    EXPECT_EQ(out->pixels[3], 0);  // padding

    EXPECT_EQ(DibResample(source, 0, 3), nullptr);
    EXPECT_EQ(DibResample(source, 3, -1), nullptr);
    EXPECT_EQ(DibResample(nullptr, 3, 3), nullptr);
    GlobalFree(source);

    // A 1-bit file loads, but DibResample refuses its depth and returns null; the source must
    // still be freed by the test.
    BmpSpec mono;
    mono.bits = 1;
    mono.palette = bmptest::GreyPalette(2);
    mono.pixels = {0, 0, 0, 0};
    HGLOBAL oneBit = ReadBlock(MakeBmp(mono));
    ASSERT_NE(oneBit, nullptr);
    EXPECT_EQ(DibResample(oneBit, 2, 2), nullptr);
    GlobalFree(oneBit);
}

TEST(DibGetInfo, FillsWhicheverOutputsAreGiven)
{
    HGLOBAL dib = DibCreate(6, 5, 24, 0);
    int w = 0, h = 0, bits = 0;
    DibGetInfo(dib, &w, &h, &bits);
    EXPECT_EQ(w, 6);
    EXPECT_EQ(h, 5);
    EXPECT_EQ(bits, 24);
    int onlyHeight = 0;
    // A null output is skipped, so a caller can ask for a single value.
    DibGetInfo(dib, nullptr, &onlyHeight, nullptr);
    EXPECT_EQ(onlyHeight, 5);
    // With no bitmap the outputs are left alone; the odd starting value would reveal a write of 0.
    int untouched = -3;
    DibGetInfo(nullptr, &untouched, nullptr, nullptr);
    EXPECT_EQ(untouched, -3);
    GlobalFree(dib);
}

}  // namespace
