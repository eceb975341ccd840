// The source's capabilities: which operations each allows, their answers in
// TWAIN containers in movable global memory, and the negotiation of the
// transfer mechanism, the picture size (through the resolutions) and the
// pixel format.
#pragma once

#include <array>

#include "twain/twain.h"

struct CapabilityEntry {
    TW_UINT16 capability;
    char name[40];
    TW_UINT16 allowed;  // TWQC_* bits
};

// One entry per capability constant of the TWAIN header; null for others.
const CapabilityEntry* LookupCapability(TW_UINT16 capability);

struct PixelFormatEntry {
    TW_UINT16 bitsPerPixel;
    TW_UINT16 pixelType;
    TW_UINT16 planar;
    TW_UINT16 flags;  // bit 0 bit depth, bit 1 pixel type, bit 2 planar/chunky; offered with all three
};

struct PictureSizeEntry {
    TW_UINT16 width;  // 0: no entry; a walk stops at the first
    TW_UINT16 height;
    BYTE enabled;
    BYTE pad;
};

inline constexpr int kPixelFormats = 4;
inline constexpr int kPictureSizes = 17;
inline constexpr int kMechanisms = 4;

struct Negotiation {
    std::array<PixelFormatEntry, kPixelFormats> pixelFormats;
    std::array<PictureSizeEntry, kPictureSizes> pictureSizes;
    std::array<BYTE, kMechanisms> mechanismAllowed;
    TW_UINT16 mechanism;
};

// The negotiated state; Reset puts it back as the source starts.
Negotiation& Negotiated();
void ResetNegotiation();

// DG_CONTROL / DAT_CAPABILITY: TWRC_SUCCESS or TWRC_FAILURE, with the
// condition code set to the handler's (TWCC_SUCCESS on success).
TW_UINT16 OnCapability(TW_UINT16 msg, TW_MEMREF data);

// The picture size entry of `width` x `height` that is enabled, or -1.
int EnabledPictureSize(int width, int height);
