/*
 * Writes pictures and sound clips to disk and turns bitmaps into packed DIBs in global memory. The
 * writers build fixed headers, push them and the payload through one stream helper, and report
 * success only once the stream has closed without error. The makers take unpadded 24-bit rows and
 * share one header builder and one padding routine, so the file and the DIB carry the same header
 * and rows. The readers work on a byte source: the headers and colour table are checked and stored
 * first, then the block is grown and the pixels are read in behind them. Blocks handed out belong
 * to the caller.
 */
#include "BmpFiles.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "win32/paths.h"

namespace {

// ReadLongBlock asks a source for at most this many bytes at a time.
constexpr size_t kChunk = 32768;
// The largest block the global memory hands out (a 32-bit process's limit).
constexpr std::uint64_t kMaxBlock = 0x7FFFFFFF;

template <typename T>
bool ReadValue(CByteSource& source, T& value)
{
    // The bytes go straight into the object, so T must have the file's own layout and byte order.
    // A short read may leave the value partly filled, so callers must not use it after false.
    return source.Read(&value, sizeof value) == sizeof value;
}

bool WriteAll(std::ofstream& stream, const void* data, size_t bytes)
{
    // A stream that has already failed stays failed, so a chain of these calls reports the first
    // error even if later writes are attempted.
    stream.write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes));
    return static_cast<bool>(stream);
}

std::ofstream OpenForWriting(const std::string& path)
{
    std::optional<std::filesystem::path> file = win32::MapPath(path);
    std::ofstream stream;
    // A path that cannot be mapped leaves the stream closed but not in a failed state. The
    // caller's first test lets it through, and its first write then fails, so the writer still
    // returns false.
    if (file) stream.open(*file, std::ios::binary | std::ios::trunc);
    return stream;
}

BITMAPFILEHEADER FileHeader(std::uint64_t imageBytes)
{
    BITMAPFILEHEADER header{};
    header.bfType = kBitmapFileType;
    // The size counts both headers, 14 and 40 bytes: 32 bytes of image give 86. The pixel offset
    // is therefore 54, which holds only because no colour table is written between the headers and
    // the pixels.
    header.bfSize = static_cast<DWORD>(imageBytes + sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER));
    header.bfOffBits = sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER);
    return header;
}

}  // namespace

// ---- byte sources ----

size_t CFileSource::Read(void* into, size_t bytes) { return std::fread(into, 1, bytes, m_file); }
bool CFileSource::Seek(std::uint64_t position)
{
    // The limit is the largest signed 64-bit value. A greater position would turn negative in the
    // conversion to off_t, so it is refused before the seek.
    return position <= 0x7FFFFFFFFFFFFFFFull && fseeko(m_file, static_cast<off_t>(position), SEEK_SET) == 0;
}
std::uint64_t CFileSource::Tell()
{
    off_t at = ftello(m_file);
    return at < 0 ? 0 : static_cast<std::uint64_t>(at);
}
std::uint64_t CFileSource::Size()
{
    // The size is found by seeking to the end, so the position is noted first and put back
    // afterwards. LoadPackedDib depends on this: it asks for the size while the source stands at
    // the pixels.
    off_t at = ftello(m_file);
    if (at < 0 || fseeko(m_file, 0, SEEK_END) != 0) return 0;
    off_t end = ftello(m_file);
    fseeko(m_file, at, SEEK_SET);
    return end < 0 ? 0 : static_cast<std::uint64_t>(end);
}

size_t CMemorySource::Read(void* into, size_t bytes)
{
    // Seek accepts positions beyond the end, so this test must come before the subtraction below,
    // which is unsigned and would wrap to a huge count.
    if (m_position >= m_size) return 0;
    size_t n = std::min<std::uint64_t>(bytes, m_size - m_position);
    std::memcpy(into, m_data + m_position, n);
    m_position += n;
    return n;
}

bool CMemorySource::Seek(std::uint64_t position)
{
    m_position = position;
    return true;
}

std::FILE* OpenWindowsFile(const std::string& path, const char* mode)
{
    // The caller closes the file. CFileSource only borrows the pointer and has no destructor that
    // would close it.
    std::optional<std::filesystem::path> file = win32::MapPath(path);
    return file ? std::fopen(file->c_str(), mode) : nullptr;
}

// ---- writers ----

bool WriteBmpFile(const PictureParams& record, const BYTE* pixels, const std::string& path)
{
    const BITMAPINFOHEADER& info = record.bmiHeader;
    // The number of pixel bytes comes from the record's own header, so the buffer must hold at
    // least biSizeImage bytes.
    const std::uint64_t bytes = info.biSizeImage;
    BITMAPFILEHEADER header = FileHeader(static_cast<std::uint64_t>(std::max(info.biWidth, 0)) *
                                         static_cast<std::uint64_t>(std::max(info.biHeight, 0)) * 3);
    std::ofstream stream = OpenForWriting(path);
    if (!stream) return false;
    bool ok = WriteAll(stream, &header, sizeof header) && WriteAll(stream, &info, sizeof info) &&
              WriteAll(stream, pixels, bytes);
    // Buffered data may reach the disk only at the close, so the stream is tested again
    // afterwards. A full disk can show up here for the first time.
    stream.close();
    return ok && !stream.fail();
}

bool WriteWavFile(const PictureSoundFormat& format, DWORD bytes, const BYTE* samples, const std::string& path)
{
    // The struct is written as it lies in memory, so its layout is the file's. The RIFF size
    // leaves out the first 8 bytes: 1000 bytes of samples give 1036 in a file of 1044.
    struct {
        char riff[4];
        DWORD riffSize;
        char wave[4];
        char fmt[4];
        DWORD fmtSize;
        PictureSoundFormat format;
        char data[4];
        DWORD dataSize;
    } header{{'R', 'I', 'F', 'F'}, bytes + 36, {'W', 'A', 'V', 'E'}, {'f', 'm', 't', ' '}, 16, format,
             {'d', 'a', 't', 'a'}, bytes};
    // Guards against padding or a changed format struct, either of which would shift the data
    // chunk and spoil the fixed sizes 36 and 16.
    static_assert(sizeof header == 44);
    std::ofstream stream = OpenForWriting(path);
    if (!stream) return false;
    bool ok = WriteAll(stream, &header, sizeof header) && WriteAll(stream, samples, bytes);
    stream.close();
    return ok && !stream.fail();
}

namespace {

// The information header of a 24-bit bottom-up picture.
BITMAPINFOHEADER Rgb24Header(int width, int height)
{
    // The image size counts padded rows: a 5 x 2 picture has 15 bytes of colour in a 16-byte row,
    // so 32 bytes in all.
    const std::uint64_t image = WidthBytes(static_cast<std::uint64_t>(width), 24) * static_cast<std::uint64_t>(height);
    BITMAPINFOHEADER info{};
    info.biSize = sizeof info;
    info.biWidth = width;
    info.biHeight = height;
    info.biPlanes = 1;
    info.biBitCount = 24;
    info.biCompression = BI_RGB;
    info.biSizeImage = static_cast<DWORD>(image);
    return info;
}

// Rows of width x 3 bytes laid out with the stride of whole 32-bit words,
// the padding zero.
void PadRows(BYTE* pixels, int width, int height, const BYTE* rows)
{
    const size_t stride = static_cast<size_t>(WidthBytes(static_cast<std::uint64_t>(width), 24));
    const size_t rowBytes = static_cast<size_t>(width) * 3;
    // When the width is a multiple of 4, the rows already end on a 32-bit boundary, as 4 pixels
    // make 12 bytes, and one copy does for the whole picture.
    if (stride == rowBytes) {
        std::memcpy(pixels, rows, rowBytes * static_cast<size_t>(height));
        return;
    }
    for (int y = 0; y < height; ++y) {
        std::memcpy(pixels + y * stride, rows + y * rowBytes, rowBytes);
        std::memset(pixels + y * stride + rowBytes, 0, stride - rowBytes);
    }
}

}  // namespace

std::vector<BYTE> MakeBmpFile(int width, int height, const BYTE* rows)
{
    // Both sizes must be positive, and the rows must hold width x 3 x height bytes. Unlike
    // MakePackedDib, this maker does not test them.
    const std::uint64_t image = WidthBytes(static_cast<std::uint64_t>(width), 24) * static_cast<std::uint64_t>(height);
    const BITMAPFILEHEADER fileHeader = FileHeader(image);
    const BITMAPINFOHEADER info = Rgb24Header(width, height);
    std::vector<BYTE> file(sizeof fileHeader + sizeof info + image);
    std::memcpy(file.data(), &fileHeader, sizeof fileHeader);
    std::memcpy(file.data() + sizeof fileHeader, &info, sizeof info);
    PadRows(file.data() + sizeof fileHeader + sizeof info, width, height, rows);
    return file;
}

HGLOBAL MakePackedDib(int width, int height, const BYTE* rows)
{
    if (width <= 0 || height <= 0) return nullptr;
    const BITMAPINFOHEADER info = Rgb24Header(width, height);
    const std::uint64_t bytes = sizeof info + static_cast<std::uint64_t>(info.biSizeImage);
    // The sum is made in 64 bits, so adding the header cannot wrap before it is compared with the
    // limit.
    if (bytes > kMaxBlock) return nullptr;
    // Every byte is written below: the block need not be cleared first.
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, static_cast<SIZE_T>(bytes));
    if (memory == nullptr) return nullptr;
    auto* block = static_cast<BYTE*>(GlobalLock(memory));
    std::memcpy(block, &info, sizeof info);
    PadRows(block + sizeof info, width, height, rows);
    GlobalUnlock(memory);
    return memory;
}

// ---- readers ----

DWORD DibNumColors(const BITMAPINFOHEADER& header)
{
    // A count in the header wins over the depth: 4 bits with biClrUsed 10 give 10 colours, not 16.
    // It is taken as it stands, which is why ReadBmpHeaders checks it against the depth first.
    if (header.biClrUsed != 0) return header.biClrUsed;
    switch (header.biBitCount) {
    case 1:
        return 2;
    case 4:
        return 16;
    case 8:
        return 256;
    default:
        return 0;
    }
}

DWORD PaletteSize(const BITMAPINFOHEADER& header) { return DibNumColors(header) * sizeof(RGBQUAD); }

BITMAPINFOHEADER CopyBitmapHeader(HGLOBAL dib)
{
    // The header starts as zeros, so a block that cannot be locked does not leave it undefined.
    // The result is a copy and stays usable after the block is moved or freed.
    BITMAPINFOHEADER header{};
    if (const void* p = GlobalLock(dib)) {
        std::memcpy(&header, p, sizeof header);
        GlobalUnlock(dib);
    }
    if (header.biSizeImage == 0)
        header.biSizeImage = static_cast<DWORD>(DibImageBytes(
            static_cast<std::uint32_t>(header.biWidth),
            static_cast<std::uint64_t>(std::abs(static_cast<std::int64_t>(header.biHeight))), header.biBitCount));
    if (header.biClrUsed == 0) header.biClrUsed = DibNumColors(header);
    return header;
}

bool ReadLongBlock(CByteSource& source, BYTE* into, std::uint64_t bytes)
{
    while (bytes > 0) {
        // A request of 70,000 bytes is read as 32,768, 32,768 and 4,464. After a failure the
        // chunks already read stay in the buffer.
        const size_t chunk = static_cast<size_t>(std::min<std::uint64_t>(bytes, kChunk));
        if (source.Read(into, chunk) != chunk) return false;
        into += chunk;
        bytes -= chunk;
    }
    return true;
}

HGLOBAL ReadBmpHeaders(CByteSource& source, TW_UINT16& status)
{
    // The start is needed twice: to step back when there is no file header, and as the base of
    // bfOffBits, which counts from the file header and not from the start of the source.
    const std::uint64_t start = source.Tell();
    BITMAPFILEHEADER fileHeader{};
    const bool hasFileHeader = ReadValue(source, fileHeader) && fileHeader.bfType == kBitmapFileType;
    // Without the file signature these bytes already belong to the information header, so they are
    // given back.
    if (!hasFileHeader) source.Seek(start);

    BITMAPINFOHEADER info{};
    bool core = false;
    DWORD size = 0;
    // The leading size field tells the two header kinds apart, so it is read alone and the rest of
    // the header follows, 8 bytes for a core header or 36 for the longer one.
    if (!ReadValue(source, size)) {
        status = TWCC_OPERATIONERROR;
        return nullptr;
    }
    if (size == sizeof(BITMAPCOREHEADER)) {
        BITMAPCOREHEADER coreHeader{size, 0, 0, 0, 0};
        if (source.Read(reinterpret_cast<BYTE*>(&coreHeader) + 4, sizeof coreHeader - 4) != sizeof coreHeader - 4) {
            status = TWCC_OPERATIONERROR;
            return nullptr;
        }
        // A core header has no compression or colour count. Those fields stay zero in `info`,
        // which reads as BI_RGB and as a full colour table for the depth.
        core = true;
        info.biWidth = coreHeader.bcWidth;
        info.biHeight = coreHeader.bcHeight;
        info.biPlanes = coreHeader.bcPlanes;
        info.biBitCount = coreHeader.bcBitCount;
    } else if (size == sizeof(BITMAPINFOHEADER)) {
        info.biSize = size;
        if (source.Read(reinterpret_cast<BYTE*>(&info) + 4, sizeof info - 4) != sizeof info - 4) {
            status = TWCC_OPERATIONERROR;
            return nullptr;
        }
    } else {
        status = TWCC_OPERATIONERROR;
        return nullptr;
    }
    info.biSize = sizeof info;

    // Only what the file can describe truthfully: uncompressed pixels of a
    // known depth, a colour table no larger than the depth can index, and
    // sizes that fit in memory.
    const WORD bits = info.biBitCount;
    const bool knownDepth = bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
    // A negative height marks a top-down picture and is kept in the header; only the size needs
    // its magnitude. It is widened first because -2147483648 has no positive counterpart in 32
    // bits.
    const std::uint64_t height = static_cast<std::uint64_t>(std::abs(static_cast<std::int64_t>(info.biHeight)));
    const DWORD maxColours = bits <= 8 ? (1u << bits) : 256u;
    if (!knownDepth || info.biCompression != BI_RGB || info.biWidth <= 0 || height == 0 ||
        info.biClrUsed > maxColours) {
        status = TWCC_OPERATIONERROR;
        return nullptr;
    }
    const std::uint64_t image = DibImageBytes(static_cast<std::uint64_t>(info.biWidth), height, bits);
    if (image > kMaxBlock) {
        status = TWCC_OPERATIONERROR;
        return nullptr;
    }
    // The size the pixels take, whatever the file says: a smaller figure
    // would let a reader of the rows run past them.
    info.biSizeImage = static_cast<DWORD>(image);
    // The count is made explicit for 1, 4 and 8 bits. Deeper pictures without a table keep 0, and
    // the loop below then reads nothing.
    if (info.biClrUsed == 0) info.biClrUsed = DibNumColors(info);

    const DWORD colours = info.biClrUsed;
    // A 4-bit picture with no colour count gets 16 entries, so 40 + 64 = 104 bytes. The pixels are
    // not allowed for here; LoadPackedDib adds their room.
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, sizeof info + colours * sizeof(RGBQUAD));
    if (memory == nullptr) {
        status = TWCC_LOWMEMORY;
        return nullptr;
    }
    auto* block = static_cast<BYTE*>(GlobalLock(memory));
    std::memcpy(block, &info, sizeof info);
    auto* table = reinterpret_cast<RGBQUAD*>(block + sizeof info);
    bool ok = true;
    for (DWORD i = 0; i < colours && ok; ++i) {
        if (core) {
            RGBTRIPLE entry{};
            ok = ReadValue(source, entry);
            table[i] = {entry.rgbtBlue, entry.rgbtGreen, entry.rgbtRed, 0};
        } else {
            ok = ReadValue(source, table[i]);
        }
    }
    GlobalUnlock(memory);
    if (!ok) {
        GlobalFree(memory);
        status = TWCC_OPERATIONERROR;
        return nullptr;
    }
    // The pixels may lie beyond the end of the table. Without a file header, or with an offset of
    // 0, they are taken to follow the table directly.
    if (hasFileHeader && fileHeader.bfOffBits != 0) source.Seek(start + fileHeader.bfOffBits);
    return memory;
}

HGLOBAL LoadPackedDib(CByteSource& source, TW_UINT16& status)
{
    status = TWCC_SUCCESS;
    HGLOBAL memory = ReadBmpHeaders(source, status);
    if (memory == nullptr) return nullptr;
    // The header is copied out because the reallocation below may move the block.
    const BITMAPINFOHEADER info = CopyBitmapHeader(memory);
    const std::uint64_t front = sizeof info + PaletteSize(info);
    const std::uint64_t image = info.biSizeImage;
    const std::uint64_t at = source.Tell();
    const std::uint64_t size = source.Size();
    // The pixels must be there before memory is taken for them.
    if (at > size || size - at < image) {
        GlobalFree(memory);
        status = TWCC_OPERATIONERROR;
        return nullptr;
    }
    HGLOBAL grown = front + image <= kMaxBlock
                        ? GlobalReAlloc(memory, static_cast<SIZE_T>(front + image), GMEM_MOVEABLE | GMEM_ZEROINIT)
                        : nullptr;
    // A failed reallocation leaves the old block valid and still owned here, so it must be freed.
    // The same branch serves a total above the limit, where no reallocation was tried.
    if (grown == nullptr) {
        GlobalFree(memory);
        status = TWCC_LOWMEMORY;
        return nullptr;
    }
    auto* block = static_cast<BYTE*>(GlobalLock(grown));
    if (!ReadLongBlock(source, block + front, image)) status = TWCC_OPERATIONERROR;
    GlobalUnlock(grown);
    return grown;
}

HGLOBAL LoadPackedDib(const std::string& path, TW_UINT16& status)
{
    status = TWCC_SUCCESS;
    std::FILE* file = OpenWindowsFile(path, "rb");
    if (file == nullptr) {
        status = TWCC_OPERATIONERROR;
        return nullptr;
    }
    // The source must not be used after the close below. The DIB has its own memory, so it
    // outlives the file.
    CFileSource source(file);
    HGLOBAL dib = LoadPackedDib(source, status);
    std::fclose(file);
    return dib;
}
