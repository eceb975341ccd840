// CTransformFilter: a filter with one input and one output that turns each
// input sample into an output sample of its own.
//
// Use cases: format converters, copying filters that drop or re-time samples
// (the audio re-timer), and, through CTransInPlaceFilter and
// CVideoTransformFilter, in-place and video filters.
//
// A subclass must override:
//   CheckInputType(in)            can the input take this type (S_OK)?
//   CheckTransform(in, out)       can this input type become that output type?
//   GetMediaType(position, type)  the output types it offers, input connected
//   DecideBufferSize(alloc, props) ask the output allocator for its buffers
//   Transform(in, out)            fill the output sample; S_FALSE drops it
// and may override StartStreaming/StopStreaming (run from pause, stop),
// SetMediaType/CheckConnect/BreakConnect/CompleteConnect (per direction),
// AlterQuality (quality messages from downstream; S_FALSE passes them
// upstream), EndOfStream/BeginFlush/EndFlush/NewSegment, MakeInputPin and
// MakeOutputPin to make pins of its own kind, or GetPin to make them itself.
//
// What the base does: the pins "XForm In" and "XForm Out" (made on the first
// GetPin); the output connects only after the input; Receive runs under the
// receive lock, gets an output buffer, copies the input's times, media
// times, sync-point, preroll and discontinuity flags into it
// (InitializeOutputSample), calls Transform and delivers the result. A
// sample Transform drops is not delivered, the next delivered one is marked
// as a discontinuity, and EC_QUALITY_CHANGE goes to the graph once per run.
// End-of-stream, flushes and new segments pass downstream. Stop decommits
// the input first so a blocked Receive returns, then takes the receive lock.
#pragma once

#include <atomic>

#include "dshow/basefilter.h"

class CTransformFilter;

class CTransformInputPin : public CBaseInputPin {
public:
    CTransformInputPin(const char* pObjectName, CTransformFilter* pTransformFilter, HRESULT* phr, LPCWSTR pName);

    HRESULT CheckConnect(IPin* pPin) override;
    HRESULT BreakConnect() override;
    HRESULT CompleteConnect(IPin* pReceivePin) override;
    // CheckInputType, and CheckTransform against a connected output.
    HRESULT CheckMediaType(const CMediaType* mtIn) override;
    HRESULT SetMediaType(const CMediaType* mt) override;

    STDMETHODIMP Receive(IMediaSample* pSample) override;
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;
    STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

protected:
    CTransformFilter* m_pTransformFilter;
};

class CTransformOutputPin : public CBaseOutputPin {
public:
    CTransformOutputPin(const char* pObjectName, CTransformFilter* pTransformFilter, HRESULT* phr, LPCWSTR pName);

    // The input must be connected first.
    HRESULT CheckConnect(IPin* pPin) override;
    HRESULT BreakConnect() override;
    HRESULT CompleteConnect(IPin* pReceivePin) override;
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) override;
    // CheckTransform from the input's type.
    HRESULT CheckMediaType(const CMediaType* mtOut) override;
    HRESULT SetMediaType(const CMediaType* mt) override;
    HRESULT GetMediaType(int position, CMediaType* pMediaType) override;

    // Quality messages go to the filter's AlterQuality, then upstream.
    STDMETHODIMP Notify(IBaseFilter* pSender, Quality q) override;

protected:
    CTransformFilter* m_pTransformFilter;
};

class CTransformFilter : public CBaseFilter {
public:
    CTransformFilter(const char* pName, IUnknown* pUnk, REFCLSID clsid);
    ~CTransformFilter() override;

    int GetPinCount() override;
    CBasePin* GetPin(int n) override;

    STDMETHODIMP Stop() override;
    STDMETHODIMP Pause() override;

    virtual HRESULT Transform(IMediaSample* pIn, IMediaSample* pOut);
    virtual HRESULT CheckInputType(const CMediaType* mtIn) = 0;
    virtual HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) = 0;
    virtual HRESULT DecideBufferSize(IMemAllocator* pAllocator, ALLOCATOR_PROPERTIES* pprop) = 0;
    virtual HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) = 0;

    virtual HRESULT StartStreaming();
    virtual HRESULT StopStreaming();
    virtual HRESULT AlterQuality(Quality q);
    virtual HRESULT SetMediaType(PIN_DIRECTION direction, const CMediaType* pmt);
    virtual HRESULT CheckConnect(PIN_DIRECTION dir, IPin* pPin);
    virtual HRESULT BreakConnect(PIN_DIRECTION dir);
    virtual HRESULT CompleteConnect(PIN_DIRECTION direction, IPin* pReceivePin);

    // The input pin calls these with the receive lock held.
    virtual HRESULT Receive(IMediaSample* pSample);
    virtual HRESULT EndOfStream();
    virtual HRESULT BeginFlush();
    virtual HRESULT EndFlush();
    virtual HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate);

protected:
    friend class CTransformInputPin;
    friend class CTransformOutputPin;

    // The pins GetPin makes together on its first call ("XForm In" and
    // "XForm Out"); null or a failed *phr: neither is kept.
    virtual CTransformInputPin* MakeInputPin(HRESULT* phr);
    virtual CTransformOutputPin* MakeOutputPin(HRESULT* phr);
    // An output buffer with the input sample's properties copied over.
    HRESULT InitializeOutputSample(IMediaSample* pSample, IMediaSample** ppOutSample);
    // The bookkeeping of a sample Transform dropped.
    void SampleSkipped();

    CCritSec m_csFilter;   // state changes and connections
    CCritSec m_csReceive;  // the streaming thread while it works on a sample
    CTransformInputPin* m_pInput = nullptr;
    CTransformOutputPin* m_pOutput = nullptr;

    // The streaming thread writes these; Pause and Stop reset them.
    std::atomic<bool> m_bEOSDelivered{false};
    std::atomic<bool> m_bSampleSkipped{false};
    std::atomic<bool> m_bQualityChanged{false};
};
