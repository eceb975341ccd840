// The picture cache's files and the transfers' bitmaps: the writers of a
// picture's BMP file and its sound clip's WAV file, the writer of the
// current transfer picture, and the readers of a BMP file's headers and
// colour table or of a whole packed DIB into global memory.
//
// The readers take uncompressed (BI_RGB) bitmaps of 1, 4, 8, 16, 24 or 32
// bits with a 12- or 40-byte header, with or without the 14-byte file
// header. Nothing in a file is trusted: its colour count must fit its bit
// depth, its sizes are computed in 64 bits, and its pixels must be in the
// file before memory is taken for them. A refused or unreadable file sets
// the load status to TWCC_OPERATIONERROR (5), memory that cannot be had to
// TWCC_LOWMEMORY (2).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "FlashCamLink/KDDigitalCamera.h"
#include "twain/twain.h"
#include "win32/bitmap.h"
#include "win32/memory.h"

// Where a reader takes its bytes from: a file, or bytes already in memory.
class CByteSource {
public:
    virtual ~CByteSource() = default;
    // Bytes read, fewer at the end.
    virtual size_t Read(void* into, size_t bytes) = 0;
    virtual bool Seek(std::uint64_t position) = 0;
    virtual std::uint64_t Tell() = 0;
    virtual std::uint64_t Size() = 0;
};

class CFileSource : public CByteSource {
public:
    explicit CFileSource(std::FILE* file) : m_file(file) {}
    size_t Read(void* into, size_t bytes) override;
    bool Seek(std::uint64_t position) override;
    std::uint64_t Tell() override;
    std::uint64_t Size() override;

private:
    std::FILE* m_file;
};

class CMemorySource : public CByteSource {
public:
    CMemorySource(const BYTE* data, size_t size) : m_data(data), m_size(size) {}
    size_t Read(void* into, size_t bytes) override;
    bool Seek(std::uint64_t position) override;
    std::uint64_t Tell() override { return m_position; }
    std::uint64_t Size() override { return m_size; }

private:
    const BYTE* m_data;
    size_t m_size;
    std::uint64_t m_position = 0;
};

// A Windows path (or a host one) opened as the stand-in's files are.
std::FILE* OpenWindowsFile(const std::string& path, const char* mode);

// The cache files of a downloaded picture: false when the file cannot be
// created or written whole.
bool WriteBmpFile(const PictureParams& record, const BYTE* pixels, const std::string& path);
bool WriteWavFile(const PictureSoundFormat& format, DWORD bytes, const BYTE* samples, const std::string& path);

// A 24-bit BMP file of a bottom-up BGR picture whose rows are width x 3
// bytes without padding; rows are padded to 4 bytes in the file.
std::vector<BYTE> MakeBmpFile(int width, int height, const BYTE* rows);
// The packed DIB LoadPackedDib reads from that file, made straight from the
// rows in new movable global memory: the file's 40-byte header, then the
// rows padded to 4 bytes with zeros. Null when the memory cannot be had or
// a size is not positive.
HGLOBAL MakePackedDib(int width, int height, const BYTE* rows);

// The colours of a header's colour table: biClrUsed when set, else 2, 16
// or 256 for 1, 4 and 8 bits, else none.
DWORD DibNumColors(const BITMAPINFOHEADER& header);
// Bytes of the colour table (4 a colour).
DWORD PaletteSize(const BITMAPINFOHEADER& header);
// The header at the start of a block ReadBmpHeaders or LoadPackedDib
// returned.
BITMAPINFOHEADER CopyBitmapHeader(HGLOBAL dib);
// Reads `bytes` in chunks of 32,768; false when any chunk falls short.
bool ReadLongBlock(CByteSource& source, BYTE* into, std::uint64_t bytes);

// The headers and colour table of the bitmap at the source's position, in
// new movable global memory: a 40-byte information header (a 12-byte core
// header is converted, its colour table widened to 4-byte entries) with
// biSizeImage and biClrUsed filled in. The source is left at the pixels.
// Null on failure, with `status` set.
HGLOBAL ReadBmpHeaders(CByteSource& source, TW_UINT16& status);
// The whole bitmap as a packed DIB in zero-initialised movable global
// memory: header, colour table, pixels. `status` is cleared first; null on
// failure with `status` set.
HGLOBAL LoadPackedDib(CByteSource& source, TW_UINT16& status);
HGLOBAL LoadPackedDib(const std::string& path, TW_UINT16& status);
