// The bridge's block codec engine: code tables, band geometry, band code
// reading, block rows and the three frame decoders (plain, sync, flash).
//
// Pictures are planar YUV. Every luma row is cut into blocks of 24 pixels
// (the last one 8, 16 or 24 wide); a chroma row is half as wide and is a U
// row on even picture rows and a V row on odd ones. Each block carries a
// 2-bit mode: 0 copy from the reference, 1 reference plus deltas, 2 copy the
// row above, 3 DPCM along the row. Rows are grouped in bands of B rows; a
// band is the unit of framing, and in the sync framing the unit of loss.
//
// The engine lives in pool memory (its tables are about half a megabyte) and
// is made by Create. Every decoder reads only inside the length it is given:
// running off the end is a failure of the picture, or of the band where the
// framing can conceal one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/pool.h"
#include "win32/types.h"

// Every pool block of the codec carries this tag.
inline constexpr ULONG kCodecPoolTag = MAKE_POOL_TAG('V', 'A', 'D', 'c');

// One picture: three planes of H row pointers, rows W bytes long. A U or V
// row holds W / 2 samples; U samples sit in the U plane's even rows, V
// samples in the V plane's odd rows.
struct CodecPlaneSet {
    BYTE** Y = nullptr;
    BYTE** U = nullptr;
    BYTE** V = nullptr;
};

// How the bands of a picture are framed. The chip reports a compression
// variant (1, 2 or 3); the flash pictures of a camera carry a framing of
// their own, which no chip variant number selects.
enum class CodecFraming {
    Plain,  // variants 1 and 2: optional 0x00, three header bytes, codes, payloads
    Sync,   // variant 3: sequence-numbered band headers, even padding, concealment
    Flash,  // pictures in a camera's flash memory: plain bands with even padding
};

// The chip's compression variant: 3 selects the sync framing, any other value
// the plain framing.
CodecFraming FramingForVariant(int variant);

class BlockCodec {
public:
    static constexpr int kBlockWidth = 24;
    static constexpr int kSteps = 24;          // step bytes 0..23; 24 or more fails the block
    static constexpr std::int8_t kEscape = -128;  // 0x80: never a real delta, as steps stay below 24
    static constexpr int kFrameHeaderBytes = 12;
    static constexpr BYTE kSyncMarker = 0x5A;
    static constexpr int kSyncSearchPositions = 513;

    // Allocates an engine from non-paged pool and builds its tables; null
    // when the pool is exhausted. Destroy gives it back.
    static BlockCodec* Create();
    static void Destroy(BlockCodec* codec);

    BlockCodec(const BlockCodec&) = delete;
    BlockCodec& operator=(const BlockCodec&) = delete;

    // Whether the codec can decode pictures of this geometry: the width a
    // non-zero multiple of 16 (so every row ends in a block of 8, 16 or 24),
    // a height, and at least one row per band and per key-row interval.
    static bool CanDecode(USHORT width, USHORT height, SHORT rowsPerBand, SHORT keyRowInterval);

    void BuildCodecTables();

    // Geometry, band work buffer and block widths for the picture size, and
    // the frame decoder for the framing. Returns 1, or 0 when the work buffer
    // cannot be allocated or the codec cannot decode the geometry.
    BOOL SetupBlockCodec(USHORT width, USHORT height, BYTE bitsPerPixel, SHORT rowsPerBand, SHORT keyRowInterval,
                         CodecFraming framing);

    // Decodes one frame of `length` bytes into `out`, leaning on `ref`, with
    // the framing chosen by SetupBlockCodec. 0 = the picture failed; plain and
    // flash give 1, sync 1 plus the number of concealed bands.
    LONG DecodeFrame(const CodecPlaneSet& ref, const CodecPlaneSet& out, const BYTE* frame, ULONG length);

    LONG DecodePlainFrame(const CodecPlaneSet& ref, const CodecPlaneSet& out, const BYTE* frame, ULONG length);
    LONG DecodeSyncFrame(const CodecPlaneSet& ref, const CodecPlaneSet& out, const BYTE* frame, ULONG length);
    LONG DecodeBlockPicture(const CodecPlaneSet& ref, const CodecPlaneSet& out, const BYTE* frame, ULONG length);

    // The tables and the geometry, for the converters' owners and for tests.
    const std::int8_t* DeltaEntry(int step, BYTE code) const { return m_deltaTables[step][code]; }
    const BYTE* UnpackEntry(USHORT twoCodeBytes) const { return m_unpackTable[twoCodeBytes]; }
    int LumaBlocksPerRow() const { return m_lumaBlocks; }
    int ChromaBlocksPerRow() const { return m_chromaBlocks; }
    int LumaCodeBytesPerBand() const { return m_lumaCodeBytes; }
    int ChromaCodeBytesPerBand() const { return m_chromaCodeBytes; }
    int BandsPerPicture() const { return m_bands; }
    int LumaBlockWidth(int block) const { return m_lumaWidths[block]; }
    int ChromaBlockWidth(int block) const { return m_chromaWidths[block]; }
    bool IsLumaKeyRow(int row) const { return row % m_keyRowInterval == 0; }
    bool IsChromaKeyRow(int row) const { return row % m_keyRowInterval < 2; }
    CodecFraming Framing() const { return m_framing; }

private:
    BlockCodec() = default;
    ~BlockCodec();

    // A write position in one plane: x within the row, and the row.
    struct WritePosition {
        int x = 0;
        int row = 0;
    };

    // The frame and how far into it the decoder has read. Every read checks
    // the length first; padding counts from the first byte of the frame.
    struct FrameReader {
        const BYTE* frame;
        std::size_t size;
        std::size_t pos;
        bool Has(std::size_t n) const { return pos <= size && size - pos >= n; }
        void Pad() { pos += pos & 1; }
    };

    void FreeWorkBuffer();
    void ResetWritePositions();
    bool ReadBandCodes(FrameReader& reader, bool padded);
    bool DecodeBlockRow(FrameReader& reader, int width, std::int8_t* deltas) const;
    bool DecodeRow(const BYTE* modes, const BYTE* widths, int blocks, BYTE* outRow, const BYTE* refRow,
                   const BYTE* aboveRow, bool keyRow, WritePosition& pos, FrameReader& reader) const;
    bool DecodeLumaRows(const CodecPlaneSet& ref, const CodecPlaneSet& out, FrameReader& reader);
    bool DecodeChromaRows(int band, const CodecPlaneSet& ref, const CodecPlaneSet& out, FrameReader& reader);
    bool DecodeBand(int band, const CodecPlaneSet& ref, const CodecPlaneSet& out, FrameReader& reader, bool padded);
    bool ConcealBand(int band, const CodecPlaneSet& ref, const CodecPlaneSet& out);

    using FrameDecoder = LONG (BlockCodec::*)(const CodecPlaneSet&, const CodecPlaneSet&, const BYTE*, ULONG);

    // Tables: one delta table per step (four deltas per code byte) and the
    // unpack table (eight modes per two code bytes, first byte in the low half).
    std::int8_t m_deltaTables[kSteps][256][4];
    BYTE m_unpackTable[65536][8];

    // Geometry.
    int m_width = 0;
    int m_height = 0;
    int m_chromaRowLength = 0;
    int m_bitsPerPixel = 0;
    int m_rowsPerBand = 1;
    int m_keyRowInterval = 1;
    int m_lumaBlocks = 0;
    int m_chromaBlocks = 0;
    int m_lumaCodeBytes = 0;
    int m_chromaCodeBytes = 0;
    int m_bands = 0;
    CodecFraming m_framing = CodecFraming::Plain;
    FrameDecoder m_frameDecoder = nullptr;

    // Band work buffer (one pool block): the band's luma and chroma code
    // bytes, their unpacked modes (the chroma modes of row j of the band at
    // j × NC, whichever plane the row's parity selects), and the block widths
    // of a luma and a chroma row, which are the same for every row.
    BYTE* m_workBuffer = nullptr;
    BYTE* m_lumaCodes = nullptr;
    BYTE* m_chromaCodes = nullptr;
    BYTE* m_lumaModes = nullptr;
    BYTE* m_chromaModes = nullptr;
    BYTE* m_lumaWidths = nullptr;
    BYTE* m_chromaWidths = nullptr;

    WritePosition m_posY;
    WritePosition m_posU;
    WritePosition m_posV;
};
