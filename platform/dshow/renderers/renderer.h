// CRendererBase: what the video and the audio renderer share — one input
// pin, the time each sample is due, cueing in pause, completion.
//
// Use cases: the system's "Video Renderer" and "Audio Renderer".
//
// A subclass must override
//   CheckMediaType(type)      can the pin take this type (S_OK)?
//   DoRenderSample(sample)    show or play one sample (streaming thread)
// and may override SetMediaType (the pin's new type), KeepSample (what
// IRenderedSamples reports as the last sample; default: its bytes as they
// came), OnStateChanged (after Stop, Pause and Run) and ShowsCue (render the
// sample it cues on while paused, as a picture shows where playback
// stands; default: no).
//
// What the base does: a sample that reaches the pin while the filter is
// paused is held (the filter has cued, GetState finishes its transition)
// until the filter runs or stops; running, a sample with a start time
// waits until the graph clock reaches it, one without is rendered at once;
// with dropLate, a sample later than kLateLimit is dropped. End-of-stream
// sends EC_COMPLETE while running, or when the filter next runs. A stop or
// a flush ends every wait at once (the state changes are CSinkFilter's).
#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

#include "dshow/basefilter.h"
#include "dshow/renderers.h"
#include "dshow/sinkfilter.h"
#include "dshow/sync.h"

class CRendererBase;

class CRendererInputPin final : public CBaseInputPin {
public:
    CRendererInputPin(CRendererBase* filter, HRESULT* phr, LPCWSTR name);

    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT SetMediaType(const CMediaType* pmt) override;
    STDMETHODIMP Receive(IMediaSample* pSample) override;
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;

private:
    CRendererBase* m_renderer;
};

class CRendererBase : public CSinkFilter, public IAMFilterMiscFlags, public IRenderedSamples {
public:
    CRendererBase(const char* name, REFCLSID clsid, LPCWSTR pinName, bool dropLate);
    ~CRendererBase() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) GetMiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_RENDERER; }

    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override;

    // VFW_S_STATE_INTERMEDIATE while paused with nothing cued after the
    // time-out (milliseconds of the clock).
    STDMETHODIMP GetState(DWORD dwMSecs, FILTER_STATE* State) override;

    // IRenderedSamples
    STDMETHODIMP GetCounts(LONGLONG* rendered, LONGLONG* dropped) override;
    STDMETHODIMP GetLastSample(AM_MEDIA_TYPE* pmt, BYTE* buffer, LONG* pcb) override;
    STDMETHODIMP WaitForRendered(LONGLONG count, DWORD milliseconds) override;

protected:
    friend class CRendererInputPin;

    virtual HRESULT CheckMediaType(const CMediaType* pmt) = 0;
    virtual HRESULT SetMediaType(const CMediaType* pmt);
    virtual void DoRenderSample(IMediaSample* pSample) = 0;
    // Copies what is reported as the last sample into `kept`.
    virtual void KeepSample(IMediaSample* pSample, std::vector<BYTE>& kept);
    virtual bool ShowsCue() const { return false; }

    const CMediaType& ConnectionType() const { return m_pin->CurrentMediaType(); }
    bool IsConnected() const { return m_pin->IsConnected(); }

private:
    HRESULT Receive(IMediaSample* pSample);
    HRESULT EndOfStream();
    void BeginFlush();
    void EndFlush();
    void OnStopping() override;
    void OnStarting() override;
    void OnEndOfStream() override;
    // Shows or plays the sample and keeps it as the last one.
    void Render(IMediaSample* pSample);

    CCritSec m_renderLock;  // one sample rendered at a time
    CRendererInputPin* m_pin = nullptr;
    bool m_dropLate;
    CAMEvent m_cued{TRUE, FALSE};   // set once something arrived in pause

    bool m_eos = false;             // guarded by m_lock: end-of-stream came this run
    LONGLONG m_rendered = 0;        // guarded by m_lock
    LONGLONG m_dropped = 0;         // guarded by m_lock
    std::vector<BYTE> m_last;       // guarded by m_lock
    CMediaType m_lastType;          // guarded by m_lock
    bool m_haveLast = false;        // guarded by m_lock
    std::vector<BYTE> m_scratch;    // render lock: where the next kept sample is made
};
