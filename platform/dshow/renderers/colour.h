// The "Color Space Converter" (CLSID_Colour): turns the uncompressed video
// the video renderer can show (RGB, packed and planar YUV) into RGB32 or
// RGB24 of the same size, bottom-up. Registered with a merit that lets
// intelligent connection put it between a YUV source and a filter that
// takes only RGB.
#pragma once

#include <vector>

#include "dshow/transform.h"

namespace dshow::renderers {

class CColourConverter final : public CTransformFilter {
public:
    static CUnknown* CreateInstance(IUnknown* outer, HRESULT* phr);

    HRESULT CheckInputType(const CMediaType* mtIn) override;
    HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) override;
    // RGB32, then RGB24 (each only when it differs from the input).
    HRESULT GetMediaType(int position, CMediaType* pMediaType) override;
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) override;
    HRESULT Transform(IMediaSample* pIn, IMediaSample* pOut) override;

private:
    CColourConverter();
    std::vector<std::uint32_t> m_pixels;  // receive lock
};

}  // namespace dshow::renderers
