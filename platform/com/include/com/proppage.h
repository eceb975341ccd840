// Objects that have property pages say which through ISpecifyPropertyPages.
#pragma once

#include "com/unknown.h"

// A counted array of class ids; pElems comes from CoTaskMemAlloc and is freed
// by the caller with CoTaskMemFree.
struct CAUUID {
    ULONG cElems;
    GUID* pElems;
};

DEFINE_GUID(IID_ISpecifyPropertyPages, 0xB196B28B, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07);

struct ISpecifyPropertyPages : IUnknown {
    STDMETHOD(GetPages)(CAUUID* pages) PURE;

protected:
    ~ISpecifyPropertyPages() = default;
};
