/*
 * Carries one buffer between filters together with its times, flags and an optional change of
 * media type. The bits in m_dwFlags say which of the stored values count, so clearing a bit is
 * enough to withdraw a time. The buffer memory is only pointed to, while the media type is a
 * private copy that is freed here. When the last reference goes, the properties are reset and the
 * sample returns to its allocator for another round.
 */
#include "dshow/sample.h"

#include "dshow/allocator.h"

CMediaSample::CMediaSample(const char* /*pName*/, CBaseAllocator* pAllocator, HRESULT* phr, BYTE* pBuffer,
                           LONG length)
    : m_pBuffer(pBuffer), m_lActual(length), m_cbBuffer(length), m_pAllocator(pAllocator)
{
    // A constructor has no return value, so a negative length is reported through phr, which is
    // left alone otherwise.
    if (length < 0 && phr != nullptr) *phr = VFW_E_BUFFER_OVERFLOW;
}

CMediaSample::~CMediaSample()
{
    if (m_pMediaType != nullptr) DeleteMediaType(m_pMediaType);
}

STDMETHODIMP CMediaSample::QueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IMediaSample || riid == IID_IUnknown) {
        *ppv = static_cast<IMediaSample*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CMediaSample::AddRef() { return static_cast<ULONG>(m_cRef.fetch_add(1) + 1); }

STDMETHODIMP_(ULONG) CMediaSample::Release()
{
    // The acquire-release order lets the thread that drops the last reference see what the others
    // wrote. The result is kept in a local because the sample may be reused or deleted before the
    // return.
    LONG count = m_cRef.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count == 0) {
        // Must come before the hand-over: after ReleaseBuffer the sample may already belong to
        // someone else.
        ResetProperties();
        // Back to the allocator, which owns the sample; it also drops the
        // reference on itself that GetBuffer took.
        if (m_pAllocator != nullptr)
            m_pAllocator->ReleaseBuffer(this);
        else
            delete this;
    }
    return static_cast<ULONG>(count);
}

void CMediaSample::ResetProperties()
{
    m_dwFlags = 0;
    // The next user starts with the full size: a 4096-byte buffer that last held 100 bytes reports
    // 4096 again.
    m_lActual = m_cbBuffer;
    if (m_pMediaType != nullptr) {
        DeleteMediaType(m_pMediaType);
        m_pMediaType = nullptr;
    }
}

// Points the sample at other memory without freeing the old, and counts the whole new buffer as
// data.
HRESULT CMediaSample::SetPointer(BYTE* pBuffer, LONG cBytes)
{
    if (cBytes < 0) return VFW_E_BUFFER_OVERFLOW;
    m_pBuffer = pBuffer;
    m_cbBuffer = cBytes;
    m_lActual = cBytes;
    return S_OK;
}

STDMETHODIMP CMediaSample::GetPointer(BYTE** ppBuffer)
{
    if (ppBuffer == nullptr) return E_POINTER;
    *ppBuffer = m_pBuffer;
    return S_OK;
}

STDMETHODIMP_(LONG) CMediaSample::GetSize() { return m_cbBuffer; }

STDMETHODIMP CMediaSample::GetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd)
{
    if ((m_dwFlags & kTimeValid) == 0) return VFW_E_SAMPLE_TIME_NOT_SET;
    if (pTimeStart == nullptr || pTimeEnd == nullptr) return E_POINTER;
    *pTimeStart = m_Start;
    // A start without an end still succeeds, but with its own code: a start of 1000 gives an end
    // of 1001 and VFW_S_NO_STOP_TIME.
    if ((m_dwFlags & kStopValid) == 0) {
        *pTimeEnd = m_Start + 1;
        return VFW_S_NO_STOP_TIME;
    }
    *pTimeEnd = m_End;
    return S_OK;
}

STDMETHODIMP CMediaSample::SetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd)
{
    // No start means no times at all, so the end is ignored even when one is passed.
    if (pTimeStart == nullptr) {
        m_dwFlags &= ~(kTimeValid | kStopValid);
        return S_OK;
    }
    m_Start = *pTimeStart;
    m_dwFlags |= kTimeValid;
    if (pTimeEnd != nullptr) {
        m_End = *pTimeEnd;
        m_dwFlags |= kStopValid;
    } else {
        // Without this, an end left from an earlier call would be paired with the new start.
        m_dwFlags &= ~kStopValid;
    }
    return S_OK;
}

STDMETHODIMP CMediaSample::IsSyncPoint() { return (m_dwFlags & kSyncPoint) ? S_OK : S_FALSE; }

STDMETHODIMP CMediaSample::SetSyncPoint(BOOL bIsSyncPoint)
{
    if (bIsSyncPoint)
        m_dwFlags |= kSyncPoint;
    else
        m_dwFlags &= ~kSyncPoint;
    return S_OK;
}

STDMETHODIMP CMediaSample::IsPreroll() { return (m_dwFlags & kPreroll) ? S_OK : S_FALSE; }

STDMETHODIMP CMediaSample::SetPreroll(BOOL bIsPreroll)
{
    if (bIsPreroll)
        m_dwFlags |= kPreroll;
    else
        m_dwFlags &= ~kPreroll;
    return S_OK;
}

STDMETHODIMP_(LONG) CMediaSample::GetActualDataLength() { return m_lActual; }

STDMETHODIMP CMediaSample::SetActualDataLength(LONG length)
{
    // Keeps the data length within 0 to m_cbBuffer; a refused length leaves the old one in place.
    if (length < 0 || length > m_cbBuffer) return VFW_E_BUFFER_OVERFLOW;
    m_lActual = length;
    return S_OK;
}

// S_FALSE with a null pointer means the format has not changed. Otherwise the caller receives a
// fresh copy, which it must free itself.
STDMETHODIMP CMediaSample::GetMediaType(AM_MEDIA_TYPE** ppMediaType)
{
    if (ppMediaType == nullptr) return E_POINTER;
    *ppMediaType = nullptr;
    if ((m_dwFlags & kTypeChanged) == 0 || m_pMediaType == nullptr) return S_FALSE;
    *ppMediaType = CreateMediaType(m_pMediaType);
    return *ppMediaType != nullptr ? S_OK : E_OUTOFMEMORY;
}

// The old type goes first, so a failed copy leaves the sample with no type and not with the
// previous one. The flag and the pointer are changed together, and null withdraws the type.
STDMETHODIMP CMediaSample::SetMediaType(AM_MEDIA_TYPE* pMediaType)
{
    if (m_pMediaType != nullptr) {
        DeleteMediaType(m_pMediaType);
        m_pMediaType = nullptr;
    }
    if (pMediaType == nullptr) {
        m_dwFlags &= ~kTypeChanged;
        return S_OK;
    }
    m_pMediaType = CreateMediaType(pMediaType);
    if (m_pMediaType == nullptr) {
        m_dwFlags &= ~kTypeChanged;
        return E_OUTOFMEMORY;
    }
    m_dwFlags |= kTypeChanged;
    return S_OK;
}

STDMETHODIMP CMediaSample::IsDiscontinuity() { return (m_dwFlags & kDiscontinuity) ? S_OK : S_FALSE; }

STDMETHODIMP CMediaSample::SetDiscontinuity(BOOL bDiscontinuity)
{
    if (bDiscontinuity)
        m_dwFlags |= kDiscontinuity;
    else
        m_dwFlags &= ~kDiscontinuity;
    return S_OK;
}

STDMETHODIMP CMediaSample::GetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd)
{
    if ((m_dwFlags & kMediaTimeValid) == 0) return VFW_E_MEDIA_TIME_NOT_SET;
    if (pTimeStart == nullptr || pTimeEnd == nullptr) return E_POINTER;
    *pTimeStart = m_MediaStart;
    *pTimeEnd = m_MediaEnd;
    return S_OK;
}

STDMETHODIMP CMediaSample::SetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd)
{
    if (pTimeStart == nullptr) {
        m_dwFlags &= ~kMediaTimeValid;
        return S_OK;
    }
    // Unlike SetTime, a start needs its end here; a missing one is refused before the stored times
    // are touched.
    if (pTimeEnd == nullptr) return E_POINTER;
    m_MediaStart = *pTimeStart;
    m_MediaEnd = *pTimeEnd;
    m_dwFlags |= kMediaTimeValid;
    return S_OK;
}
