// CTransInPlaceFilter: a transform whose output sample is its input sample,
// changed where it lies (overlays, time-stamp repair) or only looked at
// (frame taps).
//
// Use cases: CaptionStamp draws into the frame, StillTap copies frames out,
// FlowTune rewrites time stamps, Detector hands frames to a host.
//
// A subclass must override:
//   CheckInputType(type)   the types it passes (the output offers the same)
//   Transform(sample)      work on the sample; S_FALSE drops it
// and may override GetPin (pins of its own, e.g. with their own
// CheckMediaType), CompleteConnect (call the base), StartStreaming and
// StopStreaming. Construct with bModifiesData false when Transform only
// reads the data.
//
// What the base does:
// - Types pass through: the input offers the downstream pin's types, the
//   output offers the upstream pin's; a type is accepted on one side only
//   when the pin on the other side accepts it too (QueryAccept).
// - The allocator passes through: while the output is connected, the input
//   pin's GetAllocator is the downstream allocator and NotifyAllocator passes
//   the upstream decision on, so one buffer travels from the source to the
//   sink. When the upstream allocator is read-only and the filter modifies
//   data, the output gets an allocator of its own of the same size and every
//   sample is copied before Transform.
// - When the output connects after the input, the input is reconnected so
//   that it shares the downstream allocator; when the input connects with a
//   type other than the output's, the output is reconnected with it.
#pragma once

#include <atomic>

#include "dshow/transform.h"

class CTransInPlaceFilter;

class CTransInPlaceInputPin : public CTransformInputPin {
public:
    CTransInPlaceInputPin(const char* pObjectName, CTransInPlaceFilter* pFilter, HRESULT* phr, LPCWSTR pName);

    // The downstream pin's types; VFW_E_NOT_CONNECTED without an output.
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes** ppEnum) override;
    // CheckInputType, then the downstream pin's QueryAccept.
    HRESULT CheckMediaType(const CMediaType* pmt) override;

    STDMETHODIMP GetAllocator(IMemAllocator** ppAllocator) override;
    STDMETHODIMP NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) override;
    STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) override;

protected:
    CTransInPlaceFilter* m_pTIPFilter;
};

class CTransInPlaceOutputPin : public CTransformOutputPin {
public:
    CTransInPlaceOutputPin(const char* pObjectName, CTransInPlaceFilter* pFilter, HRESULT* phr, LPCWSTR pName);

    // The upstream pin's types; VFW_E_NOT_CONNECTED without an input.
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes** ppEnum) override;
    // CheckInputType, then the upstream pin's QueryAccept.
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    // Keeps the allocator the input's reconnection passed through (and the
    // read-only flag it gave downstream); decides one only without it.
    HRESULT DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc) override;

protected:
    CTransInPlaceFilter* m_pTIPFilter;
};

class CTransInPlaceFilter : public CTransformFilter {
public:
    CTransInPlaceFilter(const char* pName, IUnknown* pUnk, REFCLSID clsid, HRESULT* phr, bool bModifiesData = true);

    virtual HRESULT Transform(IMediaSample* pSample) = 0;

    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) override;
    // As many buffers of the size the input's allocator has.
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProperties) override;
    HRESULT CompleteConnect(PIN_DIRECTION dir, IPin* pReceivePin) override;
    HRESULT Receive(IMediaSample* pSample) override;

    CTransInPlaceInputPin* InputPin() const { return static_cast<CTransInPlaceInputPin*>(m_pInput); }
    CTransInPlaceOutputPin* OutputPin() const { return static_cast<CTransInPlaceOutputPin*>(m_pOutput); }
    bool ModifiesData() const { return m_bModifiesData; }
    // Whether samples are copied from the input's allocator to the output's.
    bool UsingDifferentAllocators() const;

protected:
    // The pins "Input" and "Output", made together on the first GetPin.
    CTransformInputPin* MakeInputPin(HRESULT* phr) override;
    CTransformOutputPin* MakeOutputPin(HRESULT* phr) override;
    // A copy of the sample in a buffer of the output allocator, or null.
    IMediaSample* Copy(IMediaSample* pSource);

    bool m_bModifiesData;

private:
    HRESULT Transform(IMediaSample* /*pIn*/, IMediaSample* /*pOut*/) final { return E_UNEXPECTED; }

    bool m_bReconnecting = false;  // guarded by m_csFilter: one side is being reconnected
};
