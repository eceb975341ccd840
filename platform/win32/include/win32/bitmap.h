// Device-independent bitmap records at their Windows sizes: the BMP file
// header, the core and information headers, colour table entries, and the
// compression codes. Pixel rows are bottom-up and padded to 4 bytes.
#pragma once

#include "win32/types.h"

inline constexpr DWORD BI_RGB = 0;
inline constexpr DWORD BI_RLE8 = 1;
inline constexpr DWORD BI_RLE4 = 2;
inline constexpr DWORD BI_BITFIELDS = 3;
inline constexpr DWORD BI_JPEG = 4;
inline constexpr DWORD BI_PNG = 5;

// "BM" read as a little-endian WORD.
inline constexpr WORD kBitmapFileType = 0x4D42;

#pragma pack(push, 2)
struct BITMAPFILEHEADER {
    WORD bfType;
    DWORD bfSize;
    WORD bfReserved1;
    WORD bfReserved2;
    DWORD bfOffBits;
};
#pragma pack(pop)

// The OS/2 header: 16-bit dimensions, 3-byte colour table entries.
struct BITMAPCOREHEADER {
    DWORD bcSize;
    WORD bcWidth;
    WORD bcHeight;
    WORD bcPlanes;
    WORD bcBitCount;
};

struct BITMAPINFOHEADER {
    DWORD biSize;
    LONG biWidth;
    LONG biHeight;
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression;
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
};

struct RGBQUAD {
    BYTE rgbBlue;
    BYTE rgbGreen;
    BYTE rgbRed;
    BYTE rgbReserved;
};

struct RGBTRIPLE {
    BYTE rgbtBlue;
    BYTE rgbtGreen;
    BYTE rgbtRed;
};

struct BITMAPINFO {
    BITMAPINFOHEADER bmiHeader;
    RGBQUAD bmiColors[1];
};

// The sizes of the longer information headers (version 4 and 5); their
// channel masks sit at bytes 40 to 51 (red, green, blue), then alpha.
inline constexpr DWORD kBitmapV4HeaderSize = 108;
inline constexpr DWORD kBitmapV5HeaderSize = 124;

static_assert(sizeof(BITMAPFILEHEADER) == 14);
static_assert(sizeof(BITMAPCOREHEADER) == 12);
static_assert(sizeof(BITMAPINFOHEADER) == 40);
static_assert(sizeof(RGBQUAD) == 4);
static_assert(sizeof(RGBTRIPLE) == 3);

// Bytes in one DIB row of `width` pixels at `bits` per pixel (rounded up to
// 4 bytes), and the whole image of `height` rows; computed in 64 bits.
inline constexpr std::uint64_t WidthBytes(std::uint64_t width, std::uint64_t bits)
{
    return ((width * bits + 31) / 32) * 4;
}
inline constexpr std::uint64_t DibImageBytes(std::uint64_t width, std::uint64_t height, std::uint64_t bits)
{
    return WidthBytes(width, bits) * height;
}
