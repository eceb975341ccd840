#include "bridgecodec/BlockCodec.h"

#include <array>
#include <cstring>
#include <new>

namespace {

constexpr std::uint64_t kLow7Bits = 0x7F7F7F7F7F7F7F7Full;
constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

// Eight byte-wise additions modulo 256 in one 64-bit word: the low seven bits
// add without crossing into the next byte, the top bit is the xor of the two
// top bits and the carry out of the low seven.
inline std::uint64_t AddBytes(std::uint64_t a, std::uint64_t b)
{
    return ((a & kLow7Bits) + (b & kLow7Bits)) ^ ((a ^ b) & kHighBits);
}

// How many escapes (code 3) a code byte holds.
constexpr auto kEscapesPerCode = [] {
    std::array<BYTE, 256> counts{};
    for (int code = 0; code < 256; ++code) {
        for (int k = 0; k < 4; ++k) counts[code] += ((code >> (2 * k)) & 3) == 3;
    }
    return counts;
}();

inline std::size_t RoundUp(std::size_t n, std::size_t multiple) { return (n + multiple - 1) / multiple * multiple; }

}  // namespace

CodecFraming FramingForVariant(int variant) { return variant == 3 ? CodecFraming::Sync : CodecFraming::Plain; }

BlockCodec* BlockCodec::Create()
{
    void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(BlockCodec), kCodecPoolTag);
    if (memory == nullptr) return nullptr;
    BlockCodec* codec = new (memory) BlockCodec;
    codec->BuildCodecTables();
    return codec;
}

void BlockCodec::Destroy(BlockCodec* codec)
{
    if (codec == nullptr) return;
    codec->~BlockCodec();
    ExFreePoolWithTag(codec, kCodecPoolTag);
}

BlockCodec::~BlockCodec() { FreeWorkBuffer(); }

bool BlockCodec::CanDecode(USHORT width, USHORT height, SHORT rowsPerBand, SHORT keyRowInterval)
{
    return width != 0 && width % 16 == 0 && height != 0 && rowsPerBand >= 1 && keyRowInterval >= 1;
}

void BlockCodec::BuildCodecTables()
{
    for (int step = 0; step < kSteps; ++step) {
        const std::int8_t byCode[4] = {static_cast<std::int8_t>(-step), 0, static_cast<std::int8_t>(step), kEscape};
        for (int code = 0; code < 256; ++code) {
            for (int k = 0; k < 4; ++k) m_deltaTables[step][code][k] = byCode[(code >> (6 - 2 * k)) & 3];
        }
    }
    // Each half of an unpack entry is the four fields of one code byte.
    BYTE fields[256][4];
    for (int code = 0; code < 256; ++code) {
        for (int k = 0; k < 4; ++k) fields[code][k] = static_cast<BYTE>((code >> (6 - 2 * k)) & 3);
    }
    for (unsigned v = 0; v < 65536; ++v) {
        std::memcpy(m_unpackTable[v], fields[v & 0xFF], 4);
        std::memcpy(m_unpackTable[v] + 4, fields[v >> 8], 4);
    }
}

void BlockCodec::FreeWorkBuffer()
{
    if (m_workBuffer != nullptr) ExFreePoolWithTag(m_workBuffer, kCodecPoolTag);
    m_workBuffer = m_lumaCodes = m_chromaCodes = m_lumaModes = m_chromaModes = m_lumaWidths = m_chromaWidths = nullptr;
    m_frameDecoder = nullptr;
}

BOOL BlockCodec::SetupBlockCodec(USHORT width, USHORT height, BYTE bitsPerPixel, SHORT rowsPerBand,
                                 SHORT keyRowInterval, CodecFraming framing)
{
    FreeWorkBuffer();
    if (!CanDecode(width, height, rowsPerBand, keyRowInterval)) return FALSE;

    m_width = width;
    m_height = height;
    m_chromaRowLength = width / 2;
    m_bitsPerPixel = bitsPerPixel;
    m_rowsPerBand = rowsPerBand;
    m_keyRowInterval = keyRowInterval;
    m_lumaBlocks = (width + kBlockWidth - 1) / kBlockWidth;
    m_chromaBlocks = (m_chromaRowLength + kBlockWidth - 1) / kBlockWidth;
    m_bands = height / rowsPerBand;
    const std::size_t lumaModes = static_cast<std::size_t>(rowsPerBand) * m_lumaBlocks;
    const std::size_t chromaModes = static_cast<std::size_t>(rowsPerBand) * m_chromaBlocks;
    m_lumaCodeBytes = static_cast<int>((lumaModes + 3) / 4);
    m_chromaCodeBytes = static_cast<int>((chromaModes + 3) / 4);

    // The code copies keep a spare zero byte because codes are unpacked two
    // bytes at a time; the mode lists take whole groups of eight.
    const std::size_t lumaCodeSize = m_lumaCodeBytes + 2;
    const std::size_t chromaCodeSize = m_chromaCodeBytes + 2;
    const std::size_t lumaModeSize = RoundUp(lumaModes, 8) + 8;
    const std::size_t chromaModeSize = RoundUp(chromaModes, 8) + 8;
    const std::size_t total = lumaCodeSize + chromaCodeSize + lumaModeSize + chromaModeSize + m_lumaBlocks + m_chromaBlocks;
    m_workBuffer = static_cast<BYTE*>(ExAllocatePoolWithTag(NonPagedPool, total, kCodecPoolTag));
    if (m_workBuffer == nullptr) return FALSE;
    std::memset(m_workBuffer, 0, total);
    m_lumaCodes = m_workBuffer;
    m_chromaCodes = m_lumaCodes + lumaCodeSize;
    m_lumaModes = m_chromaCodes + chromaCodeSize;
    m_chromaModes = m_lumaModes + lumaModeSize;
    m_lumaWidths = m_chromaModes + chromaModeSize;
    m_chromaWidths = m_lumaWidths + m_lumaBlocks;

    // Blocks are 24 wide while another full block fits; the one that reaches
    // the end of the row takes what is left (8, 16 or 24 for these widths).
    auto fillWidths = [](BYTE* widths, int blocks, int rowLength) {
        int offset = 0;
        for (int k = 0; k < blocks; ++k) {
            const int w = offset + kBlockWidth < rowLength ? kBlockWidth : rowLength - offset;
            widths[k] = static_cast<BYTE>(w);
            offset += w;
        }
    };
    fillWidths(m_lumaWidths, m_lumaBlocks, m_width);
    fillWidths(m_chromaWidths, m_chromaBlocks, m_chromaRowLength);

    m_framing = framing;
    switch (framing) {
    case CodecFraming::Plain: m_frameDecoder = &BlockCodec::DecodePlainFrame; break;
    case CodecFraming::Sync: m_frameDecoder = &BlockCodec::DecodeSyncFrame; break;
    case CodecFraming::Flash: m_frameDecoder = &BlockCodec::DecodeBlockPicture; break;
    }
    return TRUE;
}

void BlockCodec::ResetWritePositions()
{
    m_posY = {0, 0};
    m_posU = {0, 0};
    m_posV = {0, 1};
}

LONG BlockCodec::DecodeFrame(const CodecPlaneSet& ref, const CodecPlaneSet& out, const BYTE* frame, ULONG length)
{
    if (m_frameDecoder == nullptr) return 0;
    if (frame == nullptr) length = 0;
    return (this->*m_frameDecoder)(ref, out, frame, length);
}

bool BlockCodec::ReadBandCodes(FrameReader& reader, bool padded)
{
    if (!reader.Has(m_lumaCodeBytes)) return false;
    std::memcpy(m_lumaCodes, reader.frame + reader.pos, m_lumaCodeBytes);
    reader.pos += m_lumaCodeBytes;
    if (padded) reader.Pad();
    if (!reader.Has(m_chromaCodeBytes)) return false;
    std::memcpy(m_chromaCodes, reader.frame + reader.pos, m_chromaCodeBytes);
    reader.pos += m_chromaCodeBytes;
    if (padded) reader.Pad();

    // Two code bytes, read as a little-endian word, give eight modes in stream order.
    auto unpack = [this](const BYTE* codes, BYTE* modes, int count) {
        for (int i = 0; i < count; i += 8, codes += 2) {
            const unsigned word = codes[0] | static_cast<unsigned>(codes[1]) << 8;
            std::memcpy(modes + i, m_unpackTable[word], 8);
        }
    };
    unpack(m_lumaCodes, m_lumaModes, m_rowsPerBand * m_lumaBlocks);
    unpack(m_chromaCodes, m_chromaModes, m_rowsPerBand * m_chromaBlocks);
    return true;
}

bool BlockCodec::DecodeBlockRow(FrameReader& reader, int width, std::int8_t* deltas) const
{
    const int codeBytes = width / 4;
    if (!reader.Has(1 + static_cast<std::size_t>(codeBytes))) return false;
    const BYTE* payload = reader.frame + reader.pos;
    const int step = payload[0];
    if (step >= kSteps) return false;
    const BYTE* codes = payload + 1;
    // Literals follow the last code byte, one per escape (code 3) in pixel order.
    int escapes = 0;
    for (int i = 0; i < codeBytes; ++i) escapes += kEscapesPerCode[codes[i]];
    if (escapes != 0 && !reader.Has(1 + static_cast<std::size_t>(codeBytes) + escapes)) return false;
    const auto& table = m_deltaTables[step];
    for (int i = 0; i < codeBytes; ++i) std::memcpy(deltas + 4 * i, table[codes[i]], 4);
    if (escapes != 0) {
        // Escapes come at random in real pictures, so the literals are put
        // in without branching; the index never leaves the block's literals.
        const BYTE* literal = codes + codeBytes;
        int used = 0;
        for (int k = 0; k < width; ++k) {
            const bool escape = deltas[k] == kEscape;
            const std::int8_t value = static_cast<std::int8_t>(literal[used < escapes ? used : escapes - 1]);
            deltas[k] = escape ? value : deltas[k];
            used += escape;
        }
    }
    reader.pos += 1 + codeBytes + escapes;
    return true;
}

bool BlockCodec::DecodeRow(const BYTE* modes, const BYTE* widths, int blocks, BYTE* outRow, const BYTE* refRow,
                           const BYTE* aboveRow, bool keyRow, WritePosition& pos, FrameReader& reader) const
{
    alignas(8) std::int8_t deltas[kBlockWidth];
    int k = 0;
    while (k < blocks) {
        const int mode = modes[k];
        const int x = pos.x;
        if (mode == 0 || mode == 2) {
            // Copies from the reference (0) or from the row above (2); a key
            // row has no row above to lean on. Neighbouring copies of the
            // same kind go in one move.
            if (mode == 2 && keyRow) return false;
            int span = 0;
            for (; k < blocks && modes[k] == mode; ++k) span += widths[k];
            std::memcpy(outRow + x, (mode == 0 ? refRow : aboveRow) + x, span);
            pos.x += span;
            continue;
        }
        const int width = widths[k];
        if (!DecodeBlockRow(reader, width, deltas)) return false;
        if (mode == 1) {
            // Reference plus deltas, eight pixels at a time.
            for (int i = 0; i < width; i += 8) {
                std::uint64_t pixels;
                std::uint64_t add;
                std::memcpy(&pixels, refRow + x + i, 8);
                std::memcpy(&add, deltas + i, 8);
                pixels = AddBytes(pixels, add);
                std::memcpy(outRow + x + i, &pixels, 8);
            }
        } else {
            // DPCM: from the pixel on the left, whatever decoded it; a row
            // starts from 0 on a key row, else from the row above's first pixel.
            BYTE previous = x > 0 ? outRow[x - 1] : keyRow ? 0 : aboveRow[0];
            for (int i = 0; i < width; ++i) {
                previous = static_cast<BYTE>(previous + deltas[i]);
                outRow[x + i] = previous;
            }
        }
        pos.x += width;
        ++k;
    }
    return true;
}

bool BlockCodec::DecodeLumaRows(const CodecPlaneSet& ref, const CodecPlaneSet& out, FrameReader& reader)
{
    for (int j = 0; j < m_rowsPerBand; ++j) {
        const int row = m_posY.row;
        if (row >= m_height) return false;
        const bool key = IsLumaKeyRow(row);
        if (!DecodeRow(m_lumaModes + j * m_lumaBlocks, m_lumaWidths, m_lumaBlocks, out.Y[row], ref.Y[row],
                       key ? nullptr : out.Y[row - 1], key, m_posY, reader)) {
            return false;
        }
        m_posY.x = 0;
        m_posY.row += 1;
    }
    return true;
}

bool BlockCodec::DecodeChromaRows(int band, const CodecPlaneSet& ref, const CodecPlaneSet& out, FrameReader& reader)
{
    for (int j = 0; j < m_rowsPerBand; ++j) {
        // Even picture rows carry U, odd rows V; each kind leans on its own previous row, two rows up.
        const bool isU = (band * m_rowsPerBand + j) % 2 == 0;
        WritePosition& pos = isU ? m_posU : m_posV;
        BYTE** outPlane = isU ? out.U : out.V;
        BYTE** refPlane = isU ? ref.U : ref.V;
        const int row = pos.row;
        if (row >= m_height) return false;
        const bool key = IsChromaKeyRow(row);
        if (!DecodeRow(m_chromaModes + j * m_chromaBlocks, m_chromaWidths, m_chromaBlocks, outPlane[row],
                       refPlane[row], key ? nullptr : outPlane[row - 2], key, pos, reader)) {
            return false;
        }
        pos.x = 0;
        pos.row += 2;
    }
    return true;
}

bool BlockCodec::DecodeBand(int band, const CodecPlaneSet& ref, const CodecPlaneSet& out, FrameReader& reader,
                            bool padded)
{
    if (!ReadBandCodes(reader, padded)) return false;
    if (!DecodeLumaRows(ref, out, reader)) return false;
    if (padded) reader.Pad();
    if (!DecodeChromaRows(band, ref, out, reader)) return false;
    if (padded) reader.Pad();
    return true;
}

bool BlockCodec::ConcealBand(int band, const CodecPlaneSet& ref, const CodecPlaneSet& out)
{
    // Only a band of one row can be patched from the reference.
    if (m_rowsPerBand != 1) return false;
    if (m_posY.row == band) {
        std::memcpy(out.Y[band], ref.Y[band], m_width);
        m_posY.row += 1;
    }
    if (band % 2 != 0) {
        std::memcpy(out.V[band], ref.V[band], m_chromaRowLength);
        m_posV.row += 2;
    } else {
        std::memcpy(out.U[band], ref.U[band], m_chromaRowLength);
        m_posU.row += 2;
    }
    m_posY.x = m_posU.x = m_posV.x = 0;
    return true;
}

LONG BlockCodec::DecodePlainFrame(const CodecPlaneSet& ref, const CodecPlaneSet& out, const BYTE* frame, ULONG length)
{
    ResetWritePositions();
    FrameReader reader{frame, length, kFrameHeaderBytes};
    for (int band = 0; band < m_bands; ++band) {
        if (!reader.Has(1)) return 0;
        if (frame[reader.pos] == 0x00) reader.pos += 1;
        reader.pos += 3;  // the capture engine has checked the band header already
        if (!DecodeBand(band, ref, out, reader, false)) return 0;
    }
    return 1;
}

LONG BlockCodec::DecodeBlockPicture(const CodecPlaneSet& ref, const CodecPlaneSet& out, const BYTE* frame,
                                    ULONG length)
{
    ResetWritePositions();
    FrameReader reader{frame, length, kFrameHeaderBytes};
    for (int band = 0; band < m_bands; ++band) {
        if (!reader.Has(1)) return 0;
        if (frame[reader.pos] == 0x00) reader.pos += 1;
        reader.pos += 3;  // the camera's band header means nothing to the decoder
        reader.Pad();
        if (!DecodeBand(band, ref, out, reader, true)) return 0;
    }
    return 1;
}

LONG BlockCodec::DecodeSyncFrame(const CodecPlaneSet& ref, const CodecPlaneSet& out, const BYTE* frame, ULONG length)
{
    ResetWritePositions();
    if (m_bands == 0) return 1;
    const std::size_t size = length;
    auto headerAt = [&](std::size_t pos, BYTE sequence) {
        return pos <= size && size - pos >= 4 && frame[pos] == kSyncMarker && (frame[pos + 1] & 0x7F) == 0 &&
               frame[pos + 3] == sequence;
    };

    std::size_t pos = kFrameHeaderBytes;
    if (size < pos + 4) return 0;
    BYTE expected = static_cast<BYTE>(frame[pos + 3] - 1);
    LONG result = 1;
    for (int band = 0; band < m_bands; ++band) {
        if (headerAt(pos, static_cast<BYTE>(expected + 1))) {
            expected = frame[pos + 3];
            const std::size_t units = (static_cast<std::size_t>(frame[pos + 1] & 0x80) << 1) | frame[pos + 2];
            const std::size_t next = pos + 2 * units;
            FrameReader reader{frame, size, pos + 4};
            if (!DecodeBand(band, ref, out, reader, true)) {
                if (!ConcealBand(band, ref, out)) return 0;
                ++result;
            }
            pos = next;
            continue;
        }

        // The band is lost: look for its successor's header and patch the gap
        // from the reference. Losing two in a row finds nothing.
        const BYTE lost = static_cast<BYTE>(expected + 1);
        const BYTE successor = static_cast<BYTE>(lost + 1);
        std::size_t found = 0;
        bool resynchronised = false;
        for (int i = 0; i < kSyncSearchPositions && pos + 2 * static_cast<std::size_t>(i) < size; ++i) {
            if (headerAt(pos + 2 * i, successor)) {
                found = pos + 2 * i;
                resynchronised = true;
                break;
            }
        }
        if (!resynchronised) return 0;
        if (!ConcealBand(band, ref, out)) return 0;
        ++result;
        expected = lost;
        pos = found;
    }
    return result;
}
