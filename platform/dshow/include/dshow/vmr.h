// The video mixing renderer's bitmap interface: an application lays a
// bitmap with alpha over the video. The system's renderers here are the
// plain Video Renderer, which does not offer it; hosts ask for it and do
// without.
#pragma once

#include "com/unknown.h"
#include "win32/types.h"

DEFINE_GUID(IID_IVMRMixerBitmap, 0x1E673275, 0x0257, 0x40AA, 0xAF, 0x20, 0x7C, 0x60, 0x8D, 0x4A, 0x04, 0x28);

// A rectangle in fractions of the video (left, top, right, bottom).
struct NORMALIZEDRECT {
    float left;
    float top;
    float right;
    float bottom;
};

inline constexpr DWORD VMRBITMAP_DISABLE = 0x01;
inline constexpr DWORD VMRBITMAP_HDC = 0x02;
inline constexpr DWORD VMRBITMAP_SRCCOLORKEY = 0x08;

struct VMRALPHABITMAP {
    DWORD dwFlags;
    HDC hdc;             // with VMRBITMAP_HDC: the context holding the bitmap
    IUnknown* pDDS;      // a surface instead of hdc (not used here)
    RECT rSrc;           // the part of the bitmap
    NORMALIZEDRECT rDest;
    float fAlpha;        // 0 transparent to 1 opaque
    DWORD clrSrcKey;     // with VMRBITMAP_SRCCOLORKEY: the colour left out
};

struct IVMRMixerBitmap : IUnknown {
    STDMETHOD(SetAlphaBitmap)(const VMRALPHABITMAP* pBmpParms) PURE;
    STDMETHOD(UpdateAlphaBitmapParameters)(const VMRALPHABITMAP* pBmpParms) PURE;
    STDMETHOD(GetAlphaBitmapParameters)(VMRALPHABITMAP* pBmpParms) PURE;

protected:
    ~IVMRMixerBitmap() = default;
};
