// LumacordCap's frame checks and conversions on frames of any content and
// length: the compressed-frame validation of both framings, the decode and
// conversion into each capture format (240 lines stretched to 288 too) with
// an output buffer of the exact size or smaller, and the still converter on
// an uncompressed frame, whole or a field, widened or not. Every
// frame and every output sits in a heap block of exactly its size, so a
// read or write past either end is caught; a conversion writes its whole
// output or nothing.
//
// Build with the fuzz configuration (clang, -DCAMWARD_FUZZ=ON), then:
//   bridge_capture_fuzz_seeds seeds && bridge_capture_fuzz -max_len=262144 corpus seeds
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Asic.h"
#include "Asic2204.h"
#include "FrameConverter.h"

namespace {

void Check(bool condition)
{
    if (!condition) std::abort();
}

// The validation is the chip's; these open it for the harness.
class GenericChip : public CAsic {
public:
    GenericChip() : CAsic(new DwUsbDevice(nullptr), u"Kaldora\\VID_1B4C&PID_2206\\Parameters") {}
    using CAsic::ValidateFrame;
    void SetBandCode(UCHAR code) { decimation_ = code; }
};

class Chip2206 : public CAsic2206 {
public:
    Chip2206() : CAsic2206(new DwUsbDevice(nullptr), u"Kaldora\\VID_1B4C&PID_2206\\Parameters") {}
    using CAsic2206::AllocateFrameBuffers;
    using CAsic2206::ValidateFrame;
};

constexpr ULONG kWidths[] = {160, 176, 320, 336, 352, 384, 640, 672};
constexpr ULONG kHeights[] = {120, 144, 240, 288, 480};
constexpr UCHAR kBandCodes[] = {1, 2, 3, 4, 5, 0xF1, 0xF2, 0x21};
constexpr std::size_t kParameterBytes = 6;

std::unique_ptr<UCHAR[]> Copy(const std::uint8_t* data, std::size_t length)
{
    std::unique_ptr<UCHAR[]> block(new UCHAR[length == 0 ? 1 : length]);
    if (length != 0) std::memcpy(block.get(), data, length);
    return block;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    BuildClampTables();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < kParameterBytes) return 0;
    const ULONG width = kWidths[data[0] % std::size(kWidths)];
    const ULONG height = kHeights[data[1] % std::size(kHeights)];
    const UCHAR band = kBandCodes[data[2] % std::size(kBandCodes)];
    const ULONG variant = 1 + data[3] % 3;
    const LONG format = data[4] % 4;
    const ULONG shortBy = data[5] % 8 == 0 ? 1 + data[5] / 8 : 0;  // now and then a buffer too small
    const std::uint8_t* frameBytes = data + kParameterBytes;
    const std::size_t length = size - kParameterBytes;
    auto frame = Copy(frameBytes, length);

    // Validation of both framings, recovery on and off.
    {
        GenericChip chip;
        chip.SetBandCode(band);
        for (int pass = 0; pass < 2; ++pass) {
            const ULONG ok = chip.ValidateFrame(frame.get(), static_cast<ULONG>(length));
            Check(ok == 0 || ok == 1);
        }
        Chip2206 chip2206;
        if (chip2206.AllocateFrameBuffers(width, height) != 0) {
            const ULONG ok = chip2206.ValidateFrame(frame.get(), static_cast<ULONG>(length));
            Check(ok == 0 || ok == 1);
        }
    }

    // Decode and conversion into the pin's buffer.
    {
        auto* converter = new CFrameConverter(width, height);
        // Now and then a 240-line picture stretched to 288 lines (352 wide,
        // or 384 on the 2206 with the pin taking 352).
        const bool stretch = height == 240 && (width == 352 || width == 384) && (data[3] & 0x80) != 0;
        converter->SetupConverter(width, height, stretch, band, variant);
        ULONG outputWidth = width % 48 == 0 && width > 320 ? width - 16 : width;  // a pin narrower than the frame
        if (stretch) outputWidth = 352;
        converter->SelectConversion(format, CFrameConverter::kCaptureSlot, outputWidth);
        const ULONG whole = converter->OutputBytes(CFrameConverter::kCaptureSlot);
        const ULONG capacity = whole > shortBy ? whole - shortBy : 0;
        std::unique_ptr<UCHAR[]> out(new UCHAR[capacity == 0 ? 1 : capacity]);
        if (converter->Decode(frame.get(), static_cast<ULONG>(length)) != 0) {
            const ULONG written = converter->ConvertCapture(out.get(), capacity);
            Check(written == 0 || written == whole);
            Check(written <= capacity);
        }
        delete converter;
    }

    // The still converter on an uncompressed frame, whole or as a field.
    {
        const ULONG unit = variant == 3 ? 128 : 64;
        CRgb24Converter* still = new CRgb24Converter(width, height, unit);
        if (still->Usable()) {
            const int field = data[5] % 3;
            still->SetFieldHeight(field != 0 ? height / 2 : height);
            const ULONG clip = width - 2 * ((data[2] >> 4) & 7);  // narrower frames are widened
            const ULONG capacity = width * height * 3;
            std::unique_ptr<UCHAR[]> out(new UCHAR[capacity]);
            const ULONG written = still->ConvertStill(clip, frame.get(), static_cast<ULONG>(length), out.get(), capacity, field);
            Check(written <= capacity);
        }
        delete still;
    }
    return 0;
}
