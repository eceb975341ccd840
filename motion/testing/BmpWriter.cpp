/*
 * Builds BMP files in memory from a description and writes them to disk. PackRows and GreyPalette
 * can supply a spec's pixels and palette, MakeBmp joins them behind the headers, and WriteFile
 * stores the result. MakeBmp does not check that the fields agree, so inconsistent files can be
 * produced as well.
 */
#include "BmpWriter.h"

#include <cstdio>
#include <stdexcept>

namespace bmptest {

namespace {

// Low byte first whatever the machine's own order; bits above the lower 16 are dropped.
void Put16(std::vector<BYTE>& out, std::uint32_t v)
{
    out.push_back(BYTE(v));
    out.push_back(BYTE(v >> 8));
}

void Put32(std::vector<BYTE>& out, std::uint32_t v)
{
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

}  // namespace

// The header and the tables are built first because the file header, written ahead of them, needs
// their sizes.
std::vector<BYTE> MakeBmp(const BmpSpec& spec)
{
    std::vector<BYTE> header;
    Put32(header, spec.headerSize);
    // This header form has 16-bit dimensions, so a width of 65537 would be stored as 1.
    if (spec.headerSize == 12) {
        Put16(header, std::uint32_t(spec.width));
        Put16(header, std::uint32_t(spec.height));
        Put16(header, spec.planes);
        Put16(header, spec.bits);
    } else {
        // These fields bring the header to 40 bytes; the padding loop below only adds bytes and
        // never trims.
        Put32(header, std::uint32_t(spec.width));
        Put32(header, std::uint32_t(spec.height));
        Put16(header, spec.planes);
        Put16(header, spec.bits);
        Put32(header, spec.compression);
        Put32(header, std::uint32_t(spec.pixels.size()));
        Put32(header, std::uint32_t(spec.pelsPerMeter));
        Put32(header, std::uint32_t(spec.pelsPerMeter));
        Put32(header, spec.clrUsed);
        Put32(header, spec.clrImportant);
        if (spec.headerSize >= 52) {
            for (DWORD m : spec.masks) Put32(header, spec.writeMasks ? m : 0);
            // Alpha mask, colour space "sRGB" and the rest left 0.
            Put32(header, 0);
            if (spec.headerSize >= 60) Put32(header, 0x73524742);
        }
        while (header.size() < spec.headerSize) header.push_back(0);
    }

    // Masks that do not fit inside the header follow it directly, ahead of the palette.
    std::vector<BYTE> extra;
    if (spec.writeMasks && spec.headerSize < 52)
        for (DWORD m : spec.masks) Put32(extra, m);
    for (const RGBQUAD& q : spec.palette) {
        extra.push_back(q.rgbBlue);
        extra.push_back(q.rgbGreen);
        extra.push_back(q.rgbRed);
        // Palette entries take 3 bytes after a 12-byte header and 4 otherwise: 768 or 1024 bytes
        // for 256 colours.
        if (spec.headerSize != 12) extra.push_back(q.rgbReserved);
    }

    // With a 40-byte header and 256 colours this is 14 + 40 + 1024 = 1078.
    const std::uint32_t start = 14 + std::uint32_t(header.size() + extra.size());
    // A negative offBits selects the computed offset. Any other value is written as given, but the
    // pixels still go at start.
    const std::uint32_t offBits = spec.offBits >= 0 ? std::uint32_t(spec.offBits) : start;
    std::vector<BYTE> file;
    file.push_back('B');
    file.push_back('M');
    Put32(file, start + std::uint32_t(spec.pixels.size()));
    Put32(file, 0);
    Put32(file, offBits);
    file.insert(file.end(), header.begin(), header.end());
    file.insert(file.end(), extra.begin(), extra.end());
    file.insert(file.end(), spec.pixels.begin(), spec.pixels.end());
    return file;
}

// Values are read row by row and stored in that order, so in a bottom-up bitmap the first row
// given is the bottom one. Too few values make at() throw.
std::vector<BYTE> PackRows(const std::vector<std::uint32_t>& values, int width, int height, int bits)
{
    const std::size_t row = static_cast<std::size_t>(WidthBytes(std::uint64_t(width), std::uint64_t(bits)));
    // The zero fill matters: the 1- and 4-bit cases OR into the bytes, and the row padding is
    // never written.
    std::vector<BYTE> out(row * std::size_t(height), 0);
    for (int y = 0; y < height; ++y) {
        BYTE* line = out.data() + row * std::size_t(y);
        for (int x = 0; x < width; ++x) {
            const std::uint32_t v = values.at(std::size_t(y) * std::size_t(width) + std::size_t(x));
            switch (bits) {
            // The leftmost pixel takes the highest bit: x = 10 lands in byte 1, shifted by 5.
            case 1: line[x / 8] |= BYTE((v & 1) << (7 - x % 8)); break;
            case 4: line[x / 2] |= BYTE((v & 0xF) << (x % 2 ? 0 : 4)); break;
            case 8: line[x] = BYTE(v); break;
            case 16:
                line[2 * x] = BYTE(v);
                line[2 * x + 1] = BYTE(v >> 8);
                break;
            case 24:
                // A value 0xRRGGBB is stored blue first.
                line[3 * x] = BYTE(v);
                line[3 * x + 1] = BYTE(v >> 8);
                line[3 * x + 2] = BYTE(v >> 16);
                break;
            case 32:
                for (int i = 0; i < 4; ++i) line[4 * x + i] = BYTE(v >> (8 * i));
                break;
            default: throw std::invalid_argument("bits");
            }
        }
    }
    return out;
}

std::vector<RGBQUAD> GreyPalette(int entries)
{
    std::vector<RGBQUAD> palette;
    for (int i = 0; i < entries; ++i) {
        // Multiplying before dividing keeps the integer steps: 16 entries give 0, 17, 34 up to
        // 255. A single entry is black, avoiding a division by zero.
        const BYTE v = BYTE(entries > 1 ? i * 255 / (entries - 1) : 0);
        palette.push_back(RGBQUAD{v, v, v, 0});
    }
    return palette;
}

void WriteFile(const std::string& path, const std::vector<BYTE>& bytes)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + path);
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // Closed before the check, so a short write does not leak the file handle when it throws.
    std::fclose(f);
    if (!ok) throw std::runtime_error("cannot write " + path);
}

}  // namespace bmptest
