// The "Smart Tee" (CLSID_SmartTee): one capture stream in, two out.
// "Capture" (output 0) gets a copy of every sample with its times, on the
// thread that brought it. "Preview" (output 1) gets a copy without times,
// so a renderer shows it at once, handed on by a thread of the pin's own: a
// frame that comes while the one before still waits to go replaces it, so
// a slow preview drops frames (counted) and never holds up the capture.
// Outputs connect after the input, with its type.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "dshow/basefilter.h"

namespace dshow::tee {

class CSmartTee;

class CTeeInputPin final : public CBaseInputPin {
public:
    CTeeInputPin(CSmartTee* filter, HRESULT* phr);

    // Any type; while an output stays connected, only its type.
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    STDMETHODIMP Receive(IMediaSample* pSample) override;
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;
    STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

private:
    CSmartTee* m_tee;
};

class CTeeOutputPin final : public CBaseOutputPin {
public:
    CTeeOutputPin(CSmartTee* filter, HRESULT* phr, LPCWSTR name, bool preview);
    ~CTeeOutputPin() override;

    HRESULT CheckConnect(IPin* pPin) override;
    // The input's type only.
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT GetMediaType(int position, CMediaType* pMediaType) override;
    // As many buffers as the input's allocator has (at least 2), each as
    // large as the input's.
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProps) override;
    // Quality messages stop here: the source serves the capture first.
    STDMETHODIMP Notify(IBaseFilter* pSender, Quality q) override;
    // The preview starts and ends its thread.
    HRESULT Active() override;
    HRESULT Inactive() override;

    // Copies the sample into a buffer of this pin's and delivers it (the
    // preview: hands it to its thread).
    HRESULT DeliverCopy(IMediaSample* pSample);
    // Stream events; the preview's end-of-stream follows its last frame.
    void PassEndOfStream();
    void PassBeginFlush();
    void PassEndFlush();

private:
    void PreviewThread();
    // Takes the waiting frame out (with its reference), or null.
    IMediaSample* TakePending();

    CSmartTee* m_tee;
    bool m_preview;
    bool m_skipped = false;  // receive lock: the frame before was dropped

    std::mutex m_queueLock;
    std::condition_variable m_queueChanged;
    IMediaSample* m_pending = nullptr;  // guarded by m_queueLock: referenced
    bool m_eosPending = false;          // guarded by m_queueLock
    bool m_quit = false;                // guarded by m_queueLock
    std::thread m_thread;               // the preview's, while active
};

class CSmartTee final : public CBaseFilter {
public:
    static CUnknown* CreateInstance(IUnknown* outer, HRESULT* phr);
    ~CSmartTee() override;

    int GetPinCount() override { return 3; }
    CBasePin* GetPin(int n) override;

    // Preview frames dropped since the filter was made.
    LONGLONG PreviewDropped() const { return m_dropped; }

private:
    friend class CTeeInputPin;
    friend class CTeeOutputPin;
    CSmartTee();

    CCritSec m_filterLock;
    CCritSec m_receiveLock;  // one sample at a time through the tee
    CTeeInputPin* m_input = nullptr;
    CTeeOutputPin* m_capture = nullptr;
    CTeeOutputPin* m_preview = nullptr;
    std::atomic<LONGLONG> m_dropped{0};
};

}  // namespace dshow::tee
