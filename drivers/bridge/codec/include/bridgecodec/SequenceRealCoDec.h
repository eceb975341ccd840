// The decoder object of the bridge's block codec: a BlockCodec engine and two
// plane sets that take turns as the picture being decoded and the reference
// it leans on. LumacordCap's frame converter derives from it; FlashCamLink
// makes one per stored picture.
//
// Init allocates the engine, one zeroed block for both plane sets and the
// engine's band work buffer, in that order. When any of them cannot be had,
// Init gives back what it took and the object stays empty: Decode then fails
// every picture instead of running on half an engine.
#pragma once

#include "bridgecodec/BlockCodec.h"
#include "win32/types.h"

class CSequenceRealCoDec {
public:
    CSequenceRealCoDec() = default;
    virtual ~CSequenceRealCoDec();

    CSequenceRealCoDec(const CSequenceRealCoDec&) = delete;
    CSequenceRealCoDec& operator=(const CSequenceRealCoDec&) = delete;

    // The chip's form: `variant` 3 selects the sync framing, any other value
    // the plain framing. Returns 1, or 0 when memory runs out or the codec
    // cannot decode the geometry (see BlockCodec::CanDecode).
    BOOL Init(USHORT width, USHORT height, BYTE bitsPerPixel, SHORT rowsPerBand, SHORT keyRowInterval, int variant);
    // The same with the framing named outright; FlashCamLink's pictures use
    // CodecFraming::Flash, which no chip variant selects.
    BOOL Init(USHORT width, USHORT height, BYTE bitsPerPixel, SHORT rowsPerBand, SHORT keyRowInterval,
              CodecFraming framing);

    // Decodes the frame of `length` bytes that starts with its 12-byte header.
    // Flips the toggle first, then decodes into plane set [toggle] against
    // the other set. 0 = the picture failed (also when Init did not succeed);
    // otherwise 1, or in the sync framing 1 plus the bands concealed.
    LONG Decode(const BYTE* frame, ULONG length);

    // The decoded picture: plane set [toggle].
    const CodecPlaneSet& DecodedPicture() const { return m_planeSets[m_toggle]; }
    const CodecPlaneSet& PlaneSet(int index) const { return m_planeSets[index]; }
    int Toggle() const { return m_toggle; }
    bool IsInitialised() const { return m_engine != nullptr; }
    USHORT Width() const { return m_width; }
    USHORT Height() const { return m_height; }
    BYTE BitsPerPixel() const { return m_bitsPerPixel; }
    const BlockCodec* Engine() const { return m_engine; }

protected:
    void Release();

    USHORT m_width = 0;
    USHORT m_height = 0;
    BYTE m_bitsPerPixel = 0;
    BlockCodec* m_engine = nullptr;
    int m_toggle = 0;
    // Row tables (6 × H pointers) followed by the six planes (6 × W × H bytes).
    void* m_planeBlock = nullptr;
    CodecPlaneSet m_planeSets[2];
};
