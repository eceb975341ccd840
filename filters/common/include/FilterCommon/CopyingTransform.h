// What the suite's copying transforms (PictureTune, SoundTune) share: they
// cannot be aggregated, offer one output type made from the input's, and
// ask for one output buffer.
#pragma once

#include "dshow/transform.h"

// CreateInstance of a filter that cannot be aggregated: null without a
// result pointer, CLASS_E_NOAGGREGATION with an outer unknown, else the
// filter `make` gives (E_OUTOFMEMORY when it gives none).
template <class Make>
CUnknown* CreateUnaggregated(LPUNKNOWN pUnk, HRESULT* phr, Make make)
{
    if (phr == nullptr) return nullptr;
    if (pUnk != nullptr) {
        *phr = CLASS_E_NOAGGREGATION;
        return nullptr;
    }
    CUnknown* filter = make();
    if (filter == nullptr) *phr = E_OUTOFMEMORY;
    return filter;
}

// GetMediaType's checks before the one output type is filled in:
// E_UNEXPECTED while the input is not connected or without a type to fill,
// E_INVALIDARG below position 0, VFW_S_NO_MORE_ITEMS past it; S_OK with
// *pMediaType emptied for the filter to fill.
HRESULT OneTypeAt(CTransformInputPin* input, int iPosition, CMediaType* pMediaType);

// DecideBufferSize for one buffer of `bytes`, aligned as `pprop` asks, and
// when `holdInputBuffer` at least as large as the input allocator's buffers:
// E_UNEXPECTED while the input is not connected, without properties, bytes
// or allocator; E_FAIL when the allocator gives less.
HRESULT DecideOneBuffer(CTransformInputPin* input, IMemAllocator* pAllocator, const ALLOCATOR_PROPERTIES* pprop,
                        LONG bytes, bool holdInputBuffer = false);
