// Allocators: a fixed set of sample buffers shared by a connected output and
// input pin.
//
// The output pin decides the allocator when it connects (usually the one the
// input pin offers) and sets the number and size of the buffers. Commit
// makes the buffers, GetBuffer hands out a free one and blocks while none is
// free (AM_GBF_NOWAIT: VFW_E_TIMEOUT instead), a sample returns itself when
// released. Decommit wakes every blocked GetBuffer (VFW_E_NOT_COMMITTED) and
// frees the memory once the last outstanding sample is back.
//
// CBaseAllocator keeps the free list and the state; a subclass must give
// Alloc (make m_lCount samples of m_lSize bytes, put them on the free list)
// and Free. CMemAllocator allocates all buffers in one block.
#pragma once

#include <condition_variable>
#include <mutex>

#include "com/cunknown.h"
#include "dshow/interfaces.h"
#include "dshow/sample.h"

class CBaseAllocator : public CUnknown, public IMemAllocator {
public:
    CBaseAllocator(const char* pName, IUnknown* pUnk, HRESULT* phr);
    ~CBaseAllocator() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // VFW_E_ALREADY_COMMITTED, VFW_E_BUFFERS_OUTSTANDING, VFW_E_BADALIGN
    // (alignment not a power of two), E_INVALIDARG (negative counts).
    STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) override;
    STDMETHODIMP GetProperties(ALLOCATOR_PROPERTIES* pProps) override;
    // VFW_E_SIZENOTSET before SetProperties gave buffers.
    STDMETHODIMP Commit() override;
    STDMETHODIMP Decommit() override;
    STDMETHODIMP GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* pStartTime, REFERENCE_TIME* pEndTime,
                           DWORD dwFlags) override;
    STDMETHODIMP ReleaseBuffer(IMediaSample* pBuffer) override;

    bool IsCommitted();
    // Samples handed out and not yet back.
    LONG Outstanding();

protected:
    // Makes the buffers (lock held); the base checks the sizes.
    virtual HRESULT Alloc();
    // Frees them (lock held; every sample is back).
    virtual void Free() = 0;

    // Puts a sample on the free list (lock held).
    void AddToFree(CMediaSample* sample);
    // Deletes every sample on the free list (lock held).
    void DeleteFreeSamples();

    std::mutex m_lock;
    std::condition_variable m_freed;  // a buffer came back or the state changed
    // Guarded by m_lock:
    CMediaSample* m_pFree = nullptr;
    LONG m_lFree = 0;         // samples on the free list
    LONG m_lAllocated = 0;    // samples that exist
    LONG m_lCount = 0;        // buffers asked for
    LONG m_lSize = 0;
    LONG m_lAlignment = 1;
    LONG m_lPrefix = 0;
    bool m_bCommitted = false;
    bool m_bDecommitInProgress = false;
    bool m_bChanged = false;  // properties changed since the last Alloc
};

class CMemAllocator : public CBaseAllocator {
public:
    CMemAllocator(const char* pName, IUnknown* pUnk, HRESULT* phr);
    ~CMemAllocator() override;

    static CUnknown* CreateInstance(IUnknown* pUnk, HRESULT* phr);

    STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) override;

protected:
    HRESULT Alloc() override;
    void Free() override;

private:
    void ReallyFree();

    BYTE* m_pBuffer = nullptr;  // guarded by m_lock
};

// A new CMemAllocator with one reference for the caller.
HRESULT CreateMemoryAllocator(IMemAllocator** ppAllocator);
