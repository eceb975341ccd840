#include "PictureTune.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

#include "FilterCommon/CopyingTransform.h"

CPictureTune::CPictureTune() : CVideoTransformFilter(nullptr, nullptr, CLSID_PictureTune) {}

CUnknown* CPictureTune::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr)
{
    return CreateUnaggregated(pUnk, phr, [] { return new (std::nothrow) CPictureTune(); });
}

STDMETHODIMP CPictureTune::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IPictureTune) return GetInterface(static_cast<IPictureTune*>(this), ppv);
    return CVideoTransformFilter::NonDelegatingQueryInterface(riid, ppv);
}

// IPictureTune -------------------------------------------------------------

STDMETHODIMP CPictureTune::GetFrameRate(int* pFrameRate)
{
    if (pFrameRate == nullptr) return E_POINTER;
    *pFrameRate = m_nFrameRate.load(std::memory_order_relaxed);
    return S_OK;
}

STDMETHODIMP CPictureTune::SetFrameRate(int nFrameRate)
{
    if (nFrameRate < 1) return S_FALSE;
    m_nFrameRate.store(nFrameRate, std::memory_order_relaxed);
    return S_OK;
}

// Types --------------------------------------------------------------------

HRESULT CPictureTune::CheckVideoInput(const CMediaType* mt, KeptType* kept)
{
    if (mt == nullptr || *mt->Type() != MEDIATYPE_Video || mt->Format() == nullptr) return VFW_E_TYPE_NOT_ACCEPTED;
    size_t headerOffset = 0;
    if (*mt->FormatType() == FORMAT_VideoInfo && mt->FormatLength() == sizeof(VIDEOINFOHEADER))
        headerOffset = offsetof(VIDEOINFOHEADER, bmiHeader);
    else if (*mt->FormatType() == FORMAT_VideoInfo2 && mt->FormatLength() >= sizeof(VIDEOINFOHEADER2))
        headerOffset = offsetof(VIDEOINFOHEADER2, bmiHeader);
    else
        return VFW_E_TYPE_NOT_ACCEPTED;

    // The header block is kept at its own size (88 or 112 bytes).
    size_t blockSize = *mt->FormatType() == FORMAT_VideoInfo ? sizeof(VIDEOINFOHEADER) : sizeof(VIDEOINFOHEADER2);
    std::vector<BYTE> format(mt->Format(), mt->Format() + blockSize);
    auto* header = reinterpret_cast<BITMAPINFOHEADER*>(format.data() + headerOffset);

    // The image size with rows rounded up to 4 bytes; a frame too large for
    // a buffer is no frame this filter can pass.
    std::int64_t width = header->biWidth < 0 ? -std::int64_t{header->biWidth} : header->biWidth;
    std::int64_t height = header->biHeight < 0 ? -std::int64_t{header->biHeight} : header->biHeight;
    std::int64_t stride = (width * header->biBitCount + 31) / 32 * 4;
    std::int64_t size = stride * height;
    if (size > LONG_MAX) return VFW_E_TYPE_NOT_ACCEPTED;
    if (kept == nullptr) return S_OK;

    const GUID& subtype = *mt->Subtype();
    // A FOURCC subtype names its compression; RGB subtypes keep the
    // header's own value (BI_RGB, BI_BITFIELDS), which downstream filters
    // read as the pixel layout.
    if (IsFourCCSubtype(subtype)) header->biCompression = subtype.Data1;
    header->biSizeImage = static_cast<DWORD>(size);
    // Both headers keep the frame duration at the same place.
    static_assert(offsetof(VIDEOINFOHEADER, AvgTimePerFrame) == offsetof(VIDEOINFOHEADER2, AvgTimePerFrame));
    std::memcpy(&kept->frameDuration, format.data() + offsetof(VIDEOINFOHEADER, AvgTimePerFrame),
                sizeof kept->frameDuration);
    kept->subtype = subtype;
    kept->formatType = *mt->FormatType();
    kept->format = std::move(format);
    kept->imageSize = static_cast<LONG>(size);
    return S_OK;
}

HRESULT CPictureTune::CheckInputType(const CMediaType* mtIn) { return CheckVideoInput(mtIn, nullptr); }

HRESULT CPictureTune::CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut)
{
    HRESULT hr = CheckVideoInput(mtIn, nullptr);
    if (FAILED(hr)) return hr;
    if (mtOut == nullptr || *mtOut->Type() != MEDIATYPE_Video || *mtOut->Subtype() != *mtIn->Subtype() ||
        mtOut->Format() == nullptr)
        return VFW_E_TYPE_NOT_ACCEPTED;
    if (*mtOut->FormatType() == FORMAT_VideoInfo && mtOut->FormatLength() == sizeof(VIDEOINFOHEADER)) return S_OK;
    if (*mtOut->FormatType() == FORMAT_VideoInfo2) return S_OK;
    return VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CPictureTune::SetMediaType(PIN_DIRECTION direction, const CMediaType* pmt)
{
    // Kept from the connection, not from every type a pin was asked about:
    // the output offers what actually comes in.
    if (direction == PINDIR_INPUT) return CheckVideoInput(pmt, &m_kept);
    return S_OK;
}

HRESULT CPictureTune::GetMediaType(int iPosition, CMediaType* pMediaType)
{
    if (HRESULT hr = OneTypeAt(m_pInput, iPosition, pMediaType); hr != S_OK) return hr;
    pMediaType->SetType(&MEDIATYPE_Video);
    pMediaType->SetSubtype(&m_kept.subtype);
    pMediaType->SetTemporalCompression(FALSE);
    pMediaType->SetFormatType(&m_kept.formatType);
    pMediaType->SetSampleSize(static_cast<ULONG>(m_kept.imageSize));
    if (!pMediaType->SetFormat(m_kept.format.data(), static_cast<ULONG>(m_kept.format.size()))) return E_OUTOFMEMORY;
    return S_OK;
}

HRESULT CPictureTune::DecideBufferSize(IMemAllocator* pAllocator, ALLOCATOR_PROPERTIES* pprop)
{
    // A whole frame with its padded rows.
    return DecideOneBuffer(m_pInput, pAllocator, pprop, m_kept.imageSize);
}

// Streaming ----------------------------------------------------------------

namespace {

// Stamps are a source's to choose: the sums below neither overflow nor
// wrap, they stop at the clock's end.
REFERENCE_TIME Later(REFERENCE_TIME time, REFERENCE_TIME by)
{
    return time > std::numeric_limits<REFERENCE_TIME>::max() - by ? std::numeric_limits<REFERENCE_TIME>::max()
                                                                   : time + by;
}

// stop - start for stop > start, as large as it is.
REFERENCE_TIME Span(REFERENCE_TIME start, REFERENCE_TIME stop)
{
    const auto span = static_cast<unsigned long long>(stop) - static_cast<unsigned long long>(start);
    return span > static_cast<unsigned long long>(std::numeric_limits<REFERENCE_TIME>::max())
               ? std::numeric_limits<REFERENCE_TIME>::max()
               : static_cast<REFERENCE_TIME>(span);
}

}  // namespace

HRESULT CPictureTune::Transform(IMediaSample* pIn, IMediaSample* pOut)
{
    CAutoLock lock(&m_RateLock);
    if (pIn == nullptr) return S_FALSE;
    BYTE* source = nullptr;
    HRESULT hr = pIn->GetPointer(&source);
    if (FAILED(hr)) return hr;
    REFERENCE_TIME start = 0, stop = 0;
    if (pIn->GetTime(&start, &stop) != S_OK) return S_FALSE;

    // Each picture that passes takes a turn; the next picture's turn comes
    // one slot (at the rate set now) after it. A picture's turn is when it
    // came, or the turn it was due at when it came early, so the turns keep
    // their spacing and never fall behind the stream. A source's stamps
    // jitter (a driver stamps a picture when the transfer it ends in
    // completes, on a grid of its own, and a host that fell behind gets
    // the pictures it then completes bunched), so a picture may come
    // before its turn by some leeway: a source whose type says it sends no
    // more pictures a second than the rate may run up to a second ahead,
    // and is still held to the rate over longer; any other picture is on
    // time while it is still showing as its turn comes (its stop past the
    // turn), early by one slot at most.
    const int rate = m_nFrameRate.load(std::memory_order_relaxed);
    // Above 10^7 frames a second a slot would be shorter than the clock's
    // unit: every frame has a slot of its own then.
    const REFERENCE_TIME slot = std::max<REFERENCE_TIME>(kWindow / rate, 1);
    REFERENCE_TIME turn = start;
    if (m_fTurnTaken) {
        const REFERENCE_TIME due = Later(m_rtLastTurn, slot);
        const REFERENCE_TIME leeway = m_kept.frameDuration >= slot ? kWindow
                                      : stop <= start             ? 0
                                                                  : std::min(Span(start, stop), slot);
        if (start < due && Later(start, leeway) <= due) return S_FALSE;  // before its turn
        turn = std::max(start, due);
    }
    m_rtLastTurn = turn;
    m_fTurnTaken = true;
    BYTE* target = nullptr;
    hr = pOut->GetPointer(&target);
    if (FAILED(hr)) return hr;
    LONG copied = std::min(std::max(pIn->GetActualDataLength(), LONG{0}), pOut->GetSize());
    std::memcpy(target, source, static_cast<size_t>(copied));
    return pOut->SetActualDataLength(copied);
}
