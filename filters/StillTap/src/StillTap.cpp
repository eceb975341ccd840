/*
 * Passes video through in place and copies one frame into a caller's buffer on request. Connecting
 * the input fixes the picture size; GrabFrame then stores the buffer pointer, and Transform, on
 * the streaming thread, copies the next whole frame there and clears the pointer. That cleared
 * pointer is what tells a waiting GrabFrame that its frame has come. The kept size must not change
 * while a buffer is armed, so types are accepted only while the filter is stopped.
 */
#include "StillTap.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

#include "win32/clock.h"

// Pins ---------------------------------------------------------------------

CStillTapInputPin::CStillTapInputPin(CTransInPlaceFilter* pFilter, HRESULT* phr)
    : CCaptionStampInputPin("Still Tap Pin", pFilter, phr, u"Input")
{
}

CStillTapOutputPin::CStillTapOutputPin(CTransInPlaceFilter* pFilter, HRESULT* phr)
    : CCaptionStampOutputPin("Still Tap Pin", pFilter, phr, u"Output")
{
}

// The filter ---------------------------------------------------------------

CStillTap::CStillTap(LPUNKNOWN pUnk, HRESULT* phr)
    : CTransInPlaceFilter("Still Tap Filter", pUnk, CLSID_StillTap, phr, true)
{
}

CUnknown* CStillTap::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr)
{
    auto* filter = new (std::nothrow) CStillTap(pUnk, phr);
    if (filter == nullptr && phr != nullptr) *phr = E_OUTOFMEMORY;
    return filter;
}

STDMETHODIMP CStillTap::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    // The cast picks the base subobject the caller will use; CStillTap has two bases, so a plain
    // this need not point to it.
    if (riid == IID_IViewCrateStillTap) return GetInterface(static_cast<IViewCrateStillTap*>(this), ppv);
    return CTransInPlaceFilter::NonDelegatingQueryInterface(riid, ppv);
}

CTransformInputPin* CStillTap::MakeInputPin(HRESULT* phr) { return new (std::nothrow) CStillTapInputPin(this, phr); }

CTransformOutputPin* CStillTap::MakeOutputPin(HRESULT* phr) { return new (std::nothrow) CStillTapOutputPin(this, phr); }

// Tests the pins for null first, as they do not exist until the base's GetPin has made them.
bool CStillTap::BothPinsConnected() const
{
    return m_pInput != nullptr && m_pInput->IsConnected() && m_pOutput != nullptr && m_pOutput->IsConnected();
}

// Types --------------------------------------------------------------------

HRESULT CStillTap::CheckInputType(const CMediaType* mtIn)
{
    // The picture size is worked out only in CompleteConnect, so a type change during streaming
    // would leave m_nImageSize out of step with the samples.
    if (!IsStopped()) return E_FAIL;
    if (mtIn == nullptr || *mtIn->Type() != MEDIATYPE_Video) return E_FAIL;
    const GUID& subtype = *mtIn->Subtype();
    if (subtype == MEDIASUBTYPE_RGB32 || subtype == MEDIASUBTYPE_RGB24 || subtype == MEDIASUBTYPE_RGB555 ||
        subtype == MEDIASUBTYPE_RGB565 || subtype == MEDIASUBTYPE_ARGB32 || subtype == MEDIASUBTYPE_YUY2)
        return S_OK;
    return E_FAIL;
}

HRESULT CStillTap::CompleteConnect(PIN_DIRECTION direction, IPin* pReceivePin)
{
    HRESULT hr = CTransInPlaceFilter::CompleteConnect(direction, pReceivePin);
    if (FAILED(hr)) return hr;
    // Only the input's connection sets the picture size; connecting the output leaves the kept
    // values alone.
    if (direction != PINDIR_INPUT) return hr;

    const CMediaType& mt = m_pInput->CurrentMediaType();
    // The block must hold the header it is read for.
    if (*mt.FormatType() != FORMAT_VideoInfo || mt.Format() == nullptr || mt.FormatLength() < sizeof(VIDEOINFOHEADER))
        return E_FAIL;
    const BITMAPINFOHEADER& header = reinterpret_cast<const VIDEOINFOHEADER*>(mt.Format())->bmiHeader;
    // Widened before negating, because the lowest LONG has no positive counterpart in 32 bits. A
    // negative height marks a top-down picture and counts by its absolute value.
    std::int64_t width = header.biWidth < 0 ? -std::int64_t{header.biWidth} : header.biWidth;
    std::int64_t height = header.biHeight < 0 ? -std::int64_t{header.biHeight} : header.biHeight;
    // Whole bytes per pixel come first: 24 bits at 352 x 288 give 3 x 352 x 288 = 304128.
    std::int64_t size = header.biBitCount / 8 * width * height;
    // A size the interface cannot report is no picture anyone can grab.
    if (size > INT_MAX) return E_FAIL;

    CAutoLock lock(&m_GrabLock);
    m_bmiHeader = header;
    m_nWidth = static_cast<int>(width);
    m_nHeight = static_cast<int>(height);
    m_nBitCount = header.biBitCount;
    m_nImageSize = static_cast<int>(size);
    return hr;
}

// IViewCrateStillTap -------------------------------------------------------

STDMETHODIMP CStillTap::SetGrabParam(int value)
{
    m_nGrabParam = value;
    m_bGrabParamSet = true;
    return S_OK;
}

STDMETHODIMP CStillTap::GetGrabParam(int* value)
{
    if (value == nullptr) return E_POINTER;
    if (!m_bGrabParamSet) return S_FALSE;
    *value = m_nGrabParam;
    return S_OK;
}

STDMETHODIMP CStillTap::GrabFrame(BYTE* pBuffer, BOOL bWait)
{
    // The state is tested before the pointer, so a null buffer answers S_FALSE on a stopped graph
    // and E_FAIL only on a running one.
    if (!BothPinsConnected() || State() != State_Running) return S_FALSE;
    if (pBuffer == nullptr) return E_FAIL;
    {
        // Replaces a buffer armed earlier. The lock ends with this block, since Transform needs it
        // to deliver the frame while the loop below waits.
        CAutoLock lock(&m_GrabLock);
        m_bGrabPending = true;
        m_pGrabBuffer = pBuffer;
    }
    if (!bWait) return S_OK;

    for (int round = 0; round < kWaitRounds; ++round) {
        // Looked at before the state, so a frame copied just before a stop still counts as a
        // success.
        if (m_pGrabBuffer == nullptr) return S_OK;
        if (State() != State_Running) break;
        Sleep(kWaitRoundMs);
    }

    // Disarm, unless the frame came in the meantime. The caller must not
    // take what is in its buffer for a picture: a time-out zeroes it, a stop
    // leaves it as it was, and both answer a failure.
    CAutoLock lock(&m_GrabLock);
    // A frame can arrive between the loop's last look and taking the lock, so the pointer is
    // tested again.
    if (m_pGrabBuffer == nullptr) return S_OK;
    m_bGrabPending = false;
    m_pGrabBuffer = nullptr;
    // Read afresh, so a stop after the last round is also reported as one and not as a time-out.
    if (State() != State_Running) return VFW_E_NOT_RUNNING;
    // Still under the lock and already disarmed, so no frame can land on top of the zeros.
    std::memset(pBuffer, 0, static_cast<size_t>(m_nImageSize));
    return VFW_E_TIMEOUT;
}

STDMETHODIMP CStillTap::GetImageFormat(int* pWidth, int* pHeight, int* pBitCount)
{
    if (pWidth == nullptr || pHeight == nullptr || pBitCount == nullptr) return E_POINTER;
    CAutoLock lock(&m_GrabLock);
    *pWidth = m_nWidth;
    *pHeight = m_nHeight;
    *pBitCount = m_nBitCount;
    return S_OK;
}

STDMETHODIMP CStillTap::GetImageSize(int* pBytes)
{
    if (pBytes == nullptr) return E_POINTER;
    CAutoLock lock(&m_GrabLock);
    *pBytes = m_nImageSize;
    return S_OK;
}

STDMETHODIMP CStillTap::GetBitmapInfoHeader(BITMAPINFOHEADER* header)
{
    if (header == nullptr) return E_POINTER;
    // Without such a connection the caller's header stays untouched although the answer is S_OK,
    // so a caller should clear it beforehand.
    if (m_pInput != nullptr && m_pInput->IsConnected() && *m_pInput->CurrentMediaType().FormatType() == FORMAT_VideoInfo) {
        CAutoLock lock(&m_GrabLock);
        *header = m_bmiHeader;
    }
    return S_OK;
}

// Streaming ----------------------------------------------------------------

HRESULT CStillTap::Transform(IMediaSample* pSample)
{
    // Held through the copy, so a GrabFrame that disarms or replaces the buffer first waits until
    // the copy is finished.
    CAutoLock lock(&m_GrabLock);
    BYTE* target = m_pGrabBuffer;
    if (!m_bGrabPending || target == nullptr) return S_OK;
    BYTE* frame = nullptr;
    if (FAILED(pSample->GetPointer(&frame)) || frame == nullptr) return S_OK;
    // A sample shorter than the picture is no whole frame: the grab waits
    // for the next one rather than read past this one.
    if (pSample->GetActualDataLength() < m_nImageSize) return S_OK;
    std::memcpy(target, frame, static_cast<size_t>(m_nImageSize));
    // Cleared only after the copy: the waiting loop reads this pointer without the lock and takes
    // null to mean the picture is complete.
    m_pGrabBuffer = nullptr;
    return S_OK;
}
