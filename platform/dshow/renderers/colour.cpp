/*
 * Converts uncompressed video into bottom-up RGB32 or RGB24 in two steps: ToScreenPixels decodes
 * the input frame into m_pixels as top-down 32-bit pixels, then Transform writes those rows into
 * the output buffer from its last row upwards. The output types on offer and the output buffer
 * size are derived from the types currently set on the pins, so the input must have its type
 * before GetMediaType is called, and the output before DecideBufferSize. CheckTransform keeps both
 * sides at the same size, which is why Transform never scales.
 */
#include "colour.h"

#include <algorithm>
#include <new>

#include "frames.h"
#include "win32/bitmap.h"

namespace dshow::renderers {

namespace {

bool IsRgbOut(const GUID& subtype) { return subtype == MEDIASUBTYPE_RGB32 || subtype == MEDIASUBTYPE_RGB24; }

// The input's size and timing with an RGB subtype, bottom-up.
bool MakeOutputType(const CMediaType& in, const GUID& subtype, CMediaType* out)
{
    int w = 0, h = 0;
    // FrameSize returns the absolute height, so a top-down input of height -480 yields biHeight
    // 480, the bottom-up form CheckTransform insists on.
    if (!FrameSize(in, &w, &h)) return false;
    WORD bits = subtype == MEDIASUBTYPE_RGB32 ? 32 : 24;
    VIDEOINFOHEADER vih{};
    if (const VIDEOINFOHEADER* from = VideoInfo(in)) vih.AvgTimePerFrame = from->AvgTimePerFrame;
    vih.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    vih.bmiHeader.biWidth = w;
    vih.bmiHeader.biHeight = h;
    vih.bmiHeader.biPlanes = 1;
    vih.bmiHeader.biBitCount = bits;
    vih.bmiHeader.biCompression = BI_RGB;
    // Rows are padded to 4 bytes: a 3 x 2 RGB24 frame has 9 bytes per row, stored as 12, so 24 in
    // all.
    vih.bmiHeader.biSizeImage =
        static_cast<DWORD>(DibImageBytes(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h), bits));
    out->InitMediaType();
    out->SetType(&MEDIATYPE_Video);
    out->SetSubtype(&subtype);
    out->SetFormatType(&FORMAT_VideoInfo);
    out->SetTemporalCompression(FALSE);
    out->SetSampleSize(vih.bmiHeader.biSizeImage);
    return out->SetFormat(reinterpret_cast<const BYTE*>(&vih), sizeof vih) != FALSE;
}

}  // namespace

CColourConverter::CColourConverter() : CTransformFilter("CColourConverter", nullptr, CLSID_Colour) {}

CUnknown* CColourConverter::CreateInstance(IUnknown* /*outer*/, HRESULT* phr)
{
    auto* filter = new (std::nothrow) CColourConverter();
    if (filter == nullptr && phr != nullptr) *phr = E_OUTOFMEMORY;
    return filter;
}

HRESULT CColourConverter::CheckInputType(const CMediaType* mtIn)
{
    // ToScreenPixels applies the same IsDisplayable test, so a type accepted here is not turned
    // away for its layout once samples flow.
    return mtIn != nullptr && IsDisplayable(*mtIn) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CColourConverter::CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut)
{
    // CheckInputType comes first because it rejects a null mtIn, which the later comparison
    // dereferences. Equal subtypes are refused: RGB24 to RGB32 connects, RGB32 to RGB32 does not.
    if (CheckInputType(mtIn) != S_OK || mtOut == nullptr || *mtOut->Type() != MEDIATYPE_Video ||
        !IsRgbOut(*mtOut->Subtype()) || *mtOut->Subtype() == *mtIn->Subtype() || !IsDisplayable(*mtOut))
        return VFW_E_TYPE_NOT_ACCEPTED;
    int wi = 0, hi = 0, wo = 0, ho = 0;
    // The results need no check, since both types have passed IsDisplayable, which itself requires
    // FrameSize to succeed.
    FrameSize(*mtIn, &wi, &hi);
    FrameSize(*mtOut, &wo, &ho);
    // Bottom-up output only: the rows are written that way.
    if (wi != wo || hi != ho || VideoBitmapHeader(*mtOut)->biHeight < 0) return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
}

HRESULT CColourConverter::GetMediaType(int position, CMediaType* pMediaType)
{
    if (position < 0) return E_INVALIDARG;
    const CMediaType& in = m_pInput->CurrentMediaType();
    // Positions index the filtered list. An RGB24 input leaves only RGB32, so position 1 already
    // ends the enumeration; a YUY2 input gets both, and position 2 ends it.
    std::vector<const GUID*> offered;
    for (const GUID* s : {&MEDIASUBTYPE_RGB32, &MEDIASUBTYPE_RGB24})
        if (*s != *in.Subtype()) offered.push_back(s);
    if (static_cast<size_t>(position) >= offered.size()) return VFW_S_NO_MORE_ITEMS;
    return MakeOutputType(in, *offered[static_cast<size_t>(position)], pMediaType) ? S_OK : E_OUTOFMEMORY;
}

HRESULT CColourConverter::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp)
{
    ALLOCATOR_PROPERTIES want = *pProp;
    want.cBuffers = std::max<LONG>(want.cBuffers, 2);
    // The cast to LONG holds because FrameSize caps each side at 16384, so the largest frame is
    // 16384 * 16384 * 4 = 2^30 bytes.
    want.cbBuffer = std::max<LONG>(want.cbBuffer, static_cast<LONG>(FrameBytes(m_pOutput->CurrentMediaType())));
    if (want.cbAlign == 0) want.cbAlign = 1;
    ALLOCATOR_PROPERTIES actual{};
    HRESULT hr = pAlloc->SetProperties(&want, &actual);
    if (FAILED(hr)) return hr;
    // An allocator may succeed while granting less than was asked, so the granted size decides.
    return actual.cbBuffer < want.cbBuffer ? E_FAIL : S_OK;
}

HRESULT CColourConverter::Transform(IMediaSample* pIn, IMediaSample* pOut)
{
    BYTE* src = nullptr;
    BYTE* dst = nullptr;
    if (FAILED(pIn->GetPointer(&src)) || FAILED(pOut->GetPointer(&dst))) return E_POINTER;
    const CMediaType& in = m_pInput->CurrentMediaType();
    const CMediaType& out = m_pOutput->CurrentMediaType();
    if (!ToScreenPixels(in, src, static_cast<size_t>(pIn->GetActualDataLength()), &m_pixels)) return E_FAIL;
    int w = 0, h = 0;
    FrameSize(out, &w, &h);
    size_t bytes = FrameBytes(out);
    // GetSize is the buffer's capacity, and it must be checked before the loop writes a whole
    // frame.
    if (static_cast<size_t>(pOut->GetSize()) < bytes) return E_FAIL;
    bool rgb32 = *out.Subtype() == MEDIASUBTYPE_RGB32;
    size_t stride = WidthBytes(static_cast<std::uint64_t>(w), rgb32 ? 32 : 24);
    for (int y = 0; y < h; ++y) {
        const std::uint32_t* row = m_pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(w);
        // The destination is worked out afresh for each row, which steps over the padding and
        // flips the picture: with h = 2, row 0 goes to dst + stride and row 1 to dst.
        BYTE* o = dst + stride * static_cast<size_t>(h - 1 - y);
        for (int x = 0; x < w; ++x) {
            std::uint32_t p = row[x];
            *o++ = static_cast<BYTE>(p & 0xFF);
            *o++ = static_cast<BYTE>((p >> 8) & 0xFF);
            *o++ = static_cast<BYTE>((p >> 16) & 0xFF);
            if (rgb32) *o++ = 0;
        }
    }
    pOut->SetActualDataLength(static_cast<LONG>(bytes));
    return S_OK;
}

}  // namespace dshow::renderers
