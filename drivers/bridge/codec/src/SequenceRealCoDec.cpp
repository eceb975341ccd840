/*
 * Holds a block decoder and two sets of Y, U and V planes that swap roles on each Decode, so the
 * set filled by one frame becomes the reference for the next. Init builds everything or leaves the
 * object empty, and Decode returns 0 until an Init has succeeded.
 */
#include "bridgecodec/SequenceRealCoDec.h"

#include <cstring>

CSequenceRealCoDec::~CSequenceRealCoDec() { Release(); }

void CSequenceRealCoDec::Release()
{
    BlockCodec::Destroy(m_engine);
    m_engine = nullptr;
    if (m_planeBlock != nullptr) ExFreePoolWithTag(m_planeBlock, kCodecPoolTag);
    m_planeBlock = nullptr;
    // The row tables live inside the freed block, so the sets are cleared to leave no dangling
    // pointers.
    m_planeSets[0] = m_planeSets[1] = CodecPlaneSet{};
}

BOOL CSequenceRealCoDec::Init(USHORT width, USHORT height, BYTE bitsPerPixel, SHORT rowsPerBand,
                              SHORT keyRowInterval, int variant)
{
    return Init(width, height, bitsPerPixel, rowsPerBand, keyRowInterval, FramingForVariant(variant));
}

BOOL CSequenceRealCoDec::Init(USHORT width, USHORT height, BYTE bitsPerPixel, SHORT rowsPerBand,
                              SHORT keyRowInterval, CodecFraming framing)
{
    m_width = width;
    m_height = height;
    m_bitsPerPixel = bitsPerPixel;
    // The first Decode flips this to 0, so it takes the zeroed set 1 as reference and set 0 as
    // target.
    m_toggle = 1;
    Release();
    if (!BlockCodec::CanDecode(width, height, rowsPerBand, keyRowInterval)) return FALSE;

    m_engine = BlockCodec::Create();
    if (m_engine == nullptr) return FALSE;

    // Both plane sets in one zeroed block: first the six row tables, then the planes.
    const std::size_t rows = height;
    // Widened before multiplying, since 65535 x 65535 would overflow an int.
    const std::size_t planeBytes = static_cast<std::size_t>(width) * height;
    const std::size_t tableBytes = 6 * rows * sizeof(BYTE*);
    m_planeBlock = ExAllocatePoolWithTag(NonPagedPool, tableBytes + 6 * planeBytes, kCodecPoolTag);
    if (m_planeBlock == nullptr) {
        Release();
        return FALSE;
    }
    BYTE** tables = static_cast<BYTE**>(m_planeBlock);
    BYTE* pixels = static_cast<BYTE*>(m_planeBlock) + tableBytes;
    std::memset(pixels, 0, 6 * planeBytes);
    for (int plane = 0; plane < 6; ++plane) {
        BYTE** table = tables + plane * rows;
        // U and V rows also get the full width: at 16 x 8, plane 1 row 2 starts at 128 + 32 = 160.
        for (std::size_t r = 0; r < rows; ++r) table[r] = pixels + plane * planeBytes + r * width;
    }
    m_planeSets[0] = CodecPlaneSet{tables, tables + rows, tables + 2 * rows};
    m_planeSets[1] = CodecPlaneSet{tables + 3 * rows, tables + 4 * rows, tables + 5 * rows};

    if (!m_engine->SetupBlockCodec(width, height, bitsPerPixel, rowsPerBand, keyRowInterval, framing)) {
        // Keeping the engine and planes would let Decode run without a work buffer.
        Release();
        return FALSE;
    }
    return TRUE;
}

LONG CSequenceRealCoDec::Decode(const BYTE* frame, ULONG length)
{
    if (m_engine == nullptr) return 0;
    const int reference = m_toggle;
    m_toggle = 1 - reference;
    return m_engine->DecodeFrame(m_planeSets[reference], m_planeSets[m_toggle], frame, length);
}
