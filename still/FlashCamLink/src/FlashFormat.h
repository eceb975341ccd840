// What FlashCamLink reads in a camera's flash image: the directory in the
// first 1024 bytes, the 12-byte picture headers, the extents of each item
// (picture, then sound clip), and the pictures themselves, decoded into
// bottom-up 24-bit BGR.
//
// Everything here works on bytes it is given with their length and reads
// nothing beyond it, whatever offsets and sizes the camera wrote: the
// reader thread, GetPicture and the fuzz target all go through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "FlashCamLink/KDDigitalCamera.h"
#include "win32/types.h"

inline constexpr std::uint32_t kFlashImageReserve = 0x200000;  // 2 MiB: the largest flash
inline constexpr std::uint32_t kFlashDirectoryBytes = 1024;
inline constexpr std::uint32_t kFlashRecordBytes = 10;
inline constexpr std::uint32_t kOffsetMask = 0x3FFFFF;
inline constexpr std::uint32_t kNoNextImage = 0x3FFFFF;
inline constexpr std::uint32_t kPictureHeaderBytes = 12;
inline constexpr int kFormatYuy2 = 3;
inline constexpr int kFormatUnsupported = 20;

struct FlashDirectoryItem {
    std::uint32_t imageOffset;
    std::uint32_t audioOffset;
    std::uint32_t nextImageOffset;  // kNoNextImage: the item has no clip
};

struct PictureHeaderInfo {
    int compressed;  // 0 or 1
    int formatCode;  // 0..63
    int height;
    int storedWidth;
};

namespace flashInfo {

// A directory record that breaks the directory's rules.
class EbadItemData : public std::exception {
public:
    EbadItemData(std::uint32_t image, std::uint32_t audio, std::uint32_t next) : image(image), audio(audio), next(next) {}
    const char* what() const noexcept override;

    std::uint32_t image;
    std::uint32_t audio;
    std::uint32_t next;
};

// A picture header of a size no camera stores.
class EbadImgData : public std::exception {
public:
    EbadImgData(int width, int height) : width(width), height(height) {}
    const char* what() const noexcept override;

    int width;
    int height;
};

}  // namespace flashInfo

// How a directory read ended.
enum class DirectoryEnd {
    Complete,   // a 0xFF marker or the end of the directory
    BadRecord,  // an invalid record: the items before it stand
    NeedMore,   // a record runs past the bytes given; give more, or call final
};

// Reads the directory records from `data` (the first `size` bytes of the
// flash; the directory is the first 1024, a record starting below 1024 may
// run past it). Valid records are appended to `items`. `final`: no more
// bytes will come, so a record running past `size` ends the directory.
// `diagnostic` receives the text of a rejected record.
DirectoryEnd ParseDirectory(const BYTE* data, std::size_t size, bool final, std::vector<FlashDirectoryItem>& items,
                            std::string* diagnostic = nullptr);

// The record's rules; throws flashInfo::EbadItemData when it breaks one.
FlashDirectoryItem ReadDirectoryRecord(const BYTE* record);

// The 12 header bytes; throws flashInfo::EbadImgData for a size other than
// 336 or 320 by 240, or 672 or 640 by 480.
PictureHeaderInfo ReadPictureHeader(const BYTE* header);

// Where the item ends: its next image offset, or its audio offset when it
// has no clip (not capped: a record may point past the flash).
std::uint32_t ItemEnd(const FlashDirectoryItem& item);
// The clip's length (0 without one).
std::uint32_t ClipBytes(const FlashDirectoryItem& item);
// The end of the last item, capped at the 2 MiB reserve (0 without items).
std::uint32_t FlashImageSize(const std::vector<FlashDirectoryItem>& items);

// 320 for stored widths 336 and 320, else 640.
int OutputWidth(int storedWidth);
// The record of a picture with this header and clip.
void FillPictureParams(const PictureHeaderInfo& header, std::uint32_t clipBytes, PictureParams* params);

// Decodes a picture into `out` (OutputWidth x height x 3 bytes, bottom-up
// rows). `picture` points at the picture header and `length` bytes from it
// belong to the picture. S_OK; E_FAIL when the data do not decode or do not
// fit `length`; E_NOTIMPL for an uncompressed format other than YUY2.
HRESULT DecodePicture(const PictureHeaderInfo& header, const BYTE* picture, std::size_t length, BYTE* out);
