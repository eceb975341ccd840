// PictureTune's identity and its frame-rate interface, for the hosts that
// create it by class id.
#pragma once

#include "com/unknown.h"

// "Quentar Picture Tune Filter"
DEFINE_GUID(CLSID_PictureTune, 0x4B927E8A, 0x1141, 0x4B87, 0xBA, 0xE5, 0xFC, 0x11, 0xBB, 0xA6, 0xBC, 0xBB);
DEFINE_GUID(IID_IPictureTune, 0xC7330FAF, 0x6A35, 0x4F7A, 0xBC, 0xA0, 0xC7, 0x50, 0x1B, 0xF2, 0x68, 0xCA);

// At most a set number of frames per second, spread evenly over each second.
struct IPictureTune : IUnknown {
    // The limit (25 until set).
    STDMETHOD(GetFrameRate)(int* pFrameRate) PURE;
    // Below 1: S_FALSE, nothing changed. Applies from the next frame.
    STDMETHOD(SetFrameRate)(int nFrameRate) PURE;

protected:
    ~IPictureTune() = default;
};
