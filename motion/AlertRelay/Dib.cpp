#include "Dib.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

namespace {

constexpr DWORD kCoreHeaderSize = 12;
constexpr DWORD kInfoHeaderSize = 40;
constexpr std::uint64_t kMaxImageBytes = 0xFFFFFFFFu;  // biSizeImage is 32 bits

DWORD ReadLe32(const BYTE* p) { return DWORD(p[0]) | DWORD(p[1]) << 8 | DWORD(p[2]) << 16 | DWORD(p[3]) << 24; }
WORD ReadLe16(const BYTE* p) { return WORD(p[0] | p[1] << 8); }

bool ReadExactly(std::FILE* file, void* buffer, std::size_t bytes)
{
    return bytes == 0 || std::fread(buffer, 1, bytes, file) == bytes;
}

std::size_t PaletteEntries(const BITMAPINFOHEADER& h)
{
    if (h.biClrUsed != 0) return h.biClrUsed;
    return h.biBitCount <= 8 ? std::size_t(1) << h.biBitCount : 0;
}

// A locked global block, unlocked when it goes.
class LockedBlock {
public:
    explicit LockedBlock(HGLOBAL block) : block_(block), data_(block ? static_cast<BYTE*>(GlobalLock(block)) : nullptr) {}
    ~LockedBlock()
    {
        if (data_) GlobalUnlock(block_);
    }
    LockedBlock(const LockedBlock&) = delete;
    LockedBlock& operator=(const LockedBlock&) = delete;
    BYTE* data() const { return data_; }
    BITMAPINFOHEADER* header() const { return reinterpret_cast<BITMAPINFOHEADER*>(data_); }

private:
    HGLOBAL block_;
    BYTE* data_;
};

// Frees the block on every way out unless released.
class BlockGuard {
public:
    explicit BlockGuard(HGLOBAL block) : block_(block) {}
    ~BlockGuard()
    {
        if (block_) GlobalFree(block_);
    }
    BlockGuard(const BlockGuard&) = delete;
    BlockGuard& operator=(const BlockGuard&) = delete;
    HGLOBAL Release()
    {
        HGLOBAL block = block_;
        block_ = nullptr;
        return block;
    }

private:
    HGLOBAL block_;
};

// A new zeroed block with the header of a w x h bitmap of `bits` and its
// colour table space; null when the sizes do not fit or memory runs out.
HGLOBAL AllocateDib(const BITMAPINFOHEADER& header)
{
    if (header.biWidth < 1 || header.biHeight < 1) return nullptr;
    const std::uint64_t image = DibImageBytes(std::uint64_t(header.biWidth), std::uint64_t(header.biHeight),
                                              header.biBitCount);
    if (image > kMaxImageBytes) return nullptr;
    const std::uint64_t total = kInfoHeaderSize + 4 * std::uint64_t(PaletteEntries(header)) + image;
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, static_cast<SIZE_T>(total));
    if (!block) return nullptr;
    BlockGuard guard(block);
    LockedBlock locked(block);
    if (!locked.data()) return nullptr;
    BITMAPINFOHEADER out = header;
    out.biSize = kInfoHeaderSize;
    out.biSizeImage = static_cast<DWORD>(image);
    std::memcpy(locked.data(), &out, sizeof out);
    return guard.Release();
}


// Bytes of the file in order, through a buffer; past the end of the file a
// byte reads as 0xFF.
class ByteReader {
public:
    explicit ByteReader(std::FILE* file) : file_(file), buffer_(new BYTE[kSize]) {}

    bool Next(BYTE& out)
    {
        if (pos_ == end_ && !Fill()) {
            out = 0xFF;
            return false;
        }
        out = buffer_[pos_++];
        return true;
    }
    BYTE NextOrFF()
    {
        BYTE b;
        Next(b);
        return b;
    }
    bool AtEnd()
    {
        return pos_ == end_ && !Fill();
    }
    bool Skip(std::uint64_t bytes)
    {
        BYTE b;
        for (; bytes != 0; --bytes)
            if (!Next(b)) return false;
        return true;
    }

private:
    static constexpr std::size_t kSize = 65536;
    bool Fill()
    {
        if (eof_) return false;
        end_ = std::fread(buffer_.get(), 1, kSize, file_);
        pos_ = 0;
        if (end_ == 0) eof_ = true;
        return end_ != 0;
    }

    std::FILE* file_;
    std::unique_ptr<BYTE[]> buffer_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    bool eof_ = false;
};

// The shifts of one 16-bit channel: the value is (v >> right) << left, kept
// to 8 bits, where right is the mask's trailing zero count and left brings
// the top set bit of the low byte of (mask >> right) to bit 7.
struct ChannelShifts {
    unsigned right;
    unsigned left;
};

bool MaskToShifts(DWORD mask, ChannelShifts& out)
{
    // A zero mask has no shift.
    if (mask == 0) return false;
    out.right = 0;
    while (((mask >> out.right) & 1u) == 0) ++out.right;
    const DWORD low = (mask >> out.right) & 0xFFu;  // odd, so not 0
    unsigned top = 7;
    while ((low & (1u << top)) == 0) --top;
    out.left = 7 - top;
    return true;
}

BYTE Channel(DWORD v, const ChannelShifts& s) { return static_cast<BYTE>((v >> s.right) << s.left); }

struct Layout {
    std::uint64_t width;
    std::uint64_t height;
    BYTE* pixels;
    std::uint64_t outRow;
};

// Fills rows [fromRow, height) with one 24-bit pixel.
void FillRows24(const Layout& out, std::uint64_t fromRow, const BYTE bgr[3])
{
    if (fromRow >= out.height) return;
    BYTE* first = out.pixels + fromRow * out.outRow;
    for (std::uint64_t x = 0; x < out.width; ++x) std::memcpy(first + 3 * x, bgr, 3);
    for (std::uint64_t y = fromRow + 1; y < out.height; ++y)
        std::memcpy(out.pixels + y * out.outRow, first, static_cast<std::size_t>(out.outRow));
}

void Read16(ByteReader& in, const Layout& out, bool masked, const ChannelShifts shifts[3])
{
    auto convert = [&](DWORD v, BYTE* bgr) {
        if (masked) {
            bgr[2] = Channel(v, shifts[0]);
            bgr[1] = Channel(v, shifts[1]);
            bgr[0] = Channel(v, shifts[2]);
        } else {
            bgr[0] = static_cast<BYTE>((v & 0x1F) << 3);
            bgr[1] = static_cast<BYTE>(((v >> 5) & 0x1F) << 3);
            bgr[2] = static_cast<BYTE>(((v >> 10) & 0x1F) << 3);
        }
    };
    const std::uint64_t padding = WidthBytes(out.width, 16) - 2 * out.width;
    for (std::uint64_t y = 0; y < out.height; ++y) {
        if (in.AtEnd()) {
            // Short pixel data reads as 0xFF bytes.
            BYTE bgr[3];
            convert(0xFFFF, bgr);
            FillRows24(out, y, bgr);
            return;
        }
        BYTE* row = out.pixels + y * out.outRow;
        for (std::uint64_t x = 0; x < out.width; ++x) {
            const BYTE lo = in.NextOrFF();
            const BYTE hi = in.NextOrFF();
            convert(DWORD(lo) | DWORD(hi) << 8, row + 3 * x);
        }
        in.Skip(padding);
    }
}

void Read32(ByteReader& in, const Layout& out)
{
    for (std::uint64_t y = 0; y < out.height; ++y) {
        if (in.AtEnd()) {
            const BYTE white[3] = {0xFF, 0xFF, 0xFF};
            FillRows24(out, y, white);
            return;
        }
        BYTE* row = out.pixels + y * out.outRow;
        for (std::uint64_t x = 0; x < out.width; ++x) {
            row[3 * x + 0] = in.NextOrFF();
            row[3 * x + 1] = in.NextOrFF();
            row[3 * x + 2] = in.NextOrFF();
            in.NextOrFF();
        }
    }
}

// The published run-length encodings into a bitmap cleared to index 0.
// Writers commonly encode a row's padding along with its pixels, so a run
// may reach the end of the row's padded stride: pixels past the width are
// dropped, as is whatever a run carries past the stride, so no write leaves
// its row. A run below the last row, a delta past the stride or the bitmap,
// or data that ends before the end-of-bitmap code makes the file invalid.
bool ReadRle(ByteReader& in, const Layout& out, unsigned bits)
{
    const std::uint64_t stride = out.outRow * 8 / bits;  // pixels a row's bytes hold
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    auto put = [&](std::uint64_t px, BYTE index) {
        if (px >= out.width) return;
        BYTE* row = out.pixels + y * out.outRow;
        if (bits == 8) {
            row[px] = index;
        } else {
            BYTE& b = row[px / 2];
            b = (px & 1) ? static_cast<BYTE>((b & 0xF0) | (index & 0x0F))
                         : static_cast<BYTE>((b & 0x0F) | (index << 4));
        }
    };
    for (;;) {
        BYTE count, value;
        if (!in.Next(count) || !in.Next(value)) return false;
        if (count != 0) {
            if (y >= out.height) return false;
            for (unsigned i = 0; i < count; ++i) {
                const BYTE index = bits == 8 ? value : static_cast<BYTE>((i & 1) ? (value & 0x0F) : (value >> 4));
                put(x + i, index);
            }
            x += count;
            continue;
        }
        switch (value) {
        case 0:  // end of line
            x = 0;
            ++y;
            break;
        case 1:  // end of bitmap
            return true;
        case 2: {  // delta right and down
            BYTE dx, dy;
            if (!in.Next(dx) || !in.Next(dy)) return false;
            x += dx;
            y += dy;
            if (x > stride || y > out.height) return false;
            break;
        }
        default: {  // an absolute run, padded to 16 bits
            const unsigned n = value;
            if (y >= out.height) return false;
            const unsigned bytes = bits == 8 ? n : (n + 1) / 2;
            BYTE b = 0;
            for (unsigned i = 0; i < n; ++i) {
                if (bits == 8) {
                    if (!in.Next(b)) return false;
                    put(x + i, b);
                } else {
                    if ((i & 1) == 0 && !in.Next(b)) return false;
                    put(x + i, static_cast<BYTE>((i & 1) ? (b & 0x0F) : (b >> 4)));
                }
            }
            if ((bytes & 1) && !in.Next(b)) return false;
            x += n;
            break;
        }
        }
    }
}

bool ReadPlain(std::FILE* file, BYTE* pixels, std::uint64_t image)
{
    const std::uint64_t chunk = std::max<std::uint64_t>(65536, image / 100);
    for (std::uint64_t done = 0; done < image;) {
        const std::size_t n = static_cast<std::size_t>(std::min(chunk, image - done));
        if (!ReadExactly(file, pixels + done, n)) return false;
        done += n;
    }
    return true;
}

// Bytes left in the file from the current position; -1 when unknown.
long long BytesLeft(std::FILE* file)
{
    const long here = std::ftell(file);
    if (here < 0 || std::fseek(file, 0, SEEK_END) != 0) return -1;
    const long end = std::ftell(file);
    if (std::fseek(file, here, SEEK_SET) != 0 || end < here) return -1;
    return end - here;
}

}  // namespace

const BYTE* DibPixels(const BITMAPINFOHEADER* header)
{
    return reinterpret_cast<const BYTE*>(header) + header->biSize + 4 * PaletteEntries(*header);
}

BYTE* DibPixels(BITMAPINFOHEADER* header)
{
    return reinterpret_cast<BYTE*>(header) + header->biSize + 4 * PaletteEntries(*header);
}

HGLOBAL DibLoadFile(const char* path)
{
    if (!path || !*path) return nullptr;
    const auto hostPath = win32::MapPath(path);
    if (!hostPath) return nullptr;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(hostPath->c_str(), "rb"), std::fclose);
    if (!file) return nullptr;
    return DibReadFile(file.get());
}

HGLOBAL DibReadFile(std::FILE* file)
{
    if (!file) return nullptr;
    const long start = std::ftell(file);
    if (start < 0) return nullptr;

    BYTE fileHeader[14];
    if (!ReadExactly(file, fileHeader, sizeof fileHeader)) return nullptr;
    if (ReadLe16(fileHeader) != kBitmapFileType) return nullptr;
    const DWORD offBits = ReadLe32(fileHeader + 10);

    // The header's size says which layout follows; a core header is read
    // alone, so that small OS/2 files are not cut short by a longer read.
    BYTE info[kBitmapV5HeaderSize] = {};
    if (!ReadExactly(file, info, 4)) return nullptr;
    const DWORD headerSize = ReadLe32(info);
    if (headerSize != kCoreHeaderSize && headerSize != kInfoHeaderSize && headerSize != kBitmapV4HeaderSize &&
        headerSize != kBitmapV5HeaderSize)
        return nullptr;
    if (!ReadExactly(file, info + 4, headerSize - 4)) return nullptr;

    BITMAPINFOHEADER h{};
    const bool core = headerSize == kCoreHeaderSize;
    if (core) {
        h.biWidth = ReadLe16(info + 4);
        h.biHeight = ReadLe16(info + 6);
        h.biPlanes = ReadLe16(info + 8);
        h.biBitCount = ReadLe16(info + 10);
        h.biCompression = BI_RGB;
        h.biClrUsed = h.biBitCount < 9 ? DWORD(1) << h.biBitCount : 0;
        h.biClrImportant = h.biClrUsed;
    } else {
        std::memcpy(&h, info, sizeof h);
    }
    // Top-down (negative height) and mirrored files are not supported.
    if (h.biWidth <= 0 || h.biHeight <= 0) return nullptr;
    const unsigned bits = h.biBitCount;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) return nullptr;
    const DWORD compression = h.biCompression;
    switch (compression) {
    case BI_RGB: break;
    case BI_RLE8:
        if (bits != 8) return nullptr;
        break;
    case BI_RLE4:
        if (bits != 4) return nullptr;
        break;
    case BI_BITFIELDS:
        if (bits != 16 && bits != 32) return nullptr;
        break;
    default: return nullptr;
    }
    const std::size_t tableSize = bits <= 8 ? std::size_t(1) << bits : 0;
    if (bits <= 8) {
        if (h.biClrUsed == 0) h.biClrUsed = static_cast<DWORD>(tableSize);
        // More colours than the table holds would run past it.
        if (h.biClrUsed > tableSize) return nullptr;
    }

    // Channel masks: behind a 40-byte header, inside the longer ones.
    DWORD masks[3] = {0, 0, 0};
    if (compression == BI_BITFIELDS) {
        if (headerSize == kInfoHeaderSize) {
            BYTE raw[12];
            if (!ReadExactly(file, raw, sizeof raw)) return nullptr;
            for (int i = 0; i < 3; ++i) masks[i] = ReadLe32(raw + 4 * i);
        } else {
            for (int i = 0; i < 3; ++i) masks[i] = ReadLe32(info + 40 + 4 * i);
        }
    }
    ChannelShifts shifts[3] = {};
    if (compression == BI_BITFIELDS) {
        if (bits == 32) {
            if (masks[0] != 0xFF0000 || masks[1] != 0xFF00 || masks[2] != 0xFF) return nullptr;
        } else {
            for (int i = 0; i < 3; ++i)
                if (!MaskToShifts(masks[i], shifts[i])) return nullptr;
        }
    }

    // The colour table of a file below 16 bits: its colours-used count of
    // 3-byte entries after a core header, 4-byte ones otherwise.
    RGBQUAD table[256] = {};
    if (bits < 16) {
        const std::size_t entrySize = core ? 3 : 4;
        BYTE raw[256 * 4];
        if (!ReadExactly(file, raw, h.biClrUsed * entrySize)) return nullptr;
        for (std::size_t i = 0; i < h.biClrUsed; ++i) {
            table[i].rgbBlue = raw[i * entrySize + 0];
            table[i].rgbGreen = raw[i * entrySize + 1];
            table[i].rgbRed = raw[i * entrySize + 2];
            table[i].rgbReserved = 0;
        }
    }

    BITMAPINFOHEADER out = h;
    out.biBitCount = static_cast<WORD>(bits == 16 || bits == 32 ? 24 : bits);
    out.biCompression = BI_RGB;
    out.biClrUsed = static_cast<DWORD>(tableSize);
    const std::uint64_t image = DibImageBytes(std::uint64_t(h.biWidth), std::uint64_t(h.biHeight), out.biBitCount);
    if (image > kMaxImageBytes) return nullptr;

    if (std::fseek(file, start + static_cast<long>(offBits), SEEK_SET) != 0) return nullptr;
    // Plain pixel data must all be in the file: say so before allocating.
    if (compression == BI_RGB && bits != 16 && bits != 32) {
        const long long left = BytesLeft(file);
        if (left >= 0 && static_cast<std::uint64_t>(left) < image) return nullptr;
    }

    HGLOBAL handle = AllocateDib(out);
    if (!handle) return nullptr;
    BlockGuard guard(handle);
    LockedBlock locked(handle);
    if (!locked.data()) return nullptr;
    std::memcpy(locked.data() + kInfoHeaderSize, table, 4 * tableSize);
    Layout layout{std::uint64_t(h.biWidth), std::uint64_t(h.biHeight), DibPixels(locked.header()),
                  WidthBytes(std::uint64_t(h.biWidth), out.biBitCount)};

    bool ok = true;
    if (bits == 16) {
        ByteReader reader(file);
        Read16(reader, layout, compression == BI_BITFIELDS, shifts);
    } else if (bits == 32) {
        ByteReader reader(file);
        Read32(reader, layout);
    } else if (compression == BI_RLE8 || compression == BI_RLE4) {
        ByteReader reader(file);
        ok = ReadRle(reader, layout, bits);
    } else {
        ok = ReadPlain(file, layout.pixels, image);
    }
    if (!ok) return nullptr;
    return guard.Release();
}

HGLOBAL DibCreate(int width, int height, int bits, LONG pelsPerMeter)
{
    if (width < 1 || height < 1 || (bits != 8 && bits != 24)) return nullptr;
    BITMAPINFOHEADER h{};
    h.biSize = kInfoHeaderSize;
    h.biWidth = width;
    h.biHeight = height;
    h.biPlanes = 1;
    h.biBitCount = static_cast<WORD>(bits);
    h.biCompression = BI_RGB;
    h.biXPelsPerMeter = pelsPerMeter;
    h.biYPelsPerMeter = pelsPerMeter;
    h.biClrUsed = bits == 8 ? 256 : 0;
    h.biClrImportant = h.biClrUsed;
    HGLOBAL block = AllocateDib(h);
    if (!block || bits != 8) return block;
    LockedBlock locked(block);
    if (!locked.data()) {
        GlobalFree(block);
        return nullptr;
    }
    auto* table = reinterpret_cast<RGBQUAD*>(locked.data() + kInfoHeaderSize);
    for (int i = 0; i < 256; ++i) table[i] = RGBQUAD{BYTE(i), BYTE(i), BYTE(i), 0};
    return block;
}

HGLOBAL DibResample(HGLOBAL dib, int w, int h)
{
    if (!dib || w < 1 || h < 1) return nullptr;
    LockedBlock source(dib);
    if (!source.data()) return nullptr;
    const BITMAPINFOHEADER& sh = *source.header();
    const int bits = sh.biBitCount;
    if ((bits != 8 && bits != 24) || sh.biWidth < 1 || sh.biHeight < 1) return nullptr;

    HGLOBAL result = DibCreate(w, h, bits, sh.biXPelsPerMeter);
    if (!result) return nullptr;
    LockedBlock target(result);
    if (!target.data()) {
        GlobalFree(result);
        return nullptr;
    }
    const std::uint64_t sw = std::uint64_t(sh.biWidth);
    const std::uint64_t sht = std::uint64_t(sh.biHeight);
    const std::uint64_t bytes = std::uint64_t(bits) / 8;
    const std::uint64_t sourceRow = WidthBytes(sw, bits);
    const std::uint64_t targetRow = WidthBytes(std::uint64_t(w), bits);
    const BYTE* from = DibPixels(source.header());
    BYTE* to = DibPixels(target.header());
    for (std::uint64_t y = 0; y < std::uint64_t(h); ++y) {
        const BYTE* sourceLine = from + (y * sht / std::uint64_t(h)) * sourceRow;
        BYTE* line = to + y * targetRow;
        for (std::uint64_t x = 0; x < std::uint64_t(w); ++x)
            std::memcpy(line + x * bytes, sourceLine + (x * sw / std::uint64_t(w)) * bytes, bytes);
    }
    return result;
}

void DibGetInfo(HGLOBAL dib, int* width, int* height, int* bits)
{
    if (!dib) return;
    LockedBlock locked(dib);
    if (!locked.data()) return;
    if (width) *width = locked.header()->biWidth;
    if (height) *height = locked.header()->biHeight;
    if (bits) *bits = locked.header()->biBitCount;
}
