// The transfers' picture rows byte for byte: the red-blue swap of each
// kernel against a pixel-by-pixel one, memory strips of pictures of any
// width, and the native transfer's DIB against what reading back the BMP
// file of the picture gives.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "BmpFiles.h"
#include "PictureRows.h"
#include "StillSource.h"
#include "win32/memory.h"

namespace {

using Bytes = std::vector<BYTE>;

Bytes RandomBytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    Bytes bytes(n);
    for (BYTE& b : bytes) b = static_cast<BYTE>(rng());
    return bytes;
}

// Each pixel's first and last byte exchanged, one pixel at a time.
Bytes SwappedPixelByPixel(const BYTE* in, size_t pixels)
{
    Bytes out(3 * pixels);
    for (size_t p = 0; p < pixels; ++p) {
        out[3 * p] = in[3 * p + 2];
        out[3 * p + 1] = in[3 * p + 1];
        out[3 * p + 2] = in[3 * p];
    }
    return out;
}

// A picture of width x height in the transfer state, ready to go.
void LoadPicture(int width, int height, unsigned seed)
{
    StillSourceState& s = Source();
    const Bytes picture = RandomBytes(static_cast<size_t>(width) * height * 3, seed);
    std::copy(picture.begin(), picture.end(), s.picture.begin());
    s.width = static_cast<TW_UINT16>(width);
    s.height = static_cast<TW_UINT16>(height);
    s.pictureLoaded = 1;
    s.rowsDelivered = 0;
    s.memoryCalls = 0;
    s.state = 600;
}

class Kernels : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { UseSse2Swap(GetParam()); }
    void TearDown() override { UseSse2Swap(false); }
};

// Every count of pixels around the kernels' steps (five pixels a load, four
// loads a round) and a whole row, from any byte of the source: the same
// bytes as pixel by pixel, and nothing written past the last pixel.
TEST_P(Kernels, SwapEveryPixelCountAsPixelByPixel)
{
    std::vector<size_t> counts;
    for (size_t n = 0; n <= 50; ++n) counts.push_back(n);
    counts.insert(counts.end(), {319, 320, 321, 639, 640});
    const Bytes source = RandomBytes(3 * 640 + 16, 7);
    for (size_t n : counts)
        for (size_t offset : {0, 1, 5}) {
            SCOPED_TRACE(std::to_string(n) + " pixels at " + std::to_string(offset) + ", " + SwapKernelName());
            Bytes out(3 * n + 32, 0xA5);
            SwapRedBlue(out.data() + 16, source.data() + offset, n);
            const Bytes expected = SwappedPixelByPixel(source.data() + offset, n);
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin() + 16));
            EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), Bytes(16, 0xA5)) << "written before the row";
            EXPECT_EQ(Bytes(out.begin() + 16 + static_cast<long>(3 * n), out.end()), Bytes(16, 0xA5))
                << "written past the row";
        }
}

// Memory strips of pictures of any width: strip row k is picture row
// YOffset + k from the top, red green blue; the strips fill the buffer only
// as far as BytesWritten says.
TEST_P(Kernels, MemoryStripsAreThePictureTopDownSwapped)
{
    const struct {
        int width, height;
        TW_UINT32 buffer;
    } table[] = {
        {640, 480, 1920}, {640, 480, 76800}, {320, 240, 38400}, {5, 3, 1920}, {7, 200, 2000}, {641 / 3, 9, 1921},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height) + " in " +
                     std::to_string(row.buffer) + ", " + SwapKernelName());
        LoadPicture(row.width, row.height, static_cast<unsigned>(row.width + row.buffer));
        const StillSourceState& s = Source();
        const size_t bytesPerRow = static_cast<size_t>(row.width) * 3;
        Bytes buffer(row.buffer + 16);
        TW_UINT16 rc = TWRC_SUCCESS;
        int calls = 0;
        while (rc == TWRC_SUCCESS && ++calls < 1000) {
            std::fill(buffer.begin(), buffer.end(), 0xA5);
            TW_IMAGEMEMXFER strip{};
            strip.Memory = {TWMF_APPOWNS | TWMF_POINTER, row.buffer, buffer.data()};
            rc = OnImageMemXfer(MSG_GET, &strip);
            ASSERT_TRUE(rc == TWRC_SUCCESS || rc == TWRC_XFERDONE) << rc;
            // The record is packed: its fields are read into aligned values.
            const size_t rows = strip.Rows, written = strip.BytesWritten, top = strip.YOffset;
            ASSERT_EQ(written, rows * bytesPerRow);
            for (size_t k = 0; k < rows; ++k) {
                const BYTE* in = s.picture.data() + (static_cast<size_t>(row.height) - 1 - (top + k)) * bytesPerRow;
                const Bytes expected = SwappedPixelByPixel(in, static_cast<size_t>(row.width));
                ASSERT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin() + k * bytesPerRow))
                    << "row " << top + k;
            }
            EXPECT_EQ(Bytes(buffer.begin() + written, buffer.end()), Bytes(buffer.size() - written, 0xA5));
        }
        EXPECT_EQ(rc, TWRC_XFERDONE);
    }
}

INSTANTIATE_TEST_SUITE_P(Swap, Kernels, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "sse2" : "best"; });

// The native transfer's DIB is byte for byte what reading the picture's BMP
// file back gives (header, rows padded to 4 bytes with zeros), in a movable
// block of the same size; the load status is cleared.
TEST(NativeTransfer, TheDibIsThePicturesBmpFileReadBack)
{
    const struct {
        int width, height;
    } table[] = {{640, 480}, {320, 240}, {1, 1}, {2, 3}, {3, 5}, {5, 3}, {7, 2}, {639, 4}};
    for (const auto& row : table) {
        SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height));
        LoadPicture(row.width, row.height, static_cast<unsigned>(row.width * 31 + row.height));
        StillSourceState& s = Source();
        s.loadStatus = TWCC_OPERATIONERROR;  // a picture sent with rows missing

        const Bytes file = MakeBmpFile(row.width, row.height, s.picture.data());
        CMemorySource source(file.data(), file.size());
        TW_UINT16 status = TWCC_SUCCESS;
        HGLOBAL reference = LoadPackedDib(source, status);
        ASSERT_NE(reference, nullptr);
        ASSERT_EQ(status, TWCC_SUCCESS);

        TW_UINT32 id = 0;
        ASSERT_EQ(OnImageNativeXfer(MSG_GET, &id), TWRC_XFERDONE);
        HGLOBAL dib = HandleFromId<HGLOBAL>(id);
        EXPECT_EQ(s.loadStatus, TWCC_SUCCESS);
        EXPECT_EQ(s.state, 700);
        ASSERT_EQ(GlobalSize(dib), GlobalSize(reference));
        const auto* made = static_cast<const BYTE*>(GlobalLock(dib));
        const auto* read = static_cast<const BYTE*>(GlobalLock(reference));
        ASSERT_NE(made, nullptr) << "a movable block locks";
        EXPECT_TRUE(std::equal(read, read + GlobalSize(reference), made));
        EXPECT_EQ(GlobalFlags(dib) & GMEM_LOCKCOUNT, 1u);
        GlobalUnlock(dib);
        GlobalUnlock(reference);
        EXPECT_EQ(GlobalFree(dib), nullptr);
        GlobalFree(reference);
    }
}

}  // namespace
