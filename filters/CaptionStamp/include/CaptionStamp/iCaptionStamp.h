// CaptionStamp's identity and its overlay interface, for the hosts that
// create it by class id.
#pragma once

#include "com/unknown.h"

// "Quentar TransInPlace Filter"
DEFINE_GUID(CLSID_CAPTIONSTAMP, 0xA3EA0D25, 0xC532, 0x4B14, 0x88, 0xC0, 0x20, 0xDD, 0x4B, 0xF4, 0xFF, 0x6D);
DEFINE_GUID(IID_ICaptionStamp, 0x4335482E, 0xCEBF, 0x42D9, 0xB7, 0xFC, 0xD8, 0x79, 0x92, 0x07, 0x11, 0xD7);

// What ModifyEffectData changes.
enum DATAITEMTYPE {
    DATAITEM_BITMAP = 0,    // bottom-up 24-bit DIB, rows padded to 4 bytes
    DATAITEM_KEYTABLE = 1,  // n, default alpha, n x {alpha, R, G, B}
    DATAITEM_XPOS = 2,
    DATAITEM_YPOS = 3,
    DATAITEM_WIDTH = 4,
    DATAITEM_HEIGHT = 5,
};

// An overlay item's request, taken by the next frame.
enum EFFECTSTATE {
    EFFECT_IDLE = 0,
    EFFECT_SHOW = 1,
    EFFECT_HIDE = 2,
    EFFECT_DELETE = 3,
};

// Up to eight overlay items (ids 0-7). Every method answers S_OK (done) or
// S_FALSE (refused, nothing changed). A show, hide or delete request waits
// for the next frame; until then the item refuses further requests.
struct ICaptionStamp : IUnknown {
    // The lowest free id in *pId, or -3 and S_FALSE when all eight are taken.
    STDMETHOD(AddEffect)(int* pId) PURE;
    // Position (DATAITEM_XPOS, DATAITEM_YPOS) or size (DATAITEM_WIDTH,
    // DATAITEM_HEIGHT) in frame pixels.
    STDMETHOD(ModifyEffectData)(int id, DATAITEMTYPE type, DWORD value) PURE;
    // A fresh copy of the bitmap (DATAITEM_BITMAP) or key table
    // (DATAITEM_KEYTABLE).
    STDMETHOD(ModifyEffectData)(int id, DATAITEMTYPE type, BYTE* data, DWORD size) PURE;
    STDMETHOD(ShowEffect)(int id) PURE;
    STDMETHOD(HideEffect)(int id) PURE;
    STDMETHOD(DeleteEffect)(int id) PURE;

protected:
    ~ICaptionStamp() = default;
};
