// FlowTune: repairs audio time stamps in place in front of the AVI
// multiplexer, so that no sample ends before the previous one did.
#pragma once

#include "FilterCommon/InPlacePins.h"
#include "FlowTune/iFlowTune.h"
#include "dshow/transinplace.h"

class CFlowTune final : public CTransInPlaceFilter, public IFlowTune {
public:
    static CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // Any audio.
    HRESULT CheckInputType(const CMediaType* mtIn) override;
    // Pin 0 "Input", pin 1 "Output", each made on its first request.
    CBasePin* GetPin(int n) override;
    HRESULT Transform(IMediaSample* pSample) override;

private:
    CFlowTune(LPUNKNOWN pUnk, HRESULT* phr);

    CCritSec m_TimeLock;  // held through Transform
    // The previous sample's times as it arrived; 0 at construction, never
    // reset (a new record part makes a new filter). Guarded by m_TimeLock.
    REFERENCE_TIME m_rtLastStart = 0;
    REFERENCE_TIME m_rtLastStop = 0;
};
