// StillSource's BMP and DIB readers on files of any content, read from
// memory: the header reader, the whole packed DIB, and the loading of a
// cached picture for transfer (which then goes out as a native transfer's
// DIB). Whatever they return must hold all it says it holds.
//
// Build with the fuzz configuration (clang, -DCAMWARD_FUZZ=ON), then, with
// the motion reader's seeds and this target's own:
//   motion_dib_fuzz_seeds seeds && stillsource_bmp_fuzz_seeds seeds
//   stillsource_bmp_fuzz -max_len=4096 corpus seeds
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "BmpFiles.h"
#include "Capabilities.h"
#include "StillSource.h"

namespace {

void Check(bool condition)
{
    if (!condition) std::abort();
}

void CheckDib(HGLOBAL dib)
{
    const BITMAPINFOHEADER h = CopyBitmapHeader(dib);
    Check(h.biSize == 40 && h.biCompression == BI_RGB && h.biWidth > 0 && h.biHeight != 0);
    Check(h.biClrUsed <= 256);
    const std::uint64_t rows = static_cast<std::uint64_t>(h.biHeight < 0 ? -static_cast<std::int64_t>(h.biHeight)
                                                                         : h.biHeight);
    Check(h.biSizeImage == DibImageBytes(static_cast<std::uint64_t>(h.biWidth), rows, h.biBitCount));
    Check(GlobalSize(dib) >= sizeof h + PaletteSize(h) + static_cast<std::uint64_t>(h.biSizeImage));
    // Every byte it claims is there to be read.
    const auto* bytes = static_cast<const BYTE*>(GlobalLock(dib));
    unsigned sum = 0;
    for (SIZE_T i = 0; i < GlobalSize(dib); i += 97) sum += bytes[i];
    sum += bytes[GlobalSize(dib) - 1];
    GlobalUnlock(dib);
    if (sum == 0xFFFFFFFF) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool ready = [] {
        ResetNegotiation();
        return true;
    }();
    (void)ready;

    {
        CMemorySource source(data, size);
        TW_UINT16 status = 0;
        if (HGLOBAL headers = ReadBmpHeaders(source, status)) {
            Check(status == TWCC_SUCCESS);
            Check(GlobalSize(headers) == 40 + PaletteSize(CopyBitmapHeader(headers)));
            GlobalFree(headers);
        } else {
            Check(status != TWCC_SUCCESS);
        }
    }
    {
        CMemorySource source(data, size);
        TW_UINT16 status = 0;
        if (HGLOBAL dib = LoadPackedDib(source, status)) {
            CheckDib(dib);
            GlobalFree(dib);
        }
    }
    {
        // As a cached picture: loaded into the transfer buffer at an
        // allowed size, then sent as the native transfer's DIB.
        StillSourceState& s = Source();
        // The smaller size keeps each run short; the larger one only scales
        // the same rows further.
        s.pictureSize = 1;
        CMemorySource source(data, size);
        if (LoadCurrentPicture(source)) {
            Check(s.pictureLoaded == 1);
            Check(static_cast<size_t>(s.width) * s.height * 3 <= kPictureBufferBytes);
            Check(EnabledPictureSize(s.width, s.height) >= 0);
            const std::vector<BYTE> file = MakeBmpFile(s.width, s.height, s.picture.data());
            CMemorySource again(file.data(), file.size());
            TW_UINT16 status = 0;
            HGLOBAL dib = LoadPackedDib(again, status);
            Check(dib != nullptr && status == TWCC_SUCCESS);
            CheckDib(dib);
            GlobalFree(dib);
        } else {
            Check(s.loadStatus != TWCC_SUCCESS);
        }
    }
    return 0;
}
