// The image triplets: what the current picture is, its layout, and its three
// transfers (memory strips, a BMP file, a packed DIB in global memory).
#include <algorithm>
#include <cstring>

#include "BmpFiles.h"
#include "Capabilities.h"
#include "StillSource.h"

namespace {

constexpr TW_UINT32 kMinBuffer = 1920;
constexpr TW_UINT32 kMaxBuffer = 76800;
constexpr int kMaxMemoryCalls = 1000;

TW_FIX32 Whole(int value) { return TW_FIX32{static_cast<TW_INT16>(value), 0}; }

void FillLayout(TW_IMAGELAYOUT& layout, const PictureSizeEntry& size)
{
    layout.Frame.Left = Whole(0);
    layout.Frame.Top = Whole(0);
    layout.Frame.Right = Whole(size.width);
    layout.Frame.Bottom = Whole(size.height);
    layout.DocumentNumber = 1;
    layout.PageNumber = 1;
    layout.FrameNumber = 1;
}

void ResetProgress()
{
    StillSourceState& s = Source();
    s.rowsDelivered = 0;
    s.memoryCalls = 0;
}

}  // namespace

TW_UINT16 OnImageInfo(TW_UINT16, TW_MEMREF data)
{
    if (!InState({600})) return Fail(TWCC_SEQERROR);
    auto* info = static_cast<TW_IMAGEINFO*>(data);
    if (info == nullptr) return Fail(TWCC_BADVALUE);
    const StillSourceState& s = Source();
    // None of the chosen pictures could be loaded: there is no picture to
    // describe, and the size of an earlier one would be a lie.
    if (!s.pictureLoaded) return Fail(TWCC_OPERATIONERROR);
    const PixelFormatEntry& format = Negotiated().pixelFormats[static_cast<size_t>(s.pixelFormat)];
    *info = TW_IMAGEINFO{};
    info->XResolution = Whole(-1);
    info->YResolution = Whole(-1);
    info->ImageWidth = s.width;
    info->ImageLength = s.height;
    info->SamplesPerPixel = 3;
    const TW_INT16 bits = s.pixelFormat == 2 ? 5 : 8;
    for (int i = 0; i < 4; ++i) info->BitsPerSample[i] = bits;
    info->BitsPerPixel = static_cast<TW_INT16>(format.bitsPerPixel);
    info->PixelType = static_cast<TW_INT16>(format.pixelType);
    info->Planar = format.planar;
    info->Compression = TWCP_NONE;
    return TWRC_SUCCESS;
}

// The source has no extended information to give: each item asked for is
// answered as not supported, within the application's own structure.
TW_UINT16 OnExtImageInfo(TW_UINT16 msg, TW_MEMREF data)
{
    if (!InState({600})) return Fail(TWCC_SEQERROR);
    if (msg != MSG_GET) return Fail(TWCC_BADPROTOCOL);
    auto* ext = static_cast<TW_EXTIMAGEINFO*>(data);
    if (ext == nullptr) return Fail(TWCC_BADVALUE);
    if (!Source().pictureLoaded) return Fail(TWCC_OPERATIONERROR);
    for (TW_UINT32 i = 0; i < ext->NumInfos; ++i) {
        TW_INFO& item = ext->Info[i];
        item.ItemType = TWTY_UINT32;
        item.NumItems = 0;
        item.CondCode = TWRC_INFONOTSUPPORTED;
        item.Item = 0;
    }
    return TWRC_SUCCESS;
}

TW_UINT16 OnImageLayout(TW_UINT16 msg, TW_MEMREF data)
{
    auto* layout = static_cast<TW_IMAGELAYOUT*>(data);
    const Negotiation& n = Negotiated();
    const PictureSizeEntry& current = n.pictureSizes[static_cast<size_t>(Source().pictureSize)];
    switch (msg) {
    case MSG_GET:
    case MSG_GETDEFAULT:
        if (!InState({400, 500, 600})) return Fail(TWCC_SEQERROR);
        if (layout == nullptr) return Fail(TWCC_BADVALUE);
        FillLayout(*layout, msg == MSG_GET ? current : n.pictureSizes[0]);
        return TWRC_SUCCESS;
    case MSG_SET:
        // The frame is the picture's: the application hears which it is.
        if (!InState({400})) return Fail(TWCC_SEQERROR);
        if (layout == nullptr) return Fail(TWCC_BADVALUE);
        FillLayout(*layout, current);
        return TWRC_CHECKSTATUS;
    case MSG_RESET:
        if (!InState({400})) return Fail(TWCC_SEQERROR);
        if (layout == nullptr) return Fail(TWCC_BADVALUE);
        FillLayout(*layout, n.pictureSizes[0]);
        return TWRC_SUCCESS;
    default:
        return Fail(TWCC_BADPROTOCOL);
    }
}

TW_UINT16 OnImageMemXfer(TW_UINT16, TW_MEMREF data)
{
    if (!InState({600, 700})) return Fail(TWCC_SEQERROR);
    auto* strip = static_cast<TW_IMAGEMEMXFER*>(data);
    if (strip == nullptr) return Fail(TWCC_BADVALUE);
    StillSourceState& s = Source();
    if (++s.memoryCalls > kMaxMemoryCalls) {
        strip->BytesWritten = 0;
        ResetProgress();
        s.state = 700;
        return TWRC_XFERDONE;
    }
    const TW_UINT32 length = strip->Memory.Length;
    if (length < kMinBuffer || length > kMaxBuffer || strip->Memory.TheMem == nullptr) return Fail(TWCC_BADVALUE);
    if (!s.pictureLoaded) return Fail(TWCC_OPERATIONERROR);
    const TW_UINT32 bytesPerRow = static_cast<TW_UINT32>(s.width) * 3;
    if (bytesPerRow == 0 || bytesPerRow > length) return Fail(TWCC_BADVALUE);

    const TW_UINT32 rowsLeft = s.height - std::min<TW_UINT32>(s.rowsDelivered, s.height);
    const TW_UINT32 rows = std::min(length / bytesPerRow, rowsLeft);
    strip->Compression = TWCP_NONE;
    strip->BytesPerRow = bytesPerRow;
    strip->Columns = s.width;
    strip->XOffset = 0;
    strip->YOffset = s.rowsDelivered;
    strip->Rows = rows;
    strip->BytesWritten = rows * bytesPerRow;
    // Top row first, red green blue, from the bottom-up blue green red
    // picture.
    auto* out = static_cast<BYTE*>(strip->Memory.TheMem);
    for (TW_UINT32 k = 0; k < rows; ++k) {
        const TW_UINT32 fromTop = s.rowsDelivered + k;
        const BYTE* in = s.picture.data() + static_cast<size_t>(s.height - 1 - fromTop) * bytesPerRow;
        BYTE* to = out + static_cast<size_t>(k) * bytesPerRow;
        for (TW_UINT32 x = 0; x < s.width; ++x) {
            to[3 * x] = in[3 * x + 2];
            to[3 * x + 1] = in[3 * x + 1];
            to[3 * x + 2] = in[3 * x];
        }
    }
    s.rowsDelivered += rows;
    s.state = 700;
    if (s.rowsDelivered >= s.height) {
        ResetProgress();
        return TWRC_XFERDONE;
    }
    return TWRC_SUCCESS;
}

TW_UINT16 OnImageFileXfer(TW_UINT16, TW_MEMREF)
{
    if (!InState({600, 700})) return Fail(TWCC_SEQERROR);
    StillSourceState& s = Source();
    // Without a picture there is nothing to write: an empty file is no
    // transfer.
    if (!s.pictureLoaded) return Fail(TWCC_OPERATIONERROR);
    if (WriteCurrentPictureBmp(s.transferFileName) != 0) return Fail(TWCC_OPERATIONERROR);
    s.state = 700;
    return TWRC_XFERDONE;
}

// The picture as the BMP file a file transfer writes, read back as a packed
// DIB; built in memory, so no file another process could swap or read
// stands between the two.
TW_UINT16 OnImageNativeXfer(TW_UINT16, TW_MEMREF data)
{
    if (!InState({600, 700})) return Fail(TWCC_SEQERROR);
    auto* handle = static_cast<TW_UINT32*>(data);
    if (handle == nullptr) return Fail(TWCC_BADVALUE);
    StillSourceState& s = Source();
    if (!s.pictureLoaded) return Fail(TWCC_OPERATIONERROR);
    const std::vector<BYTE> file = MakeBmpFile(s.width, s.height, s.picture.data());
    CMemorySource source(file.data(), file.size());
    HGLOBAL dib = LoadPackedDib(source, s.loadStatus);
    // The application gets the handle in a 32-bit field: it must be the
    // handle's whole value.
    if (dib != nullptr && HandleFromId<HGLOBAL>(HandleToId(dib)) != dib) {
        GlobalFree(dib);
        dib = nullptr;
        s.loadStatus = TWCC_LOWMEMORY;
    }
    if (dib == nullptr || s.loadStatus != TWCC_SUCCESS) {
        if (dib) GlobalFree(dib);
        return Fail(s.loadStatus != TWCC_SUCCESS ? s.loadStatus : TWCC_LOWMEMORY);
    }
    *handle = HandleToId(dib);
    s.state = 700;
    return TWRC_XFERDONE;
}
