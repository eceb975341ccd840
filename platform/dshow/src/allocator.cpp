/*
 * Hands out a fixed pool of media samples through IMemAllocator, with the bookkeeping in a base
 * class and the real memory in CMemAllocator. SetProperties fixes count and size, Commit has Alloc
 * build the pool, GetBuffer pops a sample from the free list or waits for one, and ReleaseBuffer
 * pushes it back and wakes the waiters. m_lock guards the free list, the counts and the flags;
 * m_lAllocated minus m_lFree is the number of samples still out. Properties can change only while
 * decommitted and with no sample out.
 */
#include "dshow/allocator.h"

#include <cstdlib>
#include <new>

#include "handout.h"

CBaseAllocator::CBaseAllocator(const char* pName, IUnknown* pUnk, HRESULT* phr) : CUnknown(pName, pUnk)
{
    (void)phr;
}

CBaseAllocator::~CBaseAllocator() = default;

STDMETHODIMP CBaseAllocator::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IMemAllocator) return GetInterface(static_cast<IMemAllocator*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// A count or size of 0 passes here; Alloc refuses it later, at Commit, with VFW_E_SIZENOTSET.
STDMETHODIMP CBaseAllocator::SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual)
{
    if (pRequest == nullptr || pActual == nullptr) return E_POINTER;
    if (pRequest->cBuffers < 0 || pRequest->cbBuffer < 0 || pRequest->cbPrefix < 0) return E_INVALIDARG;
    LONG align = pRequest->cbAlign == 0 ? 1 : pRequest->cbAlign;
    // A power of two has a single bit set: 16 & 15 is 0 and passes, 12 & 11 is 8 and is refused.
    if (align < 0 || (align & (align - 1)) != 0) return VFW_E_BADALIGN;

    std::lock_guard hold(m_lock);
    if (m_bCommitted) return VFW_E_ALREADY_COMMITTED;
    if (m_lAllocated != m_lFree) return VFW_E_BUFFERS_OUTSTANDING;

    m_lCount = pRequest->cBuffers;
    m_lSize = pRequest->cbBuffer;
    m_lAlignment = align;
    m_lPrefix = pRequest->cbPrefix;
    m_bChanged = true;
    *pActual = {m_lCount, m_lSize, m_lAlignment, m_lPrefix};
    return S_OK;
}

STDMETHODIMP CBaseAllocator::GetProperties(ALLOCATOR_PROPERTIES* pProps)
{
    if (pProps == nullptr) return E_POINTER;
    std::lock_guard hold(m_lock);
    *pProps = {m_lCount, m_lSize, m_lAlignment, m_lPrefix};
    return S_OK;
}

STDMETHODIMP CBaseAllocator::Commit()
{
    std::lock_guard hold(m_lock);
    if (m_bCommitted) return S_OK;
    // A decommit still waiting for its buffers is simply called off: the
    // memory is still there.
    m_bDecommitInProgress = false;
    HRESULT hr = Alloc();
    if (FAILED(hr)) return hr;
    m_bCommitted = true;
    return S_OK;
}

// While samples are out the pool cannot be given up, so Free is left to the ReleaseBuffer call
// that brings the last one back.
STDMETHODIMP CBaseAllocator::Decommit()
{
    {
        std::lock_guard hold(m_lock);
        if (!m_bCommitted) return S_OK;
        m_bCommitted = false;
        if (m_lFree == m_lAllocated)
            Free();
        else
            m_bDecommitInProgress = true;
    }
    // Threads waiting in GetBuffer wake up, find the allocator decommitted and return
    // VFW_E_NOT_COMMITTED instead of waiting on.
    m_freed.notify_all();
    return S_OK;
}

STDMETHODIMP CBaseAllocator::GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* /*pStartTime*/,
                                       REFERENCE_TIME* /*pEndTime*/, DWORD dwFlags)
{
    if (ppBuffer == nullptr) return E_POINTER;
    *ppBuffer = nullptr;
    CMediaSample* sample = nullptr;
    {
        std::unique_lock hold(m_lock);
        for (;;) {
            // Both conditions are tested again after each wake-up: another thread may have taken
            // the sample or decommitted in the meantime.
            if (!m_bCommitted) return VFW_E_NOT_COMMITTED;
            if (m_pFree != nullptr) break;
            if (dwFlags & AM_GBF_NOWAIT) return VFW_E_TIMEOUT;
            m_freed.wait(hold);
        }
        sample = m_pFree;
        m_pFree = sample->m_pNext;
        sample->m_pNext = nullptr;
        --m_lFree;
    }
    // Each outstanding buffer holds the allocator; ReleaseBuffer lets go.
    AddRef();
    sample->m_cRef.store(1, std::memory_order_relaxed);
    *ppBuffer = sample;
    return S_OK;
}

STDMETHODIMP CBaseAllocator::ReleaseBuffer(IMediaSample* pBuffer)
{
    if (pBuffer == nullptr) return E_POINTER;
    auto* sample = static_cast<CMediaSample*>(pBuffer);
    {
        std::lock_guard hold(m_lock);
        AddToFree(sample);
        if (m_bDecommitInProgress && m_lFree == m_lAllocated) {
            m_bDecommitInProgress = false;
            Free();
        }
    }
    m_freed.notify_all();
    // Comes last and outside the lock, because it may drop the final reference and destroy the
    // allocator together with m_lock.
    Release();
    return S_OK;
}

bool CBaseAllocator::IsCommitted()
{
    std::lock_guard hold(m_lock);
    return m_bCommitted;
}

LONG CBaseAllocator::Outstanding()
{
    std::lock_guard hold(m_lock);
    return m_lAllocated - m_lFree;
}

// S_OK tells the derived Alloc to build a new pool, S_FALSE to keep the one it has.
HRESULT CBaseAllocator::Alloc()
{
    if (m_lCount <= 0 || m_lSize <= 0) return VFW_E_SIZENOTSET;
    // The buffers made before are still right.
    if (m_lAllocated > 0 && !m_bChanged) return S_FALSE;
    return S_OK;
}

void CBaseAllocator::AddToFree(CMediaSample* sample)
{
    sample->m_pNext = m_pFree;
    m_pFree = sample;
    ++m_lFree;
}

void CBaseAllocator::DeleteFreeSamples()
{
    while (m_pFree != nullptr) {
        CMediaSample* next = m_pFree->m_pNext;
        delete m_pFree;
        m_pFree = next;
        --m_lFree;
        --m_lAllocated;
    }
}

CMemAllocator::CMemAllocator(const char* pName, IUnknown* pUnk, HRESULT* phr)
    : CBaseAllocator(pName != nullptr ? pName : "CMemAllocator", pUnk, phr)
{
}

// The base destructor frees nothing, so the pool must go here. Each sample that is out holds a
// reference to the allocator, so by now they are all back.
CMemAllocator::~CMemAllocator()
{
    std::lock_guard hold(m_lock);
    ReallyFree();
}

CUnknown* CMemAllocator::CreateInstance(IUnknown* pUnk, HRESULT* phr)
{
    auto* allocator = new (std::nothrow) CMemAllocator("CMemAllocator", pUnk, phr);
    if (allocator == nullptr && phr != nullptr) *phr = E_OUTOFMEMORY;
    return allocator;
}

STDMETHODIMP CMemAllocator::SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual)
{
    HRESULT hr = CBaseAllocator::SetProperties(pRequest, pActual);
    if (FAILED(hr)) return hr;
    // Every buffer, prefix included, starts on the alignment.
    std::lock_guard hold(m_lock);
    LONG whole = m_lSize + m_lPrefix;
    // Size and prefix are rounded up together and the prefix taken off again. With size 100,
    // prefix 4 and alignment 16, 104 becomes 112 and the size reported is 108.
    LONG rounded = (whole + m_lAlignment - 1) / m_lAlignment * m_lAlignment;
    m_lSize = rounded - m_lPrefix;
    *pActual = {m_lCount, m_lSize, m_lAlignment, m_lPrefix};
    return S_OK;
}

HRESULT CMemAllocator::Alloc()
{
    HRESULT hr = CBaseAllocator::Alloc();
    if (FAILED(hr)) return hr;
    if (hr == S_FALSE) return S_OK;
    ReallyFree();

    size_t stride = static_cast<size_t>(m_lSize) + static_cast<size_t>(m_lPrefix);
    size_t align = std::max<size_t>(static_cast<size_t>(m_lAlignment), 64);
    size_t total = stride * static_cast<size_t>(m_lCount);
    // std::aligned_alloc wants a size that is a multiple of the alignment: 3 buffers of 112 bytes
    // make 336, rounded up to 384 for an alignment of 64.
    total = (total + align - 1) / align * align;
    m_pBuffer = static_cast<BYTE*>(std::aligned_alloc(align, total));
    if (m_pBuffer == nullptr) return E_OUTOFMEMORY;

    for (LONG i = 0; i < m_lCount; ++i) {
        HRESULT sampleHr = S_OK;
        auto* sample = new (std::nothrow) CMediaSample("CMemAllocator sample", this, &sampleHr,
                                                       m_pBuffer + static_cast<size_t>(i) * stride + m_lPrefix, m_lSize);
        if (sample == nullptr) {
            ReallyFree();
            return E_OUTOFMEMORY;
        }
        // Counted one by one, so that ReallyFree after a failure halfway brings both counts back
        // to 0.
        ++m_lAllocated;
        AddToFree(sample);
    }
    m_bChanged = false;
    return S_OK;
}

// The memory stays until the allocator goes or its properties change: a
// decommitted allocator is usually committed again with the same buffers.
void CMemAllocator::Free() {}

// Only samples on the free list are deleted, so this must run with none out. They go before the
// block their data pointers lead into.
void CMemAllocator::ReallyFree()
{
    DeleteFreeSamples();
    std::free(m_pBuffer);
    m_pBuffer = nullptr;
}

HRESULT CreateMemoryAllocator(IMemAllocator** ppAllocator)
{
    if (ppAllocator == nullptr) return E_POINTER;
    HRESULT hr = S_OK;
    CUnknown* object = CMemAllocator::CreateInstance(nullptr, &hr);
    if (object == nullptr) return FAILED(hr) ? hr : E_OUTOFMEMORY;
    hr = dshow::detail::HandOut(object, IID_IMemAllocator, reinterpret_cast<void**>(ppAllocator));
    return hr;
}
