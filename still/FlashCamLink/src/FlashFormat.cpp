/*
 * Turns raw flash bytes into directory items, picture headers and finished pictures.
 * ParseDirectory walks the records and has ReadDirectoryRecord check each one; the offsets it
 * yields locate the header for ReadPictureHeader, whose result then steers FillPictureParams and
 * DecodePicture. Broken data is reported by exception from the two record readers, but
 * ParseDirectory turns its own into a DirectoryEnd value. The functions keep no state between
 * calls, apart from the exception texts.
 */
#include "FlashFormat.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "bridgecodec/FlashConvert.h"
#include "bridgecodec/SequenceRealCoDec.h"

namespace flashInfo {

// Each class keeps one text that every what() call replaces; per thread, so
// that two threads reporting at once do not write into one string.
const char* EbadItemData::what() const noexcept
{
    static thread_local std::string text;
    std::ostringstream s;
    s << "EX - Internal error: image offset is " << image << " audio offset is " << audio << " next image offset is "
      << next;
    text = s.str();
    return text.c_str();
}

const char* EbadImgData::what() const noexcept
{
    static thread_local std::string text;
    std::ostringstream s;
    s << "EX - Internal error: width is " << width << " height is " << height;
    text = s.str();
    return text.c_str();
}

}  // namespace flashInfo

namespace {

std::uint32_t Read24(const BYTE* p)
{
    // Little-endian, cut to 22 bits: 00 04 00 gives 1024, and FF FF FF gives 0x3FFFFF, which is
    // kNoNextImage.
    return (p[0] | static_cast<std::uint32_t>(p[1]) << 8 | static_cast<std::uint32_t>(p[2]) << 16) & kOffsetMask;
}

}  // namespace

FlashDirectoryItem ReadDirectoryRecord(const BYTE* record)
{
    const FlashDirectoryItem item{Read24(record + 1), Read24(record + 4), Read24(record + 7)};
    // With an image at 1024 the sound must start at 2025 or later. The next offset has no upper
    // limit here, because kNoNextImage lies above the reserve and must pass. Since next is never
    // below audio, ClipBytes cannot wrap.
    const bool valid = item.audioOffset > item.imageOffset + 1000 && item.nextImageOffset >= item.imageOffset + 1000 &&
                       item.nextImageOffset >= item.audioOffset && item.imageOffset <= kFlashImageReserve &&
                       item.audioOffset <= kFlashImageReserve;
    if (!valid) throw flashInfo::EbadItemData(item.imageOffset, item.audioOffset, item.nextImageOffset);
    return item;
}

DirectoryEnd ParseDirectory(const BYTE* data, std::size_t size, bool final, std::vector<FlashDirectoryItem>& items,
                            std::string* diagnostic)
{
    std::size_t at = 0;
    // Leading 0xFF bytes are skipped, so the records start at the first other byte, wherever it
    // is. After that, a 0xFF in a record's first place ends the list.
    const std::size_t directory = std::min<std::size_t>(size, kFlashDirectoryBytes);
    while (at < directory && data[at] == 0xFF) ++at;
    if (at >= kFlashDirectoryBytes) return DirectoryEnd::Complete;
    if (at >= size) return final ? DirectoryEnd::Complete : DirectoryEnd::NeedMore;

    // Collected apart from items, so that a NeedMore return leaves the caller's list untouched and
    // a second try adds no duplicates.
    std::vector<FlashDirectoryItem> read;
    DirectoryEnd end = DirectoryEnd::Complete;
    try {
        for (; at < kFlashDirectoryBytes; at += kFlashRecordBytes) {
            // A marker needs just its one byte, a record all ten. One starting at 1020 ends at
            // 1030, so 1024 bytes are not enough for it.
            if (at >= size || (data[at] != 0xFF && size - at < kFlashRecordBytes)) {
                // The bytes of this record have not all come.
                if (!final) return DirectoryEnd::NeedMore;
                break;
            }
            if (data[at] == 0xFF) break;
            read.push_back(ReadDirectoryRecord(data + at));
        }
    } catch (const flashInfo::EbadItemData& e) {
        if (diagnostic != nullptr) *diagnostic = e.what();
        end = DirectoryEnd::BadRecord;
    }
    items.insert(items.end(), read.begin(), read.end());
    return end;
}

PictureHeaderInfo ReadPictureHeader(const BYTE* header)
{
    PictureHeaderInfo info;
    // Byte 6 holds both values: 0x43 means compressed with format code 3.
    info.compressed = (header[6] & 0x40) != 0 ? 1 : 0;
    info.formatCode = header[6] & 0x3F;
    // Low byte first: 50 01 is 336.
    info.storedWidth = header[8] | header[9] << 8;
    info.height = header[10] | header[11] << 8;
    const bool small = (info.storedWidth == 336 || info.storedWidth == 320) && info.height == 240;
    const bool large = (info.storedWidth == 672 || info.storedWidth == 640) && info.height == 480;
    if (!small && !large) throw flashInfo::EbadImgData(info.storedWidth, info.height);
    return info;
}

std::uint32_t ItemEnd(const FlashDirectoryItem& item)
{
    return item.nextImageOffset == kNoNextImage ? item.audioOffset : item.nextImageOffset;
}

std::uint32_t ClipBytes(const FlashDirectoryItem& item) { return ItemEnd(item) - item.audioOffset; }

std::uint32_t FlashImageSize(const std::vector<FlashDirectoryItem>& items)
{
    if (items.empty()) return 0;
    // Only the last record is looked at.
    return std::min(ItemEnd(items.back()), kFlashImageReserve);
}

int OutputWidth(int storedWidth) { return storedWidth == 336 || storedWidth == 320 ? 320 : 640; }

void FillPictureParams(const PictureHeaderInfo& header, std::uint32_t clipBytes, PictureParams* params)
{
    params->audioBytes = static_cast<LONG>(clipBytes);
    params->waveFormat = {kWaveFormatMuLaw, 1, 8000, 8000, 1, 8};
    const int width = OutputWidth(header.storedWidth);
    BITMAPINFOHEADER& bih = params->bmiHeader;
    bih = {};
    bih.biSize = sizeof(BITMAPINFOHEADER);
    bih.biWidth = width;
    bih.biHeight = header.height;
    bih.biPlanes = 1;
    bih.biBitCount = 24;
    bih.biCompression = BI_RGB;
    // 230400 bytes for 320 by 240, 921600 for 640 by 480; DoGetPicture demands exactly this size
    // of its caller.
    bih.biSizeImage = static_cast<DWORD>(width * header.height * 3);
}

HRESULT DecodePicture(const PictureHeaderInfo& header, const BYTE* picture, std::size_t length, BYTE* out)
{
    const LONG width = OutputWidth(header.storedWidth);
    const LONG height = header.height;
    if (header.compressed != 0) {
        // A decoder of its own for each picture; a fresh one decodes against
        // zero planes.
        CSequenceRealCoDec codec;
        // The codec is set up with the stored width, which may be 336, while the conversion below
        // writes rows of the output width.
        if (!codec.Init(static_cast<USHORT>(header.storedWidth), static_cast<USHORT>(height), 24, 1, 4,
                        CodecFraming::Flash))
            return E_FAIL;
        // The codec gets the data from the picture header on, unlike the YUY2 branch, which skips
        // those 12 bytes. The cap keeps a huge length from wrapping to a small one in the cast.
        if (codec.Decode(picture, static_cast<ULONG>(std::min<std::size_t>(length, 0xFFFFFFFF))) == 0) return E_FAIL;
        ConvertYuv420ToRgb24(codec.DecodedPicture(), out, width, height, -width);
        return S_OK;
    }
    if (header.formatCode == kFormatYuy2) {
        const std::size_t rowBytes = 2 * static_cast<std::size_t>(width);
        const std::size_t bytes = rowBytes * static_cast<std::size_t>(height);
        // The first test keeps the subtraction from wrapping. A 320 by 240 picture takes 153600
        // bytes, so length must be at least 153612.
        if (length < kPictureHeaderBytes || length - kPictureHeaderBytes < bytes) return E_FAIL;
        // The first row lands in the last output row, each next one a row higher.
        BYTE* lastRow = out + 3 * static_cast<std::size_t>(width) * static_cast<std::size_t>(height - 1);
        ConvertYuy2ToRgb24(picture + kPictureHeaderBytes, lastRow, static_cast<ULONG>(bytes),
                           static_cast<ULONG>(rowBytes), -6 * width);
        return S_OK;
    }
    // Format 20 and every other uncompressed layout: nothing here reads it.
    return E_NOTIMPL;
}
