// File Source (Async): a file opened by name, read for whoever pulls from
// its one output pin through IAsyncReader. It keeps the file open from Load
// to its end and reads with positioned reads, so several readers may pull
// at once.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "dshow/basefilter.h"
#include "dshow/playback.h"

namespace dshow::playback {

class CAsyncReaderFilter;

class CAsyncOutputPin final : public CBasePin, public IAsyncReader {
public:
    CAsyncOutputPin(CAsyncReaderFilter* filter, CCritSec* lock);

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT GetMediaType(int position, CMediaType* pMediaType) override;
    // A puller needs no memory input of its peer: the peer reads from us.
    HRESULT CheckConnect(IPin* pPin) override;

    // IAsyncReader
    STDMETHODIMP RequestAllocator(IMemAllocator* pPreferred, ALLOCATOR_PROPERTIES* pProps,
                                  IMemAllocator** ppActual) override;
    STDMETHODIMP Request(IMediaSample* pSample, DWORD_PTR dwUser) override;
    STDMETHODIMP WaitForNext(DWORD dwTimeout, IMediaSample** ppSample, DWORD_PTR* pdwUser) override;
    STDMETHODIMP SyncReadAligned(IMediaSample* pSample) override;
    STDMETHODIMP SyncRead(LONGLONG llPosition, LONG lLength, BYTE* pBuffer) override;
    STDMETHODIMP Length(LONGLONG* pTotal, LONGLONG* pAvailable) override;
    // IAsyncReader's flush (IPin's of the same name: an output pin is never
    // flushed): waiting requests come back at once, new ones are refused.
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;

private:
    // The read a sample's times ask for.
    HRESULT ReadInto(IMediaSample* pSample);

    struct Done {
        IMediaSample* sample;  // referenced
        DWORD_PTR user;
        HRESULT result;
    };

    CAsyncReaderFilter* m_pReader;
    std::mutex m_queueLock;
    std::condition_variable_any m_queueChanged;
    std::deque<Done> m_done;   // guarded by m_queueLock
    bool m_flushing = false;   // guarded by m_queueLock
};

class CAsyncReaderFilter final : public CBaseFilter, public IFileSourceFilter {
public:
    static CUnknown* CreateInstance(IUnknown* outer, HRESULT* phr);
    ~CAsyncReaderFilter() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    int GetPinCount() override;
    CBasePin* GetPin(int n) override;

    // IFileSourceFilter. A file that cannot be opened answers the system's
    // error (HRESULT_FROM_WIN32); a second Load is refused (E_UNEXPECTED).
    STDMETHODIMP Load(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) override;

    // Reads at a position; the bytes read go to *read.
    HRESULT ReadAt(LONGLONG position, LONG length, BYTE* buffer, LONG* read);
    LONGLONG FileLength() const { return m_length; }
    const CMediaType& OfferedType() const { return m_type; }
    bool Loaded() const { return m_fd >= 0; }

private:
    CAsyncReaderFilter();

    CCritSec m_lock;
    std::unique_ptr<CAsyncOutputPin> m_pin;
    int m_fd = -1;            // set once by Load
    LONGLONG m_length = 0;    // set once by Load
    std::u16string m_name;    // set once by Load
    CMediaType m_type;        // set once by Load
};

}  // namespace dshow::playback
