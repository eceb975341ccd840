// StillTap's identity and its still-grab interface, for the hosts that
// create it by class id.
#pragma once

#include "com/unknown.h"
#include "win32/bitmap.h"

// "Still Tap Filter"
DEFINE_GUID(CLSID_StillTap, 0x1AC43E5B, 0x5E5B, 0x4AB4, 0xB7, 0x17, 0xD3, 0x50, 0x3C, 0x44, 0xC2, 0x55);
DEFINE_GUID(IID_IViewCrateStillTap, 0xB81EA21B, 0x337C, 0x4861, 0xBF, 0x65, 0xE2, 0xC0, 0xE2, 0x00, 0xC1, 0x1C);

// Copies the next frame that passes into a buffer of the caller. Methods
// answer S_OK (done) or S_FALSE (refused, nothing changed); a grab that got
// no frame answers a failure code.
struct IViewCrateStillTap : IUnknown {
    // A value kept for GetGrabParam; nothing else reads it.
    STDMETHOD(SetGrabParam)(int value) PURE;
    // S_FALSE until a value was set.
    STDMETHOD(GetGrabParam)(int* value) PURE;
    // Arms a grab into pBuffer (GetImageSize bytes). S_FALSE unless both
    // pins are connected and the graph runs. Without bWait it returns at
    // once and the buffer must stay valid until a frame was copied or
    // another buffer was armed. With bWait it waits up to about 2.5 s:
    // S_OK with the frame copied; VFW_E_TIMEOUT when no frame came (the
    // buffer is zeroed); VFW_E_NOT_RUNNING when the graph left the running
    // state first (the buffer is left as it was).
    STDMETHOD(GrabFrame)(BYTE* pBuffer, BOOL bWait) PURE;
    // The connected input's width and height (absolute) and bits per pixel.
    STDMETHOD(GetImageFormat)(int* pWidth, int* pHeight, int* pBitCount) PURE;
    // Bytes a grab copies: bits / 8 x width x height, rows not padded.
    STDMETHOD(GetImageSize)(int* pBytes) PURE;
    // The connected input's bitmap header when it has a video-info format;
    // S_OK in every case.
    STDMETHOD(GetBitmapInfoHeader)(BITMAPINFOHEADER* header) PURE;

protected:
    ~IViewCrateStillTap() = default;
};
