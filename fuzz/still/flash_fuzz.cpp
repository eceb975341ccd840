// A flash image of any content, read as the reader thread and GetPicture
// read it: the directory, each item's header while they are accepted, the
// record handed to the host, the picture decoded into a buffer of exactly
// its size and the clip copied into one of exactly its length - each only
// where the bytes are there. The image sits in a heap block of exactly its
// size, so any read past it is caught; results must keep to the reader's
// rules.
//
// Build with the fuzz configuration (clang, -DCAMWARD_FUZZ=ON), then:
//   still_flash_fuzz_seeds seeds && still_flash_fuzz -max_len=200000 corpus seeds
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "FlashFormat.h"

namespace {

void Check(bool condition)
{
    if (!condition) std::abort();
}

// Decoding runs the codec over a whole picture; two per image keep the
// fuzzer fast, and the codec has a target of its own.
constexpr std::size_t kDecodedPerImage = 2;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::unique_ptr<BYTE[]> image(new BYTE[size == 0 ? 1 : size]);
    if (size != 0) std::memcpy(image.get(), data, size);

    std::vector<FlashDirectoryItem> items;
    const DirectoryEnd end = ParseDirectory(image.get(), size, true, items);
    Check(end != DirectoryEnd::NeedMore);
    Check(items.size() <= (kFlashDirectoryBytes + kFlashRecordBytes - 1) / kFlashRecordBytes);
    Check(FlashImageSize(items) <= kFlashImageReserve);

    std::size_t decoded = 0;
    for (const FlashDirectoryItem& item : items) {
        Check(item.audioOffset > item.imageOffset + 1000 && item.nextImageOffset >= item.audioOffset);
        Check(item.audioOffset <= kFlashImageReserve);
        const std::size_t headerEnd = static_cast<std::size_t>(item.imageOffset) + kPictureHeaderBytes;
        if (headerEnd >= size) break;  // the upload ends before this header
        PictureHeaderInfo header;
        try {
            header = ReadPictureHeader(image.get() + item.imageOffset);
        } catch (const flashInfo::EbadImgData& e) {
            Check(e.what() != nullptr);
            break;  // header parsing ends here
        }
        PictureParams params;
        FillPictureParams(header, ClipBytes(item), &params);
        const LONG width = params.bmiHeader.biWidth;
        Check((width == 320 || width == 640) && (params.bmiHeader.biHeight == 240 || params.bmiHeader.biHeight == 480));
        Check(params.bmiHeader.biSizeImage == static_cast<DWORD>(width * params.bmiHeader.biHeight * 3));

        // GetPicture reads an item only when it lies inside the flash and
        // every byte of it came.
        const std::size_t itemEnd = ItemEnd(item);
        if (itemEnd > kFlashImageReserve || itemEnd > size) continue;
        if (decoded++ < kDecodedPerImage) {
            std::unique_ptr<BYTE[]> picture(new BYTE[params.bmiHeader.biSizeImage]);
            const HRESULT hr =
                DecodePicture(header, image.get() + item.imageOffset, item.audioOffset - item.imageOffset, picture.get());
            Check(hr == S_OK || hr == E_FAIL || hr == E_NOTIMPL);
        }
        const std::uint32_t clip = ClipBytes(item);
        if (clip != 0) {
            std::unique_ptr<BYTE[]> sound(new BYTE[clip]);
            std::memcpy(sound.get(), image.get() + item.audioOffset, clip);
        }
    }
    return 0;
}
