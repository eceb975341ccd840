// CMediaSample: one buffer of an allocator, handed downstream as an
// IMediaSample.
//
// A sample carries a pointer to its memory, the buffer size and the length
// of the data in it, a stream time (start, or start and stop), a media time,
// the sync-point, discontinuity and preroll flags and, when the format
// changes with it, a media type. When its last reference goes it returns to
// its allocator, which clears those properties for the next use.
#pragma once

#include <atomic>

#include "com/live.h"
#include "dshow/interfaces.h"

class CBaseAllocator;

class CMediaSample : public IMediaSample {
public:
    CMediaSample(const char* pName, CBaseAllocator* pAllocator, HRESULT* phr, BYTE* pBuffer = nullptr,
                 LONG length = 0);
    virtual ~CMediaSample();
    CMediaSample(const CMediaSample&) = delete;
    CMediaSample& operator=(const CMediaSample&) = delete;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    // The last release hands the sample back to its allocator.
    STDMETHODIMP_(ULONG) Release() override;

    // Sets the memory the sample describes (allocators call it).
    HRESULT SetPointer(BYTE* pBuffer, LONG cBytes);

    STDMETHODIMP GetPointer(BYTE** ppBuffer) override;
    STDMETHODIMP_(LONG) GetSize() override;
    // VFW_E_SAMPLE_TIME_NOT_SET when no time was set; with only a start time,
    // VFW_S_NO_STOP_TIME and a stop of start + 1.
    STDMETHODIMP GetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) override;
    // A null start clears the times; a null stop sets a start time only.
    STDMETHODIMP SetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) override;
    STDMETHODIMP IsSyncPoint() override;
    STDMETHODIMP SetSyncPoint(BOOL bIsSyncPoint) override;
    STDMETHODIMP IsPreroll() override;
    STDMETHODIMP SetPreroll(BOOL bIsPreroll) override;
    STDMETHODIMP_(LONG) GetActualDataLength() override;
    // VFW_E_BUFFER_OVERFLOW beyond the buffer size.
    STDMETHODIMP SetActualDataLength(LONG length) override;
    // S_FALSE and null when the format did not change with this sample.
    STDMETHODIMP GetMediaType(AM_MEDIA_TYPE** ppMediaType) override;
    STDMETHODIMP SetMediaType(AM_MEDIA_TYPE* pMediaType) override;
    STDMETHODIMP IsDiscontinuity() override;
    STDMETHODIMP SetDiscontinuity(BOOL bDiscontinuity) override;
    // VFW_E_MEDIA_TIME_NOT_SET when none was set.
    STDMETHODIMP GetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) override;
    // A null start clears the media time.
    STDMETHODIMP SetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) override;

    // For allocators: the properties back to those of an unused buffer.
    void ResetProperties();

protected:
    friend class CBaseAllocator;

    enum Flags : DWORD {
        kSyncPoint = 0x1,
        kPreroll = 0x2,
        kDiscontinuity = 0x4,
        kTypeChanged = 0x8,
        kTimeValid = 0x10,
        kStopValid = 0x100,
        kMediaTimeValid = 0x200,
    };

    // Written by the thread that holds the sample (one at a time).
    DWORD m_dwFlags = 0;
    BYTE* m_pBuffer;
    LONG m_lActual;
    LONG m_cbBuffer;
    REFERENCE_TIME m_Start = 0;
    REFERENCE_TIME m_End = 0;
    LONGLONG m_MediaStart = 0;
    LONGLONG m_MediaEnd = 0;
    AM_MEDIA_TYPE* m_pMediaType = nullptr;

    CBaseAllocator* m_pAllocator;
    CMediaSample* m_pNext = nullptr;  // free list of the allocator, guarded by its lock
    std::atomic<LONG> m_cRef{0};

private:
    com::LiveObject m_live{"CMediaSample"};
};
